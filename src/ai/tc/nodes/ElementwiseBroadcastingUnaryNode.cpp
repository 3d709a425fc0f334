/*
 * Handles the shapes, parameter count and gradients of nodes that combine one input with one
 * broadcast weight. Validation checks the declared weight shape against the input and derives the
 * output shape. After a derived node has computed raw gradients in the broadcast shape,
 * finishBackward reduces them to the operands' own shapes, accumulates the weight part and returns
 * the input part.
 */
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <stdexcept>

namespace orvane {

std::streamoff ElementwiseBroadcastingUnaryNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeBool(stream, weightIsLeft);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ElementwiseBroadcastingUnaryNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  weightIsLeft = BinIoUtils::readBool(stream);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

int ElementwiseBroadcastingUnaryNode::getNumParameters() const
{
  // Counts from the declared shape, so the weight values need not be loaded.
  return checkedParameterCount(productOf(plainWeightShapes.at(0)));
}

void ElementwiseBroadcastingUnaryNode::stepValidateAndInitPlainInfo()
{
  const std::vector<int>& w = plainWeightShapes.at(0);
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  const bool batchFree = !in.getModelSpecifiedFixedBatchSize();
  const std::string opening =
      "NN cannot perform element-wise binary operation with broadcasting on a tensor of shape " +
      in.toString(VERBOSITY_REGULAR) + " and a weight of shape " + vectorToString(w) +
      ", the batch dimension must not be manipulated. ";
  // Missing dimensions are added in front, so a longer weight would push the batch away from
  // location 0: input [0, 8] with weight [2, 1, 8] is refused.
  if (batchFree && in.getOrder() < static_cast<int>(w.size()))
    throw std::runtime_error(opening + "Since dimensions are added at the beginning of a shape with too few "
                                       "dimensions, and since the batch dimension must stay at location 0, the order "
                                       "of the weight's shape cannot be bigger than that of the input");
  // At equal order the weight's dimension 0 lines up with the batch. For input [0, 8], weights [1,
  // 8] and [8] pass, but [4, 8] is refused because it would tie the batch to 4.
  if (batchFree && in.getOrder() == static_cast<int>(w.size()) && w.at(0) != 1)
    throw std::runtime_error(opening + "The given input and weight have shapes of the same order, but dimension 0 of "
                                       "the weight (the batch dimension) must be of size 1 in order to be duplicated "
                                       "against the batch dimension of the input");
  std::vector<int> sizes =
      DoubleTensorOperators::calcMatBroadcastingOutputShape(in.getDimSizesWithNonDegenerateBatchSize(), w, false);
  // An open batch is stored as 0 again, replacing the size used only for the broadcast
  // calculation.
  if (batchFree)
    sizes.at(0) = 0;
  outputShape = in.copyWithNewDimSizes(sizes);
}

std::vector<DoubleTensor>
ElementwiseBroadcastingUnaryNode::finishBackward(const DoubleTensor& weightGradient, const DoubleTensor& inputGradient,
                                                 const std::vector<DoubleTensor>& inputs) const
{
  // A weight that was broadcast contributes to several output elements, so its gradient is the sum
  // over them: for weight [1, 8] and a batch of 16, a [16, 8] gradient is summed to [1, 8].
  const DoubleTensor reducedWeightGradient = getReducedToShape(weightGradient, plainGradients.at(0).getShape());
  printGradientUpdate(reducedWeightGradient);
  updatePlainGradient(0, reducedWeightGradient);
  always_assert(inputs.size() == 1);
  // The input may have been broadcast against the weight too, so its gradient needs the same
  // reduction before it goes back to the preceding node.
  return {getReducedToShape(inputGradient, inputs[0].getShape())};
}

} // namespace orvane
