/*
 * Tests the TTRemapOps operations that split a dimension, merge it back, or cut a slice from a
 * tile tensor. Splitting and merging change the given tensor in place, so the tests compare shape,
 * slots and chain index before and after, whereas getSlice returns a new tensor. Merging leaves
 * unknown values in unused slots and slicing clears them, which is why several tests follow that
 * state through a sequence of calls. Expected values come from a plain tensor with its indices
 * rearranged in the same way, and refused calls are matched by their message.
 */
#include "common/ErrorText.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/LayoutOpsTestUtils.h"
#include "math/algorithms/TTRemapOps.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::split_slice_test {

using namespace test;

// ---------------------------------------------------------------- split and merge

TEST(TTRemapOpsSplitSliceTest, SplitExcessAndMergeBack)
{
  // Dimension 1: original size 32, tile size 8 (4 tiles); dimension 2: original size 1, tile size 4.
  auto he = permMockup(32);
  // There are 2 * 4 * 1 = 8 tiles of 32 slots. Dimension 2 uses one of its four positions per
  // tile, leaving just enough room to hold the four tiles of dimension 1.
  const TTShape shape = layoutShape({2, 32, 1}, {1, 8, 4});
  const DoubleTensor x = countingTensor({2, 32, 1});
  CTileTensor ctt = algEncrypt(*he, shape, x);
  const int chainIndex = ctt.getChainIndex();
  he->getRunStats()->resetAll();
  // The second argument is the dimension that is split and the third the one that takes the
  // excess. Each group of four tiles is folded into one by rotating three of them along dimension
  // 2 and adding them to the first.
  TTRemapOps::splitDimensionExcessLogical(ctt, 1, 2);
  EXPECT_EQ(ctt.getShape(), layoutShape({2, 8, 4}, {1, 8, 4}));
  EXPECT_EQ(ctt.getShape().getExternalSizes(), (std::vector<int>{2, 1, 1}));
  // Index q of dimension 1 moves to index q mod 8 of dimension 1 and q div 8 of dimension 2.
  EXPECT_TRUE(layoutMatches(algDecrypt(ctt), layoutGather(x, {2, 8, 4}, [](const std::vector<int>& p) {
                              return std::vector<int>{p[0], p[1] + 8 * p[2], 0};
                            })));
  // Rotations and additions leave the chain index alone. No mask is needed because the slots being
  // added into are zero.
  EXPECT_EQ(ctt.getChainIndex(), chainIndex);
  EXPECT_EQ(permCount(*he, RunStats::ROTATE), 2 * 3); // one per moved tile
  EXPECT_EQ(permCount(*he, RunStats::ADD_RAW), 2 * 3);
  EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);

  he->getRunStats()->resetAll();
  // The arguments again name the source first: dimension 2 is dissolved into dimension 1, whose
  // size grows back to 8 * 4 = 32. Each output tile is the folded tile rotated so that its part
  // lies at position 0 of dimension 2.
  TTRemapOps::specialMergeDimensions(ctt, 2, 1);
  TTShape merged = layoutShape({2, 32, 1}, {1, 8, 4});
  // Nothing is masked, so the remaining positions of dimension 2 still hold elements that belong
  // to other tiles. The values are correct where the shape looks for them, but the shape has to
  // declare the rest unknown.
  merged.getDim(2).setAreUnusedSlotsUnknown(true);
  EXPECT_EQ(ctt.getShape(), merged);
  EXPECT_TRUE(layoutMatches(algDecrypt(ctt), x));
  EXPECT_EQ(ctt.getChainIndex(), chainIndex);
  EXPECT_EQ(permCount(*he, RunStats::ROTATE), 2 * 3); // one per new tile but the first of each group
  EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);
}

// The number of source tiles need not be a multiple of the destination's tile size. Three tiles
// spread over a tile size of 2 give 3 / 2 rounded up, so two destination tiles.
TEST(TTRemapOpsSplitSliceTest, MergeOfAnUnevenSplit)
{
  // Three tiles along dimension 0 into a destination of tile size 2: two destination tiles, the
  // second half used; merged back the order is restored.
  auto he = permMockup(16);
  const DoubleTensor x = countingTensor({12, 1, 2});
  CTileTensor ctt = algEncrypt(*he, layoutShape({12, 1, 2}, {4, 2, 2}), x);
  TTRemapOps::splitDimensionExcessLogical(ctt, 0, 1);
  EXPECT_EQ(ctt.getShape().getOriginalSizes(), (std::vector<int>{4, 3, 2}));
  EXPECT_EQ(ctt.getShape().getExternalSizes(), (std::vector<int>{1, 2, 1}));
  // Index 9 of the old dimension 0 becomes (1, 2), since 1 + 4 * 2 = 9. Position 2 of dimension 1
  // lies in the second destination tile.
  EXPECT_TRUE(layoutMatches(algDecrypt(ctt), layoutGather(x, {4, 3, 2}, [](const std::vector<int>& p) {
                              return std::vector<int>{p[0] + 4 * p[1], 0, p[2]};
                            })));
  // The merge needs the destination before the source and a source of one tile.
  EXPECT_EQ(assertConditionOf([&] { TTRemapOps::specialMergeDimensions(ctt, 1, 0); }),
            "srcDim.getExternalSize() == 1 Source dim must have external size 1");
}

