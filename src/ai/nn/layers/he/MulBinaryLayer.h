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

  /// elementWiseInfo.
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

  /// Returns the element-wise plan of a two-input node: the other input (the node's
  /// getIndexOfOther) laid onto the stable one's mapping, its permutation in its own packed
  /// dimensions; for a general stable mapping, which must equal the other's, the plan of two
  /// equal general layouts. Also the plan of SubBinaryLayer.
  /// @throws std::bad_cast for a node that is not a BinaryOpNode; std::out_of_range for a missing
  ///         layout or input shape; assert_error "inputLayouts.at(1 - indexOfOther) ==
  ///         inputLayouts.at(indexOfOther)"; the planner's errors.
  static BinaryOpInfo elementWiseInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts);
};

} // namespace orvane
