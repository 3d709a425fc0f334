/*
 * Checks TTRemapOps::getConcatenate by encrypting two counting tensors, joining them along one
 * dimension, decrypting the result and comparing it with the plain join. The cases steer the call
 * onto its roads: aligned, where the tiles of both inputs are reused; unaligned, where the second
 * input is shifted and masked at the cost of one chain index; and interleaved. Later tests look at
 * single slots, duplicated dimensions and operation counts, then at the refusals and their order.
 * Where operations are counted, the statistics are reset after encryption, so that the numbers
 * belong to the concatenation alone.
 */
#include "common/ErrorText.h"
#include "hebase/mockup/RunStats.h"
#include "math/algorithms/LayoutOpsTestUtils.h"
#include "math/algorithms/TTRemapOps.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::concat_test {

using namespace test;

// Returns the plain concatenation of a and b along dim.
DoubleTensor joined(const DoubleTensor& a, const DoubleTensor& b, int dim)
{
  // joinSlices takes shared pointers, so both inputs are copied into new ones and the joined
  // tensor is copied out of the returned pointer.
  return *DoubleTensor::joinSlices({std::make_shared<const DoubleTensor>(a), std::make_shared<const DoubleTensor>(b)},
                                   dim);
}

// Returns x encrypted by shape with every unused slot holding garbage (unknown): the values minus
// 100 encrypted, then 100 added to every slot.
CTileTensor withGarbage(const HeContext& he, const TTShape& shape, const DoubleTensor& x)
{
  // Works on a copy, so the caller's x stays usable as the reference value.
  DoubleTensor shifted(x);
  std::vector<double> vals = shifted.getFlattened();
  for (double& v : vals)
    v -= 100;
  shifted.init(vals);
  CTileTensor res = algEncrypt(he, shape, shifted);
  // The scalar reaches the unused slots too: a used 1 went in as -99 and comes back as 1, while an
  // unused 0 becomes 100. A road that forgets to mask would then carry a visible 100 into its
  // result.
  res.addScalar(100, false);
  return res;
}

// ---------------------------------------------------------------- roads against the plain join

struct ConcatCase
{
  const char* name;
  TTShape a;
  TTShape b;
  int dim;
  bool garbageA; // a's unused slots hold unknown values
  bool garbageB;
  int chainIndexDrop; // result chain index below the inputs'
  bool interleavedResult;
};

