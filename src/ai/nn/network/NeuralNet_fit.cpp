// The network's training step: forward keeping every output, the mean-squared-error gradient, the
// backward pass and the weight update.

#include "ai/nn/network/NeuralNet.h"

#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// nnFitWrap runs one layer step; a failure becomes "Neural network <what> of <layer> layer failed:
// <cause>", the cause nested.
template <class F>
void nnFitWrap(const std::string& what, const HeLayer& layer, F&& step)
{
  runWithNestedFailure("Neural network " + what + " of " + layer.getTypeAndNameAsString() + " layer failed",
                       std::forward<F>(step));
}

// nnLossGradientFailurePrefix returns the prefix of a failed loss gradient; an output with no
// multiplication left (chain index below 1) means the profile lacks depth for training.
std::string nnLossGradientFailurePrefix(int outputChainIndex)
{
  std::string res = "Neural network loss gradient failed";
  if (outputChainIndex < 1)
    res += " (the network's output reaches it at chain index " + std::to_string(outputChainIndex) +
           ", with no multiplication left: the profile's multiplication depth is too small for training)";
  return res;
}

} // namespace

void NeuralNet::fitImpl(const CTensors& inputs)
{
  validateInit();
  always_assert(inputs.size() == 2);
  const CTileTensor& samples = *inputs[0];
  const CTileTensor& labels = *inputs[1];
  if (isVerbose()) {
    std::cout << "Training pass" << std::endl;
    samples.debugPrint("samples", VERBOSITY_LOW, std::cout);
    labels.debugPrint("labels", VERBOSITY_LOW, std::cout);
  }
  std::vector<std::shared_ptr<CTileTensor>> outputs;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    outputs.push_back(std::make_shared<CTileTensor>(getHeContext()));
  fitPrintTitle("Starting forward pass");
  fitForwardPass(outputs, samples);
  fitPrintTitle("Computing loss gradient");
  std::shared_ptr<CTileTensor> gradient;
  const int outputChainIndex = outputs.at(tensorCircuit.getGraph().getTopologicalOrder().back())->getChainIndex();
  runWithNestedFailure(nnLossGradientFailurePrefix(outputChainIndex),
                       [&] { gradient = fitComputeLossGradient(outputs, labels); });
  fitPrintTitle("Starting backpropagation");
  fitBackwardPass(gradient, outputs);
}

void NeuralNet::fitForwardPass(std::vector<std::shared_ptr<CTileTensor>>& outputs, const CTileTensor& samples)
{
  const TimerSection section("NeuralNet::fitForwardPass");
  const Graph& graph = tensorCircuit.getGraph();
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  for (int node : graph.getTopologicalOrder()) {
    if (node == inputIndex) {
      outputs.at(node) = std::make_shared<CTileTensor>(samples);
      outputs.at(node)->setChainIndex(getBaseChainIndex());
      continue;
    }
    CTensors layerInputs;
    for (int j : graph.getInboundNodes(node))
      layerInputs.push_back(outputs.at(j));
    const HeLayer& layer = *layers.at(node);
    nnFitWrap("forward pass", layer, [&] { layer.forwardWrapper(layerInputs, *outputs.at(node)); });
    if (!expectedForwardLayersOutputs.empty())
      TensorCircuitUtils::compareWithExpected(
          *outputs.at(node), layer.getOutputLayout(), tensorCircuit.getNode(node).getOutputScaleFactor(),
          expectedForwardLayersOutputs.at(node), debugCompareTolerance, NeuralNetConfig::verbosity >= 2,
          "Neural network forward pass " + layer.getTypeAndNameAsString() + " layer output");
  }
}

