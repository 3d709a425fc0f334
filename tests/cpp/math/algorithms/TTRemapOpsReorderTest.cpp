/*
 * Checks TTRemapOps::getReorderDims and getReorderDimsAndModifyTileLayout by encrypting a counting
 * tensor, reordering it, and comparing the decrypted result with a plain reorder scaled by the
 * same factor. A reorder takes one of three roads: a change of shape only, a move of one dimension
 * into another of size 1, or the general permutator. The main test tells the permutator from the
 * others by how often named sections were entered, and further tests look at the choice itself
 * through reorderFitsMoveDim. The remaining ones pin down operation counts, accuracy on SEAL and
 * the order of the refusals.
 */
#include "common/ErrorText.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/LayoutOpsTestUtils.h"
#include "math/algorithms/TTRemapOps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::reorder_test {

using namespace test;

// The road a case is expected to take. The checks only ask whether it is PERMUTATOR: METADATA and
// MOVE both enter the getMoveDim section once, and the difference between them shows in the
// expected chain index and contents.
enum Road
{
  METADATA,
  MOVE,
  PERMUTATOR,
};

// Returns the plain reorder of x: result dimension i is x's dimension order[i], or of size 1 for -1.
DoubleTensor reordered(const DoubleTensor& x, const std::vector<int>& order)
{
  // A -1 creates a new dimension of size 1, so it has no source size to look up.
  std::vector<int> sizes;
  for (int d : order)
    sizes.push_back(d == -1 ? 1 : x.getDimSize(d));
  // The callback maps an index of the result back to an index of x. With sizes {1, 3, 1, 5} and
  // order {3, -1, 1} the result is 5 by 1 by 3, and q = (4, 0, 2) becomes p = (0, 2, 0, 4). Source
  // dimensions missing from order stay at index 0, which loses nothing as long as their size is 1.
  return layoutGather(x, sizes, [&](const std::vector<int>& q) {
    std::vector<int> p(x.order(), 0);
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] != -1)
        p[order[i]] = q[i];
    return p;
  });
}

// Returns an incomplete layout of tile sizes with the given dimensions interleaved.
TTShape layoutOf(const std::vector<int>& tiles, const std::vector<int>& interleaved = {})
{
  // Only tile sizes are given, so the shape has no original sizes yet; the layout variant of the
  // reorder insists on that.
  TTShape s(tiles);
  for (int d : interleaved)
    s.getDim(d).setInterleaved(true);
  return s;
}

// ReorderCase is one call: getReorderDims when layout has no dimensions, otherwise
// getReorderDimsAndModifyTileLayout.
struct ReorderCase
{
  const char* name;
  TTShape input;
  std::vector<int> order;
  TTShape layout;
  // Every value of the result is multiplied by this.
  double factor;
  // Matters only together with a layout, since getReorderDims has no such parameter.
  bool alwaysUsePermutator;
  Road road;
  int chainIndexDrop;
};

