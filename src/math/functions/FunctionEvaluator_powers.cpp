#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvane {

// ------------------------------------------------------------------ EFFICIENT_POWERS

void FunctionEvaluator::polyEvalPowerDeps(int exp, std::vector<int>& deps)
{
  int e = exp;
  do {
    deps[e] = 1;
    if (e <= 1)
      return;
    const int h = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(e)) / 2);
    if (deps[h] == 0)
      polyEvalPowerDeps(h, deps);
    e -= h;
  } while (deps[e] == 0);
}

void FunctionEvaluator::efficientPowersPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const
{
  const int a = polyEvalGetMaxExponent(coefs);
  if (a == 0) {
    encryptConstant(src, coefs[0]);
    return;
  }
  std::vector<int> deps(a + 1, 0);
  for (int i = 1; i <= a; ++i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS && deps[i] == 0)
      polyEvalPowerDeps(i, deps);

  // x^j = x^c x^(j-c), c the largest power of two below j: every power of two below a
  // needed exponent is itself needed, so c advances only at needed j.
  std::vector<std::optional<CTile>> powers(a + 1);
  powers[1].emplace(src);
  int c = 1;
  for (int j = 2; j <= a; ++j) {
    if (deps[j] == 0)
      continue;
    powers[j].emplace(*powers[c]);
    powers[j]->multiply(*powers[j - c]);
    if (MathUtils::isPowerOf2(static_cast<uint64_t>(j)))
      c *= 2;
  }

  CTile result(*powers[a]);
  if (coefs[a] != 1)
    result.multiplyScalar(coefs[a]);
  if (std::abs(coefs[0]) > POLY_EVAL_EPS)
    result.addScalar(coefs[0]);
  for (int i = 1; i < a; ++i) {
    if (std::abs(coefs[i]) <= POLY_EVAL_EPS)
      continue;
    if (coefs[i] != 1)
      powers[i]->multiplyScalar(coefs[i]);
    result.add(*powers[i]);
  }
  src = std::move(result);
}

// ------------------------------------------------------------------ MIN_DEPTH

CTile FunctionEvaluator::computeMonomial(int exp, std::vector<CTile>& powersStore, double coef) const
{
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  if (exp == 1) {
    always_assert(!powersStore[1].isEmpty());
    CTile res(powersStore[1]);
    if (coef != 1)
      res.multiplyScalar(coef);
    return res;
  }
  if (coef == 1 && !powersStore[exp].isEmpty())
    return powersStore[exp];
  const int h = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(exp - 1)));
  const int d = exp - h;
  if (d == h) {
    if (powersStore[exp].isEmpty()) {
      CTile square = computeMonomial(exp / 2, powersStore, 1);
      square.square();
      powersStore[exp] = std::move(square);
    }
    CTile res(powersStore[exp]);
    if (coef != 1)
      res.multiplyScalar(coef);
    return res;
  }
  CTile res = computeMonomial(h, powersStore, 1);
  CTile t2(he);
  if (d > h / 2) {
    // x^d is as deep as x^h: the coefficient goes further down.
    t2 = computeMonomial(d, powersStore, coef);
  } else {
    // x^d is shallower: the coefficient costs no extra depth on it.
    t2 = computeMonomial(d, powersStore, 1);
    if (coef != 1)
      t2.multiplyScalar(coef);
  }
  res.multiply(t2);
  if (coef == 1)
    powersStore[exp] = res;
  return res;
}

void FunctionEvaluator::minDepthPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const
{
  const int a = polyEvalGetMaxExponent(coefs);
  if (a == 0) {
    encryptConstant(src, coefs[0]);
    return;
  }
  std::vector<CTile> powersStore(a + 1, CTile(he));
  powersStore[1] = src;
  CTile result = computeMonomial(a, powersStore, coefs[a]);
  if (std::abs(coefs[0]) > POLY_EVAL_EPS)
    result.addScalar(coefs[0]);
  for (int i = 1; i < a; ++i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS)
      result.add(computeMonomial(i, powersStore, coefs[i]));
  src = std::move(result);
}

