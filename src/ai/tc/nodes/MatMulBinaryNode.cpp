/*
 * Multiplies two tensors as matrices over their last two dimensions, broadcasting the leading
 * ones. Initialization makes sure an open batch dimension stays at location 0 and outside the
 * product, then derives the output shape. The backward pass multiplies the output gradient by the
 * transpose of the other input; it relies on no state from the forward pass, so the caller must
 * hand it the inputs again.
 */
#include "ai/tc/nodes/MatMulBinaryNode.h"

#include "ai/tc/BinaryBroadcastingUtils.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <stdexcept>

namespace orvane {

std::shared_ptr<TcNode> MatMulBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MatMulBinaryNode>(*this);
}

void MatMulBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& s0 = inputShapes.at(0);
  const NnDataShape& s1 = inputShapes.at(1);
  const bool batchFree = !s0.getModelSpecifiedFixedBatchSize();
  const std::string opening = "NN cannot matrix-multiplay two tensors of shapes " + s0.toString(VERBOSITY_REGULAR) +
                              " and " + s1.toString(VERBOSITY_REGULAR) +
                              " with broadcasting. The batch dimension must not be manipulated. ";
  // With [batch,4,5] and [batch,5], padding at the front would turn the second shape into
  // [1,batch,5] and move its batch size into the matrix dimensions.
  if (batchFree && s0.getOrder() != s1.getOrder())
    throw std::runtime_error(opening + "Since dimensions are added at the beginning of a shape with too few "
                                       "dimensions, and since the batch dimension must stay at location 0, the order "
                                       "of input shapes must be the same");
  if (batchFree && s0.getOrder() < 3)
    throw std::runtime_error(opening + "Therefore, both tensors must be at least 3D to avoid involving the batch "
                                       "dimension in the matrix multiplication that's performed on the last two "
                                       "dimensions of each tensor");
  // An open batch size takes part as a real number here, then goes back to 0. With 2 in its place,
  // [2,3,4] times [2,4,5] gives [2,3,5], stored as [0,3,5].
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      s0.getDimSizesWithNonDegenerateBatchSize(), s1.getDimSizesWithNonDegenerateBatchSize(), true);
  if (batchFree)
    sizes.at(0) = 0;
  outputShape = s0.copyWithNewDimSizes(sizes);
}

DoubleTensor MatMulBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("MatMulBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> MatMulBinaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                                   const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("MatMulBinaryNode::tcComputeBackwardPlain");
  always_assert(inputs.size() == 2);
  DoubleTensor g0;
  DoubleTensor g1;
  // The side of the factor matters. For inputs [2,3] and [3,4] the output gradient is [2,4]: times
  // the transposed second input it gives [2,3], and the transposed first input times it gives
  // [3,4].
  DoubleTensorOperators::broadcastingMatMul(outputGradient, getTransposedLastTwoDims(inputs[1]), g0);
  DoubleTensorOperators::broadcastingMatMul(getTransposedLastTwoDims(inputs[0]), outputGradient, g1);
  // An input that was broadcast contributed to several output slices, so its gradient is their
  // sum: [8,3,4] comes down to [1,3,4] for an input of that shape.
  return {getReducedToShape(g0, inputs[0].getShape()), getReducedToShape(g1, inputs[1].getShape())};
}

int MatMulBinaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 2);
  return BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
      inputShapes[0].getDimSizesWithNonDegenerateBatchSize(), inputShapes[1].getDimSizesWithNonDegenerateBatchSize());
}

} // namespace orvane
