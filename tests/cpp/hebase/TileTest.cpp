/*
 * Exercises ciphertext, plaintext and message tiles on a fake backend, so that chain indexes,
 * scales, rotations and error texts can be checked exactly. Typically a test builds a context with
 * makeFake, encrypts known slot values through an Encoder, runs tile operations and compares the
 * decrypted slots with plain vectors computed by the reference helpers below. The context also
 * records what reaches the backend: a log of rotation offsets, which is emptied whenever it is
 * taken, and counters of bootstraps and encryptions. Tests that read the log or a counter
 * therefore depend on the order of the calls before it. Expected chain indexes assume that a
 * complete multiplication lowers the index by one, while raw forms leave rescaling to the caller.
 */
#include "FakeBackend.h"
#include "common/ErrorText.h"
#include "hebase/CTileRotationCache.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/OrvaneTimer.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <sstream>

using namespace orvane;
using namespace orvane::test;

namespace {

std::vector<double> iota(int n, double start = 0)
{
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

/// Reference: slot i of the result holds slot i + k of the input (cyclically).
std::vector<double> rotated(const std::vector<double>& v, int k)
{
  const int n = static_cast<int>(v.size());
  std::vector<double> res(n);
  // The second modulo keeps the index within 0 .. n-1 for negative k. With n = 8, k = -9 and i =
  // 0, -9 % 8 is -1, and adding 8 gives slot 7.
  for (int i = 0; i < n; ++i)
    res[i] = v[((i + k) % n + n) % n];
  return res;
}

/// Reference: slot i holds the sum of slots i .. i+w-1 (cyclically).
std::vector<double> windowSums(const std::vector<double>& v, int w)
{
  const int n = static_cast<int>(v.size());
  std::vector<double> res(n, 0);
  // Adds term by term, without the doubling the tile methods use, so that it is an independent
  // check. With n = 16 and w = 5, slot 14 sums slots 14, 15, 0, 1 and 2.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < w; ++j)
      res[i] += v[(i + j) % n];
  return res;
}

void expectValues(const Encoder& enc, const CTile& c, const std::vector<double>& expected)
{
  const std::vector<double> actual = enc.decryptDecodeDouble(c);
  // A size mismatch leaves this helper at once, so the loop cannot index past a shorter vector. It
  // does not end the calling test, which carries on with its next statement.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-9) << "slot " << i;
}

// Returns a reference into the tile, so a write through it changes the tile's own ciphertext. The
// cast throws std::bad_cast if the implementation is not the fake one.
FakeCiphertext& fakeOf(CTile& c) { return dynamic_cast<FakeCiphertext&>(c.getImpl()); }

HeConfigRequirement bootstrappableRequirement()
{
  HeConfigRequirement req = fakeRequirement(16, 4); // min chain index for bootstrapping 1, target 4
  // Both flags must be in place before the context is built. The tests using this requirement
  // expect multiplications to bootstrap without any call to bootstrap().
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  return req;
}

} // namespace

// ------------------------------------------------------------------ rotation offsets

struct ModCase
{
  int a;
  // Remainder of a by 8 slots, carrying the sign of a. Zero means that no rotation is needed.
  int expected;
};

class TileMod : public ::testing::TestWithParam<ModCase>
{};

// The sign is kept, not folded into 0 .. 7: -9 gives -1 and not 7. Results thus lie strictly
// between -8 and 8, and multiples of 8 from either side give 0.
TEST_P(TileMod, ReducesIntoOpenIntervalKeepingSign) { EXPECT_EQ(Tile::mod(GetParam().a, 8), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, TileMod,
                         ::testing::Values(ModCase{9, 1}, ModCase{-9, -1}, ModCase{-3, -3}, ModCase{3, 3},
                                           ModCase{8, 0}, ModCase{16, 0}, ModCase{-8, 0}, ModCase{-16, 0},
                                           ModCase{0, 0}, ModCase{7, 7}, ModCase{-7, -7}, ModCase{-17, -1},
                                           ModCase{23, 7}));

class CTileRotate : public ::testing::TestWithParam<ModCase>
{};

// The context has 8 slots, so the reduction seen in TileMod applies unchanged to a real rotate
// call.
TEST_P(CTileRotate, BackendReceivesReducedOffsetOrNothing)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  const std::vector<double> vals = iota(8, 1);
  enc.encodeEncrypt(c, vals);
  // Drops anything logged so far, so that the next log holds the effect of the rotate call alone.
  he->takeRotationLog();
  c.rotate(GetParam().a);
  const std::vector<int> log = he->takeRotationLog();
  // An offset that reduces to zero must not reach the backend at all; a logged 0 would fail here.
  if (GetParam().expected == 0) {
    EXPECT_TRUE(log.empty());
  } else {
    EXPECT_EQ(log, std::vector<int>{GetParam().expected});
  }
  // The reference takes the unreduced offset and wraps it itself, so a wrong reduction in the tile
  // shows up in the values too.
  expectValues(enc, c, rotated(vals, GetParam().a));
}

INSTANTIATE_TEST_SUITE_P(Cases, CTileRotate,
                         ::testing::Values(ModCase{9, 1}, ModCase{-9, -1}, ModCase{-3, -3}, ModCase{8, 0},
                                           ModCase{-16, 0}, ModCase{0, 0}, ModCase{5, 5}));

TEST(CTile, CustomRotationsAreComposedFromAvailableSteps)
{
  HeConfigRequirement req = fakeRequirement(8, 2);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, 3};
  auto he = makeFake(req);
  Encoder enc(*he);
  CTile c(*he);
  const std::vector<double> vals = iota(8);
  enc.encodeEncrypt(c, vals);
  c.rotate(13); // reduced to 5, composed by the backend as 3 + 1 + 1
  // The log holds the offset the tile asked for, not the steps it is made of: a single 5 rather
  // than 3, 1, 1.
  EXPECT_EQ(he->takeRotationLog(), std::vector<int>{5});
  expectValues(enc, c, rotated(vals, 5));
}

