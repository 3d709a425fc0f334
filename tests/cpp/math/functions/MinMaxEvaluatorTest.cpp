/*
 * Checks maximum, minimum and argmax on encrypted data against models computed in the clear. The
 * models use the same approximate sign as the evaluator, so results can be compared tightly with
 * the model and loosely with the true extreme. The tests build up from one pair of tiles to a tree
 * over a list, then to a tensor dimension and a tournament inside a tile, and end with two other
 * argmax methods. Besides the extreme, most calls produce indicators that mark where it was, and
 * these are checked too.
 */
#include "TTFunctionsTestUtils.h"
#include "hebase/utils/AssertError.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/MinMaxEvaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace orvane::min_max_evaluator_test {
namespace {

using test::algDecrypt;
using test::algEncrypt;
using test::algExpectTensor;
using test::algShape;
using test::errorOf;
using test::expectAssertFailure;
using test::fnDecrypt;
using test::fnEncrypt;
using test::ttfCount;
using test::ttfSign;
using test::ttfValues;

// The data is laid out for eight slots: the literal inputs have eight values and the tile sizes of
// the mockup tensors multiply to 8.
constexpr int kSlots = 8;
// Rounds of the two sign steps. Three and two bring the sign close enough to 1 or -1 for the 1e-6
// comparisons with the true extreme.
constexpr int kG = 3;
constexpr int kF = 2;

// Deep by default because signs are chained: a tree over eight tiles compares three times in
// sequence.
std::shared_ptr<HeContext> mockup(int depth = 60) { return test::tileMockup(kSlots, depth); }

// ------------------------------------------------------------------ plain model of the tree

/// The pairwise step in the clear: the maximum (or minimum) and the comparison indicator.
void plainPair(double& res, double& ind, double a, double b, bool isMax)
{
  // The sign s is near 1 when a is larger, so (a - b) * s is about |a - b|. With a = 0.3 and b =
  // -0.3 the maximum is (0 + 0.6) / 2 = 0.3. For equal inputs s is 0, which gives the common value
  // and an indicator of one half.
  const double s = ttfSign(a - b, kG, kF);
  res = isMax ? (a + b + (a - b) * s) / 2 : (a + b - (a - b) * s) / 2;
  // Tells whether a, the left operand, won; the right one gets 1 minus this value.
  ind = isMax ? (s + 1) / 2 : (1 - s) / 2;
}

/// The tree of a list in the clear, in the heap-order schedule: res gets the extreme, ind the
/// indicator of every element (the product of its comparisons, 1 - c where it was the right one).
void plainTree(double& res, std::vector<double>& ind, const std::vector<double>& v, bool isMax)
{
  const int l = static_cast<int>(v.size());
  // Starts at 1 because the comparisons are multiplied in. A list of one element has none, so its
  // indicator stays 1.
  ind.assign(l, 1.0);
  if (l == 1) {
    res = v[0];
    return;
  }
  // Rounds up to a power of two: a list of 5 is treated as a tree with 8 leaves.
  int n = 1;
  while (n < l)
    n *= 2;
  // Position k is overwritten by the winner of each pair, so work[0] ends as the extreme of the
  // whole list. plainPair takes its inputs by value, which lets a result replace its own operand.
  std::vector<double> work(v);
  // Node h + k holds the comparison of positions k and h + k. For five elements the pairs are (0,
  // 4), then (0, 2) and (1, 3), then (0, 1), stored in nodes 4, 2, 3 and 1; nodes 5 to 7 keep the
  // -1.
  std::vector<double> tree(n, -1); // -1: unset
  for (int m = n; m > 1; m /= 2)
    for (int k = 0; k < m / 2; ++k)
      if (m / 2 + k < l)
        plainPair(work[k], tree[m / 2 + k], work[k], work[m / 2 + k], isMax);
  res = work[0];
  // Follows one element from its leaf to the root, taking one factor for each comparison it or its
  // winner was in. In a list of five, element 4 gets (1 - tree[4]) * tree[2] * tree[1], while
  // element 3 skips node 7 and gets (1 - tree[3]) * (1 - tree[1]).
  for (int i = 0; i < l; ++i) {
    int p = i;
    for (int m = n; m > 1; m /= 2) {
      const int h = m / 2;
      if (p < h) {
        // An element on the left without a partner goes up unopposed and takes no factor for that
        // round.
        if (tree[h + p] >= 0)
          ind[i] *= tree[h + p];
      } else {
        // No test for an unset node is needed: p is below l, so the pair (p - h, p) exists and was
        // compared.
        ind[i] *= 1 - tree[p];
        // The winner was stored at the left position, so the walk goes on from there.
        p -= h;
      }
    }
  }
}

/// Returns kSlots values of tile k of a list of l: slot 0 ties across all tiles, slot 1 has two
/// equal maxima (tiles 0 and l - 1), the others are distinct and at least 0.05 apart.
std::vector<double> listTile(int k, int l)
{
  std::vector<double> v(kSlots);
  v[0] = 0.25;
  v[1] = (k == 0 || k == l - 1) ? 0.4 : -0.3 * k / l;
  // The residues differ between tiles only while l + 1 is not a multiple of 5; the lengths used
  // here give 2, 3, 4, 6 and 9. A list of 4 would put the same value in every tile. Results stay
  // between -0.45 and 0.46, so differences remain below the scale of 1 used for the sign.
  for (int s = 2; s < kSlots; ++s)
    v[s] = -0.45 + 0.9 * ((k * 5 + s * 3) % (l + 1)) / std::max(l, 1) + 0.001 * s;
  return v;
}

// ------------------------------------------------------------------ pairwise

TEST(MinMaxEvaluatorTest, PairwiseMaxAndMin)
{
  auto he = mockup();
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  const std::vector<double> a = {0.3, -0.2, 0.5, 0.1, 0, -0.4, 0.25, 0.25};
  // Slots 3 and 6 tie with a; the other differences are at most 0.6 in size, within the scale of 1
  // passed below.
  const std::vector<double> b = {-0.3, 0.2, 0.1, 0.1, 0.45, -0.1, 0.25, -0.25};
  const CTile ca = fnEncrypt(*he, a);
  const CTile cb = fnEncrypt(*he, b);
  for (bool isMax : {true, false}) {
    CTile res(*he);
    CTile ind(*he);
    if (isMax)
      mm.max(res, ind, ca, cb, kG, kF, 1, false);
    else
      mm.min(res, ind, ca, cb, kG, kF, 1, false);
    const std::vector<double> r = fnDecrypt(res);
    const std::vector<double> c = fnDecrypt(ind);
    for (int s = 0; s < kSlots; ++s) {
      double wantRes;
      double wantInd;
      plainPair(wantRes, wantInd, a[s], b[s], isMax);
      // Two tolerances for two questions: 1e-12 asks whether the same formula was evaluated, 1e-6
      // whether the approximation is close to the real extreme.
      EXPECT_NEAR(r[s], wantRes, 1e-12) << s;
      EXPECT_NEAR(c[s], wantInd, 1e-12) << s;
      EXPECT_NEAR(r[s], isMax ? std::max(a[s], b[s]) : std::min(a[s], b[s]), 1e-6) << s;
    }
    // Equal values (slots 3, 6): the indicator is one half, the extreme still right.
    EXPECT_NEAR(c[3], 0.5, 1e-12);
    EXPECT_NEAR(c[6], 0.5, 1e-12);
  }
  // twiceRes leaves a + b + |a - b|; the FunctionEvaluator form is the same minimum.
  CTile res(*he);
  CTile ind(*he);
  mm.max(res, ind, ca, cb, kG, kF, 1, true);
  // In slot 0, a + b is 0 and |a - b| is 0.6, so the doubled result is 0.6 where the plain maximum
  // would be 0.3.
  EXPECT_NEAR(fnDecrypt(res)[0], 0.6, 1e-6);
  fe.min(res, ind, ca, cb, kG, kF, 1, false);
  EXPECT_NEAR(fnDecrypt(res)[0], -0.3, 1e-6);
  // Aliasing: the result may be an operand.
  CTile x(ca);
  // Slot 1 must change from -0.2 to 0.2, so a result that was not written, or read too late, would
  // show.
  mm.max(x, ind, x, cb, kG, kF, 1, false);
  EXPECT_NEAR(fnDecrypt(x)[1], 0.2, 1e-6);

  // Both counts are negative here, which pins the order: gRep is reported first.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { mm.max(res, ind, ca, cb, -1, -1, 1, false); }), "Invalid gRep");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { mm.min(res, ind, ca, cb, 1, -1, 1, false); }), "Invalid fRep");
  EXPECT_THROW(mm.max(res, ind, ca, cb, 1, 1, 0, false), std::invalid_argument);
}

// ------------------------------------------------------------------ lists

TEST(MinMaxEvaluatorTest, TreeOverListsFollowsTheScheduleAndIndicatorsSumToOne)
{
  // Length 1 needs no comparison, 2 and 8 fill the tree, and 3 and 5 leave elements that pass a
  // round without a partner.
  for (int l : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE("list of " + std::to_string(l));
    auto he = mockup();
    const FunctionEvaluator fe(*he, VERBOSITY_NONE);
    const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
    // The tiles sit at scattered flat positions of a larger grid, as in a tile tensor.
    std::vector<CTile> src(2 * l + 1, CTile(*he));
    std::vector<int> indices;
    std::vector<std::vector<double>> vals;
    for (int k = 0; k < l; ++k) {
      // The list uses the odd positions 1, 3, 5 and so on; the even ones hold empty tiles.
      indices.push_back(2 * k + 1);
      vals.push_back(listTile(k, l));
      src[2 * k + 1] = fnEncrypt(*he, vals.back());
    }
    for (bool isMax : {true, false}) {
      CTile res(*he);
      std::vector<CTile> indTiles(src.size(), CTile(*he));
      std::vector<CTile> minInd;
      if (isMax) {
        // This form takes the whole grid and writes each indicator at the position of its source
        // tile. The minimum below takes a compact list and sizes its indicator vector itself.
        mm.maxOnListOfTiles(res, indTiles, src, indices, kG, kF, 1);
      } else {
        std::vector<CTile> cs;
        for (int idx : indices)
          cs.push_back(src[idx]);
        mm.min(res, minInd, cs, kG, kF, 1);
        ASSERT_EQ(static_cast<int>(minInd.size()), l);
      }
      const std::vector<double> r = fnDecrypt(res);
      for (int s = 0; s < kSlots; ++s) {
        std::vector<double> column;
        // Gathers one slot across the tiles, since each slot runs its own independent tree.
        for (int k = 0; k < l; ++k)
          column.push_back(vals[k][s]);
        double wantRes;
        std::vector<double> wantInd;
        plainTree(wantRes, wantInd, column, isMax);
        EXPECT_NEAR(r[s], wantRes, 1e-12) << s;
        EXPECT_NEAR(r[s],
                    isMax ? *std::max_element(column.begin(), column.end())
                          : *std::min_element(column.begin(), column.end()),
                    1e-6)
            << s;
        double sum = 0;
        for (int k = 0; k < l; ++k) {
          const CTile& t = isMax ? indTiles[indices[k]] : minInd[k];
          // Checked before decrypting, because an indicator that was never written is an empty
          // tile.
          ASSERT_FALSE(t.isEmpty()) << k;
          const double got = fnDecrypt(t)[s];
          EXPECT_NEAR(got, wantInd[k], 1e-12) << "slot " << s << " element " << k;
          sum += got;
        }
        // Each comparison gives c to one side and 1 - c to the other, so the products add up to 1
        // however exact the sign is; a tie splits the share into halves.
        EXPECT_NEAR(sum, 1, 1e-12) << s; // ties included
      }
      // Positions outside the list are not touched.
      if (isMax) {
        // Position 0 is even and so outside the list.
        EXPECT_TRUE(indTiles[0].isEmpty());
      }
    }
  }
  auto he = mockup();
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  CTile res(*he);
  std::vector<CTile> ind;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fe.min(res, ind, {}, kG, kF, 1); }), "The list of tiles is empty");
}

