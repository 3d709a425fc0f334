/*
 * Checks the polynomial approximations of sign, comparison, absolute value and sigmoid that
 * FunctionEvaluator runs on encrypted tiles. Values are compared on a mockup context with plain
 * polynomials built from f3, g3 and g1, or with the exact function within an error bound. An empty
 * context serves for depth and operation counts, where the values do not matter. Further tests
 * follow the chain index through automatic bootstrapping, and a last one repeats sign and
 * comparison on SEAL CKKS with room for noise.
 */
#include "FunctionsTestUtils.h"
#include "hebase/PTile.h"
#include "math/functions/FunctionEvaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::sign_approx_test {
namespace {

using test::fnDecrypt;
using test::fnDecryptComplex;
using test::fnEmpty;
using test::fnEncrypt;
using test::fnInputs;
using test::fnMaxError;
using test::fnMockup;
using test::fnReq;
using test::fnSeal;
using test::fnSymmetricInputs;

// Plain references, written from the monomial forms (independent of the factored forms).
double f3(double x) { return (35 * x - 35 * std::pow(x, 3) + 21 * std::pow(x, 5) - 5 * std::pow(x, 7)) / 16; }
// The slope at 0 is 4589 / 1024, about 4.5, so each application drives small inputs away from 0
// faster than f3 does with its slope of 35 / 16. It does not keep 1 fixed, however: g3(1) = 766 /
// 1024, which is why f3 steps follow to bring the result close to 1 or -1.
double g3(double x)
{
  return (4589 * x - 16577 * std::pow(x, 3) + 25614 * std::pow(x, 5) - 12860 * std::pow(x, 7)) / 1024;
}
// The cheaper cubic relative of g3, two levels deep instead of three.
double g1(double x) { return (2126 * x - 1359 * std::pow(x, 3)) / 1024; }
double logistic(double x) { return 1 / (1 + std::exp(-x)); }
// Gives 0 at 0, in line with the odd polynomials, which vanish there too.
double signOf(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

/// Returns f3 applied fRep times after g3 applied gRep times.
double composedSign(double x, int gRep, int fRep)
{
  // The g3 steps come first because the two polynomials do not commute. For x = 1 with one step of
  // each, g3 gives 0.748 and f3 then lifts it to about 0.987; in the other order the result would
  // stay at 0.748.
  for (int i = 0; i < gRep; ++i)
    x = g3(x);
  for (int i = 0; i < fRep; ++i)
    x = f3(x);
  return x;
}

using TileOp = std::function<void(const FunctionEvaluator&, CTile&)>;

// ------------------------------------------------------------------ accuracy

TEST(SignApproxTest, PlainValueIsTheComposition)
{
  // The plain value of the ciphertext composition, against the monomial forms.
  const struct
  {
    int gRep, fRep;
  } reps[] = {{3, 1}, {1, 0}, {0, 1}, {2, 2}, {5, 2}};
  for (const auto& r : reps)
    for (double x : {-1.0, -0.3, -0.009, 0.0, 0.0001, 0.009, 0.05, 0.5, 1.0}) {
      SCOPED_TRACE(std::to_string(r.gRep) + "," + std::to_string(r.fRep) + " at " + std::to_string(x));
      EXPECT_NEAR(FunctionEvaluator::signPolynomialValue(x, r.gRep, r.fRep), composedSign(x, r.gRep, r.fRep), 1e-12);
    }
  // A negative count is refused even when the other is positive, and so is a composition without
  // any step.
  for (const auto& [g, f] : {std::pair{0, 0}, std::pair{-1, 2}, std::pair{2, -1}})
    EXPECT_THROW(FunctionEvaluator::signPolynomialValue(0.5, g, f), std::invalid_argument);
}

TEST(SignApproxTest, AccuracyOnItsRangeOnMockup)
{
  // Each row: the approximation on a grid of its range (both signs for the odd ones) stays
  // within its largest plain error times 1.01.
  struct Row
  {
    std::string name;
    TileOp op;
    double lo;
    double hi;
    bool symmetric;
    std::function<double(double)> ref;
    // The largest error of the plain polynomial on the range, against ref.
    double bound;
  };
  const auto sign = [](int g, int f, double m) {
    // Captures by value, since the returned function outlives the parameters of this call.
    return [=](const FunctionEvaluator& fe, CTile& x) { fe.signInPlace(x, g, f, m, false); };
  };
  const auto d12 = [](const FunctionEvaluator& fe, CTile& x) { fe.compositeRemezDepth12SignInPlace(x, 1, false); };
  // The sign rows show how the error depends on the gap around 0: on [0.01, 1], two g3 steps leave
  // 0.229 and a third brings it down to 1.08e-7. Scaled rows reuse the bound of the range they map
  // to: [0.2, 4] divided by 4 is [0.05, 1], and [0.02, 4] becomes [0.005, 1]. The half sign has
  // half the error of the full one.
  const Row rows[] = {
      {"sigmoid3", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoidInPlace(x, SIGMOID_DEGREE_3_POLYNOMIAL); }, -7,
       7, false, logistic, 0.0984},
      {"sigmoid7", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoidInPlace(x, SIGMOID_DEGREE_7_POLYNOMIAL); },
       -7.7, 7.7, false, logistic, 0.0224},
      {"sigmoid9", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoidInPlace(x, SIGMOID_DEGREE_9_POLYNOMIAL); },
       -7.8, 7.8, false, logistic, 0.0106},
      {"sign g3^2 f3^2 on [0.05, 1]", sign(2, 2, 1), 0.05, 1, true, signOf, 1.08e-7},
      {"sign g3^2 f3^2 on [0.01, 1]", sign(2, 2, 1), 0.01, 1, true, signOf, 0.229},
      {"sign g3^3 f3^2 on [0.01, 1]", sign(3, 2, 1), 0.01, 1, true, signOf, 1.08e-7},
      {"sign g3^4 f3^2 on [0.001, 1]", sign(4, 2, 1), 0.001, 1, true, signOf, 0.0152},
      {"sign g3^6 f3^2 on [0.001, 1]", sign(6, 2, 1), 0.001, 1, true, signOf, 6.74e-8},
      {"sign g3^2 f3^2 on [0.2, 4] scaled by 4", sign(2, 2, 4), 0.2, 4, true, signOf, 1.08e-7},
      {"depth-12 sign on [0.005, 1]", d12, 0.005, 1, true, signOf, 2.62e-4},
      {"depth-12 sign on [0.002, 1]", d12, 0.002, 1, true, signOf, 0.126},
      {"depth-12 half sign on [0.005, 1]",
       [](const FunctionEvaluator& fe, CTile& x) { fe.compositeRemezDepth12SignInPlace(x, 1, true); }, 0.005, 1, true,
       [](double x) { return signOf(x) / 2; }, 1.31e-4},
      {"depth-12 sign on [0.02, 4] scaled by 4",
       [](const FunctionEvaluator& fe, CTile& x) { fe.compositeRemezDepth12SignInPlace(x, 4, false); }, 0.02, 4, true,
       signOf, 2.62e-4},
  };
  // The longest composition, six g3 and two f3 steps of 3 levels each, uses 24 of these 32 levels.
  auto he = fnMockup(fnReq(128, 32));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  for (const Row& r : rows) {
    // The sign ranges exclude the surroundings of 0, where a continuous polynomial cannot follow
    // the jump.
    const std::vector<double> xs = r.symmetric ? fnSymmetricInputs(64, r.lo, r.hi) : fnInputs(128, r.lo, r.hi);
    CTile x = fnEncrypt(*he, xs);
    r.op(fe, x);
    EXPECT_LE(fnMaxError(xs, fnDecrypt(x), r.ref), r.bound * 1.01) << r.name;
  }
}

