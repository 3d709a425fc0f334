#pragma once

// Fixtures of the linear-algebra tests (matrix evaluator, determinants, linear equations,
// linear regression): contexts holding every rotation key, encryption helpers, plain references
// and the condition text of an assertion.

#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns an insecure requirement whose rotation keys are every amount 1 .. slots - 1, so that
/// each rotation counts once.
inline HeConfigRequirement linAlgReq(int slots, int depth)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps.resize(slots - 1);
  std::iota(req.publicFunctions.rotationSteps.begin(), req.publicFunctions.rotationSteps.end(), 1);
  return req;
}

/// Returns a mockup context (exact values) with every rotation key.
inline std::shared_ptr<MockupContext> linAlgMockup(int slots, int depth)
{
  return std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", linAlgReq(slots, depth)));
}

/// Returns an empty context (counts only) with every rotation key.
inline std::shared_ptr<EmptyContext> linAlgEmpty(int slots, int depth)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(linAlgReq(slots, depth));
  return he;
}

/// Returns a small insecure "SEAL_CKKS" context.
inline std::shared_ptr<HeContext> linAlgSeal(int slots, int depth)
{
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
}

/// Returns values encrypted by a shape of the given tile sizes (completed from the values).
inline CTileTensor linAlgEncrypt(const HeContext& he, const std::vector<int>& tileSizes, const DoubleTensor& values,
                                 int chainIndex = -1)
{
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, TTShape(tileSizes), values, chainIndex);
  return res;
}

/// Returns the decrypted values of a tile tensor.
inline DoubleTensor linAlgDecrypt(const CTileTensor& c) { return TTEncoder(c.getHeContext()).decryptDecodeDouble(c); }

/// Returns a tensor of the given sizes from values in row-major order.
inline DoubleTensor linAlgTensor(const std::vector<int>& sizes, const std::vector<double>& rowMajor)
{
  DoubleTensor t(sizes);
  t.init(rowMajor, false);
  return t;
}

/// Returns the largest absolute difference of two tensors of one shape (infinity otherwise).
inline double linAlgMaxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    return INFINITY;
  double worst = 0;
  for (int i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::fabs(a.at(i) - b.at(i)));
  return worst;
}

/// Returns the condition of the assert_error f throws (the text after "Assertion failed: "),
/// or what errorOf returns when f throws no assert_error.
template <class F>
std::string linAlgAssertCondition(F&& f)
{
  const std::string msg = errorOf<assert_error>(f);
  const std::string marker = "Assertion failed: ";
  const size_t at = msg.find(marker);
  return at == std::string::npos ? msg : msg.substr(at + marker.size());
}

/// Returns the message of the std::invalid_argument that f throws, swallowing the shape report
/// written to standard error.
template <class F>
std::string linAlgShapeError(F&& f)
{
  testing::internal::CaptureStderr();
  const std::string msg = errorOf<std::invalid_argument>(f);
  testing::internal::GetCapturedStderr();
  return msg;
}

/// Returns the count of an operation in the context's statistics.
inline int64_t linAlgCount(const TrackingContext& he, RunStats::OperationType op)
{
  return he.getRunStats()->getOperationCount(op);
}

} // namespace orvane::test
