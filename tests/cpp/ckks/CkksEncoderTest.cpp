/*
 * Checks the CKKS encoder by round trips over many degrees and prime chains, by direct evaluation
 * of the sums behind encoding and decoding, by Galois automorphisms and by its error texts. A
 * typical test builds a ring from a degree n and prime sizes, then encodes up to n / 2 slot values
 * into one flat array of n words per prime in NTT form. It decodes that array at the same scale,
 * or takes it back to coefficients with the inverse NTT. Random generators have fixed seeds, so a
 * failure can be repeated with the same input.
 */
#include "CoreTestRing.h"
#include "ckks/Automorphism.h"
#include "ckks/CkksEncoder.h"
#include "ckks/GaloisElements.h"
#include "ckks/ModArith.h"
#include "ckks/Ntt.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace orvane::ckks;
using orvane::ckks::test::CoreTestRing;
using orvane::ckks::test::ScopedKernels;
using orvane::test::errorOf;
using Complex = std::complex<double>;

namespace {

// Takes the generator by reference, so that later draws go on with the stream and don't repeat it.
std::vector<Complex> randomComplex(std::size_t count, std::mt19937_64& rng)
{
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Complex> v(count);
  for (auto& z : v) {
    // Braces fix the evaluation order, real part first; as plain function arguments the two draws
    // could come in either order and change the data between compilers.
    z = {dist(rng), dist(rng)};
  }
  return v;
}

// Largest absolute difference over the length of a, so b must be at least as long; empty input
// gives 0.
double maxError(const std::vector<Complex>& a, const std::vector<Complex>& b)
{
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, std::abs(a[i] - b[i]));
  }
  return worst;
}

// zeta^e for zeta = exp(i pi / N).
Complex zetaPower(std::uint64_t e, std::size_t n)
{
  // zeta has order 2N, so the exponent is reduced first, which keeps the angle below 2 pi and the
  // sine and cosine accurate. For n = 64, e = 130 becomes 2 and the angle pi / 32.
  const double angle = std::numbers::pi * static_cast<double>(e % (2 * n)) / static_cast<double>(n);
  return {std::cos(angle), std::sin(angle)};
}

struct RoundTripCase
{
  // The exponent of the degree: 10 means 1024 coefficients and 512 slots.
  int logN;
  // One prime per entry, with its size in bits. The product has to hold the scaled coefficients
  // with their sign: values up to 100 at scale 2^40 stay below 2^47, so even the single 60-bit
  // prime is enough.
  std::vector<int> bits;
};

using RoundTripParam = std::tuple<RoundTripCase, bool>;

// Degree 10 with three primes gives "n1024_primes3_avx512" or "n1024_primes3_portable". The
// individual sizes are not in the name, so two cases with equal degree and prime count would
// clash.
std::string roundTripName(const testing::TestParamInfo<RoundTripParam>& info)
{
  const RoundTripCase& c = std::get<0>(info.param);
  return "n" + std::to_string(1 << c.logN) + "_primes" + std::to_string(c.bits.size()) +
         (std::get<1>(info.param) ? "_avx512" : "_portable");
}

// Each case runs with the AVX-512 kernels (where the CPU has them) and the portable ones.
class CkksEncoderRoundTrip : public testing::TestWithParam<RoundTripParam>
{};

