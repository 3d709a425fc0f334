/*
 * Derives the output shape of element-wise two-input nodes by broadcasting, while keeping an open
 * batch size out of the calculation.
 */
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"

#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <stdexcept>

namespace orvane {

void ElementwiseBroadcastingBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.size() == 2);
  const NnDataShape& s0 = inputShapes[0];
  const NnDataShape& s1 = inputShapes[1];
  const bool batchFree = !s0.getModelSpecifiedFixedBatchSize();
  if (batchFree && s0.getOrder() != s1.getOrder())
    throw std::runtime_error("NN cannot perform element-wise binary operation with broadcasting on two tensors of "
                             "shapes " +
                             s0.toString(VERBOSITY_REGULAR) + " and " + s1.toString(VERBOSITY_REGULAR) +
                             ", the batch dimension must not be manipulated. Since dimensions are added at the "
                             "beginning of a shape with too few dimensions, and since the batch dimension must stay "
                             "at location 0, the order of input shapes must be the same");
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      s0.getDimSizesWithNonDegenerateBatchSize(), s1.getDimSizesWithNonDegenerateBatchSize(), false);
  if (batchFree)
    sizes.at(0) = 0;
  outputShape = s0.copyWithNewDimSizes(sizes);
}

} // namespace orvane
