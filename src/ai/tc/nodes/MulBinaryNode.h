#pragma once

#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"

namespace orvane {

/// MulBinaryNode multiplies its two inputs element-wise with broadcasting; a multiplicative node
/// (output scale = product of the input scales).
class MulBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  MulBinaryNode() = default;
  ~MulBinaryNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MUL_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Mul_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Returns, for each input i, the other input times the output gradient summed down to input
  /// i's shape.
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;

  bool isMultiplicativeBinaryOp() const override { return true; }
};

} // namespace orvane
