/*
 * Tests evaluation of polynomials through their roots, the table of saved polynomials with known
 * roots, and products of cubic and quartic factors. Reference values come from plain long double
 * arithmetic, and rootsError condenses a decrypted tile into one relative error. Random roots come
 * from generators with fixed seeds, and savedCoefs puts a saved entry back to its scale before
 * normalization. Mockup contexts allow tight tolerances, SEAL contexts get looser ones, and empty
 * contexts serve for operation counts and chain indexes.
 */
#include "FunctionsTestUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/PolyRootsSaver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::errorOf;
using test::expectAssertFailure;
using test::fnCount;
using test::fnDecrypt;
using test::fnDecryptComplex;
using test::fnEmpty;
using test::fnEncrypt;
using test::fnInputs;
using test::fnMockup;
using test::fnReq;
using test::fnSeal;

using Complex = std::complex<double>;
using Roots = std::vector<Complex>;

/// The leading coefficients of saved entries 3, 4 and 5 before normalization.
const double leadDeg27 = -0.424938020467471;
const double leadDeg15 = -16860.262134719;
const double leadDeg29 = 0.17814215695649502;

/// Returns scalar * prod (x - r) in long double complex arithmetic.
std::complex<long double> productOfFactors(const Roots& roots, double scalar, long double x)
{
  std::complex<long double> acc = scalar;
  for (const Complex& r : roots)
    acc *= std::complex<long double>(x) - std::complex<long double>(r.real(), r.imag());
  return acc;
}

/// Returns roots in conjugate pairs (and one real root when n is odd) on a disc of radius 1.1.
Roots conjugateRoots(int n, std::mt19937& rng)
{
  std::uniform_real_distribution<double> dist(-0.8, 0.8);
  Roots roots;
  // Pairs are added while two more roots fit, so n = 15 gives seven pairs and then one real root.
  // Keeping conjugates together makes the coefficients of the expanded polynomial real, up to
  // rounding.
  while (static_cast<int>(roots.size()) + 2 <= n) {
    const Complex r(dist(rng), dist(rng));
    roots.push_back(r);
    roots.push_back(std::conj(r));
  }
  if (static_cast<int>(roots.size()) < n)
    roots.push_back(dist(rng));
  return roots;
}

/// Returns the largest |got - expected| relative to the largest |expected| over the inputs.
double rootsError(const Roots& roots, double scalar, const std::vector<double>& xs, const CTile& res)
{
  const std::vector<Complex> got = fnDecryptComplex(res);
  long double err = 0, scale = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const std::complex<long double> want = productOfFactors(roots, scalar, xs[i]);
    const std::complex<long double> g(got[i].real(), got[i].imag());
    // Error and scale are maximized separately, so an input close to a root, where the expected
    // value is nearly zero, cannot blow up the ratio.
    err = std::max(err, std::abs(g - want));
    scale = std::max(scale, std::abs(want));
  }
  return static_cast<double>(err / scale);
}

TEST(PolyRootsTest, ExpandPoly)
{
  // Coefficients come back lowest degree first: (x - 1)(x - 2) = 2 - 3x + x^2 gives {2, -3, 1},
  // and the conjugate pair 1 + 2i, 1 - 2i gives x^2 - 2x + 5. No roots mean the empty product, 1.
  EXPECT_EQ(FunctionEvaluator::expandPoly({}), std::vector<Complex>{1});
  EXPECT_EQ(FunctionEvaluator::expandPoly({1, 2}), (std::vector<Complex>{2, -3, 1}));
  const std::vector<Complex> pair = FunctionEvaluator::expandPoly({{1, 2}, {1, -2}});
  EXPECT_EQ(pair, (std::vector<Complex>{5, -2, 1}));
  EXPECT_EQ(FunctionEvaluator::expandPoly(Roots(30, 1)).size(), 31U);
  expectAssertFailure([] { FunctionEvaluator::expandPoly(Roots(31, 1)); }, "k <= 30");
}

