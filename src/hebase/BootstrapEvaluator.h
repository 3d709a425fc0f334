#pragma once

#include "hebase/BootstrapConfig.h"

#include <memory>

namespace orvane {

class HeContext;
class CTile;
class AbstractBootstrapEvaluator;

/// BootstrapEvaluator is the facade through which tiles are bootstrapped. It owns the
/// backend evaluator the context creates (HeContext::createAbstractBootstrapEvaluator);
/// copying shares it. A bootstrappable context holds one and hands it out by reference.
class BootstrapEvaluator
{
public:
  /// Asks the context for its backend evaluator, then checks as the next constructor.
  /// @throws std::runtime_error "This HE context does not support bootstrap" from the
  ///         context, or the checks below.
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);

  /// Keeps the given backend evaluator after checking the context and configuration.
  /// @throws std::runtime_error "Expecting HeContext that supports CKKS Bootstrapping, and given
  ///         <library>-<scheme>" without the trait, or "!coef2slotViaFFT & slot2coefViaFFT not
  ///         supported together".
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config,
                     std::shared_ptr<AbstractBootstrapEvaluator> impl);

  /// Bootstraps the tile in place.
  void bootstrap(CTile& c) const;
  /// Bootstraps two tiles in one call.
  void bootstrapReal(CTile& c1, CTile& c2) const;
  /// Simulated bootstrapping of a real backend's tile.
  void bootstrapMockup(CTile& c) const;

  /// Returns the backend evaluator.
  AbstractBootstrapEvaluator& getImpl() const { return *impl; }

private:
  std::shared_ptr<AbstractBootstrapEvaluator> impl;
};

} // namespace orvane
