// Benchmarks of homomorphic AES: the plain table of powers of the GCM hash subkey, and the
// extraction of numbers from the 128 bit tiles of a block batch per number format (counts on
// the empty context, times on a mockup of 4096 slots with one and with all threads).

#include "BootstrappingRequirement.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/NumbersExtractor.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <random>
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

} // namespace

int main(int argc, char** argv)
{
  const int allThreads = omp_get_num_procs();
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
