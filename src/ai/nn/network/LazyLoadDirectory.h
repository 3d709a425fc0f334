#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace orvane {

/// LazyLoadDirectory is a network's hold on its lazy-load directory, the folder where the layers
/// keep their weights while asleep (files "layer_id_<i>_weight_id_<j>"). Taking it refuses paths
/// that would put unrelated data at risk, creates the directory when missing, and holds it for one
/// network of one process: no other network of the process may take it (the same directory reached
/// by another path included), and no other process either, which the lock file LOCK_FILE_NAME in
/// the directory tells (an advisory lock that the system releases when the holder exits, however
/// it ends). Only the holder removes weight files: those an earlier holder left (a killed process
/// leaves its weight files; the next holder removes them) when it takes the directory, its own
/// when it releases it (destruction), with the lock file. A child made by fork that destroys its
/// copy removes nothing: the files stay the parent's. Nothing else in the directory is touched.
///
/// Thread-safe: the process-wide table of held directories is guarded by a mutex.
class LazyLoadDirectory
{
public:
  /// Name of the lock file that marks the directory as held by a process.
  static constexpr const char* LOCK_FILE_NAME = ".orvane_lazy_load.lock";

  /// Takes path for one network.
  /// @throws std::invalid_argument "Lazy-load directory must not be empty", "Lazy-load directory
  ///         must not be the root directory", "Lazy-load directory <p> is a symbolic link",
  ///         "Lazy-load directory <p> is not a directory"; std::runtime_error "Lazy-load directory
  ///         <p> is already used by another network" (of this process), "Lazy-load directory <p>
  ///         is used by process <pid> (uid <u>): a lazy-load directory belongs to one process;
  ///         give each process a directory of its own" (or "by a process of uid <u>" when its lock
  ///         file cannot be opened), "Lazy-load directory <p>: its lock file <name> is a symbolic
  ///         link, which is never followed: ...", and the file system's errors.
  static std::shared_ptr<LazyLoadDirectory> take(const std::string& path);

  ~LazyLoadDirectory();
  LazyLoadDirectory(const LazyLoadDirectory&) = delete;
  LazyLoadDirectory& operator=(const LazyLoadDirectory&) = delete;

  /// Returns the path as given.
  const std::string& getPath() const { return path; }
  /// Returns the directory's absolute path, resolved when taken: the files of the directory are
  /// reached through it, whatever the working folder becomes.
  const std::string& getAbsolutePath() const { return key; }

  /// Returns whether name is a weight file name: "layer_id_" digits "_weight_id_" digits.
  static bool isWeightFileName(const std::string& name);

  /// Removes the weight files of the directory (the one taken, whatever the working folder or
  /// path now name); returns how many were removed.
  int removeWeightFiles() const;

private:
  LazyLoadDirectory(std::string path, std::string key);

  std::string path;
  /// The canonical path under which the directory is held.
  std::string key;
  /// The directory, and the lock file whose lock this process holds (-1 until taken).
  int dirFd = -1;
  int lockFd = -1;
  /// The process that took the lock: a child made by fork inherits the object, not the directory.
  pid_t lockPid = -1;

  /// Takes the lock file of the directory, or refuses naming the process that holds it.
  void lockAgainstOtherProcesses();
};

} // namespace orvane
