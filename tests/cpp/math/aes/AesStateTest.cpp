// The AES state under encryption: every round step forward and inverse against the published
// example of the standard and a plain reference (exact mockup), the steps' levels and products
// (empty context), failures that leave the state as it was, and one round on a real ring.
#include "AesFailingMockup.h"
#include "AesTestUtils.h"
#include "AesTestVectors.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::aes_state_test {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;
using test::aesDecryptBlocks;
using test::aesMaxBitError;
using test::aesMockup;
using test::hexBlocks;
using test::hexBytes;
using test::outcomeOf;

// ---------------------------------------------------------------- plain reference

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
uint8_t gfMul(uint8_t a, uint8_t b)
{
  // Shift-and-add: res collects a times x^i for each set bit i of b, while a is multiplied by x
  // once per pass. The loop ends when no bits of b are left, so b = 0 gives 0 without a pass.
  uint8_t res = 0;
  for (; b != 0; b >>= 1) {
    if ((b & 1) != 0)
      res ^= a;
    // The bit shifted out at the top stands for x^8, which equals 0x1b modulo the polynomial; the
    // cast drops bit 8 itself. So 0x57 becomes 0xae without a reduction, and 0xae becomes 0x5c ^
    // 0x1b = 0x47.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
  }
  return res;
}

// Byte (r, c) of a 16-byte block is byte r + 4c.
uint8_t& at(Bytes& s, int r, int c) { return s[static_cast<std::size_t>(r + 4 * c)]; }
// The const overload returns the byte by value, so input blocks can be read through it but not
// changed.
uint8_t at(const Bytes& s, int r, int c) { return s[static_cast<std::size_t>(r + 4 * c)]; }

Bytes plainSubBytes(Bytes s, bool forward)
{
  // The block is a by-value parameter, so the caller's bytes stay as they are; a uint8_t index
  // cannot leave a table of 256 entries.
  for (uint8_t& b : s)
    b = forward ? AesUtils::sbox[b] : AesUtils::sboxInv[b];
  return s;
}

Bytes plainShiftRows(const Bytes& s, bool forward)
{
  Bytes res = s;
  // Row r takes its bytes from r columns further on, or r columns back for the inverse; 4 - r
  // keeps the sum from going negative. Forward, byte (1, 0) comes from column 1, index 1 + 4 = 5;
  // inverse, it comes from column 3, index 13.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      at(res, r, c) = s[static_cast<std::size_t>(r + 4 * ((c + (forward ? r : 4 - r)) % 4))];
  return res;
}

Bytes plainMixColumns(const Bytes& s, bool forward)
{
  // The first row of the circulant matrix: entry (r, k) is row[(k - r) mod 4].
  static constexpr std::array<uint8_t, 4> fwd = {2, 3, 1, 1};
  // These four coefficients form the inverse circulant over GF(2^8). The standard's example covers
  // only the forward row, so the round trip in the first test is what ties the two rows together.
  static constexpr std::array<uint8_t, 4> inv = {14, 11, 13, 9};
  const std::array<uint8_t, 4>& row = forward ? fwd : inv;
  Bytes res = s;
  // Reads go to s and writes to res, because each output byte needs all four old bytes of its
  // column; working in place would mix in new ones.
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t r = 0; r < 4; ++r) {
      uint8_t v = 0;
      // Adding 4 before subtracting r keeps the unsigned index from wrapping. For r = 1 the
      // coefficients for k = 0 to 3 are row[3], row[0], row[1], row[2], that is 1, 2, 3, 1
      // forward.
      for (std::size_t k = 0; k < 4; ++k)
        v ^= gfMul(row[(k + 4 - r) % 4], s[k + 4 * c]);
      at(res, static_cast<int>(r), static_cast<int>(c)) = v;
    }
  return res;
}

Bytes plainAddRoundKey(Bytes s, const Bytes& key)
{
  // The loop runs over the state's length, so key must be at least as long as s; the round keys
  // and blocks passed here have 16 bytes.
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] ^= key[i];
  return s;
}

// Applies a plain step to every block.
Blocks eachBlock(const Blocks& blocks, const std::function<Bytes(const Bytes&)>& step)
{
  Blocks res;
  for (const Bytes& b : blocks)
    res.push_back(step(b));
  return res;
}

// 16 blocks: the example input of the standard, then random blocks.
Blocks exampleBlocks()
{
  // The seed is fixed, so each call returns the same 16 blocks. The tests depend on this: they
  // encrypt one call's result and compare the decryption with that of another call.
  std::mt19937 rng(80);
  Blocks blocks = {hexBytes("3243f6a8885a308d313198a2e0370734")};
  while (blocks.size() < 16) {
    Bytes b(16);
    for (uint8_t& v : b)
      v = static_cast<uint8_t>(rng());
    blocks.push_back(b);
  }
  return blocks;
}

