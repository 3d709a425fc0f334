// The five-stage bootstrap on the mockup: stages 3 to 5 exactly (only the approximations err),
// the chain indexes of every stage and the refusals of the evaluator.

#include "BootstrapTestUtils.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "math/bootstrap/SealBootstrapEvaluator.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::BootstrapTest;
using test::bsConfig;
using test::bsDecrypt;
using test::bsEncrypt;
using test::bsMaxDiff;
using test::bsMockup;
using test::bsUniformValues;

// q / scale = 2^10 with the mockup's scale of 2^40.
constexpr uint64_t bsEvalFirstMod = 1ULL << 50;
constexpr int bsEvalDepth = 24;

// The remodded content of v: v + (q / scale) * embedding(I) for random integers |I| <= 10, slot
// j of the embedding being I(zeta^(5^j)), zeta = exp(2 pi i / 4n).
std::vector<std::complex<double>> bsRaisedInput(const std::vector<std::complex<double>>& v, unsigned seed)
{
  const int n = static_cast<int>(v.size());
  // n complex slots stand for 2n real coefficients, so the roots are of order 4n: at n = 16, 32
  // coefficients and m = 64.
  const int m = 4 * n;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-10, 10);
  std::vector<int> coefs(static_cast<std::size_t>(2 * n));
  for (int& c : coefs)
    c = dist(rng);
  std::vector<std::complex<double>> out(v);
  // Kept reduced so that k * g stays small and exact: for n = 16 it runs 1, 5, 25, 61, 49 and so
  // on, since 125 mod 64 = 61.
  long long g = 1; // 5^j mod m
  for (int j = 0; j < n; ++j) {
    std::complex<double> s = 0;
    for (int k = 0; k < 2 * n; ++k)
      s += static_cast<double>(coefs[static_cast<std::size_t>(k)]) *
           std::polar(1.0, 2 * std::numbers::pi * static_cast<double>((k * g) % m) / m);
    // 1024 is q / scale written out, 2^50 / 2^40, so it must change together with bsEvalFirstMod
    // or the mockup's scale. Otherwise the added part may no longer be a multiple of q, and the
    // reduction could not remove it.
    out[static_cast<std::size_t>(j)] += 1024.0 * s;
    g = g * 5 % m;
  }
  return out;
}

class SealBootstrapEvaluatorTest : public BootstrapTest
{};

// Starts from a tile that already carries the multiples of q, so the remodding step is not run
// here. The result must match v to 2^-8, about 0.0039, for each listed combination of transforms
// at both sizes.
TEST_F(SealBootstrapEvaluatorTest, MockupPipelineRecoversTheMessage)
{
  struct Case
  {
    std::string name;
    bool c2sFft, s2cFft, complex;
  };
  const Case cases[] = {
      {"FFT/FFT", true, true, false},
      {"FFT/matrix", true, false, false},
      {"matrix/matrix", false, false, false},
      {"complex", false, true, true},
  };
  for (int n : {16, 64}) {
    auto he = bsMockup(n, bsEvalDepth, bsEvalFirstMod);
    for (const Case& c : cases) {
      const SealBootstrapEvaluator ev(*he, bsConfig(c.c2sFft, c.s2cFft, true, false, c.complex));
      const SealBootstrapUtils& u = ev.getUtils();
      const auto v = bsUniformValues(n, c.complex, 3);
      CTile t = bsEncrypt(*he, bsRaisedInput(v, 7), u.getEncodingChainIndex());
      if (c.complex) {
        // The complex pipeline, from the remodded tile on.
        auto [a, b] = u.coef2slot(t);
        // Coefficient-to-slot gives two tiles for complex data, and each carries its own multiples
        // of q. Both must be reduced before slot2coef joins them, or the terms of size 1024 left
        // in one would swamp the message.
        u.modInPlaceForBootstrap(a, static_cast<double>(ev.getFirstMod()), false);
        u.modInPlaceForBootstrap(b, static_cast<double>(ev.getFirstMod()), false);
        t = u.slot2coef(a, b);
        // Two levels for the matrix transform, 11 for the reduction and one for
        // slot-to-coefficient make 14, while the complex target is 15 below the top. The tile
        // therefore stops one above the target.
        EXPECT_EQ(t.getChainIndex(), u.getTargetChainIndex() + 1) << c.name;
      } else {
        ev.bootstrapMockup(t);
        EXPECT_EQ(t.getChainIndex(), u.getTargetChainIndex()) << c.name;
      }
      const double err = bsMaxDiff(bsDecrypt(t), v);
      EXPECT_LE(err, std::ldexp(1.0, -8)) << c.name << " n = " << n;
      std::cout << "[ bits     ] " << c.name << " n = " << n << ": " << -std::log2(err) << std::endl;
    }
  }
}

