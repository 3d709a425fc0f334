// The profile search on "SEAL_CKKS" (priced by resources/optimizer/seal.json): the not-secure search
// of one mode of the AI tests' linear model (64 features, depth 3) with a searched batch tile size,
// for a mode of one free dimension (1-D), two (2-D) and three (3-D), locally and exhaustively, with 1,
// 2 and 8 threads: wall time, simulations, milliseconds per simulation; the local search of the 2-D
// and 3-D modes whose fastest layout is above a predict-time limit. Then the estimate against
// reality: a recommended 8192-slot profile's estimated encrypt, predict and decrypt times next to the
// measured ones on a real 128-bit context (one thread, as the cost file was measured), the ratio flagged
// beyond 2x either way.
//
// Run from the repository root (the cost file is found through ORVANE_RESOURCES_DIR, by default
// ../resources), after cmake --build build --target bench_profile_search:
// ORVANE_RESOURCES_DIR=$PWD/resources build/bench/bench_profile_search
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/optimizer/HeProfileOptimizer.h"
#include "ai/profile/HeRunRequirements.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/EncryptedData.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::test;

constexpr int SEARCH_FEATURES = 64;
constexpr int EXTRA_DEPTH = 2;

// The searched modes: samples in tile dimension 0; the 1-D mode keeps it degenerate.
ModelMode searchMode(int dims)
{
  ModelMode m;
  m.name = std::to_string(dims) + "-D";
  m.tileDims = dims == 1 ? 2 : dims;
  m.inputsBatchDim = 0;
  m.outputsBatchDim = 0;
  if (dims == 1)
    m.degenerateDims = {0};
  return m;
}

TestLinearContent searchContent()
{
  TestLinearContent c;
  for (int f = 0; f < SEARCH_FEATURES; ++f)
    c.weights.push_back(0.01 * (f % 7) - 0.02);
  c.bias = 0.1;
  c.extraDepth = EXTRA_DEPTH;
  c.modes = {searchMode(2), searchMode(1), searchMode(3)};
  return c;
}

const TestLinearPlain& searchPlain()
{
  static const std::shared_ptr<TestLinearPlain> plain = makeTestLinearPlain(searchContent());
  return *plain;
}

HeRunRequirements searchRequirements(bool exhaustive, int threads)
{
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setNotSecure();
  req.setNoFixedBatchSize();
  req.setExhaustiveSearch(exhaustive);
  req.setParallelSearch(threads > 1);
  return req;
}