TEST(AesStateTest, ThePlainReferenceMatchesTheStandard)
{
  // FIPS-197 Appendix B: round 1 step by step, then the ciphertext.
  const Bytes key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
  // Index 0 is the cipher key itself and index 10 the key of the last round.
  const Blocks roundKeys = AesUtils::expandPlain(key);
  // The first byte can be followed by hand: 0x32 ^ 0x2b = 0x19, the S-box gives 0xd4, row 0 does
  // not shift, MixColumns gives 2*d4 ^ 3*bf ^ 5d ^ 30 = b3 ^ da ^ 5d ^ 30 = 04, and the round key
  // byte 0xa0 turns that into 0xa4.
  Bytes s = plainAddRoundKey(hexBytes("3243f6a8885a308d313198a2e0370734"), roundKeys[0]);
  EXPECT_EQ(s, hexBytes("193de3bea0f4e22b9ac68d2ae9f84808"));
  s = plainSubBytes(s, true);
  EXPECT_EQ(s, hexBytes("d42711aee0bf98f1b8b45de51e415230"));
  s = plainShiftRows(s, true);
  EXPECT_EQ(s, hexBytes("d4bf5d30e0b452aeb84111f11e2798e5"));
  s = plainMixColumns(s, true);
  EXPECT_EQ(s, hexBytes("046681e5e0cb199a48f8d37a2806264c"));
  s = plainAddRoundKey(s, roundKeys[1]);
  EXPECT_EQ(s, hexBytes("a49c7ff2689f352b6b5bea43026a5049"));
  // The last round has no MixColumns, hence the test on round 10 inside the loop.
  for (int round = 2; round <= 10; ++round) {
    s = plainShiftRows(plainSubBytes(s, true), true);
    if (round < 10)
      s = plainMixColumns(s, true);
    s = plainAddRoundKey(s, roundKeys[static_cast<std::size_t>(round)]);
  }
  EXPECT_EQ(s, hexBytes("3925841d02dc09fbdc118597196a0b32"));
  // The values above pin down the forward direction only; the inverse helpers are checked by
  // undoing it on all 16 blocks.
  for (const Bytes& b : exampleBlocks()) {
    EXPECT_EQ(plainMixColumns(plainMixColumns(b, true), false), b);
    EXPECT_EQ(plainShiftRows(plainShiftRows(b, true), false), b);
    EXPECT_EQ(plainSubBytes(plainSubBytes(b, true), false), b);
  }
}

// ---------------------------------------------------------------- the cipher under encryption

// One step of the cipher: its name, what it does to the state, and what to the plain blocks.
struct CipherStep
{
  // The name is more than a label for traces: the step-by-step test compares it with "bootstrap"
  // to tell steps that change the values from those that do not.
  std::string name;
  // Acts on the whole encrypted state, that is on all blocks at once, while plain below takes a
  // single block and is applied through eachBlock.
  std::function<void(AesState&)> run;
  std::function<Bytes(const Bytes&)> plain;
};

// The steps of the forward cipher (forward) or of the inverse cipher with the given round keys;
// every round starts with a bootstrap, which leaves the values alone.
std::vector<CipherStep> cipherSteps(const AesKey& key, const Blocks& roundKeys, bool forward)
{
  // The run function holds a reference to the round key object inside key, so key must outlive the
  // returned steps. The plain key is copied into its function and has no such tie.
  auto ark = [&](int k) {
    const AesBitwiseKey& rk = *key.getRoundKeys()[static_cast<std::size_t>(k)];
    const Bytes plainKey = roundKeys[static_cast<std::size_t>(k)];
    return CipherStep{"addRoundKey " + std::to_string(k), [&rk](AesState& s) { s.addRoundKey(rk); },
                      [plainKey](const Bytes& b) { return plainAddRoundKey(b, plainKey); }};
  };
  // The plain counterpart is the identity: a bootstrap renews levels and must leave the decrypted
  // values the same.
  const CipherStep bs{"bootstrap", [](AesState& s) { s.bootstrap(); }, [](const Bytes& b) { return b; }};
  // The same call serves both directions, since an AesState fixes its direction at construction.
  // The forward flag here selects the plain reference only, so it must agree with the state the
  // steps are run on.
  const CipherStep sb{"subBytes", [](AesState& s) { s.subBytes(); },
                      [forward](const Bytes& b) { return plainSubBytes(b, forward); }};
  const CipherStep sr{"shiftRows", [](AesState& s) { s.shiftRows(); },
                      [forward](const Bytes& b) { return plainShiftRows(b, forward); }};
  const CipherStep mc{"mixColumns", [](AesState& s) { s.mixColumns(); },
                      [forward](const Bytes& b) { return plainMixColumns(b, forward); }};
  std::vector<CipherStep> steps;
  // Forward gives 1 + 10 * 3 + 9 = 40 steps that change the values, plus 10 bootstraps. The
  // inverse order has the same 40, which lets one trace serve both directions.
  if (forward) {
    steps.push_back(ark(0));
    for (int round = 1; round <= 10; ++round) {
      steps.insert(steps.end(), {bs, sb, sr});
      if (round < 10)
        steps.push_back(mc);
      steps.push_back(ark(round));
    }
  } else {
    // The exact reverse of the forward order: the key is added before the inverse MixColumns, so
    // the round keys are used unchanged. Round 10 had no MixColumns, so none is undone before its
    // ShiftRows; the mc in pass 9 belongs to round 9 and pass 0 has none.
    steps.push_back(ark(10));
    for (int round = 9; round >= 0; --round) {
      steps.insert(steps.end(), {bs, sr, sb, ark(round)});
      if (round > 0)
        steps.push_back(mc);
    }
  }
  return steps;
}