TEST(PolyRootsTest, SingleRoot)
{
  auto he = fnEmpty(fnReq(4, 10));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  he->startOperationCountTrack();
  CTile x = fnEncrypt(*he, {});
  // With one root and scalar 1 the result is just x - 0.5, so it must cost no plaintext
  // multiplication and no level.
  fe.polyEvalByRootsInPlace(x, {0.5}, 1, -1);
  EXPECT_EQ(fnCount(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_EQ(x.getChainIndex(), 10);

  auto mock = fnMockup(fnReq(8, 10));
  const FunctionEvaluator mfe(*mock, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8);
  CTile res(*mock);
  mfe.polyEvalByRoots(res, fnEncrypt(*mock, xs), {Complex(0.5, 0.25)}, 2, -1);
  EXPECT_LE(rootsError({Complex(0.5, 0.25)}, 2, xs, res), 1e-15);
  EXPECT_EQ(res.getChainIndex(), 10); // 2 is an integer

  expectAssertFailure([&] { mfe.polyEvalByRootsInPlace(res, {}, 1, -1); }, "roots.size() > 0");
}

TEST(PolyRootsTest, BlocksAndScalar)
{
  auto he = fnMockup(fnReq(8, 16));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8);
  std::mt19937 rng(8);
  struct Row
  {
    int numRoots;
    int blockSize;
    // The explicit block size that blockSize must resolve to; the two runs have to agree exactly,
    // not within a tolerance.
    int sameAsBlockSize;
    double scalar;
  };
  // Both -1 and 0 ask for the default, round(sqrt(numRoots)) capped at 16: 15 roots give
  // round(3.87) = 4, 100 give 10 and 2 give round(1.41) = 1. The row with an explicit 30 shows
  // that the cap binds the default alone.
  const Row rows[] = {
      {15, -1, 4, 16},                     // blocks 4, 4, 4, 3; rho = 16^(1/4) = 2
      {15, 4, 4, -3.5},                    // a negative scalar negates the product
      {100, 0, 10, 1e-3}, {300, 0, 16, 1}, // round(sqrt(300)) = 17, capped at 16
      {30, 30, 30, 2.5},  {7, 1, 1, 0.5},  {2, -1, 1, 1},
  };
  for (const Row& r : rows) {
    const Roots roots = conjugateRoots(r.numRoots, rng);
    CTile res(*he), same(*he);
    const CTile x = fnEncrypt(*he, xs);
    fe.polyEvalByRoots(res, x, roots, r.scalar, r.blockSize);
    fe.polyEvalByRoots(same, x, roots, r.scalar, r.sameAsBlockSize);
    EXPECT_EQ(fnDecryptComplex(res), fnDecryptComplex(same)) << r.numRoots << " " << r.blockSize;
    EXPECT_LE(rootsError(roots, r.scalar, xs, res), 1e-12) << r.numRoots << " " << r.blockSize;
  }
  CTile x = fnEncrypt(*he, xs);
  // An explicit size of 31 is refused with an exception rather than lowered to the limit, which is
  // also the largest number of roots expandPoly accepts.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { fe.polyEvalByRootsInPlace(x, Roots(40, 0.5), 1, 31); }),
            "Evaluating a polynomial by its roots takes a block size of at most 30; the given block size is 31");
}

TEST(PolyRootsTest, SealCkksWithinTolerance)
{
  auto he = fnSeal(8);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(16);
  std::mt19937 rng(21);
  const Roots roots = conjugateRoots(9, rng);
  CTile x = fnEncrypt(*he, xs);
  fe.polyEvalByRootsInPlace(x, roots, -1.5, -1);
  EXPECT_LE(rootsError(roots, -1.5, xs, x), 1e-5);
}

TEST(PolyRootsTest, PolyRootsSaver)
{
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              PolyRootsSaver({1, 2, 3}, {1, 2, 3});
            }),
            "Can not create PolyRootsSaver: The number of coefficients should be greater by one than the number of "
            "roots. 3 coefficients are given, while 3 roots are given.");
  // The constructor divides by the leading coefficient: {4, 6, 2} / 2 = {2, 3, 1}, which is (x +
  // 1)(x + 2). isEqual normalizes its argument in the same way, so the scaled and the monic form
  // both match.
  const PolyRootsSaver s({4, 6, 2}, {-1, -2});
  EXPECT_EQ(s.coefs, (std::vector<double>{2, 3, 1}));
  EXPECT_EQ(s.roots, (Roots{-1, -2}));
  EXPECT_TRUE(s.isEqual({4, 6, 2}, 0.01));
  EXPECT_TRUE(s.isEqual({2, 3, 1}, 1e-9));
  EXPECT_FALSE(s.isEqual({2.005, 3.005, 1}, 1e-9));
  // A different number of coefficients is no match, however wide the tolerance.
  EXPECT_FALSE(s.isEqual({2, 3}, 1));
  EXPECT_FALSE(s.isEqual({1e300, 1e300, 1e-300}, 1e-9)); // overflows to inf: no match
  EXPECT_FALSE(s.isEqual({2, 3, 0}, 1e-9));
  // A constant has no roots and normalizes to 1, so 5 matches 1 even with a tolerance of zero.
  EXPECT_TRUE(PolyRootsSaver({1}, {}).isEqual({5}, 0));
}

