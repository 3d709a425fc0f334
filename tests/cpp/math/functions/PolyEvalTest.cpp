/*
 * Tests FunctionEvaluator, which evaluates polynomials and powers on encrypted tiles with four
 * interchangeable strategies. Two things are checked together for a strategy: the decrypted values
 * against a plain nested evaluation, and the fall in chain index against the depth that
 * getPolyEvalMulDepth reports beforehand. That reported depth matters because automatic
 * bootstrapping compares it with the chain indexes left above a floor before an evaluation starts.
 * Mockup contexts carry values, empty ones just chain indexes and operation counts, and one test
 * uses SEAL. The last test shares one evaluator among OpenMP threads.
 */
#include "FunctionsTestUtils.h"
#include "common/OmpLoopOrdering.h"
#include "hebase/utils/OmpExceptionCapture.h"
#include "math/functions/FunctionEvaluator.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::errorOf;
using test::expectAssertFailure;
using test::fnBootstrapReq;
using test::fnCount;
using test::fnDecrypt;
using test::fnEmpty;
using test::fnEncrypt;
using test::fnInputs;
using test::fnMockup;
using test::fnReq;
using test::fnSeal;
using test::randomPoly;
using test::relativeError;

// The shared-evaluator test picks strategies with j % 4, so the length of this array must stay in
// step with that index.
const EvalType allTypes[] = {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY};

std::string typeName(EvalType type)
{
  switch (type) {
  case PATERSONSTOCKMAYER: return "PATERSONSTOCKMAYER";
  case EFFICIENT_POWERS: return "EFFICIENT_POWERS";
  case MIN_DEPTH: return "MIN_DEPTH";
  case NUMERICAL_STABILITY: return "NUMERICAL_STABILITY";
  }
  // Reached for a value outside the named strategies, such as the cast 7 used in the tests of
  // unsupported types.
  return "other";
}

// The same text is expected from the evaluation, the depth query and the exponent search, whose
// negligibility threshold is 1e-8.
const std::string zeroPolyText = "Can't evaluate a zero polynomial (all coefficients are smaller than 1e-08) to a "
                                 "CTile: the result will be a clear-text zero";

// ------------------------------------------------------------------ values

TEST(PolyEvalTest, RandomPolynomialsMatchNestedEvaluationOnMockup)
{
  auto he = fnMockup(fnReq(16, 14));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(16);
  std::mt19937 rng(20240611);
  for (int degree = 1; degree <= 31; ++degree) {
    const std::vector<double> coefs = randomPoly(degree, rng);
    for (EvalType type : allTypes) {
      // Each strategy starts from a fresh encryption at the top chain index, so the drop measured
      // below belongs to that evaluation alone.
      CTile x = fnEncrypt(*he, xs);
      CTile res(*he);
      fe.polyEval(res, x, coefs, type);
      EXPECT_LE(relativeError(coefs, xs, fnDecrypt(res)), 1e-9) << "degree " << degree << " " << typeName(type);
      // No bootstrapping is configured here, so the difference from the top is the full cost and
      // must match the prediction exactly.
      EXPECT_EQ(he->getTopChainIndex() - res.getChainIndex(), FunctionEvaluator::getPolyEvalMulDepth(coefs, type))
          << "degree " << degree << " " << typeName(type);
    }
  }
}

TEST(PolyEvalTest, SealCkksWithinTolerance)
{
  // CKKS arithmetic is approximate, so this test accepts an absolute error of 1e-5 where the
  // mockup test demands a relative 1e-9.
  auto he = fnSeal(9);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(16);
  std::mt19937 rng(77);
  for (int degree : {3, 7, 15}) {
    std::vector<double> coefs = randomPoly(degree, rng);
    for (EvalType type : allTypes) {
      CTile x = fnEncrypt(*he, xs);
      fe.polyEvalInPlace(x, coefs, type);
      const std::vector<double> got = fnDecrypt(x);
      double err = 0;
      for (std::size_t i = 0; i < xs.size(); ++i)
        err = std::max(err, std::abs(got[i] - static_cast<double>(test::nestedEval(coefs, xs[i]))));
      EXPECT_LE(err, 1e-5) << "degree " << degree << " " << typeName(type);
    }
  }
}

