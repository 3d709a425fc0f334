#include "CoreTestRing.h"
#include "ckks/CoeffModulus.h"
#include "ckks/ModArith.h"
#include "ckks/Ntt.h"
#include "ckks/NttKernels.h"
#include "ckks/NttTables.h"
#include "ckks/RnsKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace orvane::ckks;
using orvane::ckks::test::ScopedKernels;

namespace {

std::vector<std::uint64_t> randomBlock(std::size_t n, std::uint64_t bound, std::mt19937_64& rng)
{
  std::uniform_int_distribution<std::uint64_t> dist(0, bound - 1);
  std::vector<std::uint64_t> v(n);
  for (auto& x : v) {
    x = dist(rng);
  }
  return v;
}

// Negacyclic product a * b mod (X^N + 1, q), skipping zero coefficients of b.
std::vector<std::uint64_t> naiveNegacyclicProduct(const std::vector<std::uint64_t>& a,
                                                  const std::vector<std::uint64_t>& b, const Modulus& q)
{
  const std::size_t n = a.size();
  std::vector<std::uint64_t> c(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (b[j] == 0) {
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t p = multiplyUintMod(a[i], b[j], q);
      const std::size_t k = i + j;
      if (k < n) {
        c[k] = addUintMod(c[k], p, q);
      } else {
        c[k - n] = subUintMod(c[k - n], p, q);
      }
    }
  }
  return c;
}

// The largest prime of exactly the given bit size (up to 61) that is 1 mod 2n.
Modulus nttPrime(std::size_t n, int bits)
{
  std::uint64_t value = (std::uint64_t{1} << bits) - 2 * n + 1;
  while (!isPrime(value)) {
    value -= 2 * n;
  }
  return Modulus(value);
}

struct NttCase
{
  int logN;
  int bits;
  int trials;
};

using NttParam = std::tuple<NttCase, bool>;

std::string nttCaseName(const testing::TestParamInfo<NttParam>& info)
{
  const NttCase& c = std::get<0>(info.param);
  return "n" + std::to_string(1 << c.logN) + "_bits" + std::to_string(c.bits) +
         (std::get<1>(info.param) ? "_avx512" : "_portable");
}

// Each case runs with the AVX-512 kernels (where the CPU has them) and the portable ones.
class NttRoundTrip : public testing::TestWithParam<NttParam>
{};

TEST_P(NttRoundTrip, InverseUndoesForwardAndProductIsNegacyclic)
{
  const NttCase& c = std::get<0>(GetParam());
  const ScopedKernels kernels(std::get<1>(GetParam()));
  const std::size_t n = std::size_t{1} << c.logN;
  const Modulus q = nttPrime(n, c.bits);
  const NttTables tables(n, q);
  std::mt19937_64 rng(1234 + c.logN);
  for (int trial = 0; trial < c.trials; ++trial) {
    const auto a = randomBlock(n, q.value(), rng);
    auto b = randomBlock(n, q.value(), rng);
    if (n > 1024) {
      // Sparse second factor keeps the reference product cheap at large N.
      std::vector<std::uint64_t> sparse(n, 0);
      for (int t = 0; t < 8; ++t) {
        sparse[rng() % n] = b[t];
      }
      sparse[n - 1] = b[8]; // exercises the wrap-around with sign
      b = sparse;
    }
    auto x = a;
    nttNegacyclicHarvey(x, tables);
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [&](std::uint64_t v) { return v < q.value(); }));
    auto y = b;
    nttNegacyclicHarvey(y, tables);
    std::vector<std::uint64_t> product(n);
    for (std::size_t i = 0; i < n; ++i) {
      product[i] = multiplyUintMod(x[i], y[i], q);
    }
    inverseNttNegacyclicHarvey(x, tables);
    EXPECT_EQ(x, a);
    inverseNttNegacyclicHarvey(product, tables);
    EXPECT_EQ(product, naiveNegacyclicProduct(a, b, q));
  }
}

INSTANTIATE_TEST_SUITE_P(Degrees, NttRoundTrip,
                         testing::Combine(testing::Values(NttCase{3, 20, 20}, NttCase{4, 30, 20}, NttCase{5, 40, 10},
                                                          NttCase{6, 50, 10}, NttCase{7, 60, 5}, NttCase{8, 36, 5},
                                                          NttCase{9, 45, 3}, NttCase{10, 61, 3}, NttCase{11, 44, 2},
                                                          NttCase{12, 49, 2}, NttCase{13, 60, 1}, NttCase{14, 43, 1},
                                                          NttCase{15, 50, 1}),
                                          testing::Bool()),
                         nttCaseName);

