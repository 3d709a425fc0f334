#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <sys/types.h>

namespace orvane {

class Directory;

/// AtomicFileWriter is an output stream that writes a file so that a file already at its path
/// is never lost or left half written. The bytes go to a new file in the same directory,
/// created exclusively with the given mode and without following links; commit() puts it in
/// place with one atomic rename once it is complete, and a writer that is not committed
/// (an error, an exception) removes its file and leaves the old one untouched. A final
/// component that is a symbolic link or not a regular file is refused, so the writer never
/// writes through a link, and a file with several hard links is replaced, not written into.
///
/// The stream has exceptions enabled for the bad and fail states; tellp() reports the bytes
/// written so far.
class AtomicFileWriter : public std::ostream
{
public:
  /// What commit() does when a file exists at the path.
  enum class IfExists
  {
    REPLACE, ///< replace it (atomically)
    REFUSE   ///< fail and keep it
  };

  /// Starts writing the file at path; its directory is resolved once, here.
  /// @param mode Permissions of the new file (before the process's umask), e.g. 0600 for a
  ///             secret key.
  /// @throws std::invalid_argument for a path with a NUL character;
  ///         std::runtime_error "Failed to open file <path>" (with the reason after ": " for a
  ///         symbolic link or a non-regular file at the path) when it cannot be written.
  AtomicFileWriter(const std::string& path, mode_t mode, IfExists ifExists = IfExists::REPLACE);

  /// Starts writing the file name of an open directory.
  AtomicFileWriter(std::shared_ptr<const Directory> dir, const std::string& name, mode_t mode, IfExists ifExists);

  /// Removes the new file unless commit() succeeded.
  ~AtomicFileWriter() override;

  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  /// Flushes the bytes to the file system and puts the file at its path.
  /// @throws std::runtime_error when a write, the flush or the rename fails (the new file is
  ///         removed, an existing file is kept), or, with IfExists::REFUSE, when a file
  ///         appeared at the path meanwhile.
  void commit();

  /// Removes the new file and closes the stream; the path keeps what it held. Does nothing
  /// after commit() or a previous discard().
  void discard() noexcept;

  /// Returns the path of the file as given (directory path + "/" + name).
  const std::string& getPath() const { return path; }

private:
  void create(mode_t mode);
  void detach() noexcept;

  std::shared_ptr<const Directory> dir;
  std::string name;
  std::string path;
  std::string tempName;
  IfExists ifExists;
  std::unique_ptr<std::streambuf> buffer;
  int fd = -1;
  bool open = false;
};

} // namespace orvane