// ------------------------------------------------------------------ chain-index equalising

TEST(CTile, EqualisingLowersACopyOfTheArgument)
{
  auto he = makeFake(fakeRequirement(32, 6));
  Encoder enc(*he);
  CTile target(*he), arg(*he);
  enc.encodeEncrypt(target, iota(32), 3);
  enc.encodeEncrypt(arg, iota(32, 100), 5);
  // The argument is at 5 and the target at 3, so a copy of the argument comes down to 3. Both the
  // index and the values of arg are checked afterwards, since lowering it in place would be
  // visible to its owner.
  target.add(arg);
  EXPECT_EQ(target.getChainIndex(), 3);
  EXPECT_EQ(arg.getChainIndex(), 5);
  expectValues(enc, arg, iota(32, 100));
  std::vector<double> expected(32);
  // Slot i holds i + (100 + i); slot 3, for example, gives 106.
  for (int i = 0; i < 32; ++i)
    expected[i] = 2 * i + 100;
  expectValues(enc, target, expected);
}

TEST(CTile, EqualisingLowersThisTile)
{
  auto he = makeFake(fakeRequirement(32, 6));
  Encoder enc(*he);
  CTile target(*he), arg(*he);
  enc.encodeEncrypt(target, iota(32), 5);
  enc.encodeEncrypt(arg, iota(32), 3);
  // Here the target is the higher one, and it is lowered in place from 5 to 3. No copy is needed
  // because its value is being replaced anyway.
  target.sub(arg);
  EXPECT_EQ(target.getChainIndex(), 3);
  EXPECT_EQ(arg.getChainIndex(), 3);
  expectValues(enc, target, std::vector<double>(32, 0.0));
  // The Tile dispatch (addTo on the argument) follows the same rules.
  CTile other(*he);
  enc.encodeEncrypt(other, iota(32), 6);
  target.addTile(other);
  EXPECT_EQ(other.getChainIndex(), 6);
  EXPECT_EQ(target.getChainIndex(), 3);
}

TEST(CTile, NoEqualisingWithoutTheTrait)
{
  auto he = makeFake(fakeRequirement(32, 6));
  // Switched off before the tiles are encrypted, so the add below meets operands at 5 and 3 with
  // no equalising in between.
  he->mutableTraits().setUsesChainIndices(false);
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, 1.0, 5);
  enc.encodeEncrypt(b, 1.0, 3);
  // The fake backend refuses operands of different chain indexes.
  EXPECT_THROW(a.add(b), std::logic_error);
  // The refused addition must not have lowered the target.
  EXPECT_EQ(a.getChainIndex(), 5);
}

