/*
 * Runs the reshape, flatten and interleaving operations of TTRemapOps on encrypted tile tensors
 * and checks them against the same rearrangement of a plain DoubleTensor. A test encodes and
 * encrypts a counting tensor under a chosen tile layout, calls the operation, decrypts, and
 * compares values, shape and, in places, chain index or operation counts. Packed dimensions and
 * logical dimensions are kept apart throughout: the source and destination mappings tell which
 * packed dimension carries each logical one. The last tests pin down the refusals, including which
 * check answers first when an input breaks several rules.
 */
#include "common/ErrorText.h"
#include "hebase/mockup/RunStats.h"
#include "math/algorithms/LayoutOpsTestUtils.h"
#include "math/algorithms/TTRemapOps.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::reshape_test {

using namespace test;

// Returns x reshaped to sizes, the elements kept in row-major order (or in storage order, dimension
// 0 fastest, with colMajor).
DoubleTensor reshaped(const DoubleTensor& x, const std::vector<int>& sizes, bool colMajor)
{
  // The reshape works in place, so it is done on a copy and x stays usable as the reference.
  DoubleTensor res(x);
  res.reshape(sizes, false, colMajor);
  return res;
}

// Returns x scaled by factor.
DoubleTensor scaled(DoubleTensor x, double factor)
{
  // Values are taken out flat, multiplied and put back through init, so sizes and element
  // positions stay as they were.
  std::vector<double> vals = x.getFlattened();
  for (double& v : vals)
    v *= factor;
  x.init(vals);
  return x;
}

// One reshape and what it must yield. Entry k of srcDims is the packed input dimension that holds
// logical dimension k, and entry k of dstDims is the packed dimension that receives dimension k of
// dstOrigShape. A packed dimension that no entry names must have original size 1.
struct ReshapeCase
{
  const char* name;
  TTShape input;
  std::vector<int> dstOrigShape;
  std::vector<int> srcDims;
  std::vector<int> dstDims;
  bool colMajor;
  double factor;
  std::vector<int> resultSizes; // the packed original sizes of the result
  // How far the chain index must fall: 1 when the reshape has to multiply, 0 when it can hand back
  // a plain copy.
  int chainIndexDrop;
};

