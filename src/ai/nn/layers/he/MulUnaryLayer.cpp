/*
 * Multiplies one encrypted input by a constant that is scaled and encoded beforehand, and computes
 * gradients for both. Initialisation derives the plan, takes the constant's layout and scale from
 * it and the node, and then encodes; forward and backward rely on that weight being present. The
 * weight scale is output scale / input scale, so the product lands on the output scale without a
 * further rescaling factor, and backward uses the same three scales to bring each gradient to the
 * scale of its own tensor.
 */
#include "ai/nn/layers/he/MulUnaryLayer.h"

#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/MulUnaryNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <iostream>
#include <utility>
#include <vector>

namespace orvane {

MulUnaryLayer::MulUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : ConstantOperandLayer(he, nnContext, layerIndex, {"Weights"}),
      node(&dynamic_cast<const MulUnaryNode&>(getTcNode()))
{
  type = MUL_UNARY_NODE;
}

std::shared_ptr<HeLayer> MulUnaryLayer::shallowClone() const { return std::make_shared<MulUnaryLayer>(*this); }

std::streamoff MulUnaryLayer::load(std::istream& stream)
{
  const std::streamoff read = ConstantOperandLayer::load(stream);
  // The plan is saved without the constant's mapping: deduced again from the loaded input layouts
  // (a failure fails the network's load, which then leaves the network empty).
  std::vector<double> loadedScales = {getTcNode().getOutputScaleFactor() / getTcNode().getInputScaleFactors().at(0)};
  // deducePlan reads the inputLayouts member, so this has to follow the base load. Both vectors
  // are built before either member is assigned, so a failed deduction leaves the old scale and
  // layout in place.
  std::vector<TensorDimensionMapping> loadedLayouts = {deducePlan(getTcNode()).otherLayout};
  weightScales = std::move(loadedScales);
  weightLayouts = std::move(loadedLayouts);
  return read;
}

// ---------------------------------------------------------------- plan

BinaryOpInfo MulUnaryLayer::deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts)
{
  return BinaryBroadcastingUtils::deduceConstantOperandInfo(
      inputLayouts.at(0), node.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize(),
      node.getPlainWeightShapes().at(0));
}

BinaryOpInfo MulUnaryLayer::deducePlan(const TcNode& tcNode) const { return deduceInfo(tcNode, inputLayouts); }

// ---------------------------------------------------------------- initialisation

void MulUnaryLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  info = deducePlan(node);
  // Set before the weight is loaded, and needed later to read the weight's gradient back in its
  // logical shape.
  weightLayouts = {info.otherLayout};
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void MulUnaryLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const MulUnaryNode& mulNode = dynamic_cast<const MulUnaryNode&>(node);
  // With input scale 2 and output scale 6 the constant is scaled by 3: a stored input 2x times 3c
  // gives 6xc, already at the output scale.
  const double scale = mulNode.getOutputScaleFactor() / mulNode.getInputScaleFactors().at(0);
  weightScales = {scale};
  DoubleTensor constant;
  // In the empty simulation context the constant stays default-constructed and its values are not
  // read; the weight scale is still recorded, since backward divides by it.
  if (!he.getTraits().getIsDebugEmpty()) {
    constant = mulNode.getPlainWeights().at(0);
    constant.assertShapeEquals(mulNode.getPlainWeightShapes().at(0));
    constant.multiplyScalar(scale);
  }
  initWeights(constant);
}

void MulUnaryLayer::initWeights(DoubleTensor& constant)
{
  TimerSection timer("MulUnaryLayer::initWeights");
  markInitWeights();
  encodeConstant(constant, true);
}

// ---------------------------------------------------------------- running

void MulUnaryLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("MulUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // The work is done on a copy because clearing and duplicating change the tensor; output is
  // assigned last, so a failed multiplication leaves it untouched.
  CTileTensor res = *inputs[0];
  clearAndDuplicateInPlace(res);
  wakeupWeights(weight());
  weight()->multiplyTo(res);
  sleepWeights(weight());
  output = std::move(res);
}

void MulUnaryLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                             std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("MulUnaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  const TcNode& tcNode = getTcNode();
  const double a0 = tcNode.getInputScaleFactors().at(0);
  const double b = tcNode.getOutputScaleFactor();
  const double w = weightScales.at(0);

  // The constant's gradient: G x X, where X holds the broadcast dims as forward made them.
  CTileTensor input = *inputs[0];
  clearAndDuplicateInPlace(input);
  CTileTensor weightGradient = outputGradient;
  weightGradient.multiply(input);
  // An element that was broadcast contributes to several outputs, so its gradient is their sum.
  // For an input of shape [4, 1] and a constant of shape [1, 3], the [4, 3] product is summed over
  // the 4 rows here, and over the 3 columns for the input's gradient below.
  TensorCircuitUtils::reduceSumToShape(weightGradient, gradients.at(0)->getShape(), {});
  // Leaves the gradient at the weight's scale. With a0 = 2, b = 6, w = 3: 6g x 2x = 12gx, times 3
  // / 12, is 3gx.
  weightGradient.multiplyScalar(w / (b * a0));
  if (isExtraVerbose()) {
    std::cout << "   Gradient update" << std::endl;
    std::cout << TensorCircuitUtils::extractLogicalTensor(weightGradient, weightLayouts.at(0), w) << std::endl;
  }
  updateGradient(0, weightGradient);

  // The input's gradient: G x the constant.
  auto inputGradient = std::make_shared<CTileTensor>(outputGradient);
  wakeupWeights(weight());
  // The input's copy of the gradient needs no duplicated factor here, as the constant was
  // duplicated when it was encoded.
  weight()->multiplyTo(*inputGradient);
  sleepWeights(weight());
  TensorCircuitUtils::reduceSumToShape(*inputGradient, inputs[0]->getShape(), {});
  // Same numbers: 6g x 3c = 18gc, times 2 / 18, is 2gc, the input's scale.
  inputGradient->multiplyScalar(a0 / (b * w));
  // Appends to the list, so entries the caller already holds are kept.
  inputGradients.push_back(std::move(inputGradient));
}

} // namespace orvane
