/*
 * Implements broadcasting arithmetic, batched matrix products, sums, shape edits and gathering on
 * tensors of doubles whose dimension 0 varies fastest in storage. The arithmetic operations share
 * one strided loop: the output shape is worked out first, then a per-dimension step for each
 * operand, with a step of 0 repeating data. Matrix products turn each batch into dense
 * column-major blocks and hand them to a kernel. Functions that compute new elements fill a local
 * tensor and move it into the destination last, so the destination may also be an operand. Squeeze
 * and unsqueeze normalise their axes first and then only reshape.
 */
#include "math/tensor/DoubleTensorOperators.h"

#include "hebase/utils/PrintUtils.h"
#include "math/tensor/MatrixProductKernel.h"
#include "math/tensor/StridedCopy.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <source_location>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// failAssert reports a failed condition whose text cannot be written as a plain expression.
[[noreturn]] void failAssert(const char* condition, const char* function,
                             std::source_location loc = std::source_location::current())
{
  // The default argument loc is evaluated at the call site, so the reported line is the caller's.
  // The function name has to be passed in, because a default argument here could not supply it as
  // plain text.
  always_assert_fail(condition, detail::assertSourceFile(loc.file_name()), loc.line(), function);
}

// Multiplies the sizes in [begin, end) in ptrdiff_t, so the running product is not limited to int.
// An empty range gives 1, which is why a plain matrix counts as one batch.
std::ptrdiff_t productOf(const std::vector<int>& shape, std::size_t begin, std::size_t end)
{
  std::ptrdiff_t res = 1;
  for (std::size_t i = begin; i < end; ++i)
    res *= shape[i];
  return res;
}

// broadcastSteps returns, for each dimension of outShape, the storage step of the matching
// dimension of a tensor of shape (aligned at the last dimension), or 0 where the tensor has no
// such dimension or a size-1 one that is repeated. baseStep scales the dense steps.
std::vector<std::ptrdiff_t> broadcastSteps(const std::vector<int>& shape, const std::vector<int>& outShape,
                                           std::ptrdiff_t baseStep = 1)
{
  const std::vector<std::ptrdiff_t> dense = StridedCopy::colMajorSteps(shape);
  // Aligns the shapes at their last dimension. For outShape {4, 2, 3} and shape {2, 3} the shift
  // is 1, so output dimension 0 has no partner (td = -1) and dimension 1 pairs with dimension 0 of
  // the tensor.
  const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(outShape.size()) - static_cast<std::ptrdiff_t>(shape.size());
  std::vector<std::ptrdiff_t> res(outShape.size(), 0);
  for (std::size_t d = 0; d < outShape.size(); ++d) {
    const std::ptrdiff_t td = static_cast<std::ptrdiff_t>(d) - shift;
    // The td test must come first, since td indexes shape. A size-1 dimension can keep step 0 even
    // when it is not repeated, because its index never leaves 0.
    if (td >= 0 && shape[td] != 1)
      res[d] = dense[td] * baseStep;
  }
  return res;
}

// broadcastOffsets returns, for every position of outShape in storage order, the offset of the
// matching position of an operand whose steps are steps.
std::vector<std::ptrdiff_t> broadcastOffsets(const std::vector<int>& outShape, const std::vector<std::ptrdiff_t>& steps)
{
  const std::ptrdiff_t total = productOf(outShape, 0, outShape.size());
  std::vector<std::ptrdiff_t> res(static_cast<std::size_t>(total));
  std::vector<int> idx(outShape.size(), 0);
  std::ptrdiff_t offset = 0;
  // The offset is carried along incrementally instead of being recomputed from idx. With outShape
  // {2, 3} and steps {0, 1} the result is 0, 0, 1, 1, 2, 2.
  for (std::ptrdiff_t p = 0; p < total; ++p) {
    res[p] = offset;
    for (std::size_t d = 0; d < outShape.size(); ++d) {
      if (++idx[d] < outShape[d]) {
        offset += steps[d];
        break;
      }
      // This dimension has advanced outShape[d] - 1 times since it was last 0, so exactly that
      // distance is taken back before the carry moves to the next dimension.
      offset -= steps[d] * (outShape[d] - 1);
      idx[d] = 0;
    }
  }
  return res;
}

