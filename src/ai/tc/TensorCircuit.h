#pragma once

#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/nodes/NodeType.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/SaveableBasic.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane {

class CTileTensor;
class HeContext;
class NeuralNetConfig;
class TcNode;

/// TensorCircuit is the plain graph of a neural network: its nodes (node i has index i), a
/// directed graph over their indexes (an edge i -> j: node j consumes node i's output), the flags
/// that record which preparation steps have run, a configuration, and links to the HE context and
/// to the owning model's network configuration.
///
/// Invariants (restored by connectNodesByGraph, checked by validateLegalSimpleCircuit): one graph
/// node per circuit node; every node's circuit is this one and its index its position; a node's
/// inputs are its graph inbound nodes in the graph's order. A copy never carries plain weight
/// values, nor the flag "plain_weights".
class TensorCircuit : public SaveableBasic
{
public:
  static const std::string FLAG_INIT_ARCH;
  static const std::string FLAG_PLAIN_WEIGHTS;
  static const std::string FLAG_CONFIDENTIAL_INFO_CLEARED;

  /// Load limits of the flag list.
  static constexpr int64_t MAX_LOADED_FLAGS = 100000;
  static constexpr int64_t MAX_LOADED_FLAG_LENGTH = 1024;

  /// Creates an empty circuit with a copy of config, no flags and no links.
  explicit TensorCircuit(const TensorCircuitConfig& config = TensorCircuitConfig());

  /// Copies the HE context link, graph, configuration and flags (without "plain_weights"), and
  /// each node without its weight values; the network configuration link is null.
  TensorCircuit(const TensorCircuit& other);

  /// As the copy constructor, keeping this circuit's network configuration link.
  TensorCircuit& operator=(const TensorCircuit& other);

  /// Takes other's HE context link, graph, configuration, flags and nodes with their weights;
  /// other is left with no node, no flag and an empty graph. The network configuration link is null.
  TensorCircuit(TensorCircuit&& other);

  /// As the move constructor, keeping this circuit's network configuration link.
  TensorCircuit& operator=(TensorCircuit&& other);

  ~TensorCircuit() override;

  // ---- Building ----

  /// Adds a node of type fed by the given nodes (in that order) and returns it.
  /// @throws as TcNode::constructByType; std::out_of_range for an input of another circuit.
  std::shared_ptr<TcNode> addNode(NodeType type, const std::vector<std::shared_ptr<TcNode>>& inputs);

  /// Links node from to node to and adds the graph edge (once per pair).
  /// @throws std::out_of_range for an index outside the nodes.
  void connectNodes(int from, int to);

  /// Appends to to from's outputs and from to to's inputs, without looking for an existing link.
  /// @throws std::out_of_range for an index outside the nodes.
  void connectNodesInternalPointers(int from, int to);

  /// Rebuilds every node's index and links from the graph.
  void connectNodesByGraph();

  /// Removes the last node when it has no links.
  /// @throws std::out_of_range outside the nodes; std::runtime_error "not supported yet" otherwise.
  void removeNode(int index);

  // ---- Queries ----

  /// @throws std::out_of_range outside the nodes.
  TcNode& getNode(int index);
  const TcNode& getNode(int index) const;
  std::shared_ptr<TcNode> getNodePtr(int index);
  std::shared_ptr<const TcNode> getNodePtr(int index) const;

  int getNumNodes() const { return static_cast<int>(nodes.size()); }
  /// Returns the number of nodes of type.
  int getNumNodes(NodeType type) const;
  /// Returns the number of nodes whose type is in types.
  int getNumNodes(const std::set<NodeType>& types) const;

  /// Returns the sum of the nodes' parameter counts.
  /// @throws std::overflow_error when it does not fit an int.
  int getNumParameters() const;

  /// Returns the channels-last flag of node 0's output shape.
  /// @throws assert_error "!nodes.empty()" for an empty circuit.
  bool getChannelsLast() const;

  /// Return the first and the last node of the topological order, and the nodes fed by the first.
  /// @throws assert_error "!nodes.empty()" for an empty circuit.
  int getInputNodeIndex() const;
  std::vector<int> getNodesFedByInput() const;
  int getLastNodeIndex() const;

  /// Returns the first convolution or average pooling fed by the input node, else the second node
  /// of the topological order.
  /// @throws assert_error "!fedByInput.empty()" when the input feeds nothing.
  int getLeadingFirstNodeIndex() const;

  const Graph& getGraph() const { return graph; }

