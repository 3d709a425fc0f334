#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// ReshapeNode gives its input the shape newShape (batch dimension included), keeping the
/// row-major element order.
class ReshapeNode : public TcNode
{
public:
  NnDataShape newShape;

  ReshapeNode() = default;
  ~ReshapeNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return RESHAPE_NODE; }
  std::string getTypeAsString() const override { return "Reshape"; }

  /// The output shape becomes newShape.
  /// @throws std::runtime_error "NN reshape: existing shape <s> and new shape <t> have different
  ///         number of elements"; assert_error when the channels-last flags differ.
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
