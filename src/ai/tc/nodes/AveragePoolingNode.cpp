/*
 * Computes average pooling as a sum over the window followed by a division by its area. The plain
 * path divides explicitly, while the scale setters keep output scale and input scale apart by the
 * same factor, so an encrypted sum can be read as an average. Validation rejects the padding for
 * which a fixed divisor would be wrong.
 */
#include "ai/tc/nodes/AveragePoolingNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/OrvaneTimer.h"

#include <stdexcept>
#include <string>

namespace orvane {

std::shared_ptr<TcNode> AveragePoolingNode::cloneWithoutWeights() const
{
  return std::make_shared<AveragePoolingNode>(*this);
}

DoubleTensor AveragePoolingNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("AveragePoolingNode::tcComputeForwardPlain");
  DoubleTensor image = inputs.at(0);
  // Pooling works on the image layout, so the dimensions are permuted before it and restored after
  // it.
  image.reorderDims(toImagePermutation());
  DoubleTensor res;
  image.calcSumPooling(res, kernelHeight, kernelWidth, strideHeight, strideWidth, padding);
  res.reorderDims(fromImagePermutation());
  // A 2x2 window summing to 10 gives 2.5. Casting before multiplying keeps the area out of int
  // arithmetic.
  res.multiplyScalar(1.0 / (static_cast<double>(kernelWidth) * kernelHeight));
  return res;
}

void AveragePoolingNode::stepValidateAndInitPlainInfo()
{
  // The base step must come first, as the padding tested below is resolved there. A 4x4 input with
  // a 2x2 window and stride 2 needs no pads and passes even in "same" mode.
  Sliding2DNode::stepValidateAndInitPlainInfo();
  if (paddingMode == PADDING_MODE_SAME && !padding.allZero())
    throw std::runtime_error(
        "AveragePooling2D layer " + getName() + " has \"same\" padding that pads its " +
        std::to_string(inputShapes.at(0).getHeight()) + "x" + std::to_string(inputShapes.at(0).getWidth()) +
        " input (rows " + std::to_string(padding.up) + " up, " + std::to_string(padding.down) + " down; columns " +
        std::to_string(padding.left) + " left, " + std::to_string(padding.right) +
        " right): that format leaves the pads out of the average, which the encrypted pooling cannot do; "
        "use \"valid\" padding, or an input size the strides divide with windows no larger than the strides");
}

void AveragePoolingNode::stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& /*inputs*/,
                                   CTileTensor& /*output*/) const
{
  throw std::runtime_error("AveragePoolingNode::stepRunHe not implemented");
}

// Pooling does not mix channels, so one set of factors holds on both sides and isInput makes no
// difference. The window area is carried by the overall scale, not by these factors.
void AveragePoolingNode::updatePerFeatureScaleFactors(const std::vector<double>& scales, bool /*isInput*/)
{
  inputPerFeatureScaleFactors = scales;
  outputPerFeatureScaleFactors = scales;
}

void AveragePoolingNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  // Summing values scaled by s gives s x area x average. With a 3x3 window, input scale 2 becomes
  // output scale 18, and setOutputScaleFactor(18) leads back to 2.
  outputMetadata.scaleFactor = scale * kernelHeight * kernelWidth;
}

void AveragePoolingNode::setOutputScaleFactor(double scale)
{
  // Taken before the output scale is written, so a missing input scale throws with nothing
  // changed.
  double& in = inputScaleFactors.at(0);
  outputMetadata.scaleFactor = scale;
  in = scale / (static_cast<double>(kernelHeight) * kernelWidth);
}

int AveragePoolingNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 4);
  return 4;
}

} // namespace orvane
