// The bit-sliced AES element: layout, refusals, copies, chain indexes, bootstrapping, noise
// reduction, persistence, printing and failures inside its loops (on the exact mockup).
#include "AesFailingMockup.h"
#include "AesTestUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesElement.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::aes_element_test {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;
using test::aesDecrypt;
using test::aesDecryptBlocks;
using test::aesEncrypt;
using test::aesMockup;
using test::outcomeOf;

// Carries the exception kind before the message because it is compared with what outcomeOf
// returns, not with the bare what() text.
const std::string NOT_PACKED = "runtime_error: This AES element has not been packed yet";

// Two 16-byte blocks: i * 17 and 255 - 3 i.
Blocks twoBlocks()
{
  // No value wraps: 15 * 17 = 255 and 255 - 3 * 15 = 210. Within a block the sixteen bytes all
  // differ, so a byte that lands in the wrong place changes the result.
  Bytes a(16);
  Bytes b(16);
  for (int i = 0; i < 16; ++i) {
    a[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 17);
    b[static_cast<std::size_t>(i)] = static_cast<uint8_t>(255 - 3 * i);
  }
  return {a, b};
}

// With chainIndex -1 the choice is left to heEncrypt, which takes the top of the chain: a mockup
// of depth 10 gives an element at 10. Each call starts from a new element, since a packed one
// refuses to be encrypted again.
AesElement packedElement(const HeContext& he, const Blocks& blocks, int chainIndex = -1, bool lsbFirst = true)
{
  AesElement e(he);
  e.heEncrypt(blocks, chainIndex, lsbFirst);
  return e;
}

// The tile pointers of an element in flat order.
std::vector<const CTile*> tilePointers(const AesElement& e)
{
  // The addresses serve as identities: equal lists before and after a call mean that no tile was
  // replaced. They own nothing, so they are compared and never dereferenced. The length follows
  // getNumBytes, so an 8-byte element gives 64 entries.
  std::vector<const CTile*> res;
  for (int i = 0; i < e.getNumBytes(); ++i)
    for (int j = 0; j < 8; ++j)
      res.push_back(e.getBitByByte(i, j).get());
  return res;
}

// The chain indexes of the bit tiles in flat order.
std::vector<int> chainIndexes(const AesElement& e)
{
  // Asks the tiles one by one, because getChainIndex of the element asserts as soon as two tiles
  // differ, and the tests need to see such states too.
  std::vector<int> res;
  for (int i = 0; i < e.getNumBytes(); ++i)
    for (int j = 0; j < 8; ++j)
      res.push_back(e.getBitByByte(i, j)->getChainIndex());
  return res;
}

// What a call prints, or the outcome of what it throws.
std::string printed(const std::function<void(std::ostream&)>& f)
{
  // If f throws, whatever it had already written is dropped and only the outcome of the exception
  // is returned.
  return outcomeOf([&] {
    std::ostringstream os;
    f(os);
    return os.str();
  });
}

