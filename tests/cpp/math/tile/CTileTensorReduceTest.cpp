// Sums and products over the dimensions of CTileTensor: tile sums in order, in-tile sums and
// their unknown marks, the product tree and its depth, duplication, multiply-and-sum against a
// matrix product, and failures inside the loops.
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace orvane::ctt_reduce_test {

using test::algBroadcast;
using test::algDecrypt;
using test::algEncode;
using test::algEncrypt;
using test::algExpectTensor;
using test::algShape;
using test::algShapeDup;
using test::algSumOver;
using test::algTileSlots;
using test::countingTensor;
using test::errorOf;
using test::shapeErrorText;
using test::tileEmpty;
using test::tileMockup;

// Returns a mockup context whose rotations are composed of the given steps only, counting on
// (a rotation the steps cannot compose fails as a missing key does).
std::shared_ptr<TrackingContext> mockupWithRotations(const std::vector<int>& steps, int slots = 16)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 10, 40, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = steps;
  auto he = std::dynamic_pointer_cast<TrackingContext>(HeContext::create("Mockup_Mockup", req));
  he->startOperationCountTrack();
  return he;
}

// Returns the matrix product of a [m, k, 1] and b [1, k, n] as [m, 1, n].
DoubleTensor matmul(const DoubleTensor& a, const DoubleTensor& b)
{
  return algSumOver(algBroadcast(a, b, [](double u, double v) { return u * v; }), 1);
}

// ---------------------------------------------------------------- sums

TEST(CTileTensorReduceTest, SumsOverDimensions)
{
  auto he = tileMockup(32);
  struct Case
  {
    const char* name;
    TTShape shape;
    std::vector<int> sizes;
    int dim;
    std::string shapeAfter;
  };
  const std::vector<Case> cases = {
      // The first dimension of tile size above 1 wraps inside the tile: fully duplicated.
      {"first dim", algShape({4, 8}, {4, 8}), {4, 8}, 0, "[*/4, 8/8]"},
      // Another dimension: the sum at index 0, partial sums elsewhere.
      {"second dim, 5 of 8", algShape({4, 5}, {4, 8}), {4, 5}, 1, "[4/4, 1?/8]"},
      {"over tiles then in tiles", algShape({10, 4}, {8, 4}), {10, 4}, 0, "[*/8, 4/4]"},
      {"interleaved",
       [] {
         TTShape s;
         s.addDim(test::interleavedDim(10, 4, 3));
         s.addDim(TTDim(3, 8));
         return s;
       }(),
       {10, 3},
       0,
       "[*~/4, 3/8]"},
      {"tile size 1", algShape({3, 32}, {1, 32}), {3, 32}, 0, "[1, 32/32]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor a = countingTensor(c.sizes);
    const CTileTensor t = algEncrypt(*he, c.shape, a);
    const CTileTensor s = t.getSumOverDim(c.dim);
    EXPECT_EQ(s.getShape().toString(), c.shapeAfter);
    algExpectTensor(s, algSumOver(a, c.dim));
    algExpectTensor(t, a); // the source is unchanged
  }
}

TEST(CTileTensorReduceTest, TileSumsSetTheUsedSlotsOfOneTile)
{
  auto he = tileMockup();
  // Basic: three tiles holding 4, 4 and 2 values; tiles added in order 0, 1, 2.
  const DoubleTensor a = countingTensor({10, 4});
  const CTileTensor basic = algEncrypt(*he, algShape({10, 4}, {4, 4}), a);
  const CTileTensor summed = basic.getSumTilesOverDim(0);
  EXPECT_EQ(summed.getShape().getOriginalSizes(), (std::vector<int>{4, 4}));
  std::vector<double> expected(16, 0.0);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 16; ++i)
      expected[i] += algTileSlots(basic, k)[i];
  EXPECT_EQ(algTileSlots(summed, 0), expected);

  // Interleaved with 3 tiles: ceil(10 / 3) = 4 used slots per tile.
  TTShape inter;
  inter.addDim(test::interleavedDim(10, 4, 3));
  inter.addDim(TTDim(4, 4));
  const CTileTensor it = algEncrypt(*he, inter, a);
  EXPECT_EQ(it.getSumTilesOverDim(0).getShape().getOriginalSizes(), (std::vector<int>{4, 4}));

  // External size 1: nothing to add.
  const CTileTensor one = algEncrypt(*he, algShape({3, 4}, {4, 4}), countingTensor({3, 4}));
  EXPECT_EQ(one.getSumTilesOverDim(0).getShape(), one.getShape());
}

