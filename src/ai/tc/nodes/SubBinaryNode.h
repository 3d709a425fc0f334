#pragma once

#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"

namespace orvane {

/// SubBinaryNode subtracts its second input from its first with broadcasting.
class SubBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  SubBinaryNode() = default;
  ~SubBinaryNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SUB_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Sub_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Returns the output gradient summed down to each input's shape, negated for input 1.
  /// @throws std::out_of_range with fewer than two inputs.
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
