// Benchmarks of the network layers on "SEAL_CKKS" with 8192 slots (n = 16384): building a
// 64-tile weight in each lazy mode (tiles per second), waking and putting it back to sleep (MB/s
// of the awake weight), and the cost of the forward wrapper at verbosity 0 over the tensor copy
// that the input layer's forward is.

#include "ai/nn/BinaryLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/MatMulLayerTestUtils.h"
#include "ai/nn/layers/he/BinaryOpLayer.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensor.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// ---------------------------------------------------------------- activation, convolution, fully connected
// On "SEAL_CKKS" with 8192 and 16384 slots: time per tile and levels consumed of the square, a
// normalised degree-2 and a degree-5 polynomial, with plain and encrypted coefficients; the
// image-to-column convolution of a 28 x 28 image (5 x 5 filters, stride 2, 5 filters) per input
// tile; the fully connected layer per input tile with 1 and 10 outputs, and its rotations on the
// empty context (the duplication adds log2 of the duplicated extent, 16).

namespace {

using namespace orvane;

std::shared_ptr<HeContext> actBenchSeal(int slots)
{
  static std::map<int, std::shared_ptr<HeContext>> contexts;
  std::shared_ptr<HeContext>& he = contexts[slots];
  if (!he)
    he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, 6, 40, 20));
  return he;
}

