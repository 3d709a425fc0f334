/*
 * Adds two tensors with broadcasting and computes the matching gradients. The derivative of a sum
 * is 1 for either input, so backward needs the inputs for their shapes alone.
 */
#include "ai/tc/nodes/AddBinaryNode.h"

#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

namespace orvane {

std::shared_ptr<TcNode> AddBinaryNode::cloneWithoutWeights() const { return std::make_shared<AddBinaryNode>(*this); }

DoubleTensor AddBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("AddBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> AddBinaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                                const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("AddBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res;
  // An input that was broadcast contributed to several outputs, so its gradient is their sum: for
  // a 2x3 gradient of ones, a 1x3 input gets 2 in each place.
  for (const DoubleTensor& in : inputs)
    res.push_back(getReducedToShape(outputGradient, in.getShape()));
  return res;
}

} // namespace orvane
