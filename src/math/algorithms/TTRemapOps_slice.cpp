// Slicing an encrypted tile tensor along several dimensions by one permutation.
#include "math/algorithms/TTRemapOps.h"

#include "hebase/TimerSection.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/tensor/TensorIterator.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// Builds a map from each position of the result to the position it is read from, then has
// TTPermutator carry out that permutation under the new shape. Dimensions not named in axes keep
// their full extent. With starts {2}, ends {5} and axes {0}, the result has size 3 along dimension
// 0 and its index 0 reads source index 2.
CTileTensor TTRemapOps::getSlice(const CTileTensor& ctt, const std::vector<int>& starts, const std::vector<int>& ends,
                                 const std::vector<int>& axes)
{
  TimerSection timer("TTRemapOps::getSlice");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();

  // Every range is checked before anything is built: a repeated axis would add two offsets to one
  // dimension, and a range outside the dimension would read other elements or none.
  if (starts.size() != axes.size() || ends.size() != axes.size())
    throw std::invalid_argument("Starts, ends and axes must have the same length");
  std::set<int> seen;
  for (size_t i = 0; i < axes.size(); ++i) {
    const int axis = axes[i];
    shape.validateDimExists(axis);
    if (!seen.insert(axis).second)
      throw std::invalid_argument("Axis " + std::to_string(axis) + " appears more than once");
    // The bound is the original size, so padding slots beyond it cannot be selected, and starts
    // equal to ends is refused as an empty range.
    const int size = shape.getDim(axis).getOriginalSize();
    if (starts[i] < 0 || starts[i] >= ends[i] || ends[i] > size)
      throw std::invalid_argument("Illegal range [" + std::to_string(starts[i]) + ", " + std::to_string(ends[i]) +
                                  ") for dimension " + std::to_string(axis) + " of original size " +
                                  std::to_string(size));
  }

  TTShape target(shape);
  for (size_t i = 0; i < axes.size(); ++i) {
    const int axis = axes[i];
    shape.allowDimPacking(axis, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                          {UNKNOWN_UNUSED_SLOTS_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG, CUSTOM_DUPLICATED_DIM_FLAG},
                          "getSlice");
    const TTDim& old = shape.getDim(axis);
    TTDim dim(ends[i] - starts[i], old.getTileSize(), 1, false, old.isInterleaved(), false);
    // An interleaved dimension takes over the external size of the source, although the shorter
    // range alone could need fewer tiles.
    if (old.isInterleaved())
      dim.setInterleavedExternalSize(old.getExternalSize());
    target.getDim(axis) = dim;
  }
  target.clearUnknowns();

  PositionMap map;
  TensorIterator it(target.getOriginalSizes(false), true);
  do {
    std::vector<int> src = it.getIndices();
    for (size_t i = 0; i < axes.size(); ++i)
      src[axes[i]] += starts[i];
    // The key is the target position and the value is the source position; src can be moved
    // because it is rebuilt on every pass.
    map.emplace(it.getIndices(), std::move(src));
  } while (it.next());
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, map, target, 1).getPermutation(res, "TTRemapOps::getSlice");
  return res;
}

} // namespace orvane
