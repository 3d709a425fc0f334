#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace orvane {

/// MathUtils holds the small numeric rules shared by the whole system: modulo,
/// ceiling division, powers of two and tolerant comparisons.
class MathUtils
{
public:
  /// Returns a mod m in [0, m) for a positive m.
  /// @throws assert_error "modulus != 0" when m is 0.
  static int mod(int a, int m);

  /// Returns the floating-point remainder of a / m, moved to be non-negative.
  /// @throws assert_error "modulus != 0.0" when m is 0.
  static double mod(double a, double m);

  /// Returns the ceiling of a / b, exact for every sign combination.
  /// @throws assert_error "denominator != 0" when b is 0.
  /// @throws std::invalid_argument when the result does not fit an int (INT_MIN / -1).
  static int integerDivisionCeil(int a, int b);

  /// Returns (inputSize + paddingBefore + paddingAfter - filterSize) / stride + 1, truncating.
  /// @param stride Positive stride.
  /// @throws std::invalid_argument "Illegal padding" for a negative padding; "Illegal stride"
  ///         for a stride below 1.
  static int getConvolutionOutputSize(int inputSize, int filterSize, int stride, int paddingBefore, int paddingAfter);

  /// Returns the largest power of two not above v (0 for 0).
  static uint64_t roundDownToPowerOf2(uint64_t v);

  /// Returns the smallest power of two not below v (0 for 0).
  /// @throws std::invalid_argument "Can't round up, value to large: <v>" for v above 2^63.
  static uint64_t roundUpToPowerOf2(uint64_t v);

  /// Returns whether v has a single set bit.
  static bool isPowerOf2(uint64_t v);

  /// Returns ceil(log2 v), 0 for v <= 1: the depth of a balanced product of v factors.
  static int ceilLog2(uint64_t v);

  /// Returns whether x is integral and strictly between -2147483648 and 2147483647.
  static bool isInt(double x);

  /// Returns a uniform integer in [low, high] from an engine seeded by the system's random device.
  static int randInt(int low, int high);

  /// Returns a uniform integer in [low, high] drawn from the caller's engine, which advances.
  static int randInt(int low, int high, std::mt19937& engine);

  /// Returns whether |a - b| is at most eps times the larger magnitude (eps itself when a or b is 0).
  static bool isEqual(double a, double b, double eps);

  /// Returns a < b and not isEqual(a, b, eps).
  static bool isLess(double a, double b, double eps);

  /// Returns a < b or isEqual(a, b, eps).
  static bool isLessOrEqual(double a, double b, double eps);

  /// Returns |a - b| divided by the larger magnitude; 0 when both are 0.
  static double getRelativeError(double a, double b);

  /// Returns the element-wise inverses 1/x.
  /// @throws std::invalid_argument "Cannot inverse vector that contains zero value(s)".
  static std::vector<double> getInverse(const std::vector<double>& vals);

  /// Returns x in general notation with the given number of significant digits.
  static std::string toString(double x, int precision);

  /// Completes a permutation in place: each -1 gets its own index when free,
  /// then the remaining -1 entries get the smallest free values in index order.
  static void fillPerm(std::vector<int>& perm);
};

/// Prints "[" then the elements separated by ", " then "]".
std::ostream& operator<<(std::ostream& out, const std::vector<int>& vals);

} // namespace orvane
