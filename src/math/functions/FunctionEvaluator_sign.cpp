// FunctionEvaluator: sigmoid, sign, comparison and absolute value by fixed polynomials.
#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/CallName.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/FunctionLevels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

const std::vector<double> FunctionEvaluator::sig3Coeffs = {0.5, 1.20096, 0, -0.81562};
const std::vector<double> FunctionEvaluator::sig7Coeffs = {0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739};
const std::vector<double> FunctionEvaluator::sig9Coeffs = {
    0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0, -58.559563142590484, 0, 34.36770115907552};

namespace {

/// The odd degree-7 sign steps in factored form -k x (x^2 - r) ((x^2 - p) x^2 + q):
/// f3 = (35x - 35x^3 + 21x^5 - 5x^7) / 16 and g3 = (4589x - 16577x^3 + 25614x^5 - 12860x^7) / 1024.
struct SignStepFactors
{
  double lead;
  double r;
  double p;
  double q;
};
constexpr SignStepFactors signStepF3 = {-0.3125, 2.525847987286031, 1.6741520127139695, 2.7713465082755633};
constexpr SignStepFactors signStepG3 = {-12.55859375, 1.1309851054301223, 0.8607722818171561, 0.3155151399266237};

/// g1(x) = (2126x - 1359x^3) / 1024 and its binary form (g1 + 1) / 2.
const std::vector<double> signStepG1 = {0, 2.076171875, 0, -1.3271484375};
const std::vector<double> signStepG1Binary = {0.5, 1.0380859375, 0, -0.66357421875};

/// x becomes the factored step (depth 3); the binary form halves the leading factor and adds 0.5.
void applySignStep(CTile& x, const SignStepFactors& c, bool binary)
{
  FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 3);
  CTile s(x);
  s.square();
  x.multiplyScalar(binary ? c.lead / 2 : c.lead);
  CTile u(s);
  u.addScalar(-c.r);
  CTile v(s);
  v.addScalar(-c.p);
  v.multiply(s);
  v.addScalar(c.q);
  x.multiply(u);
  x.multiply(v);
  if (binary)
    x.addScalar(0.5);
}

/// Returns the factored step at a plain x, as applySignStep computes it on a ciphertext.
double plainSignStep(double x, const SignStepFactors& c)
{
  const double s = x * x;
  return x * c.lead * (s - c.r) * ((s - c.p) * s + c.q);
}

/// Returns (x^2 + a) x^2 + (x^2 + b) (x^2 k) + c from e = x^2 and d = x^4 (depth 3 from x).
CTile signQuarticPair(const CTile& e, const CTile& d, double a, double b, double k, double c)
{
  CTile res(d);
  res.addScalar(a);
  res.multiply(d);
  CTile t(d);
  t.addScalar(b);
  CTile ek(e);
  ek.multiplyScalar(k);
  t.multiply(ek);
  res.add(t);
  res.addScalar(c);
  return res;
}

} // namespace

void FunctionEvaluator::validatePositiveScale(const char* operation, const char* name, double value)
{
  if (!(value > 0) || !std::isfinite(value))
    throw std::invalid_argument(CallName::of(operation) + ": " + name +
                                " must be a positive number, while the given value is " +
                                MathUtils::toString(value, 10));
}

// ------------------------------------------------------------------ sigmoid

namespace {

/// x becomes coefs at factor x, bootstrapped after the factor when the polynomial would not fit.
void sigmoidByPolynomial(const FunctionEvaluator& fe, CTile& x, const std::vector<double>& coefs, double factor)
{
  x.multiplyScalar(factor);
  if (fe.polyEvalNeedBs(x, coefs, MIN_DEPTH))
    x.bootstrap();
  fe.minDepthPolyEvalInPlace(x, coefs);
}

} // namespace

void FunctionEvaluator::sigmoid3InPlace(CTile& x) const
{
  if (levelChecks)
    FunctionLevels::requireForTile(
        x, "FunctionEvaluator.sigmoid_in_place (degree 3)",
        [](const FunctionEvaluator& fe, CTile& t) { sigmoidByPolynomial(fe, t, sig3Coeffs, sig3Factor); },
        FunctionLevels::Refresh::automaticOnly);
  sigmoidByPolynomial(*this, x, sig3Coeffs, sig3Factor);
}

void FunctionEvaluator::sigmoid7InPlace(CTile& x) const
{
  if (levelChecks)
    FunctionLevels::requireForTile(
        x, "FunctionEvaluator.sigmoid_in_place (degree 7)",
        [](const FunctionEvaluator& fe, CTile& t) { sigmoidByPolynomial(fe, t, sig7Coeffs, sig7Factor); },
        FunctionLevels::Refresh::automaticOnly);
  sigmoidByPolynomial(*this, x, sig7Coeffs, sig7Factor);
}

