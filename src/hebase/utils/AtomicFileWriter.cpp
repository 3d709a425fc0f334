#include "hebase/utils/AtomicFileWriter.h"

#include "hebase/utils/Directory.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace orvane {

namespace {

// AtomicWriteBuf buffers output to a file descriptor and counts the bytes taken.
class AtomicWriteBuf : public std::streambuf
{
public:
  explicit AtomicWriteBuf(int fd) : fd(fd), bytes(1 << 16) { setp(bytes.data(), bytes.data() + bytes.size()); }

  int error() const { return lastError; }

protected:
  int_type overflow(int_type c) override
  {
    if (!flushBuffer())
      return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    if (n < static_cast<std::streamsize>(bytes.size()))
      return std::streambuf::xsputn(s, n);
    if (!flushBuffer() || !writeAll(s, static_cast<std::size_t>(n)))
      return 0;
    return n;
  }

  int sync() override { return flushBuffer() ? 0 : -1; }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    // Only the position is told (tellp); the file is written in order.
    if (off != 0 || dir != std::ios_base::cur || (which & std::ios_base::out) == 0)
      return pos_type(off_type(-1));
    return pos_type(off_type(written + static_cast<std::size_t>(pptr() - pbase())));
  }

private:
  bool flushBuffer()
  {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    if (n != 0 && !writeAll(pbase(), n))
      return false;
    setp(bytes.data(), bytes.data() + bytes.size());
    return true;
  }

  bool writeAll(const char* s, std::size_t n)
  {
    while (n > 0) {
      const ssize_t done = ::write(fd, s, n);
      if (done < 0) {
        if (errno == EINTR)
          continue;
        lastError = errno;
        return false;
      }
      s += done;
      n -= static_cast<std::size_t>(done);
      written += static_cast<std::size_t>(done);
    }
    return true;
  }

  int fd;
  std::vector<char> bytes;
  std::size_t written = 0;
  int lastError = 0;
};

std::string randomSuffix()
{
  std::random_device rd;
  std::ostringstream s;
  s << std::hex << std::setw(8) << std::setfill('0') << rd() << std::setw(8) << rd();
  return s.str();
}

} // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& path, mode_t mode, IfExists ifExists)
    : std::ostream(nullptr), ifExists(ifExists)
{
  auto [parent, file] = Directory::openParentOf(path);
  dir = std::move(parent);
  name = std::move(file);
  this->path = path;
  create(mode);
}

AtomicFileWriter::AtomicFileWriter(std::shared_ptr<const Directory> dir, const std::string& name, mode_t mode,
                                   IfExists ifExists)
    : std::ostream(nullptr), dir(std::move(dir)), name(name), ifExists(ifExists)
{
  Directory::refuseNul(name, "File name");
  path = this->dir->pathOf(name);
  create(mode);
}

void AtomicFileWriter::create(mode_t mode)
{
  // The path is checked once, here: never write through a link or over a directory.
  switch (dir->entryKind(name)) {
  case Directory::EntryKind::SYMLINK:
    throw std::runtime_error("Failed to open file " + path + ": the path is a symbolic link");
  case Directory::EntryKind::DIRECTORY:
  case Directory::EntryKind::OTHER:
    throw std::runtime_error("Failed to open file " + path + ": the path is not a regular file");
  default: break;
  }
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Named after the file where the name leaves room (file names stop at 255 bytes).
    tempName = (name.size() <= 200 ? "." + name : std::string(".orvane")) + ".tmp-" + randomSuffix();
    fd = ::openat(dir->fd(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + path);
  open = true;
  buffer = std::make_unique<AtomicWriteBuf>(fd);
  rdbuf(buffer.get());
  exceptions(std::ios_base::badbit | std::ios_base::failbit);
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::detach() noexcept
{
  open = false;
  exceptions(std::ios_base::goodbit); // detaching sets badbit, which must not throw here
  rdbuf(nullptr);
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

void AtomicFileWriter::discard() noexcept
{
  if (!open)
    return;
  detach();
  ::unlinkat(dir->fd(), tempName.c_str(), 0);
}

void AtomicFileWriter::commit()
{
  if (!open)
    throw std::runtime_error("Failed to write file " + path + ": the writer is closed");
  // refuse removes the new file and reports the step that failed.
  const auto refuse = [this](const std::string& what, int err) {
    discard();
    throw std::runtime_error("Failed to write file " + path + ": " + what +
                             (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
  };
  if (buffer->pubsync() != 0 || bad() || fail())
    refuse("write error", static_cast<AtomicWriteBuf*>(buffer.get())->error());
  // A file that replaces another must be on disk before the rename, or a crash could leave
  // neither; a new file (nothing to lose) skips the wait.
  if (ifExists == IfExists::REPLACE && ::fsync(fd) != 0)
    refuse("flush failed", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0)
    refuse("close failed", errno);
  int renamed;
  if (ifExists == IfExists::REPLACE) {
    renamed = ::renameat(dir->fd(), tempName.c_str(), dir->fd(), name.c_str());
  } else {
    renamed = ::renameat2(dir->fd(), tempName.c_str(), dir->fd(), name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link also refuses an existing name.
      renamed = ::linkat(dir->fd(), tempName.c_str(), dir->fd(), name.c_str(), 0);
      if (renamed == 0)
        ::unlinkat(dir->fd(), tempName.c_str(), 0);
    }
  }
  if (renamed != 0) {
    const int err = errno;
    if (err == EEXIST)
      refuse("the file already exists", 0);
    refuse("rename failed", err);
  }
  detach();
  if (ifExists == IfExists::REPLACE)
    ::fsync(dir->fd()); // the rename itself, best effort
}

} // namespace orvane