// actBenchRun times forward of the last node of bench on input: seconds per input tile and the
// levels consumed.
void actBenchRun(benchmark::State& state, test::LayerTestBench& bench, const std::shared_ptr<CTileTensor>& input)
{
  NeuralNetConfig::verbosity = 0;
  const int last = bench.getCircuit().getNumNodes() - 1;
  bench.run(*input);
  const std::shared_ptr<HeLayer> layer = bench.getNet().getLayerSlots().at(last);
  const HeLayer::CTensors inputs = {input};
  int levels = 0;
  for (auto _ : state) {
    CTileTensor out(bench.getHe());
    layer->forward(inputs, out);
    levels = input->getChainIndex() - out.getChainIndex();
    benchmark::DoNotOptimize(out);
  }
  state.counters["sPerTile"] = benchmark::Counter(
      input->getShape().getNumUsedTiles(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["levels"] = levels;
}

// One tile [64, slots / 64] of a [batch, 64] input through a polynomial: range(1) 0 the square,
// 1 [0.5, 0, -2] (normalised), 2 a degree-5 polynomial; range(2) 1 encrypted coefficients.
void BM_ActivationForward(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  test::LayerBenchOptions options;
  options.encryptedParameters = state.range(2) == 1;
  test::LayerTestBench bench(actBenchSeal(slots), options);
  const int batch = slots / 64;
  bench.addInput(NnDataShape({0, 64}, true, false));
  bench.addNode(POLY_NODE, {0});
  PolyNode& poly = bench.node<PolyNode>(1);
  poly.activationType = kind == 0 ? "square" : "poly";
  poly.coeffs = kind == 1 ? std::vector<double>{0.5, 0, -2} : std::vector<double>{0.1, 0.2, -0.3, 0.4, 0.5, 0.25};
  bench.validatePlain();
  TTShape shape({64, batch});
  shape.setOriginalSizes({64, batch});
  bench.setRecord(0, shape, TensorDimensionMapping::createFromPerm({1, 0}), bench.getHe().getTopChainIndex());
  DoubleTensor x({batch, 64});
  x.init({batch, 64}, 0.3);
  actBenchRun(state, bench, bench.encryptFor(0, x));
}

// The first convolution in image-to-column packing: [25, 720, 1] in tiles [32, slots / 32, 1].
void BM_ConvolutionImageToColumn(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  test::LayerBenchOptions options;
  options.encryptedParameters = false;
  test::LayerTestBench bench(actBenchSeal(slots), options);
  bench.getCircuit().getConfig().channelsLast = true;
  bench.addInput(NnDataShape({0, 28, 28, 1}, true, false));
  bench.addNode(CONV_2D_NODE, {0});
  ConvolutionNode& conv = bench.node<ConvolutionNode>(1);
  conv.kernelHeight = conv.kernelWidth = 5;
  conv.strideHeight = conv.strideWidth = 2;
  conv.numFilters = 5;
  bench.validatePlain();
  DoubleTensor w({5, 5, 1, 5});
  w.init({5, 5, 1, 5}, 0.1);
  conv.setPlainWeight(0, w);
  conv.setPlainWeight(1, DoubleTensor({1, 5}));
  TTShape shape({32, slots / 32, 1});
  shape.setOriginalSizes({25, 720, 1});
  bench.setRecord(0, shape, TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST, bench.getHe().getTopChainIndex());
  DoubleTensor image({1, 28, 28, 1});
  image.init({1, 28, 28, 1}, 0.5);
  actBenchRun(state, bench, bench.encryptFor(0, test::unfoldImageToColumns(image, 5, 5, 2, 2, Padding2d(), 5)));
}

// fcBenchBuild builds input [batch, 64] -> fully connected of outputs, the input in one tile
// [64, 16, slots / 1024] (features, free, batch).
std::shared_ptr<CTileTensor> fcBenchBuild(test::LayerTestBench& bench, int slots, int outputs)
{
  bench.addInput(NnDataShape({0, 64}, true, false));
  bench.addNode(FULLY_CONNECTED_NODE, {0});
  bench.node<FcNode>(1).outputSize = outputs;
  bench.validatePlain();
  DoubleTensor w({64, outputs});
  w.init({64, outputs}, 0.01);
  bench.node<FcNode>(1).setPlainWeight(0, w);
  bench.node<FcNode>(1).setPlainWeight(1, DoubleTensor({outputs}));
  const int batch = slots / 1024;
  TTShape shape({64, 16, batch});
  shape.setOriginalSizes({64, 1, batch});
  bench.setRecord(0, shape, TensorDimensionMapping::createFromPerm({1, -1, 0}), bench.getHe().getTopChainIndex());
  DoubleTensor x({batch, 64});
  x.init({batch, 64}, 0.5);
  return bench.encryptFor(0, x);
}

// A fully connected layer with range(1) outputs on one input tile.
void BM_FcForward(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  test::LayerBenchOptions options;
  options.encryptedParameters = false;
  test::LayerTestBench bench(actBenchSeal(slots), options);
  const std::shared_ptr<CTileTensor> input = fcBenchBuild(bench, slots, static_cast<int>(state.range(1)));
  actBenchRun(state, bench, input);
}

// The same on the empty context: the rotations of one forward.
void BM_FcRotations(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(slots, 6, 40, 20));
  test::LayerTestBench bench(he);
  const std::shared_ptr<CTileTensor> input = fcBenchBuild(bench, slots, static_cast<int>(state.range(1)));
  bench.run(*input);
  const std::shared_ptr<HeLayer> layer = bench.getNet().getLayerSlots().at(1);
  int64_t rotations = 0;
  for (auto _ : state) {
    CTileTensor out(*he);
    he->startOperationCountTrack();
    layer->forward({input}, out);
    he->stopOperationCountTrack();
    rotations = he->getRunStats()->getOperationCount(RunStats::ROTATE);
  }
  state.counters["rotations"] = static_cast<double>(rotations);
}

} // namespace

BENCHMARK(BM_ActivationForward)
    ->Name("SEAL_CKKS / ActivationLayerForward")
    ->ArgNames({"slots", "kind", "encCoeffs"})
    ->ArgsProduct({{8192, 16384}, {0}, {0}})
    ->ArgsProduct({{8192, 16384}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConvolutionImageToColumn)
    ->Name("SEAL_CKKS / ConvolutionLayerImageToColumn28x28")
    ->ArgName("slots")
    ->Arg(8192)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FcForward)
    ->Name("SEAL_CKKS / FcLayerForward")
    ->ArgNames({"slots", "outputs"})
    ->ArgsProduct({{8192, 16384}, {1, 10}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FcRotations)
    ->Name("EmptyContext / FcLayerRotations")
    ->ArgNames({"slots", "outputs"})
    ->ArgsProduct({{8192, 16384}, {1, 10}})
    ->Iterations(1);

// ---------------------------------------------------------------- slice, reshape, reduce, product
// On "SEAL_CKKS" with 8192 slots: a slice whose start is not tile-aligned (one remap) against an
// aligned one (per-dimension slicing), a reshape through the remap, a sum over one axis, and the
// product of [batch, 1] by a constant [1, 64] (the input duplicated over 64 slots at run time); on
// the empty context, the rotations per tile of the sum and of that duplication (log2 of the tile
// size expected).

namespace {

using namespace orvane;

std::shared_ptr<HeContext> elBenchSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(NN_BENCH_SLOTS, 2, 40, 20));
  return he;
}

