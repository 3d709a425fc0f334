/*
 * Starts a network by handing its single input on by value; init fills the common information
 * before loading weights, and calculateOutputLayout and forward each validate that state before
 * they read it.
 */
#include "ai/nn/layers/he/InputLayer.h"

#include "ai/tc/nodes/TcNode.h"
#include "hebase/TimerSection.h"
#include "math/tile/CTileTensor.h"

#include <stdexcept>

namespace orvane {

InputLayer::InputLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = INPUT_NODE;
}

std::shared_ptr<HeLayer> InputLayer::shallowClone() const { return std::make_shared<InputLayer>(*this); }

void InputLayer::init(const TcNode& node)
{
  if (!node.isFirstNode())
    throw std::runtime_error("Input layer must be a first layer of the NN");
  initCommonInfo(node, true);
  loadWeightsFromPlain(node);
}

TensorDimensionMapping InputLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

void InputLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("InputLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // Validation has to come first, because the input list is indexed here without a bounds check.
  output = *inputs[0];
}

} // namespace orvane