TEST(CTileTensorReduceTest, InTileSumRotationCounts)
{
  auto he = tileEmpty(32);
  struct Case
  {
    const char* name;
    TTShape shape;
    int dim;
    int64_t rotations; // per tile
  };
  const std::vector<Case> cases = {
      {"5 of 8 rounds up to 8", algShape({4, 5}, {4, 8}), 1, 3},
      {"first dim: whole tile", algShape({3, 8}, {4, 8}), 0, 2},
      {"size 1, not first", algShape({4, 1}, {4, 8}), 1, 0},
      {"tile size 1", algShape({4, 1, 8}, {4, 1, 8}), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor t = algEncrypt(*he, c.shape, 1.0);
    const TTShape before = t.getShape();
    he->startOperationCountTrack();
    t.sumInTilesOverDim(c.dim);
    he->stopOperationCountTrack();
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), c.rotations * t.getNumUsedTiles());
    if (c.rotations == 0) {
      EXPECT_EQ(t.getShape(), before);
    }
  }
}

TEST(CTileTensorReduceTest, SumRefusals)
{
  auto he = tileMockup();
  CTileTensor twoTiles = algEncrypt(*he, algShape({8, 4}, {4, 4}), countingTensor({8, 4}));
  EXPECT_EQ(shapeErrorText([&] { twoTiles.sumInTilesOverDim(0); }),
            "Dimension has external size larger than one. Sum over tiles first.");
  EXPECT_EQ(shapeErrorText([&] { twoTiles.sumOverDim(2); }), "Dimension 2 does not exist for this shape");

  CTileTensor unknown(twoTiles);
  unknown.addScalar(1, false);
  CTileTensor unknownRows = algEncrypt(*he, algShape({6, 4}, {4, 4}), countingTensor({6, 4}));
  unknownRows.addScalar(1, false);
  const CTileTensor dup = algEncrypt(*he, algShapeDup({1, 4}, {4, 4}, {0}), countingTensor({1, 4}));
  CTileTensor oneRowUnknown = algEncrypt(*he, algShape({1, 4}, {4, 4}), countingTensor({1, 4}));
  oneRowUnknown.addScalar(1, false);
  struct Case
  {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown", [&] { CTileTensor(unknownRows).sumOverDim(0); },
       "Operation sumOverDim is not applicable to a dimension with unknown values in unused slots" +
           test::UNKNOWN_SLOTS_HINT},
      {"duplicated", [&] { CTileTensor(dup).sumOverDim(0); },
       "Operation sumOverDim is not applicable to fully duplicated dimension"},
      {"tiles of unknown", [&] { CTileTensor(unknownRows).sumTilesOverDim(0); },
       "Operation sumTilesOverDim is not applicable to a dimension with unknown values in unused slots" +
           test::UNKNOWN_SLOTS_HINT},
      // The refusal names the operation.
      {"duplicate of unknown", [&] { CTileTensor(oneRowUnknown).duplicateOverDim(0); },
       "Operation duplicateOverDim is not applicable to a dimension with unknown values in unused slots" +
           test::UNKNOWN_SLOTS_HINT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shapeErrorText(c.run), c.message) << c.name;
  algExpectTensor(twoTiles, countingTensor({8, 4}));
}

// ---------------------------------------------------------------- products

TEST(CTileTensorReduceTest, ProductTreeOverFiveTilesTakesThreeLevels)
{
  auto he = tileMockup(16, 10);
  DoubleTensor a = countingTensor({5, 16});
  a.multiplyScalar(0.1);
  CTileTensor t = algEncrypt(*he, algShape({5, 16}, {1, 16}), a);
  const int ci = t.getChainIndex();
  t.multiplyOverDim(0);
  EXPECT_EQ(t.getChainIndex(), ci - 3);
  EXPECT_EQ(t.getShape().getOriginalSizes(), (std::vector<int>{1, 16}));
  const std::vector<double> v = a.getFlattened();
  std::vector<double> expected(16, 1.0);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 16; ++c)
      expected[c] *= v[r + 5 * c];
  DoubleTensor e({1, 16});
  e.init(expected);
  algExpectTensor(t, e, 1e-9);

  // On the empty context: four products per position, three levels.
  auto empty = tileEmpty(16, 10);
  CTileTensor counted = algEncrypt(*empty, algShape({5, 2, 16}, {1, 1, 16}), 1.0, 6);
  empty->startOperationCountTrack();
  counted.multiplyTilesOverDim(0);
  empty->stopOperationCountTrack();
  EXPECT_EQ(empty->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 8);
  EXPECT_EQ(counted.getChainIndex(), 3);
  EXPECT_EQ(counted.getTilesExtents(), (std::vector<int>{1, 2, 1}));
}