std::shared_ptr<EmptyContext> elBenchEmpty()
{
  static const std::shared_ptr<EmptyContext> he = [] {
    auto res = std::make_shared<EmptyContext>();
    res->init(HeConfigRequirement::insecure(NN_BENCH_SLOTS, 2, 40, 20));
    return res;
  }();
  return he;
}

// ElBench is input -> one node set by a callback, the input record given, the layer initialised
// and the input encrypted.
struct ElBench
{
  test::LayerTestBench bench;
  std::shared_ptr<HeLayer> layer;
  HeLayer::CTensors inputs;

  ElBench(std::shared_ptr<HeContext> he, NodeType type, const NnDataShape& inShape, const std::vector<int>& tiles,
          const std::vector<int>& sizes, const TensorDimensionMapping& mapping,
          const std::function<void(TcNode&)>& setNode)
      : bench(std::move(he))
  {
    bench.getCircuit().setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    const int in = bench.addInput(inShape);
    setNode(bench.getCircuit().getNode(bench.addNode(type, {in})));
    bench.validatePlain();
    TTShape shape(tiles);
    shape.setOriginalSizes(sizes);
    bench.setRecord(in, shape, mapping, bench.getHe().getTopChainIndex());
    bench.getCircuit().getNode(1).initScaleHandlingMembers();
    bench.initLayer(in);
    layer = bench.initLayer(1);
    std::vector<int> logical = inShape.getDimSizes();
    logical[0] = sizes.back();
    DoubleTensor x(logical);
    x.init(logical, 0.25);
    inputs = {bench.encryptFor(in, x)};
  }
};

// elBenchTime runs the layer's forward and reports the output tiles.
void elBenchTime(benchmark::State& state, const ElBench& b)
{
  NeuralNetConfig::verbosity = 0;
  int tiles = 0;
  for (auto _ : state) {
    CTileTensor out(b.layer->getHeContext());
    b.layer->forward(b.inputs, out);
    tiles = out.getShape().getNumUsedTiles();
    benchmark::DoNotOptimize(out);
  }
  state.counters["outTiles"] = tiles;
}

// elBenchRotationsPerTile runs forward once on the empty context and reports its rotations per
// input tile.
void elBenchRotationsPerTile(benchmark::State& state, const ElBench& b)
{
  const auto he = elBenchEmpty();
  double perTile = 0;
  for (auto _ : state) {
    CTileTensor out(*he);
    he->startOperationCountTrack();
    b.layer->forward(b.inputs, out);
    he->stopOperationCountTrack();
    perTile = static_cast<double>(he->getRunStats()->getOperationCount(RunStats::ROTATE)) /
              b.inputs.at(0)->getShape().getNumUsedTiles();
  }
  state.counters["rotationsPerTile"] = perTile;
}

// [batch, 4096] in tiles (1024, 8), 8 samples: keeps 1024 features from start 3 (range 0, one
// remap) or from 1024 (range 1, per-dimension slicing).
ElBench elSliceBench(std::shared_ptr<HeContext> he, int start)
{
  return ElBench(std::move(he), SLICE_NODE, NnDataShape({0, 4096}, true, false), {1024, 8}, {4096, 8},
                 TensorDimensionMapping::createFromPerm({1, 0}), [start](TcNode& n) {
                   auto& s = dynamic_cast<SliceNode&>(n);
                   s.axes = {1};
                   s.starts = {start};
                   s.ends = {start + 1024};
                 });
}

void BM_Slice(benchmark::State& state)
{
  const ElBench b = elSliceBench(elBenchSeal(), state.range(0) == 0 ? 3 : 1024);
  elBenchTime(state, b);
}