// packedMatrices returns t with its last two dimensions moved to the front, so that every
// matrix of the batch is one dense column-major block, the batches in storage order.
DoubleTensor packedMatrices(const DoubleTensor& t)
{
  const int order = t.order();
  // Needs order >= 2. For order 4 the permutation is {2, 3, 0, 1}; broadcastingMatMul applies the
  // inverse one to its output.
  std::vector<int> perm{order - 2, order - 1};
  for (int d = 0; d < order - 2; ++d)
    perm.push_back(d);
  // reorderDims changes the tensor it is called on, so it runs on a copy and the operand stays as
  // it was.
  DoubleTensor res = t;
  res.reorderDims(perm);
  return res;
}

} // namespace

void DoubleTensorOperators::broadcastingAdd(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res)
{
  broadcastingApply(
      a, b, [](double x, double y) { return x + y; }, res);
}

void DoubleTensorOperators::broadcastingSub(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res)
{
  broadcastingApply(
      a, b, [](double x, double y) { return x - y; }, res);
}

void DoubleTensorOperators::broadcastingMul(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res)
{
  broadcastingApply(
      a, b, [](double x, double y) { return x * y; }, res);
}

void DoubleTensorOperators::broadcastingElementWiseBinaryOp(const DoubleTensor& a, const DoubleTensor& b,
                                                            double (*op)(const double&, const double&),
                                                            DoubleTensor& res)
{
  broadcastingApply(a, b, op, res);
}

// Op is a template parameter so that the lambdas above can be inlined into the inner loop, while a
// function pointer also fits.
template <typename Op>
void DoubleTensorOperators::broadcastingApply(const DoubleTensor& a, const DoubleTensor& b, Op op, DoubleTensor& res)
{
  const std::vector<int> outShape = calcMatBroadcastingOutputShape(a.getShape(), b.getShape(), false);
  DoubleTensor out(outShape);
  const std::vector<std::ptrdiff_t> aSteps = broadcastSteps(a.getShape(), outShape);
  const std::vector<std::ptrdiff_t> bSteps = broadcastSteps(b.getShape(), outShape);
  const double* x = a.impl.data();
  const double* y = b.impl.data();
  double* o = out.impl.data();
  // Dimension 0 is the inner loop; the others advance as an odometer.
  const int r = static_cast<int>(outShape.size());
  // Reading dimension 0 is valid because calcMatBroadcastingOutputShape insists on order > 1. It
  // also rejects size 0, so inner is not 0 and the outer loop moves forward.
  const int inner = outShape[0];
  const std::ptrdiff_t aStep = aSteps[0];
  const std::ptrdiff_t bStep = bSteps[0];
  const std::ptrdiff_t total = out.size();
  std::vector<int> idx(outShape.size(), 0);
  std::ptrdiff_t aPos = 0, bPos = 0;
  for (std::ptrdiff_t outPos = 0; outPos < total; outPos += inner) {
    for (int i = 0; i < inner; ++i)
      o[outPos + i] = op(x[aPos + i * aStep], y[bPos + i * bStep]);
    // Moves both operands to the start of the next run. With a of shape {2, 3} and b of shape {3},
    // the steps are {1, 2} and {0, 1}: each run reads two elements of a against one repeated
    // element of b, then aPos grows by 2 and bPos by 1.
    for (int d = 1; d < r; ++d) {
      if (++idx[d] < outShape[d]) {
        aPos += aSteps[d];
        bPos += bSteps[d];
        break;
      }
      aPos -= aSteps[d] * (outShape[d] - 1);
      bPos -= bSteps[d] * (outShape[d] - 1);
      idx[d] = 0;
    }
  }
  // Must stay after the loop: if res is a or b, assigning earlier would replace the storage that x
  // or y points to.
  res = std::move(out);
}

