/*
 * Builds, copies and queries a network graph held in two forms: index edges in graph, and direct
 * links between the nodes. The graph is the authority, and connectNodesByGraph can rebuild indexes
 * and links from it. Building steps update both forms together, so that a node's index, its graph
 * node and its position in nodes agree. Since nodes also point back at their circuit, copying and
 * moving end in adoptNodes. Flags are a plain set of strings that operations can require or
 * forbid.
 */
#include "ai/tc/TensorCircuit.h"

#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"

#include <climits>
#include <stdexcept>

namespace orvane {

// These strings are written with saved circuits, so changing one would stop the flag from matching
// in existing files.
const std::string TensorCircuit::FLAG_INIT_ARCH = "init_arch";
const std::string TensorCircuit::FLAG_PLAIN_WEIGHTS = "plain_weights";
const std::string TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED = "confidential_info_cleared";

TensorCircuit::TensorCircuit(const TensorCircuitConfig& config) : config(config) {}

TensorCircuit::TensorCircuit(const TensorCircuit& other) : SaveableBasic(other) { copyStructureFrom(other); }

TensorCircuit& TensorCircuit::operator=(const TensorCircuit& other)
{
  // Without this test, self-assignment would replace the nodes by weightless clones and drop the
  // plain-weights flag.
  if (this != &other)
    copyStructureFrom(other);
  connectNodesByGraph();
  return *this;
}

TensorCircuit::TensorCircuit(TensorCircuit&& other) : SaveableBasic(other) { takeContentFrom(other); }

TensorCircuit& TensorCircuit::operator=(TensorCircuit&& other)
{
  // Without this test, a self-move would end with the circuit clearing its own nodes.
  if (this != &other)
    takeContentFrom(other);
  return *this;
}

TensorCircuit::~TensorCircuit() = default;

void TensorCircuit::takeContentFrom(TensorCircuit& other)
{
  // neuralNetConfig is left alone here and in copyStructureFrom, which is why constructors leave
  // it null and assignments keep the old link.
  heContext = other.heContext;
  graph = std::move(other.graph);
  config = std::move(other.config);
  flags = std::move(other.flags);
  nodes = std::move(other.nodes);
  // A moved-from container has an unspecified state, so other is reset explicitly; its graph and
  // node list then agree again, both empty.
  other.graph = Graph();
  other.flags.clear();
  other.nodes.clear();
  adoptNodes();
}

void TensorCircuit::copyStructureFrom(const TensorCircuit& other)
{
  // The clones are made before any member changes, so a clone that throws leaves this circuit as
  // it was.
  std::vector<std::shared_ptr<TcNode>> copies;
  copies.reserve(other.nodes.size());
  for (const std::shared_ptr<TcNode>& n : other.nodes)
    copies.push_back(n->cloneWithoutWeights());
  heContext = other.heContext;
  graph = other.graph;
  config = other.config;
  flags = other.flags;
  // The clones hold no weight values, so the copied flag would be untrue.
  flags.erase(FLAG_PLAIN_WEIGHTS);
  nodes = std::move(copies);
  adoptNodes();
}

void TensorCircuit::adoptNodes()
{
  // After a move the nodes still point at the old circuit, and clones need an owner too.
  for (const std::shared_ptr<TcNode>& n : nodes)
    n->tensorCircuit = this;
  connectNodesByGraph();
}

std::shared_ptr<TcNode> TensorCircuit::addNode(NodeType type, const std::vector<std::shared_ptr<TcNode>>& inputs)
{
  // All inputs are checked before anything is created, so a refused call leaves the circuit
  // unchanged. The final identity test catches a stale node: if node 4 was removed but is still
  // held by a caller, and a new node 4 was added, the old one passes the circuit and range tests
  // and fails only there.
  for (const std::shared_ptr<TcNode>& in : inputs)
    if (in == nullptr || in->tensorCircuit != this || in->index < 0 || in->index >= getNumNodes() ||
        nodes[in->index] != in)
      throw std::out_of_range("An input of the new node does not belong to this tensor circuit");
  std::shared_ptr<TcNode> node = TcNode::constructByType(type);
  // The graph node and the nodes entry are added as a pair, so the index the graph returns must
  // equal the position that push_back fills.
  const int newIndex = graph.addNode();
  node->tensorCircuit = this;
  node->index = newIndex;
  nodes.push_back(node);
  for (const std::shared_ptr<TcNode>& in : inputs) {
    connectNodesInternalPointers(in->index, newIndex);
    graph.addEdge(in->index, newIndex);
  }
  return node;
}

void TensorCircuit::connectNodes(int from, int to)
{
  // The links come first because they reject a bad index before the graph gains an edge.
  connectNodesInternalPointers(from, to);
  graph.addEdge(from, to);
}

void TensorCircuit::connectNodesInternalPointers(int from, int to)
{
  // Both lookups precede both appends, so a bad index cannot leave a one-sided link.
  TcNode& src = *nodes.at(from);
  TcNode& dst = *nodes.at(to);
  src.outputNodes.push_back(&dst);
  dst.inputNodes.push_back(&src);
}

void TensorCircuit::connectNodesByGraph()
{
  // Every node is cleared before any is linked, because linking node j also appends to the outputs
  // of its producers; clearing in the same pass would erase some of those.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->inputNodes.clear();
    nodes[i]->outputNodes.clear();
    nodes[i]->index = static_cast<int>(i);
  }
  // Consumers are visited in ascending order, so a node's outputs end up sorted by index: edges 0
  // -> 2 and 0 -> 1 give node 0 the outputs 1, 2.
  for (int j = 0; j < getNumNodes(); ++j)
    for (int i : graph.getInboundNodes(j))
      connectNodesInternalPointers(i, j);
}

