#pragma once

#include <cstddef>
#include <vector>

namespace orvane {

/// MatrixProductKernel multiplies batches of dense matrices stored column by column (row index
/// fastest, as DoubleTensor stores an order-2 tensor). Every result element is the sum over k of
/// a(i, k) * b(k, j), added in increasing k to a running sum that starts at 0, so the results do
/// not depend on the blocking or on the number of threads. Large products run in parallel over
/// blocks of the result.
class MatrixProductKernel
{
public:
  /// Computes c_t = a_t x b_t for every batch t: a_t is the rows x inner matrix at a +
  /// aOffsets[t], b_t the inner x cols matrix at b + bOffsets[t], c_t the rows x cols matrix at
  /// c + t * rows * cols (overwritten). Offsets may repeat (a broadcast operand).
  /// @param aOffsets,bOffsets One offset per batch, the same count for both.
  /// @param c                 Must not overlap a or b.
  static void multiply(const double* a, const std::vector<std::ptrdiff_t>& aOffsets, const double* b,
                       const std::vector<std::ptrdiff_t>& bOffsets, double* c, int rows, int inner, int cols);
};

} // namespace orvane