TEST(TTRemapOpsReshapeTest, ReshapesAgainstThePlainReshape)
{
  // Every input fills tiles of 32 slots, matching the mockup below. The two noMovement rows differ
  // in the factor alone: with factor 1 nothing is computed and no level is spent, while factor 3
  // still needs a multiplication and drops one level. In threeLogicalDims the sizes {4, 3} go to
  // packed dimensions 2 and 0, hence the result sizes {3, 1, 4}.
  const ReshapeCase cases[] = {
      {"2x3To3x2RowMajor", layoutShape({2, 3}, {8, 4}), {3, 2}, {0, 1}, {0, 1}, false, 1, {3, 2}, 1},
      {"2x3To3x2ColMajor", layoutShape({2, 3}, {8, 4}), {3, 2}, {0, 1}, {0, 1}, true, 1, {3, 2}, 1},
      {"factor3", layoutShape({2, 3}, {8, 4}), {3, 2}, {0, 1}, {0, 1}, false, 3, {3, 2}, 1},
      {"noMovementCopy", layoutShape({2, 3}, {8, 4}), {2, 3}, {0, 1}, {0, 1}, false, 1, {2, 3}, 0},
      {"noMovementFactor3", layoutShape({2, 3}, {8, 4}), {2, 3}, {0, 1}, {0, 1}, false, 3, {2, 3}, 1},
      {"sameSizesOtherMapping", layoutShape({2, 1, 3}, {4, 2, 4}), {2, 3}, {0, 2}, {0, 1}, false, 1, {2, 3, 1}, 1},
      {"intoTheLastDimension", layoutShape({2, 3, 1}, {4, 2, 4}), {6}, {0, 1}, {2}, false, 1, {1, 1, 6}, 1},
      {"threeLogicalDims", layoutShape({2, 3, 2}, {2, 4, 4}), {4, 3}, {0, 1, 2}, {2, 0}, false, 1, {3, 1, 4}, 1},
      {"packedDimensionsExchanged",
       layoutShape({2, 5, 2}, {2, 8, 2}),
       {2, 5, 2},
       {0, 1, 2},
       {2, 1, 0},
       false,
       1,
       {2, 5, 2},
       1},
  };
  for (const ReshapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = permMockup(32);
    const DoubleTensor x = countingTensor(c.input.getOriginalSizes());
    const CTileTensor ctt = algEncrypt(*he, c.input, x);
    const CTileTensor res = TTRemapOps::getReshape(ctt, c.dstOrigShape, c.srcDims, c.dstDims, c.colMajor, c.factor);
    // The plain reference: the logical input (in srcDims order), reshaped, scattered into the
    // result's packed dimensions.
    std::vector<int> logical;
    for (int d : c.srcDims)
      logical.push_back(c.input.getDim(d).getOriginalSize());
    // Drops the unmapped packed dimensions: logical index q is read from x at the packed index p
    // whose entry srcDims[k] is q[k]. The other entries stay 0, the one index a dimension of size
    // 1 has.
    DoubleTensor logicalX = test::layoutGather(x, logical, [&](const std::vector<int>& q) {
      std::vector<int> p(c.input.getNumDims(), 0);
      for (size_t k = 0; k < c.srcDims.size(); ++k)
        p[c.srcDims[k]] = q[k];
      return p;
    });
    const DoubleTensor y = reshaped(logicalX, c.dstOrigShape, c.colMajor);
    // The reverse step for the result: packed index q is looked up in y at the entries dstDims
    // names. In threeLogicalDims, q = (2, 0, 3) gives p = (3, 2), flat index 3 * 3 + 2 = 11, which
    // is the input element (1, 2, 1).
    const DoubleTensor expected = test::layoutGather(y, c.resultSizes, [&](const std::vector<int>& q) {
      std::vector<int> p;
      for (int d : c.dstDims)
        p.push_back(q[d]);
      return p;
    });
    EXPECT_TRUE(layoutMatches(algDecrypt(res), scaled(expected, c.factor)));
    // A reshape alters original sizes and where elements lie, but the tile sizes must carry over
    // from the input.
    EXPECT_EQ(res.getShape().getTileSizes(), c.input.getTileSizes());
    EXPECT_EQ(res.getChainIndex(), ctt.getChainIndex() - c.chainIndexDrop);
    // The input is decrypted again after the call to show that getReshape left it untouched.
    EXPECT_TRUE(layoutMatches(algDecrypt(ctt), x));
  }
}

// An interleaved dimension may span more tiles than its size requires. The reshape has to preserve
// that choice when the dimension's original size does not change, and drop it when the size does.
TEST(TTRemapOpsReshapeTest, InterleavedDimensionOfUnchangedSizeKeepsItsExternalSize)
{
  auto he = permMockup(32);
  TTDim interleaved(5, 8, 1, false, true);
  // Five elements fit in one tile of size 8, so 2 is above the minimum. That makes a kept external
  // size distinguishable from a recomputed one.
  interleaved.setInterleavedExternalSize(2);
  const DoubleTensor x = countingTensor({2, 5, 2});
  const CTileTensor ctt = algEncrypt(*he, permShape({TTDim(2, 2), interleaved, TTDim(2, 2)}), x);
  // Packed dimensions 0 and 2 trade places while dimension 1 keeps size 5. The mapping is
  // therefore a real movement of data, not the copy shortcut, and the external size 2 has to
  // survive it.
  const CTileTensor res = TTRemapOps::getReshape(ctt, {2, 5, 2}, {0, 1, 2}, {2, 1, 0}, false, 1);
  EXPECT_TRUE(res.getShape().getDim(1).isInterleaved());
  EXPECT_EQ(res.getShape().getDim(1).getExternalSize(), 2);
  // Since {2, 5, 2} is unchanged and the destination mapping is reversed, the result is x with its
  // outer two indices swapped.
  EXPECT_TRUE(layoutMatches(algDecrypt(res), test::layoutGather(x, {2, 5, 2}, [](const std::vector<int>& q) {
                              return std::vector<int>{q[2], q[1], q[0]};
                            })));
  // Another size along it: the minimal external size.
  const CTileTensor other = TTRemapOps::getReshape(ctt, {4, 5}, {0, 1, 2}, {1, 0}, false, 1);
  EXPECT_EQ(other.getShape().getDim(1).getExternalSize(), 1);
}

