#pragma once

// Helpers of the convolution tests: plain images and filters, the interleaved input layout
// [channels, rows, cols, filters, batch], the plain reference (DoubleTensor::calcConvolution) and
// a comparison of tensors.

#include "hebase/mockup/RunStats.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/Padding2d.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace orvane::test {

/// Returns a tensor of the given sizes holding small distinct-looking values (multiples of 1/8 in
/// [-1, 1]), different for each seed.
inline DoubleTensor convValues(const std::vector<int>& sizes, int seed)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  for (int i = 0; i < static_cast<int>(vals.size()); ++i)
    vals[i] = ((i * 7 + seed * 13 + 3) % 17 - 8) / 8.0;
  t.init(vals);
  return t;
}

/// Returns the storage-order (dimension 0 fastest) index vector of flat position p.
inline std::vector<int> convIndexOf(int p, const std::vector<int>& sizes)
{
  std::vector<int> idx(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    idx[i] = p % sizes[i];
    p /= sizes[i];
  }
  return idx;
}

/// Returns the flat storage-order position of idx.
inline int convFlatOf(const std::vector<int>& idx, const std::vector<int>& sizes)
{
  int p = 0;
  for (size_t i = sizes.size(); i-- > 0;)
    p = p * sizes[i] + idx[i];
  return p;
}

/// Returns t with its dims reordered: new dim i is old dim order[i].
inline DoubleTensor convPermute(const DoubleTensor& t, const std::vector<int>& order)
{
  const std::vector<int> sizes = t.getShape();
  std::vector<int> newSizes(order.size());
  for (size_t i = 0; i < order.size(); ++i)
    newSizes[i] = sizes[order[i]];
  DoubleTensor res(newSizes);
  for (int p = 0; p < t.size(); ++p) {
    const std::vector<int> idx = convIndexOf(p, sizes);
    std::vector<int> newIdx(order.size());
    for (size_t i = 0; i < order.size(); ++i)
      newIdx[i] = idx[order[i]];
    res.at(convFlatOf(newIdx, newSizes)) = t.at(p);
  }
  return res;
}

/// Returns the image [rows, cols, channels, batch] in the interleaved input order
/// [channels, rows, cols, 1, batch].
inline DoubleTensor convToLayout(const DoubleTensor& image)
{
  DoubleTensor res = convPermute(image, {2, 0, 1, 3});
  std::vector<int> s = res.getShape();
  s.insert(s.begin() + 3, 1);
  res.reshape(s);
  return res;
}

/// Returns a convolution output in the interleaved order [channels, rows, cols, filters, batch]
/// (size-1 dims inserted by an internal-stride split removed first) as [rows, cols, k, batch]: k
/// the filters when the channels were summed (channels 1), else the channels (filters 1).
inline DoubleTensor convFromLayout(const DoubleTensor& out, bool channelsSummed)
{
  std::vector<int> s = out.getShape();
  if (s.size() == 7)
    s = {s[0], s[1], s[3], s[5], s[6]};
  DoubleTensor t = out;
  t.reshape(s);
  DoubleTensor r = channelsSummed ? convPermute(t, {1, 2, 3, 4, 0}) : convPermute(t, {1, 2, 0, 4, 3});
  r.reshape({s[1], s[2], channelsSummed ? s[3] : s[0], s[4]});
  return r;
}

/// Returns the plain convolution (reference) of image [rows, cols, channels, batch] by filters
/// [rows, cols, channels, filters].
inline DoubleTensor convReference(const DoubleTensor& image, const DoubleTensor& filters,
                                  const std::optional<DoubleTensor>& biases, int strideRows, int strideCols,
                                  const Padding2d& padding, bool sumOverChannels)
{
  DoubleTensor res;
  image.calcConvolution(res, filters, biases, strideRows, strideCols, padding, sumOverChannels);
  return res;
}

/// Returns the count of an operation on an empty context.
inline int64_t convOps(const EmptyContext& he, RunStats::OperationType op)
{
  return he.getRunStats()->getOperationCount(op);
}

} // namespace orvane::test
