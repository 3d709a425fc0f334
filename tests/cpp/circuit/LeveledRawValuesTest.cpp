/*
 * Checks how raw values are compressed, hashed, compared, printed, saved and loaded. An object
 * starts as type 0 with complex values; compress turns it into type 1, plain doubles, when the
 * imaginary parts are all zero, and into type 2, 512 doubles, when 32768 values repeat inside
 * their blocks and an internal flag is on. Some tests fill type and doubleVals by hand and call
 * pack8dup64 directly, without setting the flag. The flag is shared state, so tests that depend on
 * it set it through FlagScope before compress. The load tests write bodies by hand and check how
 * they are refused.
 */
#include "CircuitTestUtils.h"
#include "circuit/values/LeveledRawValues.h"
#include "common/SavedForms.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/SaveableHeader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using circuit::LeveledRawValues;
using Cplx = std::complex<double>;

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// 32768 real values whose block b repeats the sequence 100 b + i (i = 0..7) 64 times.
std::vector<double> repeatingValues()
{
  std::vector<double> vals(32768);
  // Slot 1034 lies in block 2 at offset 2 of its sequence, so it holds 202. Blocks differ by 100,
  // which makes a mix-up of blocks in the packed form visible.
  for (int k = 0; k < 32768; ++k)
    vals[k] = 100.0 * (k / 512) + (k % 8);
  return vals;
}

std::vector<Cplx> asComplex(const std::vector<double>& vals) { return std::vector<Cplx>(vals.begin(), vals.end()); }

// ---------------------------------------------------------------- compression

struct CompressCase
{
  const char* name;
  std::vector<Cplx> vals;
  bool dupFlag;
  int32_t expectedType;
  size_t expectedDoubles;
};

std::vector<CompressCase> compressCases()
{
  std::vector<double> broken = repeatingValues();
  // The slot holds 3704 and becomes 3705, while its 63 partners in the block keep 3704. One such
  // slot must keep the whole object unpacked.
  broken[512 * 37 + 300] += 1; // block 37 breaks its period
  const std::vector<double> full = repeatingValues();
  const std::vector<double> half(full.begin(), full.begin() + 16384);
  // An imaginary part counts as zero by plain comparison: -0.0 passes, while NaN and even 1e-300
  // keep the object complex, as there is no tolerance. An empty list has no imaginary part that
  // differs from zero, so it becomes real. The last case repeats within its blocks too, but has 32
  // of them instead of 64.
  return {
      {"zeroAndNegativeZeroImaginaryBecomeReal", {{1, 0.0}, {2, -0.0}, {-3, 0}}, false, 1, 3},
      {"oneNaNImaginaryKeepsAllComplex", {{1, 0}, {2, NAN_VALUE}, {3, 0}}, false, 0, 0},
      {"oneNonZeroImaginaryKeepsAllComplex", {{1, 0}, {2, 1e-300}}, false, 0, 0},
      {"emptyBecomesRealWithoutValues", {}, true, 1, 0},
      {"repeatingBlocksPackWithTheFlag", asComplex(repeatingValues()), true, 2, 512},
      {"repeatingBlocksStayRealWithoutTheFlag", asComplex(repeatingValues()), false, 1, 32768},
      {"oneBrokenBlockIsNotPacked", asComplex(broken), true, 1, 32768},
      {"16384RepeatingValuesAreNeverPacked", asComplex(half), true, 1, 16384},
  };
}

TEST(LeveledRawValuesTest, CompressionTable)
{
  for (const CompressCase& c : compressCases()) {
    SCOPED_TRACE(c.name);
    FlagScope flag(orvaneInternalFlags().leveledRawValuesSimpleDupCompression, c.dupFlag);
    LeveledRawValues rv(c.vals, 3);
    EXPECT_EQ(rv.type, 0);
    EXPECT_EQ(rv.complexVals.size(), c.vals.size());
    rv.compress();
    EXPECT_EQ(rv.type, c.expectedType);
    EXPECT_EQ(rv.doubleVals.size(), c.expectedDoubles);
    EXPECT_EQ(rv.ci, 3);
    if (c.expectedType == 0) {
      EXPECT_EQ(rv.complexVals.size(), c.vals.size());
      continue;
    }
    EXPECT_TRUE(rv.complexVals.empty());
    // Zero capacity shows that the memory was released; clear alone would leave it allocated.
    EXPECT_EQ(rv.complexVals.capacity(), 0u);
    const std::vector<double> slots = c.expectedType == 2 ? rv.unpack8dup64() : rv.doubleVals;
    ASSERT_EQ(slots.size(), c.vals.size());
    for (size_t i = 0; i < slots.size(); ++i)
      ASSERT_EQ(slots[i], c.vals[i].real()) << "slot " << i;
  }
}

