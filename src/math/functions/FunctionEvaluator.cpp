/*
 * Evaluates polynomials with plaintext coefficients on an encrypted tile. The polyEval methods
 * compare the depth that the chosen strategy needs with the chain indexes left above the
 * bootstrapping minimum, bootstrap if automatic bootstrapping is on and the tile falls short, and
 * then dispatch to the strategy. Depth comes from a formula for the two power-based strategies and
 * from a trial run for the others. The cubic at the end works separately, with its own lookahead.
 */
#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/FunctionLevels.h"
#include "math/functions/PatersonStockmeyerHe.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

/// Measures the chain indexes one evaluation by type consumes on a fresh empty context of
/// one slot and depth 100.
int measurePolyEvalDepth(const std::vector<double>& coefs, EvalType type)
{
  // The evaluation itself is run and the chain indexes before and after are subtracted, so the
  // answer follows the implementation rather than a formula.
  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(1, 100, -1, -1));
  Encoder encoder(*empty);
  CTile x(*empty);
  encoder.encodeEncrypt(x, std::vector<double>{}, -1);
  CTile y(x);
  if (type == NUMERICAL_STABILITY) {
    const FunctionEvaluator evaluator(*empty, VERBOSITY_NONE);
    evaluator.numericalStabilityPolyEvalInPlace(y, coefs);
  } else {
    PatersonStockmeyerHe ps(*empty);
    y = ps.sp(x, coefs);
  }
  return x.getChainIndex() - y.getChainIndex();
}

} // namespace

FunctionEvaluator::FunctionEvaluator(const HeContext& he, Verbosity verbosity)
    : he(he), heOwner(he.getSharedOwner()), verbosity(verbosity)
{}

FunctionEvaluator::~FunctionEvaluator() = default;

int FunctionEvaluator::getAvailableDepth(const CTile& src) const
{
  // Negative when the tile is already below the bootstrapping minimum.
  return src.getChainIndex() - he.getMinChainIndexForBootstrapping();
}

void FunctionEvaluator::requireLevels(const CTile& src, const char* operation,
                                      const std::function<void(const FunctionEvaluator&, CTile&)>& op) const
{
  if (levelChecks)
    FunctionLevels::requireForTile(src, operation, op);
}

void FunctionEvaluator::encryptConstant(CTile& src, double value) const
{
  const Encoder encoder(he);
  // Just the chain index of src is used; its former content is replaced.
  encoder.encodeEncrypt(src, value, src.getChainIndex());
}

// ------------------------------------------------------------------ dispatch

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src, const std::vector<double>& coefs, EvalType type) const
{
  if (!he.getAutomaticBootstrapping())
    return false;
  const int a = getAvailableDepth(src);
  // The cheap tests come first because the depth may need a trial run. With 8 coefficients and 9
  // levels left the answer is false without it. A negative a also gives false.
  return a >= 0 && a <= static_cast<int>(coefs.size()) && a < getPolyEvalMulDepth(coefs, type);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src, int numCoefs, bool normalized) const
{
  if (!he.getAutomaticBootstrapping())
    return false;
  // Unlike in the overload above, a negative available depth gives true here, since the needed
  // depth is at least 0.
  return getAvailableDepth(src) < getPolyEvalMulDepth(numCoefs, normalized);
}

void FunctionEvaluator::polyEvalInPlace(CTile& src, const std::vector<double>& coefs, EvalType type) const
{
  if (levelChecks)
    FunctionLevels::requireForTile(
        src, "FunctionEvaluator.poly_eval_in_place",
        [&](const FunctionEvaluator& fe, CTile& x) { fe.polyEvalInPlace(x, coefs, type); },
        FunctionLevels::Refresh::automaticOnly);
  if (polyEvalNeedBs(src, coefs, type))
    src.bootstrap();
  switch (type) {
  case PATERSONSTOCKMAYER: {
    PatersonStockmeyerHe ps(he);
    src = ps.sp(src, coefs);
    return;
  }
  case EFFICIENT_POWERS: efficientPowersPolyEvalInPlace(src, coefs); return;
  case MIN_DEPTH: minDepthPolyEvalInPlace(src, coefs); return;
  case NUMERICAL_STABILITY: numericalStabilityPolyEvalInPlace(src, coefs); return;
  }
  // Reached just for a value outside the enumerators, as the cases above all return.
  throw std::runtime_error("Evaluation type not supported");
}

void FunctionEvaluator::polyEval(CTile& res, const CTile& src, const std::vector<double>& coefs, EvalType type) const
{
  if (type != PATERSONSTOCKMAYER) {
    res = src;
    polyEvalInPlace(res, coefs, type);
    return;
  }
  if (levelChecks)
    FunctionLevels::requireForTile(
        src, "FunctionEvaluator.poly_eval",
        [&](const FunctionEvaluator& fe, CTile& x) { fe.polyEvalInPlace(x, coefs, type); },
        FunctionLevels::Refresh::automaticOnly);
  PatersonStockmeyerHe ps(he);
  // src is const, so it is copied only when it has to be bootstrapped; sp returns its result as a
  // separate tile.
  if (polyEvalNeedBs(src, coefs, type)) {
    CTile copy(src);
    copy.bootstrap();
    res = ps.sp(copy, coefs);
  } else {
    res = ps.sp(src, coefs);
  }
}

