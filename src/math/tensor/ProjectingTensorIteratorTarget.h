#pragma once

#include "math/tensor/WrappingTensorIteratorTarget.h"

namespace orvane {

/// ProjectingTensorIteratorTarget forwards the driver's changes except those of dimensions of
/// size 1 in the wrapped shape, which stay at index 0 (broadcasting).
class ProjectingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ProjectingTensorIteratorTarget(TensorIterator& wrapped) : WrappingTensorIteratorTarget(wrapped) {}

  /// Forwards set(dim, value) when the wrapped size of dim is 2 or more.
  void set(int dim, int value) override
  {
    if (wrapped.getShape().at(dim) > 1)
      wrapped.set(dim, value);
  }
};

} // namespace orvane
