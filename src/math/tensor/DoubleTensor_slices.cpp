// DoubleTensor slices and transforms: cutting, boxing, writing, joining and removing slices,
// swapping dimensions, rotating blocks and summing. Every copy between two shapes is a strided
// copy over the storage layout (dimension 0 fastest); nothing here runs in parallel.
#include "math/tensor/DoubleTensor.h"

#include "math/tensor/StridedCopy.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace orvane {

namespace {

// sizeProduct returns the product of shape[begin, end).
std::ptrdiff_t sizeProduct(const std::vector<int>& shape, std::size_t begin, std::size_t end)
{
  // Starting at 1 makes an empty range count as one element, which rotateAlongDim needs for its
  // step when dim is 0.
  std::ptrdiff_t res = 1;
  for (std::size_t i = begin; i < end; ++i)
    res *= shape[i];
  return res;
}

} // namespace

// Negative dimensions count from the end, so -1 with order 3 gives 2. The result is not
// range-checked: -4 with order 3 gives -1, which callers have to reject themselves.
int DoubleTensor::computeDim(int dim, int order)
{
  always_assert(order >= 0);
  return dim < 0 ? dim + order : dim;
}

// Cuts the half-open range [starts[i], ends[i]) from each listed axis and keeps the other axes
// whole. Each range must hold at least one index.
DoubleTensor DoubleTensor::getMultiDimSlice(const std::vector<int>& starts, const std::vector<int>& ends,
                                            const std::vector<int>& axes) const
{
  always_assert(starts.size() == ends.size());
  always_assert(starts.size() == axes.size());
  always_assert(!starts.empty());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares size_t with int
  always_assert(starts.size() <= order());
#pragma GCC diagnostic pop
  std::vector<int> resShape = getShape();
  std::vector<int> offsets(resShape.size(), 0);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const int axis = axes[i];
    always_assert(axis >= 0);
    always_assert(axis < order());
    always_assert(starts.at(i) >= 0);
    always_assert(starts.at(i) < getDimSize(axis));
    always_assert(ends.at(i) <= getDimSize(axis));
    always_assert(starts.at(i) < ends.at(i));
    resShape[axis] = ends[i] - starts[i];
    offsets[axis] = starts[i];
  }
  const std::vector<std::ptrdiff_t> steps = storageSteps();
  // The flat position of the slice's first element. With steps {1, 4}, starting at 1 on axis 0 and
  // at 2 on axis 1 gives 1 + 2 * 4 = 9.
  std::ptrdiff_t offset = 0;
  for (std::size_t d = 0; d < steps.size(); ++d)
    offset += offsets[d] * steps[d];
  DoubleTensor res(resShape);
  // The source is walked with the steps of the full tensor and the result with those of its own
  // smaller shape, which packs the slice without gaps.
  StridedCopy::copy(impl.data() + offset, res.impl.data(), resShape, steps, StridedCopy::colMajorSteps(resShape));
  return res;
}

DoubleTensor DoubleTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  dim = computeDim(dim, order());
  always_assert(dim < order());
  always_assert(startIndex + sliceDepth <= getDimSize(dim));
  // Taking the whole dimension needs no strided copy. This also lets a dimension of size 0 through
  // with depth 0, a range that getMultiDimSlice would reject.
  if (startIndex == 0 && sliceDepth == getDimSize(dim))
    return *this;
  return getMultiDimSlice({startIndex}, {startIndex + sliceDepth}, {dim});
}

