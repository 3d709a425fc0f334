/*
 * Evaluates polynomials with real coefficients, lowest degree first, on an encrypted tile, in
 * several ways that differ in how they form the powers. polyEval and polyEvalInPlace walk a tree
 * of powers, polyEvalInPlace2 caches powers, polyEvalCoefFirst applies coefficients before the
 * last products, and polyEvalHorner works from the top degree down. Those other than Horner skip
 * terms whose coefficient would vanish in encoding. A plain Horner version supplies reference
 * values.
 */
#include "math/bootstrap/SealBootstrapUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"

#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// polyCoefIsNegligible: a coefficient of at most 1 / scale is lost in encoding anyway.
bool polyCoefIsNegligible(double a, double scale) { return std::abs(a) <= 1.0 / scale; }

CTile polyEncryptConstant(const HeContext& he, double value, int n)
{
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>(static_cast<std::size_t>(n), value), -1);
  return c;
}

void polyRequireCoefs(const std::vector<double>& coefs, const char* what)
{
  if (coefs.empty())
    throw std::invalid_argument(std::string(what) + ": no coefficients");
}

} // namespace

CTile SealBootstrapUtils::polyEval(const std::vector<double>& coefs, const CTile& x) const
{
  CTile res(x);
  polyEvalInPlace(coefs, res);
  return res;
}

// The flag first stays true when no coefficient was large enough to add a term, and that case
// throws. x is assigned after this check, so a refusal leaves it unchanged.
void SealBootstrapUtils::polyEvalInPlace(const std::vector<double>& coefs, CTile& x) const
{
  bool first = true;
  const CTile base(x);
  CTile pw(x);
  CTile res(he);
  if (!coefs.empty())
    polyEvalDFS(res, coefs, base, 0, pw, first);
  if (first)
    throw std::runtime_error("Can't evaluate zero polynomial to Ctxt");
  x = std::move(res);
}

// On entry pw holds base^i. Index i leads to 2i by squaring and to 2i + 1 by one more product with
// base, so each power is reached once: six coefficients are visited in the order 0, 1, 2, 4, 5, 3.
// A skipped coefficient doesn't stop the descent.
void SealBootstrapUtils::polyEvalDFS(CTile& res, const std::vector<double>& coefs, const CTile& base, int i, CTile& pw,
                                     bool& first) const
{
  const double s = he.getDefaultScale();
  const double a = coefs[static_cast<std::size_t>(i)];
  if (!polyCoefIsNegligible(a, s)) {
    if (first) {
      res = polyEncryptConstant(he, a, n);
      if (i != 0)
        res.multiply(pw);
      first = false;
    } else {
      CTile t(pw);
      Encoder enc(he);
      PTile p(he);
      enc.encode(p, std::vector<double>(static_cast<std::size_t>(n), a), t.getChainIndex());
      t.multiplyPlain(p);
      res.add(t);
    }
  }
  // Index 0 is its own double, so following the general rule from here would recurse without end.
  if (i == 0) {
    if (coefs.size() > 1)
      polyEvalDFS(res, coefs, base, 1, pw, first);
    return;
  }
  const std::size_t size = coefs.size();
  if (2 * static_cast<std::size_t>(i) < size) {
    pw.square();
    CTile baseCopy(base);
    // The callee overwrites its pw, while base^(2i) is still needed below to form base^(2i + 1).
    CTile pwCopy(pw);
    polyEvalDFS(res, coefs, baseCopy, 2 * i, pwCopy, first);
    if (2 * static_cast<std::size_t>(i) + 1 < size) {
      pw.multiply(base);
      polyEvalDFS(res, coefs, base, 2 * i + 1, pw, first);
    }
  }
}

void SealBootstrapUtils::polyEvalInPlace2(const std::vector<double>& coefs, CTile& x) const
{
  const double s = he.getDefaultScale();
  const CTile base(x);
  std::vector<std::shared_ptr<CTile>> cache(coefs.size());
  CTile acc(he);
  bool first = true;
  for (std::size_t i = 0; i < coefs.size(); ++i) {
    const double a = coefs[i];
    if (polyCoefIsNegligible(a, s))
      continue;
    if (i == 0) {
      // Only reached first: the constant term opens the sum.
      acc = polyEncryptConstant(he, a, n);
      first = false;
      continue;
    }
    // t is a copy of the cached power, so scaling it by a leaves the cache intact for later terms.
    CTile t(he);
    recursiveExp(t, base, static_cast<int>(i), cache);
    t.multiplyScalar(a);
    if (first) {
      acc = std::move(t);
      first = false;
    } else {
      acc.add(t);
    }
  }
  if (first)
    throw std::runtime_error("Can't evaluate zero polynomial to Ctxt");
  x = std::move(acc);
}