// SearchThreadCount sets the OpenMP thread count for one benchmark and restores it.
class SearchThreadCount
{
public:
  explicit SearchThreadCount(int threads) : previous(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~SearchThreadCount() { omp_set_num_threads(previous); }

private:
  int previous;
};

// One mode's search: range(0) the mode's free dimensions, range(1) exhaustive, range(2) threads.
void profileSearch(benchmark::State& state)
{
  const int dims = static_cast<int>(state.range(0));
  const bool exhaustive = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  const SearchThreadCount threadCount(threads);
  const ModelMode mode = searchMode(dims);
  const HeRunRequirements req = searchRequirements(exhaustive, threads);
  int simulations = 0;
  double totalMs = 0;
  std::string best;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const HeProfileOptimizer optimizer(searchPlain(), req);
    std::ostringstream out;
    const std::optional<HeProfile> profile = optimizer.searchProfilesForMode(mode, false, out);
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    simulations += optimizer.getNumEvaluatedProfiles();
    best = profile ? profile->getTileLayout().tileLayoutToString() : "none";
  }
  state.counters["simulations"] = static_cast<double>(simulations) / static_cast<double>(state.iterations());
  state.counters["ms/simulation"] = simulations > 0 ? totalMs / simulations : 0;
  state.SetLabel("SEAL_CKKS / " + mode.name + " / " + (exhaustive ? "exhaustive" : "local") +
                 " / threads=" + std::to_string(threads) + " / best " + best);
}
BENCHMARK(profileSearch)
    ->ArgsProduct({{1, 2, 3}, {0, 1}, {1, 2, 8}})
    ->ArgNames({"dims", "exhaustive", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// One mode's local search whose fastest layout is above the limits (a predict time of 1 us that no
// layout meets): the climb by speed, then the climb by the ratio to the limits over the layouts the
// first one simulated and its own. range(0) the mode's free dimensions, range(1) threads; the
// simulations are those of both climbs.
void profileSearchAboveTheLimits(benchmark::State& state)
{
  const int dims = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const SearchThreadCount threadCount(threads);
  const ModelMode mode = searchMode(dims);
  HeRunRequirements req = searchRequirements(false, threads);
  req.setMaxPredictCpuTime(1);
  int simulations = 0;
  std::string best;
  for (auto _ : state) {
    const HeProfileOptimizer optimizer(searchPlain(), req);
    std::ostringstream out;
    const std::optional<HeProfile> profile = optimizer.searchProfilesForMode(mode, false, out);
    simulations += optimizer.getNumEvaluatedProfiles();
    best = profile ? profile->getTileLayout().tileLayoutToString() : "none";
  }
  state.counters["simulations"] = static_cast<double>(simulations) / static_cast<double>(state.iterations());
  state.SetLabel("SEAL_CKKS / " + mode.name + " / local, above the limits / threads=" + std::to_string(threads) +
                 " / best " + best);
}
BENCHMARK(profileSearchAboveTheLimits)
    ->ArgsProduct({{2, 3}, {1, 8}})
    ->ArgNames({"dims", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---------------------------------------------------------------- estimate against reality

// The recommended profile of 8192 slots for batches of 128 samples, its model on a real context,
// and one batch of inputs.
struct Recommended
{
  HeProfile profile;
  std::shared_ptr<HeContext> he;
  std::shared_ptr<TestLinearHe> model;
  std::unique_ptr<ModelIoEncoder> encoder;
  ModelIoEncoder::Items inputs;

  Recommended()
  {
    HeRunRequirements req;
    req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
    req.setSecurityLevel(128);
    req.setFixedNumSlots(8192);
    req.optimizeForBatchSize(128);
    const std::optional<HeProfile> compiled = HeModel::compile(searchPlain(), req);
    if (!compiled)
      throw std::runtime_error("no 8192-slot profile");
    profile = *compiled;
    he = HeModel::createContext(profile);
    model = std::make_shared<TestLinearHe>(*he);
    model->encodeEncrypt(searchPlain(), profile);
    encoder = std::make_unique<ModelIoEncoder>(*model);
    inputs = {std::make_shared<DoubleTensor>(testSamples(profile.getOptimalBatchSize(), SEARCH_FEATURES))};
  }
};

Recommended& recommended()
{
  static Recommended r;
  return r;
}

// Measures one step per iteration against its estimate (range(0): 0 encrypt, 1 predict, 2 decrypt).
void estimateVsReality(benchmark::State& state)
{
  Recommended& r = recommended();
  const SearchThreadCount threads(1);
  const ModelMeasures& m = r.profile.getModelMeasures();
  const int step = static_cast<int>(state.range(0));
  const int64_t estimated = step == 0 ? m.encryptInputCpuTime : step == 1 ? m.predictCpuTime : m.decryptOutputCpuTime;
  EncryptedData inputs(*r.he);
  r.encoder->encodeEncrypt(inputs, r.inputs);
  EncryptedData outputs(*r.he);
  r.model->predict(outputs, inputs);
  double totalUs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (step == 0) {
      EncryptedData data(*r.he);
      r.encoder->encodeEncrypt(data, r.inputs);
    } else if (step == 1) {
      EncryptedData res(*r.he);
      r.model->predict(res, inputs);
    } else {
      benchmark::DoNotOptimize(r.encoder->decryptDecodeOutputs(outputs));
    }
    totalUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  const double measured = totalUs / static_cast<double>(state.iterations());
  const double ratio = measured / static_cast<double>(estimated);
  state.counters["estimated_ms"] = static_cast<double>(estimated) / 1000.0;
  state.counters["measured_ms"] = measured / 1000.0;
  state.counters["measured/estimated"] = ratio;
  state.counters["beyond_2x"] = ratio > 2.0 || ratio < 0.5 ? 1 : 0;
  const char* names[] = {"encrypt input", "predict", "decrypt output"};
  state.SetLabel(std::string("n=8192 / 128-bit / ") + r.profile.getTileLayout().tileLayoutToString() + " / depth " +
                 std::to_string(r.profile.getHeConfigRequirement().multiplicationDepth) + " / " + names[step]);
}
BENCHMARK(estimateVsReality)->DenseRange(0, 2)->ArgName("step")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