TEST(AesStateTest, TheStandardsExampleStepByStepForwardAndInverse)
{
  // Bootstrapping lands at 12 from 0: round keys at 10 (gap 12).
  auto he = aesMockup(16, 12, 12, 0);
  const Bytes plainKey = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
  const Blocks roundKeys = AesUtils::expandPlain(plainKey);
  AesKey key(*he);
  key.heEncrypt(plainKey, false);
  ASSERT_EQ(key.getChainIndexAtAddRoundKey(), 10);

  // Forward: every step against the plain reference; the trace is kept for the inverse.
  const Blocks input = exampleBlocks();
  // Entry 0 is the input and entry n the blocks after the n-th step that changes values, so the
  // trace ends with 41 entries.
  std::vector<Blocks> trace = {input};
  AesState fwd(*he, true);
  fwd.heEncrypt(input, -1);
  for (const CipherStep& step : cipherSteps(key, roundKeys, true)) {
    SCOPED_TRACE("forward " + step.name + " after " + std::to_string(trace.size() - 1) + " steps");
    step.run(fwd);
    // A bootstrap adds no entry, otherwise the inverse walk, which pops once per changing step,
    // would lose its place. The check below still runs after it, against the unchanged last entry.
    if (step.name != "bootstrap")
      trace.push_back(eachBlock(trace.back(), step.plain));
    // The mockup computes exactly, so the bit error must be 0 and not just small. ASSERT stops at
    // the first wrong step, as later ones would only repeat its error.
    ASSERT_EQ(aesMaxBitError(fwd, trace.back()), 0);
  }
  const Blocks cipher = aesDecryptBlocks(fwd, 16);
  EXPECT_EQ(cipher[0], hexBytes("3925841d02dc09fbdc118597196a0b32"));
  // This compares all 16 blocks with an independent plain AES; ECB encrypts each block on its own,
  // like the slots of the state.
  EXPECT_EQ(cipher, AesUtils::encryptUnderPlainAes(plainKey, input, AES_ECB, {}).first);

  // Inverse: each step undoes one forward step, walking the trace back to the input.
  AesState inv(*he, false);
  inv.heEncrypt(trace.back(), -1);
  // The ciphertext is the starting point of the inverse, not a result of it. Once it is removed,
  // back() is the expected state after the first inverse step, the one before round key 10 was
  // added.
  trace.pop_back();
  for (const CipherStep& step : cipherSteps(key, roundKeys, false)) {
    SCOPED_TRACE("inverse " + step.name + " with " + std::to_string(trace.size()) + " steps left");
    step.run(inv);
    if (step.name == "bootstrap")
      continue;
    // With 40 entries left and 40 changing steps, the last step is compared with entry 0, the
    // input, and its pop empties the trace.
    ASSERT_EQ(aesMaxBitError(inv, trace.back()), 0);
    trace.pop_back();
  }
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(aesDecryptBlocks(inv, 16), input);
}

// 16 blocks in which every byte value occurs once: byte i of block k is 16 k + i.
Blocks allByteValues()
{
  // A byte position i keeps its low nibble i in all blocks while the high nibble runs through 0 to
  // 15 with the block number. Position 5 holds 0x05, 0x15, up to 0xf5.
  Blocks blocks(16, Bytes(16));
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 16; ++i)
      blocks[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] = static_cast<uint8_t>(16 * k + i);
  return blocks;
}

TEST(AesStateTest, SubBytesMapsEveryValueThroughTheSbox)
{
  auto he = aesMockup(16, 8);
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "inverse");
    AesState s(*he, forward);
    // One call covers all 256 table entries: 16 byte positions times 16 slots, each with a
    // different value.
    s.heEncrypt(allByteValues(), 6);
    s.subBytes();
    EXPECT_EQ(s.getChainIndex(), 3);
    EXPECT_EQ(aesDecryptBlocks(s, 16),
              eachBlock(allByteValues(), [&](const Bytes& b) { return plainSubBytes(b, forward); }));
  }
  // 0x00 -> 0x63 forward, 0x63 -> 0x00 inverse.
  EXPECT_EQ(AesUtils::sbox[0x00], 0x63);
  EXPECT_EQ(AesUtils::sboxInv[0x63], 0x00);
}

