// The plain AES building blocks against the published vectors and libcrypto.
#include "AesTestUtils.h"
#include "AesTestVectors.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::aes_utils_test {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;
using test::hexBlocks;
using test::hexBytes;
using test::outcomeOf;

// The hexadecimal digits of bytes.
std::string hexOf(const Bytes& bytes)
{
  // The digits are lowercase, so the expected strings compared with this result must be lowercase
  // too.
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string res;
  for (uint8_t b : bytes) {
    // The high nibble goes first and a leading zero is kept, so a byte always gives two digits:
    // 0x0f becomes "0f".
    res += DIGITS[b >> 4];
    res += DIGITS[b & 0xf];
  }
  return res;
}

// Joins the blocks without a separator, so block boundaries don't show in the result: two 16-byte
// blocks give 64 digits. An empty list gives an empty string, which the "no blocks to encrypt"
// case below relies on.
std::string hexOf(const Blocks& blocks)
{
  std::string res;
  for (const Bytes& b : blocks)
    res += hexOf(b);
  return res;
}

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
uint8_t gf256Mult(uint8_t a, uint8_t b)
{
  uint8_t res = 0;
  // Walks the bits of b from the lowest up, while a holds the original factor times x^k at step k.
  // For b = 2 the first step adds nothing and doubles a, and the second adds the doubled value.
  for (; b != 0; b >>= 1) {
    if ((b & 1) != 0)
      res ^= a;
    // Doubling may produce x^8, which the cast to 8 bits drops. The xor with 0x1b puts back its
    // remainder x^4 + x^3 + x + 1: 0x80 doubles to 0x100, and the result is 0x1b.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
  }
  return res;
}

// Derives each S-box entry from its algebraic definition instead of comparing it with a second
// table, so a wrong entry in the table can't be hidden by the same slip in a copy.
TEST(AesUtilsTest, SboxIsTheInverseInGf256FollowedByTheAffineMap)
{
  for (int x = 0; x < 256; ++x) {
    // x^254 is the inverse of x (and 0 for 0).
    uint8_t inv = 1;
    // The 255 nonzero elements form a group under multiplication, so x^255 = 1 and x^254 times x
    // is 1. For x = 0 the first product is already 0 and stays 0.
    for (int k = 0; k < 254; ++k)
      inv = gf256Mult(inv, static_cast<uint8_t>(x));
    int s = 0x63;
    // Output bit j is the xor of the inverse's bits j, j+4, j+5, j+6 and j+7 (mod 8), added to the
    // constant 0x63. For x = 0 nothing is added and the entry is 0x63. For x = 1 the inverse is 1,
    // which sets bits 0 to 4, and 0x63 ^ 0x1f = 0x7c.
    for (int j = 0; j < 8; ++j) {
      // The shifts leave higher bits in place, so the final mask keeps just the one wanted bit of
      // the sum.
      const int bit = ((inv >> j) ^ (inv >> ((j + 4) % 8)) ^ (inv >> ((j + 5) % 8)) ^ (inv >> ((j + 6) % 8)) ^
                       (inv >> ((j + 7) % 8))) &
                      1;
      s ^= bit << j;
    }
    EXPECT_EQ(AesUtils::sbox[x], s) << x;
    // The S-box is a permutation, so going through all 256 values of x also reaches every entry of
    // the inverse table.
    EXPECT_EQ(AesUtils::sboxInv[AesUtils::sbox[x]], x) << x;
  }
  // AES runs 10, 12 or 14 rounds for these key sizes and needs one more round key than rounds, for
  // the addition before the first round.
  EXPECT_EQ(AesUtils::keySizeToNumRoundKeys, (std::map<int, int>{{128, 11}, {192, 13}, {256, 15}}));
}