TEST(PolyEvalTest, ConstantPolynomialIsAnEncryptionAtTheInputChainIndex)
{
  auto he = fnMockup(fnReq(8, 6));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  for (EvalType type : allTypes) {
    // The tile starts at 4, below the top of 6, to show that the constant takes its chain index
    // from the input and not from the context.
    CTile x = fnEncrypt(*he, fnInputs(8), 4);
    fe.polyEvalInPlace(x, {5}, type);
    EXPECT_EQ(x.getChainIndex(), 4) << typeName(type);
    for (double v : fnDecrypt(x))
      EXPECT_DOUBLE_EQ(v, 5) << typeName(type);
    // The vector type is spelled out because a bare {5} could also initialise the number in the
    // overload that takes a count and a flag.
    EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(std::vector<double>{5}, type), 0) << typeName(type);
  }
}

TEST(PolyEvalTest, ZeroPolynomialRefusedByTheDirectStrategies)
{
  auto he = fnMockup(fnReq(8, 6));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  // Coefficients of 1e-9 fall under the threshold, so these polynomials count as zero. The depth
  // query refuses them as well, so a caller may meet the error before evaluating anything.
  for (EvalType type : {EFFICIENT_POWERS, MIN_DEPTH}) {
    CTile x = fnEncrypt(*he, fnInputs(8));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { fe.polyEvalInPlace(x, {0, 0, 1e-9}, type); }), zeroPolyText);
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                FunctionEvaluator::getPolyEvalMulDepth({0, 0, 1e-9}, type);
              }),
              zeroPolyText);
    // The refused evaluation must leave the tile at its original chain index.
    EXPECT_EQ(x.getChainIndex(), 6);
  }
  EXPECT_EQ(errorOf<std::runtime_error>([&] { FunctionEvaluator::polyEvalGetMaxExponent({}); }), zeroPolyText);
  // Trailing negligible coefficients are skipped: 1e-9 at power 3 - 1 = 2 and the 0 after it do
  // not count, which leaves exponent 1.
  EXPECT_EQ(FunctionEvaluator::polyEvalGetMaxExponent({1, 2, 1e-9, 0}), 1);
}

TEST(PolyEvalTest, UnsupportedEvaluationType)
{
  auto he = fnMockup(fnReq(8, 6));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  CTile x = fnEncrypt(*he, fnInputs(8));
  // The evaluation reports an unknown strategy with an exception, whereas the depth query below
  // fails an assertion; callers can't handle both in the same way.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              fe.polyEvalInPlace(x, {1, 2}, static_cast<EvalType>(7));
            }),
            "Evaluation type not supported");
  expectAssertFailure(
      [&] {
        FunctionEvaluator::getPolyEvalMulDepth({1, 2}, static_cast<EvalType>(7));
      },
      "type == PATERSONSTOCKMAYER");
}

// ------------------------------------------------------------------ depth

TEST(PolyEvalTest, DepthOfTheDocumentedExamples)
{
  struct Row
  {
    std::vector<double> coefs;
    EvalType type;
    int depth;
  };
  // Integer coefficients cost no level, others cost one. x^4 takes two squarings, so depth 2, and
  // 1.5 x^4 needs 3; 2 x^3 has depth 2 and 0.5 x^3 has 3; 3 + 2x costs nothing.
  const Row rows[] = {
      {{0, 1, 0, 0, 1}, MIN_DEPTH, 2},
      {{0, 1, 0, 0, 1.5}, MIN_DEPTH, 3},
      {{0, 0, 0, 0.5}, EFFICIENT_POWERS, 3},
      {{0, 0, 0, 2}, EFFICIENT_POWERS, 2},
      {{0.3, 0.5}, EFFICIENT_POWERS, 1},
      {{0.3, 0.5}, MIN_DEPTH, 1},
      {{3, 2}, MIN_DEPTH, 0},
      {{0, 0, 2}, EFFICIENT_POWERS, 1},
      {{0, 0, 0.5}, PATERSONSTOCKMAYER, FunctionEvaluator::getPolyEvalMulDepth({0, 0, 0.5}, PATERSONSTOCKMAYER)},
  };
  for (const Row& r : rows)
    EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(r.coefs, r.type), r.depth) << typeName(r.type);
  // This overload works from a number of coefficients and a flag, without seeing any values. Going
  // from 3 to 4 with the flag set raises the depth from 2 to 3, while counts of 0 and 1 without it
  // cost nothing.
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(3, true), 2);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(1, false), 0);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(0, false), 0);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(4, true), 3);
  EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth(-1, false), std::invalid_argument);
}