TEST(AesStateTest, NibbleIndicatorsAndLiterals)
{
  auto he = aesMockup(16, 8);
  AesState s(*he, true);
  s.heEncrypt(allByteValues(), 6);
  for (bool low : {true, false}) {
    SCOPED_TRACE(low ? "low nibble" : "high nibble");
    const std::vector<AesState::NibbleTiles> indicators = s.calcFourBitIndicators(low);
    ASSERT_EQ(indicators.size(), 16U);
    // The outer index is the byte position, the inner one the nibble value that the tile
    // indicates; the slots run over the blocks.
    for (int i = 0; i < 16; ++i)
      for (int k = 0; k < 16; ++k) {
        const std::vector<double> vals =
            test::aesDecrypt(*indicators[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]);
        for (int slot = 0; slot < 16; ++slot) {
          // For byte 5 in slot 10 the value is 0xa5. The low indicator for 5 is then 1 in all
          // slots, the high indicator for 10 only in slot 10, and the other indicators of this
          // byte are 0 there.
          const auto value = static_cast<uint8_t>(16 * slot + i);
          const int nibble = low ? AesState::getBits0to3(value) : AesState::getBits4to7(value);
          ASSERT_EQ(vals[static_cast<std::size_t>(slot)], nibble == k ? 1 : 0) << "byte " << i << " value " << k;
        }
        EXPECT_EQ(indicators[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]->getChainIndex(), 4);
      }
    // A literal is the product of those nibble bits whose positions are set in its index, so it is
    // 1 exactly where the nibble contains all of them. Literal 0 is the empty product, 1 for any
    // nibble.
    const AesState::NibbleTiles literals = s.getLiterals(5, low);
    for (int lit = 0; lit < 16; ++lit) {
      const std::vector<double> vals = test::aesDecrypt(*literals[static_cast<std::size_t>(lit)]);
      for (int slot = 0; slot < 16; ++slot) {
        const auto value = static_cast<uint8_t>(16 * slot + 5);
        const int nibble = low ? AesState::getBits0to3(value) : AesState::getBits4to7(value);
        EXPECT_EQ(vals[static_cast<std::size_t>(slot)], (nibble & lit) == lit ? 1 : 0) << "literal " << lit;
      }
      // Literal 0 stays at the top index 8, as it needs no state bits. A single bit stays at 6,
      // two bits cost one level (5), and three or four bits cost two (4), since four factors
      // multiply pairwise in a tree.
      EXPECT_EQ(literals[static_cast<std::size_t>(lit)]->getChainIndex(),
                lit == 0 ? 8 : 6 - std::min(2, std::popcount(static_cast<unsigned>(lit)) - 1));
    }
  }
  // Byte positions end at 15, and 16 must be refused with an exception.
  EXPECT_EQ(outcomeOf([&] { return std::to_string(s.getLiterals(16, true).size()); }), "out_of_range");

  struct Row
  {
    std::size_t literal, indicator, numBits;
    int coeff;
  };
  // An indicator is the product of x_b for its set bits and (1 - x_b) for its clear ones.
  // Expanded, a literal has coefficient 0 unless it contains all the indicator's bits, else -1 to
  // the number of extra bits: literal 5 in indicator 1 adds one bit, so -1; 7 adds two, so +1.
  // Bits above numBits are ignored: with 2 bits, literal 7 counts as 3 and gives +1.
  const std::vector<Row> rows = {{5, 1, 4, -1}, {7, 1, 4, 1},  {2, 1, 4, 0}, {15, 15, 4, 1}, {0, 0, 4, 1},
                                 {15, 0, 4, 1}, {8, 0, 4, -1}, {3, 0, 2, 1}, {7, 0, 2, 1},   {1, 2, 1, -1}};
  for (const Row& r : rows)
    EXPECT_EQ(AesState::getLiteralCoeffInIndicator(r.literal, r.indicator, r.numBits), r.coeff)
        << r.literal << ", " << r.indicator << ", " << r.numBits;
  EXPECT_EQ(AesState::getBits0to3(0xa7), 0x07);
  EXPECT_EQ(AesState::getBits4to7(0xa7), 0x0a);
}

TEST(AesStateTest, MultByX)
{
  // 0x80 and 0xae have the top bit set and need the reduction, the others are plain shifts: 0xae
  // << 1 = 0x15c, and 0x15c ^ 0x11b = 0x47.
  const std::vector<std::pair<uint8_t, uint8_t>> rows = {
      {0x80, 0x1b}, {0x57, 0xae}, {0xae, 0x47}, {0x01, 0x02}, {0x00, 0x00}};
  auto he = aesMockup(16, 8);
  Blocks in(16, Bytes(16));
  Blocks out(16, Bytes(16));
  // Shifting the row by i + k gives neighbouring bytes and slots different values, so a mix-up of
  // positions or blocks shows, and each byte position meets all five rows.
  for (std::size_t k = 0; k < 16; ++k)
    for (std::size_t i = 0; i < 16; ++i) {
      in[k][i] = rows[(i + k) % rows.size()].first;
      out[k][i] = rows[(i + k) % rows.size()].second;
    }
  AesState s(*he, true);
  s.heEncrypt(in, 7);
  s.multByX();
  EXPECT_EQ(aesDecryptBlocks(s, 16), out);
  // All 128 bits must end at the same index, including those that are only moved to the next
  // position and need no XOR.
  for (int f = 0; f < 128; ++f)
    ASSERT_EQ(s.getBitFlattened(f)->getChainIndex(), 6);
}

