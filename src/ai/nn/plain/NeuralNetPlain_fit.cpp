// The plain network's prediction and training: a forward pass, the mean-squared-error gradient,
// the backward pass in reverse topological order and one weight update per batch.

#include "ai/nn/plain/NeuralNetPlain.h"

#include "ai/metadata/BatchUtils.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/NestedFailure.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace orvane {

namespace {

// nnPlainNodeStepGuarded runs one node's step; a failure becomes "Plain neural network <step> of
// <type and name> layer failed: <cause>" nested around the cause ("...: unknown exception" for a
// cause that is not a standard exception).
template <class F>
void nnPlainNodeStepGuarded(const std::string& step, const TcNode& node, F&& run)
{
  runWithNestedFailure("Plain neural network " + step + " of " + node.getTypeAndNameAsString() + " layer failed",
                       std::forward<F>(run));
}

} // namespace

// Runs the circuit forward on the given inputs and returns a single tensor, that of the last node
// in topological order. Nothing here changes the weights, so the method can be const.
PlainModel::Tensors NeuralNetPlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  TcComputeForwardPlain(outputs).apply(tensorCircuit, inputs);
  // The copy has to be taken before the return statement, which moves the last node's tensor out
  // of outputs and would leave that entry hollow in the saved set.
  if (saveLayersOutputs)
    layersOutputs = outputs;
  const int last = tensorCircuit.getGraph().getTopologicalOrder().back();
  return {std::make_shared<DoubleTensor>(std::move(outputs.at(last)))};
}

// Makes one pass over the data. The four steps run in a fixed order for each batch: the backward
// pass needs the outputs and the loss gradient, and the update needs what the backward pass
// computed. Weights change after each batch, so a later batch is evaluated with the weights the
// earlier ones left.
void NeuralNetPlain::fitImpl(const Tensors& inputs)
{
  validateInit();
  if (inputs.size() != 2)
    throw std::invalid_argument("PlainModel.fit: the neural-network model takes two inputs, [x, y]: the samples and "
                                "their labels");
  // With no batch size configured, each batch has size 1, giving the most weight updates per call.
  const int batchSize = getHyperParams().fitHyperParams.fitBatchSize.value_or(1);
  const std::vector<Tensors> batches = BatchUtils::extractBatches(inputs, *getInputsBatchDim(), batchSize);
  const bool verbose = isVerbose();
  for (const Tensors& batch : batches) {
    const DoubleTensor& samples = *batch.at(0);
    const DoubleTensor& labels = *batch.at(1);
    if (verbose) {
      std::cout << "Training pass" << std::endl;
      samples.debugPrint("samples", 0);
      labels.debugPrint("labels", 0);
    }
    printBanner("Starting plain forward pass");
    // Fresh tensors for each batch, one slot per node index; the loss and the backward pass both
    // read them, so they live until the batch ends.
    std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
    fitForwardPass(outputs, samples);
    if (saveLayersOutputs)
      layersOutputs = outputs;
    printBanner("Computing plain loss gradient");
    DoubleTensor gradient;
    fitComputeLossGradient(gradient, outputs, labels);
    printBanner("Starting plain backpropagation");
    fitBackwardPass(outputs, gradient);
    printBanner("Updating plain weights using gradients");
    fitUpdateWeights();
  }
}

void NeuralNetPlain::printBanner(const std::string& text) const
{
  if (isVerbose())
    std::cout << std::endl << std::endl << "********** " << text << " **********" << std::endl << std::endl;
}

void NeuralNetPlain::fitForwardPass(std::vector<DoubleTensor>& outputs, const DoubleTensor& samples) const
{
  const TimerSection timer("NeuralNetPlain::fitForwardPass");
  TcComputeForwardPlain(outputs).apply(tensorCircuit, {std::make_shared<const DoubleTensor>(samples)});
}

