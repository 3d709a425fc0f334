// Samplers of ternary, uniform and Gaussian RNS polynomials, and the fixed
// seed-to-secret mapping.
#include "CoreTestRing.h"
#include "ckks/Sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::ckks {
namespace {

const PrngSeed SEED{0x0123456789abcdefULL, 1, 2, 3, 4, 5, 6, 7};

std::string signs(std::span<const int8_t> values)
{
  std::string s;
  for (const int8_t v : values)
    s += v < 0 ? '-' : v == 0 ? '0' : '+';
  return s;
}

// Golden values of the seed-to-secret mapping. They must never change: keys
// saved as their seed are re-derived through it. Computed independently from
// the documented construction; the stream has a skipped byte 255 at offset 51.
TEST(SampleTernaryFromSeed, GoldenCoefficients)
{
  const auto values = sampleTernaryFromSeed(SEED, 16412);
  EXPECT_EQ(signs(std::span(values).first(64)), "-+-0-0--+0++00-0-00-+0--0++0--+0+---++0--0-++-++-+-++++-+00000++");
  EXPECT_EQ(signs(std::span(values).subspan(1000, 32)), "--00++0--++--+00-+0-00++++---00+");
  // Crosses into the second stream block.
  EXPECT_EQ(signs(std::span(values).subspan(16380, 32)), "+-0++-++0+0+-+0+0+++--0+-+-+-00+");
  std::map<int, int> counts;
  for (std::size_t i = 0; i < 16384; ++i)
    ++counts[values[i]];
  EXPECT_EQ(counts[-1], 5420);
  EXPECT_EQ(counts[0], 5480);
  EXPECT_EQ(counts[1], 5484);
}

TEST(SampleTernaryFromSeed, PrefixIndependentOfDegreeAndModuli)
{
  const auto longer = sampleTernaryFromSeed(SEED, 4096);
  const auto shorter = sampleTernaryFromSeed(SEED, 100);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
  const std::vector<uint64_t> moduli{97, 1099511627689ULL};
  const std::size_t n = 256;
  std::vector<uint64_t> rns(moduli.size() * n);
  sampleTernaryFromSeed(SEED, moduli, n, rns);
  for (std::size_t i = 0; i < moduli.size(); ++i)
    for (std::size_t j = 0; j < n; ++j)
      ASSERT_EQ(rns[i * n + j], longer[j] < 0 ? moduli[i] - 1 : uint64_t(longer[j]));
  EXPECT_NE(sampleTernaryFromSeed(PrngSeed{1}, 64), sampleTernaryFromSeed(PrngSeed{2}, 64));
}

TEST(SampleTernary, SameValueInEveryPrimeAndBalanced)
{
  const std::vector<uint64_t> moduli{3, 65537, (uint64_t(1) << 60) - 93};
  const std::size_t n = 9000;
  std::vector<uint64_t> rns(moduli.size() * n);
  Blake2xbPrng prng(PrngSeed{11});
  sampleTernary(prng, moduli, n, rns);
  std::map<int, int> counts;
  for (std::size_t j = 0; j < n; ++j) {
    const uint64_t r = rns[n + j];
    const int v = r == 0 ? 0 : r == 1 ? 1 : r == moduli[1] - 1 ? -1 : 99;
    ASSERT_NE(v, 99) << "coefficient " << j;
    ++counts[v];
    for (std::size_t i = 0; i < moduli.size(); ++i)
      ASSERT_EQ(rns[i * n + j], v < 0 ? moduli[i] - 1 : uint64_t(v));
  }
  for (const int v : {-1, 0, 1})
    EXPECT_NEAR(counts[v], n / 3.0, 0.05 * n / 3) << "value " << v;
}

struct UniformCase
{
  const char* name;
  uint64_t q;
};

class SampleUniform : public testing::TestWithParam<UniformCase>
{};

// Counts residues in 32 equal ranges of [0, q) and applies a chi-square test
// with a loose bound (31 degrees of freedom; the bound is far in the tail).
// The modulus 3 * 2^62 + 1 catches a plain w mod q, which would make the
// lowest third of the range twice as likely as the rest.
TEST_P(SampleUniform, BelowModulusAndUniform)
{
  const uint64_t q = GetParam().q;
  const std::vector<uint64_t> moduli{q, 1000003};
  const std::size_t n = 32768;
  std::vector<uint64_t> rns(moduli.size() * n);
  Blake2xbPrng prng(PrngSeed{2024});
  sampleUniform(prng, moduli, n, rns);
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    constexpr int BINS = 32;
    std::vector<double> bins(BINS);
    for (std::size_t j = 0; j < n; ++j) {
      const uint64_t r = rns[i * n + j];
      ASSERT_LT(r, moduli[i]);
      const auto bin = static_cast<std::size_t>((static_cast<unsigned __int128>(r) * BINS) / moduli[i]);
      bins[bin] += 1;
    }
    double chi2 = 0;
    for (std::size_t b = 0; b < BINS; ++b) {
      // Exact expected count of bin b: residues r with floor(r * BINS / q) = b.
      const auto lo = static_cast<double>((static_cast<unsigned __int128>(moduli[i]) * b + BINS - 1) / BINS);
      const auto hi = static_cast<double>((static_cast<unsigned __int128>(moduli[i]) * (b + 1) + BINS - 1) / BINS);
      const double expected = n * (hi - lo) / static_cast<double>(moduli[i]);
      chi2 += (bins[b] - expected) * (bins[b] - expected) / expected;
    }
    EXPECT_LT(chi2, 80.0) << "modulus " << moduli[i];
  }
  // Blocks of different primes are drawn independently, not copied.
  EXPECT_NE(rns[0] % 1000003, rns[n]);
}

