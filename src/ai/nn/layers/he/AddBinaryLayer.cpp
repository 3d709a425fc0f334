/*
 * Adds tensors element by element and passes the output gradient back to each input. The layout
 * rules are the element-wise ones of the base class, and the addition works in place on one
 * operand.
 */
#include "ai/nn/layers/he/AddBinaryLayer.h"

#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"

namespace orvane {

AddBinaryLayer::AddBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = ADD_BINARY_NODE;
}

std::shared_ptr<HeLayer> AddBinaryLayer::shallowClone() const { return std::make_shared<AddBinaryLayer>(*this); }

BinaryOpInfo AddBinaryLayer::deduceInfo(const TcNode& node,
                                        const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return elementWiseInfo(node, inputLayouts);
}

void AddBinaryLayer::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int) const
{
  TimerSection timer("AddBinaryLayer::performBinaryOp");
  other.add(stable);
}

void AddBinaryLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("AddBinaryLayer::backward");
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  validateInitWeights();
  validateInputs(inputs);
  const std::vector<int> outputSizes = getOutputShape().getOriginalSizes();
  std::vector<std::shared_ptr<CTileTensor>> res(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The derivative of a sum is 1 for each input, so with equal input and output scales the
    // gradient needs no rescaling.
    always_assert(getTcNode().getInputScaleFactors().at(i) == getTcNode().getOutputScaleFactor());
    res[i] = std::make_shared<CTileTensor>(outputGradient);
    // An input broadcast from [1, 8] to [4, 8] feeds four outputs per element, so its gradient is
    // the sum of those four.
    TensorCircuitUtils::reduceSumToShape(*res[i], inputs[i]->getShape(), outputSizes);
  }
  // Replaces whatever the list held, and only once every input's gradient is ready.
  inputGradients = std::move(res);
}

} // namespace orvane
