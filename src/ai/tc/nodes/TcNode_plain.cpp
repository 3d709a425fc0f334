/*
 * Surrounds the plaintext forward and backward computations of a node with logging and checks, and
 * keeps the gradients used for training. The wrappers call the virtual tcComputeForwardPlain and
 * tcComputeBackwardPlain, which hold the node-specific arithmetic. Gradients add up in
 * plainGradients over backward passes until updatePlainWeights applies them and starts afresh.
 * Const methods modify that list, so concurrent backward passes on one node would need outside
 * locking.
 */
#include "ai/tc/nodes/TcNode.h"

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/MathUtils.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <iostream>
#include <stdexcept>

namespace orvane {

void TcNode::printNodeStartSection(const std::string& action) const
{
  if (!isVerbose())
    return;
  std::cout << std::endl << "=== [" << action << "] " << getTypeAndNameAsString() << std::endl;
}

void TcNode::printPlainTensorsInfo(const std::string& label, const std::vector<DoubleTensor>& tensors) const
{
  if (!isVerbose())
    return;
  // Tensor values appear only above the detailed level; at lower verbose levels just the shapes
  // are printed.
  const bool withValues = getVerbosity() > static_cast<int>(VERBOSITY_DETAILED);
  std::cout << tensors.size() << " " << label << "s:" << std::endl;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    std::cout << "   " << label << " #" << i << " shape: " << tensors[i].getShape() << std::endl;
    if (withValues)
      std::cout << tensors[i] << std::endl;
  }
}

DoubleTensor TcNode::tcComputeForwardPlainWrapper(const std::vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("forward");
  // Printed before the inputs are checked, so a verbose log shows the shapes that led to a
  // rejection.
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  const bool verbose = isVerbose();
  if (verbose)
    std::cout << "   Actions:" << std::endl;
  if (inputs.size() != inputShapes.size())
    throw std::invalid_argument("Tensor circuit node " + getTypeAndNameAsString() + " expects " +
                                std::to_string(inputShapes.size()) + " input(s), " + std::to_string(inputs.size()) +
                                " given");
  // With count and shapes verified here, the node-specific computation can index its inputs
  // without checking again.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    inputs[i].assertShapeEquals(inputShapes[i].getDimSizes());
  DoubleTensor res = tcComputeForwardPlain(inputs);
  if (verbose) {
    std::cout << "   Output shape: " << res.getShape() << std::endl;
    if (getVerbosity() > static_cast<int>(VERBOSITY_DETAILED))
      std::cout << res << std::endl;
  }
  return res;
}

std::vector<DoubleTensor> TcNode::tcComputeBackwardPlainWrapper(const DoubleTensor& outputGradient,
                                                                const std::vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("backward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  if (isVerbose()) {
    std::cout << "   Output gradient shape: " << outputGradient.getShape() << std::endl;
    if (getVerbosity() > static_cast<int>(VERBOSITY_DETAILED))
      std::cout << outputGradient << std::endl;
    std::cout << "   Actions:" << std::endl;
  }
  // Gradients are created on the first backward pass. Later passes find the list filled and add to
  // it, which lets several passes contribute to one weight update.
  if (plainGradients.empty() && !plainWeights.empty())
    resetPlainGradients();
  std::vector<DoubleTensor> res = tcComputeBackwardPlain(outputGradient, inputs);
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("output", res);
  return res;
}

// Works on a copy, leaving the argument as it was. The tensor needs at least two dimensions; shape
// [5, 2, 3] becomes [5, 3, 2].
DoubleTensor TcNode::getTransposedLastTwoDims(const DoubleTensor& t)
{
  DoubleTensor res = t;
  res.transpose(res.order() - 2, res.order() - 1);
  return res;
}

DoubleTensor TcNode::getReducedToShape(const DoubleTensor& g, const std::vector<int>& shape)
{
  DoubleTensor res = g;
  DoubleTensorOperators::reduceSumToShape(res, shape);
  return res;
}

void TcNode::printGradientUpdate(const DoubleTensor& gradient) const
{
  if (getVerbosity() > static_cast<int>(VERBOSITY_DETAILED))
    std::cout << "   Gradient update" << std::endl << gradient << std::endl;
}

// Gives each plain weight a fresh gradient tensor of the same shape, discarding what had
// accumulated.
void TcNode::resetPlainGradients() const
{
  plainGradients.resize(plainWeights.size());
  for (std::size_t i = 0; i < plainWeights.size(); ++i)
    plainGradients[i] = DoubleTensor(plainWeights[i].getShape());
}

// Adds to the stored gradient instead of replacing it. An index outside the list, including any
// index before the gradients are created, throws std::out_of_range.
void TcNode::updatePlainGradient(int index, const DoubleTensor& gradient) const
{
  plainGradients.at(index).elementAdd(gradient);
}

// Performs one gradient descent step. With weight 1.0, gradient 0.5 and rate 0.1, the gradient
// becomes 0.05 and the weight 0.95.
void TcNode::updatePlainWeights(double learningRate)
{
  if (plainGradients.empty())
    return;
  printNodeStartSection("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;
  for (std::size_t i = 0; i < plainGradients.size(); ++i) {
    // Scaling happens in place, so the gradients printed below are the steps taken, and the reset
    // at the end is needed to keep scaled values out of the next accumulation.
    plainGradients[i].multiplyScalar(learningRate);
    plainWeights.at(i).elementSub(plainGradients[i]);
  }
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("weight", plainWeights);
  resetPlainGradients();
}

} // namespace orvane
