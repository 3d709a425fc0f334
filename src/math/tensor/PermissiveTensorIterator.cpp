/*
 * Follows a driver that may leave the shape, recording for each dimension whether its latest value
 * was in range. A count of the invalid dimensions spares isValid a scan.
 */
#include "math/tensor/PermissiveTensorIterator.h"

#include <stdexcept>
#include <string>

namespace orvane {

PermissiveTensorIterator::PermissiveTensorIterator(const std::vector<int>& shape, bool colMajor)
    : TensorIterator(shape, colMajor), validDims(shape.size(), true)
{}

void PermissiveTensorIterator::set(int dim, int value)
{
  // A clamped dimension still accepts the value it already holds.
  if (!clamped.empty() && clamped.at(dim) && indices[dim] != value)
    throw std::runtime_error("Trying to change clamped dim " + std::to_string(dim));
  const int dimSize = shape.at(dim);
  const bool valid = value >= 0 && value < dimSize;
  // The count moves only when a flag flips, so two out-of-range values in a row count once.
  if (validDims[dim]) {
    if (valid) {
      TensorIterator::set(dim, value);
    } else {
      validDims[dim] = false;
      ++numInvalidDims;
    }
  } else if (valid) {
    validDims[dim] = true;
    --numInvalidDims;
    TensorIterator::set(dim, value);
  }
}

void PermissiveTensorIterator::debugPrint(std::ostream& out) const
{
  out << "[Permissive]";
  TensorIterator::debugPrint(out);
  if (!isValid())
    out << "\tINVALID" << std::endl;
}

} // namespace orvane
