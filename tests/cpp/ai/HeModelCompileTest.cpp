// Compiling a model under run requirements and the one-call forms of encode and encodeEncrypt, end
// to end on "SEAL_CKKS" (not secure, priced by the committed cost file).

#include "OptimizerTestUtils.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/optimizer/HeProfileOptimizer.h"
#include "ai/optimizer/OmpThreadCountScope.h"
#include "ai/profile/ModelMeasures.h"
#include "ai/profile/RunMemory.h"
#include "ckks/Scratch.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tile/EncryptedData.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace {
// The fix that follows the refusal of a second initialisation of an HeModel.
const std::string COMPILE_ALREADY_INITIALISED_FIX =
    ": a model is initialised once, by encode, encode_encrypt or a load; "
    "to initialise another, use a new HeModel (PlainModel.get_empty_he_model)";
} // namespace

namespace orvane::test {

namespace {

// Encrypts n samples with the model's encoder, predicts and returns the worst difference from the
// plain model's outputs.
double compileWorstDiff(const HeModel& model, const PlainModel& plain, int n)
{
  const DoubleTensor x = testSamples(n, 4);
  const ModelIoEncoder encoder(model);
  EncryptedData inputs(model.getHeContext());
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x)});
  EncryptedData outputs(model.getHeContext());
  model.predict(outputs, inputs);
  const std::vector<double> got = encoder.decryptDecodeOutput(outputs)->getFlattened();
  const std::vector<double> expected = plainPredict(plain, {x}).at(0)->getFlattened();
  EXPECT_EQ(got.size(), expected.size());
  double worst = 0;
  for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i)
    worst = std::max(worst, std::abs(got[i] - expected[i]));
  return worst;
}

// A folder of its own holding the test model's content as "model.json".
class ModelFileDir
{
public:
  explicit ModelFileDir(const TestLinearContent& content)
      : dir(std::filesystem::temp_directory_path() / ("orvane_compile_" + std::to_string(::getpid())))
  {
    std::filesystem::create_directories(dir);
    std::ofstream(file()) << content.toJson();
  }
  ~ModelFileDir() { std::filesystem::remove_all(dir); }
  ModelFileDir(const ModelFileDir&) = delete;
  ModelFileDir& operator=(const ModelFileDir&) = delete;
  std::string file() const { return (dir / "model.json").string(); }

private:
  std::filesystem::path dir;
};

// The number of rotation and conjugation keys a context made, from its detailed printout.
int galoisKeyCount(const HeContext& he)
{
  std::ostringstream out;
  he.debugPrint("", VERBOSITY_DETAILED, out);
  std::smatch found;
  const std::string text = out.str();
  if (!std::regex_search(text, found, std::regex("rotation and conjugation [^)]* in ([0-9]+) keys")))
    return -1;
  return std::stoi(found[1]);
}

// The bytes one tile at chainIndex holds in the context's memory, as its backend counts them: a
// ciphertext tile, or a plaintext tile of distinct values.
int64_t tileBytes(const HeContext& he, int chainIndex, bool encrypted)
{
  std::vector<double> values(static_cast<std::size_t>(he.slotCount()));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = 0.001 * static_cast<double>(i % 97);
  const Encoder encoder(he);
  if (encrypted) {
    CTile c(he);
    encoder.encodeEncrypt(c, values, chainIndex);
    return c.getEstimatedMemoryUsageBytes();
  }
  PTile p(he);
  encoder.encode(p, values, chainIndex);
  return p.getEstimatedMemoryUsageBytes();
}

} // namespace

class HeModelCompileTest : public SealPricedTest
{};

TEST_F(HeModelCompileTest, CompiledProfileRunsOnItsContext)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = sealRequirements();
  req.optimizeForBatchSize(16);
  const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->getContextName(), "SEAL_CKKS");
  EXPECT_EQ(profile->getOptimalBatchSize(), 16);

  const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
  TestLinearHe model(*he);
  model.encodeEncrypt(*plain, *profile);
  EXPECT_LT(compileWorstDiff(model, *plain, 16), 1e-3);
}

TEST_F(HeModelCompileTest, ParallelSearchFindsTheSerialProfile)
{
  const auto plain = makeTestLinearPlain(linearContent(1));
  for (bool exhaustive : {true, false}) {
    SCOPED_TRACE(exhaustive ? "exhaustive" : "local");
    HeRunRequirements serial = sealRequirements();
    serial.setExhaustiveSearch(exhaustive);
    serial.setParallelSearch(false);
    HeRunRequirements parallel = serial;
    parallel.setParallelSearch(true);
    const OmpThreadCountScope fourThreads(4);
    const std::optional<HeProfile> one = HeModel::compile(*plain, serial);
    const std::optional<HeProfile> four = HeModel::compile(*plain, parallel);
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(four->toString(), one->toString());
  }
}

TEST_F(HeModelCompileTest, NothingWithinTheLimitsIsAnEmptyResult)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = sealRequirements();
  req.setMaxPredictCpuTime(1);
  testing::internal::CaptureStdout();
  const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(profile.has_value());
  EXPECT_EQ(printed.rfind("Couldn't find any HE profile that meets the HE run requirements with respect to memory", 0),
            0u);

  // The one-call forms stop there, the model untouched.
  TestLinearHe model(*testMockup());
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              model.encodeEncrypt({std::make_shared<std::istringstream>(linearContent().toJson())}, {"model.json"}, req,
                                  PlainModelHyperParams());
            }),
            "No HE configuration meets the HeRunRequirements given (the reasons are printed "
            "above); relax their limits or give other context options");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(model.isInitialized());
  EXPECT_EQ(model.getCreatedHeContext(), nullptr);
}