void TensorCircuit::removeNode(int index)
{
  const TcNode& node = *nodes.at(index);
  // Taking out a node before the last would shift the indexes of those after it, and a linked node
  // would leave dangling pointers in its neighbours.
  if (index != getNumNodes() - 1 || !node.inputNodes.empty() || !node.outputNodes.empty())
    throw std::runtime_error("not supported yet");
  graph.removeNode(index);
  nodes.pop_back();
}

TcNode& TensorCircuit::getNode(int index) { return *nodes.at(index); }
const TcNode& TensorCircuit::getNode(int index) const { return *nodes.at(index); }
std::shared_ptr<TcNode> TensorCircuit::getNodePtr(int index) { return nodes.at(index); }
std::shared_ptr<const TcNode> TensorCircuit::getNodePtr(int index) const { return nodes.at(index); }

int TensorCircuit::getNumNodes(NodeType type) const { return getNumNodes(std::set<NodeType>{type}); }

int TensorCircuit::getNumNodes(const std::set<NodeType>& types) const
{
  int res = 0;
  for (const std::shared_ptr<TcNode>& n : nodes)
    if (types.count(n->getType()) > 0)
      ++res;
  return res;
}

int TensorCircuit::getNumParameters() const
{
  int64_t res = 0;
  for (const std::shared_ptr<TcNode>& n : nodes) {
    res += n->getNumParameters();
    // The sum is kept in 64 bits and tested after each node, so it is caught before being narrowed
    // to int.
    if (res > INT_MAX || res < INT_MIN)
      throw std::overflow_error("Number of parameters of the tensor circuit exceeds the 32-bit integer range");
  }
  return static_cast<int>(res);
}

bool TensorCircuit::getChannelsLast() const
{
  always_assert(!nodes.empty());
  return nodes.at(0)->outputShape.getChannelsLast();
}

int TensorCircuit::getInputNodeIndex() const
{
  always_assert(!nodes.empty());
  return graph.getTopologicalOrder().at(0);
}

std::vector<int> TensorCircuit::getNodesFedByInput() const { return graph.getOutboundNodes(getInputNodeIndex()); }

int TensorCircuit::getLastNodeIndex() const
{
  always_assert(!nodes.empty());
  return graph.getTopologicalOrder().back();
}

int TensorCircuit::getLeadingFirstNodeIndex() const
{
  const std::vector<int> fedByInput = getNodesFedByInput();
  always_assert(!fedByInput.empty());
  // Candidates are tried in the graph's outbound order, so an input feeding a reshape and then a
  // convolution yields the convolution.
  for (int i : fedByInput) {
    const NodeType t = nodes.at(i)->getType();
    if (t == CONV_2D_NODE || t == AVERAGE_POOLING_NODE)
      return i;
  }
  // Position 1 exists because the input node feeds at least one other node.
  return graph.getTopologicalOrder().at(1);
}

const HeContext& TensorCircuit::getHeContext() const
{
  if (heContext == nullptr)
    throw std::runtime_error("Tensor circuit has uninitialized HE");
  return *heContext;
}

const NeuralNetConfig& TensorCircuit::getNeuralNetConfig() const
{
  if (neuralNetConfig == nullptr)
    throw std::runtime_error("NeuralNetConfig not set");
  return *neuralNetConfig;
}

void TensorCircuit::runHe(const std::map<std::string, std::shared_ptr<const CTileTensor>>& /*inputs*/) const
{
  throw std::runtime_error("TensorCircuit::runHe not implemented");
}

void TensorCircuit::setFlags(const std::vector<std::string>& newFlags)
{
  flags.insert(newFlags.begin(), newFlags.end());
}

void TensorCircuit::clearFlags(const std::vector<std::string>& oldFlags)
{
  for (const std::string& f : oldFlags)
    flags.erase(f);
}

bool TensorCircuit::hasFlags(const std::vector<std::string>& required) const
{
  for (const std::string& f : required)
    if (flags.count(f) == 0)
      return false;
  return true;
}

void TensorCircuit::assertHasFlags(const std::vector<std::string>& required, const std::string& operation) const
{
  // Unlike hasFlags, which stops at the first gap, this gathers every missing flag so that one
  // error names them all.
  std::vector<std::string> missing;
  for (const std::string& f : required)
    if (flags.count(f) == 0)
      missing.push_back(f);
  if (!missing.empty())
    throw std::runtime_error(operation + ": tensor-circuit is missing required flags " + vectorToString(missing));
}

void TensorCircuit::assertNoFlags(const std::vector<std::string>& forbidden, const std::string& operation) const
{
  std::vector<std::string> present;
  for (const std::string& f : forbidden)
    if (flags.count(f) > 0)
      present.push_back(f);
  if (!present.empty())
    throw std::runtime_error(operation + ": tensor-circuit has flags not allowed in this operation, " +
                             vectorToString(present));
}

std::string TensorCircuit::getFlagsAsString() const
{
  // The set iterates in sorted order, so the text does not depend on the order in which flags were
  // set.
  return vectorToString(std::vector<std::string>(flags.begin(), flags.end()), true);
}

} // namespace orvane
