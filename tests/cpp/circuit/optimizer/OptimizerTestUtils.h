#pragma once

// Helpers of the optimiser pass tests: hand-built circuits with fixed ids, a gate-list snapshot
// of a circuit, the difference of two snapshots, and a pass run with its standard output.

#include "circuit/CircuitGraphTestUtils.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/optimizer/CircuitOptimizer.h"
#include "circuit/values/TensorRepository.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

/// HandGraph builds a circuit node by node (ids fixed by the test, chain index given per node,
/// execution index the id unless set) and flushes it as the recording context does.
class HandGraph
{
public:
  explicit HandGraph(int slots = 16)
  {
    HeConfigRequirement req;
    req.numSlots = slots;
    circuit.setConfigRequirement(req);
  }

  /// Adds a node at chain index ci; returns it.
  template <class T>
  std::shared_ptr<T> add(std::shared_ptr<T> node, int ci)
  {
    node->setChainIndex(ci);
    nodes.push_back(node);
    return node;
  }
  /// Adds an operation node of class T over the inputs.
  template <class T>
  std::shared_ptr<T> op(uint64_t id, const std::vector<uint64_t>& inputs, int ci)
  {
    return add(graphOp<T>(id, inputs), ci);
  }
  /// Adds a one-input node of class T with parameter param.
  template <class T, class P>
  std::shared_ptr<T> param(uint64_t id, uint64_t input, P value, int ci)
  {
    auto node = op<T>(id, {input}, ci);
    node->setParam(value);
    return node;
  }
  std::shared_ptr<circuit::InputCtxtNode> read(uint64_t id, int ci) { return add(graphRead(id), ci); }
  /// Adds a "SET" node whose values are encoded at ci.
  std::shared_ptr<circuit::InputPtxtNode> set(uint64_t id, const std::vector<std::complex<double>>& vals, int ci)
  {
    return add(graphSet(id, vals, ci), ci);
  }
  std::shared_ptr<circuit::RotateNode> rot(uint64_t id, uint64_t input, int offset, int ci = 0)
  {
    return param<circuit::RotateNode>(id, input, offset, ci);
  }
  std::shared_ptr<circuit::SetCINode> setCI(uint64_t id, uint64_t input, int target)
  {
    return param<circuit::SetCINode>(id, input, target, target);
  }
  /// Adds a "BOOTSTRAPREAL" node over (a, b).
  std::shared_ptr<circuit::BootstrapRealNode> bsr(uint64_t id, uint64_t a, uint64_t b, int ci)
  {
    return op<circuit::BootstrapRealNode>(id, {a, b}, ci);
  }
  /// Adds a "SELECTOR" of output outputIndex of input.
  std::shared_ptr<circuit::SelectorNode> sel(uint64_t id, uint64_t input, int outputIndex, int ci)
  {
    auto node = op<circuit::SelectorNode>(id, {input}, ci);
    node->setOutputIndex(outputIndex);
    return node;
  }
  /// Adds "EXTRACT_MTILE" (id) of tile 0 of a new real tensor of the values and "ENCODE"
  /// (id + 1) of it at ci; returns the encode node.
  std::shared_ptr<circuit::EncodeNode> encoded(uint64_t id, const std::vector<double>& vals, int ci)
  {
    DoubleTensor t;
    t.init({static_cast<int>(vals.size())}, 0.0);
    for (size_t i = 0; i < vals.size(); ++i)
      t.at(static_cast<int>(i)) = vals[i];
    TTShape shape({static_cast<int>(vals.size())});
    shape.setOriginalSizes({static_cast<int>(vals.size())});
    circuit.getTensorRepository()->add(static_cast<int>(id), t, shape);
    add(std::make_shared<circuit::ExtractMTileNode>(id, static_cast<int>(id), 0), ci);
    return add(std::make_shared<circuit::EncodeNode>(id + 1, id, ci), ci);
  }

  /// Flushes the circuit: unites, groups and builds the edges.
  void flush() { graphFlush(circuit, nodes); }

  circuit::Circuit circuit;
  std::vector<std::shared_ptr<circuit::Node>> nodes;
};

/// Returns one gate-list line per node of the circuit by id; with ci, the chain index follows
/// after " @" (and the encoding chain index of "SET" and "ENCODE" nodes after " enc=").
inline std::map<uint64_t, std::string> gateLines(const circuit::Circuit& c, bool ci = false)
{
  std::map<uint64_t, std::string> res;
  for (const auto& node : c.getNodes()) {
    std::ostringstream out;
    node->writeGateListString(out);
    if (ci) {
      out << " @" << node->getChainIndex();
      if (const auto* set = dynamic_cast<const circuit::InputPtxtNode*>(node.get()))
        out << " enc=" << set->getRawValues().ci;
      if (const auto* enc = dynamic_cast<const circuit::EncodeNode*>(node.get()))
        out << " enc=" << enc->getTargetChainIndex();
    }
    res[node->getId()] = out.str();
  }
  return res;
}

/// GateDiff is what a pass changed: the lines that left the gate list and those that came,
/// each in ascending id order.
struct GateDiff
{
  std::vector<std::string> removed;
  std::vector<std::string> added;
};

inline GateDiff gateDiff(const std::map<uint64_t, std::string>& before, const std::map<uint64_t, std::string>& after)
{
  GateDiff res;
  for (const auto& [id, line] : before) {
    const auto it = after.find(id);
    if (it == after.end() || it->second != line)
      res.removed.push_back(line);
  }
  for (const auto& [id, line] : after) {
    const auto it = before.find(id);
    if (it == before.end() || it->second != line)
      res.added.push_back(line);
  }
  return res;
}

/// Runs the pass on the circuit and returns what it printed.
inline std::string runPassCapturing(circuit::CircuitOptimizer& pass, circuit::Circuit& c)
{
  testing::internal::CaptureStdout();
  try {
    pass.optimize(c);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

/// Expects every node's consumer list to hold exactly one entry per operand position that reads
/// it, and every input node to match its input id.
inline void expectConsistentEdges(const circuit::Circuit& c)
{
  std::map<uint64_t, std::multiset<uint64_t>> expected;
  for (const auto& node : c.getNodes()) {
    expected[node->getId()];
    ASSERT_EQ(node->getInputs().size(), node->getInputIds().size()) << node->getId();
    for (size_t i = 0; i < node->getInputIds().size(); ++i) {
      EXPECT_EQ(node->getInputs()[i]->getId(), node->getInputIds()[i]) << node->getId();
      EXPECT_TRUE(c.hasNodeWithOutputId(node->getInputIds()[i])) << node->getId();
      expected[node->getInputIds()[i]].insert(node->getId());
    }
  }
  for (const auto& node : c.getNodes()) {
    const std::vector<uint64_t> ids = graphConsumerIds(*node);
    EXPECT_EQ(std::multiset<uint64_t>(ids.begin(), ids.end()), expected[node->getId()]) << node->getId();
  }
}

} // namespace orvane::test
