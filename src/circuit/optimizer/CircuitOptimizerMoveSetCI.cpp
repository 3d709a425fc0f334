/*
 * Reassigns chain indexes in two sweeps that share two maps keyed by node id, the needs and the
 * depths. The upward sweep fills both in reverse topological order while deleting "SET_CI" nodes
 * and unneeded bootstraps. The downward sweep turns them into chain indexes and puts "SET_CI"
 * nodes or re-encoded plaintexts in where a consumer needs less than it is given. The order is
 * fixed: the second sweep reads the needs of consumers it has not reached yet, so the first must
 * have finished. The counters run through both sweeps and feed the printed summary.
 */
#include "circuit/optimizer/CircuitOptimizerMoveSetCI.h"

#include "circuit/graph/Circuit.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/TimerSection.h"

#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::circuit {

namespace {

// Shared by the encoding check and the input ciphertext check, so both report a need above the
// recorded chain index with the same text.
const char* const moveSetCIRiseMessage = "Unexpected rise in chain index due to optimization";

} // namespace

void CircuitOptimizerMoveSetCI::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerMoveSetCI::optimize");
  // Both passes follow consumer and input links, so these must exist before the first one starts.
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
  if (verbose > 2)
    std::cout << "Circuit optimization: Move Set CI" << std::endl;
  NodeValues needs;
  NodeValues depths;
  NamedCounters counters;
  upwardPass(circuit, needs, depths, counters);
  downwardPass(circuit, needs, depths, counters);
  if (verbose > 0) {
    std::cout << "Circuit optimization: Move Set CI - " << std::endl;
    for (const auto& [name, count] : counters.getCounts())
      std::cout << "Circuit optimization:   " << name << ": " << count << std::endl;
  }
}

void CircuitOptimizerMoveSetCI::upwardPass(Circuit& circuit, NodeValues& needs, NodeValues& depths,
                                           NamedCounters& counters)
{
  if (verbose > 2)
    std::cout << "Circuit optimization: Going up" << std::endl;
  const std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInTopologicalOrder();
  // From the ends: every consumer of a node has its need when the node is visited.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    std::shared_ptr<Node> node = *it;
    const uint64_t id = node->getId();
    const std::string gate = node->getGateListName();
    // Producers come later in this sweep, so the node still has its recorded inputs here; no
    // deletion has re-linked them yet.
    depths[id] = getNodeDepthConsumption(node);
    const int32_t consumersNeed = getMaxConsumerNeeds(node, needs);

    // No need is stored for a deleted node: its consumers now hang on its input, which is visited
    // later and takes their needs directly.
    if (gate == "SET_CI") {
      if (verbose > 2)
        std::cout << "Removing " << gate << " (" << id << ")" << std::endl;
      circuit.deleteUnaryNodeAndReconnectInputToOutputs(node);
      counters.increment("removed " + gate);
    } else if (gate == "BOOTSTRAP" || gate == "BOOTSTRAPREAL") {
      // With a minimum of 3, consumers needing 5 keep the bootstrap, and its own need becomes 3,
      // which stops their 5 from travelling further up. Consumers needing 3 or less get it
      // deleted.
      if (consumersNeed > minChainIndexForBootstrapping) {
        // Needed: its input must carry enough levels to be bootstrapped.
        needs[id] = minChainIndexForBootstrapping;
        continue;
      }
      // An input that can be bootstrapped already carries everything the consumers need.
      if (verbose > 2)
        std::cout << "Removing " << gate << " (" << id << ")" << std::endl;
      if (gate == "BOOTSTRAP") {
        circuit.deleteUnaryNodeAndReconnectInputToOutputs(node);
      } else {
        circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(node);
        // The two selectors go with the bootstrap, one count each.
        counters.increment("removed SELECTOR");
        counters.increment("removed SELECTOR");
      }
      counters.increment("removed " + gate);
    } else {
      // A node of depth 1 whose consumers need at most 2 gets need 3; the downward pass subtracts
      // the depth again and so gets back 2 as the output chain index.
      needs[id] = depths.at(id) + consumersNeed;
    }
  }
}

// Only decides and reports; the caller writes the new chain index, so the node is touched only on
// true. Recorded 5 against a need of 3 gives true, 3 against 3 gives false without a trace or
// count, and 2 against 3 throws.
bool CircuitOptimizerMoveSetCI::mustLowerEncoding(const Node& node, int32_t recorded, int32_t need, const char* what,
                                                  NamedCounters& counters) const
{
  if (recorded == need)
    return false;
  if (recorded < need)
    throw std::runtime_error(moveSetCIRiseMessage);
  if (verbose > 2)
    std::cout << "Lowering chain index of " << what << " (" << node.getId() << ") from " << recorded << " to " << need
              << std::endl;
  counters.increment(std::string("reduced ") + node.getGateListName());
  return true;
}

