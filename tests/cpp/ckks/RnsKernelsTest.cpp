// The dyadic kernels of the scheme layer: AVX-512 and portable forms against exact arithmetic.

#include "ckks/CoeffModulus.h"
#include "ckks/ModArith.h"
#include "ckks/RnsKernels.h"
#include "ckks/Simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace orvane::ckks {
namespace {

using U128 = unsigned __int128;

// Runs the coefficient-wise modular kernels and compares their output with the same formulas
// worked out in 128-bit integers with a plain remainder. The parameterised tests take a prime size
// in bits, while the plain ones choose their own prime near 2^50. Apart from the aliasing test,
// each test makes one pass with AVX-512 switched off and one with it on: it saves the former
// setting, runs the kernels, restores the setting and only then asserts. The generators have fixed
// seeds, so a failure repeats with the same operands.
class DyadicKernels : public ::testing::TestWithParam<int>
{};

// Returns n values below q, where n must be at least 3 because the first three slots are
// overwritten. Callers also pass a bound such as 4q to get operands that are not fully reduced.
std::vector<std::uint64_t> randomResidues(std::size_t n, std::uint64_t q, std::mt19937_64& rng)
{
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = rng() % q;
  }
  // Extremes first.
  v[0] = q - 1;
  // Zero catches a negation that returns q instead of 0. As the extremes sit at the same indices
  // in each vector, the largest values also meet each other in products.
  v[1] = 0;
  v[2] = q - 1;
  return v;
}

TEST_P(DyadicKernels, MatchExactArithmeticWithAndWithoutAvx512)
{
  const int bits = GetParam();
  const Modulus modulus = CoeffModulus::create(64, std::vector<int>{bits})[0];
  const std::uint64_t q = modulus.value();
  const ProductReducer reducer(modulus);
  constexpr std::size_t N = 64;
  std::mt19937_64 rng(static_cast<unsigned>(bits));
  const auto a0 = randomResidues(N, q, rng);
  const auto a1 = randomResidues(N, q, rng);
  const auto b0 = randomResidues(N, q, rng);
  const auto b1 = randomResidues(N, q, rng);
  // With primes of at most 60 bits a product stays below 2^120, so the 128-bit reference cannot
  // overflow, even with a further residue added.
  auto mod = [q](U128 x) { return static_cast<std::uint64_t>(x % q); };

  for (bool simd : {false, true}) {
    const bool previous = setAvx512Enabled(simd);
    std::vector<std::uint64_t> m(N), f(N), d0(N), d1(N), d2(N), s0(N), s1(N), s2(N), sum(N), diff(N), neg(N);
    kernels::addPoly(a0.data(), b0.data(), sum.data(), N, q);
    kernels::subPoly(a0.data(), b0.data(), diff.data(), N, q);
    kernels::negatePoly(a1.data(), neg.data(), N, q);
    kernels::mulPoly(a0.data(), b0.data(), m.data(), N, reducer);
    kernels::mulAddPoly(a0.data(), b0.data(), a1.data(), f.data(), N, reducer);
    kernels::tensorPoly(a0.data(), a1.data(), b0.data(), b1.data(), d0.data(), d1.data(), d2.data(), N, reducer);
    kernels::squarePoly(a0.data(), a1.data(), s0.data(), s1.data(), s2.data(), N, reducer);
    // Restored before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the changed setting to later tests.
    setAvx512Enabled(previous);
    for (std::size_t t = 0; t < N; ++t) {
      const U128 x0 = a0[t], x1 = a1[t], y0 = b0[t], y1 = b1[t];
      ASSERT_EQ(m[t], mod(x0 * y0)) << "simd " << simd << " t " << t;
      ASSERT_EQ(sum[t], (a0[t] + b0[t]) % q);
      // Adding q first keeps the unsigned difference from wrapping: a0 = 0 and b0 = q - 1 give 1.
      ASSERT_EQ(diff[t], (a0[t] + q - b0[t]) % q);
      ASSERT_EQ(neg[t], (q - a1[t]) % q);
      // At t = 0 all operands are q - 1, so the exact value is (q - 1)^2 + (q - 1) = q(q - 1),
      // which must reduce to 0.
      ASSERT_EQ(f[t], mod(x0 * y0 + x1));
      ASSERT_EQ(d0[t], mod(x0 * y0));
      // Both products are reduced before they are added, so the sum stays below 2q. At t = 0 each
      // is (q - 1)^2, which is 1 mod q, and the result is 2.
      ASSERT_EQ(d1[t], (mod(x0 * y1) + mod(x1 * y0)) % q);
      ASSERT_EQ(d2[t], mod(x1 * y1));
      ASSERT_EQ(s0[t], mod(x0 * x0));
      ASSERT_EQ(s1[t], (2 * mod(x0 * x1)) % q);
      ASSERT_EQ(s2[t], mod(x1 * x1));
    }
  }
}