TEST_P(CkksEncoderRoundTrip, RealAndComplexValuesComeBackAtScaleTwoToForty)
{
  const RoundTripCase& c = std::get<0>(GetParam());
  // Stays alive to the end of the test, so that encoding and decoding both run on the chosen
  // kernels.
  const ScopedKernels kernels(std::get<1>(GetParam()));
  const std::size_t n = std::size_t{1} << c.logN;
  const CoreTestRing ring(n, c.bits);
  const CkksEncoder encoder(n);
  ASSERT_EQ(encoder.slotCount(), n / 2);
  const double scale = 0x1p40;
  // Seeded by the degree alone, so both kernel variants see the same values.
  std::mt19937_64 rng(c.logN);
  std::vector<std::uint64_t> plain(ring.view().wordCount());

  const auto values = randomComplex(n / 2, rng);
  encoder.encode(values, ring.view(), scale, plain);
  std::vector<Complex> decoded(n / 2);
  encoder.decode(plain, ring.view(), scale, decoded);
  // Rounding a coefficient costs at most 0.5 / 2^40. These errors add up like random noise, to
  // about 5e-11 at n = 32768, which leaves a margin.
  EXPECT_LT(maxError(values, decoded), 1e-9);

  // Real values, fewer than the slots: zero padded; the decoded imaginary parts vanish.
  std::vector<double> reals(n / 3);
  for (auto& x : reals) {
    x = std::uniform_real_distribution<double>(-100.0, 100.0)(rng);
  }
  // For n = 1024 there are 341 values for 512 slots, so slots 341 to 511 must decode to zero. The
  // array still holds the first message, which has to be overwritten completely.
  encoder.encode(reals, ring.view(), scale, plain);
  encoder.decode(plain, ring.view(), scale, decoded);
  std::vector<double> decodedReals(n / 2);
  encoder.decode(plain, ring.view(), scale, decodedReals);
  double worst = 0.0;
  for (std::size_t j = 0; j < n / 2; ++j) {
    const double expected = j < reals.size() ? reals[j] : 0.0;
    // The complex difference also takes in the imaginary part, so one maximum covers both decode
    // overloads.
    worst = std::max({worst, std::abs(decoded[j] - Complex(expected, 0.0)), std::fabs(decodedReals[j] - expected)});
  }
  EXPECT_LT(worst, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Degrees, CkksEncoderRoundTrip,
    testing::Combine(testing::Values(RoundTripCase{10, {60}}, RoundTripCase{10, {60, 40, 40}},
                                     RoundTripCase{11, {50, 40}}, RoundTripCase{12, {60, 40, 40, 60}},
                                     RoundTripCase{13, {43, 43, 44, 44}}, RoundTripCase{14, {48, 48, 48, 49, 49}},
                                     RoundTripCase{15, {60, 50, 50}}),
                     testing::Bool()),
    roundTripName);

TEST(CkksEncoderKernels, AgreeAcrossInstructionSets)
{
  // Without AVX-512 there is no second set of kernels to compare with.
  if (!cpuHasAvx512()) {
    GTEST_SKIP() << "no AVX-512 on this CPU";
  }
  // The smallest degree has 4 complex slots, exactly the 512 bits of one register; the others need
  // many.
  for (std::size_t n : {8u, 64u, 4096u}) {
    const CoreTestRing ring(n, {60, 45, 40});
    const CkksEncoder encoder(n);
    std::mt19937_64 rng(n);
    const auto values = randomComplex(n / 2, rng);
    std::vector<std::uint64_t> plain[2];
    std::vector<Complex> decoded[2];
    std::vector<double> composed[2];
    for (int avx512 = 0; avx512 < 2; ++avx512) {
      const ScopedKernels kernels(avx512 == 1);
      plain[avx512].resize(3 * n);
      decoded[avx512].resize(n / 2);
      encoder.encode(values, ring.view(), 0x1p40, plain[avx512]);
      // Both rounds decode the portable plaintext, so a difference in encoding can't show up as
      // one in decoding. This needs round 0 to come first.
      encoder.decode(plain[0], ring.view(), 0x1p40, decoded[avx512]);
      composed[avx512].resize(n);
      // Takes the words as mere residues, still in NTT form, so the composed values need not be
      // small.
      ring.rns.composeCentredToDouble(plain[0], composed[avx512], 0.25);
    }
    EXPECT_EQ(plain[0], plain[1]) << n;
    // Exact equality of doubles: the kernels must round alike, step by step. A fused multiply-add
    // on one side only could already break this.
    EXPECT_EQ(decoded[0], decoded[1]) << n;
    EXPECT_EQ(composed[0], composed[1]) << n;
  }
}

TEST(CkksEncoderThreads, ConcurrentCallsMatchSequentialOnes)
{
  // Per-thread scratch: calls of several sizes from several threads at once.
  const std::size_t sizes[] = {1024, 4096};
  // Both vectors are filled before a thread starts and only read after that.
  std::vector<CoreTestRing> rings;
  std::vector<CkksEncoder> encoders;
  for (std::size_t n : sizes) {
    rings.emplace_back(n, std::vector<int>{50, 40});
    encoders.emplace_back(n);
  }
  std::vector<std::vector<Complex>> inputs;
  std::vector<std::vector<std::uint64_t>> expectedPlain;
  std::vector<std::vector<Complex>> expectedSlots;
  std::mt19937_64 rng(21);
  for (std::size_t t = 0; t < 8; ++t) {
    const std::size_t which = t % 2;
    const std::size_t n = sizes[which];
    // Each input is t values short of full, such as 510 of 512 for t = 2 and 2045 of 2048 for t =
    // 3, so padding left over from another call would show.
    inputs.push_back(randomComplex(n / 2 - t, rng));
    expectedPlain.emplace_back(2 * n);
    expectedSlots.emplace_back(n / 2);
    encoders[which].encode(inputs[t], rings[which].view(), 0x1p35, expectedPlain[t]);
    encoders[which].decode(expectedPlain[t], rings[which].view(), 0x1p35, expectedSlots[t]);
  }
  // One int per thread, so that threads write to separate objects and need no lock; a vector<bool>
  // would pack them into shared words.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::size_t which = t % 2;
      const std::size_t n = sizes[which];
      std::vector<std::uint64_t> plain(2 * n);
      std::vector<Complex> slots(n / 2);
      for (int round = 0; round < 20; ++round) {
        encoders[which].encode(inputs[t], rings[which].view(), 0x1p35, plain);
        encoders[which].decode(plain, rings[which].view(), 0x1p35, slots);
        // Adds 1 for each round that differs, so the final comparison also tells how often a
        // thread failed.
        failures[t] += plain != expectedPlain[t] || slots != expectedSlots[t];
      }
    });
  }
  // The counters may be read only after the joins, which also make the threads' writes visible
  // here.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(CkksEncoderReference, TinyDegreesRoundTrip)
{
  // From one slot up to 16, so degrees smaller than a vector register are covered too.
  for (std::size_t n : {2u, 4u, 8u, 16u, 32u}) {
    const CoreTestRing ring(n, {40, 40});
    const CkksEncoder encoder(n);
    std::mt19937_64 rng(n);
    const auto values = randomComplex(n / 2, rng);
    std::vector<std::uint64_t> plain(2 * n);
    std::vector<Complex> decoded(n / 2);
    encoder.encode(values, ring.view(), 0x1p30, plain);
    encoder.decode(plain, ring.view(), 0x1p30, decoded);
    // At scale 2^30 one rounding costs up to about 4.7e-10, hence a looser bound than at 2^40.
    EXPECT_LT(maxError(values, decoded), 1e-8) << n;
  }
}

