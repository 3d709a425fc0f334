// Benchmarks of homomorphic AES: the plain table of powers of the GCM hash subkey, and the
// extraction of numbers from the 128 bit tiles of a block batch per number format (counts on
// the empty context, times on a mockup of 4096 slots with one and with all threads).
//
// The round steps on a state of 128 bit tiles (subBytes, mixColumns forward and inverse,
// reduceNoise) on a mockup of 4096 slots and on "SEAL_CKKS" with N = 8192, at 1, 2 and all
// threads, next to the same number of independent ciphertext products in a plain parallel loop
// (the scaling the steps should reach); the growth of the peak resident set during subBytes, in
// ciphertexts of its products' level; and the uncompression of an AES-128 key on a mockup of 2048
// slots with its round keys at the top of the chain (plaintext products, rotations, element
// bootstraps).
//
// The converter: the simulated cost of one CTR batch on the empty context (AES-128/192/256 at the
// policy gap 8 and with automatic bootstrapping at gap 14: products, squarings, plaintext
// products, rotations, tile bootstraps, levels; the time priced with resources/optimizer/seal.json
// at 16384 slots, run from build/ or with ORVANE_RESOURCES_DIR set, plus the tile bootstraps times
// the bootstrap latency of ORVANE_BENCH_BOOTSTRAP_MS, by default the figure projected from
// bench_bootstrap_pipeline; per block); AES-128 CTR blocks per second on mockups of 2^10, 2^12 and
// 2^14 slots at gap 8 on one and all threads with the peak resident set, and GCM at 2^10. By hand
// only (--benchmark_filter=Engine): one AES-128 CTR batch at 2^10 slots and gap 8 on the CKKS
// engine through the test-only bootstrappable context (INSECURE: security level 0, sparse secret):
// wall time, the bootstrap precision the converter measured and whether its policy reduces the
// noise after every bootstrap, wrong bits and the largest deviation of a decrypted bit.
//
// By hand only (--benchmark_filter=BootstrapPrecision): the least bootstrap precision at which
// every bit of an AES-128 batch of 64 blocks lies within 1/8 of the plaintext's, per policy gap
// 5 to 13, for gap 8 with a noise reduction after every bootstrap and for automatic bootstrapping
// (forward CTR, inverse ECB), on mockups whose bootstraps add errors of at most 2^-bits (uniform
// per slot, or a shift of the whole tile; three seeds each), next to the precision the converter
// states it needs: the measurement behind the converter's figures.
//
// Packing decrypted numbers into a model's inputs (AesTtPacker): two items of 2048 samples by 8
// and 3 features, 32-bit numbers (5632 blocks in 2 block batches of 4096), packed as two model
// batches of 1024 samples in [512, 8] tiles: on the empty context the rotations and masks
// (plaintext products) against the target, one rotation per distinct source tile and non-zero
// offset of each tile tensor (measured on the mockup by packing tiles that carry their own
// coordinates); the time on a mockup of 4096 slots; from the default table and, for comparison,
// from the table that follows the packing. The default round trip on a mockup of 4096
// slots: 2048 x 8 32-bit integers (one batch of 4096 blocks) prepared, encrypted by AES-128 CTR
// and decrypted into the packed inputs: blocks per second and the peak resident set.

#include "BootstrappableSealCkksContext.h"
#include "BootstrappingRequirement.h"
#include "NoisyBootstrapMockupContext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/NumbersExtractor.h"
#include "math/aes/impl/AesState.h"
#include "math/bootstrap/SealBootstrapEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TileLoop.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;

namespace {

// Bootstrapping lands at AES_BENCH_TARGET; its minimal chain index is AES_BENCH_MIN.
constexpr int AES_BENCH_DEPTH = 30;
constexpr int AES_BENCH_TARGET = 24;
constexpr int AES_BENCH_MIN = 6;

HeConfigRequirement aesBenchRequirement(int slots)
{
  return test_support::withBootstrapping(HeConfigRequirement::insecure(slots, AES_BENCH_DEPTH, 40, 10),
                                         AES_BENCH_TARGET, AES_BENCH_MIN);
}

struct AesFormat
{
  std::string name;
  NumberConfig config;
};

const std::vector<AesFormat>& aesFormats()
{
  static const std::vector<AesFormat> formats = {
      {"bit", NumberConfig::bit()},
      {"uint8", NumberConfig::integer(SIZE_8_BIT, UNSIGNED)},
      {"int8", NumberConfig::integer(SIZE_8_BIT, SIGNED)},
      {"int16", NumberConfig::integer(SIZE_16_BIT, SIGNED)},
      {"fixed32 signed 16", NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 16)},
      {"float16", NumberConfig::floatingPoint(SIZE_16_BIT)},
      {"float32", NumberConfig::floatingPoint(SIZE_32_BIT)},
  };
  return formats;
}

// The 128 bit tiles of a batch of random blocks, at chainIndex.
NumbersExtractor::Bits aesBenchBits(const HeContext& he, int chainIndex)
{
  std::mt19937 rng(5);
  Encoder encoder(he);
  NumbersExtractor::Bits bits;
  for (std::size_t j = 0; j < AesUtils::numBitsInAesBlock; ++j) {
    std::vector<double> vals(static_cast<std::size_t>(he.slotCount()));
    for (double& v : vals)
      v = static_cast<double>(rng() & 1);
    auto tile = std::make_shared<CTile>(he);
    encoder.encodeEncrypt(*tile, vals, chainIndex);
    bits.push_back(tile);
  }
  return bits;
}

