/*
 * Checks the conversions between large integers and their residues modulo a set of primes with
 * product Q. Numbers are vectors of 64-bit words, least significant first, with as many words as
 * there are primes. A typical test builds a value, splits it with decompose, joins it again with
 * one of the compose calls and compares; the centred calls return values above Q/2 as negative
 * numbers, in two's complement or as doubles. The random generators have fixed seeds, so a failing
 * trial can be repeated.
 */
#include "ckks/CoeffModulus.h"
#include "ckks/ModArith.h"
#include "ckks/RnsBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace orvane::ckks;

namespace {

using Words = std::vector<std::uint64_t>;

// Twenty primes of 50 to 60 bits: Q has about 1100 bits, 20 words.
std::vector<Modulus> twentyPrimes()
{
  // i % 11 gives 50 to 60 bits and then 50 to 58 again, 1091 bits in total. Sizes therefore occur
  // twice, and the primes must still be distinct.
  std::vector<int> bits;
  for (int i = 0; i < 20; ++i) {
    bits.push_back(50 + i % 11);
  }
  return CoeffModulus::create(4096, bits);
}

// A random value below Q: random words up to Q's top non-zero word, which is drawn below Q's.
Words randomBelow(const RnsBase& base, std::mt19937_64& rng)
{
  const std::size_t k = base.size();
  std::size_t top = k - 1;
  // Primes shorter than 64 bits leave upper words of the product zero: 1091 bits need only 18 of
  // the 20 words. Skipping them also keeps the % below from dividing by zero.
  while (base.product()[top] == 0) {
    --top;
  }
  Words v(k, 0);
  for (std::size_t w = 0; w < top; ++w) {
    v[w] = rng();
  }
  // A top word strictly below Q's makes the value smaller than Q whatever the lower words are.
  v[top] = rng() % base.product()[top];
  return v;
}

Words negate(Words v)
{
  // Inverts and adds one. The carry moves on only while a word comes out as zero: {0, 1} becomes
  // {0, ~0}, which is -2^64.
  std::uint64_t carry = 1;
  for (auto& w : v) {
    w = ~w + carry;
    carry = (carry && w == 0) ? 1 : 0;
  }
  return v;
}

TEST(RnsBaseCrt, RoundTripsOverTwentyPrimes)
{
  const RnsBase base(twentyPrimes());
  ASSERT_EQ(base.size(), 20u);
  EXPECT_GT(base.productBitCount(), 1000);
  std::mt19937_64 rng(11);
  Words residues(base.size());
  Words back(base.size());
  for (int trial = 0; trial < 200; ++trial) {
    const Words value = randomBelow(base, rng);
    base.decompose(value, residues);
    for (std::size_t i = 0; i < base.size(); ++i) {
      // Horner over the words, independently of the base's own reduction.
      Uint128 r = 0;
      for (std::size_t w = base.size(); w-- > 0;) {
        // r stays below a modulus of at most 60 bits, so r << 64 fits in 128 bits.
        r = ((r << 64) | value[w]) % base.modulus(i).value();
      }
      ASSERT_EQ(residues[i], static_cast<std::uint64_t>(r));
    }
    base.compose(residues, back);
    ASSERT_EQ(back, value);
  }
}

TEST(RnsBaseCrt, ComposesCentredValuesInTwosComplement)
{
  const RnsBase base(twentyPrimes());
  const std::size_t k = base.size();
  std::mt19937_64 rng(12);
  Words residues(k);
  Words centred(k);
  for (int trial = 0; trial < 100; ++trial) {
    // A magnitude of 1 to 1000 bits, either sign.
    Words magnitude(k, 0);
    // At most 1000 bits keep the magnitude well below Q/2, so centring cannot change its sign.
    const int bits = 1 + static_cast<int>(rng() % 1000);
    for (int w = 0; w * 64 < bits; ++w) {
      magnitude[w] = rng();
    }
    if (bits % 64 != 0) {
      // With bits = 70, two words are drawn and the second is cut to its low 6 bits.
      magnitude[bits / 64] &= (1ULL << (bits % 64)) - 1;
    }
    const bool negative = (trial & 1) != 0;
    const Words value = negative ? negate(magnitude) : magnitude;
    // Residues of the signed value: those of the magnitude, negated when negative.
    base.decompose(magnitude, residues);
    if (negative) {
      for (std::size_t i = 0; i < k; ++i) {
        residues[i] = negateUintMod(residues[i], base.modulus(i));
      }
    }
    base.composeCentred(residues, centred);
    ASSERT_EQ(centred, value);
    const double expected = (negative ? -1.0 : 1.0) * RnsBase::wordsToDouble(magnitude, false);
    EXPECT_DOUBLE_EQ(RnsBase::wordsToDouble(centred, true), expected);

    // The mixed-radix path gives the same double for a one-coefficient polynomial.
    Words poly = residues;
    double fast = 0.0;
    base.composeCentredToDouble(poly, std::span<double>(&fast, 1), 0.5);
    // The 0.5 passed above scales the result. The margin is relative, so a value of zero must
    // match exactly.
    EXPECT_NEAR(fast, 0.5 * expected, std::fabs(expected) * 1e-13);
  }
}

TEST(RnsBaseCrt, CentresAtHalfTheProduct)
{
  const std::vector<Modulus> primes = CoeffModulus::create(1024, std::vector<int>{30, 40, 50});
  const RnsBase base(primes);
  const std::size_t k = base.size();
  const Words q(base.product().begin(), base.product().end());
  // floor(Q/2) stays positive, floor(Q/2) + 1 becomes floor(Q/2) + 1 - Q.
  Words half(k);
  for (std::size_t i = 0; i < k; ++i) {
    // Shifts right by one across words: the low bit of the next word becomes the top bit of this
    // one. Q is odd, so half is (Q - 1) / 2.
    half[i] = (q[i] >> 1) | (i + 1 < k ? q[i + 1] << 63 : 0);
  }
  Words residues(k);
  Words centred(k);
  base.decompose(half, residues);
  base.composeCentred(residues, centred);
  EXPECT_EQ(centred, half);
  double d = 0.0;
  Words poly = residues;
  base.composeCentredToDouble(poly, std::span<double>(&d, 1), 1.0);
  EXPECT_DOUBLE_EQ(d, RnsBase::wordsToDouble(half, false));

  for (std::size_t i = 0; i < k; ++i) {
    // Adding 1 to every residue adds 1 to the number itself. With Q = 15, 7 would stay 7 and 8
    // would become -7, which is why the double below must equal minus half.
    residues[i] = addUintMod(residues[i], 1, base.modulus(i));
  }
  base.composeCentred(residues, centred);
  EXPECT_EQ(centred[k - 1] >> 63, 1u); // negative
  poly = residues;
  base.composeCentredToDouble(poly, std::span<double>(&d, 1), 1.0);
  EXPECT_DOUBLE_EQ(d, RnsBase::wordsToDouble(centred, true));
  EXPECT_DOUBLE_EQ(d, -RnsBase::wordsToDouble(half, false));

  // Small values of both signs are exact.
  for (std::int64_t v : {-5LL, -1LL, 0LL, 1LL, 123456789LL}) {
    base.decomposeDouble(static_cast<double>(v), residues);
    poly = residues;
    base.composeCentredToDouble(poly, std::span<double>(&d, 1), 1.0);
    EXPECT_EQ(d, static_cast<double>(v));
  }
}

TEST(RnsBaseCrt, ComposesWholePolynomials)
{
  const RnsBase base(CoeffModulus::create(64, std::vector<int>{40, 45, 50, 55}));
  const std::size_t k = base.size();
  const std::size_t n = 64;
  std::mt19937_64 rng(13);
  Words poly(k * n);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t c = 0; c < n; ++c) {
      // Residues lie prime by prime, n in a row, while composeCentredArray writes coefficient by
      // coefficient, k words each.
      poly[i * n + c] = rng() % base.modulus(i).value();
    }
  }
  Words values(n * k);
  base.composeCentredArray(poly, values);
  std::vector<double> doubles(n);
  // Hands over a copy, because poly is read again below to build the reference.
  Words scratch = poly;
  base.composeCentredToDouble(scratch, doubles, 1.0);
  Words residues(k);
  Words one(k);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t i = 0; i < k; ++i) {
      residues[i] = poly[i * n + c];
    }
    base.composeCentred(residues, one);
    ASSERT_EQ(Words(values.begin() + c * k, values.begin() + (c + 1) * k), one);
    const double exact = RnsBase::wordsToDouble(one, true);
    ASSERT_NEAR(doubles[c], exact, std::fabs(exact) * 1e-15);
  }
}