TEST(SignApproxTest, StepsRunInTheWrittenOrder)
{
  // f3 after g3 (f(...f(g(...g(x))))), the binary form only on the very last step.
  struct Row
  {
    int gRep;
    int fRep;
    bool binary;
  };
  // With no f3 step at all, as in (2, 0), the binary form has to fall on the last g3 step instead.
  const Row rows[] = {{1, 0, false}, {0, 2, false}, {2, 1, false}, {1, 2, true}, {2, 0, true}, {0, 1, true}};
  auto he = fnMockup(fnReq(64, 20));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(64, -1, 1);
  for (const Row& r : rows) {
    CTile x = fnEncrypt(*he, xs);
    const CTile res = fe.sign(x, r.gRep, r.fRep, 1, r.binary);
    // The binary form maps -1, 0 and 1 to 0, 0.5 and 1. Applied to an earlier step it would feed
    // shifted values into the next polynomial, and the result would miss this reference.
    const auto ref = [&](double v) {
      const double s = composedSign(v, r.gRep, r.fRep);
      return r.binary ? (s + 1) / 2 : s;
    };
    EXPECT_LE(fnMaxError(xs, fnDecrypt(res), ref), 1e-12) << r.gRep << " " << r.fRep << " " << r.binary;
    // The out-of-place form must leave x untouched; exact equality with a fresh encryption works
    // because the mockup adds no noise here.
    EXPECT_EQ(fnDecrypt(x), fnDecrypt(fnEncrypt(*he, xs))) << "sign changed its source";
  }
}

