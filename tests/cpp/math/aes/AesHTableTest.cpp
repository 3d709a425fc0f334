// The encrypted GCM hash table (layout, refusals, saving and loading) and the GHASH operations
// of its batches, checked slot by slot against the plain GF(2^128) arithmetic.

#include "AesConverterTestUtils.h"
#include "AesFailingMockup.h"
#include "AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesBitwiseHTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::aes_htable_test {
namespace {

using test::aesDecryptBlocks;
using test::gapMockup;
using test::outcomeOf;
using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

// The fixed seed makes the blocks repeatable: the C++ standard specifies the output of
// std::mt19937, so a failing slot shows the same bytes on the next run. The cast keeps the low 8
// bits of each 32-bit draw.
Blocks randomBlocks(std::size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  Blocks blocks(n, Bytes(16));
  for (Bytes& b : blocks)
    for (uint8_t& x : b)
      x = static_cast<uint8_t>(rng());
  return blocks;
}

// A GHASH element of the blocks at chainIndex.
AesBitwiseHTable ghashElement(const HeContext& he, const Blocks& blocks, int chainIndex)
{
  // The last argument selects the bit order. GHASH elements pass false here, while the AES states
  // in the tests below pass true for least significant bit first; mixing the two would pair the
  // wrong bits of a byte.
  AesBitwiseHTable e(he);
  e.heEncrypt(blocks, chainIndex, false);
  return e;
}

// Collects tile addresses so that a test can tell whether an operation replaced a tile. Equal
// lists show the same objects, not the same contents, and the raw pointers own nothing, so the
// element must outlive the comparison.
std::vector<const CTile*> tilePointers(const AesElement& e)
{
  std::vector<const CTile*> res;
  for (const auto& t : e.getFlattenedCTiles())
    res.push_back(t.get());
  return res;
}

// A 16-byte key, so AES-128, built on the first call and shared by the table tests. Returning a
// reference to the static is valid for the rest of the run.
const Bytes& tableKey()
{
  static const Bytes key = randomBlocks(2, 1)[0];
  return key;
}

// GCM defines its hash subkey H as the encryption of the all-zero block under the key, which is
// what ECB over one block of 16 zero bytes yields here.
Bytes hashSubkey(const Bytes& key) { return AesUtils::encryptUnderPlainAes(key, {Bytes(16, 0)}, AES_ECB, {}).first[0]; }

// ---------------------------------------------------------------- the table

TEST(AesHTableTest, HoldsThePowersOfTheHashSubkeyBatchBySlot)
{
  // The arguments are the gap (bootstrapping lands at 8), whether the context bootstraps
  // automatically, and whether it bootstraps in pairs.
  auto he = gapMockup(8, false, true);
  // Entry t holds H^(t+1), so 17 entries reach H^17, the first power that no longer fits in a
  // batch of 16 slots.
  const Blocks powers = AesUtils::generateHTable(hashSubkey(tableKey()), 17);
  struct Row
  {
    // A request m of 0 is stored as 16. The table needs m + 1 powers, since GHASH also absorbs a
    // length block, and a batch holds 16 of them: 16 gives 17 powers and 2 batches, 15 gives 16
    // and 1, 40 gives 41 and 3.
    unsigned m;
    int storedM;
    std::size_t batches;
  };
  for (const Row& r : {Row{0, 16, 2}, Row{15, 15, 1}, Row{40, 40, 3}}) {
    SCOPED_TRACE(r.m);
    AesHTable table(*he);
    table.heEncrypt(tableKey(), r.m);
    EXPECT_TRUE(table.isInitialized());
    EXPECT_EQ(table.getSizeMaxAuthGroup(), r.storedM);
    EXPECT_EQ(table.getRequiredNumBatches(), static_cast<int>(r.batches));
    ASSERT_EQ(table.getHTableBatches().size(), r.batches);
    EXPECT_EQ(table.getChainIndex(), 8);
    // Each batch is bit-sliced: 128 tiles, one per bit of a block, with the 16 slots of a tile
    // belonging to 16 different powers. Three batches therefore use 384 tiles.
    EXPECT_EQ(table.getNumUsedTiles(), static_cast<int>(128 * r.batches));
    const Blocks first = aesDecryptBlocks(*table.getHTableBatches()[0], 16);
    // The bound stops at the powers the first batch can hold; for the stored sizes 16, 15 and 40
    // it comes to 16 in each case.
    for (std::size_t t = 0; t < std::min<std::size_t>(16, r.storedM + 1); ++t)
      EXPECT_EQ(first[t], powers[t]) << t;
    if (r.m == 0) {
      // The second batch holds H^17 alone.
      const Blocks second = aesDecryptBlocks(*table.getHTableBatches()[1], 16);
      EXPECT_EQ(second[0], powers[16]);
      for (std::size_t k = 1; k < 16; ++k)
        EXPECT_EQ(second[k], Bytes(16, 0));
    }
  }

  // A table that is not initialised.
  AesHTable empty(*he);
  // With a stored size of 0 the count is still one batch, because 0 + 1 powers round up to one
  // group of 16, although no tile exists yet.
  EXPECT_EQ(empty.getRequiredNumBatches(), 1);
  EXPECT_EQ(empty.getNumUsedTiles(), 0);
  std::ostringstream body;
  empty.saveImpl(body);
  // An uninitialised table saves its flag and nothing else, hence a body of a single zero byte.
  EXPECT_EQ(body.str(), std::string(1, '\0'));
  std::ostringstream printed;
  empty.debugPrint("t", VERBOSITY_REGULAR, printed);
  EXPECT_EQ(printed.str(), "AES H table t:\nNot initialized\n");
  EXPECT_EQ(outcomeOf([&] { return std::to_string(empty.getChainIndex()); }), "assert: initialized");
}

TEST(AesHTableTest, RefusesBadKeysAndSizesAndKeepsItsState)
{
  auto he = gapMockup(8, false, true);
  AesHTable table(*he);
  table.heEncrypt(tableKey(), 3);
  // Copying the shared pointers keeps the original batches alive, so a later comparison by address
  // cannot be fooled by a new batch allocated at an old address.
  const std::vector<std::shared_ptr<AesBitwiseHTable>> before = table.getHTableBatches();
  struct Row
  {
    Bytes key;
    unsigned m;
    std::string outcome;
  };
  // The size limit is one below the largest 32-bit int, since m + 1 powers must still be countable
  // in an int. UINT_MAX covers a request that would turn into -1 if it were narrowed before the
  // check.
  for (const Row& r :
       {Row{Bytes(15, 1), 3, "runtime_error: Unsupported AES key size: 120-bit"},
        Row{tableKey(), 2147483647u,
            "invalid_argument: The authentication group of 2147483647 blocks is too large: at "
            "most 2147483646 blocks can be authenticated together; give a smaller largest group size"},
        Row{tableKey(), UINT_MAX,
            "invalid_argument: The authentication group of 4294967295 blocks is too large: at "
            "most 2147483646 blocks can be authenticated together; give a smaller largest group size"}}) {
    EXPECT_EQ(outcomeOf([&] {
                table.heEncrypt(r.key, r.m);
                return std::string("ok");
              }),
              r.outcome);
    EXPECT_EQ(table.getSizeMaxAuthGroup(), 3);
    EXPECT_EQ(table.getHTableBatches(), before);
  }
}

TEST(AesHTableTest, SavesAndLoadsThroughItsLoader)
{
  auto he = gapMockup(8, false, true);
  AesHTable table(*he);
  table.heEncrypt(tableKey(), 20);
  // Moves the table away from 8, the index a fresh table has, so that the loaded copy can only
  // report 6 if the index went through the saved form.
  table.setChainIndex(6);
  std::stringstream saved;
  table.save(saved);
  // The static loader creates the object from the stream and returns it as a Saveable; the cast
  // yields null if it built some other type, which the next line catches.
  const auto loaded = std::dynamic_pointer_cast<AesHTable>(Saveable::load(*he, saved));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getSizeMaxAuthGroup(), 20);
  ASSERT_EQ(loaded->getHTableBatches().size(), 2u);
  EXPECT_EQ(loaded->getChainIndex(), 6);
  for (std::size_t b = 0; b < 2; ++b)
    EXPECT_EQ(aesDecryptBlocks(*loaded->getHTableBatches()[b], 16), aesDecryptBlocks(*table.getHTableBatches()[b], 16));

