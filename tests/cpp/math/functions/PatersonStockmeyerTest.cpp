/*
 * Tests polynomial evaluation on encrypted tiles by the Paterson-Stockmeyer method. The evaluator
 * works in two stages: sp0 picks k and m for a degree and stores the baby steps, giant steps and
 * their products, and sp1 evaluates a polynomial with those stored steps, so it has to come
 * second. The sp call takes the tile and coefficients directly. Empty contexts serve where just
 * counts and chain indexes matter, mockups where values are compared. Further tests cover the
 * integer shift that keeps the internal divisions accurate and the plain Horner evaluation.
 */
#include "FunctionsTestUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/PatersonStockmeyerHe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::errorOf;
using test::fnCount;
using test::fnDecrypt;
using test::fnEmpty;
using test::fnEncrypt;
using test::fnInputs;
using test::fnMockup;
using test::fnReq;
using test::relativeError;

TEST(PatersonStockmeyerTest, ChoiceOfKAndM)
{
  struct Row
  {
    int n;
    int k;
    int m;
  };
  // The choice has to cover the degree, k(2^m - 1) >= n, but need not be the smallest that does: n
  // = 7 takes k = 2, m = 3, reaching 14, although k = 1 would reach exactly 7.
  const Row rows[] = {{2, 1, 2}, {3, 1, 2}, {4, 1, 3}, {7, 2, 3}, {8, 2, 3}, {15, 3, 3}, {27, 4, 3}, {31, 4, 4}};
  auto he = fnEmpty(fnReq(1, 40));
  for (const Row& r : rows) {
    PatersonStockmeyerHe ps(*he);
    const CTile x = fnEncrypt(*he, {});
    EXPECT_EQ(ps.sp0(x, r.n), r.m) << "n = " << r.n;
    EXPECT_EQ(ps.getK(), r.k) << "n = " << r.n;
    EXPECT_GE(r.k * ((1 << r.m) - 1), r.n);
    // Baby steps are indexed by their power, so there is one entry more than k, with entry 0
    // unused.
    EXPECT_EQ(ps.getBabySteps().size(), static_cast<std::size_t>(r.k + 1));
    EXPECT_EQ(ps.getGiantSteps().size(), static_cast<std::size_t>(r.m + 1));
    EXPECT_EQ(ps.getGiantStepProducts().size(), static_cast<std::size_t>(r.m + 1));
  }
  PatersonStockmeyerHe ps(*he);
  const CTile x = fnEncrypt(*he, {});
  // Degree 1 has no steps to prepare; linear polynomials go through sp, as LinearPolynomials
  // shows.
  EXPECT_THROW(ps.sp0(x, 1), std::invalid_argument);
  // sp1 needs the steps of sp0 for a degree up to k(2^m - 1).
  EXPECT_THROW(ps.sp1(x, {1, 2, 3}, 2), std::invalid_argument);
  // Degree 7 gives k = 2 and m = 3, so the stored steps reach degree 2 * 7 = 14. Sixteen
  // coefficients (degree 15) are too many, fifteen are accepted, and m = 4 asks for steps that
  // were not computed.
  ps.sp0(x, 7);
  EXPECT_THROW(ps.sp1(x, std::vector<double>(16, 1.0), 3), std::invalid_argument);
  EXPECT_THROW(ps.sp1(x, {1, 2, 3}, 4), std::invalid_argument);
  EXPECT_NO_THROW(ps.sp1(x, std::vector<double>(15, 1.0), 3));
}