TEST(TTRemapOpsReshapeTest, TwoByThreeRowMajorElementOrder)
{
  // Result element (i, j) is the input element whose row-major flat index is 2i + j.
  auto he = permMockup(32);
  // Each element stores its own flat index, so the decrypted result shows directly where every
  // element came from. Input (1, 2) holds 5 and must turn up at (2, 1), as 2 * 2 + 1 = 5.
  DoubleTensor x({2, 3});
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      x.at(r, c) = 3 * r + c; // the row-major flat index
  const CTileTensor res =
      TTRemapOps::getReshape(algEncrypt(*he, layoutShape({2, 3}, {8, 4}), x), {3, 2}, {0, 1}, {0, 1}, false, 1);
  const DoubleTensor y = algDecrypt(res);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_EQ(y.at(i, j), 2 * i + j);
  // The comparison covers the marks for unknown unused slots as well as the sizes, so the result
  // must come out without such marks.
  EXPECT_EQ(res.getShape(), layoutShape({3, 2}, {8, 4}));
}

TEST(TTRemapOpsReshapeTest, NoMovementIsACopyWithoutHeOperations)
{
  auto he = permMockup(32);
  const CTileTensor ctt = encryptCounting(*he, layoutShape({2, 3}, {8, 4}));
  // Clears what the encryption may have counted, so the counters read below belong to the reshape
  // alone.
  he->getRunStats()->resetAll();
  // With equal sizes and equal mappings the element order is the identity under either reading
  // order, so colMajor being true must not prevent the copy.
  const CTileTensor res = TTRemapOps::getReshape(ctt, {2, 3}, {0, 1}, {0, 1}, true, 1);
  EXPECT_EQ(permTileSlots(res), permTileSlots(ctt));
  // Counts cannot be negative, so a sum of zero means that neither operation took place.
  EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW) + permCount(*he, RunStats::ROTATE), 0);
  // An empty destination shape stands for a single element, the empty product being 1. With no
  // mappings at all, both packed dimensions are unmapped and must have size 1, as they do here.
  const CTileTensor empty =
      TTRemapOps::getReshape(encryptCounting(*he, layoutShape({1, 1}, {8, 4})), {}, {}, {}, false, 1);
  EXPECT_EQ(empty.getShape(), layoutShape({1, 1}, {8, 4}));
}

// Flattening at an axis multiplies the sizes before it into one dimension and those from it
// onwards into another. For {2, 3, 2}, axis 1 gives 2 and 3 * 2 = 6. At either end one group is
// empty and its size is 1, so an axis equal to the number of dimensions is accepted.
TEST(TTRemapOpsReshapeTest, FlattenAroundAnAxis)
{
  struct Case
  {
    const char* name;
    int axis;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {"axis0", 0, {1, 12}},
      {"axis1", 1, {2, 6}},
      {"axis2", 2, {6, 2}},
      {"axisM", 3, {12, 1}},
  };
  for (const Case& c : cases) {
    auto he = permMockup(32);
    const DoubleTensor x = countingTensor({2, 3, 2});
    const CTileTensor ctt = algEncrypt(*he, layoutShape({2, 3, 2}, {2, 4, 4}), x);
    const CTileTensor res = TTRemapOps::getFlatten(ctt, c.axis, {0, 1, 2}, {0, 1}, false, 1);
    const DoubleTensor y = reshaped(x, c.sizes, false);
    // The tensor still has three packed dimensions while the destination mapping names two, so the
    // reference gets a trailing dimension of size 1 before the comparison.
    EXPECT_TRUE(layoutMatches(algDecrypt(res), reshaped(y, {c.sizes[0], c.sizes[1], 1}, false))) << c.name;
  }
}