// [batch, 32, 128] in tiles (32, 128, 2), 8 samples (4 tiles), reshaped to [batch, 64, 64] in the
// same tile sizes (8 tiles).
void BM_Reshape(benchmark::State& state)
{
  const ElBench b(elBenchSeal(), RESHAPE_NODE, NnDataShape({0, 32, 128}, true, false), {32, 128, 2}, {32, 128, 8},
                  TensorDimensionMapping::createFromPerm({1, 2, 0}), [](TcNode& n) {
                    dynamic_cast<ReshapeNode&>(n).newShape = NnDataShape({0, 64, 64}, true, false);
                  });
  elBenchTime(state, b);
}

// The same input summed over axis range(0) (1: packed 0, 2: packed 1, both of tile size 64).
ElBench elReduceBench(std::shared_ptr<HeContext> he, int axis)
{
  return ElBench(std::move(he), REDUCE_SUM_NODE, NnDataShape({0, 64, 64}, true, false), {64, 64, 2}, {64, 64, 8},
                 TensorDimensionMapping::createFromPerm({1, 2, 0}), [axis](TcNode& n) {
                   dynamic_cast<ReduceNode&>(n).axis = axis;
                   dynamic_cast<ReduceNode&>(n).keepDims = true;
                 });
}

void BM_ReduceSum(benchmark::State& state) { elBenchTime(state, elReduceBench(elBenchSeal(), state.range(0))); }

void BM_ReduceSumRotations(benchmark::State& state)
{
  elBenchRotationsPerTile(state, elReduceBench(elBenchEmpty(), state.range(0)));
}

// [batch, 1] in tiles (64, 128), 128 samples, times a constant [1, 64].
ElBench elProductBench(std::shared_ptr<HeContext> he)
{
  return ElBench(std::move(he), MUL_UNARY_NODE, NnDataShape({0, 1}, true, false), {64, 128}, {1, 128},
                 TensorDimensionMapping::createFromPerm({1, 0}), [](TcNode& n) {
                   n.setPlainWeightShape(0, {1, 64});
                   DoubleTensor w({1, 64});
                   w.init({1, 64}, 0.5);
                   n.setPlainWeight(0, w);
                 });
}

void BM_BroadcastProduct(benchmark::State& state) { elBenchTime(state, elProductBench(elBenchSeal())); }

void BM_BroadcastProductRotations(benchmark::State& state)
{
  elBenchRotationsPerTile(state, elProductBench(elBenchEmpty()));
}

} // namespace

BENCHMARK(BM_Slice)
    ->Name("slots=8192 / SEAL_CKKS / SliceLayerForward4Tiles")
    ->ArgName("aligned")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Reshape)
    ->Name("slots=8192 / SEAL_CKKS / ReshapeLayerForward4To8Tiles")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReduceSum)
    ->Name("slots=8192 / SEAL_CKKS / ReduceSumLayerForward4Tiles")
    ->ArgName("axis")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReduceSumRotations)
    ->Name("slots=8192 / EmptyContext / ReduceSumRotationsTile64")
    ->ArgName("axis")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1);
BENCHMARK(BM_BroadcastProduct)
    ->Name("slots=8192 / SEAL_CKKS / MulUnaryLayerForwardDup64")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BroadcastProductRotations)
    ->Name("slots=8192 / EmptyContext / MulUnaryDuplicationRotationsTile64")
    ->Iterations(1);

// ---------------------------------------------------------------- interleaved vision layers
// An interleaved convolution of a 28 x 28 x 1 batch (5 x 5, 5 filters, stride 2; 64 samples in
// tiles of 4 x 4 x 1 x 8 x 64), fully connected layers 720 -> 100 (a 12 x 12 x 5 image) and
// 100 -> 10 (5 x 5 x 4), and 2 x 2 mean pooling (12 x 12 x 5, 64 samples), on "SEAL_CKKS" with
// 8192 slots and plaintext weights. The convolution's rotations and levels are counted on an
// EmptyContext run of the same layer; its filter memory is reported per lazy mode.

#include "ai/nn/ImageLayerBench.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/algorithms/TTConvFilters.h"

#include <omp.h>

namespace {

using namespace orvane;

std::shared_ptr<HeContext> visionBenchSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(NN_BENCH_SLOTS, 3, 40, 20));
  return he;
}