// Each case runs the whole path: encrypt, concatenate, decrypt and compare, then check chain
// index, layout, unused slots and that the inputs were left alone.
TEST(TTRemapOpsConcatTest, MatchesThePlainJoinOnEveryRoad)
{
  // The size of the first input along dim decides the road when nothing is interleaved. With tile
  // size 4, 8 rows end on a tile border (8 % 4 = 0), so the second input's tiles can follow
  // directly and no chain index is lost. With 6 rows, 6 % 4 = 2, so the second input must move by
  // 2 positions, which costs one. If either input is interleaved along dim, the result is
  // interleaved and costs one as well, even for 8 rows.
  const ConcatCase cases[] = {
      {"alignedL1Is8Tile4", layoutShape({8, 2}, {4, 2}), layoutShape({3, 2}, {4, 2}), 0, false, false, 0, false},
      {"unalignedL1Is6L2Is3", layoutShape({6, 2}, {4, 2}), layoutShape({3, 2}, {4, 2}), 0, false, false, 1, false},
      {"unalignedAlongTheLastDim", layoutShape({2, 3}, {2, 4}), layoutShape({2, 6}, {2, 4}), 1, false, false, 1, false},
      {"unalignedThreeDims", layoutShape({3, 5, 2}, {2, 4, 1}), layoutShape({3, 2, 2}, {2, 4, 1}), 1, false, false, 1,
       false},
      {"firstInterleaved", permShape({permInterleaved(6, 4), TTDim(2, 2)}), layoutShape({3, 2}, {4, 2}), 0, false,
       false, 1, true},
      {"secondInterleaved", layoutShape({8, 2}, {4, 2}), permShape({permInterleaved(5, 4), TTDim(2, 2)}), 0, false,
       false, 1, true},
      {"unknownInFirstAligned", layoutShape({8, 3}, {4, 2}), layoutShape({4, 3}, {4, 2}), 0, true, false, 0, false},
      {"unknownInFirstUnaligned", layoutShape({6, 2}, {4, 2}), layoutShape({3, 2}, {4, 2}), 0, true, false, 1, false},
      {"unknownInSecondAligned", layoutShape({4, 2}, {4, 2}), layoutShape({3, 2}, {4, 2}), 0, false, true, 0, false},
      {"unknownInSecondUnaligned", layoutShape({5, 2}, {4, 2}), layoutShape({3, 2}, {4, 2}), 0, false, true, 1, false},
      {"unknownInBothInterleaved", permShape({permInterleaved(3, 4), TTDim(2, 2)}), layoutShape({3, 2}, {4, 2}), 0,
       true, true, 1, true},
  };
  for (const ConcatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case keeps the cases independent. The tile sizes of every case
    // multiply to 8, for example 4 * 2 or 2 * 4 * 1.
    auto he = permMockup(8);
    const DoubleTensor x = countingTensor(c.a.getOriginalSizes());
    // The second input counts from 101 while the first has at most 3 * 5 * 2 = 30 elements counted
    // from 1. The ranges cannot overlap, and neither contains the garbage value 100, so a
    // misplaced slot shows up in the comparison.
    const DoubleTensor y = countingTensor(c.b.getOriginalSizes(), 101);
    const CTileTensor a = c.garbageA ? withGarbage(*he, c.a, x) : algEncrypt(*he, c.a, x);
    const CTileTensor b = c.garbageB ? withGarbage(*he, c.b, y) : algEncrypt(*he, c.b, y);
    // The shapes are kept from before the call, so the checks below would notice a concatenation
    // that changes its inputs.
    const TTShape shapeA = a.getShape();
    const TTShape shapeB = b.getShape();
    // The result cannot sit above the lower of the two inputs, so the expected drop is counted
    // from the minimum.
    const int chainIndex = std::min(a.getChainIndex(), b.getChainIndex());
    const CTileTensor res = TTRemapOps::getConcatenate(a, b, c.dim);
    EXPECT_TRUE(layoutMatches(algDecrypt(res), joined(x, y, c.dim)));
    EXPECT_EQ(res.getChainIndex(), chainIndex - c.chainIndexDrop);
    EXPECT_EQ(res.getShape().getDim(c.dim).isInterleaved(), c.interleavedResult);
    EXPECT_EQ(res.getShape().getTileSizes(), shapeA.getTileSizes());
    EXPECT_DOUBLE_EQ(res.assertIntegrity(1e-9), 0); // unused slots as the shape says
    EXPECT_EQ(a.getShape(), shapeA);                // the inputs are unchanged
    EXPECT_EQ(b.getShape(), shapeB);
    EXPECT_TRUE(layoutMatches(algDecrypt(a), x));
  }
}

