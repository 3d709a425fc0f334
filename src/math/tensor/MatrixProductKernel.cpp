#include "math/tensor/MatrixProductKernel.h"

#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"

#include <algorithm>

namespace orvane {

namespace {

// Result tiles: ROW_BLOCK rows of COL_BLOCK columns stay in the L1 cache while the matching rows
// of a stream through once per tile.
constexpr int ROW_BLOCK = 256;
constexpr int COL_BLOCK = 4;
// Products below this many multiply-adds run on the calling thread.
constexpr long long PARALLEL_MIN_WORK = 1 << 16;

// multiplyTile computes rows [i0, i1) of columns [j0, j0 + nj) of c = a x b (column-major,
// leading dimensions rows and inner), k outermost so that a is read contiguously.
void multiplyTile(const double* __restrict__ a, const double* __restrict__ b, double* __restrict__ c, int rows,
                  int inner, int i0, int i1, int j0, int nj)
{
  double* col[COL_BLOCK];
  for (int jj = 0; jj < nj; ++jj) {
    col[jj] = c + static_cast<std::ptrdiff_t>(j0 + jj) * rows;
    std::fill(col[jj] + i0, col[jj] + i1, 0.0);
  }
  for (int k = 0; k < inner; ++k) {
    const double* __restrict__ ak = a + static_cast<std::ptrdiff_t>(k) * rows;
    const double* bk = b + k + static_cast<std::ptrdiff_t>(j0) * inner;
    if (nj == COL_BLOCK) {
      const double b0 = bk[0], b1 = bk[inner], b2 = bk[2 * static_cast<std::ptrdiff_t>(inner)],
                   b3 = bk[3 * static_cast<std::ptrdiff_t>(inner)];
      double* __restrict__ c0 = col[0];
      double* __restrict__ c1 = col[1];
      double* __restrict__ c2 = col[2];
      double* __restrict__ c3 = col[3];
      for (int i = i0; i < i1; ++i) {
        const double ai = ak[i];
        c0[i] = ai * b0 + c0[i];
        c1[i] = ai * b1 + c1[i];
        c2[i] = ai * b2 + c2[i];
        c3[i] = ai * b3 + c3[i];
      }
    } else {
      for (int jj = 0; jj < nj; ++jj) {
        const double bv = bk[static_cast<std::ptrdiff_t>(jj) * inner];
        double* __restrict__ cj = col[jj];
        for (int i = i0; i < i1; ++i)
          cj[i] = ak[i] * bv + cj[i];
      }
    }
  }
}

} // namespace

void MatrixProductKernel::multiply(const double* a, const std::vector<std::ptrdiff_t>& aOffsets, const double* b,
                                   const std::vector<std::ptrdiff_t>& bOffsets, double* c, int rows, int inner,
                                   int cols)
{
  const long long batches = static_cast<long long>(aOffsets.size());
  const long long rowBlocks = (rows + ROW_BLOCK - 1) / ROW_BLOCK;
  const long long colBlocks = (cols + COL_BLOCK - 1) / COL_BLOCK;
  const long long tasks = batches * colBlocks * rowBlocks;
  const long long work = batches * rows * static_cast<long long>(inner) * cols;
  const std::ptrdiff_t resultSize = static_cast<std::ptrdiff_t>(rows) * cols;
  if (work >= PARALLEL_MIN_WORK && tasks > 1)
    MemoryUtils::requireRunThreads();
  parallelFor(tasks,
              [&](long long task) {
                // task enumerates row blocks (fastest), column blocks, then batches.
                const long long rb = task % rowBlocks;
                const long long cb = (task / rowBlocks) % colBlocks;
                const long long t = task / (rowBlocks * colBlocks);
                const int i0 = static_cast<int>(rb * ROW_BLOCK);
                const int j0 = static_cast<int>(cb * COL_BLOCK);
                multiplyTile(a + aOffsets[t], b + bOffsets[t], c + t * resultSize, rows, inner, i0,
                             std::min(rows, i0 + ROW_BLOCK), j0, std::min(COL_BLOCK, cols - j0));
              },
              {.parallel = work >= PARALLEL_MIN_WORK && tasks > 1});
}

} // namespace orvane
