/*
 * Evaluates a circuit on unencrypted values, passing node outputs along through a vector owned by
 * the caller. The first input tensor fills the input node's entry; the other nodes then run in
 * topological order, so the entries a node reads were already written by this run.
 */
#include "ai/tc/steps/TcComputeForwardPlain.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tensor/DoubleTensor.h"

#include <exception>
#include <stdexcept>

namespace orvane {

void TcComputeForwardPlain::apply(const TensorCircuit& tc,
                                  const std::vector<std::shared_ptr<const DoubleTensor>>& inputs)
{
  const std::vector<int> order = tc.getGraph().getTopologicalOrder();
  const int inputIndex = tc.getInputNodeIndex();
  tc.assertHasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH},
                    "Running compute-forward-plain");
  const std::shared_ptr<const DoubleTensor>& input = inputs.at(0);
  if (input == nullptr)
    throw std::invalid_argument("Running compute-forward-plain: the input tensor is null");
  // The caller's tensor is shared and const, so the change of order works on a copy, which is
  // moved into the outputs only after the size check.
  DoubleTensor first = *input;
  first.changeOrder(tc.getNode(inputIndex).inputShapes.at(0).getOrder());
  DoubleTensor& firstEntry = outputs.at(inputIndex);
  if (outputs.size() < static_cast<std::size_t>(tc.getNumNodes()))
    throw std::out_of_range("Running compute-forward-plain: the output vector holds " + std::to_string(outputs.size()) +
                            " entries for " + std::to_string(tc.getNumNodes()) + " nodes");
  firstEntry = std::move(first);

  for (int index : order) {
    if (index == inputIndex)
      continue;
    const TcNode& node = tc.getNode(index);
    std::vector<DoubleTensor> nodeInputs;
    nodeInputs.reserve(node.getInputNodes().size());
    for (const TcNode* in : node.getInputNodes())
      nodeInputs.push_back(outputs.at(in->getIndex()));
    const std::string failure =
        "Tensor circuit plain forward pass of " + node.getTypeAndNameAsString() + " layer failed";
    // The entry is assigned once the wrapper has returned, so a failing node leaves its old entry
    // while the nodes before it keep their new outputs.
    runWithNestedFailure(failure, [&] { outputs.at(index) = node.tcComputeForwardPlainWrapper(nodeInputs); });
  }
}

} // namespace orvane