// The AVX-512 kernels (64-bit and IFMA) against the portable ones: equal reduced outputs,
// lazy outputs congruent and in range, around the 2^50 boundary of the IFMA kernels.
TEST(NttKernels, AgreeAcrossInstructionSets)
{
  if (!cpuHasAvx512()) {
    GTEST_SKIP() << "no AVX-512 on this CPU";
  }
  std::mt19937_64 rng(99);
  for (int logN = 4; logN <= 13; ++logN) {
    const std::size_t n = std::size_t{1} << logN;
    for (int bits : {30, 49, 50, 51, 60, 61}) {
      const Modulus q = nttPrime(n, bits);
      const NttTables tables(n, q);
      const auto input4q = randomBlock(n, 4 * q.value(), rng);
      const auto input2q = randomBlock(n, 2 * q.value(), rng);
      std::vector<std::uint64_t> outputs[2][4];
      for (int avx512 = 0; avx512 < 2; ++avx512) {
        const ScopedKernels kernels(avx512 == 1);
        auto& out = outputs[avx512];
        out[0] = input4q;
        nttNegacyclicHarvey(out[0], tables);
        out[1] = input4q;
        nttNegacyclicHarveyLazy(out[1], tables);
        out[2] = input2q;
        inverseNttNegacyclicHarvey(out[2], tables);
        out[3] = input2q;
        inverseNttNegacyclicHarveyLazy(out[3], tables);
      }
      ASSERT_EQ(outputs[0][0], outputs[1][0]) << n << " " << bits;
      ASSERT_EQ(outputs[0][2], outputs[1][2]) << n << " " << bits;
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_LT(outputs[1][1][i], 4 * q.value());
        ASSERT_EQ(outputs[1][1][i] % q.value(), outputs[0][1][i] % q.value());
        ASSERT_LT(outputs[1][3][i], 2 * q.value());
        ASSERT_EQ(outputs[1][3][i] % q.value(), outputs[0][3][i] % q.value());
      }
    }
  }
}

// The transforms fused with their element-wise steps (key switching's lift, the division by a
// prime, the inverse with an added constant) against the steps run one after another with the
// portable kernels: at the smallest degrees (single-pass forms), a mid one, the largest (2^17),
// for primes just below and just above 2^50 and words below, near and far above the prime.
TEST(NttKernels, FusedTransformsMatchTheirSteps)
{
  for (int logN : {4, 5, 6, 7, 10, 17}) {
    const std::size_t n = std::size_t{1} << logN;
    std::mt19937_64 rng(200 + logN);
    for (int bits : {50, 51}) {
      // The largest prime below 2^50, or the smallest above, that is 1 mod 2n.
      std::uint64_t value = bits == 50 ? (std::uint64_t{1} << 50) + 1 - 2 * n : (std::uint64_t{1} << 50) + 1;
      while (!isPrime(value)) {
        value = bits == 50 ? value - 2 * n : value + 2 * n;
      }
      const Modulus q(value);
      const NttTables tables(n, q);
      const ShoupOperand invP(rng() % q.value(), q);
      // "From" and bound moduli: below q, within 4q, far above (a 61-bit prime).
      for (std::uint64_t other : {nttPrime(n, 40).value(), nttPrime(n, 52).value(), nttPrime(n, 61).value()}) {
        const auto words = randomBlock(n, other, rng);
        const auto inverseInput = randomBlock(n, 2 * q.value(), rng);
        const auto dividend = randomBlock(n, q.value(), rng);
        const auto addend = randomBlock(n, q.value(), rng);
        const std::uint64_t half = rng() % q.value();
        std::vector<std::uint64_t> results[2][5];
        for (int avx512 = 0; avx512 < 2; ++avx512) {
          const ScopedKernels kernels(avx512 == 1);
          auto& out = results[avx512];
          out[0].resize(n);
          kernels::inverseNttAdd(inverseInput.data(), out[0].data(), half, tables);
          out[1] = inverseInput; // in place
          kernels::inverseNttAdd(out[1].data(), out[1].data(), half, tables);
          out[2] = words; // in place
          kernels::forwardNttLiftCentred(out[2].data(), out[2].data(), other, tables);
          std::vector<std::uint64_t> work(n);
          kernels::PrimeDivision division;
          division.remainder = words.data();
          division.bound = other;
          division.halfMod = half;
          division.invP = invP;
          division.dividend = dividend.data();
          division.work = work.data();
          out[3] = dividend; // the quotient over the dividend
          division.output = out[3].data();
          division.dividend = out[3].data();
          kernels::divideByPrimeNtt(division, tables);
          out[4] = addend; // the quotient added to the addend, in place
          division.dividend = dividend.data();
          division.addend = out[4].data();
          division.output = out[4].data();
          kernels::divideByPrimeNtt(division, tables);
        }
        const auto& portable = results[0];
        const auto& vector = results[1];
        for (int k : {0, 1, 3, 4}) {
          ASSERT_EQ(portable[k], vector[k]) << "n " << n << " bits " << bits << " other " << other << " kernel " << k;
        }
        // The lifted transform is lazy: congruent, below 4q. The portable one is the reference.
        std::vector<std::uint64_t> expected(n);
        kernels::liftCentred(words.data(), expected.data(), n, other, q);
        {
          const ScopedKernels kernels(false);
          nttNegacyclicHarveyLazy(expected, tables);
        }
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_LT(vector[2][i], 4 * q.value());
          ASSERT_EQ(vector[2][i] % q.value(), expected[i] % q.value()) << "n " << n << " i " << i;
        }
        // The quotient against its definition: (dividend - NTT([x]_q - half)) · invP.
        std::vector<std::uint64_t> shifted(n);
        for (std::size_t i = 0; i < n; ++i) {
          shifted[i] = subUintMod(words[i] % q.value(), half, q);
        }
        nttNegacyclicHarvey(shifted, tables);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t quotient = multiplyUintMod(subUintMod(dividend[i], shifted[i], q), invP.value, q);
          ASSERT_EQ(portable[3][i], quotient) << "n " << n << " i " << i;
          ASSERT_EQ(portable[4][i], addUintMod(quotient, addend[i], q));
        }
      }
    }
  }
}