// VisionNet is one vision layer on its bench, initialised by a first run.
struct VisionNet
{
  test::ImageLayerBench ib;
  int node = 0;
  std::shared_ptr<CTileTensor> input;

  VisionNet(std::shared_ptr<HeContext> he, const test::LayerBenchOptions& options, const NnDataShape& shape, int batch,
            const test::ImageLayout& layout, bool extraLowMemory = false)
      : ib(std::move(he), options, shape, batch, layout)
  {
    ib.bench.getNet().getNnContext().getConfig().setExtraLowMemory(extraLowMemory);
  }

  void start()
  {
    ib.finish();
    input = ib.bench.encryptFor(0, ib.image());
    outputs = ib.bench.run(*input);
  }

  // Runs the layer on its producer's output of the first run.
  CTileTensor forward()
  {
    const HeLayer& layer = *ib.bench.getNet().getLayers().at(node);
    const std::vector<int> producers = ib.bench.getNet().getTensorCircuit().getGraph().getInboundNodes(node);
    CTileTensor out(ib.bench.getHe());
    layer.forward({producer(producers.at(0))}, out);
    return out;
  }

  std::shared_ptr<const CTileTensor> producer(int i) const { return i == 0 ? input : outputs.at(i); }
  std::vector<std::shared_ptr<CTileTensor>> outputs;
};

const test::ImageLayout visionConvLayout = {{4, 4, 1, 8, 64}, {1, 2, 3, -1, 0}};

std::unique_ptr<VisionNet> visionConv(std::shared_ptr<HeContext> he, LazyMode mode, bool extraLowMemory)
{
  test::LayerBenchOptions options{mode, nnBenchDir().string(), "regular", false};
  auto n = std::make_unique<VisionNet>(std::move(he), options, NnDataShape({0, 28, 28, 1}, true, false), 64,
                                       visionConvLayout, extraLowMemory);
  n->node = n->ib.addConv({5, 2, {}, 5, 1, true});
  n->start();
  return n;
}

// Latency of the convolution per call and per sample (threads = range 0), with the rotations and
// levels that an EmptyContext run of the same layer counts.
void BM_InterleavedConv(benchmark::State& state)
{
  static const std::unique_ptr<VisionNet> net = visionConv(visionBenchSeal(), NONE, false);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CTileTensor out = net->forward();
    benchmark::DoNotOptimize(out);
  }
  omp_set_num_threads(saved);
  state.counters["secondsPerSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * 64,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(NN_BENCH_SLOTS, 3, 40, 20));
  const std::unique_ptr<VisionNet> counted = visionConv(empty, NONE, false);
  empty->startOperationCountTrack();
  const CTileTensor out = counted->forward();
  empty->stopOperationCountTrack();
  const RunStats& stats = *empty->getRunStats();
  const double inputTiles = counted->input->getNumUsedTiles();
  state.counters["inputTiles"] = inputTiles;
  state.counters["basicRotationsPerInputTile"] =
      static_cast<double>(stats.getOperationCount(RunStats::ROTATE)) / inputTiles;
  state.counters["distinctOffsets"] = static_cast<double>(stats.getRotations().size());
  state.counters["levels"] = counted->input->getChainIndex() - out.getChainIndex();
}

// Latency of an interleaved fully connected layer (range 0: 720 -> 100, else 100 -> 10).
void BM_InterleavedFc(benchmark::State& state)
{
  static std::map<int64_t, std::unique_ptr<VisionNet>> nets;
  std::unique_ptr<VisionNet>& n = nets[state.range(0)];
  if (!n) {
    const bool large = state.range(0) == 0;
    n = std::make_unique<VisionNet>(
        visionBenchSeal(), test::LayerBenchOptions{NONE, "", "regular", false},
        large ? NnDataShape({0, 12, 12, 5}, true, false) : NnDataShape({0, 5, 5, 4}, true, false), 1,
        large ? test::ImageLayout{{4, 4, 4, 128, 1}, {1, 2, 3, -1, 0}}
              : test::ImageLayout{{8, 8, 4, 32, 1}, {1, 2, 3, -1, 0}});
    n->node = n->ib.addFc(large ? 100 : 10, true, false);
    n->start();
  }
  for (auto _ : state) {
    CTileTensor out = n->forward();
    benchmark::DoNotOptimize(out);
  }
}

