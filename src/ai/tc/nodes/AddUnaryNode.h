#pragma once

#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

namespace orvane {

/// AddUnaryNode adds the plain weight to its input with broadcasting.
class AddUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  AddUnaryNode() = default;
  ~AddUnaryNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return ADD_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Adds the output gradient, summed to the weight's shape, to the weight gradient and returns
  /// it summed to the input's shape. @throws assert_error "inputs.size() == 1".
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
