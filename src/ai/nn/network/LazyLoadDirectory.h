#pragma once

#include <memory>
#include <string>

namespace orvane {

/// LazyLoadDirectory is a network's hold on its lazy-load directory, the folder where the layers
/// keep their weights while asleep (files "layer_id_<i>_weight_id_<j>"). Taking it refuses paths
/// that would put unrelated data at risk, creates the directory when missing and removes the
/// weight files an earlier run left there; nothing else in the directory is touched. While held,
/// no other network of the process may take the same directory (the same directory reached by
/// another path included). Releasing it (destruction) removes the weight files again.
///
/// Thread-safe: the process-wide table of held directories is guarded by a mutex.
class LazyLoadDirectory
{
public:
  /// Takes path for one network.
  /// @throws std::invalid_argument "Lazy-load directory must not be empty", "Lazy-load directory
  ///         must not be the root directory", "Lazy-load directory <p> is a symbolic link",
  ///         "Lazy-load directory <p> is not a directory"; std::runtime_error "Lazy-load directory
  ///         <p> is already used by another network" and the file system's errors.
  static std::shared_ptr<LazyLoadDirectory> take(const std::string& path);

  ~LazyLoadDirectory();
  LazyLoadDirectory(const LazyLoadDirectory&) = delete;
  LazyLoadDirectory& operator=(const LazyLoadDirectory&) = delete;

  /// Returns the path as given.
  const std::string& getPath() const { return path; }

  /// Returns whether name is a weight file name: "layer_id_" digits "_weight_id_" digits.
  static bool isWeightFileName(const std::string& name);

  /// Removes the weight files of the directory; returns how many were removed.
  int removeWeightFiles() const;

private:
  LazyLoadDirectory(std::string path, std::string key);

  std::string path;
  /// The canonical path under which the directory is held.
  std::string key;
};

} // namespace orvane