// Latency of 2 x 2 mean pooling with stride 2 over 64 samples.
void BM_InterleavedMeanPooling(benchmark::State& state)
{
  static const std::unique_ptr<VisionNet> n = [] {
    auto res = std::make_unique<VisionNet>(visionBenchSeal(), test::LayerBenchOptions{NONE, "", "regular", false},
                                           NnDataShape({0, 12, 12, 5}, true, false), 64,
                                           test::ImageLayout{{4, 4, 8, 1, 64}, {1, 2, 3, -1, 0}});
    res->node = res->ib.addPool(2, 2);
    res->start();
    return res;
  }();
  for (auto _ : state) {
    CTileTensor out = n->forward();
    benchmark::DoNotOptimize(out);
  }
}

// The convolution in one filter memory mode (0 NONE, 1 LAZY_ENCODING, 2 extraLowMemory): forward
// latency and the filter bytes resident between calls.
void BM_InterleavedConvFilterMemory(benchmark::State& state)
{
  static std::map<int64_t, std::unique_ptr<VisionNet>> nets;
  std::unique_ptr<VisionNet>& n = nets[state.range(0)];
  if (!n)
    n = visionConv(visionBenchSeal(), state.range(0) == 0 ? NONE : LAZY_ENCODING, state.range(0) == 2);
  for (auto _ : state) {
    CTileTensor out = n->forward();
    benchmark::DoNotOptimize(out);
  }
  const auto& layer = dynamic_cast<const InterleavedConvolutionLayer&>(*n->ib.bench.getNet().getLayers().at(n->node));
  double resident = 0;
  for (const std::shared_ptr<TileTensor>& t : {layer.getFilters()->getFilters(), layer.getFilters()->getBiases()})
    resident += t->isSleeping() ? 8.0 * t->getShape().getNumOriginalSlots()
                                : static_cast<double>(t->getEstimatedMemoryUsageBytes());
  state.counters["residentFilterMB"] = resident / (1 << 20);
}

} // namespace

BENCHMARK(BM_InterleavedConv)
    ->Name("slots=8192 / SEAL_CKKS / InterleavedConv28x28x1_5x5x5_stride2_batch64")
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InterleavedFc)
    ->Name("slots=8192 / SEAL_CKKS / InterleavedFc")
    ->ArgName("small")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InterleavedMeanPooling)
    ->Name("slots=8192 / SEAL_CKKS / InterleavedMeanPooling2x2_12x12x5_batch64")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InterleavedConvFilterMemory)
    ->Name("slots=8192 / SEAL_CKKS / InterleavedConvFilterMemory")
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------- matrix products and approximations
// The unary product by each method for n x n weights, n = 16 and 64, filling the 8192 slots: on
// "SEAL_CKKS" the latency, on the empty context the chain indexes consumed and the rotations
// (counters "levels", "rotations"); the matrix-vector product with each complex packing; ReLU,
// GELU and 1/sqrt on the bootstrappable mockup per tile with their levels and bootstraps; the
// tiles that compression and the transformer split save.

namespace {

using namespace orvane;

std::shared_ptr<HeContext> mmBenchSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(NN_BENCH_SLOTS, 4, 40, 20));
  return he;
}

// MmBenchCase returns the input shape, its layout and mapping, the mode and fit flag of method m
// with an n x n weight: matrices [x, n, n] with x = 8192 / n^2 (matrix-matrix), rows [1, 8192/n, n]
// (matrix-vector), [2, n, n] in tiles (2, n, n, 8192 / (2 n^2)) (multiply-and-sum).
struct MmBenchCase
{
  std::vector<int> inShape;
  TTShape layout;
  TensorDimensionMapping mapping;
  test::LayerBenchOptions options;
  bool fit = false;

