/*
 * Unwraps tiles to their backend ciphertexts and passes them to the context's function evaluator,
 * which is kept by shared pointer.
 */
#include "hebase/NativeFunctionEvaluator.h"

#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"

namespace orvane {

NativeFunctionEvaluator::NativeFunctionEvaluator(const HeContext& he) : impl(he.getFunctionEvaluator()) {}

void NativeFunctionEvaluator::powerInPlace(CTile& c, int power) const { impl->powerInPlace(c.getImpl(), power); }

void NativeFunctionEvaluator::totalProduct(CTile& result, const std::vector<CTile>& factors) const
{
  std::vector<std::shared_ptr<AbstractCiphertext>> impls;
  impls.reserve(factors.size());
  // Keeps the order and any repeats of the factors; an empty vector goes on as an empty list.
  for (const CTile& f : factors)
    impls.push_back(f.getImplPtr());
  impl->totalProduct(result.getImpl(), impls);
}

} // namespace orvane
