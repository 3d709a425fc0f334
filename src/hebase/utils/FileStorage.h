#pragma once

#include "hebase/utils/Storage.h"

#include <memory>
#include <string>

namespace orvane {

/// FileStorage keeps its buffers as files of one directory: buffer n is root + "/" + n.
///
/// A directory created by a FileStorage holds the marker file MARKER_FILE_NAME.
/// With the create flag, an existing path is wiped only when it is a directory
/// that holds that marker and nothing but regular files; an existing empty
/// directory is adopted; any other existing path is refused, never deleted.
class FileStorage : public Storage
{
public:
  /// Name of the marker file that identifies a directory made by a FileStorage.
  static constexpr const char* MARKER_FILE_NAME = ".orvane_file_storage";

  /// Opens the storage directory at path, or with create makes it (see the class comment).
  /// @param path   Root directory.
  /// @param create When true, create the directory, or empty an existing one that is empty or
  ///               holds the marker and regular files only; any other existing path is refused.
  /// @throws std::invalid_argument when create is false and the path does not exist,
  ///         or when create is true and the existing path is not a FileStorage directory.
  /// @throws std::runtime_error for a path with fewer than 3 characters after its first '/'.
  explicit FileStorage(const std::string& path, bool create = false);

  /// Refuses buffer names with path separators, and the marker file's name.
  /// @throws std::invalid_argument "Illegal buffer name: ..."
  void validateBufferName(const std::string& name) const;

  /// Opens root/name for reading, with stream exceptions on bad and fail states.
  /// @throws std::invalid_argument for an illegal name; std::runtime_error when it cannot be opened.
  std::unique_ptr<Buffer> openForRead(const std::string& name) override;

  /// Creates root/name for writing, with stream exceptions on bad and fail states.
  /// @throws std::invalid_argument for an illegal name or an existing file;
  ///         std::runtime_error when it cannot be created.
  std::unique_ptr<Buffer> openForWrite(const std::string& name) override;

  /// Closes the buffer's file, flushing a written file.
  /// @throws std::ios_base::failure when closing fails.
  void onBufferClose(Buffer& buffer) override;

  const std::string& getPath() const { return path; }

private:
  std::string path;

  std::string bufferPath(const std::string& name) const;
};

} // namespace orvane