TEST(MinMaxEvaluatorTest, IndicatorArithmetic)
{
  auto he = mockup();
  const CTile t = fnEncrypt(*he, std::vector<double>(kSlots, 0.25));
  // A new indicator stands for the constant 1, held as a flag without a tile; negating it gives
  // the constant 0.
  Indicator one(*he);
  EXPECT_TRUE(one.isOne());
  Indicator zero(*he);
  zero.negate();
  EXPECT_TRUE(zero.isZero());
  Indicator tile(*he);
  tile.getTile() = t;
  // Needed after filling the tile: it moves the indicator from the constant 1 to tile-valued.
  // Without it the flag and the tile contradict each other, as in the broken case at the end.
  tile.setTileValued();
  tile.validate();

  Indicator a(*he);
  a.multiply(tile); // 1 * t = t
  EXPECT_NEAR(fnDecrypt(a.getTile())[0], 0.25, 1e-12);
  a.multiply(one);
  EXPECT_NEAR(fnDecrypt(a.getTile())[0], 0.25, 1e-12);
  // 0.25 * (1 - 0.25) = 0.1875.
  a.multiplyNeg(tile); // t (1 - t)
  EXPECT_NEAR(fnDecrypt(a.getTile())[0], 0.1875, 1e-12);
  // Multiplying by the constant 0 drops back to a flag, so negating afterwards gives exactly the
  // constant 1.
  a.multiply(zero);
  EXPECT_TRUE(a.isZero());
  a.negate();
  EXPECT_TRUE(a.isOne());
  Indicator broken(*he);
  broken.getTile() = t; // both the flag for 1 and a tile
  expectAssertFailure([&] { broken.validate(); }, "numSetFlags == 1");
}