TEST(AesElementTest, LayoutOfBytesBitsAndBlocks)
{
  auto he = aesMockup(16, 10);
  const Blocks blocks = twoBlocks();
  AesElement e = packedElement(*he, blocks);
  // 16 bytes of 8 bits give 128 tiles whatever the number of blocks; further blocks fill further
  // slots of the same tiles.
  EXPECT_EQ(e.getNumUsedTiles(), 128);
  EXPECT_EQ(e.getNumBlocks(), 2U);
  EXPECT_EQ(e.getChainIndex(), 10);
  // Slot k of bit j of byte i holds that bit of block k; the slots past the blocks hold 0.
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 8; ++j) {
      std::vector<double> expected(16, 0.0);
      // For example, byte 1 is 0x11 in block 0 and 0xfc in block 1: the tile of bit 0 starts 1, 0,
      // that of bit 2 starts 0, 1 and that of bit 4 starts 1, 1.
      for (std::size_t k = 0; k < blocks.size(); ++k)
        expected[k] = (blocks[k][static_cast<std::size_t>(i)] >> j) & 1;
      EXPECT_EQ(aesDecrypt(*e.getBitByByte(i, j)), expected) << "byte " << i << " bit " << j;
    }

  // Byte r + 4c; flat index 8i + j.
  for (int j = 0; j < 8; ++j) {
    // Row 1, column 2 is byte 1 + 4 * 2 = 9. Comparing the shared pointers, not the decrypted
    // values, shows that the accessors hand out the element's own tile; later tests rely on this
    // when they alter a tile through its accessor.
    EXPECT_EQ(e.getByte(1, 2)[static_cast<std::size_t>(j)], e.getBitByByte(9, j));
    EXPECT_EQ(e.getBitByRowCol(1, 2, j), e.getBitByByte(9, j));
  }
  EXPECT_EQ(e.getBitByRowCol(3, 3, 7), e.getBitByByte(15, 7));
  EXPECT_EQ(e.getBitFlattened(127), e.getBitByByte(15, 7));
  const std::vector<std::shared_ptr<CTile>> flat = e.getFlattenedCTiles();
  ASSERT_EQ(flat.size(), 128U);
  for (int f = 0; f < 128; ++f)
    EXPECT_EQ(flat[static_cast<std::size_t>(f)], e.getBitByByte(f / 8, f % 8));

  // Indexes out of range.
  const std::vector<std::pair<std::string, std::function<void()>>> outside = {
      {"row 4", [&] { e.getByte(4, 0); }},           {"row -1", [&] { e.getByte(-1, 0); }},
      {"column 4", [&] { e.getByte(0, 4); }},        {"byte 16", [&] { e.getBitByByte(16, 0); }},
      {"bit 8", [&] { e.getBitByByte(0, 8); }},      {"bit -1", [&] { e.getBitByRowCol(0, 0, -1); }},
      {"flat 128", [&] { e.getBitFlattened(128); }}, {"flat -1", [&] { e.getBitFlattened(-1); }},
  };
  // An accepted index would come back as "ok" and fail the comparison, so the wrapper turns a
  // missing exception into a readable difference. The -1 rows matter because a negative index must
  // not slip past a check of the upper bound alone.
  for (const auto& [name, call] : outside)
    EXPECT_EQ(outcomeOf([&] {
                call();
                return std::string("ok");
              }),
              "out_of_range")
        << name;

  // The printer gives the blocks back.
  std::ostringstream expected;
  // The expected text is made from the plain blocks, so the comparison covers the decryption
  // inside the element's printer as well as the format.
  for (std::size_t k = 0; k < blocks.size(); ++k)
    AesUtils::printAesBlock(blocks[k], static_cast<int>(k), expected, true, false);
  EXPECT_EQ(printed([&](std::ostream& os) { e.debugPrintAesBlocks(os, true, false); }), expected.str());
  std::ostringstream second;
  // A block printed alone keeps its own index, 1 here, instead of being numbered from 0. The two
  // flags are swapped against the call above, so both settings of each are exercised.
  AesUtils::printAesBlock(blocks[1], 1, second, false, true);
  EXPECT_EQ(printed([&](std::ostream& os) { e.debugPrintAesBlock(1, os, false, true); }), second.str());
}

TEST(AesElementTest, BitOrder)
{
  struct Row
  {
    bool lsbFirst;
    uint8_t value;
    int bitTile;
  };
  // Each value has a single bit set, so exactly one tile may hold 1. Most significant bit first,
  // tile j holds bit 7 - j: 0x80 is bit 7 and goes to tile 0, 0x01 is bit 0 and goes to tile 7.
  // Least significant first, tile j holds bit j.
  const std::vector<Row> rows = {{false, 0x80, 0}, {false, 0x01, 7}, {true, 0x80, 7}, {true, 0x01, 0}};
  auto he = aesMockup(16, 4);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.lsbFirst ? "lsb" : "msb") + " first, value " + std::to_string(r.value));
    const AesElement e = packedElement(*he, {{r.value}}, -1, r.lsbFirst);
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(aesDecrypt(*e.getBitByByte(0, j))[0], j == r.bitTile ? 1 : 0) << "bit tile " << j;
    // The byte comes back the same in both orders, so reading an element must take its bit order
    // into account.
    EXPECT_EQ(aesDecryptBlocks(e, 1)[0][0], r.value);
  }
}