// Builds the plaintext without the encoder, so decoding is judged on its own and not against a
// matching mistake in encode.
TEST(CkksEncoderReference, DecodeEvaluatesAtTheRotationGroupPowers)
{
  const std::size_t n = 64;
  const CoreTestRing ring(n, {50, 50});
  const CkksEncoder encoder(n);
  std::mt19937_64 rng(3);
  // Small signed integer coefficients, put into NTT form prime by prime.
  std::vector<std::int64_t> coeffs(n);
  std::vector<std::uint64_t> plain(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    // The remainder lies in 0 to 2000, so the coefficients run from -1000 to 1000.
    coeffs[k] = static_cast<std::int64_t>(rng() % 2001) - 1000;
    for (std::size_t i = 0; i < 2; ++i) {
      // A negative coefficient c becomes q + c, so that the primes all hold residues of the same
      // signed number.
      plain[i * n + k] = reduceDoubleMod(static_cast<double>(coeffs[k]), ring.moduli[i]);
    }
  }
  nttNegacyclicHarvey(plain, ring.view());
  std::vector<Complex> decoded(n / 2);
  // With scale 1 the slots are the plain values of the polynomial.
  encoder.decode(plain, ring.view(), 1.0, decoded);
  std::uint64_t g = 1; // 5^j mod 2N
  // For n = 64 the exponents run 1, 5, 25, 125, 113 and so on, since 625 mod 128 is 113. Their
  // order is the slot order, which rotations depend on.
  for (std::size_t j = 0; j < n / 2; ++j, g = g * 5 % (2 * n)) {
    Complex expected = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      expected += static_cast<double>(coeffs[k]) * zetaPower(g * k, n);
    }
    EXPECT_LT(std::abs(decoded[j] - expected), 1e-9) << "slot " << j;
  }
}

