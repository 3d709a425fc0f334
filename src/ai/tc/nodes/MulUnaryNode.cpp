/*
 * Multiplies the input element by element by one stored weight, with broadcasting. Backward forms
 * both gradients at the broadcast shape and leaves reducing and recording them to the shared
 * base-class step.
 */
#include "ai/tc/nodes/MulUnaryNode.h"

#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

namespace orvane {

std::shared_ptr<TcNode> MulUnaryNode::cloneWithoutWeights() const { return std::make_shared<MulUnaryNode>(*this); }

DoubleTensor MulUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("MulUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), plainWeights.at(0), res);
  return res;
}

std::vector<DoubleTensor> MulUnaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                               const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("MulUnaryNode::tcComputeBackwardPlain");
  DoubleTensor inputGradient;
  DoubleTensorOperators::broadcastingMul(plainWeights.at(0), outputGradient, inputGradient);
  DoubleTensor weightGradient;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), outputGradient, weightGradient);
  // The weight's gradient goes first and the input's second; both have the same type, so swapping
  // them would still compile.
  return finishBackward(weightGradient, inputGradient, inputs);
}

} // namespace orvane
