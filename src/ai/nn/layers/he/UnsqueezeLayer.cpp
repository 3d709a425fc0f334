/*
 * Adds dimensions of size 1 to an encrypted tensor by giving labels to packed dimensions that had
 * none. forward only copies the tiles; the new shape comes entirely from calculateOutputLayout.
 */
#include "ai/nn/layers/he/UnsqueezeLayer.h"

#include "ai/tc/NeuralNetUtils.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"

#include <optional>
#include <vector>

namespace orvane {

UnsqueezeLayer::UnsqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = UNSQUEEZE_NODE;
}

std::shared_ptr<HeLayer> UnsqueezeLayer::shallowClone() const { return std::make_shared<UnsqueezeLayer>(*this); }

void UnsqueezeLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void UnsqueezeLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("UnsqueezeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs[0];
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares a size with int orders
TensorDimensionMapping UnsqueezeLayer::calculateOutputLayout(const TcNode& layerSpec) const
{
  validateInit();
  const std::vector<int>& axes = dynamic_cast<const UnsqueezeNode&>(layerSpec).axes;
  // Each axis uses up one unmapped packed dimension: a layout of order 4 with 2 mapped dimensions
  // has room for 2 axes at most.
  always_assert(axes.size() + inputLayouts.at(0).getOrigOrder() <= inputLayouts.at(0).getOrder());
  std::vector<std::optional<int>> packedToOriginal = inputLayouts.at(0).getPackedToOrigMapping();
  // Axes are applied one after another, each seeing the labels left by the one before. From 0, 1,
  // none, none, axis 0 gives 1, 2, 0, none, and axis 2 then gives 1, 3, 0, 2.
  for (int b : axes) {
    const int freeDim = NeuralNetUtils::getFirstUnmappedLocation(packedToOriginal);
    for (std::optional<int>& entry : packedToOriginal)
      if (entry.has_value() && *entry >= b)
        ++*entry;
    // The new label is written after the shift; written earlier, it would itself be raised to b +
    // 1.
    packedToOriginal[freeDim] = b;
  }
  const TensorDimensionMapping res(packedToOriginal);
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}
#pragma GCC diagnostic pop

} // namespace orvane
