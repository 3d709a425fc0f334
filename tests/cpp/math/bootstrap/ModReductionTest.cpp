// Approximate modular reduction: powers, angle doubling, the traced range check and the sweep.

#include "BootstrapTestUtils.h"
#include "hebase/mockup/RunStats.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <numbers>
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

// Runs the reduction steps on mockup ciphertexts and compares the decrypted slots with the same
// formulas computed in the clear. he is declared before utils because utils is built from it.
class ModReductionTest : public BootstrapTest
{
protected:
  static constexpr int n = 16;
  std::shared_ptr<MockupContext> he = bsMockup(n, 24);
  SealBootstrapUtils utils{*he, bsConfig(true, true, true, false), 0};

  // Values of modulus about 0.9 to 1.1, so that high powers stay representable.
  std::vector<std::complex<double>> base() const
  {
    // Slot i has modulus 0.98 + 0.003 i and angle 0.1 i, so the moduli run from 0.98 to 1.025 and
    // their 72nd powers from about 0.23 to 5.9.
    std::vector<std::complex<double>> v(n);
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(i)] = std::polar(0.98 + 0.003 * i, 0.1 * i);
    return v;
  }
};

TEST_F(ModReductionTest, PowersByBinaryExponentiation)
{
  struct Case
  {
    int d;
    int levels; // chain indexes consumed
  };
  // Each product costs one level, and the squarings can advance alongside the accumulated result.
  // For 7 = 1 + 2 + 4, x^2 takes 1 level, x^3 and x^4 take 2, and x^7 takes 3. For 72 = 8 + 64,
  // x^64 takes 6, and the product with x^8 makes 7.
  const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {5, 3}, {7, 3}, {72, 7}};
  const int top = he->getTopChainIndex();
  for (const Case& c : cases) {
    CTile t = bsEncrypt(*he, base(), top);
    utils.powInPlace(t, c.d);
    std::vector<std::complex<double>> want = base();
    for (auto& w : want)
      w = std::pow(w, c.d);
    EXPECT_LT(bsMaxDiff(bsDecrypt(t), want), 1e-9) << "d = " << c.d;
    EXPECT_EQ(t.getChainIndex(), top - c.levels) << "d = " << c.d;
  }
  // d = 0: a fresh encryption of ones at the top.
  CTile t = bsEncrypt(*he, base(), top - 5);
  utils.powInPlace(t, 0);
  EXPECT_LT(bsMaxDiff(bsDecrypt(t), std::vector<std::complex<double>>(n, 1.0)), 1e-12);
  EXPECT_EQ(t.getChainIndex(), top);
  // pow leaves its input alone.
  const CTile in = bsEncrypt(*he, base(), top);
  const CTile out = utils.pow(in, 5);
  EXPECT_LT(bsMaxDiff(bsDecrypt(in), base()), 1e-12);
  EXPECT_EQ(out.getChainIndex(), top - 3);
  EXPECT_THROW(utils.powInPlace(t, -1), std::runtime_error);
}

TEST_F(ModReductionTest, PowerSeventyTwoTakesSevenProducts)
{
  he->startOperationCountTrack();
  CTile t = bsEncrypt(*he, base(), he->getTopChainIndex());
  utils.powInPlace(t, 72);
  he->stopOperationCountTrack();
  const auto stats = he->getRunStats();
  // Six squarings reach x^64 and one product with x^8 finishes. The two counters are added, so the
  // total holds whichever of them a squaring is counted under.
  EXPECT_EQ(stats->getOperationCount(RunStats::MULTIPLY_RAW) + stats->getOperationCount(RunStats::SQUARE_RAW), 7);
}

TEST_F(ModReductionTest, AngleDoublingAndItsRefusals)
{
  const int top = he->getTopChainIndex();
  std::vector<std::complex<double>> angles(n);
  for (int i = 0; i < n; ++i)
    angles[static_cast<std::size_t>(i)] = -1.5 + 0.2 * i;
  auto cosOf = [&](double k) {
    std::vector<std::complex<double>> v(n);
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(i)] = std::cos(k * angles[static_cast<std::size_t>(i)].real());
    return v;
  };
  auto sinOf = [&](double k) {
    std::vector<std::complex<double>> v(n);
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(i)] = std::sin(k * angles[static_cast<std::size_t>(i)].real());
    return v;
  };
  struct Case
  {
    // The angle's multiplier; the lambdas above use the fixture's n, the slot count.
    int n;
    bool refused;
    int doublings;
  };
  // Doubling reaches powers of two alone: 4 takes two doublings and two chain indexes, and 1 takes
  // none. 3, 6 and 0 are not powers of two and must throw.
  const Case cases[] = {{1, false, 0}, {2, false, 1}, {4, false, 2}, {3, true, 0}, {6, true, 0}, {0, true, 0}};
  for (const Case& c : cases) {
    CTile cosA = bsEncrypt(*he, cosOf(1), top);
    CTile sinA = bsEncrypt(*he, sinOf(1), top);
    if (c.refused) {
      EXPECT_THROW(utils.multiplyAngleInPlace(cosA, sinA, c.n), std::runtime_error) << "n = " << c.n;
      // Refused before any doubling: both tiles as given.
      EXPECT_LT(bsMaxDiff(bsDecrypt(cosA), cosOf(1)), 1e-12) << "n = " << c.n;
      EXPECT_LT(bsMaxDiff(bsDecrypt(sinA), sinOf(1)), 1e-12) << "n = " << c.n;
      EXPECT_EQ(cosA.getChainIndex(), top);
      continue;
    }
    // Since sin 2a = 2 sin a cos a, a doubling needs both tiles, and they must hold the cosine and
    // sine of the same angle.
    utils.multiplyAngleInPlace(cosA, sinA, c.n);
    EXPECT_LT(bsMaxDiff(bsDecrypt(cosA), cosOf(c.n)), 1e-9) << "n = " << c.n;
    EXPECT_LT(bsMaxDiff(bsDecrypt(sinA), sinOf(c.n)), 1e-9) << "n = " << c.n;
    EXPECT_EQ(cosA.getChainIndex(), top - c.doublings) << "n = " << c.n;
  }
}

