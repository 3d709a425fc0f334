#pragma once

#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

namespace orvane {

/// MulUnaryNode multiplies its input element-wise by the plain weight with broadcasting. Its
/// output scale does not follow its input scale.
class MulUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  MulUnaryNode() = default;
  ~MulUnaryNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MUL_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Mul_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Adds input x gradient, summed to the weight's shape, to the weight gradient and returns
  /// weight x gradient summed to the input's shape. @throws assert_error "inputs.size() == 1".
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;

  bool isOutputScaleIndependentOfInputScale() const override { return true; }
};

} // namespace orvane