// Each saved entry's roots are the roots of its coefficients.
TEST(PolyRootsTest, SavedTableIsConsistent)
{
  const auto& table = FunctionEvaluator::savedPolynomials;
  ASSERT_EQ(table.size(), 5U);
  const std::size_t sizes[] = {3, 3, 28, 16, 30};
  for (std::size_t e = 0; e < table.size(); ++e) {
    ASSERT_EQ(table[e].coefs.size(), sizes[e]);
    ASSERT_EQ(table[e].roots.size() + 1, sizes[e]);
    // expandPoly returns a monic polynomial and the saved coefficients are monic too, so they
    // compare directly. The longest entry has 29 roots, which stays within the limit of 30.
    const std::vector<Complex> expanded = FunctionEvaluator::expandPoly(table[e].roots);
    // Differences are measured against the entry's largest coefficient, because cancellation
    // between large terms can leave small coefficients with a big relative error.
    double scale = 0;
    for (double c : table[e].coefs)
      scale = std::max(scale, std::abs(c));
    for (std::size_t i = 0; i < sizes[e]; ++i)
      EXPECT_NEAR(std::abs(expanded[i] - table[e].coefs[i]) / scale, 0, 1e-8) << "entry " << e + 1 << " x^" << i;
  }
  EXPECT_EQ(table[2].roots[3], Complex(-1.9228968288496602, 0.01949321832941973));
  EXPECT_EQ(table[2].roots[4], Complex(-1.9228968288496602, -0.01949321832941973));
}

TEST(PolyRootsTest, FindSavedPolynomial)
{
  PolyRootsSaver out({1}, {});
  EXPECT_TRUE(FunctionEvaluator::findSavedPolynomial(out, {4, 6, 2}));
  EXPECT_EQ(out.roots, (Roots{-1, -2}));
  EXPECT_TRUE(FunctionEvaluator::findSavedPolynomial(out, {2, -3, 1}));
  EXPECT_EQ(out.roots, (Roots{1, 2}));
  // A nearby user polynomial is not taken for a saved one.
  EXPECT_FALSE(FunctionEvaluator::findSavedPolynomial(out, {2.005, 3.005, 1}));
  // Dividing by 1.0001 gives about {1.9998, 2.9997, 1}, which the search must not accept as {2, 3,
  // 1}.
  EXPECT_FALSE(FunctionEvaluator::findSavedPolynomial(out, {2, 3, 1.0001}));
  for (std::size_t e = 0; e < FunctionEvaluator::savedPolynomials.size(); ++e) {
    // Scaling a polynomial does not move its roots, so the search must succeed for these factors,
    // the negative one included, and hand back the saved roots unchanged.
    for (double factor : {1.0, 10.0, -0.37}) {
      std::vector<double> coefs = FunctionEvaluator::savedPolynomials[e].coefs;
      for (double& c : coefs)
        c *= factor;
      EXPECT_TRUE(FunctionEvaluator::findSavedPolynomial(out, coefs)) << e << " " << factor;
      EXPECT_EQ(out.roots, FunctionEvaluator::savedPolynomials[e].roots);
    }
  }
}

/// Returns saved entry e (0-based) with its original leading coefficient times factor.
std::vector<double> savedCoefs(int e, double lead)
{
  // The copy keeps the shared table intact. Its coefficients end in a leading 1, so multiplying by
  // lead makes lead the leading coefficient.
  std::vector<double> coefs = FunctionEvaluator::savedPolynomials[e].coefs;
  for (double& c : coefs)
    c *= lead;
  return coefs;
}

// Entries 4, 3 and 5 in this order approximate sign(x) away from 0.
TEST(PolyRootsTest, SavedSignComposition)
{
  auto he = fnMockup(fnReq(16, 30));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  // Inputs keep at least 0.005 away from zero on both sides, because sign jumps there and a
  // polynomial, being continuous, cannot follow.
  std::vector<double> xs = fnInputs(8, 0.005, 1);
  for (double v : fnInputs(8, -1, -0.005))
    xs.push_back(v);
  CTile x = fnEncrypt(*he, xs);
  // Indexes are zero-based: 3, 2, 4 are entries 4, 3, 5, of degrees 15, 27 and 29. Each lead must
  // go with its own entry, since the saved form no longer carries that scale.
  fe.compositePolynomialEvaluationInPlace(
      x, {savedCoefs(3, leadDeg15), savedCoefs(2, leadDeg27), savedCoefs(4, leadDeg29)}, NUMERICAL_STABILITY);
  const std::vector<double> got = fnDecrypt(x);
  for (std::size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(got[i], xs[i] > 0 ? 1 : -1, 7.7e-5) << xs[i];
}

// Ten times entry 4's coefficients are evaluated by entry 4's roots with the caller's own
// leading coefficient.
TEST(PolyRootsTest, NumericalStabilityUsesTheRootsOfAMatch)
{
  auto he = fnMockup(fnReq(8, 20));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8, -1, 1);
  const std::vector<double> coefs = savedCoefs(3, 10 * leadDeg15);
  CTile viaStrategy = fnEncrypt(*he, xs);
  fe.polyEvalInPlace(viaStrategy, coefs, NUMERICAL_STABILITY);
  CTile viaRoots(*he);
  fe.polyEvalByRoots(viaRoots, fnEncrypt(*he, xs), FunctionEvaluator::savedPolynomials[3].roots, 10 * leadDeg15, -1);
  // Exact equality, not a tolerance, ties the strategy to the root path with the default block
  // size and the caller's leading coefficient as scalar.
  EXPECT_EQ(fnDecrypt(viaStrategy), fnDecrypt(viaRoots));
  EXPECT_LE(test::relativeError(coefs, xs, fnDecrypt(viaStrategy)), 1e-9);

  // A polynomial near (x + 1)(x + 2) is evaluated as itself.
  const std::vector<double> near = {2.005, 3.005, 1};
  CTile t = fnEncrypt(*he, xs);
  // The given polynomial is (x + 1)(x + 2.005). At x = 1 it is 6.01, whereas the saved roots -1
  // and -2 would give 6, an error far above 1e-14.
  fe.polyEvalInPlace(t, near, NUMERICAL_STABILITY);
  EXPECT_LE(test::relativeError(near, xs, fnDecrypt(t)), 1e-14);
}

