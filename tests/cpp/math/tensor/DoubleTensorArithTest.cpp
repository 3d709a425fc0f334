/*
 * Checks the in-place arithmetic and the matrix products of DoubleTensor against hand-computed
 * values, fixed expected tables and plain reference loops. Element-wise tests take a fresh copy
 * before an operation, because the operations overwrite the tensor they are called on. The product
 * tests compute one product by several routes (a separate result, overwriting the left operand,
 * overwriting the right operand) and require the same tensor from them. Large products are also
 * repeated on one thread. Refusal tests keep a copy from before the calls and compare it
 * afterwards, so an operation has to validate its arguments before it writes.
 */
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// referenceBatchProduct multiplies [R, K, B] (or [R, K]) by [K, N, B] (or [K, N]) with plain
// loops over the multi-indexes.
DoubleTensor referenceBatchProduct(const DoubleTensor& a, const DoubleTensor& b)
{
  // Both operands may be plain matrices, or either may carry a batch index as its third dimension.
  // When both are batched, the batch count of a is used, so b must have the same one.
  const int rows = a.getDimSize(0), inner = a.getDimSize(1), cols = b.getDimSize(1);
  const int batches = a.order() == 3 ? a.getDimSize(2) : (b.order() == 3 ? b.getDimSize(2) : 1);
  const bool batched = a.order() == 3 || b.order() == 3;
  // The result has a batch dimension as soon as one operand has one: [2, 3] by [3, 4, 5] gives [2,
  // 4, 5], while two matrices give a result of order 2.
  DoubleTensor res(batched ? std::vector<int>{rows, cols, batches} : std::vector<int>{rows, cols});
  for (int t = 0; t < batches; ++t)
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        double sum = 0;
        // An operand of order 2 has no batch index, so the same matrix is reused for each batch t.
        for (int k = 0; k < inner; ++k)
          sum += (a.order() == 3 ? a.at(i, k, t) : a.at(i, k)) * (b.order() == 3 ? b.at(k, j, t) : b.at(k, j));
        if (batched)
          res.at(i, j, t) = sum;
        else
          res.at(i, j) = sum;
      }
  return res;
}

// ---- Element-wise operations ----

TEST(DoubleTensorArith, ElementWiseWithATensor)
{
  const DoubleTensor a = rowMajor({2, 2}, {1, -2, 3.5, 0});
  const DoubleTensor b = rowMajor({2, 2}, {0.5, 4, -1, 2});
  // The operations change t in place, so t is reset from a before the next one and the expected
  // values all refer to the original a.
  DoubleTensor t = a;
  t.elementAdd(b);
  expectTensor(t, {2, 2}, {1.5, 2, 2.5, 2});
  t = a;
  t.elementSub(b);
  expectTensor(t, {2, 2}, {0.5, -6, 4.5, -2});
  t = a;
  t.elementMultiply(b);
  expectTensor(t, {2, 2}, {0.5, -8, -3.5, 0});
  t = a;
  t.elementMultiply(t); // an operand may be the tensor itself
  expectTensor(t, {2, 2}, {1, 4, 12.25, 0});

  // A default-constructed tensor has shape {0}. Adding two of them is accepted and leaves that
  // shape.
  DoubleTensor empty;
  empty.elementAdd(DoubleTensor());
  EXPECT_EQ(empty.getShape(), std::vector<int>{0});

  t = a;
  // Shapes must match in full, not just in element count: {4} and {2, 2, 1} hold four elements
  // like t, yet they are refused as well.
  EXPECT_THROW(t.elementAdd(pat({2, 3}, 0)), std::invalid_argument);
  EXPECT_THROW(t.elementSub(pat({4}, 0)), std::invalid_argument);
  EXPECT_THROW(t.elementMultiply(pat({2, 2, 1}, 0)), std::invalid_argument);
  EXPECT_TRUE(identical(t, a));
}