TEST(CTile, PlaintextBelowIsReencodedAndAboveIsLoweredOnACopy)
{
  auto he = makeFake(fakeRequirement(32, 6));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, iota(32), 4);
  PTile low(*he), high(*he);
  enc.encode(low, 2.0, 2);
  enc.encode(high, 3.0, 6);
  // low is at 2 and c at 4. The plaintext is brought to the ciphertext's index, since lowering c
  // would spend levels for nothing; low itself keeps its 2.
  c.addPlain(low);
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(low.getChainIndex(), 2);
  // A copy of high comes down from 6 to 4, and the product then costs c one chain index, from 4 to
  // 3.
  c.multiplyPlain(high);
  EXPECT_EQ(high.getChainIndex(), 6);
  EXPECT_EQ(c.getChainIndex(), 3);
  // The addition comes before the product, so slot 5 gives (5 + 2) * 3 = 21.
  std::vector<double> expected(32);
  for (int i = 0; i < 32; ++i)
    expected[i] = (i + 2.0) * 3.0;
  expectValues(enc, c, expected);
  // The ciphertext is never lowered to meet a plaintext.
  PTile lower(*he);
  enc.encode(lower, 1.0, 1);
  c.subTile(lower);
  EXPECT_EQ(c.getChainIndex(), 3);
}

TEST(PTile, ReencodeUsesTheEncodersDefaultScale)
{
  auto he = makeFake(fakeRequirement(8, 4));
  Encoder enc(*he);
  enc.setDefaultScale(4.0);
  PTile p(*he);
  enc.encode(p, iota(8), 2);
  EXPECT_DOUBLE_EQ(p.getScale(), 4.0);
  PTile r(*he);
  // The scale of 4.0 was a setting of enc, and p does not pass it on: r comes out at 1.0. The
  // chain index can go up here, from 2 to 3, because the tile is a plaintext.
  p.reencode(r, 3);
  EXPECT_EQ(r.getChainIndex(), 3);
  EXPECT_DOUBLE_EQ(r.getScale(), 1.0);
  Encoder plain(*he);
  EXPECT_EQ(plain.decodeDouble(r), iota(8));
  // Index 9 lies above the 4 this context was built with, so it is refused.
  EXPECT_THROW(p.reencode(r, 9), std::invalid_argument);
}

// ------------------------------------------------------------------ automatic bootstrapping

TEST(CTile, MultiplyBootstrapsThisTileAndACopyOfTheOther)
{
  auto he = makeFake(bootstrappableRequirement());
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, 2.0, 1);
  enc.encodeEncrypt(b, 3.0, 1);
  a.multiply(b);
  // Both operands sit at the minimum of 1, so each needs its own bootstrap. The one for b runs on
  // a copy, which is why b still reports 1 below.
  EXPECT_EQ(he->numBootstraps.load(), 2);
  EXPECT_EQ(a.getChainIndex(), 3); // bootstrapped to 4, then one multiplication
  EXPECT_EQ(b.getChainIndex(), 1);
  expectValues(enc, a, std::vector<double>(16, 6.0));
}

TEST(CTile, OnlyTheMinimalChainIndexTriggersBootstrapping)
{
  auto he = makeFake(bootstrappableRequirement());
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, 2.0, 2);
  enc.encodeEncrypt(b, 3.0, 1);
  a.multiplyRaw(b); // b due: a copy is bootstrapped to 4 and lowered to a's 2
  EXPECT_EQ(he->numBootstraps.load(), 1);
  EXPECT_EQ(b.getChainIndex(), 1);
  // The raw product does not rescale, so a stays at 2, where a complete multiplication would have
  // ended at 1.
  EXPECT_EQ(a.getChainIndex(), 2);
  CTile low(*he);
  enc.encodeEncrypt(low, 1.0, 0);
  EXPECT_THROW(low.square(), std::invalid_argument); // below the minimum: no bootstrap, no level left
  EXPECT_EQ(he->numBootstraps.load(), 1);
  a.add(b); // additions never bootstrap
  EXPECT_EQ(he->numBootstraps.load(), 1);
}

struct ScalarBsCase
{
  const char* name;
  std::function<void(CTile&)> op;
  // Number of bootstraps when op runs on a tile at chain index 1, the minimum for bootstrapping.
  int expectedBootstraps;
};

class CTileScalarBootstrap : public ::testing::TestWithParam<ScalarBsCase>
{};

// Starting at the minimum makes the count a direct sign of cost: an operation that needs a chain
// index has to bootstrap first, and one that needs none leaves the counter at zero.
TEST_P(CTileScalarBootstrap, BootstrapsOnlyWhenTheProductConsumesAChainIndex)
{
  auto he = makeFake(bootstrappableRequirement());
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, 2.0, 1);
  GetParam().op(c);
  EXPECT_EQ(he->numBootstraps.load(), GetParam().expectedBootstraps);
}

