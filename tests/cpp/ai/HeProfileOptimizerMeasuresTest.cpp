// The profile search's measures: pricing a run, the distance from the limits, the comparison of two
// profiles, and the finalisation of a simulated profile.

#include "OptimizerTestUtils.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/model/HeModel.h"
#include "ai/optimizer/HeProfileOptimizer.h"
#include "ai/profile/RunMemory.h"
#include "ckks/CkksEncoder.h"
#include "ckks/Context.h"
#include "ckks/GaloisElements.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

namespace orvane::test {

namespace {

using test_support::BootstrappablePricingContext;

// A run put together by hand on an empty context priced by the option: the test model encoded in
// a (16 x 32) layout of 512 slots, and containers for inputs and outputs.
struct HandRun
{
  std::shared_ptr<TestLinearPlain> plain;
  std::shared_ptr<EmptyContext> he;
  std::shared_ptr<HeModel> model;
  std::unique_ptr<EncryptedData> inputs;
  std::unique_ptr<EncryptedData> outputs;

  explicit HandRun(const BootstrappablePricingContext& option)
  {
    plain = makeTestLinearPlain(linearContent());
    he = std::make_shared<EmptyContext>();
    he->setEstimatedMeasures(option.getEstimatedMeasures());
    he->init(HeConfigRequirement::insecure(512, 30, 40, 10));
    model = std::make_shared<TestLinearHe>(*he);
    model->encode(*plain, testProfile(*he, 16, 32));
    inputs = std::make_unique<EncryptedData>(*he);
    outputs = std::make_unique<EncryptedData>(*he);
  }

  // Adds a batch of one tensor of the given number of (16 x 32) tiles at the chain index.
  static void addTiles(EncryptedData& data, const HeContext& he, int numTiles, int chainIndex)
  {
    auto t = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*t, TTShape({16, 32}), testSamples(16 * numTiles, 4), chainIndex);
    EncryptedBatch batch(he);
    batch.addItem(t);
    data.addBatch(batch);
  }
};

// Returns statistics of 512 slots with count operations of a type at a chain index.
std::shared_ptr<const RunStats> statsOf(RunStats::OperationType op, int chainIndex, int count)
{
  auto stats = std::make_shared<RunStats>(512, std::vector<int>{});
  stats->increaseOpCounter(op, chainIndex, DEVICE_CPU, count);
  return stats;
}

// Returns a predict profile of batch size 16 with the given measures (by their JSON keys).
HeProfile profileWithMeasures(const std::map<std::string, long long>& values)
{
  const HeProfile base = HeProfile::createForTest(HeConfigRequirement::insecure(512, 3, 40, 10), TTShape({16, 32}),
                                                  "Default", 0, true, false, NONE, "SEAL_CKKS");
  JsonWrapper jw;
  jw.load(base.toString());
  for (const auto& [key, value] : values)
    jw.setInt64("measures." + key, value);
  HeProfile res;
  res.fromString(jw.toString());
  return res;
}

// The README's training block in small: a logistic regression of 13 features to fit on 130 samples
// in one batch, two epochs.
std::shared_ptr<LogisticRegressionPlain> wineSizedFit()
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.numberOfFeatures = 13;
  hp.initRandomWeights = false;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  hp.fitHyperParams.learningRate = 0.1;
  hp.fitHyperParams.numberOfEpochs = 2;
  hp.fitHyperParams.fitBatchSize = 130;
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->init(hp, {}, {});
  return plain;
}

} // namespace

// The resident total counts the allocator's blocks besides the engine's pool at least at their floor
// (a fit of a few ciphertexts counted an eighth of its working memory there and peaked above its
// estimate); blocks above the floor count as they are, and the pool's blocks always.
TEST(HeProfileOptimizerMeasuresTest, TheResidentTotalCountsTheAllocatorsSmallBlocksAtLeastTheirFloor)
{
  constexpr int64_t kib = 1024;
  struct Case
  {
    int64_t kept;
    int64_t pooled;
    int64_t floor;
    int64_t total;
  };
  for (const Case& c : {Case{300 * kib, 200 * kib, 512 * kib, 1000 * kib + 200 * kib + 512 * kib},
                        Case{900 * kib, 200 * kib, 512 * kib, 1000 * kib + 900 * kib},
                        Case{300 * kib, 200 * kib, 0, 1000 * kib + 300 * kib}}) {
    RunMemory::Parts parts;
    parts.context = 600 * kib;
    parts.working = 300 * kib;
    parts.workBuffers = 100 * kib;
    parts.keptBlocks = c.kept;
    parts.pooledBlocks = c.pooled;
    parts.minAllocatorResident = c.floor;
    EXPECT_EQ(parts.getTotal(), c.total) << c.kept << " " << c.floor;
  }
}