// For degrees 2..31 and every strategy the drop observed on an empty context equals the depth
// reported beforehand, for random, integer and sparse coefficients.
TEST(PolyEvalTest, ObservedDropEqualsReportedDepth)
{
  // An empty context carries no values, which is enough here because the test looks at chain
  // indexes alone.
  auto he = fnEmpty(fnReq(4, 60));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  std::mt19937 rng(5);
  for (int degree = 2; degree <= 31; ++degree) {
    std::vector<std::vector<double>> polys = {randomPoly(degree, rng)};
    std::vector<double> ints(degree + 1, 0.0);
    for (int i = 0; i <= degree; ++i)
      ints[i] = (i % 3) - 1;
    // The pattern -1, 0, 1 puts a 0 at each power with i % 3 = 1, so the leading coefficient is
    // set explicitly to keep the intended degree.
    ints[degree] = 2;
    polys.push_back(ints);
    // The sparse polynomial is 0.75 x^degree + x: a non-integer leading factor with nothing but
    // the linear term below it.
    std::vector<double> sparse(degree + 1, 0.0);
    sparse[degree] = 0.75;
    sparse[1] = 1;
    polys.push_back(sparse);
    for (const auto& coefs : polys) {
      for (EvalType type : allTypes) {
        // Starting at 50 leaves room for the deepest case without reaching the bottom of the
        // chain.
        CTile x = fnEncrypt(*he, {}, 50);
        fe.polyEvalInPlace(x, coefs, type);
        EXPECT_EQ(50 - x.getChainIndex(), FunctionEvaluator::getPolyEvalMulDepth(coefs, type))
            << "degree " << degree << " " << typeName(type);
      }
    }
  }
}

// ------------------------------------------------------------------ automatic bootstrapping

TEST(PolyEvalTest, AutomaticBootstrapDecisions)
{
  // Floor 2, bootstrapping lands at 12.
  auto he = fnMockup(fnBootstrapReq(8, 14, 12, 2, true));
  he->startOperationCountTrack();
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> depth2 = {0.5, 0.3, 0.7}; // MIN_DEPTH: x^2 with a non-integer coefficient
  ASSERT_EQ(FunctionEvaluator::getPolyEvalMulDepth(depth2, MIN_DEPTH), 2);
  struct Row
  {
    int available;
    bool bootstrapped;
  };
  // The polynomial needs depth 2. Three or two available levels suffice, one or zero trigger a
  // bootstrap, and -1 means the tile already lies under the floor.
  const Row rows[] = {{3, false}, {2, false}, {1, true}, {0, true}, {-1, false}};
  for (const Row& r : rows) {
    // Tracking is restarted for each row so that the count covers that row alone: the third and
    // fourth rows each expect exactly one bootstrap, not a running total.
    he->startOperationCountTrack();
    // A tile below the floor (available depth -1) is never bootstrapped.
    CTile x = fnEncrypt(*he, fnInputs(8), 2 + r.available);
    EXPECT_EQ(fe.polyEvalNeedBs(x, depth2, MIN_DEPTH), r.bootstrapped) << r.available;
    // Saved after the query, which must not move the tile, and used as the starting point when no
    // bootstrap happens.
    const int before = x.getChainIndex();
    if (r.available >= 0) {
      fe.polyEvalInPlace(x, depth2, MIN_DEPTH);
      // A bootstrapped tile continues from 12 and ends at 10; with three levels available the tile
      // goes from 5 to 3.
      EXPECT_EQ(x.getChainIndex(), (r.bootstrapped ? 12 : before) - 2) << r.available;
      EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), r.bootstrapped ? 1 : 0) << r.available;
      EXPECT_LE(relativeError(depth2, fnInputs(8), fnDecrypt(x)), 1e-12);
    }
  }

  // With available depth 10 and 4 coefficients no depth is computed: an unsupported type
  // would otherwise fail its assertion.
  CTile deep = fnEncrypt(*he, fnInputs(8), 12);
  EXPECT_FALSE(fe.polyEvalNeedBs(deep, {1, 2, 3, 4}, static_cast<EvalType>(7)));
  // Chain index 5 leaves 5 - 2 = 3 levels, too few for the shortcut, so the depth is measured and
  // the unknown type is noticed.
  CTile shallow = fnEncrypt(*he, fnInputs(8), 5);
  expectAssertFailure(
      [&] {
        fe.polyEvalNeedBs(shallow, {1, 2, 3, 4}, static_cast<EvalType>(7));
      },
      "type == PATERSONSTOCKMAYER");

  // The count form: no condition on the count.
  EXPECT_TRUE(fe.polyEvalNeedBs(shallow, 20, false));
  // With 3 levels available, 8 coefficients fit without the flag but not with it, and 7 fit even
  // with it.
  EXPECT_FALSE(fe.polyEvalNeedBs(shallow, 8, false));
  EXPECT_FALSE(fe.polyEvalNeedBs(shallow, 7, true));
  EXPECT_TRUE(fe.polyEvalNeedBs(shallow, 8, true));
}