TEST(CTileTensorReduceTest, ProductRefusals)
{
  auto he = tileMockup();
  CTileTensor wide = algEncrypt(*he, algShape({4, 8}, {2, 8}), countingTensor({4, 8}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { wide.multiplyOverDim(0); }),
            "CTileTensor.multiply_over_dim: dim to multiply over must be of width 1");

  // A partly used last tile: its zeros would enter the product where the result declares
  // used slots. Refused, for basic and interleaved tiling alike.
  CTileTensor partial = algEncrypt(*he, algShape({10, 4}, {4, 4}), countingTensor({10, 4}));
  TTShape inter;
  inter.addDim(test::interleavedDim(10, 4, 3));
  inter.addDim(TTDim(4, 4));
  CTileTensor interleaved = algEncrypt(*he, inter, countingTensor({10, 4}));
  for (CTileTensor* t : {&partial, &interleaved}) {
    const TTShape before = t->getShape();
    EXPECT_EQ(shapeErrorText([&] { t->multiplyTilesOverDim(0); }),
              "The dimension has unused slots, which would enter the product as zeros");
    EXPECT_EQ(t->getShape(), before);
  }
  algExpectTensor(partial, countingTensor({10, 4}));

  // Full tiles of tile size 4: element i of the result is a[i] a[i + 4].
  const DoubleTensor a = countingTensor({8, 4});
  CTileTensor full = algEncrypt(*he, algShape({8, 4}, {4, 4}), a);
  full.multiplyTilesOverDim(0);
  const std::vector<double> v = a.getFlattened();
  std::vector<double> expected(16);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      expected[r + 4 * c] = v[r + 8 * c] * v[r + 4 + 8 * c];
  DoubleTensor e({4, 4});
  e.init(expected);
  algExpectTensor(full, e);
}

TEST(CTileTensorReduceTest, AFailingProductLeavesTheTensorUnchanged)
{
  auto he = tileMockup(16, 4);
  const DoubleTensor a = countingTensor({4, 16});
  // At chain index 1 the second level of the tree has no chain index left.
  CTileTensor t = algEncrypt(*he, algShape({4, 16}, {1, 16}), a, 1);
  const TTShape before = t.getShape();
  EXPECT_THROW(t.multiplyOverDim(0), std::exception);
  EXPECT_EQ(t.getShape(), before);
  EXPECT_EQ(t.getChainIndex(), 1);
  algExpectTensor(t, a);
}

// ---------------------------------------------------------------- duplication

TEST(CTileTensorReduceTest, Duplication)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({2, 1});
  // Dimension 1 is not the first of tile size above 1: the rotations still only read zeros.
  const CTileTensor t = algEncrypt(*he, algShape({2, 1}, {2, 8}), a);
  const CTileTensor d = t.getDuplicateOverDim(1);
  EXPECT_EQ(d.getShape().toString(), "[2/2, */8]");
  algExpectTensor(d, a); // the integrity check reads every duplicate
  for (double v : algTileSlots(d, 0))
    EXPECT_TRUE(v == 1 || v == 2);

  const CTileTensor first = algEncrypt(*he, algShape({1, 2}, {8, 2}), countingTensor({1, 2}));
  algExpectTensor(first.getDuplicateOverDim(0), countingTensor({1, 2}));

  CTileTensor two = algEncrypt(*he, algShape({2, 8}, {2, 8}), countingTensor({2, 8}));
  EXPECT_EQ(shapeErrorText([&] { two.duplicateOverDim(0); }),
            "Duplicate operator not allowed with original size larger than one");
  // Tile size 1, or already fully duplicated: nothing changes.
  auto empty = tileEmpty();
  CTileTensor trivial = algEncrypt(*empty, algShape({1, 16}, {1, 16}), 1.0);
  CTileTensor already = algEncrypt(*empty, algShapeDup({1, 16}, {16, 1}, {0}), 1.0);
  empty->startOperationCountTrack();
  trivial.duplicateOverDim(0);
  already.duplicateOverDim(0);
  empty->stopOperationCountTrack();
  EXPECT_EQ(empty->getRunStats()->getOperationCount(RunStats::ROTATE), 0);
}