// ------------------------------------------------------------------ tensors

TEST(MinMaxEvaluatorTest, MaxOverDimOnItsRoads)
{
  struct Row
  {
    std::string name;
    std::vector<int> sizes;
    std::vector<int> tiles;
    int dim;
    bool interleaved;
  };
  // Tile sizes multiply to the eight slots in each row, and the size along dim is a multiple of
  // its tile size, since unused slots there are refused. In the fifth row the other dimension has
  // 3 values in 4 places, which leaves one unused.
  const std::vector<Row> rows = {
      {"tiles then in-tile", {8, 2}, {4, 2}, 0, false},
      {"in-tile only (one tile along dim)", {4, 2}, {4, 2}, 0, false},
      {"tiles only (tile size 1)", {3, 8}, {1, 8}, 0, false},
      {"last dimension", {4, 4}, {2, 4}, 1, false},
      {"other dimension with unused slots", {8, 3}, {4, 2}, 0, false},
      {"interleaved", {8, 2}, {4, 2}, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto he = mockup();
    const FunctionEvaluator fe(*he, VERBOSITY_NONE);
    const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
    TTShape shape = algShape(row.sizes, row.tiles);
    if (row.interleaved)
      shape.getDim(row.dim).setInterleaved(true);
    const DoubleTensor x = ttfValues(row.sizes, -0.5, 0.5);
    CTileTensor src = algEncrypt(*he, shape, x);
    CTileTensor ind(*he);
    // Works in place: src becomes the maximum, so the expected values below are taken from x.
    mm.maxOverDim(src, ind, row.dim, kG, kF, 1);

    // The maximum along dim, duplicated over its tile.
    const TTDim& d = src.getShape().getDim(row.dim);
    EXPECT_EQ(d.getOriginalSize(), 1);
    EXPECT_TRUE(d.isFullyDuplicated());
    std::vector<int> reduced = row.sizes;
    reduced[row.dim] = 1;
    // Starts far below the inputs, which lie between -0.5 and 0.5.
    std::vector<double> want(x.size() / row.sizes[row.dim], -1e9);
    std::vector<double> wantInd(x.size());
    const std::vector<double> xs = x.getFlattened();
    for (int p = 0; p < x.size(); ++p) {
      std::vector<int> idx = test::algIndexOf(p, row.sizes);
      // Setting the coordinate along dim to 0 names the group an element belongs to. With sizes
      // {8, 2} and dim 0, element (5, 1) belongs to (0, 1) of the reduced shape {1, 2}.
      idx[row.dim] = 0;
      double& m = want[test::algFlatOf(idx, reduced)];
      m = std::max(m, xs[p]);
    }
    for (int p = 0; p < x.size(); ++p) {
      std::vector<int> idx = test::algIndexOf(p, row.sizes);
      idx[row.dim] = 0;
      // Exact equality works because want holds a copy of one of these inputs.
      wantInd[p] = xs[p] == want[test::algFlatOf(idx, reduced)] ? 1 : 0;
    }
    DoubleTensor wantT(reduced);
    wantT.init(want);
    algExpectTensor(src, wantT, 1e-6);

    // Indicators: the source's shape, packed, 1 at the maximum and 0 elsewhere.
    ASSERT_TRUE(ind.getIsPacked());
    EXPECT_EQ(ind.getShape().getOriginalSizes(), row.sizes);
    EXPECT_EQ(ind.getShape().getTileSizes(), row.tiles);
    const std::vector<double> gotInd = algDecrypt(ind).getFlattened();
    for (int p = 0; p < x.size(); ++p)
      EXPECT_NEAR(gotInd[p], wantInd[p], 1e-6) << p;
    // With two dimensions in each row, 1 - row.dim is the other one. Its unused slots go through
    // the sign as well, so their content is no longer known.
    EXPECT_EQ(ind.getShape().containsUnknownUnusedSlots(), shape.getDim(1 - row.dim).getNumUnusedSlots() > 0);
    EXPECT_EQ(ind.getChainIndex(), ind.getTileByFlatIndex(0).getChainIndex());
  }
}

TEST(MinMaxEvaluatorTest, MaxOverFullyDuplicatedDimAndRefusals)
{
  auto he = mockup();
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  // Dimension 0 has one value repeated over its four slots, so there is nothing to compare.
  TTShape shape = test::algShapeDup({1, 2}, {4, 2}, {0});
  DoubleTensor x({1, 2});
  x.init(std::vector<double>{0.3, -0.2});
  CTileTensor src = algEncrypt(*he, shape, x, 20);
  const test::TTSnapshot before(src);
  CTileTensor ind(*he);
  mm.maxOverDim(src, ind, 0, kG, kF, 1);
  before.expectSame(src);
  DoubleTensor ones;
  ones.init({1, 2}, 1.0);
  // A tolerance of 0 demands exact ones, and the chain index of 20 below shows that no level was
  // spent on them.
  algExpectTensor(ind, ones, 0);
  EXPECT_EQ(ind.getChainIndex(), 20);
  EXPECT_FALSE(ind.getShape().containsUnknownUnusedSlots());

  // Five values in tiles of four occupy 8 places, so dimension 0 has three unused slots and must
  // be refused.
  CTileTensor t = algEncrypt(*he, algShape({5, 2}, {4, 2}), ttfValues({5, 2}, -0.5, 0.5));
  const test::TTSnapshot tBefore(t);
  EXPECT_EQ(test::shapeErrorText([&] { mm.maxOverDim(t, ind, 2, kG, kF, 1); }),
            "Dimension 2 does not exist in this tile tensor");
  EXPECT_EQ(test::shapeErrorText([&] { mm.maxOverDim(t, ind, -1, kG, kF, 1); }),
            "Dimension -1 does not exist for this shape");
  EXPECT_EQ(test::shapeErrorText([&] { mm.maxOverDim(t, ind, 0, kG, kF, 1); }),
            "MinMaxEvaluator::maxOverDim() does not support computing maximum over a dimension with unused slots");
  // Uses dimension 1, which is filled completely, so the call gets past the shape check and
  // reaches the one for the scale.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { mm.maxOverDim(t, ind, 1, kG, kF, 0); }),
            "MinMaxEvaluator.max_over_dim: maxAbsVal must be a positive number, while the given value is 0");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { mm.maxOverDim(t, ind, 1, -1, kF, 1); }), "Invalid gRep");
  // One comparison after the whole series of refused calls: none of them may have touched the
  // tensor.
  tBefore.expectSame(t);
  CTileTensor wide = algEncrypt(*he, algShape({8, 2}, {4, 2}), ttfValues({8, 2}, -0.5, 0.5));
  // Eight values in tiles of four span two tiles, while this method compares only within a tile.
  EXPECT_EQ(test::shapeErrorText([&] { mm.maxInTilesOverDim(wide, ind, 0, kG, kF, 1); }),
            "Dimension has external size larger than one. Perform maximum over tiles first.");
}