TEST(AesUtilsTest, KeyExpansionMatchesTheStandard)
{
  for (const auto& v : test::keyExpansionVectors()) {
    SCOPED_TRACE(v.key);
    const Bytes key = hexBytes(v.key);
    const Blocks roundKeys = AesUtils::expandPlain(key);
    // An ASSERT, since the loop below indexes the expected keys by the position of the computed
    // ones.
    ASSERT_EQ(roundKeys.size(), v.roundKeys.size());
    // The map is keyed by bits and the key is measured in bytes: 16 bytes look up 128 and give 11.
    EXPECT_EQ(static_cast<int>(roundKeys.size()), AesUtils::keySizeToNumRoundKeys.at(8 * key.size()));
    for (std::size_t k = 0; k < roundKeys.size(); ++k)
      EXPECT_EQ(hexOf(roundKeys[k]), v.roundKeys[k]) << k;
    // The expansion starts with the key itself, so the first round key is its first 16 bytes, for
    // the longer key sizes as well.
    EXPECT_EQ(roundKeys[0], Bytes(key.begin(), key.begin() + 16));
  }
}

TEST(AesUtilsTest, EcbAndCtrMatchThePublishedVectors)
{
  for (const auto& v : test::ecbVectors()) {
    SCOPED_TRACE(v.key);
    // ECB takes no IV, so an empty one is passed. The returned pair always has a tag; in the modes
    // that compute none it is 16 zero bytes.
    const auto [cipher, tag] = AesUtils::encryptUnderPlainAes(hexBytes(v.key), hexBlocks(v.plain), AES_ECB, {});
    EXPECT_EQ(hexOf(cipher), v.cipher);
    EXPECT_EQ(tag, Bytes(16, 0));
  }
  for (const auto& v : test::ctrVectors()) {
    SCOPED_TRACE(v.key);
    // CTR takes the whole 16-byte starting counter block as its IV, not a nonce to be extended.
    const auto [cipher, tag] =
        AesUtils::encryptUnderPlainAes(hexBytes(v.key), hexBlocks(v.plain), AES_CTR, hexBytes(v.iv));
    EXPECT_EQ(hexOf(cipher), v.cipher);
    EXPECT_EQ(tag, Bytes(16, 0));
  }
}

// Checks the GCM encryption against the vectors, then rebuilds ciphertext and tag from the
// separate building blocks (counters, ECB, multiplication, table of powers), which ties those
// pieces to the same published values.
TEST(AesUtilsTest, GcmTagRecomputedInTheClear)
{
  for (const auto& v : test::gcmVectors()) {
    SCOPED_TRACE(v.name);
    const Bytes key = hexBytes(v.key);
    // Appends the 32-bit counter value 1 to the vector's nonce. The result is the block whose
    // encryption masks the tag; the data starts at the next counter.
    const Bytes iv = hexBytes(v.iv + "00000001");
    const Blocks plain = hexBlocks(v.plain);

    // H = E(K, 0^128).
    const Bytes h = AesUtils::encryptUnderPlainAes(key, {Bytes(16, 0)}, AES_ECB, {}).first[0];
    EXPECT_EQ(hexOf(h), v.h);

    const auto [cipher, tag] = AesUtils::encryptUnderPlainAes(key, plain, AES_GCM, iv);
    EXPECT_EQ(hexOf(cipher), v.cipher);
    EXPECT_EQ(hexOf(tag), v.tag);
    // Only the first 12 IV bytes count.
    Bytes otherCounter = iv;
    otherCounter[15] = 5;
    EXPECT_EQ(AesUtils::encryptUnderPlainAes(key, plain, AES_GCM, otherCounter).second, tag);

    // The data blocks are masked by E(K, iv + 1 ...), the tag by E(K, iv).
    Blocks counters;
    // With the last argument true the list has one block more than the plaintext, and the extra
    // one, iv itself, comes last. GCM wraps its counter within 32 bits while generateCounters
    // carries through 128, but starting from 1 the two agree as long as the counter stays below
    // 2^32.
    AesUtils::generateCounters(counters, iv, static_cast<int>(plain.size()), true);
    const Blocks masks = AesUtils::encryptUnderPlainAes(key, counters, AES_ECB, {}).first;
    for (std::size_t b = 0; b < plain.size(); ++b) {
      Bytes c = plain[b];
      // xorInplace writes into its first argument, hence the copy of the plaintext block.
      AesUtils::xorInplace(c, masks[b]);
      EXPECT_EQ(c, cipher[b]) << b;
    }

    // GHASH of C and the length block: sum of X_i H^(m - i + 1), then masked by E(K, iv).
    Blocks x = cipher;
    Bytes lengths(16, 0);
    // The length block holds two 64-bit big-endian bit counts, first of the additional data, which
    // is 0 here, then of the ciphertext. Filling just the last two bytes is enough for up to 511
    // blocks. Four blocks are 512 bits, so byte 14 is 2 and byte 15 is 0.
    lengths[15] = static_cast<uint8_t>((128 * cipher.size()) & 0xff);
    lengths[14] = static_cast<uint8_t>((128 * cipher.size()) >> 8);
    x.push_back(lengths);
    // powers[i] holds H^(i + 1). With three blocks in x, the loop pairs x[0] with powers[2] = H^3,
    // x[1] with H^2 and the length block with H. One power per block of x is needed, the length
    // block included.
    const Blocks powers = AesUtils::generateHTable(h, static_cast<unsigned>(x.size()));
    Bytes s(16, 0);
    for (std::size_t i = 0; i < x.size(); ++i)
      AesUtils::xorInplace(s, AesUtils::gfMult(x[i], powers[x.size() - 1 - i]));
    // The last mask is the encryption of iv itself, because generateCounters put iv at the end.
    AesUtils::xorInplace(s, masks.back());
    EXPECT_EQ(hexOf(s), v.tag);
  }
}

