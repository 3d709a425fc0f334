#pragma once

#include "ai/nn/layers/he/HeLayer.h"

namespace orvane {

/// UnsqueezeLayer implements the Unsqueeze node: the ciphertexts pass through, and the output
/// layout puts each new original dimension (of size 1) on a free packed dimension. No weights;
/// the saved form is HeLayer's.
class UnsqueezeLayer : public HeLayer
{
public:
  UnsqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  UnsqueezeLayer(const UnsqueezeLayer& other) = default;
  ~UnsqueezeLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation, then the weights.
  /// @throws initCommonInfo's errors.
  void init(const TcNode& node) override;

  /// Copies the input.
  /// @throws the validateInitWeights and validateInputs errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns the input's packed-to-original list in which, for each axis b in the node's order,
  /// the original dimensions from b on move up by one and the first free packed dimension takes b.
  /// @throws as validateInit; std::bad_cast for a node that is not an UnsqueezeNode; the
  ///         mapping's errors for a general input mapping; assert_error "axes.size() +
  ///         inputLayouts.at(0).getOrigOrder() <= inputLayouts.at(0).getOrder()",
  ///         "res.getOrigOrder() == layerSpec.outputShape.getOrder()".
  TensorDimensionMapping calculateOutputLayout(const TcNode& layerSpec) const override;
};

} // namespace orvane
