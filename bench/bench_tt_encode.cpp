// Benchmarks of the tile-tensor encoder on "SEAL_CKKS" with 8192 slots (n = 16384): encode,
// encode+encrypt and decrypt+decode of a 64-tile tensor in tiles per second, with 1 to 8
// threads (and decrypt+decode of a one-tile tensor) and the mapping cache off and on, beside the single-tile Encoder on
// vectors that are already placed (the cost the slot placement adds to); the copy constructor; the memory estimate
// against the resident set; and lazy loading (sleep with saving, wakeup) in MB/s with the resident set it gives back.

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTIterator.h"
#include "math/tile/TTTileMappingRepository.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <omp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int BENCH_SLOTS = 8192;
const std::vector<int> benchSizes = {500, 1000}; // 8 x 8 tiles of 64 x 128 slots
const std::vector<int> benchTileSizes = {64, 128};

const HeContext& ttBenchSeal()
{
  static const std::shared_ptr<HeContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(BENCH_SLOTS, 2, 40, 20);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    return HeContext::create("SEAL_CKKS", req);
  }();
  return *he;
}

const DoubleTensor& ttBenchTensor()
{
  static const DoubleTensor t = [] {
    DoubleTensor res(benchSizes);
    std::vector<double> vals(res.size());
    for (size_t i = 0; i < vals.size(); ++i)
      vals[i] = static_cast<double>(i % 1000) / 1000.0;
    res.init(vals);
    return res;
  }();
  return t;
}

TTShape ttBenchShape() { return TTShape(benchTileSizes); }

// Sets the thread count and the mapping cache for one row.
class ttBenchSetting
{
public:
  ttBenchSetting(int threads, bool mapping) : threadsBefore(omp_get_max_threads())
  {
    omp_set_num_threads(threads);
    orvaneInternalFlags().useTileMappingRepository = mapping;
  }
  ~ttBenchSetting()
  {
    omp_set_num_threads(threadsBefore);
    orvaneInternalFlags().useTileMappingRepository = false;
  }

private:
  int threadsBefore;
};

int ttBenchNumTiles()
{
  TTShape s = ttBenchShape();
  s.setOriginalSizes(benchSizes);
  return s.getNumUsedTiles();
}

// The slot vectors of every tile, placed beforehand.
const std::vector<std::vector<double>>& ttBenchReadyVectors()
{
  static const std::vector<std::vector<double>> vals = [] {
    TTShape s = ttBenchShape();
    s.setOriginalSizes(benchSizes);
    std::vector<std::vector<double>> res(s.getNumUsedTiles());
    for (int i = 0; i < s.getNumUsedTiles(); ++i)
      TTEncoder::extractTileValues(res[i], ttBenchTensor(), s, i, nullptr);
    return res;
  }();
  return vals;
}

// Encoder::encode of every tile from ready vectors, in a parallel loop: the yardstick of encode.
void BM_EncoderReady(benchmark::State& state)
{
  const ttBenchSetting setting(static_cast<int>(state.range(0)), false);
  const HeContext& he = ttBenchSeal();
  const Encoder encoder(he);
  const auto& ready = ttBenchReadyVectors();
  for (auto _ : state) {
    // New tiles each time, as the tile-tensor encoder makes them.
    std::vector<PTile> tiles(ready.size(), PTile(he));
#pragma omp parallel for schedule(static)
    for (int i = 0; i < static_cast<int>(ready.size()); ++i)
      encoder.encode(tiles[i], ready[i], -1);
    benchmark::DoNotOptimize(tiles.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ready.size()));
}

