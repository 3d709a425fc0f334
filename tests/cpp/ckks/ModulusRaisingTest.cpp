// Modulus raising of a chain-index-0 ciphertext and the sparse secret it relies on.

#include "EngineTestHelpers.h"
#include "ckks/ModArith.h"
#include "ckks/Sampling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

namespace orvane::ckks::test {
namespace {

// A context of degree 2048 (4 data primes) whose secret has exactly `weight` non-zero entries.
struct RaiseFixture
{
  static constexpr std::size_t degree = 2048;
  static constexpr std::size_t weight = 64;
  std::shared_ptr<const Context> context =
      Context::create(makeParameters(degree, {50, 40, 40, 40, 50}), SecLevel::NONE);
  // Members are initialised in declaration order, so context must stay above keygen and evaluator,
  // which are built from it. The weight passed here fixes the secret's non-zero count and with it
  // the bound checked on I.
  KeyGenerator keygen{context, PrngSeed{1, 2, 3, 4, 5, 6, 7, 8}, weight};
  PublicKey publicKey;
  Evaluator evaluator{context};
  CkksEncoder encoder{degree};

  RaiseFixture() { keygen.createPublicKey(publicKey); }

  // Decryption of ct in coefficient form, prime block by prime block.
  std::vector<std::uint64_t> decryptCoefficients(const Ciphertext& ct) const
  {
    Plaintext plain;
    Decryptor(context, keygen.secretKey()).decrypt(ct, plain);
    const LevelData& level = context->level(plain.levelId());
    std::vector<std::uint64_t> out(plain.data(), plain.data() + plain.coeffCount());
    // The decrypted plaintext is in NTT form. Block i starts at i * degree and has to be inverted
    // with prime i's own tables.
    for (std::size_t i = 0; i < level.primeCount(); ++i)
      level.inverseNtt(out.data() + i * degree, i);
    return out;
  }
};

// Centred representative of x mod q.
int64_t raiseTestCentred(std::uint64_t x, std::uint64_t q)
{
  // With q = 17, 8 stays 8 and 9 becomes -8. Both casts need values below 2^63.
  return x > q / 2 ? static_cast<int64_t>(x) - static_cast<int64_t>(q) : static_cast<int64_t>(x);
}

TEST(SparseSecretTest, ExactWeightAndDeterministicFromSeed)
{
  const PrngSeed seed{9, 8, 7, 6, 5, 4, 3, 2};
  // 1 and 2048 are the ends of the accepted range: a single non-zero entry, and no zero entry at
  // all.
  for (const std::size_t h : {std::size_t{1}, std::size_t{64}, std::size_t{2048}}) {
    const std::vector<int8_t> s = sampleSparseTernaryFromSeed(seed, 2048, h);
    std::size_t nonZero = 0;
    for (const int8_t v : s) {
      ASSERT_TRUE(v == -1 || v == 0 || v == 1);
      nonZero += v != 0;
    }
    EXPECT_EQ(nonZero, h);
    EXPECT_EQ(s, sampleSparseTernaryFromSeed(seed, 2048, h));
  }
  EXPECT_NE(sampleSparseTernaryFromSeed(seed, 2048, 64), sampleSparseTernaryFromSeed(PrngSeed{1}, 2048, 64));
  // Weights just outside 1..degree must be refused: 0 here, then 17 for degree 16.
  EXPECT_THROW(sampleSparseTernaryFromSeed(seed, 16, 0), std::invalid_argument);
  EXPECT_THROW(sampleSparseTernaryFromSeed(seed, 16, 17), std::invalid_argument);
}

TEST(ModulusRaisingTest, AddsSmallMultiplesOfTheFirstPrime)
{
  RaiseFixture f;
  const Encryptor encryptor(f.context, f.publicKey);
  const LevelData& low = f.context->levelAt(0);
  const Slots values = randomSlots(RaiseFixture::degree / 2, 1.0, 5);
  Plaintext plain;
  // Encoded at chain index 0 from the start, because raiseModulus refuses a ciphertext from a
  // higher level.
  plain.resize(low.id(), RaiseFixture::degree, low.primeCount());
  const double scale = std::ldexp(1.0, 40);
  f.encoder.encode(values, low.ring(), scale, std::span<std::uint64_t>(plain.data(), plain.coeffCount()));
  plain.setScale(scale);
  Ciphertext ct;
  encryptor.encrypt(plain, ct);
  const std::vector<std::uint64_t> before = f.decryptCoefficients(ct);
  const std::uint64_t p0 = low.primeValues()[0];

  for (const std::size_t target : {std::size_t{0}, std::size_t{1}, f.context->topChainIndex()}) {
    Ciphertext raised;
    f.evaluator.raiseModulus(ct, target, raised);
    const LevelData& level = f.context->levelAt(target);
    ASSERT_EQ(raised.levelId(), level.id());
    EXPECT_EQ(raised.size(), ct.size());
    EXPECT_EQ(raised.scale(), ct.scale());
    const std::vector<std::uint64_t> after = f.decryptCoefficients(raised);
    // Per coefficient, the raised message is m + p0·I: I read off prime 1 must explain every
    // prime (the CRT reconstruction) and stay within h/2 + 1.
    int64_t worst = 0;
    for (std::size_t j = 0; j < RaiseFixture::degree; ++j) {
      const int64_t m = raiseTestCentred(before[j], p0);
      ASSERT_EQ(after[j], before[j]) << "prime 0 must be unchanged";
      if (level.primeCount() < 2)
        continue;
      const Modulus& q1 = level.primes()[1];
      std::uint64_t invP0 = 0;
      // p0 is reduced first because, at 50 bits, it is larger than the 40-bit q1.
      ASSERT_TRUE(tryInvertUintMod(barrettReduce64(p0, q1), q1, invP0));
      const std::uint64_t mq1 = m < 0 ? q1.value() - barrettReduce64(static_cast<std::uint64_t>(-m), q1)
                                      : barrettReduce64(static_cast<std::uint64_t>(m), q1);
      // I = (after - m) · p0^-1 mod q1, centred. With p0 = 17, q1 = 13, m = 3 and I = -2, the
      // raised value -31 is 8 mod 13; (8 - 3) · 10 = 50 is 11 mod 13, which centres to -2.
      const int64_t i = raiseTestCentred(
          multiplyUintMod(subUintMod(after[RaiseFixture::degree + j], mq1, q1), invP0, q1), q1.value());
      worst = std::max(worst, std::abs(i));
      for (std::size_t p = 2; p < level.primeCount(); ++p) {
        const Modulus& q = level.primes()[p];
        const __int128 expected = static_cast<__int128>(m) + static_cast<__int128>(p0) * i;
        const __int128 qv = q.value();
        // The % operator keeps the dividend's sign, so qv is added before a second reduction: -31
        // % 13 is -5, then 8.
        const std::uint64_t want = static_cast<std::uint64_t>(((expected % qv) + qv) % qv);
        ASSERT_EQ(after[p * RaiseFixture::degree + j], want) << "coefficient " << j << " prime " << p;
      }
    }
    // With c0 and c1 lifted to at most p0/2 in size, c0 + c1·s sums h + 1 such terms, at most
    // 65·p0/2 for h = 64. Taking off m, itself at most p0/2, leaves |I| <= 33.
    EXPECT_LE(worst, static_cast<int64_t>(RaiseFixture::weight / 2 + 1)) << "target " << target;
  }

  // In place gives the same ciphertext.
  Ciphertext inPlace = ct;
  // Works on a copy, since ct is still the source of the out-of-place call below.
  f.evaluator.raiseModulusInPlace(inPlace, f.context->topChainIndex());
  Ciphertext outOfPlace;
  f.evaluator.raiseModulus(ct, f.context->topChainIndex(), outOfPlace);
  EXPECT_TRUE(std::equal(inPlace.data(), inPlace.data() + inPlace.wordCount(), outOfPlace.data()));
}

TEST(ModulusRaisingTest, RefusesInputAboveChainIndexZeroAndTargetsAboveTheTop)
{
  RaiseFixture f;
  const Encryptor encryptor(f.context, f.publicKey);
  const LevelData& top = f.context->firstDataLevel();
  Plaintext plain;
  plain.resize(top.id(), RaiseFixture::degree, top.primeCount());
  std::fill(plain.data(), plain.data() + plain.coeffCount(), 0);
  plain.setScale(1 << 20);
  Ciphertext ct;
  encryptor.encrypt(plain, ct);
  const Ciphertext original = ct;
  // The target is valid here, so the refusal comes from the input's level.
  EXPECT_THROW(f.evaluator.raiseModulusInPlace(ct, f.context->topChainIndex()), std::invalid_argument);
  // At chain index 0 the input is acceptable, which leaves the target as the reason for the next
  // refusal.
  f.evaluator.modSwitchToInPlace(ct, f.context->levelAt(0).id());
  const Ciphertext low = ct;
  EXPECT_THROW(f.evaluator.raiseModulusInPlace(ct, f.context->topChainIndex() + 1), std::invalid_argument);
  // A refused call must leave the ciphertext's words as they were.
  EXPECT_TRUE(std::equal(low.data(), low.data() + low.wordCount(), ct.data()));
}

} // namespace
} // namespace orvane::ckks::test
