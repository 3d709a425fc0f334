// Benchmarks of the slot permutator and of layout compression with 4096 slots (n = 8192), on the
// empty context (counts: rotations, plaintext encodings and products per execution, which are
// the plan's and equal on every backend) and on "SEAL_CKKS" (time):
// - a 16-tile transpose: [256/64, 256/64] to itself with (i, j) taking (j, i); every source tile
//   is rotated once per distinct amount 63 (x - y) mod 4096 (127 amounts, 126 non-zero);
// - a compression of [1024/64, 1/64] (16 tiles) into one tile of [64/64, 16/64] (16 groups).
// Rows: the plan (construction, including the encryption of the zero tile) against one
// execution at 1 and 8 threads, the compression plan without the cache, and the memory of one
// cache entry (the compressed layout and its permutation).
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvane {

// TTRemapOpsCacheProbe reads the memory of the cache entries.
struct TTRemapOpsCacheProbe
{
  // Returns the bytes held by the entry of the layout equal to key (0 when none).
  static long long entryBytes(const TTShape& key)
  {
    std::lock_guard<std::mutex> lock(TTRemapOps::cacheMutex);
    for (const TTRemapOps::CompressionCacheEntry& e : TTRemapOps::compressionCache)
      if (e.key == key) {
        // Each dimension of a shape is a TTDim held by a shared pointer (with its control block).
        const auto shapeBytes = [](const TTShape& s) {
          return static_cast<long long>(s.getNumDims()) * (sizeof(TTDim) + sizeof(std::shared_ptr<TTDim>) + 16);
        };
        return static_cast<long long>(sizeof(e)) + shapeBytes(e.key) + shapeBytes(e.compressedShape) +
               static_cast<long long>(e.perm.capacity() * sizeof(e.perm[0]));
      }
    return 0;
  }
};

} // namespace orvane

namespace {

using namespace orvane;

constexpr int PERM_SLOTS = 4096;

// Returns the rotation amounts the two workloads use.
std::vector<int> permBenchRotations()
{
  std::set<int> amounts;
  for (int x = 0; x < 64; ++x)
    for (int y = 0; y < 64; ++y)
      amounts.insert(((x * 64 + y) - (y * 64 + x) + PERM_SLOTS) % PERM_SLOTS);
  for (int n = 1; n < 16; ++n)
    amounts.insert(PERM_SLOTS - n);
  amounts.erase(0);
  return std::vector<int>(amounts.begin(), amounts.end());
}

HeConfigRequirement permBenchRequirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(PERM_SLOTS, 2, 40, 20);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = permBenchRotations();
  req.publicFunctions.conjugate = ConjugationSupport::FALSE;
  return req;
}

const HeContext& permBenchSeal()
{
  static const std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", permBenchRequirement());
  return *he;
}

EmptyContext& permBenchEmpty()
{
  static const std::shared_ptr<EmptyContext> he = [] {
    auto res = std::make_shared<EmptyContext>();
    res->init(permBenchRequirement());
    return res;
  }();
  return *he;
}

const HeContext& permBenchContext(int seal) { return seal ? permBenchSeal() : permBenchEmpty(); }

TTShape permBenchShape(const std::vector<int>& sizes, const std::vector<int>& tiles)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

CTileTensor permBenchTensor(const HeContext& he, const TTShape& shape)
{
  DoubleTensor values(shape.getOriginalSizes());
  std::vector<double> vals(values.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>(i % 997) / 997.0 - 0.5;
  values.init(vals);
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, values, -1);
  return res;
}

const TTShape& transposeShape()
{
  static const TTShape s = permBenchShape({256, 256}, {64, 64});
  return s;
}

const PositionMap& transposeMap()
{
  static const PositionMap m = [] {
    PositionMap res;
    for (int i = 0; i < 256; ++i)
      for (int j = 0; j < 256; ++j)
        res[{i, j}] = {j, i};
    return res;
  }();
  return m;
}

const TTShape& compressShape()
{
  static const TTShape s = permBenchShape({1024, 1}, {64, 64});
  return s;
}

