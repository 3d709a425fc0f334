// Benchmarks of the network layers on "SEAL_CKKS" with 8192 slots (n = 16384): building a
// 64-tile weight in each lazy mode (tiles per second), waking and putting it back to sleep (MB/s
// of the awake weight), and the cost of the forward wrapper at verbosity 0 over the tensor copy
// that the input layer's forward is.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensor.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int NN_BENCH_SLOTS = 8192;
// A [500, 1000] weight in tiles of 64 x 128 slots: 8 x 8 tiles.
const std::vector<int> nnBenchWeightSizes = {500, 1000};
const std::vector<int> nnBenchTileSizes = {64, 128};

std::shared_ptr<HeContext> nnBenchSeal()
{
  static const std::shared_ptr<HeContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(NN_BENCH_SLOTS, 2, 40, 20);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    return HeContext::create("SEAL_CKKS", req);
  }();
  return he;
}

// NnBenchDir is the process's lazy-load directory (also the library's private directory),
// removed at exit.
struct NnBenchDir
{
  std::filesystem::path path;
  NnBenchDir() : path(std::filesystem::temp_directory_path() / ("orvane_bench_nn_layers_" + std::to_string(::getpid())))
  {
    std::filesystem::create_directories(path);
    ::setenv("ORVANE_TEMP_DIR", path.c_str(), 1);
  }
  ~NnBenchDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& nnBenchDir()
{
  static const NnBenchDir dir;
  return dir.path;
}

// NnLayerBench is a bench with the input layer of a [batch, 1024] input (64 samples in 8 tiles)
// initialised, in one lazy mode (weights plaintext under lazy encoding, encrypted otherwise).
struct NnLayerBench
{
  test::LayerTestBench bench;
  std::shared_ptr<HeLayer> input;
  TTShape weightShape;
  DoubleTensor weightValues;

  explicit NnLayerBench(LazyMode mode)
      : bench(nnBenchSeal(), {mode, nnBenchDir().string(), "regular", mode != LAZY_ENCODING}),
        weightShape(nnBenchTileSizes), weightValues(nnBenchWeightSizes)
  {
    weightShape.setOriginalSizes(nnBenchWeightSizes);
    std::vector<double> vals(weightValues.size());
    for (std::size_t i = 0; i < vals.size(); ++i)
      vals[i] = static_cast<double>(i % 1000) / 1000.0;
    weightValues.init(vals);
    const int in = bench.addInput(NnDataShape({0, 1024}, true, false));
    TTShape record({128, 64});
    record.setOriginalSizes({1024, 64});
    bench.setRecord(in, record, TensorDimensionMapping::createFromPerm({1, 0}), bench.getHe().getTopChainIndex());
    input = bench.initLayer(in);
  }

  static NnLayerBench& get(LazyMode mode)
  {
    // The directory outlives the benches (statics end in reverse order).
    nnBenchDir();
    static std::map<LazyMode, std::unique_ptr<NnLayerBench>> benches;
    std::unique_ptr<NnLayerBench>& b = benches[mode];
    if (!b)
      b = std::make_unique<NnLayerBench>(mode);
    return *b;
  }
};

// Builds the weight (encode, encrypt unless lazily encoded, and write its file under lazy loading).
void BM_BuildWeight(benchmark::State& state)
{
  NnLayerBench& b = NnLayerBench::get(static_cast<LazyMode>(state.range(0)));
  for (auto _ : state) {
    std::shared_ptr<TileTensor> w = b.input->buildWeight(b.weightShape, b.weightValues, -1, 0);
    benchmark::DoNotOptimize(w);
  }
  state.counters["tiles/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * b.weightShape.getNumUsedTiles(), benchmark::Counter::kIsRate);
}

// Wakes the weight and puts it back to sleep, as a layer does around each use: MB/s of the awake
// weight for each half.
void BM_WakeSleep(benchmark::State& state)
{
  NnLayerBench& b = NnLayerBench::get(static_cast<LazyMode>(state.range(0)));
  const std::shared_ptr<TileTensor> w = b.input->buildWeight(b.weightShape, b.weightValues, -1, 0);
  b.input->wakeupWeights(w);
  const double mb = static_cast<double>(w->getEstimatedMemoryUsageBytes()) / (1 << 20);
  b.input->sleepWeights(w);
  double wakeSeconds = 0;
  double sleepSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    b.input->wakeupWeights(w);
    const auto t1 = std::chrono::steady_clock::now();
    b.input->sleepWeights(w);
    const auto t2 = std::chrono::steady_clock::now();
    wakeSeconds += std::chrono::duration<double>(t1 - t0).count();
    sleepSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double total = mb * static_cast<double>(state.iterations());
  state.counters["wakeMBps"] = total / wakeSeconds;
  state.counters["sleepMBps"] = total / sleepSeconds;
  state.counters["weightMB"] = mb;
}

// The input layer's forward through its wrapper at verbosity 0 (range 1), against the bare tensor
// copy that forward makes (range 0).
void BM_ForwardWrapper(benchmark::State& state)
{
  NnLayerBench& b = NnLayerBench::get(NONE);
  NeuralNetConfig::verbosity = 0;
  DoubleTensor x({64, 1024});
  const auto in = b.bench.encryptFor(0, x);
  const HeLayer::CTensors inputs = {in};
  const bool wrapped = state.range(0) == 1;
  for (auto _ : state) {
    CTileTensor out(b.bench.getHe());
    if (wrapped)
      b.input->forwardWrapper(inputs, out);
    else
      out = *in;
    benchmark::DoNotOptimize(out);
  }
}

} // namespace

BENCHMARK(BM_BuildWeight)
    ->Name("slots=8192 / SEAL_CKKS / HeLayerBuildWeight64Tiles")
    ->ArgName("lazyMode")
    ->Arg(NONE)
    ->Arg(LAZY_ENCODING)
    ->Arg(LAZY_LOADING)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WakeSleep)
    ->Name("slots=8192 / SEAL_CKKS / HeLayerWakeSleep64Tiles")
    ->ArgName("lazyMode")
    ->Arg(LAZY_ENCODING)
    ->Arg(LAZY_LOADING)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ForwardWrapper)
    ->Name("slots=8192 / SEAL_CKKS / InputLayerForward8Tiles")
    ->ArgName("wrapper")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
