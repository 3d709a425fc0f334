#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

namespace ckks {
class Blake2xbPrng;
}

/// PseudoRandomGenerator produces a deterministic stream of random bytes from a
/// 512-bit seed, so that a computation drawing randomness can be repeated
/// exactly; an unseeded generator draws its seed from the system's secure
/// random source. The stream is the BLAKE2Xb-based stream of the engine's
/// ckks::Blake2xbPrng for the seed, identical on every machine.
///
/// A generator is used by one thread at a time.
class PseudoRandomGenerator
{
public:
  /// Seeds the generator with eight 64-bit words, each read little-endian from
  /// eight bytes of the system's secure random source.
  /// @throws std::runtime_error if the random source fails.
  PseudoRandomGenerator();

  /// Seeds the generator with the given words, zero-padded to eight words.
  /// @param seed At most eight words; a shorter seed equals the same seed
  ///        padded with zero words.
  /// @throws std::invalid_argument "seed must be at most 8 elements long" if
  ///         the seed has more than eight words.
  explicit PseudoRandomGenerator(const std::vector<uint64_t>& seed);

  ~PseudoRandomGenerator();

  /// Fills buffer with the next count bytes of the stream.
  /// @param buffer Destination of count bytes (may be null when count is 0).
  /// @param count Number of bytes.
  void generate(uint8_t* buffer, std::size_t count);

  /// Fills buffer with the next count bytes of the stream.
  void generate(std::byte* buffer, std::size_t count);

  /// Returns the next eight bytes of the stream read as a little-endian value.
  uint64_t generate();

private:
  std::shared_ptr<ckks::Blake2xbPrng> prng;
};

} // namespace orvane