TEST_F(SealBootstrapEvaluatorTest, MockReductions)
{
  const int n = 16;
  auto he = bsMockup(n, bsEvalDepth, bsEvalFirstMod);
  const auto v = bsUniformValues(n, false, 5);
  const auto raised = bsRaisedInput(v, 9);
  // Runs the same raised input through evaluators that differ only in the two mock flags, so the
  // outputs can be compared slot by slot. The mocks must also end at the target chain index, as
  // the real reduction does.
  auto run = [&](bool mockSin, bool mockMod) {
    BootstrapConfig cfg = bsConfig(true, true, true, false);
    cfg.mockSin = mockSin;
    cfg.mockMod = mockMod;
    const SealBootstrapEvaluator ev(*he, cfg);
    CTile t = bsEncrypt(*he, raised, ev.getUtils().getEncodingChainIndex());
    ev.bootstrapMockup(t);
    EXPECT_EQ(t.getChainIndex(), ev.getUtils().getTargetChainIndex());
    return bsDecrypt(t);
  };
  const auto byMod = run(false, true);
  const auto bySin = run(true, false);
  // Removing the multiples of q outright leaves little beyond rounding. The sine mock gets a
  // looser bound because a sine follows its argument only near 0, so a small error remains that
  // grows with the message.
  EXPECT_LE(bsMaxDiff(byMod, v), 1e-9);
  EXPECT_LE(bsMaxDiff(bySin, v), 1e-6);
  // Both set: only the sine mock runs.
  EXPECT_LE(bsMaxDiff(run(true, true), bySin), 1e-12);
}

TEST_F(SealBootstrapEvaluatorTest, ChainIndexesOfTheStages)
{
  const int n = 16;
  auto he = bsMockup(n, bsEvalDepth, bsEvalFirstMod);
  struct Case
  {
    std::string name;
    bool c2sFft, s2cFft;
    // Levels coef2slot spends: 3 through the FFT, 2 through the matrix.
    int c2sCost;
  };
  const Case cases[] = {{"FFT/FFT", true, true, 3}, {"matrix/matrix", false, false, 2}};
  for (const Case& c : cases) {
    const SealBootstrapEvaluator ev(*he, bsConfig(c.c2sFft, c.s2cFft, true, false));
    const SealBootstrapUtils& u = ev.getUtils();
    const int e = u.getEncodingChainIndex();
    EXPECT_EQ(e, he->getTopChainIndex()) << c.name;
    CTile t = bsEncrypt(*he, bsRaisedInput(bsUniformValues(n, false, 1), 2), e);
    // Tracking starts again before each stage so that the counts belong to one stage. Rotations
    // carried over from coef2slot would break the expectation of zero rotations in the reduction
    // below.
    he->startOperationCountTrack();
    auto [a, b] = u.coef2slot(t);
    const auto c2sStats = he->getRunStats();
    EXPECT_EQ(a.getChainIndex(), e - c.c2sCost) << c.name;
    he->startOperationCountTrack();
    u.modInPlaceForBootstrap(a, static_cast<double>(ev.getFirstMod()), false);
    const auto modStats = he->getRunStats();
    EXPECT_EQ(a.getChainIndex(), u.getDecodingChainIndex()) << c.name;
    // Checked on the FFT row, where 3 + 11 levels bring the tile exactly to the decoding chain
    // index, 14 below the top; the matrix row starts its reduction one level higher.
    if (c.c2sFft) {
      EXPECT_EQ(e - c.c2sCost - a.getChainIndex(), 11) << "the reduction takes 11 levels with nT 14";
    }
    he->startOperationCountTrack();
    const CTile r = u.slot2coef(a, CTile(*he));
    he->stopOperationCountTrack();
    const auto s2cStats = he->getRunStats();
    EXPECT_EQ(r.getChainIndex(), u.getTargetChainIndex()) << c.name;
    auto products = [](const RunStats& s) {
      return s.getOperationCount(RunStats::MULTIPLY_RAW) + s.getOperationCount(RunStats::SQUARE_RAW) +
             s.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW);
    };
    std::cout << "[ stages   ] " << c.name << " n = " << n << ": rotations c2s "
              << c2sStats->getOperationCount(RunStats::ROTATE) << ", mod "
              << modStats->getOperationCount(RunStats::ROTATE) << ", s2c "
              << s2cStats->getOperationCount(RunStats::ROTATE) << "; products c2s " << products(*c2sStats) << ", mod "
              << products(*modStats) << ", s2c " << products(*s2cStats) << std::endl;
    EXPECT_EQ(modStats->getOperationCount(RunStats::ROTATE), 0);
  }
}