// Eight rows with tile size 4 fill two tiles exactly and the three rows of b fit in one, so the
// result is a's two tiles followed by b's tile.
TEST(TTRemapOpsConcatTest, AlignedResultIsTheInputTilesUnchanged)
{
  auto he = permMockup(8);
  const CTileTensor a = encryptCounting(*he, layoutShape({8, 2}, {4, 2}));
  const CTileTensor b = algEncrypt(*he, layoutShape({3, 2}, {4, 2}), countingTensor({3, 2}, 101));
  // Encrypting the inputs may add to the counters, so they are cleared just before the call that
  // is measured.
  he->getRunStats()->resetAll();
  const CTileTensor res = TTRemapOps::getConcatenate(a, b, 0);
  const auto tiles = permTileSlots(res);
  const auto tilesA = permTileSlots(a);
  const auto tilesB = permTileSlots(b);
  // This is an ASSERT because the lines below index up to tiles[2]; with fewer tiles they would
  // read past the end.
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[0], tilesA[0]);
  EXPECT_EQ(tiles[1], tilesA[1]);
  EXPECT_EQ(tiles[2], tilesB[0]);
  // With no rotation, plain product or addition, the tiles can only have been taken over as they
  // are, which is also why this road keeps the chain index.
  EXPECT_EQ(permCount(*he, RunStats::ROTATE), 0);
  EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_EQ(permCount(*he, RunStats::ADD_RAW), 0);
}

TEST(TTRemapOpsConcatTest, UnalignedBoundaryTileHoldsBothInputs)
{
  // L1 = 6, L2 = 3, tile size 4: original size 9, external size 3; the shifted second input has
  // original size 5 (external size 2).
  auto he = permMockup(8);
  // Counting runs fastest along dimension 0, so element (i, j) of a is 1 + i + 6 * j and element
  // (i, j) of b is 101 + i + 3 * j. The expected values below follow from these two formulas.
  const CTileTensor a = algEncrypt(*he, layoutShape({6, 2}, {4, 2}), countingTensor({6, 2}));
  const CTileTensor b = algEncrypt(*he, layoutShape({3, 2}, {4, 2}), countingTensor({3, 2}, 101));
  const CTileTensor res = TTRemapOps::getConcatenate(a, b, 0);
  EXPECT_EQ(res.getShape(), layoutShape({9, 2}, {4, 2}));
  // Nine rows in tiles of 4 need 9 / 4 rounded up, which is 3 tiles.
  EXPECT_EQ(res.getShape().getDim(0).getExternalSize(), 3);
  const auto tiles = permTileSlots(res);
  for (int j = 0; j < 2; ++j) {
    // Tile 1: a's 4 and 5 at positions 0 and 1, b's 0 and 1 at positions 2 and 3.
    EXPECT_EQ(tiles[1][permSlotOf(res.getShape(), {4, j}).indexInTile], 5 + 6 * j);
    EXPECT_EQ(tiles[1][permSlotOf(res.getShape(), {5, j}).indexInTile], 6 + 6 * j);
    // Row 6 of the result is row 0 of b, because b starts after a's 6 rows; at j = 1 the expected
    // value is 101 + 3 = 104.
    EXPECT_EQ(tiles[1][permSlotOf(res.getShape(), {6, j}).indexInTile], 101 + 3 * j);
    EXPECT_EQ(tiles[1][permSlotOf(res.getShape(), {7, j}).indexInTile], 102 + 3 * j);
    // Tile 2: b's element 2 first, zeros after it.
    EXPECT_EQ(tiles[2][permSlotOf(res.getShape(), {8, j}).indexInTile], 103 + 3 * j);
    // Within a tile the last dimension runs fastest, so 2 * 1 + j is position 1 along dimension 0.
    // In tile 2 that is row 9, the first one past the original size 9.
    EXPECT_EQ(tiles[2][2 * 1 + j], 0);
  }
}

// The aligned road reuses b's tiles, garbage included, so the shape must go on saying that the
// slots are unknown. The unaligned road masks the pieces of b, which clears the garbage, so the
// flag must be gone.
TEST(TTRemapOpsConcatTest, UnknownSlotsOfTheSecondInputAlongDimKeepTheirFlagOnTheAlignedRoadOnly)
{
  auto he = permMockup(8);
  const DoubleTensor y = countingTensor({3, 2}, 101);
  const CTileTensor b = withGarbage(*he, layoutShape({3, 2}, {4, 2}), y);
  // Four rows fill a tile of size 4 exactly, which puts this call on the aligned road; the three
  // rows used below leave one position free and force the shift.
  const CTileTensor aligned = TTRemapOps::getConcatenate(encryptCounting(*he, layoutShape({4, 2}, {4, 2})), b, 0);
  EXPECT_TRUE(aligned.getShape().getDim(0).getAreUnusedSlotsUnknown());
  const CTileTensor unaligned = TTRemapOps::getConcatenate(encryptCounting(*he, layoutShape({3, 2}, {4, 2})), b, 0);
  EXPECT_FALSE(unaligned.getShape().containsUnknownUnusedSlots());
}

