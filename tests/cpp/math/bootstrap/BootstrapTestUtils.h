#pragma once

#include "common/ScopedOutputDir.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane::test {

/// A number of 40 bits used as the mockup's first modulus.
inline constexpr uint64_t bsFirstPrime = 1099511627791ULL;

/// Returns n values uniform in [-1, 1] (imaginary parts too when complex), drawn from seed.
inline std::vector<std::complex<double>> bsUniformValues(int n, bool complex, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<std::complex<double>> v(static_cast<std::size_t>(n));
  for (auto& x : v)
    x = {dist(rng), complex ? dist(rng) : 0.0};
  return v;
}

/// BootstrapTest gives every test its own output directory.
class BootstrapTest : public ::testing::Test
{
protected:
  ScopedOutputDir outputDir;
};

/// Returns an initialised mockup context of n slots and depth, default scale 2^40, whose modulus
/// chain holds firstPrime at every chain index (no chain when firstPrime is 0).
inline std::shared_ptr<MockupContext> bsMockup(int n, int depth, uint64_t firstPrime = bsFirstPrime)
{
  auto he = std::dynamic_pointer_cast<MockupContext>(
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(n, depth, 40, 10)));
  he->setDefaultScale(std::ldexp(1.0, 40));
  if (firstPrime != 0)
    he->setModulusChain(std::vector<uint64_t>(static_cast<std::size_t>(depth) + 1, firstPrime));
  return he;
}

/// Returns a configuration with the two FFT switches, folding, the file switches and complex
/// data given (target chain index left to the default).
inline BootstrapConfig bsConfig(bool c2sFft, bool s2cFft, bool fold = true, bool files = true, bool complex = false)
{
  BootstrapConfig c;
  c.coef2slotViaFFT = c2sFft;
  c.slot2coefViaFFT = s2cFft;
  c.foldFactorsIntoMatrices = fold;
  c.storeEncMatrices = files;
  c.loadEncMatrices = files;
  c.supportComplexData = complex;
  return c;
}

/// Returns a tile encrypting vals at chainIndex.
inline CTile bsEncrypt(const HeContext& he, const std::vector<std::complex<double>>& vals, int chainIndex)
{
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, vals, chainIndex);
  return c;
}

/// Returns the decrypted slots.
inline std::vector<std::complex<double>> bsDecrypt(const CTile& c)
{
  return Encoder(c.getHeContext()).decryptDecodeComplex(c);
}

/// Returns the largest absolute difference of two complex vectors.
inline double bsMaxDiff(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b)
{
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

/// Returns deterministic values in [-1, 1] (imaginary parts 0 unless complex).
inline std::vector<std::complex<double>> bsValues(int n, bool complex = false, int seed = 1)
{
  std::vector<std::complex<double>> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double re = std::sin(0.7 * (i + 1) * seed + 0.3);
    const double im = complex ? std::cos(1.3 * (i + 2) * seed) : 0.0;
    v[static_cast<std::size_t>(i)] = {re, im};
  }
  return v;
}

/// Applies the layer definition in the clear: out[j] = sum_r c_r[j] x[(j + r) mod n].
template <class Layer>
std::vector<std::complex<double>> bsApplyLayer(const Layer& layer, const std::vector<std::complex<double>>& x)
{
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<double>> out(x.size());
  for (const auto& [r, c] : layer.getCoefficients())
    for (int j = 0; j < n; ++j)
      out[static_cast<std::size_t>(j)] += c[static_cast<std::size_t>(j)] * x[static_cast<std::size_t>((j + r) % n)];
  return out;
}

} // namespace orvane::test
