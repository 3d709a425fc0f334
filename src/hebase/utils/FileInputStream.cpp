#include "hebase/utils/FileInputStream.h"

#include "hebase/utils/Directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// readByteCountText returns a byte count as messages give it: "16 MiB" for a whole number of
// MiB or GiB, else the number of bytes.
std::string readByteCountText(uint64_t bytes)
{
  if (bytes != 0 && bytes % (uint64_t{1} << 30) == 0)
    return std::to_string(bytes >> 30) + " GiB";
  if (bytes != 0 && bytes % (uint64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// readLimitText returns "the <bound> a <kind> may hold".
std::string readLimitText(const ReadLimit& limit)
{
  return "the " + readByteCountText(limit.maxBytes) + " a " + limit.kind + " may hold";
}

// FileReadBuf buffers reads from a file descriptor and supports repositioning. It never reads
// beyond the size the file states (looked at again when reached, so that a growing file is read
// to its new end) nor beyond the limit of its kind, and a failing read throws.
class FileReadBuf : public std::streambuf
{
public:
  FileReadBuf(int fd, const std::string& path, const ReadLimit& limit, uint64_t statedSize)
      : fd(fd), path(path), limit(limit), statedSize(statedSize), bytes(1 << 16)
  {
    setg(bytes.data(), bytes.data(), bytes.data());
  }

protected:
  int_type underflow() override
  {
    if (gptr() < egptr())
      return traits_type::to_int_type(*gptr());
    ssize_t got;
    do {
      got = ::read(fd, bytes.data(), bytes.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0)
      throw std::runtime_error("Failed to read file " + path + ": " + std::strerror(errno));
    if (got == 0)
      return traits_type::eof();
    position += static_cast<uint64_t>(got);
    if (position > statedSize)
      checkSize();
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
    position = static_cast<uint64_t>(at);
    setg(bytes.data(), bytes.data(), bytes.data());
    return pos_type(off_type(at));
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

  std::streamsize xsgetn(char* s, std::streamsize n) override
  {
    const uint64_t at = position - static_cast<uint64_t>(egptr() - gptr());
    const std::streamsize got = std::streambuf::xsgetn(s, n);
    // The first read that the file's end cut short is what a truncated file is reported by.
    if (got < n && !shortRead.has_value())
      shortRead = at + static_cast<uint64_t>(n);
    return got;
  }

public:
  // The end that the first read cut short by the file's end needed, if there was one.
  std::optional<uint64_t> shortRead;

private:
  // checkSize refuses what was read beyond the file's size (looked at again) or its limit.
  void checkSize()
  {
    struct stat st;
    if (::fstat(fd, &st) != 0)
      throw std::runtime_error("Failed to read file " + path + ": " + std::strerror(errno));
    statedSize = static_cast<uint64_t>(st.st_size);
    if (position > statedSize)
      throw std::runtime_error("Failed to read file " + path + ": it yields more than the " +
                               std::to_string(statedSize) +
                               " bytes its size states; a file without a fixed size, such as those of /proc, "
                               "is not read");
    if (position > limit.maxBytes)
      throw std::runtime_error("Failed to read file " + path + ": it holds more than " + readLimitText(limit));
  }

  int fd;
  std::string path;
  ReadLimit limit;
  uint64_t statedSize;
  // The file offset of the end of what was read.
  uint64_t position = 0;
  std::vector<char> bytes;
};

} // namespace

FileInputStream::FileInputStream(std::shared_ptr<const Directory> dir, const std::string& name, const ReadLimit& limit)
    : std::istream(nullptr), dir(std::move(dir))
{
  Directory::refuseNul(name, "File name");
  open(name, this->dir->pathOf(name), false, limit);
}

FileInputStream::FileInputStream(const std::string& path, bool followLink, const ReadLimit& limit)
    : std::istream(nullptr)
{
  auto [parent, name] = Directory::openParentOf(path);
  dir = std::move(parent);
  open(name, path, followLink, limit);
}

FileInputStream::FileInputStream(FileInputStream&& other) noexcept
    : std::istream(std::move(other)), dir(std::move(other.dir)), path(std::move(other.path)),
      buffer(std::move(other.buffer)), fd(std::exchange(other.fd, -1))
{
  // The base's move leaves the buffer pointer behind: this stream reads through its own.
  set_rdbuf(buffer.get());
  other.set_rdbuf(nullptr);
}

void FileInputStream::refuse(const std::string& reason) const
{
  throw std::runtime_error("Failed to open file " + path + ": " + reason);
}

void FileInputStream::open(const std::string& name, const std::string& displayPath, bool followLink,
                           const ReadLimit& limit)
{
  path = displayPath;
  static const std::string notRegular = "the path is not a regular file";
  // The entry is looked at before it is opened, so that a device is never opened at all.
  struct stat st;
  if (::fstatat(dir->fd(), name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    refuse(std::strerror(errno));
  if (S_ISLNK(st.st_mode))
    refuse("the path is a symbolic link");
  if (!S_ISREG(st.st_mode))
    refuse(notRegular);
  // Non-blocking while opening and looked at again once open: a FIFO put in place of the file
  // meanwhile is refused, not waited on.
  fd = ::openat(dir->fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int error = errno;
    refuse(!followLink && (error == ELOOP || dir->entryKind(name) == Directory::EntryKind::SYMLINK)
               ? "the path is a symbolic link"
               : std::strerror(error));
  }
  std::string reason;
  if (::fstat(fd, &st) != 0)
    reason = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    reason = notRegular;
  else if (::fcntl(fd, F_SETFL, 0) != 0)
    reason = std::strerror(errno);
  if (!reason.empty()) {
    ::close(fd);
    fd = -1;
    refuse(reason);
  }
  // A file larger than its kind may be (a huge sparse file among them) is not read at all.
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit.maxBytes) {
    ::close(fd);
    fd = -1;
    throw std::runtime_error("Failed to read file " + path + ": it holds " + std::to_string(size) +
                             " bytes, more than " + readLimitText(limit));
  }
  buffer = std::make_unique<FileReadBuf>(fd, path, limit, size);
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

std::optional<uint64_t> FileInputStream::shortReadEnd() const
{
  const auto* buf = dynamic_cast<const FileReadBuf*>(buffer.get());
  return buf == nullptr ? std::nullopt : buf->shortRead;
}

namespace {

// throwNestedAs throws E(text) with the exception being handled nested.
template <class E>
[[noreturn]] void throwNestedAs(const std::string& text)
{
  std::throw_with_nested(E(text));
}

// rethrowWithFileText throws an exception of the standard kind of e with the message text and e
// nested, so that it reaches Python as the same kind of error with e as its cause.
[[noreturn]] void rethrowWithFileText(const std::exception& e, const std::string& text)
{
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr)
    throwNestedAs<std::invalid_argument>(text);
  if (dynamic_cast<const std::domain_error*>(&e) != nullptr)
    throwNestedAs<std::domain_error>(text);
  if (dynamic_cast<const std::length_error*>(&e) != nullptr)
    throwNestedAs<std::length_error>(text);
  if (dynamic_cast<const std::out_of_range*>(&e) != nullptr)
    throwNestedAs<std::out_of_range>(text);
  if (dynamic_cast<const std::logic_error*>(&e) != nullptr)
    throwNestedAs<std::logic_error>(text);
  if (dynamic_cast<const std::range_error*>(&e) != nullptr)
    throwNestedAs<std::range_error>(text);
  if (dynamic_cast<const std::overflow_error*>(&e) != nullptr)
    throwNestedAs<std::overflow_error>(text);
  throwNestedAs<std::runtime_error>(text);
}

// rethrowCurrentNaming rethrows the exception being handled (std::bad_alloc, and any other for
// which textOf gives no text, unchanged) as the same standard kind with textOf's text and the
// exception nested; textOf, called in the handler, may throw its own report instead.
template <class TextOf>
[[noreturn]] void rethrowCurrentNaming(const TextOf& textOf)
{
  const std::exception_ptr failure = std::current_exception();
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    const std::optional<std::string> text = textOf(e);
    if (!text.has_value())
      throw;
    rethrowWithFileText(e, *text);
  }
}

} // namespace

void FileInputStream::rethrowNamingFile() const
{
  rethrowCurrentNaming([this](const std::exception& e) -> std::optional<std::string> {
    const std::optional<uint64_t> wanted = shortReadEnd();
    if (wanted.has_value()) {
      // The file ended under a read: it is truncated (or not what the reader takes). The
      // stream's own failure says nothing more; a reader's own report of it is kept.
      const uint64_t size = fileSize();
      std::string text = path + (size == 0 ? ": the file is empty"
                                           : ": the file ends after " + std::to_string(size) +
                                                 " bytes, where reading needs at least " + std::to_string(*wanted));
      if (dynamic_cast<const std::ios_base::failure*>(&e) == nullptr)
        text += std::string(": ") + e.what();
      else if (size > 0)
        text += ": it is cut short; give the whole file, an undamaged copy of the one written";
      std::throw_with_nested(std::runtime_error(text));
    }
    const std::string what = e.what();
    if (what.find(path) != std::string::npos)
      return std::nullopt;
    return path + ": " + what;
  });
}

void rethrowNamingFiles(const std::vector<std::string>& paths)
{
  rethrowCurrentNaming([&paths](const std::exception& e) -> std::optional<std::string> {
    const std::string what = e.what();
    std::string named;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (what.find(paths[i]) != std::string::npos)
        return std::nullopt;
      named += (i == 0 ? "" : " and ") + paths[i];
    }
    if (named.empty())
      return std::nullopt;
    return named + ": " + what;
  });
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
