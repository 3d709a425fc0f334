/*
 * Checks the numeric helpers of MathUtils against known results, mostly at the edges of their
 * ranges. The table-driven suites share one shape: a case struct holds inputs and expected values,
 * a fixture hands one row at a time to a TEST_P body, and the instantiation lists the rows, so a
 * new case is usually just a new row. Plain tests cover refused input, where errorText supplies
 * the message to compare, and helpers that need only a few checks. No test leaves state for
 * another, so they can run in any order.
 */
#include "TestHelpers.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

using orvane::MathUtils;

using orvane::test::errorText;

namespace {

// The size check must come first: with a longer suffix the unsigned subtraction would wrap around
// and compare would throw std::out_of_range.
bool endsWith(const std::string& s, const std::string& suffix)
{
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Shared by two suites: expected is the remainder in ModIntTest and the rounded-up quotient in
// CeilDivTest.
struct IntBinaryCase
{
  int a;
  int b;
  int expected;
};

class ModIntTest : public ::testing::TestWithParam<IntBinaryCase>
{};

TEST_P(ModIntTest, Value) { EXPECT_EQ(MathUtils::mod(GetParam().a, GetParam().b), GetParam().expected); }

// With a positive modulus the result is never negative: -7 % 3 is -1 in C++, and adding 3 gives
// the expected 2. INT_MIN with -1 has its own row because the plain % is undefined there, the
// quotient being too large for an int.
INSTANTIATE_TEST_SUITE_P(MathUtils, ModIntTest,
                         ::testing::Values(IntBinaryCase{-7, 3, 2}, IntBinaryCase{7, 3, 1}, IntBinaryCase{-6, 3, 0},
                                           IntBinaryCase{0, 5, 0}, IntBinaryCase{INT_MIN, 3, 1},
                                           IntBinaryCase{INT_MIN, -1, 0}, IntBinaryCase{INT_MAX, INT_MAX, 0}));

class CeilDivTest : public ::testing::TestWithParam<IntBinaryCase>
{};

TEST_P(CeilDivTest, Value)
{
  const auto& c = GetParam();
  EXPECT_EQ(MathUtils::integerDivisionCeil(c.a, c.b), c.expected);
  // Independent reference in long double.
  EXPECT_EQ(c.expected, static_cast<int64_t>(std::ceil(static_cast<long double>(c.a) / c.b)));
}

// Rounding goes toward positive infinity for every sign pairing: -7 / 2 is -3.5 and gives -3,
// while -7 / -2 is 3.5 and gives 4. The rows near INT_MAX and INT_MIN catch shortcuts such as
// adding the denominator less one before dividing, which would overflow an int.
INSTANTIATE_TEST_SUITE_P(MathUtils, CeilDivTest,
                         ::testing::Values(IntBinaryCase{7, 2, 4}, IntBinaryCase{-7, 2, -3}, IntBinaryCase{7, -2, -3},
                                           IntBinaryCase{-7, -2, 4}, IntBinaryCase{0, 5, 0}, IntBinaryCase{0, -5, 0},
                                           IntBinaryCase{2147483647, 2, 1073741824}, IntBinaryCase{6, 3, 2},
                                           IntBinaryCase{-6, -3, 2}, IntBinaryCase{INT_MIN, INT_MIN, 1},
                                           IntBinaryCase{INT_MAX, 1, INT_MAX}, IntBinaryCase{-1, INT_MIN, 1},
                                           IntBinaryCase{INT_MIN, 2, -1073741824}));

TEST(MathUtilsTest, CeilDivOverflowIsRefused)
{
  // The true quotient is 2147483648, one more than INT_MAX.
  EXPECT_THROW(MathUtils::integerDivisionCeil(INT_MIN, -1), std::invalid_argument);
}

TEST(MathUtilsTest, ZeroDivisorsFailTheirAssertions)
{
  // Only the end of each message is compared, so whatever precedes the colon may change freely.
  EXPECT_TRUE(endsWith(errorText([] { MathUtils::mod(5, 0); }), ": Assertion failed: modulus != 0"));
  EXPECT_TRUE(endsWith(errorText([] { MathUtils::mod(5.0, 0.0); }), ": Assertion failed: modulus != 0.0"));
  EXPECT_TRUE(
      endsWith(errorText([] { MathUtils::integerDivisionCeil(5, 0); }), ": Assertion failed: denominator != 0"));
  EXPECT_THROW(MathUtils::mod(1, 0), orvane::assert_error);
}

TEST(MathUtilsTest, ModDouble)
{
  EXPECT_DOUBLE_EQ(MathUtils::mod(-0.5, 2.0), 1.5);
  EXPECT_DOUBLE_EQ(MathUtils::mod(5.5, 2.0), 1.5);
  // EXPECT_DOUBLE_EQ treats 0.0 and -0.0 as equal, so the sign of a zero remainder is left open.
  EXPECT_DOUBLE_EQ(MathUtils::mod(-4.0, 2.0), 0.0);
}

struct ConvCase
{
  int input, filter, stride, before, after, expected;
};

class ConvOutputTest : public ::testing::TestWithParam<ConvCase>
{};

TEST_P(ConvOutputTest, Value)
{
  const auto& c = GetParam();
  // The expected sizes follow (input + before + after - filter) / stride + 1 in integer division.
  // For 28, 5, 2, 1, 1 that is 25 / 2 + 1 = 13.
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(c.input, c.filter, c.stride, c.before, c.after), c.expected);
}

// The last case truncates (4 - 5) / 2 toward zero.
INSTANTIATE_TEST_SUITE_P(MathUtils, ConvOutputTest,
                         ::testing::Values(ConvCase{28, 5, 1, 0, 0, 24}, ConvCase{28, 5, 2, 1, 1, 13},
                                           ConvCase{5, 5, 1, 0, 0, 1}, ConvCase{4, 3, 2, 0, 0, 1},
                                           ConvCase{4, 5, 2, 0, 0, 1}));

TEST(MathUtilsTest, NegativePaddingAndNonPositiveStrideAreIllegal)
{
  EXPECT_EQ(errorText([] { MathUtils::getConvolutionOutputSize(28, 5, 1, -1, 0); }), "Illegal padding");
  EXPECT_EQ(errorText([] { MathUtils::getConvolutionOutputSize(28, 5, 1, 0, -1); }), "Illegal padding");
  // A stride of 0 would divide by zero.
  EXPECT_EQ(errorText([] { MathUtils::getConvolutionOutputSize(28, 5, 0, 0, 0); }), "Illegal stride");
  EXPECT_EQ(errorText([] { MathUtils::getConvolutionOutputSize(28, 5, -1, 0, 0); }), "Illegal stride");
}

// For a power of two, down and up both equal v. Zero rounds to itself both ways yet is no power of
// two, which a bare v & (v - 1) test would get wrong.
struct Pow2Case
{
  uint64_t v;
  uint64_t down;
  uint64_t up;
  bool isPow2;
};

class PowerOf2Test : public ::testing::TestWithParam<Pow2Case>
{};

TEST_P(PowerOf2Test, Rounding)
{
  const auto& c = GetParam();
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(c.v), c.down);
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(c.v), c.up);
  EXPECT_EQ(MathUtils::isPowerOf2(c.v), c.isPow2);
}

