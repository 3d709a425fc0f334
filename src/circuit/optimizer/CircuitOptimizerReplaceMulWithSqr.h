#pragma once

#include "circuit/optimizer/CircuitOptimizer.h"

#include <memory>

namespace orvane::circuit {

/// CircuitOptimizerReplaceMulWithSqr turns every "MUL" node that takes one node twice into a
/// "SQ" node over that node, with a new id and the metadata of the "MUL" node. Only the exact
/// gate "MUL" is rewritten ("MUL_RAW" is left alone), and only when both input ids are equal.
class CircuitOptimizerReplaceMulWithSqr : public CircuitOptimizer
{
public:
  explicit CircuitOptimizerReplaceMulWithSqr(int verbose) : CircuitOptimizer(verbose) {}

  /// Replaces the self-products of the circuit in place (building its edges first when needed).
  /// @throws the graph's errors; replacements made so far stay.
  void optimize(Circuit& circuit) override;

  /// Returns whether the node's gate list name is "MUL".
  static bool isMulNode(const std::shared_ptr<Node>& node);
};

} // namespace orvane::circuit