  MmBenchCase(int m, int n, int inner)
  {
    const TensorDimensionMapping transposed = TensorDimensionMapping::createFromPerm({2, 1, 0});
    if (m == MULTIPLY_AND_SUM) {
      const int last = std::max(1, NN_BENCH_SLOTS / (2 * n * n));
      inShape = {2, n, n};
      layout = test::mmLayout({2, n, n, last}, {2, n, n, 1});
      mapping = TensorDimensionMapping::createFromPerm({0, 1, 2, -1});
      return;
    }
    options = test::mmTransformerOptions();
    mapping = transposed;
    if (m == DIAGONALIZED_MAT_MAT) {
      const int x = NN_BENCH_SLOTS / (n * n);
      inShape = {x, n, n};
      layout = test::mmLayout({n, n, x}, {n, n, x});
      fit = true;
    } else {
      inShape = {1, NN_BENCH_SLOTS / n, inner};
      layout = test::mmLayout({n, NN_BENCH_SLOTS / n, 1}, {inner, NN_BENCH_SLOTS / n, 1});
    }
  }
};

// mmBenchRun builds the product of method m (an inner x n weight; inner other than n for the
// matrix-vector product only) on he and runs it once per iteration.
void mmBenchRun(benchmark::State& state, const std::shared_ptr<HeContext>& he, int m, int n, int inner)
{
  NeuralNetConfig::verbosity = 0;
  const MmBenchCase c(m, n, inner);
  DoubleTensor w({inner, n});
  w.init({inner, n}, 0.01);
  test::MatMulBench mb(he, c.options, c.inShape, w, c.layout, c.mapping, c.fit);
  const std::shared_ptr<HeLayer> layer = mb.bench.initLayer(1);
  DoubleTensor x(c.inShape);
  x.init(c.inShape, 0.5);
  const HeLayer::CTensors inputs = {mb.bench.encryptFor(0, x)};
  int levels = 0;
  auto* tracking = dynamic_cast<TrackingContext*>(he.get());
  if (tracking != nullptr)
    tracking->startOperationCountTrack();
  for (auto _ : state) {
    CTileTensor out(*he);
    layer->forward(inputs, out);
    levels = he->getTopChainIndex() - out.getChainIndex();
  }
  state.counters["levels"] = levels;
  if (tracking != nullptr) {
    tracking->stopOperationCountTrack();
    state.counters["rotations"] = benchmark::Counter(
        static_cast<double>(tracking->getRunStats()->getOperationCount(RunStats::ROTATE)) / state.iterations());
  }
}

void BM_MatMulMethodSeal(benchmark::State& state)
{
  const test::ComplexModeGuard guard(TRANSFORMER_COMPLEX_PACKED_NONE);
  const int n = static_cast<int>(state.range(1));
  mmBenchRun(state, mmBenchSeal(), static_cast<int>(state.range(0)), n, n);
}

void BM_MatMulMethodEmpty(benchmark::State& state)
{
  const test::ComplexModeGuard guard(TRANSFORMER_COMPLEX_PACKED_NONE);
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(NN_BENCH_SLOTS, 10, 40, 20));
  const int n = static_cast<int>(state.range(1));
  mmBenchRun(state, he, static_cast<int>(state.range(0)), n, n);
}

// The matrix-vector product of a 128 x 64 weight (two tiles of the common dim) with complex
// packing off (0), of the other dim (1) and of the common dim (2).
void BM_MatVecComplexPacking(benchmark::State& state)
{
  const test::ComplexModeGuard guard(static_cast<TransformerComplexPackedMode>(state.range(0)));
  mmBenchRun(state, mmBenchSeal(), DIAGONALIZED_MAT_VEC, 64, 128);
}

// paBenchMockup is a bootstrappable mockup of depth 12 that bootstraps automatically (from chain
// index 3 to 12), as a deep network runs.
std::shared_ptr<HeContext> paBenchMockup(int slots = NN_BENCH_SLOTS)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 12, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.targetChainIndex = 12;
  bs.minChainIndexForBootstrapping = 3;
  req.bootstrapConfig = bs;
  return HeContext::create("Mockup_Mockup", req);
}

