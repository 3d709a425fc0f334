/*
 * Checks how a TensorDimensionMapping turns original tensor shapes into packed ones and moves
 * elements between the two layouts. Shape tests compare split sizes, tile shapes and recomputed
 * original shapes with hand-worked values. Conversion tests fill a tensor with counting values,
 * pack it, compare it with a slow element-by-element reference, then unpack it and expect the
 * starting tensor. Packing with a general mapping needs a tile shape as well, while unpacking
 * takes its sizes from the packed tensor. Refusal tests pin the error texts and check that a
 * failed conversion leaves its tensor unchanged.
 */
#include "ai/metadata/PlainTensorMetadata.h"
#include "ai/metadata/TensorDimensionMapping.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using Lists = std::vector<std::vector<int>>;

// tdmsCounting returns a tensor of the given shape holding 0, 1, 2, ... in storage order.
DoubleTensor tdmsCounting(const std::vector<int>& shape)
{
  // Distinct values make misplaced elements visible: a swapped pair changes the flattened data
  // even when the shape is right.
  DoubleTensor t(shape);
  std::vector<double> vals(static_cast<std::size_t>(t.size()));
  std::iota(vals.begin(), vals.end(), 0.0);
  t.init(vals);
  return t;
}

// tdmsNext advances a multi-index over shape (last index fastest); false after the last one.
bool tdmsNext(std::vector<int>& idx, const std::vector<int>& shape)
{
  // Works like an odometer: the last index is raised first, and an index that reaches its size
  // wraps to 0 and carries to the one before it. For shape (2,3), (0,2) becomes (1,0). After the
  // last position all indices are back at 0, and an empty index gives false at once.
  for (std::size_t k = idx.size(); k-- > 0;) {
    if (++idx[k] < shape[k])
      return true;
    idx[k] = 0;
  }
  return false;
}

// tdmsStoragePos returns the storage position (dimension 0 fastest) of a multi-index.
int tdmsStoragePos(const std::vector<int>& idx, const std::vector<int>& shape)
{
  // The step for a dimension is the product of the sizes before it. In shape (2,3), index (1,2)
  // gives 1*1 + 2*2 = 5.
  int pos = 0;
  int step = 1;
  for (std::size_t k = 0; k < idx.size(); ++k) {
    pos += idx[k] * step;
    step *= shape[k];
  }
  return pos;
}

// tdmsReferencePack places every element by the mixed-radix rule, one element at a time.
DoubleTensor tdmsReferencePack(const DoubleTensor& orig, const Lists& lists, const std::vector<int>& packedSizes)
{
  DoubleTensor res(packedSizes);
  const std::vector<int> shape = orig.getShape();
  std::vector<int> idx(shape.size(), 0);
  // The body runs before the first advance, so a tensor of order 0, whose multi-index is empty,
  // still has its single element copied.
  do {
    std::vector<int> packedIdx(packedSizes.size(), 0);
    for (std::size_t i = 0; i < lists.size(); ++i) {
      int x = idx[i];
      // Digits are peeled off from the last listed packed dimension, which is therefore the
      // fastest. With list [0,1] and sizes (8,8), x = 59 gives digit 3 for dimension 1, then 7 for
      // dimension 0. An empty list takes no digit, and packed dimensions in no list keep index 0.
      for (std::size_t k = lists[i].size(); k-- > 0;) {
        const int p = lists[i][k];
        packedIdx[p] = x % packedSizes[p];
        x /= packedSizes[p];
      }
    }
    res.at(tdmsStoragePos(packedIdx, packedSizes)) = orig.at(tdmsStoragePos(idx, shape));
  } while (tdmsNext(idx, shape));
  return res;
}

void tdmsExpectSame(const DoubleTensor& actual, const DoubleTensor& expected)
{
  // The assertion leaves this helper alone when the shapes differ, so the values are not compared
  // but the calling test carries on.
  ASSERT_EQ(actual.getShape(), expected.getShape());
  EXPECT_EQ(actual.getFlattened(), expected.getFlattened());
}

