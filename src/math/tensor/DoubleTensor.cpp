/*
 * Fills a tensor of doubles, changes its shape, reduces it along one dimension and passes saving
 * and loading on to the TensorImpl that holds the elements. Dimension 0 varies fastest in memory,
 * so for a dimension dim the sizes below it multiply to a run length low and the sizes above it to
 * a block count high; the methods that insert, duplicate or reduce a dimension address elements
 * through these two numbers. Reordering and resizing describe both layouts by one step per
 * dimension and leave the walk to StridedCopy. Methods that build a second TensorImpl move it into
 * impl as their last step, so an exception before that leaves the tensor as it was.
 */
#include "math/tensor/DoubleTensor.h"

#include "math/tensor/StridedCopy.h"
#include "math/tensor/TensorIterator.h"
#include "math/tensor/TensorUtils.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace orvane {

namespace {

// RandomDraw turns two outputs of a minimal-standard generator into a double in [0, 1):
// ((x2 - 1) * R + (x1 - 1)) / R^2 with R = 2^31 - 2, the generator's number of outputs.
class RandomDraw
{
public:
  double operator()()
  {
    // The two draws are separate statements because their order matters: x1 is the low digit and
    // x2 the high digit in base R. Outputs start at 1, hence the subtractions. With seed 1 the
    // first pair is 48271 and 182605794, which gives about 0.085.
    const double x1 = static_cast<double>(gen());
    const double x2 = static_cast<double>(gen());
    return ((x2 - 1) * R + (x1 - 1)) / R2;
  }

private:
  static constexpr double R = 2147483646.0;
  static constexpr double R2 = 4.6116860098374533e18;
  std::minstd_rand gen; // multiplier 48271, modulus 2^31 - 1, seed 1
};

// The strict comparison keeps the first of equal minima: {3, 1, 1} gives 1. NaN and +infinity
// never compare below the starting value, so a line of nothing else gives -1, as an empty line
// does.
double argMinOfLine(const std::vector<double>& vals)
{
  double best = std::numeric_limits<double>::infinity();
  int bestIndex = -1;
  for (std::size_t i = 0; i < vals.size(); ++i)
    if (vals[i] < best) {
      best = vals[i];
      bestIndex = static_cast<int>(i);
    }
  return bestIndex;
}

// Adds in increasing index, which fixes the rounding of the result; an empty line gives 0.
double sumOfLine(const std::vector<double>& vals)
{
  double sum = 0;
  for (double v : vals)
    sum += v;
  return sum;
}

} // namespace