// The counterpart for encode: compares its integer coefficients with the sum written out, without
// using decode.
TEST(CkksEncoderReference, EncodeInterpolatesTheSlotsAndTheirConjugates)
{
  const std::size_t n = 128;
  const CoreTestRing ring(n, {60});
  const CkksEncoder encoder(n);
  std::mt19937_64 rng(4);
  const auto values = randomComplex(n / 2, rng);
  const double scale = 0x1p30;
  std::vector<std::uint64_t> plain(n);
  encoder.encode(values, ring.view(), scale, plain);
  inverseNttNegacyclicHarvey(plain, ring.view());
  // c_k = (2/N) Re sum_j z_j zeta^(-5^j k): the real polynomial with m(zeta^(+-5^j)) = z_j, conj z_j.
  const std::uint64_t q = ring.moduli[0].value();
  for (std::size_t k = 0; k < n; ++k) {
    Complex sum = 0.0;
    std::uint64_t g = 1;
    for (std::size_t j = 0; j < n / 2; ++j, g = g * 5 % (2 * n)) {
      // Forms the negative exponent without unsigned wrap: with n = 128, g = 5 and k = 60, 300 mod
      // 256 is 44 and the exponent 212. A remainder of 0 gives 2n, which zetaPower takes back to
      // 0.
      sum += values[j] * zetaPower(2 * n - g * k % (2 * n), n);
    }
    const double expected = std::round(scale * 2.0 / static_cast<double>(n) * sum.real());
    // Residues above q / 2 stand for negative numbers, so q - 1 reads as -1.
    const double actual = plain[k] > q / 2 ? -static_cast<double>(q - plain[k]) : static_cast<double>(plain[k]);
    // The two sums carry different floating-point errors, so a value close to a half may round to
    // neighbouring integers.
    EXPECT_LE(std::fabs(actual - expected), 1.0) << "coefficient " << k;
  }
}

// A constant polynomial has the same value at every NTT point, so each prime's words all hold one
// residue.
TEST(CkksEncoderConstant, PutsTheRoundedScaledValueInEveryPosition)
{
  const std::size_t n = 1024;
  const CoreTestRing ring(n, {60, 40, 40});
  const CkksEncoder encoder(n);
  std::vector<std::uint64_t> plain(3 * n);
  std::vector<Complex> decoded(n / 2);
  // Covers an exact value, one that needs rounding, zero, and both signs near 2^30, which scaled
  // by 2^40 reach 2^70 and no longer fit 64 bits.
  for (double value : {3.25, -7.0 / 3.0, 0.0, 0x1p30, -0x1p30 - 0.5}) {
    const double scale = 0x1p40;
    encoder.encode(value, ring.view(), scale, plain);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint64_t expected = reduceDoubleMod(std::round(value * scale), ring.moduli[i]);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(plain[i * n + k], expected);
      }
    }
    auto coeffs = plain;
    inverseNttNegacyclicHarvey(coeffs, ring.view());
    for (std::size_t i = 0; i < 3; ++i) {
      // Back in coefficient form only the constant term may remain, with the residue it had at
      // each point.
      EXPECT_EQ(coeffs[i * n], plain[i * n]);
      for (std::size_t k = 1; k < n; ++k) {
        ASSERT_EQ(coeffs[i * n + k], 0u);
      }
    }
    encoder.decode(plain, ring.view(), scale, decoded);
    for (const Complex& z : decoded) {
      // Relative above 1: for 2^30 the bound is about 1.1e-3, as doubles have a fixed number of
      // digits and not a fixed step.
      ASSERT_NEAR(z.real(), value, 1e-12 * std::max(1.0, std::fabs(value)));
      ASSERT_NEAR(z.imag(), 0.0, 1e-12);
    }
  }
}

