#pragma once

#include "ai/tc/nodes/ReduceNode.h"

namespace orvane {

/// ReduceSumNode sums its input along axis; output scale = input scale.
class ReduceSumNode : public ReduceNode
{
public:
  ReduceSumNode() = default;
  ~ReduceSumNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return REDUCE_SUM_NODE; }
  std::string getTypeAsString() const override { return "Reduce_Sum"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