TEST(MinMaxEvaluatorTest, MaxOverDimOnSealCkks)
{
  // One tournament round (rotations by 8 and -8) on 16 slots; one g and one f round.
  auto he = test::fnSeal(10);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  std::vector<double> vals(16);
  for (int j = 0; j < 8; ++j) {
    vals[2 * j] = -0.4 + 0.1 * j;
    // The partners differ by 0.6, with the larger one alternating: the first pair is (-0.4, 0.2),
    // the second (-0.3, -0.9).
    vals[2 * j + 1] = vals[2 * j] + (j % 2 == 0 ? 0.6 : -0.6);
  }
  // The first dimension runs fastest in the flat order, so vals[2 * j] and vals[2 * j + 1] are the
  // two entries compared for column j.
  DoubleTensor x({2, 8});
  x.init(vals);
  CTileTensor src = algEncrypt(*he, algShape({2, 8}, {2, 8}), x);
  CTileTensor ind(*he);
  mm.maxOverDim(src, ind, 0, 1, 1, 1);
  const std::vector<double> got = algDecrypt(src).getFlattened();
  const std::vector<double> gotInd = algDecrypt(ind).getFlattened();
  for (int j = 0; j < 8; ++j) {
    const double a = vals[2 * j];
    const double b = vals[2 * j + 1];
    // With a single round of each step the sign is still coarse, so the expected values come from
    // the model and not from the true maximum.
    const double s = ttfSign(a - b, 1, 1);
    EXPECT_NEAR(got[j], (a + b + (a - b) * s) / 2, 1e-3) << j;
    EXPECT_NEAR(gotInd[2 * j], (s + 1) / 2, 1e-3) << j;
    EXPECT_NEAR(gotInd[2 * j] + gotInd[2 * j + 1], 1, 1e-3) << j;
  }
}

