/*
 * Multiplies the input by one stored weight matrix, on the side chosen by weightIsLeft, with
 * broadcasting over the leading dimensions. That flag is saved after the base node's body and
 * steers the shape derivation, the forward pass and both gradients, so these must agree on the
 * operand order. The weight's shape has to be declared before initialization, and its values
 * before a plain pass. Backward records the weight's gradient in the node and returns only the
 * input's gradient.
 */
#include "ai/tc/nodes/MatMulUnaryNode.h"

#include "ai/tc/BinaryBroadcastingUtils.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <stdexcept>

namespace orvane {

// Declares a single weight, which is why the methods below use index 0 for its shape, values and
// gradient.
MatMulUnaryNode::MatMulUnaryNode() : TcNode({"weights"}) {}

std::streamoff MatMulUnaryNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeBool(stream, weightIsLeft);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff MatMulUnaryNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  weightIsLeft = BinIoUtils::readBool(stream);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> MatMulUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MatMulUnaryNode>(*this);
}

// Counts from the declared shape, so the weight values need not be loaded: a [4,5] weight gives
// 20.
int MatMulUnaryNode::getNumParameters() const { return checkedParameterCount(productOf(plainWeightShapes.at(0))); }

void MatMulUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const std::vector<int>& otherShape = plainWeightShapes.at(0);
  // Applies with a fixed batch size as well, so a 1-D weight is rejected before any of the batch
  // rules are looked at.
  always_assert(otherShape.size() > 1);
  const NnDataShape& in = inputShapes.at(0);
  const bool batchFree = !in.getModelSpecifiedFixedBatchSize();
  if (batchFree) {
    const std::string opening = "NN cannot matrix-multiplay a tensor of shape " + in.toString(VERBOSITY_REGULAR) +
                                " and a weight of shape " + vectorToString(otherShape) +
                                " with broadcasting. The batch dimension must not be manipulated. ";
    const int inOrder = in.getOrder();
    const int weightOrder = static_cast<int>(otherShape.size());
    if (inOrder < 2 || weightOrder < 2)
      throw std::runtime_error(opening + "Since dimensions are added at the beginning of a shape with too few "
                                         "dimensions, both tensors must be at least 2D to avoid involving the batch "
                                         "dimension in the matrix multiplication");
    // An input [batch,5] against a weight [3,5,6] would be padded to [1,batch,5], which puts the
    // batch at location 1.
    if (inOrder < weightOrder)
      throw std::runtime_error(opening + "Since dimensions are added at the beginning of a shape with too few "
                                         "dimensions, and since the batch dimension must stay at location 0, the "
                                         "order of the weight's shape cannot be bigger than that of the input");
    // A left weight is multiplied along the input's second-to-last dimension. For a 2-D input
    // [batch,5] that is the batch itself, whereas a right weight only touches the 5.
    if (weightIsLeft && inOrder < 3)
      throw std::runtime_error(opening + "When the weight tensor is the left tensor of the multiplication, the input "
                                         "must be at least 3D to avoid involving the batch dimension of the input in "
                                         "the matrix multiplication");
  }
  const std::vector<int> inSizes = in.getDimSizesWithNonDegenerateBatchSize();
  // The operand order must match the forward pass. An input [2,7,4] with a right weight [4,5]
  // gives [2,7,5]; with a left weight [3,7] it gives [2,3,4]. With an open batch the leading 2 is
  // then reset to 0.
  std::vector<int> outSizes = weightIsLeft
                                  ? DoubleTensorOperators::calcMatBroadcastingOutputShape(otherShape, inSizes, true)
                                  : DoubleTensorOperators::calcMatBroadcastingOutputShape(inSizes, otherShape, true);
  if (batchFree)
    outSizes.at(0) = 0;
  outputShape = in.copyWithNewDimSizes(outSizes);
}

DoubleTensor MatMulUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("MatMulUnaryNode::tcComputeForwardPlain");
  const DoubleTensor& weight = plainWeights.at(0);
  DoubleTensor res;
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(weight, inputs.at(0), res);
  else
    DoubleTensorOperators::broadcastingMatMul(inputs.at(0), weight, res);
  return res;
}

std::vector<DoubleTensor> MatMulUnaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                                  const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("MatMulUnaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res(inputs.size());
  const DoubleTensor& x = inputs.at(0);
  const DoubleTensor& w = plainWeights.at(0);
  DoubleTensor weightGradient;
  // The transposed input stands on the side the input had in the product. For an input [7,4] and a
  // right weight [4,5], the gradient is [7,5], and [4,7] times [7,5] gives the weight's own [4,5].
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(outputGradient, getTransposedLastTwoDims(x), weightGradient);
  else
    DoubleTensorOperators::broadcastingMatMul(getTransposedLastTwoDims(x), outputGradient, weightGradient);
  // One weight serves all samples, so their contributions are summed: [8,4,5] becomes [4,5]. The
  // target shape comes from the gradient tensor, which must therefore exist before this call.
  weightGradient = getReducedToShape(weightGradient, plainGradients.at(0).getShape());
  printGradientUpdate(weightGradient);
  // The method is const and yet has this effect on the node: the weight's gradient is recorded
  // here and is not part of the returned vector.
  updatePlainGradient(0, weightGradient);
  DoubleTensor inputGradient;
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingMatMul(getTransposedLastTwoDims(w), outputGradient, inputGradient);
  else
    DoubleTensorOperators::broadcastingMatMul(outputGradient, getTransposedLastTwoDims(w), inputGradient);
  // Undoes broadcasting on the input's side, for example where a size-1 leading dimension was
  // stretched to match the weight.
  res.at(0) = getReducedToShape(inputGradient, x.getShape());
  return res;
}

int MatMulUnaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 1);
  return BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
      inputShapes[0].getDimSizesWithNonDegenerateBatchSize(), plainWeightShapes.at(0));
}

} // namespace orvane