// When the source of a split already fits in one tile, or the source of a merge has size 1, there
// is nothing to move. Both calls must then leave shape and slots exactly as they were.
TEST(TTRemapOpsSplitSliceTest, NothingToSplitOrMerge)
{
  auto he = permMockup(16);
  CTileTensor ctt = encryptCounting(*he, layoutShape({4, 1}, {4, 4}));
  const auto before = permTileSlots(ctt);
  const TTShape shape = ctt.getShape();
  TTRemapOps::splitDimensionExcessLogical(ctt, 0, 1);
  EXPECT_EQ(ctt.getShape(), shape);
  EXPECT_EQ(permTileSlots(ctt), before);
  TTRemapOps::specialMergeDimensions(ctt, 1, 0);
  EXPECT_EQ(ctt.getShape(), shape);
  EXPECT_EQ(permTileSlots(ctt), before);
}

TEST(TTRemapOpsSplitSliceTest, SplitAndMergeRefusals)
{
  auto he = permMockup(16);
  // The one tensor here with a valid split: 12 is a multiple of the tile size 4 and the
  // destination has size 1. The tensors after it each break a single condition, 10 leaving two
  // unused slots in the last tile and {12, 2} having an occupied destination.
  CTileTensor ctt = encryptCounting(*he, layoutShape({12, 1}, {4, 4}));
  CTileTensor uneven = encryptCounting(*he, layoutShape({10, 1}, {4, 4}));
  CTileTensor twoDst = encryptCounting(*he, layoutShape({12, 2}, {4, 4}));
  CTileTensor interleaved = encryptCounting(*he, permShape({permInterleaved(12, 4), TTDim(1, 4)}));
  CTileTensor duplicated = encryptCounting(*he, permShape({TTDim(12, 4), permDup(4)}));
  const TTShape shape = ctt.getShape();

  EXPECT_EQ(layoutReported([&] { TTRemapOps::splitDimensionExcessLogical(interleaved, 0, 1); }),
            "Operation splitDimensionExcessLogical is not applicable to interleaved tiling");
  // The duplicated dimension is the destination in this call, so the check has to look at both
  // dimensions and not just at the one being split.
  EXPECT_EQ(layoutReported([&] { TTRemapOps::splitDimensionExcessLogical(duplicated, 0, 1); }),
            "Operation splitDimensionExcessLogical is not applicable to fully duplicated dimension");
  EXPECT_EQ(layoutReported([&] { TTRemapOps::splitDimensionExcessLogical(ctt, 0, 2); }),
            "Dimension 2 does not exist for this shape");
  EXPECT_EQ(assertConditionOf([&] { TTRemapOps::splitDimensionExcessLogical(uneven, 0, 1); }),
            "srcDim.getOriginalSize() % srcDim.getTileSize() == 0 src dim must not have unused slots");
  EXPECT_EQ(assertConditionOf([&] { TTRemapOps::splitDimensionExcessLogical(twoDst, 0, 1); }),
            "dstDim.getOriginalSize() == 1 Dst dim must have original size 1");

  // A merge requires the destination to come before the source. An equal index fails the same
  // test, so a dimension cannot be merged into itself.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::specialMergeDimensions(ctt, 0, 1); }),
            "Currently only dstDimInd<srcDimInd allowed");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::specialMergeDimensions(ctt, 1, 1); }),
            "Currently only dstDimInd<srcDimInd allowed");
  // Interleaving is on the destination here and duplication, in the next call, on the source.
  EXPECT_EQ(layoutReported([&] { TTRemapOps::specialMergeDimensions(interleaved, 1, 0); }),
            "Operation specialMergeDimensions is not applicable to interleaved tiling");
  EXPECT_EQ(layoutReported([&] { TTRemapOps::specialMergeDimensions(duplicated, 1, 0); }),
            "Operation specialMergeDimensions is not applicable to fully duplicated dimension");
  // Three elements in a tile of 4 leave a gap. Appending the source behind them would put that gap
  // in the middle of the merged dimension.
  CTileTensor unevenDst = encryptCounting(*he, layoutShape({3, 2}, {4, 4}));
  EXPECT_EQ(assertConditionOf([&] { TTRemapOps::specialMergeDimensions(unevenDst, 1, 0); }),
            "dstDim.getOriginalSize() % dstDim.getTileSize() == 0 dst dim must not have unused slots");
  // The refused calls on ctt must not have altered its shape.
  EXPECT_EQ(ctt.getShape(), shape);
}

