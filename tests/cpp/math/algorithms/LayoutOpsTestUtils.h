#pragma once

// Fixtures of the layout-operation tests (concatenation, reorder, reshape, complex packing, split,
// merge, slicing): contexts (exact mockup, counting empty context, small insecure SEAL_CKKS), a
// comparison with a plain reference, and the shape-error report that a refusal writes to standard
// error. Tensors with distinct values, encryption and decryption come from the tile-algebra helpers.

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/algorithms/PermutatorTestUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::test {

/// Checks that actual has expected's shape and values within eps; returns a failure naming what.
inline ::testing::AssertionResult layoutMatches(const DoubleTensor& actual, const DoubleTensor& expected,
                                                double eps = 0)
{
  if (actual.getShape() != expected.getShape())
    return ::testing::AssertionFailure() << "shape " << ::testing::PrintToString(actual.getShape()) << " instead of "
                                         << ::testing::PrintToString(expected.getShape());
  const std::vector<double> a = actual.getFlattened();
  const std::vector<double> e = expected.getFlattened();
  for (size_t i = 0; i < a.size(); ++i)
    if (!(std::abs(a[i] - e[i]) <= eps))
      return ::testing::AssertionFailure()
             << "element " << i << " (storage order) is " << a[i] << " instead of " << e[i];
  return ::testing::AssertionSuccess();
}

/// Returns an insecure SEAL_CKKS context of 16 slots (n = 32) with every rotation key and the
/// conjugation key.
inline std::shared_ptr<HeContext> layoutSeal(int slots = 16, int depth = 3)
{
  HeConfigRequirement req = permReq(slots, depth);
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 20;
  return HeContext::create("SEAL_CKKS", req);
}

/// Returns a shape of tile sizes with the given original sizes.
inline TTShape layoutShape(const std::vector<int>& sizes, const std::vector<int>& tiles)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

/// Runs f, which must throw std::invalid_argument through TTShape::reportError; returns the message
/// and checks that nothing went to standard error (the message says it all).
template <class F>
std::string layoutReported(F&& f)
{
  ::testing::internal::CaptureStderr();
  const std::string msg = errorOf<std::invalid_argument>(f);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, "") << "printed for: " << msg;
  return msg;
}

/// Runs f and returns the message of whatever std::exception it throws (standard error captured
/// and dropped), or "<no exception>".
template <class F>
std::string layoutAnyError(F&& f)
{
  ::testing::internal::CaptureStderr();
  const std::string msg = errorOf<std::exception>(f);
  ::testing::internal::GetCapturedStderr();
  return msg;
}

/// Returns the tensor of the sizes whose element at position q is x's element at source(q) (both
/// full coordinate vectors): a plain gather, the reference of the layout operations.
template <class F>
DoubleTensor layoutGather(const DoubleTensor& x, const std::vector<int>& sizes, F&& source)
{
  DoubleTensor res(sizes);
  std::vector<double> vals(res.size());
  const std::vector<double> in = x.getFlattened();
  const std::vector<int> inSizes = x.getShape();
  TensorIterator it(sizes, true);
  do {
    const std::vector<int> p = source(it.getIndices());
    int flat = 0;
    int stride = 1;
    for (size_t i = 0; i < inSizes.size(); ++i) {
      flat += p.at(i) * stride;
      stride *= inSizes[i];
    }
    vals[it.getPos()] = in.at(flat);
  } while (it.next());
  res.init(vals);
  return res;
}

/// Returns how many times sections of that name were entered, wherever they lie in the tree.
inline int64_t layoutSectionCount(const std::string& name, const OrvaneTimer::SectionInfo& from = OrvaneTimer::top)
{
  int64_t res = from.name == name ? from.count.load() : 0;
  std::lock_guard<std::mutex> lock(from.mutex);
  for (const auto& [childName, child] : from.children)
    res += layoutSectionCount(name, *child);
  return res;
}

} // namespace orvane::test
