// The profile search with AES-encrypted inputs: the simulated server-side decryption and packing on
// the bootstrappable pricing context, its pricing, and a compile.

#include "OptimizerTestUtils.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/optimizer/HeProfileOptimizer.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace orvane::test {

namespace {

using test_support::BootstrappablePricingContext;

const NumberConfig aesInt32 = NumberConfig::integer(SIZE_32_BIT, SIGNED);

// Returns run requirements with AES inputs of 32-bit integers on the pricing option.
HeRunRequirements aesRequirements(const std::shared_ptr<BootstrappablePricingContext>& option, uint64_t keyBits,
                                  bool compress)
{
  HeRunRequirements req = pricingRequirements(option);
  req.setUseAesInputs(true);
  req.setAesNumberConfig(aesInt32);
  req.setAesKeySize(keyBits);
  req.setCompressAesKey(compress);
  return req;
}

// Returns an empty context of 512 slots set up as a bootstrappable simulation on the option sets
// it up: automatic bootstrapping from chain index 2 to 12, the option's prices.
std::shared_ptr<EmptyContext> aesSimulationContext(const BootstrappablePricingContext& option)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, BootstrappablePricingContext::MAX_DEPTH, 42, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.bootstrapConfig = option.getBootstrapChainIndexes(req);
  auto he = std::make_shared<EmptyContext>();
  he->setEstimatedMeasures(option.getEstimatedMeasures());
  he->init(req);
  return he;
}

// The AES inputs of the test model in a (128 x 4) layout for a number of samples.
struct AesInputsRun
{
  std::shared_ptr<EmptyContext> he;
  std::shared_ptr<TestLinearPlain> plain = makeTestLinearPlain(linearContent());
  std::shared_ptr<HeModel> model;
  std::unique_ptr<EncryptedData> inputs;
  std::vector<std::shared_ptr<const RunStats>> decryptStats;
  std::shared_ptr<const RunStats> packStats;
  int minChainIndex = -1;

  AesInputsRun(const BootstrappablePricingContext& option, const HeProfileOptimizer& optimizer, int samples)
      : he(aesSimulationContext(option))
  {
    model = std::make_shared<TestLinearHe>(*he);
    model->encode(*plain, testProfile(*he, 128, 4));
    inputs = std::make_unique<EncryptedData>(*he);
    const ModelIoEncoder encoder(*model);
    optimizer.prepareAesInputs(he, encoder, samples, *inputs, decryptStats, packStats, minChainIndex);
  }
};

// Returns the statistics of one CTR block decrypted under a zero key of keyBytes bytes on a fresh
// simulation context, with the round keys moved to the add-round-key chain index or left where the
// key was encrypted.
std::shared_ptr<const RunStats> oneBlockStats(const BootstrappablePricingContext& option, std::size_t keyBytes,
                                              bool moveToAddRoundKey)
{
  auto he = aesSimulationContext(option);
  AesKey key(*he);
  key.heEncrypt(std::vector<uint8_t>(keyBytes, 0), false);
  if (moveToAddRoundKey)
    key.setChainIndex(key.getChainIndexAtAddRoundKey());
  const AesConverter converter(*he, key);
  he->startOperationCountTrack();
  converter.decryptAesCtr(AesUtils::getEmptyIv(), {std::vector<uint8_t>(16, 0)}, aesInt32);
  he->stopOperationCountTrack();
  return he->getRunStats();
}

} // namespace