// Each part but the last takes its tile size, and the last takes what remains. In the three-part
// row, 96 is split in list order [2,0,1]: dimension 2 takes 2, dimension 0 takes 4, and dimension
// 1 gets 96 / (2*4) = 12. Unmapped packed dimensions get size 1, and a dynamic size of -1 passes
// through to its packed dimension.
TEST(TensorDimensionMappingShapesTest, DefaultSplitSizes)
{
  struct Row
  {
    std::string name;
    TensorDimensionMapping m;
    std::vector<int> original;
    std::vector<int> tiles;
    std::vector<int> expected;
  };
  const std::vector<Row> rows = {
      {"XB dynamic batch", TENSOR_DIM_MAPPING_XB, {-1, 10}, {1, 16, 8}, {1, 10, -1}},
      {"XYB_C single channel", TENSOR_DIM_MAPPING_XYB_C, {-1, 1, 28, 28}, {32, 32, 16}, {28, 28, -1}},
      {"64 over tiles 8 and 16",
       TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}}, 2),
       {64},
       {8, 16},
       {8, 8}},
      {"the last part exceeds its tile",
       TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}}, 2),
       {200},
       {8, 16},
       {8, 25}},
      {"three parts",
       TensorDimensionMapping::createOriginalToPackedGeneral({{2, 0, 1}}, 4),
       {96},
       {4, 8, 2, 1},
       {4, 12, 2, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.m.defaultSplitSizes(row.original, row.tiles), row.expected);
  }
}

TEST(TensorDimensionMappingShapesTest, DefaultSplitSizesRefusals)
{
  const auto split = TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}}, 2);
  // The first part would take the tile size 8, which does not divide 12. The expected string is
  // the text of the failed assertion's condition, so rewording that condition breaks this test.
  EXPECT_EQ(assertConditionOf([&] { split.defaultSplitSizes({12}, {8, 16}); }), "logSize % ts == 0");
  EXPECT_EQ(assertConditionOf([&] { split.defaultSplitSizes({64}, {8}); }), "tileShape.size() == getOrder()");
  EXPECT_EQ(assertConditionOf([&] {
              split.defaultSplitSizes({64, 1}, {8, 16});
            }),
            "originalShape.size() == getOrigOrder()");
  // A zero tile size has to be caught before it serves as a divisor, because an integer remainder
  // by zero is undefined in C++.
  EXPECT_THROW(split.defaultSplitSizes({64}, {0, 16}), std::invalid_argument);

  EXPECT_EQ(errorOf<std::runtime_error>([] {
              TENSOR_DIM_MAPPING_XB.defaultSplitSizes({-1, -1}, {1, 16, 8});
            }),
            "Duplicate dynamic batch dim: 0 and 1");
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              TENSOR_DIM_MAPPING_XYB_C.defaultSplitSizes({-1, 3, 28, 28}, {32, 32, 16});
            }),
            "Plain shape [-1,3,28,28] mismatches tensor dimension mapping: " + TENSOR_DIM_MAPPING_XYB_C.toString() +
                ", unmapped original dimension 1 has a non-trivial size");
  // Original dimension 1 has an empty list in this mapping, so a dynamic size there has no packed
  // dimension to go to.
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              TENSOR_DIM_MAPPING_XYB_C.defaultSplitSizes({1, -1, 28, 28}, {32, 32, 16});
            }),
            "The tensor dimension mapping " + TENSOR_DIM_MAPPING_XYB_C.toString() +
                " must map a dynamic batch dimension 1");
  // A size of -1 cannot be divided into parts, so a dynamic dimension must map to a single packed
  // dimension.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              split.defaultSplitSizes({-1}, {8, 16});
            }),
            "The tensor dimension mapping " + split.toString() +
                " maps the dynamic batch dimension 0 to multiple packed dimensions");
}