// GCM numbers bits from the most significant bit of the first byte, so the leading bit is the
// coefficient of x^0 and the last bit of byte 15 that of x^127. The constants below read in that
// order.
TEST(AesUtilsTest, GcmMultiplication)
{
  const Bytes h = hexBytes("66e94bd4ef8a2c3b884cfa59ca342b2e");
  const Bytes y = hexBytes("0388dace60b6a392f328c2b971b2fe78");
  // The coefficient of x^0 alone, so this block is the neutral element, not the block ending in
  // 01.
  const Bytes one = hexBytes("80000000000000000000000000000000");
  EXPECT_EQ(AesUtils::gfMult(h, one), h);
  EXPECT_EQ(AesUtils::gfMult(one, y), y);
  EXPECT_EQ(AesUtils::gfMult(h, Bytes(16, 0)), Bytes(16, 0));
  // The two operands may play different roles inside a multiplication, so swapping them checks
  // both paths against each other.
  EXPECT_EQ(AesUtils::gfMult(h, y), AesUtils::gfMult(y, h));
  // x * x = x^2: the block 0x40 00 .. times itself is 0x20 00 ..; x^127 * x reduces to R.
  EXPECT_EQ(
      AesUtils::gfMult(hexBytes("40000000000000000000000000000000"), hexBytes("40000000000000000000000000000000")),
      hexBytes("20000000000000000000000000000000"));
  // x^128 reduces to x^7 + x^2 + x + 1. With bit 0 leftmost that sets bits 0, 1, 2 and 7 of the
  // first byte, 1110 0001, which is 0xe1.
  EXPECT_EQ(
      AesUtils::gfMult(hexBytes("00000000000000000000000000000001"), hexBytes("40000000000000000000000000000000")),
      hexBytes("e1000000000000000000000000000000"));
  // GHASH of GCM test case 2: C times H.
  EXPECT_EQ(hexOf(AesUtils::gfMult(y, h)), "5e2ec746917062882c85b0685353deb7");

  // The table of powers.
  EXPECT_EQ(AesUtils::generateHTable(h, 1), Blocks{h});
  const Blocks table = AesUtils::generateHTable(h, 5);
  ASSERT_EQ(table.size(), 5U);
  EXPECT_EQ(table[1], AesUtils::gfMult(h, h));
  // Index 4 is H^5, built here another way: H^2 times (H^2 times H).
  EXPECT_EQ(table[4], AesUtils::gfMult(table[1], AesUtils::gfMult(table[1], h)));
}