TEST_P(DyadicKernels, KeySwitchingKernelsMatchExactArithmetic)
{
  const int bits = GetParam();
  const Modulus p = CoeffModulus::create(64, std::vector<int>{bits})[0];
  const auto candidates = CoeffModulus::getPrimes(64, 60, 2);
  // The two primes must differ, or the inverse of one modulo the other would not exist. Two
  // candidates are requested because the 60-bit parameter may yield one of them as p.
  const Modulus other = candidates[0] == p ? candidates[1] : candidates[0];
  const std::uint64_t q = p.value();
  constexpr std::size_t N = 64;
  constexpr std::size_t COUNT = 40; // more digits than one lazy run
  std::mt19937_64 rng(static_cast<unsigned>(bits) + 100);
  std::vector<std::vector<std::uint64_t>> digits(COUNT), k0(COUNT), k1(COUNT);
  std::vector<const std::uint64_t*> dp(COUNT), k0p(COUNT), k1p(COUNT);
  for (std::size_t j = 0; j < COUNT; ++j) {
    digits[j] = randomResidues(N, 4 * q, rng); // lazily reduced digits
    k0[j] = randomResidues(N, q, rng);
    k1[j] = randomResidues(N, q, rng);
    // The kernel takes arrays of row pointers. They stay valid because the rows are not reassigned
    // after this point.
    dp[j] = digits[j].data();
    k0p[j] = k0[j].data();
    k1p[j] = k1[j].data();
  }
  const auto wide = randomResidues(N, other.value(), rng);
  const std::uint64_t narrowFrom = CoeffModulus::getPrimes(64, 20, 1)[0].value(); // not above any p
  const auto narrow = randomResidues(N, narrowFrom, rng);
  const auto c = randomResidues(N, q, rng);
  const auto r = randomResidues(N, 4 * q, rng);
  const auto acc = randomResidues(N, q, rng);
  std::uint64_t inverse = 0;
  ASSERT_TRUE(tryInvertUintMod(other.value(), p, inverse));
  const ShoupOperand invP(inverse, p);
  // An arbitrary shift below q, so that q - h in the expected value stays positive.
  const std::uint64_t h = q / 3;

  for (bool simd : {false, true}) {
    const bool previous = setAvx512Enabled(simd);
    // The accumulated buffer starts from a new copy of acc in each pass, since the kernel adds
    // into it and the second pass would otherwise build on the first.
    std::vector<std::uint64_t> out0(N), out1(N), lifted(N), liftedNarrow(N), shifted(N), divided(N), accumulated = acc;
    kernels::dotProductPair(dp.data(), k0p.data(), k1p.data(), COUNT, out0.data(), out1.data(), N, p);
    kernels::liftCentred(wide.data(), lifted.data(), N, other.value(), p);
    kernels::liftCentred(narrow.data(), liftedNarrow.data(), N, narrowFrom, p);
    kernels::shiftedResidues(wide.data(), shifted.data(), N, other.value(), h, p);
    kernels::divideByPrime(c.data(), r.data(), divided.data(), N, invP, p, false);
    // The last argument selects between overwriting the output, as in the call above, and adding
    // to what it holds, modulo q.
    kernels::divideByPrime(c.data(), r.data(), accumulated.data(), N, invP, p, true);
    setAvx512Enabled(previous);
    for (std::size_t t = 0; t < N; ++t) {
      U128 s0 = 0, s1 = 0;
      for (std::size_t j = 0; j < COUNT; ++j) {
        // Reducing after each term keeps the reference exact: a digit below 4q times a key below q
        // is under 2^122. At t = 0 each term is (4q - 1)(q - 1), which is 1 mod q, so the 40 terms
        // give 40.
        s0 = (s0 + static_cast<U128>(digits[j][t]) * k0[j][t]) % q;
        s1 = (s1 + static_cast<U128>(digits[j][t]) * k1[j][t]) % q;
      }
      ASSERT_EQ(out0[t], static_cast<std::uint64_t>(s0)) << "simd " << simd << " t " << t;
      ASSERT_EQ(out1[t], static_cast<std::uint64_t>(s1));
      // The centred value c in (-from/2, from/2], reduced mod q.
      auto centredMod = [q](std::uint64_t x, std::uint64_t from) {
        // For x above from / 2 the unsigned subtraction wraps, and the cast turns it into the
        // negative value. With from = 7 and q = 5, x = 6 becomes -1 while x = 3 stays 3.
        const auto c = static_cast<std::int64_t>(x > from / 2 ? x - from : x) % static_cast<std::int64_t>(q);
        // The remainder in C++ takes the sign of the dividend, so a negative one needs q added: -1
        // with q = 5 becomes 4.
        return static_cast<std::uint64_t>(c < 0 ? c + static_cast<std::int64_t>(q) : c);
      };
      ASSERT_EQ(lifted[t], centredMod(wide[t], other.value())) << "simd " << simd << " t " << t;
      ASSERT_EQ(liftedNarrow[t], centredMod(narrow[t], narrowFrom)) << "simd " << simd << " t " << t;
      // The expected value is deliberately not reduced: it lies from q - h up to 2q - h - 1, so a
      // kernel that returned the canonical residue would fail here.
      ASSERT_EQ(shifted[t], (wide[t] % q) + q - h);
      // r can be as large as 4q - 1, so 4q is added before subtracting: c = 0 and r = 4q - 1 give
      // 1.
      const std::uint64_t diff = static_cast<std::uint64_t>((static_cast<U128>(c[t]) + 4 * q - r[t]) % q);
      const auto expected = static_cast<std::uint64_t>(static_cast<U128>(diff) * inverse % q);
      ASSERT_EQ(divided[t], expected);
      ASSERT_EQ(accumulated[t], (acc[t] + expected) % q);
    }
  }
}

