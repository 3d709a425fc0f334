/*
 * Checks the choice of coefficient primes, the errors for bad requests, the count of available
 * primes and the bit limits per security level. Known primes pin the search down exactly, table
 * cases test the rules over many chains, and trial division supplies an independent count to hold
 * countPrimes and getPrimes against. The primes must be 1 modulo 2n, since a negacyclic NTT needs
 * a root of unity of order 2n.
 */
#include "ckks/CoeffModulus.h"
#include "ckks/SecurityTable.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

using namespace orvane::ckks;
using orvane::test::errorOf;

namespace {

// Unwraps the moduli so that whole lists compare, and print on failure, as plain integers.
std::vector<std::uint64_t> values(const std::vector<Modulus>& moduli)
{
  std::vector<std::uint64_t> v;
  for (const Modulus& q : moduli) {
    v.push_back(q.value());
  }
  return v;
}

TEST(CoeffModulusCreate, GivesTheKnownPrimesOfEachSizeFromSmallestToLargest)
{
  // Largest 60- and 40-bit primes = 1 mod 16384, searched down from 2^b - 2N + 1.
  EXPECT_EQ(values(CoeffModulus::getPrimes(8192, 60, 2)),
            (std::vector<std::uint64_t>{1152921504606830593ULL, 1152921504606748673ULL}));
  EXPECT_EQ(values(CoeffModulus::getPrimes(8192, 40, 2)),
            (std::vector<std::uint64_t>{1099511480321ULL, 1099510890497ULL}));
  const std::vector<int> bits = {60, 40, 40, 60};
  // getPrimes lists the largest first, but create hands out each size in rising order: the first
  // 60 gets the smaller prime ending in 673 and the last 60 the larger one ending in 593. The
  // order of the requested sizes is kept.
  EXPECT_EQ(
      values(CoeffModulus::create(8192, bits)),
      (std::vector<std::uint64_t>{1152921504606748673ULL, 1099510890497ULL, 1099511480321ULL, 1152921504606830593ULL}));
}

struct ChainCase
{
  std::size_t n;
  // One entry per prime; a repeated size asks for another, distinct prime.
  std::vector<int> bits;
};

class CoeffModulusChains : public testing::TestWithParam<ChainCase>
{};

TEST_P(CoeffModulusChains, AreDistinctNttFriendlyPrimesOfTheRequestedSizes)
{
  const ChainCase& c = GetParam();
  const std::vector<Modulus> primes = CoeffModulus::create(c.n, c.bits);
  ASSERT_EQ(primes.size(), c.bits.size());
  std::set<std::uint64_t> seen;
  for (std::size_t i = 0; i < primes.size(); ++i) {
    EXPECT_EQ(primes[i].bitCount(), c.bits[i]);
    EXPECT_TRUE(primes[i].isPrime());
    EXPECT_EQ(primes[i].value() % (2 * c.n), 1u);
    // insert reports false for a value already in the set, which catches a prime given out twice.
    EXPECT_TRUE(seen.insert(primes[i].value()).second);
    // Equal sizes: later requests get larger primes.
    for (std::size_t j = 0; j < i; ++j) {
      if (c.bits[j] == c.bits[i]) {
        EXPECT_LT(primes[j].value(), primes[i].value());
      }
    }
  }
  EXPECT_EQ(values(CoeffModulus::create(c.n, c.bits)), values(primes)); // deterministic
}

// ChainCase{2, {3}} is the tightest: 5 is the only 3-bit prime that is 1 mod 4. The last case
// needs twenty different primes of one size.
INSTANTIATE_TEST_SUITE_P(Chains, CoeffModulusChains,
                         testing::Values(ChainCase{8192, {43, 43, 44, 44, 44}},
                                         ChainCase{16384, {48, 48, 48, 49, 49, 49, 49, 49, 49}},
                                         ChainCase{32768, {60, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 60}},
                                         ChainCase{1024, {20, 30, 20, 30}}, ChainCase{2, {3}},
                                         ChainCase{4096, std::vector<int>(20, 36)}));

TEST(CoeffModulusCreate, ReportsBadInputWithItsTexts)
{
  const std::vector<int> ok = {40};
  // Not a power of two; the next two are powers of two, but below and above the accepted range.
  EXPECT_EQ(errorOf([&] { CoeffModulus::create(1000, ok); }), "poly_modulus_degree is invalid");
  EXPECT_EQ(errorOf([&] { CoeffModulus::create(1, ok); }), "poly_modulus_degree is invalid");
  EXPECT_EQ(errorOf([&] { CoeffModulus::create(262144, ok); }), "poly_modulus_degree is invalid");
  // In turn: a size too large, one too small, a bad entry after a good one, an empty list and too
  // many entries.
  for (const std::vector<int>& bad : {std::vector<int>{61}, std::vector<int>{1}, std::vector<int>{40, 0},
                                      std::vector<int>{}, std::vector<int>(65, 40)}) {
    EXPECT_THROW(CoeffModulus::create(1024, bad), std::invalid_argument);
    EXPECT_EQ(errorOf([&] { CoeffModulus::create(1024, bad); }), "bit_sizes is invalid");
  }
  // 2^b <= 2N leaves no candidate; 10-bit primes = 1 mod 128 run out quickly.
  const std::vector<int> tooSmall = {10};
  EXPECT_THROW(CoeffModulus::create(1024, tooSmall), std::logic_error);
  // std::invalid_argument is a std::logic_error too, so the text is what tells an exhausted search
  // from a refused request.
  EXPECT_EQ(errorOf([&] { CoeffModulus::getPrimes(64, 10, 100); }), "failed to find enough qualifying primes");
  EXPECT_THROW(CoeffModulus::getPrimes(64, 10, 100), std::logic_error);
}

// Primes of exactly b bits that are 1 mod 2N, by trial division.
std::size_t primesByTrialDivision(std::size_t n, int bits)
{
  std::size_t count = 0;
  // Covers 2^(bits-1) up to 2^bits - 1, the numbers with exactly that many bits.
  for (std::uint64_t v = std::uint64_t{1} << (bits - 1); v < (std::uint64_t{1} << bits); ++v) {
    // The cheap remainder test goes first, so few candidates reach the division loop, which stops
    // at the first divisor.
    bool prime = v > 1 && v % (2 * n) == 1;
    for (std::uint64_t d = 2; prime && d * d <= v; ++d)
      prime = v % d != 0;
    count += prime ? 1 : 0;
  }
  return count;
}

TEST(CoeffModulusCount, CountsThePrimesTheSearchFindsUpToTheLimit)
{
  for (std::size_t n : {2, 64, 128, 1024})
    for (int bits = 2; bits <= 18; ++bits) {
      const std::size_t all = primesByTrialDivision(n, bits);
      // The limit exceeds any count here: of the 131072 numbers with 18 bits at most a quarter are
      // 1 mod 4.
      EXPECT_EQ(CoeffModulus::countPrimes(n, bits, 100000), all) << n << " " << bits;
      EXPECT_EQ(CoeffModulus::countPrimes(n, bits, 3), std::min<std::size_t>(all, 3)) << n << " " << bits;
      // The count is what getPrimes can deliver.
      if (all > 0 && all < 100000) {
        EXPECT_EQ(CoeffModulus::getPrimes(n, bits, all).size(), all);
        // Asking for one prime more must fail, which shows that the count is exact and not merely
        // a lower bound.
        EXPECT_THROW(CoeffModulus::getPrimes(n, bits, all + 1), std::logic_error);
      }
    }
  // From the largest down to least: of 17 and 29 (1 mod 4, 5 bits), only 29 is at least 20.
  EXPECT_EQ(CoeffModulus::countPrimes(2, 5, 5), 2u);
  EXPECT_EQ(CoeffModulus::countPrimes(2, 5, 5, 20), 1u);
  // For n = 8 the only 5-bit candidate is 17, which is below 20; the next check shows that the
  // bound itself is included.
  EXPECT_EQ(CoeffModulus::countPrimes(8, 5, 5, 20), 0u);
  EXPECT_EQ(CoeffModulus::countPrimes(8, 5, 5, 17), 1u);
  // What create refuses counts nothing.
  EXPECT_EQ(CoeffModulus::countPrimes(1000, 40, 5), 0u);
  // Sizes out of range and a limit of 0 give zero as well, so callers can probe without catching
  // exceptions.
  EXPECT_EQ(CoeffModulus::countPrimes(1024, 61, 5), 0u);
  EXPECT_EQ(CoeffModulus::countPrimes(1024, 1, 5), 0u);
  EXPECT_EQ(CoeffModulus::countPrimes(1024, 40, 0), 0u);
}

TEST(SecurityTable, MatchesTheStandardForClassicalAttacks)
{
  const std::size_t degrees[] = {1024, 2048, 4096, 8192, 16384, 32768};
  // Rows follow the levels and columns the degrees declared around them, so the three arrays must
  // change together.
  const int expected[3][6] = {{27, 54, 109, 218, 438, 881}, {19, 37, 75, 152, 305, 611}, {14, 29, 58, 118, 237, 476}};
  const SecLevel levels[] = {SecLevel::TC128, SecLevel::TC192, SecLevel::TC256};
  for (int l = 0; l < 3; ++l) {
    for (int d = 0; d < 6; ++d) {
      EXPECT_EQ(CoeffModulus::maxBitCount(degrees[d], levels[l]), expected[l][d]);
    }
  }
  // Without a level the limit is the one for TC128.
  EXPECT_EQ(CoeffModulus::maxBitCount(8192), 218);
  // Degrees outside the table, on either side, allow no bits at all, while NONE sets no limit even
  // there.
  EXPECT_EQ(CoeffModulus::maxBitCount(512, SecLevel::TC128), 0);
  EXPECT_EQ(CoeffModulus::maxBitCount(65536, SecLevel::TC128), 0);
  EXPECT_EQ(CoeffModulus::maxBitCount(512, SecLevel::NONE), INT_MAX);
  // Also proves that the lookup can be used in constant expressions.
  static_assert(maxCoeffModulusBitCount(16384, SecLevel::TC128) == 438);
}

} // namespace
