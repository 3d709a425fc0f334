#include "math/bootstrap/Chebyshev.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvane {

namespace {

constexpr int chebyshevTableEntries = 52;

// chebyshevInterpolation returns c_0..c_N (N = i - 1) with sum_k c_k T_k(x) = f(x) at the
// extreme points x_j = cos(pi j / N): c_k = (2/N) sum''_j f(x_j) cos(pi j k / N), c_0 and c_N
// halved once more. f is odd (sine) or even (cosine), so the coefficients of the other parity
// vanish; they are set to exactly 0 instead of a rounding residue.
std::vector<long double> chebyshevInterpolation(int i, bool sine)
{
  const int nn = i - 1;
  const long double pi = std::numbers::pi_v<long double>;
  std::vector<long double> f(i);
  for (int j = 0; j <= nn; ++j) {
    const long double x = std::cos(pi * j / nn);
    f[j] = sine ? std::sin(pi * x) : std::cos(pi * x);
  }
  std::vector<long double> c(i, 0.0L);
  for (int k = 0; k <= nn; ++k) {
    if ((k % 2 == 0) == sine)
      continue;
    long double sum = 0;
    for (int j = 0; j <= nn; ++j) {
      // cos(pi j k / N) through the reduced angle index keeps the argument small.
      const long long a = (static_cast<long long>(j) * k) % (2LL * nn);
      long double term = f[j] * std::cos(pi * a / nn);
      if (j == 0 || j == nn)
        term /= 2;
      sum += term;
    }
    c[k] = 2 * sum / nn;
    if (k == 0 || k == nn)
      c[k] /= 2;
  }
  return c;
}

std::vector<std::vector<long double>> buildChebyshevTable(bool sine)
{
  std::vector<std::vector<long double>> table(chebyshevTableEntries, std::vector<long double>{0.0L});
  for (int i = 4; i <= 50; ++i)
    table[i] = chebyshevInterpolation(i, sine);
  return table;
}

} // namespace

const std::vector<std::vector<long double>> manyCsins = buildChebyshevTable(true);
const std::vector<std::vector<long double>> manyCcoss = buildChebyshevTable(false);

void Chebyshev::checkIndex(int i) const
{
  if (i < minIndex)
    throw std::runtime_error("i too small");
  if (i > maxIndex)
    throw std::runtime_error("i too big");
  if (i < 0 || i >= chebyshevTableEntries)
    throw std::out_of_range("Chebyshev table index " + std::to_string(i) + " outside [0, 51]");
}

std::vector<long double> Chebyshev::getCsin(int i) const
{
  checkIndex(i);
  return manyCsins[i];
}

std::vector<long double> Chebyshev::getCcos(int i) const
{
  checkIndex(i);
  return manyCcoss[i];
}

} // namespace orvane