// Keep 20 as the smallest size, because the narrow lift takes its source from a 20-bit prime that
// must not exceed p. The sizes lie on both sides of the 2^50 limit of the IFMA kernels.
INSTANTIATE_TEST_SUITE_P(PrimeSizes, DyadicKernels, ::testing::Values(20, 30, 36, 43, 49, 50, 52, 55, 59, 60));

TEST(DyadicKernels, InPlaceTensorAliasesOperands)
{
  const Modulus modulus = CoeffModulus::create(64, std::vector<int>{50})[0];
  const ProductReducer reducer(modulus);
  std::mt19937_64 rng(3);
  auto a0 = randomResidues(64, modulus.value(), rng);
  auto a1 = randomResidues(64, modulus.value(), rng);
  const auto b0 = randomResidues(64, modulus.value(), rng);
  const auto b1 = randomResidues(64, modulus.value(), rng);
  std::vector<std::uint64_t> d0(64), d1(64), d2(64);
  kernels::tensorPoly(a0.data(), a1.data(), b0.data(), b1.data(), d0.data(), d1.data(), d2.data(), 64, reducer);
  std::vector<std::uint64_t> e2(64);
  // Writes the first two outputs over a0 and a1. The middle output needs both original operands,
  // so a kernel that stored the first output before reading a0 for the middle one would fail. The
  // separate-output call must come first, as this one destroys its inputs.
  kernels::tensorPoly(a0.data(), a1.data(), b0.data(), b1.data(), a0.data(), a1.data(), e2.data(), 64, reducer);
  EXPECT_EQ(a0, d0);
  EXPECT_EQ(a1, d1);
  EXPECT_EQ(e2, d2);
}

// The prime nearest 2^50 on the given side that is 1 mod 2n: the IFMA kernels take primes below
// 2^50 (where 4q approaches 2^52), the 64-bit ones the primes from 2^50 on.
Modulus primeNear2To50(std::size_t n, bool below)
{
  const std::uint64_t step = 2 * n;
  // For n a power of two up to 2^49, 2n divides 2^50, so the start is already 1 mod 2n and each
  // step keeps it so. With n = 64 the search starts at 2^50 - 127 or 2^50 + 1. The term 1 - step
  // wraps as unsigned, and the addition wraps it back.
  std::uint64_t value = (std::uint64_t{1} << 50) + (below ? 1 - step : 1);
  while (!isPrime(value)) {
    value = below ? value - step : value + step;
  }
  return Modulus(value);
}