// A model memory above its limit is refused with the estimate, the limit and the ways to shrink it.
TEST_F(HeModelCompileTest, ModelMemoryAboveItsLimitIsRefusedWithTheEstimate)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements unlimited = sealRequirements();
  const std::optional<HeProfile> fits = HeModel::compile(*plain, unlimited);
  ASSERT_TRUE(fits.has_value());
  const int64_t estimate = fits->getModelMeasures().modelMemory;
  ASSERT_GT(estimate, 1000);
  // Only advice that lowers this model's estimate: its batch is 1 and its slots the fewest, so the
  // plaintext weights are what is left.
  const std::string line = "The estimated model memory, " + MemoryUtils::formatMebibytes(estimate) +
                           ", exceeds its limit of 0.00095 MiB.\n"
                           "To lower the estimated model memory: encode the model instead of encrypting it "
                           "(set_model_encrypted(False), then model.encode) (estimated ";
  HeRunRequirements req = sealRequirements();
  req.setMaxModelMemory(1000);
  testing::internal::CaptureStdout();
  const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(profile.has_value());
  EXPECT_NE(printed.find("Found the following feasible profile"), std::string::npos) << printed;
  EXPECT_NE(printed.find(line), std::string::npos) << printed;
}

// The context memory of a profile is what the context it creates holds: the context with its public
// and relinearisation keys and one key per rotation and conjugation key the context makes.
TEST_F(HeModelCompileTest, ContextMemoryCountsEveryKeyTheContextMakes)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = sealRequirements();
  req.optimizeForBatchSize(16);
  const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  ASSERT_TRUE(profile.has_value());
  const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
  const int keys = galoisKeyCount(*he);
  ASSERT_GT(keys, 0);
  const HeConfigRequirement& conf = profile->getHeConfigRequirement();
  const std::map<std::string, long long> sizes = he->getEstimatedMeasures();
  // In memory besides: the secret key and three more polynomials of the key's primes, one more than
  // the chain's, whose polynomials a ciphertext at the top chain index has two of.
  const int64_t primes = conf.multiplicationDepth + 1;
  const int64_t keyPolynomials =
      4 * RunStats::getObjectSize(sizes, RunStats::CTILE, conf.multiplicationDepth, conf.numSlots) * (primes + 1) /
      (2 * primes);
  EXPECT_EQ(profile->getModelMeasures().contextMemory,
            RunStats::getObjectSize(sizes, RunStats::CONTEXT, conf.multiplicationDepth, conf.numSlots) +
                keys * RunStats::getObjectSize(sizes, RunStats::ROTATION_KEY, conf.multiplicationDepth, conf.numSlots) +
                keyPolynomials);
}

// The allocator keeps an eighth of the working memory only on rings whose polynomial of one prime
// (2 words a slot) falls under the engine's pool's smallest block, 64 KiB for the SEAL_CKKS context:
// there the lower levels' blocks are the allocator's. From 4096 slots on every polynomial is the
// pool's: the allocator keeps nothing of the working memory resident, and its heaps map a 64th of
// it. A backend without a pool (smallest block 0) leaves every block to the allocator.
TEST(RunMemoryTest, TheAllocatorSharesTheWorkingMemoryOnlyOnRingsWhosePolynomialsSkipThePool)
{
  constexpr int64_t working = int64_t{80} << 20;
  const int64_t engine = sealRequirements().getHeContextOptions().front()->getMemoryPoolMinBlockBytes();
  struct Case
  {
    int64_t poolMinBlock;
    int slots;
    int64_t share;
    int64_t mapped;
  };
  for (const Case& k : {Case{engine, 256, working / 8, working / 8}, Case{engine, 1024, working / 8, working / 8},
                        Case{engine, 2048, working / 8, working / 8}, Case{engine, 4096, 0, working / 64},
                        Case{engine, 8192, 0, working / 64}, Case{engine, 16384, 0, working / 64},
                        Case{engine, 65536, 0, working / 64}, Case{0, 1024, working / 8, working / 8},
                        Case{0, 4096, working / 8, working / 8}, Case{0, 65536, working / 8, working / 8}}) {
    SCOPED_TRACE(std::to_string(k.slots) + " slots, smallest pool block " + std::to_string(k.poolMinBlock));
    EXPECT_EQ(RunMemory::getAllocatorShare(working, k.slots, k.poolMinBlock), k.share);
    EXPECT_EQ(RunMemory::getAllocatorMappedShare(working, k.slots, k.poolMinBlock), k.mapped);
    // Batches held beyond those compile priced take the same shares as its working memory (an eighth
    // mapped on every ring before), and as many fewer free as much.
    EXPECT_EQ(RunMemory::getMappedForHeld(working, k.slots, k.poolMinBlock), working + k.mapped);
    EXPECT_EQ(RunMemory::getResidentForHeld(working, k.slots, k.poolMinBlock), 2 * working + k.share);
    EXPECT_EQ(RunMemory::getMappedForHeld(-working, k.slots, k.poolMinBlock), -working - k.mapped);
    EXPECT_EQ(RunMemory::getResidentForHeld(-working, k.slots, k.poolMinBlock), -2 * working - k.share);
  }
}

// A parallel loop of n iterations keeps min(n, T) of T threads busy: each further one holds one
// more of its iterations' peak, the most over the run's loops.
TEST(RunMemoryTest, FurtherThreadsHoldOneIterationOfEachLoopTheyShare)
{
  ModelMeasures m;
  EXPECT_EQ(RunMemory::getFurtherThreadsMemory(m, 8), 0);
  m.loopIterationMemory = {{1, 5000}, {2, 1000}, {6, 300}};
  struct Case
  {
    int threads;
    int64_t bytes;
  };
  for (const Case& k : {Case{1, 0}, Case{2, 1000}, Case{3, 1000}, Case{5, 1200}, Case{8, 1500}, Case{64, 1500}}) {
    SCOPED_TRACE(k.threads);
    EXPECT_EQ(RunMemory::getFurtherThreadsMemory(m, k.threads), k.bytes);
  }
}