TEST(HeProfileOptimizerMeasuresTest, ThroughputIsSamplesPerSecondOfPrediction)
{
  auto option = std::make_shared<BootstrappablePricingContext>();
  option->setFlatOperationTimes({{RunStats::MULTIPLY_RAW, 1000}});
  const auto plain = makeTestLinearPlain(linearContent());
  const HeProfileOptimizer optimizer(*plain, pricingRequirements(option));
  HandRun run(*option);
  HandRun::addTiles(*run.inputs, *run.he, 1, 5);
  HeProfile profile = HeProfile::createForTest(run.he->getHeConfigRequirement(), TTShape({16, 32}), "Default", 0, false,
                                               false, NONE, "Mockup_Mockup");
  // 2000 multiplications of a millisecond: two seconds for 16 samples.
  optimizer.populateMeasures(profile, 512, 0, run.model, std::nullopt, *run.inputs, {}, *run.outputs, nullptr, nullptr,
                             statsOf(RunStats::MULTIPLY_RAW, 5, 2000), nullptr, nullptr, {}, nullptr, nullptr);
  EXPECT_EQ(profile.getModelMeasures().predictCpuTime, 2000000);
  EXPECT_DOUBLE_EQ(profile.getModelMeasures().throughput, 8.0);
  // Absent steps stay unmeasured.
  EXPECT_EQ(profile.getModelMeasures().initModelCpuTime, -1);
  EXPECT_EQ(profile.getModelMeasures().decryptOutputCpuTime, -1);
}

TEST(HeProfileOptimizerMeasuresTest, SystemSpecificationGivesLatenciesAndUploads)
{
  auto option = std::make_shared<BootstrappablePricingContext>();
  option->setFlatOperationTimes({{RunStats::ENCRYPT, 301}, {RunStats::DECRYPT, 400}, {RunStats::MULTIPLY_RAW, 1000}});
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = pricingRequirements(option);
  req.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
  req.setSystemSpec(2.0, 4.0, 1000000, 500000);
  const HeProfileOptimizer optimizer(*plain, req);
  HandRun run(*option);
  // 100 tiles at chain index 19: 100 x 1000 x 20 = 2000000 bytes; one output tile at 4: 5000.
  HandRun::addTiles(*run.inputs, *run.he, 100, 19);
  HandRun::addTiles(*run.outputs, *run.he, 1, 4);
  HeProfile profile = HeProfile::createForTest(run.he->getHeConfigRequirement(), TTShape({16, 32}), "Default", 0, false,
                                               false, NONE, "Mockup_Mockup");
  optimizer.populateMeasures(profile, 512, 0, run.model, std::nullopt, *run.inputs, {}, *run.outputs, nullptr,
                             statsOf(RunStats::ENCRYPT, 19, 100), statsOf(RunStats::MULTIPLY_RAW, 10, 3), nullptr,
                             statsOf(RunStats::DECRYPT, 4, 1), {}, nullptr, nullptr);
  const ModelMeasures& m = profile.getModelMeasures();
  EXPECT_EQ(m.inputMemory, 2000000);
  EXPECT_EQ(m.outputMemory, 5000);
  EXPECT_EQ(m.clientUploadTime, 2000000);
  EXPECT_EQ(m.serverUploadTime, 10000);
  EXPECT_EQ(m.clientLatency, (30100 + 400) / 2);
  EXPECT_EQ(m.serverLatency, 750);
  EXPECT_EQ(m.latency, 15250 + 750 + 2000000 + 10000);
  // The model's plaintext tiles at its base chain index 30.
  EXPECT_EQ(m.modelMemory, BootstrappablePricingContext::objectSize(RunStats::PTILE, 512, 30));
}

class HeProfileOptimizerSealMeasuresTest : public SealPricedTest
{
protected:
  /// The profile compile gives the test linear model of the given extra levels for batches of 16.
  static HeProfile compileForBatchOf16(const PlainModel& plain)
  {
    HeRunRequirements req = sealRequirements();
    req.optimizeForBatchSize(16);
    std::optional<HeProfile> profile = HeModel::compile(plain, req);
    if (!profile.has_value())
      throw std::logic_error("compile found no profile for the test linear model");
    return *profile;
  }

  /// The model of the profile encrypted on an empty context of the profile's configuration, which
  /// follows the live ciphertexts the model's run holds.
  struct EmptyRun
  {
    std::shared_ptr<EmptyContext> he;
    std::shared_ptr<HeModel> model;
  };
  static EmptyRun emptyRunOf(const PlainModel& plain, const HeProfile& profile)
  {
    auto he = std::make_shared<EmptyContext>();
    he->setEstimatedMeasures(contextOption("SEAL_CKKS")->getEstimatedMeasures());
    he->init(profile.getHeConfigRequirement());
    auto model = plain.getEmptyHeModel(*he);
    model->encodeEncrypt(plain, profile);
    return {he, std::move(model)};
  }
  /// Returns the peak of the live ciphertexts' memory, level by level, while run predicts inputs.
  static int64_t predictPeakOf(const EmptyRun& run, const EncryptedData& inputs)
  {
    EncryptedData outputs(*run.he);
    run.he->startOperationCountTrack();
    run.he->resetPeakLiveCiphertexts();
    run.model->predict(outputs, inputs);
    run.he->stopOperationCountTrack();
    return run.he->getPeakLiveCiphertextMemory(0);
  }
};

