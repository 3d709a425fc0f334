#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class AbstractCiphertext;

/// AbstractFunctionEvaluator is the optional interface through which a backend could
/// evaluate functions natively. No backend of this system overrides it, so both
/// operations refuse.
class AbstractFunctionEvaluator
{
public:
  /// An evaluator on the context; it keeps only the backend's name (for its refusals).
  explicit AbstractFunctionEvaluator(const HeContext& he);
  virtual ~AbstractFunctionEvaluator() = default;

  /// Raises c to the given power in place.
  /// @throws std::runtime_error "NativeFunctionEvaluator.power_in_place is not implemented by the
  ///         <backend> backend: ..." (<backend> as HeContext::getContextFileHeaderCode names it).
  virtual void powerInPlace(AbstractCiphertext& c, int power) const;

  /// Writes the product of the factors into result.
  /// @throws std::runtime_error "NativeFunctionEvaluator.total_product is not implemented by the
  ///         <backend> backend: ...".
  virtual void totalProduct(AbstractCiphertext& result,
                            const std::vector<std::shared_ptr<AbstractCiphertext>>& factors) const;

private:
  std::string backend;
};

} // namespace orvane