// Differentiates the mean of (output - label)^2 over the n label elements, which gives 2 (output -
// label) / n. For differences {2, 0, 1, 1}, n is 4, the loss printed is 6 / 4 = 1.5 and the
// gradient is {1, 0, 0.5, 0.5}.
void NeuralNetPlain::fitComputeLossGradient(DoubleTensor& gradient, const std::vector<DoubleTensor>& outputs,
                                            const DoubleTensor& labels) const
{
  const TimerSection timer("NeuralNetPlain::fitComputeLossGradient");
  const int n = labels.size();
  // Works on a copy, because the subtraction is done in place and the outputs are still needed by
  // the backward pass.
  gradient = outputs.at(tensorCircuit.getGraph().getTopologicalOrder().back());
  gradient.elementSub(labels);
  // The loss is summed from the raw differences, so this must come before the scaling below.
  if (isVerbose()) {
    double sumOfSquares = 0;
    for (int i = 0; i < gradient.size(); ++i)
      sumOfSquares += gradient.at(i) * gradient.at(i);
    std::cout << "Current loss: " << sumOfSquares / n << std::endl;
  }
  gradient.multiplyScalar(2.0 / n);
}

// Walks the nodes from the output back to the input, so a node is handled only after all its
// consumers have added their share to its gradient. An empty tensor in gradients means that no
// share has arrived yet.
void NeuralNetPlain::fitBackwardPass(const std::vector<DoubleTensor>& outputs, const DoubleTensor& lossGradient)
{
  const TimerSection timer("NeuralNetPlain::fitBackwardPass");
  std::vector<int> order = tensorCircuit.getGraph().getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  std::vector<DoubleTensor> gradients(tensorCircuit.getNumNodes());
  gradients.at(order.front()) = lossGradient;
  if (saveLayersOutputs) {
    layersInputsGradients.resize(tensorCircuit.getNumNodes());
    layersWeightsGradients.resize(tensorCircuit.getNumNodes());
  }
  for (int index : order) {
    // The input node has no inbound nodes to pass a gradient to, so whatever reached it is left
    // unused.
    if (index == inputIndex)
      continue;
    // A node that reaches no consumer (other than the output) has no gradient: it does not reach
    // the loss, so it neither passes a gradient on nor changes its weights.
    if (index != order.front() && gradients.at(index).size() == 0)
      continue;
    const TcNode& node = tensorCircuit.getNode(index);
    const std::vector<int> inbound = tensorCircuit.getGraph().getInboundNodes(index);
    std::vector<DoubleTensor> nodeInputs;
    nodeInputs.reserve(inbound.size());
    // Filled in the order of inbound, so that gradient k returned by the node belongs to node
    // inbound[k].
    for (int in : inbound)
      nodeInputs.push_back(outputs.at(in));
    std::vector<DoubleTensor> inputGradients;
    nnPlainNodeStepGuarded("backward pass", node, [&] {
      inputGradients = node.tcComputeBackwardPlainWrapper(gradients.at(index), nodeInputs);
    });
    if (saveLayersOutputs) {
      layersInputsGradients.at(index) = inputGradients;
      layersWeightsGradients.at(index) = node.getPlainGradients();
    }
    // The loop below indexes inputGradients by the positions of inbound, so the two lengths must
    // agree.
    always_assert(inputGradients.size() == inbound.size());
    for (std::size_t k = 0; k < inbound.size(); ++k) {
      DoubleTensor& target = gradients.at(inbound[k]);
      // The first share is assigned and later ones are added: a node feeding two consumers that
      // return {1, 2} and {3, 4} ends with {4, 6}.
      if (target.size() == 0)
        target = inputGradients[k];
      else
        target.elementAdd(inputGradients[k]);
    }
  }
}

void NeuralNetPlain::fitUpdateWeights()
{
  const TimerSection timer("NeuralNetPlain::fitUpdateWeights");
  const double learningRate = getHyperParams().fitHyperParams.learningRate;
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  // Index order is enough here: the backward pass is complete, so no update can affect another
  // node's gradients.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    if (i == inputIndex)
      continue;
    TcNode& node = tensorCircuit.getNode(i);
    nnPlainNodeStepGuarded("update weights", node, [&] { node.updatePlainWeights(learningRate); });
  }
}

} // namespace orvane
