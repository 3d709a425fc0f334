#pragma once

#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"

namespace orvane {

/// AddBinaryNode adds its two inputs with broadcasting.
class AddBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  AddBinaryNode() = default;
  ~AddBinaryNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return ADD_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Returns the output gradient summed down to each input's shape.
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