// ---------------------------------------------------------------- multiply and sum

TEST(CTileTensorReduceTest, MultiplyAndSumIsAMatrixProduct)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({4, 6, 1});
  const DoubleTensor b = countingTensor({1, 6, 3}, -4);
  const CTileTensor ma = algEncrypt(*he, algShapeDup({4, 6, 1}, {4, 2, 2}, {2}), a);
  const CTileTensor mb = algEncrypt(*he, algShapeDup({1, 6, 3}, {4, 2, 2}, {0}), b);
  const DoubleTensor expected = matmul(a, b);

  const CTileTensor prod = ma.getMultiplyAndSum(mb, 1);
  EXPECT_EQ(prod.getShape().toString(), "[4/4, 1?/2, 3/2]");
  EXPECT_EQ(prod.getChainIndex(), ma.getChainIndex() - 1);
  algExpectTensor(prod, expected);
  algExpectTensor(mb.getMatrixMultiplication(ma, 1), expected);
  CTileTensor to(mb);
  ma.multiplyAndSumTo(to, 1);
  algExpectTensor(to, expected);

  const PTileTensor pb = algEncode(*he, algShapeDup({1, 6, 3}, {4, 2, 2}, {0}), b);
  algExpectTensor(ma.getMultiplyPlainAndSum(pb, 1), expected);
  algExpectTensor(pb.getMultiplyAndSum(ma, 1), expected);
  algExpectTensor(ma.getMatrixMultiplication(pb, 1), expected);
  CTileTensor plainTo(ma);
  pb.multiplyAndSumTo(plainTo, 1);
  algExpectTensor(plainTo, expected);
  algExpectTensor(ma, a);
}

// The returning forms read this tensor's tiles in place: beside their result they hold at most
// one copy of a source tile per thread, where a copy of the whole tensor made first held all of
// them at the source's level (measured in one-prime polynomials, as the engine's buffers hold).
TEST(CTileTensorReduceTest, ReturningFormsHoldNoCopyOfTheWholeTensor)
{
  auto he = tileMockup(16, 10);
  const auto& tracking = dynamic_cast<const TrackingContext&>(*he);
  const DoubleTensor a = countingTensor({4, 128, 1});
  const DoubleTensor b = countingTensor({1, 128, 1}, -4);
  CTileTensor ma = algEncrypt(*he, algShapeDup({4, 128, 1}, {4, 2, 2}, {2}), a);
  const CTileTensor mb = algEncrypt(*he, algShapeDup({1, 128, 1}, {4, 2, 2}, {0}), b);
  ma.setChainIndex(8);
  const int64_t sourceLevels = int64_t{64} * 2 * (ma.getChainIndex() + 1);
  // Returns the one-prime polynomials that f added at its peak to those alive before it.
  const auto peakAdded = [&](const std::function<void()>& f) {
    tracking.resetPeakLiveCiphertexts();
    const int64_t before = tracking.getPeakLiveLevels(0);
    f();
    return tracking.getPeakLiveLevels(0) - before;
  };
  struct Case
  {
    const char* name;
    std::function<CTileTensor()> returning;
    std::function<CTileTensor()> copyFirst;
    DoubleTensor expected;
  };
  const std::vector<Case> cases{
      {"getMultiplyAndSum", [&] { return ma.getMultiplyAndSum(mb, 1); },
       [&] {
         CTileTensor c(ma);
         c.multiplyAndSum(mb, 1);
         return c;
       },
       matmul(a, b)},
      {"getSetChainIndex", [&] { return ma.getSetChainIndex(2); },
       [&] {
         CTileTensor c(ma);
         c.setChainIndex(2);
         return c;
       },
       a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor viaCopy(*he);
    const int64_t copyFirst = peakAdded([&] { viaCopy = c.copyFirst(); });
    CTileTensor returned(*he);
    const int64_t returning = peakAdded([&] { returned = c.returning(); });
    EXPECT_LE(returning + sourceLevels / 2, copyFirst);
    EXPECT_EQ(returned.getChainIndex(), viaCopy.getChainIndex());
    EXPECT_EQ(returned.getShape().toString(), viaCopy.getShape().toString());
    algExpectTensor(returned, c.expected);
  }
  algExpectTensor(ma, a);
}

TEST(CTileTensorReduceTest, MultiplyPlainAndSumDoesNotRelinearize)
{
  auto he = tileEmpty(16, 6);
  const TTShape sa = algShapeDup({4, 6, 1}, {4, 2, 2}, {2});
  const TTShape sb = algShapeDup({1, 6, 3}, {4, 2, 2}, {0});
  const CTileTensor ma = algEncrypt(*he, sa, 1.0, 5);
  const CTileTensor mb = algEncrypt(*he, sb, 1.0, 5);
  const PTileTensor pb = algEncode(*he, sb, 1.0, 5);
  struct Case
  {
    const char* name;
    std::function<CTileTensor()> run;
    int64_t relinearizations;
  };
  for (const Case& c : {Case{"encrypted", [&] { return ma.getMultiplyAndSum(mb, 1); }, 2},
                        Case{"plain", [&] { return ma.getMultiplyPlainAndSum(pb, 1); }, 0}}) {
    SCOPED_TRACE(c.name);
    he->startOperationCountTrack();
    const CTileTensor r = c.run();
    he->stopOperationCountTrack();
    const auto& stats = *he->getRunStats();
    EXPECT_EQ(stats.getOperationCount(RunStats::RELINEARIZE), c.relinearizations);
    EXPECT_EQ(stats.getOperationCount(RunStats::RESCALE_RAW), 2); // two result tiles
    EXPECT_EQ(stats.getOperationCount(RunStats::ROTATE), 2);      // one per result tile
    EXPECT_EQ(r.getChainIndex(), 4);
  }
}

TEST(CTileTensorReduceTest, MatrixMultiplicationRefusals)
{
  auto he = tileMockup();
  const CTileTensor v = algEncrypt(*he, algShape({4, 1}, {4, 4}), countingTensor({4, 1}));
  TTShape diag = algShape({4, 4}, {4, 4});
  diag.setDiagonalized(true);
  CTileTensor matrix(*he, diag);
  EXPECT_EQ(shapeErrorText([&] { v.getMatrixMultiplication(matrix, 1); }),
            "'other' has diagonalized shape: sumDim must be 0. Instead found 1");
  // With sum dimension 0 the diagonal product refuses a matrix that holds no tiles.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { v.getMatrixMultiplication(matrix, 0); }),
            "This tile tensor has not been packed");
  // A sum dimension whose in-tile sum would be refused is refused before anything changes.
  CTileTensor x = algEncrypt(*he, algShape({6, 4}, {4, 4}), countingTensor({6, 4}));
  x.addScalar(1, false);
  CTileTensor y(x);
  const TTShape before = x.getShape();
  EXPECT_THROW(x.multiplyAndSum(y, 0), std::invalid_argument);
  EXPECT_EQ(x.getShape(), before);
}

