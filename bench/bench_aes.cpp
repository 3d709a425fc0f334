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

#include "BootstrappingRequirement.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/NumbersExtractor.h"
#include "math/aes/impl/AesState.h"
#include "math/tile/TileLoop.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
