#include "math/tensor/ReorderingTensorIteratorTarget.h"

#include <algorithm>

namespace orvane {

void ReorderingTensorIteratorTarget::setDimOrder(const std::vector<int>& dimOrder)
{
  const TensorIterator& it = wrapped;
  // Sized to cover a too-long dimOrder too, so that the checks below catch it.
  dimMap.assign(std::max<std::size_t>(it.getNumDims(), dimOrder.size()), -1);
  for (std::size_t i = 0; i < dimOrder.size(); ++i)
    dimMap.at(dimOrder[i]) = static_cast<int>(i);
  // Every wrapped dimension must be moved by some driver dimension.
  for (std::size_t i = 0; i < dimMap.size(); ++i)
    always_assert(dimMap[i] >= 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // getNumDims() is never negative
  always_assert(dimMap.size() == it.getNumDims());
#pragma GCC diagnostic pop
}

} // namespace orvane