TEST(TTRemapOpsReorderTest, EveryRoadAgainstThePlainTranspose)
{
  // The chain index drops follow from the multiplications. A plain identity needs none, but a
  // factor of 2 needs one. A move masks anyway, so moveFactor2 folds its factor into that product
  // and still drops 1. The permutator normally masks too, yet alwaysUsePermutatorFullTiles drops
  // 0: a 4 by 4 tensor fills its 4 by 4 tile, leaving nothing to mask, whereas 4 by 3 leaves a
  // column unused.
  const ReorderCase cases[] = {
      {"identity", layoutShape({4, 3}, {4, 4}), {0, 1}, {}, 1, false, METADATA, 0},
      {"identityFactor2", layoutShape({4, 3}, {4, 4}), {0, 1}, {}, 2, false, METADATA, 1},
      {"interleavedFlagOfASize1Dim", layoutShape({4, 1}, {4, 4}), {0, 1}, layoutOf({4, 4}, {1}), 1, false, METADATA, 0},
      {"minusOneKeepsASize1DimInPlace", layoutShape({1, 5}, {4, 4}), {-1, 1}, layoutOf({4, 4}), 1, false, METADATA, 0},
      {"moveA1To1A", layoutShape({5, 1}, {4, 4}), {1, 0}, {}, 1, false, MOVE, 1},
      {"moveFactor2", layoutShape({5, 1}, {4, 4}), {1, 0}, {}, 2, false, MOVE, 1},
      {"moveSourceAfterDestination", layoutShape({1, 6}, {4, 4}), {1, 0}, {}, 1, false, MOVE, 1},
      {"moveIntoFullyDuplicated", permShape({TTDim(3, 4), permDup(4)}), {1, 0}, {}, 1, false, MOVE, 1},
      {"moveIntoTileSize1", layoutShape({5, 1}, {16, 1}), {1, 0}, {}, 1, false, MOVE, 1},
      {"moveIntoInterleaved", layoutShape({5, 1}, {4, 4}), {1, 0}, layoutOf({4, 4}, {1}), 1, false, MOVE, 1},
      {"moveMinusOne", layoutShape({5, 1}, {4, 4}), {-1, 0}, layoutOf({4, 4}), 1, false, MOVE, 1},
      {"moveAmongThree", layoutShape({3, 1, 2}, {4, 2, 2}), {1, 0, 2}, {}, 1, false, MOVE, 1},
      {"swapAB", layoutShape({3, 5}, {4, 4}), {1, 0}, {}, 1, false, PERMUTATOR, 1},
      {"threeDimsChangePlace", layoutShape({2, 3, 1}, {2, 4, 2}), {1, 2, 0}, {}, 1, false, PERMUTATOR, 1},
      {"destinationPartlyDuplicated", permShape({TTDim(3, 4), TTDim(1, 4, 2)}), {1, 0}, {}, 1, false, PERMUTATOR, 1},
      {"alwaysUsePermutatorIdentity", layoutShape({4, 3}, {4, 4}), {0, 1}, layoutOf({4, 4}), 1, true, PERMUTATOR, 1},
      {"alwaysUsePermutatorFullTiles", layoutShape({4, 4}, {4, 4}), {0, 1}, layoutOf({4, 4}), 1, true, PERMUTATOR, 0},
      {"alwaysUsePermutatorMove", layoutShape({5, 1}, {4, 4}), {1, 0}, layoutOf({4, 4}), 1, true, PERMUTATOR, 1},
      {"newTileSizes", layoutShape({5, 2}, {4, 4}), {1, 0}, layoutOf({8, 2}), 0.5, false, PERMUTATOR, 1},
      {"threeMinusOneOne",
       layoutShape({1, 3, 1, 5}, {1, 4, 1, 4}),
       {3, -1, 1},
       layoutOf({4, 1, 4}, {2}),
       1,
       false,
       PERMUTATOR,
       1},
      {"interleavedTravelsWithTheContents",
       permShape({permInterleaved(6, 4), TTDim(3, 4)}),
       {1, 0},
       {},
       1,
       false,
       PERMUTATOR,
       1},
  };
  for (const ReorderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The tile sizes of every case multiply to 16, and the layout variant requires the new layout
    // to keep that product.
    auto he = permMockup(16);
    const DoubleTensor x = countingTensor(c.input.getOriginalSizes());
    const CTileTensor ctt = algEncrypt(*he, c.input, x);
    const TTShape before = ctt.getShape();
    // The section counts add up over the whole run, so the values from before the call are
    // subtracted afterwards.
    const int64_t moves = layoutSectionCount("TTRemapOps::getMoveDim");
    const int64_t permutations = layoutSectionCount("TTRemapOps::getReorderDimsAndModifyTileLayout");
    const CTileTensor res =
        c.layout.getNumDims() == 0
            ? TTRemapOps::getReorderDims(ctt, c.order, c.factor)
            : TTRemapOps::getReorderDimsAndModifyTileLayout(ctt, c.order, c.layout, c.factor, c.alwaysUsePermutator);
    // The reference is reordered first and scaled second; the order does not matter, as the factor
    // is the same for all elements.
    DoubleTensor expected = reordered(x, c.order);
    std::vector<double> vals = expected.getFlattened();
    for (double& v : vals)
      v *= c.factor;
    expected.init(vals);
    EXPECT_TRUE(layoutMatches(algDecrypt(res), expected));
    EXPECT_EQ(res.getChainIndex(), ctt.getChainIndex() - c.chainIndexDrop);
    EXPECT_EQ(layoutSectionCount("TTRemapOps::getMoveDim") - moves, c.road == PERMUTATOR ? 0 : 1);
    // This count is 1 for calls of getReorderDims as well, so that method does its work through
    // the layout variant. A shortcut around it would break this check.
    EXPECT_EQ(layoutSectionCount("TTRemapOps::getReorderDimsAndModifyTileLayout") - permutations, 1);
    // The result's layout: the given one, or the input's tile sizes in place.
    const TTShape layout = c.layout.getNumDims() == 0 ? TTShape(c.input.getTileSizes()) : c.layout;
    EXPECT_EQ(res.getShape().getTileSizes(), layout.getTileSizes());
    // Without a layout the expected shape was built from tile sizes alone and carries no
    // interleaved flags, so there is nothing to compare.
    if (c.layout.getNumDims() > 0) {
      for (int i = 0; i < layout.getNumDims(); ++i)
        EXPECT_EQ(res.getShape().getDim(i).isInterleaved(), layout.getDim(i).isInterleaved()) << i;
    }
    // The permutator's results must have known unused slots, so code that follows may rely on them
    // without clearing first.
    if (c.road == PERMUTATOR) {
      EXPECT_FALSE(res.getShape().containsUnknownUnusedSlots());
    }
    // The input is passed by reference and must keep both its shape and its contents.
    EXPECT_EQ(ctt.getShape(), before);
    EXPECT_TRUE(layoutMatches(algDecrypt(ctt), x));
  }
}