// Whole-number factors are free in multiplyScalar, also when given as a double or as a complex
// number with zero imaginary part; 2.5 and the imaginary unit are not. The raw form makes no such
// exception, so even 3.0 bootstraps there.
INSTANTIATE_TEST_SUITE_P(
    Cases, CTileScalarBootstrap,
    ::testing::Values(ScalarBsCase{"integralDouble", [](CTile& c) { c.multiplyScalar(3.0); }, 0},
                      ScalarBsCase{"int", [](CTile& c) { c.multiplyScalar(3); }, 0},
                      ScalarBsCase{"fraction", [](CTile& c) { c.multiplyScalar(2.5); }, 1},
                      ScalarBsCase{"complexReal", [](CTile& c) { c.multiplyScalar(std::complex<double>(3, 0)); }, 0},
                      ScalarBsCase{"complex", [](CTile& c) { c.multiplyScalar(std::complex<double>(0, 1)); }, 1},
                      ScalarBsCase{"raw", [](CTile& c) { c.multiplyScalarRaw(3.0); }, 1},
                      ScalarBsCase{"rawComplex", [](CTile& c) { c.multiplyScalarRaw(std::complex<double>(1, 1)); }, 1},
                      ScalarBsCase{"square", [](CTile& c) { c.square(); }, 1},
                      ScalarBsCase{"squareRaw", [](CTile& c) { c.squareRaw(); }, 1},
                      ScalarBsCase{"addScalar", [](CTile& c) { c.addScalar(2.5); }, 0},
                      ScalarBsCase{"multiplyPlain",
                                   [](CTile& c) {
                                     // The operation receives only the tile, so the plaintext is
                                     // built from the tile's own context. It is encoded at 1,
                                     // level with c before the bootstrap, and only the ciphertext
                                     // adds to the count.
                                     PTile p(c.getHeContext());
                                     Encoder(c.getHeContext()).encode(p, 2.0, 1);
                                     c.multiplyPlain(p);
                                   },
                                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CTile, ExplicitBootstrap)
{
  auto he = makeFake(bootstrappableRequirement());
  Encoder enc(*he);
  CTile c(*he);
  // Index 0 is below the minimum at which multiplications bootstrap by themselves, yet the
  // explicit call still lifts the tile to 4.
  enc.encodeEncrypt(c, 5.0, 0);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  auto plain = makeFake();
  CTile d(*plain);
  // The tile is still empty, so the missing support is reported ahead of any complaint about its
  // contents.
  EXPECT_EQ(errorOf([&] { d.bootstrap(); }), "This HE context does not support bootstrap");
}

// ------------------------------------------------------------------ sums

struct InnerSumCase
{
  int rot1;
  // Exclusive upper bound for the offsets, which start at rot1 and double: 1 and 5 give 1, 2, 4,
  // while 2 and 8 stop after 4.
  int rot2;
  // Negates the offsets, so the sum runs over the preceding slots instead of the following ones.
  bool reverse;
  std::vector<int> expectedRotations;
};

class CTileInnerSum : public ::testing::TestWithParam<InnerSumCase>
{};

TEST_P(CTileInnerSum, RotationSequence)
{
  auto he = makeFake(fakeRequirement(16, 2));
  Encoder enc(*he);
  CTile c(*he);
  const std::vector<double> vals = iota(16, 1);
  enc.encodeEncrypt(c, vals);
  c.innerSum(GetParam().rot1, GetParam().rot2, GetParam().reverse);
  EXPECT_EQ(he->takeRotationLog(), GetParam().expectedRotations);
  // Reference: the sum of the rotated copies, doubling the offset.
  std::vector<double> expected = vals;
  for (int r : GetParam().expectedRotations) {
    // The whole rotated copy is taken before anything is added, since adding in place would read
    // slots that were already updated. For {3, 6, 12} the first pass gives v[i] + v[i+3], and the
    // second adds v[i+6] + v[i+9].
    const std::vector<double> rot = rotated(expected, r);
    for (size_t i = 0; i < expected.size(); ++i)
      expected[i] += rot[i];
  }
  expectValues(enc, c, expected);
}

// Equal bounds of 1 give no rotation and leave the tile as it is. The bound need not be a power of
// two times rot1, as 3 and 13 show.
INSTANTIATE_TEST_SUITE_P(Cases, CTileInnerSum,
                         ::testing::Values(InnerSumCase{1, 1, false, {}}, InnerSumCase{1, 5, false, {1, 2, 4}},
                                           InnerSumCase{1, 16, false, {1, 2, 4, 8}}, InnerSumCase{2, 8, true, {-2, -4}},
                                           InnerSumCase{3, 13, false, {3, 6, 12}}));

TEST(CTile, FullInnerSumLeavesTheTotalInEverySlot)
{
  auto he = makeFake(fakeRequirement(16, 2));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, iota(16, 1));
  c.innerSum();
  EXPECT_EQ(he->takeRotationLog(), (std::vector<int>{1, 2, 4, 8}));
  // 1 + 2 + ... + 16 = 136. Four doublings cover all 16 slots, so each slot holds the same total.
  expectValues(enc, c, std::vector<double>(16, 136.0));
  EXPECT_EQ(errorOf([&] { c.innerSum(0, 4, false); }), "Rotation offsets should be positive.");
  EXPECT_THROW(c.innerSum(1, -1, false), std::invalid_argument);
  // The timing section is entered, and left again also when the operation throws.
  EXPECT_EQ(OrvaneTimer::current.load(), &OrvaneTimer::top);
  std::ostringstream report;
  OrvaneTimer::printMeasuresSummary(report);
  EXPECT_NE(report.str().find("AbstractCiphertext::innerSum"), std::string::npos);
}

class CTileSumExpBySquaring : public ::testing::TestWithParam<int>
{};

TEST_P(CTileSumExpBySquaring, BothDirectionsSumWindows)
{
  const int n = GetParam();
  auto he = makeFake(fakeRequirement(16, 2));
  Encoder enc(*he);
  const std::vector<double> vals = iota(16, 1);
  CTile l(*he), r(*he);
  enc.encodeEncrypt(l, vals);
  enc.encodeEncrypt(r, vals);
  l.sumExpBySquaringLeftToRight(n);
  // Taken between the two calls to keep their rotations apart, as both tiles share one context.
  const std::vector<int> leftLog = he->takeRotationLog();
  r.sumExpBySquaringRightToLeft(n);
  const std::vector<int> rightLog = he->takeRotationLog();
  const std::vector<double> expected = windowSums(vals, n);
  expectValues(enc, l, expected);
  expectValues(enc, r, expected);
  // Both take three rotations for 5, by different routes. Left to right doubles the window 1, 2, 4
  // with offsets 1 and 2, then rotates by 1 to add the original tile. Right to left builds the
  // window of four the same way, then rotates the one-slot sum by 4 to place it behind that
  // window.
  if (n == 5) {
    EXPECT_EQ(leftLog, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(rightLog, (std::vector<int>{1, 2, 4}));
  }
  // A window of one slot is the tile itself, so neither method may rotate.
  if (n <= 1) {
    EXPECT_TRUE(leftLog.empty());
    EXPECT_TRUE(rightLog.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CTileSumExpBySquaring, ::testing::Values(1, 2, 3, 5, 6, 7, 11, 16));

// A window of no slot or fewer has no sum: refused, the tile unchanged and nothing rotated.
class CTileSumExpBySquaringRefused : public ::testing::TestWithParam<int>
{};

TEST_P(CTileSumExpBySquaringRefused, NonPositiveWindows)
{
  const int n = GetParam();
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, iota(8));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.sumExpBySquaringLeftToRight(n); }),
            "CTile.sum_exp_by_squaring_left_to_right: n must be positive, got " + std::to_string(n));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.sumExpBySquaringRightToLeft(n); }),
            "CTile.sum_exp_by_squaring_right_to_left: n must be positive, got " + std::to_string(n));
  // One look at the log covers both refused calls, because nothing has emptied it in between.
  EXPECT_TRUE(he->takeRotationLog().empty());
  expectValues(enc, c, iota(8));
}