// Pads the shorter shape with leading 1s and combines the sizes dimension by dimension. For a
// matrix product the last two dimensions follow the product rule instead: {5, 1, 2, 3} and {4, 3,
// 6} give {5, 4, 2, 6}.
std::vector<int> DoubleTensorOperators::calcMatBroadcastingOutputShape(const std::vector<int>& shape1,
                                                                       const std::vector<int>& shape2, bool isMatMul)
{
  const int order = static_cast<int>(std::max(shape1.size(), shape2.size()));
  always_assert(order > 1);
  if (isMatMul) {
    // Without these checks a vector would be padded into a one-row matrix and accepted, and
    // broadcastingMatMul could not cut two dimensions off its shape.
    always_assert(shape1.size() > 1);
    always_assert(shape2.size() > 1);
  }
  std::vector<int> s1(order - shape1.size(), 1);
  s1.insert(s1.end(), shape1.begin(), shape1.end());
  std::vector<int> s2(order - shape2.size(), 1);
  s2.insert(s2.end(), shape2.begin(), shape2.end());
  // The columns of the left matrix must equal the rows of the right one. This runs on the padded
  // shapes, so both can be indexed with the common order.
  if (isMatMul && s1[order - 1] != s2[order - 2])
    throw std::runtime_error("Cannot multiply two matrices of shapes " + vectorToString(s1) + " and " +
                             vectorToString(s2));
  std::vector<int> res(static_cast<std::size_t>(order));
  for (int d = 0; d < order; ++d) {
    if (isMatMul && d == order - 2)
      res[d] = s1[order - 2];
    else if (isMatMul && d == order - 1)
      res[d] = s2[order - 1];
    // A size 0 (an empty vector operand) would broadcast to an empty result, which a tensor
    // of order 2 or more cannot hold.
    else if ((s1[d] != 1 && s2[d] != 1 && s1[d] != s2[d]) || s1[d] == 0 || s2[d] == 0)
      throw std::runtime_error("Cannot add/multiply tensors of shapes " + vectorToString(s1) + " and " +
                               vectorToString(s2));
    else
      res[d] = std::max(s1[d], s2[d]);
  }
  return res;
}

// Translates a position in the broadcast output into a position in t by dropping the leading
// dimensions t lacks and zeroing those it repeats. With outShape {4, 2, 3}, t of shape {1, 3} and
// indexes {3, 1, 2}, the result is {0, 2}.
std::vector<int> DoubleTensorOperators::modifyBroadcastingIndexes(const std::vector<int>& indexes,
                                                                  const std::vector<int>& outShape,
                                                                  const DoubleTensor& t, std::optional<int> zeroDim)
{
  const std::vector<int> shape = t.getShape();
  const std::size_t skip = outShape.size() > shape.size() ? outShape.size() - shape.size() : 0;
  // The min keeps the start iterator from passing the end when indexes is too short; the assertion
  // below then reports the wrong length.
  std::vector<int> res(indexes.begin() + std::min(skip, indexes.size()), indexes.end());
  always_assert(res.size() == shape.size());
  for (std::size_t d = 0; d < shape.size(); ++d)
    if (shape[d] == 1)
      res[d] = 0;
  // zeroDim counts dimensions of t, not of outShape, and at() throws if it is out of range.
  if (zeroDim.has_value())
    res.at(static_cast<std::size_t>(*zeroDim)) = 0;
  return res;
}

