/*
 * Sums plain tensors along the validated axis. No scale setter is overridden, because adding
 * values that share a scale leaves that scale unchanged.
 */
#include "ai/tc/nodes/ReduceSumNode.h"

#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

namespace orvane {

std::shared_ptr<TcNode> ReduceSumNode::cloneWithoutWeights() const { return std::make_shared<ReduceSumNode>(*this); }

DoubleTensor ReduceSumNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("ReduceSumNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceSum(res, axis, keepDims);
  return res;
}

} // namespace orvane
