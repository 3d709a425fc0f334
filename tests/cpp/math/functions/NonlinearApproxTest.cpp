/*
 * Checks the encrypted approximations of ReLU, sigmoid, GELU, inverse, square root and one-hot in
 * three ways. Mockup contexts decrypt to real values, so results are compared with exact
 * functions, closed formulas or the plain versions in PlainPolyApprox. Empty contexts only serve
 * to count ciphertext products and consumed chain levels. The last test repeats inverse and
 * one-hot under SEAL CKKS, with tolerances wide enough for its noise. The operations change their
 * tile in place, so each check encrypts its input afresh; oneHot instead writes its tiles to a
 * separate vector.
 */
#include "FunctionsTestUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/PlainPolyApprox.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace orvane::nonlinear_approx_test {
namespace {

using test::errorOf;
using test::fnCount;
using test::fnDecrypt;
using test::fnEmpty;
using test::fnEncrypt;
using test::fnInputs;
using test::fnMaxError;
using test::fnMockup;
using test::fnReq;
using test::fnSeal;

using TileOp = std::function<void(const FunctionEvaluator&, CTile&)>;

double logistic(double x) { return 1 / (1 + std::exp(-x)); }
// The exact GELU: x times the standard normal distribution function, which is written here through
// erf.
double geluExact(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

/// Returns the Lagrange basis polynomial i of the values at x.
double lagrange(const std::vector<double>& values, int i, double x)
{
  // The values must be distinct, or a denominator is zero. For values {0, 1, 2} and i = 1 the
  // result is x (x - 2) / -1: 1 at x = 1, 0 at 0 and 2, and -3 at x = 3.
  double r = 1;
  for (int j = 0; j < static_cast<int>(values.size()); ++j)
    if (j != i)
      r *= (x - values[j]) / (values[i] - values[j]);
  return r;
}

/// Returns the plain twin applied to xs.
std::vector<double> plainTwin(const std::vector<double>& xs, const std::function<void(DoubleTensor&)>& op)
{
  DoubleTensor t({static_cast<int>(xs.size())});
  t.init(xs);
  op(t);
  return t.getFlattened();
}

// ------------------------------------------------------------------ accuracy

TEST(NonlinearApproxTest, AccuracyOnItsRangeOnMockup)
{
  struct Row
  {
    std::string name;
    TileOp op;
    double lo;
    double hi;
    std::function<double(double)> ref;
    bool relative;
    double bound;
  };
  // The inner lambda captures m by value because it is stored in a row and runs long after this
  // call has returned.
  const auto relu = [](double m) { return [=](const FunctionEvaluator& fe, CTile& x) { fe.reluBySign15(x, m); }; };
  const auto reluRef = [](double x) { return std::max(x, 0.0); };
  const auto inverse = [](double lo, double hi, int bits) {
    return [=](const FunctionEvaluator& fe, CTile& x) { fe.inversePositive(x, lo, hi, bits); };
  };
  const auto inverseRef = [](double x) { return 1 / x; };
  // The inverse bounds are relative and follow from the residual ((hi - lo) / (hi + lo))^(2^bits):
  // for [1, 10] and 5 bits (9 / 11)^32 = 1.63e-3, for [0.5, 2] 0.6^32 = 7.96e-8. The ReLU error is
  // absolute and grows with the range, hence the factor 8 in the second row.
  const Row rows[] = {
      {"ReLU on [-1, 1]", relu(1), -1, 1, reluRef, false, 1.945e-3},
      {"ReLU on [-8, 8]", relu(8), -8, 8, reluRef, false, 1.945e-3 * 8},
      {"sigmoid from sign on [-30, 30]",
       [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoidBySignScaled(x, 30, 1); }, -30, 30, logistic, false,
       0.0435},
      {"GELU on [-30, 30] against x sigmoid(1.702 x)",
       [](const FunctionEvaluator& fe, CTile& x) { fe.geluBySigmoid(x, 30); }, -30, 30,
       [](double x) { return x * logistic(1.702 * x); }, false, 0.1669},
      {"GELU on [-30, 30] against GELU", [](const FunctionEvaluator& fe, CTile& x) { fe.geluBySigmoid(x, 30); }, -30,
       30, geluExact, false, 0.1669},
      {"inverse of [1, 10], 5 bits", inverse(1, 10, 5), 1, 10, inverseRef, true, 1.63e-3},
      {"inverse of [0.5, 2], 5 bits", inverse(0.5, 2, 5), 0.5, 2, inverseRef, true, 7.96e-8},
      {"square root of [0.01, 1], 10 iterations", [](const FunctionEvaluator& fe, CTile& x) { fe.sqrt(x, 10); }, 0.01,
       1, [](double x) { return std::sqrt(x); }, false, 3e-12},
  };
  // The deepest row, ten square root iterations, takes 20 levels, so the chain must be longer than
  // that.
  auto he = fnMockup(fnReq(128, 24));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  for (const Row& r : rows) {
    std::vector<double> xs = fnInputs(127, r.lo, r.hi);
    // One more point inside the range fills the last of the 128 slots; for [1, 10] it is 6.67.
    xs.push_back(0.37 * r.lo + 0.63 * r.hi);
    CTile x = fnEncrypt(*he, xs);
    r.op(fe, x);
    EXPECT_LE(fnMaxError(xs, fnDecrypt(x), r.ref, r.relative), r.bound * 1.01) << r.name;
  }
}

// The approximation error is common to both sides and cancels out, so the tolerance can be 1e-9
// although ReLU itself is only accurate to about 2e-3.
TEST(NonlinearApproxTest, ReluAndGeluEqualTheirPlainTwins)
{
  auto he = fnMockup(fnReq(128, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  for (double m : {1.0, 10.0}) {
    const std::vector<double> xs = fnInputs(128, -m, m);
    CTile x = fnEncrypt(*he, xs);
    fe.reluBySign15(x, m);
    const std::vector<double> plain = plainTwin(xs, [&](DoubleTensor& t) { PlainPolyApprox::reluBySign15(t, m); });
    const std::vector<double> got = fnDecrypt(x);
    for (std::size_t i = 0; i < xs.size(); ++i)
      EXPECT_NEAR(got[i], plain[i], 1e-9) << "ReLU " << m << " at " << xs[i];
  }
  const std::vector<double> xs = fnInputs(128, -30, 30);
  CTile x = fnEncrypt(*he, xs);
  fe.geluBySigmoid(x, 30);
  const std::vector<double> plain = plainTwin(xs, [](DoubleTensor& t) { PlainPolyApprox::geluBySigmoid(t, 30); });
  const std::vector<double> got = fnDecrypt(x);
  for (std::size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(got[i], plain[i], 1e-9) << "GELU at " << xs[i];
}

TEST(NonlinearApproxTest, InverseEdgeCases)
{
  auto he = fnMockup(fnReq(8, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = {0.1, 0.5, 1, 1.5, 1.9, 0.7, 1.2, 0.3};
  // One bit: 2 - x, no product.
  CTile x = fnEncrypt(*he, xs);
  // 2 - x equals (1 - (1 - x)^2) / x, the formula further down for one bit and scale 1. At x = 0.1
  // it gives 1.9, far from the true 10, so the reference must be 2 - x and not 1 / x.
  fe.inversePositiveWithoutScaling(x, 1);
  EXPECT_LE(fnMaxError(xs, fnDecrypt(x), [](double v) { return 2 - v; }), 1e-15);
  EXPECT_EQ(x.getChainIndex(), 12);
  // Bounds (0, 4) scale by 0.5: (1 - (1 - x / 2)^(2^bits)) / x.
  for (int bits : {2, 4}) {
    CTile y = fnEncrypt(*he, xs);
    fe.inversePositive(y, 0, 4, bits);
    // The relative error left is (1 - v / 2)^(2^bits). For v = 1 and 2 bits the result is 1 -
    // 0.5^4 = 0.9375, and with 4 bits it is 1 - 0.5^16.
    const auto ref = [&](double v) { return (1 - std::pow(1 - v / 2, std::pow(2, bits))) / v; };
    EXPECT_LE(fnMaxError(xs, fnDecrypt(y), ref, true), 1e-13) << bits;
  }
}

TEST(NonlinearApproxTest, InverseReportsItsStepsAtRegularVerbosity)
{
  auto he = fnMockup(fnReq(8, 12));
  for (Verbosity v : {VERBOSITY_NONE, VERBOSITY_LOW, VERBOSITY_REGULAR}) {
    const FunctionEvaluator fe(*he, v);
    CTile x = fnEncrypt(*he, fnInputs(8, 0.5, 1.5));
    testing::internal::CaptureStdout();
    fe.inversePositiveWithoutScaling(x, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 can only match at the start, so this tests for a prefix: the starting
    // message must come before any other output.
    const bool starts = out.rfind("Starting FunctionEvaluator::inversePositiveWithoutScaling\n", 0) == 0;
    EXPECT_EQ(starts, v >= VERBOSITY_REGULAR) << out;
    EXPECT_EQ(out.find("src at start of iteration #2") != std::string::npos, v != VERBOSITY_NONE) << out;
    EXPECT_EQ(out.find("c at start of iteration #1") != std::string::npos, v != VERBOSITY_NONE) << out;
    // Three bits report iterations #1 and #2 only; a third would mean a superfluous product.
    EXPECT_EQ(out.find("iteration #3"), std::string::npos);
  }
}

TEST(NonlinearApproxTest, SquareRootIterationsAndBootstrapping)
{
  auto he = fnMockup(fnReq(8, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8, 0.1, 2.9);
  CTile x = fnEncrypt(*he, xs);
  // No iterations must return the input untouched, hence the exact comparison and the unchanged
  // chain index.
  fe.sqrt(x, 0);
  EXPECT_EQ(fnDecrypt(x), xs);
  EXPECT_EQ(x.getChainIndex(), 12);
  // Beyond 3 the iteration diverges: 3.5 gives about -1.87.
  CTile out = fnEncrypt(*he, {3.5});
  // c starts at 2.5, so the first factor 1 - 2.5 / 2 = -0.25 turns the value negative. The later
  // factors are positive, and the result settles near minus the root of 3.5.
  fe.sqrt(out, 5);
  EXPECT_NEAR(fnDecrypt(out)[0], -1.87, 0.01);

  // On a bootstrappable context (floor 2, landing at 12): c is bootstrapped in step 2, the
  // result in step 3.
  auto bs = fnMockup(test::fnBootstrapReq(8, 14, 12, 2, false));
  bs->startOperationCountTrack();
  const FunctionEvaluator fb(*bs, VERBOSITY_NONE);
  // Three iterations take two levels each, but index 5 is only three levels above the floor, so
  // the run cannot finish without bootstrapping.
  CTile y = fnEncrypt(*bs, xs, 5);
  fb.sqrt(y, 3);
  EXPECT_EQ(bs->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 2);
  // Each step keeps a^2 = a0 (1 + c), where a0 is the input, so a tends to the root as c tends to
  // 0. For a0 = 2, a goes 2, 1, 1.25, 1.387 while c goes 1, -0.5, -0.219. The update of a needs
  // the old c and so comes first.
  const auto ref = [](double a) {
    double c = a - 1;
    for (int i = 0; i < 3; ++i) {
      a *= 1 - c / 2;
      c = c * c * (c - 3) / 4;
    }
    return a;
  };
  EXPECT_LE(fnMaxError(xs, fnDecrypt(y), ref), 1e-13);
}

// ------------------------------------------------------------------ one-hot

TEST(NonlinearApproxTest, OneHotIsTheLagrangeBasis)
{
  auto he = fnMockup(fnReq(16, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<std::vector<double>> lists = {
      {0, 1}, {0, 1, 2}, {-1, 0.5, 2, 3}, {3, -2, 0.25, 1, 7}, {0, 1, 2, 3, 4, 5, 6, 7, 8}};
  // The slots left after the listed values hold other points, where the tiles are not 0 or 1. This
  // checks the whole polynomial and not just its values at the list.
  const std::vector<double> xs = fnInputs(16, -2, 8);
  for (const std::vector<double>& values : lists) {
    const int n = static_cast<int>(values.size());
    std::vector<double> src = xs;
    for (int i = 0; i < n; ++i)
      src[i] = values[i]; // every listed value occurs
    const CTile x = fnEncrypt(*he, src);
    // The same expectations must hold with one thread and with four, so the result may not depend
    // on how the loops are split.
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      std::vector<CTile> res;
      fe.oneHot(res, x, values);
      ASSERT_EQ(static_cast<int>(res.size()), n);
      for (int i = 0; i < n; ++i) {
        const std::vector<double> got = fnDecrypt(res[i]);
        for (std::size_t s = 0; s < src.size(); ++s) {
          const double want = lagrange(values, i, src[s]);
          // The tolerance grows with the expected value because the basis polynomials get large
          // away from the list: for 0 to 8, the one for value 0 is already 45 at x = -2.
          EXPECT_NEAR(got[s], want, 1e-9 * std::max(1.0, std::abs(want)))
              << "n " << n << " tile " << i << " slot " << s;
        }
        // Slot j holds values[j], so tile i must be 1 in slot i and 0 in the other listed slots,
        // here with a much tighter tolerance.
        for (int j = 0; j < n; ++j)
          EXPECT_NEAR(got[j], i == j ? 1 : 0, 1e-12) << "n " << n << " tile " << i << " value " << j;
      }
    }
  }
  // The thread count outlives the test, so it is set back for those that follow.
  omp_set_num_threads(omp_get_num_procs());
}

TEST(NonlinearApproxTest, OneHotProductsAndDepthOnEmptyContext)
{
  // Ciphertext products: the shared tree and the walks down to the leaves, at most n k - 2
  // for k = ceil(log2 n), against n (n - 1) without sharing.
  struct Row
  {
    int n;
    int products;
    int depth;
  };
  // For n a power of two the product bound is reached and the depth is 2k - 1: n = 8 gives 8 * 3 -
  // 2 = 22 products and depth 5. With n = 2 there is no ciphertext product, yet scaling by the
  // denominator still takes one level.
  const Row rows[] = {{2, 0, 1}, {3, 3, 2}, {4, 6, 3}, {5, 11, 4}, {8, 22, 5}, {16, 62, 7}};
  for (const Row& r : rows) {
    auto he = fnEmpty(fnReq(8, 20));
    const FunctionEvaluator fe(*he, VERBOSITY_NONE);
    std::vector<double> values;
    for (int i = 0; i < r.n; ++i)
      values.push_back(0.5 + 1.5 * i); // no denominator is an integer reciprocal
    const CTile x = fnEncrypt(*he, {});
    he->startOperationCountTrack();
    std::vector<CTile> res;
    fe.oneHot(res, x, values);
    EXPECT_EQ(fnCount(*he, RunStats::MULTIPLY_RAW) + fnCount(*he, RunStats::SQUARE_RAW), r.products) << r.n;
    // Tiles may end at different chain indices, so the depth is taken from the lowest one.
    int lowest = he->getTopChainIndex();
    for (const CTile& t : res)
      lowest = std::min(lowest, t.getChainIndex());
    EXPECT_EQ(he->getTopChainIndex() - lowest, r.depth) << r.n;
  }
}

TEST(NonlinearApproxTest, OneHotKeepsResultWhenALoopFails)
{
  // A source one level above the bottom cannot take the products: the failure inside a
  // parallel loop surfaces after it, and res keeps its old tiles.
  auto he = fnMockup(fnReq(8, 6));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const CTile x = fnEncrypt(*he, fnInputs(8), 1);
  std::vector<CTile> res = {fnEncrypt(*he, {42})};
  // An exception must not leave an OpenMP region, or the program terminates. It has to be caught
  // inside the loop and thrown again afterwards for this check to see it.
  EXPECT_THROW(fe.oneHot(res, x, {0, 1, 2, 3, 4, 5, 6, 7}), std::exception);
  ASSERT_EQ(res.size(), 1U);
  EXPECT_EQ(fnDecrypt(res[0])[0], 42);
}

// ------------------------------------------------------------------ depth

TEST(NonlinearApproxTest, DepthOnEmptyContext)
{
  struct Row
  {
    std::string name;
    TileOp op;
    int depth;
  };
  // Rows differing in one parameter show what a step costs. ReLU saves a level when maxAbsVal is
  // 1, GELU takes one more than the sigmoid, and the inverse takes one level per bit, plus two on
  // [1, 10], where the input needs scaling.
  const Row rows[] = {
      {"ReLU, maxAbsVal 10", [](const FunctionEvaluator& fe, CTile& x) { fe.reluBySign15(x, 10); }, 10},
      {"ReLU, maxAbsVal 1 (no scaling level)", [](const FunctionEvaluator& fe, CTile& x) { fe.reluBySign15(x, 1); }, 9},
      {"sigmoid from sign", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoidBySignScaled(x, 30, 1); }, 9},
      {"GELU", [](const FunctionEvaluator& fe, CTile& x) { fe.geluBySigmoid(x, 30); }, 10},
      {"inverse [1, 10], 5 bits", [](const FunctionEvaluator& fe, CTile& x) { fe.inversePositive(x, 1, 10, 5); }, 7},
      {"inverse [0, 2], 5 bits", [](const FunctionEvaluator& fe, CTile& x) { fe.inversePositive(x, 0, 2, 5); }, 5},
      {"inverse without scaling, 3 bits",
       [](const FunctionEvaluator& fe, CTile& x) { fe.inversePositiveWithoutScaling(x, 3); }, 3},
      {"square root, 1 iteration", [](const FunctionEvaluator& fe, CTile& x) { fe.sqrt(x, 1); }, 2},
      {"square root, 10 iterations", [](const FunctionEvaluator& fe, CTile& x) { fe.sqrt(x, 10); }, 20},
  };
  auto he = fnEmpty(fnReq(8, 30));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  for (const Row& r : rows) {
    CTile x = fnEncrypt(*he, {});
    r.op(fe, x);
    EXPECT_EQ(he->getTopChainIndex() - x.getChainIndex(), r.depth) << r.name;
  }
}

// ------------------------------------------------------------------ SEAL CKKS

TEST(NonlinearApproxTest, InverseAndOneHotOnSealCkks)
{
  // Seven levels are exactly what the 5-bit inverse on [1, 10] consumes.
  auto he = fnSeal(7);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(16, 1, 10);
  CTile x = fnEncrypt(*he, xs);
  fe.inversePositive(x, 1, 10, 5);
  // The bound is the approximation error (9 / 11)^32 plus 1e-4 for the noise of the scheme.
  EXPECT_LE(fnMaxError(
                xs, fnDecrypt(x), [](double v) { return 1 / v; }, true),
            1.63e-3 + 1e-4);

  // Every slot holds a listed value, so each tile must decrypt to a plain 0 or 1 mask.
  const std::vector<double> src = {0, 1, 2, 1, 0, 2, 2, 1, 0, 0, 1, 2, 2, 2, 1, 0};
  std::vector<CTile> res;
  fe.oneHot(res, fnEncrypt(*he, src), {0, 1, 2});
  ASSERT_EQ(res.size(), 3U);
  for (int i = 0; i < 3; ++i) {
    const std::vector<double> got = fnDecrypt(res[i]);
    for (std::size_t s = 0; s < src.size(); ++s)
      EXPECT_NEAR(got[s], src[s] == i ? 1 : 0, 1e-4) << "tile " << i << " slot " << s;
  }
}

} // namespace
} // namespace orvane::nonlinear_approx_test
