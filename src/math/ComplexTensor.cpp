/*
 * Stores complex elements with dimension 0 varying fastest and converts them to and from flat
 * lists, other shapes and real tensors. Row-major lists pass through StridedCopy, which walks one
 * shape with two sets of steps; the row-major reshape chains getFlattened and init. createPacked
 * and unpack are opposites: one folds blocks along a dimension into real and imaginary parts, the
 * other spreads them out again, and both locate elements through LineLayout.
 */
#include "math/ComplexTensor.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/StridedCopy.h"

namespace orvane {

namespace {

// LineLayout splits a shape around one dimension: low elements below it (contiguous in storage
// order), n along it and high above it.
struct LineLayout
{
  int low;
  int n;
  int high;

  LineLayout(const std::vector<int>& shape, int dim)
      : low(std::accumulate(shape.begin(), shape.begin() + dim, 1, std::multiplies<int>())),
        n(shape.at(dim)),
        high(std::accumulate(shape.begin() + dim + 1, shape.end(), 1, std::multiplies<int>()))
  {
  }

  // Widening h first keeps the whole product out of int arithmetic. With low 2 and n 3, the
  // element at l 1, c 2, h 1 lies at (1 * 3 + 2) * 2 + 1 = 11.
  std::ptrdiff_t pos(int l, int c, int h) const
  {
    return (static_cast<std::ptrdiff_t>(h) * n + c) * low + l;
  }
};

void checkBlockSize(int blockSize)
{
  if (blockSize < 1)
    throw std::invalid_argument("ComplexTensor - block size must be positive, got " +
                                std::to_string(blockSize));
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares int with size_t

void ComplexTensor::init(const std::vector<std::complex<double>>& vals, bool storageOrder)
{
  always_assert(size() == vals.size());
  if (storageOrder || order() < 2)
    std::copy(vals.begin(), vals.end(), impl.data());
  else
    StridedCopy::copy(vals.data(), impl.data(), getShape(), StridedCopy::rowMajorSteps(getShape()),
                      StridedCopy::colMajorSteps(getShape()));
}

#pragma GCC diagnostic pop

void ComplexTensor::init(const std::vector<int>& shape, const std::vector<std::complex<double>>& vals,
                         bool storageOrder)
{
  ComplexTensor res(shape);
  res.init(vals, storageOrder);
  impl = std::move(res.impl);
}

void ComplexTensor::reshape(const std::vector<int>& shape, bool allowSizeChange, bool storageOrder)
{
  if (storageOrder) {
    impl.reshape(shape, allowSizeChange);
    return;
  }
  long long product = 1;
  // Capping at INT_MAX + 1 keeps the product of non-negative sizes from overflowing long long, and
  // a capped value can never equal an int size.
  for (int s : shape)
    product = std::min<long long>(product * s, static_cast<long long>(INT_MAX) + 1);
  if (product != size() && !allowSizeChange)
    impl.reshape(shape, false); // throws the size-mismatch error, changing nothing
  // The refill runs on a new store: a change of the element count fails its check with this
  // tensor unchanged.
  ComplexTensor res(shape);
  // The old elements are listed row by row and read back the same way: going from {2,3} to {3,2},
  // element (0,2) is third in the list and becomes (1,0).
  res.init(getFlattened(false), false);
  impl = std::move(res.impl);
}

std::vector<std::complex<double>> ComplexTensor::getFlattened(bool storageOrder) const
{
  std::vector<std::complex<double>> res(static_cast<std::size_t>(size()));
  if (storageOrder || order() < 2)
    std::copy(impl.data(), impl.data() + size(), res.begin());
  else
    StridedCopy::copy(impl.data(), res.data(), getShape(), StridedCopy::colMajorSteps(getShape()),
                      StridedCopy::rowMajorSteps(getShape()));
  return res;
}

ComplexTensor ComplexTensor::createPacked(const DoubleTensor& t, int dim, int blockSize)
{
  checkBlockSize(blockSize);
  const std::vector<int> shape = t.getShape();
  const LineLayout src(shape, dim);
  const int b = blockSize;
  const int r = src.n % (2 * b);
  std::vector<int> newShape = shape;
  // Each full group of 2 * b source entries becomes b complex ones, and a remainder of r adds
  // min(r, b). With n 7 and b 2, r is 3 and the new size is 2 + 4 / 2 = 4.
  newShape[dim] = std::min(r, b) + (src.n - r) / 2;
  ComplexTensor res(newShape);
  const LineLayout dst(newShape, dim);
  const double* in = &t.at(0);
  std::complex<double>* out = res.impl.data();
  for (int h = 0; h < dst.high; ++h)
    for (int c = 0; c < dst.n; ++c) {
      // Steps over the blocks that supply imaginary parts: for b 2, c 0 to 3 take their real parts
      // from 0, 1, 4, 5 and their imaginary parts from 2, 3, 6, 7. With n 7 there is no entry 7,
      // so that imaginary part is 0.
      const int s = (c % b) + (c / b) * 2 * b;
      for (int l = 0; l < dst.low; ++l) {
        const double im = s + b < src.n ? in[src.pos(l, s + b, h)] : 0;
        out[dst.pos(l, c, h)] = {in[src.pos(l, s, h)], im};
      }
    }
  return res;
}

DoubleTensor ComplexTensor::unpack(int dim, int blockSize, int newSize) const
{
  checkBlockSize(blockSize);
  const int packedDim = dim;
  std::vector<int> newShape = getShape();
  newShape.at(packedDim) = newSize;
  const LineLayout src(getShape(), dim);
  const int b = blockSize;
  // Every destination index is checked before the result is built.
  for (int c = 0; c < src.n; ++c) {
    // The copy below writes through a raw pointer, so a newSize too small for a real part must
    // fail here. Four packed entries with b 2 land on 0, 1, 4, 5 and need a newSize of at least 6.
    const int dstLogicalInd = (c % b) + (c / b) * 2 * b;
    always_assert(dstLogicalInd < newShape.at(packedDim));
  }
  DoubleTensor res(newShape);
  const LineLayout dst(newShape, dim);
  const std::complex<double>* in = impl.data();
  double* out = res.size() > 0 ? &res.at(0) : nullptr;
  for (int h = 0; h < src.high; ++h)
    for (int c = 0; c < src.n; ++c) {
      const int d = (c % b) + (c / b) * 2 * b;
      for (int l = 0; l < src.low; ++l) {
        const std::complex<double>& v = in[src.pos(l, c, h)];
        out[dst.pos(l, d, h)] = v.real();
        // An imaginary part that falls past newSize is dropped; this removes the zero that
        // createPacked put in for an incomplete last group.
        if (d + b < newSize)
          out[dst.pos(l, d + b, h)] = v.imag();
      }
    }
  return res;
}

int64_t ComplexTensor::save(std::ostream& out) const
{
  return impl.save(out);
}

int64_t ComplexTensor::load(std::istream& in, long long maxElements)
{
  return impl.load(in, maxElements, "ComplexTensor");
}

void ComplexTensor::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  out << "Tensor" << vectorToString(getShape()) << std::endl;
  if (verbosity == 0 || order() == 0)
    return;
  const std::ios_base::fmtflags flags = out.flags();
  out.precision(getPrintOptions().precision);
  out << impl << std::endl;
  out.flags(flags);
}

std::ostream& operator<<(std::ostream& out, const ComplexTensor& t)
{
  t.debugPrint("", 1, out);
  return out;
}

} // namespace orvane