TEST(SignApproxTest, SingleStepsAndKnownValues)
{
  auto he = fnMockup(fnReq(8, 10));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = {1, -1, 0.5, -0.25, 0, 0.9, -0.7, 0.1};
  struct Row
  {
    // Selects the polynomial within its family: 3 stands for f3 or g3 depending on giant, and 1
    // for g1.
    int index;
    bool giant;
    bool binary;
    std::function<double(double)> ref;
  };
  const Row rows[] = {
      {3, false, false, f3}, {3, false, true, [](double v) { return (f3(v) + 1) / 2; }},
      {3, true, false, g3},  {3, true, true, [](double v) { return (g3(v) + 1) / 2; }},
      {1, true, false, g1},  {1, true, true, [](double v) { return (g1(v) + 1) / 2; }},
  };
  for (const Row& r : rows) {
    CTile x = fnEncrypt(*he, xs);
    if (r.giant)
      fe.signGiant(x, r.index, r.binary);
    else
      fe.signBaby(x, r.index, r.binary);
    EXPECT_LE(fnMaxError(xs, fnDecrypt(x), r.ref), 1e-13) << r.index << r.giant << r.binary;
  }
  CTile x = fnEncrypt(*he, xs);
  // f3 keeps 1 and -1 fixed, as (35 - 35 + 21 - 5) / 16 = 1, so repeated f3 steps do not drift
  // away from a finished sign.
  fe.signBaby(x, 3, false);
  EXPECT_NEAR(fnDecrypt(x)[0], 1, 1e-14);
  EXPECT_NEAR(fnDecrypt(x)[1], -1, 1e-14);
  CTile y = fnEncrypt(*he, xs);
  // g3 does not: at 1 it gives (4589 - 16577 + 25614 - 12860) / 1024 = 766 / 1024.
  fe.signGiant(y, 3, false);
  EXPECT_NEAR(fnDecrypt(y)[0], 0.748046875, 1e-14);
}

TEST(SignApproxTest, SigmoidIsOneHalfAtZero)
{
  auto he = fnMockup(fnReq(8, 8));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  for (SigmoidType type : {SIGMOID_DEGREE_3_POLYNOMIAL, SIGMOID_DEGREE_7_POLYNOMIAL, SIGMOID_DEGREE_9_POLYNOMIAL}) {
    // At 0 all powers of x vanish and only the constant term is left, so a wrong constant shows up
    // here without any approximation error.
    const CTile x = fnEncrypt(*he, std::vector<double>(8, 0));
    CTile res(*he);
    fe.sigmoid(res, x, type);
    for (double v : fnDecrypt(res))
      EXPECT_NEAR(v, 0.5, 1e-15) << type;
  }
}

