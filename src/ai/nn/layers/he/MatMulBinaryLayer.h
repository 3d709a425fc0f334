#pragma once

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace orvane {

/// MatMulBinaryLayer implements the Matrix_Multiplication_Binary node: the matrix product of two
/// encrypted inputs, input 0 times input 1. Outside transformer mode the product is the
/// broadcasting MULTIPLY_AND_SUM (element-wise products summed over the contracted packed
/// dimension); in transformer mode it is the matrix-matrix product of square blocks
/// (DIAGONALIZED_MAT_MAT), with input 1 as the other operand. Training runs in transformer mode
/// only. The saved form is BinaryOpLayer's.
class MatMulBinaryLayer : public BinaryOpLayer
{
public:
  MatMulBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  MatMulBinaryLayer(const MatMulBinaryLayer& other) = default;
  ~MatMulBinaryLayer() override = default;

  std::shared_ptr<HeLayer> shallowClone() const override;

  /// Returns the plan of the product: input 1 - k stable, input k (getIndexOfOther) other,
  /// permToApplyOnOther naming the other input's packed dimensions.
  /// @throws std::invalid_argument "Mismatching orders in matMulBinary" in transformer mode for
  ///         layouts of different orders; std::out_of_range for fewer than two layouts; std::bad_cast
  ///         for a node that is not a BinaryOpNode; the planner's errors.
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;

  /// other becomes the product: input 0 times input 1 in transformer mode, else other multiplied
  /// by stable and summed over the plan's summed dimension.
  /// @throws std::runtime_error "not supported yet" in transformer mode when indexOfOther is not
  ///         1; the tile operations' errors.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const override;

  /// Returns 3 in transformer mode (the matrix-matrix product), else 1.
  int getConsumedDepth() const override;

  /// Fills the gradients of both inputs (G X1^T and X0^T G in logical terms), each summed to its
  /// input's shape and rescaled by the scale factors.
  /// @throws the validateInitWeights and validateInputs errors; assert_error "getMode() ==
  ///         ModelMode::TRANSFORMER_MODE", "inputs.size() == 2", "getIndexOfOther() == 1".
  void backward(const CTileTensor& outGradient, const CTensors& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace orvane
