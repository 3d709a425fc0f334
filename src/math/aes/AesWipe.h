#pragma once

#include "ckks/SecureWipe.h"

#include <cstdint>
#include <vector>

namespace orvane::aes_detail {

/// Overwrites the whole capacity of v with zeros (for buffers that held key material).
inline void wipeBytes(std::vector<uint8_t>& v) noexcept { ckks::secureWipe(v.data(), v.capacity()); }

/// WipedBytesGuard wipes a byte buffer when it leaves scope, on every path.
class WipedBytesGuard
{
public:
  explicit WipedBytesGuard(std::vector<uint8_t>& bytes) : bytes(bytes) {}
  ~WipedBytesGuard() { wipeBytes(bytes); }
  WipedBytesGuard(const WipedBytesGuard&) = delete;
  WipedBytesGuard& operator=(const WipedBytesGuard&) = delete;

private:
  std::vector<uint8_t>& bytes;
};

} // namespace orvane::aes_detail