// A factor within rounding distance of 1 counts as 1, so no chain index is spent on it.
TEST(TTRemapOpsReorderTest, IdentityWithFactor1IsAnExactCopy)
{
  auto he = permMockup(16);
  const CTileTensor ctt = encryptCounting(*he, layoutShape({6, 3}, {4, 4}));
  he->getRunStats()->resetAll();
  const CTileTensor res = TTRemapOps::getReorderDims(ctt, {0, 1}, 1 + 1e-12);
  EXPECT_EQ(res.getShape(), ctt.getShape());
  // The comparison is exact: multiplying the largest value, 18, by 1 + 1e-12 would change it by
  // about 1.8e-11 and fail here.
  EXPECT_EQ(permTileSlots(res), permTileSlots(ctt));
  EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_EQ(permCount(*he, RunStats::ROTATE), 0);
}

TEST(TTRemapOpsReorderTest, MoveRoadLeavesValuesAlongTheDestination)
{
  // [a, 1] to [1, a]: the tile sizes stay in place and the former dimension 0 lies along dimension 1.
  auto he = permMockup(16);
  const CTileTensor ctt = encryptCounting(*he, layoutShape({3, 1}, {4, 4}));
  const CTileTensor res = TTRemapOps::getReorderDims(ctt, {1, 0}, 1);
  // Original sizes change places while the tile sizes do not: dimension 1 now has size 3 but keeps
  // its own tile size 4.
  EXPECT_EQ(res.getShape().getOriginalSizes(), (std::vector<int>{1, 3}));
  EXPECT_EQ(res.getShape().getTileSizes(), (std::vector<int>{4, 4}));
  const std::vector<double> slots = permTileSlots(res).at(0);
  // The last dimension runs fastest within a tile, so the first four slots are row 0 and slot j is
  // element (0, j), which held j + 1 as element (j, 0) of the input.
  for (int j = 0; j < 3; ++j)
    EXPECT_EQ(slots[j], j + 1) << j; // index 0 of dimension 0 (the sum lands there)
}

