#pragma once

#include "math/tensor/WrappingTensorIteratorTarget.h"

#include <vector>

namespace orvane {

/// GeneralRemapIteratorTarget spreads each driver dimension over a group of wrapped dimensions,
/// the last dimension of a group being the least significant digit (as in a row-major reshape).
/// A wrapped dimension in no group is never moved.
class GeneralRemapIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  /// @param wrapped The iterator that receives the changes.
  /// @param dimMap  For each driver dimension, the group of wrapped dimensions it moves.
  /// @throws std::invalid_argument "Map  contains a duplicate target dimension <t>", or when a
  ///         group names a dimension outside the wrapped iterator's order.
  GeneralRemapIteratorTarget(TensorIterator& wrapped, const std::vector<std::vector<int>>& dimMap);

  /// Checks that the map fits a driver of the given shape.
  /// @throws std::runtime_error when the number of groups, the element count or a group's total
  ///         size does not match.
  void validate(const std::vector<int>& srcShape) const;

  /// Spreads value over the group of driver dimension d.
  /// @throws std::out_of_range when d is not below the number of groups.
  /// @throws std::runtime_error when the wrapped iterator has one of the group's dimensions clamped.
  void set(int d, int value) override;

private:
  std::vector<std::vector<int>> dimMap;
};

} // namespace orvane
