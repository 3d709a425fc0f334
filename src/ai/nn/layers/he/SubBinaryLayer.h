#pragma once

#include "ai/nn/layers/he/BinaryOpLayer.h"

#include <vector>

namespace orvane {

/// SubBinaryLayer implements the Sub_Binary node: input 0 minus input 1, element-wise with numpy
/// broadcasting, on the plan of BinaryOpLayer (the plan of MulBinaryLayer). The base multiplies
/// the other operand by the node's factor when the input scales differ; the difference negates
/// when the other operand is input 1, so that the result is always input 0 - input 1. Gradients:
/// G summed back to each input's shape, multiplied by a0 / b and -a1 / b.
class SubBinaryLayer : public BinaryOpLayer
{
public:
  SubBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SubBinaryLayer(const SubBinaryLayer& other) = default;
  ~SubBinaryLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// BinaryOpLayer::elementWiseInfo.
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;

  /// other becomes other - stable, negated when indexOfOther is 1.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const override;

  /// Fills one gradient per input (see the class comment).
  /// @throws the validateInitWeights and validateInputs errors; assert_error "inputs.size() ==
  ///         2", "!shouldReorderDimsAndModifyTileLayoutOfOther()" when forward reorders the other
  ///         operand; the tile operations' errors.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace orvane
