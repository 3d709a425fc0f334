/*
 * Checks the operations that cut, join, overwrite, remove and reorder parts of a DoubleTensor.
 * Most inputs come from pat, which gives the same values again for the same shape and number, and
 * expected values are listed in row-major order. Table-driven suites compare against numpy
 * results, while the remaining tests build the expectation from the input's own elements or from
 * small hand-made tensors. Refusals are checked by the text of the failed condition, and several
 * mutating tests keep a copy to show that a refused call leaves the tensor as it was.
 */
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// ---- getMultiDimSlice, getSlice against numpy slicing ----

struct BoxCase
{
  std::string name;
  // starts, ends and axes run in parallel: entry i limits dimension axes[i] to the indices from
  // starts[i] up to, but not including, ends[i]. Dimensions not named are kept whole.
  std::vector<int> shape, starts, ends, axes, outShape;
  std::vector<double> expected;
};

class MultiDimSliceTest : public testing::TestWithParam<BoxCase>
{};

TEST_P(MultiDimSliceTest, MatchesNumpy)
{
  const BoxCase& c = GetParam();
  expectTensor(pat(c.shape, 11).getMultiDimSlice(c.starts, c.ends, c.axes), c.outShape, c.expected);
}

// The axes may come in any order: 3x4x5_mid names dimension 2 before 0 and still yields {2,4,2}.
// When an axis is repeated the later entry replaces the earlier one, so 3x4_repeated_axis returns
// columns 1 and 2, not the overlap of the two ranges.
INSTANTIATE_TEST_SUITE_P(
    DoubleTensorSlices, MultiDimSliceTest,
    testing::ValuesIn(std::vector<BoxCase>{
        {"4x5_box", {4, 5}, {1, 0}, {3, 2}, {0, 1}, {2, 2}, {1.0, -1.5, 1.25, -1.25}},
        {"3x4x5_mid",
         {3, 4, 5},
         {1, 1},
         {3, 3},
         {2, 0},
         {2, 4, 2},
         {-0.75, 1.0, -0.5, 1.25, -0.25, 1.5, 0.0, 1.75, 0.25, 2.0, 0.5, -2.0, 0.75, -1.75, 1.0, -1.5}},
        {"3x4x5_axis1",
         {3, 4, 5},
         {1},
         {2},
         {1},
         {3, 1, 5},
         {1.0, -1.5, 0.25, 2.0, -0.5, 2.0, -0.5, 1.25, -1.25, 0.5, -1.25, 0.5, -2.0, -0.25, 1.5}},
        {"6_vec", {6}, {2}, {5}, {0}, {3}, {0.0, 1.75, -0.75}},
        {"3x4_repeated_axis", {3, 4}, {0, 1}, {2, 3}, {1, 1}, {3, 2}, {-1.75, 0.0, 1.0, -1.5, -0.5, 1.25}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoubleTensorSlices, MultiDimSliceRefusals)
{
  const DoubleTensor t = pat({4, 5}, 1);
  expectAssert([&] { t.getMultiDimSlice({0}, {1, 2}, {0}); }, "starts.size() == ends.size()");
  expectAssert([&] { t.getMultiDimSlice({0}, {1}, {0, 1}); }, "starts.size() == axes.size()");
  expectAssert([&] { t.getMultiDimSlice({}, {}, {}); }, "!starts.empty()");
  expectAssert([&] { t.getMultiDimSlice({0, 0, 0}, {1, 1, 1}, {0, 1, 1}); }, "starts.size() <= order()");
  // Negative axes are refused here, although getSlice accepts -1 for the last dimension.
  expectAssert([&] { t.getMultiDimSlice({0}, {1}, {-1}); }, "axis >= 0");
  expectAssert([&] { t.getMultiDimSlice({0}, {1}, {2}); }, "axis < order()");
  expectAssert([&] { t.getMultiDimSlice({-1}, {1}, {0}); }, "starts.at(i) >= 0");
  // A start equal to the size is refused, while an end may equal it. For the second dimension of
  // size 5, 5 is thus the largest valid end and 6 fails.
  expectAssert([&] { t.getMultiDimSlice({4}, {4}, {0}); }, "starts.at(i) < getDimSize(axis)");
  expectAssert([&] { t.getMultiDimSlice({0}, {6}, {1}); }, "ends.at(i) <= getDimSize(axis)");
  // An empty range is an error and does not produce an empty tensor.
  expectAssert([&] { t.getMultiDimSlice({2}, {2}, {1}); }, "starts.at(i) < ends.at(i)");
}

TEST(DoubleTensorSlices, GetSlice)
{
  // Columns 1 and 2 of the last dimension.
  const DoubleTensor t = pat({2, 4}, 3);
  const std::vector<double> v = t.getFlattened(false);
  // The arguments are dimension, start and depth, not an end index. In the row-major list of a 2
  // by 4 tensor, columns 1 and 2 sit at positions 1 and 2 for the first row and 5 and 6 for the
  // second.
  expectTensor(t.getSlice(-1, 1, 2), {2, 2}, {v[1], v[2], v[5], v[6]});
  expectTensor(t.getSlice(0, 1, 1), {1, 4}, {v[4], v[5], v[6], v[7]});
  EXPECT_TRUE(identical(t.getSlice(0, 0, 2), t));
  // A depth of 0 makes start and end equal, which trips the same condition as an empty range in
  // getMultiDimSlice.
  expectAssert([&] { t.getSlice(0, 0, 0); }, "starts.at(i) < ends.at(i)");
  expectAssert([&] { t.getSlice(2, 0, 1); }, "dim < order()");
  expectAssert([&] { t.getSlice(1, 3, 2); }, "startIndex + sliceDepth <= getDimSize(dim)");
}

// ---- getSlices and joinSlices: cutting and gluing back ----

struct CutCase
{
  std::string name;
  std::vector<int> shape;
  int dim;
  int sliceDepth;
  // Expected size of each piece along dim, in cutting order. The sizes add up to the full size of
  // that dimension.
  std::vector<int> pieceSizes;
};

class SlicesRoundTripTest : public testing::TestWithParam<CutCase>
{};

TEST_P(SlicesRoundTripTest, CutAndJoinRestoresTheTensor)
{
  const CutCase& c = GetParam();
  const DoubleTensor t = pat(c.shape, 5);
  const auto pieces = t.getSlices(c.dim, c.sliceDepth);
  // Must stop the test on a mismatch, because the loop below indexes pieceSizes by the number of
  // pieces found.
  ASSERT_EQ(pieces.size(), c.pieceSizes.size());
  // The case may give a negative dimension, but getDimSize is called here with a plain index, so
  // it is converted first.
  const int dim = DoubleTensor::computeDim(c.dim, t.order());
  int start = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i]->getDimSize(dim), c.pieceSizes[i]);
    if (pieces.size() > 1) {
      EXPECT_TRUE(identical(*pieces[i], t.getSlice(dim, start, c.pieceSizes[i]))) << "piece " << i;
    }
    // The pieces lie next to each other, so the next one starts where this one ends. For sizes 2,
    // 2 and 1 the starts are 0, 2 and 4.
    start += c.pieceSizes[i];
  }
  const std::vector<std::shared_ptr<const DoubleTensor>> parts(pieces.begin(), pieces.end());
  const std::shared_ptr<DoubleTensor> joined = DoubleTensor::joinSlices(parts, c.dim);
  EXPECT_TRUE(identical(*joined, t));
  EXPECT_NE(joined.get(), pieces[0].get()); // a copy, even of a single piece
}