TEST(AesElementTest, EncryptionChecksComeFirst)
{
  struct Row
  {
    std::string name;
    Blocks blocks;
    std::string outcome;
  };
  const Bytes block(16, 7);
  // A block takes one slot, hence the limit of 16 blocks at 16 slots. The pairs 16 and 17 blocks,
  // and 32 and 33 bytes, pin both limits from either side. In the last row the odd block is the
  // third, so comparing just the first two would miss it.
  const std::vector<Row> rows = {
      {"no blocks", {}, "runtime_error: No data was given to encrypt in AES element"},
      {"17 blocks", Blocks(17, block),
       "runtime_error: Number of AES blocks exceeds the maximal number (determined by the number of slots of the "
       "HeContext). Number of given AES blocks= 17. Maximal possible number of AES blocks= 16"},
      {"16 blocks", Blocks(16, block), "ok"},
      {"empty first block", {Bytes(), block}, "runtime_error: An empty AES block was given"},
      {"33 bytes",
       {Bytes(33, 1)},
       "invalid_argument: An AES element holds at most 32 bytes per block. Received a block of size 33 bytes"},
      {"32 bytes", {Bytes(32, 1)}, "ok"},
      {"unequal sizes",
       {block, block, Bytes(15, 1)},
       "runtime_error: All AES blocks should be of the same size. Received first block of size 16 bytes and another "
       "block exists with size 15 bytes"},
  };
  auto he = aesMockup(16, 4);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AesElement e(*he);
    EXPECT_EQ(outcomeOf([&] {
                e.heEncrypt(r.blocks, -1, true);
                return std::string("ok");
              }),
              r.outcome);
    // A refused call must leave the element unpacked, or a corrected second attempt would be
    // turned away as already packed.
    EXPECT_EQ(e.isPacked(), r.outcome == "ok");
    if (r.outcome == "ok") {
      // A second encryption is refused, even of the same data.
      EXPECT_EQ(outcomeOf([&] {
                  e.heEncrypt(r.blocks, -1, true);
                  return std::string("ok");
                }),
                "runtime_error: This AES element has already been packed");
    }
  }

  // A failure inside the encryption loop (a chain index above the top) leaves the element empty.
  AesElement e(*he);
  // The mockup's top is 4, so the data passes the checks on the blocks and the failure comes from
  // encrypting at 9. Only the throwing is required here, not its type or text.
  EXPECT_ANY_THROW(e.heEncrypt({block}, 9, true));
  EXPECT_FALSE(e.isPacked());
  EXPECT_EQ(e.getNumBytes(), 0);
}

TEST(AesElementTest, AnElementThatIsNotPackedRefuses)
{
  // This mockup can bootstrap, so the refusal of bootstrap() can only be due to the element's
  // state and not to its context.
  auto he = aesMockup(16, 4, 4, 0);
  AesElement e(*he);
  // debugPrint is listed at VERBOSITY_NONE as well: the check for a packed element comes before
  // the verbosity is looked at, so even a call with nothing to print is refused.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"validate", [&] { e.validate(false); }},
      {"getNumUsedTiles", [&] { e.getNumUsedTiles(); }},
      {"getChainIndex", [&] { e.getChainIndex(); }},
      {"setChainIndex", [&] { e.setChainIndex(1); }},
      {"getFlattenedCTiles", [&] { e.getFlattenedCTiles(); }},
      {"getBitFlattened", [&] { e.getBitFlattened(0); }},
      {"getCurrentDevice", [&] { e.getCurrentDevice(); }},
      {"bootstrap", [&] { e.bootstrap(); }},
      {"reduceNoise", [&] { e.reduceNoise(); }},
      {"debugPrint none", [&] { e.debugPrint("t", VERBOSITY_NONE, std::cout); }},
      {"debugPrint low", [&] { e.debugPrint("t", VERBOSITY_LOW, std::cout); }},
  };
  for (const auto& [name, call] : calls)
    EXPECT_EQ(outcomeOf([&] {
                call();
                return std::string("ok");
              }),
              NOT_PACKED)
        << name;
  // Printing the blocks is the exception in this test: it fails on an index, with out_of_range,
  // and not with the common message.
  EXPECT_EQ(printed([&](std::ostream& os) { e.debugPrintAesBlocks(os, false, false); }), "out_of_range");
  std::ostringstream saved;
  EXPECT_EQ(outcomeOf([&] { return std::to_string(e.save(saved)); }), NOT_PACKED);
  // The refusal comes before the first byte is written, so a failed save leaves no partial element
  // in the stream.
  EXPECT_TRUE(saved.str().empty());
}

