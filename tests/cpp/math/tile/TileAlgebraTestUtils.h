#pragma once

// Helpers of the tile-tensor algebra tests: encrypted tensors of a given layout, decryption of
// whole tensors and of single tiles, plain references (broadcasting, sums) computed directly on
// index vectors, and a checker that compares against them and verifies the layout's promises.

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"
#include "math/tile/TileTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns a complete shape of the given original sizes and tile sizes.
inline TTShape algShape(const std::vector<int>& originalSizes, const std::vector<int>& tileSizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(originalSizes);
  return s;
}

/// Returns a packed tensor encrypting values by shape (open dimensions completed from values).
inline CTileTensor algEncrypt(const HeContext& he, const TTShape& shape, const DoubleTensor& values,
                              int chainIndex = -1)
{
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, values, chainIndex);
  return res;
}

/// Returns a packed tensor of a complete shape holding value in every element.
inline CTileTensor algEncrypt(const HeContext& he, const TTShape& shape, double value, int chainIndex = -1)
{
  DoubleTensor values;
  values.init(shape.getOriginalSizes(false), value);
  return algEncrypt(he, shape, values, chainIndex);
}

/// Returns a packed plaintext tensor encoding values by shape.
inline PTileTensor algEncode(const HeContext& he, const TTShape& shape, const DoubleTensor& values, int chainIndex = -1)
{
  PTileTensor res(he);
  TTEncoder(he).encode(res, shape, values, chainIndex);
  return res;
}

/// Returns a packed plaintext tensor of a complete shape holding value in every element.
inline PTileTensor algEncode(const HeContext& he, const TTShape& shape, double value, int chainIndex = -1)
{
  DoubleTensor values;
  values.init(shape.getOriginalSizes(false), value);
  return algEncode(he, shape, values, chainIndex);
}

inline DoubleTensor algDecrypt(const CTileTensor& t) { return TTEncoder(t.getHeContext()).decryptDecodeDouble(t); }

/// Returns the decrypted slots of one tile.
inline std::vector<double> algTileSlots(const CTileTensor& t, int flatIndex)
{
  return Encoder(t.getHeContext()).decryptDecodeDouble(t.getTileByFlatIndex(flatIndex));
}

/// Returns the storage-order (dimension 0 fastest) index vector of flat position p of sizes.
inline std::vector<int> algIndexOf(int p, const std::vector<int>& sizes)
{
  std::vector<int> idx(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    idx[i] = p % sizes[i];
    p /= sizes[i];
  }
  return idx;
}

/// Returns the flat storage-order position of idx in sizes.
inline int algFlatOf(const std::vector<int>& idx, const std::vector<int>& sizes)
{
  int p = 0;
  for (size_t i = sizes.size(); i-- > 0;)
    p = p * sizes[i] + idx[i];
  return p;
}

/// Returns op(a, b) with numpy broadcasting of sizes 1 (both of the same order).
inline DoubleTensor algBroadcast(const DoubleTensor& a, const DoubleTensor& b,
                                 const std::function<double(double, double)>& op)
{
  const std::vector<int> sa = a.getShape();
  const std::vector<int> sb = b.getShape();
  std::vector<int> sr(sa.size());
  for (size_t i = 0; i < sa.size(); ++i)
    sr[i] = std::max(sa[i], sb[i]);
  const std::vector<double> va = a.getFlattened();
  const std::vector<double> vb = b.getFlattened();
  DoubleTensor res(sr);
  std::vector<double> vr(res.size());
  for (int p = 0; p < res.size(); ++p) {
    std::vector<int> ia = algIndexOf(p, sr);
    std::vector<int> ib = ia;
    for (size_t i = 0; i < sr.size(); ++i) {
      ia[i] = sa[i] == 1 ? 0 : ia[i];
      ib[i] = sb[i] == 1 ? 0 : ib[i];
    }
    vr[p] = op(va[algFlatOf(ia, sa)], vb[algFlatOf(ib, sb)]);
  }
  res.init(vr);
  return res;
}

/// Returns the sum of t over dimension dim, which keeps size 1.
inline DoubleTensor algSumOver(const DoubleTensor& t, int dim)
{
  const std::vector<int> s = t.getShape();
  std::vector<int> sr = s;
  sr[dim] = 1;
  const std::vector<double> v = t.getFlattened();
  std::vector<double> vr(v.size() / s[dim], 0.0);
  for (int p = 0; p < t.size(); ++p) {
    std::vector<int> idx = algIndexOf(p, s);
    idx[dim] = 0;
    vr[algFlatOf(idx, sr)] += v[p];
  }
  DoubleTensor res(sr);
  res.init(vr);
  return res;
}

/// Checks that t decrypts to expected within tol and keeps what its shape promises (elements in
/// the used slots, zeros in the known unused slots).
inline void algExpectTensor(const CTileTensor& t, const DoubleTensor& expected, double tol = 0)
{
  const DoubleTensor actual = algDecrypt(t);
  ASSERT_EQ(actual.getShape(), expected.getShape()) << t.getShape().toString();
  const std::vector<double> a = actual.getFlattened();
  const std::vector<double> e = expected.getFlattened();
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - e[i]));
  EXPECT_LE(worst, tol) << t.getShape().toString();
  EXPECT_LE(t.assertIntegrity(std::max(tol, 1e-9)), std::max(tol, 1e-9));
}

/// Returns a shape whose dimension i has original size sizes[i] and tile size tiles[i], with the
/// dimensions listed in duplicated fully duplicated (original size 1).
inline TTShape algShapeDup(const std::vector<int>& sizes, const std::vector<int>& tiles,
                           const std::vector<int>& duplicated)
{
  TTShape s;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (std::find(duplicated.begin(), duplicated.end(), static_cast<int>(i)) != duplicated.end())
      s.addDim(fullyDuplicated(tiles[i]));
    else
      s.addDim(TTDim(sizes[i], tiles[i]));
  }
  return s;
}

} // namespace orvane::test
