/*
 * Small arithmetic helpers that share no state: modulo, ceiling division, powers of two, tolerant
 * comparison, random integers and the completion of a partly known permutation. Integer routines
 * whose result could leave the int range compute in 64 bits and go through checkedInt, which
 * throws instead of wrapping. isLess and isLessOrEqual build on isEqual, so the three agree on
 * what counts as a tie.
 */
#include "hebase/utils/MathUtils.h"

#include "hebase/utils/AssertError.h"

#include <bit>
#include <climits>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

int checkedInt(int64_t val, const char* func)
{
  if (val < INT_MIN || val > INT_MAX)
    throw std::invalid_argument(std::string(func) + ": result does not fit an int");
  return static_cast<int>(val);
}

} // namespace

int MathUtils::mod(int a, int m)
{
  int modulus = m;
  always_assert(modulus != 0);
  // In 64 bits, so that INT_MIN % -1 is defined.
  int64_t res = static_cast<int64_t>(a) % modulus;
  // The remainder takes the sign of a: a = -7, m = 3 gives -1, moved to 2.
  if (res < 0)
    res += modulus;
  return checkedInt(res, "mod");
}

double MathUtils::mod(double a, double m)
{
  double modulus = m;
  always_assert(modulus != 0.0);
  double res = std::fmod(a, modulus);
  if (res < 0)
    res += modulus;
  return res;
}

int MathUtils::integerDivisionCeil(int a, int b)
{
  int denominator = b;
  always_assert(denominator != 0);
  if (a <= 0 && b < 0) {
    // Non-negative quotient; in 64 bits, so that -INT_MIN is defined.
    const int64_t nb = -static_cast<int64_t>(b);
    // Adding nb - 1 rounds up: -7 / -2 becomes (2 - 1 + 7) / 2 = 4. INT_MIN / -1 gives 2^31, which
    // checkedInt rejects.
    return checkedInt((nb - 1 - a) / nb, "integerDivisionCeil");
  }
  // Two non-negative ints and the -1 stay within uint32_t, where the int sum could overflow.
  if (a >= 0 && b > 0)
    return static_cast<int>((static_cast<uint32_t>(a) + static_cast<uint32_t>(b) - 1U) / static_cast<uint32_t>(b));
  // Negative quotient: truncation rounds toward zero, that is up.
  return a / b;
}

int MathUtils::getConvolutionOutputSize(int inputSize, int filterSize, int stride, int paddingBefore, int paddingAfter)
{
  if (paddingBefore < 0 || paddingAfter < 0)
    throw std::invalid_argument("Illegal padding");
  if (stride < 1)
    throw std::invalid_argument("Illegal stride");
  // Input 5, filter 3, stride 2 and padding 1 on both sides give span 4 and output 3.
  const int64_t span = static_cast<int64_t>(inputSize) + paddingBefore + paddingAfter - filterSize;
  return checkedInt(span / stride + 1, "getConvolutionOutputSize");
}

uint64_t MathUtils::roundDownToPowerOf2(uint64_t v) { return std::bit_floor(v); }

// Subtracting 1 keeps exact powers from counting one too many: 8 gives bit_width(7) = 3, 9 gives
// bit_width(8) = 4.
int MathUtils::ceilLog2(uint64_t v) { return v <= 1 ? 0 : std::bit_width(v - 1); }

uint64_t MathUtils::roundUpToPowerOf2(uint64_t v)
{
  // std::bit_ceil(0) would return 1.
  if (v == 0)
    return 0;
  // Above 2^63 the result would need a 65th bit, for which std::bit_ceil is undefined.
  if (v > (uint64_t{1} << 63))
    throw std::invalid_argument("Can't round up, value to large: " + std::to_string(v));
  return std::bit_ceil(v);
}

bool MathUtils::isPowerOf2(uint64_t v) { return std::has_single_bit(v); }

// Both bounds are exclusive, so INT_MIN and INT_MAX are rejected; NaN fails the comparisons and
// yields false.
bool MathUtils::isInt(double x) { return x > -2147483648.0 && x < 2147483647.0 && x == std::round(x); }

int MathUtils::randInt(int low, int high)
{
  std::random_device rd;
  std::mt19937 engine(rd());
  return randInt(low, high, engine);
}

int MathUtils::randInt(int low, int high, std::mt19937& engine)
{
  std::uniform_int_distribution<int> dist(low, high);
  return dist(engine);
}

bool MathUtils::isEqual(double a, double b, double eps)
{
  // Against zero, a relative tolerance with eps below 1 would accept no other value, so eps is
  // then absolute.
  const double tolerance = (a != 0 && b != 0) ? eps * std::max(std::abs(a), std::abs(b)) : eps;
  return std::abs(a - b) <= tolerance;
}

bool MathUtils::isLess(double a, double b, double eps) { return a < b && !isEqual(a, b, eps); }

bool MathUtils::isLessOrEqual(double a, double b, double eps) { return a < b || isEqual(a, b, eps); }

double MathUtils::getRelativeError(double a, double b)
{
  // Avoids 0 / 0, which would be NaN.
  if (a == 0 && b == 0)
    return 0;
  return std::abs(a - b) / std::max(std::abs(a), std::abs(b));
}

std::vector<double> MathUtils::getInverse(const std::vector<double>& vals)
{
  std::vector<double> res;
  res.reserve(vals.size());
  for (double v : vals) {
    if (v == 0)
      throw std::invalid_argument("Cannot inverse vector that contains zero value(s)");
    res.push_back(1.0 / v);
  }
  return res;
}

std::string MathUtils::toString(double x, int precision)
{
  std::ostringstream out;
  out.precision(precision);
  out << x;
  return out.str();
}

void MathUtils::fillPerm(std::vector<int>& perm)
{
  const int n = static_cast<int>(perm.size());
  std::set<int> freeVals;
  for (int i = 0; i < n; ++i)
    freeVals.insert(i);
  for (int v : perm)
    if (v != -1)
      freeVals.erase(v);

  // An unknown entry keeps its own index when that index is free.
  for (int k = 0; k < n; ++k) {
    if (perm[k] == -1 && freeVals.erase(k) == 1)
      perm[k] = k;
  }
  // The others take the smallest free values in index order.
  for (int k = 0; k < n; ++k) {
    if (perm[k] == -1) {
      // The set cannot be empty here: each known entry removed at most one of the n values. {-1,
      // 0, -1} first keeps 2 at index 2, then puts 1 at index 0.
      perm[k] = *freeVals.begin();
      freeVals.erase(freeVals.begin());
    }
  }
}

std::ostream& operator<<(std::ostream& out, const std::vector<int>& vals)
{
  out << "[";
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << vals[i];
  }
  return out << "]";
}

} // namespace orvane
