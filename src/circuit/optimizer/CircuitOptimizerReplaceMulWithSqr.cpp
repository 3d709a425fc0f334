/*
 * Rewrites self-products as squares in one topological sweep over a snapshot of the nodes. For
 * each match it builds the new node, moves the consumers onto it, detaches the old node from its
 * inputs and then swaps the two in the circuit. The sweep needs built edges and leaves them built
 * at the end.
 */
#include "circuit/optimizer/CircuitOptimizerReplaceMulWithSqr.h"

#include "circuit/graph/Circuit.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/TimerSection.h"

#include <cstring>
#include <iostream>
#include <vector>

namespace orvane::circuit {

bool CircuitOptimizerReplaceMulWithSqr::isMulNode(const std::shared_ptr<Node>& node)
{
  return std::strcmp(node->getGateListName(), "MUL") == 0;
}

void CircuitOptimizerReplaceMulWithSqr::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerReplaceMulWithSqr::optimize");
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
  if (verbose > 2)
    std::cout << "Circuit optimization: Replace nodes Mul(In, In) with SQ(In)" << std::endl;

  int32_t replaced = 0;
  const std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInTopologicalOrder();
  for (const std::shared_ptr<Node>& mul : nodes) {
    // Judged by the inputs it has now, after the re-linking done for earlier nodes.
    const std::vector<uint64_t>& ids = mul->getInputIds();
    // The size test guards the two reads after it. With 6 = MUL(5, 5), 7 = MUL(6, 6) and 8 as the
    // next free id, 6 becomes 8 = SQ(5), so 7 then reads 8 twice and becomes 9 = SQ(8).
    if (!isMulNode(mul) || ids.size() < 2 || ids[0] != ids[1])
      continue;
    const std::vector<std::shared_ptr<Node>> inputs = mul->getInputs();
    // Copied first, as the re-linking below changes the product's own list.
    const std::vector<std::shared_ptr<Node>> consumers = mul->getConsumers();
    const auto id = static_cast<uint64_t>(circuit.nextNodeId.fetch_add(1));
    auto square = std::make_shared<SquareNode>(id);
    square->addInputId(ids[0]);
    square->copyMetadata(mul);
    // A consumer that reads the product twice is listed twice and moves both positions.
    for (const std::shared_ptr<Node>& consumer : consumers)
      Node::replaceInputs(consumer, mul, square);
    for (const std::shared_ptr<Node>& input : inputs)
      input->removeConsumer(mul->getId());
    if (verbose > 2)
      std::cout << "replace (" << mul->getId() << "):" << mul->getGateListName() << "  with (" << square->getId()
                << "): " << square->getGateListName() << std::endl;
    circuit.addNode(square);
    circuit.removeNode(mul);
    ++replaced;
  }
  if (verbose > 0)
    std::cout << "Circuit optimization: Replace mul with sqr - replaced " << replaced << " nodes" << std::endl;
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
}

} // namespace orvane::circuit
