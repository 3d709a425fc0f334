#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::ckks {

/// PrngSeed is the 512-bit seed of Blake2xbPrng as eight 64-bit words.
using PrngSeed = std::array<uint64_t, 8>;

/// Size of a PrngSeed in bytes.
inline constexpr std::size_t PRNG_SEED_BYTES = 64;

/// Blake2xbPrng is a deterministic generator of random bytes from a PrngSeed.
///
/// Its output stream is defined as follows, and must never change: secret keys
/// saved as their seed only are re-derived from it.
///   - K is the 64-byte key made of the seed words w0 .. w7, each written as
///     8 bytes little-endian, in that order.
///   - Block j (j = 0, 1, 2, ...) is BLAKE2Xb (see Blake2xb) keyed with K, of
///     the 8-byte little-endian encoding of j, with output length 16384 bytes.
///   - The stream is block 0, then block 1, then block 2, and so on.
/// Requests consume the stream in order, so the bytes drawn never depend on
/// how the requests are split. The seed and buffered output are wiped on
/// destruction.
///
/// One generator is used by one thread at a time.
class Blake2xbPrng
{
public:
  /// Bytes of stream per BLAKE2Xb block.
  static constexpr std::size_t BLOCK_BYTES = 16384;

  /// Starts the stream of the given seed at its first byte.
  explicit Blake2xbPrng(const PrngSeed& seed);

  ~Blake2xbPrng();

  Blake2xbPrng(const Blake2xbPrng&) = delete;
  Blake2xbPrng& operator=(const Blake2xbPrng&) = delete;

  /// Fills out with the next out.size() bytes of the stream.
  void generate(std::span<std::byte> out);

  /// Returns the next 8 bytes of the stream read as a little-endian value.
  uint64_t nextUint64();

  /// Fills out with the next 8 * out.size() bytes of the stream, each 8 bytes
  /// read as a little-endian value.
  void generateUint64(std::span<uint64_t> out);

  /// Returns the seed.
  const PrngSeed& getSeed() const { return seed; }

private:
  void hashBlock(uint64_t index, std::byte* out) const;
  void refill();

  PrngSeed seed;
  std::array<std::byte, PRNG_SEED_BYTES> key;
  uint64_t nextBlock = 0;
  std::vector<std::byte> buffer;
  std::size_t position = BLOCK_BYTES;
};

} // namespace orvane::ckks
