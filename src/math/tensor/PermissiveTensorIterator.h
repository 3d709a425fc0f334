#pragma once

#include "math/tensor/TensorIterator.h"

#include <vector>

namespace orvane {

/// PermissiveTensorIterator is a driven iterator that accepts indices outside its shape: it then
/// reports itself invalid and keeps its last in-range position instead of moving.
class PermissiveTensorIterator : public TensorIterator
{
public:
  /// Creates an iterator at the first position of a shape, every dimension valid.
  PermissiveTensorIterator(const std::vector<int>& shape, bool colMajor);

  /// Moves dimension dim to value when it lies in [0, size); otherwise marks the dimension invalid.
  /// @throws std::out_of_range for a dim outside the order.
  /// @throws std::runtime_error "Trying to change clamped dim <dim>" for a clamped dimension.
  void set(int dim, int value) override;

  /// Writes "[Permissive]", the iterator's state and, while invalid, "\tINVALID".
  void debugPrint(std::ostream& out) const override;

  /// Returns whether every dimension holds an in-range value.
  bool isValid() const override { return numInvalidDims == 0; }

private:
  std::vector<bool> validDims;
  int numInvalidDims = 0;
};

} // namespace orvane
