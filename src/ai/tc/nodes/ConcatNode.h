#pragma once

#include "ai/tc/nodes/BinaryOpNode.h"

namespace orvane {

/// ConcatNode appends its second input to its first along axis (normalised by validation; the
/// batch axis only with a fixed batch size).
class ConcatNode : public BinaryOpNode
{
public:
  int axis = 0;

  ConcatNode() = default;
  ~ConcatNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return CONCAT_NODE; }
  std::string getTypeAsString() const override { return "Concat"; }

  /// Normalises axis and derives the joined shape.
  /// @throws TcNode::validateAxis's errors; std::runtime_error "The two inputs of Concat layer
  ///         must be of the same shape along the non-concatenated axis, received inputs ..."
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Returns the output gradient cut along axis into the inputs' parts.
  /// @throws assert_error "res.at(i).getShape() == inputs.at(i).getShape()".
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