TEST(AesUtilsTest, CountersCarryThroughAllOf128Bits)
{
  Blocks counters;
  // The block is one big-endian 128-bit number, so adding 1 to all ones wraps to zero instead of
  // failing.
  AesUtils::generateCounters(counters, Bytes(16, 0xff), 2, false);
  EXPECT_EQ(counters, (Blocks{Bytes(16, 0xff), Bytes(16, 0)}));

  const Bytes low = hexBytes("000102030405060708090a0bffffffff");
  // The last four bytes overflow and the carry goes into the byte before them, turning 0b into 0c.
  // A counter limited to 32 bits would leave 0b there.
  AesUtils::generateCounters(counters, low, 2, false);
  EXPECT_EQ(hexOf(counters[1]), "000102030405060708090a0c00000000");

  // GCM: iv + 1 .. iv + n, then iv; surplus entries are dropped.
  counters.assign(7, Bytes(3, 9));
  const Bytes iv = AesUtils::getEmptyIv();
  // The list starts with the wrong number of blocks, each of the wrong length, so the call must
  // replace both the count and the contents.
  AesUtils::generateCounters(counters, iv, 2, true);
  ASSERT_EQ(counters.size(), 3U);
  EXPECT_TRUE(AesUtils::aesBlockToBigInt(counters[0]) == AesUtils::aesBlockToBigInt(iv) + 1);
  EXPECT_TRUE(AesUtils::aesBlockToBigInt(counters[1]) == AesUtils::aesBlockToBigInt(iv) + 2);
  EXPECT_EQ(counters[2], iv);
  // With no data blocks the list still holds iv, which is needed to mask the tag.
  AesUtils::generateCounters(counters, iv, 0, true);
  EXPECT_EQ(counters, Blocks{iv});

  // Three CTR blocks equal libcrypto's own CTR, across the 32-bit and the 128-bit boundary.
  const Bytes key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
  const Blocks plain = hexBlocks("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52ef");
  // Both starts end in fe, so the second block ends in ff and the third crosses the boundary: the
  // first start carries into its byte 0b, the second wraps around to zero.
  for (const std::string start : {"000102030405060708090a0bfffffffe", "fffffffffffffffffffffffffffffffe"}) {
    SCOPED_TRACE(start);
    AesUtils::generateCounters(counters, hexBytes(start), 3, false);
    // Counter mode is the block cipher applied to the counters, xored with the data, so ECB over
    // our counters must reproduce it.
    Blocks ours = AesUtils::encryptUnderPlainAes(key, counters, AES_ECB, {}).first;
    for (std::size_t b = 0; b < 3; ++b)
      AesUtils::xorInplace(ours[b], plain[b]);
    EXPECT_EQ(ours, AesUtils::encryptUnderPlainAes(key, plain, AES_CTR, hexBytes(start)).first);
  }
}

TEST(AesUtilsTest, BlocksAndIntegers)
{
  const Bytes block = hexBytes("0102030405060708090a0b0c0d0e0f10");
  // The first byte is the most significant one, as the counter arithmetic requires.
  EXPECT_EQ(AesUtils::bigIntToAesBlock(AesUtils::aesBlockToBigInt(block)), block);
  // 258 is 0x0102; a small number is padded with zero bytes on the left to a full block.
  EXPECT_EQ(AesUtils::bigIntToAesBlock(258), hexBytes("00000000000000000000000000000102"));
  EXPECT_TRUE(AesUtils::aesBlockToBigInt({}) == 0);
  // A vector shorter than a block is read as it is, 1 * 256 + 2, and an empty one gives 0.
  EXPECT_TRUE(AesUtils::aesBlockToBigInt({1, 2}) == 258);
  // 2^128 - 1 and back.
  EXPECT_EQ(AesUtils::bigIntToAesBlock(~AesUtils::Uint128{0}), Bytes(16, 0xff));
  // Only the last 16 bytes of a longer vector count.
  const Bytes longer = hexBytes("aabb0102030405060708090a0b0c0d0e0f10");
  EXPECT_TRUE(AesUtils::aesBlockToBigInt(longer) == AesUtils::aesBlockToBigInt(block));
}