// One approximation (0 ReLU, 1 GELU, 2 1/sqrt) of [8, 1024] in tiles (8, 1024): the seconds per
// tile, the levels the output lost and the bootstraps.
void BM_PolyApprox(benchmark::State& state)
{
  NeuralNetConfig::verbosity = 0;
  const int f = static_cast<int>(state.range(0));
  const std::string function =
      f == 0 ? PolyApproxNode::FUNCTION_RELU
             : (f == 1 ? PolyApproxNode::FUNCTION_GELU : PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT);
  const std::string method = f == 0 ? PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS
                                    : (f == 1 ? PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID
                                              : PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT);
  const std::shared_ptr<HeContext> he = paBenchMockup();
  test::LayerTestBench bench(he);
  bench.addInput(NnDataShape({8, 1024}, true, true));
  bench.addNode(POLY_APPROX_NODE, {0});
  auto& node = bench.node<PolyApproxNode>(1);
  node.function = function;
  node.approximationMethod = method;
  node.minInput = -30;
  node.maxInput = 30;
  node.numIterations = 8;
  node.scale = 16;
  bench.validatePlain();
  bench.setRecord(0, test::mmLayout({8, 1024}, {8, 1024}), TensorDimensionMapping::createFromPerm({0, 1}),
                  he->getTopChainIndex());
  node.initScaleHandlingMembers();
  const std::shared_ptr<HeLayer> layer = bench.initLayer(1);
  DoubleTensor x({8, 1024});
  x.init({8, 1024}, 0.5);
  const HeLayer::CTensors inputs = {bench.encryptFor(0, x)};
  int levels = 0;
  auto& tracking = dynamic_cast<TrackingContext&>(*he);
  tracking.startOperationCountTrack();
  for (auto _ : state) {
    CTileTensor out(*he);
    layer->forward(inputs, out);
    levels = he->getTopChainIndex() - out.getChainIndex();
  }
  tracking.stopOperationCountTrack();
  state.counters["sPerTile"] =
      benchmark::Counter(inputs[0]->getShape().getNumUsedTiles(),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["levels"] = levels;
  state.counters["bootstraps"] = benchmark::Counter(
      static_cast<double>(tracking.getRunStats()->getOperationCount(RunStats::BOOTSTRAP)) / state.iterations());
}

// The tiles the approximation runs on: [64, 2] in tiles (2, 8) compressed (range 0), and the
// transformer's [1, 64, 64] in tiles (64, 16, 8) split (range 1); counters before and after.
void BM_PolyApproxTilesSaved(benchmark::State& state)
{
  const bool split = state.range(0) == 1;
  const std::shared_ptr<HeContext> he = paBenchMockup(split ? NN_BENCH_SLOTS : 16);
  const TTShape layout = split ? test::mmLayout({64, 16, 8}, {64, 64, 1}) : test::mmLayout({2, 8}, {64, 2});
  DoubleTensor x(layout.getOriginalSizes());
  x.init(layout.getOriginalSizes(), 0.5);
  CTileTensor t(*he);
  TTEncoder(*he).encodeEncrypt(t, layout, x);
  int after = 0;
  for (auto _ : state) {
    CTileTensor c = t;
    if (split) {
      c.clearUnknowns();
      TTRemapOps::splitDimensionExcessLogical(c, 1, 2);
    } else {
      c = TTRemapOps::getCompress(c);
    }
    after = c.getShape().getNumUsedTiles();
  }
  state.counters["tilesBefore"] = layout.getNumUsedTiles();
  state.counters["tilesAfter"] = after;
}

} // namespace

BENCHMARK(BM_MatMulMethodSeal)
    ->Name("slots=8192 / SEAL_CKKS / MatMulUnaryLayerForward")
    ->ArgNames({"method", "n"})
    ->ArgsProduct({{0, 1, 2}, {16, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MatMulMethodEmpty)
    ->Name("slots=8192 / EmptyContext / MatMulUnaryLayerLevelsAndRotations")
    ->ArgNames({"method", "n"})
    ->ArgsProduct({{0, 1, 2}, {16, 64}})
    ->Iterations(1);
BENCHMARK(BM_MatVecComplexPacking)
    ->Name("slots=8192 / SEAL_CKKS / MatVecComplexPacking128x64")
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PolyApprox)
    ->Name("slots=8192 / Mockup / PolyApproxLayerForward")
    ->ArgName("function")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PolyApproxTilesSaved)
    ->Name("Mockup / PolyApproxTilesSaved")
    ->ArgName("split")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1);
