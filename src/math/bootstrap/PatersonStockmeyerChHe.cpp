/*
 * Evaluates Chebyshev series on ciphertexts by recursive division, so that few ciphertext products
 * are needed. sp0 picks k and m and fills the baby, giant and odd giant steps from x; sp1 then
 * splits the coefficients in the clear and touches ciphertexts only to recombine the parts. The
 * steps are read but not changed during evaluation, so one precompute serves many calls of eval.
 * Without such a call, or sp0, sp1 has no steps to work with.
 */
#include "math/bootstrap/PatersonStockmeyerChHe.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

PatersonStockmeyerChHe::PatersonStockmeyerChHe(const HeContext& he, const SealBootstrapUtils& utils)
    : he(he), utils(utils)
{}

void PatersonStockmeyerChHe::precompute(int count, const CTile& x)
{
  // sp0 has also set k and the steps; numCoefs is recorded last, and eval then accepts just this
  // length.
  m = sp0(count - 1, x);
  numCoefs = count;
}

CTile PatersonStockmeyerChHe::eval(const std::vector<long double>& coefs) const
{
  if (static_cast<int>(coefs.size()) != numCoefs)
    throw std::runtime_error("number of coefficients is different from the value declared in precompute method.");
  return sp1(coefs, m);
}

CTile PatersonStockmeyerChHe::eval(const std::vector<long double>& coefs, const CTile& x)
{
  // Replaces the stored steps, k and m, so precompute has to run again before the one-argument
  // eval is used for an earlier x.
  const int level = sp0(static_cast<int>(coefs.size()) - 1, x);
  return sp1(coefs, level);
}

int PatersonStockmeyerChHe::sp0(int degree, const CTile& x)
{
  chainIndex = x.getChainIndex();
  scale = x.getScale();
  // Degrees below 2 are set apart because degree / 2 would give k = 0, a divisor in the next
  // statement. For degree 119, the root of 59 rounds to k = 8, and log2(119 / 8 + 1) rounds up to
  // m = 4, which covers degree 15 * 8 = 120.
  k = degree < 2 ? 1 : static_cast<int32_t>(std::lround(std::sqrt(static_cast<double>(degree / 2))));
  // (2^m - 1) k >= degree.
  m = static_cast<int32_t>(std::ceil(std::log2(static_cast<long double>(degree) / k + 1)));
  Encoder enc(he);
  CTile one(he);
  enc.encrypt(one, utils.encode(1, chainIndex, scale));
  calculateBs(x, k, one);
  calculateGs(m, one);
  return m;
}

void PatersonStockmeyerChHe::calculateBs(const CTile& x, int kk, const CTile& one)
{
  babySteps.clear();
  std::vector<CTile> l{one, x};
  int d = 1;
  for (int i = 2; i <= kk; ++i) {
    // T_i = 2 T_d T_(i-d) - T_|2d-i|, d the largest power of two below i.
    CTile f(l[static_cast<std::size_t>(d)]);
    // The 2 is encoded at scale 1, so the doubling leaves the scale of the tile unchanged.
    f.multiplyPlainRaw(utils.encode(2, f.getChainIndex(), 1.0));
    f.multiply(l[static_cast<std::size_t>(i - d)]);
    // At i = 2d the subtracted term is T_0 = 1, taken off as a plaintext, and d doubles for the
    // following i. So T_4 = 2 T_2 T_2 - 1, and then T_5 = 2 T_4 T_1 - T_3.
    if (i == 2 * d) {
      f.subPlain(utils.encode(1, f.getChainIndex(), f.getScale()));
      d *= 2;
    } else {
      f.sub(l[static_cast<std::size_t>(2 * d - i)]);
    }
    l.push_back(std::move(f));
  }
  l.resize(static_cast<std::size_t>(kk) + 1, CTile(he));
  babySteps = std::move(l);
}