TEST(AesElementTest, CopiesAreDeepAndMovesTakeTheTiles)
{
  auto he = aesMockup(16, 6);
  // Configured exactly like he, yet a different object: the refusals below depend on the identity
  // of the context, not on its parameters.
  auto other = aesMockup(16, 6);
  const Blocks blocks = twoBlocks();
  AesElement e = packedElement(*he, blocks, 5);

  AesElement copy(e);
  AesElement assigned(*he);
  assigned = e;
  for (const AesElement* c : {&copy, &assigned}) {
    EXPECT_EQ(aesDecryptBlocks(*c, 2), blocks);
    EXPECT_EQ(c->getChainIndex(), 5);
    EXPECT_EQ(c->getNumBlocks(), 2U);
    // Different addresses rule out tiles shared between the source and its copies, which equal
    // decrypted blocks alone would not reveal.
    for (int f = 0; f < 128; ++f)
      EXPECT_NE(c->getBitFlattened(f), e.getBitFlattened(f));
  }
  // Changing the source's tile changes no copy.
  e.getBitByByte(0, 0)->addScalar(1);
  EXPECT_EQ(aesDecryptBlocks(copy, 2), blocks);
  EXPECT_EQ(aesDecryptBlocks(assigned, 2), blocks);

  // A move is recognised by unchanged tile addresses. From here on copy, and later moved, are
  // moved-from and are not read again.
  const std::vector<const CTile*> before = tilePointers(copy);
  AesElement moved(std::move(copy));
  EXPECT_EQ(tilePointers(moved), before);
  AesElement moveAssigned(*he);
  moveAssigned = std::move(moved);
  EXPECT_EQ(tilePointers(moveAssigned), before);
  EXPECT_EQ(moveAssigned.getNumBlocks(), 2U);

  // An element of another context is refused, and the target is left as it was.
  AesElement foreign(*other);
  EXPECT_EQ(outcomeOf([&] {
              foreign = assigned;
              return std::string("ok");
            }),
            "invalid_argument: operand belongs to another context: make both with the same HeContext object (encrypt "
            "or encode the one with the context of the other)");
  EXPECT_FALSE(foreign.isPacked());
  EXPECT_EQ(outcomeOf([&] {
              foreign = std::move(assigned);
              return std::string("ok");
            }),
            "invalid_argument: operand belongs to another context: make both with the same HeContext object (encrypt "
            "or encode the one with the context of the other)");
  // The context check has to come before anything is taken from the source; otherwise a refused
  // move would leave assigned without its 16 bytes.
  EXPECT_EQ(assigned.getNumBytes(), 16);
}

TEST(AesElementTest, AlignChainIndexes)
{
  auto he = aesMockup(16, 8);
  AesElement e = packedElement(*he, twoBlocks(), 6);
  // Two tiles are lowered to different indexes, 5 and 4, while the others stay at 6, so aligning
  // has to find the minimum of all tiles and not just the first one that deviates.
  e.getBitByByte(0, 0)->setChainIndex(5);
  e.getBitByByte(7, 3)->setChainIndex(4);
  EXPECT_EQ(outcomeOf([&] { return std::to_string(e.getChainIndex()); }),
            "assert: !validateSameChainIndex || ptr->getChainIndex() == chainIndex");
  e.alignChainIndexes();
  // The lowest index is the common target because a tile can drop to a lower index cheaply, while
  // going up would take a bootstrap.
  EXPECT_EQ(chainIndexes(e), std::vector<int>(128, 4));
  EXPECT_EQ(aesDecryptBlocks(e, 2), twoBlocks());

  // An aligned element is left untouched.
  const std::vector<const CTile*> before = tilePointers(e);
  e.alignChainIndexes();
  EXPECT_EQ(tilePointers(e), before);
  EXPECT_EQ(chainIndexes(e), std::vector<int>(128, 4));

  e.setChainIndex(2);
  EXPECT_EQ(e.getChainIndex(), 2);
  EXPECT_EQ(aesDecryptBlocks(e, 2), twoBlocks());
}

