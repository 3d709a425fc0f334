#pragma once

#include "math/tensor/WrappingTensorIteratorTarget.h"

#include <vector>

namespace orvane {

/// MultiDimOffsettingTensorIteratorTarget shifts several dimensions of the driver by their own
/// offsets before forwarding, optionally wrapping every forwarded index modulo the wrapped size.
class MultiDimOffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// @param wrapped       The iterator that receives the changes.
  /// @param offsettedDims The shifted dimensions; a dimension listed twice takes the later offset.
  /// @param offsets       One offset per listed dimension, each in [0, wrapped size).
  /// @param modulo        Whether every forwarded index is taken modulo the wrapped size.
  /// @throws assert_error "offsettedDims.size() == _offsets.size()", "!offsettedDims.empty()",
  ///         "dim >= 0", "dim < extents.size()", "offset >= 0", "offset < extents.at(dim)".
  MultiDimOffsettingTensorIteratorTarget(TensorIterator& wrapped, const std::vector<int>& offsettedDims,
                                         const std::vector<int>& offsets, bool modulo);

  /// Forwards set(d, value), shifted when d is an offset dimension.
  /// @throws std::out_of_range when d is not a dimension of the wrapped iterator.
  void set(int d, int value) override;

private:
  struct DimOffset
  {
    int offset = 0;
    bool active = false;
  };
  std::vector<DimOffset> dimOffsets;
  bool modulo;
};

} // namespace orvane