TEST(AesStateTest, MixColumnsOfKnownColumns)
{
  struct Row
  {
    std::string in, out;
  };
  const std::vector<Row> rows = {{"db135345", "8e4da1bc"}, {"f20a225c", "9fdc589d"}, {"01010101", "01010101"},
                                 {"c6c6c6c6", "c6c6c6c6"}, {"d4d4d4d5", "d5d5d7d6"}, {"2d26314c", "4d7ebdf8"}};
  Blocks in(16);
  Blocks out(16);
  // Block k gets four different rows as its columns, beginning with row k mod 6, so an exchange of
  // columns or blocks would be noticed.
  for (std::size_t k = 0; k < 16; ++k)
    for (int c = 0; c < 4; ++c) {
      const Row& r = rows[(k + static_cast<std::size_t>(c)) % rows.size()];
      const Bytes a = hexBytes(r.in);
      const Bytes b = hexBytes(r.out);
      in[k].insert(in[k].end(), a.begin(), a.end());
      out[k].insert(out[k].end(), b.begin(), b.end());
    }
  auto he = aesMockup(16, 8);
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "inverse");
    AesState s(*he, forward);
    // The inverse runs on the same table read backwards: it starts from the outputs and must
    // return the inputs.
    s.heEncrypt(forward ? in : out, 8);
    s.mixColumns();
    EXPECT_EQ(aesDecryptBlocks(s, 16), forward ? out : in);
    // Forward costs 3 levels (8 to 5) and the inverse 6 (8 to 2).
    EXPECT_EQ(s.getChainIndex(), forward ? 5 : 2);
  }
}

TEST(AesStateTest, ShiftsMoveTilesOnly)
{
  auto he = aesMockup(16, 4);
  AesState s(*he, true);
  s.heEncrypt(exampleBlocks(), 3);
  // Comparing tile addresses rather than values shows that a shift only reorders the 128 pointers
  // and does no homomorphic work.
  auto pointers = [&] {
    std::vector<const CTile*> res;
    for (int f = 0; f < 128; ++f)
      res.push_back(s.getBitFlattened(f).get());
    return res;
  };
  const std::vector<const CTile*> before = pointers();
  for (bool isRow : {true, false})
    for (int index = 0; index < 4; ++index) {
      SCOPED_TRACE(std::string(isRow ? "row " : "column ") + std::to_string(index));
      s.shift(isRow, true, index);
      EXPECT_NE(pointers(), before);
      s.shift(isRow, false, index);
      EXPECT_EQ(pointers(), before);
      // Alternates forward and back, so the net movement is zero after four calls.
      for (int k = 0; k < 4; ++k)
        s.shift(isRow, k % 2 == 0, index);
      EXPECT_EQ(pointers(), before);
      // Rows and columns have four entries, so four shifts in one direction make a full turn and
      // restore the order.
      for (bool dir : {true, false}) {
        for (int k = 0; k < 4; ++k)
          s.shift(isRow, dir, index);
        EXPECT_EQ(pointers(), before);
      }
    }
  // Row 1 forward: byte (1, c) takes (1, c + 1).
  const std::shared_ptr<CTile> b11 = s.getBitByRowCol(1, 1, 0);
  s.shift(true, true, 1);
  EXPECT_EQ(s.getBitByRowCol(1, 0, 0), b11);
  // Undone so that the next check starts from the original order; the comparison with before,
  // further down, depends on it too.
  s.shift(true, false, 1);
  // Column 2 forward: byte (r, 2) takes (r + 1, 2).
  const std::shared_ptr<CTile> b12 = s.getBitByRowCol(1, 2, 3);
  s.shift(false, true, 2);
  EXPECT_EQ(s.getBitByRowCol(0, 2, 3), b12);
  s.shift(false, false, 2);

  // -1 and 4 are the first values outside 0 to 3. The refusal must come before any tile has moved,
  // which the comparison of addresses after the loop confirms.
  for (int index : {-1, 4})
    EXPECT_EQ(outcomeOf([&] {
                s.shift(true, true, index);
                return std::string("ok");
              }),
              "assert: index >= 0 && index < AesUtils::numBytesInAesRow");
  EXPECT_EQ(pointers(), before);
  s.shiftRows();
  EXPECT_EQ(s.getChainIndex(), 3);
  EXPECT_EQ(aesDecryptBlocks(s, 16),
            eachBlock(exampleBlocks(), [](const Bytes& b) { return plainShiftRows(b, true); }));
}

