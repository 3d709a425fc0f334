/*
 * Subtracts between one input and the node's first plain weight, in the order set by a flag.
 */
#include "ai/tc/nodes/SubUnaryNode.h"

#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

namespace orvane {

std::shared_ptr<TcNode> SubUnaryNode::cloneWithoutWeights() const { return std::make_shared<SubUnaryNode>(*this); }

DoubleTensor SubUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("SubUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  // Order matters: with weight 5 and input 3 the result is 2 when the weight is left, else -2.
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingSub(plainWeights.at(0), inputs.at(0), res);
  else
    DoubleTensorOperators::broadcastingSub(inputs.at(0), plainWeights.at(0), res);
  return res;
}

} // namespace orvane
