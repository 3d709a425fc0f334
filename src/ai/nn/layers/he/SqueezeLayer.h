#pragma once

#include "ai/nn/layers/he/HeLayer.h"

namespace orvane {

/// SqueezeLayer implements the Squeeze node: the ciphertexts pass through, and the output layout
/// drops the squeezed original dimensions (their packed dimensions then carry nothing). No
/// weights; the saved form is HeLayer's.
class SqueezeLayer : public HeLayer
{
public:
  SqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SqueezeLayer(const SqueezeLayer& other) = default;
  ~SqueezeLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation, then the weights.
  /// @throws initCommonInfo's errors.
  void init(const TcNode& node) override;

  /// Copies the input.
  /// @throws the validateInitWeights and validateInputs errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns the input mapping without the node's axes.
  /// @throws as validateInit; std::bad_cast for a node that is not a SqueezeNode; the mapping's
  ///         errors for an axis it lacks; assert_error "res.getOrigOrder() ==
  ///         layerSpec.outputShape.getOrder()".
  TensorDimensionMapping calculateOutputLayout(const TcNode& layerSpec) const override;
};

} // namespace orvane
