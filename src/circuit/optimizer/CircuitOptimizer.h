#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace orvane::circuit {

class Circuit;
class Node;

/// CircuitOptimizer is the base of the passes that rewrite a recorded circuit in place after
/// recording and before scheduling. A pass is built with a verbosity, runs optimize once and is
/// destroyed. Passes print to standard output by verbosity: totals above 0, per-kind counts
/// above 1, per-step traces above 2; every line is flushed.
///
/// The encrypted-model layer runs five passes in this order: CircuitOptimizerMoveSetCI,
/// CircuitOptimizerMergeNodes (merging by node ids), CircuitOptimizerRotationDependency,
/// CircuitOptimizerReplaceMulWithSqr, CircuitOptimizerAddScalar0.
class CircuitOptimizer
{
public:
  explicit CircuitOptimizer(int verbose) : verbose(verbose) {}
  virtual ~CircuitOptimizer() = default;
  CircuitOptimizer(const CircuitOptimizer&) = delete;
  CircuitOptimizer& operator=(const CircuitOptimizer&) = delete;

  /// Runs the pass on the circuit in place. A failure leaves the changes made so far.
  virtual void optimize(Circuit& circuit) = 0;

  int getVerbose() const { return verbose; }

  /// Returns the largest value that needs holds for the ids of the node's consumers; 0 when the
  /// node has no consumers (never negative).
  /// @throws std::out_of_range for a consumer whose id is not in needs.
  static int32_t getMaxConsumerNeeds(const std::shared_ptr<Node>& node, std::map<uint64_t, int>& needs);

  /// Returns the number of chain indexes the node consumes: 0 for "BOOTSTRAP", "BOOTSTRAPREAL"
  /// and "SET_CI" and for a node without input nodes; otherwise the smallest chain index of its
  /// inputs minus its own.
  /// @throws std::runtime_error "Unexpected rise of CI " when the node's chain index is above
  ///         that of one of its inputs.
  static int32_t getNodeDepthConsumption(const std::shared_ptr<Node>& node);

protected:
  /// Verbosity of the pass, given at construction.
  int32_t verbose;
};

} // namespace orvane::circuit