TEST_F(HeProfileOptimizerSealMeasuresTest, FitLeavesOutputMeasuresUnset)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  const auto plain = makeTestLinearPlain(linearContent(), hp);
  const HeProfileOptimizer optimizer(*plain, sealRequirements());
  const std::optional<HeProfile> profile = optimizer.evaluateLayout(TTShape({16, 32}), testMode("Default", 2, 0));
  ASSERT_TRUE(profile.has_value());
  const ModelMeasures& m = profile->getModelMeasures();
  EXPECT_EQ(m.outputMemory, -1);
  EXPECT_EQ(m.decryptOutputCpuTime, -1);
  EXPECT_EQ(m.predictCpuTime, -1);
  // Priced: the twin's training step computes nothing, its decryption reads the weights.
  EXPECT_EQ(m.fitCpuTime, 0);
  EXPECT_GT(m.decryptModelCpuTime, 0);
  EXPECT_GT(m.inputMemory, 0);
  // The twin's training step sets no chain index: the depth is what the rest of the run used.
  EXPECT_EQ(m.chainIndexConsumedTotal, 0);
}

TEST_F(HeProfileOptimizerSealMeasuresTest, ALimitEqualToItsMeasureIsMet)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = sealRequirements();
  req.optimizeForBatchSize(16);
  const HeProfileOptimizer unlimited(*plain, req);
  const std::optional<HeProfile> profile = unlimited.evaluateLayout(TTShape({16, 32}), testMode("Default", 2, 0));
  ASSERT_TRUE(profile.has_value());
  const ModelMeasures& m = profile->getModelMeasures();
  EXPECT_LT(std::abs(unlimited.getMaxMeasuredToRequiredRatio(*profile)), 1e-9);
  // At least the inputs and outputs are alive at the peak of the prediction, and the run holds more.
  EXPECT_GE(m.predictMemory, m.inputMemory + m.outputMemory);
  EXPECT_GT(m.runMemory, std::max(m.inputMemory + m.outputMemory + m.contextMemory + m.modelMemory,
                                  m.contextMemory + m.predictMemory));

  struct Row
  {
    std::string name;
    std::function<void(HeRunRequirements&, int64_t)> setLimit;
    int64_t measure;
  };
  const std::vector<Row> rows = {
      {"model memory", &HeRunRequirements::setMaxModelMemory, m.modelMemory},
      {"input memory", &HeRunRequirements::setMaxInputMemory, m.inputMemory},
      {"output memory", &HeRunRequirements::setMaxOutputMemory, m.outputMemory},
      {"context memory", &HeRunRequirements::setMaxContextMemory, m.contextMemory},
      {"batch memory", &HeRunRequirements::setMaxBatchMemory, m.inputMemory + m.outputMemory},
      {"client inference memory", &HeRunRequirements::setMaxClientInferenceMemory,
       m.inputMemory + m.outputMemory + m.contextMemory},
      // The whole run held at once, at least the sum of the parts and the peak of live ciphertexts
      // with the context and plaintext weights.
      {"inference memory", &HeRunRequirements::setMaxInferenceMemory, m.runMemory},
      {"run memory", [](HeRunRequirements& r, int64_t v) { r.setUsableMemoryLimit(v, "the test's limit"); },
       m.runMemory},
      {"run address space",
       [](HeRunRequirements& r, int64_t v) { r.setUsableAddressSpaceLimit(v, "the test's mapping limit"); },
       m.runAddressSpace},
      {"predict", &HeRunRequirements::setMaxPredictCpuTime, m.predictCpuTime},
      {"init model", &HeRunRequirements::setMaxInitModelCpuTime, m.initModelCpuTime},
      {"encrypt input", &HeRunRequirements::setMaxEncryptInputCpuTime, m.encryptInputCpuTime},
      {"decrypt output", &HeRunRequirements::setMaxDecryptOutputCpuTime, m.decryptOutputCpuTime},
      {"client inference", &HeRunRequirements::setMaxClientInferenceCpuTime,
       m.encryptInputCpuTime + m.decryptOutputCpuTime},
      {"inference", &HeRunRequirements::setMaxInferenceCpuTime,
       m.encryptInputCpuTime + m.decryptOutputCpuTime + m.predictCpuTime},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_GT(r.measure, 1);
    HeRunRequirements atLimit = req;
    r.setLimit(atLimit, r.measure);
    const HeProfileOptimizer exact(*plain, atLimit);
    EXPECT_DOUBLE_EQ(exact.getMaxMeasuredToRequiredRatio(*profile), 1.0);
    EXPECT_TRUE(exact.doesProfileSatisfiesLimitations(*profile));
    HeRunRequirements below = req;
    r.setLimit(below, r.measure - 1);
    EXPECT_FALSE(HeProfileOptimizer(*plain, below).doesProfileSatisfiesLimitations(*profile));
  }
}

