/*
 * Plugs the shared sum into ReduceLayer::forward, which has already copied the input and cleared
 * unknown slots where needed when applyReduceOp runs.
 */
#include "ai/nn/layers/he/ReduceSumLayer.h"

#include "math/tile/CTileTensor.h"

namespace orvane {

ReduceSumLayer::ReduceSumLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : ReduceLayer(he, nnContext, layerIndex)
{
  type = REDUCE_SUM_NODE;
}

std::shared_ptr<HeLayer> ReduceSumLayer::shallowClone() const { return std::make_shared<ReduceSumLayer>(*this); }

void ReduceSumLayer::applyReduceOp(CTileTensor& tensor) const { sumOverReducedDims(tensor); }

} // namespace orvane