TEST(PolyRootsTest, ProductOfCubicsAndQuartics)
{
  auto he = fnMockup(fnReq(8, 12));
  const std::vector<double> xs = fnInputs(8);
  const std::vector<std::vector<double>> factors = {
      {0.3, -0.5, 0.2, 1.5}, {0.1, 0.4, -0.3, 0.8, 1}, {-0.2, 0.0, 0.7, -1.1}};
  CTile x = fnEncrypt(*he, xs);
  FunctionEvaluator::evalProductOfPolyDeg4Or3(x, factors);
  const std::vector<double> got = fnDecrypt(x);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    long double want = 1;
    for (const auto& f : factors)
      want *= test::nestedEval(f, xs[i]);
    EXPECT_NEAR(got[i], static_cast<double>(want), 1e-13);
  }

  const std::string text = "Expecting polynomial of degree 3 or a polynomial of degree 4 with a non-zero "
                           "coefficient for x^3 and a coefficient of 1 for x^4.";
  const CTile before = fnEncrypt(*he, xs);
  // The three rejected shapes are a zero coefficient for x^3, a coefficient of 2 for x^4, and a
  // degree of only 2.
  for (const std::vector<double>& bad :
       {std::vector<double>{1, 2, 3, 0}, std::vector<double>{1, 2, 3, 4, 2}, std::vector<double>{1, 2, 3}}) {
    CTile t(before);
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                FunctionEvaluator::evalProductOfPolyDeg4Or3(t, {factors[0], bad});
              }),
              text);
    // The bad factor comes second, so an unchanged tile shows that the factors are validated
    // before the tile is modified.
    EXPECT_EQ(fnDecrypt(t), fnDecrypt(before));
  }
  CTile t(before);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { FunctionEvaluator::evalProductOfPolyDeg4Or3(t, {}); }),
            "A product of cubic and quartic polynomials needs at least one factor");
}

// Full operations exactly when arithmetic requires the default scale: the raw path shares one
// rescale between the raw product and the raw x^4 of each factor.
TEST(PolyRootsTest, ProductUsesFullOperationsOnlyWhenRequired)
{
  const std::vector<std::vector<double>> factors = {{0.3, -0.5, 0.2, 1.5}, {0.1, 0.4, -0.3, 0.8, 1}};
  int64_t rescales[2];
  for (bool fullOps : {false, true}) {
    // A new context for each mode keeps the counters apart, and the changed traits are in place
    // before x is encrypted.
    auto he = fnEmpty(fnReq(4, 20));
    HeTraits traits = he->getTraits();
    traits.setArithmeticRequiresDefaultScale(fullOps);
    he->imitateTraits(traits);
    he->startOperationCountTrack();
    CTile x = fnEncrypt(*he, {});
    FunctionEvaluator::evalProductOfPolyDeg4Or3(x, factors);
    rescales[fullOps] = fnCount(*he, RunStats::RESCALE_RAW);
    EXPECT_EQ(x.getChainIndex(), 20 - 3);
  }
  // Only the second factor is a quartic, so just one x^4 term loses its shared rescale. Both modes
  // still end at chain index 17, so the cost differs in rescales and not in depth.
  EXPECT_EQ(rescales[1], rescales[0] + 1);

  auto seal = fnSeal(6);
  const std::vector<double> xs = fnInputs(16);
  CTile x = fnEncrypt(*seal, xs);
  FunctionEvaluator::evalProductOfPolyDeg4Or3(x, factors);
  const std::vector<double> got = fnDecrypt(x);
  for (std::size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(got[i], static_cast<double>(test::nestedEval(factors[0], xs[i]) * test::nestedEval(factors[1], xs[i])),
                1e-5);
}

} // namespace
} // namespace orvane
