#include "MockupTestUtils.h"
#include "common/ErrorText.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupBootstrapEvaluator.h"
#include "hebase/mockup/TrackingBootstrapEvaluator.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::bootstrappableReq;
using test::errorOf;
using test::insecureReq;
using test::makeEmpty;
using test::makeMockup;

using C = std::complex<double>;

TEST(BootstrapEvaluatorTest, MockupBootstrapSetsTheTargetAndKeepsValues)
{
  auto he = makeMockup(bootstrappableReq(4, 10));
  he->setMaxAllowedBsValue(10);
  Encoder enc(*he);
  CTile c(*he);
  const std::vector<C> vals = {{1, 2}, {-3, 0}, {0, 4}, {0.5, 0}};
  enc.encodeEncrypt(c, vals, 1);
  c.setScale(32);
  he->startOperationCountTrack();
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(c.getScale(), 32);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 4), 1);
  EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 4);
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), 0.4);
  he->stopOperationCountTrack();
  EXPECT_EQ(enc.decryptDecodeComplex(c), vals);

  CTile empty(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { empty.bootstrap(); }),
            "MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
}

TEST(BootstrapEvaluatorTest, TargetChainIndexMustMatchTheContext)
{
  auto he = makeMockup(bootstrappableReq(4, 10));
  BootstrapConfig config;
  config.targetChainIndex = 7;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { MockupBootstrapEvaluator ev(*he, config); }),
            "The given BootstrapConfig specifies a target chain index of 7, while the target chain index of the "
            "given HE context is 4");
  config.targetChainIndex = -1;
  MockupBootstrapEvaluator ev(*he, config);
  EXPECT_EQ(ev.getTargetChainIndex(), 4);
  EXPECT_EQ(ev.getConfig().targetChainIndex, 4);

  auto noBs = makeEmpty(bootstrappableReq(4, 10));
  HeTraits traits = noBs->getTraits();
  traits.setSupportsCKKSBootstrapping(false);
  noBs->imitateTraits(traits);
  try {
    TrackingBootstrapEvaluator bad(*noBs, config);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failed: getHeContext().getTraits().getSupportsCKKSBootstrapping()"),
              std::string::npos);
  }
}

TEST(BootstrapEvaluatorTest, BootstrapRealNeedsTheTrait)
{
  auto he = makeMockup(bootstrappableReq(4, 10, 6));
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, std::vector<double>{1, 2}, 1);
  enc.encodeEncrypt(b, std::vector<double>{3, 4}, 2);
  const BootstrapEvaluator& ev = he->getBootstrapEvaluator();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { ev.bootstrapReal(a, b); }),
            "HE scheme does not support bootstrap optimization for two ciphertexts at once");
  HeTraits traits = he->getTraits();
  traits.setSupportsBootstrapReal(true);
  he->imitateTraits(traits);
  he->startOperationCountTrack();
  ev.bootstrapReal(a, b);
  EXPECT_EQ(a.getChainIndex(), 6);
  EXPECT_EQ(b.getChainIndex(), 6);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL), 1);
  CTile empty(*he);
  EXPECT_THROW(ev.bootstrapReal(a, empty), std::runtime_error);
}

TEST(BootstrapEvaluatorTest, AutomaticBootstrappingInTileProducts)
{
  HeConfigRequirement req = bootstrappableReq(4, 10, 8, 1);
  req.automaticBootstrapping = true;
  auto he = makeMockup(req);
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, std::vector<double>{1.5, -2}, 1);
  enc.encodeEncrypt(b, std::vector<double>{2, 0.25}, 1);
  he->startOperationCountTrack();
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 7);
  EXPECT_EQ(b.getChainIndex(), 1); // the operand is bootstrapped on a copy
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 8), 2);
  EXPECT_EQ(enc.decryptDecodeDouble(a), std::vector<double>({3, -0.5, 0, 0}));
}

TEST(BootstrapEvaluatorTest, TrackingBootstrapOnTheEmptyContext)
{
  auto he = makeEmpty(bootstrappableReq(4, 100));
  he->setChainIndexToAbort(10);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1}, 11);
  he->startOperationCountTrack();
  c.bootstrap(); // to 4, below the abort bound: no abort check
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_FALSE(he->wasAbortFlagRaised());
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 4), 1);
  c.rescale();
  c.rescale();
  EXPECT_TRUE(he->wasAbortFlagRaised());
  c.bootstrap(); // raises the chain index from 2
  EXPECT_EQ(c.getChainIndex(), 4);

  CTile fresh(*he);
  fresh.bootstrap();
  EXPECT_TRUE(fresh.isEmpty()); // the initialisation mark is not changed
  EXPECT_EQ(fresh.getChainIndex(), 4);
}

TEST(BootstrapEvaluatorTest, TrackingEvaluatorTakesAConfiguredTarget)
{
  // Only the mockup evaluator insists that a configured target agrees with its context.
  auto he = makeEmpty(bootstrappableReq(4, 10));
  BootstrapConfig config;
  config.targetChainIndex = 7;
  TrackingBootstrapEvaluator ev(*he, config);
  EXPECT_EQ(ev.getTargetChainIndex(), 7);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1}, 2);
  ev.bootstrap(c);
  EXPECT_EQ(c.getChainIndex(), 7);
  config.targetChainIndex = -1;
  EXPECT_EQ(TrackingBootstrapEvaluator(*he, config).getTargetChainIndex(), 4);
}

} // namespace
} // namespace orvane
