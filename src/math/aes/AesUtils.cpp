/*
 * Holds the plain building blocks of AES and the XOR of encrypted bits. The key expansion checks
 * the key size, then derives the round keys word by word from the substitution table and the round
 * constants. Counter blocks are made by reading the IV as a big-endian 128-bit number, counting up
 * and writing each value back as 16 bytes. The IV and block checks throw errors meant for the
 * caller, while index and null checks are assertions. Apart from constant tables no state is
 * shared, so the functions can be called in any order.
 */
#include "math/aes/AesUtils.h"

#include "hebase/CTile.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesWipe.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// The 12 fixed bytes of the default IV ("Orvane AESIV"), then the counter 1, big-endian.
constexpr std::array<uint8_t, AesUtils::numBytesInAesBlock> DEFAULT_AES_IV = {
    0x4f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x20, 0x41, 0x45, 0x53, 0x49, 0x56, 0x00, 0x00, 0x00, 0x01};

// Appends byte as two lower-case hexadecimal digits, or as eight binary digits (top bit first).
void appendAesByte(std::string& text, uint8_t byte, bool binary)
{
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  if (binary) {
    // Bits go out from the top: 0x4f gives 01001111, and 4f in hexadecimal.
    for (int j = 7; j >= 0; --j)
      text += static_cast<char>('0' + ((byte >> j) & 1));
  } else {
    text += HEX_DIGITS[byte >> 4];
    text += HEX_DIGITS[byte & 0xf];
  }
}

} // namespace

// The count is one more than the number of rounds (10, 12 or 14), because a round key is also
// added before the first round. requireSupportedKey treats a size absent from this map as
// unsupported.
const std::map<int, int> AesUtils::keySizeToNumRoundKeys = {{128, 11}, {192, 13}, {256, 15}};

// Indexed by the byte to replace. With 256 entries each uint8_t value is a valid index, so lookups
// need no range check.
const std::array<uint8_t, 256> AesUtils::sbox = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, //
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, //
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, //
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, //
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84, //
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf, //
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, //
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, //
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, //
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, //
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79, //
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08, //
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, //
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, //
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, //
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Undoes sbox: sboxInv[sbox[x]] is x for each byte x, so neither table can change alone.
const std::array<uint8_t, 256> AesUtils::sboxInv = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb, //
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb, //
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e, //
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25, //
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92, //
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84, //
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06, //
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b, //
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73, //
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e, //
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b, //
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4, //
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f, //
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef, //
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61, //
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d};

// For 0x80, bit 7 is set when counting from the least significant bit, and bit 0 when counting
// from the most significant.
bool AesUtils::getBitAt(uint8_t value, std::size_t i, bool lsbFirst)
{
  always_assert(i < numBitsInByte);
  return ((value >> (lsbFirst ? i : numBitsInByte - 1 - i)) & 1) != 0;
}

// Bytes keep their order in the block; lsbFirst only sets the direction inside a byte. Bit 10 is
// bit 2 of byte 1 either way. A block that is too short makes at() throw.
bool AesUtils::getBitAt(const std::vector<uint8_t>& block, std::size_t i, bool lsbFirst)
{
  always_assert(i < numBitsInAesBlock);
  return getBitAt(block.at(i / numBitsInByte), i % numBitsInByte, lsbFirst);
}

// Returns the number of round keys for the key's size. The error names only the size in bytes, so
// no key byte gets into a message.
int AesUtils::requireSupportedKey(const std::vector<uint8_t>& key)
{
  // The size is bounded before it is multiplied and narrowed to int, so a huge key cannot wrap
  // round to a supported bit count.
  const auto rounds = key.size() > maxNumBytesInElement
                          ? keySizeToNumRoundKeys.end()
                          : keySizeToNumRoundKeys.find(static_cast<int>(key.size() * numBitsInByte));
  if (rounds == keySizeToNumRoundKeys.end())
    throw std::invalid_argument("This plain key size is not supported. Plain key size: " + std::to_string(key.size()));
  return rounds->second;
}

