#include "FunctionsTestUtils.h"
#include "math/functions/FunctionEvaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::errorOf;
using test::fnBootstrapReq;
using test::fnCount;
using test::fnDecrypt;
using test::fnEmpty;
using test::fnEncrypt;
using test::fnInputs;
using test::fnMockup;
using test::fnReq;
using test::fnSeal;
using test::relativeError;

TEST(NumericalStabilityTest, LinearCoefficientOneCostsNoMultiplication)
{
  auto he = fnEmpty(fnReq(4, 10));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  he->startOperationCountTrack();
  CTile x = fnEncrypt(*he, {});
  fe.numericalStabilityPolyEvalInPlace(x, {0.25, 1});
  EXPECT_EQ(x.getChainIndex(), 10);
  EXPECT_EQ(fnCount(*he, RunStats::MULTIPLY_RAW) + fnCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);

  auto mock = fnMockup(fnReq(8, 10));
  const FunctionEvaluator mfe(*mock, VERBOSITY_NONE);
  CTile m = fnEncrypt(*mock, fnInputs(8));
  mfe.numericalStabilityPolyEvalInPlace(m, {0.25, 1});
  EXPECT_LE(relativeError({0.25, 1}, fnInputs(8), fnDecrypt(m)), 1e-16);
}

TEST(NumericalStabilityTest, EdgeCoefficients)
{
  auto he = fnMockup(fnReq(8, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8, -1.5, 1.5);
  struct Row
  {
    std::vector<double> coefs;
    std::vector<double> expected; // the polynomial the result must equal
    int depth;
  };
  const Row rows[] = {
      {{1, 0, 0, 0, 1e-200}, {1}, 0},          // the degree-4 term vanishes: an encryption of 1
      {{0, 0, -4}, {0, 0, -4}, 1},             // (2x)^2 negated
      {{0, 0, 0, -8}, {0, 0, 0, -8}, 2},       // (-2x)^3
      {{0.5, 0, 1e-20}, {0.5, 0, 1e-20}, 2},   // (1e-10 x)^2, the scalar through a plaintext
      {{5}, {5}, 0},                           // a single coefficient is that constant
      {{0.1, -0.6, 0.3}, {0.1, -0.6, 0.3}, 2}, // a missing top coefficient: none here
      {{0, 0, 0, 0.5, 1}, {0, 0, 0, 0.5, 1}, 3},
      {{0, 0, 0, 0.5, 16}, {0, 0, 0, 0.5, 16}, 3},
      {{0.2, 1, 0.3, 0.5, 1}, {0.2, 1, 0.3, 0.5, 1}, 3},
      {{0, 1e-300, 2}, {0, 0, 2}, 2},
  };
  for (const Row& r : rows) {
    CTile x = fnEncrypt(*he, xs);
    fe.polyEvalInPlace(x, r.coefs, NUMERICAL_STABILITY);
    EXPECT_LE(relativeError(r.expected, xs, fnDecrypt(x)), 1e-14) << r.coefs.size() << " " << r.coefs.back();
    EXPECT_EQ(12 - x.getChainIndex(), r.depth) << r.coefs.size() << " " << r.coefs.back();
    EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(r.coefs, NUMERICAL_STABILITY), r.depth);
  }
  CTile x = fnEncrypt(*he, xs);
  EXPECT_THROW(fe.numericalStabilityPolyEvalInPlace(x, {}), std::invalid_argument);
  EXPECT_THROW(fe.polyEvalInPlace(x, {}, NUMERICAL_STABILITY), std::invalid_argument);
  EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth(std::vector<double>{}, NUMERICAL_STABILITY),
               std::invalid_argument);
}