TEST(TTRemapOpsSplitSliceTest, SplitRefusesUnknownValuesThatRotationsWouldCarryOntoElements)
{
  // Dimension 0 (original size 3, tile size 4) holds unknown values at index 3. The rotations of
  // the split carry the slot (3, 3, j) of a tile round to (0, 0, j): an element. A destination of
  // tile size 1 needs no rotation and is accepted.
  auto he = permMockup(32);
  const DoubleTensor x = countingTensor({3, 1, 4});
  CTileTensor ctt = algEncrypt(*he, layoutShape({3, 1, 4}, {4, 4, 2}), x);
  // Adding 0 changes no element, but it marks the unused slots as unknown. That is the state this
  // test needs.
  ctt.addScalar(0, false);
  ASSERT_TRUE(ctt.getShape().getDim(0).getAreUnusedSlotsUnknown());
  const TTShape before = ctt.getShape();
  // The dimension with the unknown values is neither the source nor the destination of this split.
  // It matters all the same, because a rotation moves the slots of the whole tile.
  EXPECT_EQ(layoutReported([&] { TTRemapOps::splitDimensionExcessLogical(ctt, 2, 1); }),
            "Operation splitDimensionExcessLogical is not applicable to a dimension with unknown values in unused "
            "slots: call clear_unknowns() on the tile tensor first (CTileTensor.clear_unknowns), which zeroes them at "
            "the cost of one level");
  // The refusal has to come before any change to the tensor.
  EXPECT_EQ(ctt.getShape(), before);

  auto small = permMockup(16);
  const DoubleTensor y = countingTensor({3, 1, 8});
  // Dimension 2 has two tiles of 4. With tile size 1 along dimension 1, each of them simply
  // becomes its own index there, so the unknown values stay in their unused slots.
  CTileTensor noRotation = algEncrypt(*small, layoutShape({3, 1, 8}, {4, 1, 4}), y);
  noRotation.addScalar(0, false);
  TTRemapOps::splitDimensionExcessLogical(noRotation, 2, 1);
  // Old index 6 is found at (1, 2) in dimensions 1 and 2, as 2 + 4 * 1 = 6.
  EXPECT_TRUE(layoutMatches(algDecrypt(noRotation), layoutGather(y, {3, 2, 4}, [](const std::vector<int>& p) {
                              return std::vector<int>{p[0], 0, p[2] + 4 * p[1]};
                            })));
}

