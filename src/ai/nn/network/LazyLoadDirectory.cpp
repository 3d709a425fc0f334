#include "ai/nn/network/LazyLoadDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace orvane {

namespace {

namespace lldFs = std::filesystem;

// heldLazyDirs is the table of directories held by live networks, by canonical path.
std::set<std::string>& heldLazyDirs()
{
  static std::set<std::string> held;
  return held;
}

std::mutex& heldLazyDirsMutex()
{
  static std::mutex m;
  return m;
}

// lazyDigitsAt returns the end of the run of digits starting at pos (pos when there is none).
std::size_t lazyDigitsAt(const std::string& s, std::size_t pos)
{
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
    ++pos;
  return pos;
}

// lazyUsedBy returns the refusal of a directory that holder (another process) uses.
std::string lazyUsedBy(const std::string& path, const std::string& holder)
{
  return "Lazy-load directory " + path + " is used by " + holder +
         ": a lazy-load directory belongs to one process; give each process a directory of its own";
}

// lazyLockHolder names the process that holds the lock file open at fd: the process id it wrote
// and the owner of the file.
std::string lazyLockHolder(int fd)
{
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
    pid += text[i];
  struct stat st
  {};
  const std::string uid = ::fstat(fd, &st) == 0 ? "uid " + std::to_string(st.st_uid) : "uid unknown";
  return (pid.empty() ? "another process" : "process " + pid) + " (" + uid + ")";
}

} // namespace

bool LazyLoadDirectory::isWeightFileName(const std::string& name)
{
  static const std::string head = "layer_id_";
  static const std::string middle = "_weight_id_";
  if (name.compare(0, head.size(), head) != 0)
    return false;
  const std::size_t afterLayer = lazyDigitsAt(name, head.size());
  if (afterLayer == head.size() || name.compare(afterLayer, middle.size(), middle) != 0)
    return false;
  const std::size_t weightStart = afterLayer + middle.size();
  const std::size_t end = lazyDigitsAt(name, weightStart);
  return end > weightStart && end == name.size();
}

std::shared_ptr<LazyLoadDirectory> LazyLoadDirectory::take(const std::string& path)
{
  if (path.empty())
    throw std::invalid_argument("Lazy-load directory must not be empty");
  const lldFs::path p(path);
  if (p.lexically_normal() == p.root_path() && p.has_root_path())
    throw std::invalid_argument("Lazy-load directory must not be the root directory");
  const lldFs::file_status status = lldFs::symlink_status(p);
  if (lldFs::is_symlink(status))
    throw std::invalid_argument("Lazy-load directory " + path + " is a symbolic link");
  if (!lldFs::exists(status))
    lldFs::create_directories(p);
  else if (!lldFs::is_directory(status))
    throw std::invalid_argument("Lazy-load directory " + path + " is not a directory");
  const std::string key = lldFs::canonical(p).string();
  if (key == lldFs::path(key).root_path().string())
    throw std::invalid_argument("Lazy-load directory must not be the root directory");
  {
    const std::lock_guard<std::mutex> lock(heldLazyDirsMutex());
    if (!heldLazyDirs().insert(key).second)
      throw std::runtime_error("Lazy-load directory " + path + " is already used by another network");
  }
  std::shared_ptr<LazyLoadDirectory> res(new LazyLoadDirectory(path, key));
  res->lockAgainstOtherProcesses();
  // Held: what an earlier holder left (a process that was killed) is no other process's now.
  res->removeWeightFiles();
  return res;
}

LazyLoadDirectory::LazyLoadDirectory(std::string pathVal, std::string keyVal)
    : path(std::move(pathVal)), key(std::move(keyVal))
{}

LazyLoadDirectory::~LazyLoadDirectory()
{
  // Only the holder of the lock removes files: a refused take leaves the directory as it was, and
  // a child made by fork leaves its parent's.
  if (lockFd >= 0 && ::getpid() == lockPid) {
    try {
      removeWeightFiles();
    } catch (...) {
      // A directory removed from under the network leaves nothing to clean.
    }
    // Removed while still locked: a process that opened it meanwhile finds it gone and retries.
    ::unlinkat(dirFd, LOCK_FILE_NAME, 0);
  }
  if (lockFd >= 0)
    ::close(lockFd);
  if (dirFd >= 0)
    ::close(dirFd);
  const std::lock_guard<std::mutex> lock(heldLazyDirsMutex());
  heldLazyDirs().erase(key);
}

void LazyLoadDirectory::lockAgainstOtherProcesses()
{
  dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0)
    throw std::runtime_error("Lazy-load directory " + path + " cannot be opened: " + std::strerror(errno));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::openat(dirFd, LOCK_FILE_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      struct stat st
      {};
      const bool seen = ::fstatat(dirFd, LOCK_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (seen && S_ISLNK(st.st_mode))
        throw std::runtime_error("Lazy-load directory " + path + ": its lock file " + LOCK_FILE_NAME +
                                 " is a symbolic link, which is never followed: remove it, or give a directory of "
                                 "your own");
      if (seen && st.st_uid != ::geteuid())
        throw std::runtime_error(lazyUsedBy(path, "a process of uid " + std::to_string(st.st_uid)));
      throw std::runtime_error("Lazy-load directory " + path + ": cannot open its lock file " + LOCK_FILE_NAME + ": " +
                               std::strerror(err));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      const std::string holder = lazyLockHolder(fd);
      ::close(fd);
      if (err == EWOULDBLOCK)
        throw std::runtime_error(lazyUsedBy(path, holder));
      throw std::runtime_error("Lazy-load directory " + path + ": cannot lock its lock file " + LOCK_FILE_NAME + ": " +
                               std::strerror(err));
    }
    // The lock counts only on the file still in the directory: the previous holder may have
    // removed it between the open and the lock.
    struct stat held
    {};
    struct stat named
    {};
    if (::fstat(fd, &held) == 0 && ::fstatat(dirFd, LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      lockFd = fd;
      lockPid = ::getpid();
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        throw std::runtime_error("Lazy-load directory " + path + ": cannot write its lock file " + LOCK_FILE_NAME +
                                 ": " + std::strerror(errno));
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("Lazy-load directory " + path + ": its lock file " + LOCK_FILE_NAME +
                           " keeps changing; cannot lock it");
}

int LazyLoadDirectory::removeWeightFiles() const
{
  // Through the directory taken: a relative path would name another folder once the working
  // folder changes.
  if (dirFd < 0)
    return 0;
  const int fd = ::dup(dirFd);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0)
      ::close(fd);
    return 0;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (isWeightFileName(e->d_name))
      names.emplace_back(e->d_name);
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : names) {
    struct stat st
    {};
    // unlinkat removes a symbolic link itself, never its target; folders are left.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(dirFd, name.c_str(), 0) == 0)
      ++removed;
  }
  return removed;
}

} // namespace orvane
