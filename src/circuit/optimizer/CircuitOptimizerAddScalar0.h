#pragma once

#include "circuit/optimizer/CircuitOptimizer.h"

#include <memory>

namespace orvane::circuit {

/// CircuitOptimizerAddScalar0 removes additions of the scalar zero ("ADD_SCALAR_INT" of 0,
/// "ADD_SCALAR_DOUBLE" of a value of magnitude below 1e-10), connecting their consumers straight
/// to the added ciphertext. "ADD_SCALAR_COMPLEX" nodes are left alone.
class CircuitOptimizerAddScalar0 : public CircuitOptimizer
{
public:
  explicit CircuitOptimizerAddScalar0(int verbose) : CircuitOptimizer(verbose) {}

  /// Removes the additions of zero in place (building the circuit's edges first when needed).
  /// @throws the graph's errors; removals made so far stay.
  void optimize(Circuit& circuit) override;

  /// Returns whether the node adds the integer 0, or a double strictly below 1e-10 in magnitude
  /// (NaN is not zero).
  static bool isAddScalar0(const std::shared_ptr<Node>& node);
};

} // namespace orvane::circuit
