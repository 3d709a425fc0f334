/*
 * Removes additions of zero by rewiring the graph around them: the consumers of such a node are
 * pointed at its input, then the node is unlinked and dropped. The pass is one sweep in
 * topological order, and it relies on the circuit's edges to find the consumers, so they must
 * exist before the sweep starts.
 */
#include "circuit/optimizer/CircuitOptimizerAddScalar0.h"

#include "circuit/graph/Circuit.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/TimerSection.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

namespace orvane::circuit {

namespace {

// Magnitude below which a double scalar counts as zero.
constexpr double addScalarZeroTolerance = 1e-10;

} // namespace

bool CircuitOptimizerAddScalar0::isAddScalar0(const std::shared_ptr<Node>& node)
{
  const char* gate = node->getGateListName();
  if (std::strcmp(gate, "ADD_SCALAR_INT") == 0) {
    // The typed parameter is reachable only through the concrete class; a node with this gate name
    // but another class is kept.
    const auto* add = dynamic_cast<const AddScalarIntNode*>(node.get());
    return add != nullptr && add->getParam() == 0;
  }
  if (std::strcmp(gate, "ADD_SCALAR_DOUBLE") == 0) {
    const auto* add = dynamic_cast<const AddScalarDoubleNode*>(node.get());
    // A NaN compares false, so it is not zero.
    return add != nullptr && std::abs(add->getParam()) < addScalarZeroTolerance;
  }
  return false;
}

void CircuitOptimizerAddScalar0::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerAddScalar0::optimize");
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
  if (verbose > 2)
    std::cout << "Circuit optimization: Remove Add Scalar 0" << std::endl;

  int32_t removed = 0;
  const std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInTopologicalOrder();
  for (const std::shared_ptr<Node>& add : nodes) {
    if (!isAddScalar0(add))
      continue;
    // Held as copies, so the loops below do not depend on lists that rewiring may change.
    const std::vector<std::shared_ptr<Node>> inputs = add->getInputs();
    const std::vector<std::shared_ptr<Node>> consumers = add->getConsumers();
    // Chains collapse in one sweep: for x, A, B, C with A and B adding zero, A's turn makes B read
    // x, and B's turn then connects C to x.
    for (const std::shared_ptr<Node>& consumer : consumers)
      Node::replaceInputs(consumer, add, inputs.at(0));
    for (const std::shared_ptr<Node>& input : inputs)
      input->removeConsumer(add->getId());
    if (verbose > 2)
      std::cout << "Remove Add Scalar with 0: remove node (" << add->getId() << ") " << std::endl;
    circuit.removeNode(add);
    ++removed;
  }
  if (verbose > 0)
    std::cout << "Circuit optimization: Remove Add Scalar with 0 - removed " << removed << " nodes" << std::endl;
}

} // namespace orvane::circuit
