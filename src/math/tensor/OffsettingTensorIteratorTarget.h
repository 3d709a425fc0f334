#pragma once

#include "math/tensor/WrappingTensorIteratorTarget.h"

namespace orvane {

/// OffsettingTensorIteratorTarget shifts one dimension of the driver by an offset before
/// forwarding, optionally wrapping every forwarded index modulo the wrapped size (slicing).
class OffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// @param wrapped The iterator that receives the changes.
  /// @param dim     The offset dimension.
  /// @param offset  Added to the index of dim.
  /// @param modulo  Whether every forwarded index is taken modulo the wrapped size.
  OffsettingTensorIteratorTarget(TensorIterator& wrapped, int dim, int offset, bool modulo)
      : WrappingTensorIteratorTarget(wrapped), dim(dim), offset(offset), modulo(modulo)
  {}

  /// Forwards set(d, value), with value shifted when d is the offset dimension.
  void set(int d, int value) override;

private:
  int dim;
  int offset;
  bool modulo;
};

} // namespace orvane