// permBenchThreads sets the thread count for one row.
class permBenchThreads
{
public:
  explicit permBenchThreads(int threads) : before(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~permBenchThreads() { omp_set_num_threads(before); }

private:
  int before;
};

// Reports the counts of one execution of f on the empty context.
template <class F>
void permBenchCounts(benchmark::State& state, F&& f)
{
  EmptyContext& he = permBenchEmpty();
  he.startOperationCountTrack();
  f();
  he.stopOperationCountTrack();
  const RunStats& stats = *he.getRunStats();
  state.counters["rotations"] = static_cast<double>(stats.getOperationCount(RunStats::ROTATE));
  state.counters["encodes"] = static_cast<double>(stats.getOperationCount(RunStats::ENCODE));
  state.counters["plainProducts"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
  state.counters["rescales"] = static_cast<double>(stats.getOperationCount(RunStats::RESCALE_RAW));
}

// ---- The transpose: plan and execution ----

void BM_TransposePlan(benchmark::State& state)
{
  const HeContext& he = permBenchContext(static_cast<int>(state.range(0)));
  const CTileTensor src = permBenchTensor(he, transposeShape());
  for (auto _ : state) {
    TTPermutator permutator(src, transposeMap(), transposeShape(), 1);
    benchmark::DoNotOptimize(&permutator);
  }
}

void BM_TransposeExecute(benchmark::State& state)
{
  const HeContext& he = permBenchContext(static_cast<int>(state.range(0)));
  const CTileTensor src = permBenchTensor(he, transposeShape());
  const TTPermutator permutator(src, transposeMap(), transposeShape(), 1);
  {
    permBenchThreads threads(static_cast<int>(state.range(1)));
    for (auto _ : state) {
      CTileTensor res(he);
      permutator.getPermutation(res);
      benchmark::DoNotOptimize(&res);
    }
  }
  const CTileTensor emptySrc = permBenchTensor(permBenchEmpty(), transposeShape());
  const TTPermutator counted(emptySrc, transposeMap(), transposeShape(), 1);
  permBenchCounts(state, [&] {
    CTileTensor res(permBenchEmpty());
    counted.getPermutation(res);
  });
}

// ---- Compression ----

void BM_CompressPlanUncached(benchmark::State& state)
{
  for (auto _ : state) {
    TTShape compressed;
    SlotPermutation perm;
    benchmark::DoNotOptimize(TTRemapOps::getMultiIterationsCompressInfo(compressShape(), compressed, perm));
  }
  TTShape compressed;
  SlotPermutation perm;
  TTRemapOps::getCompressInfo(compressShape(), compressed, perm);
  state.counters["cacheEntryBytes"] = static_cast<double>(TTRemapOpsCacheProbe::entryBytes(compressShape()));
  state.counters["pairs"] = static_cast<double>(perm.size());
  state.SetLabel(compressShape().toString() + " -> " + compressed.toString());
}

void BM_Compress(benchmark::State& state)
{
  const HeContext& he = permBenchContext(static_cast<int>(state.range(0)));
  const CTileTensor src = permBenchTensor(he, compressShape());
  {
    permBenchThreads threads(static_cast<int>(state.range(1)));
    for (auto _ : state)
      benchmark::DoNotOptimize(TTRemapOps::getCompress(src));
  }
  const CTileTensor emptySrc = permBenchTensor(permBenchEmpty(), compressShape());
  permBenchCounts(state, [&] { TTRemapOps::getCompress(emptySrc); });
}

void permBenchRows(benchmark::internal::Benchmark* b)
{
  for (int seal : {0, 1})
    for (int threads : {1, 8})
      b->Args({seal, threads});
  b->ArgNames({"seal", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_TransposePlan)
    ->Name("slots=4096 / TTPermutator / Transpose16TilesPlan")
    ->ArgNames({"seal"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransposeExecute)
    ->Name("slots=4096 / TTPermutator / Transpose16TilesExecute")
    ->Apply(permBenchRows)
    ->MinTime(2);
BENCHMARK(BM_CompressPlanUncached)
    ->Name("slots=4096 / TTRemapOps / CompressPlanUncached")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress)->Name("slots=4096 / TTRemapOps / Compress16Tiles")->Apply(permBenchRows);