TEST(AesElementTest, ReduceNoise)
{
  struct Row
  {
    double in;
    double out;
  };
  // 3b^2 - 2b^3.
  const std::vector<Row> rows = {{0.9, 0.972}, {0.1, 0.028}, {0, 0}, {1, 1}, {0.95, 0.99275}, {-0.05, 0.00775}};
  auto he = aesMockup(16, 8);
  AesElement e = packedElement(*he, twoBlocks(), 7);
  std::vector<double> noisy;
  for (const Row& r : rows)
    noisy.push_back(r.in);
  *e.getBitByByte(3, 5) = *aesEncrypt(*he, noisy, 7);
  e.reduceNoise();
  // The cubic is two multiplications deep, so the reduction spends two chain indexes, 7 to 5, and
  // does so on all tiles, not just the noisy one.
  EXPECT_EQ(chainIndexes(e), std::vector<int>(128, 5));
  const std::vector<double> reduced = aesDecrypt(*e.getBitByByte(3, 5));
  for (std::size_t k = 0; k < rows.size(); ++k)
    EXPECT_NEAR(reduced[k], rows[k].out, 1e-12) << rows[k].in;
  // Exact bits stay exact.
  *e.getBitByByte(3, 5) = *aesEncrypt(*he, std::vector<double>(16, 0.0), 5);
  // The tile just overwritten is bit 5 of byte 3 in all blocks, so that bit is cleared in the
  // expected data: 0x33 becomes 0x13 in block 0 and 0xf6 becomes 0xd6 in block 1.
  Blocks expected = twoBlocks();
  expected[0][3] &= static_cast<uint8_t>(~(1 << 5));
  expected[1][3] &= static_cast<uint8_t>(~(1 << 5));
  e.reduceNoise();
  // Zero tolerance is possible because the cubic maps 0 to 0 and 1 to 1 without rounding, and the
  // mockup adds no noise.
  EXPECT_EQ(test::aesMaxBitError(e, expected), 0);

  // Fewer than 16 bytes are refused before anything is computed.
  AesElement small = packedElement(*he, {Bytes(8, 0xa5)}, 7);
  // Eight bytes make a valid element that can be encrypted and read, so the size has to be checked
  // by reduceNoise itself.
  const std::vector<const CTile*> before = tilePointers(small);
  EXPECT_EQ(outcomeOf([&] {
              small.reduceNoise();
              return std::string("ok");
            }),
            "logic_error: The element holds 8 bytes, 16 are needed");
  EXPECT_EQ(tilePointers(small), before);
  EXPECT_EQ(small.getChainIndex(), 7);
}

TEST(AesElementTest, BootstrapPairsTilesWhenTheSchemeCan)
{
  struct Row
  {
    bool pairs;
    long bootstrapReal;
    long bootstrap;
  };
  // With pairs, two bit tiles share one bootstrap, so 128 tiles take 64; without, each tile takes
  // its own. Expecting 0 of the other kind shows that the two ways are not mixed.
  for (const Row& r : {Row{true, 64, 0}, Row{false, 0, 128}}) {
    SCOPED_TRACE(r.pairs ? "pairs" : "singles");
    auto he = aesMockup(16, 10, 8, 0);
    auto& mockup = dynamic_cast<MockupContext&>(*he);
    // The traits are read, changed in one point and put back, so the rest of the mockup's
    // behaviour stays as configured.
    HeTraits traits = mockup.getTraits();
    traits.setSupportsBootstrapReal(r.pairs);
    mockup.imitateTraits(traits);
    AesElement e = packedElement(*he, twoBlocks(), 1);
    // Counting starts after the encryption, so the numbers below belong to bootstrap() alone.
    mockup.startOperationCountTrack();
    e.bootstrap();
    EXPECT_EQ(mockup.getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL), r.bootstrapReal);
    EXPECT_EQ(mockup.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), r.bootstrap);
    EXPECT_EQ(chainIndexes(e), std::vector<int>(128, 8));
    EXPECT_EQ(aesDecryptBlocks(e, 2), twoBlocks());
  }

  // A context that cannot bootstrap refuses before any tile is touched.
  auto plain = aesMockup(16, 10);
  AesElement e = packedElement(*plain, twoBlocks(), 1);
  const std::vector<const CTile*> before = tilePointers(e);
  EXPECT_EQ(outcomeOf([&] {
              e.bootstrap();
              return std::string("ok");
            }),
            "runtime_error: This HE context does not support bootstrap");
  // Unchanged addresses and the index still at 1 show that the support check precedes the loop
  // over the tiles.
  EXPECT_EQ(tilePointers(e), before);
  EXPECT_EQ(e.getChainIndex(), 1);
}