// Works on 4-byte words in one flat buffer and cuts it into round keys at the end. A 16-byte key
// has nk = 4 and yields 11 round keys from 44 words; a 32-byte key has nk = 8 and yields 15 from
// 60. An unsupported size throws before any key byte is copied.
std::vector<std::vector<uint8_t>> AesUtils::expandPlain(const std::vector<uint8_t>& key)
{
  const auto numRoundKeys = static_cast<std::size_t>(requireSupportedKey(key));
  const std::size_t nk = key.size() / numBytesInAesRow;
  const std::size_t numWords = numBytesInAesRow * numRoundKeys;

  // Word i is bytes 4i .. 4i + 3 of w; the working copies are wiped on every path.
  std::vector<uint8_t> w(numWords * numBytesInAesRow);
  std::vector<uint8_t> temp(numBytesInAesRow);
  // The guards are declared after the buffers, so they are destroyed first, while the memory still
  // exists. Neither vector may be resized from here on, since a reallocation would leave key bytes
  // behind in the old memory.
  const aes_detail::WipedBytesGuard wipeW(w);
  const aes_detail::WipedBytesGuard wipeTemp(temp);
  std::copy(key.begin(), key.end(), w.begin());
  // The first nk words are the key itself. Starting at nk keeps both i - 1 and i - nk inside the
  // words already written.
  for (std::size_t i = nk; i < numWords; ++i) {
    std::copy_n(w.begin() + static_cast<std::ptrdiff_t>((i - 1) * numBytesInAesRow), numBytesInAesRow, temp.begin());
    // Each nk-th word gets the rotation, the substitution and a round constant. The largest i / nk
    // is 10 for 128-bit keys (word 40), 8 for 192 and 7 for 256, which stays inside the range that
    // rcon asserts. Only byte 0 of the constant is not zero, so only temp[0] is changed.
    if (i % nk == 0) {
      rotWord(temp);
      subWord(temp);
      temp[0] ^= rcon(static_cast<int>(i / nk))[0];
    } else if (nk == 8 && i % nk == 4) {
      subWord(temp);
    }
    for (std::size_t j = 0; j < numBytesInAesRow; ++j)
      w[i * numBytesInAesRow + j] = w[(i - nk) * numBytesInAesRow + j] ^ temp[j];
  }

  std::vector<std::vector<uint8_t>> roundKeys(numRoundKeys);
  for (std::size_t k = 0; k < roundKeys.size(); ++k) {
    // Round keys are 4 words long whatever nk is, so they need not line up with the key's groups:
    // for a 24-byte key, round key 1 is words 4 to 7, the last two key words and the first two
    // derived ones.
    const auto first = w.begin() + static_cast<std::ptrdiff_t>(k * numBytesInAesRoundKey);
    roundKeys[k].assign(first, first + numBytesInAesRoundKey);
  }
  return roundKeys;
}

// Rotates left by one byte in place: 01 02 03 04 becomes 02 03 04 01. The first byte is saved
// because the next assignment overwrites it.
void AesUtils::rotWord(std::vector<uint8_t>& word)
{
  const uint8_t first = word.at(0);
  word.at(0) = word.at(1);
  word.at(1) = word.at(2);
  word.at(2) = word.at(3);
  word.at(3) = first;
}

void AesUtils::subWord(std::vector<uint8_t>& word)
{
  for (std::size_t j = 0; j < numBytesInAesRow; ++j)
    word.at(j) = sbox[word.at(j)];
}

