#pragma once

#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace orvane {

class Directory;

/// FileInputStream reads a regular file of an open directory without following a final
/// symbolic link: the name is resolved against a directory that was resolved once. The
/// stream has exceptions enabled for the bad and fail states and can be repositioned.
class FileInputStream : public std::istream
{
public:
  /// Opens the file name of dir for reading.
  /// @throws std::invalid_argument for a name with a NUL character;
  ///         std::runtime_error "Failed to open file <path>" when it is missing, a symbolic
  ///         link or not a regular file, or cannot be opened.
  FileInputStream(std::shared_ptr<const Directory> dir, const std::string& name);

  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  /// Closes the file; later reads fail.
  void close() noexcept;

private:
  std::shared_ptr<const Directory> dir;
  std::unique_ptr<std::streambuf> buffer;
  int fd = -1;
};

} // namespace orvane
