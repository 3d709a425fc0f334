// Benchmarks of the encrypted decision tree on "SEAL_CKKS" with 16384 slots (n = 32768, 15 levels
// of 40 bits: within the 128-bit bound of the ring): the prediction latency of one batch tile
// (16384 samples) for full trees of depth 3 and 5 over 8 features (stored thresholds, gRep 3,
// fRep 1), with 1 to 8 threads on depth 5 (31 internal nodes); and the counts of the empty
// context: comparisons against internal nodes, ciphertext products and the levels consumed.

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/PlainModelHyperParams.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace orvane;

constexpr int DT_SLOTS = 16384;
constexpr int DT_FEATURES = 8;
constexpr int DT_LEVELS = 15;

// dtThreads sets the thread count for one row.
class dtThreads
{
public:
  explicit dtThreads(int threads) : before(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~dtThreads() { omp_set_num_threads(before); }

private:
  int before;
};

// A full tree of the depth with seeded features and thresholds in (0, 1), stored thresholds.
std::shared_ptr<DTreePlain> dtFullTree(int depth)
{
  std::mt19937 g(static_cast<unsigned>(depth));
  std::uniform_real_distribution<double> u(0.05, 0.95);
  const int internal = (1 << depth) - 1;
  const int n = 2 * internal + 1;
  std::vector<int> left(n, -1);
  std::vector<int> right(n, -1);
  std::vector<int> split(n, 0);
  std::vector<double> cond(n);
  // Heap order: node i has children 2i + 1 and 2i + 2.
  for (int i = 0; i < n; ++i) {
    if (i < internal) {
      left[i] = 2 * i + 1;
      right[i] = 2 * i + 2;
      split[i] = static_cast<int>(g() % DT_FEATURES);
    }
    cond[i] = u(g);
  }
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  hp.gRep = 3;
  hp.fRep = 1;
  auto plain = std::make_shared<DTreePlain>();
  plain->init(hp, left, right, split, cond);
  plain->setNumFeatures(DT_FEATURES);
  plain->setMaxDepth(depth);
  plain->setFeaturesManager(std::make_shared<const DTreeFeaturesManager>(hp, plain->getAllThresholds()));
  return plain;
}

const HeContext& dtSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(DT_SLOTS, DT_LEVELS, 40, 20));
  return *he;
}

HeProfile dtProfile(const HeContext& he)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({he.slotCount(), 1}), "DEFAULT", 0, true, false,
                                  NONE, he.getContextFileHeaderCode());
}

DoubleTensor dtSamples(int n)
{
  std::mt19937 g(11);
  std::uniform_real_distribution<double> u(0, 1);
  DoubleTensor x({n, DT_FEATURES});
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < DT_FEATURES; ++c)
      x.at(r, c) = u(g);
  return x;
}

// One batch tile through the encrypted tree: args depth, threads.
void BM_PredictTile(benchmark::State& state)
{
  const int depth = static_cast<int>(state.range(0));
  const dtThreads threads(static_cast<int>(state.range(1)));
  const HeContext& he = dtSeal();
  const auto plain = dtFullTree(depth);
  DTree model(he);
  model.encodeEncrypt(*plain, dtProfile(he));
  const ModelIoEncoder encoder(model);
  EncryptedData inputs(he);
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(dtSamples(DT_SLOTS))});
  {
    EncryptedData warmUp(he);
    model.predict(warmUp, inputs);
  }
  for (auto _ : state) {
    EncryptedData outputs(he);
    model.predict(outputs, inputs);
  }
  state.SetItemsProcessed(state.iterations() * DT_SLOTS); // samples per second
  state.counters["comparisons"] = static_cast<double>(model.getAllNodes().size());
}
BENCHMARK(BM_PredictTile)
    ->ArgNames({"depth", "threads"})
    ->Args({3, 1})
    ->Args({3, 8})
    ->Args({5, 1})
    ->Args({5, 2})
    ->Args({5, 4})
    ->Args({5, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The counts of one batch tile on the empty context: arg depth.
void BM_Counts(benchmark::State& state)
{
  const int depth = static_cast<int>(state.range(0));
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(DT_SLOTS, DT_LEVELS, 40, 20));
  const auto plain = dtFullTree(depth);
  DTree model(*he);
  model.encodeEncrypt(*plain, dtProfile(*he));
  const ModelIoEncoder encoder(model);
  EncryptedData inputs(*he);
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(dtSamples(DT_SLOTS))});
  for (auto _ : state) {
    EncryptedData outputs(*he);
    he->startOperationCountTrack();
    model.predict(outputs, inputs);
    he->stopOperationCountTrack();
  }
  const RunStats& stats = *he->getRunStats();
  state.counters["comparisons"] = static_cast<double>(model.getAllNodes().size());
  state.counters["internal nodes"] = static_cast<double>((1 << depth) - 1);
  state.counters["ct products"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_RAW) +
                                                      stats.getOperationCount(RunStats::SQUARE_RAW));
  state.counters["levels"] = static_cast<double>(model.getBaseChainIndex() - stats.getMinChainIndex());
}
BENCHMARK(BM_Counts)->ArgName("depth")->Arg(3)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
