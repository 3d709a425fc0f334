#include "math/tile/LazyLoadFile.h"

#include "hebase/utils/FileUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace orvane {

// Dir is the private directory; removed (when empty) with the last file that refers to it.
struct LazyLoadFile::Dir
{
  std::string path;
  ~Dir() { ::rmdir(path.c_str()); }
};

namespace {

std::mutex& lazyLoadDirMutex()
{
  static std::mutex mutex;
  return mutex;
}

// The current private directory, while some file refers to it.
std::weak_ptr<void>& lazyLoadDirHandle()
{
  static std::weak_ptr<void> dir;
  return dir;
}

std::string lazyLoadFileName()
{
  std::random_device rd;
  const uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  std::ostringstream name;
  name << "tt_" << std::hex << std::setw(16) << std::setfill('0') << r << ".bin";
  return name.str();
}

} // namespace

LazyLoadFile::LazyLoadFile(std::shared_ptr<Dir> dirVal, std::string pathVal)
    : dir(std::move(dirVal)), path(std::move(pathVal))
{}

LazyLoadFile::~LazyLoadFile() { std::remove(path.c_str()); }

std::shared_ptr<const LazyLoadFile> LazyLoadFile::create()
{
  std::shared_ptr<Dir> dir;
  {
    std::lock_guard<std::mutex> lock(lazyLoadDirMutex());
    dir = std::static_pointer_cast<Dir>(lazyLoadDirHandle().lock());
    if (!dir) {
      dir = std::make_shared<Dir>();
      dir->path = FileUtils::createUniqueTempDir();
      lazyLoadDirHandle() = dir;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = dir->path + "/" + lazyLoadFileName();
    // O_EXCL: the name is ours alone, never a link; the directory is owner-only, the file too.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return std::shared_ptr<const LazyLoadFile>(new LazyLoadFile(dir, path));
    }
    if (errno != EEXIST)
      throw std::runtime_error("Failed to create lazy-load file " + path + ": " + std::strerror(errno));
  }
  throw std::runtime_error("Failed to create a unique lazy-load file in " + dir->path);
}

} // namespace orvane