// INT_MIN is included because its negation does not fit in an int.
INSTANTIATE_TEST_SUITE_P(Cases, CTileSumExpBySquaringRefused, ::testing::Values(0, -1, -3, INT_MIN));

// ------------------------------------------------------------------ other operations

TEST(CTile, ScaleChangeAndImaginaryParts)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, iota(8));
  // The ciphertext keeps its contents and only the scale is divided, from 1 to 0.5, so the decoded
  // values double.
  c.multiplyByChangingScale(2);
  EXPECT_DOUBLE_EQ(c.getScale(), 0.5);
  expectValues(enc, c, {0, 2, 4, 6, 8, 10, 12, 14});
  CTile z(*he);
  const std::vector<std::complex<double>> cvals{{1, 2}, {3, -4}, {0, 1}, {5, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
  enc.encodeEncrypt(z, cvals);
  // Works on a copy, as z is needed unchanged for the conjugate below.
  CTile i = z;
  i.multiplyImaginaryUnit();
  const auto iv = enc.decryptDecodeComplex(i);
  for (size_t k = 0; k < cvals.size(); ++k)
    EXPECT_NEAR(std::abs(iv[k] - cvals[k] * std::complex<double>(0, 1)), 0, 1e-12);
  CTile conj = z.getConjugate();
  // Slot 1 is 3 - 4i, so its conjugate has imaginary part +4.
  EXPECT_NEAR(enc.decryptDecodeComplex(conj)[1].imag(), 4, 1e-12);
  EXPECT_NEAR(enc.decryptDecodeComplex(z)[1].imag(), -4, 1e-12); // getConjugate leaves this tile
  z.nullifyImaginaryPart();
  const auto zv = enc.decryptDecodeComplex(z);
  for (size_t k = 0; k < cvals.size(); ++k)
    EXPECT_NEAR(std::abs(zv[k] - std::complex<double>(cvals[k].real(), 0)), 0, 1e-12);
}

TEST(CTile, ComplexOperationsNeedTheTrait)
{
  auto he = makeFake();
  // The trait affects the tile's checks and not the fake's encryption: the complex values below
  // are still stored, which lets the test see what the tile leaves alone.
  he->mutableTraits().setSupportsComplexNumbers(false);
  Encoder enc(*he);
  CTile c(*he);
  const std::vector<std::complex<double>> cvals(8, {1, 1});
  enc.encodeEncrypt(c, cvals);
  const char* msg = "HeContext does not support operations with complex numbers.";
  EXPECT_EQ(errorOf([&] { c.multiplyImaginaryUnit(); }), msg);
  EXPECT_EQ(errorOf([&] { c.addScalar(std::complex<double>(1, 1)); }), msg);
  EXPECT_EQ(errorOf([&] { c.multiplyScalarRaw(std::complex<double>(1, 1)); }), msg);
  c.addScalar(std::complex<double>(2, 0)); // a real value takes the double path
  c.nullifyImaginaryPart();                // nothing to do without complex numbers
  // The imaginary part is still 1, so nullifyImaginaryPart did not touch the slots; the real part
  // is 1 + 2 = 3.
  EXPECT_NEAR(enc.decryptDecodeComplex(c)[0].imag(), 1, 1e-12);
  EXPECT_NEAR(enc.decryptDecodeComplex(c)[0].real(), 3, 1e-12);
}

TEST(CTile, ProductsAndTileDispatch)
{
  auto he = makeFake(fakeRequirement(8, 4));
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, iota(8, 1));
  enc.encodeEncrypt(b, 2.0);
  const CTile prod = a.getMultiply(b);
  EXPECT_EQ(prod.getChainIndex(), 3);
  EXPECT_EQ(a.getChainIndex(), 4);
  expectValues(enc, prod, {2, 4, 6, 8, 10, 12, 14, 16});
  PTile p(*he);
  enc.encode(p, 10.0);
  a.addTile(p);
  a.subTile(b);
  // Slots 1 .. 8 became 11 .. 18 and then 9 .. 16, and this product makes them 90 .. 160. As a raw
  // form it needs the explicit rescale that follows.
  a.multiplyTileRaw(p);
  a.rescale();
  expectValues(enc, a, {90, 100, 110, 120, 130, 140, 150, 160});
  a.negate();
  a.multiplyTile(b);
  expectValues(enc, a, {-180, -200, -220, -240, -260, -280, -300, -320});
  MTile m(*he);
  // Dispatch reaches the message tile, which has no arithmetic and refuses.
  EXPECT_EQ(errorOf([&] { a.addTile(m); }), "not implemented");
}

