// DoubleTensor element-wise arithmetic and matrix products. Element-wise operations visit the
// storage positions in order and keep the shape; matrix products treat dimension 2 of an order-3
// tensor as a batch of matrices. Every check runs before anything is written.
#include "math/tensor/DoubleTensor.h"

#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tensor/MatrixProductKernel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// Polynomials over fewer elements than this run on the calling thread.
constexpr int POLY_PARALLEL_MIN_SIZE = 1 << 15;
// Elements evaluated together, small enough for the partial sums and powers to stay in L1.
constexpr int POLY_BLOCK = 256;

// batchOffsets returns t * step for t in 0..count-1 (step 0 repeats one matrix).
std::vector<std::ptrdiff_t> batchOffsets(int count, std::ptrdiff_t step)
{
  std::vector<std::ptrdiff_t> res(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t)
    res[t] = t * step;
  return res;
}

// polyEvalBlock evaluates c0 + c1 x + c2 x x + ... on x[0, n) in place: the powers by repeated
// multiplication, the terms added in increasing degree.
void polyEvalBlock(double* x, int n, const std::vector<double>& coefficients)
{
  // The buffers hold POLY_BLOCK values, so n must not exceed that. The sums need their own buffer
  // because x is read again for each coefficient and may be overwritten only at the end.
  double res[POLY_BLOCK];
  double power[POLY_BLOCK];
  std::fill(res, res + n, 0.0);
  std::fill(power, power + n, 1.0);
  // With coefficients {1, 2, 3} and x = 2, res goes 1, 5, 17 while power goes 2, 4, 8. An empty
  // coefficient list leaves res at 0, so the block becomes all zeros.
  for (double c : coefficients)
    for (int i = 0; i < n; ++i) {
      res[i] = power[i] * c + res[i];
      power[i] = x[i] * power[i];
    }
  std::copy(res, res + n, x);
}

} // namespace

// Passing the tensor itself as other is fine and doubles it, since each position is read before it
// is written and no other position depends on it.
void DoubleTensor::elementAdd(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* elems = impl.data();
  const double* o = other.impl.data();
  for (int p = 0; p < size(); ++p)
    elems[p] = o[p] + elems[p];
}

void DoubleTensor::elementSub(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* elems = impl.data();
  const double* o = other.impl.data();
  for (int p = 0; p < size(); ++p)
    elems[p] = elems[p] - o[p];
}

void DoubleTensor::elementMultiply(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* elems = impl.data();
  const double* o = other.impl.data();
  for (int p = 0; p < size(); ++p)
    elems[p] = o[p] * elems[p];
}

void DoubleTensor::elementInverse()
{
  double* elems = impl.data();
  // The test has its own pass: joined with the division below, a near-zero element found late
  // would throw with the earlier elements already inverted.
  for (int p = 0; p < size(); ++p)
    if (MathUtils::isEqual(elems[p], 0, 1e-10))
      throw std::runtime_error("Cannot apply element-wise inverse on a tensor with zero values");
  for (int p = 0; p < size(); ++p)
    elems[p] = 1 / elems[p];
}

void DoubleTensor::matrixMultiply(const DoubleTensor& other)
{
  // The product goes to a local tensor because its shape can differ from this one and the operands
  // are still being read. A failed check throws before the move, leaving this tensor unchanged.
  DoubleTensor res;
  getMatrixMultiply(other, res);
  *this = std::move(res);
}

void DoubleTensor::matrixMultiplyLeft(const DoubleTensor& other)
{
  DoubleTensor res;
  // The roles swap here, so the order of other, not of this tensor, selects the branch in
  // getMatrixMultiply.
  other.getMatrixMultiply(*this, res);
  *this = std::move(res);
}

void DoubleTensor::getMatrixMultiply(const DoubleTensor& other, DoubleTensor& res) const
{
  if (order() == 3) {
    getMatrixMultiplyBatch(other, res);
    return;
  }
  always_assert(order() == 2);
  const int rows = getDimSize(0);
  const int inner = getDimSize(1);
  if (other.order() == 3) {
    // This matrix is used for every batch of other.
    always_assert(getDimSize(1) == other.getDimSize(0));
    const int cols = other.getDimSize(1);
    const int batches = other.getDimSize(2);
    // Building the product in out lets res be one of the operands, whose elements must survive
    // until multiply has finished.
    DoubleTensor out({rows, cols, batches});
    // Step 0 gives this matrix the same offset in each batch. With inner = 3, cols = 4 and batches
    // = 2, other's matrices start at 0 and 12 while this one's offsets are 0 and 0.
    MatrixProductKernel::multiply(impl.data(), batchOffsets(batches, 0), other.impl.data(),
                                  batchOffsets(batches, static_cast<std::ptrdiff_t>(inner) * cols), out.impl.data(),
                                  rows, inner, cols);
    res = std::move(out);
    return;
  }
  always_assert(other.order() == 2);
  always_assert(getDimSize(1) == other.getDimSize(0));
  const int cols = other.getDimSize(1);
  DoubleTensor out({rows, cols});
  MatrixProductKernel::multiply(impl.data(), {0}, other.impl.data(), {0}, out.impl.data(), rows, inner, cols);
  res = std::move(out);
}

