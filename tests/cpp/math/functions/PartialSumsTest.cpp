/*
 * Checks, on a mockup HE context, operations on encrypted tile tensors: indicator layers that
 * count ones in cyclic windows, the change of a horizontal vector into a vertical one, and
 * Lagrange basis polynomials. The value tests encrypt plain numbers under several tile layouts,
 * run the operation, decrypt, and compare with a plain computation; they also check shapes and the
 * chain indexes spent. Partial sums are built in order: layers zero and one come from the source,
 * and each later layer from layer one and the layer just before it. Unsuitable inputs are checked
 * by exception type or message.
 */
#include "TTFunctionsTestUtils.h"
#include "math/functions/TTFunctionEvaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orvane::partial_sums_test {
namespace {

using test::algDecrypt;
using test::algEncrypt;
using test::algShape;
using test::errorOf;

/// A horizontal vector layout: n elements along dimension 0 of tile size slots, interleaved over
/// external tiles (0: the minimal number).
struct VectorLayout
{
  std::string name;
  int slots;
  int externalSize;
  bool interleaved = true;
};

TTShape vectorShape(const VectorLayout& layout, int n)
{
  TTShape shape = algShape({n, 1}, {layout.slots, 1});
  if (layout.interleaved)
    shape.getDim(0).setInterleaved(true);
  // Size 0 leaves the minimal number of tiles. Eight elements need two tiles of 4 slots but fit
  // one tile of 8, so two half-filled tiles have to be asked for explicitly.
  if (layout.externalSize > 0)
    shape.getDim(0).setInterleavedExternalSize(layout.externalSize);
  return shape;
}

CTileTensor encryptVector(const HeContext& he, const VectorLayout& layout, const std::vector<double>& x)
{
  // The n by 1 tensor matches vectorShape, whose dimension 1 has original size and tile size 1.
  DoubleTensor t({static_cast<int>(x.size()), 1});
  t.init(x);
  return algEncrypt(he, vectorShape(layout, static_cast<int>(x.size())), t);
}

/// Returns [sum of the window of length k of element i = v] for every (i, v), the window read
/// the way the layers read it: offset j of element i (tile a, slot s) lies in tile (a + j) mod
/// E, slot s + (a + j) / E, cyclic within the tile; unused slots count as 0.
std::vector<double> windowIndicators(const std::vector<int>& x, int k, int slots, int e)
{
  const int n = static_cast<int>(x.size());
  std::vector<double> res(n * n, 0.0);
  for (int i = 0; i < n; ++i) {
    // Interleaving deals consecutive elements out over the tiles: with e = 3, element 7 lies in
    // tile 1, slot 2.
    const int a = i % e;
    const int s = i / e;
    int sum = 0;
    for (int j = 0; j < k; ++j) {
      const int q = a + j;
      // Passing the last tile moves to the next slot of tile 0. With e = 2 and 4 slots, offset 1
      // from element 7 gives q = 2, slot (3 + 1) mod 4 = 0, hence element 0; with 8 slots it gives
      // slot 4, the unused element 8.
      const int element = ((s + q / e) % slots) * e + q % e;
      // The test against n comes before the read, so an unused slot counts as 0 and x is not read
      // past its end.
      sum += element < n ? x[element] : 0;
    }
    // A sum is at most k, so k must stay below n for the index to fit. With n = 8, element 3 with
    // sum 2 sets entry 19.
    res[i + n * sum] = 1; // storage order: element fastest
  }
  return res;
}

// With eight elements and windows of up to three, the first layout wraps from the last element
// back to the first, while the other two run into unused slots instead.
const std::vector<VectorLayout> kLayouts = {
    {"two tiles, minimal (no unused slots)", 4, 0},
    {"two tiles, enlarged external size (unused slots)", 8, 2},
    {"three tiles", 4, 3},
};

// ------------------------------------------------------------------ partial sums

TEST(PartialSumsTest, LayersAgainstWindowCounts)
{
  const std::vector<int> x = {1, 0, 1, 1, 0, 1, 0, 0};
  const int n = static_cast<int>(x.size());
  for (const VectorLayout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    auto he = test::tileMockup(layout.slots, 10);
    const TTFunctionEvaluator tfe(*he);
    const CTileTensor src = encryptVector(*he, layout, std::vector<double>(x.begin(), x.end()));
    // The external size is read back from the encrypted shape, since a layout with size 0 does not
    // state it.
    const int e = src.getShape().getDim(0).getExternalSize();
    CTileTensor zero(*he);
    CTileTensor one(*he);
    tfe.partialSumsIndicatorsGetLayerZero(zero, src);
    tfe.partialSumsIndicatorsGetLayerOne(one, src);
    // Position k of this vector has to hold layer k, because the loops below rely on the index and
    // on back() being the previous layer.
    std::vector<CTileTensor> layers = {zero, one};
    for (int k = 2; k <= 3; ++k) {
      CTileTensor next(*he);
      // Layer k is derived from layer one and layer k - 1, so the layers have to be produced with
      // k rising by one.
      tfe.partialSumsIndicatorsGetLayer(next, one, layers.back(), k);
      layers.push_back(next);
    }
    for (int k = 0; k <= 3; ++k) {
      SCOPED_TRACE("layer " + std::to_string(k));
      const CTileTensor& layer = layers[k];
      // Dimension 0 runs over the elements and dimension 1 over the candidate sums, which is why a
      // vector of n becomes an n by n tensor.
      EXPECT_EQ(layer.getShape().getOriginalSizes(), (std::vector<int>{n, n}));
      EXPECT_EQ(layer.getShape().getDim(0).getExternalSize(), e);
      EXPECT_EQ(layer.getShape().getDim(1).getTileSize(), 1);
      EXPECT_EQ(algDecrypt(layer).getFlattened(), windowIndicators(x, k, layout.slots, e));
      // The slice of element 0: the number of ones among the first k elements.
      int ones = 0;
      for (int j = 0; j < k; ++j)
        ones += x[j];
      // Entries of element 0 lie n apart, at n * v. Since x starts with 1, 0, 1, the expected
      // counts for k = 0 to 3 are 0, 1, 1, 2.
      const std::vector<double> all = algDecrypt(layer).getFlattened();
      for (int v = 0; v < n; ++v)
        EXPECT_EQ(all[n * v], v == ones ? 1 : 0) << v;
    }
    // Layers 2 and 3 took one level each.
    EXPECT_EQ(layers[3].getChainIndex(), src.getChainIndex() - 2);
  }
}

TEST(PartialSumsTest, RefusedSources)
{
  auto he = test::tileMockup(8, 10);
  const TTFunctionEvaluator tfe(*he);
  struct Row
  {
    std::string name;
    std::vector<int> sizes;
    std::vector<int> tiles;
    bool interleaved;
    std::string message;
  };
  // Each row breaks one requirement and keeps the rest of the source plausible; the tile of 4 by
  // 2, for instance, still fills all 8 slots.
  const std::vector<Row> rows = {
      {"one element", {1, 1}, {8, 1}, true, "Src must contain at least 2 entries"},
      {"one dimension", {8}, {8}, true, "Src must be of 2 dimension"},
      {"three dimensions", {8, 1, 1}, {8, 1, 1}, true, "Src must be of 2 dimension"},
      {"not interleaved", {8, 1}, {8, 1}, false, "Src must be interleaved."},
      {"tile size below the slot count",
       {8, 1},
       {4, 2},
       true,
       "Dimension 0 of src must have the slot count (8) as its tile size, while it has 4"},
      {"two elements along dimension 1",
       {8, 2},
       {8, 1},
       true,
       "Dimension 1 of src must have original size 1, while it has 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TTShape shape = algShape(row.sizes, row.tiles);
    if (row.interleaved)
      shape.getDim(0).setInterleaved(true);
    const CTileTensor src = algEncrypt(*he, shape, 1.0);
    CTileTensor res(*he);
    // The catch is by std::exception because the rows are told apart by message, not by exception
    // type.
    EXPECT_EQ(errorOf<std::exception>([&] { tfe.partialSumsIndicatorsGetLayerZero(res, src); }), row.message);
    EXPECT_EQ(errorOf<std::exception>([&] { tfe.partialSumsIndicatorsGetLayerOne(res, src); }), row.message);
    // A refusal has to come before anything is written, so the result tensor is still unpacked.
    EXPECT_FALSE(res.getIsPacked());
  }
  const VectorLayout layout{"", 8, 2};
  const CTileTensor src = encryptVector(*he, layout, {1, 0, 1, 1, 0, 1, 0, 0});
  CTileTensor one(*he);
  tfe.partialSumsIndicatorsGetLayerOne(one, src);
  CTileTensor res(*he);
  // For eight elements the accepted range ends at 7, so 0 and 8 probe the values just outside it.
  for (int k : {0, 8, -1})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { tfe.partialSumsIndicatorsGetLayer(res, one, one, k); }),
              "K must lie in [1, 7], while the given k is " + std::to_string(k));
  // The source has size 1 along dimension 1, not the 8 of a layer, so it can't stand in for the
  // previous layer.
  EXPECT_THROW(tfe.partialSumsIndicatorsGetLayer(res, one, src, 2), std::invalid_argument);
  EXPECT_FALSE(res.getIsPacked());
}

