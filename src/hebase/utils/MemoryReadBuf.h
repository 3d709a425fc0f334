#pragma once

#include <cstddef>
#include <span>
#include <streambuf>

namespace orvane {

/// MemoryReadBuf reads a byte range in place, without a copy, and can be repositioned; the
/// range must outlive it. Readers that know it (CheckedForm) take its bytes straight from
/// memory.
class MemoryReadBuf : public std::streambuf
{
public:
  MemoryReadBuf(const char* begin, std::size_t size);

  /// Returns the bytes not read yet.
  std::span<const char> remaining() const { return {gptr(), static_cast<std::size_t>(egptr() - gptr())}; }

  /// Moves the read position forward by n bytes (at most to the end).
  void skip(std::size_t n);

protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
};

} // namespace orvane