TEST(TensorDimensionMappingShapesTest, BuildSimpleTtShape)
{
  const PlainTensorMetadata md({-1, 10}, true, 0);
  // Packed dimension 0 has no original dimension, so it is expected with size 1 duplicated over
  // its whole tile of 4. The dynamic batch lands in packed dimension 2 and leaves that dimension
  // incomplete.
  const TTShape shape = TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(md, TTShape({4, 16, 8}));
  TTShape expected;
  expected.addDim(TTDim(1, 4, 4));
  expected.addDim(TTDim(10, 16));
  expected.addDim(TTDim(-1, 8));
  EXPECT_EQ(shape, expected);
  EXPECT_TRUE(shape.getDim(0).isFullyDuplicated());
  EXPECT_TRUE(shape.getDim(2).isIncomplete());

  // Interleaving, with a stored external size, comes from the layout.
  TTShape layout({4, 16, 8});
  layout.getDim(1).setInterleaved(true);
  layout.getDim(1).setInterleavedExternalSize(3);
  // Original size 40 goes to packed dimension 1 with tile 16, where 40 / 16 rounded up is 3, in
  // line with the stored external size. Dimension 2 was not set interleaved in the layout and must
  // stay that way.
  const TTShape inter = TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(PlainTensorMetadata({5, 40}, true, 0), layout);
  EXPECT_TRUE(inter.getDim(1).isInterleaved());
  EXPECT_EQ(inter.getDim(1).getExternalSize(), 3);
  EXPECT_EQ(inter.getDim(1).getOriginalSize(), 40);
  EXPECT_FALSE(inter.getDim(2).isInterleaved());
  EXPECT_EQ(inter.getDim(2).getOriginalSize(), 5);

  const PlainTensorMetadata three({2, 3, 4});
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(three, TTShape({4, 16, 8}));
            }),
            "Plain tensor metadata: [2, 3, 4] has order that mismatches the original order of tensor dimension "
            "mapping: " +
                TENSOR_DIM_MAPPING_XB.toString());
  const TTShape two({16, 8});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(md, two); }),
            "Tile layout: " + two.toString() +
                " has number of dims that mismatches the order of tensor dimension mapping: " +
                TENSOR_DIM_MAPPING_XB.toString());
}

TEST(TensorDimensionMappingShapesTest, ComputeOriginalShape)
{
  // An original size is the product of the packed sizes in its list, and an empty list gives 1.
  // The sizes (3,5) with lists [1,0] and [] therefore yield (15,1).
  EXPECT_EQ(TENSOR_DIM_MAPPING_XYB_C.computeOriginalShape({4, 16, 2}), (std::vector<int>{2, 1, 4, 16}));
  EXPECT_EQ(TENSOR_DIM_MAPPING_XB.computeOriginalShape({1, 3, 2}), (std::vector<int>{2, 3}));
  EXPECT_EQ(TensorDimensionMapping::createOriginalToPackedGeneral({{1, 0}, {}}, 2).computeOriginalShape({3, 5}),
            (std::vector<int>{15, 1}));
  // Original dimension 0 of this mapping reads packed dimension 2, which a shape of two entries
  // does not have.
  EXPECT_THROW(TENSOR_DIM_MAPPING_XB.computeOriginalShape({1, 3}), std::out_of_range);
}

TEST(TensorDimensionMappingShapesTest, XbConversionAndBack)
{
  const DoubleTensor orig = tdmsCounting({2, 3});
  DoubleTensor t = orig;
  TENSOR_DIM_MAPPING_XB.convertTensorFromOrigToPacked(t);
  ASSERT_EQ(t.getShape(), (std::vector<int>{1, 3, 2}));
  // Packing here is a transpose with a leading dimension of size 1: batch b and feature f move
  // from (b, f) to (0, f, b).
  for (int b = 0; b < 2; ++b)
    for (int f = 0; f < 3; ++f)
      EXPECT_EQ(t.at(0, f, b), orig.at(b, f));
  TENSOR_DIM_MAPPING_XB.convertTensorFromPackedToOrig(t);
  tdmsExpectSame(t, orig);
}