// ------------------------------------------------------------------ vertical form

TEST(PartialSumsTest, VerticalFormHoldsElementJInSlotZeroOfTileJ)
{
  const std::vector<double> x = {0.5, -1, 2, 0.25, -0.75, 3, 1.5, -2};
  const std::vector<VectorLayout> layouts = {
      {"interleaved over two tiles", 4, 0},
      {"interleaved, enlarged", 8, 2},
      {"basic, one tile", 8, 0, false},
      {"basic, two tiles", 4, 0, false},
  };
  for (const VectorLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    auto he = test::tileMockup(layout.slots, 10);
    const CTileTensor src = encryptVector(*he, layout, x);
    CTileTensor res(*he);
    TTFunctionEvaluator(*he).reshapeVectorHorizontalToVertical(res, src);
    const TTShape& shape = res.getShape();
    EXPECT_EQ(shape.getOriginalSizes(), (std::vector<int>{1, 8}));
    EXPECT_EQ(shape.getTileSizes(), (std::vector<int>{layout.slots, 1}));
    EXPECT_EQ(shape.getDim(0).isInterleaved(), layout.interleaved);
    // Slots outside the vector are declared unknown rather than zero, so later code must not count
    // on zeros there.
    EXPECT_TRUE(shape.getDim(0).getAreUnusedSlotsUnknown());
    // Reading slot 0 of each tile directly checks the physical placement, which decryption through
    // the shape would not reveal.
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(test::algTileSlots(res, j)[0], x[j]) << j;
    EXPECT_EQ(algDecrypt(res).getFlattened(), x);
    // The change of form has to be free: it uses up no chain index.
    EXPECT_EQ(res.getChainIndex(), src.getChainIndex());
  }
  auto he = test::tileMockup(8, 10);
  CTileTensor res(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              TTFunctionEvaluator(*he).reshapeVectorHorizontalToVertical(res, algEncrypt(*he, algShape({8}, {8}), 1.0));
            }),
            "Src must be of 2 dimension");
}