TEST(CkksEncoderLarge, CoefficientsBeyondSixtyFourBitsAreExact)
{
  const std::size_t n = 2048;
  const CoreTestRing ring(n, {60, 60, 60, 60, 60});
  const CkksEncoder encoder(n);
  std::mt19937_64 rng(6);
  const auto values = randomComplex(n / 2, rng);
  std::vector<std::uint64_t> plain(5 * n);
  std::vector<Complex> decoded(n / 2);
  // Coefficients now reach far past 64 bits, while five 60-bit primes leave ample room. Rounding
  // to integers is negligible at this scale, so the tolerance is down to double precision.
  const double scale = 0x1p100;
  encoder.encode(values, ring.view(), scale, plain);
  encoder.decode(plain, ring.view(), scale, decoded);
  EXPECT_LT(maxError(values, decoded), 1e-12);
  // A constant far above 2^64 too.
  encoder.encode(-12345.678, ring.view(), scale, plain);
  encoder.decode(plain, ring.view(), scale, decoded);
  EXPECT_NEAR(decoded[7].real(), -12345.678, 1e-9);
}

TEST(CkksEncoderAutomorphism, FivePowersRotateLeftAndMinusOneConjugates)
{
  const std::size_t n = 256;
  const std::size_t slots = n / 2;
  const CoreTestRing ring(n, {50, 40});
  const CkksEncoder encoder(n);
  std::mt19937_64 rng(9);
  const auto values = randomComplex(slots, rng);
  const double scale = 0x1p36;
  std::vector<std::uint64_t> plain(ring.view().wordCount());
  encoder.encode(values, ring.view(), scale, plain);
  // A copy, because the inverse transform works in place and plain is still needed in NTT form.
  std::vector<std::uint64_t> coeffForm = plain;
  inverseNttNegacyclicHarvey(coeffForm, ring.view());

  std::vector<std::uint64_t> rotated(plain.size());
  std::vector<std::uint64_t> viaCoeff(plain.size());
  std::vector<Complex> decoded(slots);
  for (int step : {1, 2, 5, 64, 127}) {
    const std::uint32_t elt = galois::eltFromStep(step, n);
    // Step 2 gives 25, the power of 5 modulo 512 that shifts the slot exponents by two places.
    EXPECT_EQ(elt, exponentiateUintMod(5, static_cast<std::uint64_t>(step), Modulus(2 * n)));
    applyGaloisNtt(plain, elt, ring.view(), rotated);
    encoder.decode(rotated, ring.view(), scale, decoded);
    for (std::size_t j = 0; j < slots; ++j) {
      // A left rotation: with step 127, slot 1 gets value 128 mod 128 = 0.
      ASSERT_LT(std::abs(decoded[j] - values[(j + static_cast<std::size_t>(step)) % slots]), 1e-8) << step;
    }
    // The coefficient-form automorphism is the same map.
    applyGaloisCoeff(coeffForm, elt, ring.view(), viaCoeff);
    nttNegacyclicHarvey(viaCoeff, ring.view());
    // Both routes work on exact residues, so they must agree word for word and not just within a
    // tolerance.
    ASSERT_EQ(viaCoeff, rotated);
  }
  // 511 is -1 mod 512. It sends each root to its inverse, which for real coefficients conjugates
  // the slots.
  const std::uint32_t conjugation = static_cast<std::uint32_t>(2 * n - 1);
  // This overload takes a permutation computed beforehand and needs no ring.
  applyGaloisNtt(plain, galois::nttPermutation(conjugation, n), rotated);
  encoder.decode(rotated, ring.view(), scale, decoded);
  for (std::size_t j = 0; j < slots; ++j) {
    ASSERT_LT(std::abs(decoded[j] - std::conj(values[j])), 1e-8);
  }
  applyGaloisCoeff(coeffForm, conjugation, ring.view(), viaCoeff);
  nttNegacyclicHarvey(viaCoeff, ring.view());
  EXPECT_EQ(viaCoeff, rotated);

  // An even element has no inverse modulo 2N, so it gives no automorphism.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyGaloisCoeff(coeffForm, 4, ring.view(), viaCoeff); }),
            "Galois element is not valid");
  // Odd, but 513 lies beyond the largest element 511.
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { applyGaloisNtt(plain, static_cast<std::uint32_t>(2 * n + 1), ring.view(), viaCoeff); }),
            "Galois element is not valid");
  // Source and target must differ: permuting in place would read words already overwritten.
  EXPECT_THROW(applyGaloisNtt(plain, 5, ring.view(), plain), std::invalid_argument);
}

