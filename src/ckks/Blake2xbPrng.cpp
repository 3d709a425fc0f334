/*
 * Turns a seed into a byte stream by hashing a running block counter under a key built from the
 * seed. The draws share nextBlock, buffer and position: buffered bytes are used up first, and only
 * then is the next block hashed.
 */
#include "ckks/Blake2xbPrng.h"

#include "ckks/Blake2xb.h"
#include "ckks/ByteOrder.h"
#include "ckks/SecureWipe.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvane::ckks {

// The position starts at BLOCK_BYTES, which marks the buffer as used up, so no block is hashed
// until the first draw.
Blake2xbPrng::Blake2xbPrng(const PrngSeed& seed) : seed(seed), buffer(BLOCK_BYTES)
{
  for (std::size_t i = 0; i < seed.size(); ++i)
    storeLe64(key.data() + 8 * i, seed[i]);
}

Blake2xbPrng::~Blake2xbPrng()
{
  secureWipe(seed.data(), sizeof(seed));
  secureWipe(key.data(), key.size());
  secureWipe(std::span(buffer));
}

void Blake2xbPrng::hashBlock(uint64_t index, std::byte* out) const
{
  std::byte counter[8];
  storeLe64(counter, index);
  Blake2xb::hash(std::span(out, BLOCK_BYTES), counter, key);
}

void Blake2xbPrng::refill()
{
  hashBlock(nextBlock++, buffer.data());
  position = 0;
}

void Blake2xbPrng::generate(std::span<std::byte> out)
{
  std::size_t done = 0;
  while (done < out.size()) {
    if (position < BLOCK_BYTES) {
      const std::size_t take = std::min(out.size() - done, BLOCK_BYTES - position);
      std::memcpy(out.data() + done, buffer.data() + position, take);
      position += take;
      done += take;
      continue;
    }
    // Whole blocks go straight to the caller; a partial one through the buffer.
    const std::size_t whole = (out.size() - done) / BLOCK_BYTES;
    // Reached only with a drained buffer, so writing blocks past it keeps the stream order;
    // position stays at BLOCK_BYTES.
    if (whole > 0) {
      for (std::size_t b = 0; b < whole; ++b, done += BLOCK_BYTES)
        hashBlock(nextBlock++, out.data() + done);
    } else {
      refill();
    }
  }
}

uint64_t Blake2xbPrng::nextUint64()
{
  if (BLOCK_BYTES - position >= 8) {
    const uint64_t v = loadLe64(buffer.data() + position);
    position += 8;
    return v;
  }
  // Fewer than 8 bytes are left: at position 16380, generate takes 4 from this block and 4 from
  // the next.
  std::byte bytes[8];
  generate(bytes);
  return loadLe64(bytes);
}

void Blake2xbPrng::generateUint64(std::span<uint64_t> out)
{
  generate(std::as_writable_bytes(out));
  if constexpr (std::endian::native == std::endian::big)
    for (auto& v : out)
      v = __builtin_bswap64(v);
}

} // namespace orvane::ckks
