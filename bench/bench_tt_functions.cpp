// Benchmarks of the tile-tensor function evaluator: a degree-7 MIN_DEPTH polynomial on a 16-tile
// tensor on "SEAL_CKKS" with N = 8192 (4096 slots) at 1, 2, 4 and 8 threads (the tile loop is the
// parallel part); and, on the empty context (counts only), the maximum over a dimension of 8
// elements on its two roads and the sort of 8 elements along a dimension by Batcher's network,
// with the chain indexes consumed and the rotations per tournament round or per stage.

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/MinMaxEvaluator.h"
#include "math/functions/SortNetwork.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <vector>

namespace {

using namespace orvane;

constexpr int FN_SLOTS = 4096; // N = 8192
constexpr int FN_TILES = 16;

const HeContext& ttFnSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(FN_SLOTS, 4, 40, 20));
  return *he;
}

// ttFnThreads sets the thread count for one row.
class ttFnThreads
{
public:
  explicit ttFnThreads(int threads) : before(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ttFnThreads() { omp_set_num_threads(before); }

private:
  int before;
};

// Returns a tensor of FN_TILES tiles of values in [-1, 1]: original size 16 * 4096 in one dimension.
const CTileTensor& ttFnTensor()
{
  static const CTileTensor t = [] {
    DoubleTensor v({FN_SLOTS * FN_TILES});
    std::vector<double> vals(v.size());
    for (size_t i = 0; i < vals.size(); ++i)
      vals[i] = static_cast<double>((i * 37) % 2001) / 1000.0 - 1.0;
    v.init(vals);
    CTileTensor res(ttFnSeal());
    TTEncoder(ttFnSeal()).encodeEncrypt(res, TTShape({FN_SLOTS}), v);
    return res;
  }();
  return t;
}

void BM_PolyEvalDeg7MinDepth(benchmark::State& state)
{
  const ttFnThreads threads(static_cast<int>(state.range(0)));
  const TTFunctionEvaluator tfe(ttFnSeal());
  const std::vector<double> coefs = {0.5, 0.197, 0, -0.004, 0, 1e-4, 0, -2e-6};
  const CTileTensor& src = ttFnTensor();
  for (auto _ : state) {
    state.PauseTiming();
    CTileTensor c(src);
    state.ResumeTiming();
    tfe.polyEvalInPlace(c, coefs, MIN_DEPTH);
    benchmark::DoNotOptimize(c);
  }
  state.counters["tiles"] = FN_TILES;
  state.SetItemsProcessed(state.iterations() * FN_TILES);
}
BENCHMARK(BM_PolyEvalDeg7MinDepth)
    ->Name("n=8192 / CKKS / 16 tiles / polyEvalInPlace deg 7 MIN_DEPTH")
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ttFnEmpty returns a fresh empty context that counts (deep enough for a sort of 8).
std::shared_ptr<EmptyContext> ttFnEmpty()
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(FN_SLOTS, 100, 40, 20));
  he->startOperationCountTrack();
  return he;
}

// Maximum over dimension 0 of 8 elements: one tile (tile size 8: 3 tournament rounds), or two
// tiles of 4 (one tree round, then 2 tournament rounds).
void BM_MaxOverDim8(benchmark::State& state)
{
  const int tileSize = static_cast<int>(state.range(0));
  const ttFnThreads threads(1); // counts do not depend on threads; tiny regions only add noise
  double levels = 0;
  double rotations = 0;
  double perRound = 0;
  for (auto _ : state) {
    auto he = ttFnEmpty();
    const FunctionEvaluator fe(*he, VERBOSITY_NONE);
    const MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
    CTileTensor c(*he);
    const TTShape shape({tileSize, FN_SLOTS / tileSize});
    DoubleTensor v({8, FN_SLOTS / tileSize});
    TTEncoder(*he).encodeEncrypt(c, shape, v, 100);
    CTileTensor ind(*he);
    mm.maxOverDim(c, ind, 0, 3, 2, 1);
    levels = 100 - ind.getChainIndex();
    rotations = static_cast<double>(he->getRunStats()->getOperationCount(RunStats::ROTATE));
    // The tournament runs log2(tileSize) rounds on each tile left after the tile step.
    int rounds = 0;
    for (int r = 1; r < tileSize; r *= 2)
      ++rounds;
    const int tilesLeft = c.getNumUsedTiles();
    perRound = rounds > 0 ? rotations / (rounds * tilesLeft) : 0;
  }
  state.counters["levels"] = levels;
  state.counters["rotations"] = rotations;
  state.counters["rotationsPerRound"] = perRound;
}
BENCHMARK(BM_MaxOverDim8)
    ->Name("empty / maxOverDim 8 elements (g3 f2)")
    ->ArgName("tileSize")
    ->Arg(8)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

// Sort of 8 elements (interleaved over 2 tiles, or in one tile) by Batcher's network of 6 stages.
void BM_SortAlongDim8(benchmark::State& state)
{
  const int tileSize = static_cast<int>(state.range(0));
  const SortNetwork net = SortNetwork::createBatcherSort(3);
  const ttFnThreads threads(1);
  double levels = 0;
  double rotations = 0;
  for (auto _ : state) {
    auto he = ttFnEmpty();
    const TTFunctionEvaluator tfe(*he);
    TTShape shape({tileSize, FN_SLOTS / tileSize});
    shape.getDim(0).setInterleaved(true);
    CTileTensor c(*he);
    TTEncoder(*he).encodeEncrypt(c, shape, DoubleTensor({8, FN_SLOTS / tileSize}), 100);
    tfe.sortAlongDim(c, net, 0, 2, 2, 2);
    levels = 100 - c.getChainIndex();
    rotations = static_cast<double>(he->getRunStats()->getOperationCount(RunStats::ROTATE));
  }
  const double stages = static_cast<double>(net.getStages().size());
  state.counters["stages"] = stages;
  state.counters["levels"] = levels;
  state.counters["levelsPerStage"] = levels / stages;
  state.counters["rotationsPerStage"] = rotations / stages;
}
BENCHMARK(BM_SortAlongDim8)
    ->Name("empty / sortAlongDim 8 elements (Batcher, g2 f2)")
    ->ArgName("tileSize")
    ->Arg(8)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

} // namespace