TEST(NttLayout, PositionIHoldsTheValueAtTheRootPowerOfItsReversedIndex)
{
  const std::size_t n = 64;
  const int logN = 6;
  const Modulus q = CoeffModulus::getPrimes(n, 40, 1)[0];
  const NttTables tables(n, q);
  std::mt19937_64 rng(7);
  const auto a = randomBlock(n, q.value(), rng);
  auto x = a;
  nttNegacyclicHarvey(x, tables);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t point = exponentiateUintMod(tables.root(), 2 * reverseBits(i, logN) + 1, q);
    std::uint64_t value = 0;
    for (std::size_t k = n; k-- > 0;) {
      value = addUintMod(multiplyUintMod(value, point, q), a[k], q);
    }
    EXPECT_EQ(x[i], value) << "position " << i;
  }
}

TEST(NttLayout, LazyVariantsStayInTheirRangesAndAgreeModuloQ)
{
  const std::size_t n = 1024;
  const Modulus q = CoeffModulus::getPrimes(n, 60, 1)[0];
  const NttTables tables(n, q);
  std::mt19937_64 rng(8);
  // Inputs up to 4q for the forward transform, up to 2q for the inverse.
  const auto a = randomBlock(n, 4 * q.value(), rng);
  auto lazy = a;
  auto full = a;
  nttNegacyclicHarveyLazy(lazy, tables);
  nttNegacyclicHarvey(full, tables);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_LT(lazy[i], 4 * q.value());
    ASSERT_EQ(lazy[i] % q.value(), full[i]);
  }
  const auto b = randomBlock(n, 2 * q.value(), rng);
  lazy = b;
  full = b;
  inverseNttNegacyclicHarveyLazy(lazy, tables);
  inverseNttNegacyclicHarvey(full, tables);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_LT(lazy[i], 2 * q.value());
    ASSERT_EQ(lazy[i] % q.value(), full[i]);
  }
}

TEST(NttTablesRoot, IsTheSmallestPrimitiveRootOfUnity)
{
  // Modulo 17 the primitive 16th roots are the generators 3, 5, 6, 7, 10, 11, 12, 14.
  EXPECT_EQ(NttTables(8, Modulus(17)).root(), 3u);
  // With N primitive roots among about 2^30 residues the smallest one is near 2^30 / N.
  for (std::size_t n : {2048u, 8192u}) {
    const Modulus q = CoeffModulus::getPrimes(n, 30, 1)[0];
    const NttTables tables(n, q);
    const std::uint64_t psi = tables.root();
    EXPECT_EQ(exponentiateUintMod(psi, n, q), q.value() - 1);
    for (std::uint64_t x = 2; x < psi; ++x) {
      EXPECT_NE(exponentiateUintMod(x, n, q), q.value() - 1) << x;
    }
    EXPECT_EQ(NttTables(n, q).root(), psi);
  }
}

TEST(NttTablesRoot, RejectsUnsuitableModuliAndDegrees)
{
  EXPECT_THROW(NttTables(8, Modulus(19)), std::invalid_argument);  // 19 != 1 mod 16
  EXPECT_THROW(NttTables(8, Modulus(33)), std::invalid_argument);  // 33 = 1 mod 16, not prime
  EXPECT_THROW(NttTables(12, Modulus(97)), std::invalid_argument); // not a power of two
  EXPECT_THROW(NttTables(1, Modulus(17)), std::invalid_argument);
  std::vector<std::uint64_t> wrongSize(4);
  EXPECT_THROW(nttNegacyclicHarvey(wrongSize, NttTables(8, Modulus(17))), std::invalid_argument);
}

} // namespace
