/*
 * Runs a plain 2-D convolution and declares the weight shapes it needs. Validation takes the
 * window handling from the sliding base, then fixes the filter and bias shapes and the output
 * channel count. The forward pass permutes a copy of the input into image order, convolves it and
 * permutes the result back. Encrypted execution is not available here and throws.
 */
#include "ai/tc/nodes/ConvolutionNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"

#include <optional>
#include <stdexcept>

namespace orvane {

ConvolutionNode::ConvolutionNode() : Sliding2DNode({"filters", "bias"}) {}

std::streamoff ConvolutionNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  Sliding2DNode::save(stream);
  BinIoUtils::writeInt32(stream, numFilters);
  BinIoUtils::writeInt32(stream, groups);
  BinIoUtils::writeBool(stream, hasBias);
  BinIoUtils::writeBool(stream, interleaved);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ConvolutionNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  Sliding2DNode::load(stream);
  // The four values are read into locals in the order save wrote them and assigned together, so a
  // read that throws leaves these fields unchanged, although the base part is already loaded.
  const int filters = BinIoUtils::readInt32(stream);
  const int numGroups = BinIoUtils::readInt32(stream);
  const bool bias = BinIoUtils::readBool(stream);
  const bool inter = BinIoUtils::readBool(stream);
  numFilters = filters;
  groups = numGroups;
  hasBias = bias;
  interleaved = inter;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> ConvolutionNode::cloneWithoutWeights() const
{
  return std::make_shared<ConvolutionNode>(*this);
}

int ConvolutionNode::getNumChannelsPerFilter() const { return inputShapes.at(0).getNumChannels() / groups; }

int ConvolutionNode::getNumParameters() const
{
  // For 16 filters of 3 x 3 over 3 channels this is 432, plus 16 biases, 448. A product already at
  // INT64_MAX gets no bias added, since that sum would overflow before checkedParameterCount sees
  // it.
  int64_t res = productOf({numFilters, kernelWidth, kernelHeight, getNumChannelsPerFilter()});
  if (hasBias && res < INT64_MAX)
    res += numFilters;
  return checkedParameterCount(res);
}

void ConvolutionNode::stepValidateAndInitPlainInfo()
{
  Sliding2DNode::stepValidateAndInitPlainInfo();
  // Without a bias only weight 0 is kept, which is why the shape at index 1 is set only under
  // hasBias.
  if (!hasBias)
    keepOnlyFirstWeight();
  const int c = inputShapes.at(0).getNumChannels();
  // The last two dimensions swap for grouped filters. With 3 x 3 kernels, 3 channels and 16
  // filters ungrouped give [3, 3, 3, 16], while 8 channels, 8 filters and 8 groups give [3, 3, 8,
  // 1].
  if (groups < 2)
    setPlainWeightShape(0, {kernelHeight, kernelWidth, c / groups, numFilters});
  else
    setPlainWeightShape(0, {kernelHeight, kernelWidth, numFilters, c / groups});
  if (hasBias)
    setPlainWeightShape(1, {1, numFilters});
  outputShape.setNumChannels(numFilters);
  if (groups > 1 && (c != numFilters || c != groups))
    throw std::runtime_error("In convolution layer, multiple groups are currently supported only if the number of "
                             "input channels, the number of filters and the number of groups are all the same. "
                             "Received " +
                             std::to_string(c) + " input channels, " + std::to_string(numFilters) + " filters and " +
                             std::to_string(groups) + " groups");
}

DoubleTensor ConvolutionNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("ConvolutionNode::tcComputeForwardPlain");
  DoubleTensor image = inputs.at(0);
  // reorderDims works in place, so it is applied to a local copy and the caller's input keeps its
  // layout.
  image.reorderDims(toImagePermutation());
  // Stays empty when the node has no bias, as the "bias" weight is then dropped by validation and
  // must not be looked up.
  std::optional<DoubleTensor> bias;
  if (hasBias)
    bias = getPlainWeightByName("bias");
  DoubleTensor res;
  image.calcConvolution(res, getPlainWeightByName("filters"), bias, strideHeight, strideWidth, padding, groups < 2);
  res.reorderDims(fromImagePermutation());
  return res;
}

void ConvolutionNode::stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& /*inputs*/,
                                CTileTensor& /*output*/) const
{
  throw std::runtime_error("ConvolutionNode::stepRunHe not implemented");
}

void ConvolutionNode::updatePerFeatureScaleFactors(const std::vector<double>& scales, bool isInput)
{
  // Output scales are accepted in either layout; only input scales depend on the interleaved mode.
  // A refused call leaves both vectors unchanged.
  if (!isInput) {
    outputPerFeatureScaleFactors = scales;
    return;
  }
  if (!interleaved)
    throw std::runtime_error("Setting per-feature input scales is supported for convolution only in interleaved mode");
  inputPerFeatureScaleFactors = scales;
}

int ConvolutionNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 4);
  return interleaved ? 5 : 3;
}

} // namespace orvane
