/*
 * Gives a tensor a new shape with the same number of elements, after validation has compared the
 * declared input shape with newShape. The plain computation works on a copy and adapts the batch
 * dimension to the input it receives.
 */
#include "ai/tc/nodes/ReshapeNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/OrvaneTimer.h"

#include <stdexcept>

namespace orvane {

std::streamoff ReshapeNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  newShape.save(stream);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ReshapeNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  newShape.load(stream);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> ReshapeNode::cloneWithoutWeights() const { return std::make_shared<ReshapeNode>(*this); }

void ReshapeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  if (in.getNumElements() != newShape.getNumElements())
    throw std::runtime_error("NN reshape: existing shape " + in.toString(VERBOSITY_REGULAR) + " and new shape " +
                             newShape.toString(VERBOSITY_REGULAR) + " have different number of elements");
  // Both shapes must agree on where the channels sit, since newShape, flag included, becomes the
  // output shape.
  always_assert(inputShapes.at(0).getChannelsLast() == newShape.getChannelsLast());
  outputShape = newShape;
}

DoubleTensor ReshapeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("ReshapeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  // Unless the model fixes the batch size, the first dimension comes from the actual input. With
  // newShape {1, 12}, an input of {5, 3, 4} is reshaped to {5, 12}.
  const std::vector<int> target = newShape.getModelSpecifiedFixedBatchSize()
                                      ? newShape.getDimSizes()
                                      : newShape.getDimSizesWithBatchSize(res.getDimSize(0));
  res.reshape(target, false, false);
  return res;
}

} // namespace orvane
