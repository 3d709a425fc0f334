#pragma once

// Test and benchmark support only: never part of the library.

#include "hebase/AbstractBootstrapEvaluator.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"

#include <memory>
#include <optional>

namespace orvane::test_support {

/// BootstrappableSealCkksContext is a "SEAL_CKKS" context that bootstrapping accepts: its traits
/// support CKKS bootstrapping and its secret key is sparse (exactly secretWeight non-zero
/// coefficients, drawn from the seed), so that the integers I added by modulus raising stay
/// small enough for the sine step.
///
/// Initialised with an ordinary requirement it is not bootstrappable, and a bootstrap evaluator
/// (or its facade) is built on it directly. Initialised with a bootstrappable requirement
/// (optionally with automatic bootstrapping and a bootstrap configuration; the power-of-two
/// rotation keys and the conjugation key must be asked for), the engine context is built from
/// the same requirement without bootstrapping, and the stored requirement is the bootstrappable
/// one: the context then holds the bootstrap evaluator that the bootstrapping library installs
/// for "SEAL_CKKS" (linked into the test or benchmark), and answers the minimal chain index for
/// bootstrapping (the configuration's, or 0: the evaluator starts from chain index 0) and the
/// chain index after bootstrapping (the evaluator's target) from that evaluator's configuration.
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

  int getMinChainIndexForBootstrapping() const override
  {
    const int configured = getBootstrapEvaluator().getImpl().getConfig().minChainIndexForBootstrapping;
    return configured >= 0 ? configured : 0;
  }

  int getChainIndexAfterBootstrapping() const override
  {
    return getBootstrapEvaluator().getImpl().getConfig().targetChainIndex;
  }

  HeConfigRequirement getActualConfigRequirement(const HeConfigRequirement& req) const override
  {
    if (!bootstrapping.has_value())
      return SealCkksContext::getActualConfigRequirement(req);
    HeConfigRequirement actual = req;
    actual.bootstrappable = true;
    actual.automaticBootstrapping = bootstrapping->automaticBootstrapping;
    actual.bootstrapConfig = bootstrapping->bootstrapConfig.value_or(BootstrapConfig());
    return actual;
  }

protected:
  void initImpl(const HeConfigRequirement& req) override
  {
    if (!req.bootstrappable) {
      SealCkksContext::initImpl(req);
      return;
    }
    bootstrapping = req;
    HeConfigRequirement plain = req;
    plain.bootstrappable = false;
    plain.automaticBootstrapping = false;
    plain.bootstrapConfig.reset();
    try {
      SealCkksContext::initImpl(plain);
    } catch (...) {
      bootstrapping.reset();
      throw;
    }
  }

private:
  /// The bootstrappable requirement while one is being stored.
  std::optional<HeConfigRequirement> bootstrapping;
};

} // namespace orvane::test_support
