/*
 * Reshapes a tensor either by remapping its slots or, in the split-dimensions mode, by changing
 * only the layout that describes them. forward and calculateOutputLayout both branch on
 * isSplitDimsMode and have to agree: a tensor passed through unchanged is right only under a
 * layout that describes the same packed data. The remapping path needs the input and the output
 * mapping, so outputLayout has to be set before forward runs.
 */
#include "ai/nn/layers/he/ReshapeLayer.h"

#include "ai/profile/ModelMode.h"
#include "ai/tc/NeuralNetUtils.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"

#include <iostream>
#include <optional>
#include <vector>

namespace orvane {

ReshapeLayer::ReshapeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), reshapeNode(&dynamic_cast<const ReshapeNode&>(getTcNode()))
{
  type = RESHAPE_NODE;
}

std::streamoff ReshapeLayer::save(std::ostream& stream) const { return HeLayer::save(stream); }

std::streamoff ReshapeLayer::load(std::istream& stream) { return HeLayer::load(stream); }

std::shared_ptr<HeLayer> ReshapeLayer::shallowClone() const { return std::make_shared<ReshapeLayer>(*this); }

void ReshapeLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

bool ReshapeLayer::isSplitDimsMode() const
{
  return getMode() == ModelMode::TRANSFORMER_MODE && orvaneInternalFlags().transformerUseSplitDims;
}

void ReshapeLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("ReshapeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const NnDataShape& newShape = reshapeNode->newShape;
  if (isVerbose()) {
    std::cout << "   Reshaping to ";
    newShape.debugPrint("", VERBOSITY_REGULAR, std::cout);
    std::cout << std::endl;
  }
  if (isSplitDimsMode()) {
    // The split and head layouts describe the same packed data.
    if (isVerbose())
      std::cout << (newShape == reshapeNode->inputShapes.at(0) ? "       NOP: no shape change"
                                                               : "       NOP: metadata only")
                << std::endl;
    output = *inputs[0];
    return;
  }
  const CTileTensor& in = *inputs[0];
  std::vector<int> target;
  if (newShape.getModelSpecifiedFixedBatchSize())
    target = newShape.getDimSizes();
  else {
    // The batch size of the tensor at hand, not of the node.
    const int batchDim = inputLayouts.at(0).origToPackedDim(0);
    // With a new shape of 1x4x6 and an input holding 3 samples, the target is 3x4x6.
    target = newShape.getDimSizesWithBatchSize(in.getShape().getDim(batchDim).getOriginalSize());
  }
  output = TTRemapOps::getReshape(in, target, inputLayouts.at(0).getOrigToPackedMapping(),
                                  outputLayout.getOrigToPackedMapping(), false, 1.0);
}

TensorDimensionMapping ReshapeLayer::calculateOutputLayout(const TcNode& layerSpec) const
{
  validateInit();
  const ReshapeNode& spec = dynamic_cast<const ReshapeNode&>(layerSpec);
  if (isSplitDimsMode()) {
    if (spec.newShape == spec.inputShapes.at(0))
      return inputLayouts.at(0);
    always_assert(spec.newShape.getOrder() == 3);
    always_assert(spec.inputShapes.at(0).getOrder() == 3);
    // The split layout: original 0 on packed 1, original 1 on none, original 2 on packed 2 and 0.
    const TensorDimensionMapping ex = TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);
    // The size of the last dimension tells the direction. Going from 64 to 16 turns the split
    // layout into the head layout; 16 to 64 goes back. The asserts make sure the input really has
    // the layout being left, since no data is moved to correct a mismatch.
    if (spec.newShape.getDimSize(2) < spec.inputShapes.at(0).getDimSize(2)) {
      always_assert(inputLayouts.at(0) == ex);
      return TensorDimensionMapping({2, 0, 1});
    }
    always_assert(inputLayouts.at(0) == TensorDimensionMapping({2, 0, 1}));
    return ex;
  }
  const TensorDimensionMapping& in = inputLayouts.at(0);
  // Each packed dimension starts unmapped. For an input of packed order 3 with original 0 on
  // packed 1 and original 1 on packed 0, an output of order 3 keeps those two and puts original 2
  // on packed 2, giving {1, 0, 2}. Kept dimensions come first in the loop, so a new one cannot
  // take their place. An output of lower order leaves packed dimensions unmapped.
  std::vector<std::optional<int>> packedToOriginal(in.getOrder());
  for (int i = 0; i < layerSpec.outputShape.getOrder(); ++i) {
    if (i < in.getOrigOrder())
      packedToOriginal.at(in.origToPackedDim(i)) = i;
    else
      packedToOriginal.at(NeuralNetUtils::getFirstUnmappedLocation(packedToOriginal)) = i;
  }
  return TensorDimensionMapping(packedToOriginal);
}

} // namespace orvane
