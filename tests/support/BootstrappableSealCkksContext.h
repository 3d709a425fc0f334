#pragma once

// Test and benchmark support only: never part of the library.

#include "hebase/seal/SealCkksContext.h"

#include <memory>

namespace orvane::test_support {

/// BootstrappableSealCkksContext is a "SEAL_CKKS" context that bootstrapping accepts: its traits
/// support CKKS bootstrapping and its secret key is sparse (exactly secretWeight non-zero
/// coefficients, drawn from the seed), so that the integers I added by modulus raising stay
/// small enough for the sine step. It is initialised with an ordinary, non-bootstrappable
/// requirement; the bootstrap evaluator (or its facade) is built on it directly.
class BootstrappableSealCkksContext : public SealCkksContext
{
public:
  /// The secret weight used unless another is given.
  static constexpr int defaultSecretWeight = 64;

  explicit BootstrappableSealCkksContext(int secretWeight = defaultSecretWeight)
  {
    traits.setSupportsCKKSBootstrapping(true);
    setSecretWeight(secretWeight);
  }

  std::shared_ptr<HeContext> clone() const override
  {
    return std::make_shared<BootstrappableSealCkksContext>(getSecretWeight());
  }
};

} // namespace orvane::test_support
