#pragma once

#include "ckks/SecureWipe.h"

#include <cstdint>
#include <vector>

namespace orvane::aes_detail {

/// Overwrites the whole capacity of v with zeros (for buffers that held key material).
template <class T>
inline void wipeVector(std::vector<T>& v) noexcept
{
  ckks::secureWipe(v.data(), v.capacity() * sizeof(T));
}

/// Overwrites the whole capacity of a byte buffer with zeros.
inline void wipeBytes(std::vector<uint8_t>& v) noexcept { wipeVector(v); }

/// WipedVectorGuard wipes a buffer of plain values when it leaves scope, on every path.
template <class T>
class WipedVectorGuard
{
public:
  explicit WipedVectorGuard(std::vector<T>& values) : values(values) {}
  ~WipedVectorGuard() { wipeVector(values); }
  WipedVectorGuard(const WipedVectorGuard&) = delete;
  WipedVectorGuard& operator=(const WipedVectorGuard&) = delete;

private:
  std::vector<T>& values;
};

/// WipedBytesGuard wipes a byte buffer when it leaves scope, on every path.
using WipedBytesGuard = WipedVectorGuard<uint8_t>;

/// WipedBlocksGuard wipes every block of a list of byte blocks when it leaves scope.
class WipedBlocksGuard
{
public:
  explicit WipedBlocksGuard(std::vector<std::vector<uint8_t>>& blocks) : blocks(blocks) {}
  ~WipedBlocksGuard()
  {
    for (std::vector<uint8_t>& block : blocks)
      wipeBytes(block);
  }
  WipedBlocksGuard(const WipedBlocksGuard&) = delete;
  WipedBlocksGuard& operator=(const WipedBlocksGuard&) = delete;

private:
  std::vector<std::vector<uint8_t>>& blocks;
};

} // namespace orvane::aes_detail
