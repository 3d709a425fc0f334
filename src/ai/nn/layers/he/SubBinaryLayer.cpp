/*
 * Subtracts input 1 from input 0, elementwise, and propagates gradients to both. performBinaryOp
 * overwrites whichever operand it receives as other, so the sign depends on which input that is.
 * backward mirrors this with a positive factor for input 0 and a negative one for input 1.
 */
#include "ai/nn/layers/he/SubBinaryLayer.h"

#include "ai/nn/layers/he/MulBinaryLayer.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"

namespace orvane {

SubBinaryLayer::SubBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = SUB_BINARY_NODE;
}

std::shared_ptr<HeLayer> SubBinaryLayer::shallowClone() const { return std::make_shared<SubBinaryLayer>(*this); }

BinaryOpInfo SubBinaryLayer::deduceInfo(const TcNode& node,
                                        const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return BinaryOpLayer::elementWiseInfo(node, inputLayouts);
}

void SubBinaryLayer::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const
{
  TimerSection timer("SubBinaryLayer::performBinaryOp");
  // With input 0 = 10 and input 1 = 3, other as input 1 becomes 3 - 10 = -7, and the negation
  // gives 7.
  other.sub(stable);
  // other - stable is input 1 - input 0 when the other operand is input 1.
  if (indexOfOther == 1)
    other.negate();
}

void SubBinaryLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("SubBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 2);
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  const TcNode& node = getTcNode();
  const std::vector<int> outputSizes = getOutputShape().getOriginalSizes();
  std::vector<std::shared_ptr<CTileTensor>> res(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Each input needs its own copy, because the reduction to its shape and the scaling below work
    // in place.
    res[i] = std::make_shared<CTileTensor>(outputGradient);
    TensorCircuitUtils::reduceSumToShape(*res[i], inputs[i]->getShape(), outputSizes);
  }
  res[0]->multiplyScalar(node.getInputScaleFactors().at(0) / node.getOutputScaleFactor());
  // The minus sign is the derivative of a - b with respect to b. Input scale 2 and output scale 4
  // give the factor -0.5.
  res[1]->multiplyScalar(-node.getInputScaleFactors().at(1) / node.getOutputScaleFactor());
  // The caller's vector is replaced as a whole, and only once both gradients are finished.
  inputGradients = std::move(res);
}

} // namespace orvane