// The largest power of two a uint64_t can hold. The 1 is widened before the shift because shifting
// an int by 63 is undefined.
constexpr uint64_t TWO_63 = uint64_t{1} << 63;

INSTANTIATE_TEST_SUITE_P(MathUtils, PowerOf2Test,
                         ::testing::Values(Pow2Case{0, 0, 0, false}, Pow2Case{1, 1, 1, true}, Pow2Case{5, 4, 8, false},
                                           Pow2Case{8, 8, 8, true}, Pow2Case{9, 8, 16, false},
                                           Pow2Case{TWO_63, TWO_63, TWO_63, true}));

TEST(MathUtilsTest, CeilLog2IsTheDepthOfABalancedProduct)
{
  // The result is the least n with 2^n >= v, so 5 gives 3, and 0 is defined as 0. The last row
  // needs 64, although 2^64 itself does not fit in a uint64_t.
  const std::pair<uint64_t, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2},       {4, 2},
                                            {5, 3}, {8, 3}, {9, 4}, {TWO_63, 63}, {TWO_63 + 1, 64}};
  for (const auto& [v, expected] : cases)
    EXPECT_EQ(MathUtils::ceilLog2(v), expected) << v;
}

TEST(MathUtilsTest, RoundUpAboveTwoTo63Fails)
{
  EXPECT_EQ(errorText([] { MathUtils::roundUpToPowerOf2(TWO_63 + 1); }),
            "Can't round up, value to large: 9223372036854775809");
  // Rounding down has no such upper limit: even 2^64 - 1 has a power of two below it.
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(std::numeric_limits<uint64_t>::max()), TWO_63);
}

struct IsIntCase
{
  double x;
  bool expected;
};

class IsIntTest : public ::testing::TestWithParam<IsIntCase>
{};

TEST_P(IsIntTest, Value) { EXPECT_EQ(MathUtils::isInt(GetParam().x), GetParam().expected); }

// Both int limits are excluded: 2147483647.0 and -2147483648.0 are whole numbers but expected
// false, while their neighbours one step inward pass.
INSTANTIATE_TEST_SUITE_P(MathUtils, IsIntTest,
                         ::testing::Values(IsIntCase{3.0, true}, IsIntCase{3.5, false}, IsIntCase{-2147483647.0, true},
                                           IsIntCase{2147483647.0, false}, IsIntCase{-2147483648.0, false},
                                           IsIntCase{2147483646.0, true}, IsIntCase{-0.0, true},
                                           IsIntCase{std::nan(""), false},
                                           IsIntCase{std::numeric_limits<double>::infinity(), false}));

