/*
 * Multiplies two inputs element by element with broadcasting. The backward pass multiplies the
 * output gradient by the opposite input and sums the result down to the shape of the input it
 * belongs to.
 */
#include "ai/tc/nodes/MulBinaryNode.h"

#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

namespace orvane {

std::shared_ptr<TcNode> MulBinaryNode::cloneWithoutWeights() const { return std::make_shared<MulBinaryNode>(*this); }

DoubleTensor MulBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("MulBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> MulBinaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                                const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("MulBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    DoubleTensor product;
    // The index 1 - i picks the opposite input: 1 for i = 0, and 0 for i = 1. With a single input,
    // at(1) throws std::out_of_range.
    DoubleTensorOperators::broadcastingMul(inputs.at(1 - i), outputGradient, product);
    res.push_back(getReducedToShape(product, inputs[i].getShape()));
  }
  return res;
}

} // namespace orvane
