/*
 * Multiplies two encrypted matrices, with the mode choosing between an element-wise product summed
 * over one dim and a block matrix product. deduceInfo makes the plan, whose sumDim performBinaryOp
 * uses outside transformer mode; the result overwrites the operand called other. In backward,
 * matrices are handled in their stored, transposed form, so the products appear in the reverse of
 * their logical order.
 */
#include "ai/nn/layers/he/MatMulBinaryLayer.h"

#include "ai/profile/ModelMode.h"
#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/MatrixEvaluator.h"
#include "math/tile/CTileTensor.h"

#include <iostream>
#include <stdexcept>

namespace orvane {

MatMulBinaryLayer::MatMulBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = MATMUL_BINARY_NODE;
}

std::shared_ptr<HeLayer> MatMulBinaryLayer::shallowClone() const { return std::make_shared<MatMulBinaryLayer>(*this); }

BinaryOpInfo MatMulBinaryLayer::deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& layouts) const
{
  const bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  if (transformer && (layouts.at(0).getOrder() != layouts.at(1).getOrder() ||
                      layouts.at(0).getOrigOrder() != layouts.at(1).getOrigOrder()))
    throw std::invalid_argument("Mismatching orders in matMulBinary");
  const int k = dynamic_cast<const BinaryOpNode&>(node).getIndexOfOther();
  // The two indexes are complementary: k = 1 makes input 0 stable and input 1 other. Passing k ==
  // 0 tells the planner that other is the left factor, which matters because the product does not
  // commute.
  const int s = 1 - k;
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceMatMulInfo(
      layouts.at(s), node.inputShapes.at(s).getDimSizesWithNonDegenerateBatchSize(),
      node.inputShapes.at(k).getDimSizesWithNonDegenerateBatchSize(), k == 0,
      transformer ? DIAGONALIZED_MAT_MAT : MULTIPLY_AND_SUM);
  // The planner saw only the sizes of other, so its permutation names original dims; this step
  // translates them through the layout of other itself.
  layouts.at(k).convertPermFromOrigToPacked(res.permToApplyOnOther);
  return res;
}

void MatMulBinaryLayer::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const
{
  TimerSection timer("MatMulBinaryLayer::performBinaryOp");
  if (getMode() != ModelMode::TRANSFORMER_MODE) {
    other.multiplyAndSum(stable, info.sumDim);
    return;
  }
  if (isVerbose())
    std::cout << "Cipher-cipher matrix multiplication using diagonalization."
              << (indexOfOther == 1 ? " FIRST*SECOND" : " SECOND*FIRST") << std::endl;
  if (indexOfOther != 1)
    throw std::runtime_error("not supported yet");
  const TensorDimensionMapping& layout = inputLayouts.at(0);
  other = TensorCircuitUtils::matrixMultiplication(stable, layout, other, layout);
}

int MatMulBinaryLayer::getConsumedDepth() const { return getMode() == ModelMode::TRANSFORMER_MODE ? 3 : 1; }

void MatMulBinaryLayer::backward(const CTileTensor& outGradient, const CTensors& inputs,
                                 std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("MatMulBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(getMode() == ModelMode::TRANSFORMER_MODE);
  always_assert(inputs.size() == 2);
  always_assert(getIndexOfOther() == 1);
  const CTileTensor& x0 = *inputs[0];
  const CTileTensor& x1 = *inputs[1];
  std::vector<std::shared_ptr<CTileTensor>> res = {std::make_shared<CTileTensor>(he),
                                                   std::make_shared<CTileTensor>(he)};
  MatrixEvaluator evaluator(he, x0.getShape().getTileSizes(), true);
  // With matrices stored transposed, Y = X0 X1^T gives the stored gradients x1 * g and x0 * g^T,
  // where g is outGradient. The plain product in the other branch gives x1^T * g and g * x0^T.
  if (shouldReorderDimsAndModifyTileLayoutOfOther()) {
    // Forward transposed input 1 before the product.
    evaluator.mult(x1, outGradient, *res[0]);
    CTileTensor gt(he);
    evaluator.transpose(outGradient, gt);
    evaluator.mult(x0, gt, *res[1]);
  } else {
    CTileTensor x0t(he);
    evaluator.transpose(x0, x0t);
    evaluator.mult(outGradient, x0t, *res[1]);
    CTileTensor x1t(he);
    evaluator.transpose(x1, x1t);
    evaluator.mult(x1t, outGradient, *res[0]);
  }
  TensorCircuitUtils::reduceSumToShape(*res[0], x0.getShape(), {});
  TensorCircuitUtils::reduceSumToShape(*res[1], x1.getShape(), {});
  // A gradient carries the scale of its own tensor. res[0] arrives at scale b * a1 and must leave
  // at a0: with a0 = 2, a1 = 4, b = 8 the factors are 2 / 32 = 1/16 and 4 / 16 = 1/4.
  const std::vector<double>& a = getTcNode().getInputScaleFactors();
  const double b = getTcNode().getOutputScaleFactor();
  res[0]->multiplyScalar(a.at(0) / (b * a.at(1)));
  res[1]->multiplyScalar(a.at(1) / (b * a.at(0)));
  inputGradients = std::move(res);
}

} // namespace orvane
