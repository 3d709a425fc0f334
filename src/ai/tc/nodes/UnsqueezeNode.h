#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// UnsqueezeNode inserts dimensions of size 1 at the output positions axes; validation stores the
/// normalised, sorted axes. Without a fixed batch size nothing goes before the batch dimension.
class UnsqueezeNode : public TcNode
{
public:
  std::vector<int> axes;

  UnsqueezeNode() = default;
  ~UnsqueezeNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return UNSQUEEZE_NODE; }
  std::string getTypeAsString() const override { return "Unsqueeze"; }

  /// Normalises axes and derives the output shape.
  /// @throws std::runtime_error "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch
  ///         dimension", or the axis errors of the unsqueeze operator.
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