void PatersonStockmeyerChHe::calculateGs(int mm, const CTile& one)
{
  const CTile& tk = babySteps[static_cast<std::size_t>(k)];
  giantSteps.assign(1, tk);
  oddGiantSteps.assign(1, one);
  CTile c(tk);
  CTile a(he);
  // Before round l, c is T_(2^l k) and, from l = 1 on, a is T_((2^l - 1) k). Since 2 a c =
  // T_((2^(l+1) - 1) k) + T_k, subtracting T_k gives the next odd step. For k = 4 the odd steps
  // from index 1 are T_4, T_12, T_28. The step a must be updated before c is doubled.
  for (int l = 0; l < mm; ++l) {
    if (l == 0) {
      a = tk;
      // At level 1, sp1 subtracts this copy of T_k after one plaintext multiplication.
      a.setChainIndex(a.getChainIndex() - 1);
    } else {
      a.multiplyPlainRaw(utils.encode(2, a.getChainIndex(), 1.0));
      a.multiply(c);
      a.sub(tk);
    }
    oddGiantSteps.push_back(a);
    CTile next(c);
    next.multiplyPlainRaw(utils.encode(2, next.getChainIndex(), 1.0));
    next.multiply(c);
    next.subPlainRaw(utils.encode(1, next.getChainIndex(), next.getScale()));
    c = std::move(next);
    giantSteps.push_back(c);
  }
}

std::vector<long double> PatersonStockmeyerChHe::add_coef(const std::vector<long double>& coefs, int index,
                                                          long double value)
{
  std::vector<long double> out(coefs);
  if (index < 0)
    throw std::invalid_argument("add_coef: negative index " + std::to_string(index));
  if (static_cast<std::size_t>(index) >= out.size()) {
    out.resize(static_cast<std::size_t>(index), 0.0L);
    out.push_back(value);
  } else {
    out[static_cast<std::size_t>(index)] += value;
  }
  return out;
}

std::pair<std::vector<long double>, std::vector<long double>>
PatersonStockmeyerChHe::t_div(const std::vector<long double>& a, const std::vector<long double>& b)
{
  if (b.empty())
    throw std::invalid_argument("t_div: empty divisor");
  const long double top = b.back();
  if (top == 0.0L)
    throw std::invalid_argument("t_div: the divisor's top coefficient is 0 (degree " + std::to_string(b.size() - 1) +
                                ")");
  const std::size_t nb = b.size();
  std::vector<long double> q(a.size() >= nb ? a.size() - nb + 1 : 0, 0.0L);
  std::vector<long double> r(a);
  while (r.size() >= nb) {
    const std::size_t len = r.size();
    const std::size_t e = len - nb;
    const long double lead = r[len - 1];
    // T_e times the divisor's top term puts only half its weight on the highest degree, hence the
    // factor 2. When either factor is T_0 nothing is halved. Dividing T_4 by T_2 gives q = 2 T_2
    // and r = -1.
    q[e] = (e == 0 || nb == 1) ? lead / top : 2 * lead / top;
    // T_e T_j = (T_(e+j) + T_|e-j|) / 2.
    for (std::size_t j = 0; j < nb; ++j) {
      const long double t = b[j] * q[e] * 0.5L;
      r[e + j] -= t;
      r[e > j ? e - j : j - e] -= t;
    }
    // The top term has just been cancelled; dropping it also discards any rounding residue and
    // guarantees that the loop ends.
    r.pop_back();
  }
  return {std::move(q), std::move(r)};
}

void PatersonStockmeyerChHe::sp1_eval(const std::vector<long double>& coefs, int level, CTile& out, PTile& constant,
                                      bool& noConstant) const
{
  for (std::size_t j = 0; j < coefs.size(); ++j) {
    const long double c = coefs[j];
    if (std::abs(c) <= 1e-15L)
      continue;
    if (j == 0) {
      if (!out.isEmpty()) {
        out.addPlain(utils.encode(static_cast<double>(c), out.getChainIndex(), out.getScale()));
      } else {
        // No tile exists yet to add c_0 to, so it waits as a plaintext. It is encoded to match the
        // giant step because sp1 adds it there if no other term is significant.
        const CTile& g = giantSteps[static_cast<std::size_t>(level - 1)];
        constant = utils.encode(static_cast<double>(c), g.getChainIndex(), g.getScale());
        noConstant = false;
      }
      continue;
    }
    CTile t(babySteps[j]);
    t.multiplyPlain(utils.encode(static_cast<double>(c), t.getChainIndex(), t.getScale()));
    if (!out.isEmpty()) {
      out.add(t);
    } else {
      out = std::move(t);
      if (!noConstant) {
        out.addPlain(constant);
        noConstant = true;
      }
    }
  }
}