void CircuitOptimizerMoveSetCI::downwardPass(Circuit& circuit, NodeValues& needs, NodeValues& depths,
                                             NamedCounters& counters)
{
  if (verbose > 2)
    std::cout << "Circuit optimization: Going down" << std::endl;
  // Fetched anew because the upward pass deleted nodes. The list is a snapshot: nodes added below
  // are not visited, which is why they get their chain index when they are created.
  const std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInTopologicalOrder();
  for (std::shared_ptr<Node> node : nodes) {
    const uint64_t id = node->getId();
    const std::string gate = node->getGateListName();
    // The chain index of the node's output.
    int32_t ci = 0;
    if (gate == "SET") {
      auto* input = dynamic_cast<InputPtxtNode*>(node.get());
      if (input == nullptr)
        throw std::runtime_error("expecting InputPtxtNode");
      ci = needs[id];
      // Read through a const node: values shared with copies of the circuit are copied only when
      // they change.
      if (mustLowerEncoding(*node, std::as_const(*input).getRawValues().ci, ci, "plain input", counters))
        input->getRawValues().ci = ci;
    } else if (gate == "ENCODE") {
      auto* encode = dynamic_cast<EncodeNode*>(node.get());
      if (encode == nullptr)
        throw std::runtime_error("expecting EncodeNode");
      ci = needs[id];
      if (mustLowerEncoding(*node, encode->getTargetChainIndex(), ci, "encode node", counters))
        encode->setTargetChainIndex(ci);
    } else if (gate == "READ") {
      if (dynamic_cast<InputCtxtNode*>(node.get()) == nullptr)
        throw std::runtime_error("expecting InputCtxtNode");
      // An input ciphertext is never lowered in place.
      ci = node->getChainIndex();
      if (needs[id] > ci)
        throw std::runtime_error(moveSetCIRiseMessage);
    } else if (gate == "BOOTSTRAP" || gate == "BOOTSTRAPREAL") {
      ci = node->getChainIndex();
    } else if (gate == "SELECTOR") {
      // The input comes earlier in topological order, so it already holds its final chain index.
      ci = node->getInputs().at(0)->getChainIndex();
    } else {
      // The largest need among the node's consumers.
      ci = needs.at(id) - depths.at(id);
    }
    node->setChainIndex(ci);

    // A bootstrap-real node's consumers are its selectors, which take its chain index.
    if (gate == "BOOTSTRAPREAL")
      continue;
    // One entry per operand position: a consumer that reads the node twice gets two nodes. A
    // plaintext gets one copy per lower chain index, shared by the consumers that need it.
    const bool plaintext = gate == "SET" || gate == "ENCODE";
    std::map<int32_t, std::shared_ptr<Node>> copies;
    // A copy, because replaceInputs changes the producer's own consumer list while this loop runs.
    std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
    for (std::shared_ptr<Node>& consumer : consumers) {
      const int32_t need = needs[consumer->getId()];
      if (need >= ci)
        continue;
      if (!plaintext) {
        addSetCINode(circuit, node, consumer, need);
        counters.increment("reduced CI");
        continue;
      }
      // Null on the first use of this need, then filled through the reference. With a plaintext at
      // 5 and consumers needing 5, 3 and 3, the first keeps the original and the other two share
      // one copy at 3.
      std::shared_ptr<Node>& copy = copies[need];
      if (!copy) {
        copy = addLoweredPlaintext(circuit, node, need);
        counters.increment("reduced " + gate);
      }
      Node::replaceInputs(consumer, node, copy);
    }
  }
}

std::shared_ptr<Node>
CircuitOptimizerMoveSetCI::addLoweredPlaintext(Circuit& circuit, const std::shared_ptr<Node>& producer, int chainIndex)
{
  std::shared_ptr<Node> copy;
  const auto id = static_cast<uint64_t>(circuit.nextNodeId.fetch_add(1));
  if (const auto* set = dynamic_cast<const InputPtxtNode*>(producer.get())) {
    LeveledRawValues values = set->getRawValues();
    values.ci = chainIndex;
    copy = std::make_shared<InputPtxtNode>(id, values);
  } else if (const auto* encode = dynamic_cast<const EncodeNode*>(producer.get())) {
    copy = std::make_shared<EncodeNode>(id, encode->getInputIds().at(0), chainIndex);
  } else {
    // Both casts have failed here, so the gate name is what selects the class named in the
    // message.
    throw std::runtime_error(std::string("expecting ") +
                             (producer->getGateListName() == std::string("SET") ? "InputPtxtNode" : "EncodeNode"));
  }
  if (verbose > 2)
    std::cout << "Adding " << producer->getGateListName() << "(" << id << ") " << chainIndex << " copy of "
              << producer->getId() << std::endl;
  copy->copyMetadata(producer);
  // Set after copyMetadata, so that nothing taken from the producer can override the lowered chain
  // index.
  copy->setChainIndex(chainIndex);
  circuit.addNode(copy);
  return copy;
}

std::shared_ptr<Node> CircuitOptimizerMoveSetCI::addSetCINode(Circuit& circuit, std::shared_ptr<Node>& producer,
                                                              std::shared_ptr<Node>& consumer, int chainIndex)
{
  const auto id = static_cast<uint64_t>(circuit.nextNodeId.fetch_add(1));
  if (verbose > 2)
    std::cout << "Adding SetCI(" << id << ") " << chainIndex << " node between " << producer->getId() << " and "
              << consumer->getId() << std::endl;
  auto setCI = std::make_shared<SetCINode>(id);
  setCI->addInputId(producer->getId());
  setCI->setParam(chainIndex);
  setCI->copyMetadata(producer);
  setCI->setChainIndex(chainIndex);
  setCI->setExecutionIndex(consumer->getExecutionIndex());
  // The consumer reads the new node at one operand position; its entry in the producer's
  // consumers goes with it, and its other positions keep theirs.
  Node::replaceInputs(consumer, producer, setCI);
  circuit.addNode(setCI);
  return setCI;
}

} // namespace orvane::circuit