// The pool keeps the further threads' iterations by size: each further thread that a loop keeps busy
// leaves one more iteration's buffers of each size there, at least its peak, the most over the loops.
TEST(RunMemoryTest, FurtherThreadsLeaveTheirIterationsBuffersOfEachSizeInThePool)
{
  ModelMeasures m;
  EXPECT_EQ(RunMemory::getFurtherThreadsPooledMemory(m, 8), 0);
  m.loopIterationMemory = {{2, 1000}, {6, 300}};
  m.loopIterationLevelledMemory = {{2, 1100}, {6, 200}};
  struct Case
  {
    int threads;
    int64_t bytes;
  };
  // The loop of 6 leaves at least its peak (300 an iteration), beyond its 200 by size.
  for (const Case& k : {Case{1, 0}, Case{2, 1100}, Case{5, 1200}, Case{6, 1500}, Case{7, 1500}, Case{64, 1500}}) {
    SCOPED_TRACE(k.threads);
    EXPECT_EQ(RunMemory::getFurtherThreadsPooledMemory(m, k.threads), k.bytes);
  }
  m.loopIterationLevelledMemory = {{2, 1500}, {6, 400}};
  for (const Case& k : {Case{2, 1500}, Case{5, 1600}, Case{8, 2000}}) {
    SCOPED_TRACE(k.threads);
    EXPECT_EQ(RunMemory::getFurtherThreadsPooledMemory(m, k.threads), k.bytes);
  }
}

namespace {

// threadsThatEncrypt encrypts the profile's model and the samples, as a client does, on a thread of
// its own whose OpenMP threads (threads of them) are all new, and returns how many of those took
// encryption buffers: the engine's work buffers of 3 (k + 1) N words that a thread takes as it first
// encrypts at k primes (encryption takes no other).
int threadsThatEncrypt(const PlainModel& plain, const HeProfile& profile, int samples, int threads)
{
  const std::shared_ptr<HeContext> he = HeModel::createContext(profile);
  const int64_t coefficients = 2 * int64_t{profile.getHeConfigRequirement().numSlots};
  const int64_t perThread = 3 * (profile.getBaseChainIndex() + int64_t{2}) * coefficients * int64_t{sizeof(uint64_t)};
  int64_t taken = -1;
  std::thread client([&] {
    omp_set_num_threads(threads);
    const auto before = static_cast<int64_t>(ckks::scratchHeldBytes());
    TestLinearHe model(*he);
    model.encodeEncrypt(plain, profile);
    const ModelIoEncoder encoder(model);
    EncryptedData inputs(*he);
    encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(testSamples(samples, 4))});
    taken = static_cast<int64_t>(ckks::scratchHeldBytes()) - before;
  });
  client.join();
  EXPECT_EQ(taken % perThread, 0) << taken;
  return static_cast<int>(taken / perThread);
}

} // namespace

