#pragma once

#include <memory>
#include <string>

namespace orvane {

/// LazyLoadFile is a file of the library's private directory of lazy-load files: the file in
/// which a sleeping LAZY_LOADING tile tensor keeps its tiles when its owner set no path. It is
/// created exclusively, owner-only, under a generated name, and removed with its last handle;
/// tensors and their copies share the handle. The directory (FileUtils::createUniqueTempDir,
/// owner-only, below getBaseTempDir()) exists while any such file does. Thread-safe.
class LazyLoadFile
{
public:
  /// Creates a new empty file in the private directory, creating the directory when needed.
  /// @throws std::runtime_error when the directory or the file cannot be created.
  static std::shared_ptr<const LazyLoadFile> create();

  LazyLoadFile(const LazyLoadFile&) = delete;
  LazyLoadFile& operator=(const LazyLoadFile&) = delete;
  /// Removes the file (and the directory with its last file).
  ~LazyLoadFile();

  const std::string& getPath() const { return path; }

private:
  struct Dir;

  LazyLoadFile(std::shared_ptr<Dir> dir, std::string path);

  std::shared_ptr<Dir> dir;
  std::string path;
};

} // namespace orvane