  // Corrupt bodies: the count of blocks patched (little-endian, after the flag).
  std::ostringstream bodyStream;
  // The body alone, without what save() puts around it, so byte 0 is the flag and bytes 1 to 4 are
  // the count that withCount overwrites.
  table.saveImpl(bodyStream);
  const std::string body = bodyStream.str();
  auto withCount = [&](int32_t m) {
    std::string patched = body;
    // The unsigned cast makes the shifts well defined for negative counts: -5 becomes 0xfffffffb
    // and is written as fb ff ff ff.
    for (int i = 0; i < 4; ++i)
      patched[static_cast<std::size_t>(1 + i)] = static_cast<char>((static_cast<uint32_t>(m) >> (8 * i)) & 0xff);
    return patched;
  };
  // The target already holds a table of its own, so each refused body can be checked for leaving
  // the old size and batches in place.
  AesHTable target(*he);
  target.heEncrypt(tableKey(), 3);
  const auto targetBatches = target.getHTableBatches();
  struct Row
  {
    std::string name;
    std::string body;
    std::string outcome;
  };
  // The body carries two batches, while a count of 2000000000 calls for 125000001, so loading runs
  // out of data. How that surfaces is left open: the outcome "fails" accepts any error. The last
  // row feeds an uninitialised body to a table that is already filled.
  for (const Row& r :
       {Row{"count 0", withCount(0),
            "runtime_error: The saved number of blocks 0 "
            "is below 1"},
        Row{"count -5", withCount(-5),
            "runtime_error: The saved number of blocks -5 "
            "is below 1"},
        Row{"count past the batches", withCount(2000000000), "fails"},
        Row{"not initialised", std::string(1, '\0'), "assert: sizeMaxAuthGroup == 0 && hTableBatches.empty()"}}) {
    SCOPED_TRACE(r.name);
    std::istringstream in(r.body);
    const std::string outcome = outcomeOf([&] {
      target.loadImpl(in);
      return std::string("ok");
    });
    if (r.outcome == "fails")
      EXPECT_NE(outcome, "ok");
    else
      EXPECT_EQ(outcome, r.outcome);
    EXPECT_EQ(target.getSizeMaxAuthGroup(), 3);
    EXPECT_EQ(target.getHTableBatches(), targetBatches);
  }
}