struct CompareCase
{
  double a, b, eps;
  bool equal, less, lessOrEqual;
};

class CompareTest : public ::testing::TestWithParam<CompareCase>
{};

TEST_P(CompareTest, Tolerant)
{
  const auto& c = GetParam();
  EXPECT_EQ(MathUtils::isEqual(c.a, c.b, c.eps), c.equal);
  EXPECT_EQ(MathUtils::isLess(c.a, c.b, c.eps), c.less);
  EXPECT_EQ(MathUtils::isLessOrEqual(c.a, c.b, c.eps), c.lessOrEqual);
}

// The tolerance grows with the magnitude of the operands: at 1000 an eps of 0.001 allows a
// difference of about 1, so 1000.5 is equal and 1001.5 is not. Near zero eps acts as an absolute
// bound, otherwise 0 and 0.0005 would differ. Values that count as equal are never less.
INSTANTIATE_TEST_SUITE_P(MathUtils, CompareTest,
                         ::testing::Values(CompareCase{1000, 1000.5, 0.001, true, false, true},
                                           CompareCase{1000, 1001.5, 0.001, false, true, true},
                                           CompareCase{0, 0.0005, 0.001, true, false, true},
                                           CompareCase{0, 0.002, 0.001, false, true, true},
                                           CompareCase{1.0, 1.0000001, 0.001, true, false, true},
                                           CompareCase{2.0, 1.0, 0.001, false, false, false},
                                           CompareCase{-1000, -1000.5, 0.001, true, false, true}));

TEST(MathUtilsTest, RelativeError)
{
  // Two zeros need their own answer, since 0 / 0 would be NaN. The other rows fit dividing the
  // difference by the larger magnitude: 1 / 2 = 0.5 and 4 / 4 = 1.
  EXPECT_EQ(MathUtils::getRelativeError(0, 0), 0);
  EXPECT_DOUBLE_EQ(MathUtils::getRelativeError(1, 2), 0.5);
  EXPECT_DOUBLE_EQ(MathUtils::getRelativeError(-4, 0), 1.0);
}

TEST(MathUtilsTest, Inverse)
{
  EXPECT_EQ(MathUtils::getInverse({2, -4, 0.5}), (std::vector<double>{0.5, -0.25, 2}));
  EXPECT_EQ(errorText([] { MathUtils::getInverse({1, 0}); }), "Cannot inverse vector that contains zero value(s)");
}

TEST(MathUtilsTest, ToStringUsesGeneralNotation)
{
  // The precision counts significant digits, not decimals, and larger values switch to an
  // exponent.
  EXPECT_EQ(MathUtils::toString(3.14159, 3), "3.14");
  EXPECT_EQ(MathUtils::toString(1234567.0, 3), "1.23e+06");
}

struct FillPermCase
{
  std::vector<int> in;
  std::vector<int> expected;
};

class FillPermTest : public ::testing::TestWithParam<FillPermCase>
{};

TEST_P(FillPermTest, Completes)
{
  // fillPerm changes its argument in place, and the parameter is const, so the test works on a
  // copy.
  std::vector<int> v = GetParam().in;
  MathUtils::fillPerm(v);
  EXPECT_EQ(v, GetParam().expected);
}

// An entry of -1 is an open slot. In these rows a slot takes its own index if that value is
// unused, and the remaining slots take what is left: {2, -1, -1} becomes {2, 1, 0}, not {2, 0, 1}.
INSTANTIATE_TEST_SUITE_P(MathUtils, FillPermTest,
                         ::testing::Values(FillPermCase{{-1, 0, -1, -1}, {1, 0, 2, 3}},
                                           FillPermCase{{2, -1, -1}, {2, 1, 0}}, FillPermCase{{}, {}},
                                           FillPermCase{{-1, -1}, {0, 1}}, FillPermCase{{1, -1, 0}, {1, 2, 0}}));

TEST(MathUtilsTest, RandIntStaysInRange)
{
  EXPECT_EQ(MathUtils::randInt(5, 5), 5);
  std::mt19937 engine(42);
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int v = MathUtils::randInt(-2, 2, engine);
    EXPECT_GE(v, -2);
    EXPECT_LE(v, 2);
    seen.insert(v);
  }
  // All five values from -2 to 2 must turn up, which shows that both bounds are inclusive. The
  // fixed seed keeps the draws repeatable.
  EXPECT_EQ(seen.size(), 5u);
  // The caller's engine advances: the same seed repeats the same draws.
  std::mt19937 a(7), b(7);
  EXPECT_EQ(MathUtils::randInt(0, 1000, a), MathUtils::randInt(0, 1000, b));
}

// The using-declaration is needed because argument-dependent lookup for a std::vector<int> does
// not search the orvane namespace.
TEST(MathUtilsTest, VectorOutput)
{
  using orvane::operator<<;
  std::ostringstream out;
  out << std::vector<int>{1, -2, 3} << std::vector<int>{};
  EXPECT_EQ(out.str(), "[1, -2, 3][]");
}