TEST(LeveledRawValuesTest, PackedValuesFollowTheBlockLayout)
{
  FlagScope flag(orvaneInternalFlags().leveledRawValuesSimpleDupCompression, true);
  LeveledRawValues rv(asComplex(repeatingValues()), 0);
  rv.compress();
  ASSERT_EQ(rv.type, 2);
  // Packed value 8 b + i is slot value 512 b + 8 c + i for every c.
  for (int b = 0; b < 64; ++b)
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(rv.doubleVals[8 * b + i], 100.0 * b + i);
  // Packing must give back the large buffer as well: 512 doubles take 4096 bytes, where the 32768
  // before them took 262144.
  EXPECT_EQ(rv.doubleVals.capacity(), 512u);
}

// In each block, offset 0 of the first sequence is +0 and its 63 repeats are -0. The two compare
// equal, so the blocks still pack, and unpacking writes the first sequence 64 times: the -0 of
// slot 8 comes back as +0.
TEST(LeveledRawValuesTest, NegativeZeroMatchesZeroAndUnpacksToTheFirstSequence)
{
  std::vector<double> vals = repeatingValues();
  for (int k = 0; k < 32768; ++k)
    if (k % 8 == 0 && k % 512 == 0)
      vals[k] = 0.0; // slot 0 of every block's first sequence is +0
  for (int k = 0; k < 32768; ++k)
    if (k % 8 == 0 && k % 512 != 0)
      vals[k] = -0.0; // the repeats hold -0
  FlagScope flag(orvaneInternalFlags().leveledRawValuesSimpleDupCompression, true);
  LeveledRawValues rv(asComplex(vals), 1);
  rv.compress();
  ASSERT_EQ(rv.type, 2);
  const std::vector<double> slots = rv.unpack8dup64();
  // The sign bit is tested because == cannot tell -0 from +0.
  for (int k = 0; k < 32768; k += 8)
    ASSERT_FALSE(std::signbit(slots[k])) << "slot " << k;
}

TEST(LeveledRawValuesTest, ANaNNeverRepeats)
{
  std::vector<double> vals = repeatingValues();
  vals[5] = NAN_VALUE; // a NaN never equals its repeat
  for (int c = 1; c < 64; ++c)
    vals[5 + 8 * c] = NAN_VALUE;
  LeveledRawValues rv;
  rv.type = 1;
  rv.doubleVals = vals;
  rv.pack8dup64();
  // A failed match must leave the object as it was, in type and values, and raise no error.
  EXPECT_EQ(rv.type, 1);
  EXPECT_EQ(rv.doubleVals.size(), 32768u);
}

TEST(LeveledRawValuesTest, PackUnpackPackGivesTheSame512Values)
{
  LeveledRawValues rv;
  rv.type = 1;
  rv.doubleVals = repeatingValues();
  rv.pack8dup64();
  ASSERT_EQ(rv.type, 2);
  const std::vector<double> packed = rv.doubleVals;
  LeveledRawValues again;
  again.type = 1;
  again.doubleVals = rv.unpack8dup64();
  EXPECT_EQ(again.doubleVals, repeatingValues());
  again.pack8dup64();
  EXPECT_EQ(again.type, 2);
  EXPECT_EQ(again.doubleVals, packed);
}

TEST(LeveledRawValuesTest, UnpackRefusesAnObjectWithout512Values)
{
  LeveledRawValues rv;
  // The members can be set freely, so type and size may disagree. unpack8dup64 has to check the
  // size before it reads, as 100 values are fewer than the 64 * 8 it expands.
  rv.type = 2;
  rv.doubleVals.assign(100, 1.0);
  EXPECT_NE(errorOf<assert_error>([&] {
              rv.unpack8dup64();
            }).find("Assertion failed: doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE"),
            std::string::npos);
}