void BM_GenerateHTable(benchmark::State& state)
{
  const std::vector<uint8_t> h =
      AesUtils::encryptUnderPlainAes(std::vector<uint8_t>(16, 7), {std::vector<uint8_t>(16, 0)}, AES_ECB, {}).first[0];
  const auto n = static_cast<unsigned>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(AesUtils::generateHTable(h, n));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GenerateHTable)->Name("m=16384 / AES / GenerateHTable")->Arg(16384)->Unit(benchmark::kMillisecond);

// Counts of one extraction on the empty context: the chain index of the numbers, ciphertext
// products and bootstraps, from bits right after bootstrapping ("fresh", chain index 24) or one
// level above the minimum (7), where every group is bootstrapped to 24 first.
void aesExtractCounts(benchmark::State& state, const NumberConfig& config, int chainIndex)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(aesBenchRequirement(4096));
  const NumbersExtractor::Bits bits = aesBenchBits(*he, chainIndex);
  for (auto _ : state) {
    state.PauseTiming();
    NumbersExtractor::Bits copies;
    for (const auto& b : bits)
      copies.push_back(std::make_shared<CTile>(*b));
    he->startOperationCountTrack();
    state.ResumeTiming();
    const NumbersExtractor::Bits numbers = NumbersExtractor::extract(copies, config);
    state.PauseTiming();
    const RunStats& stats = *he->getRunStats();
    state.counters["numbers"] = static_cast<double>(numbers.size());
    state.counters["resultCI"] = numbers[0]->getChainIndex();
    state.counters["ctMults"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_RAW) +
                                                    stats.getOperationCount(RunStats::SQUARE_RAW));
    state.counters["bootstraps"] = static_cast<double>(stats.getOperationCount(RunStats::BOOTSTRAP));
    he->stopOperationCountTrack();
    state.ResumeTiming();
  }
}

// Times one extraction of a 4096-block batch on the mockup, on state.range(0) threads.
void aesExtractMockup(benchmark::State& state, const NumberConfig& config)
{
  static std::shared_ptr<HeContext> he = HeContext::create("Mockup_Mockup", aesBenchRequirement(4096));
  static const NumbersExtractor::Bits bits = aesBenchBits(*he, AES_BENCH_TARGET);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(NumbersExtractor::extract(bits, config));
  omp_set_num_threads(saved);
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * 4096);
}

// ---------------------------------------------------------------- round steps

// The depth of the round-step contexts: the inverse mixColumns takes 6 levels.
constexpr int AES_STEP_DEPTH = 6;

// The contexts of the round steps, built once: "Mockup" of 4096 slots and "SEAL" with N = 8192.
const std::shared_ptr<HeContext>& aesStepContext(const std::string& name)
{
  static std::map<std::string, std::shared_ptr<HeContext>> contexts;
  auto& he = contexts[name];
  if (he == nullptr)
    he = HeContext::create(name == "SEAL" ? "SEAL_CKKS" : "Mockup_Mockup",
                           HeConfigRequirement::insecure(4096, AES_STEP_DEPTH, 40, 20));
  return he;
}

// A forward and an inverse state of random blocks at the top of a context, built once each.
const AesState& aesStepState(const std::string& name, bool forward)
{
  static std::map<std::pair<std::string, bool>, std::unique_ptr<AesState>> states;
  auto& s = states[{name, forward}];
  if (s == nullptr) {
    const HeContext& he = *aesStepContext(name);
    std::mt19937 rng(81);
    std::vector<std::vector<uint8_t>> blocks(static_cast<std::size_t>(he.slotCount()), std::vector<uint8_t>(16));
    for (auto& b : blocks)
      for (uint8_t& v : b)
        v = static_cast<uint8_t>(rng());
    s = std::make_unique<AesState>(he, forward);
    s->heEncrypt(blocks, -1);
  }
  return *s;
}