TEST(TensorDimensionMappingShapesTest, SplitDimensionsFollowMixedRadix)
{
  // One original dimension over three packed dimensions of sizes (2, 3, 4).
  const auto split3 = TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1, 2}}, 3);
  // The tile sizes (2,4,4) differ from the original sizes (2,3,4), so the resulting shape shows
  // that a complete tile shape supplies the split through its original sizes.
  TTShape complete({2, 4, 4});
  complete.setOriginalSizes({2, 3, 4});
  DoubleTensor t = tdmsCounting({24});
  split3.convertTensorFromOrigToPacked(t, complete);
  ASSERT_EQ(t.getShape(), (std::vector<int>{2, 3, 4}));
  // The last listed dimension is the fastest: (1,2,3) is 1*12 + 2*4 + 3 = 23, and (0,1,1) is 4 + 1
  // = 5.
  EXPECT_EQ(t.at(1, 2, 3), 23);
  EXPECT_EQ(t.at(0, 1, 1), 5);

  // [0, 1] of 64 with complete sizes (8, 8): x lands at (x / 8, x mod 8).
  const auto split2 = TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}}, 2);
  TTShape eights({8, 8});
  eights.setOriginalSizes({8, 8});
  DoubleTensor v = tdmsCounting({64});
  split2.convertTensorFromOrigToPacked(v, eights);
  for (int x = 0; x < 64; ++x)
    EXPECT_EQ(v.at(x / 8, x % 8), x);
  split2.convertTensorFromPackedToOrig(v);
  tdmsExpectSame(v, tdmsCounting({64}));

  // An incomplete shape takes the default split sizes: 64 over tiles (8, 16) is (8, 8).
  DoubleTensor w = tdmsCounting({64});
  split2.convertTensorFromOrigToPacked(w, TTShape({8, 16}));
  EXPECT_EQ(w.getShape(), (std::vector<int>{8, 8}));
  // With sizes (8,8), position (7,3) holds 7*8 + 3 = 59.
  EXPECT_EQ(w.at(7, 3), 59);
}

TEST(TensorDimensionMappingShapesTest, RandomSimpleMappingsMatchTheReferenceAndRoundTrip)
{
  // The fixed seed repeats the same cases on each run with a given standard library. Another
  // library may draw different ones, since the standard leaves the distributions and the shuffle
  // to the implementation.
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 60; ++trial) {
    const int origOrder = std::uniform_int_distribution<int>(0, 4)(rng);
    const int packedOrder = origOrder + std::uniform_int_distribution<int>(0, 2)(rng);
    std::vector<int> slots(packedOrder);
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(slots.begin(), slots.end(), rng);
    std::vector<int> perm(packedOrder, -1);
    std::vector<int> shape;
    Lists lists;
    for (int i = 0; i < origOrder; ++i) {
      // The permutation is indexed by packed dimension and holds the original one, with -1 for
      // unmapped. The shuffled slots are distinct, so no packed dimension is assigned twice.
      perm[slots[i]] = i;
      lists.push_back({slots[i]});
      shape.push_back(std::uniform_int_distribution<int>(1, 5)(rng));
    }
    const TensorDimensionMapping m = TensorDimensionMapping::createFromPerm(perm);
    SCOPED_TRACE(m.toString() + " shape " + ::testing::PrintToString(shape));
    std::vector<int> packedSizes(packedOrder, 1);
    for (int i = 0; i < origOrder; ++i)
      packedSizes[slots[i]] = shape[i];
    const DoubleTensor orig = tdmsCounting(shape);
    DoubleTensor t = orig;
    // A simple mapping can be converted without a tile shape: each original dimension goes to a
    // single packed one, so nothing has to be split.
    m.convertTensorFromOrigToPacked(t);
    tdmsExpectSame(t, tdmsReferencePack(orig, lists, packedSizes));
    m.convertTensorFromPackedToOrig(t);
    tdmsExpectSame(t, orig);
  }
}

