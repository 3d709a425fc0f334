#pragma once

// Helpers of the circuit graph tests: nodes of a few kinds, circuits built from them, and the ids
// of a node's edges.

#include "CircuitTestUtils.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"

#include <algorithm>
#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

/// Node ids in an expected order.
using GraphIds = std::vector<uint64_t>;

/// Returns a "READ" node of that id.
inline std::shared_ptr<circuit::InputCtxtNode> graphRead(uint64_t id)
{
  return std::make_shared<circuit::InputCtxtNode>(id);
}

/// Returns a node of class T (default "ADD") with that id and input ids.
template <class T = circuit::AddNode>
std::shared_ptr<T> graphOp(uint64_t id, const std::vector<uint64_t>& inputIds)
{
  return withInputs(std::make_shared<T>(id), inputIds);
}

/// Returns a "SET" node of that id holding the values at chain index ci.
inline std::shared_ptr<circuit::InputPtxtNode> graphSet(uint64_t id, const std::vector<std::complex<double>>& vals,
                                                        int ci = 2)
{
  return std::make_shared<circuit::InputPtxtNode>(id, circuit::LeveledRawValues(vals, ci));
}

/// Adds the nodes while recording, unites and builds the edges, as the recording context's
/// flush does; nextNodeId is set past the largest id.
inline void graphFlush(circuit::Circuit& c, const std::vector<std::shared_ptr<circuit::Node>>& nodes)
{
  uint64_t largest = 0;
  for (const auto& n : nodes) {
    c.addNode(n);
    largest = std::max(largest, n->getId());
  }
  c.nextNodeId = static_cast<int32_t>(std::max<uint64_t>(largest + 1, c.nextNodeId.load()));
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
}

/// Returns the ids of the nodes, in order.
inline std::vector<uint64_t> graphIds(const std::vector<std::shared_ptr<circuit::Node>>& nodes)
{
  std::vector<uint64_t> res;
  for (const auto& n : nodes)
    res.push_back(n->getId());
  return res;
}

/// Returns the ids of a node's consumers, in order.
inline std::vector<uint64_t> graphConsumerIds(const circuit::Node& n) { return graphIds(n.getConsumers()); }

/// Returns the ids of a node's input nodes, in order.
inline std::vector<uint64_t> graphInputNodeIds(const circuit::Node& n) { return graphIds(n.getInputs()); }

} // namespace orvane::test