TEST_F(HeProfileOptimizerSealMeasuresTest, PredictPeakPricesEachCiphertextAtItsOwnLevel)
{
  // Two extra levels after the product: the peak's ciphertexts sit at several levels, the product
  // before relinearisation holds three polynomials.
  const auto plain = makeTestLinearPlain(linearContent(2));
  const std::optional<HeProfile> profile = compileForBatchOf16(*plain);
  const ModelMeasures& m = profile->getModelMeasures();

  // The same prediction on an empty context of the profile's configuration, its live ciphertexts
  // followed level by level.
  const auto [he, model] = emptyRunOf(*plain, *profile);
  EncryptedData inputs(*he);
  ModelIoEncoder(*model).encodeEncryptRandomInputs(inputs);
  const int64_t peak = predictPeakOf({he, model}, inputs);
  ASSERT_GT(peak, 0);
  EXPECT_EQ(m.predictMemory, peak);
  // Below the same count of ciphertexts all at the inputs' level.
  const int64_t atInputLevel =
      he->getPeakLiveCiphertexts() * RunStats::getObjectSize(contextOption("SEAL_CKKS")->getEstimatedMeasures(),
                                                             RunStats::CTILE, profile->getBaseChainIndex(),
                                                             profile->getHeConfigRequirement().numSlots);
  EXPECT_LT(m.predictMemory, atInputLevel);
}

TEST_F(HeProfileOptimizerSealMeasuresTest, PredictOfAPartBatchHoldsWhatCompilePriced)
{
  // Compile prices a full batch; a prediction of fewer samples than the batch holds (the last batch
  // of a data set) must hold no more ciphertexts at its peak, nor copies of its inputs.
  const auto plain = makeTestLinearPlain(linearContent(2));
  const std::optional<HeProfile> profile = compileForBatchOf16(*plain);
  const ModelMeasures& m = profile->getModelMeasures();

  const auto [he, model] = emptyRunOf(*plain, *profile);
  EncryptedData inputs(*he);
  model->createModelIoEncoder().encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(testSamples(5, 4))});
  const int64_t peak = predictPeakOf({he, model}, inputs);
  ASSERT_GT(peak, 0);
  EXPECT_LE(peak, m.predictMemory);
}

TEST_F(HeProfileOptimizerSealMeasuresTest, RunMemoryPricesTheContextTablesTheEngineHolds)
{
  // Two depths, so the key level's prime count moves the figure.
  for (int levels : {0, 2}) {
    SCOPED_TRACE("extra levels " + std::to_string(levels));
    const auto plain = makeTestLinearPlain(linearContent(levels));
    const std::optional<HeProfile> profile = compileForBatchOf16(*plain);

    // What the engine's context of the profile holds besides its keys, counted from its objects.
    const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
    const auto& seal = dynamic_cast<const SealCkksContext&>(*he);
    const ckks::Context& context = seal.getSealContext();
    const ckks::LevelData& keyLevel = context.keyLevel();
    int64_t held = 0;
    for (std::size_t i = 0; i < keyLevel.primeCount(); ++i) {
      const ckks::NttTables& t = keyLevel.ntt(i);
      held += static_cast<int64_t>(t.rootPowers().size() + t.rootPowersShoup().size() + t.invRootPowers().size() +
                                   t.invRootPowersShoup().size()) *
              8;
    }
    for (uint32_t elt : ckks::galois::eltsPowerOfTwo(context.polyModulusDegree()))
      held += static_cast<int64_t>(context.galoisPermutation(elt)->size()) * 4;
    const auto slots = static_cast<int64_t>(seal.getCkksEncoder().slotCount());
    held += (slots - 1) * 16 + slots * 4; // the roots' real and imaginary parts, the bit reversal

    const std::map<std::string, long long> measures = contextOption("SEAL_CKKS")->getEstimatedMeasures();
    const RunMemory runMemory(measures, 0, 0, 1);
    EXPECT_EQ(runMemory.getContextTablesMemory(*profile), held);
    EXPECT_EQ(runMemory.getParts(*profile).context, profile->getModelMeasures().contextMemory + held);
  }
}

