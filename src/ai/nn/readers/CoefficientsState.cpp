/*
 * Implements arithmetic on one-variable polynomials stored as an ordered map from degree to
 * coefficient. The two-operand operations first settle the source of the result, which fails for
 * operands built on different variables, and then merge terms through addOrAssign. Operands are
 * left untouched and a new state is returned. Terms that cancel to 0 stay in the map and still
 * count in the tests on the number of terms and in the degree, so x - x is a monomial of degree 1,
 * not a constant.
 */
#include "ai/nn/readers/CoefficientsState.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace orvane {

CoefficientsState CoefficientsState::getDefault(const std::string& name) { return getPow(name, 1); }

CoefficientsState CoefficientsState::getConstant(const std::string& name, double value)
{
  CoefficientsState res;
  res.terms[0] = value;
  res.source = name;
  return res;
}

CoefficientsState CoefficientsState::getPow(const std::string& name, int k)
{
  CoefficientsState res;
  res.terms[k] = 1.0;
  res.source = name;
  return res;
}

bool CoefficientsState::isDefault() const
{
  // The comparison is exact and counts zero terms: adding 3 to x and subtracting it again leaves
  // {0: 0, 1: 1}, which is not the default.
  return isMonomial() && terms.begin()->first == 1 && terms.begin()->second == 1.0;
}

double CoefficientsState::readConstant() const
{
  always_assert(isConstant());
  return terms.begin()->second;
}

int CoefficientsState::getDegree() const { return terms.empty() ? 0 : terms.rbegin()->first; }

std::vector<double> CoefficientsState::getCoeffs() const
{
  // One slot more than the degree, for degree 0: {0: 3, 2: 5} gives {3, 0, 5}, and a state without
  // terms gives {0}.
  std::vector<double> res(static_cast<std::size_t>(getDegree()) + 1, 0.0);
  for (const auto& [degree, coeff] : terms)
    res[degree] = coeff;
  return res;
}

// A missing term starts at 0.0, so adding covers both cases. The product relies on this: in (1 +
// x)(1 + x) two products fall on degree 1 and sum to 2.
void CoefficientsState::addOrAssign(int degree, double val) { terms[degree] += val; }

CoefficientsState CoefficientsState::multiply(const CoefficientsState& a, const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  for (const auto& [i, x] : a.terms)
    for (const auto& [j, y] : b.terms)
      res.addOrAssign(i + j, x * y);
  return res;
}

CoefficientsState CoefficientsState::add(const CoefficientsState& a, const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  res.terms = a.terms;
  for (const auto& [j, y] : b.terms)
    res.addOrAssign(j, y);
  return res;
}

CoefficientsState CoefficientsState::sub(const CoefficientsState& a, const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  res.terms = a.terms;
  for (const auto& [j, y] : b.terms)
    res.addOrAssign(j, -y);
  return res;
}

CoefficientsState CoefficientsState::divide(const CoefficientsState& a, double val)
{
  // MathUtils here compares within 1e-10, the tolerance of every zero test of folding.
  struct MathUtils
  {
    // Hides the outer class inside this function, so that the assertion below keeps its short
    // two-argument text, which is part of the error it reports.
    static bool isEqual(double x, double y) { return orvane::MathUtils::isEqual(x, y, 1e-10); }
  };
  always_assert(!MathUtils::isEqual(val, 0));
  CoefficientsState res = a;
  for (auto& term : res.terms)
    term.second /= val;
  return res;
}

CoefficientsState CoefficientsState::pow(const CoefficientsState& cs, int n)
{
  always_assert(cs.isMonomial());
  always_assert(n >= 0);
  const auto [k, c] = *cs.terms.begin();
  // Multiplied in 64 bits so the range check sees the true value: 70000 * 70000 is 4900000000,
  // beyond an int.
  const int64_t degree = int64_t{n} * k;
  always_assert(degree <= INT_MAX);
  CoefficientsState res;
  res.source = cs.source;
  // For example (3 x^2)^2 becomes 9 x^4, and n = 0 gives the constant 1.
  res.terms[static_cast<int>(degree)] = std::pow(c, n);
  return res;
}

CoefficientsState CoefficientsState::negate(const CoefficientsState& a)
{
  CoefficientsState res = a;
  for (auto& term : res.terms)
    term.second = -term.second;
  return res;
}

CoefficientsState CoefficientsState::inverse(const CoefficientsState& a)
{
  const double c = a.readConstant();
  if (MathUtils::isEqual(c, 0, 1e-10))
    throw std::runtime_error("Cannot apply inverse on a scalar with zero value");
  return getConstant(a.source, 1.0 / c);
}

std::string CoefficientsState::getBinaryOpSource(const CoefficientsState& a, const CoefficientsState& b)
{
  // Equal sources are accepted whatever the terms. After that a constant operand gives way to the
  // other one, so x + 5 keeps the source of x.
  if (a.source == b.source)
    return a.source;
  if (b.isConstant())
    return a.source;
  if (a.isConstant())
    return b.source;
  throw std::runtime_error("Cannot perform binary operation between outputs " + a.source + " and " + b.source);
}

bool CoefficientsState::areDifferentBranches(const CoefficientsState& a, const CoefficientsState& b)
{
  // Holds in exactly the cases where getBinaryOpSource throws, so it can be tested before
  // combining two states.
  return a.source != b.source && !a.isConstant() && !b.isConstant();
}

} // namespace orvane