// Neither checks levels nor bootstraps, so the caller must supply a tile with enough chain
// indexes.
CTile FunctionEvaluator::patersonStockmeyerPolyEval(const CTile& src, const std::vector<double>& coefs) const
{
  PatersonStockmeyerHe ps(he);
  return ps.sp(src, coefs);
}

void FunctionEvaluator::compositePolynomialEvaluationInPlace(CTile& src, const std::vector<std::vector<double>>& polys,
                                                             EvalType type) const
{
  // The first polynomial is the innermost: {p, q} gives q(p(x)). Bootstrapping is decided anew
  // before each step, and an empty list leaves src unchanged.
  for (const std::vector<double>& p : polys)
    polyEvalInPlace(src, p, type);
}

void FunctionEvaluator::compositePolynomialEvaluation(CTile& res, const CTile& src,
                                                      const std::vector<std::vector<double>>& polys,
                                                      EvalType type) const
{
  res = src;
  compositePolynomialEvaluationInPlace(res, polys, type);
}

// ------------------------------------------------------------------ depth

int FunctionEvaluator::getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type)
{
  if (type == EFFICIENT_POWERS || type == MIN_DEPTH) {
    const int a = polyEvalGetMaxExponent(coefs);
    if (a == 0)
      return 0;
    const int d = static_cast<int>(std::ceil(std::log2(static_cast<double>(a))));
    // A non-integer leading coefficient costs a level when the degree is a power of two: 0.5x^4
    // needs 3, while 2x^4 needs 2. For degree 5 the depth is 3 either way.
    if (type == MIN_DEPTH)
      return MathUtils::isPowerOf2(static_cast<uint64_t>(a)) && !MathUtils::isInt(coefs[a]) ? d + 1 : d;
    // Exponents above r already need the full depth d, so a non-integer coefficient there adds a
    // level. For a = 6, r is 4 and coefficients 5 and 6 decide between 3 and 4. Using a - 1 makes
    // a = 8 check 5 to 8.
    const int r = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(a - 1)));
    for (int i = r + 1; i <= a; ++i)
      if (!MathUtils::isInt(coefs[i]))
        return d + 1;
    return d;
  }
  if (type != NUMERICAL_STABILITY)
    always_assert(type == PATERSONSTOCKMAYER);
  return measurePolyEvalDepth(coefs, type);
}

int FunctionEvaluator::getPolyEvalMulDepth(int numCoefs, bool normalized)
{
  if (numCoefs < 0)
    throw std::invalid_argument("Negative number of coefficients " + std::to_string(numCoefs));
  // Normalization counts as one more coefficient: 8 coefficients need depth 3, but 8 normalized
  // ones give ceil(log2(9)) = 4.
  const int total = numCoefs + (normalized ? 1 : 0);
  if (total <= 1)
    return 0;
  return static_cast<int>(std::ceil(std::log2(static_cast<double>(total))));
}

int FunctionEvaluator::polyEvalGetMaxExponent(const std::vector<double>& coefs)
{
  // Negligible coefficients at the top are skipped, so {1, 2, 0} gives 1. An empty vector ends in
  // the exception too.
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS)
      return i;
  throw std::runtime_error("Can't evaluate a zero polynomial (all coefficients are smaller than " +
                           MathUtils::toString(POLY_EVAL_EPS, 10) +
                           ") to a CTile: the result will be a clear-text zero");
}

// ------------------------------------------------------------------ bootstrap lookahead and cubics

void FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& src, int depth)
{
  const HeContext& he = src.getHeContext();
  // Here getBootstrappable decides, not the automatic bootstrapping setting. With a minimum of 3
  // and depth 2, a tile at 4 is bootstrapped and one at 5 is not.
  if (he.getBootstrappable() && src.getChainIndex() < he.getMinChainIndexForBootstrapping() + depth)
    src.bootstrap();
}

// Uses the factoring (c3 x + c2)(x^2 + q) + e with q = c1 / c3 and e = c0 - q c2, so the square
// and the scaling sit side by side and the cubic fits in depth 2. For 2x^3 + 4x^2 + 6x + 20, q is
// 3 and e is 8; at x = 1 this gives 6 * 4 + 8 = 32.
void FunctionEvaluator::deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs)
{
  if (coefs.size() > 4)
    throw std::runtime_error("Expecting polynomial of degree 3 or lower");
  // c3 is a divisor below, so a negligible value must be refused.
  if (coefs.size() < 4 || std::abs(coefs[3]) <= epsilonMin)
    throw std::runtime_error("Expecting non negligent coefficient for monom of degree 3");
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);
  const double c0 = coefs[0], c1 = coefs[1], c2 = coefs[2], c3 = coefs[3];
  // The copy must be taken before src is scaled, because t has to become the square of the
  // original x.
  CTile t(src);
  t.square();
  src.multiplyScalar(c3);
  if (std::abs(c2) > epsilonMin)
    src.addScalar(c2);
  const double q = c1 / c3;
  if (std::abs(q) > epsilonMin)
    t.addScalar(q);
  src.multiply(t);
  // Multiplying out the factors leaves a constant q * c2, which is removed from c0 here.
  const double e = c0 - q * c2;
  if (std::abs(e) > epsilonMin)
    src.addScalar(e);
}

} // namespace orvane