// Every thread keeps work buffers of its own, (9k + 7) N words at k primes with a scalar's plaintext
// of k N, for the whole run; the engine's pool is one for all threads, and keeps what one thread's
// buffers leave as they grow and what the further threads' loop iterations free beyond their peak:
// threads add their work buffers once, not again to the pool.
TEST_F(HeProfileOptimizerSealMeasuresTest, RunMemoryPricesEachThreadsWorkBuffersOnce)
{
  const auto plain = makeTestLinearPlain(linearContent(2));
  const std::optional<HeProfile> profile = compileForBatchOf16(*plain);
  const std::map<std::string, long long> measures = contextOption("SEAL_CKKS")->getEstimatedMeasures();
  const int chainIndex = profile->getBaseChainIndex();
  const int64_t primes = chainIndex + 1;
  const int64_t ciphertext =
      RunStats::getObjectSize(measures, RunStats::CTILE, chainIndex, profile->getHeConfigRequirement().numSlots);
  const int64_t perThread = ciphertext * (10 * primes + 7) / (2 * primes);
  ASSERT_GT(perThread, 0);
  const RunMemory::Parts one =
      RunMemory(measures, int64_t{1} << 40, contextOption("SEAL_CKKS")->getMemoryPoolMinBlockBytes(), 1)
          .getParts(*profile);
  // One thread: the pool keeps the larger of the working memory and what the levelled peak holds
  // beyond it, and what its work buffers leave as they grow.
  const int64_t levelled = profile->getModelMeasures().levelledPeakMemory;
  ASSERT_GT(levelled, 0);
  EXPECT_EQ(one.workBuffers, perThread);
  EXPECT_EQ(one.pooledBlocks,
            std::max(one.working - profile->getModelMeasures().modelMemory, levelled - one.working) + perThread);
  EXPECT_EQ(one.furtherArenas, 0);
  // This small ring's work buffers weigh less than what compile's search leaves resident in each
  // further thread's arena, 1.5 MiB: each further thread counts the difference besides. The threads
  // the prediction's loops keep busy hold work buffers (every one where a loop went unseen), those of
  // its loops over the tiles it encrypts beyond them encryption buffers, 3 (k + 1) N words: none
  // here, whose tensors are of one tile each, encrypted on the first thread.
  ASSERT_LT(perThread, int64_t{3} << 19);
  const ModelMeasures& m = profile->getModelMeasures();
  const int64_t perEncryptingThread = ciphertext * 3 * (primes + 1) / (2 * primes);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    const RunMemory::Parts parts =
        RunMemory(measures, int64_t{1} << 40, contextOption("SEAL_CKKS")->getMemoryPoolMinBlockBytes(), threads)
            .getParts(*profile);
    // The context and its keys are one per process, whatever the threads.
    EXPECT_EQ(parts.context, one.context);
    const int64_t further = RunMemory::getFurtherThreadsMemory(m, threads);
    int64_t busy = m.parallelLoopsMarked ? 1 : threads;
    for (const auto& [loopIterations, bytes] : m.loopIterationMemory)
      busy = std::max<int64_t>(busy, std::min(loopIterations, threads));
    const int64_t encrypting = RunMemory::getEncryptingThreads(*profile, threads);
    EXPECT_EQ(encrypting, 0);
    const int64_t buffers = busy * perThread + encrypting * perEncryptingThread;
    const int64_t arenas = (busy - 1) * ((int64_t{3} << 19) - perThread) +
                           encrypting * ((int64_t{3} << 19) - perEncryptingThread) +
                           (threads - busy - encrypting) * (int64_t{3} << 19);
    // The further iterations' blocks count once, alive at their peak or kept by size: their peak
    // among the work buffers, the rest of their levelled sum in the pool.
    const int64_t furtherPooled = RunMemory::getFurtherThreadsPooledMemory(m, threads);
    EXPECT_EQ(parts.workBuffers, buffers + further);
    EXPECT_EQ(parts.pooledBlocks - one.pooledBlocks, furtherPooled - further);
    EXPECT_EQ(parts.furtherArenas, arenas);
    EXPECT_EQ(parts.getTotal() - one.getTotal(), buffers - perThread + furtherPooled + arenas);
    // What the arenas keep resident lies within their reservations: the mapped total is as before.
    EXPECT_EQ(parts.getAddressSpace() - one.getAddressSpace(),
              buffers - perThread + further + (threads - 1) * (int64_t{1} << 19));
  }
}

