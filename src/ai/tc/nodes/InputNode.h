#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// InputNode is the entry of every tensor circuit: it carries the network input's shape (its
/// single input shape, set by the reader) and computes nothing.
class InputNode : public TcNode
{
public:
  InputNode() = default;
  ~InputNode() override = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return INPUT_NODE; }
  std::string getTypeAsString() const override { return "Input"; }

  /// The output shape becomes the input shape.
  /// @throws std::out_of_range without an input shape; assert_error
  ///         "inputShapes.at(0).getOrder() > 1".
  void stepValidateAndInitPlainInfo() override;

  /// @throws std::runtime_error "InputNode::tcComputeForwardPlain should not be called".
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// @throws std::runtime_error "InputNode::stepRunHe not implemented".
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;

  /// Sets the single input scale factor to the output scale factor.
  void initScaleHandlingMembers() override;

  int getExpectedNumInputs() const override { return 0; }
  int getMinApplicableTileOrder() const override { return -1; }
};

} // namespace orvane
