#pragma once

#include "math/aes/AesModeOfOperation.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class CTile;

/// AesUtils holds the plain building blocks that every part of homomorphic AES shares: the
/// AES sizes and tables, key expansion, the GF(2^128) arithmetic of GCM, plain AES encryption
/// through libcrypto, counter blocks, checks of IVs and blocks, printing, and the XOR of two
/// encrypted bits. It has no instances; its tables are constants.
///
/// Bytes are numbered in one of two bit orders, chosen by a flag: least significant first
/// (true; bit j is (byte >> j) & 1, the order of AES keys and states, bit j being the
/// coefficient of x^j) or most significant first (false; bit j is (byte >> (7 - j)) & 1, the
/// order of GCM, where bit 0 of a block is the top bit of byte 0).
///
/// Key material (keys, round keys, hash subkeys) appears in no message, and the working
/// copies these functions make of it are wiped before they are released.
class AesUtils
{
public:
  /// A 128-bit unsigned integer: a counter block read as a big-endian number.
  __extension__ typedef unsigned __int128 Uint128;

  static constexpr std::size_t numBitsInByte = 8;
  static constexpr std::size_t numBytesInAesBlock = 16;
  static constexpr std::size_t numBitsInAesBlock = 128;
  static constexpr std::size_t numBytesInAesRoundKey = 16;
  static constexpr std::size_t numBitsInAesRoundKey = 128;
  /// Bytes per row (and per column) of the 4x4 AES state.
  static constexpr std::size_t numBytesInAesRow = 4;
  /// The most bytes one encrypted AES element may hold.
  static constexpr std::size_t maxNumBytesInElement = 32;

  /// Key size in bits to the number of round keys (128 -> 11, 192 -> 13, 256 -> 15); a key size
  /// is supported exactly when it is a key of this map.
  static const std::map<int, int> keySizeToNumRoundKeys;
  /// The AES S-box, indexed by the input byte.
  static const std::array<uint8_t, 256> sbox;
  /// The inverse AES S-box.
  static const std::array<uint8_t, 256> sboxInv;

  AesUtils() = delete;

  /// Returns bit i of value, least significant first when lsbFirst is set.
  /// @throws assert_error "i < numBitsInByte".
  static bool getBitAt(uint8_t value, std::size_t i, bool lsbFirst);

  /// Returns bit i mod 8 (in the flag's order) of byte i / 8 of block.
  /// @throws assert_error "i < numBitsInAesBlock"; std::out_of_range past the end of block.
  static bool getBitAt(const std::vector<uint8_t>& block, std::size_t i, bool lsbFirst);

  /// Returns the round keys of an AES key: 11, 13 or 15 keys of 16 bytes for a key of 16, 24
  /// or 32 bytes; round key 0 is the first 16 key bytes.
  /// @throws std::invalid_argument "This plain key size is not supported. Plain key size: "
  ///         followed by the length in bytes, for any other length.
  static std::vector<std::vector<uint8_t>> expandPlain(const std::vector<uint8_t>& key);

  /// Rotates a 4-byte word left by one byte: [a0, a1, a2, a3] becomes [a1, a2, a3, a0].
  /// @throws std::out_of_range for a word shorter than 4 bytes.
  static void rotWord(std::vector<uint8_t>& word);

  /// Replaces each of the first 4 bytes of word by its S-box value.
  /// @throws std::out_of_range for a word shorter than 4 bytes.
  static void subWord(std::vector<uint8_t>& word);

  /// Returns the round-constant word [rc(i), 0, 0, 0] of key expansion.
  /// @throws assert_error "i > 0 && i < 11".
  static std::vector<uint8_t> rcon(int i);

  /// Returns h^1, ..., h^n in GF(2^128) (entry k is h^(k+1)).
  /// @throws std::out_of_range for n = 0, or when h has fewer than 16 bytes.
  static std::vector<std::vector<uint8_t>> generateHTable(const std::vector<uint8_t>& h, unsigned n);

  /// Returns the GCM product x * y of two 16-byte blocks (the multiplication of GF(2^128)
  /// in the GCM bit order, with the block 0x80 00 ... 00 as the identity).
  /// @throws std::out_of_range when x or y has fewer than 16 bytes.
  static std::vector<uint8_t> gfMult(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y);

  /// a[j] ^= b[j] for the first 16 bytes; later bytes of a are kept.
  /// @throws std::out_of_range when a or b has fewer than 16 bytes.
  static void xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

  /// Shifts the whole byte string right by one bit (the bit leaving a byte enters the top of
  /// the next; the last bit is dropped): the multiplication by x of GCM before reduction.
  static void shiftInplace(std::vector<uint8_t>& v);