TEST(AesStateTest, XorAllBitsByOffsetsEitherWay)
{
  auto he = aesMockup(16, 10);
  const Blocks a = exampleBlocks();
  Blocks b = a;
  // The other operand must differ from the own one, or taking a byte from the wrong state could go
  // unseen.
  std::reverse(b.begin(), b.end());
  // Expected: byte (r, c) ^= other (r + 1, c) ^ other (r + 3, c).
  Blocks expected = a;
  for (std::size_t k = 0; k < 16; ++k)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        at(expected[k], r, c) ^= at(b[k], (r + 1) % 4, c) ^ at(b[k], (r + 3) % 4, c);
  struct Row
  {
    int own, other;
    std::vector<int> offsets;
    int result;
  };
  // The offsets count modulo 4: -3 and 5 mean 1, -1 and 7 mean 3, and their order does not matter
  // for an XOR. The result index is min(own, other - 1) - 1: the two bits of other are combined
  // first, then joined with own. For 8 and 10 this is min(8, 9) - 1 = 7, for 10 and 8 it is
  // min(10, 7) - 1 = 6.
  const std::vector<Row> rows = {
      {8, 10, {1, 3}, 7}, {8, 8, {1, 3}, 6}, {10, 8, {3, 1}, 6}, {6, 9, {-3, -1}, 5}, {9, 9, {5, 7}, 7}};
  for (const Row& r : rows) {
    SCOPED_TRACE("own " + std::to_string(r.own) + ", other " + std::to_string(r.other));
    AesState own(*he, true);
    own.heEncrypt(a, r.own);
    AesState other(*he, true);
    other.heEncrypt(b, r.other);
    own.xorAllBitsByOffsets(other, r.offsets);
    EXPECT_EQ(own.getChainIndex(), r.result);
    EXPECT_EQ(aesDecryptBlocks(own, 16), expected);
    // The second operand is read only and keeps its values.
    EXPECT_EQ(aesDecryptBlocks(other, 16), b);
  }
  AesState own(*he, true);
  own.heEncrypt(a, 8);
  EXPECT_EQ(outcomeOf([&] {
              own.xorAllBitsByOffsets(own, {1, 2, 3});
              return std::string("ok");
            }),
            "assert: offsets.size() == 2");
  // With itself: each byte gets the two others of its pair.
  own.xorAllBitsByOffsets(own, {1, 2});
  // The expected bytes are read from a and not from self, since row 0 of self is already changed
  // when row 2 needs it. The call must likewise use the old bits throughout when a state is its
  // own operand.
  Blocks self = a;
  for (std::size_t k = 0; k < 16; ++k)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        at(self[k], r, c) ^= at(a[k], (r + 1) % 4, c) ^ at(a[k], (r + 2) % 4, c);
  EXPECT_EQ(aesDecryptBlocks(own, 16), self);
}

