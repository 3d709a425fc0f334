// Cost of the tensor circuit in the clear: the plain forward pass of a small CNN (the rate in
// samples per second, and the memory of the node outputs it keeps), and the validation step on
// long chains (its cost per node should not grow with the chain).
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "math/tensor/DoubleTensor.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace orvane;

// buildCnn makes input [batch, 28, 28, 1] -> convolution 5x5, 5 filters, stride 2 -> square ->
// average pooling 2x2 -> flatten -> fully connected 10, validated, with random weights.
void buildCnn(TensorCircuit& tc)
{
  tc.getConfig().channelsLast = true;
  const std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  in->inputShapes = {NnDataShape({0, 28, 28, 1}, true, false)};
  auto conv = std::dynamic_pointer_cast<ConvolutionNode>(tc.addNode(CONV_2D_NODE, {in}));
  conv->kernelHeight = conv->kernelWidth = 5;
  conv->strideHeight = conv->strideWidth = 2;
  conv->paddingMode = Sliding2DNode::PADDING_MODE_VALID;
  conv->numFilters = 5;
  auto sq = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {conv}));
  sq->activationType = PolyNode::squareActivation;
  auto pool = std::dynamic_pointer_cast<AveragePoolingNode>(tc.addNode(AVERAGE_POOLING_NODE, {sq}));
  pool->kernelHeight = pool->kernelWidth = 2;
  pool->strideHeight = pool->strideWidth = 2;
  const std::shared_ptr<TcNode> flat = tc.addNode(FLATTEN_NODE, {pool});
  auto fc = std::dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {flat}));
  fc->outputSize = 10;
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  StepInitRandomWeights(-0.5, 0.5, 0).apply(tc);
}

// cnnForward runs the plain forward pass on state.range(0) samples per iteration.
void cnnForward(benchmark::State& state)
{
  const int batch = static_cast<int>(state.range(0));
  TensorCircuit tc;
  buildCnn(tc);
  auto input = std::make_shared<DoubleTensor>(std::vector<int>{batch, 28, 28, 1});
  input->initRandom(-1, 1, 0);
  const std::vector<std::shared_ptr<const DoubleTensor>> inputs = {input};
  std::vector<DoubleTensor> outputs(tc.getNumNodes());
  for (auto _ : state) {
    TcComputeForwardPlain(outputs).apply(tc, inputs);
    benchmark::DoNotOptimize(outputs.back());
  }
  double keptBytes = 0;
  for (const DoubleTensor& t : outputs)
    keptBytes += static_cast<double>(t.size()) * sizeof(double);
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(batch), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["kept_outputs_KiB"] = keptBytes / 1024;
  state.SetLabel("28x28x1 / conv5x5x5 s2, square, avgpool2, flatten, fc10 / batch=" + std::to_string(batch));
}
BENCHMARK(cnnForward)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// buildChain makes input [batch, 8] followed by n - 1 square activations in a chain.
void buildChain(TensorCircuit& tc, int n)
{
  std::shared_ptr<TcNode> prev = tc.addNode(INPUT_NODE, {});
  prev->inputShapes = {NnDataShape({0, 8}, true, false)};
  for (int i = 1; i < n; ++i) {
    prev = tc.addNode(POLY_NODE, {prev});
    std::dynamic_pointer_cast<PolyNode>(prev)->activationType = PolyNode::squareActivation;
  }
}

// chainValidation validates a fresh chain of state.range(0) nodes per iteration (the build is
// not timed); the validation names every node, so each iteration needs an unnamed chain.
void chainValidation(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto tc = std::make_unique<TensorCircuit>();
    buildChain(*tc, n);
    state.ResumeTiming();
    StepValidatePlainCircuitAndInitPlainInfo().apply(*tc);
    state.PauseTiming();
    tc.reset();
    state.ResumeTiming();
  }
  state.counters["per_node"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel("chain of " + std::to_string(n) + " nodes / validation step");
}
BENCHMARK(chainValidation)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
