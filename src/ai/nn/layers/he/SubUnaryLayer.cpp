/*
 * Subtracts a constant weight and one encrypted input from each other, element by element. init
 * fixes the broadcasting plan in info, and the weight is built from that plan:
 * loadWeightsFromPlain scales and permutes the constant, then initWeights chooses its tile layout
 * and chain index. forward brings a copy of the input into the matching form and combines the two,
 * so the weight has to exist before it runs.
 */
#include "ai/nn/layers/he/SubUnaryLayer.h"

#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/SubUnaryNode.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <utility>

namespace orvane {

SubUnaryLayer::SubUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : ConstantOperandLayer(he, nnContext, layerIndex, {"Weights"}),
      node(&dynamic_cast<const SubUnaryNode&>(getTcNode()))
{
  type = SUB_UNARY_NODE;
}

std::shared_ptr<HeLayer> SubUnaryLayer::shallowClone() const { return std::make_shared<SubUnaryLayer>(*this); }

// ---------------------------------------------------------------- plan

BinaryOpInfo SubUnaryLayer::deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts)
{
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceElementWiseInfo(
      inputLayouts.at(0), node.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize(),
      node.getPlainWeightShapes().at(0));
  MathUtils::fillPerm(res.permToApplyOnOther);
  return res;
}

BinaryOpInfo SubUnaryLayer::deducePlan(const TcNode& tcNode) const { return deduceInfo(tcNode, inputLayouts); }

// ---------------------------------------------------------------- initialisation

void SubUnaryLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  // info must be set before the weights are loaded, because loadWeightsFromPlain reads its
  // permutation and initWeights also reads its duplicated dimensions.
  info = deducePlan(node);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void SubUnaryLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const SubUnaryNode& subNode = dynamic_cast<const SubUnaryNode&>(node);
  const double scale = subNode.getInputScaleFactors().at(0);
  weightScales = {scale};
  DoubleTensor constant;
  if (!he.getTraits().getIsDebugEmpty()) {
    constant = subNode.getPlainWeights().at(0);
    // The check comes before the permutation because the declared shape is in the node's own
    // dimension order.
    constant.assertShapeEquals(subNode.getPlainWeightShapes().at(0));
    // A difference is only meaningful at one scale. With scale 4, input value 3 and constant 1,
    // the operands are 12 and 4, and their difference 8 is the wanted 2 at scale 4.
    constant.multiplyScalar(scale);
    BinaryBroadcastingUtils::applyPermOnOther(constant, info.permToApplyOnOther);
  }
  initWeights(constant);
}

void SubUnaryLayer::initWeights(DoubleTensor& constant)
{
  TimerSection timer("SubUnaryLayer::initWeights");
  markInitWeights();
  const TTShape layout =
      expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(info.dimsToDupInOther);
  // Clearing the input in forward costs one chain index: the weight meets it one lower.
  const int chainIndex = getAdjustedWeightCi(inputChainIndexes.at(0) - (requiresClear() ? 1 : 0), false);
  // In this mode the argument is replaced by a tensor that has just the declared shape. It is
  // permuted like a real constant, so buildWeight gets the same dimension order either way.
  if (he.getTraits().getIsDebugEmpty()) {
    constant = DoubleTensor(getTcNode().getPlainWeightShapes().at(0));
    BinaryBroadcastingUtils::applyPermOnOther(constant, info.permToApplyOnOther);
  }
  weight() = buildWeight(layout, constant, chainIndex, 0);
}

// ---------------------------------------------------------------- running

void SubUnaryLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("SubUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // The inputs are const, while clearing, duplication and the arithmetic below change their tensor
  // in place, hence the copy.
  CTileTensor res = *inputs[0];
  clearAndDuplicateInPlace(res);
  wakeupWeights(weight());
  // For input 3 and constant 10, the left-hand case computes -3 + 10 = 7 and the other case 3 - 10
  // = -7.
  if (node->weightIsLeft) {
    // constant - input
    res.negate();
    weight()->addToRaw(res);
  } else
    weight()->subFromRaw(res);
  sleepWeights(weight());
  output = std::move(res);
}

} // namespace orvane
