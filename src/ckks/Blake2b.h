#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::ckks {

/// Blake2b is the BLAKE2b hash function (RFC 7693) with the full parameter
/// block of the BLAKE2 tree mode, incremental: construct, update any number of
/// times, finalize once.
///
/// The 64-bit node offset of the parameter block is split as BLAKE2X does:
/// its low 32 bits are nodeOffset and its high 32 bits xofLength, so plain
/// BLAKE2b has xofLength 0.
class Blake2b
{
public:
  static constexpr std::size_t BLOCK_BYTES = 128;
  static constexpr std::size_t MAX_DIGEST_BYTES = 64;
  static constexpr std::size_t MAX_KEY_BYTES = 64;
  static constexpr std::size_t SALT_BYTES = 16;
  static constexpr std::size_t PERSONAL_BYTES = 16;

  /// The BLAKE2b parameter block; the defaults give sequential hashing.
  struct Params
  {
    uint8_t digestLength = 64;
    uint8_t keyLength = 0;
    uint8_t fanout = 1;
    uint8_t depth = 1;
    uint32_t leafLength = 0;
    uint32_t nodeOffset = 0;
    uint32_t xofLength = 0;
    uint8_t nodeDepth = 0;
    uint8_t innerLength = 0;
    std::array<uint8_t, SALT_BYTES> salt{};
    std::array<uint8_t, PERSONAL_BYTES> personal{};

    /// Returns the eight little-endian words of the 64-byte parameter block.
    std::array<uint64_t, 8> toWords() const;
  };

  /// Starts a sequential hash.
  /// @param digestLength Output length in bytes, 1 to 64.
  /// @param key Optional key, at most 64 bytes.
  /// @throws std::invalid_argument if a length is out of range.
  explicit Blake2b(std::size_t digestLength = MAX_DIGEST_BYTES, std::span<const std::byte> key = {});

  /// Starts a hash with an explicit parameter block.
  /// @param params Parameter block; params.keyLength must equal key.size().
  /// @param key Key, at most 64 bytes.
  /// @throws std::invalid_argument if the digest length is not 1 to 64 or the
  ///         key length does not match.
  Blake2b(const Params& params, std::span<const std::byte> key = {});

  /// Wipes the state.
  ~Blake2b();

  Blake2b(const Blake2b&) = default;
  Blake2b& operator=(const Blake2b&) = default;

  /// Absorbs data.
  /// @throws std::logic_error after finalize.
  void update(std::span<const std::byte> data);

  /// Writes the digest; the object cannot be used afterwards.
  /// @param out Exactly digestLength bytes.
  /// @throws std::invalid_argument if out has another size.
  /// @throws std::logic_error if already finalized.
  void finalize(std::span<std::byte> out);

  /// One-shot sequential hash; the digest length is out.size().
  /// @throws std::invalid_argument as the constructor.
  static void hash(std::span<std::byte> out, std::span<const std::byte> in, std::span<const std::byte> key = {});

  /// The BLAKE2b compression function F on one 128-byte block.
  /// @param h Chaining value, updated in place.
  /// @param block 128 message bytes.
  /// @param counter Bytes absorbed so far, including this block (low word).
  /// @param last Whether this is the final block.
  static void compress(std::array<uint64_t, 8>& h, const std::byte* block, uint64_t counter, bool last);

  /// Message word schedule of RFC 7693; rounds 10 and 11 reuse rows 0 and 1.
  static constexpr uint8_t SIGMA[12][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
  };

  /// The BLAKE2b initialisation vector.
  static constexpr std::array<uint64_t, 8> IV = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                                 0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                                 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

private:
  void init(const Params& params, std::span<const std::byte> key);

  std::array<uint64_t, 8> h{};
  std::array<std::byte, BLOCK_BYTES> buffer{};
  std::size_t bufferLength = 0;
  uint64_t counter = 0;
  std::size_t digestLength = 0;
  bool finalized = false;
};

} // namespace orvane::ckks