TEST(CTile, ClearLastNSlots)
{
  auto he = makeFake(fakeRequirement(8, 4));
  Encoder enc(*he);
  for (int n : {0, 3, 8}) {
    CTile c(*he);
    enc.encodeEncrypt(c, iota(8, 1));
    c.clearLastNSlots(n);
    std::vector<double> expected = iota(8, 1);
    // With n = 0 the range is empty, and with n = 8 it is the whole vector.
    std::fill(expected.end() - n, expected.end(), 0.0);
    expectValues(enc, c, expected);
    // Clearing costs one chain index, but clearing nothing is free and leaves the tile at 4.
    EXPECT_EQ(c.getChainIndex(), n == 0 ? 4 : 3);
  }
  CTile c(*he);
  enc.encodeEncrypt(c, iota(8, 1));
  EXPECT_EQ(errorOf([&] { c.clearLastNSlots(-1); }),
            "The number of slots to clear must be in the range [0, 8], while the given number is -1");
  EXPECT_THROW(c.clearLastNSlots(9), std::invalid_argument);
  // Neither refused count, one below and one above the range, may have spent a chain index.
  EXPECT_EQ(c.getChainIndex(), 4);
}

TEST(CTile, AssertCorrectScale)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, 1.0);
  EXPECT_NO_THROW(c.assertCorrectScale("same"));
  // The offset is tiny but larger than the spacing of doubles near 1.0, so the stored scale really
  // differs.
  c.setScale(1.0 + 1e-15);
  testing::internal::CaptureStdout();
  c.assertCorrectScale("close");
  const std::string warning = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(warning.rfind("WARNING: close, wrong scale: actual=", 0), 0u);
  EXPECT_DOUBLE_EQ(c.getScale(), 1.0); // fixed to the context's accurate scale
  // A difference of 0.5 is far beyond both tolerances, so it is an error and the scale is not
  // corrected. The epsilon prints as zero because six decimals cannot show it.
  EXPECT_EQ(errorOf([&] { c.assertCorrectScale("far", 1e-20, 1e-10, true, 1.5); }),
            "ERROR: far, wrong scale: actual=1.000000 expected=1.500000 diff=0.500000 epsilon=0.000000");
  EXPECT_DOUBLE_EQ(c.getScale(), 1.0);
  testing::internal::CaptureStdout();
  // The difference of 1e-12 lies between 1e-20 and 1e-10: too large to ignore, small enough to
  // warn and adopt the expected scale.
  c.assertCorrectScale("fix", 1e-20, 1e-10, true, 1.0 + 1e-12);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING: fix"), std::string::npos);
  EXPECT_DOUBLE_EQ(c.getScale(), 1.0 + 1e-12);
}

