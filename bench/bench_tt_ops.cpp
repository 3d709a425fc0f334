// Benchmarks of the encrypted tile-tensor algebra on "SEAL_CKKS" with 8192 slots (n = 16384):
// add, multiply and multiplyPlain per tile for 16 and 64 tiles with 1 to nproc threads; the
// rotation of a dimension held in one tile and of an interleaved dimension (the move plan, at most
// one rotation per tile); sumOverDim; the 64 x 64 by 64 x 64 matrix product by multiply-and-sum
// (time, chain indexes consumed, rotations counted on the empty context); and the peak resident
// memory of a returning form and of the broadcast path, against the size of one tensor.

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <omp.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int OPS_SLOTS = 8192;
const std::vector<int> opsTileSizes = {64, 128};

// The context: two multiplications; rotation keys for the steps the rows use (1 .. 128).
const HeContext& ttOpsSeal()
{
  static const std::shared_ptr<HeContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(OPS_SLOTS, 2, 40, 20);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    return HeContext::create("SEAL_CKKS", req);
  }();
  return *he;
}

// Returns values in [-0.5, 0.5) of the given sizes.
DoubleTensor ttOpsValues(const std::vector<int>& sizes, int seed)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>((i * 37 + seed * 11) % 1000) / 1000.0 - 0.5;
  t.init(vals);
  return t;
}

// Returns a tensor of tiles x 1 tiles of [64, 128] slots: original sizes [64 * tiles, 128].
CTileTensor ttOpsTensor(int tiles, int seed)
{
  CTileTensor res(ttOpsSeal());
  TTEncoder(ttOpsSeal()).encodeEncrypt(res, TTShape(opsTileSizes), ttOpsValues({64 * tiles, 128}, seed));
  return res;
}

