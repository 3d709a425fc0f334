// Benchmarks of the network layers on "SEAL_CKKS" with 8192 slots (n = 16384): building a
// 64-tile weight in each lazy mode (tiles per second), waking and putting it back to sleep (MB/s
// of the awake weight), and the cost of the forward wrapper at verbosity 0 over the tensor copy
// that the input layer's forward is.

#include "ai/nn/BinaryLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/BinaryOpLayer.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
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
#include <sstream>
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

// ---------------------------------------------------------------- two-operand and plain-operand layers
// On "SEAL_CKKS" with 8192 slots (rotation keys for the duplications): add with and without
// duplicating the other operand, concat, plain add and batch norm with and without its
// multiplication, timed per output tile; on the empty context, the rotations per tile of the
// duplication against the duplicated extent.

namespace {

using namespace orvane;

std::shared_ptr<HeContext> binBenchSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(NN_BENCH_SLOTS, 2, 40, 20));
  return he;
}

// The input [2, 16, 1000] in tiles (16, 256, 2): 4 tiles along the 1000.
const TensorDimensionMapping binBenchMapping = TensorDimensionMapping::createFromPerm({1, 2, 0});

// BinBench is a layer of opType on the input and a reduction of it (reduceAxis, -1: a plain
// addition, same shape), initialised, with both operands encrypted.
struct BinBench
{
  test::BinaryBench bb;
  std::shared_ptr<HeLayer> layer;
  HeLayer::CTensors inputs;

  BinBench(std::shared_ptr<HeContext> he, NodeType opType, int reduceAxis, const std::vector<int>& tiles)
      : bb(std::move(he), opType, reduceAxis, false, {}, {0, 16, 1000})
  {
    if (opType == CONCAT_NODE)
      bb.bench.node<ConcatNode>(bb.op).axis = 2;
    bb.bench.validatePlain();
    const int top = bb.bench.getHe().getTopChainIndex();
    std::vector<int> auxSizes = {16, 1000, 2};
    if (reduceAxis > 0)
      auxSizes.at(reduceAxis - 1) = 1;
    bb.bench.setRecord(bb.in, test::binLayout(tiles, {16, 1000, 2}), binBenchMapping, top);
    bb.bench.setRecord(bb.aux, test::binLayout(tiles, auxSizes), binBenchMapping, top);
    layer = bb.bench.initLayer(bb.op);
    DoubleTensor x({2, 16, 1000});
    x.init({2, 16, 1000}, 0.25);
    DoubleTensor y({2, auxSizes[0], auxSizes[1]});
    y.init({2, auxSizes[0], auxSizes[1]}, -0.5);
    inputs = {bb.bench.encryptFor(bb.in, x), bb.bench.encryptFor(bb.aux, y)};
  }
};

