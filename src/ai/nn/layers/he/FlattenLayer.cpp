/*
 * Either remaps the tiles so that all feature dims become one, or hands the input through
 * unchanged, depending on the node's performFlatten flag. The same flag steers the layout check,
 * the output layout and forward, so the three must keep agreeing on it. init fixes the layouts
 * that forward later passes to the remap.
 */
#include "ai/nn/layers/he/FlattenLayer.h"

#include "ai/tc/nodes/FlattenNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"

#include <optional>
#include <vector>

namespace orvane {

FlattenLayer::FlattenLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = FLATTEN_NODE;
}

std::streamoff FlattenLayer::save(std::ostream& stream) const { return HeLayer::save(stream); }

std::streamoff FlattenLayer::load(std::istream& stream) { return HeLayer::load(stream); }

void FlattenLayer::validateInputLayouts(const TcNode& node) const
{
  // A pass-through returns its input layout as it is, so the base check is skipped.
  if (dynamic_cast<const FlattenNode&>(node).performFlatten)
    HeLayer::validateInputLayouts(node);
}

std::shared_ptr<HeLayer> FlattenLayer::shallowClone() const { return std::make_shared<FlattenLayer>(*this); }

void FlattenLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  // Fed by the network input, the layer expects the shape the input is encoded in: the input
  // layer's record holds only incomplete sizes.
  if (node.isFirstNode())
    handleIncompleteInputShapes();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping FlattenLayer::calculateOutputLayout(const TcNode& layerSpec) const
{
  validateInit();
  if (!dynamic_cast<const FlattenNode&>(layerSpec).performFlatten)
    return inputLayouts.at(0);
  const TensorDimensionMapping& in = inputLayouts.at(0);
  // An input packed as {1, 2, 3, 0} has the batch on dim 3 and the first feature dim on 0, which
  // gives {1, none, none, 0}.
  std::vector<std::optional<int>> packedToOriginal(in.getOrder());
  packedToOriginal.at(in.origToPackedDim(0)) = 0;
  packedToOriginal.at(in.origToPackedDim(1)) = 1;
  const TensorDimensionMapping res(packedToOriginal);
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}

void FlattenLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("FlattenLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  if (!dynamic_cast<const FlattenNode&>(getTcNode()).performFlatten) {
    output = *inputs[0];
    return;
  }
  // Uses the mappings fixed at initialisation, so the tiles end up in the layout announced to the
  // next layer.
  output = TTRemapOps::getFlatten(*inputs[0], 1, inputLayouts.at(0).getOrigToPackedMapping(),
                                  outputLayout.getOrigToPackedMapping(), false, 1.0);
}

} // namespace orvane
