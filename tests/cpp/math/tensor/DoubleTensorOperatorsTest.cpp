/*
 * Checks broadcasting arithmetic, matrix products, reductions, squeeze and unsqueeze, expand and
 * gather on DoubleTensor. Table-driven tests build their operands with pat from a shape and a
 * fixed number, then compare the result with literal values; those numbers belong to the expected
 * data, so changing one makes the lists wrong. The broadcasting operations write to a separate
 * result argument, which may also be an operand, while the others replace the tensor they are
 * given. Refusal tests make failing calls and then check that the tensor still has its former
 * shape and values.
 */
#include "hebase/utils/PrintOptions.h"
#include "math/tensor/DoubleTensorOperators.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

using Ops = DoubleTensorOperators;

// ---- Element-wise broadcasting against numpy ----

struct BroadcastCase
{
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique there and hold only letters, digits and underscores.
  std::string name;
  // '+' and '-' select addition and subtraction; any other character runs the multiplication.
  char op;
  std::vector<int> shape1, shape2, outShape;
  // Values in row-major order, last index fastest, as many as the product of outShape.
  std::vector<double> expected;
};

class BroadcastingElementWiseTest : public testing::TestWithParam<BroadcastCase>
{};

// Runs the operation and separately asks calcMatBroadcastingOutputShape for the shape, so the
// shape rule and the computed result cannot drift apart. The false argument applies the
// element-wise rule, in which the last two dimensions broadcast like the rest.
TEST_P(BroadcastingElementWiseTest, MatchesNumpy)
{
  const BroadcastCase& c = GetParam();
  const DoubleTensor a = pat(c.shape1, 4);
  const DoubleTensor b = pat(c.shape2, 9);
  DoubleTensor res;
  if (c.op == '+')
    Ops::broadcastingAdd(a, b, res);
  else if (c.op == '-')
    Ops::broadcastingSub(a, b, res);
  else
    Ops::broadcastingMul(a, b, res);
  expectTensor(res, c.outShape, c.expected);
  EXPECT_EQ(Ops::calcMatBroadcastingOutputShape(c.shape1, c.shape2, false), c.outShape);
}