// The run memory is the whole run held at once: the context, the larger of model with inputs and
// outputs and of the peak of live ciphertexts, every thread's work buffers and the blocks the engine
// keeps for reuse. What the process may use bounds it, in predict and fit mode alike, and a refusal
// names the figure, the limit and where it comes from, the parts and the ways to shrink them; the
// user's inference-memory limit replaces that bound.
TEST_F(HeModelCompileTest, RunMemoryIsBoundedByWhatTheProcessMayUse)
{
  const OmpThreadCountScope threads(3);
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  for (const bool fit : {false, true}) {
    SCOPED_TRACE(fit ? "fit" : "predict");
    const auto plain = fit ? makeTestLinearPlain(linearContent(), trainable) : makeTestLinearPlain(linearContent());
    const HeProfileOptimizer search(*plain, sealRequirements());
    const std::optional<HeProfile> unlimited = search.getOptimizedProfile(false, std::cout);
    ASSERT_TRUE(unlimited.has_value());
    const ModelMeasures& m = unlimited->getModelMeasures();
    const HeConfigRequirement& conf = unlimited->getHeConfigRequirement();
    ASSERT_GT(m.contextMemory, 0);
    ASSERT_GT(m.predictMemory, 0);

    // The sum of the parts, counted here from the measures and the cost file.
    const int64_t model = std::max<int64_t>(m.modelMemory, 0);
    const int64_t working = std::max(model + std::max<int64_t>(m.inputMemory, 0) + std::max<int64_t>(m.outputMemory, 0),
                                     m.predictMemory + (unlimited->getIsModelEncrypted() ? 0 : model));
    const int64_t primes = unlimited->getBaseChainIndex() + 1;
    const int64_t ctile =
        RunStats::getObjectSize(sealRequirements().getHeContextOptions().front()->getEstimatedMeasures(),
                                RunStats::CTILE, unlimited->getBaseChainIndex(), conf.numSlots);
    // Each thread beyond the first that a parallel loop keeps busy holds one more of its iterations
    // (this model's loops make no ciphertext of their own in predict mode).
    int64_t furtherThreads = 0;
    for (const auto& [loopIterations, bytes] : m.loopIterationMemory)
      furtherThreads = std::max(furtherThreads, (std::min(loopIterations, 3) - int64_t{1}) * bytes);
    // In the pool, what each further thread's iteration adds of each buffer size.
    int64_t furtherPooled = furtherThreads;
    for (const auto& [loopIterations, bytes] : m.loopIterationLevelledMemory)
      furtherPooled = std::max(furtherPooled, (std::min(loopIterations, 3) - int64_t{1}) * bytes);
    // Each thread that works on ciphertexts holds work buffers: the first and those the run's parallel
    // loops keep busy (every one in a prediction with a loop the simulation did not see); each further
    // thread of a prediction holds encryption buffers, 3 (k + 1) N words, where it has no others.
    ASSERT_EQ(m.bootstraps, 0);
    int64_t busy = fit || m.parallelLoopsMarked ? 1 : 3;
    for (const auto& [loopIterations, bytes] : m.loopIterationMemory)
      busy = std::max<int64_t>(busy, std::min(loopIterations, 3));
    // Those of a prediction's loops over the tiles or batches it encrypts that the work leaves.
    const int64_t encrypting =
        fit ? 0
            : std::max<int64_t>(
                  threadsThatEncrypt(*plain, *unlimited, std::max(unlimited->getOptimalBatchSize(), 1), 3) - busy, 0);
    EXPECT_EQ(RunMemory::getBusyThreads(*unlimited, 3), busy);
    EXPECT_EQ(RunMemory::getEncryptingThreads(*unlimited, 3), encrypting);
    const int64_t threadBuffers = ctile * (10 * primes + 7) / (2 * primes);
    const int64_t encryptBuffers = ctile * 3 * (primes + 1) / (2 * primes);
    const int64_t workBuffers = busy * threadBuffers + encrypting * encryptBuffers + furtherThreads;
    // The context with its keys, and the tables the engine's context holds besides (checked against
    // the engine's objects in HeProfileOptimizerSealMeasuresTest).
    const int64_t context =
        m.contextMemory + RunMemory(sealRequirements().getHeContextOptions().front()->getEstimatedMeasures(), 0, 0, 1)
                              .getContextTablesMemory(*unlimited);
    // The pool: the larger of the working memory and what the levelled peak holds beyond it, with
    // what one thread's work buffers leave as they grow and the further threads' iterations by size
    // (each thread keeps its own work buffers).
    const int64_t pooled =
        std::min<int64_t>(int64_t{1} << 30, std::max(working, m.levelledPeakMemory - working) +
                                                ctile * (10 * primes + 7) / (2 * primes) + furtherPooled);
    // The allocator keeps an eighth of the working memory where the polynomials of the lower levels
    // fall under the pool's smallest block (a prime's polynomial, 2 slots words, under 64 KiB), and
    // resident at least half a MiB of a fit's small blocks besides the pool's, and 2 MiB of a
    // prediction's.
    const int64_t allocatorShare = 16 * int64_t{conf.numSlots} < (int64_t{64} << 10) ? working / 8 : 0;
    const int64_t kept = pooled + std::max<int64_t>(allocatorShare, fit ? int64_t{1} << 19 : int64_t{2} << 20);
    // Each further thread that may have simulated a layout (one for each layout the search simulated
    // in parallel, at most two) keeps at least 1.5 MiB resident in its allocator arena, what
    // compile's search leaves there, which its work buffers reuse where it has them.
    const int64_t searched = std::min<int64_t>(2, search.getLayoutsSimulated());
    ASSERT_GT(searched, 0);
    const int64_t busySearched = std::min(searched, busy - 1);
    const int64_t encryptingSearched = std::min(searched - busySearched, encrypting);
    const int64_t arenas = busySearched * std::max<int64_t>((int64_t{3} << 19) - threadBuffers, 0) +
                           encryptingSearched * std::max<int64_t>((int64_t{3} << 19) - encryptBuffers, 0) +
                           (searched - busySearched - encryptingSearched) * (int64_t{3} << 19);
    EXPECT_EQ(m.runMemory, context + working + workBuffers + kept + arenas);
    // The encoder takes the context's part from the profile: what it finds made when it encrypts.
    EXPECT_EQ(m.runContextMemory, context);
    // What the run maps: the pool gives its blocks back when a mapping fails; the allocator's heaps
    // map at least 5 MiB (a fit's few small blocks 3 MiB) for the first thread and half a MiB for
    // each of the two others.
    const int64_t allocatorFloor = (fit ? int64_t{4} : int64_t{6}) << 20;
    // The allocator's heaps map a 64th of the working memory where every polynomial is the pool's.
    const int64_t allocatorMapped = allocatorShare != 0 ? allocatorShare : working / 64;
    // A fit's product in place holds for a moment the four polynomials it grew into beside the three it is
    // trimmed to, on each busy thread: two ciphertexts at the base chain index.
    const int64_t productGrowth = fit ? busy * 2 * ctile : 0;
    EXPECT_EQ(m.runAddressSpace,
              context + working + workBuffers + std::max<int64_t>(allocatorMapped, allocatorFloor) + productGrowth);

    // Under an address-space or data limit the address space is bounded, and named so.
    for (const int64_t limit : {m.runAddressSpace, int64_t{1000}}) {
      HeRunRequirements req = sealRequirements();
      req.setUsableAddressSpaceLimit(limit, "the test's mapping limit");
      std::ostringstream out;
      const std::optional<HeProfile> profile = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out);
      EXPECT_EQ(profile.has_value(), limit != 1000) << out.str();
      if (limit == 1000) {
        EXPECT_NE(out.str().find("The estimated run address space, " + MemoryUtils::formatMebibytes(m.runAddressSpace) +
                                 ", exceeds its limit of 0.00095 MiB, what this process may map: the test's mapping "
                                 "limit"),
                  std::string::npos)
            << out.str();
        // Its parts name what it maps besides the run's memory, so that they add up to the figure.
        EXPECT_EQ(out.str().find("with the fit's products that grow in place before they are trimmed (" +
                                 MemoryUtils::formatMebibytes(productGrowth) + ")") != std::string::npos,
                  fit)
            << out.str();
      }
    }
    // Under the data-segment limit the run's data segment, named after that limit, counts besides the
    // pages compile's search left in the further threads' arenas, each thread's beyond the half MiB of
    // small blocks the allocator's floor counts for it (the address space counted the whole arenas
    // when the threads started).
    {
      const auto beyondSmallBlocks = [](int64_t pages) { return std::max<int64_t>(pages - (int64_t{1} << 19), 0); };
      const int64_t arenasData = busySearched * beyondSmallBlocks((int64_t{3} << 19) - threadBuffers) +
                                 encryptingSearched * beyondSmallBlocks((int64_t{3} << 19) - encryptBuffers) +
                                 (searched - busySearched - encryptingSearched) * beyondSmallBlocks(int64_t{3} << 19);
      EXPECT_GT(arenasData, 0);
      HeRunRequirements req = sealRequirements();
      req.setUsableAddressSpaceLimit(1000, "the data-segment limit (ulimit -d, RLIMIT_DATA) of 100 MiB",
                                     MemoryLimit::DATA_SEGMENT);
      std::ostringstream out;
      EXPECT_FALSE(HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out).has_value());
      EXPECT_NE(out.str().find("The estimated run data segment, " +
                               MemoryUtils::formatMebibytes(m.runAddressSpace + arenasData) +
                               ", exceeds its limit of 0.00095 MiB, what this process may add to its data segment: "
                               "the data-segment limit (ulimit -d, RLIMIT_DATA) of 100 MiB"),
                std::string::npos)
          << out.str();
      EXPECT_EQ(out.str().find("run address space"), std::string::npos) << out.str();
    }

    struct Row
    {
      const char* name;
      int64_t limit;
      bool fits;
    };
    const Row rows[] = {{"at the estimate", m.runMemory, true}, {"far below", 1000, false}};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      HeRunRequirements req = sealRequirements();
      req.setUsableMemoryLimit(row.limit, "the test's limit of " + std::to_string(row.limit) + " bytes");
      std::ostringstream out;
      const std::optional<HeProfile> profile = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out);
      EXPECT_EQ(profile.has_value(), row.fits) << out.str();
      if (row.fits)
        continue;
      const std::string figure =
          "The estimated run memory, " + MemoryUtils::formatMebibytes(m.runMemory) +
          ", exceeds its limit of 0.00095 MiB, what this process may use: the test's limit of 1000 bytes "
          "(compile's bound on the whole run when set_max_inference_memory sets none).\n"
          "The run holds at once the context and its keys (" +
          MemoryUtils::formatMebibytes(context) + ")";
      EXPECT_NE(out.str().find(figure), std::string::npos) << out.str();
      EXPECT_NE(
          out.str().find("the work buffers of " + std::to_string(busy) + (busy == 1 ? " thread" : " threads") +
                         (encrypting > 0 ? " and the encryption buffers of " + std::to_string(encrypting) + " more ("
                                         : std::string(" ("))),
          std::string::npos)
          << out.str();
      EXPECT_NE(out.str().find("), the pages that compile's search of layouts left in the other threads' allocator "
                               "arenas beyond their work buffers (" +
                               MemoryUtils::formatMebibytes(arenas) + ") and the freed blocks kept for reuse ("),
                std::string::npos)
          << out.str();
      EXPECT_NE(out.str().find("To lower the estimated run memory: "), std::string::npos) << out.str();
      // Far below, no change fits: each piece of advice says it stays above, and the refusal says
      // that none brings the run within the limits.
      EXPECT_EQ(out.str().find(", within the limits)"), std::string::npos) << out.str();
      EXPECT_NE(out.str().find(", still above the limits)"), std::string::npos) << out.str();
      EXPECT_NE(out.str().find("\nNone of these changes alone brings the estimated run memory within the limits: run "
                               "it on a machine with more memory"),
                std::string::npos)
          << out.str();
    }
    if (fit)
      continue;
    // The user's bound on the whole run stands alone.
    HeRunRequirements own = sealRequirements();
    own.setUsableMemoryLimit(1000, "the test's limit");
    own.setMaxInferenceMemory(m.runMemory);
    EXPECT_TRUE(HeProfileOptimizer(*plain, own).getOptimizedProfile(false, std::cout).has_value());
    own.setMaxInferenceMemory(1000);
    std::ostringstream out;
    EXPECT_FALSE(HeProfileOptimizer(*plain, own).getOptimizedProfile(false, out).has_value());
    EXPECT_NE(out.str().find("The estimated inference memory, "), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("what this process may use"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("To lower the estimated run memory: "), std::string::npos) << out.str();
  }
}

