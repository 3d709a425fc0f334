/*
 * Supplies the mean's two hooks: a plain sum for forward, and for backward a duplication of the
 * gradient along the axis followed by one scalar factor.
 */
#include "ai/nn/layers/he/ReduceMeanLayer.h"

#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"

namespace orvane {

ReduceMeanLayer::ReduceMeanLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : ReduceLayer(he, nnContext, layerIndex)
{
  type = REDUCE_MEAN_NODE;
}

std::shared_ptr<HeLayer> ReduceMeanLayer::shallowClone() const { return std::make_shared<ReduceMeanLayer>(*this); }

void ReduceMeanLayer::applyReduceOp(CTileTensor& tensor) const { sumOverReducedDims(tensor); }

void ReduceMeanLayer::applyInverseReduceOp(CTileTensor& tensor) const
{
  always_assert(reducedDims.size() == 1);
  tensor.duplicateOverDim(reducedDims[0]);
  const TcNode& node = getTcNode();
  // With input scale 1, axis size 4 and output scale 4 the factor is 1 / (4 x 4) = 1/16.
  tensor.multiplyScalar(node.getInputScaleFactors().at(0) / (reducedDimSize * node.getOutputScaleFactor()));
}

} // namespace orvane
