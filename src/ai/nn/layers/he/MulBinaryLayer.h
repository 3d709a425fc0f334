#pragma once

#include "ai/nn/layers/he/BinaryOpLayer.h"

#include <vector>

namespace orvane {

/// MulBinaryLayer implements the Mul_Binary node: input 0 times input 1, element-wise with numpy
/// broadcasting, on the plan of BinaryOpLayer. It consumes one multiplication of depth; the other
/// operand is never multiplied by the node's factor (the product's scale is the product of the
/// input scales). Gradients: gradient j = G x input (1 - j), summed back to input j's shape and
/// multiplied by a_j / (b x a_(1-j)) (a the input scales, b the output scale); an input (1 - j)
/// held once along a broadcast dimension is first cleared and duplicated there, as in forward.
class MulBinaryLayer : public BinaryOpLayer
{
public:
  MulBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  MulBinaryLayer(const MulBinaryLayer& other) = default;
  ~MulBinaryLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// BinaryOpLayer::elementWiseInfo.
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;

  /// other becomes other x stable.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const override;

  /// Returns 1.
  int getConsumedDepth() const override;

  /// Fills one gradient per input (see the class comment).
  /// @throws the validateInitWeights and validateInputs errors; assert_error "inputs.size() ==
  ///         2", "!shouldReorderDimsAndModifyTileLayoutOfOther()" when forward reorders the other
  ///         operand; the tile operations' errors.
  void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace orvane
