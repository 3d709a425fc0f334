#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace orvane {

/// Graph is a directed graph of integer node ids 0..n-1 that keeps, for every
/// node, the ordered list of its inbound nodes (predecessors). No edge is stored
/// twice. Nodes carry no payload; their ids index the caller's own node table.
///
/// getTopologicalOrder caches its result although it is const, so a graph shared
/// between threads must not be asked for its order concurrently.
class Graph : public SaveableBasic
{
public:
  /// Largest number of nodes that load accepts.
  static constexpr uint64_t MAX_LOADED_NODES = 100000;
  /// Largest number of inbound entries of one node that load accepts.
  static constexpr int MAX_LOADED_INBOUND = 100000;
  /// Largest total number of edges that load accepts.
  static constexpr int64_t MAX_LOADED_EDGES = 1000000;

  Graph() = default;
  ~Graph() override = default;

  /// Returns the number of nodes.
  int getNumNodes() const { return static_cast<int>(graph.size()); }

  /// Appends a node with no edges and returns its id.
  int addNode();

  /// Adds the edge from -> to unless it exists, first growing the graph to max(from, to) + 1 nodes.
  /// @throws std::runtime_error "Node <id> does not exist in graph" for a negative id.
  void addEdge(int from, int to);

  /// Returns whether the edge from -> to exists (false for ids that are not nodes).
  bool doesEdgeExists(int from, int to) const;

  /// Removes node n with its edges and renumbers the nodes above it down by one.
  /// @throws std::runtime_error "Node <n> does not exist in graph".
  void removeNode(int n);

  /// Removes the edge from -> to (nothing when absent).
  /// @throws std::runtime_error "Node <id> does not exist in graph" for from, then to.
  void removeEdge(int from, int to);

  /// Returns the total number of edges.
  int getNumEdges() const;

  /// Returns n's inbound nodes in stored order.
  /// @throws std::runtime_error "Node <n> does not exist in graph".
  std::vector<int> getInboundNodes(int n) const;

  /// Returns the nodes with an edge from n, in increasing order.
  /// @throws std::runtime_error "Node <n> does not exist in graph".
  std::vector<int> getOutboundNodes(int n) const;

  /// Returns the position of p in n's inbound list.
  /// @throws std::runtime_error "Node <id> does not exist in graph" for n, then p;
  ///         "Node <p> is not an inbound node of node <n>" when p does not feed n.
  int getInboundNodeIndex(int n, int p) const;

  /// Keeps node n but removes it from the flow: each successor's inbound entry of n
  /// is replaced, in place, by n's predecessors that do not already feed it.
  /// @throws std::runtime_error "Node <n> does not exist in graph".
  void bypassNode(int n);

  /// Inserts the unconnected node n between node m and all of m's predecessors.
  /// @throws std::runtime_error "Node <n> must not be connected", or the missing-node error.
  void placeBefore(int n, int m);

  /// Inserts the unconnected node n between node m and all of m's successors; each
  /// successor receives n at the inbound position m had.
  /// @throws std::runtime_error "Node <n> must not be connected", or the missing-node error.
  void placeAfter(int n, int m);

  /// Moves n to stand just before m (bypassNode then placeBefore), unless n -> m exists.
  void repositionBefore(int n, int m);

  /// Moves n to stand just after m (bypassNode then placeAfter), unless m -> n exists.
  void repositionAfter(int n, int m);

  /// Returns all nodes in topological order, the smallest ready id first (cached).
  /// @throws assert_error "topologicalOrder.size() == graph.size()" when the graph has a cycle.
  std::vector<int> getTopologicalOrder() const;

  /// Returns the nodes reachable from start (start included), following edges forward, backward or both.
  /// @throws std::runtime_error when neither direction is requested, or start is not a node.
  std::set<int> getReachableNodes(int start, bool forward, bool backward) const;

  /// Returns whether every node is reachable from n.
  bool doAllNodesReachableFrom(int n) const;

  /// Returns whether every node has a path to n.
  bool doAllNodesReach(int n) const;

  /// Returns whether the graph is connected, ignoring edge directions.
  /// @throws std::runtime_error "Node 0 does not exist in graph" on an empty graph.
  bool isSingleComponent() const;

  /// Writes the node count (8 bytes), each inbound list and the cached order; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads what save writes, replacing the graph; returns the bytes read.
  /// @throws std::runtime_error for more than MAX_LOADED_NODES nodes, MAX_LOADED_EDGES edges,
  ///         an id that is not a node, a duplicate edge or a cached order that is not a
  ///         topological order of the graph; the graph is unchanged then.
  std::streamoff load(std::istream& stream) override;

  /// Prints the node and edge counts and each node's inbound list.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  // Entry i lists the nodes with an edge into node i, in insertion order.
  std::vector<std::vector<int>> graph;
  // Cached result of getTopologicalOrder; empty when not computed.
  mutable std::vector<int> topologicalOrder;

  bool isNode(int n) const { return n >= 0 && n < getNumNodes(); }
  void checkNode(int n) const;
  // Empties the cache, then refuses a node n that has any edge (placeBefore, placeAfter).
  void checkPlaceable(int n);
  // Outbound lists of every node, each in increasing order.
  std::vector<std::vector<int>> buildOutbound() const;
  // Validates a loaded graph and cached order.
  static void validateLoaded(const std::vector<std::vector<int>>& g, const std::vector<int>& order);
};

} // namespace orvane