void FunctionEvaluator::sigmoid9InPlace(CTile& x) const
{
  if (levelChecks)
    FunctionLevels::requireForTile(
        x, "FunctionEvaluator.sigmoid_in_place (degree 9)",
        [](const FunctionEvaluator& fe, CTile& t) { sigmoidByPolynomial(fe, t, sig9Coeffs, sig9Factor); },
        FunctionLevels::Refresh::automaticOnly);
  sigmoidByPolynomial(*this, x, sig9Coeffs, sig9Factor);
}

void FunctionEvaluator::sigmoidInPlace(CTile& x, SigmoidType type) const
{
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL: sigmoid3InPlace(x); return;
  case SIGMOID_DEGREE_7_POLYNOMIAL: sigmoid7InPlace(x); return;
  case SIGMOID_DEGREE_9_POLYNOMIAL: sigmoid9InPlace(x); return;
  }
  always_assert(false);
}

void FunctionEvaluator::sigmoid(CTile& res, const CTile& src, SigmoidType type) const
{
  res = src;
  sigmoidInPlace(res, type);
}

// ------------------------------------------------------------------ sign steps

void FunctionEvaluator::signGiant(CTile& x, int index, bool binary) const
{
  if (index == 1) {
    deg3PolyEvalInPlace(x, binary ? signStepG1Binary : signStepG1);
    return;
  }
  if (index != 3)
    throw std::runtime_error(
        "Giant step functions for sign (g1, g2, ...) supported only for index 1 or 3 (i.e. g1 or g3)");
  applySignStep(x, signStepG3, binary);
}

void FunctionEvaluator::signBaby(CTile& x, int index, bool binary) const
{
  if (index != 3)
    throw std::runtime_error("baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)");
  applySignStep(x, signStepF3, binary);
}

// ------------------------------------------------------------------ sign, comparison, absolute value

namespace {

/// Checks the arguments of signInPlace.
void validateSignArguments(int gRep, int fRep, const char* scaleName, double scale)
{
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument("FunctionEvaluator.sign_in_place: given gRep and fRep are invalid.");
  FunctionEvaluator::validatePositiveScale("FunctionEvaluator.sign", scaleName, scale);
}

} // namespace

void FunctionEvaluator::requireCompareLevels(const CTile& a, const Tile& b, int gRep, int fRep, double maxDiff) const
{
  if (!levelChecks)
    return;
  // The difference lands at the lower chain index of two ciphertexts (a plaintext is re-encoded).
  const auto* other = dynamic_cast<const CTile*>(&b);
  const int ci = other != nullptr ? std::min(a.getChainIndex(), other->getChainIndex()) : a.getChainIndex();
  FunctionLevels::require(he, ci, "FunctionEvaluator.compare", [=] {
    return FunctionLevels::countTileLevels(
        [=](const FunctionEvaluator& fe, CTile& x) { fe.signInPlace(x, gRep, fRep, maxDiff, true); });
  });
}

void FunctionEvaluator::signInPlace(CTile& a, int gRep, int fRep, double maxAbsVal, bool binaryRes) const
{
  validateSignArguments(gRep, fRep, "maxAbsVal", maxAbsVal);
  requireLevels(a, "FunctionEvaluator.sign",
                [=](const FunctionEvaluator& fe, CTile& x) { fe.signInPlace(x, gRep, fRep, maxAbsVal, binaryRes); });
  const double s = 1 / maxAbsVal;
  if (s != 1)
    a.multiplyScalar(s);
  // Before each step: bootstrap when the step would reach the floor; the bootstrapped
  // ciphertext's imaginary noise is cleared, since the steps would amplify it.
  const auto refresh = [this, &a] {
    if (he.getAutomaticBootstrapping() && a.getChainIndex() < he.getMinChainIndexForBootstrapping() + 3) {
      a.bootstrap();
      a.nullifyImaginaryPart();
    }
  };
  for (int i = 0; i < gRep; ++i) {
    refresh();
    signGiant(a, 3, binaryRes && fRep == 0 && i == gRep - 1);
  }
  for (int i = 0; i < fRep; ++i) {
    refresh();
    signBaby(a, 3, binaryRes && i == fRep - 1);
  }
}

double FunctionEvaluator::signPolynomialValue(double x, int gRep, int fRep)
{
  validateSignArguments(gRep, fRep, "maxAbsVal", 1.0);
  for (int i = 0; i < gRep; ++i)
    x = plainSignStep(x, signStepG3);
  for (int i = 0; i < fRep; ++i)
    x = plainSignStep(x, signStepF3);
  return x;
}

CTile FunctionEvaluator::sign(const CTile& a, int gRep, int fRep, double maxAbsVal, bool binaryRes) const
{
  CTile res(a);
  signInPlace(res, gRep, fRep, maxAbsVal, binaryRes);
  return res;
}

CTile FunctionEvaluator::abs(const CTile& a, int gRep, int fRep, double maxAbsVal) const
{
  validateSignArguments(gRep, fRep, "maxAbsVal", maxAbsVal);
  requireLevels(a, "FunctionEvaluator.abs",
                [=](const FunctionEvaluator& fe, CTile& x) { x = fe.abs(x, gRep, fRep, maxAbsVal); });
  CTile res(a);
  signInPlace(res, gRep, fRep, maxAbsVal, false);
  res.multiply(a);
  return res;
}

