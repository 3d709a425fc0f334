#include "hebase/utils/FileInputStream.h"

#include "hebase/utils/Directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace orvane {

namespace {

// FileReadBuf buffers reads from a file descriptor and supports repositioning.
class FileReadBuf : public std::streambuf
{
public:
  explicit FileReadBuf(int fd) : fd(fd), bytes(1 << 16) { setg(bytes.data(), bytes.data(), bytes.data()); }

protected:
  int_type underflow() override
  {
    if (gptr() < egptr())
      return traits_type::to_int_type(*gptr());
    ssize_t got;
    do {
      got = ::read(fd, bytes.data(), bytes.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
      return traits_type::eof();
    setg(bytes.data(), bytes.data(), bytes.data() + got);
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if ((which & std::ios_base::in) == 0)
      return pos_type(off_type(-1));
    const off_type buffered = egptr() - gptr();
    if (dir == std::ios_base::cur && off == 0) {
      // tellg: the file position less what is still buffered, without moving.
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      return at < 0 ? pos_type(off_type(-1)) : pos_type(off_type(at) - buffered);
    }
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd, dir == std::ios_base::cur ? off - buffered : off, whence);
    if (at < 0)
      return pos_type(off_type(-1));
    setg(bytes.data(), bytes.data(), bytes.data());
    return pos_type(off_type(at));
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

private:
  int fd;
  std::vector<char> bytes;
};

} // namespace

FileInputStream::FileInputStream(std::shared_ptr<const Directory> dir, const std::string& name)
    : std::istream(nullptr), dir(std::move(dir))
{
  Directory::refuseNul(name, "File name");
  open(name, this->dir->pathOf(name));
}

FileInputStream::FileInputStream(const std::string& path) : std::istream(nullptr)
{
  auto [parent, name] = Directory::openParentOf(path);
  dir = std::move(parent);
  open(name, path);
}

void FileInputStream::open(const std::string& name, const std::string& displayPath)
{
  path = displayPath;
  // Non-blocking only while opening, so that a FIFO at the name cannot make the open hang.
  fd = ::openat(dir->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    const std::string reason = error == ELOOP || dir->entryKind(name) == Directory::EntryKind::SYMLINK
                                   ? "the path is a symbolic link"
                                   : std::strerror(error);
    throw std::runtime_error("Failed to open file " + path + ": " + reason);
  }
  struct stat st;
  std::string reason;
  if (::fstat(fd, &st) != 0)
    reason = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    reason = "the path is not a regular file";
  else if (::fcntl(fd, F_SETFL, 0) != 0)
    reason = std::strerror(errno);
  if (!reason.empty()) {
    ::close(fd);
    fd = -1;
    throw std::runtime_error("Failed to open file " + path + ": " + reason);
  }
  buffer = std::make_unique<FileReadBuf>(fd);
  rdbuf(buffer.get());
  exceptions(std::ios_base::badbit | std::ios_base::failbit);
}

uint64_t FileInputStream::fileSize() const
{
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0)
    throw std::runtime_error("Failed to read the size of file " + path);
  return static_cast<uint64_t>(st.st_size);
}

FileInputStream::~FileInputStream() { close(); }

void FileInputStream::close() noexcept
{
  if (fd < 0)
    return;
  exceptions(std::ios_base::goodbit);
  rdbuf(nullptr);
  ::close(fd);
  fd = -1;
}

} // namespace orvane