// For shape [2,3,4] the steps are {1, 2, 6}: each is the product of the sizes before it.
std::vector<std::ptrdiff_t> DoubleTensor::storageSteps() const { return StridedCopy::colMajorSteps(getShape()); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion texts compare int with size_t

void DoubleTensor::init(const std::vector<double>& vals, bool storageOrder) { impl.init(vals, storageOrder); }

void DoubleTensor::init(const std::vector<std::vector<double>>& matrix)
{
  // Every row is checked before anything is written.
  always_assert(order() == 2);
  always_assert(getDimSize(0) == matrix.size());
  for (std::size_t row = 0; row < matrix.size(); ++row)
    always_assert(getDimSize(1) == matrix.at(row).size());
  for (std::size_t row = 0; row < matrix.size(); ++row)
    for (std::size_t col = 0; col < matrix[row].size(); ++col)
      impl.at(static_cast<int>(row), static_cast<int>(col)) = matrix[row][col];
}

#pragma GCC diagnostic pop

// The count is checked against the new shape while filling res, so impl is replaced only once both
// shape and values are accepted.
void DoubleTensor::init(const std::vector<int>& shape, const std::vector<double>& vals, bool storageOrder)
{
  DoubleTensor res(shape);
  res.init(vals, storageOrder);
  impl = std::move(res.impl);
}

void DoubleTensor::init(const std::vector<int>& shape, double val)
{
  TensorImpl<double> res(shape);
  res.setVal(val);
  impl = std::move(res);
}

void DoubleTensor::initRandom(double min, double max, double sparseRate)
{
  // Both assertions also fail for NaN arguments, since every comparison with NaN is false.
  always_assert(sparseRate >= 0 && sparseRate <= 1);
  always_assert(min <= max);
  // The generators are local and start from the same fixed seed in each call, which makes the
  // values reproducible. valueDraw advances only for elements that are not zeroed, so changing
  // sparseRate also changes which value an element gets.
  RandomDraw zeroDraw;
  RandomDraw valueDraw;
  double* elems = impl.data();
  for (int i = 0; i < size(); ++i) {
    // The comparison is strict and a draw can be 0, so a sparseRate of 0 zeroes no element this
    // way.
    if (sparseRate > zeroDraw())
      elems[i] = 0;
    else
      elems[i] = valueDraw() * (max - min) + min;
  }
}

std::string DoubleTensor::getShapeAsString() const { return TensorUtils::shapeToString(getShape(), -1); }

void DoubleTensor::assertSameShape(const DoubleTensor& other, const std::string& title, int ignoreDim) const
{
  std::string reason;
  // Sizes are compared only when the orders agree, because the loop indexes both shapes by the
  // same i. Only the first differing dimension is reported.
  if (order() != other.order()) {
    reason = "Orders mismatch: " + std::to_string(order()) + " vs " + std::to_string(other.order());
  } else {
    const std::vector<int> shape = getShape();
    const std::vector<int> otherShape = other.getShape();
    for (int i = 0; i < order(); ++i)
      if (i != ignoreDim && shape[i] != otherShape[i]) {
        reason = "Dimension " + std::to_string(i) + " size mismatch";
        break;
      }
  }
  if (reason.empty())
    return;
  throw std::invalid_argument(title + (title.empty() ? "" : ": ") + "Tensors shape mismatch: " + getShapeAsString() +
                              " vs " + other.getShapeAsString() + ": " + reason);
}

void DoubleTensor::reshape(const std::vector<int>& newShape, bool allowSizeChange, bool storageOrder)
{
  impl.reshape(newShape, allowSizeChange, storageOrder);
}

std::vector<double> DoubleTensor::getFlattened(bool storageOrder) const { return impl.getFlattened(storageOrder); }

void DoubleTensor::reshapeByIterators(TensorIterator& dstIt, TensorIterator& srcIt)
{
  TensorImpl<double> res(dstIt.getShape());
  // The loop writes before it advances, so a result without elements must skip it.
  if (res.size() > 0) {
    do {
      // srcIt is never advanced here; it moves only as a target of dstIt.next(), so the caller
      // must have linked the two.
      res.at(dstIt.getPos()) = srcIt.isValid() ? impl.at(srcIt.getPos()) : 0;
    } while (dstIt.next());
  }
  impl = std::move(res);
}

void DoubleTensor::reorderDims(const std::vector<int>& dimMap)
{
  const std::vector<int> shape = getShape();
  if (dimMap.size() > shape.size())
    throw std::out_of_range("DoubleTensor.reorder_dims: dimMap has more entries than dimensions");
  std::vector<int> newShape(dimMap.size());
  std::vector<bool> used(shape.size(), false);
  for (std::size_t i = 0; i < dimMap.size(); ++i) {
    // The checked access rejects negative and too large entries before the same entry indexes used
    // without a check.
    newShape[i] = shape.at(dimMap[i]);
    if (used[dimMap[i]])
      throw std::invalid_argument("DoubleTensor.reorder_dims: dimMap repeats dimension " + std::to_string(dimMap[i]));
    used[dimMap[i]] = true;
  }
  if (dimMap.size() != shape.size())
    throw std::invalid_argument("DoubleTensor.reorder_dims: dimMap must list every dimension");
  // Walking the old elements with permuted steps does the transpose. Shape [2,3,4] with dimMap
  // {2,0,1} gives shape [4,2,3] and source steps {6,1,2}.
  const std::vector<std::ptrdiff_t> oldSteps = storageSteps();
  std::vector<std::ptrdiff_t> srcSteps(dimMap.size());
  for (std::size_t i = 0; i < dimMap.size(); ++i)
    srcSteps[i] = oldSteps[dimMap[i]];
  TensorImpl<double> res(newShape);
  StridedCopy::copy(impl.data(), res.data(), newShape, srcSteps, StridedCopy::colMajorSteps(newShape));
  impl = std::move(res);
}

void DoubleTensor::addDim(int dim, int size)
{
  always_assert(order() >= dim);
  always_assert(dim >= 0);
  std::vector<int> newShape = getShape();
  newShape.insert(newShape.begin() + dim, size);
  TensorImpl<double> res(newShape);
  // Storage order: the dimensions below dim form contiguous blocks that move apart by the new size.
  const int low = std::accumulate(newShape.begin(), newShape.begin() + dim, 1, std::multiplies<int>());
  // Inserting size 4 before dimension 1 of [2,3] gives low 2 and high 3: the run at old position
  // 2h goes to 8h, and the rest stays zero. With size 0 the result has no room for any run, so the
  // copy is skipped.
  const int high = std::accumulate(newShape.begin() + dim + 1, newShape.end(), 1, std::multiplies<int>());
  if (size > 0)
    StridedCopy::copy(impl.data(), res.data(), {low, high}, {1, low}, {1, static_cast<std::ptrdiff_t>(low) * size});
  impl = std::move(res);
}

void DoubleTensor::resizeDim(int dim, int newSize)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const std::vector<int> shape = getShape();
  if (newSize == shape[dim])
    return;
  std::vector<int> newShape = shape;
  newShape[dim] = newSize;
  TensorImpl<double> res(newShape);
  // Only the overlap of both shapes is copied, each side with its own steps. Growing dimension 0
  // of [2,3] to 4 copies a 2 x 3 box from steps {1,2} to {1,4}; rows 2 and 3 keep their zeros.
  std::vector<int> common = shape;
  common[dim] = std::min(shape[dim], newSize);
  StridedCopy::copy(impl.data(), res.data(), common, storageSteps(), StridedCopy::colMajorSteps(newShape));
  impl = std::move(res);
}