// ------------------------------------------------------------------ in-tile argmax

TEST(MinMaxEvaluatorTest, TournamentMarksTheWinnerWithTwoRotationsPerRound)
{
  auto he = mockup();
  // The cast to a reference throws if the context does not track operations, instead of giving a
  // null pointer.
  auto& tracking = dynamic_cast<TrackingContext&>(*he);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  // Blocks of 4 slots: (3, 7, 1, 5) / 10 and a second block.
  CTile src = fnEncrypt(*he, {0.3, 0.7, 0.1, 0.5, 0.2, 0.6, 0.4, 0.0});
  CTile ind(*he);
  tracking.startOperationCountTrack();
  mm.tournamentMax(src, ind, 1, 4, kG, kF, 1);
  // Going from 1 to 4 by doubling takes two rounds, at distances 1 and 2, each with two rotations.
  EXPECT_EQ(ttfCount(*he, RunStats::ROTATE), 2 * 2);
  const std::vector<double> m = fnDecrypt(src);
  const std::vector<double> c = fnDecrypt(ind);
  // The maximum is spread over its whole block, whereas the indicator is 1 only in the winner's
  // slot.
  const std::vector<double> wantMax = {0.7, 0.7, 0.7, 0.7, 0.6, 0.6, 0.6, 0.6};
  const std::vector<double> wantInd = {0, 1, 0, 0, 0, 1, 0, 0};
  for (int s = 0; s < kSlots; ++s) {
    EXPECT_NEAR(m[s], wantMax[s], 1e-6) << s;
    EXPECT_NEAR(c[s], wantInd[s], 1e-6) << s;
  }
  // startRot >= endRot: nothing happens, the indicator stays empty.
  CTile same = fnEncrypt(*he, {0.3, 0.7});
  CTile none(*he);
  mm.tournamentMax(same, none, 4, 4, kG, kF, 1);
  EXPECT_TRUE(none.isEmpty());
  // Neither zero, a negative number nor 3 is a power of two; below, 6 fails the same test as the
  // end.
  for (int bad : {0, 3, -1})
    expectAssertFailure([&] { mm.tournamentMax(same, none, bad, 4, kG, kF, 1); }, "MathUtils::isPowerOf2(startRot)");
  expectAssertFailure([&] { mm.tournamentMax(same, none, 1, 6, kG, kF, 1); }, "MathUtils::isPowerOf2(endRot)");

  // The whole tile: the argmax indicator.
  CTile whole = fnEncrypt(*he, {0.3, 0.7, 0.1, 0.5, 0.2, 0.6, 0.4, 0.0});
  // Replaces the tile by the indicator, so the maximum itself is not kept.
  mm.tournamentArgmax(whole, kG, kF, 1);
  const std::vector<double> w = fnDecrypt(whole);
  for (int s = 0; s < kSlots; ++s)
    EXPECT_NEAR(w[s], s == 1 ? 1 : 0, 1e-6) << s;
  // The first values times four, paired with a scale of 4, must give the same winner.
  CTile scaled = fnEncrypt(*he, {1.2, 2.8, 0.4, 2.0, 0.8, 2.4, 1.6, 0.0});
  mm.tournamentArgmax(scaled, kG, kF, 4);
  EXPECT_NEAR(fnDecrypt(scaled)[1], 1, 1e-6);
  EXPECT_THROW(mm.tournamentArgmax(scaled, kG, kF, 0), std::invalid_argument);
}

