/*
 * Adds plain weight 0 to the single input with broadcasting and passes gradients back through the
 * shared unary helper. Forward therefore needs that weight to be set beforehand.
 */
#include "ai/tc/nodes/AddUnaryNode.h"

#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

namespace orvane {

std::shared_ptr<TcNode> AddUnaryNode::cloneWithoutWeights() const { return std::make_shared<AddUnaryNode>(*this); }

DoubleTensor AddUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("AddUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), plainWeights.at(0), res);
  return res;
}

std::vector<DoubleTensor> AddUnaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                               const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("AddUnaryNode::tcComputeBackwardPlain");
  // The output gradient is passed twice because a sum has derivative 1 for both the weight and the
  // input; the helper reduces each to its own shape.
  return finishBackward(outputGradient, outputGradient, inputs);
}

} // namespace orvane
