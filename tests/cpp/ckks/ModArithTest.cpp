/*
 * Checks the modular arithmetic kernels against results computed another way, mostly with 128-bit
 * integers and the plain remainder operator. A Modulus carries the value and its precomputed
 * Barrett ratio, and the kernels take it as an argument, so the ratio is checked first. The later
 * tests cover powers and inverses, primality, and the reduction of doubles. Random inputs come
 * from fixed seeds, so a failure repeats.
 */
#include "ckks/ModArith.h"
#include "ckks/Modulus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace orvane::ckks;

namespace {

TEST(ModulusValue, HoldsBitCountAndBarrettRatio)
{
  const Modulus q(1152921504606830593ULL); // 2^60 - 2^14 + 1
  EXPECT_EQ(q.bitCount(), 60);
  EXPECT_TRUE(q.isPrime());
  // The ratio is stored as two 64-bit words, low word first.
  const Uint128 ratio = (static_cast<Uint128>(q.barrettRatio()[1]) << 64) | q.barrettRatio()[0];
  // floor(2^128 / q): ratio * q <= 2^128 < (ratio + 1) * q, checked as 2^128 - ratio * q in [0, q).
  const Uint128 remainder = (~static_cast<Uint128>(0) - ratio * q.value()) + 1;
  EXPECT_LT(remainder, static_cast<Uint128>(q.value()));
  // 2^128 / 2^40 is 2^88, whose high word is 2^(88 - 64) = 2^24.
  EXPECT_EQ(Modulus(1ULL << 40).barrettRatio()[1], 1ULL << 24);
  EXPECT_FALSE(Modulus(1ULL << 40).isPrime());
}

TEST(ModulusValue, RejectsValuesOutsideTwoToSixtyOneBits)
{
  EXPECT_THROW(Modulus(0), std::invalid_argument);
  EXPECT_THROW(Modulus(1), std::invalid_argument);
  // Accepted values run from 2 to 2^61 - 1. Zero exists only as the default-constructed modulus;
  // passing it explicitly throws.
  EXPECT_THROW(Modulus(1ULL << 61), std::invalid_argument);
  EXPECT_NO_THROW(Modulus((1ULL << 61) - 1));
  EXPECT_TRUE(Modulus().isZero());
}

TEST(ModArithKernels, AgreeWithWideIntegerArithmetic)
{
  std::mt19937_64 rng(42);
  for (std::uint64_t value :
       {3ULL, 17ULL, 65537ULL, 1099511480321ULL, 1152921504606830593ULL, (1ULL << 61) - 1, (1ULL << 60) + 12345}) {
    const Modulus q(value);
    for (int trial = 0; trial < 2000; ++trial) {
      const std::uint64_t a = rng() % value;
      const std::uint64_t b = rng() % value;
      // Left unreduced on purpose: the 64-bit reduction and the Shoup products must accept any
      // word.
      const std::uint64_t x = rng();
      // A high word below the modulus keeps the quotient within 64 bits.
      const Uint128 wide = (static_cast<Uint128>(rng() % value) << 64) | rng();
      ASSERT_EQ(addUintMod(a, b, q), static_cast<std::uint64_t>((static_cast<Uint128>(a) + b) % value));
      // The modulus is added before subtracting so that the unsigned value cannot wrap: for a = 1,
      // b = 3 and modulus 17 this gives 15.
      ASSERT_EQ(subUintMod(a, b, q), static_cast<std::uint64_t>((static_cast<Uint128>(a) + value - b) % value));
      // The outer remainder matters for a = 0, where the result must be 0 and not the modulus
      // itself.
      ASSERT_EQ(negateUintMod(a, q), (value - a) % value);
      ASSERT_EQ(barrettReduce64(x, q), x % value);
      ASSERT_EQ(barrettReduce128(wide, q), static_cast<std::uint64_t>(wide % value));
      ASSERT_EQ(multiplyUintMod(a, b, q), static_cast<std::uint64_t>(static_cast<Uint128>(a) * b % value));
      const ShoupOperand w(b, q);
      const std::uint64_t exact = static_cast<std::uint64_t>(static_cast<Uint128>(x) * b % value);
      const std::uint64_t lazy = multiplyUintModShoupLazy(x, w, value);
      // The lazy product may be one modulus too large, so it is checked for range and then for its
      // residue. The bound cannot overflow, as moduli stay below 2^61.
      ASSERT_LT(lazy, 2 * value);
      ASSERT_EQ(lazy % value, exact);
      ASSERT_EQ(multiplyUintModShoup(x, w, q), exact);
    }
  }
}

TEST(ModArithKernels, ExponentiationAndInversion)
{
  const Modulus q(1099511480321ULL);
  EXPECT_EQ(exponentiateUintMod(5, 0, q), 1u);
  EXPECT_EQ(exponentiateUintMod(0, 0, q), 1u);
  // The modulus is slightly below 2^40, so the power wraps once and leaves 147455.
  EXPECT_EQ(exponentiateUintMod(2, 40, q), (1ULL << 40) % q.value());
  EXPECT_EQ(exponentiateUintMod(123456789, q.value() - 1, q), 1u); // Fermat
  std::uint64_t inverse = 0;
  ASSERT_TRUE(tryInvertUintMod(123456789, q, inverse));
  EXPECT_EQ(multiplyUintMod(inverse, 123456789, q), 1u);
  ASSERT_TRUE(tryInvertUintMod(q.value() + 2, q, inverse)); // reduced first
  EXPECT_EQ(multiplyUintMod(inverse, 2, q), 1u);

  // A marker value: failed inversions must leave the output as it was. Zero, a multiple of the
  // modulus, and 6 modulo 15 (common factor 3) have no inverse.
  std::uint64_t untouched = 77;
  EXPECT_FALSE(tryInvertUintMod(0, q, untouched));
  EXPECT_FALSE(tryInvertUintMod(q.value(), q, untouched));
  EXPECT_FALSE(tryInvertUintMod(6, Modulus(15), untouched));
  EXPECT_EQ(untouched, 77u);
  ASSERT_TRUE(tryInvertUintMod(7, Modulus(15), untouched));
  // 7 * 13 = 91 = 6 * 15 + 1.
  EXPECT_EQ(untouched, 13u);
}

TEST(ModArithPrimality, IsDeterministicOverSixtyFourBits)
{
  // The largest entry exceeds what a Modulus can hold, so isPrime has to cover the full 64-bit
  // range by itself.
  for (std::uint64_t p : {2ULL, 3ULL, 5ULL, 37ULL, 65537ULL, 2305843009213693951ULL /* 2^61 - 1 */,
                          18446744073709551557ULL /* largest 64-bit prime */, 1152921504606830593ULL}) {
    EXPECT_TRUE(isPrime(p)) << p;
  }
  // Carmichael numbers and strong pseudoprimes to several small bases.
  for (std::uint64_t c : {0ULL, 1ULL, 4ULL, 561ULL, 2047ULL, 3215031751ULL, 3825123056546413051ULL, 341550071728321ULL,
                          18446744073709551615ULL, 2305843009213693953ULL}) {
    EXPECT_FALSE(isPrime(c)) << c;
  }
}

TEST(ModArithDoubles, ReduceExactlyAtAnyMagnitude)
{
  const Modulus q(1099511480321ULL);
  EXPECT_EQ(reduceDoubleMod(0.0, q), 0u);
  EXPECT_EQ(reduceDoubleMod(-1.0, q), q.value() - 1);
  EXPECT_EQ(reduceDoubleMod(2.5, q), 3u); // halves away from zero
  // -2.5 rounds to -3, which is then lifted to q - 3.
  EXPECT_EQ(reduceDoubleMod(-2.5, q), q.value() - 3);
  EXPECT_EQ(reduceDoubleMod(0x1p63, q), static_cast<std::uint64_t>((static_cast<Uint128>(1) << 63) % q.value()));
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    // A 53-bit mantissa shifted by up to 74 bits stays below 2^127: exact in 128 bits.
    const std::uint64_t mantissa = (rng() >> 11) | (1ULL << 52);
    const int shift = static_cast<int>(rng() % 75);
    const double value = std::ldexp(static_cast<double>(mantissa), shift);
    const std::uint64_t expected = static_cast<std::uint64_t>((static_cast<Uint128>(mantissa) << shift) % q.value());
    ASSERT_EQ(reduceDoubleMod(value, q), expected);
    ASSERT_EQ(reduceDoubleMod(-value, q), negateUintMod(expected, q));
  }
  // 2^1000 mod q through exponentiation.
  EXPECT_EQ(reduceDoubleMod(0x1p1000, q), exponentiateUintMod(2, 1000, q));
  // Infinity and NaN have no residue and must throw.
  EXPECT_THROW(reduceDoubleMod(INFINITY, q), std::invalid_argument);
  EXPECT_THROW(reduceDoubleMod(NAN, q), std::invalid_argument);
}

} // namespace