// ---------------------------------------------------------------- GHASH operations

TEST(AesHTableTest, GfMultEqualsThePlainProductPerSlot)
{
  // The 16 elements meet only 12 factors. Slots 12 to 15 have no factor and must come out as zero,
  // not keep their old value.
  const Blocks x = randomBlocks(16, 2);
  Blocks y = randomBlocks(12, 3);
  y[4] = Bytes(16, 0);
  y[4][0] = 0x80; // the identity of GCM's multiplication
  // Both bootstrap forms must give the same product. The indexes 0, 3 and 5 are starting points
  // that RefusesOperandsThatWouldSinkBelowTheMinimum lists as accepted for this gap, and 8 is
  // where bootstrapping lands.
  for (bool pairs : {true, false})
    for (int chainIndex : {0, 3, 5, 8}) {
      SCOPED_TRACE(std::string(pairs ? "pairs" : "singles") + ", chain index " + std::to_string(chainIndex));
      auto he = gapMockup(8, false, pairs);
      AesBitwiseHTable e = ghashElement(*he, x, chainIndex);
      e.gfMultInplace(y);
      const Blocks got = aesDecryptBlocks(e, 16);
      for (std::size_t k = 0; k < 16; ++k)
        EXPECT_EQ(got[k], k < y.size() ? AesUtils::gfMult(x[k], y[k]) : Bytes(16, 0)) << k;
      EXPECT_EQ(got[4], x[4]);
    }
}