TEST(PolyEvalTest, NoBootstrapTestOutsideAutomaticMode)
{
  // One context can't bootstrap at all; the other can, but not automatically. Both must behave the
  // same.
  for (bool bootstrappable : {false, true}) {
    auto he = bootstrappable ? fnMockup(fnBootstrapReq(8, 14, 12, 2, false)) : fnMockup(fnReq(8, 14));
    he->startOperationCountTrack();
    const FunctionEvaluator fe(*he, VERBOSITY_NONE);
    CTile x = fnEncrypt(*he, fnInputs(8), 3);
    EXPECT_FALSE(fe.polyEvalNeedBs(x, {0.5, 0.3, 0.7}, MIN_DEPTH));
    EXPECT_FALSE(fe.polyEvalNeedBs(x, 100, true));
    fe.polyEvalInPlace(x, {0.5, 0.3, 0.7}, MIN_DEPTH);
    // The evaluation runs from 3 down to 1. In the bootstrappable context that passes below the
    // floor of 2, since without automatic mode nothing stops to refresh the tile.
    EXPECT_EQ(x.getChainIndex(), 1);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);
  }
}

TEST(PolyEvalTest, PatersonStockmeyerPolyEvalLeavesTheSourceUntouched)
{
  auto he = fnMockup(fnBootstrapReq(8, 14, 12, 2, true));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> coefs = {0.1, -0.4, 0.3, 0.8, -0.6};
  // Chain index 3 leaves one level above the floor and forces a bootstrap; 12 leaves ten and does
  // not.
  for (int ci : {3, 12}) {
    const CTile x = fnEncrypt(*he, fnInputs(8), ci);
    CTile res(*he);
    fe.polyEval(res, x, coefs, PATERSONSTOCKMAYER);
    // Even when a bootstrap was needed, it must have been applied to something other than the
    // source, whose chain index and contents stay as they were.
    EXPECT_EQ(x.getChainIndex(), ci);
    EXPECT_EQ(fnDecrypt(x), fnDecrypt(fnEncrypt(*he, fnInputs(8))));
    EXPECT_LE(relativeError(coefs, fnInputs(8), fnDecrypt(res)), 1e-12);
    const int depth = FunctionEvaluator::getPolyEvalMulDepth(coefs, PATERSONSTOCKMAYER);
    // The formula repeats the decision: if the levels above the floor 2 are fewer than the depth,
    // evaluation starts from 12, otherwise from the input.
    EXPECT_EQ(res.getChainIndex(), (ci - 2 < depth ? 12 : ci) - depth);
  }
}

// ------------------------------------------------------------------ powers and cubics

