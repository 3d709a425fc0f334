/*
 * Evaluates a polynomial with plain coefficients on an encrypted tile while keeping ciphertext
 * products few. One pass computes powers of the input and stores them in the object; a recursive
 * pass then splits the polynomial by plain division and joins the halves with one ciphertext
 * product per level. The recursion only reads the stored powers, so they must have been filled for
 * the same input and a sufficient degree beforehand. Linear pieces end the recursion, and Horner's
 * rule is a separate route that needs no stored powers.
 */
#include "math/functions/PatersonStockmeyerHe.h"

#include "hebase/HeContext.h"
#include "hebase/utils/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

/// Coefficients of magnitude at most this are treated as 0.
constexpr double psZeroEps = 1e-10;
/// Largest magnitude of the shift of the coefficient of x^D.
constexpr double psMaxShift = 1073741824.0; // 2^30

} // namespace

PatersonStockmeyerHe::PatersonStockmeyerHe(const HeContext& he) : he(he), heOwner(he.getSharedOwner()), encoder(he) {}

PatersonStockmeyerHe::~PatersonStockmeyerHe() = default;

CTile PatersonStockmeyerHe::sp(const CTile& x, const std::vector<double>& coefs)
{
  // The degree comes from the vector's length, so trailing zero coefficients still enlarge the
  // steps.
  if (coefs.size() <= 2)
    return evalLinearPoly(x, coefs);
  const int m = sp0(x, static_cast<int>(coefs.size()) - 1);
  return sp1(x, coefs, m);
}

int PatersonStockmeyerHe::sp0(const CTile& x, int n)
{
  if (n < 2)
    throw std::invalid_argument("PatersonStockmeyerHe::sp0 requires a degree of at least 2, got " + std::to_string(n));
  // For n = 10 this gives k = round(sqrt(5)) = 2 and m = ceil(log2(6)) = 3, covering degree 2 * 7
  // = 14.
  const int kk = static_cast<int>(std::round(std::sqrt(static_cast<double>(n / 2))));
  const long double ratio = static_cast<long double>(n) / static_cast<long double>(kk);
  const int m = static_cast<int>(std::ceil(std::log2(ratio + 1.0L)));
  if (static_cast<long long>(kk) * ((1LL << m) - 1) < n)
    throw std::runtime_error("was expecting that k(2^m - 1) >= n");
  k = kk;

  // Baby steps x^j = x^h x^(j-h), h the largest power of two below j.
  babySteps.clear();
  babySteps.reserve(k + 1);
  // The empty tile at index 0 keeps each index equal to its exponent.
  babySteps.emplace_back(he);
  babySteps.push_back(x);
  int c = 1;
  for (int j = 2; j <= k; ++j) {
    CTile power(babySteps[c]);
    power.multiply(babySteps[j - c]);
    babySteps.push_back(std::move(power));
    // c grows only after x^j is stored, so x^4 is x^2 * x^2 and x^5 is x^4 * x; this balanced
    // split keeps the multiplication depth logarithmic in j.
    if (MathUtils::isPowerOf2(static_cast<uint64_t>(j)))
      c *= 2;
  }

  // Giant steps x^(k 2^i) and their running products x^(k (2^i - 1)).
  giantSteps.clear();
  giantStepProducts.clear();
  CTile g(babySteps[k]);
  giantSteps.push_back(g);
  giantStepProducts.emplace_back(he);
  CTile prod(g);
  // With k = 2 and m = 2 the giant steps become x^2, x^4, x^8 and the products, from index 1, x^2,
  // x^6.
  for (int i = 0; i < m; ++i) {
    if (i > 0)
      prod.multiply(g);
    giantStepProducts.push_back(prod);
    g.square();
    giantSteps.push_back(g);
  }
  return m;
}

int PatersonStockmeyerHe::getMonicShift(const std::vector<double>& coefs, int degree)
{
  double magnitude = 1;
  for (double c : coefs) {
    double a = std::abs(c);
    // The cap also keeps the later conversion to int in range.
    if (!(a <= psMaxShift)) // also for NaN
      a = psMaxShift;
    magnitude = std::max(magnitude, std::ceil(a));
  }
  const bool negative = degree >= 0 && degree < static_cast<int>(coefs.size()) && coefs[degree] < 0;
  const int shift = static_cast<int>(magnitude);
  return negative ? -shift : shift;
}

