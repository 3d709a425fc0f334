#pragma once

#include "ai/tc/nodes/BinaryOpNode.h"

namespace orvane {

/// ElementwiseBroadcastingBinaryNode is the base of the element-wise two-input nodes (add,
/// subtract, multiply) with numpy broadcasting; without a fixed batch size both inputs must have
/// the same order, so that the batch dimension never broadcasts.
class ElementwiseBroadcastingBinaryNode : public BinaryOpNode
{
public:
  ~ElementwiseBroadcastingBinaryNode() override = default;

  /// Derives the broadcast output shape.
  /// @throws assert_error "inputShapes.size() == 2"; std::runtime_error "NN cannot perform
  ///         element-wise binary operation with broadcasting on two tensors of shapes ..." for
  ///         orders that differ without a fixed batch size; the broadcasting errors.
  void stepValidateAndInitPlainInfo() override;

protected:
  ElementwiseBroadcastingBinaryNode() = default;
  ElementwiseBroadcastingBinaryNode(const ElementwiseBroadcastingBinaryNode& other) = default;
};

} // namespace orvane
