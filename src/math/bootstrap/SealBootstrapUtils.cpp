/*
 * Supplies the basic pieces of the bootstrapping material: level costs, roots of unity, constant
 * plaintexts, the scale for plaintext factors, and the names used for cached files. The member
 * zeta reads the table that setRootsOfUnity fills, so that call must come first, after M and N are
 * set. The encoding helpers each build their own Encoder and share no scale setting.
 */
#include "math/bootstrap/SealBootstrapUtils.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/Printable.h"
#include "math/bootstrap/Chebyshev.h"
#include "math/bootstrap/FFTUtils.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace orvane {

int SealBootstrapUtils::computeR(int /*param*/) { return 72; }

int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config, int /*param*/)
{
  return 14 + (config.slot2coefViaFFT ? 1 : 0) + (config.coef2slotViaFFT ? 1 : 0);
}

int SealBootstrapUtils::getDefaultExpectedBSCost() { return 16; }

SealBootstrapUtils::~SealBootstrapUtils() = default;

std::complex<double> SealBootstrapUtils::zeta(int a, int b) const { return zeta(rootsOfUnity, a, b); }

std::complex<double> SealBootstrapUtils::zeta(const std::vector<std::complex<double>>& roots, int a, int b)
{
  // 64-bit products: b * (5^a mod M) exceeds 2^31 from 2^15 slots on.
  const int64_t m = static_cast<int64_t>(roots.size());
  const int64_t p = a <= 0 ? 1 : powMod(5, a, static_cast<int>(m));
  int64_t idx = (static_cast<int64_t>(b) * p) % m;
  // The C++ remainder keeps the sign of b. With 16 roots, a = 1 and b = -1, the index -5 becomes
  // 11, the conjugate of entry 5.
  if (idx < 0)
    idx += m;
  return roots[static_cast<std::size_t>(idx)];
}

int SealBootstrapUtils::powMod(int a, int b, int m)
{
  if (m == 0)
    throw std::invalid_argument("Modulus 0");
  int64_t base = a % m;
  // Tested before the exponent, so a multiple of m gives 0 even for b = 0.
  if (base == 0)
    return 0;
  if (b <= 0)
    return 1;
  const int64_t mod = m;
  int64_t result = 1;
  int64_t e = b;
  // Both factors stay below m, hence below 2^31, so the products fit in 64 bits. For 5^3 mod 16,
  // result goes 1, 5, 13 while base goes 5, 9, 1.
  while (e > 0) {
    if (e & 1)
      result = (result * base) % mod;
    base = (base * base) % mod;
    e >>= 1;
  }
  return static_cast<int>(result);
}

PTile SealBootstrapUtils::encode(int value, int chainIndex, double encodeScale) const
{
  // A local encoder keeps the changed default scale from leaking into other calls, including
  // concurrent ones.
  Encoder enc(he);
  enc.setDefaultScale(encodeScale);
  PTile p(he);
  enc.encode(p, value, chainIndex);
  return p;
}

PTile SealBootstrapUtils::encode(double value, int chainIndex, double encodeScale) const
{
  Encoder enc(he);
  enc.setDefaultScale(encodeScale);
  PTile p(he);
  enc.encode(p, value, chainIndex);
  return p;
}

PTile SealBootstrapUtils::getScale1Encoding(const std::complex<double>& value, int chainIndex) const
{
  Encoder enc(he);
  enc.setDefaultScale(1.0);
  PTile p(he);
  enc.encode(p, std::vector<std::complex<double>>(static_cast<std::size_t>(n), value), chainIndex);
  return p;
}

double SealBootstrapUtils::getRequiredScaleOfMultipliedPTile(double s, int k) const
{
  if (he.getTraits().getIsMockup())
    return he.getDefaultScale();
  const auto chain = he.getModulusChain();
  // The formula reads primes k - 1 and k and the accurate scale of k - 2, so k must be at least 2
  // and inside the chain.
  if (k < 2 || static_cast<std::size_t>(k) >= chain->size())
    throw std::out_of_range("Chain index " + std::to_string(k) + " outside [2, " + std::to_string(chain->size()) + ")");
  // Two rescales divide the product scale by these two primes, which cancels them and s and leaves
  // the accurate scale. The casts come first because the integer product of two primes could
  // overflow 64 bits.
  return he.getAccurateScale(k - 2) / s * static_cast<double>((*chain)[k - 1]) * static_cast<double>((*chain)[k]);
}

void SealBootstrapUtils::setRootsOfUnity()
{
  std::cout.precision(16);
  rootsOfUnity = computeRootsOfUnity(M);
  inverseRingDegree = {1.0 / N, 0};
}

std::vector<std::complex<double>> SealBootstrapUtils::computeRootsOfUnity(int m)
{
  std::vector<std::complex<double>> roots(static_cast<std::size_t>(m));
  const double twoPi = 2 * std::numbers::pi;
  for (int k = 0; k < m; ++k) {
    // Each angle is computed from k directly, so rounding errors do not accumulate along the
    // table.
    const double theta = k * twoPi / m;
    roots[static_cast<std::size_t>(k)] = {std::cos(theta), std::sin(theta)};
  }
  return roots;
}

void SealBootstrapUtils::printSignature(std::ostream& os) const
{
  const std::string line(53, '=');
  std::cout << line << std::endl;
  he.debugPrint("", VERBOSITY_REGULAR, os);
  os << "BS config: " << std::endl;
  std::cout << "R=" << R << std::endl;
  std::cout << "nT=" << config.nT << std::endl;
  std::cout << line << std::endl;
}

std::string SealBootstrapUtils::sanitizeSignature(const std::string& signature)
{
  std::string out = signature;
  for (char& ch : out) {
    const bool safe = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '_' || ch == '-';
    if (!safe)
      ch = '_';
  }
  // "." and ".." (and nothing at all) would name the output directory or its parent.
  if (out.find_first_not_of('.') == std::string::npos)
    out = std::string(out.size() + 1, '_');
  // The extra character also covers the empty string: "" becomes "_" and ".." becomes "___", while
  // "a/b" becomes "a_b".
  return out;
}

std::string SealBootstrapUtils::getMaterialDir() const
{
  return getOutputDir() + "/" + sanitizeSignature(he.getSignature());
}

// The factor must be positive and finite, since the logarithm has to fit an integer: 0.5 gives 693
// and 2 gives -693.
long long SealBootstrapUtils::getFactorTag(double factor) { return static_cast<long long>(-1000.0 * std::log(factor)); }

} // namespace orvane
