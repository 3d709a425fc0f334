/*
 * Averages plain tensors along one axis, spreads gradients back over it, and ties the input and
 * output scales by the axis size n. Both scale setters read n from the input shape, so validation
 * must have set the shape and axis first.
 */
#include "ai/tc/nodes/ReduceMeanNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

namespace orvane {

std::shared_ptr<TcNode> ReduceMeanNode::cloneWithoutWeights() const { return std::make_shared<ReduceMeanNode>(*this); }

DoubleTensor ReduceMeanNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("ReduceMeanNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceMean(res, axis, keepDims);
  return res;
}

std::vector<DoubleTensor> ReduceMeanNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                                 const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("ReduceMeanNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res(inputs.size(), outputGradient);
  const int n = inputs.at(0).getDimSize(axis);
  DoubleTensor& first = res.at(0);
  first.multiplyScalar(1.0 / n);
  // Without keepDims the gradient lacks the reduced axis, so it is put back with size 1 before
  // being widened. A gradient of 6 over n = 3 ends as 2, 2, 2.
  if (!keepDims)
    first.addDim(axis, 1);
  first.resizeDim(axis, n);
  first.duplicateOverDim(axis);
  always_assert(res.at(0).getShape() == inputs.at(0).getShape());
  return res;
}

// With n = 4 and input scale 10, the encrypted sum is 10 x sum = 40 x mean, hence output scale 40.
void ReduceMeanNode::setInputScaleFactor(double scale, int index)
{
  always_assert(index == 0);
  const int n = reducedSize();
  inputScaleFactors.at(0) = scale;
  outputMetadata.scaleFactor = n * scale;
}

void ReduceMeanNode::setOutputScaleFactor(double scale)
{
  const int n = reducedSize();
  // Bound before the output scale is written, so a missing input scale throws with nothing
  // changed.
  double& in = inputScaleFactors.at(0);
  outputMetadata.scaleFactor = scale;
  in = scale / n;
}

} // namespace orvane