TEST(RnsBaseCrt, RejectsBadBasesAndSizes)
{
  EXPECT_THROW(RnsBase(std::vector<Modulus>{}), std::invalid_argument);
  // 15 and 21 share the factor 3. Unless the moduli are pairwise coprime, residues do not
  // determine a single value below the product.
  EXPECT_THROW(RnsBase(std::vector<Modulus>{Modulus(15), Modulus(21)}), std::invalid_argument);
  EXPECT_THROW(RnsBase(std::vector<Modulus>{Modulus(17), Modulus(17)}), std::invalid_argument);
  EXPECT_THROW(RnsBase(std::vector<Modulus>{Modulus(17), Modulus()}), std::invalid_argument);
  const RnsBase base(std::vector<Modulus>{Modulus(17), Modulus(97)});
  Words three(3);
  Words two(2);
  EXPECT_THROW(base.decompose(three, two), std::invalid_argument);
  EXPECT_THROW(base.compose(two, three), std::invalid_argument);
  // Two coefficients over two primes need four residues, so three must be refused.
  Words odd(3);
  std::vector<double> out(2);
  EXPECT_THROW(base.composeCentredToDouble(odd, out, 1.0), std::invalid_argument);
}

TEST(RnsBaseWords, ConvertToDouble)
{
  EXPECT_EQ(RnsBase::wordsToDouble(Words{}, true), 0.0);
  EXPECT_EQ(RnsBase::wordsToDouble(Words{5, 0}, true), 5.0);
  EXPECT_EQ(RnsBase::wordsToDouble(Words{0, 1}, false), 0x1p64);
  EXPECT_EQ(RnsBase::wordsToDouble(negate(Words{0, 1}), true), -0x1p64);
  EXPECT_EQ(RnsBase::wordsToDouble(Words{~0ULL, ~0ULL}, true), -1.0);
  // The same bits as in the line before, read as unsigned: 2^128 - 1 has no double of its own and
  // rounds to 2^128.
  EXPECT_EQ(RnsBase::wordsToDouble(Words{~0ULL, ~0ULL}, false), 0x1p128);
  EXPECT_EQ(RnsBase::wordsToDouble(negate(Words{3, 0, 0}), true), -3.0);
}

} // namespace
