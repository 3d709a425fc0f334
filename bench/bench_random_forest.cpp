// Benchmarks of the completely random forest on "SEAL_CKKS" with 8192 slots (n = 16384): the fit
// time per tree for depths 2, 4 and 6 with 1 or 4 tiles of samples; the operations per leaf
// counted on the empty context (multiplications, target: the depth; rotations); fitting 16 trees
// of depth 4 with 1 to 8 threads; and the plain predictor's throughput for 100 trees of depth 6
// on one thread.

#include "ai/completely_random_forest/Crf.h"
#include "ai/completely_random_forest/CrfPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using namespace orvane;

constexpr int RF_SLOTS = 8192;

// Three categorical predictors (3, 2 and 4 columns) and one ordinal one (4 columns).
std::vector<PredictorDescription> rfPredictors()
{
  return {PredictorDescription(0, {0, 1, 2}), PredictorDescription(0, {3, 4}), PredictorDescription(0, {5, 6, 7, 8}),
          PredictorDescription(1, {9, 10, 11, 12})};
}

// The context: four levels (depth 6 takes its samples at chain index 4) and the rotations of a
// sum over the 8192 slots.
const HeContext& rfSeal()
{
  static const std::shared_ptr<HeContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(RF_SLOTS, 4, 40, 20);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    return HeContext::create("SEAL_CKKS", req);
  }();
  return *he;
}

// Returns n seeded one-hot samples ([n, 13]) and labels ([n, 1]).
std::pair<DoubleTensor, DoubleTensor> rfData(int n)
{
  std::mt19937 g(5);
  std::vector<double> xs(static_cast<std::size_t>(n) * 13, 0.0);
  std::vector<double> ys(n);
  for (int s = 0; s < n; ++s) {
    for (const PredictorDescription& p : rfPredictors()) {
      std::vector<int> cols(p.columns.begin(), p.columns.end());
      xs[static_cast<std::size_t>(s) * 13 + cols[g() % cols.size()]] = 1;
    }
    ys[s] = g() % 2;
  }
  DoubleTensor x;
  DoubleTensor y;
  x.init({n, 13}, xs, false);
  y.init({n, 1}, ys, false);
  return {x, y};
}

// rfThreads sets the thread count for one row.
class rfThreads
{
public:
  explicit rfThreads(int threads) : before(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~rfThreads() { omp_set_num_threads(before); }

private:
  int before;
};

// Fit of one tree: args depth, tiles of samples. Time per tree, one thread.
void BM_FitPerTree(benchmark::State& state)
{
  const int depth = static_cast<int>(state.range(0));
  const int tiles = static_cast<int>(state.range(1));
  const rfThreads threads(1);
  const auto [x, y] = rfData(RF_SLOTS * tiles);
  Crf crf(rfSeal());
  crf.setHyperParams(1, depth, rfPredictors(), 1);
  CTileTensor cx(rfSeal());
  CTileTensor cy(rfSeal());
  crf.encodeEncryptInput(cx, cy, x, y);
  crf.fit(cx, cy); // warm-up
  for (auto _ : state) {
    crf.clearTrainingData();
    crf.fit(cx, cy);
  }
  state.SetItemsProcessed(state.iterations() << depth); // leaves per second
}
BENCHMARK(BM_FitPerTree)
    ->ArgNames({"depth", "tiles"})
    ->ArgsProduct({{2, 4, 6}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Operations per leaf, counted on the empty context: args depth, tiles.
void BM_OperationsPerLeaf(benchmark::State& state)
{
  const int depth = static_cast<int>(state.range(0));
  const int tiles = static_cast<int>(state.range(1));
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(RF_SLOTS, 4, 40, 20));
  const auto [x, y] = rfData(RF_SLOTS * tiles);
  Crf crf(*he);
  crf.setHyperParams(4, depth, rfPredictors(), 1);
  CTileTensor cx(*he);
  CTileTensor cy(*he);
  crf.encodeEncryptInput(cx, cy, x, y);
  for (auto _ : state) {
    crf.clearTrainingData();
    he->startOperationCountTrack();
    crf.fit(cx, cy);
    he->stopOperationCountTrack();
  }
  const double leafTiles = 4.0 * (1 << depth) * tiles;
  const RunStats& stats = *he->getRunStats();
  state.counters["mul/leaf/tile"] = stats.getOperationCount(RunStats::MULTIPLY_RAW) / leafTiles;
  state.counters["rot/leaf"] = stats.getOperationCount(RunStats::ROTATE) / (4.0 * (1 << depth));
  state.counters["add/leaf/tile"] = stats.getOperationCount(RunStats::ADD_RAW) / leafTiles;
}
BENCHMARK(BM_OperationsPerLeaf)
    ->ArgNames({"depth", "tiles"})
    ->ArgsProduct({{2, 4, 6}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 16 trees of depth 4 over one tile of samples with 1 to 8 threads.
void BM_FitThreads(benchmark::State& state)
{
  const rfThreads threads(static_cast<int>(state.range(0)));
  const auto [x, y] = rfData(RF_SLOTS);
  Crf crf(rfSeal());
  crf.setHyperParams(16, 4, rfPredictors(), 1);
  CTileTensor cx(rfSeal());
  CTileTensor cy(rfSeal());
  crf.encodeEncryptInput(cx, cy, x, y);
  crf.fit(cx, cy); // warm-up
  for (auto _ : state) {
    crf.clearTrainingData();
    crf.fit(cx, cy);
  }
}
BENCHMARK(BM_FitThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The plain predictor of 100 trees of depth 6 (random counters), 10000 samples, one thread.
void BM_PlainPredict(benchmark::State& state)
{
  const rfThreads threads(1);
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 2, 40, 10));
  const std::vector<PredictorDescription> predictors = rfPredictors();
  std::mt19937 g(3);
  std::vector<std::vector<CrfLeafPlain>> trees;
  for (int t = 0; t < 100; ++t) {
    CrfTree tree(*he, 6, predictors, g);
    tree.initRandomWeights();
    trees.emplace_back();
    for (const CrfLeaf& leaf : tree.getLeaves())
      trees.back().emplace_back(leaf.getConditions(), static_cast<int>(g() % 50), static_cast<int>(g() % 50));
  }
  CrfPlain forest(trees, predictors, 13);
  const int n = 10000;
  const DoubleTensor x = rfData(n).first;
  DoubleTensor out;
  forest.predictProba(out, x); // warm-up
  for (auto _ : state)
    forest.predictProba(out, x);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainPredict)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
