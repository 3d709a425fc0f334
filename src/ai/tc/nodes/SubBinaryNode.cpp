/*
 * Computes a broadcast difference and its gradients. For a - b the derivative is 1 for a and -1
 * for b, so the backward pass needs the inputs only for their shapes.
 */
#include "ai/tc/nodes/SubBinaryNode.h"

#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

namespace orvane {

std::shared_ptr<TcNode> SubBinaryNode::cloneWithoutWeights() const { return std::make_shared<SubBinaryNode>(*this); }

DoubleTensor SubBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("SubBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingSub(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> SubBinaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                                const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("SubBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res;
  // An input of shape [1, 3] broadcast to [2, 3] fed both rows, so its gradient is the sum of the
  // two.
  for (const DoubleTensor& in : inputs)
    res.push_back(getReducedToShape(outputGradient, in.getShape()));
  res.at(1).multiplyScalar(-1);
  return res;
}

} // namespace orvane
