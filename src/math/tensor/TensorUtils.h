#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvane {

/// TensorUtils holds static helpers on tensor shapes given as vectors of int.
class TensorUtils
{
public:
  /// Converts a shape of two or more positive sizes to tensor extents (sizes widened to size_t).
  /// @param shape The sizes, dimension 0 first.
  /// @throws std::length_error "Error in basic_extents::basic_extents() : shape tuple is not a
  ///         valid permutation: has zero elements." when the shape has fewer than two entries or
  ///         an entry 0.
  /// @throws std::invalid_argument for a negative entry.
  static std::vector<std::size_t> getExtents(const std::vector<int>& shape);

  /// The same conversion as getExtents, with the same refusals.
  static std::vector<std::size_t> toExtents(const std::vector<int>& shape);

  /// Checks a shape against an expected one in which anyValue matches any size.
  /// @param expected The expected sizes; an entry equal to anyValue matches anything.
  /// @param actual   The sizes found.
  /// @param anyValue The wildcard value.
  /// @throws std::runtime_error "Expecting shape <expected> but found <actual>" on a mismatch of
  ///         order or of any non-wildcard size.
  static void assertShapeEquals(const std::vector<int>& expected, const std::vector<int>& actual, int anyValue);

  /// Returns the shape as "[a,b,c]", writing "any" for entries equal to anyValue; [] when empty.
  static std::string shapeToString(const std::vector<int>& shape, int anyValue);
};

} // namespace orvane
