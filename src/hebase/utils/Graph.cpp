/*
 * Keeps a directed graph as one list of predecessors per node, where a node's id is its index in
 * the outer vector. Successors are not stored: they are derived by scanning those lists. The order
 * inside a list is that of the node's inputs, so the rewiring methods take care to preserve it,
 * and a list holds no predecessor twice. A computed topological order is cached next to the lists;
 * an empty cache means "not computed", and edits that could make it wrong clear it. Saving writes
 * both lists and cache, and loading validates both before they replace the current graph.
 */
#include "hebase/utils/Graph.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace orvane {

namespace {

std::runtime_error missingNode(int n)
{
  return std::runtime_error("Node " + std::to_string(n) + " does not exist in graph");
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

} // namespace

void Graph::checkNode(int n) const
{
  if (!isNode(n))
    throw missingNode(n);
}

int Graph::addNode()
{
  graph.emplace_back();
  topologicalOrder.clear();
  return getNumNodes() - 1;
}

// Missing endpoints are created on demand: on a graph of 2 nodes, an edge 0 -> 4 grows it to 5.
// Negative ids are refused first, because the cast to an unsigned size below would turn them into
// huge values. An edge that already exists returns early and leaves the cached order in place.
void Graph::addEdge(int from, int to)
{
  if (from < 0)
    throw missingNode(from);
  if (to < 0)
    throw missingNode(to);
  if (isNode(from) && isNode(to) && contains(graph[to], from))
    return;
  const std::size_t needed = static_cast<std::size_t>(std::max(from, to)) + 1;
  if (needed > graph.size())
    graph.resize(needed);
  graph[to].push_back(from);
  topologicalOrder.clear();
}

bool Graph::doesEdgeExists(int from, int to) const { return isNode(from) && isNode(to) && contains(graph[to], from); }

void Graph::removeNode(int n)
{
  checkNode(n);
  graph.erase(graph.begin() + n);
  // Ids above n move down by one to match the erased slot. The reference to n must go before the
  // shift, or the former n + 1 would be mistaken for it: removing node 1 turns the list [0, 1, 2]
  // into [0, 2], then [0, 1].
  for (std::vector<int>& inbound : graph) {
    auto it = std::find(inbound.begin(), inbound.end(), n);
    if (it != inbound.end())
      inbound.erase(it);
    for (int& id : inbound)
      if (id > n)
        --id;
  }
  topologicalOrder.clear();
}

// Both nodes must exist, but a missing edge between them is not an error.
void Graph::removeEdge(int from, int to)
{
  checkNode(from);
  checkNode(to);
  std::vector<int>& inbound = graph[to];
  auto it = std::find(inbound.begin(), inbound.end(), from);
  if (it != inbound.end())
    inbound.erase(it);
  topologicalOrder.clear();
}

int Graph::getNumEdges() const
{
  std::size_t res = 0;
  for (const std::vector<int>& inbound : graph)
    res += inbound.size();
  return static_cast<int>(res);
}

std::vector<int> Graph::getInboundNodes(int n) const
{
  checkNode(n);
  return graph[n];
}

std::vector<int> Graph::getOutboundNodes(int n) const
{
  checkNode(n);
  std::vector<int> res;
  for (int i = 0; i < getNumNodes(); ++i)
    if (contains(graph[i], n))
      res.push_back(i);
  return res;
}

// Inverts all lists in one pass, which is cheaper than calling getOutboundNodes for every node. As
// i only grows, each result is ascending and a repeated i could only be the last entry, so
// checking back() is enough.
std::vector<std::vector<int>> Graph::buildOutbound() const
{
  std::vector<std::vector<int>> out(graph.size());
  for (int i = 0; i < getNumNodes(); ++i)
    for (int p : graph[i])
      if (out[p].empty() || out[p].back() != i)
        out[p].push_back(i);
  return out;
}

int Graph::getInboundNodeIndex(int n, int p) const
{
  checkNode(n);
  checkNode(p);
  const std::vector<int>& inbound = graph[n];
  auto it = std::find(inbound.begin(), inbound.end(), p);
  if (it == inbound.end())
    throw std::runtime_error("Node " + std::to_string(p) + " is not an inbound node of node " + std::to_string(n));
  return static_cast<int>(it - inbound.begin());
}

// Joins n's predecessors directly to its successors and leaves n in the graph without edges, so no
// id changes. With n's inputs [c, d], a successor's inputs [a, n, b] become [a, c, d, b].
void Graph::bypassNode(int n)
{
  std::vector<int> in = getInboundNodes(n);
  std::vector<int> out = getOutboundNodes(n);
  // A self-loop of n disappears with n's other edges.
  in.erase(std::remove(in.begin(), in.end(), n), in.end());
  out.erase(std::remove(out.begin(), out.end(), n), out.end());
  graph[n].clear();

  for (int o : out) {
    std::vector<int>& inboundsOfOutput = graph[o];
    auto it = std::find(inboundsOfOutput.begin(), inboundsOfOutput.end(), n);
    always_assert(it != inboundsOfOutput.end());
    // n's predecessors take n's place; one that already feeds o is not stored twice.
    std::vector<int> inserted;
    for (int p : in)
      if (!contains(inboundsOfOutput, p))
        inserted.push_back(p);
    it = inboundsOfOutput.erase(it);
    inboundsOfOutput.insert(it, inserted.begin(), inserted.end());
  }
  // Every path p -> n -> o became p -> o, so the cached order stays valid.
}

// The cache is cleared here because placeAfter rewrites inbound lists directly, without going
// through addEdge.
void Graph::checkPlaceable(int n)
{
  topologicalOrder.clear();
  if (!getInboundNodes(n).empty() || !getOutboundNodes(n).empty())
    throw std::runtime_error("Node " + std::to_string(n) + " must not be connected");
}

void Graph::placeBefore(int n, int m)
{
  checkPlaceable(n);
  // A copy is needed, since removeEdge shrinks m's own list during the loop. n receives the
  // predecessors in m's order and ends up as m's single input.
  const std::vector<int> preds = getInboundNodes(m);
  for (int p : preds) {
    addEdge(p, n);
    removeEdge(p, m);
  }
  addEdge(n, m);
}

void Graph::placeAfter(int n, int m)
{
  checkPlaceable(n);
  const std::vector<int> succs = getOutboundNodes(m);
  for (int s : succs) {
    // n takes m's position among s's inputs, so the order of s's inputs is kept.
    std::vector<int>& inbound = graph[s];
    *std::find(inbound.begin(), inbound.end(), m) = n;
  }
  addEdge(m, n);
}

// A direct edge n -> m means there is nothing to do. Otherwise n must be bypassed first, because
// placeBefore refuses a node that still has edges.
void Graph::repositionBefore(int n, int m)
{
  if (isNode(n) && isNode(m) && doesEdgeExists(n, m))
    return;
  bypassNode(n);
  placeBefore(n, m);
}

void Graph::repositionAfter(int n, int m)
{
  if (isNode(n) && isNode(m) && doesEdgeExists(m, n))
    return;
  bypassNode(n);
  placeAfter(n, m);
}

// Repeatedly takes a node whose predecessors are all placed. The ordered set yields the smallest
// ready id, so the result is deterministic: with 3 nodes and the single edge 2 -> 0, it is 1, 2,
// 0.
std::vector<int> Graph::getTopologicalOrder() const
{
  if (!topologicalOrder.empty())
    return topologicalOrder;
  const std::vector<std::vector<int>> out = buildOutbound();
  std::vector<std::size_t> inDegree(graph.size());
  std::set<int> ready;
  for (int i = 0; i < getNumNodes(); ++i) {
    inDegree[i] = graph[i].size();
    if (inDegree[i] == 0)
      ready.insert(i);
  }
  std::vector<int> order;
  order.reserve(graph.size());
  while (!ready.empty()) {
    const int e = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(e);
    for (int o : out[e])
      if (--inDegree[o] == 0)
        ready.insert(o);
  }
  // A cycle leaves nodes unordered; a partial order is never cached.
  if (order.size() != graph.size()) {
    // A self-loop ends up here too, as its node's in-degree never falls to zero.
    const auto loc = std::source_location::current();
    always_assert_fail("topologicalOrder.size() == graph.size()", detail::assertSourceFile(loc.file_name()), loc.line(),
                       __func__);
  }
  topologicalOrder = std::move(order);
  return topologicalOrder;
}

// Breadth-first search whose result includes start. With both flags set, each step may go either
// way, so it finds the whole connected component, not just ancestors and descendants: with edges 0
// -> 2 and 1 -> 2, node 0 also reaches 1.
std::set<int> Graph::getReachableNodes(int start, bool forward, bool backward) const
{
  if (!forward && !backward)
    throw std::runtime_error(
        "Calculating reachable nodes in graph must go at least in one direction: forward or backward");
  checkNode(start);
  const std::vector<std::vector<int>> out = forward ? buildOutbound() : std::vector<std::vector<int>>();
  std::set<int> res{start};
  std::deque<int> queue{start};
  auto visit = [&](int v) {
    if (res.insert(v).second)
      queue.push_back(v);
  };
  while (!queue.empty()) {
    const int u = queue.front();
    queue.pop_front();
    if (forward)
      for (int v : out[u])
        visit(v);
    if (backward)
      for (int v : graph[u])
        visit(v);
  }
  return res;
}

bool Graph::doAllNodesReachableFrom(int n) const { return getReachableNodes(n, true, false).size() == graph.size(); }

bool Graph::doAllNodesReach(int n) const { return getReachableNodes(n, false, true).size() == graph.size(); }

bool Graph::isSingleComponent() const { return getReachableNodes(0, true, true).size() == graph.size(); }

// The layout is the node count, each inbound list, then the cached order, possibly empty; load
// must read in the same sequence.
std::streamoff Graph::save(std::ostream& stream) const
{
  const std::streamoff startPos = stream.tellp();
  BinIoUtils::writeUint64(stream, graph.size());
  for (const std::vector<int>& inbound : graph)
    BinIoUtils::writeInt32Vector(stream, inbound);
  BinIoUtils::writeInt32Vector(stream, topologicalOrder);
  return static_cast<std::streamoff>(stream.tellp()) - startPos;
}

// Everything is read into locals and validated before the members are assigned, so a throw while
// reading or validating leaves the current graph unchanged.
std::streamoff Graph::load(std::istream& stream)
{
  const std::streamoff startPos = stream.tellg();
  const std::size_t numNodes = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_NODES);
  std::vector<std::vector<int>> loaded(numNodes);
  int64_t edges = 0;
  for (std::vector<int>& inbound : loaded) {
    // Each list is bounded by what is left of the total edge budget.
    const int64_t left = MAX_LOADED_EDGES - edges;
    inbound = BinIoUtils::readInt32Vector(stream, static_cast<int>(std::min<int64_t>(MAX_LOADED_INBOUND, left)));
    edges += static_cast<int64_t>(inbound.size());
  }
  std::vector<int> order = BinIoUtils::readInt32Vector(stream, static_cast<int>(numNodes));
  validateLoaded(loaded, order);
  graph = std::move(loaded);
  topologicalOrder = std::move(order);
  return static_cast<std::streamoff>(stream.tellg()) - startPos;
}