std::shared_ptr<CTileTensor> NeuralNet::fitComputeLossGradient(const std::vector<std::shared_ptr<CTileTensor>>& outputs,
                                                               const CTileTensor& labels)
{
  const TimerSection section("NeuralNet::fitComputeLossGradient");
  always_assert(getMode().hasInputsBatchDim());
  // The loss is the mean over every label element, as in the plain network; labels of one value
  // per sample make n the batch size.
  double n = 1;
  for (int size : labels.getShape().getOriginalSizes())
    n *= size;
  const int last = tensorCircuit.getGraph().getTopologicalOrder().back();
  const double s = tensorCircuit.getNode(last).getOutputScaleFactor();

  // The last output itself becomes the gradient: the forward pass does not need it any more.
  const std::shared_ptr<CTileTensor> gradient = outputs.at(last);
  CTileTensor scaledLabels(labels);
  scaledLabels.multiplyScalar(s);
  gradient->sub(scaledLabels);
  if (isVerbose() && !getHeContext().getTraits().getIsDebugEmpty()) {
    CTileTensor loss(*gradient);
    loss.square();
    loss.multiplyScalar(1.0 / (s * n));
    loss.debugPrint("current loss", VERBOSITY_REGULAR, std::cout);
  }
  gradient->multiplyScalar(2.0 / n);
  // An output of one value along packed dimension 0 is read by the layers from every slot there.
  if (gradient->getShape().getDim(0).getOriginalSize() == 1)
    gradient->duplicateOverDim(0);
  return gradient;
}

void NeuralNet::fitBackwardPass(const std::shared_ptr<CTileTensor>& lossGradient,
                                const std::vector<std::shared_ptr<CTileTensor>>& outputs)
{
  const TimerSection section("NeuralNet::fitBackwardPass");
  const Graph& graph = tensorCircuit.getGraph();
  std::vector<int> order = graph.getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  std::vector<std::shared_ptr<CTileTensor>> gradients(tensorCircuit.getNumNodes());
  gradients.at(order.front()) = lossGradient;
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  for (int node : order) {
    // A node whose output nothing consumes (other than the last) has no gradient: nothing
    // depends on it, so it is skipped, as the plain network does.
    if (node == inputIndex || gradients.at(node) == nullptr)
      continue;
    const std::vector<int> inboundNodes = graph.getInboundNodes(node);
    CTensors layerInputs;
    for (int j : inboundNodes)
      layerInputs.push_back(outputs.at(j));
    HeLayer& layer = *layers.at(node);
    std::vector<std::shared_ptr<CTileTensor>> inGradients;
    nnFitWrap("backward pass", layer, [&] { layer.backwardWrapper(*gradients.at(node), layerInputs, inGradients); });
    const std::size_t numInGradient = inGradients.size();
    if (!expectedBackwardLayersInGradients.empty()) {
      always_assert(expectedBackwardLayersInGradients.at(node).size() == numInGradient);
      const std::vector<TensorDimensionMapping> inputLayouts = layer.getInputLayouts();
      for (std::size_t k = 0; k < numInGradient; ++k)
        TensorCircuitUtils::compareWithExpected(
            *inGradients[k], inputLayouts.at(k), tensorCircuit.getNode(node).getInputScaleFactors().at(k),
            expectedBackwardLayersInGradients.at(node)[k], debugCompareTolerance, NeuralNetConfig::verbosity >= 2,
            "Neural network backward pass " + layer.getTypeAndNameAsString() + " layer input #" +
                std::to_string(k + 1) + " gradient");
    }
    for (std::size_t k = 0; k < numInGradient && k < inboundNodes.size(); ++k) {
      std::shared_ptr<CTileTensor>& g = gradients.at(inboundNodes[k]);
      if (g == nullptr)
        g = std::make_shared<CTileTensor>(*inGradients[k]);
      else
        g->add(*inGradients[k]);
    }
  }
}

void NeuralNet::fitBatchEnd()
{
  fitPrintTitle("Updating weights using gradients");
  fitUpdateWeights();
}

void NeuralNet::fitUpdateWeights()
{
  const TimerSection section("NeuralNet::fitUpdateWeights");
  const double learningRate = getFitHyperParams().learningRate;
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  for (int i = 0; i < static_cast<int>(layers.size()); ++i) {
    if (i == inputIndex)
      continue;
    HeLayer& layer = *layers[i];
    nnFitWrap("update weights", layer, [&] { layer.updateWeights(learningRate); });
  }
}

void NeuralNet::fitPrintTitle(const std::string& title) const
{
  if (!isVerbose() || getHeContext().getTraits().getIsDebugEmpty())
    return;
  std::cout << std::endl << std::endl << "********** " << title << " **********" << std::endl << std::endl;
}

} // namespace orvane
