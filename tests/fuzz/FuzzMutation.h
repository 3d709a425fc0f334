// The mutation the targets apply to genuine objects: the fuzzer's bytes after the first (which
// selects the mode) are read as (position high, position low, mask) triples, and each mask is
// XORed into the byte at that position (modulo the object's size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::fuzz {

inline std::string flipped(std::string bytes, const uint8_t* data, size_t size)
{
  if (bytes.empty())
    return bytes;
  for (size_t i = 1; i + 2 < size; i += 3) {
    const size_t pos = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % bytes.size();
    bytes[pos] = static_cast<char>(bytes[pos] ^ data[i + 2]);
  }
  return bytes;
}

} // namespace orvane::fuzz