// The function returns whether a move is enough and reports the two dimensions through src and
// dst. Both are -1 for an identity and also when the move does not fit, so the return value is
// needed to tell these apart.
TEST(TTRemapOpsReorderTest, FitsMoveDimChoosesTheRoad)
{
  TTShape unknownDst = layoutShape({5, 3}, {4, 4});
  // Replaces the dimension of size 3 by one of size 1 with the unknown flag set. Apart from that
  // flag the shape equals the one of the move case, so the flag alone turns the answer to false.
  unknownDst.getDim(1) = TTDim(1, 4, 1, true);
  struct Case
  {
    const char* name;
    TTShape shape;
    std::vector<int> order;
    TTShape layout;
    bool fits;
    int src;
    int dst;
  };
  // A move needs unchanged tile sizes, one source, and a destination of size 1 that is either not
  // duplicated or fully duplicated. For order {1, 0} on sizes 5 and 1, dimension 0 goes to place
  // 1, so src is 0 and dst is 1; on sizes 1 and 5 it is the other way round.
  const Case cases[] = {
      {"identity", layoutShape({4, 3}, {4, 4}), {0, 1}, layoutOf({4, 4}), true, -1, -1},
      {"fillPermKeepsMinusOneInPlace", layoutShape({1, 3}, {4, 4}), {-1, 1}, layoutOf({4, 4}), true, -1, -1},
      {"move", layoutShape({5, 1}, {4, 4}), {1, 0}, layoutOf({4, 4}), true, 0, 1},
      {"moveBackwards", layoutShape({1, 5}, {4, 4}), {1, 0}, layoutOf({4, 4}), true, 1, 0},
      {"otherTileSizes", layoutShape({5, 1}, {4, 4}), {1, 0}, layoutOf({8, 2}), false, -1, -1},
      {"otherOrder", layoutShape({5, 1, 1}, {4, 2, 2}), {1, 0}, layoutOf({4, 4}), false, -1, -1},
      {"interleavingOfAStayingDimChanges", layoutShape({5, 3}, {4, 4}), {0, 1}, layoutOf({4, 4}, {0}), false, -1, -1},
      {"bothAbove1", layoutShape({5, 3}, {4, 4}), {1, 0}, layoutOf({4, 4}), false, -1, -1},
      {"destinationUnknown", unknownDst, {1, 0}, layoutOf({4, 4}), false, -1, -1},
      {"destinationPartlyDuplicated",
       permShape({TTDim(5, 4), TTDim(1, 4, 2)}),
       {1, 0},
       layoutOf({4, 4}),
       false,
       -1,
       -1},
      {"threeMoved", layoutShape({5, 1, 1}, {4, 2, 2}), {1, 2, 0}, layoutOf({4, 2, 2}), false, -1, -1},
  };
  for (const Case& c : cases) {
    // The start value 7 is no valid answer, so a path that returns without setting src and dst is
    // noticed, also when it returns false.
    int src = 7;
    int dst = 7;
    EXPECT_EQ(TTRemapOps::reorderFitsMoveDim(c.shape, c.order, c.layout, src, dst), c.fits) << c.name;
    EXPECT_EQ(src, c.src) << c.name;
    EXPECT_EQ(dst, c.dst) << c.name;
  }
  // Duplication is treated differently at the two ends: a fully duplicated destination is
  // accepted, a duplicated source is not.
  EXPECT_TRUE(TTRemapOps::isShapeValidForMoveDim(permShape({TTDim(5, 4), permDup(4)}), 0, 1));
  EXPECT_FALSE(TTRemapOps::isShapeValidForMoveDim(permShape({permDup(4), TTDim(1, 4)}), 0, 1)); // source duplicated
  EXPECT_EQ(layoutReported([] {
              TTRemapOps::isShapeValidForMoveDim(layoutShape({5, 1}, {4, 4}), 0, 2);
            }),
            "Dimension 2 does not exist for this shape");
}