// Compile's search leaves pages in the allocator arena of each thread that simulated a layout; a fit
// takes work buffers only on the threads that work on its ciphertexts. On eight threads the profile a
// search chooses is priced for the further threads its layouts may have run on, one a layout, and a
// fit's work buffers for its first thread and those its parallel loops keep busy: a fit of fixed slots,
// whose search simulates fewer layouts than there are threads, was priced seven arenas and eight
// threads' work buffers, where fits on small rings peaked at 0.55 times the estimate.
TEST_F(HeModelCompileTest, FurtherArenasCountTheThreadsThatSimulatedALayout)
{
  const OmpThreadCountScope threads(8);
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  const auto plain = makeTestLinearPlain(linearContent(), trainable);
  const std::shared_ptr<const HeContext> seal = contextOption("SEAL_CKKS");
  const std::map<std::string, long long> measures = seal->getEstimatedMeasures();
  const HeProfileOptimizer searched(*plain, sealRequirements());
  const std::optional<HeProfile> free = searched.getOptimizedProfile(false, std::cout);
  ASSERT_TRUE(free.has_value());
  HeRunRequirements fixedReq = sealRequirements();
  fixedReq.setFixedNumSlots(free->getHeConfigRequirement().numSlots);
  const HeProfileOptimizer fixedSearch(*plain, fixedReq);
  const std::optional<HeProfile> fixed = fixedSearch.getOptimizedProfile(false, std::cout);
  ASSERT_TRUE(fixed.has_value());
  // The fixed slot count leaves the search fewer layouts than the seven further threads.
  ASSERT_GT(fixedSearch.getLayoutsSimulated(), 0);
  EXPECT_LT(fixedSearch.getLayoutsSimulated(), 7);
  EXPECT_LE(fixedSearch.getLayoutsSimulated(), searched.getLayoutsSimulated());
  for (const auto& [name, search, profile] :
       {std::tuple{"searched slots", &searched, &*free}, std::tuple{"fixed slots", &fixedSearch, &*fixed}}) {
    SCOPED_TRACE(name);
    const ModelMeasures& m = profile->getModelMeasures();
    ASSERT_EQ(m.bootstraps, 0);
    const int64_t primes = profile->getBaseChainIndex() + 1;
    const int64_t threadBuffers = RunStats::getObjectSize(measures, RunStats::CTILE, profile->getBaseChainIndex(),
                                                          profile->getHeConfigRequirement().numSlots) *
                                  (10 * primes + 7) / (2 * primes);
    ASSERT_LT(threadBuffers, int64_t{3} << 19);
    int64_t busy = 1;
    for (const auto& [loopIterations, bytes] : m.loopIterationMemory)
      busy = std::max<int64_t>(busy, std::min(loopIterations, 8));
    const int64_t further = std::min<int64_t>(7, search->getLayoutsSimulated());
    const int64_t busyFurther = std::min(further, busy - 1);
    RunMemory priced(measures, seal->getMemoryPoolCapBytes(), seal->getMemoryPoolMinBlockBytes(), 8);
    const RunMemory::Parts everyThread = priced.getParts(*profile);
    priced.setLayoutsSimulated(search->getLayoutsSimulated());
    const RunMemory::Parts parts = priced.getParts(*profile);
    EXPECT_EQ(parts.furtherArenas,
              busyFurther * ((int64_t{3} << 19) - threadBuffers) + (further - busyFurther) * (int64_t{3} << 19));
    EXPECT_EQ(everyThread.furtherArenas,
              (busy - 1) * ((int64_t{3} << 19) - threadBuffers) + (8 - busy) * (int64_t{3} << 19));
    EXPECT_EQ(parts.workBuffers - RunMemory::getFurtherThreadsMemory(m, 8),
              busy *
                  RunStats::getObjectSize(measures, RunStats::CTILE, profile->getBaseChainIndex(),
                                          profile->getHeConfigRequirement().numSlots) *
                  (10 * primes + 7) / (2 * primes));
    // A fit's further threads take no encryption buffers beside its busy ones.
    EXPECT_EQ(RunMemory::getEncryptingThreads(*profile, 8), 0);
    // The profile the search returns is priced so.
    EXPECT_EQ(m.runMemory, parts.getTotal());
    EXPECT_EQ(m.runAddressSpace, parts.getAddressSpace());
    EXPECT_EQ(parts.arenasLeftMapped, 0);
    // A data-segment limit counts those arenas' pages as mapped, each beyond the half MiB of the
    // run's small blocks that the allocator's part counts for its thread; what is resident is the same.
    priced.setDataSegmentBound(true);
    const RunMemory::Parts data = priced.getParts(*profile);
    const auto beyondSmallBlocks = [](int64_t pages) { return std::max<int64_t>(pages - (int64_t{1} << 19), 0); };
    EXPECT_EQ(data.arenasLeftMapped, busyFurther * beyondSmallBlocks((int64_t{3} << 19) - threadBuffers) +
                                         (further - busyFurther) * (int64_t{1} << 20));
    EXPECT_GT(data.arenasLeftMapped, 0);
    EXPECT_EQ(data.getAddressSpace(), parts.getAddressSpace() + data.arenasLeftMapped);
    EXPECT_EQ(data.getTotal(), parts.getTotal());
    EXPECT_NE(priced.describeParts(*profile).find(
                  "the other threads' allocator arenas, which the data-segment limit counts, beyond the run's small "
                  "blocks (" +
                  MemoryUtils::formatMebibytes(data.arenasLeftMapped) + ")"),
              std::string::npos)
        << priced.describeParts(*profile);
  }
}

