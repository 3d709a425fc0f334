#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// MatMulUnaryNode is a broadcasting matrix product of its input with the weight "weights" (shape
/// set by the reader): weight x input when weightIsLeft, else input x weight. Without a fixed
/// batch size the batch dimension must stay out of the product. Its output scale does not follow
/// its input scale.
class MatMulUnaryNode : public TcNode
{
public:
  bool weightIsLeft = true;

  MatMulUnaryNode();
  ~MatMulUnaryNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MATMUL_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Matrix_Multiplication_Unary"; }

  /// Returns the element count of the declared weight shape. @throws std::overflow_error beyond int.
  int getNumParameters() const override;

  /// Checks the weight against the input and derives the output shape.
  /// @throws assert_error "otherShape.size() > 1"; std::runtime_error "NN cannot matrix-multiplay
  ///         a tensor of shape ..." naming the broken batch rule; the broadcasting errors.
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;

  bool isOutputScaleIndependentOfInputScale() const override { return true; }

  /// Returns the least tile order of the product of the input (batch size 2 when not fixed) and
  /// the weight. @throws assert_error "inputShapes.size() == 1".
  int getMinApplicableTileOrder() const override;
};

} // namespace orvane
