#pragma once

#include "math/tensor/WrappingTensorIteratorTarget.h"

#include <vector>

namespace orvane {

/// ReorderingTensorIteratorTarget forwards each change of a driver dimension to the wrapped
/// dimension that a map assigns to it (a permutation of dimensions).
class ReorderingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// Wraps the iterator with an empty map.
  explicit ReorderingTensorIteratorTarget(TensorIterator& wrapped) : WrappingTensorIteratorTarget(wrapped) {}

  /// Sets the map: driver dimension i moves wrapped dimension dimMap[i].
  void setDimMap(const std::vector<int>& newDimMap) { dimMap = newDimMap; }

  /// Sets the map from a permutation: driver dimension dimOrder[i] moves wrapped dimension i.
  /// @throws assert_error "dimMap[i] >= 0" or "dimMap.size() == it.getNumDims()" when dimOrder is
  ///         not a permutation of the wrapped dimensions.
  void setDimOrder(const std::vector<int>& dimOrder);

  /// Forwards set(dimMap[d], value).
  /// @throws std::out_of_range when d has no entry in the map.
  void set(int d, int value) override { wrapped.set(dimMap.at(d), value); }

private:
  std::vector<int> dimMap;
};

} // namespace orvane