// AesBenchThreads sets the thread count for one row.
class AesBenchThreads
{
public:
  explicit AesBenchThreads(int threads) : before(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~AesBenchThreads() { omp_set_num_threads(before); }
  AesBenchThreads(const AesBenchThreads&) = delete;
  AesBenchThreads& operator=(const AesBenchThreads&) = delete;

private:
  int before;
};

struct AesStep
{
  std::string name;
  bool forward;
  std::function<void(AesState&)> run;
  // Ciphertext products of the step (products and squares).
  int products;
};

const std::vector<AesStep>& aesSteps()
{
  static const std::vector<AesStep> steps = {
      {"SubBytes", true, [](AesState& s) { s.subBytes(); }, 4432},
      {"MixColumns", true, [](AesState& s) { s.mixColumns(); }, 560},
      {"InvMixColumns", false, [](AesState& s) { s.mixColumns(); }, 1072},
      {"ReduceNoise", true, [](AesState& s) { s.reduceNoise(); }, 256},
  };
  return steps;
}

// Reads a field of /proc/self/status in mebibytes (-1 when unavailable).
double aesStatusMb(const std::string& field)
{
  std::ifstream in("/proc/self/status");
  return static_cast<double>(MemoryUtils::extractMemInfoField(in, field));
}

// Resets the peak resident set to the current one (Linux: clear_refs 5).
void aesResetPeakRss()
{
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Runs subBytes once on a copy of the state on all threads and reports the growth of the peak
// resident set, in MB and in ciphertexts at the level of its products (three below the state).
// It runs before the timed rows of its context, which it warms up.
void aesSubBytesPeakMemoryBench(benchmark::State& state, const std::string& context)
{
  const AesState& src = aesStepState(context, true);
  CTile product = *src.getBitFlattened(0);
  product.setChainIndex(src.getChainIndex() - 3);
  std::stringstream oneTile;
  product.save(oneTile);
  double peakGrowth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AesState s(src);
    const double before = aesStatusMb("VmRSS:");
    aesResetPeakRss();
    state.ResumeTiming();
    s.subBytes();
    state.PauseTiming();
    peakGrowth = std::max(peakGrowth, aesStatusMb("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["peakGrowthMB"] = peakGrowth;
  state.counters["peakGrowthProductCts"] = peakGrowth * 1024 * 1024 / static_cast<double>(oneTile.str().size());
}

// Times one step on a copy of the state, on state.range(0) threads.
void aesStepBench(benchmark::State& state, const std::string& context, const AesStep& step)
{
  const AesState& src = aesStepState(context, step.forward);
  const AesBenchThreads threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    AesState s(src);
    state.ResumeTiming();
    step.run(s);
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["products"] = step.products;
}

// Times step.products independent products of two bit tiles of the state in a plain parallel
// loop on state.range(0) threads: the scaling the step should reach.
void aesPlainProductsBench(benchmark::State& state, const std::string& context, const AesStep& step)
{
  const AesState& src = aesStepState(context, true);
  const AesBenchThreads threads(static_cast<int>(state.range(0)));
  const int n = step.products;
  const std::vector<std::shared_ptr<CTile>> bits = src.getFlattenedCTiles();
  for (auto _ : state)
    detail::runTileLoop(n, true, [&](int i) {
      CTile c = *bits[static_cast<std::size_t>(i % 128)];
      c.multiply(*bits[static_cast<std::size_t>((i + 1) % 128)]);
      benchmark::DoNotOptimize(c);
    });
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["products"] = n;
}

// ---------------------------------------------------------------- key uncompression

// Uncompresses an AES-128 key on a mockup of 2048 slots whose round keys sit at the top of the
// chain (bootstrapping from 0 lands at the top, 20): counts of plaintext products, rotations and
// element bootstraps, and the time on all threads.
void aesUncompressBench(benchmark::State& state)
{
  HeConfigRequirement req = test_support::withBootstrapping(HeConfigRequirement::insecure(2048, 20, 40, 10), 20, 0);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  for (int r = 1; r < 2048; r *= 2)
    req.publicFunctions.rotationSteps.push_back(r);
  static std::shared_ptr<HeContext> he = HeContext::create("Mockup_Mockup", req);
  auto& tracking = dynamic_cast<TrackingContext&>(*he);
  AesKey compressed(*he);
  compressed.heEncrypt(std::vector<uint8_t>(16, 0x2b), true);
  std::stringstream saved;
  compressed.save(saved);
  const std::string bytes = saved.str();
  for (auto _ : state) {
    state.PauseTiming();
    AesKey key(*he);
    std::istringstream in(bytes);
    tracking.startOperationCountTrack();
    state.ResumeTiming();
    key.load(in);
    state.PauseTiming();
    tracking.stopOperationCountTrack();
    const RunStats& stats = *tracking.getRunStats();
    state.counters["plainProducts"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
    state.counters["rotations"] = static_cast<double>(stats.getOperationCount(RunStats::ROTATE));
    state.counters["elementBootstraps"] = static_cast<double>(stats.getOperationCount(RunStats::BOOTSTRAP) +
                                                              2 * stats.getOperationCount(RunStats::BOOTSTRAP_REAL)) /
                                          static_cast<double>(AesUtils::numBitsInAesBlock);
    state.ResumeTiming();
  }
}

// ---------------------------------------------------------------- the converter

// A random key, blocks and IV (counter part 1) of a seed.
struct AesBenchInput
{
  std::vector<uint8_t> key;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> iv;
};

AesBenchInput aesBenchInput(std::size_t keyBytes, std::size_t numBlocks, unsigned seed)
{
  std::mt19937 rng(seed);
  AesBenchInput in;
  in.key.resize(keyBytes);
  for (uint8_t& b : in.key)
    b = static_cast<uint8_t>(rng());
  in.blocks.assign(numBlocks, std::vector<uint8_t>(16));
  for (auto& block : in.blocks)
    for (uint8_t& b : block)
      b = static_cast<uint8_t>(rng());
  in.iv = AesUtils::getEmptyIv();
  return in;
}

// The bootstrap latency that prices simulated bootstraps, in milliseconds.
double aesBenchBootstrapMs()
{
  // One real-path bootstrap of the engine at 8192 slots took 17.3 s (bench_bootstrap_pipeline,
  // 8 threads of a loaded 8-core machine); 16384 slots, twice the work, are projected at 34.7 s.
  constexpr double MEASURED_MS = 34700;
  const char* env = std::getenv("ORVANE_BENCH_BOOTSTRAP_MS");
  return env != nullptr ? std::atof(env) : MEASURED_MS;
}

// Counts of one CTR batch of 16384 blocks on the empty context (m = 0, bootstrapping lands at
// gap), with its time priced by the measured engine costs.
void aesCtrSimulatedCost(benchmark::State& state, std::size_t keyBytes, int gap, bool automatic)
{
  constexpr int slots = 16384;
  HeConfigRequirement req = test_support::withBootstrapping(HeConfigRequirement::insecure(slots, gap, 40, 10), gap, 0);
  req.automaticBootstrapping = automatic;
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  AesKey key(*he);
  key.heEncrypt(std::vector<uint8_t>(keyBytes, 1), false);
  const AesConverter converter(*he, key);
  const AesBenchInput in = aesBenchInput(keyBytes, slots, 1);
  const NumberConfig config = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  for (auto _ : state) {
    he->startOperationCountTrack();
    benchmark::DoNotOptimize(converter.decryptAesCtr(in.iv, in.blocks, config));
    he->stopOperationCountTrack();
  }
  const RunStats& stats = *he->getRunStats();
  const auto count = [&](RunStats::OperationType op) { return static_cast<double>(stats.getOperationCount(op)); };
  const double tileBootstraps = count(RunStats::BOOTSTRAP) + 2 * count(RunStats::BOOTSTRAP_REAL);
  static const std::map<std::string, long long> measures = SealCkksContext().getEstimatedMeasures();
  double micros = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    if (op != RunStats::BOOTSTRAP && op != RunStats::BOOTSTRAP_REAL &&
        stats.getOperationCount(static_cast<RunStats::OperationType>(op)) > 0)
      micros += static_cast<double>(stats.getOperationTotalCpuTime(measures, static_cast<RunStats::OperationType>(op)));
  const double seconds = micros / 1e6 + tileBootstraps * aesBenchBootstrapMs() / 1e3;
  state.counters["products"] = count(RunStats::MULTIPLY_RAW);
  state.counters["squarings"] = count(RunStats::SQUARE_RAW);
  state.counters["plainProducts"] = count(RunStats::MULTIPLY_PLAIN_RAW);
  state.counters["rotations"] = count(RunStats::ROTATE);
  state.counters["tileBootstraps"] = tileBootstraps;
  // Levels traversed: gap levels per tile bootstrap of the 128 state bits, plus the descent of
  // the last stretch.
  state.counters["levels"] = tileBootstraps / 128 * gap + (gap - stats.getMinChainIndex());
  state.counters["estimatedSeconds"] = seconds;
  state.counters["estimatedMsPerBlock"] = seconds * 1e3 / slots;
}

// AES-128 CTR (or GCM) of a full batch on a mockup of state.range(0) slots at gap 8, on
// state.range(1) threads (0: all); blocks per second and the peak resident set.
void aesConverterMockup(benchmark::State& state, bool gcm)
{
  const int slots = static_cast<int>(state.range(0));
  const AesBenchThreads threads(state.range(1) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(1)));
  auto he = HeContext::create("Mockup_Mockup",
                              test_support::withBootstrapping(HeConfigRequirement::insecure(slots, 8, 40, 10), 8, 0));
  const AesBenchInput in = aesBenchInput(16, static_cast<std::size_t>(slots), 2);
  AesKey key(*he);
  key.heEncrypt(in.key, false);
  AesConverter converter(*he, key);
  const NumberConfig config = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  std::vector<std::vector<uint8_t>> cipher;
  std::vector<uint8_t> tag;
  if (gcm) {
    auto [c, t] = AesUtils::encryptUnderPlainAes(in.key, in.blocks, AES_GCM, in.iv);
    cipher = c;
    tag = t;
    auto table = std::make_shared<AesHTable>(*he);
    table->heEncrypt(in.key, 0);
    converter.setHTable(table);
  } else {
    cipher = AesUtils::encryptUnderPlainAes(in.key, in.blocks, AES_CTR, in.iv).first;
  }
  aesResetPeakRss();
  const double before = aesStatusMb("VmRSS:");
  for (auto _ : state) {
    if (gcm) {
      CTile authResult(*he);
      benchmark::DoNotOptimize(converter.decryptAesGcm(authResult, in.iv, cipher, tag, config));
    } else {
      benchmark::DoNotOptimize(converter.decryptAesCtr(in.iv, cipher, config));
    }
  }
  state.SetItemsProcessed(state.iterations() * slots);
  state.counters["threads"] = static_cast<double>(omp_get_max_threads());
  state.counters["peakRssMB"] = aesStatusMb("VmHWM:");
  state.counters["peakGrowthMB"] = aesStatusMb("VmHWM:") - before;
}

// One AES-128 CTR batch of 1024 blocks on the CKKS engine at gap 8: depth 24 of 36-bit primes
// (bootstrapping takes 16 levels and lands at 8), the power-of-two rotation and conjugation keys.
// INSECURE: security level 0 and a sparse secret.
void aesEngineCtr(benchmark::State& state)
{
  // The context finds its bootstrap evaluator through the maker that this unit installs.
  benchmark::DoNotOptimize(&SealBootstrapEvaluator::bootstrap);
  auto he = std::make_shared<test_support::BootstrappableSealCkksContext>();
  he->init(test_support::withBootstrapping(test_support::engineRequirement(1024, 24, 36, 5), -1, -1));
  const AesBenchInput in = aesBenchInput(16, 1024, 3);
  AesKey key(*he);
  key.heEncrypt(in.key, false);
  const AesConverter converter(*he, key);
  state.counters["bootstrapBits"] = converter.getBootstrapPrecisionBits();
  state.counters["reducesAfterEveryBootstrap"] = converter.getReducesAfterEveryBootstrap() ? 1 : 0;
  const std::vector<std::vector<uint8_t>> cipher =
      AesUtils::encryptUnderPlainAes(in.key, in.blocks, AES_CTR, in.iv).first;
  std::vector<std::vector<uint8_t>> counters;
  AesUtils::generateCounters(counters, in.iv, 1024, false);
  const auto start = std::chrono::steady_clock::now();
  AesConverter::Tiles bits;
  for (auto _ : state)
    bits = converter.doDecryptAesBatchCtr(cipher, counters);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double worst = 0;
  int wrong = 0;
  Encoder encoder(*he);
  for (std::size_t f = 0; f < bits.size(); ++f) {
    const std::vector<double> vals = encoder.decryptDecodeDouble(*bits[f]);
    for (std::size_t k = 0; k < in.blocks.size(); ++k) {
      const double expected = (in.blocks[k][f / 8] >> (f % 8)) & 1;
      worst = std::max(worst, std::abs(vals[k] - expected));
      wrong += std::lround(vals[k]) != expected ? 1 : 0;
    }
  }
  state.counters["gap"] = converter.getBootstrapGap();
  state.counters["wallSeconds"] = seconds;
  state.counters["wrongBits"] = wrong;
  state.counters["worstBitDeviation"] = worst;
  state.counters["msPerBlock"] = seconds * 1e3 / 1024;
  state.counters["finalChainIndex"] = bits[0]->getChainIndex();
}

// ---------------------------------------------------------------- bootstrap precision (by hand)

// The computation a precision row measures.
enum class AesPrecisionRun
{
  FORWARD,
  INVERSE,
  GCM,
};

// Whether every bit of an AES-128 batch of 64 random blocks (CTR, ECB, or GCM with the genuine
// and a forged tag) lies within 1/8 of the plaintext's bit (0 for the forged tag), and so does
// GCM's authentication result, on a mockup whose bootstraps land gap levels above 0 and add
// errors of at most 2^-bits; the evaluator reports the error 2^-reportedBits (0: exact), which
// chooses the converter's policy. A refusal counts as a failure.
bool aesNoisyBatchWithinEighth(int gap, AesPrecisionRun run, int bits, int reportedBits,
                               test_support::BootstrapNoise noise, unsigned seed)
{
  constexpr int slots = 64;
  auto he = std::make_shared<test_support::NoisyBootstrapMockupContext>(
      std::ldexp(1.0, -bits), noise, reportedBits == 0 ? 0.0 : std::ldexp(1.0, -reportedBits));
  HeConfigRequirement req = test_support::withBootstrapping(HeConfigRequirement::insecure(slots, gap, 40, 10), gap, 0);
  req.automaticBootstrapping = gap < 5 || gap > 13;
  he->init(req);
  AesBenchInput in = aesBenchInput(16, slots, seed);
  in.iv[0] = static_cast<uint8_t>(seed);
  AesKey key(*he);
  key.heEncrypt(in.key, false);
  AesConverter converter(*he, key);
  const Encoder encoder(*he);
  const auto withinEighth = [&](const AesConverter::DecryptedNumbers& decrypted, bool zeros) {
    for (std::size_t f = 0; f < AesUtils::numBitsInAesBlock; ++f) {
      const std::vector<double> vals = encoder.decryptDecodeDouble(*decrypted.at(0).at(f));
      for (std::size_t k = 0; k < in.blocks.size(); ++k)
        if (!(std::abs(vals[k] - (zeros ? 0 : (in.blocks[k][f / 8] >> (f % 8)) & 1)) <= 0.125))
          return false;
    }
    return true;
  };
  try {
    if (run == AesPrecisionRun::FORWARD)
      return withinEighth(
          converter.decryptAesCtr(in.iv, AesUtils::encryptUnderPlainAes(in.key, in.blocks, AES_CTR, in.iv).first,
                                  NumberConfig::bit()),
          false);
    if (run == AesPrecisionRun::INVERSE)
      return withinEighth(converter.decryptAesEcb(AesUtils::encryptUnderPlainAes(in.key, in.blocks, AES_ECB, {}).first,
                                                  NumberConfig::bit()),
                          false);
    const auto [cipher, tag] = AesUtils::encryptUnderPlainAes(in.key, in.blocks, AES_GCM, in.iv);
    auto table = std::make_shared<AesHTable>(*he);
    table->heEncrypt(in.key, 0);
    converter.setHTable(table);
    for (const bool forged : {false, true}) {
      std::vector<uint8_t> sent = tag;
      sent[3] ^= forged ? 1 : 0;
      CTile authResult(*he);
      if (!withinEighth(converter.decryptAesGcm(authResult, in.iv, cipher, sent, NumberConfig::bit()), forged))
        return false;
      for (double v : encoder.decryptDecodeDouble(authResult))
        if (!(std::abs(v - (forged ? 0 : 1)) <= 0.125))
          return false;
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The least precision, in bits, from which on every precision up to 4 bits above the stated one
// passes aesNoisyBatchWithinEighth under both noise models and three seeds, on one thread. The
// policy with a noise reduction after every bootstrap is chosen by reporting 2^-7; the others run
// with the bootstrap reported exact.
void aesPrecisionBench(benchmark::State& state, int gap, AesPrecisionRun run, bool reducing)
{
  const AesBenchThreads threads(1);
  const int reportedBits = reducing ? 7 : 0;
  auto probe = std::make_shared<test_support::NoisyBootstrapMockupContext>(
      0.0, test_support::BootstrapNoise::UNIFORM, reportedBits == 0 ? 0.0 : std::ldexp(1.0, -reportedBits));
  HeConfigRequirement req = test_support::withBootstrapping(HeConfigRequirement::insecure(64, gap, 40, 10), gap, 0);
  req.automaticBootstrapping = gap < 5 || gap > 13;
  probe->init(req);
  AesKey probeKey(*probe);
  probeKey.heEncrypt(std::vector<uint8_t>(16, 0), false);
  const AesConverter probeConverter(*probe, probeKey);
  const int stated = run == AesPrecisionRun::GCM
                         ? AesConverter::getNeededBootstrapPrecisionBitsForTagCheck()
                         : probeConverter.getNeededBootstrapPrecisionBits(run == AesPrecisionRun::INVERSE);
  int least = stated + 5;
  for (auto _ : state) {
    least = stated + 5;
    for (int bits = stated + 4; bits >= 1; --bits) {
      bool ok = true;
      for (const auto noise : {test_support::BootstrapNoise::UNIFORM, test_support::BootstrapNoise::TILE_SHIFT})
        for (unsigned seed = 1; seed <= 3 && ok; ++seed)
          ok = aesNoisyBatchWithinEighth(gap, run, bits, reportedBits, noise, seed);
      if (!ok)
        break;
      least = bits;
    }
  }
  state.counters["leastBits"] = least;
  state.counters["statedBits"] = stated;
}

// ---------------------------------------------------------------- packing and the round trip

constexpr int AES_PACK_SLOTS = 4096;
constexpr int AES_PACK_SAMPLES = 2048;
constexpr int AES_PACK_BATCH = 1024;

// The model-side packing of the packing rows: items [2048, F] split into two model batches of
// 1024 samples in [512, 8] tiles; share position (s, c), dimension 0 fastest, holds original
// element (1024 b + s, c).
DataPacking aesPackPacking(const std::vector<int>& features)
{
  DataPacking p(features.size(), 2);
  for (std::size_t i = 0; i < features.size(); ++i) {
    const int f = features[i];
    p.setNumSlotsInOrigTensor(AES_PACK_SAMPLES * f, i);
    for (int b = 0; b < 2; ++b) {
      TensorPacking& packing = p.at(i, static_cast<std::size_t>(b));
      packing.shape = TTShape({512, 8});
      packing.shape.setOriginalSizes({AES_PACK_BATCH, f});
      packing.origShape = {AES_PACK_SAMPLES, f};
      for (int c = 0; c < f; ++c)
        for (int s = 0; s < AES_PACK_BATCH; ++s)
          packing.packedToOrigTensorMapping.push_back(AES_PACK_BATCH * b + s + AES_PACK_SAMPLES * c);
    }
  }
  return p;
}

const NumberConfig aesPackInt32 = NumberConfig::integer(SIZE_32_BIT, SIGNED);

// Number tiles for the default table of the packing on he: tile v of block batch b holds, in slot
// s, the value tile * slots + s + 1 (tile = b * numbers per block + v), its own coordinates.
AesTtPacker::BlockBatches aesPackNumberTiles(const HeContext& he, const AesTtPacker::Locations& locations)
{
  const auto slots = static_cast<uint64_t>(he.slotCount());
  const std::size_t perBlock = 128 / aesPackInt32.getNumBits();
  const uint64_t numBatches = AesTtPacker::getNumRequiredBatches(locations, slots);
  Encoder encoder(he);
  AesTtPacker::BlockBatches res(numBatches);
  for (uint64_t b = 0; b < numBatches; ++b)
    for (std::size_t v = 0; v < perBlock; ++v) {
      std::vector<double> vals(slots);
      for (uint64_t s = 0; s < slots; ++s)
        vals[s] = static_cast<double>((b * perBlock + v) * slots + s + 1);
      auto tile = std::make_shared<CTile>(he);
      encoder.encodeEncrypt(*tile, vals, AES_BENCH_TARGET);
      res[b].push_back(tile);
    }
  return res;
}

// Returns the rotations a packing needs at least: per tile tensor of data, one per distinct
// source tile and non-zero offset read from the coordinates the tiles of aesPackNumberTiles carry.
double aesPackTargetRotations(const HeContext& he, const EncryptedData& data)
{
  const int slots = he.slotCount();
  Encoder encoder(he);
  double target = 0;
  for (std::size_t b = 0; b < data.getNumBatches(); ++b)
    for (std::size_t i = 0; i < data.getBatch(b).getNumItems(); ++i) {
      const CTileTensor& tensor = *data.getBatch(b).getItem(i);
      std::set<std::pair<long long, int>> rotations;
      for (int t = 0; t < tensor.getNumUsedTiles(); ++t) {
        const std::vector<double> vals = encoder.decryptDecodeDouble(tensor.getTileByFlatIndex(t));
        for (int d = 0; d < slots; ++d) {
          const auto id = std::llround(vals[static_cast<std::size_t>(d)]) - 1;
          const int offset = static_cast<int>(((id % slots) - d + slots) % slots);
          if (id >= 0 && offset != 0)
            rotations.insert({id / slots, offset});
        }
      }
      target += static_cast<double>(rotations.size());
    }
  return target;
}

// Packs two items (8 and 3 features) on the empty context (counts) or on a mockup of 4096 slots
// (time, and the target rotations), from the default table or from the one that follows the
// packing. The contexts have a key for every rotation amount, so rotations count one per amount.
void aesPackBench(benchmark::State& state, bool empty, bool byPacking)
{
  HeConfigRequirement req = aesBenchRequirement(AES_PACK_SLOTS);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  for (int r = 1; r < AES_PACK_SLOTS; ++r)
    req.publicFunctions.rotationSteps.push_back(r);
  std::shared_ptr<HeContext> he;
  if (empty) {
    auto e = std::make_shared<EmptyContext>();
    e->init(req);
    he = e;
  } else {
    he = HeContext::create("Mockup_Mockup", req);
  }
  const DataPacking packing = aesPackPacking({8, 3});
  const AesTtPacker::Locations locations =
      byPacking ? AesTtPacker::getLocationsForEncryption(packing, aesPackInt32)
                : AesTtPacker::getDefaultLocationsForEncryption(packing.getNumSlotsInOrigTensors(), aesPackInt32);
  const AesTtPacker::BlockBatches tiles = aesPackNumberTiles(*he, locations);
  auto* tracking = dynamic_cast<TrackingContext*>(he.get());
  std::unique_ptr<EncryptedData> last;
  for (auto _ : state) {
    auto data = std::make_unique<EncryptedData>(*he);
    if (tracking != nullptr)
      tracking->startOperationCountTrack();
    AesTtPacker::pack(*data, packing, tiles, locations);
    if (tracking != nullptr)
      tracking->stopOperationCountTrack();
    last = std::move(data);
  }
  state.counters["blockBatches"] = static_cast<double>(tiles.size());
  if (tracking != nullptr) {
    const RunStats& stats = *tracking->getRunStats();
    state.counters["rotations"] = static_cast<double>(stats.getOperationCount(RunStats::ROTATE));
    state.counters["masks"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
    state.counters["additions"] = static_cast<double>(stats.getOperationCount(RunStats::ADD_RAW));
  }
  if (!empty)
    state.counters["targetRotations"] = aesPackTargetRotations(*he, *last);
}

// The default round trip of 2048 x 8 32-bit integers on a mockup of 4096 slots at gap 8, on all
// threads: prepared, encrypted by AES-128 CTR, decrypted under HE and packed (one block batch).
void aesDefaultRoundTripBench(benchmark::State& state)
{
  auto he = HeContext::create(
      "Mockup_Mockup", test_support::withBootstrapping(HeConfigRequirement::insecure(AES_PACK_SLOTS, 8, 40, 10), 8, 0));
  const DataPacking packing = aesPackPacking({8});
  auto tensor = std::make_shared<DoubleTensor>(std::vector<int>{AES_PACK_SAMPLES, 8});
  std::mt19937 rng(9);
  std::vector<double> vals(static_cast<std::size_t>(tensor->size()));
  for (double& v : vals)
    v = static_cast<double>(static_cast<int32_t>(rng()));
  tensor->init(vals);
  const std::vector<std::vector<uint8_t>> plain = prepareDefaultPlainBlocksForAesEncryption({tensor}, aesPackInt32);
  const AesBenchInput in = aesBenchInput(16, 0, 4);
  const std::vector<std::vector<uint8_t>> cipher = AesUtils::encryptUnderPlainAes(in.key, plain, AES_CTR, in.iv).first;
  AesKey key(*he);
  key.heEncrypt(in.key, false);
  aesResetPeakRss();
  const double before = aesStatusMb("VmRSS:");
  for (auto _ : state) {
    EncryptedData data(*he);
    decryptDefaultAesEncryptedBlocksUnderFhe(data, cipher, key, in.iv, aesPackInt32, packing);
    benchmark::DoNotOptimize(&data);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cipher.size()));
  state.counters["blocks"] = static_cast<double>(cipher.size());
  state.counters["threads"] = static_cast<double>(omp_get_max_threads());
  state.counters["peakRssMB"] = aesStatusMb("VmHWM:");
  state.counters["peakGrowthMB"] = aesStatusMb("VmHWM:") - before;
}

} // namespace

int main(int argc, char** argv)
{
  const int allThreads = omp_get_num_procs();
  for (const std::string context : {"Mockup", "SEAL"}) {
    const std::string prefix =
        context == "SEAL" ? "n=8192 / depth=6 / SEAL_CKKS / AES / " : "slots=4096 / Mockup / AES / ";
    benchmark::RegisterBenchmark((prefix + "SubBytes peak memory").c_str(), aesSubBytesPeakMemoryBench, context)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const AesStep& step : aesSteps()) {
      for (const auto& [name, bench] :
           std::vector<std::pair<std::string, void (*)(benchmark::State&, const std::string&, const AesStep&)>>{
               {step.name, aesStepBench}, {step.name + " plain products", aesPlainProductsBench}})
        benchmark::RegisterBenchmark((prefix + name).c_str(), bench, context, step)
            ->Arg(1)
            ->Arg(2)
            ->Arg(allThreads)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("slots=2048 / Mockup / AES / Uncompress AES-128 key at the top", aesUncompressBench)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const AesFormat& f : aesFormats()) {
    benchmark::RegisterBenchmark(("Empty / fresh bits / AES / Extract " + f.name).c_str(), aesExtractCounts, f.config,
                                 AES_BENCH_TARGET)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Empty / bits at minimum + 1 / AES / Extract " + f.name).c_str(), aesExtractCounts,
                                 f.config, AES_BENCH_MIN + 1)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("slots=4096 / Mockup / AES / Extract " + f.name).c_str(), aesExtractMockup, f.config)
        ->Arg(1)
        ->Arg(allThreads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const std::size_t keyBytes : {16, 24, 32})
    for (const auto& [gap, automatic] : std::vector<std::pair<int, bool>>{{8, false}, {14, true}})
      benchmark::RegisterBenchmark(("slots=16384 / Empty / AES-" + std::to_string(8 * keyBytes) +
                                    " / gap=" + std::to_string(gap) + (automatic ? " automatic" : " policy") +
                                    " / CTR batch simulated cost")
                                       .c_str(),
                                   aesCtrSimulatedCost, keyBytes, gap, automatic)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  for (const int slots : {1024, 4096, 16384})
    benchmark::RegisterBenchmark(("slots=" + std::to_string(slots) + " / Mockup / AES-128 / CTR batch").c_str(),
                                 aesConverterMockup, false)
        ->Args({slots, 1})
        ->Args({slots, 0})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("slots=1024 / Mockup / AES-128 / GCM batch", aesConverterMockup, true)
      ->Args({1024, 1})
      ->Args({1024, 0})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const bool byPacking : {false, true})
    for (const bool empty : {true, false})
      benchmark::RegisterBenchmark((std::string("slots=4096 / ") + (empty ? "Empty" : "Mockup") +
                                    " / AES / Pack 2 items x 2 model batches, " +
                                    (byPacking ? "table by packing" : "default table"))
                                       .c_str(),
                                   aesPackBench, empty, byPacking)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  benchmark::RegisterBenchmark("slots=4096 / Mockup / AES-128 / Default round trip 2048 x 8 int32",
                               aesDefaultRoundTripBench)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // By hand only: minutes of machine time and GBs of keys.
  bool engineAsked = false;
  for (int i = 1; i < argc; ++i)
    engineAsked = engineAsked || std::string(argv[i]).find("Engine") != std::string::npos;
  if (engineAsked)
    benchmark::RegisterBenchmark("slots=1024 / depth=24 / INSECURE Engine / AES-128 / CTR batch gap=8", aesEngineCtr)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  // By hand only: some hundred mockup batches per row.
  bool precisionAsked = false;
  for (int i = 1; i < argc; ++i)
    precisionAsked = precisionAsked || std::string(argv[i]).find("BootstrapPrecision") != std::string::npos;
  struct AesPrecisionRow
  {
    std::string name;
    int gap;
    AesPrecisionRun run;
    bool reducing;
  };
  std::vector<AesPrecisionRow> precisionRows;
  for (int gap = 5; gap <= 13; ++gap)
    precisionRows.push_back({"gap=" + std::to_string(gap) + " policy", gap, AesPrecisionRun::FORWARD, false});
  precisionRows.push_back({"gap=8 policy reducing after every bootstrap", 8, AesPrecisionRun::FORWARD, true});
  precisionRows.push_back({"gap=14 automatic forward", 14, AesPrecisionRun::FORWARD, false});
  precisionRows.push_back({"gap=14 automatic inverse", 14, AesPrecisionRun::INVERSE, false});
  for (int gap = 5; gap <= 13; ++gap)
    precisionRows.push_back({"gap=" + std::to_string(gap) + " GCM tag check", gap, AesPrecisionRun::GCM, false});
  if (precisionAsked)
    for (const AesPrecisionRow& r : precisionRows)
      benchmark::RegisterBenchmark(("slots=64 / Noisy Mockup / AES-128 / BootstrapPrecision " + r.name).c_str(),
                                   aesPrecisionBench, r.gap, r.run, r.reducing)
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
