/*
 * Groups connected element-wise nodes behind polynomial activations and tags the edges of the
 * large groups in the circuit itself. run walks the nodes in topological order and fills nodeGroup
 * and producerGroup, then computeSinks finds where each group's data leaves it, and markTags
 * writes the tags. The last two steps depend on the finished assignment, so their order matters.
 * Printing depends on the verbosity and doesn't affect the tags.
 */
#include "ai/nn/network/TransformerCircuitSemantics.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Graph.h"

#include <algorithm>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>

namespace orvane {

// The tags are saved with the circuit's nodes, so a changed text would no longer match the tags in
// circuits saved before.
const std::string TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT = "tagLargeActivationRoot";
const std::string TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END = "tagLargeActivationEnd";

namespace {

// A group is tagged when it has more members than this.
constexpr std::size_t TCS_MIN_TAGGED_MEMBERS = 21;

} // namespace

TransformerCircuitSemantics::TransformerCircuitSemantics(TensorCircuit& circuitVal, Verbosity verbosityVal)
    : circuit(circuitVal), verbosity(verbosityVal)
{}

bool TransformerCircuitSemantics::isElementwise(int index, const TcNode& node) const
{
  const Graph& graph = circuit.getGraph();
  if (dynamic_cast<const PolyNode*>(&node) != nullptr)
    return true;
  if (dynamic_cast<const ElementwiseBroadcastingUnaryNode*>(&node) != nullptr) {
    const std::vector<int> parents = graph.getInboundNodes(index);
    always_assert(parents.size() == 1);
    const std::vector<int> d = circuit.getNode(parents[0]).outputShape.getDimSizes();
    // The weight may be stretched to the data but not the other way round. For data {128, 768},
    // weights {768} and {1, 768} pass; {2, 128, 768} has too many dimensions, and {256, 768} would
    // enlarge the first one.
    const std::vector<int>& s = node.getPlainWeightShapes().at(0);
    if (s.size() > d.size())
      return false;
    // Aligned at their last dimensions, as broadcasting aligns them.
    for (std::size_t i = 1; i <= s.size(); ++i)
      if (s[s.size() - i] > d[d.size() - i])
        return false;
    return true;
  }
  if (dynamic_cast<const ElementwiseBroadcastingBinaryNode*>(&node) != nullptr) {
    const std::vector<int> parents = graph.getInboundNodes(index);
    always_assert(parents.size() == 2);
    // Equal shapes rule out broadcasting between the two inputs, so neither is stretched.
    return circuit.getNode(parents[0]).outputShape.getDimSizes() ==
           circuit.getNode(parents[1]).outputShape.getDimSizes();
  }
  if (const auto* reshape = dynamic_cast<const ReshapeNode*>(&node)) {
    const std::vector<int> parents = graph.getInboundNodes(index);
    always_assert(parents.size() == 1);
    return circuit.getNode(parents[0]).outputShape.getDimSizes() == reshape->newShape.getDimSizes();
  }
  return false;
}

// Topological order ensures that the producers of a node have their final group before the node is
// looked at.
void TransformerCircuitSemantics::run()
{
  const Graph& graph = circuit.getGraph();
  const std::vector<int> order = graph.getTopologicalOrder();
  const std::size_t n = order.size();
  nodeGroup.assign(n, -1);
  producerGroup.assign(n, -1);
  std::vector<Group> groups;
  for (int u : order) {
    const TcNode& node = circuit.getNode(u);
    if (!isElementwise(u, node))
      continue;
    const std::vector<int> inputs = graph.getInboundNodes(u);
    // Collects the distinct groups of the producers, with -1 for a producer in none: {2} when all
    // are in group 2, {-1, 2} when one is outside.
    std::set<int32_t> s;
    for (int p : inputs)
      s.insert(nodeGroup.at(p));
    // A node joins only if its producers all share one group. This also applies to an activation,
    // which then becomes a plain member and not a root.
    if (s.size() == 1 && *s.begin() != -1) {
      nodeGroup[u] = *s.begin();
      groups.at(*s.begin()).members.push_back(u);
      continue;
    }
    // Other element-wise nodes can extend a group but never open one.
    if (dynamic_cast<const PolyNode*>(&node) == nullptr)
      continue;
    always_assert(inputs.size() == 1);
    const int p = inputs[0];
    // Activations fed by the same ungrouped node share a group. If node 5 feeds activations 6 and
    // 7, then 6 opens group 0 and 7 becomes its second root, so a later addition of 6 and 7 sees
    // {0} and joins.
    const int32_t h = producerGroup.at(p);
    if (h != -1) {
      groups.at(h).roots.push_back(u);
      groups.at(h).members.push_back(u);
      nodeGroup[u] = h;
    } else {
      Group g;
      // The id is also the index in groups, which the lookups above rely on.
      g.id = static_cast<int32_t>(groups.size());
      g.roots = {u};
      g.members = {u};
      nodeGroup[u] = g.id;
      producerGroup[p] = g.id;
      groups.push_back(std::move(g));
    }
  }
  // Sinks need the whole walk finished: until then a consumer that joins later would still look
  // like an outside one.
  for (Group& g : groups)
    computeSinks(g);
  markTags(groups);
  if (verbosity >= VERBOSITY_REGULAR) {
    std::cout << groups.size() << " Groups:" << std::endl;
    for (std::size_t i = 0; i < std::min<std::size_t>(10, groups.size()); ++i)
      printGroup(groups[i]);
    std::cout << groups.size() << " Groups:" << std::endl;
  }
}

void TransformerCircuitSemantics::computeSinks(Group& group) const
{
  const Graph& graph = circuit.getGraph();
  group.sinks.clear();
  group.isolatedSinks = true;
  for (int32_t m : group.members) {
    const std::vector<int> consumers = graph.getOutboundNodes(m);
    // A member nobody consumes, such as a final output, is not a sink.
    if (consumers.empty())
      continue;
    const std::size_t outside = static_cast<std::size_t>(
        std::count_if(consumers.begin(), consumers.end(), [&](int c) { return nodeGroup.at(c) != group.id; }));
    if (outside == 0)
      continue;
    group.sinks.push_back(m);
    // With three consumers of which one is outside, the member is a sink that also feeds its own
    // group, so the group isn't isolated.
    if (outside < consumers.size())
      group.isolatedSinks = false;
  }
}

void TransformerCircuitSemantics::markTags(const std::vector<Group>& groups)
{
  int tagged = 0;
  int64_t membersTotal = 0;
  int skipped = 0;
  for (const Group& g : groups) {
    // A group of 20 members is passed over and one of 21 goes on. The size is tested first, so the
    // skipped count covers large groups only.
    if (g.members.size() < TCS_MIN_TAGGED_MEMBERS)
      continue;
    // The output of such a sink is needed both inside and outside the group, so it can't mark a
    // clear end.
    if (!g.isolatedSinks) {
      ++skipped;
      continue;
    }
    for (int32_t r : g.roots)
      circuit.getNode(r).getTags().insert(TAG_LARGE_ACTIVATION_ROOT);
    ++tagged;
    membersTotal += static_cast<int64_t>(g.members.size());
    for (int32_t s : g.sinks)
      circuit.getNode(s).getTags().insert(TAG_LARGE_ACTIVATION_END);
  }
  if (verbosity < VERBOSITY_LOW)
    return;
  std::cout << "Tensor circuit semantics tagged " << tagged << " groups";
  // Guards the average against division by zero; groups of 21 and 24 members give 22.5.
  if (tagged >= 1)
    std::cout << ", " << static_cast<double>(membersTotal) / tagged << " members per group.";
  else
    std::cout << ".";
  std::cout << " Skipped " << skipped << " groups" << std::endl;
}

// Outside consumers are recognised through nodeGroup, so the group must come from the current run.
// A consumer fed by two members is listed once under each.
void TransformerCircuitSemantics::printGroup(const Group& group) const
{
  const Graph& graph = circuit.getGraph();
  std::cout << "Group: " << group.members.size() << " members" << std::endl;
  std::cout << "\tIsolated-sinks=" << (group.isolatedSinks ? "true" : "false") << std::endl;
  for (int32_t r : group.roots) {
    std::cout << "\tRoot: " << r << " " << circuit.getNode(r).getName() << std::endl;
    for (int p : graph.getInboundNodes(r))
      std::cout << "\t\tParent: " << p << " " << circuit.getNode(p).getName() << std::endl;
  }
  for (int32_t m : group.members)
    for (int c : graph.getOutboundNodes(m))
      if (nodeGroup.at(c) != group.id) {
        std::cout << "\tConsumer " << c << " " << circuit.getNode(c).getName() << std::endl;
        std::cout << "\t\tOf: " << m << " " << circuit.getNode(m).getName() << std::endl;
      }
}

int32_t TransformerCircuitSemantics::extractNumberFromLayerName(const std::string& name)
{
  // Static, so the pattern is compiled on the first call only.
  static const std::regex digits("(\\d+)", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_search(name, match, digits))
    throw std::runtime_error("Cannot find number in layer name: " + name);
  // For "layer.11.output2" the first match is "11", so the result is 11 and the later 2 is
  // ignored.
  return static_cast<int32_t>(std::stoi(match.str(1), nullptr, 10));
}

} // namespace orvane
