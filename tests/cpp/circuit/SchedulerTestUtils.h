#pragma once

// Fixtures of the parallel scheduler tests: circuits built node by node with groups, the worker
// of every node in a schedule, and a check that a schedule's lists fit one topological order.

#include "CircuitGraphTestUtils.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/Node.h"
#include "circuit/schedule/Schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane::test {

/// SchedCircuitBuilder records nodes into a circuit as the recording does, in groups or not,
/// then unites the maps, fills the groups and builds the edges.
class SchedCircuitBuilder
{
public:
  explicit SchedCircuitBuilder(circuit::Circuit& c) : c(c) {}

  /// Adds node at chain index ci (recorded in every group of groups, all open together); returns it.
  template <class T>
  std::shared_ptr<T> add(std::shared_ptr<T> node, const std::vector<std::string>& groups = {}, int ci = 1)
  {
    node->setChainIndex(ci);
    for (const std::string& g : groups)
      c.startGroup(g, false);
    c.addNode(node);
    for (const std::string& g : groups)
      c.endGroup(g);
    largest = std::max(largest, node->getId());
    return node;
  }

  /// Flushes as the recording context does.
  void finish()
  {
    c.nextNodeId = static_cast<int32_t>(largest + 1);
    c.uniteNodeMaps();
    c.populateNodesToGroups();
    c.populateGroupsToNodes();
    c.buildEdges();
  }

private:
  circuit::Circuit& c;
  uint64_t largest = 0;
};

/// Returns the worker of every listed node (regular lists); a node listed twice fails the test.
inline std::map<uint64_t, int> schedWorkerOf(const circuit::Schedule& s)
{
  std::map<uint64_t, int> res;
  for (size_t w = 0; w < s.workerAssignments.size(); ++w)
    for (uint64_t id : s.workerAssignments[w])
      EXPECT_TRUE(res.emplace(id, static_cast<int>(w)).second) << "node " << id << " listed twice";
  return res;
}

/// Returns an empty string when the schedule's lists hold every node of its circuit exactly once
/// and fit one topological order (each list in execution order, each node after its inputs),
/// otherwise what is wrong. Checked independently of the runner: Kahn's algorithm over the
/// circuit's edges plus an edge from each list entry to the next.
inline std::string schedCheckLists(const circuit::Schedule& s)
{
  std::map<uint64_t, std::set<uint64_t>> after; // id -> ids that must come after it
  std::map<uint64_t, int> pending;
  std::map<uint64_t, int> seen;
  for (const auto& list : s.workerAssignments)
    for (uint64_t id : list)
      ++seen[id];
  for (const auto& node : s.circuit.getNodes()) {
    const auto it = seen.find(node->getId());
    if (it == seen.end())
      return "node " + std::to_string(node->getId()) + " (" + node->getGateListName() + ") stands in no list";
    if (it->second != 1)
      return "node " + std::to_string(node->getId()) + " listed " + std::to_string(it->second) + " times";
    pending[node->getId()];
    for (const auto& input : node->getInputs())
      if (after[input->getId()].insert(node->getId()).second)
        ++pending[node->getId()];
  }
  if (seen.size() != pending.size())
    return "a list names a node that the circuit does not hold";
  for (const auto& list : s.workerAssignments)
    for (size_t i = 1; i < list.size(); ++i)
      if (after[list[i - 1]].insert(list[i]).second)
        ++pending[list[i]];
  std::vector<uint64_t> ready;
  for (const auto& [id, n] : pending)
    if (n == 0)
      ready.push_back(id);
  size_t done = 0;
  while (!ready.empty()) {
    const uint64_t id = ready.back();
    ready.pop_back();
    ++done;
    for (uint64_t next : after[id])
      if (--pending[next] == 0)
        ready.push_back(next);
  }
  if (done != pending.size())
    return "the lists do not fit one topological order";
  return "";
}

} // namespace orvane::test
