/*
 * Passes the network input's shape on as the output shape and ties the single input scale factor
 * to the output scale factor. Both compute paths throw, since an input node has nothing to
 * calculate.
 */
#include "ai/tc/nodes/InputNode.h"

#include "hebase/utils/AssertError.h"

#include <stdexcept>

namespace orvane {

std::shared_ptr<TcNode> InputNode::cloneWithoutWeights() const { return std::make_shared<InputNode>(*this); }

void InputNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.at(0).getOrder() > 1);
  outputShape = inputShapes.at(0);
}

DoubleTensor InputNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& /*inputs*/) const
{
  throw std::runtime_error("InputNode::tcComputeForwardPlain should not be called");
}

void InputNode::stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& /*inputs*/,
                          CTileTensor& /*output*/) const
{
  throw std::runtime_error("InputNode::stepRunHe not implemented");
}

void InputNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  // Must follow the base initialization, so that this one-element list replaces whatever input
  // factors that step left.
  inputScaleFactors = {getOutputScaleFactor()};
}

} // namespace orvane