TEST(CTile, CopiesAreDeepAndMovesTransfer)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile a(*he);
  EXPECT_TRUE(a.isEmpty());
  enc.encodeEncrypt(a, iota(8));
  EXPECT_FALSE(a.isEmpty());
  CTile b = a;
  b.addScalar(1);
  expectValues(enc, a, iota(8));
  // cloneRaw hands over ownership, so the pointer is wrapped at once.
  std::unique_ptr<CTile> raw(a.cloneRaw());
  std::shared_ptr<Tile> shared = a.cloneShared();
  EXPECT_NE(&raw->getImpl(), &a.getImpl());
  CTile moved = std::move(b);
  // A moved-from tile has no implementation left, so only the pointer is inspected here.
  EXPECT_EQ(b.getImplPtr(), nullptr);
  expectValues(enc, moved, iota(8, 1));
  b = a; // a moved-from tile may be assigned to
  expectValues(enc, b, iota(8));
  EXPECT_EQ(a.getSize(), 2);
}

TEST(CTile, TransparentResultsAreReRandomisedKeepingTheirValue)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, iota(8, 1));
  PTile zero(*he);
  enc.encode(zero, 0.0);
  // Read after c is encrypted, so the difference below counts only what the multiplication
  // triggers.
  const int before = he->numEncryptions.load();
  // A product with zero carries no trace of the key, which makes it transparent. The tile replaces
  // it with a new encryption, hence exactly one more on the counter.
  c.multiplyPlain(zero);
  EXPECT_FALSE(fakeOf(c).transparent);
  EXPECT_EQ(he->numEncryptions.load(), before + 1);
  expectValues(enc, c, std::vector<double>(8, 0.0));
}