TEST(AesUtilsTest, DefaultIvIsPinned)
{
  // Interoperating builds must agree on these bytes: never change them.
  EXPECT_EQ(hexOf(AesUtils::getEmptyIv()), "4f7276616e652041455349560000"
                                           "0001");
  // The pinned bytes end in 00 00 00 01, the counter value that validateIv demands.
  EXPECT_NO_THROW(AesUtils::validateIv(AesUtils::getEmptyIv()));
}

// One row of the edge case table. Results and failures are both compared as text: expected is
// either the returned string or the kind of error, followed by its message where the row pins one.
struct EdgeCase
{
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

std::string bitText(bool b) { return b ? "1" : "0"; }

std::string printed(const Bytes& block, int index, bool matrix, bool binary)
{
  std::ostringstream out;
  AesUtils::printAesBlock(block, index, out, matrix, binary);
  return out.str();
}

// Gives a call without a result a text to compare. "ok" is returned just when f comes back
// normally; an exception passes through to outcomeOf.
std::string done(const std::function<void()>& f)
{
  f();
  return "ok";
}

TEST(AesUtilsTest, EdgeCases)
{
  // Byte i holds i, so the printed matrix shows where each position ends up: the block fills the
  // matrix column by column.
  Bytes counting(16);
  for (int i = 0; i < 16; ++i)
    counting[i] = static_cast<uint8_t>(i);
  const Bytes key(16, 7);
  const std::string zeros32(32, '0');
  // Ends in a space, since the rows append the refused key length, counted in bytes.
  const std::string keySizeMessage = "invalid_argument: This plain key size is not supported. Plain key size: ";
  // Several rows capture the locals above by reference, so the table must be run before this test
  // body returns.
  const std::vector<EdgeCase> cases = {
      // Bits.
      {"msb first", [] { return bitText(AesUtils::getBitAt(uint8_t{0x80}, 0, false)); }, "1"},
      {"lsb first", [] { return bitText(AesUtils::getBitAt(uint8_t{0x80}, 0, true)); }, "0"},
      {"lsb first bit 7", [] { return bitText(AesUtils::getBitAt(uint8_t{0x80}, 7, true)); }, "1"},
      {"byte bit 8", [] { return bitText(AesUtils::getBitAt(uint8_t{1}, 8, true)); }, "assert: i < numBitsInByte"},
      {"block bit 9 msb first",
       [&] {
         // Bit 9 is bit 1 of byte 1. Counted from the most significant end, that is the 0x40 bit.
         return bitText(AesUtils::getBitAt(Bytes{0, 0x40}, 9, false));
       },
       "1"},
      {"block bit 128", [&] { return bitText(AesUtils::getBitAt(counting, 128, true)); },
       "assert: i < numBitsInAesBlock"},
      {"short block", [] { return bitText(AesUtils::getBitAt(Bytes(3, 0), 30, true)); }, "out_of_range"},
      // Key expansion pieces.
      {"rcon 1", [] { return hexOf(AesUtils::rcon(1)); }, "01000000"},
      {"rcon 8", [] { return hexOf(AesUtils::rcon(8)); }, "80000000"},
      {"rcon 9", [] { return hexOf(AesUtils::rcon(9)); }, "1b000000"},
      {"rcon 10", [] { return hexOf(AesUtils::rcon(10)); }, "36000000"},
      {"rcon 0", [] { return hexOf(AesUtils::rcon(0)); }, "assert: i > 0 && i < 11"},
      {"rcon 11", [] { return hexOf(AesUtils::rcon(11)); }, "assert: i > 0 && i < 11"},
      {"rotWord",
       [] {
         Bytes w = {1, 2, 3, 4};
         AesUtils::rotWord(w);
         return hexOf(w);
       },
       "02030401"},
      {"subWord",
       [] {
         // Five bytes go in and just the first four are substituted: 00, 53, ff, 10 become 63, ed,
         // 16, ca, while the trailing 99 stays.
         Bytes w = {0x00, 0x53, 0xff, 0x10, 0x99};
         AesUtils::subWord(w);
         return hexOf(w);
       },
       "63ed16ca99"},
      {"short rotWord",
       [] {
         return done([] {
           Bytes w(3);
           AesUtils::rotWord(w);
         });
       },
       "out_of_range"},
      {"short subWord",
       [] {
         return done([] {
           Bytes w(3);
           AesUtils::subWord(w);
         });
       },
       "out_of_range"},
      {"expand 20 bytes", [] { return hexOf(AesUtils::expandPlain(Bytes(20, 1))); }, keySizeMessage + "20"},
      {"expand empty", [] { return hexOf(AesUtils::expandPlain({})); }, keySizeMessage + "0"},
      // GCM arithmetic.
      {"shift",
       [] {
         // Shifts the whole vector right by one bit, carrying between bytes: the low bit of 01
         // becomes the top bit of the next byte, 80 becomes c0, and the lowest bit of 03 falls
         // off.
         Bytes v = {0x01, 0x80, 0x03};
         AesUtils::shiftInplace(v);
         return hexOf(v);
       },
       "00c001"},
      {"xor keeps byte 17",
       [] {
         // The first 16 bytes become f0 ^ ff = 0f, and the extra byte keeps its f0.
         Bytes a(17, 0xf0);
         AesUtils::xorInplace(a, Bytes(16, 0xff));
         return hexOf(a);
       },
       "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0ff0"},
      {"short xor",
       [] {
         return done([] {
           Bytes a(15);
           AesUtils::xorInplace(a, Bytes(16));
         });
       },
       "out_of_range"},
      {"short gfMult", [] { return hexOf(AesUtils::gfMult(Bytes(16), Bytes(15))); }, "out_of_range"},
      {"empty table", [] { return hexOf(AesUtils::generateHTable(Bytes(16, 1), 0)); }, "out_of_range"},
      // Printing.
      {"print row", [] { return printed(Bytes(16, 0), 3, false, false); }, "3: " + zeros32 + "\n"},
      {"print matrix", [] { return printed(Bytes(16, 0), 3, true, false); },
       "3: \n00 00 00 00 \n00 00 00 00 \n00 00 00 00 \n00 00 00 00 \n"},
      {"print matrix columns", [&] { return printed(counting, 12, true, false); },
       "12: \n00 04 08 0c \n01 05 09 0d \n02 06 0a 0e \n03 07 0b 0f \n"},
      {"print binary",
       [] {
         // Three bytes are enough for the row form, which prints what it is given, most
         // significant bit first. The matrix form needs a full block, as the 15-byte row after
         // this shows.
         return printed(Bytes{0x80, 0x05, 0xab}, 0, false, true);
       },
       "0: 100000000000010110101011\n"},
      {"print short matrix", [] { return printed(Bytes(15, 0), 0, true, false); }, "out_of_range"},
      // IVs and blocks.
      {"iv of 12 bytes", [] { return done([] { AesUtils::validateIv(Bytes(12, 0)); }); },
       "invalid_argument: The given IV is not of valid size. Given IV size= 12. Expected IV size= 16: give the IV the "
       "blocks were encrypted under, a 12-byte nonce followed by 00 00 00 01"},
      {"iv counter 2", [] { return done([] { AesUtils::validateIv(hexBytes("00000000000000000000000000000002")); }); },
       "invalid_argument: The given IV is not valid. The 4 last bytes, which represent the counter, must equal "
       "0x00000001: encrypt the blocks in counter mode under a 12-byte nonce followed by 00 00 00 01, and give that "
       "IV"},
      {"no blocks", [] { return done([] { AesUtils::validateAesBlocks({}); }); },
       "invalid_argument: No AES blocks were given: give the encrypted blocks, 16 bytes each"},
      {"block of 15", [] { return done([] {
                             // Two blocks are wrong; the message names the first of them, counted
                             // from zero.
                             AesUtils::validateAesBlocks({Bytes(16), Bytes(15), Bytes(14)});
                           }); },
       "invalid_argument: AES block of size 15 bytes was given. Expecting each block to have 16 bytes (block 1 of "
       "the encrypted blocks): give each block as AES encrypted it, 16 bytes"},
      {"blocks of 16", [] { return done([] {
                              AesUtils::validateAesBlocks({Bytes(16), Bytes(16)});
                            }); }, "ok"},
      {"negative block count",
       [] {
         return done([] {
           Blocks c;
           AesUtils::generateCounters(c, Bytes(16), -1, true);
         });
       },
       "invalid_argument: The number of blocks is negative: -1"},
      // Plain encryption: the key length is refused first.
      {"key of 20 bytes",
       [] { return hexOf(AesUtils::encryptUnderPlainAes(Bytes(20), {Bytes(15)}, AES_CTR, {}).first); },
       keySizeMessage + "20"},
      {"key of 8 bytes", [] { return hexOf(AesUtils::encryptUnderPlainAes(Bytes(8), {Bytes(16)}, AES_ECB, {}).first); },
       keySizeMessage + "8"},
      {"block of 15 bytes",
       [&] {
         // The bad block comes second, so checking the length of the first block alone would not
         // pass this row.
         return hexOf(AesUtils::encryptUnderPlainAes(key, {Bytes(16), Bytes(15)}, AES_ECB, {}).first);
       },
       "assert: block.size() == numBytesInAesBlock"},
      {"ctr iv of 12 bytes",
       [&] { return hexOf(AesUtils::encryptUnderPlainAes(key, {Bytes(16)}, AES_CTR, Bytes(12)).first); },
       "assert: mode == AES_ECB || iv.size() == numBytesInAesBlock"},
      {"no blocks to encrypt", [&] { return hexOf(AesUtils::encryptUnderPlainAes(key, {}, AES_ECB, {}).first); }, ""},
      // The add-round-key chain index: (gap, minimum).
      {"gap 8", [] { return std::to_string(AesConverter::getChainIndexAtAddRoundKey(8, 3)); }, "11"},
      {"gap 12", [] { return std::to_string(AesConverter::getChainIndexAtAddRoundKey(12, 3)); }, "13"},
      {"gap 5", [] { return std::to_string(AesConverter::getChainIndexAtAddRoundKey(5, 0)); }, "4"},
      {"gap 13", [] { return std::to_string(AesConverter::getChainIndexAtAddRoundKey(13, 2)); }, "12"},
      {"gap 4", [] { return std::to_string(AesConverter::getChainIndexAtAddRoundKey(4, 3)); }, "7"},
      {"gap 20", [] { return std::to_string(AesConverter::getChainIndexAtAddRoundKey(20, 3)); }, "23"},
      {"gap -2", [] { return std::to_string(AesConverter::getChainIndexAtAddRoundKey(-2, 3)); }, "1"},
  };
  // The name is added to the message because all rows share one EXPECT, and a failing row does not
  // stop the rest.
  for (const EdgeCase& c : cases)
    EXPECT_EQ(outcomeOf(c.run), c.expected) << c.name;

  // Every gap of the policy.
  const int offsets[] = {4, 4, 4, 8, 4, 4, 4, 10, 10};
  // The table gives the distance above the minimum for gaps 5 to 13: with minimum 6, gap 8 gives
  // 14 and gaps 12 and 13 give 16. Outside that range the rows above show the gap itself being
  // added: 4 over 3 gives 7, 20 over 3 gives 23, and -2 over 3 gives 1.
  for (int gap = 5; gap <= 13; ++gap)
    EXPECT_EQ(AesConverter::getChainIndexAtAddRoundKey(gap, 6), 6 + offsets[gap - 5]) << gap;
}

TEST(AesUtilsTest, LibcryptoErrorsBecomeExceptions)
{
  // The error queue belongs to the thread, so entries left by earlier calls would otherwise appear
  // in the message checked below.
  ERR_clear_error();
  // Two errors are queued, one with extra data and one without. The data must follow its reason in
  // parentheses, and the entries must be joined by "; ".
  ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "cipher refused: %d", 42);
  ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
  const std::string msg = test::errorOf<std::runtime_error>([] { AesUtils::handleErrors(); });
  EXPECT_EQ(msg.rfind("libcrypto failed: ", 0), 0U) << msg;
  EXPECT_NE(msg.find("bad decrypt (cipher refused: 42)"), std::string::npos) << msg;
  EXPECT_NE(msg.find("; "), std::string::npos) << msg;
  EXPECT_NE(msg.find("invalid key length"), std::string::npos) << msg;
  EXPECT_EQ(ERR_peek_error(), 0UL); // the queue is taken
  // handleErrors throws on an empty queue too, with a fixed text, so a caller never continues
  // after it.
  EXPECT_EQ(test::errorOf<std::runtime_error>([] { AesUtils::handleErrors(); }),
            "libcrypto failed: no error on the queue");
}