PTile PatersonStockmeyerChHe::sp1_deg0(const std::vector<long double>& coefs, int ci, double s) const
{
  if (coefs.size() != 1)
    throw std::runtime_error("sp1_deg0 can only be called with a polynomial of degree 0, and got degree = " +
                             std::to_string(static_cast<long>(coefs.size()) - 1));
  return utils.encode(static_cast<double>(coefs[0]), ci, s);
}

CTile PatersonStockmeyerChHe::sp1(const std::vector<long double>& p, int level) const
{
  if (p.size() <= 1)
    throw std::runtime_error(
        "unexpected call to sp1 with a constant polynomial. Need to call sp1_deg0 instead in this case.");
  if (level < 1 || level >= static_cast<int>(giantSteps.size()) || level >= static_cast<int>(oddGiantSteps.size()))
    throw std::invalid_argument("sp1: level " + std::to_string(level) + " outside the precomputed steps");
  // The identity used is p = (T_g + E) Q + S2 - T_((2^level - 1) k). For k = 4 and level 3, g is
  // 16, T_28 is added, Q and S2 have degree 12, and E has degree at most 3, within the baby steps.
  const int g = (1 << (level - 1)) * k;
  // A = p + T_((2^l - 1) k), so that the division by T_g has a monic quotient.
  const std::vector<long double> A = add_coef(p, ((1 << level) - 1) * k, 1.0L);
  std::vector<long double> tg(static_cast<std::size_t>(g) + 1, 0.0L);
  tg.back() = 1.0L;
  // Q is captured by a lambda below: a plain variable, which every compiler captures (clang
  // before 16 does not capture structured bindings).
  auto [quotient, R] = t_div(A, tg);
  const std::vector<long double> Q = std::move(quotient);
  // T_(g - k) is taken out before the division and put back into S2. That gives S2 a top
  // coefficient of 1 at the degree of Q, so above level 1 neither recursive call receives a
  // constant.
  const std::vector<long double> R2 = add_coef(R, g - k, -1.0L);
  const auto [E, S] = t_div(R2, Q);

  CTile eTile(he);
  PTile constant(he);
  bool noConstant = true;
  sp1_eval(E, level, eTile, constant, noConstant);
  const std::vector<long double> S2 = add_coef(S, g - k, 1.0L);

  CTile T(giantSteps[static_cast<std::size_t>(level - 1)]);
  if (!eTile.isEmpty())
    T.add(eTile);
  else if (!noConstant)
    T.addPlain(constant);

  // Here g = k, so Q and S2 are single coefficients and are applied as plaintexts, which ends the
  // recursion.
  if (level == 1) {
    T.multiplyPlain(sp1_deg0(Q, T.getChainIndex(), T.getScale()));
    T.addPlain(sp1_deg0(S2, T.getChainIndex(), T.getScale()));
  } else {
    CTile U(he), V(he);
    // The halves only read the shared steps and write separate tiles. Levels fall with each call,
    // so these parallel sections do not nest.
    if (level == 3) {
      MemoryUtils::requireRunThreads();
      parallelFor(2, [&](int part) {
        if (part == 0)
          U = sp1(Q, level - 1);
        else
          V = sp1(S2, level - 1);
      });
    } else {
      U = sp1(Q, level - 1);
      V = sp1(S2, level - 1);
    }
    T.multiply(U);
    T.add(V);
  }
  // Removes the term that was added to p to form A.
  T.sub(oddGiantSteps[static_cast<std::size_t>(level)]);
  return T;
}

} // namespace orvane