// ttOpsThreads sets the thread count for one row.
class ttOpsThreads
{
public:
  explicit ttOpsThreads(int threads) : before(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ttOpsThreads() { omp_set_num_threads(before); }

private:
  int before;
};

// ttOpsPerTile reports the time per tile as a counter (seconds per tile, shown in us).
void ttOpsPerTile(benchmark::State& state, int tiles)
{
  state.SetItemsProcessed(state.iterations() * tiles);
  state.counters["perTile"] =
      benchmark::Counter(tiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

enum TTOpsBinary
{
  TT_OPS_ADD = 0,
  TT_OPS_MULTIPLY = 1,
  TT_OPS_MULTIPLY_PLAIN = 2,
};

void BM_Binary(benchmark::State& state)
{
  const int tiles = static_cast<int>(state.range(0));
  const ttOpsThreads threads(static_cast<int>(state.range(1)));
  const auto op = static_cast<TTOpsBinary>(state.range(2));
  const CTileTensor src = ttOpsTensor(tiles, 1);
  const CTileTensor other = ttOpsTensor(tiles, 2);
  PTileTensor plain(ttOpsSeal());
  TTEncoder(ttOpsSeal()).encode(plain, TTShape(opsTileSizes), ttOpsValues({64 * tiles, 128}, 3));
  CTileTensor t(src);
  for (auto _ : state) {
    if (op != TT_OPS_ADD) {
      // A product consumes a chain index: each one starts from a fresh copy.
      state.PauseTiming();
      t = src;
      state.ResumeTiming();
    }
    switch (op) {
    case TT_OPS_ADD: t.add(other); break;
    case TT_OPS_MULTIPLY: t.multiply(other); break;
    case TT_OPS_MULTIPLY_PLAIN: t.multiplyPlain(plain); break;
    }
    benchmark::DoNotOptimize(t);
  }
  ttOpsPerTile(state, tiles);
}

// Rotations along dimension 0 by 1. Basic: [64, 128 * tiles] in tiles of [64, 128], one
// rotation by 128 per tile. Interleaved: [64 * tiles, 128] interleaved over the tiles, so the
// move plan rotates one tile and moves the others.
void BM_Rotate(benchmark::State& state)
{
  const int tiles = static_cast<int>(state.range(0));
  const ttOpsThreads threads(static_cast<int>(state.range(1)));
  const bool interleaved = state.range(2) != 0;
  TTShape s(opsTileSizes);
  std::vector<int> sizes = {64, 128 * tiles};
  if (interleaved) {
    s.getDim(0).setInterleaved(true);
    sizes = {64 * tiles, 128};
  }
  CTileTensor t(ttOpsSeal());
  TTEncoder(ttOpsSeal()).encodeEncrypt(t, s, ttOpsValues(sizes, 4));
  for (auto _ : state) {
    t.rotateAlongDim(0, 1);
    benchmark::DoNotOptimize(t);
  }
  ttOpsPerTile(state, tiles);
}

// sumOverDim over dimension 1 of [64, 128 * tiles]: tiles - 1 additions per result tile, then 7
// rotations and additions inside the one tile left.
void BM_SumOverDim(benchmark::State& state)
{
  const int tiles = static_cast<int>(state.range(0));
  const ttOpsThreads threads(static_cast<int>(state.range(1)));
  CTileTensor src(ttOpsSeal());
  TTEncoder(ttOpsSeal()).encodeEncrypt(src, TTShape(opsTileSizes), ttOpsValues({64, 128 * tiles}, 5));
  for (auto _ : state) {
    state.PauseTiming();
    CTileTensor t(src);
    state.ResumeTiming();
    t.sumOverDim(1);
    benchmark::DoNotOptimize(t);
  }
  ttOpsPerTile(state, tiles);
}

// The layout of the matrix product: A as [64, 64, *], B as [*, 64, 64] in tiles of [32, 16, 16],
// summed over dimension 1.
TTShape ttOpsMatrixShape(bool left)
{
  TTShape s({32, 16, 16});
  return s.getWithDuplicatedDim(left ? 2 : 0);
}

void BM_MatrixProduct(benchmark::State& state)
{
  const ttOpsThreads threads(static_cast<int>(state.range(0)));
  const HeContext& he = ttOpsSeal();
  CTileTensor a(he);
  CTileTensor b(he);
  TTEncoder(he).encodeEncrypt(a, ttOpsMatrixShape(true), ttOpsValues({64, 64, 1}, 6));
  TTEncoder(he).encodeEncrypt(b, ttOpsMatrixShape(false), ttOpsValues({1, 64, 64}, 7));
  int levels = 0;
  for (auto _ : state) {
    CTileTensor r = a.getMultiplyAndSum(b, 1);
    levels = a.getChainIndex() - r.getChainIndex();
    benchmark::DoNotOptimize(r);
  }
  // The same product on the empty context counts the rotations.
  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(OPS_SLOTS, 2, 40, 20));
  CTileTensor ea(*empty);
  CTileTensor eb(*empty);
  TTEncoder(*empty).encodeEncrypt(ea, ttOpsMatrixShape(true), ttOpsValues({64, 64, 1}, 6));
  TTEncoder(*empty).encodeEncrypt(eb, ttOpsMatrixShape(false), ttOpsValues({1, 64, 64}, 7));
  empty->startOperationCountTrack();
  benchmark::DoNotOptimize(ea.getMultiplyAndSum(eb, 1));
  empty->stopOperationCountTrack();
  state.counters["levels"] = levels;
  state.counters["rotations"] = static_cast<double>(empty->getRunStats()->getOperationCount(RunStats::ROTATE));
  state.counters["products"] = static_cast<double>(empty->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW));
  state.counters["tilesA"] = a.getNumUsedTiles();
  state.counters["tilesB"] = b.getNumUsedTiles();
}

// ttOpsResetPeak clears the peak resident set (VmHWM) and returns the current one, in MiB.
int64_t ttOpsResetPeak()
{
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return MemoryUtils::getUsedRam();
}

// ttOpsPeak returns the peak resident set since the last reset, in MiB.
int64_t ttOpsPeak()
{
  std::ifstream status("/proc/self/status");
  return MemoryUtils::extractMemInfoField(status, "VmHWM:");
}

// Peak growth of the resident set during one operation, against the estimated size of the tensor
// it returns. getMultiply copies this tensor and multiplies the copy in place; the broadcast path
// copies an operand of one tile and builds a new array of 64 tiles from it.
void BM_PeakMemory(benchmark::State& state)
{
  const bool broadcast = state.range(0) != 0;
  const HeContext& he = ttOpsSeal();
  const CTileTensor big = ttOpsTensor(64, 8); // 64 x 1 tiles
  CTileTensor small(he);                      // 1 x 1 tiles: dimension 0 held once
  TTEncoder(he).encodeEncrypt(small, TTShape(opsTileSizes).getWithDuplicatedDim(0), ttOpsValues({1, 128}, 9));
  double growth = 0;
  double resultMb = 0;
  for (auto _ : state) {
    const int64_t base = ttOpsResetPeak();
    CTileTensor r = broadcast ? small.getMultiply(big) : big.getMultiply(big);
    growth = static_cast<double>(ttOpsPeak() - base);
    resultMb = static_cast<double>(r.getEstimatedMemoryUsageBytes()) / (1 << 20);
    benchmark::DoNotOptimize(r);
  }
  state.counters["peakGrowthMB"] = growth;
  state.counters["inputMB"] = static_cast<double>(big.getEstimatedMemoryUsageBytes()) / (1 << 20);
  state.counters["resultMB"] = resultMb;
  state.counters["peakOverResult"] = resultMb > 0 ? growth / resultMb : 0;
}

void ttOpsThreadRows(benchmark::internal::Benchmark* b, const std::vector<int>& extra)
{
  const int maxThreads = omp_get_num_procs();
  std::vector<int> counts;
  for (int t = 1; t < maxThreads; t *= 2)
    counts.push_back(t);
  counts.push_back(maxThreads);
  for (int tiles : {16, 64})
    for (int t : counts)
      for (int e : extra)
        b->Args({tiles, t, e});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_Binary)
    ->Name("slots=8192 / SEAL_CKKS / CTileTensorBinary")
    ->ArgNames({"tiles", "threads", "op(0 add,1 mul,2 mulPlain)"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      ttOpsThreadRows(b, {0, 1, 2});
    });
BENCHMARK(BM_Rotate)
    ->Name("slots=8192 / SEAL_CKKS / CTileTensorRotateAlongDim")
    ->ArgNames({"tiles", "threads", "interleaved"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      ttOpsThreadRows(b, {0, 1});
    });
BENCHMARK(BM_SumOverDim)
    ->Name("slots=8192 / SEAL_CKKS / CTileTensorSumOverDim")
    ->ArgNames({"tiles", "threads", ""})
    ->Apply([](benchmark::internal::Benchmark* b) { ttOpsThreadRows(b, {0}); });
BENCHMARK(BM_MatrixProduct)
    ->Name("slots=8192 / SEAL_CKKS / MultiplyAndSum64x64by64x64")
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(omp_get_num_procs())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PeakMemory)
    ->Name("slots=8192 / SEAL_CKKS / PeakMemory")
    ->ArgNames({"broadcast"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1);