TEST(TTRemapOpsReorderTest, CountsOnTheEmptyContext)
{
  // [8, 1] to [1, 8] with tiles [8, 2]: the move duplicates the single tile over dimension 1 (one
  // rotation), multiplies it by the 4 mask tiles of [1, 8] and sums each product over dimension 0
  // (3 rotations each); the permutator rotates the tile by 7 amounts and masks 8 pieces.
  struct Case
  {
    const char* name;
    bool alwaysUsePermutator;
    int64_t plainProducts;
    int64_t rotations;
  };
  // The expected 7 rotations of the permutator can be traced by hand. Element i lies in slot 2 * i
  // and goes to slot i % 2 of tile i / 2, so the amounts are 0, 1, 4, 5, 8, 9, 12 and 13, and the
  // 0 needs no rotation. The move takes 13 rotations but half the plain products.
  const Case cases[] = {
      {"move", false, 4, 1 + 4 * 3},
      {"permutator", true, 8, 7},
  };
  for (const Case& c : cases) {
    auto he = permEmpty(16);
    // The input starts at chain index 6, and both roads multiply once in depth, so both must end
    // at 5.
    const CTileTensor ctt = encryptCounting(*he, layoutShape({8, 1}, {8, 2}), 6);
    he->getRunStats()->resetAll();
    const CTileTensor res =
        TTRemapOps::getReorderDimsAndModifyTileLayout(ctt, {1, 0}, layoutOf({8, 2}), 1, c.alwaysUsePermutator);
    // These are exact counts, so even a cheaper way of doing the same work calls for new numbers
    // here.
    EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), c.plainProducts) << c.name;
    EXPECT_EQ(permCount(*he, RunStats::ROTATE), c.rotations) << c.name;
    EXPECT_EQ(res.getChainIndex(), 5) << c.name;
  }
}

TEST(TTRemapOpsReorderTest, SealWithinTolerance)
{
  auto he = test::layoutSeal(16);
  const DoubleTensor x = countingTensor({5, 1}, -2.5);
  const CTileTensor ctt = algEncrypt(*he, layoutShape({5, 1}, {4, 4}), x);
  // The same reorder takes the move road for false and the permutator for true, so both are
  // measured against one tolerance and a factor of 0.5.
  for (bool always : {false, true}) {
    const CTileTensor res = TTRemapOps::getReorderDimsAndModifyTileLayout(ctt, {1, 0}, layoutOf({4, 4}), 0.5, always);
    DoubleTensor expected = reordered(x, {1, 0});
    std::vector<double> vals = expected.getFlattened();
    for (double& v : vals)
      v *= 0.5;
    expected.init(vals);
    EXPECT_TRUE(layoutMatches(algDecrypt(res), expected, 1e-3)) << always;
  }
}

// ---------------------------------------------------------------- refusals

TEST(TTRemapOpsReorderTest, OrderRefusalsOfGetReorderDims)
{
  auto he = permMockup(16);
  const CTileTensor ctt = encryptCounting(*he, layoutShape({4, 3}, {4, 4}));
  const std::string message = "New order of dimensions must include all the dimensions of the tile tensor";
  // The order must be a permutation of all dimensions: repeated, missing, extra and out of range
  // entries give one common message. The -1 is refused here although the layout variant accepts
  // it.
  for (const std::vector<int>& order : {std::vector<int>{0, 0}, std::vector<int>{0, -1}, std::vector<int>{0},
                                        std::vector<int>{0, 1, 2}, std::vector<int>{1, 2}, std::vector<int>{}})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTRemapOps::getReorderDims(ctt, order, 1); }), message)
        << ::testing::PrintToString(order);
  const CTileTensor unpacked(*he, layoutShape({4, 3}, {4, 4}));
  // The order {7} is wrong as well, so the check for packed contents has to come first.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::getReorderDims(unpacked, {7}, 1); }),
            "This tile tensor has not been packed");
}