void Graph::validateLoaded(const std::vector<std::vector<int>>& g, const std::vector<int>& order)
{
  const int n = static_cast<int>(g.size());
  std::vector<char> seen(g.size(), 0);
  for (int i = 0; i < n; ++i) {
    for (int p : g[i]) {
      if (p < 0 || p >= n)
        throw std::runtime_error("Node " + std::to_string(i) + " has inbound node " + std::to_string(p) +
                                 " that does not exist in graph");
      if (seen[p])
        throw std::runtime_error("Duplicate edge " + std::to_string(p) + " -> " + std::to_string(i));
      seen[p] = 1;
    }
    // Resetting just the entries this list set lets one array serve all nodes without clearing it
    // whole each time.
    for (int p : g[i])
      seen[p] = 0;
  }
  if (order.empty())
    return;
  // A cached order must be a permutation of the nodes that respects every edge.
  const std::runtime_error badOrder("Illegal cached topological order");
  if (static_cast<int>(order.size()) != n)
    throw badOrder;
  std::vector<int> position(g.size(), -1);
  for (int k = 0; k < n; ++k) {
    const int id = order[k];
    if (id < 0 || id >= n || position[id] >= 0)
      throw badOrder;
    position[id] = k;
  }
  // For an edge 0 -> 1, the order [1, 0] gives positions 1 and 0, and since 1 >= 0 it is refused.
  // A self-loop fails here as well, its two positions being equal.
  for (int i = 0; i < n; ++i)
    for (int p : g[i])
      if (position[p] >= position[i])
        throw badOrder;
}

void Graph::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "Graph", title);
    out << std::endl;
  }
  out << "Graph of " << getNumNodes() << " nodes and " << getNumEdges() << " edges" << std::endl;
  for (int i = 0; i < getNumNodes(); ++i) {
    out << "Node " << i << " inbound nodes: ";
    for (int p : graph[i])
      out << p << " ";
    out << std::endl;
  }
}

} // namespace orvane