// The pool keeps what a run frees as it works through its levels: a prediction holds its model's
// ciphertexts from their encryption to its end, so they count in its working memory but not among
// the blocks it frees; a fit replaces its weights as it goes, and frees them with the rest.
TEST_F(HeProfileOptimizerSealMeasuresTest, RunMemoryLeavesTheModelAPredictionHoldsOutOfThePool)
{
  const std::map<std::string, long long> measures = contextOption("SEAL_CKKS")->getEstimatedMeasures();
  // A linear scorer of many features, whose encrypted weights outweigh what its one level leaves.
  TestLinearContent wide = linearContent();
  wide.weights.assign(300, 0.01);
  const auto linear = makeTestLinearPlain(wide);
  const auto fit = wineSizedFit();
  HeRunRequirements encryptedModel = sealRequirements();
  encryptedModel.optimizeForBatchSize(16);
  encryptedModel.setModelEncrypted(true);
  HeRunRequirements encodedModel = encryptedModel;
  encodedModel.setModelEncrypted(false);
  const struct
  {
    const char* name;
    const PlainModel& plain;
    const HeRunRequirements& req;
    bool holdsModel;
  } rows[] = {{"prediction, encrypted model", *linear, encryptedModel, true},
              {"prediction, encoded model", *linear, encodedModel, true},
              {"fit", *fit, sealRequirements(), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<HeProfile> profile = HeModel::compile(row.plain, row.req);
    ASSERT_TRUE(profile.has_value());
    const ModelMeasures& m = profile->getModelMeasures();
    ASSERT_GT(m.modelMemory, 0);
    const RunMemory::Parts parts =
        RunMemory(measures, int64_t{1} << 40, contextOption("SEAL_CKKS")->getMemoryPoolMinBlockBytes(), 1)
            .getParts(*profile);
    const int chainIndex = profile->getBaseChainIndex();
    const int64_t primes = chainIndex + 1;
    const int64_t perThread =
        RunStats::getObjectSize(measures, RunStats::CTILE, chainIndex, profile->getHeConfigRequirement().numSlots) *
        (10 * primes + 7) / (2 * primes);
    const int64_t freed = parts.working - (row.holdsModel ? m.modelMemory : 0);
    // The predictions' working memory outweighs what their other levels hold even without the model,
    // so that the model's part decides; the fit's other levels outweigh it.
    if (row.holdsModel)
      ASSERT_GT(freed, m.levelledPeakMemory - parts.working) << parts.working << " " << m.levelledPeakMemory;
    EXPECT_EQ(parts.pooledBlocks, std::max(freed, m.levelledPeakMemory - parts.working) + perThread);
  }
}

// What compile's search leaves resident in each further thread's allocator arena holds that thread's
// work buffers only where they come from the allocator: on rings of 4096 slots and more the engine's
// pool maps every buffer itself, and each further thread counts the arena's pages in full.
TEST_F(HeProfileOptimizerSealMeasuresTest, RunMemoryCountsTheArenasBesidesTheBuffersThePoolMaps)
{
  const std::map<std::string, long long> measures = contextOption("SEAL_CKKS")->getEstimatedMeasures();
  const auto plain = makeTestLinearPlain(linearContent(2));
  constexpr int64_t arena = int64_t{3} << 19;
  for (const int slots : {1024, 4096}) {
    SCOPED_TRACE(slots);
    HeRunRequirements req = sealRequirements();
    req.optimizeForBatchSize(16);
    req.setFixedNumSlots(slots);
    const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
    ASSERT_TRUE(profile.has_value());
    ASSERT_EQ(profile->getHeConfigRequirement().numSlots, slots);
    const int chainIndex = profile->getBaseChainIndex();
    const int64_t primes = chainIndex + 1;
    const int64_t ciphertext = RunStats::getObjectSize(measures, RunStats::CTILE, chainIndex, slots);
    const int64_t perThread = ciphertext * (10 * primes + 7) / (2 * primes);
    const int64_t perEncryptingThread = ciphertext * 3 * (primes + 1) / (2 * primes);
    constexpr int threads = 8;
    const int64_t busy = RunMemory::getBusyThreads(*profile, threads);
    const int64_t encrypting = RunMemory::getEncryptingThreads(*profile, threads);
    const RunMemory::Parts parts =
        RunMemory(measures, int64_t{1} << 40, contextOption("SEAL_CKKS")->getMemoryPoolMinBlockBytes(), threads)
            .getParts(*profile);
    // On the small ring the buffers weigh less than the arena's pages, on the larger more: the arena
    // counts besides them there all the same.
    EXPECT_EQ(perThread < arena, slots < 4096);
    if (slots < 4096)
      EXPECT_EQ(parts.furtherArenas, (busy - 1) * (arena - perThread) + encrypting * (arena - perEncryptingThread) +
                                         (threads - busy - encrypting) * arena);
    else
      EXPECT_EQ(parts.furtherArenas, (threads - 1) * arena);
  }
}

TEST_F(HeProfileOptimizerSealMeasuresTest, RunMemoryHoldsTheInputsAndOutputsOfEveryBatchTheAskedSamplesFill)
{
  // Compile takes a batch of a power of two, rounding the samples asked down: a prediction of all of
  // them holds every batch they fill, ceil(asked / batch), and the profile's run memory prices them.
  const auto plain = makeTestLinearPlain(linearContent());
  const std::map<std::string, long long> measures = contextOption("SEAL_CKKS")->getEstimatedMeasures();
  const struct
  {
    int asked;
    int batch;
    int batches;
  } rows[] = {{16, 16, 1}, {17, 16, 2}, {24, 16, 2}, {40, 32, 2}, {100, 64, 2}, {48, 32, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE("asked " + std::to_string(row.asked));
    HeRunRequirements req = sealRequirements();
    req.optimizeForBatchSize(row.asked);
    const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
    ASSERT_TRUE(profile.has_value());
    const ModelMeasures& m = profile->getModelMeasures();
    EXPECT_EQ(profile->getOptimalBatchSize(), row.batch);
    EXPECT_EQ(m.pricedBatches, row.batches);
    const RunMemory one(measures, 0, 0, 1);
    const RunMemory asked(measures, 0, 0, 1, row.asked);
    EXPECT_EQ(asked.getPricedBatches(*profile), row.batches);
    EXPECT_EQ(asked.getParts(*profile).working - one.getParts(*profile).working,
              (row.batches - 1) * (m.inputMemory + m.outputMemory));
    ASSERT_GT(m.inputMemory + m.outputMemory, 0);
    // Printed with the run memory where it holds more than one batch.
    std::ostringstream printed;
    m.debugPrint("", VERBOSITY_REGULAR, printed);
    EXPECT_EQ(printed.str().find(", holding the inputs and outputs of " + std::to_string(row.batches) + " batches") !=
                  std::string::npos,
              row.batches > 1)
        << printed.str();
  }
}

TEST_F(HeProfileOptimizerSealMeasuresTest, BetterMeansWithinTheLimitsThenCheaperPerSample)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements within = sealRequirements();
  within.setMaxPredictCpuTime(150);
  HeRunRequirements tight = sealRequirements();
  tight.setMaxPredictCpuTime(50);
  const HeProfileOptimizer withinLimit(*plain, within);
  const HeProfileOptimizer tightLimit(*plain, tight);
  const HeProfile p100 = profileWithMeasures({{"predict_cpu_time", 100}});
  const HeProfile p200 = profileWithMeasures({{"predict_cpu_time", 200}});
  const HeProfile p120 = profileWithMeasures({{"predict_cpu_time", 120}});
  struct Row
  {
    std::string name;
    const HeProfileOptimizer& optimizer;
    std::optional<HeProfile> a, b;
    bool better;
  };
  const std::vector<Row> rows = {
      {"a empty", withinLimit, std::nullopt, p100, false},
      {"b empty", withinLimit, p100, std::nullopt, true},
      {"both within, a cheaper", withinLimit, p100, p120, true},
      {"both within, a dearer", withinLimit, p120, p100, false},
      {"equals are never better", withinLimit, p100, p100, false},
      {"a within, b above", withinLimit, p100, p200, true},
      {"a above, b within", withinLimit, p200, p100, false},
      {"both above, a closer", tightLimit, p100, p200, true},
      {"both above, a farther", tightLimit, p200, p100, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.optimizer.isBetter(r.a, r.b), r.better);
  }
}

TEST_F(HeProfileOptimizerSealMeasuresTest, FinalisationTakesTheDepthTheModelConsumed)
{
  const auto plain = makeTestLinearPlain(linearContent(6));
  const HeProfileOptimizer optimizer(*plain, sealRequirements());
  const std::optional<HeProfile> profile = optimizer.evaluateLayout(TTShape({16, 32}), testMode("Default", 2, 0));
  ASSERT_TRUE(profile.has_value());
  const HeConfigRequirement& req = profile->getHeConfigRequirement();
  EXPECT_EQ(req.multiplicationDepth, 7);
  EXPECT_EQ(profile->getBaseChainIndex(), 7);
  EXPECT_EQ(profile->getModelMeasures().chainIndexConsumedByModel, 7);
  EXPECT_EQ(profile->getModelMeasures().chainIndexConsumedTotal, 7);
  // Only the power-of-two rotations the model used get keys.
  const std::vector<int32_t>& rotations = profile->getModelMeasures().rotations;
  ASSERT_FALSE(rotations.empty());
  EXPECT_EQ(req.publicFunctions.rotate, CUSTOM_ROTATIONS);
  EXPECT_EQ(req.publicFunctions.rotationSteps, RotateDependencyMapper::getUsedPowersOfTwoRotations(512, rotations));
  // The best precision of that chain, and the context with its keys priced by the cost file: one
  // per rotation step and the conjugation key.
  const auto seal = contextOption("SEAL_CKKS");
  EXPECT_EQ(req.fractionalPartPrecision, seal->getBestFeasibleFractionalPartPrecision(req));
  EXPECT_EQ(req.publicFunctions.conjugate, ConjugationSupport::DEFAULT);
  const auto costs = seal->getEstimatedMeasures();
  // In memory besides: the secret key and three more polynomials of the key's 9 primes (a top-level
  // ciphertext has two of 8).
  EXPECT_EQ(profile->getModelMeasures().contextMemory,
            RunStats::getObjectSize(costs, RunStats::CONTEXT, 7, 512) +
                RunStats::getObjectSize(costs, RunStats::ROTATION_KEY, 7, 512) *
                    static_cast<int64_t>(req.publicFunctions.rotationSteps.size() + 1) +
                4 * RunStats::getObjectSize(costs, RunStats::CTILE, 7, 512) * 9 / 16);

  // An explicit requirement keeps its depth; the model starts where it consumed.
  HeRunRequirements explicitReq;
  explicitReq.setHeContextOptions({seal});
  explicitReq.setExplicitHeConfigRequirement(HeConfigRequirement::insecure(512, 10, 30, 10));
  const HeProfileOptimizer explicitOptimizer(*plain, explicitReq);
  const std::optional<HeProfile> fixed = explicitOptimizer.evaluateLayout(TTShape({16, 32}), testMode("Default", 2, 0));
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->getHeConfigRequirement().multiplicationDepth, 10);
  EXPECT_EQ(fixed->getBaseChainIndex(), 7);
  EXPECT_EQ(fixed->getHeConfigRequirement().fractionalPartPrecision, 30);
}