INSTANTIATE_TEST_SUITE_P(Moduli, SampleUniform,
                         testing::Values(UniformCase{"q97", 97}, UniformCase{"q12289", 12289},
                                         UniformCase{"q60bit", (uint64_t(1) << 60) - 93},
                                         UniformCase{"qThreeQuarters", 3 * (uint64_t(1) << 62) + 1}),
                         [](const testing::TestParamInfo<UniformCase>& info) { return std::string(info.param.name); });

TEST(SampleGaussian, BoundedWithExpectedDeviation)
{
  const std::size_t n = 65536;
  std::vector<int8_t> values(n);
  Blake2xbPrng prng(PrngSeed{7, 7});
  sampleGaussianValues(prng, values);
  double sum = 0, sumSquares = 0;
  int zeros = 0, beyondTwoSigma = 0;
  for (const int8_t v : values) {
    ASSERT_LE(std::abs(int(v)), GAUSSIAN_BOUND);
    sum += v;
    sumSquares += double(v) * v;
    zeros += v == 0;
    beyondTwoSigma += std::abs(v) > 6.4;
  }
  const double mean = sum / n;
  const double deviation = std::sqrt(sumSquares / n - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(deviation, GAUSSIAN_SIGMA, 0.05);
  // Exact values for this discrete Gaussian: P(0) = 0.12467, P(|x| >= 7) = 0.04139.
  EXPECT_NEAR(double(zeros) / n, 0.12467, 0.006);
  EXPECT_NEAR(double(beyondTwoSigma) / n, 0.04139, 0.004);
}

// The RNS form holds the values of sampleGaussianValues, with the AVX-512 loops and the
// portable ones alike (a degree that is no multiple of a vector exercises the tails).
TEST(SampleGaussian, RnsFormConsistentOnBothKernelPaths)
{
  const std::vector<uint64_t> moduli{1099511627689ULL, 65537};
  const std::size_t n = 4099;
  std::vector<int8_t> values(n);
  Blake2xbPrng b(PrngSeed{3});
  sampleGaussianValues(b, values);
  for (const bool avx512 : {false, true}) {
    const test::ScopedKernels kernels(avx512);
    std::vector<uint64_t> rns(moduli.size() * n);
    Blake2xbPrng a(PrngSeed{3});
    sampleGaussian(a, moduli, n, rns);
    for (std::size_t i = 0; i < moduli.size(); ++i)
      for (std::size_t j = 0; j < n; ++j)
        ASSERT_EQ(rns[i * n + j], values[j] < 0 ? moduli[i] - uint64_t(-values[j]) : uint64_t(values[j]))
            << (avx512 ? "AVX-512" : "portable");
  }
}

TEST(Sampling, RejectsBadShapesWithoutDrawing)
{
  const std::vector<uint64_t> moduli{97, 193};
  std::vector<uint64_t> wrongSize(2 * 16 - 1);
  std::vector<uint64_t> out(2 * 16);
  const std::vector<uint64_t> tiny{1};
  const std::vector<uint64_t> smallForGaussian{17};
  std::vector<uint64_t> one(16);
  Blake2xbPrng prng(PrngSeed{5});
  EXPECT_THROW(sampleUniform(prng, moduli, 16, wrongSize), std::invalid_argument);
  EXPECT_THROW(sampleTernary(prng, moduli, 16, wrongSize), std::invalid_argument);
  EXPECT_THROW(sampleGaussian(prng, moduli, 16, wrongSize), std::invalid_argument);
  EXPECT_THROW(sampleUniform(prng, tiny, 16, one), std::invalid_argument);
  EXPECT_THROW(sampleTernary(prng, tiny, 16, one), std::invalid_argument);
  EXPECT_THROW(sampleGaussian(prng, smallForGaussian, 16, one), std::invalid_argument);
  EXPECT_THROW(sampleTernaryFromSeed(SEED, moduli, 16, wrongSize), std::invalid_argument);
  const std::vector<int8_t> big{20, -3};
  std::vector<uint64_t> two(2);
  EXPECT_THROW(smallToRns(big, smallForGaussian, two), std::invalid_argument);
  // The failed calls consumed nothing.
  Blake2xbPrng fresh(PrngSeed{5});
  EXPECT_EQ(prng.nextUint64(), fresh.nextUint64());
}

} // namespace
} // namespace orvane::ckks
