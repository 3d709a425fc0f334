#include "ai/tc/nodes/AveragePoolingNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/OrvaneTimer.h"

#include <stdexcept>

namespace orvane {

std::shared_ptr<TcNode> AveragePoolingNode::cloneWithoutWeights() const
{
  return std::make_shared<AveragePoolingNode>(*this);
}

DoubleTensor AveragePoolingNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("AveragePoolingNode::tcComputeForwardPlain");
  DoubleTensor image = inputs.at(0);
  image.reorderDims(toImagePermutation());
  DoubleTensor res;
  image.calcSumPooling(res, kernelHeight, kernelWidth, strideHeight, strideWidth, padding);
  res.reorderDims(fromImagePermutation());
  res.multiplyScalar(1.0 / (static_cast<double>(kernelWidth) * kernelHeight));
  return res;
}

void AveragePoolingNode::stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& /*inputs*/,
                                   CTileTensor& /*output*/) const
{
  throw std::runtime_error("AveragePoolingNode::stepRunHe not implemented");
}

void AveragePoolingNode::updatePerFeatureScaleFactors(const std::vector<double>& scales, bool /*isInput*/)
{
  inputPerFeatureScaleFactors = scales;
  outputPerFeatureScaleFactors = scales;
}

void AveragePoolingNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  outputMetadata.scaleFactor = scale * kernelHeight * kernelWidth;
}

void AveragePoolingNode::setOutputScaleFactor(double scale)
{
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
