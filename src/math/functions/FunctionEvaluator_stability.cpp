#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/SimpleCTileReducer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

/// Returns |coef|^(1/exp), the scalar s of the monomial (s x)^exp.
double stableExpRoot(double coef, int exp) { return std::pow(std::abs(coef), 1.0 / exp); }

/// Returns the chain indexes the scalar product by s costs: none for 1 or an integer of
/// magnitude at least POLY_EVAL_EPS, one otherwise.
int stableScalarLevels(double s)
{
  return s == 1 || (std::abs(s) >= FunctionEvaluator::POLY_EVAL_EPS && MathUtils::isInt(s)) ? 0 : 1;
}

/// Returns the lowest chain index at which one of the monomials of degree 2 or more will
/// make its last (raw) product, for an input at chain index ci: the common chain index of
/// the deferred mode. A monomial (s x)^i makes its last product after the scalar product
/// and ceil(log2 i) - 1 levels of squarings.
int stableCommonChainIndex(const std::vector<double>& coefs, int ci)
{
  int common = ci;
  for (int i = 2; i < static_cast<int>(coefs.size()); ++i) {
    const double r = stableExpRoot(coefs[i], i);
    if (r <= FunctionEvaluator::epsilonMin)
      continue;
    const int squarings = static_cast<int>(std::ceil(std::log2(static_cast<double>(i)))) - 1;
    const double s = coefs[i] < 0 && i % 2 == 1 ? -r : r;
    common = std::min(common, ci - stableScalarLevels(s) - squarings);
  }
  return common;
}

} // namespace

bool FunctionEvaluator::multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& src, double scalar, bool raw) const
{
  if (scalar == 1)
    return true;
  if (std::abs(scalar) >= POLY_EVAL_EPS) {
    if (raw)
      src.multiplyScalarRaw(scalar);
    else
      src.multiplyScalar(scalar);
    return true;
  }
  // A tiny scalar (0 included) goes through a plaintext.
  const Encoder encoder(he);
  PTile plain(he);
  encoder.encode(plain, scalar, -1);
  const int before = src.getChainIndex();
  if (raw)
    src.multiplyPlainRaw(plain);
  else
    src.multiplyPlain(plain);
  return src.getChainIndex() != before;
}

bool FunctionEvaluator::numericallyStableComputeMonomial(CTile& res, double coef, const CTile& src, int exp,
                                                         bool finishRescaleFirst, bool finishRaw, int chainIndex) const
{
  if (exp < 1)
    throw std::invalid_argument("Exponent " + std::to_string(exp) + " is below 1");
  res = src;
  const double r = stableExpRoot(coef, exp);
  if (r < epsilonMin)
    throw std::runtime_error("" + std::to_string(r) + " smaller than epsilon: " + std::to_string(epsilonMin));
  const double s = coef < 0 && exp % 2 == 1 ? -r : r;
  if (exp == 1) {
    if (chainIndex != 0 && finishRaw)
      res.setChainIndex(chainIndex);
    return multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, s, finishRaw);
  }
  if (!multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, s, false))
    return false;
  powInPlace(res, exp, finishRescaleFirst, finishRaw, chainIndex);
  if (coef < 0 && exp % 2 == 0)
    res.negate();
  return true;
}

void FunctionEvaluator::numericalStabilityPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const
{
  if (coefs.empty())
    throw std::invalid_argument("The vector of coefficients is empty");

  // Deferred mode, unless automatic bootstrapping may fire during the evaluation.
  bool deferred = lazyRescale;
  if (he.getAutomaticBootstrapping()) {
    const int a = getAvailableDepth(src);
    if (a >= 0 && static_cast<int>(coefs.size()) >= a)
      deferred = lazyRescale && a >= getPolyEvalMulDepth(coefs, NUMERICAL_STABILITY);
  }

  // A known polynomial is evaluated from its roots.
  for (const PolyRootsSaver& saved : savedPolynomials) {
    if (saved.isEqual(coefs, SAVED_POLYNOMIAL_EPS)) {
      polyEvalByRootsInPlace(src, saved.roots, coefs.back(), -1);
      return;
    }
  }

  CTile acc(he);
  SimpleCTileReducer reducer(acc, &CTile::add);
  const int n = static_cast<int>(coefs.size()) - 1;
  const double c1 = n >= 1 ? coefs[1] : 0.0;
  // In deferred mode every monomial of degree 2 or more makes its last product raw at one
  // common chain index: the lowest at which any of them would make it.
  int commonCi = 0;
  if (deferred && he.getTraits().getUsesChainIndices())
    commonCi = std::max(0, stableCommonChainIndex(coefs, src.getChainIndex()));
  int topCi = 0;

  // Top term: the highest exponent whose term does not vanish.
  int top = n < 2 ? n : 1;
  for (int k = n; k >= 2; --k) {
    if (stableExpRoot(coefs[k], k) <= epsilonMin)
      continue;
    CTile t(he);
    if (numericallyStableComputeMonomial(t, coefs[k], src, k, lazyRescale, deferred, commonCi)) {
      if (deferred)
        topCi = t.getChainIndex();
      reducer.push(t);
      top = k;
      break;
    }
  }

  // Linear term, joined at the end.
  CTile tLin(he);
  bool linProduced = false;
  if (std::abs(c1) > epsilonMin)
    linProduced = numericallyStableComputeMonomial(tLin, c1, src, 1, false, deferred, topCi);

  for (int i = 2; i < top; ++i) {
    if (stableExpRoot(coefs[i], i) <= epsilonMin)
      continue;
    CTile t(he);
    if (numericallyStableComputeMonomial(t, coefs[i], src, i, lazyRescale, deferred, topCi))
      reducer.push(t);
  }

  // One relinearization (and, deferred, one rescale) for the sum. A linear coefficient of
  // exactly 1 leaves x itself, which joins after the rescale.
  if (reducer.getCount() > 0)
    acc.relinearize();
  if (c1 == 1) {
    if (deferred && reducer.getCount() > 0)
      acc.rescale();
    if (reducer.getCount() > 0)
      acc.add(tLin);
    else
      acc = std::move(tLin);
  } else {
    if (linProduced)
      reducer.push(tLin);
    if (deferred && reducer.getCount() > 0)
      acc.rescale();
  }

  if (acc.isEmpty()) {
    encryptConstant(src, coefs[0]);
    return;
  }
  acc.addScalar(coefs[0]);
  src = std::move(acc);
}

} // namespace orvane