// ------------------------------------------------------------------ Lagrange basis

TEST(PartialSumsTest, LagrangeBasis)
{
  // The point counts 2, 3 and 5 leave 1, 2 and 4 factors (v - points[i]), each a power of two as
  // the function demands.
  const std::vector<std::vector<double>> pointSets = {{-1, 1}, {0, 0.5, 1}, {-1, -0.5, 0, 0.5, 1}};
  for (const std::vector<double>& points : pointSets) {
    const int np = static_cast<int>(points.size());
    for (int j = 0; j < np; ++j) {
      SCOPED_TRACE(std::to_string(np) + " points, j " + std::to_string(j));
      auto he = test::tileMockup(8, 10);
      const DoubleTensor x = test::ttfValues({5, 3}, -1, 1);
      const CTileTensor c = algEncrypt(*he, algShape({5, 3}, {4, 2}), x);
      CTileTensor res(*he);
      TTFunctionEvaluator(*he).computeLagrangeBasis(res, c, points, j);
      test::algExpectTensor(res,
                            test::ttfMap(x,
                                         [&](double v) {
                                           double r = 1;
                                           for (int i = 0; i < np; ++i)
                                             if (i != j)
                                               r *= (v - points[i]) / (points[j] - points[i]);
                                           return r;
                                         }),
                            1e-12);
      // log2 N products and the final scalar.
      EXPECT_EQ(c.getChainIndex() - res.getChainIndex(), static_cast<int>(std::log2(np - 1)) + 1);
      // At the points themselves: 1 at points[j], 0 at the others.
      DoubleTensor p({np, 1});
      p.init(points);
      CTileTensor at(*he);
      TTFunctionEvaluator(*he).computeLagrangeBasis(at, algEncrypt(*he, algShape({np, 1}, {8, 1}), p), points, j);
      const std::vector<double> got = algDecrypt(at).getFlattened();
      for (int i = 0; i < np; ++i)
        EXPECT_NEAR(got[i], i == j ? 1 : 0, 1e-12);
    }
  }
  auto he = test::tileMockup(8, 10);
  const TTFunctionEvaluator tfe(*he);
  const CTileTensor c = algEncrypt(*he, algShape({5, 3}, {4, 2}), 0.5);
  CTileTensor res(*he);
  // These sets leave -1, 0 and 3 factors, none of them a power of two.
  for (const std::vector<double>& points : std::vector<std::vector<double>>{{}, {1}, {0, 1, 2, 3}})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { tfe.computeLagrangeBasis(res, c, points, 0); }),
              "we don't support non powers of 2 right now");
  for (int j : {-1, 5})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                tfe.computeLagrangeBasis(res, c, {0, 1, 2, 3, 4}, j);
              }),
              "J must lie in [0, 4], while the given j is " + std::to_string(j));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              // For j = 1 every denominator is 1 - 0 = 1, so no division by zero would occur; the
              // duplicate is refused all the same, because the whole set is checked.
              tfe.computeLagrangeBasis(res, c, {0, 1, 0}, 1);
            }),
            "The interpolation points must be distinct");
  EXPECT_FALSE(res.getIsPacked());
}

} // namespace
} // namespace orvane::partial_sums_test
