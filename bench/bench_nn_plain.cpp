// Cost of the plain neural network: prediction of a 28x28 CNN through NeuralNetPlain next to the
// circuit's own plain forward pass (the model should add almost nothing), one training batch of
// 32, and the client's image-to-column rewriting of one image (its time and its bytes).
#include "ai/nn/io/NeuralNetIoEncoderImpl.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;

// nnPlainDense adds a fully connected node of outputs fed by from.
std::shared_ptr<TcNode> nnPlainDense(TensorCircuit& tc, const std::shared_ptr<TcNode>& from, int outputs)
{
  auto fc = std::dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {from}));
  fc->outputSize = outputs;
  return fc;
}

std::shared_ptr<TcNode> nnPlainSquare(TensorCircuit& tc, const std::shared_ptr<TcNode>& from)
{
  auto sq = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {from}));
  sq->activationType = PolyNode::squareActivation;
  return sq;
}

// nnPlainCnn is input [batch, 28, 28, 1] -> convolution 5x5, 5 filters, stride 2 -> square ->
// flatten (720) -> dense 100 -> square -> dense 10.
TensorCircuit nnPlainCnn()
{
  TensorCircuit tc;
  tc.getConfig().channelsLast = true;
  const std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  in->inputShapes = {NnDataShape({0, 28, 28, 1}, true, false)};
  auto conv = std::dynamic_pointer_cast<ConvolutionNode>(tc.addNode(CONV_2D_NODE, {in}));
  conv->kernelHeight = conv->kernelWidth = 5;
  conv->strideHeight = conv->strideWidth = 2;
  conv->paddingMode = Sliding2DNode::PADDING_MODE_VALID;
  conv->numFilters = 5;
  const std::shared_ptr<TcNode> flat = tc.addNode(FLATTEN_NODE, {nnPlainSquare(tc, conv)});
  nnPlainDense(tc, nnPlainSquare(tc, nnPlainDense(tc, flat, 100)), 10);
  return tc;
}

// nnPlainMlp is the CNN's dense part trained to one output: [batch, 720] -> 100 -> square -> 1
// (convolution and pooling nodes have no plain backward pass).
TensorCircuit nnPlainMlp()
{
  TensorCircuit tc;
  const std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  in->inputShapes = {NnDataShape({0, 720}, true, false)};
  nnPlainDense(tc, nnPlainSquare(tc, nnPlainDense(tc, in, 100)), 1);
  return tc;
}

std::shared_ptr<DoubleTensor> nnPlainRandom(const std::vector<int>& shape)
{
  auto t = std::make_shared<DoubleTensor>(shape);
  t->initRandom(-1, 1, 0);
  return t;
}

PlainModelHyperParams nnPlainRandomWeights(bool trainable)
{
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  hp.trainable = trainable;
  if (trainable)
    hp.fitHyperParams.fitBatchSize = 32;
  return hp;
}

// nnPlainPredict runs NeuralNetPlain::predict on state.range(0) samples.
void nnPlainPredict(benchmark::State& state)
{
  const int batch = static_cast<int>(state.range(0));
  NeuralNetPlain model;
  model.initFromArch(nnPlainRandomWeights(false), nnPlainCnn());
  const PlainModel::Tensors inputs = {nnPlainRandom({batch, 28, 28, 1})};
  for (auto _ : state)
    benchmark::DoNotOptimize(model.predict(inputs));
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetLabel("28x28x1 / conv5x5x5 s2, square, dense 720-100-10 / batch=" + std::to_string(batch));
}
BENCHMARK(nnPlainPredict)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// nnPlainCircuitForward is the same network's circuit run directly, the reference of the above.
void nnPlainCircuitForward(benchmark::State& state)
{
  const int batch = static_cast<int>(state.range(0));
  NeuralNetPlain model;
  model.initFromArch(nnPlainRandomWeights(false), nnPlainCnn());
  const std::vector<std::shared_ptr<const DoubleTensor>> inputs = {nnPlainRandom({batch, 28, 28, 1})};
  std::vector<DoubleTensor> outputs(model.getTensorCircuit().getNumNodes());
  for (auto _ : state) {
    TcComputeForwardPlain(outputs).apply(model.getTensorCircuit(), inputs);
    benchmark::DoNotOptimize(outputs.back());
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetLabel("the circuit alone / batch=" + std::to_string(batch));
}
BENCHMARK(nnPlainCircuitForward)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// nnPlainFitBatch trains one batch of 32 samples (forward, gradient, backward, update).
void nnPlainFitBatch(benchmark::State& state)
{
  NeuralNetPlain model;
  model.initFromArch(nnPlainRandomWeights(true), nnPlainMlp());
  const PlainModel::Tensors inputs = {nnPlainRandom({32, 720}), nnPlainRandom({32, 1})};
  for (auto _ : state)
    model.fit(inputs);
  state.SetItemsProcessed(state.iterations() * 32);
  state.SetLabel("dense 720-100-square-1 / batch=32");
}
BENCHMARK(nnPlainFitBatch)->UseRealTime()->Unit(benchmark::kMicrosecond);

// NnPlainBenchEncoder gives the encoder the tiled first input the network would give it.
class NnPlainBenchEncoder : public NeuralNetIoEncoderImpl
{
public:
  explicit NnPlainBenchEncoder(const HeContext& he) : NeuralNetIoEncoderImpl(he)
  {
    HeTensorMetadata first;
    first.ttShape = TTShape({32, 32, 1});
    inputsHeTensorMetadata = {first};
  }
};

// nnPlainImageToCol rewrites one 28x28x1 image for the CNN's convolution: kh*kw*OH*OW*F*Nc =
// 25 * 144 * 5 values.
void nnPlainImageToCol(benchmark::State& state)
{
  NeuralNetPlain model;
  model.initFromArch(nnPlainRandomWeights(false), nnPlainCnn());
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(1024, 1, 40, 10));
  NnPlainBenchEncoder encoder(*he);
  encoder.setImageToColDetails(dynamic_cast<const ConvolutionNode&>(model.getTensorCircuit().getNode(1)));
  const auto image = nnPlainRandom({28, 28, 1});
  double bytes = 0;
  for (auto _ : state) {
    const auto columns = encoder.imageToCol(image);
    bytes = static_cast<double>(columns->size()) * sizeof(double);
    benchmark::DoNotOptimize(columns);
  }
  state.counters["columns_KiB"] = bytes / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.SetLabel("28x28x1 / kernel 5x5 s2 / 5 filters");
}
BENCHMARK(nnPlainImageToCol)->Unit(benchmark::kMicrosecond);

} // namespace