  /// Encrypts 16-byte blocks with AES through libcrypto; the key length (16, 24 or 32 bytes)
  /// selects AES-128, -192 or -256. ECB ignores iv; CTR takes iv as the first counter block and
  /// counts through all 128 bits; GCM takes the first 12 bytes of iv as its IV, uses no
  /// additional data and returns a 16-byte tag.
  /// @param key      The AES key.
  /// @param plainMsg The plain blocks.
  /// @param mode     The mode of operation.
  /// @param iv       The 16-byte IV (CTR, GCM).
  /// @return the ciphertext blocks in input order and the tag (16 zero bytes in ECB and CTR).
  /// @throws std::invalid_argument for a key that is not 16, 24 or 32 bytes (checked first);
  ///         assert_error "block.size() == numBytesInAesBlock",
  ///         "mode == AES_ECB || iv.size() == numBytesInAesBlock";
  ///         std::runtime_error with libcrypto's error text when a libcrypto call fails.
  static std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
  encryptUnderPlainAes(const std::vector<uint8_t>& key, const std::vector<std::vector<uint8_t>>& plainMsg,
                       AesModeOfOperation mode, const std::vector<uint8_t>& iv);

  /// Takes every error on libcrypto's error queue of this thread (clearing it) and throws them.
  /// @throws std::runtime_error "libcrypto failed: " followed by the errors, separated by "; "
  ///         ("no error on the queue" when it is empty).
  [[noreturn]] static void handleErrors();

  /// Returns value as a 16-byte block, most significant byte first.
  static std::vector<uint8_t> bigIntToAesBlock(Uint128 value);

  /// Returns the bytes of block read as a big-endian number; only the last 16 bytes of a
  /// longer block count; an empty block gives 0.
  static Uint128 aesBlockToBigInt(const std::vector<uint8_t>& block);

  /// Prints "<index>: " and the block, each byte as two lower-case hexadecimal digits (eight
  /// binary digits when binary is set): either all bytes on one line, or (matrix) a line break
  /// and the 4x4 state, row r holding bytes r, r + 4, r + 8, r + 12, each followed by a blank.
  /// @throws std::out_of_range in matrix form for a block of fewer than 16 bytes.
  static void printAesBlock(const std::vector<uint8_t>& block, int index, std::ostream& out, bool matrix, bool binary);

  /// Returns a copy of the default IV: 12 fixed bytes followed by the counter 00 00 00 01.
  static std::vector<uint8_t> getEmptyIv();

  /// Refuses an IV that is not 16 bytes, or whose last four bytes are not 00 00 00 01. A
  /// well-formed IV other than the one the blocks were encrypted under cannot be told: the blocks
  /// then decrypt to garbage without an error.
  /// @throws std::invalid_argument "The given IV is not of valid size. Given IV size= <size>.
  ///         Expected IV size= 16: <fix>", or "The given IV is not valid. The 4 last bytes, which
  ///         represent the counter, must equal 0x00000001: <fix>".
  static void validateIv(const std::vector<uint8_t>& iv);

  /// Refuses an empty list of blocks and the first block that is not 16 bytes.
  /// @throws std::invalid_argument "No AES blocks were given: <fix>", or "AES block of size <size>
  ///         bytes was given. Expecting each block to have 16 bytes (block <i> of the encrypted
  ///         blocks): <fix>".
  static void validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks);

  /// Fills the counter blocks of CTR (withIv false: iv, iv + 1, ..., numBlocks entries) or GCM
  /// (withIv true: iv + 1, ..., iv + numBlocks, then iv itself). The whole 128-bit block is the
  /// counter, read big-endian; 2^128 wraps to 0.
  /// @throws std::invalid_argument for a negative numBlocks.
  static void generateCounters(std::vector<std::vector<uint8_t>>& counters, const std::vector<uint8_t>& iv,
                               int numBlocks, bool withIv);

  /// a becomes a XOR b for ciphertexts of bits: (a - b)^2, one multiplicative level below the
  /// lower of the two chain indexes.
  /// @throws assert_error "a != nullptr && b != nullptr".
  static void bitwiseXor(const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b);
  /// As above.
  static void bitwiseXor(CTile& a, const CTile& b);
  /// As above. @throws assert_error "b != nullptr".
  static void bitwiseXor(CTile& a, const std::shared_ptr<CTile>& b);
  /// As above. @throws assert_error "a != nullptr".
  static void bitwiseXor(const std::shared_ptr<CTile>& a, const CTile& b);

private:
  /// Returns the number of round keys of a key of 16, 24 or 32 bytes.
  /// @throws std::invalid_argument "This plain key size is not supported. Plain key size: "
  ///         followed by the length in bytes, for any other length.
  static int requireSupportedKey(const std::vector<uint8_t>& key);
};

/// Returns a copy of batch i of v: elements i * n up to min((i + 1) * n, size of v) - 1. The AES
/// converter cuts its blocks and counters into batches of slotCount with it.
/// @throws std::invalid_argument "Cannot get batch number <i> with batch size <n>, vector
///         contains only <size>elements" when i * n is not below the size of v (or n is 0).
template <class T>
std::vector<T> getVectorBatch(const std::vector<T>& v, std::size_t i, std::size_t n)
{
  // i * n computed without overflow: a batch starts inside v only when i < size / n (rounded up).
  if (n == 0 || i >= (v.size() + n - 1) / n)
    throw std::invalid_argument("Cannot get batch number " + std::to_string(i) + " with batch size " +
                                std::to_string(n) + ", vector contains only " + std::to_string(v.size()) + "elements");
  const std::size_t first = i * n;
  const std::size_t last = std::min(first + n, v.size());
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(first), v.begin() + static_cast<std::ptrdiff_t>(last));
}

} // namespace orvane
