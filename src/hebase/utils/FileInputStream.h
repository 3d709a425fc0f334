#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace orvane {

class Directory;

/// FileInputStream reads a regular file: the name is resolved against a directory that was
/// resolved once, and a final symbolic link is refused unless the caller asks to follow it (to
/// a regular file only). Opening never blocks: a FIFO, a device, a directory or a socket at the
/// name is refused without being waited on or read. The stream has exceptions enabled for the
/// bad and fail states and can be repositioned.
class FileInputStream : public std::istream
{
public:
  /// Opens the file name of dir for reading.
  /// @throws std::invalid_argument for a name with a NUL character;
  ///         std::runtime_error "Failed to open file <path>: <reason>" when it is missing or
  ///         cannot be opened (the system's reason), a symbolic link ("the path is a symbolic
  ///         link") or not a regular file ("the path is not a regular file").
  FileInputStream(std::shared_ptr<const Directory> dir, const std::string& name);
  /// Opens the file at path for reading: its directory is resolved once (parent components
  /// may be links).
  /// @param followLink Whether a final symbolic link is followed (its target must then be a
  ///        regular file); when false it is refused.
  /// @throws as the constructor above; "Failed to open file <path>: the path names a
  ///         directory" for a path ending in "/", "." or "..".
  explicit FileInputStream(const std::string& path, bool followLink = false);

  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;
  /// Takes the open file of other, with its position, state and exception mask; other is
  /// left closed.
  FileInputStream(FileInputStream&& other) noexcept;
  FileInputStream& operator=(FileInputStream&&) = delete;

  /// Closes the file; later reads fail.
  void close() noexcept;
  /// Returns the size of the open file in bytes.
  /// @throws std::runtime_error when the file is closed or its size cannot be read.
  uint64_t fileSize() const;
  /// Returns the path used in messages.
  const std::string& getPath() const { return path; }

private:
  void open(const std::string& name, const std::string& displayPath, bool followLink);
  [[noreturn]] void refuse(const std::string& reason) const;

  std::shared_ptr<const Directory> dir;
  std::string path;
  std::unique_ptr<std::streambuf> buffer;
  int fd = -1;
};

} // namespace orvane