TEST_F(SealBootstrapEvaluatorTest, ConstructorRefusalsAndAdjustments)
{
  const int n = 16;
  auto he = bsMockup(n, bsEvalDepth, bsEvalFirstMod);
  BootstrapConfig range = bsConfig(true, true);
  range.range = static_cast<BootstrapRange>(1);
  EXPECT_THROW(SealBootstrapEvaluator(*he, range), std::invalid_argument);
  EXPECT_TRUE(outputDir.listFiles().empty()) << "refused before any precomputation";

  // Complex data: coefficient-to-slot through the matrix, target top - 15.
  const BootstrapConfig complex = bsConfig(true, true, true, false, true);
  const SealBootstrapEvaluator ev(*he, complex);
  EXPECT_FALSE(ev.getConfig().coef2slotViaFFT);
  EXPECT_TRUE(ev.getConfig().slot2coefViaFFT);
  EXPECT_EQ(ev.getConfig().targetChainIndex, he->getTopChainIndex() - 15);
  EXPECT_TRUE(complex.coef2slotViaFFT) << "the caller's configuration is not changed";

  // Settings whose reduction would land below the decoding chain index.
  for (int nT : {13, 14, 15, 20}) {
    BootstrapConfig cfg = bsConfig(true, true, true, false);
    cfg.nT = nT;
    // With nT 14 the reduction takes 11 levels and lands just on the decoding chain index, so 14
    // is the last value accepted and 15 the first refused.
    if (nT <= 14) {
      EXPECT_NO_THROW(SealBootstrapEvaluator(*he, cfg)) << "nT = " << nT;
    } else {
      // A try block instead of EXPECT_THROW, because the whole message is compared, including the
      // refused nT. ADD_FAILURE is reached only if the constructor returns.
      try {
        SealBootstrapEvaluator bad(*he, cfg);
        ADD_FAILURE() << "nT = " << nT << " must be refused";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Bootstrapping with " + std::to_string(nT) +
                                             " Chebyshev coefficients for the sine and cosine would take more "
                                             "levels than the bootstrapping cost allows: give at most 14");
      }
    }
  }
  // The reduction tools themselves keep accepting nT 15.
  BootstrapConfig longSeries = bsConfig(true, true, true, false);
  longSeries.nT = 15;
  EXPECT_NO_THROW(SealBootstrapUtils(*he, longSeries, 0));
  BootstrapConfig factors = bsConfig(true, true, true, false);
  factors.multiplyFactorsInMod = true;
  try {
    SealBootstrapEvaluator bad(*he, factors);
    ADD_FAILURE() << "multiplyFactorsInMod must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Bootstrapping cannot multiply the factors into the modular reduction: the "
                                     "reduction would take more levels than the bootstrapping cost allows; leave "
                                     "that option off");
  }

  // Duplicated real input: refused, the tile exactly as given.
  BootstrapConfig dup = bsConfig(true, true, true, false);
  // This setting passes the constructor and is refused only when a tile is bootstrapped.
  dup.duplicateRealInput = true;
  const SealBootstrapEvaluator dupEv(*he, dup);
  const auto v = bsUniformValues(n, false, 4);
  // Chain index 3 rather than 0, so that lowering the tile before the refusal would show in the
  // checks below.
  CTile t = bsEncrypt(*he, v, 3);
  const double scale = t.getScale();
  EXPECT_THROW(dupEv.bootstrap(t), std::runtime_error);
  EXPECT_EQ(t.getChainIndex(), 3);
  EXPECT_EQ(t.getScale(), scale);
  // Exactly 0, with no tolerance: the refusal must come before any arithmetic on the tile.
  EXPECT_EQ(bsMaxDiff(bsDecrypt(t), v), 0);
  CTile t2 = bsEncrypt(*he, v, 3);
  EXPECT_THROW(dupEv.bootstrapReal(t, t2), std::runtime_error);
}

// Contexts that do not set the CKKS-bootstrapping trait are refused.
TEST_F(SealBootstrapEvaluatorTest, RefusesContextsWithoutTheTrait)
{
  // A missing trait raises assert_error, unlike the std::invalid_argument thrown for unsuitable
  // settings above.
  auto seal = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(512, 3, 40, 10));
  EXPECT_THROW(SealBootstrapEvaluator(*seal, BootstrapConfig()), assert_error);
  // The context reaches the evaluator through the installed maker, which refuses alike.
  EXPECT_THROW(seal->createAbstractBootstrapEvaluator(BootstrapConfig()), assert_error);
}

} // namespace
} // namespace orvane