// n = 7 and 8: baby steps x, x^2; giant steps x^2, x^4, x^8, x^16; products x^2, x^6, x^14.
TEST(PatersonStockmeyerTest, StepsHoldThePowers)
{
  auto he = fnMockup(fnReq(8, 10));
  for (int n : {7, 8}) {
    PatersonStockmeyerHe ps(*he);
    // With x = 2 each power is a power of two, which a double holds exactly, so the comparisons
    // below need no tolerance.
    ASSERT_EQ(ps.sp0(fnEncrypt(*he, {2}), n), 3);
    EXPECT_TRUE(ps.getBabySteps()[0].isEmpty());
    EXPECT_TRUE(ps.getGiantStepProducts()[0].isEmpty());
    // A product multiplies the leading giant steps: 4, then 4 * 16 = 64, then 64 * 256 = 16384.
    const std::vector<double> baby = {2, 4}, giant = {4, 16, 256, 65536}, products = {4, 64, 16384};
    for (std::size_t i = 0; i < baby.size(); ++i)
      EXPECT_EQ(fnDecrypt(ps.getBabySteps()[i + 1])[0], baby[i]);
    // Giant steps start at index 0, whereas baby steps and products leave entry 0 empty and are
    // read from i + 1.
    for (std::size_t i = 0; i < giant.size(); ++i)
      EXPECT_EQ(fnDecrypt(ps.getGiantSteps()[i])[0], giant[i]);
    for (std::size_t i = 0; i < products.size(); ++i)
      EXPECT_EQ(fnDecrypt(ps.getGiantStepProducts()[i + 1])[0], products[i]);
  }
}

TEST(PatersonStockmeyerTest, LinearPolynomials)
{
  auto he = fnEmpty(fnReq(4, 10));
  he->startOperationCountTrack();
  PatersonStockmeyerHe ps(*he);
  const CTile x = fnEncrypt(*he, {}, 8);
  // A linear polynomial costs one plaintext multiplication and therefore one chain index, from 8
  // to 7.
  const CTile lin = ps.sp(x, {0.5, 0.3});
  EXPECT_EQ(lin.getChainIndex(), 7);
  EXPECT_EQ(fnCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 1);

  auto mock = fnMockup(fnReq(8, 10));
  PatersonStockmeyerHe mps(*mock);
  const CTile mx = fnEncrypt(*mock, fnInputs(8), 8);
  EXPECT_LE(relativeError({0.5, 0.3}, fnInputs(8), fnDecrypt(mps.sp(mx, {0.5, 0.3}))), 1e-15);
  // With a zero linear coefficient nothing is multiplied, so the constant comes back at the chain
  // index of the input.
  const CTile constant = mps.sp(mx, {0.25, 0});
  EXPECT_EQ(constant.getChainIndex(), 8);
  EXPECT_EQ(fnDecrypt(constant), std::vector<double>(8, 0.25));
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              mps.sp(mx, {0, 1e-11});
            }),
            "Can't evaluate a zero polynomial (all coefficients are smaller than 1e-10) to a CTile: the result will "
            "be a clear-text zero");
  EXPECT_THROW(mps.sp(mx, {}), std::runtime_error);
  EXPECT_THROW(mps.evalLinearPoly(mx, {1, 2, 3}), std::invalid_argument);
  EXPECT_TRUE(PatersonStockmeyerHe::isZeroPolynomial({}));
  // The bound is inclusive: a magnitude of exactly 1e-10 still counts as zero, 2e-10 does not.
  EXPECT_TRUE(PatersonStockmeyerHe::isZeroPolynomial({1e-10, -1e-10}));
  EXPECT_FALSE(PatersonStockmeyerHe::isZeroPolynomial({0, 2e-10}));
}

// (x^2 + p1 - 1)(x + p2) + (x + p0 - (p1 - 1) p2) - x^3 for a quadratic, and cubics of degree
// exactly k(2^m - 1), which shift their own leading coefficient.
TEST(PatersonStockmeyerTest, LowDegrees)
{
  auto he = fnMockup(fnReq(8, 10));
  const std::vector<double> xs = fnInputs(8, -1.5, 1.5);
  // For k = 1 and m = 2 the limit is 1 * 3 = 3, so the cubics sit exactly on it and the quadratics
  // stay below.
  for (const std::vector<double>& coefs :
       {std::vector<double>{0.3, -0.8, 0.6}, {1, 2, 3}, {0.5, 0.1, -0.2, 0.7}, {0.1, 0, 0, 1}, {0, 0, 0, 2}}) {
    PatersonStockmeyerHe ps(*he);
    const CTile res = ps.sp(fnEncrypt(*he, xs), coefs);
    EXPECT_LE(relativeError(coefs, xs, fnDecrypt(res)), 1e-15) << coefs.size();
  }
}