void DoubleTensor::getMatrixMultiplyBatch(const DoubleTensor& other, DoubleTensor& res) const
{
  always_assert(other.order() <= 3);
  always_assert(other.order() >= 2);
  always_assert(order() == 3);
  always_assert(getDimSize(1) == other.getDimSize(0));
  const bool otherBatched = other.order() == 3;
  // Batch counts must match exactly; an order-3 operand with one batch is not repeated. Only an
  // order-2 other is reused across batches, through the step of 0 below.
  if (otherBatched)
    always_assert(getDimSize(2) == other.getDimSize(2));
  const int rows = getDimSize(0);
  const int inner = getDimSize(1);
  const int batches = getDimSize(2);
  const int cols = other.getDimSize(1);
  DoubleTensor out({rows, cols, batches});
  const std::ptrdiff_t otherStep = otherBatched ? static_cast<std::ptrdiff_t>(inner) * cols : 0;
  // For rows = 2, inner = 3 and batches = 3, the left matrices start at 0, 6 and 12. The cast
  // comes before the multiplication so that the step is not computed in int.
  MatrixProductKernel::multiply(impl.data(), batchOffsets(batches, static_cast<std::ptrdiff_t>(rows) * inner),
                                other.impl.data(), batchOffsets(batches, otherStep), out.impl.data(), rows, inner,
                                cols);
  res = std::move(out);
}

void DoubleTensor::addVector(const DoubleTensor& vector)
{
  always_assert(vector.order() == 2);
  always_assert(vector.getDimSize(1) == 1);
  always_assert(order() == 3);
  always_assert(getDimSize(0) == vector.getDimSize(0));
  always_assert(getDimSize(1) == 1);
  const int n = getDimSize(0);
  const int m = getDimSize(2);
  double* elems = impl.data();
  const double* v = vector.impl.data();
  // Entry i of the vector is added to row i of each batch. Dimension 1 has size 1, so element (i,
  // 0, j) lies at i + n * j: for n = 3, i = 1, j = 2 that is position 7.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j)
      elems[i + static_cast<std::ptrdiff_t>(n) * j] = v[i] + elems[i + static_cast<std::ptrdiff_t>(n) * j];
}

void DoubleTensor::addScalar(double value)
{
  double* elems = impl.data();
  for (int p = 0; p < size(); ++p)
    elems[p] = elems[p] + value;
}

void DoubleTensor::subtractScalar(double value)
{
  double* elems = impl.data();
  for (int p = 0; p < size(); ++p)
    elems[p] = elems[p] - value;
}

void DoubleTensor::multiplyScalar(double value)
{
  // Multiplying by 1 changes no value, so the pass over the elements is skipped.
  if (value == 1.0)
    return;
  double* elems = impl.data();
  for (int p = 0; p < size(); ++p)
    elems[p] = elems[p] * value;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares size_t with int

void DoubleTensor::multiplyScalarsDimWise(int dim, const std::vector<double>& vals)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  always_assert(vals.size() == getDimSize(dim));
  const std::vector<int> shape = getShape();
  // low becomes the storage distance between neighbours along dim, the product of the sizes before
  // it, and stays 1 for dim 0. For shape {2, 3, 4} and dim 1, low is 2 and n is 3, so position 9
  // uses vals[(9 / 2) % 3] = vals[1].
  std::ptrdiff_t low = 1;
  for (int d = 0; d < dim; ++d)
    low *= shape[d];
  const std::ptrdiff_t n = shape[dim];
  double* elems = impl.data();
  for (std::ptrdiff_t p = 0; p < size(); ++p)
    elems[p] = vals[static_cast<std::size_t>((p / low) % n)] * elems[p];
}

#pragma GCC diagnostic pop

void DoubleTensor::elementPolyEval(const std::vector<double>& coefficients)
{
  double* elems = impl.data();
  const int n = size();
  // Rounding up keeps a shorter last block: 1000 elements give 4 blocks, the last starting at 768
  // with 232 elements. Zero elements give zero blocks.
  const int blocks = (n + POLY_BLOCK - 1) / POLY_BLOCK;
  // This condition must stay the same as the one passed as .parallel below, so that the call is
  // made exactly when the loop may use threads.
  if (n >= POLY_PARALLEL_MIN_SIZE)
    MemoryUtils::requireRunThreads();
  parallelFor(blocks,
              [&](int blk) {
                // Blocks cover disjoint ranges and coefficients is only read, so the tasks need no
                // locking and the result does not depend on their order.
                const int start = blk * POLY_BLOCK;
                polyEvalBlock(elems + start, std::min(POLY_BLOCK, n - start), coefficients);
              },
              {.parallel = n >= POLY_PARALLEL_MIN_SIZE});
}

void DoubleTensor::sign()
{
  double* elems = impl.data();
  for (int p = 0; p < size(); ++p) {
    const double x = elems[p];
    // The comparison with zero is exact, unlike the tolerance in elementInverse: 1e-12 gives 1,
    // and negative zero gives plain 0.
    elems[p] = x == 0 ? 0.0 : (x > 0 ? 1.0 : -1.0);
  }
}

} // namespace orvane
