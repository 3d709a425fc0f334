#pragma once

#include <memory>
#include <string>
#include <utility>

namespace orvane {

/// Directory is a directory opened once: the files in it are then named relative to it, so
/// a path is resolved and checked a single time, and a link or rename of a parent directory
/// afterwards does not redirect them. The final component of an entry is never followed when
/// it is a symbolic link.
class Directory
{
public:
  /// Kinds of directory entries, looked at without following a final symbolic link.
  enum class EntryKind
  {
    MISSING,
    REGULAR_FILE,
    DIRECTORY,
    SYMLINK,
    OTHER
  };

  /// Opens the directory at path (its parent components may be symbolic links).
  /// @param followLink Whether a final component that is a symbolic link is followed.
  /// @throws std::invalid_argument for a path that contains a NUL character;
  ///         std::runtime_error "Failed to open directory <path>" when it cannot be opened
  ///         (also for a symbolic link that is not to be followed).
  static std::shared_ptr<const Directory> open(const std::string& path, bool followLink = true);

  /// Opens the directory holding path and returns it with the final component of path.
  /// @throws std::invalid_argument for a NUL character;
  ///         std::runtime_error "Failed to open file <path>: <reason>" when the directory
  ///         cannot be opened (the system's reason) or path ends in "/", "." or "..".
  static std::pair<std::shared_ptr<const Directory>, std::string> openParentOf(const std::string& path);

  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  /// Returns the open file descriptor.
  int fd() const { return descriptor; }
  /// Returns the path the directory was opened with.
  const std::string& getPath() const { return path; }
  /// Returns path + "/" + name, the form used in messages.
  std::string pathOf(const std::string& name) const;

  /// Tells what the entry name is, without following it.
  EntryKind entryKind(const std::string& name) const;

  /// Throws std::invalid_argument when text holds a NUL character (which would cut a file
  /// name short at the system call).
  static void refuseNul(const std::string& text, const std::string& what);

private:
  Directory(int descriptor, std::string path);

  int descriptor;
  std::string path;
};

} // namespace orvane
