#pragma once

// A layer with weights for the tests of the HeLayer base, and a bench of a chain of such layers.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

/// WeightTestLayer adds its weights to its input (waking each one before and putting it to sleep
/// after); its backward passes the output gradient to the input and adds it to every weight
/// gradient, so that a gradient step gives w - rate * (sum of output gradients).
class WeightTestLayer : public HeLayer
{
public:
  /// An estimate returned by getEstimatedMemoryUsageBytes instead of the base's, when set.
  std::optional<std::pair<int64_t, int64_t>> fixedEstimate;

  WeightTestLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex,
                  const std::vector<std::string>& names)
      : HeLayer(he, nnContext, layerIndex, names)
  {
    type = FULLY_CONNECTED_NODE;
  }

  std::shared_ptr<HeLayer> shallowClone() const override { return std::make_shared<WeightTestLayer>(*this); }

  void init(const TcNode& node) override
  {
    initCommonInfo(node, true);
    loadWeightsFromPlain(node);
  }

  /// Builds weight i (buildWeight) from values in shape at chainIndex.
  void build(int i, const TTShape& shape, const DoubleTensor& values, int chainIndex)
  {
    weights.at(i) = buildWeight(shape, values, chainIndex, i);
  }

  void setWeight(int i, std::shared_ptr<TileTensor> w) { weights.at(i) = std::move(w); }
  void setWeightRecords(const std::vector<TensorDimensionMapping>& layouts, const std::vector<double>& scales)
  {
    weightLayouts = layouts;
    weightScales = scales;
  }

  void forward(const CTensors& inputs, CTileTensor& output) const override
  {
    validateInitWeights();
    validateInputs(inputs);
    output = *inputs[0];
    for (const std::shared_ptr<TileTensor>& w : weights) {
      if (w == nullptr)
        continue;
      wakeupWeights(w);
      w->addTo(output);
      sleepWeights(w);
    }
  }

  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override
  {
    validateInitWeights();
    validateInputs(inputs);
    inputGradients = {std::make_shared<CTileTensor>(outputGradient)};
    for (std::size_t i = 0; i < weights.size(); ++i)
      updateGradient(static_cast<int>(i), outputGradient);
  }

  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override
  {
    return fixedEstimate ? *fixedEstimate : HeLayer::getEstimatedMemoryUsageBytes();
  }

  TensorDimensionMapping calculateOutputLayout(const TcNode&) const override { return inputLayouts.at(0); }
};

/// WeightChainBench is a bench whose circuit is an input of shape [batch, 4] followed by a chain of
/// fully connected nodes, every record holding the layout [4 features, 4 samples] (features in
/// packed dimension 0, the batch in packed dimension 1) at one chain index; 16 slots.
class WeightChainBench
{
public:
  LayerTestBench bench;
  TTShape shape;
  TensorDimensionMapping mapping = TensorDimensionMapping::createFromPerm({1, 0});

  /// numLayers fully connected nodes after the input, records at chainIndex (-2: the top).
  WeightChainBench(std::shared_ptr<HeContext> he, const LayerBenchOptions& options = {}, int numLayers = 1,
                   int chainIndex = -2)
      : bench(std::move(he), options), shape({4, 4})
  {
    if (chainIndex == -2)
      chainIndex = bench.getHe().getTopChainIndex();
    shape.getDim(0).setOriginalSize(4);
    shape.getDim(1).setOriginalSize(4);
    const NnDataShape plain({0, 4}, true, false);
    int last = bench.addInput(plain);
    bench.setRecord(last, shape, mapping, chainIndex);
    for (int i = 0; i < numLayers; ++i) {
      last = bench.addNode(FULLY_CONNECTED_NODE, {last});
      bench.getCircuit().getNode(last).inputShapes = {plain};
      bench.getCircuit().getNode(last).outputShape = plain;
      bench.setRecord(last, shape, mapping, chainIndex);
    }
  }

  /// Returns a weight layer for node i, initialised and linked to the layers made before it
  /// (the input node's layer is made on demand).
  std::shared_ptr<WeightTestLayer> makeLayer(int i, const std::vector<std::string>& names)
  {
    std::vector<std::shared_ptr<HeLayer>>& slots = bench.getNet().getLayerSlots();
    slots.resize(bench.getCircuit().getNumNodes());
    if (slots[0] == nullptr)
      bench.initLayer(0);
    auto layer = std::make_shared<WeightTestLayer>(bench.getHe(), bench.getNnContext(), i, names);
    layer->init(bench.getCircuit().getNode(i));
    slots.at(i) = layer;
    layer->initGraphInfo(i, bench.getCircuit().getGraph(), slots);
    return layer;
  }

  /// Returns a [4, 4] logical tensor (batch, features) of distinct values first, first + 1, ...
  static DoubleTensor values(double first)
  {
    DoubleTensor t({4, 4});
    std::vector<double> vals(16);
    for (int k = 0; k < 16; ++k)
      vals[k] = first + k;
    t.init(vals);
    return t;
  }

  /// Returns the packed form of a logical [batch, features] tensor (the weight layout).
  DoubleTensor packed(const DoubleTensor& logical) const
  {
    DoubleTensor t = logical;
    mapping.convertTensorFromOrigToPacked(t);
    return t;
  }
};

} // namespace orvane::test