void DoubleTensorOperators::broadcastingMatMul(const DoubleTensor& mat1, const DoubleTensor& mat2, DoubleTensor& res)
{
  const std::vector<int> outShape = calcMatBroadcastingOutputShape(mat1.getShape(), mat2.getShape(), true);
  const int commonSize = mat2.getDimSize(mat2.order() - 2);
  const int dim1 = mat1.order() - 1;
  always_assert((dim1 >= 0 ? mat1.getDimSize(dim1) : 1) == commonSize);
  const int order = static_cast<int>(outShape.size());
  const int rows = outShape[order - 2];
  const int cols = outShape[order - 1];

  const std::vector<int> outBatch(outShape.begin(), outShape.end() - 2);
  const std::vector<int> shape1 = mat1.getShape();
  const std::vector<int> shape2 = mat2.getShape();
  const std::vector<int> batch1(shape1.begin(), shape1.end() - 2);
  const std::vector<int> batch2(shape2.begin(), shape2.end() - 2);

  // One matrix on the right (a layer's weights): the batch dimensions of mat1, which are faster
  // than its rows in storage order, join the rows into one column-major matrix, and the output
  // is laid out the same way.
  if (productOf(batch2, 0, batch2.size()) == 1) {
    // For shapes {4, 2, 3} and {3, 5} this is a single 8x3 by 3x5 product. Its 8x5 result already
    // has the storage order of {4, 2, 5}, so no dimension has to be moved.
    const std::ptrdiff_t batchSize = productOf(batch1, 0, batch1.size());
    DoubleTensor out(outShape);
    MatrixProductKernel::multiply(mat1.impl.data(), {0}, mat2.impl.data(), {0}, out.impl.data(),
                                  static_cast<int>(batchSize * rows), commonSize, cols);
    res = std::move(out);
    return;
  }

  // Otherwise every batch of each operand becomes a dense matrix; a batch of the output reads
  // the operands' batches by the broadcasting rule.
  const std::vector<std::ptrdiff_t> offsets1 =
      broadcastOffsets(outBatch, broadcastSteps(batch1, outBatch, static_cast<std::ptrdiff_t>(rows) * commonSize));
  // The base step is the element count of one packed matrix, so offsets land on matrix starts. If
  // batch1 is {1} and batch2 is {4}, offsets1 is all 0 and offsets2 is 0, n, 2n, 3n with n =
  // commonSize * cols.
  const std::vector<std::ptrdiff_t> offsets2 =
      broadcastOffsets(outBatch, broadcastSteps(batch2, outBatch, static_cast<std::ptrdiff_t>(commonSize) * cols));
  // Declared outside the conditionals because packed1 and packed2 may refer to them until the
  // product is done. An operand of order 2 is already one dense column-major block and is read in
  // place.
  DoubleTensor scratch1;
  DoubleTensor scratch2;
  const DoubleTensor& packed1 = mat1.order() > 2 ? (scratch1 = packedMatrices(mat1)) : mat1;
  const DoubleTensor& packed2 = mat2.order() > 2 ? (scratch2 = packedMatrices(mat2)) : mat2;

  // The product is written with rows and cols first, so each output matrix is contiguous for the
  // kernel; the permutation below then puts the batch dimensions back in front.
  std::vector<int> packedOutShape{rows, cols};
  packedOutShape.insert(packedOutShape.end(), outBatch.begin(), outBatch.end());
  DoubleTensor out(packedOutShape);
  MatrixProductKernel::multiply(packed1.impl.data(), offsets1, packed2.impl.data(), offsets2, out.impl.data(), rows,
                                commonSize, cols);
  if (order > 2) {
    std::vector<int> perm;
    for (int d = 2; d < order; ++d)
      perm.push_back(d);
    perm.push_back(0);
    perm.push_back(1);
    out.reorderDims(perm);
  }
  res = std::move(out);
}

void DoubleTensorOperators::reduceSum(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  std::vector<int> shape = dt.getShape();
  // Dropping a dimension must leave at least one. This is tested before summing, so a refused call
  // has not changed dt.
  if (!keepDims)
    always_assert(shape.size() >= 2);
  dt.sumOverDim(dim);
  if (keepDims)
    return;
  shape = dt.getShape();
  // The sum leaves the dimension with size 1, so erasing it keeps the element count and a reshape
  // is enough.
  always_assert(shape.at(dim) == 1);
  shape.erase(shape.begin() + dim);
  dt.reshape(shape);
}

void DoubleTensorOperators::reduceMean(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  // Read before reduceSum, which shrinks the dimension to size 1 or removes it.
  const int n = dt.getDimSize(dim);
  reduceSum(dt, dim, keepDims);
  dt.multiplyScalar(1.0 / n);
}

