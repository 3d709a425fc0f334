#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/CIBasedReducer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

using RootsVector = std::vector<std::complex<double>>;

/// Returns the odd polynomial with the given coefficients of x^1, x^3, x^5, ... (even ones 0).
std::vector<double> savedOddPolynomial(const std::vector<double>& oddCoefs)
{
  std::vector<double> coefs(2 * oddCoefs.size(), 0.0);
  for (std::size_t i = 0; i < oddCoefs.size(); ++i)
    coefs[2 * i + 1] = oddCoefs[i];
  return coefs;
}

/// Returns the roots listed as real roots (imaginary part 0) and conjugate pairs a +- bi
/// (imaginary part b > 0), each pair expanded to a + bi, a - bi.
RootsVector savedRoots(const std::vector<std::complex<double>>& listed)
{
  RootsVector roots;
  for (const std::complex<double>& r : listed) {
    roots.push_back(r);
    if (r.imag() != 0)
      roots.push_back(std::conj(r));
  }
  return roots;
}

std::vector<PolyRootsSaver> buildSavedPolynomials()
{
  std::vector<PolyRootsSaver> table;
  table.emplace_back(std::vector<double>{2, 3, 1}, RootsVector{-1, -2});
  table.emplace_back(std::vector<double>{2, -3, 1}, RootsVector{1, 2});
  // Degree 27: maps [0.026, 1.974] into [0.42, 1.571].
  table.emplace_back(savedOddPolynomial({16.8285511926011, -339.811750495659, 2790.6999879384703, -11351.415157378999,
                                         26623.001028374503, -39384.0328661975, 38788.423034806, -26239.530384498798,
                                         12365.620701653199, -4053.3646008999904, 906.0428809510871, -131.687649208288,
                                         11.217607903362302, -0.424938020467471}),
                     savedRoots({{-1.9759747116073094, 0},
                                 {1.9759747115146362, 0},
                                 {0, 0},
                                 {-1.9228968288496602, 0.01949321832941973},
                                 {-1.7665564687194637, 0.03792315036086542},
                                 {-1.5155002501222274, 0.05427422964962413},
                                 {-1.1835732685900666, 0.06760664952831218},
                                 {-0.7896182449600535, 0.07696857988038266},
                                 {1.9228968288639012, 0.019493218056675136},
                                 {1.7665564687502675, 0.03792315029492107},
                                 {1.5155002501238113, 0.05427422965121103},
                                 {1.1835732685897762, 0.06760664952877547},
                                 {-0.3594380265636999, 0.08001278279820419},
                                 {0.7896182449600473, 0.07696857988039492},
                                 {0.35943802656369905, 0.08001278279820492}}));
  // Degree 15: maps (0, 1] into (0, 1.975).
  table.emplace_back(savedOddPolynomial({24.905214319375403, -682.3830575824301, 6809.42845390599, -31250.7100017105,
                                         74765.9388363757, -96504.6838475839, 63697.7923778246, -16860.262134719}),
                     savedRoots({{-1.000116534166613, 0},
                                 {1.000116534166613, 0},
                                 {0, 0},
                                 {-0.9143020470594374, 0.006183075513114595},
                                 {-0.6721341059251655, 0.011258738049274731},
                                 {-0.31863232670715796, 0.014101200019231685},
                                 {0.9143020470593994, 0.006183075514082338},
                                 {0.6721341059251571, 0.011258738049340303},
                                 {0.31863232670715763, 0.01410120001923187}}));
  // Degree 29: maps [0.42, 1.572] into [0.9997, 1.0002].
  table.emplace_back(savedOddPolynomial({5.31755497689391, -35.4371531531577, 184.12244132914, -655.386830146253,
                                         1638.7833542806002, -2953.86237048226, 3908.06423362418, -3834.9673916513098,
                                         2799.6065476651697, -1512.8623188669198, 596.160139340009, -166.321739302958,
                                         31.098836973988398, -3.4934937450619, 0.17814215695649502}),
                     savedRoots({{0, 0},
                                 {-1.6505820509731162, 0.05533426276357618},
                                 {-1.5793610011123254, 0.16281779343654423},
                                 {-1.4407143423949642, 0.26065744039053396},
                                 {-1.2420992155578645, 0.3419505131042966},
                                 {-0.9942208416286555, 0.39825419492115793},
                                 {-0.7094778440220669, 0.4161361322367052},
                                 {-0.39387186486767, 0.36423352342647725},
                                 {1.6505820509527493, 0.05533426272835233},
                                 {1.5793610011352124, 0.16281779343470296},
                                 {1.440714342392668, 0.26065744039586597},
                                 {1.2420992155575998, 0.3419505131036456},
                                 {0.9942208416287004, 0.3982541949211847},
                                 {0.7094778440220649, 0.4161361322367053},
                                 {0.39387186486767023, 0.3642335234264774}}));
  return table;
}

} // namespace