TEST(HeProfileOptimizerFinalisationTest, BootstrappableProfilesKeepTheirRotationsAndTarget)
{
  const auto plain = makeTestLinearPlain(linearContent(2));
  const HeProfileOptimizer optimizer(*plain, pricingRequirements());
  const std::optional<HeProfile> profile =
      optimizer.evaluateLayoutHelper(TTShape({16, 32}), testMode("Default", 2, 0), true);
  ASSERT_TRUE(profile.has_value());
  const HeConfigRequirement& req = profile->getHeConfigRequirement();
  EXPECT_TRUE(req.bootstrappable);
  EXPECT_TRUE(req.automaticBootstrapping);
  EXPECT_EQ(req.multiplicationDepth, BootstrappablePricingContext::MAX_DEPTH);
  EXPECT_EQ(req.publicFunctions.rotate, DEFAULT_ROTATIONS);
  EXPECT_EQ(req.fractionalPartPrecision, BootstrappablePricingContext::BEST_FRACTIONAL_PRECISION);
  EXPECT_EQ(profile->getBaseChainIndex(), BootstrappablePricingContext::TARGET_CHAIN_INDEX);
  EXPECT_EQ(profile->getModelMeasures().chainIndexConsumedTotal, -1);
  // The inputs arrive at the bootstrapping minimum and are bootstrapped once.
  EXPECT_EQ(profile->getModelMeasures().bootstraps, 1);
  // Every rotation key and the conjugation key.
  EXPECT_EQ(req.publicFunctions.conjugate, ConjugationSupport::DEFAULT);
  // In memory besides: the secret key and three more polynomials of the key's 32 primes.
  EXPECT_EQ(profile->getModelMeasures().contextMemory,
            BootstrappablePricingContext::objectSize(RunStats::CONTEXT_BS, 512, 30) +
                BootstrappablePricingContext::objectSize(RunStats::ROTATION_KEY_BS, 512, 30) *
                    (req.getNumRotationKeys() + 1) +
                4 * BootstrappablePricingContext::objectSize(RunStats::CTILE, 512, 30) * 32 / 62);
}