// Cuts the dimension into consecutive pieces of sliceDepth, the last one taking what remains. A
// dimension of size 0 gives one piece, the tensor itself, rather than an empty list.
std::vector<std::shared_ptr<DoubleTensor>> DoubleTensor::getSlices(int dim, int sliceDepth) const
{
  dim = computeDim(dim, order());
  always_assert(dim < order());
  always_assert(dim >= 0);
  always_assert(sliceDepth > 0);
  const int dimSize = getDimSize(dim);
  const int n = static_cast<int>(std::ceil(static_cast<double>(dimSize) / sliceDepth));
  if (n <= 1)
    return {std::make_shared<DoubleTensor>(*this)};
  const std::vector<int> shape = getShape();
  const std::vector<std::ptrdiff_t> steps = storageSteps();
  std::vector<std::shared_ptr<DoubleTensor>> res;
  res.reserve(static_cast<std::size_t>(n));
  for (int piece = 0; piece < n; ++piece) {
    std::vector<int> pieceShape = shape;
    // For size 7 and depth 3 there are 3 pieces, and the last has 7 - 2 * 3 = 1 index.
    pieceShape[dim] = piece + 1 < n ? sliceDepth : dimSize - (n - 1) * sliceDepth;
    auto t = std::make_shared<DoubleTensor>(pieceShape);
    StridedCopy::copy(impl.data() + static_cast<std::ptrdiff_t>(piece) * sliceDepth * steps[dim], t->impl.data(),
                      pieceShape, steps, StridedCopy::colMajorSteps(pieceShape));
    res.push_back(std::move(t));
  }
  return res;
}

// Writes slice over the indices from startIndex on and grows the dimension if the slice reaches
// past its end. A startIndex of -1 appends.
void DoubleTensor::putSlice(int dim, int startIndex, const DoubleTensor& slice)
{
  if (&slice == this) {
    // Growing would move the slice's own elements under it; copy it first.
    const DoubleTensor copy(slice);
    putSlice(dim, startIndex, copy);
    return;
  }
  dim = computeDim(dim, order());
  always_assert(dim < order());
  always_assert(dim >= 0);
  assertSameShape(slice, "", dim);
  if (startIndex == -1)
    startIndex = getDimSize(dim);
  always_assert(startIndex >= 0);
  // The start may equal the current size but not exceed it, so growing never leaves a gap of
  // unwritten indices.
  always_assert(startIndex <= getDimSize(dim));
  const std::vector<int> sliceShape = slice.getShape();
  // With size 5, start 4 and a slice of 3, end is 7: the dimension grows to 7, index 4 is
  // overwritten and 5 and 6 are new.
  const int end = startIndex + sliceShape[dim];
  if (end > getDimSize(dim))
    resizeDim(dim, end);
  // The steps must be read after the resize, since a longer dimension widens the steps of the
  // dimensions above it.
  const std::vector<std::ptrdiff_t> steps = storageSteps();
  StridedCopy::copy(slice.impl.data(), impl.data() + static_cast<std::ptrdiff_t>(startIndex) * steps[dim], sliceShape,
                    StridedCopy::colMajorSteps(sliceShape), steps);
}

// Uses the existing slice to get the right shape, then writes it back filled with value. An index
// of -1 does not append here, because getSlice refuses a negative start before putSlice sees it.
void DoubleTensor::fillSlice(int dim, int index, double value)
{
  DoubleTensor slice = getSlice(dim, index, 1);
  slice.impl.setVal(value);
  putSlice(dim, index, slice);
}

std::shared_ptr<DoubleTensor> DoubleTensor::joinSlices(const std::vector<std::shared_ptr<const DoubleTensor>>& slices,
                                                       int dim)
{
  always_assert(!slices.empty());
  for (const auto& s : slices)
    if (s == nullptr)
      throw std::invalid_argument("DoubleTensor.join_slices: null slice");
  dim = computeDim(dim, slices.at(0)->order());
  always_assert(dim < slices.at(0)->order());
  always_assert(dim >= 0);
  if (slices.size() == 1)
    return std::make_shared<DoubleTensor>(*slices[0]);
  // Summed in a wider type so that the total can be compared with INT_MAX before it is narrowed to
  // int.
  long long total = 0;
  for (const auto& s : slices) {
    s->assertSameShape(*slices[0], "", dim);
    total += s->getDimSize(dim);
  }
  std::vector<int> resShape = slices[0]->getShape();
  if (total > INT_MAX)
    throw std::invalid_argument("DoubleTensor.join_slices: joined dimension too large");
  resShape[dim] = static_cast<int>(total);
  auto res = std::make_shared<DoubleTensor>(resShape);
  const std::vector<std::ptrdiff_t> steps = res->storageSteps();
  // Counts indices along dim, not elements. Slices of depth 2, 3 and 1 are placed at 0, 2 and 5.
  std::ptrdiff_t offset = 0;
  for (const auto& s : slices) {
    const std::vector<int> sliceShape = s->getShape();
    StridedCopy::copy(s->impl.data(), res->impl.data() + offset * steps[dim], sliceShape,
                      StridedCopy::colMajorSteps(sliceShape), steps);
    offset += sliceShape[dim];
  }
  return res;
}

