/*
 * Checks polynomial evaluation on encrypted tiles against the same polynomial computed in the
 * clear, on a mockup context. It starts with division of Chebyshev series on plain coefficients, a
 * step the Paterson-Stockmeyer evaluator builds on. That evaluator is then used in two ways:
 * precompute forms the Chebyshev tiles once for a fixed number of coefficients and several eval
 * calls share them, or eval gets x and forms them itself. The last group runs the evaluators for
 * ordinary powers of x and pins down their chain use, product count and handling of negligible
 * coefficients.
 */
#include "BootstrapTestUtils.h"
#include "hebase/mockup/RunStats.h"
#include "math/bootstrap/Chebyshev.h"
#include "math/bootstrap/PatersonStockmeyerChHe.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::BootstrapTest;
using test::bsConfig;
using test::bsDecrypt;
using test::bsEncrypt;
using test::bsMockup;

using Coefs = std::vector<long double>;

// Chebyshev series value sum_k c_k T_k(x), T_k(x) = cos(k acos x).
long double chebyshevValue(const Coefs& c, long double x)
{
  // std::acos needs x in [-1, 1]; outside it the result is NaN.
  long double s = 0;
  for (std::size_t k = 0; k < c.size(); ++k)
    s += c[k] * std::cos(k * std::acos(x));
  return s;
}

std::vector<std::complex<double>> realValues(const std::vector<double>& v) { return {v.begin(), v.end()}; }

TEST(ChebyshevDivisionTest, Examples)
{
  // T_3 = (2 T_2 - T_0) T_1.
  const auto [q, r] = PatersonStockmeyerChHe::t_div({0, 0, 0, 1}, {0, 1});
  // 2 T_2 T_1 = T_3 + T_1, so one T_1 has to be taken away again, which gives the -1 at T_0.
  EXPECT_EQ(q, (Coefs{-1, 0, 2}));
  EXPECT_EQ(r, (Coefs{0}));
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1}, 3, 1), (Coefs{1, 0, 0, 1}));
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1, 2}, 1, 0.5L), (Coefs{1, 2.5L}));
  // a = q b + r for a random pair, checked at a few points.
  const Coefs a = {0.3L, -1.2L, 0.7L, 2.0L, -0.4L, 0.9L, 1.1L}, b = {0.5L, 0.25L, -1.5L};
  const auto [q2, r2] = PatersonStockmeyerChHe::t_div(a, b);
  EXPECT_EQ(r2.size(), b.size() - 1);
  for (long double x : {-0.9L, -0.2L, 0.4L, 1.0L})
    EXPECT_NEAR(static_cast<double>(chebyshevValue(q2, x) * chebyshevValue(b, x) + chebyshevValue(r2, x) -
                                    chebyshevValue(a, x)),
                0, 1e-15);
}

// A divisor whose top coefficient is 0 is refused instead of dividing by zero.
TEST(ChebyshevDivisionTest, ZeroLeadIsRefused)
{
  EXPECT_THROW(PatersonStockmeyerChHe::t_div({1, 2, 3}, {1, 0}), std::invalid_argument);
  EXPECT_THROW(PatersonStockmeyerChHe::t_div({1, 2, 3}, {}), std::invalid_argument);
}

class ChebyshevEvaluationTest : public BootstrapTest
{
protected:
  static constexpr int n = 16;
  std::shared_ptr<MockupContext> he = bsMockup(n, 20);
  // Members are initialised in the order of declaration, so he must stay above utils, which is
  // built from it.
  SealBootstrapUtils utils{*he, bsConfig(true, true, true, false), 0};

  std::vector<double> inputs() const
  {
    std::vector<double> v(n);
    // Evenly spaced with both ends included, from -1 at i = 0 to 1 at i = 15; the cos(k acos x)
    // form used for the expected values holds only on this interval.
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(i)] = -1.0 + 2.0 * i / (n - 1);
    return v;
  }
};

