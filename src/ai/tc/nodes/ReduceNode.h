#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// ReduceNode is the base of the nodes that sum or average their input along one axis, keeping
/// the reduced dimension with size 1 (keepDims) or dropping it. Validation stores the normalised
/// axis.
class ReduceNode : public TcNode
{
public:
  int axis = 0;
  bool keepDims = false;

  ~ReduceNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;

  /// Normalises the axis and derives the output shape.
  /// @throws TcNode::validateAxis's errors; std::runtime_error "Cannot reduce a tensor of shape
  ///         <shape> and not keep the reduced dim, tensor must be at least 2D".
  void stepValidateAndInitPlainInfo() override;

protected:
  ReduceNode() = default;
  ReduceNode(const ReduceNode& other) = default;
};

} // namespace orvane
