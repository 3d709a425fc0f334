#include "math/tensor/ComplexTensor.h"

#include "math/tensor/DoubleTensor.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace orvane {

namespace {

// LineLayout splits a shape around one dimension: low elements below it (contiguous in storage
// order), n along it and high above it.
struct LineLayout
{
  int low;
  int n;
  int high;

  // The dimension is checked before any size is read.
  LineLayout(const std::vector<int>& shape, int dim) : low(1), n(shape.at(static_cast<std::size_t>(dim))), high(1)
  {
    low = std::accumulate(shape.begin(), shape.begin() + dim, 1, std::multiplies<int>());
    high = std::accumulate(shape.begin() + dim + 1, shape.end(), 1, std::multiplies<int>());
  }

  std::ptrdiff_t pos(int l, int c, int h) const { return (static_cast<std::ptrdiff_t>(h) * n + c) * low + l; }
};

void checkBlockSize(int blockSize)
{
  if (blockSize < 1)
    throw std::invalid_argument("ComplexTensor: block size must be positive, got " + std::to_string(blockSize));
}

// foldedIndex is the index along the folded dimension of the real part of complex index c:
// blocks of b complex values alternate with the b imaginary parts, (c mod b) + (c div b) 2b.
// It is computed in 64 bits, so a huge block size cannot overflow.
long long foldedIndex(int c, int b) { return c % b + static_cast<long long>(c / b) * 2 * b; }

} // namespace

void ComplexTensor::init(const std::vector<std::complex<double>>& vals, bool storageOrder)
{
  impl.init(vals, storageOrder);
}

void ComplexTensor::init(const std::vector<int>& shape, const std::vector<std::complex<double>>& vals,
                         bool storageOrder)
{
  ComplexTensor res(shape);
  res.init(vals, storageOrder);
  impl = std::move(res.impl);
}

void ComplexTensor::reshape(const std::vector<int>& shape, bool allowSizeChange, bool storageOrder)
{
  impl.reshape(shape, allowSizeChange, storageOrder);
}

std::vector<std::complex<double>> ComplexTensor::getFlattened(bool storageOrder) const
{
  return impl.getFlattened(storageOrder);
}

ComplexTensor ComplexTensor::createPacked(const DoubleTensor& t, int dim, int blockSize)
{
  checkBlockSize(blockSize);
  const std::vector<int> shape = t.getShape();
  const LineLayout src(shape, dim);
  const int b = blockSize;
  const int r = static_cast<int>(src.n % (2LL * b));
  std::vector<int> newShape = shape;
  newShape[dim] = std::min(r, b) + (src.n - r) / 2;
  ComplexTensor res(newShape);
  if (res.size() == 0)
    return res;
  const LineLayout dst(newShape, dim);
  const double* in = &t.at(0);
  std::complex<double>* out = res.impl.data();
  for (int h = 0; h < dst.high; ++h)
    for (int c = 0; c < dst.n; ++c) {
      const int s = static_cast<int>(foldedIndex(c, b)); // below src.n
      const bool hasImag = s + static_cast<long long>(b) < src.n;
      for (int l = 0; l < dst.low; ++l) {
        const double im = hasImag ? in[src.pos(l, s + b, h)] : 0;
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
    const long long dstLogicalInd = foldedIndex(c, b);
    always_assert(dstLogicalInd < newShape.at(packedDim));
  }
  DoubleTensor res(newShape);
  const LineLayout dst(newShape, dim);
  const std::complex<double>* in = impl.data();
  double* out = res.size() > 0 ? &res.at(0) : nullptr;
  for (int h = 0; h < src.high; ++h)
    for (int c = 0; c < src.n; ++c) {
      const int d = static_cast<int>(foldedIndex(c, b)); // below newSize, checked above
      const bool hasImag = d + static_cast<long long>(b) < newSize;
      for (int l = 0; l < src.low; ++l) {
        const std::complex<double>& v = in[src.pos(l, c, h)];
        out[dst.pos(l, d, h)] = v.real();
        if (hasImag)
          out[dst.pos(l, d + b, h)] = v.imag();
      }
    }
  return res;
}

int64_t ComplexTensor::save(std::ostream& out) const { return impl.save(out); }

int64_t ComplexTensor::load(std::istream& in, long long maxElements)
{
  return impl.load(in, maxElements, "ComplexTensor");
}

void ComplexTensor::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  impl.debugPrint(title, verbosity, out);
}

std::ostream& operator<<(std::ostream& out, const ComplexTensor& t)
{
  t.debugPrint("", 1, out);
  return out;
}

} // namespace orvane
