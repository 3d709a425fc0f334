#pragma once

#include "ai/nn/layers/he/HeLayer.h"

namespace orvane {

/// FlattenLayer implements the Flatten node: when the node performs the flatten (FlattenNode::
/// performFlatten, decided by the network builder) it merges the feature dimensions of the
/// original tensor into one by remapping the tiles (TTRemapOps::getFlatten); otherwise the
/// packing already lets the next layer consume the tensor and the input passes through. No
/// weights; the saved form is HeLayer's.
class FlattenLayer : public HeLayer
{
public:
  FlattenLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  FlattenLayer(const FlattenLayer& other) = default;
  ~FlattenLayer() override = default;

  /// HeLayer::save.
  std::streamoff save(std::ostream& stream) const override;
  /// HeLayer::load.
  std::streamoff load(std::istream& stream) override;

  /// The base check only when the node performs the flatten.
  /// @throws std::bad_cast for a node that is not a FlattenNode; the base check's errors.
  void validateInputLayouts(const TcNode& node) const override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation (for a layer fed by the network input, the expected input shape
  /// is the one the input is encoded in), then the weights.
  /// @throws initCommonInfo's errors.
  void init(const TcNode& node) override;

  /// Flattens the input (original dimensions from 1 on merged into dimension 1), or copies it
  /// when the node does not perform the flatten.
  /// @throws the validateInitWeights and validateInputs errors; std::bad_cast for a node that is
  ///         not a FlattenNode; TTRemapOps::getFlatten's errors.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// Returns the input layout when the node does not perform the flatten; otherwise the mapping
  /// of the input's packed dimensions in which the batch's packed dimension holds original
  /// dimension 0, the first feature dimension's holds the flattened features (1), and the other
  /// packed dimensions hold nothing.
  /// @throws as validateInit; std::bad_cast for a node that is not a FlattenNode; assert_error
  ///         "res.getOrigOrder() == layerSpec.outputShape.getOrder()".
  TensorDimensionMapping calculateOutputLayout(const TcNode& layerSpec) const override;
};

} // namespace orvane
