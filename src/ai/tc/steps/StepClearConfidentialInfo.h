#pragma once

#include "ai/tc/steps/ComputationStep.h"

namespace orvane {

/// StepClearConfidentialInfo removes every node's plain weight values and other confidential
/// plain data once the encrypted layers hold what they need; it replaces "plain_weights" by
/// "confidential_info_cleared".
class StepClearConfidentialInfo : public ComputationStep
{
public:
  StepClearConfidentialInfo() = default;

  using ComputationStep::apply;

  /// Empties every node's plain-weight list (names and declared shapes stay) and runs each
  /// node's own clearing.
  void apply(TensorCircuit& tc) override;
};

} // namespace orvane