TEST(CTile, SavingATransparentTileKeepsItsValue)
{
  auto he = makeFake(fakeRequirement(8, 4));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, iota(8, 1), 3);
  // The contents stay as they are while the scale doubles, so the slots now decode to half: 1 .. 8
  // becomes 0.5 .. 4.
  c.setScale(2.0);
  fakeOf(c).transparent = true; // as a backend would mark a ciphertext without key part
  std::stringstream ss;
  c.save(ss);
  // Saving replaces the ciphertext in memory too, not just the bytes written, and must keep its
  // chain index and scale.
  EXPECT_FALSE(fakeOf(c).transparent);
  EXPECT_EQ(c.getChainIndex(), 3);
  EXPECT_DOUBLE_EQ(c.getScale(), 2.0);
  const std::vector<double> expected{0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4};
  expectValues(enc, c, expected);
  CTile loaded(*he);
  loaded.load(ss);
  EXPECT_FALSE(fakeOf(loaded).transparent);
  expectValues(enc, loaded, expected);
}

// ------------------------------------------------------------------ rotation cache

TEST(CTileRotationCache, BuildsFromPowersOfTwoAndReusesResults)
{
  auto he = makeFake();
  Encoder enc(*he);
  CTile c(*he);
  const std::vector<double> vals = iota(8, 1);
  enc.encodeEncrypt(c, vals);
  CTileRotationCache cache(c);
  CTile res(*he);
  cache.rotate(res, 7);
  // 7 is reached as 1, then 1 + 2, then 3 + 4, and the results on the way are kept. That is why
  // offset 3 needs no rotation afterwards.
  EXPECT_EQ(he->takeRotationLog(), (std::vector<int>{1, 2, 4}));
  expectValues(enc, res, rotated(vals, 7));
  cache.rotate(res, 3);
  EXPECT_TRUE(he->takeRotationLog().empty());
  expectValues(enc, res, rotated(vals, 3));
  cache.rotate(res, 5);
  // 5 is 1 + 4: the result for 1 is already cached, so a single rotation by 4 remains.
  EXPECT_EQ(he->takeRotationLog(), std::vector<int>{4});
  expectValues(enc, res, rotated(vals, 5));
  // Multiples of 8 need no rotation, and -1 is the same as 7 on 8 slots, which is cached.
  for (int offset : {0, 8, 16, -8, -1}) {
    cache.rotate(res, offset);
    EXPECT_TRUE(he->takeRotationLog().empty()) << offset;
    expectValues(enc, res, rotated(vals, offset));
  }
}

// ------------------------------------------------------------------ plaintext and message tiles

TEST(PTile, RotationByAMultipleOfTheSlotCountReachesNoBackend)
{
  auto he = makeFake();
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, iota(8));
  // The offset is reduced first, so a multiple of the 8 slots returns before reaching the part
  // that is not implemented. Offset 1 gets that far and throws.
  EXPECT_NO_THROW(p.rotate(8));
  EXPECT_NO_THROW(p.rotate(-16));
  EXPECT_EQ(errorOf([&] { p.rotate(1); }), "not implemented yet.");
  EXPECT_EQ(errorOf([&] { p.multiplyPlain(p); }), "not implemented yet.");
  EXPECT_FALSE(p.isAllZeroes());
  PTile copy = p;
  copy.reduceChainIndex();
  EXPECT_EQ(copy.getChainIndex(), 1);
  EXPECT_EQ(p.getChainIndex(), 2);
}

TEST(MTile, RefusesEverythingButValues)
{
  auto he = makeFake();
  MTile m(*he);
  EXPECT_EQ(m.slotCount(), 0);
  m.set({{1, 0}, {2, 0}, {3, 0}});
  EXPECT_EQ(m.slotCount(), 3);
  EXPECT_EQ(m.getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_NO_THROW(m.toDevice(DEVICE_GPU, 0));
  EXPECT_EQ(m.getClassNameImpl(), "MTile");
  EXPECT_EQ(errorOf([&] { m.getChainIndex(); }), "not implemented");
  EXPECT_EQ(errorOf([&] { m.cloneShared(); }), "not implemented");
  EXPECT_EQ(errorOf([&] { m.rotate(1); }), "not implemented");
  std::ostringstream out;
  EXPECT_EQ(errorOf([&] { m.save(out); }), "not implemented");
  try {
    // Nine values exceed the 8 slots of this context.
    m.set(std::vector<std::complex<double>>(9));
    // Reached only if the oversized set was accepted.
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failed: vals.size() <= he.slotCount()"), std::string::npos);
  }
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, m);
  // The refused set left the three earlier values in place, and encoding pads them with zeros up
  // to 8 slots.
  EXPECT_EQ(enc.decodeDouble(p), (std::vector<double>{1, 2, 3, 0, 0, 0, 0, 0}));
}