CTile PatersonStockmeyerHe::sp1(const CTile& x, const std::vector<double>& coefs, int m) const
{
  const int d = static_cast<int>(coefs.size()) - 1;
  if (d <= 1)
    return evalLinearPoly(x, coefs);
  // Fails when sp0 has not run or prepared fewer levels than m.
  if (m < 1 || m >= static_cast<int>(giantStepProducts.size()) || k < 1 ||
      d > static_cast<long long>(k) * ((1LL << m) - 1))
    throw std::invalid_argument("Degree " + std::to_string(d) +
                                " is not covered by the steps prepared for m = " + std::to_string(m));
  const int bigD = k * ((1 << m) - 1);

  // Shift: P = p + shift x^D, with the shift's sign that of p's own x^D coefficient, so
  // that the divisor's leading coefficient never cancels.
  const int shift = getMonicShift(coefs, bigD);
  std::vector<double> p(coefs);
  p.resize(bigD + 1, 0.0);
  p[bigD] += shift;

  // Split P = x^L q + r with L = k 2^(m-1).
  const int h = 1 << (m - 1);
  const int bigL = k * h;
  // For 1 + 2x + 3x^2, k = 1 and m = 2 give D = 3, shift 3 and L = 2, hence r = 1 + 2x and q = 3 +
  // 3x.
  std::vector<double> r(p.begin(), p.begin() + bigL);
  const std::vector<double> q(p.begin() + bigL, p.end());

  // Divide r - x^(k(h-1)) by q: r - x^(k(h-1)) = o q + s.
  r[k * (h - 1)] -= 1;
  const std::size_t qLen = q.size();
  std::vector<double> o(r.size() - qLen + 1, 0.0);
  std::vector<double> t(r);
  // Each pass cancels the top coefficient of t and drops it, leaving k(h-1) entries. In the
  // example t = 1 + x gives o = 1/3 and remainder 0.
  while (t.size() >= qLen) {
    const double quotient = t.back() / q.back();
    const std::size_t offset = t.size() - qLen;
    o[offset] = quotient;
    for (std::size_t i = 0; i < qLen; ++i)
      t[offset + i] -= quotient * q[i];
    t.pop_back();
  }
  // s' = s + x^(k(h-1)).
  t.push_back(1);

  const CTile a = sp1(x, q, m - 1);
  const CTile bPrime = sp1(x, t, m - 1);

  // P(x) = (x^L + o(x)) q(x) + s'(x), and p = P - shift x^D.
  CTile b(giantSteps[m - 1]);
  b.addScalar(o[0]);
  // o has k entries, so stored powers up to x^(k-1) suffice.
  for (std::size_t i = 1; i < o.size(); ++i) {
    if (std::abs(o[i]) < psZeroEps)
      continue;
    CTile term(babySteps[i]);
    term.multiplyScalar(o[i]);
    b.add(term);
  }
  b.multiply(a);
  b.add(bPrime);
  // A shift of 1 or -1 needs no scalar multiplication.
  if (shift == 1) {
    b.sub(giantStepProducts[m]);
  } else if (shift == -1) {
    b.add(giantStepProducts[m]);
  } else {
    CTile top(giantStepProducts[m]);
    top.multiplyScalar(shift);
    b.sub(top);
  }
  return b;
}

bool PatersonStockmeyerHe::isZeroPolynomial(const std::vector<double>& coefs)
{
  return std::all_of(coefs.begin(), coefs.end(), [](double c) { return std::abs(c) <= psZeroEps; });
}

CTile PatersonStockmeyerHe::evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const
{
  // Also catches an empty vector, which makes reading coefs[0] below valid.
  if (isZeroPolynomial(coefs))
    throw std::runtime_error("Can't evaluate a zero polynomial (all coefficients are smaller than " +
                             MathUtils::toString(psZeroEps, 10) + ") to a CTile: the result will be a clear-text zero");
  if (coefs.size() > 2)
    throw std::invalid_argument("Expected at most 2 coefficients, got " + std::to_string(coefs.size()));
  if (coefs.size() == 2 && std::abs(coefs[1]) > psZeroEps) {
    CTile res(x);
    res.multiplyScalar(coefs[1]);
    res.addScalar(coefs[0]);
    return res;
  }
  CTile res(he);
  // Using x's chain index places the constant at the same level as the input.
  encoder.encodeEncrypt(res, coefs[0], x.getChainIndex());
  return res;
}

CTile PatersonStockmeyerHe::horner(const CTile& x, const std::vector<double>& coefs) const
{
  // Starting from an encrypted zero lets empty and all-zero vectors yield an encrypted 0 instead
  // of an exception, at the cost of one extra multiplication.
  CTile acc(he);
  encoder.encodeEncrypt(acc, 0.0, x.getChainIndex());
  for (auto it = coefs.rbegin(); it != coefs.rend(); ++it) {
    acc.multiply(x);
    acc.addScalar(*it);
  }
  return acc;
}

void PatersonStockmeyerHe::psAssertEquals(const CTile& a, const CTile& b, const std::string& title) const
{
  // Decrypts a to obtain the reference values, so the context needs the secret key.
  const std::vector<double> expected = encoder.decryptDecodeDouble(a);
  encoder.assertEquals(b, title, expected, 1e-6, false);
}

} // namespace orvane