// ---------------------------------------------------------------- failures and tolerance

TEST(CTileTensorReduceTest, AMissingRotationKeyFailsAfterTheLoop)
{
  // Only rotations by multiples of 4 exist: the in-tile sum over the last dimension (stride 1)
  // fails in every tile; the error arrives after the loop and the shape is unchanged.
  auto he = mockupWithRotations({4});
  const DoubleTensor a = countingTensor({8, 3});
  CTileTensor t = algEncrypt(*he, algShape({8, 3}, {4, 4}), a);
  const TTShape before = t.getShape();
  EXPECT_NE(errorOf<std::runtime_error>([&] { t.sumOverDim(1); }), "<no exception>");
  EXPECT_EQ(t.getShape(), before);
  algExpectTensor(t, a);
  // Summing dimension 0 needs stride 4 only.
  algExpectTensor(t.getSumOverDim(0), algSumOver(a, 0));
}

TEST(CTileTensorReduceTest, SealMatrixProductWithinTolerance)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(32, 3, 40, 20);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {4}; // the stride of dimension 1
  auto he = HeContext::create("SEAL_CKKS", req);
  DoubleTensor a = countingTensor({4, 6, 1});
  a.multiplyScalar(0.05);
  DoubleTensor b = countingTensor({1, 6, 4}, -10);
  b.multiplyScalar(0.05);
  const CTileTensor ma = algEncrypt(*he, algShapeDup({4, 6, 1}, {4, 2, 4}, {2}), a);
  const CTileTensor mb = algEncrypt(*he, algShapeDup({1, 6, 4}, {4, 2, 4}, {0}), b);
  const CTileTensor prod = ma.getMultiplyAndSum(mb, 1);
  const std::vector<double> got = algDecrypt(prod).getFlattened();
  const std::vector<double> want = matmul(a, b).getFlattened();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-3) << i;
}

} // namespace orvane::ctt_reduce_test