TEST(AesHTableTest, BitwiseOperationsPerSlot)
{
  auto he = gapMockup(8, false, true);
  const Blocks x = randomBlocks(16, 4);
  const Blocks z = randomBlocks(16, 5);

  // Every slot holds the XOR of all slots.
  AesBitwiseHTable e = ghashElement(*he, x, 6);
  e.rotateAndXorInplace();
  Bytes all(16, 0);
  for (const Bytes& b : x)
    AesUtils::xorInplace(all, b);
  EXPECT_EQ(aesDecryptBlocks(e, 16), Blocks(16, all));
  EXPECT_EQ(e.getNumBlocks(), 16u);

  // XOR with another element.
  AesBitwiseHTable a = ghashElement(*he, x, 6);
  // The operands sit at indexes 6 and 4 on purpose: the XOR has to cope with tiles at different
  // levels.
  a.xorInplace(ghashElement(*he, z, 4));
  for (std::size_t k = 0; k < 16; ++k) {
    Bytes expected = x[k];
    AesUtils::xorInplace(expected, z[k]);
    EXPECT_EQ(aesDecryptBlocks(a, 16)[k], expected);
  }

  // XOR with the bits of an AES state (least significant bit first): the same bytes meet.
  AesElement state(*he);
  // The state is encrypted with the opposite bit order to the GHASH element, so a match with the
  // result above shows that the overload taking tiles reorders the bits within each byte.
  state.heEncrypt(z, 5, true);
  AesBitwiseHTable b = ghashElement(*he, x, 6);
  b.xorInplace(state.getFlattenedCTiles());
  EXPECT_EQ(aesDecryptBlocks(b, 16), aesDecryptBlocks(a, 16));

  // XNOR with a plain block: all ones where the slot equals it.
  AesBitwiseHTable c = ghashElement(*he, x, 6);
  c.xnorInplace(x[3]);
  const Blocks got = aesDecryptBlocks(c, 16);
  // The complement is computed as an int, so it is cut back to 8 bits before comparing. Slot 3
  // equals the plain block and gives 0xff in every byte.
  for (std::size_t k = 0; k < 16; ++k)
    for (std::size_t i = 0; i < 16; ++i)
      EXPECT_EQ(got[k][i], static_cast<uint8_t>(~(x[k][i] ^ x[3][i])));

  // Bit lists that are short or hold a null tile.
  std::vector<std::shared_ptr<CTile>> bits = state.getFlattenedCTiles();
  // The same element goes through both refusals and is decrypted once at the end, so neither the
  // list of 127 tiles nor the null at position 77 may leave a partial XOR behind.
  AesBitwiseHTable d = ghashElement(*he, x, 6);
  EXPECT_EQ(outcomeOf([&] {
              d.xorInplace(std::vector<std::shared_ptr<CTile>>(bits.begin(), bits.begin() + 127));
              return std::string("ok");
            }),
            "out_of_range");
  bits[77] = nullptr;
  EXPECT_EQ(outcomeOf([&] {
              d.xorInplace(bits);
              return std::string("ok");
            }),
            "assert: a != nullptr && b != nullptr");
  EXPECT_EQ(aesDecryptBlocks(d, 16), x);
}

