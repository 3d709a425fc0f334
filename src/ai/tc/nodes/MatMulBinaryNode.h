#pragma once

#include "ai/tc/nodes/BinaryOpNode.h"

namespace orvane {

/// MatMulBinaryNode is the broadcasting matrix product of its two inputs over their last two
/// dimensions; without a fixed batch size both must have the same order of at least 3. A
/// multiplicative node.
class MatMulBinaryNode : public BinaryOpNode
{
public:
  MatMulBinaryNode() = default;
  ~MatMulBinaryNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MATMUL_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Matrix_Multiplication_Binary"; }

  /// Derives the product's shape.
  /// @throws std::out_of_range with fewer than two input shapes; std::runtime_error "NN cannot
  ///         matrix-multiplay two tensors of shapes ..." for a broken batch rule; the
  ///         broadcasting errors.
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Returns g x input1^T and input0^T x g, each summed down to its input's shape.
  /// @throws assert_error "inputs.size() == 2".
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;

  bool isMultiplicativeBinaryOp() const override { return true; }

  /// @throws assert_error "inputShapes.size() == 2".
  int getMinApplicableTileOrder() const override;
};

} // namespace orvane