TEST(SignApproxTest, CompareAndAbsOnMockup)
{
  auto he = fnMockup(fnReq(16, 20));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  // The differences a - b reach 3 in magnitude, so the scale of 4 keeps them inside [-1, 1], where
  // the sign polynomials hold. Indices 1 and 3 are ties, and the closest other pair, 1.5 against
  // 1.6, is only 0.025 apart after scaling.
  const std::vector<double> av = {3, -1, 0.5, 2, -2, 0, 1.5, -0.3};
  const std::vector<double> bv = {1, -1, 2, 2, 1, -1.5, 1.6, 0.3};
  const CTile a = fnEncrypt(*he, av);
  const CTile b = fnEncrypt(*he, bv);
  PTile bp(*he);
  Encoder(*he).encode(bp, bv);
  // The binary sign of (a - b) / 4 after g3^3 f3^2; ties give exactly 0.5.
  const auto ref = [&](std::size_t i) { return (composedSign((av[i] - bv[i]) / 4, 3, 2) + 1) / 2; };
  const CTile byCipher = fe.compare(a, b, 3, 2, 4);
  const CTile byPlain = fe.compare(a, bp, 3, 2, 4);
  // Works on a copy because the in-place form overwrites its first operand, and a is still needed
  // below.
  CTile inPlace(a);
  fe.compareInPlace(inPlace, b, 3, 2, 4);
  // The cast gives all three pointers the same type, without which the braced list has no
  // deducible element type.
  for (const CTile* res : {&byCipher, &byPlain, static_cast<const CTile*>(&inPlace)}) {
    const std::vector<double> got = fnDecrypt(*res);
    for (std::size_t i = 0; i < av.size(); ++i) {
      EXPECT_NEAR(got[i], ref(i), 1e-12) << i;
      // The looser tolerance is for the distance between the polynomial and the true 0 or 1; the
      // check before it already ties the result to the polynomial itself.
      EXPECT_NEAR(got[i], av[i] > bv[i] ? 1 : (av[i] < bv[i] ? 0 : 0.5), 2e-3) << i;
    }
  }
  EXPECT_EQ(fnDecrypt(a), fnDecrypt(fnEncrypt(*he, av)));

  // The absolute value is the sign of a / 4 times the unscaled a: for -2 the sign is close to -1
  // and the product close to 2. Expected values use the same composition, not the exact absolute
  // value, hence the tight tolerance.
  const CTile absA = fe.abs(a, 3, 2, 4);
  const std::vector<double> got = fnDecrypt(absA);
  for (std::size_t i = 0; i < av.size(); ++i)
    EXPECT_NEAR(got[i], composedSign(av[i] / 4, 3, 2) * av[i], 1e-12) << i;
}

TEST(SignApproxTest, ScalePolynomials)
{
  auto he = fnMockup(fnReq(8, 4));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  std::vector<double> c = {1, 1, 1};
  // Multiplies coefficient i by 2^i, which turns p(x) into p(2x); the constant term stays.
  fe.scalePolyInput(c, 2);
  EXPECT_EQ(c, (std::vector<double>{1, 2, 4}));
  c = {1, 1, 1};
  // Multiplies every coefficient by the same factor, which turns p(x) into 2p(x).
  fe.scalePolyRes(c, 2);
  EXPECT_EQ(c, (std::vector<double>{2, 2, 2}));
  // An empty polynomial is accepted and stays empty.
  std::vector<double> empty;
  fe.scalePolyInput(empty, 3);
  fe.scalePolyRes(empty, 3);
  EXPECT_TRUE(empty.empty());
}

// ------------------------------------------------------------------ depth and counts