// Checks that changing the interleaving also clears unknown values, even when the requested layout
// equals the current one. The input is built so that leftover values in unused slots would be
// plainly visible.
TEST(TTRemapOpsReshapeTest, ModifyInterleavedDims)
{
  auto he = permMockup(16);
  const DoubleTensor x = countingTensor({6, 3});
  // Garbage in the unused slots: the values minus 100 encrypted, then 100 added to every slot.
  DoubleTensor shifted(x);
  std::vector<double> vals = shifted.getFlattened();
  for (double& v : vals)
    v -= 100;
  shifted.init(vals);
  // Unused slots start at 0 while the elements hold x - 100. After the addition the elements are x
  // again and the unused slots hold 100.
  CTileTensor ctt = algEncrypt(*he, layoutShape({6, 3}, {4, 4}), shifted);
  ctt.addScalar(100, false);
  ASSERT_TRUE(ctt.getShape().containsUnknownUnusedSlots());

  // All -1: the same layout, still permuted, unknown values cleared.
  he->getRunStats()->resetAll();
  // An entry of -1 keeps that dimension's layout. The shape expected below carries no unknown
  // marks, so the call cannot simply copy its input: it has to multiply by a mask, which costs one
  // level.
  const CTileTensor same = TTRemapOps::getModifyInterleavedDims(ctt, {-1, -1}, 1);
  EXPECT_EQ(same.getShape(), layoutShape({6, 3}, {4, 4}));
  EXPECT_GT(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_TRUE(layoutMatches(algDecrypt(same), x));
  EXPECT_DOUBLE_EQ(same.assertIntegrity(1e-9), 0);
  EXPECT_EQ(same.getChainIndex(), ctt.getChainIndex() - 1);

  // Dimension 0 interleaved over 3 tiles (more than the minimal 2), dimension 1 over 1, doubled.
  const CTileTensor res = TTRemapOps::getModifyInterleavedDims(ctt, {3, 1}, 2);
  EXPECT_TRUE(res.getShape().getDim(0).isInterleaved());
  EXPECT_EQ(res.getShape().getDim(0).getExternalSize(), 3);
  EXPECT_TRUE(res.getShape().getDim(1).isInterleaved());
  EXPECT_TRUE(layoutMatches(algDecrypt(res), scaled(x, 2)));
  // Element l of the interleaved dimension 0 lies in tile l mod 3, at position l div 3.
  const auto tiles = permTileSlots(res);
  for (int l = 0; l < 6; ++l)
    EXPECT_EQ(tiles[l % 3][(l / 3) * 4], 2 * (l + 1)) << l;
}

// Repeats the 2x3 to 3x2 reshape with real CKKS arithmetic in SEAL, where results are approximate,
// hence the tolerance of 1e-3.
TEST(TTRemapOpsReshapeTest, SealWithinTolerance)
{
  auto he = test::layoutSeal(32);
  const DoubleTensor x = countingTensor({2, 3}, -0.75);
  const CTileTensor res =
      TTRemapOps::getReshape(algEncrypt(*he, layoutShape({2, 3}, {8, 4}), x), {3, 2}, {0, 1}, {0, 1}, false, 0.5);
  EXPECT_TRUE(layoutMatches(algDecrypt(res), scaled(reshaped(x, {3, 2}, false), 0.5), 1e-3));
}

// ---------------------------------------------------------------- refusals

TEST(TTRemapOpsReshapeTest, ReshapeRefusalsInCheckOrder)
{
  auto he = permMockup(32);
  const CTileTensor ctt = encryptCounting(*he, layoutShape({2, 3, 1}, {8, 2, 2}));
  CTileTensor packed = encryptCounting(*he, layoutShape({2, 4}, {8, 4}));
  TTRemapOps::compressDimensionByComplexPacking(packed, 1, false);
  TTShape diagonal = layoutShape({4, 4}, {4, 8});
  diagonal.setDiagonalized(true);
  const CTileTensor diag = encryptCounting(*he, diagonal);
  // Built from a shape alone, with nothing encrypted into it. The destination {0} in the next call
  // is invalid too, so the message proves that the packing check comes first.
  const CTileTensor unpacked(*he, layoutShape({2, 3, 1}, {8, 2, 2}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTRemapOps::getReshape(unpacked, {0}, {}, {}, false, 1); }),
            "This tile tensor has not been packed");

  // Reported through the shape (each case also breaks a later check).
  struct Case
  {
    const char* name;
    const CTileTensor* input;
    std::vector<int> dst;
    std::vector<int> srcDims;
    std::vector<int> dstDims;
    std::string message;
  };
  // Sizes and mappings are chosen against ctt, which has three packed dimensions and 2 * 3 * 1 = 6
  // elements. For example, {4, 2} asks for 8 elements, and it is rejected for that before the
  // unmapped dimension of size 3 is noticed.
  const Case reported[] = {
      {"diagonal", &diag, {0}, {}, {}, "Currently reshape is not supported for diagonalized shapes"},
      {"complexPacked",
       &packed,
       {0},
       {},
       {},
       "Currently reshape is not supported for shapes with complex-packed dimensions"},
      {"tooManyDims",
       &ctt,
       {1, 1, 6, 0},
       {0, 1},
       {0},
       "Cannot reshape into original shape of [1,1,6,0], not enough dimensions in packed tile tensor"},
      {"otherSlotCount",
       &ctt,
       {4, 2},
       {0},
       {0},
       "Reshape must keep the same number of original slots, the destination original shape provided is [4,2]"},
      {"unmappedAbove1",
       &ctt,
       {3, 2},
       {0},
       {0},
       "Illegal reshape source dimensions mapping [0], all dimensions that are not mapped from an original dimension "
       "must have original size of 1"},
      {"sourceEntryOutside", &ctt, {6}, {0, 1, 5}, {0}, "Dimension 5 does not exist for this shape"},
      {"destinationEntryOutside", &ctt, {6}, {0, 1}, {3}, "Dimension 3 does not exist for this shape"},
  };
  for (const Case& c : reported)
    EXPECT_EQ(layoutReported([&] { TTRemapOps::getReshape(*c.input, c.dst, c.srcDims, c.dstDims, false, 1); }),
              c.message)
        << c.name;

  // A size of 0 also makes the element count 0 instead of 6, yet the answer is about the
  // non-positive size, so that check runs ahead of the count.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              TTRemapOps::getReshape(ctt, {2, 0}, {0}, {0}, false, 1);
            }),
            "Cannot reshape into non-positive dimension size, the destination original shape provided is [2,0]");
  // The element count and the source mapping are fine here, but one destination entry cannot place
  // two sizes.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              TTRemapOps::getReshape(ctt, {3, 2}, {0, 1}, {0}, false, 1);
            }),
            "Illegal reshape destination dimensions mapping [0], order does not equal the order of the destination "
            "shape [3,2]");
  // A mapping that names a dimension twice.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              TTRemapOps::getReshape(ctt, {6}, {0, 1, 1}, {0}, false, 1);
            }),
            "Illegal reshape source dimensions mapping [0,1,1], a dimension is mapped more than once");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              TTRemapOps::getReshape(ctt, {2, 3}, {0, 1}, {1, 1}, false, 1);
            }),
            "Illegal reshape destination dimensions mapping [1,1], a dimension is mapped more than once");
}

