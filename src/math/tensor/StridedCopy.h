#pragma once

#include <cstddef>
#include <vector>

namespace orvane {

/// StridedCopy moves the elements of an N-dimensional index space from one strided layout to
/// another (transposes, row-major and column-major views). The copy is cache-blocked over the
/// fastest dimension of each side, merges dimensions that are contiguous on both sides and turns
/// a layout-preserving copy into straight block copies.
class StridedCopy
{
public:
  /// Copies dst[sum i_k * dstSteps[k]] = src[sum i_k * srcSteps[k]] for every multi-index i of shape.
  /// @param src      First element of the source.
  /// @param dst      First element of the destination; must not overlap the source.
  /// @param shape    Sizes of the index space; an empty shape copies one element, a size 0 none.
  /// @param srcSteps Step of each dimension in the source, in elements.
  /// @param dstSteps Step of each dimension in the destination, in elements.
  template <typename T>
  static void copy(const T* src, T* dst, const std::vector<int>& shape, const std::vector<std::ptrdiff_t>& srcSteps,
                   const std::vector<std::ptrdiff_t>& dstSteps);

  /// Returns the steps of a dense layout with dimension 0 fastest.
  static std::vector<std::ptrdiff_t> colMajorSteps(const std::vector<int>& shape);

  /// Returns the steps of a dense layout with the last dimension fastest.
  static std::vector<std::ptrdiff_t> rowMajorSteps(const std::vector<int>& shape);
};

} // namespace orvane
