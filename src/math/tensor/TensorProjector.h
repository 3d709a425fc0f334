#pragma once

#include <vector>

namespace orvane {

/// TensorProjector maps a flat position of a source shape to the flat positions, in two shapes
/// that broadcast into it, of the elements that the position reads. All positions are
/// column-major (dimension 0 fastest).
class TensorProjector
{
public:
  /// Creates a projector; each size of shape1 and shape2 is 1 or the source size.
  /// @throws std::invalid_argument "Internal error: mismatching sizes" for vectors of different
  ///         lengths; "Internal error: projected tensors are incompatible with src tensor" for a
  ///         projected size other than 1 or the source size.
  TensorProjector(const std::vector<int>& srcShape, const std::vector<int>& shape1, const std::vector<int>& shape2);

  /// Sets pos1 and pos2 to the positions in shape1 and shape2 projected from the source
  /// position pos (0 <= pos < product of the source shape).
  void project(int pos, int& pos1, int& pos2) const;

private:
  std::vector<int> srcShape;
  std::vector<int> shape1;
  std::vector<int> steps1;
  std::vector<int> shape2;
  std::vector<int> steps2;
};

} // namespace orvane
