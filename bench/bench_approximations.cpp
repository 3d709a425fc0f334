// Benchmarks of the non-linear approximations on one ciphertext tile: operation counts on the
// empty context (levels, ciphertext multiplications, relinearizations, rescales) and time per
// tile on "SEAL_CKKS" with n = 16384 (insecure, deep enough for every row). One-hot also
// reports the multiplications of the naive products, n (n - 1), and its time per thread count.
// "Level count" is what the check before each evaluation on a context that cannot bootstrap
// costs: one run of the evaluation on a fresh empty context.

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/FunctionLevels.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;

/// One approximation: its name, the depth it needs, the input range, and the call.
struct ApproxRow
{
  std::string name;
  int depth;
  double lo;
  double hi;
  std::function<void(const FunctionEvaluator&, CTile&)> run;
};

std::vector<double> approxOneHotValues(int n)
{
  std::vector<double> values;
  for (int i = 0; i < n; ++i)
    values.push_back(i);
  return values;
}

/// The one-hot call over n values (the tile keeps the first indicator).
std::function<void(const FunctionEvaluator&, CTile&)> approxOneHot(int n)
{
  return [n](const FunctionEvaluator& fe, CTile& x) {
    std::vector<CTile> res;
    fe.oneHot(res, x, approxOneHotValues(n));
    x = res[0];
  };
}

const std::vector<ApproxRow>& approxRows()
{
  static const std::vector<ApproxRow> rows = {
      {"sign (2,2)", 12, -1, 1, [](const FunctionEvaluator& fe, CTile& x) { fe.signInPlace(x, 2, 2, 1, false); }},
      {"compare (2,2)", 13, -1, 1,
       [](const FunctionEvaluator& fe, CTile& x) {
         CTile b(x);
         b.negate();
         fe.compareInPlace(x, b, 2, 2, 2);
       }},
      {"inverse bits=5", 7, 1, 10, [](const FunctionEvaluator& fe, CTile& x) { fe.inversePositive(x, 1, 10, 5); }},
      {"sqrt iterations=10", 20, 0.01, 1, [](const FunctionEvaluator& fe, CTile& x) { fe.sqrt(x, 10); }},
      {"one-hot n=4", 3, 0, 3, approxOneHot(4)},
      {"one-hot n=8", 5, 0, 7, approxOneHot(8)},
      {"one-hot n=16", 7, 0, 15, approxOneHot(16)},
      {"ReLU", 10, -10, 10, [](const FunctionEvaluator& fe, CTile& x) { fe.reluBySign15(x, 10); }},
      {"GELU", 10, -30, 30, [](const FunctionEvaluator& fe, CTile& x) { fe.geluBySigmoid(x, 30); }},
      {"depth-12 sign", 12, -1, 1,
       [](const FunctionEvaluator& fe, CTile& x) { fe.compositeRemezDepth12SignInPlace(x, 1, false); }},
  };
  return rows;
}

/// Counts one evaluation on an empty context (the time is that of the simulated run).
void approxCounts(benchmark::State& state, const ApproxRow& row, int naiveProducts)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(8192, 30, 40, 20));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  Encoder encoder(*he);
  CTile x(*he);
  encoder.encodeEncrypt(x, std::vector<double>{}, -1);
  for (auto _ : state) {
    state.PauseTiming();
    he->startOperationCountTrack();
    state.ResumeTiming();
    CTile y(x);
    row.run(fe, y);
    benchmark::DoNotOptimize(y);
    state.PauseTiming();
    const RunStats& stats = *he->getRunStats();
    state.counters["levels"] = x.getChainIndex() - y.getChainIndex();
    state.counters["ctMults"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_RAW) +
                                                    stats.getOperationCount(RunStats::SQUARE_RAW));
    state.counters["relins"] = static_cast<double>(stats.getOperationCount(RunStats::RELINEARIZE));
    state.counters["rescales"] = static_cast<double>(stats.getOperationCount(RunStats::RESCALE_RAW));
    if (naiveProducts > 0)
      state.counters["naiveMults"] = naiveProducts;
    he->stopOperationCountTrack();
    state.ResumeTiming();
  }
}

/// Times the level count that precedes an evaluation on a context that cannot bootstrap.
void approxLevelCount(benchmark::State& state, const ApproxRow& row)
{
  int levels = 0;
  for (auto _ : state)
    levels = FunctionLevels::countTileLevels(row.run);
  state.counters["levels"] = levels;
}

/// The "SEAL_CKKS" context with n = 16384 of the depth (insecure), built once per depth.
const HeContext& approxSeal(int depth)
{
  static std::vector<std::shared_ptr<HeContext>> contexts(32);
  if (!contexts[depth]) {
    HeConfigRequirement req = HeConfigRequirement::insecure(8192, depth, 40, 20);
    req.publicFunctions.rotate = NO_ROTATIONS;
    contexts[depth] = HeContext::create("SEAL_CKKS", req);
  }
  return *contexts[depth];
}

/// Times one evaluation per tile from a fresh encryption at the top chain index.
void approxSealRow(benchmark::State& state, const ApproxRow& row, int depth)
{
  const HeContext& he = approxSeal(depth);
  const int threads = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  const FunctionEvaluator fe(he, VERBOSITY_NONE);
  Encoder encoder(he);
  std::vector<double> xs(he.slotCount());
  for (std::size_t i = 0; i < xs.size(); ++i)
    xs[i] = row.lo + (row.hi - row.lo) * static_cast<double>(i) / static_cast<double>(xs.size());
  CTile x(he);
  encoder.encodeEncrypt(x, xs, -1);
  int levels = 0;
  for (auto _ : state) {
    CTile y(x);
    row.run(fe, y);
    levels = x.getChainIndex() - y.getChainIndex();
    benchmark::DoNotOptimize(y);
  }
  omp_set_num_threads(saved);
  state.counters["levels"] = levels;
  state.counters["threads"] = threads;
}

// The rows are registered at start-up, as the BENCHMARK macros do.
const bool approxRowsRegistered = [] {
  // Every row but the square root runs on a context of depth 13; the square root needs 20.
  for (const ApproxRow& row : approxRows()) {
    const bool oneHot = row.name.rfind("one-hot", 0) == 0;
    const int n = oneHot ? std::stoi(row.name.substr(row.name.find('=') + 1)) : 0;
    benchmark::RegisterBenchmark(("Empty / " + row.name).c_str(), approxCounts, row, n * (n - 1))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Level count / " + row.name).c_str(), approxLevelCount, row)
        ->Unit(benchmark::kMicrosecond);
    const int depth = row.depth > 13 ? row.depth : 13;
    auto* b = benchmark::RegisterBenchmark(
        ("n=16384 / depth=" + std::to_string(depth) + " / SEAL_CKKS / " + row.name).c_str(), approxSealRow, row, depth);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    if (row.name == "one-hot n=16")
      b->Arg(1)->Arg(2)->Arg(4);
    else
      b->Arg(4);
  }
  return true;
}();

} // namespace