// The placement alone: the slot vectors of every tile from the tensor.
void BM_Placement(benchmark::State& state)
{
  const ttBenchSetting setting(static_cast<int>(state.range(0)), state.range(1) != 0);
  TTShape s = ttBenchShape();
  s.setOriginalSizes(benchSizes);
  const std::shared_ptr<const TTTileMapping> mapping =
      state.range(1) != 0 ? TTTileMappingRepository::get().getTileMapping(s) : nullptr;
  const int n = s.getNumUsedTiles();
  std::vector<std::vector<double>> vals(n);
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i)
      TTEncoder::extractTileValues(vals[i], ttBenchTensor(), s, i, mapping);
    benchmark::DoNotOptimize(vals.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_TTEncode(benchmark::State& state)
{
  const ttBenchSetting setting(static_cast<int>(state.range(0)), state.range(1) != 0);
  const HeContext& he = ttBenchSeal();
  const TTEncoder enc(he);
  for (auto _ : state) {
    PTileTensor p(he);
    enc.encode(p, ttBenchShape(), ttBenchTensor());
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * ttBenchNumTiles());
}

void BM_TTEncodeEncrypt(benchmark::State& state)
{
  const ttBenchSetting setting(static_cast<int>(state.range(0)), state.range(1) != 0);
  const HeContext& he = ttBenchSeal();
  const TTEncoder enc(he);
  for (auto _ : state) {
    CTileTensor c(he);
    enc.encodeEncrypt(c, ttBenchShape(), ttBenchTensor());
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * ttBenchNumTiles());
}

const CTileTensor& ttBenchCipher()
{
  static const CTileTensor c = [] {
    CTileTensor res(ttBenchSeal());
    TTEncoder(ttBenchSeal()).encodeEncrypt(res, ttBenchShape(), ttBenchTensor());
    return res;
  }();
  return c;
}

void BM_TTDecryptDecode(benchmark::State& state)
{
  const ttBenchSetting setting(static_cast<int>(state.range(0)), false);
  const TTEncoder enc(ttBenchSeal());
  const CTileTensor& c = ttBenchCipher();
  for (auto _ : state)
    benchmark::DoNotOptimize(enc.decryptDecodeDouble(c));
  state.SetItemsProcessed(state.iterations() * ttBenchNumTiles());
}

// A one-tile tensor, as a forest's leaf counters are: decoded on the calling thread whatever the
// thread count; rows of twice the cores show what a team per tile would cost on shared cores.
void BM_TTDecryptDecodeOneTile(benchmark::State& state)
{
  const ttBenchSetting setting(static_cast<int>(state.range(0)), false);
  const TTEncoder enc(ttBenchSeal());
  TTShape shape = ttBenchShape();
  DoubleTensor one(std::vector<int>{1, 1});
  one.init(std::vector<double>{0.5});
  CTileTensor c(ttBenchSeal());
  enc.encodeEncrypt(c, shape, one);
  for (auto _ : state)
    benchmark::DoNotOptimize(enc.decryptDecodeDouble(c));
  state.SetItemsProcessed(state.iterations());
}

void BM_CopyConstructor(benchmark::State& state)
{
  const ttBenchSetting setting(static_cast<int>(state.range(0)), false);
  const CTileTensor& c = ttBenchCipher();
  for (auto _ : state) {
    CTileTensor copy(c);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * ttBenchNumTiles());
  state.SetBytesProcessed(state.iterations() * c.getEstimatedMemoryUsageBytes());
}

// The memory estimate of a fresh encryption against the growth of the resident set.
void BM_MemoryEstimate(benchmark::State& state)
{
  const HeContext& he = ttBenchSeal();
  const TTEncoder enc(he);
  double estimateMb = 0, rssMb = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const int64_t before = MemoryUtils::getUsedRam();
    CTileTensor c(he);
    enc.encodeEncrypt(c, ttBenchShape(), ttBenchTensor());
    malloc_trim(0); // the plaintexts of the encoding are gone
    rssMb = static_cast<double>(MemoryUtils::getUsedRam() - before);
    estimateMb = static_cast<double>(c.getEstimatedMemoryUsageBytes()) / (1 << 20);
  }
  state.counters["estimateMB"] = estimateMb;
  state.counters["rssGrowthMB"] = rssMb;
}