TEST(HeProfileOptimizerAesTest, OneBlockIsChargedOncePerRequiredBatch)
{
  auto option = std::make_shared<BootstrappablePricingContext>();
  const auto plain = makeTestLinearPlain(linearContent());
  const HeProfileOptimizer optimizer(*plain, aesRequirements(option, 128, true));
  // 1100 samples of 4 features: 4400 numbers of 32 bits in 1100 blocks, three batches of 512.
  AesInputsRun run(*option, optimizer, 1100);
  ASSERT_EQ(run.decryptStats.size(), 3u);
  EXPECT_EQ(run.decryptStats[1], run.decryptStats[0]);
  EXPECT_EQ(run.decryptStats[2], run.decryptStats[0]);
  ASSERT_NE(run.packStats, nullptr);
  EXPECT_NE(run.packStats, run.decryptStats[0]);
  // Nine model batches of 128 samples, one packed tensor each.
  ASSERT_EQ(run.inputs->getNumBatches(), 9u);
  EXPECT_EQ(run.inputs->getBatch(8).getItem(0)->getShape().getOriginalSizes(), (std::vector<int>{76, 4}));
  EXPECT_GE(run.minChainIndex, BootstrappablePricingContext::MIN_CHAIN_INDEX_FOR_BOOTSTRAPPING);
  EXPECT_GT(run.decryptStats[0]->getOperationCount(RunStats::MULTIPLY_RAW), 0);
  EXPECT_GT(run.packStats->getOperationCount(RunStats::ROTATE), 0);

  // The decryption is priced three times, the packing once.
  HeProfile profile = testProfile(*run.he, 128, 4);
  EncryptedData outputs(*run.he);
  optimizer.populateMeasures(profile, 512, 0, run.model, std::nullopt, *run.inputs, {}, outputs, nullptr, nullptr,
                             nullptr, nullptr, nullptr, run.decryptStats, run.packStats, nullptr);
  const auto measures = option->getEstimatedMeasures();
  const int64_t oneBlock = run.decryptStats[0]->getTotalCpuTime(measures, 0);
  EXPECT_GT(oneBlock, 0);
  EXPECT_EQ(profile.getModelMeasures().decryptAesInputCpuTime, 3 * oneBlock);
  EXPECT_EQ(profile.getModelMeasures().packAesInputCpuTime, run.packStats->getTotalCpuTime(measures, 0));
  EXPECT_EQ(profile.getModelMeasures().bootstraps, 3 * run.decryptStats[0]->getOperationCount(RunStats::BOOTSTRAP) +
                                                       run.packStats->getOperationCount(RunStats::BOOTSTRAP));

  // A sample count that fits one batch charges the block once.
  AesInputsRun small(*option, optimizer, 100);
  EXPECT_EQ(small.decryptStats.size(), 1u);
  EXPECT_EQ(small.inputs->getNumBatches(), 1u);
}

TEST(HeProfileOptimizerAesTest, TheKeyIsPlacedAsItWillTravel)
{
  auto option = std::make_shared<BootstrappablePricingContext>();
  const auto plain = makeTestLinearPlain(linearContent());
  const auto measures = option->getEstimatedMeasures();
  struct Row
  {
    uint64_t keyBits;
    bool compress;
  };
  for (const Row& r : {Row{128, false}, Row{128, true}, Row{256, false}, Row{256, true}}) {
    SCOPED_TRACE(std::to_string(r.keyBits) + (r.compress ? " compressed" : " uncompressed"));
    const HeProfileOptimizer optimizer(*plain, aesRequirements(option, r.keyBits, r.compress));
    AesInputsRun run(*option, optimizer, 100);
    // Uncompressed, the key keeps the chain index it was encrypted at; compressed, it is expanded
    // at the add-round-key chain index when loaded.
    const auto expected = oneBlockStats(*option, r.keyBits / 8, r.compress);
    ASSERT_EQ(run.decryptStats.size(), 1u);
    EXPECT_EQ(run.decryptStats[0]->getTotalCpuTime(measures, 0), expected->getTotalCpuTime(measures, 0));
    EXPECT_EQ(run.decryptStats[0]->getOperationCount(RunStats::MULTIPLY_RAW),
              expected->getOperationCount(RunStats::MULTIPLY_RAW));
    EXPECT_EQ(run.decryptStats[0]->getMinChainIndex(), expected->getMinChainIndex());
  }
  // AES-256 runs 14 rounds against AES-128's 10.
  EXPECT_GT(oneBlockStats(*option, 32, false)->getTotalCpuTime(measures, 0),
            oneBlockStats(*option, 16, false)->getTotalCpuTime(measures, 0));
}

TEST(HeProfileOptimizerAesTest, ACompiledProfileCountsBothAesTimes)
{
  auto option = std::make_shared<BootstrappablePricingContext>(512, 512);
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = aesRequirements(option, 128, true);
  req.setFixedTileLayout(TTShape({128, 4}));
  const HeProfileOptimizer optimizer(*plain, req);
  std::ostringstream out;
  const std::optional<HeProfile> profile = optimizer.getOptimizedProfile(false, out);
  ASSERT_TRUE(profile.has_value()) << out.str();
  const ModelMeasures& m = profile->getModelMeasures();
  EXPECT_GT(m.decryptAesInputCpuTime, 0);
  EXPECT_GT(m.packAesInputCpuTime, 0);
  EXPECT_GT(m.predictCpuTime, 0);
  EXPECT_EQ(m.encryptInputCpuTime, -1);
  EXPECT_GT(m.bootstraps, 0);
  const double perSample =
      static_cast<double>(m.predictCpuTime + m.decryptAesInputCpuTime + m.packAesInputCpuTime) / 128;
  EXPECT_DOUBLE_EQ(profile->getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), perSample);
}

} // namespace orvane::test
