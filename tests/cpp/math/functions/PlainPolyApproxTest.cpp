/*
 * Tests the plain-number counterparts of the encrypted function approximations: polynomial
 * evaluation, inverse square root by Goldschmidt iterations, ReLU through a sign approximation and
 * GELU through a sigmoid. The operations overwrite a DoubleTensor in place, and the inverse square
 * root has a scalar form too. Results are held against exact values or error bounds, and the
 * coefficient tables are tied to those of FunctionEvaluator, so that the plain and encrypted
 * versions can't drift apart unnoticed.
 */
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/PlainPolyApprox.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace orvane::plain_poly_approx_test {
namespace {

/// Returns a one-dimensional tensor of the values.
DoubleTensor plainTensor(const std::vector<double>& vals)
{
  DoubleTensor t({static_cast<int>(vals.size())});
  t.init(vals);
  return t;
}

/// Returns the coefficients of the product of the polynomials.
std::vector<double> plainProduct(const std::vector<std::vector<double>>& polys)
{
  // The constant polynomial 1 is the neutral start. Each round convolves the coefficients: {1, 1}
  // times {-1, 1} gives {-1, 0, 1}.
  std::vector<double> acc = {1};
  for (const std::vector<double>& p : polys) {
    std::vector<double> next(acc.size() + p.size() - 1, 0);
    for (std::size_t i = 0; i < acc.size(); ++i)
      for (std::size_t j = 0; j < p.size(); ++j)
        next[i + j] += acc[i] * p[j];
    acc = next;
  }
  return acc;
}

TEST(PlainPolyApproxTest, PolynomialsAccumulateInAscendingPowers)
{
  DoubleTensor t = plainTensor({3, 0, -1});
  // The coefficients start with the free one, so 3 becomes 1 + 2 * 3 = 7.
  PlainPolyApprox::polyEvalPlainInPlace(t, {1, 2});
  EXPECT_EQ(t.getFlattened(), (std::vector<double>{7, 1, -1}));
  // pow(0, 0) = 1: the free coefficient survives at 0.
  DoubleTensor z = plainTensor({0});
  PlainPolyApprox::polyEvalPlainInPlace(z, {5, 1, 1});
  EXPECT_EQ(z.getFlattened()[0], 5);
  // Ascending: 1 + 1e16 rounds to 1e16, and - 1e16 leaves 0 (descending order would leave 1).
  DoubleTensor order = plainTensor({1});
  PlainPolyApprox::polyEvalPlainInPlace(order, {1, 1e16, -1e16});
  EXPECT_EQ(order.getFlattened()[0], 0);
  DoubleTensor none = plainTensor({2, 3});
  // An empty polynomial is the zero polynomial, so the values are overwritten with 0 rather than
  // kept.
  PlainPolyApprox::polyEvalPlainInPlace(none, {});
  EXPECT_EQ(none.getFlattened(), (std::vector<double>{0, 0}));
}

TEST(PlainPolyApproxTest, GoldschmidtInverseSquareRoot)
{
  // One step at 1: u = 1, y = 1, t = 0.5, f = 1.
  for (int iterations : {1, 0, -3})
    EXPECT_EQ(PlainPolyApprox::goldschmitInverseSqrt(1, iterations, 1), 1) << iterations;
  EXPECT_NEAR(PlainPolyApprox::goldschmitInverseSqrt(0.25, 6, 1), 2, 1e-12);
  // The last argument bounds the input magnitude. The result refers to the unscaled input: 1 /
  // sqrt(4) = 0.5, whatever the bound of 16.
  EXPECT_NEAR(PlainPolyApprox::goldschmitInverseSqrt(4, 6, 16), 0.5, 1e-12);

  struct Row
  {
    double lo;
    int iterations;
    double bound;
  };
  // Relative error on [lo, 1] (scaled by maxAbsVal 8 as well).
  const Row rows[] = {{0.05, 5, 2.75e-5}, {0.01, 7, 3.73e-5}, {0.01, 5, 0.0583}};
  for (const Row& r : rows)
    for (double m : {1.0, 8.0}) {
      double err = 0;
      for (int i = 0; i <= 1000; ++i) {
        // The grid includes both ends, m * lo and m; scaling it with m must leave the relative
        // error unchanged.
        const double x = m * (r.lo + (1 - r.lo) * i / 1000.0);
        err = std::max(err, std::abs(PlainPolyApprox::goldschmitInverseSqrt(x, r.iterations, m) * std::sqrt(x) - 1));
      }
      // The factor 1.01 leaves one percent of slack over the rounded bounds in the table.
      EXPECT_LE(err, r.bound * 1.01) << r.lo << " " << r.iterations << " " << m;
    }

  const std::vector<double> xs = {0.25, 1, 0.5};
  DoubleTensor t = plainTensor(xs);
  PlainPolyApprox::goldschmitInverseSqrt(t, 6, 1);
  // The tensor form has to match the scalar form bit for bit, hence no tolerance.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(t.getFlattened()[i], PlainPolyApprox::goldschmitInverseSqrt(xs[i], 6, 1));
}

TEST(PlainPolyApproxTest, ReluBySign)
{
  DoubleTensor t = plainTensor({-5, 5, 0, -10, 10});
  PlainPolyApprox::reluBySign15(t, 10);
  const std::vector<double> got = t.getFlattened();
  // The error scales with the range given to reluBySign15: 1.95e-3 * 10 allows 0.0195 here. At 0
  // the result is exact.
  EXPECT_NEAR(got[0], 0, 1.95e-3 * 10);
  EXPECT_NEAR(got[1], 5, 1.95e-3 * 10);
  EXPECT_EQ(got[2], 0);
  EXPECT_NEAR(got[3], 0, 1.95e-3 * 10);
  EXPECT_NEAR(got[4], 10, 1.95e-3 * 10);

  // The monomial polynomials are the products of the factored tables.
  const std::vector<double> a = plainProduct(FunctionEvaluator::sign15Apolys);
  std::vector<double> b = plainProduct(FunctionEvaluator::sign15Bpolys);
  // The second factored table multiplies out to half of reluSignPoly2, so it is doubled before the
  // comparison.
  for (double& c : b)
    c *= 2;
  ASSERT_EQ(a.size(), 16U);
  ASSERT_EQ(b.size(), 16U);
  for (int k = 0; k < 16; ++k) {
    // Both polynomials are odd. Odd coefficients are compared relative to their size; even ones
    // should vanish, where a relative bound would be meaningless, so an absolute one takes over.
    if (k % 2 == 1) {
      EXPECT_NEAR(a[k], PlainPolyApprox::reluSignPoly1[k], 1e-12 * std::abs(a[k])) << k;
      EXPECT_NEAR(b[k], PlainPolyApprox::reluSignPoly2[k], 1e-12 * std::abs(b[k])) << k;
    } else {
      EXPECT_NEAR(a[k], 0, 1e-9) << k;
      EXPECT_NEAR(b[k], 0, 1e-9) << k;
      EXPECT_LT(std::abs(PlainPolyApprox::reluSignPoly1[k]), 1e-30) << k;
    }
  }
}

TEST(PlainPolyApproxTest, GeluBySigmoid)
{
  DoubleTensor t = plainTensor({0, 3, -30, 30});
  PlainPolyApprox::geluBySigmoid(t, 30);
  const std::vector<double> got = t.getFlattened();
  EXPECT_EQ(got[0], 0);
  // x sigmoid(1.702 x) is 2.982 and GELU 2.996 at 3; the approximation gives 2.990.
  EXPECT_NEAR(got[1], 2.9902, 1e-4);
  // At the ends of the range the approximation is coarser: up to 0.17 away from the GELU limits 0
  // and x.
  EXPECT_NEAR(got[2], 0, 0.17);
  EXPECT_NEAR(got[3], 30, 0.17);
  EXPECT_DOUBLE_EQ(PlainPolyApprox::geluInputFactor, 1.702 / FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE);
}

TEST(PlainPolyApproxTest, EmptyAndScalarTensors)
{
  const std::vector<std::function<void(DoubleTensor&)>> ops = {
      [](DoubleTensor& t) { PlainPolyApprox::goldschmitInverseSqrt(t, 3, 1); },
      [](DoubleTensor& t) {
        PlainPolyApprox::polyEvalPlainInPlace(t, {1, 2});
      },
      [](DoubleTensor& t) { PlainPolyApprox::reluBySign15(t, 2); },
      [](DoubleTensor& t) { PlainPolyApprox::geluBySigmoid(t, 30); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // A default tensor holds no elements, so each operation must return without touching any.
    DoubleTensor empty;
    ops[i](empty);
    EXPECT_EQ(empty.size(), 0) << i;
    // An empty list of dimensions, unlike the default constructor, makes a tensor with exactly one
    // element.
    DoubleTensor scalar(std::vector<int>{});
    scalar.at(0) = 0.5;
    ops[i](scalar);
    EXPECT_EQ(scalar.size(), 1) << i;
    // A changed value proves that the single element was processed. That holds for reluBySign15
    // too, whose result lies near 0.5 without equalling it.
    EXPECT_NE(scalar.at(0), 0.5) << i;
  }
}

} // namespace
} // namespace orvane::plain_poly_approx_test