// Sums dt along the dimensions that shape lacks or holds with size 1. From {4, 2, 3} to {1, 3},
// the leading dimension is summed away to give {2, 3}, then dimension 0 is summed and kept.
void DoubleTensorOperators::reduceSumToShape(DoubleTensor& dt, const std::vector<int>& shape)
{
  // The shape the summations reach is worked out first, so that a target that cannot be
  // reached leaves dt untouched.
  std::vector<int> reached = dt.getShape();
  while (reached.size() > shape.size()) {
    // Mirrors the order check in reduceSum, and reports under that name, before any element has
    // been summed.
    if (reached.size() < 2)
      failAssert("shape.size() >= 2", "reduceSum");
    reached.erase(reached.begin());
  }
  // reached is no longer than shape here, so shape[d] is in range. If it is shorter, the
  // comparison below fails.
  for (std::size_t d = 0; d < reached.size(); ++d)
    if (shape[d] == 1)
      reached[d] = 1;
  if (reached != shape)
    failAssert("dt.getShape() == shape", __func__);

  // Each pass removes dimension 0 and the next leading dimension takes its place, so the index
  // stays 0.
  while (dt.order() > static_cast<int>(shape.size()))
    reduceSum(dt, 0, false);
  // Dimensions are kept in this pass, so d continues to match the same entry of shape.
  for (int d = 0; d < dt.order(); ++d)
    if (shape[d] == 1)
      reduceSum(dt, d, true);
}

void DoubleTensorOperators::squeeze(DoubleTensor& dt, const std::vector<int>& axes)
{
  const std::vector<int> inputShape = dt.getShape();
  // Bad axes throw here, before dt is reshaped.
  const std::vector<int> normalised = modifySqueezeAxes(axes, inputShape);
  dt.reshape(getSqueezeOutputShape(normalised, inputShape));
}

std::vector<int> DoubleTensorOperators::getSqueezeOutputShape(const std::vector<int>& axes,
                                                              const std::vector<int>& inputShape)
{
  std::vector<int> res;
  // Expects non-negative axes, as modifySqueezeAxes returns them. An axis listed twice does no
  // harm, since only membership is tested.
  for (int d = 0; d < static_cast<int>(inputShape.size()); ++d)
    if (std::find(axes.begin(), axes.end(), d) == axes.end())
      res.push_back(inputShape[d]);
  return res;
}

std::vector<int> DoubleTensorOperators::modifySqueezeAxes(const std::vector<int>& axes,
                                                          const std::vector<int>& inputShape)
{
  const int r = static_cast<int>(inputShape.size());
  std::vector<int> res;
  // No axes means all size-1 dimensions: input {1, 3, 1} gives {0, 2}.
  if (axes.empty()) {
    for (int d = 0; d < r; ++d)
      if (inputShape[d] == 1)
        res.push_back(d);
    return res;
  }
  for (int a : axes) {
    if (a < -r || a >= r)
      throw std::runtime_error("Illegal axis " + std::to_string(a) + " for squeeze with input " +
                               vectorToString(inputShape, true));
    const int d = DoubleTensor::computeDim(a, r);
    // Only a size-1 dimension can be dropped without changing the element count.
    if (inputShape[d] != 1)
      throw std::runtime_error("Illegal axis " + std::to_string(d) + " for squeeze with input " +
                               vectorToString(inputShape, true) + ", dimension size is not 1");
    res.push_back(d);
  }
  return res;
}

void DoubleTensorOperators::unsqueeze(DoubleTensor& dt, const std::vector<int>& axes)
{
  const std::vector<int> inputShape = dt.getShape();
  const std::vector<int> normalised = modifyUnsqueezeAxes(axes, inputShape);
  dt.reshape(getUnsqueezeOutputShape(normalised, inputShape));
}

std::vector<int> DoubleTensorOperators::getUnsqueezeOutputShape(const std::vector<int>& axes,
                                                                const std::vector<int>& inputShape)
{
  const std::size_t outOrder = inputShape.size() + axes.size();
  std::vector<int> res = inputShape;
  // Axes are positions in the final shape and must be ascending, because each insertion shifts
  // what follows. Input {3, 4} with axes {0, 2} becomes {1, 3, 4} and then {1, 3, 1, 4}; in the
  // order {2, 0} it would end as {1, 3, 4, 1}. An axis equal to the current size appends.
  for (int a : axes) {
    if (a < 0 || static_cast<std::size_t>(a) > res.size())
      throw std::runtime_error("Illegal axis " + std::to_string(a) + " for unsqueeze with input of order " +
                               std::to_string(outOrder));
    res.insert(res.begin() + a, 1);
  }
  return res;
}

