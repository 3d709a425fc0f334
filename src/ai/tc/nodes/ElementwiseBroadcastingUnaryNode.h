#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// ElementwiseBroadcastingUnaryNode is the base of the nodes that combine their input
/// element-wise with the plain weight "weights" (shape set by the reader) under numpy
/// broadcasting; without a fixed batch size the weight may not broadcast against the batch.
class ElementwiseBroadcastingUnaryNode : public TcNode
{
public:
  /// Whether the weight is the left operand (matters for subtraction only).
  bool weightIsLeft = true;

  ~ElementwiseBroadcastingUnaryNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;

  /// Returns the element count of the declared weight shape. @throws std::overflow_error beyond int.
  int getNumParameters() const override;

  /// Checks the weight against the input and derives the broadcast output shape.
  /// @throws std::out_of_range without a weight; std::runtime_error "NN cannot perform
  ///         element-wise binary operation with broadcasting on a tensor of shape ..." for a
  ///         broken batch rule; the broadcasting errors.
  void stepValidateAndInitPlainInfo() override;

protected:
  ElementwiseBroadcastingUnaryNode() : TcNode({"weights"}) {}
  ElementwiseBroadcastingUnaryNode(const ElementwiseBroadcastingUnaryNode& other) = default;

  /// Sums weightGradient down to the accumulated gradient's shape, prints and adds it; then
  /// returns the input gradient, inputGradient summed down to the input's shape.
  /// @throws assert_error "inputs.size() == 1".
  std::vector<DoubleTensor> finishBackward(const DoubleTensor& weightGradient, const DoubleTensor& inputGradient,
                                           const std::vector<DoubleTensor>& inputs) const;
};

} // namespace orvane