// The four steps alone give 2 sin(pi R x); traced, an input outside [-0.5, 0.5] is refused.
TEST_F(ModReductionTest, SineOfTheScaledInputAndTracedRangeCheck)
{
  // Starting 3 below the encoding index, the reduction must end exactly at the decoding index; a
  // change in the number of levels it uses shows up in the index check after the call.
  const int e = utils.getEncodingChainIndex() - 3;
  std::vector<std::complex<double>> x(n);
  for (int i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i)] = -0.45 + 0.06 * i;
  CTile c = bsEncrypt(*he, x, e);
  utils.modInPlace(c, static_cast<double>(utils.getFirstMod()), false);
  EXPECT_EQ(c.getChainIndex(), utils.getDecodingChainIndex());
  std::vector<double> got;
  double worst = 0;
  const auto res = bsDecrypt(c);
  for (int i = 0; i < n; ++i) {
    const double want = 2 * std::sin(std::numbers::pi * utils.getR() * x[static_cast<std::size_t>(i)].real());
    worst = std::max(worst, std::abs(res[static_cast<std::size_t>(i)].real() - want));
  }
  // Only the Chebyshev approximation of degree 13 errs, magnified by the 72nd power.
  EXPECT_LT(worst, 1e-2);

  // Slot 3 held -0.27. Raising it alone past 0.5 lets the printed line be checked for both the
  // slot and the value.
  x[3] = 0.55;
  CTile bad = bsEncrypt(*he, x, e);
  testing::internal::CaptureStdout();
  try {
    utils.modInPlace(bad, static_cast<double>(utils.getFirstMod()), true);
    ADD_FAILURE() << "an input above 0.5 must be refused when traced";
  } catch (const std::runtime_error& ex) {
    EXPECT_EQ(std::string(ex.what()).rfind("mod1 abs(cis input)>0.5: ", 0), 0u) << ex.what();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("abs(s[3]) = 0.55"), std::string::npos) << out;
}

TEST_F(ModReductionTest, SearchModsSweep)
{
  const std::string file = outputDir.getPath() + "/sweep.csv";
  testing::internal::CaptureStdout();
  // A largest m of -1 leaves no row to compute, so the file gets its header alone and the call
  // returns -1.
  EXPECT_EQ(utils.searchMods(1024, 4, -1, 72, 3, file), -1);
  std::ifstream headerOnly(file);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(headerOnly, line))
    lines.push_back(line);
  EXPECT_EQ(lines, std::vector<std::string>{"x, m, logq, y, diff, mean, std"});

  // m = 0, 1 and y = 0, 2, 4: six rows, each x = m q + y reduced to about y (the factors
  // 2/(qR) and q/(4 pi) multiplied in by the reduction itself).
  BootstrapConfig withFactors = bsConfig(true, true, true, false);
  // For v = m q + y the input becomes x = 2v / (qR), so 2 sin(pi R x) equals 2 sin(2 pi y / q),
  // and the factor q / (4 pi) turns it into q / (2 pi) sin(2 pi y / q). With q = 1024 and y = 4
  // that is about 3.9996, so the sine itself uses little of the 0.2 allowed below.
  withFactors.multiplyFactorsInMod = true;
  const SealBootstrapUtils factorUtils(*he, withFactors, 0);
  const std::string sweep = outputDir.getPath() + "/sweep2.csv";
  const double worst = factorUtils.searchMods(1024, 4, 1, 72, 3, sweep);
  testing::internal::GetCapturedStdout();
  std::ifstream rows(sweep);
  lines.clear();
  while (std::getline(rows, line))
    lines.push_back(line);
  // Stops the test on a short file, since lines[4] is read next. That line is the first row of m =
  // 1, after the header and the three rows of m = 0.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4].rfind("1024, 1, 1024, 0, ", 0), 0u) << lines[4];
  EXPECT_GT(worst, 0);
  EXPECT_LT(worst, 0.2);

  // steps below 1 would never end: refused before the file is opened.
  const std::string none = outputDir.getPath() + "/none.csv";
  EXPECT_THROW(utils.searchMods(1024, 4, 1, 72, 0, none), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(none));
}

} // namespace
} // namespace orvane
