/*
 * Gives both native function operations a default that throws before touching its arguments, with
 * a message naming the backend and the alternative to use.
 */
#include "hebase/AbstractFunctionEvaluator.h"

#include "hebase/HeContext.h"

#include <stdexcept>

namespace orvane {

// Copying the name out of the context means the evaluator holds no reference to it and can still
// build its messages later.
AbstractFunctionEvaluator::AbstractFunctionEvaluator(const HeContext& he) : backend(he.getContextFileHeaderCode()) {}

void AbstractFunctionEvaluator::powerInPlace(AbstractCiphertext& c, int power) const
{
  throw std::runtime_error("NativeFunctionEvaluator.power_in_place is not implemented by the " + backend +
                           " backend: TTFunctionEvaluator.pow_in_place computes powers on every backend");
}

void AbstractFunctionEvaluator::totalProduct(AbstractCiphertext& result,
                                             const std::vector<std::shared_ptr<AbstractCiphertext>>& factors) const
{
  throw std::runtime_error("NativeFunctionEvaluator.total_product is not implemented by the " + backend +
                           " backend: multiply the tiles (CTile.multiply), in a balanced tree for the fewest levels");
}

} // namespace orvane