TEST(TTRemapOpsConcatTest, BroadcastDimensionRepeatsTheDuplicatedInput)
{
  // a holds one row, fully duplicated along dimension 1, which b holds with 3 (and 2) columns:
  // every column of the result takes a's row.
  struct Case
  {
    const char* name;
    TTShape a;
    TTShape b;
  };
  // Tile size 2 along dimension 0 makes 2 rows aligned and 3 rows unaligned. In each case a has
  // size 1 along dimension 1 and b has size 3 there, so the result must take the larger size.
  const Case cases[] = {
      {"aligned", permShape({TTDim(2, 2), permDup(2), TTDim(2, 2)}), layoutShape({3, 3, 2}, {2, 2, 2})},
      {"unaligned", permShape({TTDim(3, 2), permDup(2), TTDim(2, 2)}), layoutShape({1, 3, 2}, {2, 2, 2})},
      {"interleaved", permShape({permInterleaved(3, 2), permDup(2), TTDim(2, 2)}), layoutShape({2, 3, 2}, {2, 2, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = permMockup(8);
    const DoubleTensor x = countingTensor(c.a.getOriginalSizes());
    const DoubleTensor y = countingTensor(c.b.getOriginalSizes(), 101);
    const CTileTensor res = TTRemapOps::getConcatenate(algEncrypt(*he, c.a, x), algEncrypt(*he, c.b, y), 0);
    const int rows = x.getDimSize(0);
    // x has a single column, so the reference needs it repeated over 3 columns before it can be
    // joined with y. The sizes 3 and 2 are written out because all cases share them.
    DoubleTensor broadcast({rows, 3, 2});
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 2; ++k)
          broadcast.at(i, j, k) = x.at(i, 0, k);
    EXPECT_TRUE(layoutMatches(algDecrypt(res), joined(broadcast, y, 0)));
  }
}

// ---------------------------------------------------------------- cost

TEST(TTRemapOpsConcatTest, CostPerRoad)
{
  // Both numbers are upper limits, not exact counts. In the unaligned case the second input is 9
  // by 4 in tiles of 4 by 2, so it has 3 * 2 = 6 tiles. Each may be cut in two pieces, one for
  // each result tile it overlaps, giving 12 rotations and 12 products.
  struct Case
  {
    const char* name;
    TTShape a;
    TTShape b;
    int maxRotations; // at most two rotation amounts per tile of the second input
    int plainProducts;
  };
  const Case cases[] = {
      {"aligned", layoutShape({16, 4}, {4, 2}), layoutShape({7, 4}, {4, 2}), 0, 0},
      {"unaligned", layoutShape({6, 4}, {4, 2}), layoutShape({9, 4}, {4, 2}), 2 * 6, 2 * 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = permEmpty(8);
    // The last argument sets the chain index of the input, which is what the check at the end of
    // the loop counts from.
    const CTileTensor a = encryptCounting(*he, c.a, 5);
    const CTileTensor b = encryptCounting(*he, c.b, 5);
    he->getRunStats()->resetAll();
    const CTileTensor res = TTRemapOps::getConcatenate(a, b, 0);
    EXPECT_LE(permCount(*he, RunStats::ROTATE), c.maxRotations);
    EXPECT_LE(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), c.plainProducts);
    // All tiles of b are shifted by the same distance, so they share their rotation amounts
    // however many tiles there are.
    EXPECT_LE(he->getRunStats()->getRotations().size(), 2u);
    // A limit of 0 rotations marks the aligned road, which stays at chain index 5; masking on the
    // other one brings it to 4.
    EXPECT_EQ(res.getChainIndex(), c.maxRotations == 0 ? 5 : 4);
  }
}

// Repeats the unaligned 6 + 3 join on a SEAL context, with fractions and negative numbers. CKKS
// results are approximate, hence the tolerance.
TEST(TTRemapOpsConcatTest, SealWithinTolerance)
{
  auto he = test::layoutSeal(8);
  const DoubleTensor x = countingTensor({6, 2}, 0.5);
  const DoubleTensor y = countingTensor({3, 2}, -4);
  const CTileTensor res = TTRemapOps::getConcatenate(algEncrypt(*he, layoutShape({6, 2}, {4, 2}), x),
                                                     algEncrypt(*he, layoutShape({3, 2}, {4, 2}), y), 0);
  EXPECT_TRUE(layoutMatches(algDecrypt(res), joined(x, y, 0), 1e-3));
}

// ---------------------------------------------------------------- refusals

TEST(TTRemapOpsConcatTest, ShapeRefusalsInCheckOrder)
{
  // Several cases break more than one rule, so the expected message also fixes the order of the
  // checks. For example, dimEqualsOrder passes a diagonalized second shape and still expects the
  // complaint about dimension 2. Moving a check in validateConcatenateShapes can therefore fail a
  // case whose own rule did not change.
  TTShape diagonal = layoutShape({4, 4}, {2, 4});
  diagonal.setDiagonalized(true);
  const TTShape plain = layoutShape({4, 4}, {2, 4});
  TTShape complexPacked = layoutShape({4, 4}, {2, 4});
  complexPacked.getDim(0).setIsComplexPacked(true);
  struct Case
  {
    const char* name;
    TTShape a;
    TTShape b;
    int dim;
    std::string message;
  };
  const Case cases[] = {
      {"differentOrders", plain, layoutShape({4, 4, 1}, {2, 2, 2}), 0,
       "Cannot concatenate, shapes have different number of dimensions"},
      {"dimEqualsOrder", plain, diagonal, 2, "Cannot concatenate, dimension 2 does not exist in shape"},
      {"firstDiagonal", diagonal, permShape({TTDim(4, 2), permDup(4)}), 0,
       "Currently concat is not supported for diagonalized shapes"},
      {"secondDiagonal", plain, diagonal, 0, "Currently concat is not supported for diagonalized shapes"},
      {"negativeDim", plain, permShape({permDup(2), TTDim(4, 4)}), -1, "Dimension -1 does not exist for this shape"},
      {"firstDuplicated", permShape({permDup(2), TTDim(4, 4)}), permShape({permDup(2), TTDim(4, 8)}), 0,
       "Cannot concatenate, concatenation dimension cannot be duplicated"},
      {"secondDuplicated", plain, permShape({permDup(2), TTDim(4, 8)}), 0,
       "Cannot concatenate, concatenation dimension cannot be duplicated"},
      {"firstComplexPacked", complexPacked, layoutShape({4, 4}, {4, 4}), 0,
       "Cannot concatenate, concatenation dimension cannot be complex packed"},
      {"secondComplexPacked", plain, complexPacked, 0,
       "Cannot concatenate, concatenation dimension cannot be complex packed"},
      {"tileSizes", plain, layoutShape({4, 5}, {4, 4}), 0, "Cannot concatenate, shapes do not have the same tile size"},
      {"otherDimension", plain, layoutShape({4, 5}, {2, 4}), 0, "Cannot concatenate, shapes are not compatible"},
      {"otherDimensionLayout", plain, permShape({TTDim(4, 2), permInterleaved(4, 4)}), 0,
       "Cannot concatenate, shapes are not compatible"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(layoutReported([&] { TTRemapOps::validateConcatenateShapes(c.a, c.b, c.dim); }), c.message) << c.name;
  // Computing the result shape applies the same rule, so a caller who asks only for the shape gets
  // the same message.
  EXPECT_EQ(layoutReported([&] { TTRemapOps::getConcatenateResultShape(plain, diagonal, 0, 8); }),
            "Currently concat is not supported for diagonalized shapes");
}

TEST(TTRemapOpsConcatTest, TensorRefusals)
{
  auto he = permMockup(8);
  auto other = permMockup(8);
  const CTileTensor a = encryptCounting(*he, layoutShape({6, 2}, {4, 2}));
  const CTileTensor b = encryptCounting(*he, layoutShape({3, 2}, {4, 2}));
  // Built from a context and a shape without encrypting anything, so it has no contents to
  // concatenate.
  const CTileTensor unpacked(*he, layoutShape({3, 2}, {4, 2}));
  // Dimension 5 is invalid too, so this shows that the check for packed contents comes before the
  // check of the dimension, for either input.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::getConcatenate(unpacked, b, 5); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::getConcatenate(a, unpacked, 5); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(layoutReported([&] { TTRemapOps::getConcatenate(a, b, 2); }),
            "Cannot concatenate, dimension 2 does not exist in shape");
  // The permutator refuses a complex-packed second input on the unaligned road.
  CTileTensor packed = encryptCounting(*he, layoutShape({3, 4}, {4, 2}));
  // The packing is along dimension 1 while the join is along dimension 0, so the rule against a
  // complex-packed concatenation dimension does not apply. Both inputs are packed alike to stay
  // compatible, and 6 rows in tiles of 4 lead to the unaligned road.
  TTRemapOps::compressDimensionByComplexPacking(packed, 1, false);
  CTileTensor packedA = encryptCounting(*he, layoutShape({6, 4}, {4, 2}));
  TTRemapOps::compressDimensionByComplexPacking(packedA, 1, false);
  EXPECT_EQ(layoutReported([&] { TTRemapOps::getConcatenate(packedA, packed, 0); }),
            "The source TT of TTPermutator cannot be complex packed");
}

TEST(TTRemapOpsConcatTest, InputsOfTwoContextsAreRefusedBeforeAnyWork)
{
  auto he = permMockup(8);
  // Both contexts are made with the same argument, so the refusal must rest on which context
  // object a tensor belongs to, not on its settings.
  auto other = permMockup(8);
  struct Case
  {
    const char* name;
    TTShape a;
    TTShape b;
  };
  // One case for each road, since each handles the tiles in its own way and the refusal must come
  // first on all of them.
  const Case cases[] = {
      {"aligned", layoutShape({8, 2}, {4, 2}), layoutShape({3, 2}, {4, 2})},
      {"unaligned", layoutShape({6, 2}, {4, 2}), layoutShape({3, 2}, {4, 2})},
      {"interleaved", permShape({permInterleaved(6, 4), TTDim(2, 2)}), layoutShape({3, 2}, {4, 2})},
  };
  for (const Case& c : cases) {
    const CTileTensor a = encryptCounting(*he, c.a);
    const CTileTensor b = encryptCounting(*other, c.b);
    // Encrypting a and b uses both contexts, so both are cleared; the zero sums below then show
    // that neither copied a ciphertext nor encoded a mask before the refusal.
    he->getRunStats()->resetAll();
    other->getRunStats()->resetAll();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTRemapOps::getConcatenate(a, b, 0); }),
              "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
              "with the context of the other)")
        << c.name;
    EXPECT_EQ(permCount(*he, RunStats::C_COPY) + permCount(*other, RunStats::C_COPY), 0) << c.name;
    EXPECT_EQ(permCount(*he, RunStats::ENCODE) + permCount(*other, RunStats::ENCODE), 0) << c.name;
  }
}

} // namespace orvane::concat_test
