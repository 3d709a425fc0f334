#pragma once

#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

/// Largest error accepted after a few operations on the 40-bit-scale test contexts: fresh
/// encryption noise alone reaches about 1e-7 at degree 1024, while a wrong scale, rotation
/// or key shows errors of order 1e-3 and above.
constexpr double TOL = 1e-6;

/// Returns an insecure requirement of 512 slots (degree 1024), f = 40, i = 20.
inline HeConfigRequirement smallReq(int depth, RotationSetType rotate = NO_ROTATIONS,
                                    ConjugationSupport conjugate = ConjugationSupport::FALSE)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, depth, 40, 20);
  req.publicFunctions.rotate = rotate;
  req.publicFunctions.conjugate = conjugate;
  return req;
}

/// Returns an initialised context made through the registry.
inline std::shared_ptr<SealCkksContext> makeSeal(const HeConfigRequirement& req)
{
  return std::dynamic_pointer_cast<SealCkksContext>(HeContext::create("SEAL_CKKS", req));
}

/// Returns an initialised context with the given accurate-scaling choice.
inline std::shared_ptr<SealCkksContext> makeSeal(const HeConfigRequirement& req, bool accurate)
{
  auto he = std::make_shared<SealCkksContext>();
  he->setUseAccurateScaling(accurate);
  he->init(req);
  return he;
}

/// The shared depth-3 context (accurate scaling, all keys), built once.
inline const SealCkksContext& sharedContext()
{
  static const std::shared_ptr<SealCkksContext> he =
      makeSeal(smallReq(3, DEFAULT_ROTATIONS, ConjugationSupport::DEFAULT));
  return *he;
}

/// The shared depth-3 context without accurate scaling (all keys), built once.
inline const SealCkksContext& sharedContextNoAccurate()
{
  static const std::shared_ptr<SealCkksContext> he =
      makeSeal(smallReq(3, DEFAULT_ROTATIONS, ConjugationSupport::DEFAULT), false);
  return *he;
}

/// Values 0.5 sin(i) + 0.25 for i = 0 ... n - 1.
inline std::vector<double> testValues(int n)
{
  std::vector<double> vals(n);
  for (int i = 0; i < n; ++i)
    vals[i] = 0.5 * std::sin(i) + 0.25;
  return vals;
}

/// Encrypts vals at the chain index into a new ciphertext of the context.
inline std::shared_ptr<SealCkksCiphertext> encryptAt(const SealCkksContext& he, const std::vector<double>& vals,
                                                     int chainIndex)
{
  auto c = std::make_shared<SealCkksCiphertext>(he);
  he.getEncoder()->encodeEncrypt(*c, vals, chainIndex);
  return c;
}

/// Returns the largest absolute difference between the decrypted ciphertext and expected.
inline double maxError(const AbstractCiphertext& c, const std::vector<double>& expected)
{
  const std::vector<double> got = c.getHeContext().getEncoder()->decryptDecodeDouble(c);
  double err = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    err = std::max(err, std::abs(got.at(i) - expected[i]));
  return err;
}

/// What errorOf returns when the call throws nothing.
inline const std::string NO_EXCEPTION = "<no exception>";

/// Returns true when text contains part.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace orvane::test