// binBenchTimePerTile runs forward of layer on inputs and reports the seconds per output tile.
void binBenchTimePerTile(benchmark::State& state, const HeLayer& layer, const HeLayer::CTensors& inputs)
{
  NeuralNetConfig::verbosity = 0;
  int tiles = 0;
  for (auto _ : state) {
    CTileTensor out(layer.getHeContext());
    layer.forward(inputs, out);
    tiles = out.getShape().getNumUsedTiles();
    benchmark::DoNotOptimize(out);
  }
  state.counters["sPerTile"] =
      benchmark::Counter(tiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Add of [2, 16, 1000] and [2, 1, 1000] (range 1: the other duplicated over 16) or of two equal
// shapes (range 0); the adapted other operand's saved size in MB.
void BM_AddBinary(benchmark::State& state)
{
  const bool dup = state.range(0) == 1;
  BinBench b(binBenchSeal(), ADD_BINARY_NODE, dup ? 1 : -1, {16, 256, 2});
  binBenchTimePerTile(state, *b.layer, b.inputs);
  const auto& op = dynamic_cast<const BinaryOpLayer&>(*b.layer);
  CTileTensor adapted = *b.inputs.at(op.getIndexOfOther());
  op.clearAndDupOtherIfNeeded(adapted);
  std::ostringstream saved;
  adapted.save(saved);
  state.counters["adaptedOtherMB"] = static_cast<double>(saved.str().size()) / (1 << 20);
}

// Concat of [2, 16, 1000] and [2, 16, 1] along the last axis.
void BM_Concat(benchmark::State& state)
{
  BinBench b(binBenchSeal(), CONCAT_NODE, 2, {16, 256, 2});
  binBenchTimePerTile(state, *b.layer, b.inputs);
}

// Plain add of a bias [1000] to [2, 16, 1000] (the bench's second producer).
void BM_AddUnary(benchmark::State& state)
{
  BinBench b(binBenchSeal(), ADD_BINARY_NODE, -1, {16, 256, 2});
  TcNode& node = b.bb.bench.getCircuit().getNode(b.bb.aux);
  DoubleTensor bias({1000});
  bias.init({1000}, 0.125);
  node.setPlainWeight(0, bias);
  node.initScaleHandlingMembers();
  const std::shared_ptr<HeLayer> layer = b.bb.bench.initLayer(b.bb.aux);
  binBenchTimePerTile(state, *layer, {b.inputs.at(0)});
}

// Batch norm of [2, 8, 8, 16] (channels last) in tiles (8, 8, 64, 2) with its multiplication
// (range 1) or with the factors propagated forward (range 0).
void BM_BatchNorm(benchmark::State& state)
{
  const bool mult = state.range(0) == 1;
  test::LayerTestBench bench(binBenchSeal(), {NONE, "", "regular", mult});
  bench.addInput(NnDataShape({0, 8, 8, 16}, true, false));
  bench.addNode(BATCH_NORM_NODE, {0});
  BatchNormNode& bn = bench.node<BatchNormNode>(1);
  bn.axis = 3;
  bench.validatePlain();
  for (const char* name : {"means", "vars", "scales", "biases"}) {
    DoubleTensor t({16});
    t.init({16}, 0.5);
    bn.setPlainWeight(bn.getWeightIndexByName(name), t);
  }
  bn.perFeatureScalesPropagation = mult ? NO_PROPAGATION : FORWARD_PROPAGATION;
  bench.setRecord(0, test::binLayout({8, 8, 64, 2}, {8, 8, 16, 2}),
                  TensorDimensionMapping::createFromPerm({1, 2, 3, 0}), bench.getHe().getTopChainIndex());
  bn.initScaleHandlingMembers();
  const std::shared_ptr<HeLayer> layer = bench.initLayer(1);
  DoubleTensor x({2, 8, 8, 16});
  binBenchTimePerTile(state, *layer, {bench.encryptFor(0, x)});
}

// On the empty context: rotations per tile of the add's duplication of [2, 1, 1000] over an
// extent of range(0) slots (log2 of it expected).
void BM_AddDupRotations(benchmark::State& state)
{
  const int extent = static_cast<int>(state.range(0));
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(NN_BENCH_SLOTS, 2, 40, 20));
  test::BinaryBench bb(he, ADD_BINARY_NODE, 1, false, {}, {0, extent, 1000});
  bb.bench.validatePlain();
  const std::vector<int> tiles = {extent, NN_BENCH_SLOTS / extent / 2, 2};
  bb.bench.setRecord(bb.in, test::binLayout(tiles, {extent, 1000, 2}), binBenchMapping, he->getTopChainIndex());
  bb.bench.setRecord(bb.aux, test::binLayout(tiles, {1, 1000, 2}), binBenchMapping, he->getTopChainIndex());
  const std::shared_ptr<HeLayer> layer = bb.bench.initLayer(bb.op);
  const HeLayer::CTensors in = {bb.bench.encryptFor(bb.in, DoubleTensor({2, extent, 1000})),
                                bb.bench.encryptFor(bb.aux, DoubleTensor({2, 1, 1000}))};
  double rotationsPerTile = 0;
  for (auto _ : state) {
    CTileTensor out(*he);
    he->startOperationCountTrack();
    layer->forward(in, out);
    he->stopOperationCountTrack();
    rotationsPerTile = static_cast<double>(he->getRunStats()->getOperationCount(RunStats::ROTATE)) /
                       in.at(1)->getShape().getNumUsedTiles();
  }
  state.counters["rotationsPerTile"] = rotationsPerTile;
}

} // namespace

BENCHMARK(BM_AddBinary)
    ->Name("slots=8192 / SEAL_CKKS / AddBinaryLayerForward4Tiles")
    ->ArgName("dupOther")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Concat)->Name("slots=8192 / SEAL_CKKS / ConcatLayerForward")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddUnary)
    ->Name("slots=8192 / SEAL_CKKS / AddUnaryLayerForward4Tiles")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BatchNorm)
    ->Name("slots=8192 / SEAL_CKKS / BatchNormLayerForward")
    ->ArgName("mult")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AddDupRotations)
    ->Name("slots=8192 / EmptyContext / AddBinaryDuplicationRotations")
    ->ArgName("extent")
    ->Arg(2)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1);
