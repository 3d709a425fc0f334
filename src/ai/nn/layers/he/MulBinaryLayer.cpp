/*
 * Multiplies two encrypted tensors element by element and derives a gradient for each of them. The
 * plan from deduceInfo and the product in performBinaryOp serve the forward run; backward repeats
 * that run's clearing and duplication on its factors, so that shapes agree under broadcasting.
 */
#include "ai/nn/layers/he/MulBinaryLayer.h"

#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"

namespace orvane {

MulBinaryLayer::MulBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = MUL_BINARY_NODE;
}

std::shared_ptr<HeLayer> MulBinaryLayer::shallowClone() const { return std::make_shared<MulBinaryLayer>(*this); }

BinaryOpInfo MulBinaryLayer::deduceInfo(const TcNode& node,
                                        const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return elementWiseInfo(node, inputLayouts);
}

// The index is ignored because a product does not depend on the order of its operands.
void MulBinaryLayer::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int) const
{
  TimerSection timer("MulBinaryLayer::performBinaryOp");
  other.multiply(stable);
}

int MulBinaryLayer::getConsumedDepth() const { return 1; }

void MulBinaryLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("MulBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 2);
  // The loop multiplies and sums in the layouts the inputs already have, so a plan that rearranges
  // the other operand is refused first.
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  const TcNode& node = getTcNode();
  const std::vector<double>& a = node.getInputScaleFactors();
  const double b = node.getOutputScaleFactor();
  std::vector<std::shared_ptr<CTileTensor>> res(inputs.size());
  for (int j = 0; j < 2; ++j) {
    // The factor held once along a broadcast dimension is duplicated as forward duplicates it:
    // the gradient has the output's sizes there.
    std::shared_ptr<const CTileTensor> factor = inputs[1 - j];
    if (1 - j == indexOfOther) {
      // Clearing and duplicating work in place, hence the copy: the caller's input must stay as it
      // was.
      auto dup = std::make_shared<CTileTensor>(*factor);
      clearAndDupOtherIfNeeded(*dup);
      factor = std::move(dup);
    } else
      clearAndDupStableIfNeeded(factor);
    auto gradient = std::make_shared<CTileTensor>(outputGradient);
    gradient->multiply(*factor);
    TensorCircuitUtils::reduceSumToShape(*gradient, inputs[j]->getShape(), {});
    // Brings the gradient to input j's scale. With a = {2, 4} and b = 8, j = 0 gives 8g x 4y =
    // 32gy, times 2 / (8 x 4), which is 2gy.
    gradient->multiplyScalar(a.at(j) / (b * a.at(1 - j)));
    res[j] = std::move(gradient);
  }
  // Assigned only once both gradients exist, so an exception leaves the caller's list unchanged.
  inputGradients = std::move(res);
}

} // namespace orvane
