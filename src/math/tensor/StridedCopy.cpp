#include "math/tensor/StridedCopy.h"

#include <algorithm>
#include <complex>
#include <numeric>

namespace orvane {

namespace {

// One dimension of the copy: its size and its steps on both sides.
struct CopyDim
{
  std::ptrdiff_t size;
  std::ptrdiff_t srcStep;
  std::ptrdiff_t dstStep;
};

// Edge of the square blocks of the blocked transpose: a 32x32 block of doubles is 8 KiB.
constexpr std::ptrdiff_t BLOCK = 32;

// simplifyDims drops size-1 dimensions, orders the rest by destination step and merges
// neighbours that are contiguous on both sides.
std::vector<CopyDim> simplifyDims(const std::vector<int>& shape, const std::vector<std::ptrdiff_t>& srcSteps,
                                  const std::vector<std::ptrdiff_t>& dstSteps)
{
  std::vector<CopyDim> dims;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (shape[k] > 1)
      dims.push_back({shape[k], srcSteps[k], dstSteps[k]});
  std::stable_sort(dims.begin(), dims.end(), [](const CopyDim& a, const CopyDim& b) { return a.dstStep < b.dstStep; });
  std::vector<CopyDim> merged;
  for (const CopyDim& d : dims) {
    if (!merged.empty()) {
      CopyDim& last = merged.back();
      if (d.srcStep == last.srcStep * last.size && d.dstStep == last.dstStep * last.size) {
        last.size *= d.size;
        continue;
      }
    }
    merged.push_back(d);
  }
  return merged;
}

// Odometer walks the dimensions other than the one or two handled by the kernel, keeping
// the base offsets of both sides; each step is amortised O(1).
class Odometer
{
public:
  Odometer(const std::vector<CopyDim>& dims, std::size_t skipA, std::size_t skipB)
  {
    for (std::size_t k = 0; k < dims.size(); ++k)
      if (k != skipA && k != skipB)
        outer.push_back(dims[k]);
    index.assign(outer.size(), 0);
  }

  bool next()
  {
    for (std::size_t k = 0; k < outer.size(); ++k) {
      if (++index[k] < outer[k].size) {
        srcBase += outer[k].srcStep;
        dstBase += outer[k].dstStep;
        return true;
      }
      index[k] = 0;
      srcBase -= (outer[k].size - 1) * outer[k].srcStep;
      dstBase -= (outer[k].size - 1) * outer[k].dstStep;
    }
    return false;
  }

  std::ptrdiff_t srcBase = 0;
  std::ptrdiff_t dstBase = 0;

private:
  std::vector<CopyDim> outer;
  std::vector<std::ptrdiff_t> index;
};

} // namespace

template <typename T>
void StridedCopy::copy(const T* src, T* dst, const std::vector<int>& shape, const std::vector<std::ptrdiff_t>& srcSteps,
                       const std::vector<std::ptrdiff_t>& dstSteps)
{
  for (int s : shape)
    if (s <= 0)
      return; // an empty index space
  std::vector<CopyDim> dims = simplifyDims(shape, srcSteps, dstSteps);
  if (dims.empty()) {
    *dst = *src;
    return;
  }
  const CopyDim inner = dims[0];

  // The destination's fastest dimension is also the source's fastest: a run per outer index.
  std::size_t srcFastest = 0;
  for (std::size_t k = 1; k < dims.size(); ++k)
    if (dims[k].srcStep < dims[srcFastest].srcStep)
      srcFastest = k;
  if (srcFastest == 0) {
    Odometer od(dims, 0, 0);
    do {
      const T* s = src + od.srcBase;
      T* d = dst + od.dstBase;
      if (inner.srcStep == 1 && inner.dstStep == 1)
        std::copy_n(s, inner.size, d);
      else
        for (std::ptrdiff_t i = 0; i < inner.size; ++i)
          d[i * inner.dstStep] = s[i * inner.srcStep];
    } while (od.next());
    return;
  }

  // Otherwise a blocked transpose between the two fastest dimensions.
  const CopyDim other = dims[srcFastest];
  Odometer od(dims, 0, srcFastest);
  constexpr std::ptrdiff_t B = sizeof(T) <= 8 ? BLOCK : BLOCK / 2;
  if (inner.size < B || other.size < B) {
    // Thin blocks: every loaded line is used at once anyway.
    do {
      const T* s = src + od.srcBase;
      T* d = dst + od.dstBase;
      for (std::ptrdiff_t i0 = 0; i0 < inner.size; i0 += B) {
        const std::ptrdiff_t i1 = std::min(inner.size, i0 + B);
        for (std::ptrdiff_t j = 0; j < other.size; ++j) {
          const T* sj = s + j * other.srcStep;
          T* dj = d + j * other.dstStep;
          for (std::ptrdiff_t i = i0; i < i1; ++i)
            dj[i * inner.dstStep] = sj[i * inner.srcStep];
        }
      }
    } while (od.next());
    return;
  }
  // Full blocks are gathered along the source's fastest dimension into a small buffer, then
  // written out along the destination's fastest dimension: every cache line is used while it
  // is loaded, so strides that alias in the cache (powers of two) cost no more than others.
  T buf[B * B];
  do {
    const T* s = src + od.srcBase;
    T* d = dst + od.dstBase;
    for (std::ptrdiff_t j0 = 0; j0 < other.size; j0 += B) {
      const std::ptrdiff_t nj = std::min(B, other.size - j0);
      for (std::ptrdiff_t i0 = 0; i0 < inner.size; i0 += B) {
        const std::ptrdiff_t ni = std::min(B, inner.size - i0);
        for (std::ptrdiff_t i = 0; i < ni; ++i) {
          const T* si = s + (i0 + i) * inner.srcStep + j0 * other.srcStep;
          for (std::ptrdiff_t j = 0; j < nj; ++j)
            buf[j * B + i] = si[j * other.srcStep];
        }
        for (std::ptrdiff_t j = 0; j < nj; ++j) {
          T* dj = d + (j0 + j) * other.dstStep + i0 * inner.dstStep;
          for (std::ptrdiff_t i = 0; i < ni; ++i)
            dj[i * inner.dstStep] = buf[j * B + i];
        }
      }
    }
  } while (od.next());
}

std::vector<std::ptrdiff_t> StridedCopy::colMajorSteps(const std::vector<int>& shape)
{
  std::vector<std::ptrdiff_t> steps(shape.size());
  std::ptrdiff_t step = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    steps[k] = step;
    step *= shape[k];
  }
  return steps;
}

std::vector<std::ptrdiff_t> StridedCopy::rowMajorSteps(const std::vector<int>& shape)
{
  std::vector<std::ptrdiff_t> steps(shape.size());
  std::ptrdiff_t step = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    steps[k] = step;
    step *= shape[k];
  }
  return steps;
}

template void StridedCopy::copy<double>(const double*, double*, const std::vector<int>&,
                                        const std::vector<std::ptrdiff_t>&, const std::vector<std::ptrdiff_t>&);
template void StridedCopy::copy<std::complex<double>>(const std::complex<double>*, std::complex<double>*,
                                                      const std::vector<int>&, const std::vector<std::ptrdiff_t>&,
                                                      const std::vector<std::ptrdiff_t>&);

} // namespace orvane