// Products at the 2^50 boundary of the IFMA kernels, with operands at their largest (where the
// quotient estimates are furthest off), the multiply-plain form aliasing its output, and the
// key dot product with the most digits the IFMA kernel takes.
TEST(DyadicKernels, ProductsAtTheIfmaBoundary)
{
  constexpr std::size_t N = 64;
  constexpr std::size_t COUNT = 64;
  for (bool below : {true, false}) {
    const Modulus modulus = primeNear2To50(N, below);
    const std::uint64_t q = modulus.value();
    // Confirms that the prime is on the intended side, since otherwise both rounds could exercise
    // the same kernel.
    ASSERT_EQ(q < (std::uint64_t{1} << 50), below);
    const ProductReducer reducer(modulus);
    std::mt19937_64 rng(below ? 5 : 6);
    auto operand = [&](std::uint64_t bound) {
      auto v = randomResidues(N, bound, rng);
      // A quarter is 16 coefficients, two full AVX-512 vectors of eight 64-bit lanes, so each lane
      // meets the worst case. This also replaces the zero that randomResidues puts at index 1.
      std::fill(v.begin(), v.begin() + N / 4, bound - 1); // the largest operands in a quarter
      return v;
    };
    const auto a0 = operand(q), a1 = operand(q), b0 = operand(q), b1 = operand(q), c = operand(q);
    std::vector<std::vector<std::uint64_t>> digits(COUNT), k0(COUNT), k1(COUNT);
    std::vector<const std::uint64_t*> dp(COUNT), k0p(COUNT), k1p(COUNT);
    for (std::size_t j = 0; j < COUNT; ++j) {
      digits[j] = operand(4 * q);
      k0[j] = operand(q);
      k1[j] = operand(q);
      dp[j] = digits[j].data();
      k0p[j] = k0[j].data();
      k1p[j] = k1[j].data();
    }
    auto mod = [q](U128 x) { return static_cast<std::uint64_t>(x % q); };
    for (bool simd : {false, true}) {
      const bool previous = setAvx512Enabled(simd);
      std::vector<std::uint64_t> m(N), f(N), d0(N), d1(N), d2(N), s0(N), s1(N), s2(N), dot0(N), dot1(N);
      kernels::mulPoly(a0.data(), b0.data(), m.data(), N, reducer);
      kernels::mulAddPoly(a0.data(), b0.data(), c.data(), f.data(), N, reducer);
      kernels::tensorPoly(a0.data(), a1.data(), b0.data(), b1.data(), d0.data(), d1.data(), d2.data(), N, reducer);
      kernels::squarePoly(a0.data(), a1.data(), s0.data(), s1.data(), s2.data(), N, reducer);
      kernels::dotProductPair(dp.data(), k0p.data(), k1p.data(), COUNT, dot0.data(), dot1.data(), N, modulus);
      // Three polynomials of a ciphertext times one plaintext block, in place.
      std::vector<std::uint64_t> many(3 * N);
      std::copy(a0.begin(), a0.end(), many.begin());
      std::copy(a1.begin(), a1.end(), many.begin() + N);
      std::copy(c.begin(), c.end(), many.begin() + 2 * N);
      // Input and output are the same buffer, so it is refilled in each pass. The three
      // polynomials lie back to back at offsets 0, N and 2N, and each is multiplied by the same
      // b1.
      kernels::mulPolyMany(many.data(), b1.data(), many.data(), 3, N, N, reducer);
      setAvx512Enabled(previous);
      for (std::size_t t = 0; t < N; ++t) {
        const U128 x0 = a0[t], x1 = a1[t], y0 = b0[t], y1 = b1[t];
        ASSERT_EQ(m[t], mod(x0 * y0)) << "below " << below << " simd " << simd << " t " << t;
        ASSERT_EQ(f[t], mod(x0 * y0 + c[t]));
        ASSERT_EQ(d0[t], mod(x0 * y0));
        ASSERT_EQ(d1[t], mod(x0 * y1 + x1 * y0));
        ASSERT_EQ(d2[t], mod(x1 * y1));
        ASSERT_EQ(s0[t], mod(x0 * x0));
        ASSERT_EQ(s1[t], mod(2 * x0 * x1));
        ASSERT_EQ(s2[t], mod(x1 * x1));
        ASSERT_EQ(many[t], mod(x0 * y1));
        ASSERT_EQ(many[N + t], mod(x1 * y1));
        ASSERT_EQ(many[2 * N + t], mod(static_cast<U128>(c[t]) * y1));
        U128 e0 = 0, e1 = 0;
        for (std::size_t j = 0; j < COUNT; ++j) {
          // In the first quarter each of the 64 terms is (4q - 1)(q - 1), which is 1 mod q, so the
          // expected sum there is 64.
          e0 = (e0 + static_cast<U128>(digits[j][t]) * k0[j][t]) % q;
          e1 = (e1 + static_cast<U128>(digits[j][t]) * k1[j][t]) % q;
        }
        ASSERT_EQ(dot0[t], static_cast<std::uint64_t>(e0)) << "below " << below << " simd " << simd << " t " << t;
        ASSERT_EQ(dot1[t], static_cast<std::uint64_t>(e1));
      }
    }
  }
}

} // namespace
} // namespace orvane::ckks