// 14 coefficients: k = 2, m = 3; giant steps T2, T4, T8, T16; odd ones T0, T2, T6, T14, the T2
// copy one chain index below.
TEST_F(ChebyshevEvaluationTest, GiantAndOddSteps)
{
  const auto x = inputs();
  PatersonStockmeyerChHe ps(*he, utils);
  ps.precompute(14, bsEncrypt(*he, realValues(x), 15));
  EXPECT_EQ(ps.getK(), 2);
  EXPECT_EQ(ps.getM(), 3);
  ASSERT_EQ(ps.getBabySteps().size(), 3U);
  // Giant steps double each time; the odd ones are running sums of them, 2, 2 + 4 = 6 and 2 + 4 +
  // 8 = 14, starting from T_0.
  const std::vector<int> giant = {2, 4, 8, 16}, odd = {0, 2, 6, 14};
  ASSERT_EQ(ps.getGiantSteps().size(), 4U);
  ASSERT_EQ(ps.getOddGiantSteps().size(), 4U);
  const auto check = [&](const CTile& c, int degree) {
    const auto vals = bsDecrypt(c);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(vals[static_cast<std::size_t>(i)].real(),
                  std::cos(degree * std::acos(x[static_cast<std::size_t>(i)])), 1e-12)
          << "T_" << degree;
  };
  for (int i = 0; i < 3; ++i)
    check(ps.getBabySteps()[static_cast<std::size_t>(i)], i);
  for (int i = 0; i < 4; ++i) {
    check(ps.getGiantSteps()[static_cast<std::size_t>(i)], giant[static_cast<std::size_t>(i)]);
    check(ps.getOddGiantSteps()[static_cast<std::size_t>(i)], odd[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(ps.getOddGiantSteps()[1].getChainIndex(), ps.getGiantSteps()[0].getChainIndex() - 1);
  // The input sits at 15, and forming T_2 from it uses one index.
  EXPECT_EQ(ps.getGiantSteps()[0].getChainIndex(), 14);
}

// The degree-13 sine and cosine tables approximate sin(pi x) and cos(pi x) within 3e-8 and use
// four chain indexes.
TEST_F(ChebyshevEvaluationTest, SineAndCosine)
{
  const auto x = inputs();
  PatersonStockmeyerChHe ps(*he, utils);
  const CTile c = bsEncrypt(*he, realValues(x), 15);
  // Both tables have 14 coefficients, so one set of precomputed steps serves both eval calls.
  ps.precompute(14, c);
  const CTile s = ps.eval(utils.getCsin());
  const CTile co = ps.eval(utils.getCcos());
  EXPECT_EQ(s.getChainIndex(), 11);
  EXPECT_EQ(co.getChainIndex(), 11);
  const auto sv = bsDecrypt(s), cv = bsDecrypt(co);
  for (int i = 0; i < n; ++i) {
    const double xi = x[static_cast<std::size_t>(i)];
    EXPECT_NEAR(sv[static_cast<std::size_t>(i)].real(), std::sin(std::numbers::pi * xi), 3e-8) << xi;
    EXPECT_NEAR(cv[static_cast<std::size_t>(i)].real(), std::cos(std::numbers::pi * xi), 3e-8) << xi;
  }
  // eval with x forms the steps itself; other degrees too (exact on the mockup).
  PatersonStockmeyerChHe fresh(*he, utils);
  // One object takes different coefficient counts in turn, so steps left from an earlier count
  // must not spoil the next result.
  for (int count : {2, 3, 5, 8, 21, 31}) {
    Coefs coefs(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
      coefs[static_cast<std::size_t>(k)] = std::sin(1.0 + k) / (1 + k);
    const auto vals = bsDecrypt(fresh.eval(coefs, c));
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(vals[static_cast<std::size_t>(i)].real(),
                  static_cast<double>(chebyshevValue(coefs, x[static_cast<std::size_t>(i)])), 1e-12)
          << count << " coefficients";
  }
  EXPECT_THROW(
      {
        try {
          // ps still holds the steps for 14 coefficients, so 13 are refused instead of being
          // evaluated with steps that do not fit.
          ps.eval(Coefs(13, 0.5L));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "number of coefficients is different from the value declared in precompute method.");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(ps.sp1({1.0L}, 2), std::runtime_error);
  EXPECT_THROW(
      {
        try {
          ps.sp1_deg0({1, 2, 3}, 5, 1.0);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "sp1_deg0 can only be called with a polynomial of degree 0, and got degree = 2");
          throw;
        }
      },
      std::runtime_error);
}

// Degree 6 with c_6 = -1: the top term cancels against T_6 and the division meets a zero lead.
TEST_F(ChebyshevEvaluationTest, ZeroLeadRefusal)
{
  PatersonStockmeyerChHe ps(*he, utils);
  // Seven coefficients mean degree 6, and adding 1 to c_6 = -1 leaves 0. The refusal then comes
  // out of eval as the same exception type that t_div throws.
  EXPECT_THROW(ps.eval({0.1L, 0.2L, 0.3L, 0.4L, 0.5L, 0.6L, -1.0L}, bsEncrypt(*he, realValues(inputs()), 15)),
               std::invalid_argument);
}

class PowerBasisTest : public BootstrapTest
{
protected:
  static constexpr int n = 8;
  std::shared_ptr<MockupContext> he = bsMockup(n, 20);
  SealBootstrapUtils utils{*he, bsConfig(true, true, true, false), 0};
  // Powers of x are not tied to [-1, 1], so the inputs include 1.5 and 2 as well as 0 and negative
  // values.
  std::vector<double> x = {0.5, -0.25, 1.5, 2, -1, 0, 0.75, -1.5};

  CTile input() const { return bsEncrypt(*he, realValues(x), 20); }

  void expectValues(const CTile& c, const std::vector<double>& coefs, const std::string& what) const
  {
    const auto vals = bsDecrypt(c);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(vals[static_cast<std::size_t>(i)].real(),
                  utils.polyEvalPlainHorner(coefs, x[static_cast<std::size_t>(i)]), 1e-11)
          << what << " at " << x[static_cast<std::size_t>(i)];
  }
};

TEST_F(PowerBasisTest, AllEvaluatorsAgree)
{
  // (3 * 2 + 2) * 2 + 1 = 17. This plain function is the reference inside expectValues, so it is
  // checked before anything is compared with it.
  EXPECT_EQ(utils.polyEvalPlainHorner({1, 2, 3}, 2), 17);
  // A constant, a dense polynomial, one with gaps and a sparse one of degree 13, so that missing
  // terms are covered too.
  for (const std::vector<double>& coefs :
       {std::vector<double>{3}, std::vector<double>{1, 2, 3}, std::vector<double>{0, -1, 0, 0.5, 0, 0, 2},
        std::vector<double>{0.25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}) {
    // The in-place evaluators overwrite their argument, so each gets a new encryption.
    CTile a = input();
    utils.polyEvalInPlace(coefs, a);
    expectValues(a, coefs, "polyEvalInPlace");
    CTile b = input();
    utils.polyEvalInPlace2(coefs, b);
    expectValues(b, coefs, "polyEvalInPlace2");
    expectValues(utils.polyEval(coefs, input()), coefs, "polyEval");
    expectValues(utils.polyEvalCoefFirst(coefs, input()), coefs, "polyEvalCoefFirst");
    expectValues(utils.polyEvalHorner(coefs, input()), coefs, "polyEvalHorner");
  }
}

// p(x) = x^5: one encryption of 1 times x^5 formed as ((x^2)^2) x, four chain indexes; the
// depth-first walk also forms x^3 on its way (five products in all).
TEST_F(PowerBasisTest, FifthPower)
{
  const std::vector<double> coefs = {0, 0, 0, 0, 0, 1};
  he->startOperationCountTrack();
  CTile c = input();
  utils.polyEvalInPlace(coefs, c);
  expectValues(c, coefs, "x^5");
  const auto stats = he->getRunStats();
  // x^2, x^4 and x^5 bring index 20 down to 17, and the product with the encrypted coefficient
  // brings it to 16.
  EXPECT_EQ(c.getChainIndex(), 16);
  EXPECT_EQ(stats->getOperationCount(RunStats::MULTIPLY_RAW) + stats->getOperationCount(RunStats::SQUARE_RAW), 5);
  // The coefficient is an encrypted tile, so no plaintext product takes place.
  EXPECT_EQ(stats->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 0);
}

TEST_F(PowerBasisTest, NegligibleCoefficients)
{
  // Half a unit at the default scale of 2^40, about 4.5e-13; the evaluators treat such a
  // coefficient as zero.
  const double tiny = 0.5 / he->getDefaultScale();
  const std::vector<double> coefs = {tiny, -tiny, tiny};
  for (auto eval : {&SealBootstrapUtils::polyEvalInPlace, &SealBootstrapUtils::polyEvalInPlace2}) {
    CTile c = input();
    EXPECT_THROW(
        {
          try {
            (utils.*eval)(coefs, c);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Can't evaluate zero polynomial to Ctxt");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_THROW((utils.*eval)({}, c), std::runtime_error);
  }
  // The coefficient-first evaluator keeps the constant term.
  const auto vals = bsDecrypt(utils.polyEvalCoefFirst(coefs, input()));
  // Keeping the other two terms would give 3 * tiny at x = 2, about 9e-13 too much and far outside
  // 1e-20, so the check shows that they are dropped.
  for (const auto& v : vals)
    EXPECT_NEAR(v.real(), tiny, 1e-20);
  EXPECT_THROW(utils.polyEvalHorner({}, input()), std::invalid_argument);
}

} // namespace
} // namespace orvane