// Shapes are aligned at their last dimension and a size of 1 stretches: {4, 1, 3} with {2, 1}
// gives {4, 2, 3}. The cases stretch the left operand, the right one and both at once, and
// sub_3_2x1 has the lower order on the left, where swapped operands would show as wrong signs.
INSTANTIATE_TEST_SUITE_P(
    DoubleTensorOperators, BroadcastingElementWiseTest,
    testing::ValuesIn(std::vector<BroadcastCase>{
        {"add_2x3_3", '+', {2, 3}, {3}, {2, 3}, {-0.75, 2.75, -2.25, 0.25, 3.75, -1.25}},
        {"add_2x1_1x3", '+', {2, 1}, {1, 3}, {2, 3}, {-0.75, 1.0, -1.5, 1.0, 2.75, 0.25}},
        {"sub_2x3_2x3", '-', {2, 3}, {2, 3}, {2, 3}, {-1.25, -1.25, -1.25, -1.25, 3.0, -1.25}},
        {"sub_3_2x1", '-', {3}, {2, 1}, {2, 3}, {-1.25, 0.5, -2.0, -3.0, -1.25, -3.75}},
        {"mul_4x1x3_2x1", '*', {4, 1, 3}, {2, 1}, {4, 2, 3}, {-0.25, 0.1875, -0.4375, -2.0, 1.5,  -3.5,
                                                              0.0,   0.4375, -0.1875, 0.0,  3.5,  -1.5,
                                                              0.25,  -0.375, 0.0625,  2.0,  -3.0, 0.5,
                                                              0.5,   -0.125, 0.3125,  4.0,  -1.0, 2.5}},
        {"mul_1_2x2", '*', {1}, {2, 2}, {2, 2}, {-0.25, -2.0, 0.5, -1.25}},
        {"add_2x1x3x1_1x4x1x2",
         '+',
         {2, 1, 3, 1},
         {1, 4, 1, 2},
         {2, 4, 3, 2},
         {-0.75, 1.0,   1.0,   2.75,  -1.5,  0.25, -1.5,  0.25, 0.25, 2.0,   -2.25, -0.5,  -2.25, -0.5, -0.5,  1.25,
          -3.0,  -1.25, -3.0,  -1.25, -1.25, 0.5,  -3.75, -2.0, 0.25, 2.0,   2.0,   3.75,  -0.5,  1.25, -0.5,  1.25,
          1.25,  3.0,   -1.25, 0.5,   -1.25, 0.5,  0.5,   2.25, -2.0, -0.25, -2.0,  -0.25, -0.25, 1.5,  -2.75, -1.0}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoubleTensorOperators, BroadcastingByHand)
{
  DoubleTensor res;
  // The column (5, 7) meets the row (1, 2): 5-1, 5-2, 7-1, 7-2. Subtraction is used because,
  // unlike addition, it reveals a swap of the operands.
  Ops::broadcastingSub(rowMajor({2, 1}, {5, 7}), rowMajor({2}, {1, 2}), res);
  expectTensor(res, {2, 2}, {4, 3, 6, 5});
  // The custom operation gets the first operand's element first.
  Ops::broadcastingElementWiseBinaryOp(
      rowMajor({1, 2}, {8, 9}), rowMajor({2, 1}, {2, 4}), [](const double& x, const double& y) { return x / y; }, res);
  expectTensor(res, {2, 2}, {4, 4.5, 2, 2.25});
  // The result may be an operand.
  DoubleTensor a = rowMajor({2, 1}, {1, 2});
  // The result has six elements while the operand it replaces has two, so the operand must not be
  // resized or overwritten before its values have been used.
  Ops::broadcastingAdd(a, rowMajor({1, 3}, {10, 20, 30}), a);
  expectTensor(a, {2, 3}, {11, 21, 31, 12, 22, 32});
}

// One result tensor is passed to all the failing calls and compared with its copy at the end, so
// shapes have to be checked before the result is touched. The messages show shapes after padding
// with leading ones: {4} is reported as [1,4] and the empty tensor as [1,0].
TEST(DoubleTensorOperators, BroadcastingRefusalsLeaveResultUntouched)
{
  DoubleTensor res = pat({2, 2}, 1);
  const DoubleTensor before = res;
  // Two operands of order 1 are refused even when their shapes are equal, because the broadcast
  // result must have at least two dimensions.
  expectAssert([&] { Ops::broadcastingAdd(pat({3}, 0), pat({3}, 1), res); }, "order > 1");
  expectThrowText<std::runtime_error>(
      [&] {
        Ops::broadcastingAdd(pat({2, 3}, 0), pat({4}, 1), res);
      },
      "Cannot add/multiply tensors of shapes [2,3] and [1,4]");
  expectThrowText<std::runtime_error>(
      [&] {
        Ops::broadcastingMul(pat({2, 3, 1}, 0), pat({3, 3, 2}, 1), res);
      },
      "Cannot add/multiply tensors of shapes [2,3,1] and [3,3,2]");
  // An empty operand cannot broadcast into a tensor of order 2 or more, which has no empty form.
  expectThrowText<std::runtime_error>(
      [&] {
        Ops::broadcastingAdd(pat({2, 1}, 0), DoubleTensor(), res);
      },
      "Cannot add/multiply tensors of shapes [2,1] and [1,0]");
  expectThrowText<std::runtime_error>(
      [&] {
        Ops::broadcastingMul(DoubleTensor(), pat({1, 1}, 0), res);
      },
      "Cannot add/multiply tensors of shapes [1,0] and [1,1]");
  EXPECT_TRUE(identical(res, before));
}

// Maps an index into the broadcast output back to an index into an operand. Leading positions the
// operand lacks are dropped, and positions where its size is 1 become 0: {1, 2, 3, 1} for an
// operand of shape {3, 1, 4} turns into {2, 0, 1}.
TEST(DoubleTensorOperators, ModifyBroadcastingIndexes)
{
  const DoubleTensor t = pat({3, 1, 4}, 0);
  const std::vector<int> outShape{2, 3, 5, 4};
  EXPECT_EQ(Ops::modifyBroadcastingIndexes({1, 2, 3, 1}, outShape, t, std::nullopt), (std::vector<int>{2, 0, 1}));
  // The optional last argument names an operand dimension whose index is set to 0 as well, here
  // the last one, which had index 1.
  EXPECT_EQ(Ops::modifyBroadcastingIndexes({1, 2, 3, 1}, outShape, t, 2), (std::vector<int>{2, 0, 0}));
  // The operand has dimensions 0 to 2, so 3 is out of range, although the output index does have a
  // position 3.
  EXPECT_THROW(Ops::modifyBroadcastingIndexes({1, 2, 3, 1}, outShape, t, 3), std::out_of_range);
  expectAssert(
      [&] {
        // The index must have as many entries as the output shape; here there are two for four
        // dimensions.
        Ops::modifyBroadcastingIndexes({1, 2}, outShape, t, std::nullopt);
      },
      "res.size() == shape.size()");
}

// ---- Matrix products with broadcast batch dimensions against numpy.matmul ----

struct MatMulCase
{
  std::string name;
  std::vector<int> shape1, shape2, outShape;
  std::vector<double> expected;
};

class BroadcastingMatMulTest : public testing::TestWithParam<MatMulCase>
{};

// The true argument makes calcMatBroadcastingOutputShape treat the last two dimensions as
// matrices, so only the ones before them broadcast. The result takes its rows from the left
// operand and its columns from the right.
TEST_P(BroadcastingMatMulTest, MatchesNumpy)
{
  const MatMulCase& c = GetParam();
  DoubleTensor res;
  Ops::broadcastingMatMul(pat(c.shape1, 1), pat(c.shape2, 5), res);
  expectTensor(res, c.outShape, c.expected);
  EXPECT_EQ(Ops::calcMatBroadcastingOutputShape(c.shape1, c.shape2, true), c.outShape);
}

// Example of the batch rule: {2, 1, 2, 3} by {3, 3, 2} has batches {2, 1} and {3}, which broadcast
// to {2, 3}, and each 2x3 by 3x2 product is 2x2, giving {2, 3, 2, 2}. Other cases give batches to
// one side only, or reduce a product to a single column or element.
INSTANTIATE_TEST_SUITE_P(
    DoubleTensorOperators, BroadcastingMatMulTest,
    testing::ValuesIn(std::vector<MatMulCase>{
        {"m2x3_by_3x4", {2, 3}, {3, 4}, {2, 4}, {2.1875, -5.25, 2.1875, 2.1875, 1.8125, 1.75, 2.75, -3.6875}},
        {"b5x2x3_by_3x4", {5, 2, 3}, {3, 4}, {5, 2, 4}, {2.1875,  -5.25,  2.1875,  2.1875, 1.8125,  1.75,    2.75,
                                                         -3.6875, 3.5625, 0.25,    2.25,   -3.1875, -3.1875, 0.875,
                                                         -3.5625, 2.625,  1.75,    -4.875, 2.3125,  2.0625,  1.375,
                                                         2.125,   2.875,  -3.8125, 3.125,  0.625,   2.375,   -3.3125,
                                                         -3.625,  1.25,   -3.4375, 2.5,    -1.875,  -0.25,   -3.9375,
                                                         3.0,     0.9375, 2.5,     3.0,    -3.9375}},
        {"m2x3_by_b4x3x2",
         {2, 3},
         {4, 3, 2},
         {4, 2, 2},
         {4.8125, -2.625, -3.9375, 0.25, -2.625, 4.8125, -0.0625, -3.3125, 4.8125, -2.625, -3.625, 0.5625, -2.625,
          4.8125, 0.25, 1.25}},
        {"b2x1x2x3_by_b3x3x2", {2, 1, 2, 3}, {3, 3, 2}, {2, 3, 2, 2}, {4.8125, -2.625,  -3.9375, 0.25,   -2.625,
                                                                       4.8125, -0.0625, -3.3125, 4.8125, -2.625,
                                                                       -3.625, 0.5625,  -4.1875, 1.0,    1.9375,
                                                                       0.6875, 1.4375,  -5.0625, 0.8125, 1.6875,
                                                                       -4.625, 0.5625,  1.8125,  0.5625}},
        {"m1x3_by_3x1", {1, 3}, {3, 1}, {1, 1}, {-1.3125}},
        {"b3x2x4_by_b3x4x1", {3, 2, 4}, {3, 4, 1}, {3, 2, 1}, {-1.5, -2.125, -3.8125, -0.75, 6.5, -1.625}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoubleTensorOperators, BroadcastingMatMulLargeAgainstLoops)
{
  // [3, 1, 70, 33] x [4, 33, 9]: batches broadcast both ways, rows beyond one kernel block.
  const DoubleTensor a = pat({3, 1, 300, 33}, 2);
  // The left batches are {3, 1} and the right ones {4}, so every left matrix meets every right
  // one. That is why the loops below fix the left's second index at 0 and use y for the right.
  const DoubleTensor b = pat({4, 33, 9}, 3);
  DoubleTensor res;
  Ops::broadcastingMatMul(a, b, res);
  ASSERT_EQ(res.getShape(), (std::vector<int>{3, 4, 300, 9}));
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 4; ++y)
      for (int i = 0; i < 300; i += 7)
        for (int j = 0; j < 9; ++j) {
          double sum = 0;
          for (int k = 0; k < 33; ++k)
            sum += a.at(x, 0, i, k) * b.at(y, k, j);
          // The comparison has no tolerance, so it relies on pat values whose products add up
          // without rounding in whatever order the kernel sums them. Only every seventh row is
          // compared, which keeps the plain loops short.
          ASSERT_EQ(res.at(x, y, i, j), sum) << x << " " << y << " " << i << " " << j;
        }
  // The thread count is global to the process, so it is saved and put back for the tests that
  // follow. The serial result must be identical to the first one, meaning that dividing the work
  // among threads may not affect any value.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  DoubleTensor serial;
  Ops::broadcastingMatMul(a, b, serial);
  omp_set_num_threads(threads);
  EXPECT_TRUE(identical(res, serial));
}

TEST(DoubleTensorOperators, BroadcastingMatMulSharedRightMatrixAgainstLoops)
{
  // A right operand without batches (a layer's weights) is applied to every batch of the left.
  for (const auto& [shape1, shape2] : std::vector<std::pair<std::vector<int>, std::vector<int>>>{
           {{5, 3, 70, 33}, {1, 33, 9}}, {{70, 33}, {1, 1, 33, 9}}, {{4, 130, 3}, {3, 6}}}) {
    const DoubleTensor a = pat(shape1, 6);
    const DoubleTensor b = pat(shape2, 7);
    DoubleTensor res;
    Ops::broadcastingMatMul(a, b, res);
    const std::vector<int> outShape = Ops::calcMatBroadcastingOutputShape(shape1, shape2, true);
    // The shape must be confirmed before the loops, which compute positions in the flat arrays
    // from it; a different shape could make them read out of bounds.
    ASSERT_EQ(res.getShape(), outShape);
    // Compare every output matrix with plain loops, batches addressed in row-major order.
    const int rows = outShape[outShape.size() - 2], cols = outShape.back(), inner = shape2[shape2.size() - 2];
    const std::vector<double> x = a.getFlattened(false), y = b.getFlattened(false), z = res.getFlattened(false);
    // For {5, 3, 70, 33} by {1, 33, 9} the result has 9450 values and each output matrix has 70 *
    // 9 = 630, so there are 15 batches.
    const int batches = static_cast<int>(z.size()) / (rows * cols);
    for (int t = 0; t < batches; ++t)
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
          // The left position includes the batch number t, but the right one does not, since the
          // same matrix serves all batches. In the first case the last left position is (14 * 70 +
          // 69) * 33 + 32 = 34649, the final element of 34650.
          double sum = 0;
          for (int k = 0; k < inner; ++k)
            sum += x[(static_cast<std::size_t>(t) * rows + i) * inner + k] * y[static_cast<std::size_t>(k) * cols + j];
          ASSERT_EQ(z[(static_cast<std::size_t>(t) * rows + i) * cols + j], sum) << t << " " << i << " " << j;
        }
  }
}

// Inner sizes and batch sizes fail with different messages: {2, 3} by {2, 3} has inner sizes 3 and
// 2, while {5, 2, 3} by {4, 3, 2} fits as matrices but has batches 5 and 4. Operands of order 1
// are refused by assertion and are not treated as row or column vectors.
TEST(DoubleTensorOperators, BroadcastingMatMulRefusals)
{
  DoubleTensor res = pat({2, 2}, 1);
  const DoubleTensor before = res;
  expectThrowText<std::runtime_error>(
      [&] {
        Ops::broadcastingMatMul(pat({2, 3}, 0), pat({2, 3}, 1), res);
      },
      "Cannot multiply two matrices of shapes [2,3] and [2,3]");
  expectThrowText<std::runtime_error>(
      [&] {
        Ops::broadcastingMatMul(pat({5, 2, 3}, 0), pat({4, 3, 2}, 1), res);
      },
      "Cannot add/multiply tensors of shapes [5,2,3] and [4,3,2]");
  expectThrowText<std::runtime_error>(
      [&] {
        Ops::broadcastingMatMul(pat({2, 3}, 0), pat({4, 2, 2}, 1), res);
      },
      "Cannot multiply two matrices of shapes [1,2,3] and [4,2,2]");
  expectAssert([&] { Ops::broadcastingMatMul(pat({3}, 0), pat({2, 3, 4}, 1), res); }, "shape1.size() > 1");
  expectAssert([&] { Ops::broadcastingMatMul(pat({2, 3}, 0), pat({3}, 1), res); }, "shape2.size() > 1");
  EXPECT_TRUE(identical(res, before));
  // The result may be an operand.
  DoubleTensor m = rowMajor({2, 2}, {1, 2, 3, 4});
  // Each element needs a full row of the old m, as in 1*5 + 2*7 = 19 and 1*6 + 2*8 = 22, so
  // writing into m before the product is complete would spoil later sums.
  Ops::broadcastingMatMul(m, rowMajor({2, 2}, {5, 6, 7, 8}), m);
  expectTensor(m, {2, 2}, {19, 22, 43, 50});
}

// ---- Reductions against numpy ----

struct ReduceCase
{
  std::string name;
  std::vector<int> shape;
  int dim;
  // When true, the reduced dimension stays with size 1; when false, it is removed and the order
  // drops by one.
  bool keepDims;
  bool mean;
  std::vector<int> outShape;
  std::vector<double> expected;
};

class ReduceTest : public testing::TestWithParam<ReduceCase>
{};

TEST_P(ReduceTest, MatchesNumpy)
{
  const ReduceCase& c = GetParam();
  DoubleTensor t = pat(c.shape, 6);
  if (c.mean)
    Ops::reduceMean(t, c.dim, c.keepDims);
  else
    Ops::reduceSum(t, c.dim, c.keepDims);
  // Means over three elements are not exact in binary, so a small tolerance is allowed here.
  expectTensor(t, c.outShape, c.expected, 1e-14);
}

// Cases with the same shape share their input, so their totals can be cross-checked when editing:
// both 2x3 cases add up to -2.25, and both 3x4x2 sums to -0.75. The 3x4x2 means add up to -0.25, a
// third of that.
INSTANTIATE_TEST_SUITE_P(
    DoubleTensorOperators, ReduceTest,
    testing::ValuesIn(std::vector<ReduceCase>{
        {"sum_2x3_d0_keep", {2, 3}, 0, true, false, {1, 3}, {0.0, -0.75, -1.5}},
        {"sum_2x3_d1", {2, 3}, 1, false, false, {2}, {-0.5, -1.75}},
        {"sum_3x4x2_d1_keep", {3, 4, 2}, 1, true, false, {3, 1, 2}, {-2.25, 0.5, -1.5, 1.25, 3.5, -2.25}},
        {"sum_3x4x2_d2",
         {3, 4, 2},
         2,
         false,
         false,
         {3, 4},
         {0.75, -0.75, -2.25, 0.5, -1.0, 1.75, 0.25, -1.25, 1.5, 0.0, -1.5, 1.25}},
        {"mean_3x4x2_d0",
         {3, 4, 2},
         0,
         false,
         true,
         {4, 2},
         {0.75, -0.3333333333333333, 0.0, 0.3333333333333333, -0.75, -0.4166666666666667, -0.08333333333333333, 0.25}},
        {"mean_5x3_d1_keep",
         {5, 3},
         1,
         true,
         true,
         {5, 1},
         {-0.16666666666666666, -0.5833333333333334, 0.4166666666666667, 0.0, -0.4166666666666667}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoubleTensorOperators, ReduceByHandAndRefusals)
{
  DoubleTensor t = rowMajor({2, 2}, {1, 2, 3, 4});
  Ops::reduceSum(t, 0, true);
  expectTensor(t, {1, 2}, {4, 6});
  DoubleTensor u = rowMajor({2, 2}, {1, 2, 3, 4});
  Ops::reduceMean(u, 1, false);
  expectTensor(u, {2}, {1.5, 3.5});

  DoubleTensor v = rowMajor({3}, {1, 2, 3});
  // Removing the only dimension of an order 1 tensor is refused, while the same sum with the
  // dimension kept succeeds at the end of this test and gives {1}.
  expectAssert([&] { Ops::reduceSum(v, 0, false); }, "shape.size() >= 2");
  expectTensor(v, {3}, {1, 2, 3}); // checked before the summation
  expectAssert([&] { Ops::reduceSum(v, 1, true); }, "dim < dt.order()");
  // Negative dimensions are not counted from the end here, unlike the axes of squeeze, unsqueeze
  // and gather.
  expectAssert([&] { Ops::reduceSum(v, -1, true); }, "dim >= 0");
  expectAssert([&] { Ops::reduceMean(v, 1, true); }, "dim < dt.order()");
  expectAssert([&] { Ops::reduceMean(v, -1, true); }, "dim >= 0");
  Ops::reduceSum(v, 0, true);
  expectTensor(v, {1}, {6});
}

struct ReduceToShapeCase
{
  std::string name;
  std::vector<int> shape, target;
  std::vector<double> expected;
};

class ReduceSumToShapeTest : public testing::TestWithParam<ReduceToShapeCase>
{};

// Undoes the shape change of a broadcast: surplus leading dimensions are summed away, and
// dimensions where the target has size 1 are summed but kept.
TEST_P(ReduceSumToShapeTest, MatchesNumpy)
{
  const ReduceToShapeCase& c = GetParam();
  DoubleTensor t = pat(c.shape, 8);
  Ops::reduceSumToShape(t, c.target);
  expectTensor(t, c.target, c.expected);
}

// For {4, 2, 3} to {1, 3}, the leading 4 is summed away and the 2 is summed to 1. The three cases
// starting from {4, 2, 3} share their input, so each list adds up to 2.75. Equal shapes leave the
// tensor as it is.
INSTANTIATE_TEST_SUITE_P(DoubleTensorOperators, ReduceSumToShapeTest,
                         testing::ValuesIn(std::vector<ReduceToShapeCase>{
                             {"4x2x3_to_1x3", {4, 2, 3}, {1, 3}, {2.5, -0.5, 0.75}},
                             {"4x2x3_to_2x1", {4, 2, 3}, {2, 1}, {6.0, -3.25}},
                             {"4x2x3_to_4x1x3",
                              {4, 2, 3},
                              {4, 1, 3},
                              {1.0, 0.25, -0.5, 0.75, 0.0, -0.75, 0.5, -0.25, -1.0, 0.25, -0.5, 3.0}},
                             {"3x1x2_to_1x1x2", {3, 1, 2}, {1, 1, 2}, {-2.25, 3.0}},
                             {"2x3_to_2x3", {2, 3}, {2, 3}, {0.0, 1.75, -0.75, 1.0, -1.5, 0.25}},
                             {"2x3x2_to_1", {2, 3, 2}, {1}, {0.75}},
                         }),
                         [](const auto& info) { return info.param.name; });

// A target fits when, aligned at the end, its sizes are 1 or equal to the tensor's and it has no
// more dimensions. For {2, 2} the leading 4 could be summed away before the mismatch of 3 and 2
// shows, so the tensor may not be altered until the whole target has been checked.
TEST(DoubleTensorOperators, ReduceSumToShapeRefusalsChangeNothing)
{
  const DoubleTensor t = pat({4, 2, 3}, 1);
  for (const std::vector<int>& target :
       std::vector<std::vector<int>>{{2, 2}, {4, 2, 2}, {1, 4, 2, 3}, {3, 1}, {4, 2, 3, 1}}) {
    DoubleTensor u = t;
    expectAssert([&] { Ops::reduceSumToShape(u, target); }, "dt.getShape() == shape");
    EXPECT_TRUE(identical(u, t));
  }
  DoubleTensor u = t;
  // A target of order 0 is refused too, although {1} is accepted for a total sum.
  expectAssert([&] { Ops::reduceSumToShape(u, {}); }, "shape.size() >= 2");
  EXPECT_TRUE(identical(u, t));
}

// ---- squeeze and unsqueeze ----

struct AxesCase
{
  std::string name;
  // For squeeze the axes are positions in the input shape; for unsqueeze they are positions in the
  // output shape.
  std::vector<int> inputShape, axes, outShape;
};

class SqueezeTest : public testing::TestWithParam<AxesCase>
{};

// Only the shape may change: the flattened values must be the same before and after.
TEST_P(SqueezeTest, RemovesSizeOneDimensions)
{
  const AxesCase& c = GetParam();
  DoubleTensor t = pat(c.inputShape, 3);
  const std::vector<double> vals = t.getFlattened();
  Ops::squeeze(t, c.axes);
  EXPECT_EQ(t.getShape(), c.outShape);
  EXPECT_EQ(t.getFlattened(), vals);
}

// An empty axis list removes all dimensions of size 1, and negative axes count from the end, so -2
// with order 4 means axis 2. A repeated axis counts once: {0, 0} on {1, 3, 1} leaves {3, 1} rather
// than removing the last dimension too.
INSTANTIATE_TEST_SUITE_P(DoubleTensorOperators, SqueezeTest,
                         testing::ValuesIn(std::vector<AxesCase>{
                             {"all", {1, 3, 1}, {}, {3}},
                             {"last", {1, 3, 1}, {-1}, {1, 3}},
                             {"repeated_first", {1, 3, 1}, {0, 0}, {3, 1}},
                             {"both", {1, 3, 1}, {2, 0}, {3}},
                             {"none_of_size_1", {2, 3}, {}, {2, 3}},
                             {"to_scalar", {1, 1}, {}, {}},
                             {"middle", {2, 1, 1, 4}, {-2}, {2, 1, 4}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(DoubleTensorOperators, SqueezeRefusals)
{
  DoubleTensor t = pat({1, 3, 1}, 0);
  expectThrowText<std::runtime_error>(
      [&] { Ops::squeeze(t, {1}); },
      "Illegal axis 1 for squeeze with input  [0]=1  [1]=3  [2]=1, dimension size is not 1");
  // Axis -2 becomes -2 + 3 = 1 before its size is looked at, so the message names 1. Axes outside
  // -3 to 2, as in the next two calls, are reported as they were given.
  expectThrowText<std::runtime_error>(
      [&] { Ops::squeeze(t, {-2}); },
      "Illegal axis 1 for squeeze with input  [0]=1  [1]=3  [2]=1, dimension size is not 1");
  expectThrowText<std::runtime_error>([&] { Ops::squeeze(t, {3}); },
                                      "Illegal axis 3 for squeeze with input  [0]=1  [1]=3  [2]=1");
  expectThrowText<std::runtime_error>([&] { Ops::squeeze(t, {-4}); },
                                      "Illegal axis -4 for squeeze with input  [0]=1  [1]=3  [2]=1");
  EXPECT_EQ(t.getShape(), (std::vector<int>{1, 3, 1}));
  // The normalised axes keep the caller's order, so -1 and 0 become 2 and 0, and the shape helper
  // accepts them unsorted.
  EXPECT_EQ(Ops::modifySqueezeAxes({-1, 0}, {1, 3, 1}), (std::vector<int>{2, 0}));
  EXPECT_EQ(Ops::getSqueezeOutputShape({2, 0}, {1, 3, 1}), (std::vector<int>{3}));
}

class UnsqueezeTest : public testing::TestWithParam<AxesCase>
{};

TEST_P(UnsqueezeTest, InsertsSizeOneDimensions)
{
  const AxesCase& c = GetParam();
  DoubleTensor t = pat(c.inputShape, 3);
  const std::vector<double> vals = t.getFlattened();
  Ops::unsqueeze(t, c.axes);
  EXPECT_EQ(t.getShape(), c.outShape);
  EXPECT_EQ(t.getFlattened(), vals);
}

// The output order is the input order plus the number of axes, and negative axes count from that.
// For {2, 3} with {-1, -4} the output order is 4, so the axes become 3 and 0 and the shape is {1,
// 2, 3, 1}. Even a scalar can be unsqueezed, to {1}.
INSTANTIATE_TEST_SUITE_P(DoubleTensorOperators, UnsqueezeTest,
                         testing::ValuesIn(std::vector<AxesCase>{
                             {"front", {3}, {0}, {1, 3}},
                             {"back", {3}, {-1}, {3, 1}},
                             {"both_unsorted", {3}, {2, 0}, {1, 3, 1}},
                             {"middle", {2, 3}, {1}, {2, 1, 3}},
                             {"negative_pair", {2, 3}, {-1, -4}, {1, 2, 3, 1}},
                             {"scalar", {}, {0}, {1}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(DoubleTensorOperators, UnsqueezeRefusals)
{
  DoubleTensor t = pat({3}, 0);
  // An empty list is an error here, whereas squeeze takes it to mean every dimension of size 1.
  expectThrowText<std::runtime_error>([&] { Ops::unsqueeze(t, {}); }, "Empty axes were provided to Unsqueeze");
  // One axis added to order 1 gives an output of order 2, so the valid range is -2 to 1, and both
  // 2 and -3 fall just outside it.
  expectThrowText<std::runtime_error>([&] { Ops::unsqueeze(t, {2}); },
                                      "Illegal axis 2 for unsqueeze with input of order 2");
  expectThrowText<std::runtime_error>([&] { Ops::unsqueeze(t, {-3}); },
                                      "Illegal axis -3 for unsqueeze with input of order 2");
  // Repeated axes, also when written differently, are refused.
  expectThrowText<std::runtime_error>([&] { Ops::unsqueeze(t, {0, 0}); }, "Repeated axis 0 for unsqueeze");
  // With two axes the output order is 3, so -1 also means 2; duplicates therefore have to be
  // looked for after normalising.
  expectThrowText<std::runtime_error>([&] { Ops::unsqueeze(t, {2, -1}); }, "Repeated axis 2 for unsqueeze");
  EXPECT_EQ(t.getShape(), std::vector<int>{3});
  // Unlike the squeeze helper, this one sorts: -3 becomes 0 and is placed before 2.
  EXPECT_EQ(Ops::modifyUnsqueezeAxes({2, -3}, {3}), (std::vector<int>{0, 2}));
  EXPECT_EQ(Ops::getUnsqueezeOutputShape({0, 2}, {3}), (std::vector<int>{1, 3, 1}));
  // The shape helper checks on its own as well: an output of order 3 has no position 3.
  EXPECT_THROW(Ops::getUnsqueezeOutputShape({3, 0}, {3}), std::runtime_error);
}

// ---- expand ----

TEST(DoubleTensorOperators, Expand)
{
  DoubleTensor t = rowMajor({3, 1}, {1, 2, 3});
  // The requested shape is broadcast with the tensor's own and is not the final shape: {3, 1} with
  // {1, 4} gives {3, 4}, where the 1 keeps the existing 3.
  Ops::expand(t, {1, 4});
  expectTensor(t, {3, 4}, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3});
  DoubleTensor u = rowMajor({2}, {5, 6});
  // The tensor's {2} lines up with the trailing 1, so the pair 5, 6 is repeated for each of the 2
  // * 3 leading positions.
  Ops::expand(u, {2, 3, 1});
  expectTensor(u, {2, 3, 2}, {5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6});
  DoubleTensor v = rowMajor({2}, {5, 6});
  // Expanding obeys the broadcasting limits: the result needs at least two dimensions, and sizes 3
  // and 2 do not combine. The tensor keeps its contents after both failures.
  expectAssert([&] { Ops::expand(v, {2}); }, "order > 1");
  EXPECT_THROW(Ops::expand(v, {2, 3}), std::runtime_error);
  expectTensor(v, {2}, {5, 6});
  DoubleTensor w = rowMajor({3, 1}, {1, 2, 3});
  EXPECT_THROW(Ops::expand(w, {0}), std::runtime_error);
  expectTensor(w, {3, 1}, {1, 2, 3});
}

// ---- gather against numpy.take ----

struct GatherCase
{
  std::string name;
  std::vector<int> shape, indicesShape;
  // Indices are passed as a tensor of doubles, so they have to be whole numbers; negative ones
  // count from the end of the axis.
  std::vector<double> indices;
  int axis;
  std::vector<int> outShape;
  std::vector<double> expected;
};

class GatherTest : public testing::TestWithParam<GatherCase>
{};

// The shape of the indices takes the place of the chosen axis in the result: {2, 3, 4} on axis 1
// with 2x2 indices gives {2, 2, 2, 4}.
TEST_P(GatherTest, MatchesNumpyTake)
{
  const GatherCase& c = GetParam();
  DoubleTensor t = pat(c.shape, 10);
  Ops::gather(t, rowMajor(c.indicesShape, c.indices), c.axis);
  expectTensor(t, c.outShape, c.expected);
}

// A scalar index removes the axis, so {2, 3, 4} on axis -1 gives {2, 3}, and {4} becomes a scalar.
// An index of -4 on an axis of size 4 is position 0, the lowest one allowed.
INSTANTIATE_TEST_SUITE_P(
    DoubleTensorOperators, GatherTest,
    testing::ValuesIn(std::vector<GatherCase>{
        {"3x2_rows_0_2", {3, 2}, {2}, {0.0, 2.0}, 0, {2, 2}, {0.5, -2.0, -1.0, 0.75}},
        {"3x2_col_m1", {3, 2}, {1}, {-1.0}, 1, {3, 1}, {-2.0, 1.5, 0.75}},
        {"2x3x4_axis1_2x2", {2, 3, 4}, {2, 2}, {1.0, 0.0, 2.0, 2.0}, 1, {2, 2, 2, 4}, {-1.0, 0.75,  -1.75, 0.0,   0.5,
                                                                                       -2.0, -0.25, 1.5,   1.75,  -0.75,
                                                                                       1.0,  -1.5,  1.75,  -0.75, 1.0,
                                                                                       -1.5, -1.25, 0.5,   -2.0,  -0.25,
                                                                                       0.25, 2.0,   -0.5,  1.25,  1.5,
                                                                                       -1.0, 0.75,  -1.75, 1.5,   -1.0,
                                                                                       0.75, -1.75}},
        {"2x3x4_axis2_3_m4",
         {2, 3, 4},
         {2},
         {3.0, -4.0},
         2,
         {2, 3, 2},
         {1.5, 0.5, 0.0, -1.0, -1.5, 1.75, 1.25, 0.25, -0.25, -1.25, -1.75, 1.5}},
        {"2x3x4_axism1_scalar", {2, 3, 4}, {}, {1.0}, -1, {2, 3}, {-2.0, 0.75, -0.75, 2.0, 0.5, -1.0}},
        {"4_scalar", {4}, {}, {2.0}, 0, {}, {-0.25}},
        {"2x3_axis0_2x1x2",
         {2, 3},
         {2, 1, 2},
         {1.0, 0.0, 0.0, -1.0},
         0,
         {2, 1, 2, 3},
         {1.5, -1.0, 0.75, 0.5, -2.0, -0.25, 0.5, -2.0, -0.25, 1.5, -1.0, 0.75}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoubleTensorOperators, GatherByHandAndRefusals)
{
  const DoubleTensor m = rowMajor({3, 2}, {1, 2, 3, 4, 5, 6});
  DoubleTensor t = m;
  Ops::gather(t, rowMajor({2}, {0, 2}), 0);
  expectTensor(t, {2, 2}, {1, 2, 5, 6});
  t = m;
  Ops::gather(t, rowMajor({1}, {-1}), 1);
  expectTensor(t, {3, 1}, {2, 4, 6});

  t = m;
  expectAssert([&] { Ops::gather(t, rowMajor({2}, {0, 1.5}), 0); }, "index == int(index)");
  // NaN and 1e300 have no matching int value, so they must be stopped by the whole-number check
  // before being used as positions.
  expectAssert([&] { Ops::gather(t, rowMajor({1}, {std::nan("")}), 0); }, "index == int(index)");
  expectAssert([&] { Ops::gather(t, rowMajor({1}, {1e300}), 0); }, "index == int(index)");
  // With three rows, indices run from -3 to 2. The 0 before the bad 3 is valid, so checking only
  // the first index would not be enough.
  expectAssert([&] { Ops::gather(t, rowMajor({2}, {0, 3}), 0); }, "index < axisDimSize");
  expectAssert([&] { Ops::gather(t, rowMajor({1}, {-4}), 0); }, "index >= -axisDimSize");
  expectAssert([&] { Ops::gather(t, rowMajor({1}, {0}), 2); }, "axis < order");
  expectAssert([&] { Ops::gather(t, rowMajor({1}, {0}), -3); }, "axis >= -order");
  // A scalar has no axis to gather along, so even axis 0 is refused.
  DoubleTensor scalar(std::vector<int>{});
  expectAssert([&] { Ops::gather(scalar, rowMajor({1}, {0}), 0); }, "order > 0");
  // t was the target of the failing calls on the matrix, so this shows that the checks come before
  // any change to it.
  EXPECT_TRUE(identical(t, m));
}

} // namespace
