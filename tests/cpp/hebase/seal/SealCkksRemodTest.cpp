// Modulus raising of SEAL ciphertexts on a context with a sparse secret.

#include "BootstrappableSealCkksContext.h"
#include "ckks/Context.h"
#include "ckks/Decryptor.h"
#include "ckks/LevelData.h"
#include "ckks/Plaintext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace orvane {
namespace {

using test_support::BootstrappableSealCkksContext;

// Decryption of a SEAL ciphertext tile in coefficient form, block by block.
std::vector<uint64_t> remodTestCoefficients(const SealCkksContext& he, const CTile& c)
{
  // The reference cast throws std::bad_cast if the tile is not backed by a SEAL ciphertext, so a
  // wrong context fails here and not further on.
  const auto& cipher = dynamic_cast<const SealCkksCiphertext&>(c.getImpl()).getCiphertext();
  ckks::Plaintext plain;
  he.getDecryptor().decrypt(cipher, plain);
  const ckks::LevelData& level = he.getSealContext().level(plain.levelId());
  const std::size_t n = level.polyModulusDegree();
  // Works on a copy of the decrypted words. The decryption is in NTT form, with n words per prime,
  // so each block is transformed back with its own prime and coefficient j modulo prime i ends up
  // at i * n + j.
  std::vector<uint64_t> out(plain.data(), plain.data() + plain.coeffCount());
  for (std::size_t i = 0; i < level.primeCount(); ++i)
    level.inverseNtt(out.data() + i * n, i);
  return out;
}

TEST(SealCkksRemodTest, DecryptionGainsSmallMultiplesOfTheFirstPrime)
{
  BootstrappableSealCkksContext he;
  he.init(HeConfigRequirement::insecure(1024, 20, 40, 5));
  const int top = he.getTopChainIndex();
  Encoder enc(he);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> values(1024);
  for (double& v : values)
    v = dist(rng);
  CTile c(he);
  // Encrypted at the bottom, where only the first prime p0 remains, so the coefficients in before
  // are residues modulo p0 alone.
  enc.encodeEncrypt(c, values, 0);
  ASSERT_EQ(c.getChainIndex(), 0);
  const double scale = c.getScale();
  const std::vector<uint64_t> before = remodTestCoefficients(he, c);

  // Raises a copy, so that c stays at chain index 0 for the refusals at the end.
  CTile raised(c);
  raised.getImpl().remod(top);
  EXPECT_EQ(raised.getChainIndex(), top);
  EXPECT_EQ(raised.getScale(), scale);
  const std::vector<uint64_t> after = remodTestCoefficients(he, raised);
  ASSERT_EQ(after.size(), static_cast<std::size_t>(top + 1) * 2048);
  ASSERT_EQ(before.size(), 2048u);

  // CRT over the raised primes: the value of each coefficient is m + p0·I exactly.
  const std::vector<uint64_t> primes = *he.getModulusChain();
  const uint64_t p0 = primes[0];
  const std::size_t n = 2048;
  int64_t worst = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // Centres the residue: a value above p0/2 stands for a negative coefficient, so p0 - 3 becomes
    // -3.
    const int64_t m = before[j] > p0 / 2 ? static_cast<int64_t>(before[j]) - static_cast<int64_t>(p0)
                                         : static_cast<int64_t>(before[j]);
    // Modulo p0 the added multiple of p0 vanishes, so the first block must be unchanged.
    ASSERT_EQ(after[j], before[j]);
    // I from prime 1 by trying the small range; it must then fit every other prime.
    int64_t found = INT64_MIN;
    for (int64_t i = -40; i <= 40 && found == INT64_MIN; ++i) {
      const __int128 v = static_cast<__int128>(m) + static_cast<__int128>(p0) * i;
      // Computed in 128 bits so that the multiple of p0 cannot overflow, then reduced to a
      // non-negative residue for the comparison.
      const __int128 q = primes[1];
      if (static_cast<uint64_t>(((v % q) + q) % q) == after[n + j])
        found = i;
    }
    ASSERT_NE(found, INT64_MIN) << "coefficient " << j << " is not m + p0 I with a small I";
    for (int p = 2; p <= top; ++p) {
      const __int128 v = static_cast<__int128>(m) + static_cast<__int128>(p0) * found;
      const __int128 q = primes[p];
      ASSERT_EQ(after[p * n + j], static_cast<uint64_t>(((v % q) + q) % q));
    }
    worst = std::max<int64_t>(worst, std::abs(found));
  }
  // For a secret with h coefficients of ±1, decryption adds h + 1 centred terms of at most p0/2
  // each. Taking away m, again at most p0/2, leaves |p0 I| <= p0 (h/2 + 1).
  EXPECT_LE(worst, BootstrappableSealCkksContext::defaultSecretWeight / 2 + 1);
  // At least one coefficient must have gained a multiple; otherwise the test would pass without
  // exercising the raise.
  EXPECT_GT(worst, 0);

  // Refusals leave the ciphertext as it was.
  EXPECT_THROW(raised.getImpl().remod(top), std::invalid_argument);
  EXPECT_EQ(raised.getChainIndex(), top);
  CTile low(c);
  EXPECT_THROW(low.getImpl().remod(top + 1), std::invalid_argument);
  EXPECT_THROW(low.getImpl().remod(-1), std::invalid_argument);
  EXPECT_EQ(low.getChainIndex(), 0);
}

TEST(SealCkksRemodTest, SparseSecretOnlyThroughTheTestContext)
{
  BootstrappableSealCkksContext he(8);
  EXPECT_TRUE(he.getTraits().getSupportsCKKSBootstrapping());
  SealCkksContext plain;
  EXPECT_FALSE(plain.getTraits().getSupportsCKKSBootstrapping());
  // Bootstrappable requirements stay infeasible for every context of the type.
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 20, 40, 5);
  req.bootstrappable = true;
  EXPECT_FALSE(he.isConfigRequirementFeasible(req));
  // The clone must keep the derived type, or the copy would lose what this context adds.
  EXPECT_NE(std::dynamic_pointer_cast<BootstrappableSealCkksContext>(he.clone()), nullptr);
}

} // namespace
} // namespace orvane
