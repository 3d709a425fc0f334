#include "ckks/LevelId.h"

#include "ckks/Blake2b.h"

#include <vector>

namespace orvane::ckks {

LevelId computeLevelId(std::size_t polyModulusDegree, std::span<const std::uint64_t> primes)
{
  // Hash the little-endian words N, k, p0 ... p(k-1) with a 32-byte BLAKE2b digest.
  std::vector<std::byte> message;
  message.reserve(8 * (primes.size() + 2));
  auto append = [&message](std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
      message.push_back(static_cast<std::byte>(word >> (8 * i)));
    }
  };
  append(polyModulusDegree);
  append(primes.size());
  for (std::uint64_t p : primes) {
    append(p);
  }
  std::array<std::byte, 32> digest{};
  Blake2b::hash(digest, message);
  LevelId id{};
  for (std::size_t w = 0; w < id.size(); ++w) {
    for (int i = 0; i < 8; ++i) {
      id[w] |= static_cast<std::uint64_t>(digest[8 * w + i]) << (8 * i);
    }
  }
  // The zero id is reserved for "no level"; a zero digest is not a concern in practice but is
  // mapped away so the invariant holds.
  if (id == LEVEL_ID_ZERO) {
    id[0] = 1;
  }
  return id;
}

} // namespace orvane::ckks