/// The threshold search of approxArgmax in the clear (signs of 2 g and 2 f rounds).
std::vector<double> plainApproxArgmax(const std::vector<double>& x, int iterations)
{
  // Shadows the constants of the outer scope: the test below passes 2 and 2 for this method.
  constexpr int kG = 2;
  constexpr int kF = 2;
  const int m = static_cast<int>(x.size());
  double threshold = 0.5;
  double t = 0;
  // Evaluates the comparison iterations + 1 times, because the last result is used after the loop
  // for the final correction.
  for (int i = 0;; ++i) {
    double sum = 0;
    for (double v : x)
      sum += ttfSign(v - threshold, kG, kF) + 1 - 1.0 / m;
    // With k values above the threshold the sum is about 2k - 1: negative for none, positive for
    // at least one. Dividing by 2m - 1 keeps it within the sign's range; for eight values, one hit
    // gives 1/15 and none gives -1/15.
    t = ttfSign(sum / (2 * m - 1), kG, kF);
    if (i == iterations)
      break;
    // Halving steps of 0.25, 0.125 and so on: up if something is still above the threshold, down
    // if nothing is.
    threshold += t * std::pow(2.0, -(i + 2));
  }
  // Leaves the threshold alone when t is 1 and lowers it when t is -1. Without iterations and
  // nothing above 0.5, it becomes 0.5 - 2 * 0.25 = 0.
  threshold += (t - 1) * std::pow(2.0, -(iterations + 2));
  std::vector<double> res(m);
  for (int s = 0; s < m; ++s)
    res[s] = ttfSign(x[s] - threshold, kG, kF, 1, true);
  return res;
}

