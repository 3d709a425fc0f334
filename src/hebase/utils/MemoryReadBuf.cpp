/*
 * Presents a caller-owned byte range as a seekable input buffer. The whole range is the get area
 * from the start, so skipping and seeking only move the read pointer within it.
 */
#include "hebase/utils/MemoryReadBuf.h"

#include <algorithm>

namespace orvane {

MemoryReadBuf::MemoryReadBuf(const char* begin, std::size_t size)
{
  // The get area is never written through: the pointers are only not const in std::streambuf.
  char* p = const_cast<char*>(begin);
  setg(p, p, p + size);
}

void MemoryReadBuf::skip(std::size_t n)
{
  // Keeps eback in place, so later seeks still count from the first byte.
  setg(eback(), gptr() + std::min<std::size_t>(n, static_cast<std::size_t>(egptr() - gptr())), egptr());
}

MemoryReadBuf::pos_type MemoryReadBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
  if ((which & std::ios_base::in) == 0)
    return pos_type(off_type(-1));
  const off_type base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::cur ? gptr() - eback()
                                                    : egptr() - eback();
  const off_type at = base + off;
  // The end itself is a valid target; a rejected seek leaves the read position unchanged.
  if (at < 0 || at > egptr() - eback())
    return pos_type(off_type(-1));
  setg(eback(), eback() + at, egptr());
  return pos_type(at);
}

MemoryReadBuf::pos_type MemoryReadBuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

} // namespace orvane