void DoubleTensor::removeDim(int dim)
{
  if (dim < 0 || dim >= order())
    throw std::invalid_argument("DoubleTensor.remove_dim: given dim is out of range.");
  std::vector<int> shape = getShape();
  if (shape[dim] != 1)
    throw std::invalid_argument("DoubleTensor.remove_dim: given dim is not of size 1, this is not supported.");
  shape.erase(shape.begin() + dim);
  // A dimension of size 1 does not affect storage positions, so dropping it needs no element
  // moved.
  impl.reshape(shape, false);
}

void DoubleTensor::duplicateOverDim(int dim)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const std::vector<int> shape = getShape();
  const int n = shape[dim];
  if (n == 1)
    return;
  const int low = std::accumulate(shape.begin(), shape.begin() + dim, 1, std::multiplies<int>());
  const int high = std::accumulate(shape.begin() + dim + 1, shape.end(), 1, std::multiplies<int>());
  double* elems = impl.data();
  // Works in place: run 0 of each block is the source and copying starts at run 1, so the source
  // is never overwritten.
  for (int h = 0; h < high; ++h) {
    const double* first = elems + static_cast<std::ptrdiff_t>(h) * n * low;
    for (int c = 1; c < n; ++c)
      std::copy(first, first + low, elems + (static_cast<std::ptrdiff_t>(h) * n + c) * low);
  }
}

void DoubleTensor::reduceDim(int dim, double (*reduceFunc)(const std::vector<double>&))
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  std::vector<int> newShape = getShape();
  const int n = newShape[dim];
  newShape[dim] = 1;
  const int low = std::accumulate(newShape.begin(), newShape.begin() + dim, 1, std::multiplies<int>());
  const int high = std::accumulate(newShape.begin() + dim + 1, newShape.end(), 1, std::multiplies<int>());
  TensorImpl<double> res(newShape);
  const double* elems = impl.data();
  // One buffer serves every line, so reduceFunc must not keep a reference to it. For the empty
  // shape [0], low and high are both 1 and reduceFunc gets one empty vector, leaving a single
  // element.
  std::vector<double> line(static_cast<std::size_t>(n));
  for (int h = 0; h < high; ++h)
    for (int l = 0; l < low; ++l) {
      // Element c of a line lies at (h * n + c) * low + l. In shape [2,3,4] with dim 1, the line l
      // = 1, h = 2 reads positions 13, 15 and 17 and writes result position 5.
      const double* first = elems + static_cast<std::ptrdiff_t>(h) * n * low + l;
      for (int c = 0; c < n; ++c)
        line[c] = first[static_cast<std::ptrdiff_t>(c) * low];
      res.data()[static_cast<std::ptrdiff_t>(h) * low + l] = reduceFunc(line);
    }
  impl = std::move(res);
}

void DoubleTensor::argMinOverDim(int dim) { reduceDim(dim, argMinOfLine); }

void DoubleTensor::sumOverDim(int dim) { reduceDim(dim, sumOfLine); }

int64_t DoubleTensor::save(std::ostream& stream) const { return impl.save(stream); }

int64_t DoubleTensor::load(std::istream& stream, long long maxElements)
{
  return impl.load(stream, maxElements, "DoubleTensor");
}

} // namespace orvane