const std::vector<PolyRootsSaver> FunctionEvaluator::savedPolynomials = buildSavedPolynomials();

bool FunctionEvaluator::findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs)
{
  for (const PolyRootsSaver& saved : savedPolynomials) {
    if (saved.isEqual(coefs, SAVED_POLYNOMIAL_EPS)) {
      if (&out != &saved)
        out = saved;
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------------ products of linear factors

std::vector<std::complex<double>> FunctionEvaluator::expandPoly(const std::vector<std::complex<double>>& roots)
{
  const int k = static_cast<int>(roots.size());
  always_assert(k <= 30);
  // Multiply by one factor (x - r) at a time: res[i] holds the coefficient of x^i.
  std::vector<std::complex<double>> res(k + 1, 0.0);
  res[0] = 1.0;
  for (int j = 0; j < k; ++j) {
    for (int i = j + 1; i >= 1; --i)
      res[i] = res[i - 1] - roots[j] * res[i];
    res[0] = -roots[j] * res[0];
  }
  return res;
}

void FunctionEvaluator::polyEvalInPlace(CTile& res, const std::vector<std::complex<double>>& coefs,
                                        const std::vector<CTile>& powersStore)
{
  always_assert(coefs.size() > 1);
  always_assert((coefs.back().real() != 0) || (coefs.back().imag() != 0));
  always_assert(powersStore.size() >= coefs.size());
  for (std::size_t i = 1; i < powersStore.size(); ++i)
    always_assert(!powersStore[i].isEmpty());
  const std::size_t d = coefs.size() - 1;
  res = powersStore[d];
  res.multiplyScalar(coefs[d]);
  for (std::size_t i = d - 1; i >= 1; --i) {
    const std::complex<double>& c = coefs[i];
    if (c.real() == 0 && c.imag() == 0)
      continue;
    if (c.real() == 1 && c.imag() == 0) {
      res.add(powersStore[i]);
      continue;
    }
    CTile term(powersStore[i]);
    term.multiplyScalar(c);
    res.add(term);
  }
  res.addScalar(coefs[0]);
}

void FunctionEvaluator::polyEvalByRootsInPlace(CTile& src, const std::vector<std::complex<double>>& roots,
                                               double scalar, int blockSize) const
{
  const int n = static_cast<int>(roots.size());
  if (n == 1) {
    src.addScalar(-roots[0]);
    if (scalar != 1)
      src.multiplyScalar(scalar);
    return;
  }
  always_assert(roots.size() > 0);
  if (blockSize < 1) {
    blockSize = std::min(16, static_cast<int>(std::round(std::sqrt(static_cast<double>(n)))));
    always_assert(blockSize >= 1);
  }
  if (blockSize > 30)
    throw std::invalid_argument(
        "Evaluating a polynomial by its roots takes a block size of at most 30; the given block "
        "size is " +
        std::to_string(blockSize));
  const int b = blockSize;
  const int numBlocks = MathUtils::integerDivisionCeil(n, b);
  // Each block carries the numBlocks-th root of |scalar|.
  const double rho = std::pow(std::abs(scalar), 1.0 / numBlocks);

  // powersStore[i] = x^i for i < b and rho x^b at b, x^i in depth ceil(log2 i).
  std::vector<CTile> powersStore(b + 1, CTile(he));
  powersStore[1] = src;
  if (b == 1 && rho != 1)
    powersStore[1].multiplyScalar(rho);
  int e = 1;
  for (int i = 2; i <= b; ++i) {
    powersStore[i] = powersStore[i - e];
    if (i == b && rho != 1)
      powersStore[i].multiplyScalar(rho);
    powersStore[i].multiply(powersStore[e]);
    if (i == 2 * e)
      e *= 2;
  }

  CIBasedReducer reducer(src, &CTile::multiply);
  for (int start = 0; start < n; start += b) {
    const RootsVector block(roots.begin() + start, roots.begin() + std::min(n, start + b));
    std::vector<std::complex<double>> c = expandPoly(block);
    // All but a full block's leading 1, whose power already carries rho.
    for (int i = 0; i < b && i < static_cast<int>(c.size()); ++i)
      c[i] *= rho;
    CTile t(he);
    polyEvalInPlace(t, c, powersStore);
    reducer.push(t);
  }
  reducer.flush();
  if (scalar < 0)
    src.negate();
}

void FunctionEvaluator::polyEvalByRoots(CTile& res, const CTile& src, const std::vector<std::complex<double>>& roots,
                                        double scalar, int blockSize) const
{
  res = src;
  polyEvalByRootsInPlace(res, roots, scalar, blockSize);
}

// ------------------------------------------------------------------ products of cubics and quartics

void FunctionEvaluator::evalProductOfPolyDeg4Or3(CTile& src, const std::vector<std::vector<double>>& polys)
{
  if (polys.empty())
    throw std::invalid_argument("A product of cubic and quartic polynomials needs at least one factor");
  for (const std::vector<double>& p : polys) {
    const bool shapeOk = p.size() == 4 || (p.size() == 5 && p[4] == 1);
    if (!shapeOk || std::abs(p[3]) <= epsilonMin)
      throw std::runtime_error("Expecting polynomial of degree 3 or a polynomial of degree 4 with a non-zero "
                               "coefficient for x^3 and a coefficient of 1 for x^4.");
  }
  const TimerSection section("FunctionEvaluator::evalProductOfPolyDeg4Or3");
  const HeContext& he = src.getHeContext();
  const bool fullOps = he.getTraits().getArithmeticRequiresDefaultScale();
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);

  CTile product(src);
  CIBasedReducer reducer(product, &CTile::multiply);
  CTile x2(src);
  x2.square();
  CTile x4(x2);
  if (fullOps) {
    x4.square();
  } else {
    x4.squareRaw();
    x4.relinearize();
  }
  // Each factor is (p3 x + p2)(x^2 + p1/p3) + p0 - p1 p2 / p3 (+ x^4), in depth 2.
  for (const std::vector<double>& p : polys) {
    CTile t(src);
    t.multiplyScalar(p[3]);
    if (std::abs(p[2]) > epsilonMin)
      t.addScalar(p[2]);
    CTile u(x2);
    const double q = p[1] / p[3];
    if (std::abs(q) > epsilonMin)
      u.addScalar(q);
    if (fullOps) {
      t.multiply(u);
    } else {
      t.multiplyRaw(u);
      t.relinearize();
    }
    const double e = p[0] - q * p[2];
    if (std::abs(e) > epsilonMin)
      t.addScalar(e);
    if (p.size() == 5)
      t.add(x4);
    if (!fullOps)
      t.rescale();
    reducer.push(t);
  }
  reducer.flush();
  src = std::move(product);
}

} // namespace orvane