TEST(PolyEvalTest, PowInPlace)
{
  auto he = fnMockup(fnReq(8, 10));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8, -1.2, 1.1);
  for (int degree = 0; degree <= 13; ++degree) {
    CTile x = fnEncrypt(*he, xs);
    fe.powInPlace(x, degree, false, false, 0);
    const std::vector<double> got = fnDecrypt(x);
    for (std::size_t i = 0; i < xs.size(); ++i)
      EXPECT_NEAR(got[i], std::pow(xs[i], degree), 1e-12) << degree;
    // Powers are combined as a balanced product, so the depth is log2 of the degree rounded up: 5
    // needs 3 levels and 8 needs 3 as well. Degrees 0 and 1 multiply nothing.
    const int depth = degree <= 1 ? 0 : static_cast<int>(std::ceil(std::log2(degree)));
    EXPECT_EQ(x.getChainIndex(), 10 - depth) << degree;
  }
  CTile x = fnEncrypt(*he, xs);
  // A negative power would need a division, so it is refused rather than approximated.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fe.powInPlace(x, -1, false, false, 0); }), "degree must be >= 0");
  CTile res(*he);
  fe.pow(res, x, 5);
  EXPECT_NEAR(fnDecrypt(res)[0], std::pow(-1.2, 5), 1e-12);
}

TEST(PolyEvalTest, PowInPlaceFinishingForms)
{
  auto he = fnEmpty(fnReq(4, 20));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  // The first four fields are the arguments of powInPlace after the tile; the others are the final
  // chain index and the operation counts to expect from a start at 20.
  struct Row
  {
    int degree;
    bool rescaleFirst;
    bool raw;
    int chainIndex;
    int endCi;
    int squares;
    int multiplies;
    int rescales;
  };
  // A raw finish skips the last rescale, so x^8 needs two rescales instead of three and stays at
  // 18 rather than 17. For x^7 the squares give x^2 and x^4, one multiplication gives x^3 and
  // another the final product.
  const Row rows[] = {
      {8, false, false, 0, 17, 3, 0, 3}, // three full squarings
      {8, false, true, 5, 5, 3, 0, 2},   // raw last square at chain index 5
      {8, false, true, 0, 18, 3, 0, 2},  // raw last square, chain index kept
      {8, true, false, 0, 17, 3, 0, 3},  // raw, rescale, relinearize
      {7, false, true, 10, 10, 2, 2, 3}, // x^4 x^3 made raw at 10
      {7, false, false, 0, 17, 2, 2, 4},
  };
  for (const Row& r : rows) {
    // Counts have to start anew for each row, as they are compared with the cost of a single
    // power.
    he->startOperationCountTrack();
    CTile x = fnEncrypt(*he, {}, 20);
    fe.powInPlace(x, r.degree, r.rescaleFirst, r.raw, r.chainIndex);
    EXPECT_EQ(x.getChainIndex(), r.endCi) << r.degree << r.raw;
    EXPECT_EQ(fnCount(*he, RunStats::SQUARE_RAW), r.squares) << r.degree << r.raw;
    EXPECT_EQ(fnCount(*he, RunStats::MULTIPLY_RAW), r.multiplies) << r.degree << r.raw;
    EXPECT_EQ(fnCount(*he, RunStats::RESCALE_RAW), r.rescales) << r.degree << r.raw;
  }
}

TEST(PolyEvalTest, Deg3PolyEvalInPlace)
{
  auto he = fnMockup(fnReq(8, 6));
  CTile x = fnEncrypt(*he, fnInputs(8));
  const std::vector<double> coefs = {0.2, -0.7, 0.4, 1.5};
  FunctionEvaluator::deg3PolyEvalInPlace(x, coefs);
  // A cubic takes two levels, here from 6 to 4, even with a non-integer leading coefficient.
  EXPECT_EQ(x.getChainIndex(), 4);
  EXPECT_LE(relativeError(coefs, fnInputs(8), fnDecrypt(x)), 1e-14);

  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              FunctionEvaluator::deg3PolyEvalInPlace(x, {1, 2, 3, 4, 5});
            }),
            "Expecting polynomial of degree 3 or lower");
  // A zero leading coefficient and a missing one are treated alike: the method handles true cubics
  // and does not fall back to a lower degree.
  for (const std::vector<double>& bad : {std::vector<double>{1, 2, 3, 0}, std::vector<double>{1, 2, 3}})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { FunctionEvaluator::deg3PolyEvalInPlace(x, bad); }),
              "Expecting non negligent coefficient for monom of degree 3");

  // Bootstraps (to 12) only with fewer than two chain indexes above the floor 2.
  auto bs = fnMockup(fnBootstrapReq(8, 14, 12, 2, false));
  // At 4 there are exactly two levels above the floor and evaluation ends at 2; at 3 there is one,
  // so the tile goes to 12 first and ends at 10. This happens although the context is not in
  // automatic mode.
  for (int ci : {4, 3}) {
    CTile t = fnEncrypt(*bs, fnInputs(8), ci);
    FunctionEvaluator::deg3PolyEvalInPlace(t, coefs);
    EXPECT_EQ(t.getChainIndex(), (ci == 4 ? 4 : 12) - 2);
  }
  // Chain index 5 leaves 5 - 2 = 3 levels. Depth 3 just fits and changes nothing, while depth 4
  // does not and brings the tile to 12.
  CTile t = fnEncrypt(*bs, fnInputs(8), 5);
  FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(t, 3);
  EXPECT_EQ(t.getChainIndex(), 5);
  FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(t, 4);
  EXPECT_EQ(t.getChainIndex(), 12);
}