// Operands from which a threshold bootstrap would be skipped are refused before anything is
// computed; the same operands run where the context bootstraps automatically.
TEST(AesHTableTest, RefusesOperandsThatWouldSinkBelowTheMinimum)
{
  const Blocks x = randomBlocks(16, 6);
  const Blocks y = randomBlocks(16, 7);
  struct Row
  {
    std::string name;
    // In the row names m is the minimal index for bootstrapping, 0 here, so "m + 3" means chain
    // index 3. Acceptance is not monotonic for gfMult: 3 passes while 4 is refused, which is why
    // neighbouring indexes each have a row.
    int elementCi;
    std::function<void(AesBitwiseHTable&, const HeContext&)> op;
    bool refused;
  };
  auto gfMult = [&](AesBitwiseHTable& e, const HeContext&) { e.gfMultInplace(y); };
  auto rotate = [](AesBitwiseHTable& e, const HeContext&) { e.rotateAndXorInplace(); };
  auto xnor = [&](AesBitwiseHTable& e, const HeContext&) { e.xnorInplace(y[0]); };
  // The inner lambda copies bitsCi because that parameter is gone once xorBitsAt returns. The
  // operand is encrypted on the context passed in, so one row serves both the manual and the
  // automatic context.
  auto xorBitsAt = [&](int bitsCi) {
    return [&, bitsCi](AesBitwiseHTable& e, const HeContext& he) {
      AesElement state(he);
      state.heEncrypt(y, bitsCi, true);
      e.xorInplace(state.getFlattenedCTiles());
    };
  };
  auto xorOtherAt = [&](int otherCi) {
    return [&, otherCi](AesBitwiseHTable& e, const HeContext& he) { e.xorInplace(ghashElement(he, y, otherCi)); };
  };
  const std::vector<Row> rows = {
      {"gfMult at m", 0, gfMult, false},
      {"gfMult at m + 1", 1, gfMult, true},
      {"gfMult at m + 2", 2, gfMult, true},
      {"gfMult at m + 3", 3, gfMult, false},
      {"gfMult at m + 4", 4, gfMult, true},
      {"gfMult at m + 5", 5, gfMult, false},
      {"rotate at m + 1", 1, rotate, true},
      {"rotate at m + 2", 2, rotate, false},
      {"xnor at m", 0, xnor, true},
      {"xnor at m + 1", 1, xnor, false},
      {"xor bits at m", 0, xorBitsAt(5), true},
      {"xor bits, a bit at m", 5, xorBitsAt(0), true},
      {"xor bits at m + 2", 2, xorBitsAt(1), false},
      {"xor other at m", 0, xorOtherAt(1), false},
      {"xor other, other at m", 5, xorOtherAt(0), true},
  };
  auto manual = gapMockup(8, false, true);
  auto automatic = gapMockup(8, true, true);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AesBitwiseHTable e = ghashElement(*manual, x, r.elementCi);
    const std::vector<const CTile*> before = tilePointers(e);
    const std::string outcome = outcomeOf([&] {
      r.op(e, *manual);
      return std::string("ok");
    });
    // A refusal must come before any work: same tiles, same index. The message is matched by its
    // prefix and its central phrase, as the rest differs by operation.
    if (r.refused) {
      EXPECT_EQ(outcome.rfind("invalid_argument: ", 0), 0u) << outcome;
      EXPECT_NE(outcome.find("would sink below the minimal chain index for bootstrapping 0 (bootstrapping lands at 8)"),
                std::string::npos)
          << outcome;
      EXPECT_EQ(tilePointers(e), before);
      EXPECT_EQ(e.getChainIndex(), r.elementCi);
    } else {
      EXPECT_EQ(outcome, "ok");
    }
    // The context that bootstraps automatically rescues every tile at m itself.
    AesBitwiseHTable f = ghashElement(*automatic, x, r.elementCi);
    EXPECT_EQ(outcomeOf([&] {
                r.op(f, *automatic);
                return std::string("ok");
              }),
              "ok");
  }
  // The automatic context computes the same product from a skipped threshold.
  AesBitwiseHTable g = ghashElement(*automatic, x, 4);
  g.gfMultInplace(y);
  for (std::size_t k = 0; k < 16; ++k)
    EXPECT_EQ(aesDecryptBlocks(g, 16)[k], AesUtils::gfMult(x[k], y[k]));

  // Without bootstrapping the element must hold the levels of the whole operation.
  auto plain = test::aesMockup(16, 10);
  AesBitwiseHTable p = ghashElement(*plain, x, 10);
  EXPECT_EQ(outcomeOf([&] {
              p.gfMultInplace(y);
              return std::string("ok");
            }),
            "invalid_argument: The element at chain index 10 would sink below "
            "chain index 0 on a context that cannot bootstrap");
  AesBitwiseHTable q = ghashElement(*plain, x, 3);
  EXPECT_NE(outcomeOf([&] {
              q.rotateAndXorInplace();
              return std::string("ok");
            }),
            "ok");
  AesBitwiseHTable s = ghashElement(*plain, x, 4);
  s.rotateAndXorInplace();
  EXPECT_EQ(s.getChainIndex(), 0);
}

TEST(AesHTableTest, AFailureInsideALoopLeavesTheElementAsItWas)
{
  auto he = test::failingMockup(test_support::withBootstrapping(HeConfigRequirement::insecure(16, 8, 40, 10), 8, 0));
  const Blocks x = randomBlocks(16, 8);
  struct Row
  {
    std::string name;
    // Call numbers count from 1, and 0 disables a failure. The 300th bootstrap is beyond the 128
    // tiles of one element, so many calls have already succeeded when it throws.
    long bootstrapAt;
    long rotationAt;
    std::function<void(AesBitwiseHTable&)> op;
    std::string outcome;
  };
  for (const Row& r : {Row{"gfMult", 300, 0, [&](AesBitwiseHTable& e) { e.gfMultInplace(x); },
                           "runtime_error: injected bootstrap failure"},
                       Row{"rotateAndXor", 0, 3, [](AesBitwiseHTable& e) { e.rotateAndXorInplace(); },
                           "runtime_error: injected rotation failure"}}) {
    SCOPED_TRACE(r.name);
    AesBitwiseHTable e = ghashElement(*he, x, 8);
    const std::vector<const CTile*> before = tilePointers(e);
    // Armed only after the encryption, and arming restarts the counts, so the numbers refer to
    // calls made by the operation itself.
    he->arm(r.bootstrapAt, r.rotationAt);
    EXPECT_EQ(outcomeOf([&] {
                r.op(e);
                return std::string("ok");
              }),
              r.outcome);
    he->arm(0, 0);
    // Both checks are needed: the addresses reveal a replaced tile, and the decryption reveals a
    // tile changed in place.
    EXPECT_EQ(tilePointers(e), before);
    EXPECT_EQ(aesDecryptBlocks(e, 16), x);
  }
}

} // namespace
} // namespace orvane::aes_htable_test
