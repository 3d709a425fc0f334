#pragma once

#include "circuit/optimizer/CircuitOptimizer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orvane::circuit {

/// CircuitOptimizerMergeNodes removes repeated work: two nodes that apply the same gate with the
/// same parameters to the same inputs compute the same tile, so the one with the lower execution
/// index stays, the other's consumers move onto it and the other is removed.
///
/// Candidates are found through a text signature per node (getNodeSignature) in one sweep in
/// topological order, and confirmed by areNodesWithEqualSignaturesActuallyDuplicates. Only
/// "MUL", "ADD", "SUB", "PMUL", "PADD", "PSUB", "SQ", "NEG", "BOOTSTRAP", "BOOTSTRAPREAL",
/// "ROTATE" and "SET_CI" nodes are candidates. Two "BOOTSTRAPREAL" nodes merge together with
/// their "SELECTOR" consumers.
class CircuitOptimizerMergeNodes : public CircuitOptimizer
{
public:
  /// Removed node count per gate list name.
  using RemovedCounts = std::map<std::string, int32_t>;

  /// @param mergeByPlaintextContent With true, a ciphertext-plaintext node is identified by the
  ///        content of its plaintext operand rather than by the plaintext node's id.
  CircuitOptimizerMergeNodes(int verbose, bool mergeByPlaintextContent)
      : CircuitOptimizer(verbose), mergeByPlaintextContent(mergeByPlaintextContent)
  {}

  /// Merges the duplicates of the circuit in place (building its edges first when needed).
  /// @throws std::runtime_error from checkExecutionIndex, the signatures, the duplicate test and
  ///         the "BOOTSTRAPREAL" merge; the graph's errors. The merges already made stay.
  void optimize(Circuit& circuit) override;

  bool getMergeByPlaintextContent() const { return mergeByPlaintextContent; }

  /// Returns the node's signature: the gate list name followed by "-" and each item in decimal
  /// (input ids, a rotation offset, a target chain index, a plaintext content signature), or the
  /// empty string for a node that is never merged.
  /// @throws std::runtime_error, with mergeByPlaintextContent, for a ciphertext-plaintext node
  ///         whose plaintext operand is not an input plaintext or an encoded MTile.
  std::string getNodeSignature(const std::shared_ptr<Node>& node, const Circuit& circuit) const;

  /// Returns whether two nodes of equal signatures compute the same tile: for a
  /// ciphertext-plaintext node, the plaintext operands are compared by content (exactly; a NaN
  /// equals nothing).
  /// @param held The node held in the signature map.
  /// @param visited The node being visited.
  /// @throws std::runtime_error for plaintext operands of an unexpected kind (only when merging
  ///         by node ids: when merging by content, such a pair is not a duplicate).
  bool areNodesWithEqualSignaturesActuallyDuplicates(const std::shared_ptr<Node>& held,
                                                     const std::shared_ptr<Node>& visited,
                                                     const Circuit& circuit) const;

  /// Returns whether the node's gate list name is "BOOTSTRAPREAL".
  static bool isBootstrapRealNode(const std::shared_ptr<Node>& node);

  /// Returns whether kept is a "BOOTSTRAPREAL" node whose input ids are those of removed crossed.
  static bool isSwapBootstrapRealDeadNode(const std::shared_ptr<Node>& kept, const std::shared_ptr<Node>& removed);

  /// Returns when the consumer's execution index is not below the new input's.
  /// @throws std::runtime_error "Connecting consumer to a new input where the consumer has a
  ///         lower execution than the new input" otherwise, after printing the three nodes.
  static void checkExecutionIndex(const std::shared_ptr<Node>& consumer, const std::shared_ptr<Node>& oldInput,
                                  const std::shared_ptr<Node>& newInput);

private:
  bool mergeByPlaintextContent;

  /// Removes the node from the circuit and counts it under its gate list name.
  static void removeNode(const std::shared_ptr<Node>& node, Circuit& circuit, int32_t& removed,
                         RemovedCounts& removedPerGate);

  /// Moves the readers of each "SELECTOR" of removed onto the "SELECTOR" of kept for the same
  /// output (the crossed one when the inputs are crossed) and removes removed's selectors.
  /// @throws std::runtime_error "Number of consumers of bootstrap real node is not 2 " when
  ///         either node has not exactly two consumers; "Expecting selector consumers for
  ///         BOOTSTRAPREAL node" when they are not selectors of outputs 0 and 1. Nothing changes
  ///         then.
  void mergeBootstrapRealSelectors(const std::shared_ptr<Node>& kept, const std::shared_ptr<Node>& removed,
                                   Circuit& circuit, int32_t& removedCount, RemovedCounts& removedPerGate) const;

  /// Returns the content signature of the plaintext operand of a ciphertext-plaintext node.
  static uint64_t getPlaintextContentSignature(const Node& node, const Circuit& circuit);

  /// Compares the plaintext operands of two ciphertext-plaintext nodes by content.
  bool arePlaintextOperandsEqual(const Node& held, const Node& visited, const Circuit& circuit) const;
};

} // namespace orvane::circuit