std::vector<int> DoubleTensorOperators::modifyUnsqueezeAxes(const std::vector<int>& axes,
                                                            const std::vector<int>& inputShape)
{
  if (axes.empty())
    throw std::runtime_error("Empty axes were provided to Unsqueeze");
  // Axes are checked against the order after insertion: input {3, 4} with one axis accepts -3 to
  // 2.
  const int outOrder = static_cast<int>(inputShape.size() + axes.size());
  std::vector<int> res;
  for (int a : axes) {
    if (a < -outOrder || a >= outOrder)
      throw std::runtime_error("Illegal axis " + std::to_string(a) + " for unsqueeze with input of order " +
                               std::to_string(outOrder));
    res.push_back(DoubleTensor::computeDim(a, outOrder));
  }
  // Sorting after normalisation gives getUnsqueezeOutputShape the ascending order it needs, and
  // makes equal axes neighbours so that adjacent_find catches them.
  std::sort(res.begin(), res.end());
  const auto repeated = std::adjacent_find(res.begin(), res.end());
  if (repeated != res.end())
    throw std::runtime_error("Repeated axis " + std::to_string(*repeated) + " for unsqueeze");
  return res;
}

void DoubleTensorOperators::expand(DoubleTensor& dt, const std::vector<int>& shape)
{
  DoubleTensor ones;
  ones.init(shape, 1.0);
  // dt is both operand and destination. The result follows the broadcasting rule, so a size 1 in
  // shape does not shrink dt: {3, 1} expanded with {1, 4} becomes {3, 4}.
  broadcastingApply(
      dt, ones, [](double x, double y) { return x * y; }, dt);
}

void DoubleTensorOperators::gather(DoubleTensor& dt, const DoubleTensor& indices, int axis)
{
  const int order = dt.order();
  always_assert(order > 0);
  always_assert(axis < order);
  always_assert(axis >= -order);
  axis = DoubleTensor::computeDim(axis, order);
  const int axisDimSize = dt.getDimSize(axis);

  // Every index is checked before the output is built.
  const int numIndices = indices.size();
  const double* indexVals = indices.impl.data();
  std::vector<std::ptrdiff_t> picks(static_cast<std::size_t>(numIndices));
  for (int p = 0; p < numIndices; ++p) {
    const double index = indexVals[p];
    // Written as a negated condition so that NaN, which fails each comparison, is rejected too.
    // The range test also makes the later cast to int well defined.
    if (!(index >= INT_MIN && index <= INT_MAX && index == std::trunc(index)))
      failAssert("index == int(index)", __func__);
    always_assert(index >= -axisDimSize);
    always_assert(index < axisDimSize);
    const int v = static_cast<int>(index);
    // Negative indices count from the end: with axisDimSize 3, index -1 picks 2.
    picks[p] = v < 0 ? v + axisDimSize : v;
  }

  const std::vector<int> shape = dt.getShape();
  const std::vector<int> indicesShape = indices.getShape();
  // The shape of indices replaces the gathered dimension: dt {4, 3, 5} with axis 1 and indices {2,
  // 6} gives {4, 2, 6, 5}.
  std::vector<int> resShape(shape.begin(), shape.begin() + axis);
  resShape.insert(resShape.end(), indicesShape.begin(), indicesShape.end());
  resShape.insert(resShape.end(), shape.begin() + axis + 1, shape.end());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares size_t with int
  always_assert(resShape.size() == (indices.order() + order - 1));
#pragma GCC diagnostic pop
  DoubleTensor res(resShape);

  // In storage order an output element is (low part, index position, high part); it copies the
  // source element (low part, picked index, high part), a contiguous run of low elements.
  const std::ptrdiff_t low = productOf(shape, 0, axis);
  const std::ptrdiff_t high = productOf(shape, axis + 1, shape.size());
  const double* src = dt.impl.data();
  double* dst = res.impl.data();
  for (std::ptrdiff_t h = 0; h < high; ++h)
    for (int q = 0; q < numIndices; ++q) {
      // For shape {2, 3}, axis 1 and pick 2, low is 2 and high is 1, so the copy starts at element
      // 4, the last column.
      const double* from = src + (picks[q] + static_cast<std::ptrdiff_t>(axisDimSize) * h) * low;
      std::copy(from, from + low, dst + (q + static_cast<std::ptrdiff_t>(numIndices) * h) * low);
    }
  // Assigned only after the copying, since src points into the storage of dt.
  dt = std::move(res);
}

} // namespace orvane
