#include "hebase/AbstractFunctionEvaluator.h"

#include <stdexcept>

namespace orvane {

void AbstractFunctionEvaluator::powerInPlace(AbstractCiphertext& c, int power) const
{
  throw std::runtime_error("not implemented");
}

void AbstractFunctionEvaluator::totalProduct(AbstractCiphertext& result,
                                             const std::vector<std::shared_ptr<AbstractCiphertext>>& factors) const
{
  throw std::runtime_error("not implemented");
}

} // namespace orvane