TEST(TensorDimensionMappingShapesTest, RandomGeneralMappingsMatchTheReferenceAndRoundTrip)
{
  std::mt19937 rng(777);
  for (int trial = 0; trial < 60; ++trial) {
    // Original dimensions of 0 to 3 digits each, the digits scattered over the packed dimensions.
    const int origOrder = std::uniform_int_distribution<int>(1, 3)(rng);
    std::vector<int> digits(origOrder);
    int packedOrder = 0;
    for (int& d : digits) {
      d = std::uniform_int_distribution<int>(0, 3)(rng);
      packedOrder += d;
    }
    packedOrder += std::uniform_int_distribution<int>(0, 1)(rng);
    std::vector<int> slots(packedOrder);
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(slots.begin(), slots.end(), rng);
    Lists lists(origOrder);
    std::vector<int> packedSizes(packedOrder, 1);
    std::vector<int> shape(origOrder, 1);
    // The counter runs on across the original dimensions, so every digit gets its own packed slot.
    // An original dimension without digits keeps size 1, as does the spare packed dimension when
    // one is drawn.
    int next = 0;
    for (int i = 0; i < origOrder; ++i)
      for (int k = 0; k < digits[i]; ++k) {
        const int p = slots[next++];
        lists[i].push_back(p);
        packedSizes[p] = std::uniform_int_distribution<int>(1, 4)(rng);
        shape[i] *= packedSizes[p];
      }
    const auto m = TensorDimensionMapping::createOriginalToPackedGeneral(lists, packedOrder);
    SCOPED_TRACE(m.toString() + " packed " + ::testing::PrintToString(packedSizes));
    // The drawn sizes are handed over as complete dimensions, so the conversion splits by them and
    // not by the tile sizes. Deriving the split from tiles of 4 could give other sizes than the
    // reference uses.
    TTShape complete;
    for (int s : packedSizes)
      complete.addDim(TTDim(s, 4));
    const DoubleTensor orig = tdmsCounting(shape);
    DoubleTensor t = orig;
    m.convertTensorFromOrigToPacked(t, complete);
    tdmsExpectSame(t, tdmsReferencePack(orig, lists, packedSizes));
    m.convertTensorFromPackedToOrig(t);
    tdmsExpectSame(t, orig);
  }
}

