#pragma once

#include "ai/tc/steps/ComputationStep.h"

namespace orvane {

/// StepInitRandomWeights fills every node's plain weights with reproducible pseudo-random values
/// (each tensor from the same fixed seed) on a validated circuit without weights, and sets
/// "plain_weights".
class StepInitRandomWeights : public ComputationStep
{
public:
  /// @param low        Lower bound of the values.
  /// @param high       Upper bound of the values.
  /// @param sparseRate Fraction of values that are zero (0 to 1).
  StepInitRandomWeights(double low, double high, double sparseRate) : low(low), high(high), sparseRate(sparseRate) {}

  using ComputationStep::apply;

  /// Draws all plain weights. Nothing changes when it throws.
  /// @throws std::runtime_error "Initializing random weights: tensor-circuit is missing required
  ///         flags [init_arch]" or "...has flags not allowed in this operation, [plain_weights]";
  ///         assert_error "sparseRate >= 0 && sparseRate <= 1" or "min <= max".
  void apply(TensorCircuit& tc) override;

private:
  double low;
  double high;
  double sparseRate;
};

} // namespace orvane