// sleep(true) then wakeup of an encrypted tensor in the private directory: MB/s of the saved
// form, and the resident set each sleep gives back.
void BM_LazyLoadingSleepWake(benchmark::State& state)
{
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "orvane_bench_tt_encode";
  std::filesystem::create_directories(dir);
  ::setenv("ORVANE_TEMP_DIR", dir.c_str(), 1);
  CTileTensor c(ttBenchCipher());
  c.setLazyMode(LAZY_LOADING);
  const int64_t bytes = c.getEstimatedMemoryUsageBytes();
  double dropMb = 0;
  double sleepSeconds = 0, wakeSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t before = MemoryUtils::getUsedRam();
    c.sleep(true);
    malloc_trim(0);
    dropMb = static_cast<double>(before - MemoryUtils::getUsedRam());
    const auto t1 = std::chrono::steady_clock::now();
    c.wakeup();
    const auto t2 = std::chrono::steady_clock::now();
    sleepSeconds += std::chrono::duration<double>(t1 - t0).count();
    wakeSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mb = static_cast<double>(bytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["sleepMBps"] = mb / sleepSeconds;
  state.counters["wakeMBps"] = mb / wakeSeconds;
  state.counters["rssDropMB"] = dropMb;
  state.counters["tensorMB"] = static_cast<double>(bytes) / (1 << 20);
  c = CTileTensor(ttBenchSeal());
  std::filesystem::remove_all(dir);
  ::unsetenv("ORVANE_TEMP_DIR");
}

void ttBenchThreads(benchmark::internal::Benchmark* b, bool withMapping)
{
  const int maxThreads = omp_get_num_procs();
  for (int mapping : withMapping ? std::vector<int>{0, 1} : std::vector<int>{0})
    for (int t = 1; t <= maxThreads; t *= 2)
      b->Args({t, mapping});
  b->ArgNames({"threads", "mapping"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_EncoderReady)
    ->Name("slots=8192 / SEAL_CKKS / EncoderEncodeReadyVectors")
    ->Apply([](benchmark::internal::Benchmark* b) { ttBenchThreads(b, false); });
BENCHMARK(BM_Placement)->Name("slots=8192 / TTEncoder / SlotPlacement")->Apply([](benchmark::internal::Benchmark* b) {
  ttBenchThreads(b, true);
});
BENCHMARK(BM_TTEncode)->Name("slots=8192 / SEAL_CKKS / TTEncoderEncode")->Apply([](benchmark::internal::Benchmark* b) {
  ttBenchThreads(b, true);
});
BENCHMARK(BM_TTEncodeEncrypt)
    ->Name("slots=8192 / SEAL_CKKS / TTEncoderEncodeEncrypt")
    ->Apply([](benchmark::internal::Benchmark* b) { ttBenchThreads(b, true); });
BENCHMARK(BM_TTDecryptDecode)
    ->Name("slots=8192 / SEAL_CKKS / TTEncoderDecryptDecode")
    ->Apply([](benchmark::internal::Benchmark* b) { ttBenchThreads(b, false); });
BENCHMARK(BM_TTDecryptDecodeOneTile)
    ->Name("slots=8192 / SEAL_CKKS / TTEncoderDecryptDecodeOneTile")
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int t : {1, omp_get_num_procs(), 2 * omp_get_num_procs()})
        b->Arg(t);
      b->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();
    });
BENCHMARK(BM_CopyConstructor)
    ->Name("slots=8192 / SEAL_CKKS / CTileTensorCopy")
    ->Apply([](benchmark::internal::Benchmark* b) { ttBenchThreads(b, false); });
BENCHMARK(BM_MemoryEstimate)->Name("slots=8192 / SEAL_CKKS / MemoryEstimateVsRss")->Iterations(3);
BENCHMARK(BM_LazyLoadingSleepWake)
    ->Name("slots=8192 / SEAL_CKKS / LazyLoadingSleepWake")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