// A prediction's further threads encrypt the model's and the inputs' tiles with the first, each with
// encryption buffers of its own (3 (k + 1) N words), and take key-switching buffers only where the
// run's parallel loops keep them busy, which the simulation sees where every loop marks its
// iterations. The threads that encrypt are those of the loops over a tensor's tiles, or over the
// batches where the samples compile was told fill several: min(threads, tiles or batches). On eight
// threads the README's ONNX network, whose further threads took encryption buffers alone, peaked at
// 0.68 to 0.70 times an estimate that priced every thread's work buffers, and at 0.76 with encryption
// buffers for the seven further threads where one encrypted.
TEST_F(HeModelCompileTest, PredictionPricesWorkBuffersForBusyThreadsAndEncryptionBuffersForThoseThatEncrypt)
{
  const OmpThreadCountScope threads(8);
  const auto plain = makeTestLinearPlain(linearContent());
  const std::shared_ptr<const HeContext> seal = contextOption("SEAL_CKKS");
  const std::map<std::string, long long> measures = seal->getEstimatedMeasures();
  const struct
  {
    const char* name;
    int samples;
    std::optional<TTShape> layout;
    int encrypting; // the threads that encrypt in the run, at most
    bool exactly;   // whether as many as that always do
  } rows[] = {{"one tile", 16, std::nullopt, 1, true},
              {"two tiles of features", 16, TTShape({512, 2}), 2, true},
              // The batches go to whichever threads take them first, the model's tile to the first.
              {"two batches", 40, std::nullopt, 3, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeRunRequirements req = sealRequirements();
    if (row.layout.has_value())
      req.setFixedTileLayout(*row.layout);
    else
      req.optimizeForBatchSize(row.samples);
    const HeProfileOptimizer search(*plain, req);
    const std::optional<HeProfile> profile = search.getOptimizedProfile(false, std::cout);
    ASSERT_TRUE(profile.has_value());
    const ModelMeasures& m = profile->getModelMeasures();
    ASSERT_EQ(m.bootstraps, 0);
    // The linear model's prediction runs its parallel work in loops that mark their iterations.
    ASSERT_TRUE(m.parallelLoopsMarked);
    int64_t busy = 1;
    for (const auto& [loopIterations, bytes] : m.loopIterationMemory)
      busy = std::max<int64_t>(busy, std::min(loopIterations, 8));
    ASSERT_LT(busy, 8);
    const int encrypting = threadsThatEncrypt(*plain, *profile, row.samples, 8);
    if (row.exactly)
      ASSERT_EQ(encrypting, row.encrypting);
    else
      ASSERT_LE(encrypting, row.encrypting);
    EXPECT_EQ(RunMemory::getBusyThreads(*profile, 8), busy);
    // Priced for every thread that may encrypt beyond the busy ones, and no more.
    const int64_t onlyEncrypting = std::max<int64_t>(row.encrypting - busy, 0);
    EXPECT_EQ(RunMemory::getEncryptingThreads(*profile, 8), onlyEncrypting);
    const int64_t primes = profile->getBaseChainIndex() + 1;
    const int64_t ctile = RunStats::getObjectSize(measures, RunStats::CTILE, profile->getBaseChainIndex(),
                                                  profile->getHeConfigRequirement().numSlots);
    const int64_t threadBuffers = ctile * (10 * primes + 7) / (2 * primes);
    const int64_t encryptBuffers = ctile * 3 * (primes + 1) / (2 * primes);
    ASSERT_LT(encryptBuffers, threadBuffers);
    RunMemory priced(measures, seal->getMemoryPoolCapBytes(), seal->getMemoryPoolMinBlockBytes(), 8,
                     row.layout.has_value() ? -1 : row.samples);
    priced.setLayoutsSimulated(search.getLayoutsSimulated());
    const RunMemory::Parts parts = priced.getParts(*profile);
    EXPECT_EQ(parts.workBuffers,
              busy * threadBuffers + onlyEncrypting * encryptBuffers + RunMemory::getFurtherThreadsMemory(m, 8));
    // The arenas of the further threads that simulated a layout: the busy ones first, then those that
    // encrypt, each less its buffers.
    const int64_t searched = std::min<int64_t>(7, search.getLayoutsSimulated());
    const int64_t busySearched = std::min(searched, busy - 1);
    const int64_t encryptingSearched = std::min(searched - busySearched, onlyEncrypting);
    EXPECT_EQ(parts.furtherArenas, busySearched * std::max<int64_t>((int64_t{3} << 19) - threadBuffers, 0) +
                                       encryptingSearched * std::max<int64_t>((int64_t{3} << 19) - encryptBuffers, 0) +
                                       (searched - busySearched - encryptingSearched) * (int64_t{3} << 19));
    EXPECT_EQ(m.runMemory, parts.getTotal());
    EXPECT_EQ(m.runAddressSpace, parts.getAddressSpace());
    // One thread prices its work buffers alone.
    EXPECT_EQ(RunMemory::getBusyThreads(*profile, 1), 1);
    EXPECT_EQ(RunMemory::getEncryptingThreads(*profile, 1), 0);
  }
}

// The model, the inputs and the outputs are priced as the tiles the run holds in memory, as the
// backend counts them: a ciphertext tile its two polynomials, a plaintext tile one (its saved form
// is smaller: compressed).
TEST_F(HeModelCompileTest, ModelInputAndOutputMemoryCountWhatTheRunHolds)
{
  const auto plain = makeTestLinearPlain(linearContent());
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted weights" : "plaintext weights");
    HeRunRequirements req = sealRequirements();
    req.optimizeForBatchSize(16);
    req.setModelEncrypted(encrypted);
    const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
    ASSERT_TRUE(profile.has_value());
    const ModelMeasures& m = profile->getModelMeasures();
    const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
    TestLinearHe model(*he);
    if (encrypted)
      model.encodeEncrypt(*plain, *profile);
    else
      model.encode(*plain, *profile);
    int64_t held = 0;
    for (const auto& [chainIndex, count] : model.getUsedTiles())
      held += count * tileBytes(*he, chainIndex, encrypted);
    ASSERT_GT(held, 0);
    EXPECT_NEAR(static_cast<double>(m.modelMemory), static_cast<double>(held), 0.01 * static_cast<double>(held));

    const ModelIoEncoder encoder(model);
    EncryptedData inputs(*he);
    encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(testSamples(16, 4))});
    EncryptedData outputs(*he);
    model.predict(outputs, inputs);
    const auto dataBytes = [&](const EncryptedData& data) {
      int64_t total = 0;
      for (std::size_t b = 0; b < data.getNumBatches(); ++b)
        for (const auto& t : data.getBatch(b).getItems())
          total += t->getNumUsedTiles() * tileBytes(*he, t->getChainIndex(), true);
      return total;
    };
    EXPECT_NEAR(static_cast<double>(m.inputMemory), static_cast<double>(dataBytes(inputs)),
                0.01 * static_cast<double>(dataBytes(inputs)));
    EXPECT_NEAR(static_cast<double>(m.outputMemory), static_cast<double>(dataBytes(outputs)),
                0.01 * static_cast<double>(dataBytes(outputs)));
  }
}