CTile FunctionEvaluator::compare(const CTile& a, const Tile& b, int gRep, int fRep, double maxPossibleAbsOfDiff) const
{
  validateSignArguments(gRep, fRep, "maxPossibleAbsOfDiff", maxPossibleAbsOfDiff);
  requireCompareLevels(a, b, gRep, fRep, maxPossibleAbsOfDiff);
  CTile res(a);
  res.subTile(b);
  signInPlace(res, gRep, fRep, maxPossibleAbsOfDiff, true);
  return res;
}

void FunctionEvaluator::compareInPlace(CTile& a, const Tile& b, int gRep, int fRep, double maxPossibleAbsOfDiff) const
{
  validateSignArguments(gRep, fRep, "maxPossibleAbsOfDiff", maxPossibleAbsOfDiff);
  requireCompareLevels(a, b, gRep, fRep, maxPossibleAbsOfDiff);
  a.subTile(b);
  signInPlace(a, gRep, fRep, maxPossibleAbsOfDiff, true);
}

// ------------------------------------------------------------------ depth-12 sign

CTile FunctionEvaluator::compositeRemezDepth12Sign(const CTile& x, double maxAbsVal, bool halfRes) const
{
  CTile res(x);
  compositeRemezDepth12SignInPlace(res, maxAbsVal, halfRes);
  return res;
}

void FunctionEvaluator::compositeRemezDepth12SignInPlace(CTile& x, double maxAbsVal, bool halfRes) const
{
  validatePositiveScale("FunctionEvaluator.composite_remez_depth12_sign_in_place", "maxAbsVal", maxAbsVal);
  requireLevels(
      x, "FunctionEvaluator.composite_remez_depth12_sign_in_place",
      [=](const FunctionEvaluator& fe, CTile& t) { fe.compositeRemezDepth12SignInPlace(t, maxAbsVal, halfRes); });
  const TimerSection section("FunctionEvaluator::compositeRemezDepth12SignInPlace");
  const double s = 1 / maxAbsVal;
  if (s != 1)
    x.multiplyScalar(s);
  compositeRemezDepth12Poly1(x);
  compositeRemezDepth12Poly2(x);
  compositeRemezDepth12Poly3(x, halfRes);
}

void FunctionEvaluator::compositeRemezDepth12Poly1(CTile& x)
{
  bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 3);
  CTile s(x);
  s.square();
  CTile t(s);
  t.addScalar(-0.81359646924872);
  t.multiply(s);
  t.addScalar(0.1671002894451792);
  s.addScalar(-1.001733934208482);
  x.multiplyScalar(-69.0142908232934);
  x.multiply(s);
  x.multiply(t);
}

void FunctionEvaluator::compositeRemezDepth12Poly2(CTile& x)
{
  bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 4);
  CTile b(x);
  b.square();
  CTile a(b);
  a.square();
  // t = b k + a + c, a monic quadratic in x^2.
  const auto quadratic = [&](double k, double c) {
    CTile t(b);
    t.multiplyScalar(k);
    t.add(a);
    t.addScalar(c);
    return t;
  };
  CTile t4 = quadratic(-6.4381750271689, 10.406028342626783);
  const CTile t3 = quadratic(-3.47207737258835, 3.091802281317467);
  const CTile t2 = quadratic(-0.76712865592315, 0.174711594942524);
  b.addScalar(-3.8532403201229966);
  x.multiplyScalar(-0.445613365723361);
  x.multiply(b);
  x.multiply(t2);
  t4.multiply(t3);
  x.multiply(t4);
}

void FunctionEvaluator::compositeRemezDepth12Poly3(CTile& x, bool halfRes)
{
  bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 5);
  CTile e(x);
  e.square();
  CTile d(e);
  d.square();
  CTile c = signQuarticPair(e, d, 36.4861437325013, 6.258944948035531, -9.796892953070389, 39.35615139861883);
  const CTile t3 = signQuarticPair(e, d, 11.22399988819429, 2.230094843225788, -5.19814652056648, 5.24849575098608);
  const CTile t2 =
      signQuarticPair(e, d, 0.677433236415669, 0.12732207930330736, -0.865259918121674, 0.0480959247884507);
  e.addScalar(-2.8141339555685962);
  x.multiplyScalar(halfRes ? -0.0940509182789395 : -0.188101836557879);
  x.multiply(e);
  x.multiply(t2);
  c.multiply(t3);
  x.multiply(c);
}

// ------------------------------------------------------------------ coefficient scaling

void FunctionEvaluator::scalePolyInput(std::vector<double>& coefs, double s) const
{
  double power = 1;
  for (double& c : coefs) {
    c *= power;
    power *= s;
  }
}

void FunctionEvaluator::scalePolyRes(std::vector<double>& coefs, double s) const
{
  for (double& c : coefs)
    c *= s;
}

} // namespace orvane