TEST(TTRemapOpsReshapeTest, FlattenAndModifyRefusals)
{
  auto he = permMockup(32);
  const CTileTensor ctt = encryptCounting(*he, layoutShape({2, 3}, {8, 4}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              TTRemapOps::getFlatten(ctt, -1, {0, 1}, {0, 1}, false, 1);
            }),
            "Illegal flatten axis -1, axis cannot be negative");
  // The limit comes from the length of the source mapping, which is 2 here, so the accepted axes
  // are 0 to 2.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              TTRemapOps::getFlatten(ctt, 3, {0, 1}, {0, 1}, false, 1);
            }),
            "Illegal flatten axis 3, axis cannot be greater than the order of the original shape, defined by the "
            "source dimensions mapping to be 2");
  EXPECT_EQ(layoutReported([&] {
              TTRemapOps::getFlatten(ctt, 1, {0, 4}, {0, 1}, false, 1);
            }),
            "Dimension 4 does not exist for this shape");

  TTShape diagonal = layoutShape({4, 4}, {4, 8});
  diagonal.setDiagonalized(true);
  // The list has one entry for two dimensions, which is an error in itself. The diagonal check
  // must answer before the length check.
  EXPECT_EQ(layoutReported([&] { TTRemapOps::getModifyInterleavedDims(encryptCounting(*he, diagonal), {1}, 1); }),
            "Currently modify interleaved dims is not supported for diagonalized shapes");
  EXPECT_EQ(layoutReported([&] { TTRemapOps::getModifyInterleavedDims(ctt, {-1}, 1); }),
            "Interleaved external sizes info should be of the same order as the current shape");
  // Only -1 means keep. A 0 is taken as a requested external size and fails, because three
  // elements in a tile of 4 still need one tile. The message embeds a printed dimension, so just
  // its beginning and its end are compared.
  const std::string tooSmall = errorOf<std::invalid_argument>([&] {
    TTRemapOps::getModifyInterleavedDims(ctt, {-1, 0}, 1);
  });
  EXPECT_EQ(tooSmall.rfind("Trying to set to dim [", 0), 0u) << tooSmall;
  EXPECT_NE(tooSmall.find("] an external size 0 smaller than the minimum 1"), std::string::npos) << tooSmall;
}

} // namespace orvane::reshape_test