TEST(AesStateTest, RefusalsAndTheStatesOwnTiles)
{
  auto he = aesMockup(16, 8);
  AesState s(*he, true);
  EXPECT_TRUE(s.isForward());
  const std::vector<std::pair<std::string, std::function<void()>>> unpacked = {
      {"shiftRows", [&] { s.shiftRows(); }},
      {"subBytes", [&] { s.subBytes(); }},
      {"mixColumns", [&] { s.mixColumns(); }},
      {"multByX", [&] { s.multByX(); }},
      {"getNumUsedTiles", [&] { s.getNumUsedTiles(); }}};
  // Each of these calls needs bits to work on, so before heEncrypt it must refuse with the same
  // message.
  for (const auto& [name, call] : unpacked)
    EXPECT_EQ(outcomeOf([&] {
                call();
                return std::string("ok");
              }),
              "runtime_error: This AES element has not been packed yet")
        << name;

  struct Row
  {
    std::string name;
    Blocks blocks;
    std::string outcome;
  };
  // A block occupies one slot of each tile, so 16 slots limit the state to 16 blocks. In the last
  // row the first block has the right size and the comparison with it rejects the second.
  const std::vector<Row> rows = {
      {"no blocks", {}, "runtime_error: No data was given to encrypt in AES state"},
      {"15 bytes",
       {Bytes(15, 1)},
       "runtime_error: AES state should have blocks of size 16 bytes each. Received a block of size 15 bytes"},
      {"17 blocks", Blocks(17, Bytes(16, 1)),
       "runtime_error: Number of AES blocks exceeds the maximal number (determined by the number of slots of the "
       "HeContext). Number of given AES blocks= 17. Maximal possible number of AES blocks= 16"},
      {"unequal",
       {Bytes(16, 1), Bytes(17, 1)},
       "runtime_error: All AES blocks should be of the same size. Received first block of size 16 bytes and another "
       "block exists with size 17 bytes"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(outcomeOf([&] {
                s.heEncrypt(r.blocks, -1);
                return std::string("ok");
              }),
              r.outcome)
        << r.name;
    // A refused encryption leaves the state unpacked, which is why the same object can serve the
    // next row.
    EXPECT_FALSE(s.isPacked()) << r.name;
  }

  s.heEncrypt(exampleBlocks(), -1);
  EXPECT_EQ(s.getNumUsedTiles(), 130);
  std::stringstream stream;
  EXPECT_EQ(outcomeOf([&] { return std::to_string(s.save(stream)); }),
            "runtime_error: Saving AesState is not supported");
  EXPECT_EQ(outcomeOf([&] { return std::to_string(s.load(stream)); }),
            "runtime_error: Loading AesState is not supported");

  // A round key must be a packed 16-byte element, least significant bit first.
  AesBitwiseKey empty(*he);
  EXPECT_EQ(outcomeOf([&] {
              s.addRoundKey(empty);
              return std::string("ok");
            }),
            "runtime_error: This AES element has not been packed yet");
  // The qualified call goes to the base class, where the bit order can be chosen. The size is
  // right, so the refusal is due to the order alone.
  AesBitwiseKey msbFirst(*he);
  msbFirst.AesElement::heEncrypt({Bytes(16, 1)}, -1, false);
  EXPECT_EQ(outcomeOf([&] {
              s.addRoundKey(msbFirst);
              return std::string("ok");
            }),
            "invalid_argument: The round key must hold 16 bytes, least significant bit first; "
            "it holds 16 bytes, most significant bit first");
  // Both refused keys have cost no level.
  EXPECT_EQ(s.getChainIndex(), 8);

  // The copy is deep and shares the constant one.
  const AesState copy(s);
  EXPECT_NE(copy.getBitFlattened(0), s.getBitFlattened(0));
  EXPECT_EQ(aesDecryptBlocks(copy, 16), exampleBlocks());
  EXPECT_EQ(copy.getNumUsedTiles(), 130);
}

// ---------------------------------------------------------------- levels and products

TEST(AesStateTest, LevelsAndProductsOnTheEmptyContext)
{
  // levels is the expected drop in the chain index, products and squares are the raw operation
  // counts of the step alone.
  struct Row
  {
    std::string name;
    bool forward;
    std::function<void(AesState&, const AesBitwiseKey&)> step;
    int levels;
    long products;
    long squares;
  };
  // For bits, a XOR b equals (a - b)^2, one squaring and no product, so addRoundKey counts 128
  // squares for 128 bits. multByX needs an XOR for three bits of each byte, 16 * 3 = 48. subBytes
  // counts 4432 = 16 * 277 products, the same in both directions.
  const std::vector<Row> rows = {
      {"shiftRows", true, [](AesState& s, const AesBitwiseKey&) { s.shiftRows(); }, 0, 0, 0},
      {"addRoundKey", true, [](AesState& s, const AesBitwiseKey& k) { s.addRoundKey(k); }, 1, 0, 128},
      {"subBytes", true, [](AesState& s, const AesBitwiseKey&) { s.subBytes(); }, 3, 4432, 0},
      {"invSubBytes", false, [](AesState& s, const AesBitwiseKey&) { s.subBytes(); }, 3, 4432, 0},
      {"multByX", true, [](AesState& s, const AesBitwiseKey&) { s.multByX(); }, 1, 0, 48},
      // 2 x 128 + 48 + 2 x 128 XORs.
      {"mixColumns", true, [](AesState& s, const AesBitwiseKey&) { s.mixColumns(); }, 3, 0, 560},
      // and 48 + 64 + 128 + 48 + 96 + 128.
      {"invMixColumns", false, [](AesState& s, const AesBitwiseKey&) { s.mixColumns(); }, 6, 0, 1072},
      {"reduceNoise", true, [](AesState& s, const AesBitwiseKey&) { s.reduceNoise(); }, 2, 128, 128},
  };
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(16, 20, 40, 10));
  AesBitwiseKey key(*he);
  // The key lies at 20, above the state at 18, so the state's own index determines the result and
  // the drop is the cost of the step.
  key.heEncrypt(Bytes(16, 0), 20);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AesState s(*he, r.forward);
    s.heEncrypt(Blocks(16, Bytes(16, 0)), 18);
    // Tracking starts after encryption and stops right after the step, and the exact counts below
    // need each row to start from zero.
    he->startOperationCountTrack();
    r.step(s, key);
    he->stopOperationCountTrack();
    EXPECT_EQ(s.getChainIndex(), 18 - r.levels);
    const RunStats& stats = *he->getRunStats();
    EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW), r.products);
    EXPECT_EQ(stats.getOperationCount(RunStats::SQUARE_RAW), r.squares);
  }

  // xorAllBitsByOffsets: one level when this state lies below the other, two otherwise.
  struct XorRow
  {
    int own, other, result;
  };
  for (const XorRow& r : {XorRow{16, 18, 15}, XorRow{18, 18, 16}, XorRow{18, 16, 14}}) {
    SCOPED_TRACE("own " + std::to_string(r.own) + ", other " + std::to_string(r.other));
    AesState own(*he, true);
    own.heEncrypt(Blocks(16, Bytes(16, 0)), r.own);
    AesState other(*he, true);
    other.heEncrypt(Blocks(16, Bytes(16, 0)), r.other);
    he->startOperationCountTrack();
    own.xorAllBitsByOffsets(other, {0, 1});
    EXPECT_EQ(own.getChainIndex(), r.result);
    // Two XORs for each of the 128 bits, whichever operand lies lower; only the levels depend on
    // that.
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::SQUARE_RAW), 256);
  }
}