  /// @throws std::runtime_error "Tensor circuit has uninitialized HE" without a context.
  const HeContext& getHeContext() const;
  bool hasHeContext() const { return heContext != nullptr; }
  /// Links the HE context (which must outlive the circuit).
  void setHeContext(const HeContext& he) { heContext = &he; }

  /// @throws std::runtime_error "NeuralNetConfig not set" when the owner has set none.
  const NeuralNetConfig& getNeuralNetConfig() const;
  /// Links the owning model's network configuration (null to unlink).
  void setNeuralNetConfig(const NeuralNetConfig* netConfig) { neuralNetConfig = netConfig; }

  const TensorCircuitConfig& getConfig() const { return config; }
  TensorCircuitConfig& getConfig() { return config; }
  bool isVerbose() const { return config.verbosity > 0; }

  /// @throws std::runtime_error "TensorCircuit::runHe not implemented".
  void runHe(const std::map<std::string, std::shared_ptr<const CTileTensor>>& inputs) const;

  // ---- Structure checks and rewrites ----

  /// Checks the circuit's structure: graph and node counts, not empty, a single input node at
  /// index 0, more than the input node, one component, and each node's input count against the
  /// graph and against its type.
  /// @throws assert_error "graph.getNumNodes() == nodes.size()"; std::runtime_error with the
  ///         first broken rule's message.
  void validateLegalSimpleCircuit() const;

  /// Moves flatten nodes across chains of polynomial activations: directly after a convolution in
  /// image-to-column mode, else directly before a fully connected node. Indexes stay.
  void alignFlattenNodes(bool imageToColMode);

  /// Replaces every reshape node that turns a 4-D input into [batch, elements per sample] (the
  /// batch dimension kept) by a flatten node with the same name, shapes and links: both keep the
  /// row-major order of the elements, so the circuit computes the same. The flatten is tagged
  /// TcNode::TAG_FILE_RESHAPE, so that it prints as the file's reshape. Indexes stay.
  void replaceFlatteningReshapes();

  /// Merges every slice whose producer is a slice feeding nothing else into that producer and
  /// removes it, so chains of slices collapse into their first.
  /// @throws assert_error "graph.getInboundNodes(i).size() == 1" for a slice without one producer.
  void aggregateSliceNodes();

  /// Copies every node's plain weight values from source (same structure) and sets
  /// "plain_weights".
  /// @throws assert_error "getNumNodes() == other.getNumNodes()" and the weight-structure
  ///         assertions; std::runtime_error the flag message "copying plain weights: ...".
  void copyPlainWeights(const TensorCircuit& other);

  // ---- Flags ----

  void setFlags(const std::vector<std::string>& newFlags);
  void clearFlags(const std::vector<std::string>& oldFlags);
  /// Returns whether every given flag is set (true for none).
  bool hasFlags(const std::vector<std::string>& required) const;

  /// @throws std::runtime_error "<operation>: tensor-circuit is missing required flags [a,b]".
  void assertHasFlags(const std::vector<std::string>& required, const std::string& operation) const;

  /// @throws std::runtime_error "<operation>: tensor-circuit has flags not allowed in this
  ///         operation, [a,b]".
  void assertNoFlags(const std::vector<std::string>& forbidden, const std::string& operation) const;

  /// Returns all flags, sorted, as "[a,b]".
  std::string getFlagsAsString() const;

  // ---- Persistence ----

  /// Writes the graph, the configuration, the node count, each node's type and body, and the
  /// flags; returns the bytes written. The links are not saved.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a saved circuit into a temporary (with this circuit's links, so that HE weights find
  /// the context) and takes it when complete; returns the bytes read.
  /// @throws std::runtime_error "Tensor circuit body declares <n> nodes but its graph has <m>",
  ///         the factory's errors for a bad type, and every reading error; the circuit is then
  ///         unchanged.
  std::streamoff load(std::istream& stream) override;

private:
  const NeuralNetConfig* neuralNetConfig = nullptr;
  const HeContext* heContext = nullptr;
  Graph graph;
  std::vector<std::shared_ptr<TcNode>> nodes;
  TensorCircuitConfig config;
  std::set<std::string> flags;

  // copyStructureFrom takes other's context link, graph, configuration, flags (without
  // "plain_weights") and weightless node copies.
  void copyStructureFrom(const TensorCircuit& other);
  // takeContentFrom moves other's context link, graph, configuration, flags and nodes here.
  void takeContentFrom(TensorCircuit& other);
  // adoptNodes points every node at this circuit and rebuilds the links.
  void adoptNodes();
  // mergeSliceInto merges the slice at row into its producer slice p and removes it.
  void mergeSliceInto(int row, int p);
};

} // namespace orvane
