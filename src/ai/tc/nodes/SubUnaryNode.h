#pragma once

#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

namespace orvane {

/// SubUnaryNode subtracts with broadcasting: weight - input when weightIsLeft, else input -
/// weight. It takes no part in plain training.
class SubUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  SubUnaryNode() = default;
  ~SubUnaryNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SUB_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Sub_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
