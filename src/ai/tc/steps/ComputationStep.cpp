/*
 * Both base versions throw, so running a step in a form it does not override fails at run time.
 */
#include "ai/tc/steps/ComputationStep.h"

#include <stdexcept>

namespace orvane {

void ComputationStep::apply(TensorCircuit& /*tc*/)
{
  throw std::runtime_error("ComputationStep::apply (non-const) not implemented");
}

void ComputationStep::apply(const TensorCircuit& /*tc*/)
{
  throw std::runtime_error("ComputationStep::apply (const) not implemented");
}

} // namespace orvane