TEST(TensorDimensionMappingShapesTest, FailedConversionsLeaveTheTensorAsItWas)
{
  struct Row
  {
    std::string name;
    std::vector<int> shape;
    std::function<void(DoubleTensor&)> convert;
    std::string error; // empty: only the type is checked
  };
  const std::string xb = TENSOR_DIM_MAPPING_XB.toString();
  const auto split = TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}}, 2);
  const auto pair = TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1}}, 2);
  // Tiles (8,8) could hold all 64 elements, but the original sizes (8,4) cover 32, which triggers
  // the element count refusal.
  TTShape wrongSizes({8, 8});
  wrongSizes.setOriginalSizes({8, 4});
  // Several lambdas capture the mappings and the shape above by reference, so those must be
  // declared before the table and outlive it.
  const std::vector<Row> rows = {
      {"general without a shape",
       {4},
       [](DoubleTensor& t) { TENSOR_DIM_MAPPING_XYB_C.convertTensorFromOrigToPacked(t); },
       "Converting a tensor to its packed layout needs the tile tensor shape for a general dimension mapping"},
      {"order",
       {2, 3, 4},
       [](DoubleTensor& t) { TENSOR_DIM_MAPPING_XB.convertTensorFromOrigToPacked(t); },
       "Original tensor of shape: [2,3,4] has order that mismatches the original order of tensor dimension mapping: " +
           xb},
      {"packed order",
       {2, 3},
       [](DoubleTensor& t) { TENSOR_DIM_MAPPING_XB.convertTensorFromPackedToOrig(t); },
       "Packed tensor of shape: [2,3] has order that mismatches the order of tensor dimension mapping: " + xb},
      {"unmapped packed of size 2",
       {2, 3, 2},
       [](DoubleTensor& t) { TENSOR_DIM_MAPPING_XB.convertTensorFromPackedToOrig(t); },
       "Trying to map a tensor with 6 elements to a tensor with 12 elements"},
      {"group sizes",
       {2, 4},
       [&](DoubleTensor& t) {
         // Both shapes have 8 elements, so a comparison of totals would pass. The per-dimension
         // check is what refuses this: original size 2 meets packed size 4.
         pair.mapTensor(t, {4, 2});
       },
       "Input dim 0 has size 2, and is mapped to dimensions [0] having a total size of 4"},
      {"element counts",
       {64},
       [&](DoubleTensor& t) { split.convertTensorFromOrigToPacked(t, wrongSizes); },
       "Trying to map a tensor with 64 elements to a tensor with 32 elements"},
      {"negative packed size",
       {3},
       [&](DoubleTensor& t) {
         split.mapTensor(t, {-1, 3});
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DoubleTensor orig = tdmsCounting(row.shape);
    DoubleTensor t = orig;
    if (row.error.empty())
      EXPECT_ANY_THROW(row.convert(t));
    else
      EXPECT_EQ(errorOf<std::runtime_error>([&] { row.convert(t); }), row.error);
    // Runs after the throw and compares shape and values, so a conversion that reshapes or writes
    // before its last check would fail here.
    tdmsExpectSame(t, orig);
  }
}

TEST(TensorDimensionMappingShapesTest, UnmappedOriginalDimensionMustHaveSizeOne)
{
  // A simple mapping whose original dimension 1 has no packed dimension (a loaded body).
  std::ostringstream body;
  // The fields must be written in the order that load reads them: kind, list count, lists, packed
  // order, inverse count, inverse. A simple mapping built from a packed list has as many original
  // dimensions as set entries, so this unmapped one has to come from a stored body.
  BinIoUtils::writeBool(body, false);
  BinIoUtils::writeUint64(body, 2);
  BinIoUtils::writeDimIntVector(body, {1});
  BinIoUtils::writeDimIntVector(body, {});
  BinIoUtils::writeDimInt(body, 2);
  BinIoUtils::writeUint64(body, 2);
  BinIoUtils::writeOptionalDimInt(body, std::nullopt);
  BinIoUtils::writeOptionalDimInt(body, 0);
  std::istringstream in(body.str());
  TensorDimensionMapping m;
  m.load(in);
  ASSERT_FALSE(m.isGeneralMapping());

  DoubleTensor ok = tdmsCounting({3, 1});
  m.convertTensorFromOrigToPacked(ok);
  // Size 3 goes to packed dimension 1, and packed dimension 0 is unmapped, which gives the packed
  // shape (1,3).
  tdmsExpectSame(ok, tdmsReferencePack(tdmsCounting({3, 1}), {{1}, {}}, {1, 3}));

  // Size 2 in the unmapped dimension would leave half of the six elements without a place, so the
  // conversion must refuse it even with a tile shape given.
  DoubleTensor t = tdmsCounting({3, 2});
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              m.convertTensorFromOrigToPacked(t, TTShape({4, 4}));
            }),
            "Original tensor of shape: [3,2] mismatches tensor dimension mapping: " + m.toString() +
                ", unmapped original dimension 1 must be of size 1 in the tensor");
  tdmsExpectSame(t, tdmsCounting({3, 2}));
}

} // namespace
} // namespace orvane::test
