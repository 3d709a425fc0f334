/*
 * Finds, for each two-input node that is not multiplicative, which input can take a new scale
 * while the other keeps its own. The constructor caches one scale-independence flag per node, then
 * fills safeToChange in topological order. For each input it climbs to the scale-independent
 * source and spreads that source's change forward; the input is changeable when the other one is
 * not reached.
 */
#include "ai/nn/analysis/NeuralNetNonSequentialArchAnalyzer.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"

namespace orvane {

NeuralNetNonSequentialArchAnalyzer::NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& circuit) : circuit(circuit)
{
  initScaleIndependentIndicators();
  calcIsSafeToChangeMultipleInputsScales();
}

NeuralNetNonSequentialArchAnalyzer::~NeuralNetNonSequentialArchAnalyzer() = default;

void NeuralNetNonSequentialArchAnalyzer::initScaleIndependentIndicators()
{
  isOutputScaleIndependentOfInputScale.clear();
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    isOutputScaleIndependentOfInputScale.push_back(circuit.getNode(i).isOutputScaleIndependentOfInputScale());
}

int NeuralNetNonSequentialArchAnalyzer::getFirstOutputScaleIndependentOfInputScaleNode(int node) const
{
  while (!isOutputScaleIndependentOfInputScale.at(node)) {
    const std::vector<int> producers = circuit.getGraph().getInboundNodes(node);
    if (producers.size() != 1)
      return -1;
    node = producers[0];
  }
  return node;
}

std::set<int> NeuralNetNonSequentialArchAnalyzer::getOutputScaleAffectedNodes(int node, int stopNode) const
{
  always_assert(isOutputScaleIndependentOfInputScale[node]);
  std::set<int> result = {node};
  std::set<int> frontier = {node};
  while (!frontier.empty()) {
    std::set<int> next;
    for (int u : frontier) {
      for (int c : circuit.getGraph().getOutboundNodes(u)) {
        // A scale-independent consumer is not added, as its own output scale stays put, but its
        // other input is still examined below.
        if (!isOutputScaleIndependentOfInputScale.at(c))
          next.insert(c);
        if (c == stopNode)
          continue;
        const std::vector<int> producers = circuit.getGraph().getInboundNodes(c);
        if (producers.size() != 2)
          continue;
        // A two-input node whose other input may change follows the change: the source of that
        // other input is affected too.
        if (producers[0] == u && safeToChange.at(c).second)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(producers[1]));
        if (producers[1] == u && safeToChange.at(c).first)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(producers[0]));
      }
    }
    // -1 means that no single source was found above an input, so there is no node to expand.
    next.erase(-1);
    frontier.clear();
    for (int n : next)
      if (result.insert(n).second)
        frontier.insert(n);
  }
  return result;
}

void NeuralNetNonSequentialArchAnalyzer::calcIsSafeToChangeMultipleInputsScales()
{
  safeToChange.assign(circuit.getNumNodes(), {false, false});
  // Spreading reads the pairs of two-input nodes met on the way, so those upstream of n must be
  // final; pairs not yet computed are false and pass nothing on.
  for (int n : circuit.getGraph().getTopologicalOrder()) {
    const std::vector<int> inboundNodes = circuit.getGraph().getInboundNodes(n);
    if (inboundNodes.size() <= 1)
      continue;
    always_assert(inboundNodes.size() == 2);
    if (circuit.getNode(n).isMultiplicativeBinaryOp())
      continue;
    const int p0 = inboundNodes[0];
    const int p1 = inboundNodes[1];
    const int a0 = getFirstOutputScaleIndependentOfInputScaleNode(p0);
    // When both inputs come from scale-independent node 3 through single-producer nodes, the set
    // of 3 holds p0 and p1, and both bits end up false.
    const bool first = a0 != -1 && getOutputScaleAffectedNodes(a0, n).count(p1) == 0;
    const int a1 = getFirstOutputScaleIndependentOfInputScaleNode(p1);
    const bool second = a1 != -1 && getOutputScaleAffectedNodes(a1, n).count(p0) == 0;
    safeToChange[n] = {first, second};
  }
}

} // namespace orvane
