#pragma once

#include "hebase/utils/AssertError.h"
#include "math/tensor/TensorIteratorTarget.h"

#include <ostream>
#include <vector>

namespace orvane {

/// TensorIterator walks every position of an N-dimensional shape, keeping the index of each
/// dimension and the flat position of the current element in a chosen linear order. Every index
/// change is reported to an attached target, so one walk can drive another over a different
/// shape. Walking is allocation-free and amortised O(1) per position.
class TensorIterator : public TensorIteratorTarget
{
public:
  /// Creates an iterator at the first position of a shape.
  /// @param shape    Size of each dimension (positive).
  /// @param colMajor true: dimension 0 varies fastest (tensor storage order); false: the last.
  TensorIterator(const std::vector<int>& shape, bool colMajor);

  /// Moves dimension dim to index value, telling the target when the index changes. The value
  /// is not checked against the size: the driver keeps it in range.
  /// @throws std::out_of_range for a dim outside the order.
  /// @throws std::runtime_error "Cannot set value to clamped dim <dim>" for a clamped dimension.
  void set(int dim, int value) override;

  /// Advances to the next position of the linear order.
  /// @return true when it moved; false when it wrapped around to its first position.
  /// @throws assert_error "isValid()" on an invalid iterator.
  bool next()
  {
    always_assert(isValid());
    for (int d : scanDims)
      if (nextDimImpl(d))
        return true;
    return false;
  }

  /// Advances dimension dim alone.
  /// @return true when it was incremented; false when it wrapped to 0 or cannot move.
  /// @throws std::out_of_range for a dim outside the order.
  bool nextDim(int dim);

  /// Advances like next(), moving only dimension dim and the dimensions slower than it.
  /// @throws assert_error "isValid()" on an invalid iterator.
  bool nextFromDim(int dim);

  /// Removes all clamps and returns every dimension to index 0.
  void reset();

  /// Jumps to a flat position; the target hears of every dimension.
  /// @throws std::runtime_error "Setting flat index to a clamped iterator not supported" after a clamp.
  /// @throws std::out_of_range for a position outside 0..getTotalSize()-1.
  void setPos(int p);

  /// Fixes dimension dim at value for the rest of the walk (until reset).
  /// @throws std::out_of_range for a dim outside the order.
  /// @throws std::invalid_argument "Can't clamp dim ..." when dim is clamped to another value.
  void clamp(int dim, int value);

  /// Attaches a target (not owned) and sends it the current index of every dimension.
  void setTarget(TensorIteratorTarget& newTarget);

  /// Sends the attached target, if any, the current index of dimension dim.
  void updateTarget(int dim)
  {
    if (target != nullptr)
      target->set(dim, indices[dim]);
  }

  /// Writes the state of the iterator.
  virtual void debugPrint(std::ostream& out) const;

  /// Returns whether the current position lies in the shape; always true here.
  virtual bool isValid() const { return true; }

  /// Returns the flat position of the current element.
  int getPos() const { return pos; }
  /// Returns the order of the shape.
  int getNumDims() const { return static_cast<int>(shape.size()); }
  const std::vector<int>& getShape() const { return shape; }
  const std::vector<int>& getIndices() const { return indices; }
  /// Returns the number of positions of the shape (1 for order 0).
  int getTotalSize() const { return totalSize; }

protected:
  std::vector<int> shape;
  bool colMajor;
  int pos = 0;
  std::vector<int> indices;
  std::vector<int> dimSteps;
  std::vector<int> dimMaxOffsets;
  std::vector<int> scanDims;
  std::vector<bool> clamped; // empty until the first clamp
  int totalSize = 1;
  TensorIteratorTarget* target = nullptr;

  // calcDimSteps computes the steps, the maximal offsets and the total size.
  void calcDimSteps();
  // calcScanDims lists the dimensions that next() advances, fastest first.
  void calcScanDims();

  // nextDimImpl increments dimension dim or wraps it to 0; true when incremented.
  bool nextDimImpl(int dim)
  {
    bool moved;
    if (indices[dim] + 1 < shape[dim]) {
      ++indices[dim];
      pos += dimSteps[dim];
      moved = true;
    } else {
      indices[dim] = 0;
      pos -= dimMaxOffsets[dim];
      moved = false;
    }
    if (target != nullptr)
      target->set(dim, indices[dim]);
    return moved;
  }

  // canMove tells whether a dimension takes part in walks (size 2 or more, not clamped).
  bool canMove(int dim) const { return shape[dim] > 1 && (clamped.empty() || !clamped[dim]); }
};

/// Writes the iterator with its virtual debugPrint.
std::ostream& operator<<(std::ostream& out, const TensorIterator& it);

} // namespace orvane
