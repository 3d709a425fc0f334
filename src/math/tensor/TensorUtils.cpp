/*
 * Validates shapes and renders them as text for the error messages. The conversion to extents and
 * the comparison with an expected shape both throw on a bad shape, and both build their messages
 * through the same formatter.
 */
#include "math/tensor/TensorUtils.h"

#include <sstream>
#include <stdexcept>

namespace orvane {

std::vector<std::size_t> TensorUtils::getExtents(const std::vector<int>& shape)
{
  // Same rule as the uBLAS tensor extents: at least two entries, none of them 0.
  bool valid = shape.size() > 1;
  // Zeros and short shapes are refused before negative sizes are looked at: {0,-2} and {5} both
  // end in length_error, {3,-2} in invalid_argument.
  for (int s : shape)
    valid = valid && s != 0;
  if (!valid)
    throw std::length_error("Error in basic_extents::basic_extents() : shape tuple is not a valid "
                            "permutation: has zero elements.");
  for (int s : shape)
    if (s < 0)
      throw std::invalid_argument("Negative dimension size in tensor shape " + shapeToString(shape, -1));
  return std::vector<std::size_t>(shape.begin(), shape.end());
}

std::vector<std::size_t> TensorUtils::toExtents(const std::vector<int>& shape) { return getExtents(shape); }

void TensorUtils::assertShapeEquals(const std::vector<int>& expected, const std::vector<int>& actual, int anyValue)
{
  bool ok = expected.size() == actual.size();
  // The loop runs only while ok holds, so differing lengths skip it and actual[i] stays in range.
  // With anyValue -1, expected {-1,3} accepts {7,3} and refuses {7,4}.
  for (std::size_t i = 0; ok && i < expected.size(); ++i)
    ok = expected[i] == anyValue || expected[i] == actual[i];
  if (!ok)
    throw std::runtime_error("Expecting shape " + shapeToString(expected, anyValue) + " but found " +
                             shapeToString(actual, -1));
}

std::string TensorUtils::shapeToString(const std::vector<int>& shape, int anyValue)
{
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      out << ",";
    if (shape[i] == anyValue)
      out << "any";
    else
      out << shape[i];
  }
  out << "]";
  return out.str();
}

} // namespace orvane