TEST(PatersonStockmeyerTest, Horner)
{
  auto he = fnMockup(fnReq(8, 10));
  PatersonStockmeyerHe ps(*he);
  const std::vector<double> xs = fnInputs(8);
  const CTile x = fnEncrypt(*he, xs, 9);
  const CTile res = ps.horner(x, {1, 2});
  // Horner spends two chain indexes on this linear polynomial, from 9 to 7, although its
  // coefficients are integers.
  EXPECT_EQ(res.getChainIndex(), 7);
  EXPECT_LE(relativeError({1, 2}, xs, fnDecrypt(res)), 1e-15);
  const std::vector<double> cubic = {0.2, -1, 0.5, 0.25};
  EXPECT_LE(relativeError(cubic, xs, fnDecrypt(ps.horner(x, cubic))), 1e-15);
  // The check compares the contents of two tiles and throws when they differ, as the input and the
  // result do here.
  EXPECT_NO_THROW(ps.psAssertEquals(res, ps.horner(x, {1, 2}), "same"));
  EXPECT_THROW(ps.psAssertEquals(res, x, "different"), std::runtime_error);
}

// Polynomials whose shift by 1 would cancel the leading coefficient of a divisor (a division
// by zero), or leave it tiny or dwarfed by the other coefficients (a division that loses every
// digit), evaluate to full precision.
TEST(PatersonStockmeyerTest, ShiftKeepsTheDivisionWellConditioned)
{
  struct Row
  {
    int degree;
    double lead;
    int shift;
  };
  // The shift takes the sign of the leading coefficient, so the two add up instead of cancelling:
  // -1 shifted by -1 is -2, while +1 would give 0. Its magnitude is at least 1, as for 1e-6, and
  // is capped at 2^30, as for 1e12.
  const Row rows[] = {
      {3, -1, -1},  {6, -1, -1},  {6, -2, -2},     {21, -1, -1}, {21, -2, -2},     {21, -3, -3},        {28, -1, -1},
      {28, -2, -2}, {28, -3, -3}, {28, -0.91, -1}, {27, 10, 10}, {63, 1000, 1000}, {15, 1e12, 1 << 30}, {7, 1e-6, 1},
  };
  auto he = fnMockup(fnReq(16, 20));
  const std::vector<double> xs = fnInputs(16);
  // The fixed seed makes failures repeatable. All rows draw from this one generator, so inserting
  // or reordering rows changes the coefficients of those that follow.
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (const Row& r : rows) {
    std::vector<double> coefs(r.degree + 1);
    for (double& c : coefs)
      c = dist(rng);
    coefs.back() = r.lead;
    EXPECT_EQ(PatersonStockmeyerHe::getMonicShift(coefs, r.degree), r.shift) << r.degree << " " << r.lead;
    // Starting from infinity makes the bound below fail as well when the evaluation throws before
    // err is assigned.
    double err = INFINITY;
    EXPECT_NO_THROW({
      PatersonStockmeyerHe ps(*he);
      err = relativeError(coefs, xs, fnDecrypt(ps.sp(fnEncrypt(*he, xs), coefs)));
    }) << r.degree
       << " " << r.lead;
    EXPECT_LE(err, 1e-14) << r.degree << " " << r.lead;
  }
  // An appended x^D is shifted by a positive amount.
  EXPECT_EQ(PatersonStockmeyerHe::getMonicShift({-5, 2, -3}, 6), 5);
  EXPECT_EQ(PatersonStockmeyerHe::getMonicShift({0.1, 0.2}, 1), 1);
  // A NaN among the coefficients leads to the capped magnitude, with the sign still taken from the
  // leading -2.
  EXPECT_EQ(PatersonStockmeyerHe::getMonicShift({NAN, -2}, 1), -(1 << 30));
}

// The shift is an integer: it costs no chain index.
TEST(PatersonStockmeyerTest, ShiftCostsNoDepth)
{
  // Twenty-eight coefficients give degree 27, below the limit 4 * 7 = 28. The largest magnitudes,
  // 0.9 and 5000.5, call for very different shifts, yet the reported depth must agree.
  std::vector<double> small(28, 0.5), large(28, 0.5);
  small.back() = 0.9;
  large.back() = 5000.5;
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(small, PATERSONSTOCKMAYER),
            FunctionEvaluator::getPolyEvalMulDepth(large, PATERSONSTOCKMAYER));
}

} // namespace
} // namespace orvane
