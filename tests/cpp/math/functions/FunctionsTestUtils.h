#pragma once

#include "BootstrappingRequirement.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns an insecure requirement of the given slots and depth.
inline HeConfigRequirement fnReq(int slots, int depth) { return HeConfigRequirement::insecure(slots, depth, 40, 10); }

/// Returns a bootstrappable requirement: bootstrapping from minCi lands at targetCi.
inline HeConfigRequirement fnBootstrapReq(int slots, int depth, int targetCi, int minCi, bool automatic)
{
  HeConfigRequirement req = test_support::withBootstrapping(fnReq(slots, depth), targetCi, minCi);
  req.automaticBootstrapping = automatic;
  return req;
}

/// Returns an initialised mockup context.
inline std::shared_ptr<MockupContext> fnMockup(const HeConfigRequirement& req)
{
  return std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
}

/// Returns an initialised empty context.
inline std::shared_ptr<EmptyContext> fnEmpty(const HeConfigRequirement& req)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  return he;
}

/// Returns a small insecure "SEAL_CKKS" context (16 slots) of the given depth.
inline std::shared_ptr<HeContext> fnSeal(int depth)
{
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, depth, 40, 20));
}

/// Returns a tile encrypting vals at chainIndex (-1: the top).
inline CTile fnEncrypt(const HeContext& he, const std::vector<double>& vals, int chainIndex = -1)
{
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, vals, chainIndex);
  return c;
}

/// Returns the decrypted real parts of the slots.
inline std::vector<double> fnDecrypt(const CTile& c) { return Encoder(c.getHeContext()).decryptDecodeDouble(c); }

/// Returns the decrypted slots.
inline std::vector<std::complex<double>> fnDecryptComplex(const CTile& c)
{
  return Encoder(c.getHeContext()).decryptDecodeComplex(c);
}

/// Returns p(x) by nested (Horner) evaluation in long double.
inline long double nestedEval(const std::vector<double>& coefs, long double x)
{
  long double acc = 0;
  for (auto it = coefs.rbegin(); it != coefs.rend(); ++it)
    acc = acc * x + *it;
  return acc;
}

/// Returns sum |c_i| |x|^i, the scale against which an evaluation error is measured.
inline long double evalScale(const std::vector<double>& coefs, long double x)
{
  long double acc = 0;
  for (auto it = coefs.rbegin(); it != coefs.rend(); ++it)
    acc = acc * std::fabs(x) + std::fabs(static_cast<long double>(*it));
  return acc;
}

/// Returns the largest error of got against p(xs), relative to the largest evalScale;
/// infinity when a value is not finite.
inline double relativeError(const std::vector<double>& coefs, const std::vector<double>& xs,
                            const std::vector<double>& got)
{
  long double err = 0;
  long double scale = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const long double diff = std::fabs(nestedEval(coefs, xs[i]) - static_cast<long double>(got.at(i)));
    if (!std::isfinite(diff))
      return INFINITY;
    err = std::max(err, diff);
    scale = std::max(scale, evalScale(coefs, xs[i]));
  }
  return static_cast<double>(err / std::max(scale, 1e-300L));
}

/// Returns n values spread over [lo, hi].
inline std::vector<double> fnInputs(int n, double lo = -1, double hi = 1)
{
  std::vector<double> xs(n);
  for (int i = 0; i < n; ++i)
    xs[i] = lo + (hi - lo) * i / std::max(1, n - 1);
  return xs;
}

/// Returns a random polynomial of the degree, coefficients uniform in [-1, 1], the leading
/// one of magnitude at least 0.1.
inline std::vector<double> randomPoly(int degree, std::mt19937& rng)
{
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> coefs(degree + 1);
  for (double& c : coefs)
    c = dist(rng);
  if (std::abs(coefs.back()) < 0.1)
    coefs.back() = coefs.back() < 0 ? -0.5 : 0.5;
  return coefs;
}

/// Returns the largest |got[i] - ref(xs[i])| over the inputs, divided by |ref(xs[i])| when
/// relative; infinity when a value is not finite.
template <class F>
double fnMaxError(const std::vector<double>& xs, const std::vector<double>& got, F ref, bool relative = false)
{
  double err = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double want = ref(xs[i]);
    double e = std::abs(got.at(i) - want);
    if (relative)
      e /= std::abs(want);
    if (!std::isfinite(e))
      return INFINITY;
    err = std::max(err, e);
  }
  return err;
}

/// Returns m values spread over [lo, hi] and their negatives (2 m values).
inline std::vector<double> fnSymmetricInputs(int m, double lo, double hi)
{
  std::vector<double> xs = fnInputs(m, lo, hi);
  for (int i = 0; i < m; ++i)
    xs.push_back(-xs[i]);
  return xs;
}

/// Expects an assert_error whose text names the condition.
template <class F>
void expectAssertFailure(F&& f, const std::string& condition)
{
  const std::string msg = errorOf<assert_error>(f);
  EXPECT_NE(msg.find("Assertion failed: " + condition), std::string::npos) << msg;
}

/// Returns the count of an operation on an empty context.
inline int64_t fnCount(const EmptyContext& he, RunStats::OperationType op)
{
  return he.getRunStats()->getOperationCount(op);
}

} // namespace orvane::test
