/*
 * Adds a model-owned weight to one encrypted input with broadcasting, and accumulates the weight's
 * gradient for training. Initialisation runs in a fixed order: the common setup supplies the input
 * layouts, the plan is deduced from them, and the weight is then scaled and encoded to fit that
 * plan. forward adapts a copy of the input and adds the stored weight. The plan, the weight's
 * layout and its scale are shared by these steps, so load must restore all three before gradients
 * or decoding can use them.
 */
#include "ai/nn/layers/he/AddUnaryLayer.h"

#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/AddUnaryNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane {

AddUnaryLayer::AddUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : ConstantOperandLayer(he, nnContext, layerIndex, {"weights"})
{
  // The cast result is discarded on purpose: a reference cast throws on a mismatch, so a layer
  // bound to another node class fails here and not at its first use.
  type = ADD_UNARY_NODE;
  (void)dynamic_cast<const AddUnaryNode&>(getTcNode());
}

std::shared_ptr<HeLayer> AddUnaryLayer::shallowClone() const { return std::make_shared<AddUnaryLayer>(*this); }

std::streamoff AddUnaryLayer::load(std::istream& stream)
{
  const std::streamoff read = ConstantOperandLayer::load(stream);
  // The plan is saved without the constant's mapping: deduced again from the loaded input layouts
  // (a failure fails the network's load, which then leaves the network empty).
  std::vector<double> loadedScales = {getTcNode().getInputScaleFactors().at(0)};
  // deducePlan reads inputLayouts, so the base load has to come first. Both temporaries are
  // complete before either member is assigned, so a throw here cannot leave a new scale beside an
  // old layout.
  std::vector<TensorDimensionMapping> loadedLayouts = {deducePlan(getTcNode()).otherLayout};
  weightScales = std::move(loadedScales);
  weightLayouts = std::move(loadedLayouts);
  return read;
}

// ---------------------------------------------------------------- plan

BinaryOpInfo AddUnaryLayer::deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts)
{
  const AddUnaryNode& addNode = dynamic_cast<const AddUnaryNode&>(node);
  // The weight has no layout of its own to offer, just a shape; the deduction returns the layout
  // chosen for it in otherLayout.
  return BinaryBroadcastingUtils::deduceConstantOperandInfo(
      inputLayouts.at(0), addNode.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize(),
      addNode.getPlainWeightShapes().at(0));
}

BinaryOpInfo AddUnaryLayer::deducePlan(const TcNode& tcNode) const { return deduceInfo(tcNode, inputLayouts); }

// ---------------------------------------------------------------- initialisation

void AddUnaryLayer::init(const TcNode& node)
{
  // A weight of three dims under a general input layout has no defined tile layout: refused
  // before anything changes.
  const TcNode& self = getTcNode();
  // The emptiness test must stay first, since it guards the at(0) calls. The layout comes from the
  // input node's metadata because inputLayouts is not used until initCommonInfo has run.
  if (!self.getInputNodes().empty() &&
      self.getInputNodes().at(0)->getOutputMetadata().tensorDimensionMapping.isGeneralMapping() &&
      dynamic_cast<const AddUnaryNode&>(node).getPlainWeightShapes().at(0).size() == 3)
    throw std::runtime_error(
        self.getTypeAndNameAsString() + ": a weight of 3 dims has no tile layout under the general input layout " +
        self.getInputNodes().at(0)->getOutputMetadata().tensorDimensionMapping.toString(VERBOSITY_REGULAR));
  initCommonInfo(node, true);
  info = deducePlan(node);
  weightLayouts = {info.otherLayout};
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void AddUnaryLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const AddUnaryNode& addNode = dynamic_cast<const AddUnaryNode&>(node);
  const double scale = addNode.getInputScaleFactors().at(0);
  // Both operands must carry the same factor for the sum to keep it. With scale 4, input 3 is held
  // as 12 and weight 0.5 as 2; their sum 14 is 3.5 times 4.
  weightScales = {scale};
  DoubleTensor w;
  // On the empty simulation context w stays default-constructed, so no plain values are copied or
  // scaled, yet the encoding step still runs.
  if (!he.getTraits().getIsDebugEmpty()) {
    w = addNode.getPlainWeights().at(0);
    w.multiplyScalar(scale);
  }
  initWeights(std::move(w));
}

void AddUnaryLayer::initWeights(DoubleTensor w)
{
  TimerSection timer("AddUnaryLayer::initWeights");
  validateInit();
  encodeConstant(w, false);
  // Marked after the encoding, so a throw in encodeConstant means that this call does not declare
  // the weight ready.
  markInitWeights();
}

// ---------------------------------------------------------------- running

void AddUnaryLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("AddUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // Clearing and duplicating work in place, so they need a copy to leave the caller's input
  // unchanged.
  CTileTensor res = *inputs[0];
  clearAndDuplicateInPlace(res);
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  wakeupWeights(w);
  w->addToRaw(res);
  sleepWeights(w);
  output = std::move(res);
}

void AddUnaryLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                             std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("AddUnaryLayer::backward");
  // Addition has derivative 1 for both operands, so the output gradient is passed on without a
  // factor. That is right in scaled units just when input, weight and output share one scale,
  // hence both assertions.
  always_assert(getTcNode().getInputScaleFactor() == getTcNode().getOutputScaleFactor());
  always_assert(weightScales.at(0) == getTcNode().getOutputScaleFactor());
  validateInitWeights();
  validateInputs(inputs);
  const std::vector<int> outputSizes = getOutputShape().getOriginalSizes();
  CTileTensor weightGradient = outputGradient;
  // Undoes the broadcasting: a weight of shape [1, 3] added to an output of shape [2, 3] fed two
  // rows, so its gradient is the sum over those two rows.
  TensorCircuitUtils::reduceSumToShape(weightGradient, gradients.at(0)->getShape(), outputSizes);
  if (isExtraVerbose()) {
    std::cout << "   Gradient update" << std::endl;
    std::cout << TensorCircuitUtils::extractLogicalTensor(weightGradient, weightLayouts.at(0), weightScales.at(0))
              << std::endl;
  }
  always_assert(inputs.size() == 1);
  auto inputGradient = std::make_shared<CTileTensor>(outputGradient);
  TensorCircuitUtils::reduceSumToShape(*inputGradient, inputs[0]->getShape(), outputSizes);
  // Accumulated after both reductions, so a throw in either leaves the stored weight gradient as
  // it was.
  updateGradient(0, weightGradient);
  inputGradients.push_back(inputGradient);
}

} // namespace orvane