// The last piece takes the remainder, as 7 cut by 3 gives 3, 3 and 1. A depth equal to or above
// the size, such as 7 for a dimension of 5, yields one piece holding the whole tensor.
INSTANTIATE_TEST_SUITE_P(DoubleTensorSlices, SlicesRoundTripTest,
                         testing::ValuesIn(std::vector<CutCase>{
                             {"d0_5by2", {5, 3}, 0, 2, {2, 2, 1}},
                             {"d0_5by5", {5, 3}, 0, 5, {5}},
                             {"d0_5by7", {5, 3}, 0, 7, {5}},
                             {"d1_3x7x2_by3", {3, 7, 2}, 1, 3, {3, 3, 1}},
                             {"dm1_3x2x4_by1", {3, 2, 4}, -1, 1, {1, 1, 1, 1}},
                             {"vec9_by4", {9}, 0, 4, {4, 4, 1}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(DoubleTensorSlices, JoinSlicesOfDifferentDepths)
{
  const DoubleTensor a = pat({2, 3}, 1);
  const DoubleTensor b = pat({2, 1}, 2);
  const auto joined =
      DoubleTensor::joinSlices({std::make_shared<const DoubleTensor>(a), std::make_shared<const DoubleTensor>(b)}, -1);
  const std::vector<double> x = a.getFlattened(false);
  const std::vector<double> y = b.getFlattened(false);
  // Joining along the last dimension adds the depths, 3 + 1 = 4, and interleaves by row: three
  // values of the first tensor, then one of the second.
  expectTensor(*joined, {2, 4}, {x[0], x[1], x[2], y[0], x[3], x[4], x[5], y[1]});
}

TEST(DoubleTensorSlices, JoinAndCutRefusals)
{
  expectAssert([] { DoubleTensor::joinSlices({}, 0); }, "!slices.empty()");
  auto a = std::make_shared<const DoubleTensor>(pat({2, 3}, 1));
  auto b = std::make_shared<const DoubleTensor>(pat({3, 3}, 1));
  EXPECT_THROW(DoubleTensor::joinSlices({a, b}, 1), std::invalid_argument); // sizes differ outside dim 1
  // A null entry is reported as an exception even when it is not the first one.
  EXPECT_THROW(DoubleTensor::joinSlices({a, nullptr}, 0), std::invalid_argument);
  expectAssert([&] { DoubleTensor::joinSlices({a, a}, 2); }, "dim < slices.at(0)->order()");
  expectAssert([&] { a->getSlices(0, 0); }, "sliceDepth > 0");
  expectAssert([&] { a->getSlices(2, 1); }, "dim < order()");
}

// ---- putSlice and fillSlice ----

TEST(DoubleTensorSlices, PutSliceAppendsAndGrows)
{
  // putSlice(0, -1, s) appends a row.
  DoubleTensor t = pat({2, 3}, 1);
  const std::vector<double> v = t.getFlattened(false);
  const DoubleTensor row = rowMajor({1, 3}, {7, 8, 9});
  // The arguments are dimension, start index and slice. A start of -1 stands for the current end,
  // so the two rows become three.
  t.putSlice(0, -1, row);
  expectTensor(t, {3, 3}, {v[0], v[1], v[2], v[3], v[4], v[5], 7, 8, 9});

  // putSlice(1, 2, s) with two columns grows dimension 1 from 3 to 4.
  DoubleTensor u = pat({2, 3}, 1);
  u.putSlice(1, 2, rowMajor({2, 2}, {10, 11, 12, 13}));
  // The slice covers columns 2 and 3: old column 2 is overwritten and column 3 is new. The result
  // has start plus depth columns, 2 + 2 = 4.
  expectTensor(u, {2, 4}, {v[0], v[1], 10, 11, v[3], v[4], 12, 13});

  // Inside the tensor nothing grows.
  DoubleTensor w = pat({2, 3}, 1);
  w.putSlice(-1, 0, rowMajor({2, 1}, {-1, -2}));
  expectTensor(w, {2, 3}, {-1, v[1], v[2], -2, v[4], v[5]});

  // Appending to an empty vector builds it up.
  DoubleTensor e;
  // A default tensor has shape {0}, so the first append starts at index 0 and the vector grows
  // from 0 to 2 and then to 3 elements.
  e.putSlice(0, -1, rowMajor({2}, {1, 2}));
  e.putSlice(0, -1, rowMajor({1}, {3}));
  expectTensor(e, {3}, {1, 2, 3});

  // A tensor appended to itself, along either dimension.
  DoubleTensor self0 = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // The source is also the target here, so its old values must still be readable after the tensor
  // has grown.
  self0.putSlice(0, -1, self0);
  expectTensor(self0, {4, 3}, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6});
  DoubleTensor self1 = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  self1.putSlice(1, 1, self1);
  // Column 0 keeps its values, and the old columns 0 to 2 land in columns 1 to 3. Copying straight
  // over the live data could read values that were already replaced.
  expectTensor(self1, {2, 4}, {1, 1, 2, 3, 4, 4, 5, 6});
}

TEST(DoubleTensorSlices, PutSliceRefusalsChangeNothing)
{
  DoubleTensor t = pat({2, 3}, 1);
  const DoubleTensor before = t;
  // The slice has two columns where the tensor has three; sizes outside the chosen dimension must
  // agree.
  EXPECT_THROW(t.putSlice(0, 0, pat({1, 2}, 0)), std::invalid_argument);
  expectAssert([&] { t.putSlice(2, 0, pat({2, 3}, 0)); }, "dim < order()");
  // Row 3 would leave a gap after the existing rows 0 and 1. A start equal to the size is the
  // furthest one allowed.
  expectAssert([&] { t.putSlice(0, 3, pat({1, 3}, 0)); }, "startIndex <= getDimSize(dim)");
  // Of the negative starts, -1 has a special meaning; -2 does not count back from the end.
  expectAssert([&] { t.putSlice(0, -2, pat({1, 3}, 0)); }, "startIndex >= 0");
  EXPECT_TRUE(identical(t, before));
}

TEST(DoubleTensorSlices, FillSlice)
{
  DoubleTensor t = pat({2, 3, 2}, 4);
  const DoubleTensor before = t;
  // Writes 5.5 at index 2 of dimension 1 and must leave the other indices alone, which the loop
  // checks element by element against the copy.
  t.fillSlice(1, 2, 5.5);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(t.at(i, j, k), j == 2 ? 5.5 : before.at(i, j, k));
  expectAssert([&] { t.fillSlice(1, 3, 0); }, "startIndex + sliceDepth <= getDimSize(dim)");
}

// ---- removeSlice against numpy.delete ----

struct RemoveCase
{
  std::string name;
  std::vector<int> shape;
  // Removes depth indices of dimension dim, beginning at start. A negative dim counts from the
  // end.
  int dim, start, depth;
  std::vector<int> outShape;
  std::vector<double> expected;
};

class RemoveSliceTest : public testing::TestWithParam<RemoveCase>
{};

TEST_P(RemoveSliceTest, MatchesNumpy)
{
  const RemoveCase& c = GetParam();
  DoubleTensor t = pat(c.shape, 12);
  t.removeSlice(c.dim, c.start, c.depth);
  expectTensor(t, c.outShape, c.expected);
}

// Removing column 1 of a 2 by 3 tensor leaves columns 0 and 2 side by side. In 4x3x2_d0_1_2,
// blocks 1 and 2 go, so blocks 0 and 3 become neighbours.
INSTANTIATE_TEST_SUITE_P(DoubleTensorSlices, RemoveSliceTest,
                         testing::ValuesIn(std::vector<RemoveCase>{
                             {"2x3_col1", {2, 3}, 1, 1, 1, {2, 2}, {1.0, 0.25, 2.0, 1.25}},
                             {"4x3x2_d0_1_2",
                              {4, 3, 2},
                              0,
                              1,
                              2,
                              {2, 3, 2},
                              {1.0, -1.5, 0.25, 2.0, -0.5, 1.25, -1.5, 0.25, 2.0, -0.5, 1.25, -1.25}},
                             {"4x3x2_dm1_0_1",
                              {4, 3, 2},
                              -1,
                              0,
                              1,
                              {4, 3, 1},
                              {-1.5, 2.0, 1.25, 0.5, -0.25, -1.0, -1.75, 1.75, 1.0, 0.25, -0.5, -1.25}},
                             {"5_vec_3_2", {5}, 0, 3, 2, {3}, {1.0, -1.5, 0.25}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(DoubleTensorSlices, RemoveSliceEdges)
{
  DoubleTensor all = pat({2, 3}, 1);
  all.removeSlice(1, 0, 3);
  // Removing a dimension completely gives the shape of a default tensor, {0}, and not {2,0}.
  EXPECT_EQ(all.getShape(), std::vector<int>{0});

  DoubleTensor t = pat({2, 3}, 1);
  const DoubleTensor before = t;
  // A depth of 0 is accepted and does nothing, unlike in getSlice, where it is an error.
  t.removeSlice(1, 1, 0);
  EXPECT_TRUE(identical(t, before));
  expectThrowText<std::invalid_argument>([&] { t.removeSlice(2, 0, 1); }, "dim does not exist.");
  expectThrowText<std::invalid_argument>([&] { t.removeSlice(-3, 0, 1); }, "dim does not exist.");
  // Start 2 plus depth 2 is 4, past the size of 3. The range is refused rather than shortened to
  // what exists.
  expectThrowText<std::invalid_argument>([&] { t.removeSlice(1, 2, 2); }, "slice out of range");
  expectThrowText<std::invalid_argument>([&] { t.removeSlice(1, -1, 1); }, "slice out of range");
  EXPECT_TRUE(identical(t, before));
}

// ---- transpose ----

TEST(DoubleTensorSlices, Transpose)
{
  DoubleTensor t = pat({2, 3}, 2);
  const DoubleTensor before = t;
  t.transpose(0, 1);
  // The shape must be confirmed before the loop, since at would otherwise be called with indices
  // outside the tensor.
  ASSERT_EQ(t.getShape(), (std::vector<int>{3, 2}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(t.at(j, i), before.at(i, j));

  DoubleTensor u = pat({2, 3, 4}, 2);
  const DoubleTensor uBefore = u;
  u.transpose(2, 0);
  ASSERT_EQ(u.getShape(), (std::vector<int>{4, 3, 2}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(u.at(k, j, i), uBefore.at(i, j, k));

  expectAssert(
      [] {
        // The order is checked even when both dimensions are the same and a swap would change
        // nothing.
        DoubleTensor v = pat({3}, 0);
        v.transpose(0, 0);
      },
      "order() >= 2");
  EXPECT_THROW(t.transpose(0, 2), std::out_of_range);
  // Negative dimensions are not counted from the end here, unlike in getSlice and putSlice.
  EXPECT_THROW(t.transpose(-1, 0), std::out_of_range);
}

// ---- rotateAlongDim against numpy.roll of the storage-order blocks ----

struct RotateCase
{
  std::string name;
  std::vector<int> shape;
  int dim;
  std::vector<double> expected;
};

class RotateAlongDimTest : public testing::TestWithParam<RotateCase>
{};

TEST_P(RotateAlongDimTest, MatchesNumpy)
{
  const RotateCase& c = GetParam();
  DoubleTensor t = pat(c.shape, 13);
  t.rotateAlongDim(c.dim);
  expectTensor(t, c.shape, c.expected);
}

// The whole storage is shifted, not each line along dim by itself. In 2x3x4_d1 the storage moves
// by 2 places, the size of dimension 0, so values leaving the end of dimension 1 enter the next
// index of dimension 2.
INSTANTIATE_TEST_SUITE_P(
    DoubleTensorSlices, RotateAlongDimTest,
    testing::ValuesIn(std::vector<RotateCase>{
        {"3_vec", {3}, 0, {0.5, 1.25, -1.25}},
        {"2x2_d0", {2, 2}, 0, {-2.0, 0.5, 1.25, -1.25}},
        {"2x2_d1", {2, 2}, 1, {-1.25, 1.25, -2.0, 0.5}},
        {"2x3x4_d1", {2, 3, 4}, 1, {-0.75, -1.75, 0.0,   1.75, 1.25, -1.25, 0.5,  -2.0, -0.25, 1.5,  -1.0,  0.75,
                                    -1.0,  -2.0,  -0.25, 1.5,  1.0,  -1.5,  0.25, 2.0,  -0.5,  1.25, -1.25, 0.5}},
        {"2x3x4_d2", {2, 3, 4}, 2, {-2.0, 1.25, -1.25, 0.5,  0.75, -0.25, 1.5,  -1.0,  -0.75, -1.75, 0.0,   1.75,
                                    2.0,  1.0,  -1.5,  0.25, 0.5,  -0.5,  1.25, -1.25, -1.0,  -2.0,  -0.25, 1.5}},
        {"3x1x2_d0", {3, 1, 2}, 0, {1.5, -0.25, 1.25, -1.25, 0.5, -2.0}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoubleTensorSlices, RotateAlongDimByHand)
{
  DoubleTensor v = rowMajor({3}, {1, 2, 3});
  v.rotateAlongDim(0);
  expectTensor(v, {3}, {3, 1, 2});
  // Rows [a, b] and [c, d].
  DoubleTensor m = rowMajor({2, 2}, {1, 2, 3, 4});
  m.rotateAlongDim(1);
  expectTensor(m, {2, 2}, {2, 1, 4, 3});
  DoubleTensor n = rowMajor({2, 2}, {1, 2, 3, 4});
  n.rotateAlongDim(0);
  // The first index runs fastest in storage, which holds 1, 3, 2, 4. Moving it on by one place
  // gives 4, 1, 3, 2, read by rows as 4, 3 and 1, 2. Rotating the columns separately would give 3,
  // 4, 1, 2 instead.
  expectTensor(n, {2, 2}, {4, 3, 1, 2});
  // A full turn restores the tensor.
  DoubleTensor t = pat({2, 3, 4}, 1);
  // One step along dimension 1 moves the 24 stored values by 2 places, so a full turn takes 12
  // steps and not 3.
  for (int i = 0; i < 12; ++i)
    t.rotateAlongDim(1);
  EXPECT_TRUE(identical(t, pat({2, 3, 4}, 1)));
  expectAssert([&] { t.rotateAlongDim(3); }, "dim < order()");
  expectAssert([&] { t.rotateAlongDim(-1); }, "dim >= 0");
}

TEST(DoubleTensorSlices, SumOfElementsAndComputeDim)
{
  // An empty shape gives an order-0 tensor with one element, reachable as at(0). The default
  // constructor differs: it makes a vector without elements, whose sum is 0.
  DoubleTensor scalar(std::vector<int>{});
  scalar.at(0) = 2.5;
  EXPECT_EQ(scalar.sumOfElements(), 2.5);
  EXPECT_EQ(DoubleTensor().sumOfElements(), 0.0);
  EXPECT_EQ(rowMajor({2, 2}, {1, 2, 3, 4.5}).sumOfElements(), 10.5);
  // A negative dimension has the order added to it, so -1 becomes 3 - 1 = 2.
  EXPECT_EQ(DoubleTensor::computeDim(-1, 3), 2);
  EXPECT_EQ(DoubleTensor::computeDim(1, 3), 1);
  expectAssert([] { DoubleTensor::computeDim(0, -1); }, "order >= 0");
}

} // namespace