// Builds base^k from the halves k/2 and (k + 1)/2, which keeps the depth logarithmic: 7 = 3 + 4, 3
// = 1 + 2, 4 = 2 + 2. For even k the second call is answered by the cache.
void SealBootstrapUtils::recursiveExp(CTile& res, const CTile& base, int k,
                                      std::vector<std::shared_ptr<CTile>>& cache) const
{
  const std::size_t idx = static_cast<std::size_t>(k);
  if (idx >= cache.size())
    cache.resize(idx + 1);
  if (cache[idx]) {
    res = *cache[idx];
    return;
  }
  if (k == 0) {
    res = polyEncryptConstant(he, 1.0, n);
  } else if (k == 1) {
    res = base;
  } else {
    CTile lo(he), hi(he);
    recursiveExp(lo, base, k / 2, cache);
    recursiveExp(hi, base, (k + 1) / 2, cache);
    lo.multiply(hi);
    res = std::move(lo);
  }
  cache[idx] = std::make_shared<CTile>(res);
}

// With wm = x^(i/2), term 6 is (x^3 * a) * x^3 and term 5 is (x * a) * x^2 * x^2. The constant is
// encrypted even when negligible, so a zero polynomial gives a result instead of an exception.
CTile SealBootstrapUtils::polyEvalCoefFirst(const std::vector<double>& coefs, const CTile& x) const
{
  polyRequireCoefs(coefs, "polyEvalCoefFirst");
  const double s = he.getDefaultScale();
  Encoder enc(he);
  std::vector<PTile> plain;
  plain.reserve(coefs.size());
  for (double a : coefs) {
    PTile p(he);
    enc.encode(p, std::vector<std::complex<double>>(static_cast<std::size_t>(n), {a, 0}), -1);
    plain.push_back(std::move(p));
  }
  std::vector<CTile> w;
  w.reserve(coefs.size());
  // Filler that keeps w[k] equal to x^k. The loop reads from w[1] upwards.
  w.push_back(polyEncryptConstant(he, 0.0, n));
  w.push_back(x);
  CTile res(he);
  enc.encrypt(res, plain[0]);
  if (coefs.size() > 1 && !polyCoefIsNegligible(coefs[1], s)) {
    CTile t(x);
    t.multiplyPlain(plain[1]);
    res.add(t);
  }
  for (std::size_t i = 2; i < coefs.size(); ++i) {
    const CTile& wm = w[i / 2];
    CTile power(wm);
    power.multiply(wm);
    // A negligible coefficient drops its term, but the power is still stored because higher powers
    // build on it.
    const bool keep = !polyCoefIsNegligible(coefs[i], s);
    if (i % 2 == 1) {
      power.multiply(x);
      if (keep) {
        CTile t(x);
        t.multiplyPlain(plain[i]);
        t.multiply(wm);
        t.multiply(wm);
        res.add(t);
      }
    } else if (keep) {
      CTile t(wm);
      t.multiplyPlain(plain[i]);
      t.multiply(wm);
      res.add(t);
    }
    w.push_back(std::move(power));
  }
  return res;
}

// Takes one ciphertext product per degree in a single chain, so the depth grows linearly with the
// degree.
CTile SealBootstrapUtils::polyEvalHorner(const std::vector<double>& coefs, const CTile& x) const
{
  polyRequireCoefs(coefs, "polyEvalHorner");
  CTile res = polyEncryptConstant(he, coefs.back(), n);
  for (int i = static_cast<int>(coefs.size()) - 2; i >= 0; --i) {
    res.multiply(x);
    res.add(polyEncryptConstant(he, coefs[static_cast<std::size_t>(i)], n));
  }
  return res;
}

// For coefficients 2, 3, 4 and v = 10, r runs through 4, 43 and 432.
double SealBootstrapUtils::polyEvalPlainHorner(const std::vector<double>& coefs, double v) const
{
  polyRequireCoefs(coefs, "polyEvalPlainHorner");
  double r = coefs.back();
  for (int i = static_cast<int>(coefs.size()) - 2; i >= 0; --i)
    r = r * v + coefs[static_cast<std::size_t>(i)];
  return r;
}

} // namespace orvane