// One dimension is reinterpreted as several without touching a ciphertext. This works when the new
// sizes multiply to the old ones and every new dimension but the first fills its tile exactly, so
// that the slot order stays row-major.
TEST(TTRemapOpsSplitSliceTest, SplitDimensionTileChangesMetadataOnly)
{
  struct Case
  {
    const char* name;
    std::vector<int> logical;
    std::vector<int> tiles;
    std::string message; // empty: accepted
  };
  // The old dimension has 24 elements in tiles of 16. The sizes {5, 4} give 20 elements and the
  // tiles {2, 4} give 8 slots, so both fail on their product. The pair {3, 8} and {4, 4} has the
  // right products, 24 and 16, but its last sizes differ.
  const Case cases[] = {
      {"accepted", {6, 4}, {4, 4}, ""},
      {"threeWays", {3, 2, 4}, {2, 2, 4}, ""},
      {"logicalSizes", {5, 4}, {4, 4}, "Cannot split this dimension to logical sizes [5,4]"},
      {"tileSizes", {6, 4}, {2, 4}, "Cannot split this dimension to tile sizes [2,4]"},
      {"trailingSizes", {3, 8}, {4, 4}, "New tile shape must equal new logical shape for all but first dimension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = permMockup(32);
    const DoubleTensor x = countingTensor({24, 2});
    CTileTensor ctt = algEncrypt(*he, layoutShape({24, 2}, {16, 2}), x);
    const auto before = permTileSlots(ctt);
    const TTShape shape = ctt.getShape();
    if (!c.message.empty()) {
      // The trailing size rule throws std::invalid_argument directly, while the two product rules
      // are reported through the shape, so the message is fetched in different ways.
      const std::string msg =
          c.name == std::string("trailingSizes")
              ? errorOf<std::invalid_argument>([&] { TTRemapOps::splitDimensionTile(ctt, 0, c.logical, c.tiles); })
              : layoutReported([&] { TTRemapOps::splitDimensionTile(ctt, 0, c.logical, c.tiles); });
      EXPECT_EQ(msg, c.message);
      EXPECT_EQ(ctt.getShape(), shape);
      continue;
    }
    TTRemapOps::splitDimensionTile(ctt, 0, c.logical, c.tiles);
    EXPECT_EQ(permTileSlots(ctt), before); // the tiles are untouched
    // The split dimension is replaced by the new ones and the old dimension 1 moves behind them,
    // hence the one extra. The first new dimension keeps the two tiles: 6 / 4 and 3 / 2 both round
    // up to 2.
    EXPECT_EQ(ctt.getShape().getNumDims(), static_cast<int>(c.logical.size()) + 1);
    EXPECT_EQ(ctt.getShape().getDim(0).getExternalSize(), 2);
    // The element at index y of the old dimension is at the row-major position y of the new ones.
    std::vector<int> sizes = c.logical;
    sizes.push_back(2);
    // Builds the old index from the new ones, the last varying fastest. With sizes {3, 2, 4}, p =
    // (2, 1, 3) gives (2 * 2 + 1) * 4 + 3 = 23, the last element. The final entry of p is the
    // untouched old dimension.
    EXPECT_TRUE(layoutMatches(algDecrypt(ctt), layoutGather(x, sizes, [&](const std::vector<int>& p) {
                                int y = 0;
                                for (size_t i = 0; i < c.logical.size(); ++i)
                                  y = y * c.logical[i] + p[i];
                                return std::vector<int>{y, p.back()};
                              })));
  }
}

TEST(TTRemapOpsSplitSliceTest, SplitDimensionTileRefusals)
{
  auto he = permMockup(16);
  CTileTensor ctt = encryptCounting(*he, layoutShape({24}, {16}));
  // The two lists must pair up entry by entry, and a split must produce at least two dimensions.
  EXPECT_EQ(assertConditionOf([&] {
              TTRemapOps::splitDimensionTile(ctt, 0, {6, 4}, {16});
            }),
            "newTileShape.size() == newLogicalShape.size()");
  EXPECT_EQ(assertConditionOf([&] { TTRemapOps::splitDimensionTile(ctt, 0, {24}, {16}); }), "newTileShape.size() > 1");
  CTileTensor interleaved = encryptCounting(*he, permShape({permInterleaved(24, 16)}));
  EXPECT_EQ(layoutReported([&] {
              TTRemapOps::splitDimensionTile(interleaved, 0, {6, 4}, {4, 4});
            }),
            "Operation splitDimensionTile is not applicable to interleaved tiling");
  // The same tensor went through two refused calls above and is still usable. The split also works
  // without any neighbouring dimension.
  TTRemapOps::splitDimensionTile(ctt, 0, {6, 4}, {4, 4}); // a one-dimensional tensor becomes two-dimensional
  EXPECT_EQ(ctt.getShape(), layoutShape({6, 4}, {4, 4}));
}

// ---------------------------------------------------------------- slicing

TEST(TTRemapOpsSplitSliceTest, SlicesAgainstThePlainSlice)
{
  // One slice: entry i of starts and ends is the half-open range [start, end) taken along
  // dimension axes[i].
  struct Case
  {
    const char* name;
    TTShape shape;
    std::vector<int> starts;
    std::vector<int> ends;
    std::vector<int> axes;
  };
  // In twoAxes the axes are listed out of order, so range [2, 5) belongs to dimension 1 and [1, 3)
  // to dimension 0. The interleaved dimension holds 7 elements in tiles of 2, so it needs at least
  // four tiles. The range [1, 3) keeps two elements, fewer than that.
  const Case cases[] = {
      {"rows1To3Of4x5", layoutShape({4, 5}, {4, 4}), {1}, {3}, {0}},
      {"twoAxes", layoutShape({4, 5}, {4, 4}), {2, 1}, {5, 3}, {1, 0}},
      {"wholeDimension", layoutShape({4, 5}, {4, 4}), {0}, {5}, {1}},
      {"interleaved", permShape({permInterleaved(7, 2), TTDim(3, 8)}), {2}, {7}, {0}},
      {"interleavedFewerElementsThanTiles", permShape({permInterleaved(7, 2), TTDim(3, 8)}), {1}, {3}, {0}},
      {"noAxes", layoutShape({4, 5}, {4, 4}), {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = permMockup(16);
    const DoubleTensor x = countingTensor(c.shape.getOriginalSizes());
    CTileTensor ctt = algEncrypt(*he, c.shape, x);
    ctt.addScalar(0, false); // unknown unused slots, cleared by the slice
    const CTileTensor res = TTRemapOps::getSlice(ctt, c.starts, c.ends, c.axes);
    // Without axes the slice is the whole tensor, so x itself is the reference.
    const DoubleTensor expected = c.axes.empty() ? x : x.getMultiDimSlice(c.starts, c.ends, c.axes);
    EXPECT_TRUE(layoutMatches(algDecrypt(res), expected));
    // This holds for the noAxes and wholeDimension cases too, where no element is dropped but the
    // unknown values still have to go.
    EXPECT_FALSE(res.getShape().containsUnknownUnusedSlots());
    EXPECT_EQ(res.getShape().getTileSizes(), c.shape.getTileSizes());
    // A sliced dimension must keep its kind of tiling, interleaved or not.
    for (int axis : c.axes)
      EXPECT_EQ(res.getShape().getDim(axis).isInterleaved(), c.shape.getDim(axis).isInterleaved());
  }
}

TEST(TTRemapOpsSplitSliceTest, SliceRefusals)
{
  auto he = permMockup(16);
  const CTileTensor ctt = encryptCounting(*he, layoutShape({4, 5}, {4, 4}));
  struct Case
  {
    const char* name;
    std::vector<int> starts;
    std::vector<int> ends;
    std::vector<int> axes;
    std::string message;
  };
  // Axes 0 and 1 have sizes 4 and 5. A range needs 0 <= start < end <= size, so [2, 2) is refused
  // as empty and [1, 6) for ending one past the size. Naming an axis twice is refused even though
  // each range is valid by itself.
  const Case cases[] = {
      {"fewerEnds", {1, 0}, {3}, {0, 1}, "Starts, ends and axes must have the same length"},
      {"fewerAxes", {1}, {3}, {}, "Starts, ends and axes must have the same length"},
      {"repeatedAxis", {1, 0}, {3, 1}, {0, 0}, "Axis 0 appears more than once"},
      {"negativeStart", {-1}, {3}, {0}, "Illegal range [-1, 3) for dimension 0 of original size 4"},
      {"emptyRange", {2}, {2}, {1}, "Illegal range [2, 2) for dimension 1 of original size 5"},
      {"endBeyondSize", {1}, {6}, {1}, "Illegal range [1, 6) for dimension 1 of original size 5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTRemapOps::getSlice(ctt, c.starts, c.ends, c.axes); }), c.message)
        << c.name;
  EXPECT_EQ(layoutReported([&] { TTRemapOps::getSlice(ctt, {0}, {1}, {2}); }),
            "Dimension 2 does not exist for this shape");
  CTileTensor packed = encryptCounting(*he, layoutShape({4, 4}, {4, 4}));
  TTRemapOps::compressDimensionByComplexPacking(packed, 1, false);
  // The sliced dimension is the very one that was complex packed.
  EXPECT_EQ(layoutReported([&] { TTRemapOps::getSlice(packed, {0}, {2}, {1}); }),
            "Operation getSlice is not applicable to complex packed dimension");
  const CTileTensor unpacked(*he, layoutShape({4, 5}, {4, 4}));
  // The lists differ in length and axis 7 does not exist, but the missing packing is what must be
  // reported first.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::getSlice(unpacked, {}, {}, {7}); }),
            "This tile tensor has not been packed");
}

// Chains split, merge and slice on SEAL, with a tolerance for approximate arithmetic. The merge
// leaves unknown values in unused slots, so the slice starts from that state.
TEST(TTRemapOpsSplitSliceTest, SealWithinTolerance)
{
  auto he = test::layoutSeal(32);
  const DoubleTensor x = countingTensor({2, 32, 1}, -10.5);
  CTileTensor ctt = algEncrypt(*he, layoutShape({2, 32, 1}, {1, 8, 4}), x);
  TTRemapOps::splitDimensionExcessLogical(ctt, 1, 2);
  TTRemapOps::specialMergeDimensions(ctt, 2, 1);
  EXPECT_TRUE(layoutMatches(algDecrypt(ctt), x, 1e-3));
  // The range keeps 27 of 32 elements and starts inside a tile of 8, so elements have to cross
  // tile borders to reach their new positions.
  const CTileTensor slice = TTRemapOps::getSlice(ctt, {3}, {30}, {1});
  EXPECT_TRUE(layoutMatches(algDecrypt(slice), x.getMultiDimSlice({3}, {30}, {1}), 1e-3));
}

} // namespace orvane::split_slice_test