TEST(AesElementTest, AFailingBootstrapLeavesTheElementAsItWas)
{
  for (bool pairs : {true, false}) {
    SCOPED_TRACE(pairs ? "pairs" : "singles");
    auto he = test::failingMockup(test_support::withBootstrapping(HeConfigRequirement::insecure(16, 10, 40, 10), 8, 0));
    HeTraits traits = he->getTraits();
    traits.setSupportsBootstrapReal(pairs);
    he->imitateTraits(traits);
    AesElement e = packedElement(*he, twoBlocks(), 2);
    const std::vector<const CTile*> before = tilePointers(e);
    // 40 is less than the 64 bootstraps of the paired run and 100 less than the 128 of the single
    // run, so the failure strikes when part of the work is already done.
    he->arm(pairs ? 40 : 100, 0);
    EXPECT_EQ(outcomeOf([&] {
                e.bootstrap();
                return std::string("ok");
              }),
              "runtime_error: injected bootstrap failure");
    // Results must not reach the element before all of them exist. Otherwise some tiles would be
    // at 8 and others at 2, and getChainIndex would assert on the element.
    EXPECT_EQ(tilePointers(e), before);
    EXPECT_EQ(chainIndexes(e), std::vector<int>(128, 2));
    // Disarmed, the same element bootstraps.
    he->arm(0, 0);
    e.bootstrap();
    EXPECT_EQ(e.getChainIndex(), 8);
    EXPECT_EQ(aesDecryptBlocks(e, 2), twoBlocks());
  }
}

// The body of a saved element with the given counts and no tiles.
std::string elementHead(uint32_t numBlocks, int numBytes, int bitsPerByte)
{
  // The fields have to be written in the order in which load reads them. As no tiles follow, a row
  // built from this head gets its expected message only if the counts are checked before the first
  // tile is read.
  std::ostringstream os;
  BinIoUtils::writeBool(os, true);
  BinIoUtils::writeUint32(os, numBlocks);
  BinIoUtils::writeBool(os, false);
  BinIoUtils::writeDimInt(os, numBytes);
  BinIoUtils::writeDimInt(os, bitsPerByte);
  return os.str();
}

TEST(AesElementTest, SaveAndLoad)
{
  auto he = aesMockup(16, 8);
  // Packed with the most significant bit first, against the helper's default, so a load that
  // ignored the stored bit order would be noticed.
  const AesElement src = packedElement(*he, twoBlocks(), 6, false);
  std::stringstream saved;
  const std::streamoff written = src.save(saved);
  EXPECT_EQ(written, static_cast<std::streamoff>(saved.str().size()));

  AesElement loaded(*he);
  // load returns the number of bytes it consumed, which must equal what save reported; a
  // difference would misplace whatever follows in the same stream.
  EXPECT_EQ(loaded.load(saved), written);
  EXPECT_TRUE(loaded.isPacked());
  EXPECT_EQ(loaded.getNumBlocks(), 2U);
  EXPECT_FALSE(loaded.getLsbFirst());
  EXPECT_EQ(loaded.getChainIndex(), 6);
  EXPECT_EQ(aesDecryptBlocks(loaded, 2), twoBlocks());

  // Refused bodies leave a packed element as it was.
  struct Row
  {
    std::string name;
    std::string body;
    std::string outcome;
  };
  // Still the complete text after the load above: reading moves the stream's read position and
  // removes nothing from its buffer.
  const std::string whole = saved.str();
  const auto bytesRefusal = [](const std::string& n) {
    return "runtime_error: The saved AES element holds " + n +
           " bytes, where an element holds 1 to 32: the bytes are damaged; give an undamaged copy";
  };
  // The outcome "error" is a marker, not a message: where a truncated body breaks off decides
  // which error is raised, so that row just asks for some failure.
  const std::vector<Row> rows = {
      // Counts no element holds were refused by internal assertions.
      {"33 bytes", elementHead(2, 33, 8), bytesRefusal("33")},
      {"negative bytes", elementHead(2, -1, 8), bytesRefusal("-1")},
      {"no bytes", elementHead(2, 0, 8), bytesRefusal("0")},
      {"7 bits per byte", elementHead(2, 16, 7),
       "runtime_error: The saved AES element holds 7 bits per byte, where a byte has 8: the bytes are damaged; give "
       "an undamaged copy"},
      {"17 blocks", elementHead(17, 16, 8), "runtime_error: The number of blocks 17 exceeds the slot count 16"},
      {"truncated", whole.substr(0, whole.size() / 2), "error"},
  };
  // Differs from the saved element in block count, data, chain index and bit order, so a field
  // taken over from a refused body can be seen. One target serves all rows, as each refusal has to
  // leave it usable for the next.
  AesElement target = packedElement(*he, {Bytes(16, 0x3c)}, 3);
  const std::vector<const CTile*> before = tilePointers(target);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::istringstream in(r.body);
    // Makes a short read throw at once instead of leaving values unset for load to go on with.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    std::string outcome;
    try {
      outcome = outcomeOf([&] { return std::to_string(target.load(in)); });
    } catch (const std::exception&) {
      // Reached by exceptions that outcomeOf lets through. A load that succeeded would instead
      // give a byte count, which does not contain "error" and so fails the check below.
      outcome = "error";
    }
    if (r.outcome == "error")
      EXPECT_NE(outcome.find("error"), std::string::npos) << outcome;
    else
      EXPECT_EQ(outcome, r.outcome);
    EXPECT_EQ(tilePointers(target), before);
    EXPECT_EQ(target.getNumBlocks(), 1U);
    EXPECT_TRUE(target.getLsbFirst());
  }
}