TEST(CkksEncoderErrors, ReportBadInputWithItsTexts)
{
  const std::size_t n = 1024;
  const CoreTestRing ring(n, {60, 40, 40}); // Q has 139 or 140 bits
  // The limits below are taken from the real product, as its length depends on the primes found.
  const int totalBits = ring.rns.productBitCount();
  const CkksEncoder encoder(n);
  std::vector<std::uint64_t> plain(3 * n);
  const RingView view = ring.view();

  const std::vector<double> tooMany(n / 2 + 1, 1.0);
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { encoder.encode(tooMany, view, 0x1p40, plain); }),
      "values_size is too large: 513 values for 512 slots; give at most 512 values per ciphertext (or "
      "use a context with more slots), or encode larger data with a TTEncoder, which spreads it over several tiles");
  const std::vector<Complex> tooManyComplex(n / 2 + 2);
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { encoder.encode(tooManyComplex, view, 0x1p40, plain); }),
      "values_size is too large: 514 values for 512 slots; give at most 512 values per ciphertext (or "
      "use a context with more slots), or encode larger data with a TTEncoder, which spreads it over several tiles");
  const std::vector<double> one = {1.0};
  // The last entry, 2^(totalBits - 1), is too large; the check after the loop shows that half of
  // it is accepted. Zero, negative and non-finite scales are refused with the same text.
  for (double scale : std::vector<double>{0.0, -1.0, std::nan(""), INFINITY, std::ldexp(1.0, totalBits - 1)}) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encode(one, view, scale, plain); }), "scale out of bounds")
        << scale;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encode(1.0, view, scale, plain); }), "scale out of bounds")
        << scale;
  }
  // Encodes zero, so only the limit on the scale is at work and not the one on the values.
  EXPECT_NO_THROW(encoder.encode(0.0, view, std::ldexp(1.0, totalBits - 2), plain));
  // 2^110 times 2^40 is 2^150, more than the product of the primes can hold.
  const std::vector<double> huge = {0x1p110};
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encode(huge, view, 0x1p40, plain); }),
            "encoded values are too large");
  // Scaled by 2^40 this is 2^(totalBits - 2), just too large, while 2^(totalBits - 3) below
  // passes.
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { encoder.encode(std::ldexp(1.0, totalBits - 42), view, 0x1p40, plain); }),
      "encoded values are too large");
  EXPECT_NO_THROW(encoder.encode(std::ldexp(1.0, totalBits - 43), view, 0x1p40, plain));
  // A finite value comes first, so looking at the first entry alone is not enough.
  const std::vector<double> notFinite = {1.0, std::nan("")};
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encode(notFinite, view, 0x1p40, plain); }),
            "encoded values are not finite");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encode(INFINITY, view, 0x1p40, plain); }),
            "encoded values are not finite");

  // Room for two primes where the ring has three; encode and decode both insist on the exact word
  // count.
  std::vector<std::uint64_t> shortPlain(2 * n);
  EXPECT_THROW(encoder.encode(one, view, 0x1p40, shortPlain), std::invalid_argument);
  // A view made from the degree and the NTT tables alone is not enough for encoding.
  EXPECT_THROW(encoder.encode(one, RingView(n, ring.ntt), 0x1p40, plain), std::invalid_argument);
  // The encoder's degree must be that of the ring.
  EXPECT_THROW(CkksEncoder(2 * n).encode(one, view, 0x1p40, plain), std::invalid_argument);
  std::vector<Complex> decoded(n / 2);
  std::vector<Complex> wrongSize(n);
  EXPECT_THROW(encoder.decode(plain, view, 0x1p40, wrongSize), std::invalid_argument);
  EXPECT_THROW(encoder.decode(plain, view, 0.0, decoded), std::invalid_argument);
  EXPECT_THROW(encoder.decode(shortPlain, view, 0x1p40, decoded), std::invalid_argument);
  // The degree must be a power of two.
  EXPECT_THROW(CkksEncoder(1000), std::invalid_argument);
}

} // namespace
