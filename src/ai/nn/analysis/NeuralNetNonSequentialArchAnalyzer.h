#pragma once

#include <set>
#include <utility>
#include <vector>

namespace orvane {

class TensorCircuit;

/// NeuralNetNonSequentialArchAnalyzer tells the scale handling of a network that is not a simple
/// chain, for every node with two data inputs and each of the two, whether that input's scale may
/// be lowered without changing the scale of the other input as well. A node is scale-independent
/// when its output scale can be set whatever its input scale (TcNode::
/// isOutputScaleIndependentOfInputScale); changing it changes the scale of every node downstream
/// up to the next scale-independent nodes, and of the sources of two-input nodes that follow.
///
/// The analysis is complete when the constructor returns; it reads only the circuit's graph and
/// node kinds, keeps a reference to the circuit and must not outlive it.
class NeuralNetNonSequentialArchAnalyzer
{
public:
  /// Analyses the circuit.
  /// @throws assert_error "inboundNodes.size() == 2" for a node with three or more producers.
  explicit NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& circuit);
  ~NeuralNetNonSequentialArchAnalyzer();
  NeuralNetNonSequentialArchAnalyzer(const NeuralNetNonSequentialArchAnalyzer&) = delete;
  NeuralNetNonSequentialArchAnalyzer& operator=(const NeuralNetNonSequentialArchAnalyzer&) = delete;

  /// Returns, per node index, whether the scale of input 0 and of input 1 may be changed; both
  /// false for nodes without exactly two producers and for multiplicative binary nodes.
  std::vector<std::pair<bool, bool>> getSafeToChange() const { return safeToChange; }

  /// Returns node when it is scale-independent, else the first scale-independent node reached by
  /// following single producers upwards, or -1 when a node without exactly one producer comes
  /// first.
  int getFirstOutputScaleIndependentOfInputScaleNode(int node) const;

  /// Returns the nodes whose scale changes with the output scale of the scale-independent node,
  /// node itself included; the search does not follow the two-input node stopNode's other input.
  /// @throws assert_error "isOutputScaleIndependentOfInputScale[node]" for another node.
  std::set<int> getOutputScaleAffectedNodes(int node, int stopNode) const;

private:
  const TensorCircuit& circuit;
  std::vector<bool> isOutputScaleIndependentOfInputScale;
  std::vector<std::pair<bool, bool>> safeToChange;

  // initScaleIndependentIndicators fills the per-node scale-independence bits.
  void initScaleIndependentIndicators();
  // calcIsSafeToChangeMultipleInputsScales fills the pairs, two-input nodes in topological order.
  void calcIsSafeToChangeMultipleInputsScales();
};

} // namespace orvane