TEST(TTRemapOpsReorderTest, LayoutAndOrderRefusalsInCheckOrder)
{
  auto he = permMockup(16);
  const CTileTensor ctt = encryptCounting(*he, layoutShape({4, 3, 1}, {4, 2, 2}));
  TTShape complete = layoutShape({4, 3, 1}, {4, 2, 2});
  TTShape complexLayout({4, 2, 2});
  complexLayout.getDim(0).setIsComplexPacked(true);
  TTShape diagonalLayout({4, 2, 2});
  diagonalLayout.setDiagonalized(true);
  // The source dimension placed here has size 1, while the layout asks for 2 tiles along it, more
  // than there are elements to spread.
  TTShape externalAbove({4, 2, 2});
  externalAbove.getDim(2).setInterleaved(true);
  externalAbove.getDim(2).setInterleavedExternalSize(2);
  struct Case
  {
    const char* name;
    std::vector<int> order;
    TTShape layout;
    std::string condition;
  };
  // Each case also breaks a later check.
  const Case cases[] = {
      {"slotCount",
       {0, 0, 2},
       layoutOf({4, 2, 4}),
       "newTileLayout.getNumSlotsInTile() == ctt.getShape().getNumSlotsInTile()"},
      {"completeLayout", {0, 0, 2}, complete, "newTileLayout.areAllDimsIncomplete()"},
      {"diagonalLayout", {0, 0}, diagonalLayout, "!newTileLayout.isDiagonalized()"},
      {"complexLayout", {0, 0}, complexLayout, "newTileLayout.getNumComplexPackedDims() == 0"},
      {"orderLength", {0, 0}, layoutOf({4, 2, 2}), "dimOrder.size() == newTileLayout.getNumDims()"},
      {"repeated", {0, 0, 7}, layoutOf({4, 2, 2}), "mappedDims.count(dim) == 0"},
      {"negative", {-2, 1, 7}, layoutOf({4, 2, 2}), "dim >= 0"},
      {"outOfRange", {0, 3, -1}, layoutOf({4, 2, 2}), "dim < ctt.getShape().getNumDims()"},
      {"droppedAbove1", {0, -1, 2}, externalAbove, "ctt.getShape().getDim(i).getOriginalSize() == 1"},
      {"externalAboveSize", {0, 1, 2}, externalAbove, "newTileLayout.getDim(i).getExternalSize() <= newOrigSize"},
  };
  // The expected strings are the text of the asserted conditions, so renaming a variable in one of
  // those conditions means changing its string here too.
  for (const Case& c : cases)
    EXPECT_EQ(
        assertConditionOf([&] { TTRemapOps::getReorderDimsAndModifyTileLayout(ctt, c.order, c.layout, 1, false); }),
        c.condition)
        << c.name;
}

TEST(TTRemapOpsReorderTest, UnsupportedInputsAreReported)
{
  auto he = permMockup(16);
  // The order {1, 0} below is valid for this tensor, so the refusal comes from the packed
  // dimension alone.
  CTileTensor packed = encryptCounting(*he, layoutShape({4, 4}, {4, 4}));
  TTRemapOps::compressDimensionByComplexPacking(packed, 0, false);
  EXPECT_EQ(layoutReported([&] {
              TTRemapOps::getReorderDims(packed, {1, 0}, 1);
            }),
            "Currently reorder dims is not supported for shapes with complex-packed dimensions");
  TTShape diagonal = layoutShape({4, 4}, {4, 4});
  diagonal.setDiagonalized(true);
  const CTileTensor diag = encryptCounting(*he, diagonal);
  // The layout {4} has the wrong number of slots and dimensions, so the message shows that the
  // input's diagonal form is checked before the layout.
  EXPECT_EQ(layoutReported([&] {
              TTRemapOps::getReorderDimsAndModifyTileLayout(diag, {1, 0}, layoutOf({4}), 1, false);
            }),
            "Currently reorder dims is not supported for diagonalized shapes");
}

} // namespace orvane::reorder_test