TEST(AesUtilsTest, XorOfEncryptedBits)
{
  auto he = test::aesMockup(4, 8);
  // Together the four slots cover the truth table of xor: 0^0, 0^1, 1^0 and 1^1.
  const std::vector<double> a = {0, 0, 1, 1};
  const std::vector<double> b = {0, 1, 0, 1};
  const std::vector<double> x = {0, 1, 1, 0};
  const auto ta = test::aesEncrypt(*he, a, 5);
  const auto tb = test::aesEncrypt(*he, b, 4);
  // The wrappers give the four pointer and reference overloads one signature, so a single loop
  // holds them to the same result.
  const std::vector<std::function<void(const std::shared_ptr<CTile>&)>> overloads = {
      [&](const std::shared_ptr<CTile>& r) { AesUtils::bitwiseXor(r, tb); },
      [&](const std::shared_ptr<CTile>& r) { AesUtils::bitwiseXor(*r, *tb); },
      [&](const std::shared_ptr<CTile>& r) { AesUtils::bitwiseXor(*r, tb); },
      [&](const std::shared_ptr<CTile>& r) { AesUtils::bitwiseXor(r, *tb); },
  };
  for (std::size_t k = 0; k < overloads.size(); ++k) {
    // bitwiseXor writes its result into the first operand, so each overload gets a fresh copy of
    // ta.
    auto r = std::make_shared<CTile>(*ta);
    overloads[k](r);
    EXPECT_EQ(test::aesDecrypt(*r), x) << k;
    EXPECT_EQ(r->getChainIndex(), 3) << k;
    // The second operand must come out unchanged; it is shared by all the rounds of this loop.
    EXPECT_EQ(test::aesDecrypt(*tb), b) << k;
  }
  // An overload asserts on the arguments it takes as pointers, so the expected text shows which
  // overload was called.
  const std::shared_ptr<CTile> none;
  CTile r(*ta);
  EXPECT_EQ(outcomeOf([&] { return done([&] { AesUtils::bitwiseXor(none, tb); }); }),
            "assert: a != nullptr && b != nullptr");
  EXPECT_EQ(outcomeOf([&] { return done([&] { AesUtils::bitwiseXor(r, none); }); }), "assert: b != nullptr");
  EXPECT_EQ(outcomeOf([&] { return done([&] { AesUtils::bitwiseXor(none, r); }); }), "assert: a != nullptr");
}

} // namespace orvane::aes_utils_test