TEST(SignApproxTest, DepthOnEmptyContext)
{
  struct Row
  {
    std::string name;
    TileOp op;
    // Chain indices consumed from the top of the chain to the result.
    int depth;
  };
  const auto sign = [](int g, int f, double m, bool binary) {
    return [=](const FunctionEvaluator& fe, CTile& x) { fe.signInPlace(x, g, f, m, binary); };
  };
  // A sign costs 3 levels per step, plus one for a scale factor that is not an integer: four steps
  // take 12, and 13 with a factor of 1/4, while 1/0.5 = 2 is free. The absolute value adds one
  // more for the product with its input, so (1, 1) scaled by 1/3 takes 6 + 1 + 1 = 8. The three
  // depth-12 steps add up as 3 + 4 + 5.
  const Row rows[] = {
      {"g3", [](const FunctionEvaluator& fe, CTile& x) { fe.signGiant(x, 3, false); }, 3},
      {"g3 binary", [](const FunctionEvaluator& fe, CTile& x) { fe.signGiant(x, 3, true); }, 3},
      {"g1", [](const FunctionEvaluator& fe, CTile& x) { fe.signGiant(x, 1, false); }, 2},
      {"g1 binary", [](const FunctionEvaluator& fe, CTile& x) { fe.signGiant(x, 1, true); }, 2},
      {"f3", [](const FunctionEvaluator& fe, CTile& x) { fe.signBaby(x, 3, true); }, 3},
      {"sign (1, 0)", sign(1, 0, 1, false), 3},
      {"sign (2, 2)", sign(2, 2, 1, true), 12},
      {"sign (2, 2) scaled by 1/0.5 (an integer)", sign(2, 2, 0.5, false), 12},
      {"sign (2, 2) scaled by 1/4", sign(2, 2, 4, false), 13},
      {"compare (2, 2), scale 1", [](const FunctionEvaluator& fe, CTile& x) { x = fe.compare(x, CTile(x), 2, 2, 1); },
       12},
      {"compare (3, 2), scale 1/8",
       [](const FunctionEvaluator& fe, CTile& x) { fe.compareInPlace(x, CTile(x), 3, 2, 8); }, 16},
      {"abs (1, 1), scale 1/3", [](const FunctionEvaluator& fe, CTile& x) { x = fe.abs(x, 1, 1, 3); }, 8},
      {"sigmoid3", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoid3InPlace(x); }, 3},
      {"sigmoid7", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoid7InPlace(x); }, 4},
      {"sigmoid9", [](const FunctionEvaluator& fe, CTile& x) { fe.sigmoid9InPlace(x); }, 5},
      {"depth-12 sign", [](const FunctionEvaluator& fe, CTile& x) { fe.compositeRemezDepth12SignInPlace(x, 1, false); },
       12},
      {"depth-12 sign scaled by 1/3",
       [](const FunctionEvaluator& fe, CTile& x) { x = fe.compositeRemezDepth12Sign(x, 3, true); }, 13},
      {"depth-12 step 1", [](const FunctionEvaluator&, CTile& x) { FunctionEvaluator::compositeRemezDepth12Poly1(x); },
       3},
      {"depth-12 step 2", [](const FunctionEvaluator&, CTile& x) { FunctionEvaluator::compositeRemezDepth12Poly2(x); },
       4},
      {"depth-12 step 3",
       [](const FunctionEvaluator&, CTile& x) { FunctionEvaluator::compositeRemezDepth12Poly3(x, false); }, 5},
  };
  auto he = fnEmpty(fnReq(8, 30));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  for (const Row& r : rows) {
    CTile x = fnEncrypt(*he, {});
    r.op(fe, x);
    // Measured against the top index, so it relies on the input having been encrypted there.
    EXPECT_EQ(he->getTopChainIndex() - x.getChainIndex(), r.depth) << r.name;
  }
}

TEST(SignApproxTest, UnitScaleCostsNoOperation)
{
  // With maxAbsVal 1 the sign runs exactly the operations of its steps.
  const auto countOps = [](const std::function<void(const FunctionEvaluator&, CTile&)>& op) {
    // Each call gets its own context, so the counts of one run cannot leak into the other, and
    // tracking starts only after the encryption.
    auto he = fnEmpty(fnReq(8, 20));
    const FunctionEvaluator fe(*he, VERBOSITY_NONE);
    CTile x = fnEncrypt(*he, {});
    he->startOperationCountTrack();
    op(fe, x);
    // Collects every operation type, so that even a stray product by 1 would make the two runs
    // differ.
    std::vector<int64_t> counts;
    for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t)
      counts.push_back(he->getRunStats()->getOperationCount(static_cast<RunStats::OperationType>(t)));
    return counts;
  };
  const std::vector<int64_t> bySign =
      countOps([](const FunctionEvaluator& fe, CTile& x) { fe.signInPlace(x, 1, 1, 1, false); });
  const std::vector<int64_t> bySteps = countOps([](const FunctionEvaluator& fe, CTile& x) {
    fe.signGiant(x, 3, false);
    fe.signBaby(x, 3, false);
  });
  EXPECT_EQ(bySign, bySteps);
}

// ------------------------------------------------------------------ bootstrapping

TEST(SignApproxTest, SignBootstrapsWhenDueAndClearsTheImaginaryPart)
{
  // Floor 2, bootstrapping lands at 12: from 5 the first g3 runs (5 -> 2), the second
  // needs a bootstrap (2 -> 12), the nullification (-> 11, a product by 0.5), then g3 (-> 8).
  auto he = fnMockup(test::fnBootstrapReq(8, 14, 12, 2, true));
  he->startOperationCountTrack();
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnInputs(8, -0.9, 0.9);
  // The imaginary part of 0.01 stands in for the error to be cleared; without it the final check
  // would pass even if the nullification never ran.
  std::vector<std::complex<double>> vals;
  for (double v : xs)
    vals.emplace_back(v, 0.01);
  Encoder enc(*he);
  CTile x(*he);
  enc.encodeEncrypt(x, vals, 5);
  fe.signInPlace(x, 2, 0, 1, false);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 1);
  // 12 after the bootstrap, minus 1 for the nullification and 3 for the second g3.
  EXPECT_EQ(x.getChainIndex(), 8);
  // Exactly zero is expected, not merely small.
  for (const std::complex<double>& v : fnDecryptComplex(x))
    EXPECT_EQ(v.imag(), 0);

  // Without automatic bootstrapping the sign never bootstraps by itself.
  auto manual = fnMockup(test::fnBootstrapReq(8, 14, 12, 2, false));
  manual->startOperationCountTrack();
  const FunctionEvaluator fm(*manual, VERBOSITY_NONE);
  // Starting at 8 leaves just enough room: two g3 steps of 3 levels each end on the floor of 2.
  CTile y = fnEncrypt(*manual, xs, 8);
  fm.signInPlace(y, 2, 0, 1, false);
  EXPECT_EQ(manual->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);
  EXPECT_EQ(y.getChainIndex(), 2);
}

