#pragma once

#include "ai/nn/layers/he/HeLayer.h"

namespace orvane {

/// InputLayer implements the Input node that starts every network: it passes the encrypted
/// network input through unchanged, and its expected input (the node's own output record) fixes
/// the layout in which the network expects its input. No weights.
class InputLayer : public HeLayer
{
public:
  InputLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  InputLayer(const InputLayer& other) = default;
  ~InputLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation (the node's own output as the single input), then the weights.
  /// @throws std::runtime_error "Input layer must be a first layer of the NN" when the node is
  ///         not the network's first node (the layer stays uninitialised); initCommonInfo's errors.
  void init(const TcNode& node) override;

  /// Copies the single input into output.
  /// @throws the validateInitWeights and validateInputs errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns the input layout: the input passes through.
  /// @throws as validateInit.
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
};

} // namespace orvane
