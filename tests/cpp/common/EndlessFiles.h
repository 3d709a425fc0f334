#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvane::test {

/// The regular files that a reader must refuse rather than read without end or cut short:
/// - "read_error": a link to /proc/self/mem, whose read at offset 0 fails (EIO);
/// - "procfs": a link to /proc/self/pagemap, whose size is 0 and whose reads go on for
///   hundreds of GiB;
/// - "sparse": a sparse file of SPARSE_FILE_BYTES (32 GiB of zeros that take no disk space).
inline const char* const ENDLESS_FILE_KINDS[] = {"read_error", "procfs", "sparse"};

/// The size of the "sparse" file.
inline constexpr uint64_t SPARSE_FILE_BYTES = uint64_t{32} << 30;

/// Makes the file of kind at path (a sparse file is made at once, without writing).
inline void makeEndlessFile(const std::string& kind, const std::filesystem::path& path)
{
  if (kind == "read_error") {
    std::filesystem::create_symlink("/proc/self/mem", path);
  } else if (kind == "procfs") {
    std::filesystem::create_symlink("/proc/self/pagemap", path);
  } else if (kind == "sparse") {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(SPARSE_FILE_BYTES)) != 0) {
      if (fd >= 0)
        ::close(fd);
      throw std::runtime_error("cannot make the sparse file " + path.string());
    }
    ::close(fd);
  } else {
    throw std::invalid_argument("no endless file kind " + kind);
  }
}

/// Returns the reason a reader of a file of kind gives after "Failed to read file <path>: ",
/// the sparse file being above the limit text of its kind ("the 16 MiB a settings or resource
/// file may hold").
inline std::string endlessFileReason(const std::string& kind, const std::string& limitText)
{
  if (kind == "read_error")
    return "Input/output error";
  if (kind == "procfs")
    return "it yields more than the 0 bytes its size states; a file without a fixed size, such as those of "
           "/proc, is not read";
  return "it holds " + std::to_string(SPARSE_FILE_BYTES) + " bytes, more than " + limitText;
}

} // namespace orvane::test
