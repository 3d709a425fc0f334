// End-to-end bootstrapping on the CKKS engine, through the test-only bootstrappable context
// (sparse secret of 64 non-zero coefficients, security level 0).

#include "BootstrapTestUtils.h"
#include "BootstrappableSealCkksContext.h"
#include "BootstrappingRequirement.h"
#include "hebase/BootstrapEvaluator.h"
#include "math/bootstrap/SealBootstrapEvaluator.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::BootstrapTest;
using test::bsConfig;
using test::bsDecrypt;
using test::bsEncrypt;
using test::bsMaxDiff;
using test::bsUniformValues;
using test_support::BootstrappableSealCkksContext;

// A bootstrappable context of n slots, depth 20, fractional 40 and integer 5 bits, with the
// power-of-two rotation keys and the conjugation key.
std::shared_ptr<BootstrappableSealCkksContext> bsEngineContext(int n)
{
  auto he = std::make_shared<BootstrappableSealCkksContext>();
  he->init(test_support::engineRequirement(n, 20, 40, 5));
  return he;
}

class SealBootstrapEngineTest : public BootstrapTest
{};

// Real FFT path at 2048 slots through the facade: a tile at chain index 0 returns at t = 4, and
// the scale checks inside stay silent (from 2048 slots the rescaled scales differ from the
// accurate ones by rounding, about 1e-16 relatively, which used to print two warnings).
TEST_F(SealBootstrapEngineTest, RealFftPathAt2048Slots)
{
  const int n = 2048;
  auto he = bsEngineContext(n);
  const BootstrapEvaluator facade(*he, BootstrapConfig());
  const auto& ev = dynamic_cast<const SealBootstrapEvaluator&>(facade.getImpl());
  EXPECT_EQ(ev.getUtils().getEncodingChainIndex(), he->getTopChainIndex());
  const auto v = bsUniformValues(n, false, 21);
  CTile c = bsEncrypt(*he, v, 0);
  testing::internal::CaptureStdout();
  facade.bootstrap(c);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("wrong scale"), std::string::npos) << printed;
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(c.getScale(), he->getAccurateScale(4));
  const double err = bsMaxDiff(bsDecrypt(c), v);
  std::cout << "[ bits     ] real FFT, 2048 slots: " << -std::log2(err) << std::endl;
  // About 12.2 bits measured.
  EXPECT_LE(err, std::ldexp(1.0, -10));
}

// Matrix and complex paths at 64 slots.
TEST_F(SealBootstrapEngineTest, MatrixAndComplexPathsAt64Slots)
{
  const int n = 64;
  auto he = bsEngineContext(n);
  struct Case
  {
    std::string name;
    BootstrapConfig config;
    bool complex;
    int bits; // measured bits minus about 2
  };
  const Case cases[] = {
      {"matrix/matrix", bsConfig(false, false), false, 12},
      {"complex", bsConfig(true, true, true, true, true), true, 10},
  };
  for (const Case& c : cases) {
    const SealBootstrapEvaluator ev(*he, c.config);
    const auto v = bsUniformValues(n, c.complex, 5);
    CTile t = bsEncrypt(*he, v, 0);
    ev.bootstrap(t);
    EXPECT_EQ(t.getChainIndex(), ev.getConfig().targetChainIndex + (c.complex ? 1 : 0)) << c.name;
    const double err = bsMaxDiff(bsDecrypt(t), v);
    std::cout << "[ bits     ] " << c.name << ", 64 slots: " << -std::log2(err) << std::endl;
    EXPECT_LE(err, std::ldexp(1.0, -c.bits)) << c.name;
  }
}

// The evaluator measures its largest error on the first call, with the secret key: the sine's
// deviation from a line on a tile of ones, 1 - sin(2 pi x) / (2 pi x) for x the scale over the
// first prime (about 2^-7.3 here), plus the noise of 64 slots (under 2^-10); the second call
// returns the same figure. Without the secret key it cannot tell.
TEST_F(SealBootstrapEngineTest, MeasuresItsLargestErrorWithTheSecretKey)
{
  auto he = bsEngineContext(64);
  const SealBootstrapEvaluator ev(*he, BootstrapConfig());
  const double x = he->getDefaultScale() / static_cast<double>(ev.getFirstMod());
  const double sine = 1 - std::sin(2 * std::numbers::pi * x) / (2 * std::numbers::pi * x);
  const std::optional<double> err = ev.getMaxError();
  ASSERT_TRUE(err.has_value());
  std::cout << "[ bits     ] largest bootstrap error, 64 slots: " << -std::log2(*err) << " (sine alone "
            << -std::log2(sine) << ")" << std::endl;
  EXPECT_GT(sine, std::ldexp(1.0, -8));
  EXPECT_NEAR(*err, sine, std::ldexp(1.0, -10));
  EXPECT_EQ(ev.getMaxError(), err);

  // A view of a context that holds no secret key.
  class KeylessContext : public BootstrappableSealCkksContext
  {
  public:
    bool hasSecretKey() const override { return false; }
  };
  auto keyless = std::make_shared<KeylessContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 20, 40, 5);
  req.publicFunctions.rotate = DEFAULT_ROTATIONS;
  req.publicFunctions.conjugate = ConjugationSupport::DEFAULT;
  keyless->init(req);
  EXPECT_FALSE(SealBootstrapEvaluator(*keyless, BootstrapConfig()).getMaxError().has_value());
}

} // namespace
} // namespace orvane