// Training is priced as compile simulated it: a fit without a fit batch size takes all its samples as
// one batch, so training data beyond the tile of samples compile priced is refused before any
// encryption, naming fit_batch_size; with it set, compile prices every sample, and the encrypted
// training data is what the profile's input memory says.
TEST_F(HeModelCompileTest, TrainingDataIsWhatCompilePriced)
{
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  // The samples and their targets.
  const auto samples = [](int n) {
    return ModelIoEncoder::Items{std::make_shared<DoubleTensor>(testSamples(n, 4)),
                                 std::make_shared<DoubleTensor>(testSamples(n, 1))};
  };
  const auto plain = makeTestLinearPlain(linearContent(), trainable);
  const std::optional<HeProfile> profile = HeModel::compile(*plain, sealRequirements());
  ASSERT_TRUE(profile.has_value());
  const int priced = profile->getOptimalBatchSize();
  ASSERT_GE(priced, 1);
  const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
  TestLinearHe model(*he);
  model.encodeEncrypt(*plain, *profile);
  const ModelIoEncoder encoder(model);
  EncryptedData data(*he);
  const int given = priced + 50;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encodeEncrypt(data, samples(given)); }),
            "ModelIoEncoder.encode_encrypt: the training data holds " + std::to_string(given) +
                " samples, more than the " + std::to_string(priced) + (priced == 1 ? " sample" : " samples") +
                " whose memory and time compile priced (the profile's batch size: a fit without fit_batch_size takes "
                "all its samples as one batch, and compile priced a batch of the samples one tile holds): set "
                "fit_hyper_params.fit_batch_size to " +
                std::to_string(given) +
                " (or to a part of it, with number_of_iterations batches) before creating the plain model, then "
                "compile again, so that the profile's estimates cover the training data");
  EXPECT_EQ(data.getNumBatches(), 0u);
  EXPECT_NO_THROW(encoder.encodeEncrypt(data, samples(priced)));

  trainable.fitHyperParams.fitBatchSize = given;
  const auto batched = makeTestLinearPlain(linearContent(), trainable);
  const std::optional<HeProfile> all = HeModel::compile(*batched, sealRequirements());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->getOptimalBatchSize(), given);
  const std::shared_ptr<HeContext> allHe = HeModel::createContext(*all);
  TestLinearHe allModel(*allHe);
  allModel.encodeEncrypt(*batched, *all);
  EncryptedData allData(*allHe);
  ModelIoEncoder(allModel).encodeEncrypt(allData, samples(given));
  int64_t bytes = 0;
  ASSERT_EQ(allData.getNumBatches(), 1u);
  for (const auto& t : allData.getBatch(0).getItems())
    bytes += t->getNumUsedTiles() * tileBytes(*allHe, t->getChainIndex(), true);
  EXPECT_NEAR(static_cast<double>(all->getModelMeasures().inputMemory), static_cast<double>(bytes),
              0.01 * static_cast<double>(bytes));
  EXPECT_NO_THROW(allModel.fit(allData));
}