TEST(MinMaxEvaluatorTest, ApproxArgmaxSearchesAThreshold)
{
  auto he = mockup(100);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  struct Row
  {
    std::vector<double> x;
    int iterations;
    // A value of -1 skips the winner check, because at threshold 0 several slots are above it.
    int winner;
  };
  const std::vector<Row> rows = {
      {{0.1, 0.9, 0.3, 0.2, 0.35, 0.0, 0.15, 0.25}, 1, 1},
      {{0.1, 0.2, 0.45, 0.2, 0.05, 0.0, 0.15, 0.25}, 0, -1}, // none above 0.5: threshold 0
      {{0.6, 0.2, 0.3, 0.95, 0.05, 0.0, 0.15, 0.25}, 1, 3},
  };
  for (const Row& row : rows) {
    CTile c = fnEncrypt(*he, row.x);
    mm.approxArgmax(c, row.iterations, 2, 2, 1);
    const std::vector<double> got = fnDecrypt(c);
    const std::vector<double> want = plainApproxArgmax(row.x, row.iterations);
    for (int s = 0; s < kSlots; ++s) {
      EXPECT_NEAR(got[s], want[s], 1e-9) << s;
      if (row.winner >= 0) {
        // One iteration moves the threshold from 0.5 to 0.75. That is what separates 0.95 from 0.6
        // in the last row, where 0.5 would have marked both.
        EXPECT_NEAR(got[s], s == row.winner ? 1 : 0, 1e-3) << s;
      }
    }
  }
  CTile c = fnEncrypt(*he, rows[0].x);
  EXPECT_THROW(mm.approxArgmax(c, 1, kG, kF, -1), std::invalid_argument);
  EXPECT_THROW(mm.approxArgmax(c, -1, kG, kF, 1), std::invalid_argument);
}