// ------------------------------------------------------------------ encrypted coefficients

CTile FunctionEvaluator::computeMonomial(int exp, std::vector<CTile>& powersStore, const CTile& coef) const
{
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  if (exp == 1)
    always_assert(!powersStore[1].isEmpty());
  if (exp == 1 || !powersStore[exp].isEmpty()) {
    CTile res(powersStore[exp]);
    res.multiply(coef);
    return res;
  }
  const int h = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(exp - 1)));
  const int d = exp - h;
  if (d == h) {
    CTile square = computeMonomial(h, powersStore, 1.0);
    square.square();
    powersStore[exp] = square;
    square.multiply(coef);
    return square;
  }
  CTile res = computeMonomial(h, powersStore, 1.0);
  if (d > h / 2) {
    res.multiply(computeMonomial(d, powersStore, coef));
  } else {
    CTile t2 = computeMonomial(d, powersStore, 1.0);
    t2.multiply(coef);
    res.multiply(t2);
  }
  return res;
}

void FunctionEvaluator::polyEvalInPlace(CTile& src, const std::vector<CTile>& coefs, bool normalized,
                                        bool ignoreFreeCoef) const
{
  const int n = static_cast<int>(coefs.size());
  if (n == 0)
    throw std::invalid_argument("The vector of encrypted coefficients is empty");
  if (polyEvalNeedBs(src, n, normalized))
    src.bootstrap();
  if (n == 1) {
    always_assert(!ignoreFreeCoef);
    // The constant c0, or x + c0 for a normalized polynomial.
    if (normalized)
      src.add(coefs[0]);
    else
      src = coefs[0];
    return;
  }
  std::vector<CTile> powersStore(n + 2, CTile(he));
  powersStore[1] = src;
  int next;
  CTile result(he);
  if (normalized) {
    result = computeMonomial(n, powersStore, 1.0);
    next = n - 1;
  } else {
    result = computeMonomial(n - 1, powersStore, coefs[n - 1]);
    next = n - 2;
  }
  if (!ignoreFreeCoef)
    result.add(coefs[0]);
  for (int i = next; i >= 1; --i)
    result.add(computeMonomial(i, powersStore, coefs[i]));
  src = std::move(result);
}

// ------------------------------------------------------------------ powers

void FunctionEvaluator::powInPlace(CTile& src, int degree, bool finishRescaleFirst, bool finishRaw,
                                   int chainIndex) const
{
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  if (degree == 1)
    return;
  if (degree == 0) {
    encryptConstant(src, 1.0);
    return;
  }
  const bool finishing = finishRaw || finishRescaleFirst;
  // The finishing product: raw at chainIndex, or raw, rescaled, then relinearized.
  const auto finish = [&](auto&& rawOp) {
    if (finishRaw) {
      if (chainIndex != 0)
        src.setChainIndex(chainIndex);
      rawOp();
    } else {
      rawOp();
      src.rescale();
      src.relinearize();
    }
  };

  // Square and multiply from the least significant bit.
  std::optional<CTile> acc;
  int e = degree;
  while (true) {
    if (e % 2 == 1) {
      if (!acc)
        acc.emplace(src);
      else
        acc->multiply(src);
      src.square();
      --e;
    } else if (e == 2 && !acc && finishing) {
      finish([&] { src.squareRaw(); });
      return;
    } else {
      src.square();
    }
    if (e <= 3)
      break;
    e /= 2;
  }
  if (!acc)
    return;
  if (finishing)
    finish([&] { src.multiplyRaw(*acc); });
  else
    src.multiply(*acc);
}

void FunctionEvaluator::pow(CTile& res, const CTile& src, int degree) const
{
  res = src;
  powInPlace(res, degree, false, false, 0);
}

} // namespace orvane
