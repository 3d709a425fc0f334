#pragma once

#include "ai/nn/layers/he/HeLayer.h"

namespace orvane {

class ReshapeNode;

/// ReshapeLayer implements the Reshape node: the tiles are remapped into the new shape
/// (TTRemapOps::getReshape), the batch size taken from the input tensor when the model does not
/// fix it. In the transformer mode with split dimensions (InternalFlags::transformerUseSplitDims)
/// the only reshapes are those that move no data: the input passes through, and the output layout
/// swaps between the split and the head layout of an order-3 tensor. No weights; the saved form
/// is HeLayer's.
class ReshapeLayer : public HeLayer
{
public:
  /// @throws std::bad_cast when node layerIndex is not a ReshapeNode.
  ReshapeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ReshapeLayer(const ReshapeLayer& other) = default;
  ~ReshapeLayer() override = default;

  /// HeLayer::save.
  std::streamoff save(std::ostream& stream) const override;
  /// HeLayer::load.
  std::streamoff load(std::istream& stream) override;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// The common initialisation, then the weights.
  /// @throws initCommonInfo's errors.
  void init(const TcNode& node) override;

  /// Reshapes the input (a copy in the split-dimensions mode); when verbose prints the target.
  /// @throws the validateInitWeights and validateInputs errors; TTRemapOps::getReshape's.
  void forward(const CTensors& inputs, CTileTensor& output) const override;

  /// In the split-dimensions mode: the input mapping for an unchanged shape, else the head layout
  /// from the split layout or back. Otherwise the input mapping with the leading dimensions kept
  /// in place and new dimensions on the first free packed dimensions.
  /// @throws as validateInit; std::bad_cast for a node that is not a ReshapeNode; assert_error
  ///         "spec.newShape.getOrder() == 3", "spec.inputShapes.at(0).getOrder() == 3",
  ///         "inputLayouts.at(0) == ex", "inputLayouts.at(0) == TensorDimensionMapping({2, 0, 1})";
  ///         std::runtime_error "Internal: NeuralNetUtils: no unmapped dimensions left" when no
  ///         packed dimension is free for a new dimension.
  TensorDimensionMapping calculateOutputLayout(const TcNode& layerSpec) const override;

private:
  const ReshapeNode* reshapeNode;

  // isSplitDimsMode returns whether the layer runs in the transformer mode with split dimensions.
  bool isSplitDimsMode() const;
};

} // namespace orvane
