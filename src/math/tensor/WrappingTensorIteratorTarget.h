#pragma once

#include "math/tensor/TensorIterator.h"
#include "math/tensor/TensorIteratorTarget.h"

namespace orvane {

/// WrappingTensorIteratorTarget is the base of the targets that forward the driver's index
/// changes, transformed, to a wrapped iterator (not owned; it must outlive the target).
class WrappingTensorIteratorTarget : public TensorIteratorTarget
{
public:
  explicit WrappingTensorIteratorTarget(TensorIterator& wrapped) : wrapped(wrapped) {}

protected:
  TensorIterator& wrapped;
};

} // namespace orvane
