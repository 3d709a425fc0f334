#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::ckks {

/// Reads a 64-bit little-endian value from 8 bytes at p.
inline uint64_t loadLe64(const std::byte* p)
{
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  return v;
}

/// Writes v as 8 little-endian bytes at p.
inline void storeLe64(std::byte* p, uint64_t v)
{
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof(v));
}

/// Reads a 32-bit little-endian value from 4 bytes at p.
inline uint32_t loadLe32(const std::byte* p)
{
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  return v;
}

/// Writes v as 4 little-endian bytes at p.
inline void storeLe32(std::byte* p, uint32_t v)
{
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof(v));
}

} // namespace orvane::ckks
