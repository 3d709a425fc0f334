/*
 * Removes dimensions from the layout while the data passes through as a plain copy. The change of
 * shape is therefore expressed by calculateOutputLayout alone, and forward does not consult the
 * axes.
 */
#include "ai/nn/layers/he/SqueezeLayer.h"

#include "ai/tc/nodes/SqueezeNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"

namespace orvane {

SqueezeLayer::SqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = SQUEEZE_NODE;
}

std::shared_ptr<HeLayer> SqueezeLayer::shallowClone() const { return std::make_shared<SqueezeLayer>(*this); }

void SqueezeLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void SqueezeLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("SqueezeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs[0];
}

TensorDimensionMapping SqueezeLayer::calculateOutputLayout(const TcNode& layerSpec) const
{
  validateInit();
  const SqueezeNode& squeeze = dynamic_cast<const SqueezeNode&>(layerSpec);
  TensorDimensionMapping res = inputLayouts.at(0);
  res.removeDimsFromOrig(squeeze.axes);
  // Dropping two axes from an input of original order 4 must leave order 2, the order the node
  // declares for its output; a disagreement stops here.
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}

} // namespace orvane