TEST(NumericalStabilityTest, ComputeMonomial)
{
  auto he = fnMockup(fnReq(8, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const CTile x = fnEncrypt(*he, {1.5});
  CTile res(*he);
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { fe.numericallyStableComputeMonomial(res, 1e-200, x, 4, true, false, 0); }),
      "0.000000 smaller than epsilon: 0.000000");
  EXPECT_THROW(fe.numericallyStableComputeMonomial(res, 1, x, 0, true, false, 0), std::invalid_argument);
  EXPECT_TRUE(fe.numericallyStableComputeMonomial(res, -0.5, x, 3, true, false, 0));
  EXPECT_NEAR(fnDecrypt(res)[0], -0.5 * 1.5 * 1.5 * 1.5, 1e-15);
  EXPECT_TRUE(fe.numericallyStableComputeMonomial(res, 2, x, 1, false, true, 7));
  EXPECT_EQ(res.getChainIndex(), 7);
  EXPECT_DOUBLE_EQ(fnDecrypt(res)[0], 3);

  // A tiny scalar goes through a plaintext: rescaled, it moves the chain index; raw, it does
  // not, and the product counts as having had no effect.
  CTile t(x);
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(t, 1e-9, false));
  EXPECT_EQ(t.getChainIndex(), 11);
  CTile raw(x);
  EXPECT_FALSE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(raw, 1e-9, true));
  CTile one(x);
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(one, 1, false));
  EXPECT_EQ(one.getChainIndex(), 12);
}

// Deferred mode (one relinearization and one rescale for the sum) and term-by-term mode
// (automatic bootstrapping may fire) agree.
TEST(NumericalStabilityTest, DeferredAndTermByTermAgree)
{
  auto he = fnMockup(fnBootstrapReq(8, 20, 18, 2, true));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8);
  std::mt19937 rng(4);
  for (int degree : {2, 5, 9, 16}) {
    std::vector<double> coefs = test::randomPoly(degree, rng);
    if (degree == 9)
      coefs[1] = 1; // x itself joins after the rescale
    const int depth = FunctionEvaluator::getPolyEvalMulDepth(coefs, NUMERICAL_STABILITY);
    std::vector<double> results[2];
    int64_t rescales[2];
    for (bool deferred : {true, false}) {
      // Term by term: available depth below the measured depth (but not negative).
      const int ci = deferred ? 2 + depth : 2 + depth - 1;
      he->startOperationCountTrack();
      CTile x = fnEncrypt(*he, xs, ci);
      fe.numericalStabilityPolyEvalInPlace(x, coefs);
      results[deferred] = fnDecrypt(x);
      rescales[deferred] = he->getRunStats()->getOperationCount(RunStats::RESCALE_RAW);
      EXPECT_LE(relativeError(coefs, xs, results[deferred]), 1e-13) << degree << deferred;
    }
    EXPECT_LT(rescales[1], rescales[0]) << degree;
    for (std::size_t i = 0; i < xs.size(); ++i)
      EXPECT_NEAR(results[0][i], results[1][i], 1e-13) << degree;
  }
}

// A linear term of magnitude 1e-9 goes through a plaintext; in deferred mode that raw product
// leaves the chain index unchanged, so the term counts as vanished and is dropped.
TEST(NumericalStabilityTest, TinyLinearTerm)
{
  auto he = fnMockup(fnReq(8, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  CTile x = fnEncrypt(*he, {2});
  fe.numericalStabilityPolyEvalInPlace(x, {0.5, 1e-9});
  EXPECT_DOUBLE_EQ(fnDecrypt(x)[0], 0.5);
  EXPECT_EQ(x.getChainIndex(), 12);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth({0.5, 1e-9}, NUMERICAL_STABILITY), 0);
}

TEST(NumericalStabilityTest, SealCkksDeferredMode)
{
  auto he = fnSeal(8);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(16);
  const std::vector<std::vector<double>> polys = {
      {0.3, 1, -0.4, 0.2}, {0.3, -0.7, -0.4, 0.2},
      {0, 0, 0, 0.5, 1},   {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, -0.7, 0.8},
      {-0.5, 0.25},        {0.2, 1},
  };
  for (const auto& coefs : polys) {
    CTile x = fnEncrypt(*he, xs);
    fe.numericalStabilityPolyEvalInPlace(x, coefs);
    const std::vector<double> got = fnDecrypt(x);
    for (std::size_t i = 0; i < xs.size(); ++i)
      EXPECT_NEAR(got[i], static_cast<double>(test::nestedEval(coefs, xs[i])), 1e-5) << coefs.size();
  }
}

} // namespace
} // namespace orvane