TEST_F(HeModelCompileTest, OneCallFormsBuildCompileAndInitialise)
{
  const TestLinearContent content = linearContent();
  const ModelFileDir files(content);
  const auto plain = makeTestLinearPlain(content);
  const auto first = testMockup();

  // From a file, with encrypted weights.
  TestLinearHe fromFile(*first);
  fromFile.encodeEncrypt({files.file()}, sealRequirements(), PlainModelHyperParams());
  ASSERT_NE(fromFile.getCreatedHeContext(), nullptr);
  EXPECT_EQ(&fromFile.getHeContext(), fromFile.getCreatedHeContext().get());
  EXPECT_EQ(fromFile.getHeContext().getContextFileHeaderCode(), "SEAL_CKKS");
  EXPECT_TRUE(fromFile.getProfile().getIsModelEncrypted());
  EXPECT_LT(compileWorstDiff(fromFile, *plain, 8), 1e-3);

  // From streams, with plaintext weights.
  HeRunRequirements plainWeights = sealRequirements();
  plainWeights.setModelEncrypted(false);
  TestLinearHe fromStreams(*first);
  fromStreams.encode({std::make_shared<std::istringstream>(content.toJson())}, {"model.json"}, plainWeights,
                     PlainModelHyperParams());
  EXPECT_FALSE(fromStreams.getProfile().getIsModelEncrypted());
  EXPECT_LT(compileWorstDiff(fromStreams, *plain, 8), 1e-3);

  // An initialised model keeps its context.
  const std::shared_ptr<HeContext> created = fromStreams.getCreatedHeContext();
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { fromStreams.encode({files.file()}, plainWeights, PlainModelHyperParams()); }),
      std::string("TestLinear has already been initialized") + COMPILE_ALREADY_INITIALISED_FIX);
  EXPECT_EQ(fromStreams.getCreatedHeContext(), created);
  EXPECT_EQ(&fromStreams.getHeContext(), created.get());
  EXPECT_LT(compileWorstDiff(fromStreams, *plain, 8), 1e-3);
}

TEST_F(HeModelCompileTest, ModelWithoutContextRefusesUntilAOneCallFormCreatesOne)
{
  const std::string noContext = "TestLinear has no HE context: construct it on a context, or initialise it with a "
                                "one-call encode or encode_encrypt form, which creates one";
  const auto other = testMockup();
  const auto plain = makeTestLinearPlain(linearContent());
  const HeProfile profile = testProfile(*other, 4, 4, "Default", true);
  TestLinearHe model;
  EncryptedData data(*other);
  EncryptedBatch batch(*other);
  const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
      {"getHeContext", [&] { model.getHeContext(); }},
      {"save",
       [&] {
         std::ostringstream out;
         model.save(out);
       }},
      {"load",
       [&] {
         std::istringstream in("");
         model.load(in);
       }},
      {"predict data", [&] { model.predict(data, data); }},
      {"predict batch", [&] { model.predict(batch, batch); }},
      {"predict tensors", [&] { model.predict(HeModel::CTensors{}); }},
      {"fit", [&] { model.fit(data); }},
      {"createModelIoEncoder", [&] { model.createModelIoEncoder(); }},
      {"getIoEncoderImpl", [&] { model.getIoEncoderImpl(); }},
      {"loadEncryptedData",
       [&] {
         std::istringstream in("");
         model.loadEncryptedData(in);
       }},
      {"encodeEncrypt", [&] { model.encodeEncrypt(*plain, profile); }},
      {"validateContext", [&] { model.validateContext(false, false); }},
  };
  for (const auto& [name, call] : refusals) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorOf<std::runtime_error>(call), noContext);
    EXPECT_FALSE(model.isInitialized());
  }

  // The one-call forms create the context, and everything works from then on.
  model.encodeEncrypt({std::make_shared<std::istringstream>(linearContent().toJson())}, {"model.json"},
                      sealRequirements(), PlainModelHyperParams());
  ASSERT_NE(model.getCreatedHeContext(), nullptr);
  EXPECT_EQ(&model.getHeContext(), model.getCreatedHeContext().get());
  EXPECT_LT(compileWorstDiff(model, *plain, 8), 1e-3);
  std::ostringstream saved;
  EXPECT_GT(model.save(saved), 0);
}

TEST(HeModelOneCallTest, ModelEncryptedMismatchIsRefusedBeforeAnyFileIsRead)
{
  TestLinearHe model(*testMockup());
  const std::vector<std::string> missing = {"/nonexistent/orvane/model.json"};
  HeRunRequirements notEncrypted;
  notEncrypted.setModelEncrypted(false);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.encodeEncrypt(missing, notEncrypted, PlainModelHyperParams()); }),
            "HeModel.encode_encrypt: the HeRunRequirements given have model_encrypted False; call encode instead, or "
            "set_model_encrypted(True) on them");
  const HeRunRequirements encrypted;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.encode(missing, encrypted, PlainModelHyperParams()); }),
            "HeModel.encode: the HeRunRequirements given have model_encrypted True; call encode_encrypt instead, or "
            "set_model_encrypted(False) on them");
  EXPECT_NO_THROW(validateModelEncryptedStatus(encrypted, true));
  EXPECT_FALSE(model.isInitialized());
}

} // namespace orvane::test