// ---------------------------------------------------------------- signature and equality

// Expected values computed independently of this code (the hash steps on 64-bit integers and
// IEEE bit patterns in Python).
TEST(LeveledRawValuesTest, SignaturesMatchAnIndependentComputation)
{
  struct Case
  {
    std::vector<double> vals;
    uint64_t expected;
  };
  // A signature is the bit pattern of a double held in an integer. That of the empty list is
  // 221.0, which is also what one hash step over 0.0 makes of 17.
  const Case cases[] = {
      {{}, 0x406ba00000000000ULL},
      {{1.0}, 0x43920a60446caeadULL},
      {{1.0, -2.5, 0.125}, 0x43a7729948970df8ULL},
      {{0.0, -0.0, 1e300, -1e-300}, 0x439259a2b1395e08ULL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LeveledRawValues::getSignature(c.vals), c.expected) << c.vals.size() << " values";
  EXPECT_EQ(LeveledRawValues::getSignature(std::vector<Cplx>{{1, 0.5}, {-2, 0}}), 0x4399d0fb91498681ULL);

  // The object: the stored values, then the chain index.
  LeveledRawValues real({{1, 0}, {-2.5, 0}, {0.125, 0}}, 3);
  // compress comes first because the signature covers the values in the form in which they are
  // stored, here doubles.
  real.compress();
  EXPECT_EQ(real.getSignature(), 0x439290bbc22fd457ULL);
  const LeveledRawValues complexObj({{1, 0.5}, {-2, 0}}, 2);
  EXPECT_EQ(complexObj.getSignature(), 0x438f57cf71e829a5ULL);
  LeveledRawValues empty({}, 4);
  empty.compress();
  EXPECT_EQ(empty.getSignature(), 0x4380929fba37eaedULL);
}

TEST(LeveledRawValuesTest, UpdateHashSteps)
{
  // 13 * 17 + bits(0.0) = 221, a double again.
  uint64_t h = 17;
  // One step takes 13 times the old hash plus the bits of the value, reduces the sum modulo P and
  // stores the result as the bits of a double. The bits of 0.0 are 0, so nothing is added here.
  LeveledRawValues::updateHash(h, 0.0);
  EXPECT_EQ(h, std::bit_cast<uint64_t>(221.0));
  // A sum that is a multiple of P gives 0.
  h = 0;
  LeveledRawValues::updateHash(h, std::bit_cast<double>(947242025410275799ULL));
  EXPECT_EQ(h, 0u);
}

TEST(LeveledRawValuesTest, ChainIndexAndKindChangeTheSignature)
{
  LeveledRawValues a({{1, 0}, {2, 0}}, 3);
  LeveledRawValues b({{1, 0}, {2, 0}}, 4);
  EXPECT_NE(a.getSignature(), b.getSignature());
  // Same up to the last step, which hashes the chain index.
  uint64_t h = LeveledRawValues::getSignature(a.complexVals);
  LeveledRawValues::updateHash(h, 3.0);
  EXPECT_EQ(a.getSignature(), h);
  const uint64_t complexSig = a.getSignature();
  a.compress();
  // Compression keeps the values but changes the signature, so signatures can be compared only
  // between objects in the same form.
  EXPECT_NE(a.getSignature(), complexSig);
}

TEST(LeveledRawValuesTest, EqualityTable)
{
  auto real = [](std::vector<double> v, int ci) {
    LeveledRawValues r(asComplex(v), ci);
    r.compress();
    return r;
  };
  struct Case
  {
    const char* name;
    LeveledRawValues a, b;
    bool expected;
  };
  // Values are compared as numbers and not as bits: 0.0 equals -0.0, and a NaN makes an object
  // unequal even to one built from the same list. The chain index and the length count as well.
  const Case cases[] = {
      {"sameRealValues", real({1, 2}, 3), real({1, 2}, 3), true},
      {"sameValuesOtherChainIndex", real({1, 2}, 3), real({1, 2}, 4), false},
      {"otherValue", real({1, 2}, 3), real({1, 2.5}, 3), false},
      {"otherLength", real({1, 2}, 3), real({1, 2, 0}, 3), false},
      {"zeroAndNegativeZero", real({0.0}, 3), real({-0.0}, 3), true},
      {"nanNeverEqual", real({NAN_VALUE}, 3), real({NAN_VALUE}, 3), false},
      {"bothEmpty", real({}, 3), real({}, 3), true},
      {"sameComplex", LeveledRawValues({{1, 2}}, 1), LeveledRawValues({{1, 2}}, 1), true},
      {"otherImaginary", LeveledRawValues({{1, 2}}, 1), LeveledRawValues({{1, 3}}, 1), false},
      {"emptyComplex", LeveledRawValues({}, 1), LeveledRawValues({}, 1), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.a.equals(c.b), c.expected) << c.name;
}

// ---------------------------------------------------------------- text

TEST(LeveledRawValuesTest, PrintWritesEveryValueAsComplexAtPrecision19)
{
  LeveledRawValues real({{1, 0}, {0.1, 0}}, 3);
  real.compress();
  std::ostringstream out;
  out << std::hex;
  real.print(out);
  EXPECT_EQ(out.str(), " CI=3 ((1,0), (0.1000000000000000056,0))");
  // print leaves the precision at 19 on the caller's stream, though it restores the flags.
  EXPECT_EQ(out.precision(), 19);
  EXPECT_TRUE(out.flags() & std::ios_base::hex); // the flags are restored

  std::ostringstream complexOut;
  LeveledRawValues({{1, -2}}, 12).print(complexOut);
  EXPECT_EQ(complexOut.str(), " CI=12 ((1,-2))");

  std::ostringstream emptyOut;
  LeveledRawValues({}, 0).print(emptyOut);
  EXPECT_EQ(emptyOut.str(), " CI=0 ()");
}

TEST(LeveledRawValuesTest, PrintOfAPackedObjectWritesEverySlot)
{
  LeveledRawValues rv;
  rv.type = 1;
  rv.doubleVals = repeatingValues();
  rv.pack8dup64();
  std::ostringstream out;
  rv.print(out);
  const std::string text = out.str();
  size_t count = 0;
  // Each slot is written with an imaginary part of 0, so this text appears once per slot. The
  // count must be that of the slots, not of the 512 stored values.
  for (size_t p = text.find(",0)"); p != std::string::npos; p = text.find(",0)", p + 1))
    ++count;
  EXPECT_EQ(count, 32768u);
  EXPECT_EQ(text.rfind(" CI=0 ((0,0), (1,0), ", 0), 0u);
}

TEST(LeveledRawValuesTest, DebugPrint)
{
  LeveledRawValues rv({{1, 0}, {2, 0}}, 5);
  rv.compress();
  std::ostringstream out;
  rv.debugPrint("T", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "T LeveledRawValues: ci=5 type=1 numVals=0 complex, 2 doubles.\ncomplexArray=[]\n"
                       "doubleArray=[1,2]\n");
  std::ostringstream none;
  rv.debugPrint("T", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());
}

// ---------------------------------------------------------------- saved form

TEST(LeveledRawValuesTest, SaveAndLoadKeepEveryKind)
{
  LeveledRawValues complexObj({{1, 2}, {-3, 0.5}}, 7);
  LeveledRawValues real({{1, 0}, {2, 0}}, -1);
  real.compress();
  LeveledRawValues packed;
  packed.type = 1;
  packed.doubleVals = repeatingValues();
  packed.ci = 2;
  packed.pack8dup64();
  for (const LeveledRawValues* rv : {&complexObj, &real, &packed}) {
    SCOPED_TRACE(rv->type);
    const std::string bytes = savedBytes(*rv);
    std::istringstream in(bytes);
    auto loaded = std::dynamic_pointer_cast<LeveledRawValues>(Saveable::loadWithoutContext(in));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->type, rv->type);
    EXPECT_EQ(loaded->ci, rv->ci);
    EXPECT_EQ(loaded->doubleVals, rv->doubleVals);
    EXPECT_EQ(loaded->complexVals, rv->complexVals);
    // Saving the loaded object must give the same bytes, so repeated saving and loading does not
    // change the form.
    EXPECT_EQ(savedBytes(*loaded), bytes);
  }
}

TEST(LeveledRawValuesTest, SavedBodyLayout)
{
  LeveledRawValues real({{1.5, 0}}, 9);
  real.compress();
  std::ostringstream body;
  real.saveImpl(body);
  std::ostringstream expected;
  // The body holds the type, the count, the values and the chain index, in this order. saveImpl
  // writes no header.
  BinIoUtils::writeInt32(expected, 1);
  BinIoUtils::writeInt32(expected, 1);
  BinIoUtils::writeDouble(expected, 1.5);
  BinIoUtils::writeInt32(expected, 9);
  EXPECT_EQ(body.str(), expected.str());
}

// Writes a header and a hand-made body of raw values.
std::string rawValuesBytes(int32_t type, int32_t count, int valueBytesPerEntry, bool truncate = false)
{
  std::ostringstream out;
  SaveableHeader("LeveledRawValues", -1).save(out);
  BinIoUtils::writeInt32(out, type);
  BinIoUtils::writeInt32(out, count);
  // At most 1000 entries are written, whatever the count claims. This keeps the input small for a
  // count of 100001 and makes a count of 5000 run out of data. With a count of -1 the loop writes
  // nothing.
  const int n = count > 1000 ? 1000 : count;
  for (int i = 0; i < n * valueBytesPerEntry / 8; ++i)
    BinIoUtils::writeDouble(out, 1.0);
  if (!truncate)
    BinIoUtils::writeInt32(out, 0);
  return out.str();
}

TEST(LeveledRawValuesTest, HostileBodiesFailWithClearErrors)
{
  struct Case
  {
    const char* name;
    std::string bytes;
    const char* messageStart;
  };
  // The count is checked against its range before the values run out: 100001 is one too many and
  // -1 too few. Packed values must number 512. The last case leaves out the chain index, so a body
  // that ends right after its values is refused as well.
  const Case cases[] = {
      {"countAbove100000", rawValuesBytes(1, 100001, 8), "The loaded value ("},
      {"negativeCount", rawValuesBytes(0, -1, 16), "The loaded value ("},
      {"type7", rawValuesBytes(7, 2, 8), "Unknown raw values type 7"},
      {"packedWith100Values", rawValuesBytes(2, 100, 8), "Packed raw values hold 100 values instead of 512"},
      {"truncatedValues", rawValuesBytes(1, 5000, 8), "Input stream is corrupt."},
      {"truncatedChainIndex", rawValuesBytes(0, 2, 16, true), "Input stream is corrupt."},
  };
  for (const Case& c : cases) {
    std::istringstream in(sealedForm(c.bytes)); // the content, sealed with its check value
    EXPECT_EQ(errorOf<std::runtime_error>([&] { Saveable::loadWithoutContext(in); }).rfind(c.messageStart, 0), 0u)
        << c.name;
  }
}

TEST(LeveledRawValuesTest, FailedLoadLeavesTheObjectUnchanged)
{
  LeveledRawValues rv({{1, 2}}, 3);
  const std::string bytes = rawValuesBytes(7, 2, 8);
  std::istringstream in(bytes);
  // load must read and check the body before it assigns to the members. If it filled them while
  // reading, the bad type or half-read values would stay behind after the throw.
  EXPECT_THROW(rv.load(in), std::runtime_error);
  EXPECT_EQ(rv.type, 0);
  EXPECT_EQ(rv.ci, 3);
  EXPECT_EQ(rv.complexVals, std::vector<Cplx>{Cplx(1, 2)});
}

TEST(LeveledRawValuesTest, IsACircuitObjectWithoutContext)
{
  const LeveledRawValues rv;
  EXPECT_EQ(rv.getContextId(), -1);
  EXPECT_EQ(rv.getClassNameImpl(), "LeveledRawValues");
  EXPECT_FALSE(rv.allowsStorage());
  EXPECT_EQ(rv.type, 0);
  EXPECT_EQ(rv.ci, 0);
}

} // namespace
} // namespace orvane::test
