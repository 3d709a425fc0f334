#pragma once

#include "hebase/utils/Storage.h"

#include <memory>
#include <string>

namespace orvane {

class Directory;

/// FileStorage keeps its buffers as files of one directory: buffer n is root + "/" + n.
///
/// The directory is resolved once, when the storage is made; buffers are then opened
/// relative to it, never through a symbolic link, and a written buffer appears under its
/// name only when it is complete (closed).
///
/// With the create flag, the path must have 3 or more characters after its first '/' (3 or more in
/// all when it has none): "fs" and "./ab" are refused, "abc", "./abc" and "/tmp/x" are accepted.
///
/// A directory created by a FileStorage holds the marker file MARKER_FILE_NAME.
/// With the create flag, an existing path is emptied only when it is a directory (not a
/// symbolic link) that holds that marker and nothing but regular files; an existing empty
/// directory is adopted; any other existing path is refused, never deleted.
class FileStorage : public Storage
{
public:
  /// Name of the marker file that identifies a directory made by a FileStorage.
  static constexpr const char* MARKER_FILE_NAME = ".orvane_file_storage";

  /// Opens the storage directory at path, or with create makes it (see the class comment).
  /// @param path   Root directory. "dir", "dir/" and "dir/." name the same directory.
  /// @param create When true, create the directory, or empty an existing one that is empty or
  ///               holds the marker and regular files only; any other existing path is refused.
  /// @throws std::invalid_argument when create is false and the path does not exist or is not
  ///         a directory, when create is true and the existing path is not a FileStorage
  ///         directory or has fewer than 3 characters after its first '/' ("Cannot create a
  ///         clean directory <path> with <n> characters, name must contain at least 3
  ///         characters: ..."), or for a path with a NUL character.
  /// @throws std::runtime_error when the directory cannot be made or opened.
  explicit FileStorage(const std::string& path, bool create = false);

  ~FileStorage() override;
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

  /// Refuses buffer names with path separators or NUL characters, and the marker file's name.
  /// @throws std::invalid_argument "Illegal buffer name: ..."
  void validateBufferName(const std::string& name) const;

  /// Opens root/name for reading, with stream exceptions on bad and fail states.
  /// @throws std::invalid_argument for an illegal name; std::runtime_error when it cannot be
  ///         opened (missing, a symbolic link or not a regular file).
  std::unique_ptr<Buffer> openForRead(const std::string& name) override;

  /// Starts writing root/name, with stream exceptions on bad and fail states; the file
  /// appears under its name when the buffer is closed.
  /// @throws std::invalid_argument for an illegal name or an existing file;
  ///         std::runtime_error when it cannot be created.
  std::unique_ptr<Buffer> openForWrite(const std::string& name) override;

  /// Closes the buffer's file. A written buffer is put in place; one closed while an exception
  /// is propagating (a failed save) is discarded instead, so no partial buffer appears.
  /// @throws std::runtime_error when the written file cannot be put in place (for instance a
  ///         file of that name appeared meanwhile).
  void onBufferClose(Buffer& buffer) override;

  const std::string& getPath() const { return path; }

private:
  std::string path;
  std::shared_ptr<const Directory> dir;

  std::string bufferPath(const std::string& name) const;
  void createOrEmpty(const std::string& normalised);
};

} // namespace orvane
