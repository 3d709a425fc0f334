/*
 * Supplies the shared plumbing for layers that combine an encrypted input with an encoded
 * constant. The plan in info drives both sides: encodeConstant uses it to reorder the constant and
 * build weight 0, and clearAndDuplicateInPlace uses it to prepare the input. requiresClear links
 * the two, since clearing the input also lowers the chain index at which the constant is encoded.
 */
#include "ai/nn/layers/he/ConstantOperandLayer.h"

#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <utility>

namespace orvane {

ConstantOperandLayer::ConstantOperandLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex,
                                           const std::vector<std::string>& weightNames)
    : HeLayer(he, nnContext, layerIndex, weightNames)
{}

std::streamoff ConstantOperandLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  info.save(stream);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ConstantOperandLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const std::shared_ptr<HeLayer> copy = shallowClone();
  // The qualified name switches off virtual dispatch; a plain call would come back to an
  // overriding load and clone again without end.
  copy->HeLayer::load(stream);
  BinaryOpInfo loadedInfo;
  loadedInfo.load(stream);
  takeLoadedBase(*copy);
  info = std::move(loadedInfo);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

TensorDimensionMapping ConstantOperandLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  // Deduces the plan afresh instead of reading info, so the result does not depend on info having
  // been filled.
  return deducePlan(node).outputLayout;
}

const BinaryOpInfo& ConstantOperandLayer::getInfo() const
{
  validateInit();
  return info;
}

bool ConstantOperandLayer::requiresClear() const
{
  validateInit();
  for (int d : info.dimsToDupInStable)
    if (expectedInputsShapes.at(0).getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

std::vector<int> ConstantOperandLayer::getDimsDuplicated() const
{
  validateInit();
  return info.dimsToDupInStable;
}

void ConstantOperandLayer::encodeConstant(DoubleTensor& constant, bool strictChainIndex)
{
  const TTShape layout =
      expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(info.dimsToDupInOther);
  // Clearing the input in forward costs one chain index: the constant meets it one lower.
  const int chainIndex = getAdjustedWeightCi(inputChainIndexes.at(0) - (requiresClear() ? 1 : 0), strictChainIndex);
  if (he.getTraits().getIsDebugEmpty())
    constant = DoubleTensor(getTcNode().getPlainWeightShapes().at(0));
  // Either branch rearranges the caller's tensor in place, so constant is left in packed order and
  // must not be encoded a second time.
  if (info.otherLayout.isGeneralMapping())
    info.otherLayout.convertTensorFromOrigToPacked(constant, layout);
  else
    BinaryBroadcastingUtils::applyPermOnOther(constant, info.permToApplyOnOther);
  weights.at(0) = buildWeight(layout, constant, chainIndex, 0);
}

void ConstantOperandLayer::clearAndDuplicateInPlace(CTileTensor& input) const
{
  // Clearing has to come first, or duplication would work on slots whose contents are unknown.
  if (requiresClear())
    input.clearUnknowns();
  for (int d : info.dimsToDupInStable)
    input.duplicateOverDim(d);
}

} // namespace orvane
