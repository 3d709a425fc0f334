/*
 * Takes nodes out of a circuit whose edges are already built. The two delete functions first point
 * the readers of a pass-through node, or of its selectors, at the matching input through
 * Node::replaceInputs, then hand the bypassed nodes to removeNode. That function refuses a node
 * that still has consumers, so rewiring has to come first. It then unlinks the node from its
 * inputs, its groups and the id map.
 */
#include "circuit/graph/Circuit.h"

#include "circuit/nodes/Node.h"
#include "circuit/nodes/SelectorNode.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::circuit {

void Circuit::removeNode(const std::shared_ptr<Node>& node)
{
  if (!edgesBuilt)
    throw std::runtime_error("Can't remove a node before edges are built");
  if (isUnlabeledParameters(node))
    throw std::runtime_error("Removing an unlabeled parameter leaks information");
  if (std::string(node->getGateListName()) == "OUTPUT")
    throw std::runtime_error("Cannot remove an output node");
  if (!node->getConsumers().empty())
    throw std::runtime_error("Can't remove a node with consumers");

  const uint64_t id = node->getId();
  // A copy: removing a consumer from an input may release the last other reference to it.
  const std::vector<std::shared_ptr<Node>> inputs = node->getInputs();
  for (const std::shared_ptr<Node>& input : inputs)
    input->removeConsumer(id);
  std::lock_guard<std::mutex> lock(circuitMutex);
  for (const std::string& group : node->getGroups())
    nodeIdsByGroup[group].erase(id);
  node->clearEdges();
  nodeById.erase(id);
}

void Circuit::deleteUnaryNodeAndReconnectInputToOutputs(std::shared_ptr<Node>& node)
{
  const std::vector<std::shared_ptr<Node>> ins = node->getInputs();
  if (ins.size() != 1)
    throw std::runtime_error("Expecting unary node");
  // A copy, because the rewiring below changes who consumes the node while the loop runs.
  const std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
  for (const std::shared_ptr<Node>& consumer : consumers)
    Node::replaceInputs(consumer, node, ins[0]);
  removeNode(node);
}

void Circuit::deleteBootstrapRealNodeAndReconnectInputsToOutputs(std::shared_ptr<Node>& node)
{
  if (std::string(node->getGateListName()) != "BOOTSTRAPREAL")
    throw std::runtime_error("Expecting BootstrapReal Node");
  const std::vector<std::shared_ptr<Node>> ins = node->getInputs();
  const std::vector<std::shared_ptr<Node>> cons = node->getConsumers();
  if (ins.size() != 2 || cons.size() != 2)
    throw std::runtime_error("Expecting two inputs and two consumers for BOOTSTRAPREAL node");
  auto s0 = std::dynamic_pointer_cast<SelectorNode>(cons[0]);
  auto s1 = std::dynamic_pointer_cast<SelectorNode>(cons[1]);
  if (!s0 || !s1)
    throw std::runtime_error("Expecting selector consumers for BOOTSTRAPREAL node");
  // Output 0 stands for input 0 and output 1 for input 1, but the consumers may be listed either
  // way round. With indices 1 and 0 the swap makes s0 the selector of output 0, so its readers get
  // ins[0].
  if (s0->getOutputIndex() != 0)
    std::swap(s0, s1);

  const std::pair<std::shared_ptr<Node>, std::shared_ptr<Node>> rewire[2] = {{s0, ins[0]}, {s1, ins[1]}};
  for (const auto& [selector, input] : rewire) {
    const std::vector<std::shared_ptr<Node>> readers = selector->getConsumers();
    for (const std::shared_ptr<Node>& reader : readers)
      Node::replaceInputs(reader, selector, input);
  }
  // The selectors go first: they are the node's consumers, and removing each one takes it off the
  // node's consumer list. Removing the node before them would throw.
  std::shared_ptr<Node> first = s0;
  std::shared_ptr<Node> second = s1;
  removeNode(first);
  removeNode(second);
  removeNode(node);
}

} // namespace orvane::circuit
