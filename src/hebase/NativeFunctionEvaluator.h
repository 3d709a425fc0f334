#pragma once

#include <memory>
#include <vector>

namespace orvane {

class HeContext;
class CTile;
class AbstractFunctionEvaluator;

/// NativeFunctionEvaluator offers powers and products computed by the backend itself.
/// No backend of this system implements them, so both operations refuse.
class NativeFunctionEvaluator
{
public:
  /// Takes the context's function evaluator; keeps no reference to the context.
  explicit NativeFunctionEvaluator(const HeContext& he);

  /// Raises c to the given power in place.
  /// @throws std::runtime_error "NativeFunctionEvaluator.power_in_place is not implemented by the
  ///         <backend> backend: ..." on every context of this system.
  void powerInPlace(CTile& c, int power) const;

  /// Writes the product of the factors into result.
  /// @throws std::runtime_error "NativeFunctionEvaluator.total_product is not implemented by the
  ///         <backend> backend: ..." on every context of this system.
  void totalProduct(CTile& result, const std::vector<CTile>& factors) const;

private:
  std::shared_ptr<AbstractFunctionEvaluator> impl;
};

} // namespace orvane