TEST(SignApproxTest, SigmoidBootstrapsOnlyInAutomaticModeAboveTheFloor)
{
  struct Row
  {
    bool automatic;
    int chainIndex;
    int bootstraps;
  };
  // Floor 5. From 7 the factor leaves 1 level above the floor for a depth-2 cubic: bootstrap.
  // From 4 (below the floor) or without automatic mode: none.
  const Row rows[] = {{true, 7, 1}, {true, 9, 0}, {true, 4, 0}, {false, 7, 0}};
  for (const Row& r : rows) {
    auto he = fnMockup(test::fnBootstrapReq(8, 14, 12, 5, r.automatic));
    he->startOperationCountTrack();
    const FunctionEvaluator fe(*he, VERBOSITY_NONE);
    const std::vector<double> xs = fnInputs(8, -7, 7);
    // From 9, the factor leaves 8, which is 3 above the floor and enough for the cubic, so no
    // bootstrap is due. From 7 without automatic mode, the evaluation simply runs on to 4, below
    // the floor.
    CTile x = fnEncrypt(*he, xs, r.chainIndex);
    fe.sigmoid3InPlace(x);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), r.bootstraps)
        << r.automatic << " " << r.chainIndex;
    // The bound is the one of the plain degree 3 accuracy row, so a bootstrap must not cost
    // noticeable precision.
    EXPECT_LE(fnMaxError(xs, fnDecrypt(x), logistic), 0.0984 * 1.01);
  }
}

// ------------------------------------------------------------------ SEAL CKKS

TEST(SignApproxTest, SignAndCompareOnSealCkks)
{
  auto he = fnSeal(13);
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> xs = fnSymmetricInputs(8, 0.05, 1);
  const CTile x = fnEncrypt(*he, xs);
  // The tolerance adds the polynomial error on [0.05, 1], 1.08e-7, to an allowance of 1e-4 for the
  // noise of real encryption, which dominates.
  EXPECT_LE(fnMaxError(xs, fnDecrypt(fe.sign(x, 2, 2, 1, false)), signOf), 1.08e-7 + 1e-4);
  const auto binaryRef = [](double v) { return v > 0 ? 1.0 : 0.0; };
  EXPECT_LE(fnMaxError(xs, fnDecrypt(fe.sign(x, 2, 2, 1, true)), binaryRef), 1.08e-7 + 1e-4);

  // Differences of at least 0.1 out of 2 (0.05 after scaling), and ties.
  const std::vector<double> av = {0.5, -0.5, 1, -1, 0.3, 0.3, -0.7, 0.95, 0.2, 0, 0.6, -0.6, 0.9, 0.1, -0.2, 0};
  const std::vector<double> bv = {-0.5, 0.5, 0.9, -0.9, 0.3, 0.2, -0.6, -0.95, 0.2, 0, -0.6, 0.6, 0.8, 0.1, 0.2, 0.1};
  const CTile a = fnEncrypt(*he, av);
  const CTile b = fnEncrypt(*he, bv);
  // Dividing by 2 brings the largest difference, 0.95 + 0.95 = 1.9, to 0.95, and so keeps all
  // inputs of the sign within [-1, 1].
  const std::vector<double> got = fnDecrypt(fe.compare(a, b, 2, 2, 2));
  for (std::size_t i = 0; i < av.size(); ++i)
    EXPECT_NEAR(got[i], av[i] > bv[i] ? 1 : (av[i] < bv[i] ? 0 : 0.5), 1.08e-7 + 1e-4) << i;
}

} // namespace
} // namespace orvane::sign_approx_test