// The index starts at 1. After 0x80, doubling gives 0x100, which reduced by 0x11b leaves 0x1b for
// i = 9.
std::vector<uint8_t> AesUtils::rcon(int i)
{
  always_assert(i > 0 && i < 11);
  // rc(i) = x^(i-1) in GF(2^8): 0x01 .. 0x80, then 0x1b, 0x36 after reduction.
  static constexpr uint8_t RC[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  return {RC[i - 1], 0, 0, 0};
}

std::vector<uint8_t> AesUtils::bigIntToAesBlock(Uint128 value)
{
  std::vector<uint8_t> block(numBytesInAesBlock);
  // The test decrements j after comparing, so the body sees 15 down to 0 and the unsigned index
  // does not wrap inside it. Filling from the end gives big-endian order: 258 ends in 01 02.
  for (std::size_t j = numBytesInAesBlock; j-- > 0;) {
    block[j] = static_cast<uint8_t>(value & 0xff);
    value >>= 8;
  }
  return block;
}

// Reverses bigIntToAesBlock for 16-byte blocks. The length is not checked: a shorter block reads
// as a smaller number, and an empty one as 0.
AesUtils::Uint128 AesUtils::aesBlockToBigInt(const std::vector<uint8_t>& block)
{
  Uint128 value = 0;
  for (uint8_t byte : block)
    value = (value << 8) | byte; // bytes before the last 16 shift out: the value modulo 2^128
  return value;
}

void AesUtils::printAesBlock(const std::vector<uint8_t>& block, int index, std::ostream& out, bool matrix, bool binary)
{
  std::string text = std::to_string(index) + ": ";
  if (matrix) {
    text += '\n';
    for (std::size_t r = 0; r < numBytesInAesRow; ++r) {
      for (std::size_t c = 0; c < numBytesInAesRow; ++c) {
        // AES fills its state column by column, so the first printed row is bytes 0, 4, 8 and 12.
        // This form needs 16 bytes, while the one-line form prints a block of any length.
        appendAesByte(text, block.at(r + numBytesInAesRow * c), binary);
        text += ' ';
      }
      text += '\n';
    }
  } else {
    for (uint8_t byte : block)
      appendAesByte(text, byte, binary);
    text += '\n';
  }
  // The text is written in one go, so a short block that throws in matrix form leaves nothing half
  // printed.
  out << text;
}

// The result passes validateIv, but it is the same on each call. Counter mode must not repeat a
// counter under one key, so this IV cannot serve two sets of data under the same key.
std::vector<uint8_t> AesUtils::getEmptyIv() { return {DEFAULT_AES_IV.begin(), DEFAULT_AES_IV.end()}; }

void AesUtils::validateIv(const std::vector<uint8_t>& iv)
{
  if (iv.size() != numBytesInAesBlock)
    throw std::invalid_argument(
        "The given IV is not of valid size. Given IV size= " + std::to_string(iv.size()) +
        ". Expected IV size= " + std::to_string(numBytesInAesBlock) +
        ": give the IV the blocks were encrypted under, a 12-byte nonce followed by 00 00 00 01");
  // The size check above must come first, as these accesses are unchecked. The counter has to
  // start at 1, so an IV whose last four bytes hold anything else is refused.
  if (iv[12] != 0 || iv[13] != 0 || iv[14] != 0 || iv[15] != 1)
    throw std::invalid_argument(
        "The given IV is not valid. The 4 last bytes, which represent the counter, must equal 0x00000001: encrypt "
        "the blocks in counter mode under a 12-byte nonce followed by 00 00 00 01, and give that IV");
}

// An empty list is an error too, and the first block of a wrong size is named by its index.
void AesUtils::validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks)
{
  if (blocks.empty())
    throw std::invalid_argument("No AES blocks were given: give the encrypted blocks, 16 bytes each");
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].size() != numBytesInAesBlock)
      throw std::invalid_argument("AES block of size " + std::to_string(blocks[i].size()) +
                                  " bytes was given. Expecting each block to have " +
                                  std::to_string(numBytesInAesBlock) + " bytes (block " + std::to_string(i) +
                                  " of the encrypted blocks): give each block as AES encrypted it, 16 bytes");
}

// With withIv the counters start one after the IV, and the IV itself goes last. For an IV ending
// in 01 and 2 blocks, the endings are 01, 02 without it and 02, 03, 01 with it.
void AesUtils::generateCounters(std::vector<std::vector<uint8_t>>& counters, const std::vector<uint8_t>& iv,
                                int numBlocks, bool withIv)
{
  if (numBlocks < 0)
    throw std::invalid_argument("The number of blocks is negative: " + std::to_string(numBlocks));
  const std::size_t n = static_cast<std::size_t>(numBlocks);
  // Earlier contents are replaced. iv must not be an element of counters, because resizing or the
  // loop could move or overwrite it before its last use.
  counters.resize(withIv ? n + 1 : n);
  Uint128 v = aesBlockToBigInt(iv) + (withIv ? 1 : 0);
  for (std::size_t k = 0; k < n; ++k, ++v) // unsigned arithmetic: 2^128 wraps to 0
    counters[k] = bigIntToAesBlock(v);
  if (withIv)
    counters[n] = iv;
}

// Computes (a - b)^2 slot by slot, which equals XOR only when both hold 0 or 1: 0 and 1 give
// (-1)^2 = 1, and 1 and 1 give 0. Other values do not work, as 2 and 0 give 4. The result replaces
// a, b is only read, and the squaring costs a ciphertext multiplication.
void AesUtils::bitwiseXor(CTile& a, const CTile& b)
{
  a.sub(b);
  a.square();
}

// The pointers are const but the tile behind a is not: anyone else who shares that tile sees the
// result.
void AesUtils::bitwiseXor(const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b)
{
  always_assert(a != nullptr && b != nullptr);
  bitwiseXor(*a, *b);
}

// Checks the pointer before dereferencing it; the arithmetic stays in the overload on two
// references.
void AesUtils::bitwiseXor(CTile& a, const std::shared_ptr<CTile>& b)
{
  always_assert(b != nullptr);
  bitwiseXor(a, *b);
}

void AesUtils::bitwiseXor(const std::shared_ptr<CTile>& a, const CTile& b)
{
  always_assert(a != nullptr);
  bitwiseXor(*a, b);
}

} // namespace orvane