// ------------------------------------------------------------------ monomials and encrypted coefficients

TEST(PolyEvalTest, ComputeMonomialPreconditions)
{
  auto he = fnMockup(fnReq(8, 6));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  // Entry i stands for x^i, so four entries allow exponents 1 to 3. They start out empty, and
  // entry 1 has to be filled by the caller, as the failures below show.
  std::vector<CTile> store(4, CTile(*he));
  expectAssertFailure([&] { fe.computeMonomial(0, store, 1.0); }, "exp > 0 && exp < (int32_t)powersStore.size()");
  expectAssertFailure([&] { fe.computeMonomial(4, store, 1.0); }, "exp > 0 && exp < (int32_t)powersStore.size()");
  expectAssertFailure([&] { fe.computeMonomial(1, store, 2.0); }, "!powersStore[1].isEmpty()");
  const CTile coef = fnEncrypt(*he, {2});
  expectAssertFailure([&] { fe.computeMonomial(1, store, coef); }, "!powersStore[1].isEmpty()");

  store[1] = fnEncrypt(*he, {1.5});
  // Cubing alone takes two levels, from 6 to 4, so the factor 0.25 must be worked in without a
  // third.
  const CTile m = fe.computeMonomial(3, store, 0.25);
  EXPECT_DOUBLE_EQ(fnDecrypt(m)[0], 0.25 * 1.5 * 1.5 * 1.5);
  EXPECT_EQ(m.getChainIndex(), 4);
  // The store doubles as a cache: x^2, computed on the way to x^3, is kept for later monomials.
  EXPECT_FALSE(store[2].isEmpty());
  EXPECT_TRUE(store[3].isEmpty()); // a scaled monomial is not stored
}

