#pragma once

// Helpers of the tile-tensor function tests: tensors of a layout with unused slots, plain twins
// of the sign steps, element-wise references and a check that a failed call left a tensor as it
// was.

#include "FunctionsTestUtils.h"
#include "hebase/mockup/TrackingContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace orvane::test {

/// The odd degree-7 sign steps g3 and f3 of FunctionEvaluator, in the clear.
inline double ttfG3(double x)
{
  const double x2 = x * x;
  return x * (4589 + x2 * (-16577 + x2 * (25614 - 12860 * x2))) / 1024;
}
inline double ttfF3(double x)
{
  const double x2 = x * x;
  return x * (35 + x2 * (-35 + x2 * (21 - 5 * x2))) / 16;
}

/// Returns g3 applied gRep times, then f3 fRep times, to x / maxAbsVal; (s + 1) / 2 when binary.
inline double ttfSign(double x, int gRep, int fRep, double maxAbsVal = 1, bool binary = false)
{
  double s = x / maxAbsVal;
  for (int i = 0; i < gRep; ++i)
    s = ttfG3(s);
  for (int i = 0; i < fRep; ++i)
    s = ttfF3(s);
  return binary ? (s + 1) / 2 : s;
}

/// Returns a tensor of the sizes holding n distinct values spread over [lo, hi] in a scrambled
/// order (storage order), so that a misplaced element shows.
inline DoubleTensor ttfValues(const std::vector<int>& sizes, double lo, double hi)
{
  DoubleTensor t(sizes);
  const int n = t.size();
  std::vector<double> vals(n);
  for (int i = 0; i < n; ++i) {
    const int k = (i * 7 + 3) % n; // a permutation of 0 .. n - 1 when gcd(7, n) == 1
    vals[i] = n == 1 ? lo : lo + (hi - lo) * k / (n - 1);
  }
  t.init(vals);
  return t;
}

/// Returns f applied to every element of t.
inline DoubleTensor ttfMap(const DoubleTensor& t, const std::function<double(double)>& f)
{
  std::vector<double> vals = t.getFlattened();
  for (double& v : vals)
    v = f(v);
  DoubleTensor res(t.getShape());
  res.init(vals);
  return res;
}

/// Returns the decrypted slots of every tile of t, in flat order.
inline std::vector<std::vector<double>> ttfAllSlots(const CTileTensor& t)
{
  std::vector<std::vector<double>> res;
  int n = 1;
  for (int e : t.getTilesExtents())
    n *= e;
  for (int i = 0; i < n; ++i)
    res.push_back(algTileSlots(t, i));
  return res;
}

/// A snapshot of a tensor (shape, chain index and every slot) to check that a refused or failed
/// call left it as it was.
struct TTSnapshot
{
  explicit TTSnapshot(const CTileTensor& t) : shape(t.getShape()), chainIndex(t.getChainIndex()), slots(ttfAllSlots(t))
  {}
  void expectSame(const CTileTensor& t) const
  {
    EXPECT_EQ(t.getShape(), shape);
    EXPECT_EQ(t.getChainIndex(), chainIndex);
    EXPECT_EQ(ttfAllSlots(t), slots);
  }
  TTShape shape;
  int chainIndex;
  std::vector<std::vector<double>> slots;
};

/// Returns the count of an operation on a tracking (mockup or empty) context.
inline int64_t ttfCount(const HeContext& he, RunStats::OperationType op)
{
  return dynamic_cast<const TrackingContext&>(he).getRunStats()->getOperationCount(op);
}

} // namespace orvane::test