TEST(DoubleTensorArith, ElementInverseChecksBeforeItWrites)
{
  DoubleTensor t = rowMajor({3}, {2, -4, 0.5});
  t.elementInverse();
  expectTensor(t, {3}, {0.5, -0.25, 2});

  // A zero anywhere is refused before any element is inverted.
  for (double zero : {0.0, -0.0, 1e-11, -1e-10}) {
    // The zero sits between two invertible values. Code that checked and wrote in a single pass
    // would already have turned the leading 2 into 0.5 when it met the zero, and the comparison
    // below would fail.
    DoubleTensor u = rowMajor({3}, {2, zero, 4});
    expectThrowText<std::runtime_error>([&] { u.elementInverse(); },
                                        "Cannot apply element-wise inverse on a tensor with zero values");
    EXPECT_TRUE(identical(u, rowMajor({3}, {2, zero, 4}))) << zero;
  }
  // The zero test uses a tolerance on the absolute value: -1e-10 above still counts as zero, while
  // 2e-10 is inverted to 1 / 2e-10 = 5e9.
  DoubleTensor small = rowMajor({1}, {2e-10});
  small.elementInverse();
  EXPECT_DOUBLE_EQ(small.at(0), 5e9);
}

TEST(DoubleTensorArith, ScalarOperations)
{
  DoubleTensor t = rowMajor({2, 2}, {1, -2, 3, 5});
  t.addScalar(1.5);
  expectTensor(t, {2, 2}, {2.5, -0.5, 4.5, 6.5});
  t.subtractScalar(0.5);
  expectTensor(t, {2, 2}, {2, -1, 4, 6});
  t.multiplyScalar(-2);
  expectTensor(t, {2, 2}, {-4, 2, -8, -12});

  // Multiplying by 0 must not simply fill the tensor with zeros: 5 becomes 0, but NaN * 0 is NaN
  // and has to survive.
  DoubleTensor n = rowMajor({2}, {5, NaN});
  n.multiplyScalar(0.0);
  EXPECT_EQ(n.at(0), 0.0);
  EXPECT_TRUE(std::isnan(n.at(1)));
  DoubleTensor m = rowMajor({2}, {NaN, -0.0});
  m.multiplyScalar(1.0); // not visited: the NaN and the sign of zero stay
  EXPECT_TRUE(std::isnan(m.at(0)));
  // -0.0 == 0.0 holds in C++, so an equality check could not tell whether the sign was kept.
  EXPECT_TRUE(std::signbit(m.at(1)));
}

TEST(DoubleTensorArith, MultiplyScalarsDimWise)
{
  DoubleTensor t = rowMajor({2, 2}, {1, 2, 3, 4});
  // The factor is picked by the index along the given dimension. With dimension 1, column 0 is
  // scaled by 10 and column 1 by 100, so the 2 at (0, 1) becomes 200.
  t.multiplyScalarsDimWise(1, {10, 100});
  expectTensor(t, {2, 2}, {10, 200, 30, 400});
  DoubleTensor u = pat({2, 3, 2}, 1);
  const DoubleTensor before = u;
  const std::vector<double> factors{1, -2, 0.5};
  u.multiplyScalarsDimWise(1, factors);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(u.at(i, j, k), factors[j] * before.at(i, j, k));
  // Valid dimensions of this order-2 tensor are 0 and 1, so 2 is the first one past the end. The
  // last refusal passes three factors for a dimension of size 2.
  expectAssert([&] { t.multiplyScalarsDimWise(2, {1, 2}); }, "order() > dim");
  expectAssert([&] { t.multiplyScalarsDimWise(-1, {1, 2}); }, "dim >= 0");
  expectAssert([&] { t.multiplyScalarsDimWise(0, {1, 2, 3}); }, "vals.size() == getDimSize(dim)");
}

TEST(DoubleTensorArith, AddVector)
{
  // The new tensor starts at zero, so the expected values are the vector itself, with entry i
  // repeated along the third dimension at (i, 0, k).
  DoubleTensor t({2, 1, 3});
  t.addVector(rowMajor({2, 1}, {1, 2}));
  expectTensor(t, {2, 1, 3}, {1, 1, 1, 2, 2, 2});
  expectAssert([&] { t.addVector(pat({2}, 0)); }, "vector.order() == 2");
  expectAssert([&] { t.addVector(pat({2, 2}, 0)); }, "vector.getDimSize(1) == 1");
  // The remaining shape rules concern the target, which t satisfies, so these cases build their
  // own target that breaks just the rule under test.
  expectAssert(
      [&] {
        DoubleTensor m({2, 3});
        m.addVector(pat({2, 1}, 0));
      },
      "order() == 3");
  expectAssert([&] { t.addVector(pat({3, 1}, 0)); }, "getDimSize(0) == vector.getDimSize(0)");
  expectAssert(
      [&] {
        DoubleTensor m({2, 2, 3});
        m.addVector(pat({2, 1}, 0));
      },
      "getDimSize(1) == 1");
}