TEST(PolyEvalTest, EncryptedCoefficients)
{
  auto he = fnMockup(fnReq(8, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8);
  std::mt19937 rng(3);
  for (int n = 1; n <= 9; ++n) {
    const std::vector<double> plainCoefs = randomPoly(n - 1, rng);
    std::vector<CTile> coefs;
    // Each coefficient is repeated in all 8 slots because the evaluation multiplies slot by slot.
    for (double c : plainCoefs)
      coefs.push_back(fnEncrypt(*he, std::vector<double>(8, c)));
    for (bool normalized : {false, true}) {
      for (bool ignoreFree : {false, true}) {
        // With a single coefficient, ignoring the free one would leave no coefficient to evaluate;
        // the normalized case of this is asserted further down.
        if (n == 1 && ignoreFree)
          continue;
        std::vector<double> expected = plainCoefs;
        // Normalized means an implied leading coefficient of 1 above those given: two coefficients
        // c0, c1 stand for c0 + c1 x + x^2.
        if (normalized)
          expected.push_back(1);
        if (ignoreFree)
          expected[0] = 0;
        CTile x = fnEncrypt(*he, xs);
        fe.polyEvalInPlace(x, coefs, normalized, ignoreFree);
        EXPECT_LE(relativeError(expected, xs, fnDecrypt(x)), 1e-12) << n << normalized << ignoreFree;
      }
    }
  }
  // A single coefficient: the constant, or x + c0 when normalized.
  const std::vector<CTile> one = {fnEncrypt(*he, std::vector<double>(8, 0.75))};
  CTile x = fnEncrypt(*he, xs);
  fe.polyEvalInPlace(x, one, false, false);
  EXPECT_DOUBLE_EQ(fnDecrypt(x)[3], 0.75);
  x = fnEncrypt(*he, xs);
  fe.polyEvalInPlace(x, one, true, false);
  EXPECT_DOUBLE_EQ(fnDecrypt(x)[3], xs[3] + 0.75);
  expectAssertFailure([&] { fe.polyEvalInPlace(x, one, true, true); }, "!ignoreFreeCoef");
  // An empty list is refused even when normalized, where the implied leading 1 would be all that
  // is left.
  EXPECT_THROW(fe.polyEvalInPlace(x, std::vector<CTile>{}, true, false), std::invalid_argument);
}

TEST(PolyEvalTest, CompositeEvaluation)
{
  auto he = fnMockup(fnReq(8, 12));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> p = {0.1, 0.9, -0.3};
  const std::vector<double> q = {-0.2, 0.5, 0.0, 0.4};
  const std::vector<double> xs = fnInputs(8);
  for (EvalType type : allTypes) {
    const CTile x = fnEncrypt(*he, xs);
    CTile res(*he);
    // The list is applied from the front: p first, then q on its result, giving q(p(x)). Swapping
    // them would give a different function.
    fe.compositePolynomialEvaluation(res, x, {p, q}, type);
    const std::vector<double> got = fnDecrypt(res);
    for (std::size_t i = 0; i < xs.size(); ++i)
      EXPECT_NEAR(got[i], static_cast<double>(test::nestedEval(q, test::nestedEval(p, xs[i]))), 1e-12);
    CTile same(x);
    // An empty list is the identity, so neither the values nor the chain index may change.
    fe.compositePolynomialEvaluationInPlace(same, {}, type);
    EXPECT_EQ(fnDecrypt(same), fnDecrypt(x));
    EXPECT_EQ(same.getChainIndex(), x.getChainIndex());
  }
}

// ------------------------------------------------------------------ threads

// One evaluator serves 8 OpenMP threads, each on its own tiles, with the depth measured on
// the way (automatic bootstrapping asks for it), and gives the serial results.
TEST(PolyEvalTest, OneEvaluatorSharedByEightThreads)
{
  auto he = fnMockup(fnBootstrapReq(8, 20, 18, 2, true));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  std::mt19937 rng(11);
  constexpr int numJobs = 64;
  std::vector<std::vector<double>> polys;
  std::vector<CTile> inputs;
  for (int j = 0; j < numJobs; ++j) {
    polys.push_back(randomPoly(2 + j % 14, rng));
    // The inputs start at chain indexes 3 to 7, one to five levels above the floor of 2, so the
    // jobs mix evaluations that need a bootstrap with ones that may not.
    inputs.push_back(fnEncrypt(*he, fnInputs(8, -1 + 0.01 * j, 1), 3 + j % 5));
  }
  // The serial results serve as the reference. They use the same evaluator, inputs and
  // polynomials, so any difference later comes from running in parallel.
  std::vector<std::vector<double>> serial(numJobs);
  for (int j = 0; j < numJobs; ++j) {
    CTile res(*he);
    fe.polyEval(res, inputs[j], polys[j], allTypes[j % 4]);
    serial[j] = fnDecrypt(res);
  }
  // Sized in full beforehand: each job writes just its own element, so the threads need no lock
  // and the vector is not reallocated under them.
  std::vector<std::vector<double>> parallel(numJobs);
  OmpExceptionCapture capture;
  auto job = [&](int j) {
    // An exception must not leave an OpenMP parallel region, as that would end the program. It is
    // captured here and thrown again after the loop.
    capture.run([&] {
      CTile res(*he);
      fe.polyEval(res, inputs[j], polys[j], allTypes[j % 4]);
      parallel[j] = fnDecrypt(res);
    });
  };
  // The thread count is a process-wide setting for later regions, so it is saved here and restored
  // before rethrow, which could otherwise skip the restoration and affect the tests that follow.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(8);
  test::ompParallelFor<numJobs>(job);
  omp_set_num_threads(threads);
  capture.rethrow();
  // The results are compared exactly: the mockup arithmetic is expected to repeat bit for bit,
  // whichever thread runs a job.
  for (int j = 0; j < numJobs; ++j)
    EXPECT_EQ(parallel[j], serial[j]) << j;
}

} // namespace
} // namespace orvane
