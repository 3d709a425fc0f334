#pragma once

namespace orvane {

class TensorCircuit;

/// ComputationStep is a pass over a whole tensor circuit; a step overrides the form it supports.
class ComputationStep
{
public:
  virtual ~ComputationStep() = default;

  /// Runs the step on a circuit it may change.
  /// @throws std::runtime_error "ComputationStep::apply (non-const) not implemented" here.
  virtual void apply(TensorCircuit& tc);

  /// Runs the step on a circuit it only reads.
  /// @throws std::runtime_error "ComputationStep::apply (const) not implemented" here.
  virtual void apply(const TensorCircuit& tc);
};

} // namespace orvane