struct PolyCase
{
  std::string name;
  // Lowest degree first: {1, 2, 3} means 1 + 2x + 3x^2, which is 1 + 4 + 12 = 17 at x = 2. An
  // empty list is the zero polynomial.
  std::vector<double> coefficients;
  // Evaluation points; expected holds the result for the point at the same position.
  std::vector<double> x;
  std::vector<double> expected;
};

class ElementPolyEvalTest : public testing::TestWithParam<PolyCase>
{};

// Loads the points into a one-dimensional tensor and evaluates in place, so the shape must stay as
// it was while the values are replaced.
TEST_P(ElementPolyEvalTest, MatchesNumpyPolyval)
{
  const PolyCase& c = GetParam();
  DoubleTensor t = rowMajor({static_cast<int>(c.x.size())}, c.x);
  t.elementPolyEval(c.coefficients);
  expectTensor(t, {static_cast<int>(c.x.size())}, c.expected);
}

INSTANTIATE_TEST_SUITE_P(DoubleTensorArith, ElementPolyEvalTest,
                         testing::ValuesIn(std::vector<PolyCase>{
                             {"quadratic", {1, 2, 3}, {0, 1, 2}, {1, 6, 17}},
                             {"none", {}, {0, 1, 2}, {0, 0, 0}},
                             {"constant", {-2.5}, {3, -1}, {-2.5, -2.5}},
                             {"degree8",
                              {0.5, -1.0, 0.25, 2.0, -0.125, 1.0, 0.75, -0.5, 0.0625},
                              {-1.5, -0.5, 0.0, 0.25, 1.0, 2.0},
                              {6.273681640625, 0.789306640625, 0.5, 0.2975168228149414, 2.9375, 45.5}},
                             {"cubic_negative", {0.0, 0.0, 0.0, -1.0}, {-2.0, -1.0, 3.0}, {8.0, 1.0, -27.0}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(DoubleTensorArith, ElementPolyEvalOnALargeTensor)
{
  // Blocks and threads do not change the per-element evaluation order.
  DoubleTensor t = pat({301, 257}, 3);
  const std::vector<double> before = t.getFlattened();
  const std::vector<double> coeffs{0.5, -1, 0.25, 2, -0.125, 1, 0.75, -0.5, 0.0625};
  t.elementPolyEval(coeffs);
  const std::vector<double> after = t.getFlattened();
  // Samples every 97th element, 798 of the 77357, which spreads the check over the tensor without
  // testing each element.
  for (std::size_t p = 0; p < before.size(); p += 97) {
    // Repeats the evaluation with a running power, from the constant term upwards. The comparison
    // is exact, so the order of operations matters: Horner's scheme is equal on paper but may
    // round differently.
    double res = 0, power = 1;
    for (double c : coeffs) {
      res = power * c + res;
      power = before[p] * power;
    }
    EXPECT_EQ(after[p], res) << p;
  }
}

TEST(DoubleTensorArith, Sign)
{
  DoubleTensor t = rowMajor({5}, {-2, -0.0, 0, 3, NaN});
  t.sign();
  // Both zeros map to 0, and NaN maps to -1 rather than staying NaN.
  expectTensor(t, {5}, {-1, 0, 0, 1, -1});
  // The result for -0.0 must be positive zero, which the value comparison above cannot show.
  EXPECT_FALSE(std::signbit(t.at(1)));
}

// ---- Matrix products against numpy ----

struct ProductCase
{
  std::string name;
  // Operand shapes and the shape of the product; a third entry is the batch count.
  std::vector<int> shape1, shape2, outShape;
  // Values with the last index running fastest, so for a batched product the batches of one (row,
  // column) entry stand next to each other.
  std::vector<double> expected;
};

class MatrixMultiplyTest : public testing::TestWithParam<ProductCase>
{};

// Computes a * b into a separate tensor, then by overwriting a copy of a, then by overwriting a
// copy of b with matrixMultiplyLeft. The expected tables belong to the seeds 2 and 3 used here, so
// changing a seed invalidates them.
TEST_P(MatrixMultiplyTest, MatchesNumpy)
{
  const ProductCase& c = GetParam();
  const DoubleTensor a = pat(c.shape1, 2);
  const DoubleTensor b = pat(c.shape2, 3);
  DoubleTensor res;
  a.getMatrixMultiply(b, res);
  expectTensor(res, c.outShape, c.expected);
  DoubleTensor t = a;
  t.matrixMultiply(b);
  EXPECT_TRUE(identical(t, res));
  DoubleTensor u = b;
  u.matrixMultiplyLeft(a);
  EXPECT_TRUE(identical(u, res));
}

INSTANTIATE_TEST_SUITE_P(
    DoubleTensorArith, MatrixMultiplyTest,
    testing::ValuesIn(std::vector<ProductCase>{
        {"m2x3_by_3x4", {2, 3}, {3, 4}, {2, 4}, {2.25, 2.5, 1.6875, 1.9375, 2.5, -3.6875, 2.875, -3.3125}},
        {"m2x3_by_b3x4x5", {2, 3}, {3, 4, 5}, {2, 4, 5}, {3.3125,  -3.875, 2.75,   4.0625, -4.1875, 3.5,    -3.6875,
                                                          2.9375,  4.25,   -4.0,   3.6875, -3.5,    3.125,  -4.0625,
                                                          -3.8125, 3.875,  -4.375, 3.3125, -3.875,  2.75,   -0.625,
                                                          3.8125,  -0.25,  -1.125, -2.0,   -0.75,   3.6875, -0.375,
                                                          -1.25,   -2.125, -0.875, 3.5625, -0.5,    3.9375, -2.25,
                                                          -1.0,    -1.875, -0.625, 3.8125, -0.25}},
        {"b2x3x5_by_3x4", {2, 3, 5}, {3, 4}, {2, 4, 5}, {0.0,     0.4375,  -5.5,    0.25,    0.6875,  -1.25,   0.9375,
                                                         -0.0625, 0.0,     2.1875,  2.8125,  -0.6875, -4.1875, 0.8125,
                                                         -2.6875, 1.5625,  -0.1875, 1.25,    0.5625,  -1.1875, 0.1875,
                                                         0.625,   0.0,     0.4375,  -5.5,    -0.3125, 1.875,   -1.25,
                                                         0.9375,  -0.0625, 1.3125,  -2.1875, 2.8125,  -0.6875, -4.1875,
                                                         0.8125,  -0.9375, 1.5625,  -0.1875, 1.25}},
        {"b2x3x2_by_b3x2x2",
         {2, 3, 2},
         {3, 2, 2},
         {2, 2, 2},
         {4.875, -1.5625, 3.5625, -0.4375, -1.0, -1.1875, -0.4375, -1.375}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DoubleTensorArith, MatrixMultiplyByHand)
{
  const DoubleTensor a = rowMajor({2, 2}, {1, 2, 3, 4});
  const DoubleTensor b = rowMajor({2, 2}, {5, 6, 7, 8});
  DoubleTensor t = a;
  t.matrixMultiply(b);
  // Row by column: 1*5 + 2*7 = 19 and 1*6 + 2*8 = 22.
  expectTensor(t, {2, 2}, {19, 22, 43, 50});
  t = a;
  // matrixMultiplyLeft puts the argument on the left, so this is b * a, with 5*1 + 6*3 = 23 in the
  // first entry.
  t.matrixMultiplyLeft(b);
  expectTensor(t, {2, 2}, {23, 34, 31, 46});
  // The result may be written over an operand.
  DoubleTensor c = a;
  // The operand's values must stay readable until the product is finished. Had 19 already replaced
  // the leading 1, the next entry would come out as 19*6 + 2*8 = 130 instead of 22.
  c.getMatrixMultiply(b, c);
  expectTensor(c, {2, 2}, {19, 22, 43, 50});
}

struct LargeProductCase
{
  std::string name;
  std::vector<int> shape1, shape2;
};

class LargeMatrixMultiplyTest : public testing::TestWithParam<LargeProductCase>
{};

TEST_P(LargeMatrixMultiplyTest, MatchesPlainLoopsOnAnyThreadCount)
{
  // Sizes beyond the kernel's row and column blocks, run in parallel and on one thread.
  const LargeProductCase& c = GetParam();
  const DoubleTensor a = pat(c.shape1, 4);
  const DoubleTensor b = pat(c.shape2, 5);
  DoubleTensor res;
  a.getMatrixMultiply(b, res);
  // The plain loops serve as the expected value, so these cases need no tables.
  EXPECT_TRUE(identical(res, referenceBatchProduct(a, b)));
  // The thread count outlives this test, so it is saved here and restored after the serial run.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  DoubleTensor serial;
  a.getMatrixMultiply(b, serial);
  omp_set_num_threads(threads);
  EXPECT_TRUE(identical(res, serial));
}

// Covers plain, left-batched, right-batched and doubly batched operands, and a row times a column,
// which collapses to one sum of 200 products.
INSTANTIATE_TEST_SUITE_P(DoubleTensorArith, LargeMatrixMultiplyTest,
                         testing::ValuesIn(std::vector<LargeProductCase>{
                             {"m300x41_by_41x39", {300, 41}, {41, 39}},
                             {"b257x9x3_by_b9x6x3", {257, 9, 3}, {9, 6, 3}},
                             {"m513x5_by_b5x7x2", {513, 5}, {5, 7, 2}},
                             {"b70x64x4_by_64x70", {70, 64, 4}, {64, 70}},
                             {"m1x200_by_200x1", {1, 200}, {200, 1}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(DoubleTensorArith, MatrixMultiplyRefusalsChangeNothing)
{
  DoubleTensor m = pat({2, 3}, 1);
  const DoubleTensor before = m;
  expectAssert([&] { m.matrixMultiply(pat({2, 3}, 0)); }, "getDimSize(1) == other.getDimSize(0)");
  expectAssert([&] { m.matrixMultiply(pat({3}, 0)); }, "other.order() == 2");
  expectAssert([&] { m.matrixMultiply(pat({2, 4, 5}, 0)); }, "getDimSize(1) == other.getDimSize(0)");
  // For matrixMultiplyLeft the argument is the left operand, so the order check reported here
  // concerns the argument and not m.
  expectAssert([&] { m.matrixMultiplyLeft(pat({2, 2, 2, 2}, 0)); }, "order() == 2");
  // Here m is both the right operand and the result, so the refusal must come before the result is
  // resized or cleared.
  expectAssert([&] { pat({3}, 0).getMatrixMultiply(m, m); }, "order() == 2");
  EXPECT_TRUE(identical(m, before));

  DoubleTensor b = pat({2, 3, 5}, 1);
  DoubleTensor res;
  expectAssert([&] { b.getMatrixMultiplyBatch(pat({3, 4, 5, 1}, 0), res); }, "other.order() <= 3");
  expectAssert([&] { b.getMatrixMultiplyBatch(pat({3}, 0), res); }, "other.order() >= 2");
  // The batch variant wants a batch dimension on both sides, whereas getMatrixMultiply also
  // accepts a matrix with a batched tensor.
  expectAssert([&] { m.getMatrixMultiplyBatch(pat({3, 4, 5}, 0), res); }, "order() == 3");
  expectAssert([&] { b.getMatrixMultiplyBatch(pat({4, 4, 5}, 0), res); }, "getDimSize(1) == other.getDimSize(0)");
  expectAssert([&] { b.getMatrixMultiplyBatch(pat({3, 4, 4}, 0), res); }, "getDimSize(2) == other.getDimSize(2)");
  // Still the shape of a default-constructed tensor, so none of the refused calls resized the
  // result.
  EXPECT_EQ(res.getShape(), std::vector<int>{0});
}

} // namespace
