#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// SqueezeNode removes dimensions of size 1 (axes; none listed: every one); validation stores the
/// normalised axes. Without a fixed batch size the batch dimension stays.
class SqueezeNode : public TcNode
{
public:
  std::vector<int> axes;

  SqueezeNode() = default;
  ~SqueezeNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SQUEEZE_NODE; }
  std::string getTypeAsString() const override { return "Squeeze"; }

  /// Normalises axes and derives the output shape.
  /// @throws std::runtime_error "Illegal axis 0 for squeeze, cannot squeeze the batch dimension",
  ///         the axis errors of the squeeze operator, or the shape's "NN data shape must be at
  ///         least 2D".
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
