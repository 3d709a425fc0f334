#pragma once

namespace orvane {

/// ComparisonType names the condition of a comparison between two encrypted integers x and y
/// (x the first operand).
enum ComparisonType : unsigned int
{
  /// x = y.
  IS_EQUAL = 0,
  /// x > y.
  IS_GREATER = 1,
  /// x < y.
  IS_SMALLER = 2,
  /// x >= y.
  IS_GREATER_EQUAL = 3,
  /// x <= y.
  IS_SMALLER_EQUAL = 4,
};

} // namespace orvane