TEST_F(HeProfileOptimizerSealMeasuresTest, FitSimulationCountsTheOperationsOfTheRun)
{
  const auto plain = wineSizedFit();
  const std::optional<HeProfile> profile = HeModel::compile(*plain, sealRequirements());
  ASSERT_TRUE(profile.has_value());

  // The same fit on an empty context of the profile's configuration, counted.
  auto he = std::make_shared<EmptyContext>();
  he->init(profile->getHeConfigRequirement());
  const auto model = plain->getEmptyHeModel(*he);
  model->encodeEncrypt(*plain, *profile);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{130, 13});
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{130, 1});
  for (int i = 0; i < 130; ++i) {
    for (int j = 0; j < 13; ++j)
      x->at(i, j) = 0.1 * std::sin(1.3 * i + 0.7 * j);
    y->at(i, 0) = i % 2;
  }
  EncryptedData data(*he);
  ModelIoEncoder(*model).encodeEncrypt(data, {x, y});
  he->startOperationCountTrack();
  model->fit(data);
  he->stopOperationCountTrack();
  const std::shared_ptr<const RunStats> run = he->getRunStats();
  const auto measures = contextOption("SEAL_CKKS")->getEstimatedMeasures();
  std::ostringstream counts;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    if (run->getOperationCount(static_cast<RunStats::OperationType>(op)) > 0)
      counts << RunStats::getOperationTypeName(static_cast<RunStats::OperationType>(op)) << " "
             << run->getOperationCount(static_cast<RunStats::OperationType>(op)) << "; ";
  EXPECT_EQ(profile->getModelMeasures().fitCpuTime, run->getTotalCpuTime(measures, 0)) << counts.str();
}

// Compile simulates the run far above the engine's chain and learns how far only at its end, where
// the engine keeps or shrinks a lowered buffer by the primes left on its own chain: the levelled
// peak is that of the same fit on an empty context of the profile's chain, whose chain indexes are
// the engine's. Two epochs lower the weights by a dozen levels, each rescale dropping one prime.
TEST_F(HeProfileOptimizerSealMeasuresTest, FitLevelledPeakShrinksBuffersAsTheEnginesChainDoes)
{
  const auto plain = wineSizedFit();
  const std::optional<HeProfile> profile = HeModel::compile(*plain, sealRequirements());
  ASSERT_TRUE(profile.has_value());
  ASSERT_GE(profile->getBaseChainIndex(), 8); // deep enough that one prime dropped shrinks a buffer

  const auto [he, model] = emptyRunOf(*plain, *profile);
  EncryptedData data(*he);
  ModelIoEncoder(*model).encodeEncryptRandomInputs(data, 1);
  he->resetPeakLiveCiphertexts();
  model->fit(data);
  EXPECT_EQ(profile->getModelMeasures().levelledPeakMemory, he->getLevelledPeakCiphertextMemory(0));
}

} // namespace orvane::test