TEST(AesElementTest, DebugPrint)
{
  auto he = aesMockup(16, 8);
  const AesElement e = packedElement(*he, {Bytes(16, 0x5a)}, 6);
  EXPECT_EQ(printed([&](std::ostream& os) { e.debugPrint("title", VERBOSITY_LOW, os); }), "");
  EXPECT_EQ(printed([&](std::ostream& os) { e.debugPrint("title", VERBOSITY_REGULAR, os); }),
            "AES title, chain index: 6\n");
  const std::string first = printed([&](std::ostream& os) { e.debugPrint("title", VERBOSITY_DETAILED, os); });
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(first.rfind("\nAES title, chain index: 6\nMemory used: ", 0), 0U) << first;
  // In MiB, as every memory figure is written (it said "(MB)" of mebibytes).
  EXPECT_TRUE(std::regex_search(first, std::regex("\nMemory used: (unknown|[\\d,]+(\\.\\d+)? MiB)\n"))) << first;
  EXPECT_NE(first.find("Average noise: 0\nMax noise: 0\n"), std::string::npos) << first;
  // The second print of the same element reports the time since the first one; it reads 0 because
  // the two calls follow each other directly. The element is const, so remembering a print must
  // not require a mutable one.
  const std::string second = printed([&](std::ostream& os) { e.debugPrint("title", VERBOSITY_DETAILED, os); });
  EXPECT_NE(second.find("Time since last print (s): 0\n"), std::string::npos) << second;
  // A copy starts again without a last print.
  const AesElement copy(e);
  EXPECT_EQ(printed([&](std::ostream& os) { copy.debugPrint("c", VERBOSITY_DETAILED, os); }).find("Time since"),
            std::string::npos);
  const std::string extra = printed([&](std::ostream& os) { e.debugPrint("title", VERBOSITY_EXTRA_DETAILED, os); });
  EXPECT_NE(extra.find("AES blocks (hex):\n0: 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a\n"), std::string::npos) << extra;
  // heEncrypt traces at the element's own verbosity to its own stream.
  std::ostringstream trace;
  // The element writes to trace after its constructor has returned, so the stream has to outlive
  // it; declaring trace first ensures that.
  AesElement traced(*he, VERBOSITY_REGULAR, trace);
  traced.heEncrypt({Bytes(16, 1)}, 4, true);
  EXPECT_EQ(trace.str(), "AES encrypted under FHE, chain index: 4\n");
}

TEST(AesElementTest, KeepsItsContextAlive)
{
  std::shared_ptr<HeContext> he = aesMockup(16, 8);
  // Observes the context without owning it, so expired() tells exactly when the last owner has
  // gone.
  const std::weak_ptr<HeContext> weak = he;
  auto e = std::make_unique<AesElement>(*he);
  e->heEncrypt(twoBlocks(), 6, true);
  // An element without tiles has to hold the context by itself, since there is no tile that could
  // do it.
  auto empty = std::make_unique<AesElement>(*he);
  he.reset();
  EXPECT_FALSE(weak.expired());
  // Computing and decrypting after the test gave up its own pointer proves that the context still
  // works, beyond merely not having expired.
  e->reduceNoise();
  EXPECT_EQ(aesDecryptBlocks(*e, 2), twoBlocks());
  e.reset();
  EXPECT_FALSE(weak.expired());
  empty.reset();
  // With both elements gone nothing may hold the context any more; a reference cycle between
  // context and tiles would keep it alive and fail here.
  EXPECT_TRUE(weak.expired());
}

} // namespace orvane::aes_element_test