TEST(MinMaxEvaluatorTest, ArgmaxByNormalisingAndSquaring)
{
  auto he = mockup(100);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  const std::vector<double> x = {0.1, 0.9, 0.3, 0.2, 0.35, 0.0, 0.15, 0.25};
  const double maxVal = 2;
  // The same steps in the clear.
  const auto plain = [&](int bitResolution, int iterations) {
    std::vector<double> v(x);
    for (double& e : v)
      e = e / (kSlots * maxVal) + 0.5 / kSlots;
    std::vector<double> inv(v);
    for (int i = 0; i < iterations; ++i) {
      double sum = 0;
      for (double e : inv)
        sum += e;
      // Approximates 1 / sum without a division: with c = 1 - sum, the product (1 + c)(1 + c^2)(1
      // + c^4)... tends to 1 / (1 - c). Five factors leave a relative error of c^32, so the sum
      // must stay above 0 and below 2.
      double r = 2 - sum;
      double c = 1 - sum;
      for (int b = 1; b < bitResolution; ++b) {
        c *= c;
        r *= 1 + c;
      }
      for (double& e : v)
        e = (e * r) * (e * r);
      inv = v;
    }
    return v;
  };
  // Zero iterations isolates the initial scaling; one and four then test the loop.
  for (int iterations : {0, 1, 4}) {
    CTile c = fnEncrypt(*he, x);
    mm.argmax(c, 5, iterations, maxVal);
    const std::vector<double> got = fnDecrypt(c);
    const std::vector<double> want = plain(5, iterations);
    for (int s = 0; s < kSlots; ++s)
      EXPECT_NEAR(got[s], want[s], 1e-12) << iterations << " " << s;
  }
  CTile c = fnEncrypt(*he, x);
  // Five passes bring the winner close to 1 and the others close to 0, within 0.05.
  mm.argmax(c, 5, 5, maxVal);
  const std::vector<double> got = fnDecrypt(c);
  for (int s = 0; s < kSlots; ++s)
    EXPECT_NEAR(got[s], s == 1 ? 1 : 0, 0.05) << s;
  EXPECT_THROW(mm.argmax(c, 5, 1, 0), std::invalid_argument);
}

} // namespace
} // namespace orvane::min_max_evaluator_test