// ---------------------------------------------------------------- failures

TEST(AesStateTest, AFailedStepLeavesTheStateAsItWas)
{
  // Steps short of levels fail inside their loops.
  struct Row
  {
    std::string name;
    bool forward;
    int chainIndex;
    std::function<void(AesState&)> step;
  };
  // Each index is one below the step's cost in the level table: 2 for a cost of 3, 5 for 6, 0 for
  // 1 and 1 for 2. Early parts of a longer step can therefore succeed before a later one fails.
  const std::vector<Row> rows = {
      {"subBytes", true, 2, [](AesState& s) { s.subBytes(); }},
      {"mixColumns", true, 2, [](AesState& s) { s.mixColumns(); }},
      {"invMixColumns", false, 5, [](AesState& s) { s.mixColumns(); }},
      {"multByX", true, 0, [](AesState& s) { s.multByX(); }},
      {"reduceNoise", true, 1, [](AesState& s) { s.reduceNoise(); }},
  };
  auto he = aesMockup(16, 8);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AesState s(*he, r.forward);
    s.heEncrypt(exampleBlocks(), r.chainIndex);
    std::vector<const CTile*> before;
    for (int f = 0; f < 128; ++f)
      before.push_back(s.getBitFlattened(f).get());
    EXPECT_ANY_THROW(r.step(s));
    // The same addresses are required, not just equal values: a step may replace the state's tiles
    // only once all its results exist.
    for (int f = 0; f < 128; ++f)
      ASSERT_EQ(s.getBitFlattened(f).get(), before[static_cast<std::size_t>(f)]);
    EXPECT_EQ(s.getChainIndex(), r.chainIndex);
    EXPECT_EQ(aesDecryptBlocks(s, 16), exampleBlocks());
  }

  // Automatic bootstrapping that fails in the middle of subBytes.
  HeConfigRequirement req = test_support::withBootstrapping(HeConfigRequirement::insecure(16, 12, 40, 10), 12, 1);
  req.automaticBootstrapping = true;
  auto failing = test::failingMockup(req);
  AesState s(*failing, true);
  // Index 3 is enough for the three levels of subBytes, yet the requirement above lets the context
  // bootstrap by itself within the step, where the injected failure strikes.
  s.heEncrypt(exampleBlocks(), 3);
  failing->arm(20, 0);
  EXPECT_EQ(outcomeOf([&] {
              s.subBytes();
              return std::string("ok");
            }),
            "runtime_error: injected bootstrap failure");
  EXPECT_EQ(s.getChainIndex(), 3);
  EXPECT_EQ(aesDecryptBlocks(s, 16), exampleBlocks());
  // With the injection switched off, the same state must complete the step that failed, which
  // shows that it is still usable and not merely readable.
  failing->arm(0, 0);
  s.subBytes();
  EXPECT_EQ(aesDecryptBlocks(s, 16), eachBlock(exampleBlocks(), [](const Bytes& b) { return plainSubBytes(b, true); }));
}

// ---------------------------------------------------------------- real noise

TEST(AesStateTest, OneRoundOnASmallSealRing)
{
  // No bootstrapping: the state and the round key start at the top of a chain of depth 10.
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 10, 40, 20));
  const Bytes plainKey = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
  const Blocks roundKeys = AesUtils::expandPlain(plainKey);
  // The state at the start of round 1 of the standard's example, and random states.
  Blocks blocks = exampleBlocks();
  // All blocks get round key 0 in the clear, so the encrypted part begins directly with SubBytes
  // of round 1.
  for (Bytes& b : blocks)
    b = plainAddRoundKey(b, roundKeys[0]);
  ASSERT_EQ(blocks[0], hexBytes("193de3bea0f4e22b9ac68d2ae9f84808"));
  AesBitwiseKey key(*he);
  key.heEncrypt(roundKeys[1], -1);
  AesState s(*he, true);
  s.heEncrypt(blocks, -1);
  s.subBytes();
  s.shiftRows();
  s.mixColumns();
  s.addRoundKey(key);
  s.reduceNoise();
  // The budget of 10 is nearly used up: 3 for subBytes, 0 for shiftRows, 3 for mixColumns, 1 for
  // addRoundKey and 2 for reduceNoise leave 1.
  EXPECT_EQ(s.getChainIndex(), 1);
  const Blocks expected = eachBlock(blocks, [&](const Bytes& b) {
    return plainAddRoundKey(plainMixColumns(plainShiftRows(plainSubBytes(b, true), true), true), roundKeys[1]);
  });
  EXPECT_EQ(expected[0], hexBytes("a49c7ff2689f352b6b5bea43026a5049"));
  // CKKS is approximate, so decrypted bits are close to 0 or 1 but not equal to them; the check
  // bounds the largest deviation instead of asking for 0 as on the mockup.
  EXPECT_LT(aesMaxBitError(s, expected), 0.01);
}

} // namespace orvane::aes_state_test
