/*
 * Multiplies a two-dimensional input by a weight matrix and optionally adds a bias. Validation
 * sets the weight shapes and the output shape that the parameter count later reads. The backward
 * pass mirrors the forward one: it accumulates weight and bias gradients in the node and returns
 * the input gradient. Encrypted execution is not available here and throws.
 */
#include "ai/tc/nodes/FcNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <stdexcept>

namespace orvane {

FcNode::FcNode() : TcNode({"weights", "bias"}) {}

std::streamoff FcNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeInt32(stream, outputSize);
  BinIoUtils::writeBool(stream, hasBias);
  BinIoUtils::writeBool(stream, performFlatten);
  BinIoUtils::writeBool(stream, interleaved);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff FcNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  // The reads follow the order in save. Collecting them in locals first means a read that throws
  // leaves these four fields unchanged.
  const int size = BinIoUtils::readInt32(stream);
  const bool bias = BinIoUtils::readBool(stream);
  const bool flatten = BinIoUtils::readBool(stream);
  const bool inter = BinIoUtils::readBool(stream);
  outputSize = size;
  hasBias = bias;
  performFlatten = flatten;
  interleaved = inter;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> FcNode::cloneWithoutWeights() const { return std::make_shared<FcNode>(*this); }

// Reads the size from the preceding node's output shape, so that node must be connected and have
// its shape derived before this one is validated.
int FcNode::getInputSize() const { return inputNodes.at(0)->outputShape.getHeight(); }

int FcNode::getNumParameters() const
{
  const int in = inputShapes.at(0).getHeight();
  const int out = outputShape.getHeight();
  int64_t res = productOf({in, out});
  // An input of 4 and an output of 3 give 12 weights plus 3 biases, 15. The guard keeps the bias
  // from overflowing a product already at INT64_MAX.
  if (hasBias && res < INT64_MAX)
    res += out;
  return checkedParameterCount(res);
}

void FcNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // Dropping the bias weight here matches the hasBias checks below and in both passes, which touch
  // index 1 or the name "bias" only when it exists.
  if (!hasBias)
    keepOnlyFirstWeight();
  setPlainWeightShape(0, {getInputSize(), outputSize});
  if (hasBias)
    setPlainWeightShape(1, {outputSize});
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 2)
    throw std::runtime_error("Fully-connected layer must have a 2D input, received the following input: " +
                             in.toString(VERBOSITY_REGULAR));
  // Copying the input shape keeps its batch dimension; only the feature size changes.
  outputShape = in;
  outputShape.setHeight(outputSize);
}

DoubleTensor FcNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("FcNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), getPlainWeightByName("weights"), res);
  if (hasBias)
    DoubleTensorOperators::broadcastingAdd(res, getPlainWeightByName("bias"), res);
  return res;
}

std::vector<DoubleTensor> FcNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                         const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("FcNode::tcComputeBackwardPlain");
  DoubleTensor weightGradient;
  // For a batch of 16, 4 inputs and 3 outputs, [4, 16] times [16, 3] gives [4, 3], the weight's
  // shape, with the batch summed by the product itself.
  DoubleTensorOperators::broadcastingMatMul(getTransposedLastTwoDims(inputs.at(0)), outputGradient, weightGradient);
  updatePlainGradient(0, weightGradient);
  if (hasBias) {
    // The bias is added to every row, so its gradient is the sum over dimension 0, from [16, 3] to
    // [3]. The copy is needed because reduceSum changes its argument and outputGradient is used
    // again below.
    DoubleTensor biasGradient = outputGradient;
    DoubleTensorOperators::reduceSum(biasGradient, 0, false);
    updatePlainGradient(1, biasGradient);
  }
  DoubleTensor inputGradient;
  // With the same sizes, [16, 3] times the transposed weights [3, 4] gives [16, 4], the shape of
  // the input.
  DoubleTensorOperators::broadcastingMatMul(outputGradient, getTransposedLastTwoDims(getPlainWeightByName("weights")),
                                            inputGradient);
  return std::vector<DoubleTensor>(inputs.size(), inputGradient);
}

void FcNode::stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& /*inputs*/, CTileTensor& /*output*/) const
{
  throw std::runtime_error("FcNode::stepRunHe not implemented");
}

void FcNode::updatePerFeatureScaleFactors(const std::vector<double>& scales, bool isInput)
{
  // Unlike output scales, input scales can be set, but only in the interleaved layout; both checks
  // precede the assignment, so a refused call changes nothing.
  if (!isInput)
    throw std::invalid_argument("per-feature scales supported only for input");
  if (!interleaved)
    throw std::invalid_argument("per-feature scales supported only for interleaved");
  inputPerFeatureScaleFactors = scales;
}

int FcNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 2);
  return interleaved ? 5 : 3;
}

} // namespace orvane
