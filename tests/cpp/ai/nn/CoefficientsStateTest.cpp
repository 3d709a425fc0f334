/*
 * Checks how scalar arithmetic is folded into one polynomial, kept as a map from degree to
 * coefficient together with the name of its source. The first test compares terms and source after
 * each operation, the second reads states as dense lists and as default, constant or monomial, and
 * the third pins the refusals. The arithmetic operations return a new state, while addOrAssign
 * changes one in place.
 */
#include "ai/nn/readers/CoefficientsState.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using Cs = CoefficientsState;

TEST(CoefficientsState, WorkedFolding)
{
  const Cs x = Cs::getDefault("x");
  const Cs two = Cs::getConstant("s", 2);
  const Cs three = Cs::getConstant("t", 3);
  const Cs four = Cs::getConstant("u", 4);
  struct Row
  {
    std::string expression;
    Cs state;
    std::map<int, double> terms;
    std::string source;
  };
  // The source of x wins over that of a constant on either side, and two constants keep the first
  // one's. Raising 2x to 3 gives 2^3 = 8 at degree 3. In x - x the degree 1 term stays with
  // coefficient 0.
  const std::vector<Row> rows = {
      {"x * 2", Cs::multiply(x, two), {{1, 2}}, "x"},
      {"(x * 2) + 3", Cs::add(Cs::multiply(x, two), three), {{0, 3}, {1, 2}}, "x"},
      {"x * x", Cs::multiply(x, x), {{2, 1}}, "x"},
      {"(x * 2) ^ 3", Cs::pow(Cs::multiply(x, two), 3), {{3, 8}}, "x"},
      {"4 - x", Cs::sub(four, x), {{0, 4}, {1, -1}}, "x"},
      {"x / 4", Cs::divide(x, 4), {{1, 0.25}}, "x"},
      {"x - x", Cs::sub(x, x), {{1, 0}}, "x"},
      {"2 * 3", Cs::multiply(two, three), {{0, 6}}, "s"},
      {"-(2x + 3)", Cs::negate(Cs::add(Cs::multiply(x, two), three)), {{0, -3}, {1, -2}}, "x"},
      {"1 / 4", Cs::inverse(four), {{0, 0.25}}, "u"},
      {"(2x)^0", Cs::pow(Cs::multiply(x, two), 0), {{0, 1}}, "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expression);
    EXPECT_EQ(row.state.getTerms(), row.terms);
    EXPECT_EQ(row.state.getSource(), row.source);
  }
}

TEST(CoefficientsState, ClassificationAndDenseCoefficients)
{
  Cs sparse = Cs::getConstant("a", 3);
  sparse.addOrAssign(2, 5);
  EXPECT_EQ(sparse.getCoeffs(), (std::vector<double>{3, 0, 5}));
  EXPECT_EQ(Cs::getDefault("a").getCoeffs(), (std::vector<double>{0, 1}));
  EXPECT_EQ(Cs::getPow("a", 3).getCoeffs(), (std::vector<double>{0, 0, 0, 1}));

  Cs withZero = Cs::getDefault("a");
  // An explicit zero term is enough to stop a state from being the default, although its value is
  // still x.
  withZero.addOrAssign(0, 0.0);
  EXPECT_FALSE(withZero.isDefault());
  EXPECT_FALSE(Cs::divide(Cs::getDefault("a"), 1 / 0.999).isDefault());
  EXPECT_TRUE(Cs::getDefault("a").isDefault());
  EXPECT_TRUE(Cs::pow(Cs::getDefault("a"), 0).isConstant());
  EXPECT_TRUE(Cs::getPow("a", 4).isMonomial());
  EXPECT_FALSE(sparse.isMonomial());

  // Negating the zero coefficient of x - x gives -0.0, which compares equal to 0.0, so the sign
  // bit is checked as well.
  const Cs negZero = Cs::negate(Cs::sub(Cs::getDefault("a"), Cs::getDefault("a")));
  EXPECT_EQ(negZero.getTerms().at(1), 0.0);
  EXPECT_TRUE(std::signbit(negZero.getTerms().at(1)));
}

TEST(CoefficientsState, Failures)
{
  const Cs x = Cs::getDefault("x");
  const Cs y = Cs::getDefault("y");
  EXPECT_TRUE(Cs::areDifferentBranches(x, y));
  // A constant can be folded into any source, so a different name does not make it another branch.
  EXPECT_FALSE(Cs::areDifferentBranches(x, Cs::getConstant("y", 1)));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Cs::add(x, y); }),
            "Cannot perform binary operation between outputs x and y");
  // The zero test has a tolerance, so 1e-12 is refused as a divisor too.
  EXPECT_EQ(assertConditionOf([&] { Cs::divide(x, 1e-12); }), "!MathUtils::isEqual(val, 0)");
  EXPECT_EQ(assertConditionOf([&] { Cs::pow(Cs::add(x, Cs::getConstant("c", 1)), 2); }), "cs.isMonomial()");
  EXPECT_EQ(assertConditionOf([&] { x.readConstant(); }), "isConstant()");
  // The degree would be 256 * 2^30 = 2^38, beyond the range of an int.
  EXPECT_EQ(assertConditionOf([&] { Cs::pow(Cs::getPow("x", 256), 1 << 30); }), "degree <= INT_MAX");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Cs::inverse(Cs::getConstant("z", 0)); }),
            "Cannot apply inverse on a scalar with zero value");
}

} // namespace
} // namespace orvane::test