void DoubleTensor::removeSlice(int dim, int startIndex, int sliceDepth)
{
  dim = computeDim(dim, order());
  if (dim < 0 || dim >= order())
    throw std::invalid_argument("dim does not exist.");
  const std::vector<int> shape = getShape();
  // The sum is widened so that a large start and depth cannot overflow and slip past the check.
  if (startIndex < 0 || sliceDepth < 0 || static_cast<long long>(startIndex) + sliceDepth > shape[dim])
    throw std::invalid_argument("slice out of range");
  if (sliceDepth == 0)
    return;
  // Removing the whole dimension leaves a one-dimensional empty tensor, whatever the order was
  // before.
  if (startIndex == 0 && sliceDepth == shape[dim]) {
    impl = TensorImpl<double>({0});
    return;
  }
  std::vector<int> newShape = shape;
  newShape[dim] -= sliceDepth;
  TensorImpl<double> res(newShape);
  const std::vector<std::ptrdiff_t> srcSteps = storageSteps();
  const std::vector<std::ptrdiff_t> dstSteps = StridedCopy::colMajorSteps(newShape);
  // The indices before the removed range, then those after it.
  std::vector<int> part = shape;
  part[dim] = startIndex;
  if (startIndex > 0)
    StridedCopy::copy(impl.data(), res.data(), part, srcSteps, dstSteps);
  part[dim] = shape[dim] - startIndex - sliceDepth;
  // Removing 2 indices at 3 from a size of 10 leaves 5 after the gap, which move from source index
  // 5 to result index 3.
  if (part[dim] > 0)
    StridedCopy::copy(impl.data() + static_cast<std::ptrdiff_t>(startIndex + sliceDepth) * srcSteps[dim],
                      res.data() + static_cast<std::ptrdiff_t>(startIndex) * dstSteps[dim], part, srcSteps, dstSteps);
  // Both copies read from impl, so it is replaced only after they are done.
  impl = std::move(res);
}

// Swaps two entries of the identity permutation, so order 3 with dimensions 0 and 2 gives {2, 1,
// 0}. Negative dimensions are not counted from the end; perm.at throws for them.
void DoubleTensor::transpose(int dim1, int dim2)
{
  always_assert(order() >= 2);
  std::vector<int> perm(static_cast<std::size_t>(order()));
  std::iota(perm.begin(), perm.end(), 0);
  std::swap(perm.at(dim1), perm.at(dim2));
  reorderDims(perm);
}

// Moves each block element one position up and the last one to the front. The block spans dim and
// all dimensions above it, so elements carry over from one index of a higher dimension to the
// next.
void DoubleTensor::rotateAlongDim(int dim)
{
  always_assert(dim < order());
  always_assert(dim >= 0);
  const std::vector<int> shape = getShape();
  // A block is the elements at one position of the dimensions below dim: in storage order they
  // are every low-th element from that position, block position s at l + low * s.
  const std::ptrdiff_t low = sizeProduct(shape, 0, dim);
  const std::ptrdiff_t blockSize = sizeProduct(shape, dim, shape.size());
  // Besides having nothing to rotate, a block size of 0 would make the copy lengths below
  // negative.
  if (blockSize <= 1)
    return;
  TensorImpl<double> res(shape);
  const double* src = impl.data();
  double* dst = res.data();
  // Because low neighbouring blocks interleave, one shift by low elements rotates them all at
  // once. For shape {2, 3} and dim 1, low is 2 and 0 1 2 3 4 5 becomes 4 5 0 1 2 3.
  std::copy(src, src + (blockSize - 1) * low, dst + low);
  std::copy(src + (blockSize - 1) * low, src + blockSize * low, dst);
  impl = std::move(res);
}

double DoubleTensor::sumOfElements() const
{
  double sum = 0;
  const double* elems = impl.data();
  for (int p = 0; p < size(); ++p)
    sum += elems[p];
  return sum;
}

} // namespace orvane
