/*
 * Passes bootstrapping calls on tiles to a backend evaluator, after the constructor has checked
 * that the context and configuration allow them. The shorter constructor has the context create
 * that evaluator and delegates to the longer one, where both checks are made.
 */
#include "hebase/BootstrapEvaluator.h"

#include "hebase/AbstractBootstrapEvaluator.h"
#include "hebase/HeContext.h"

#include <stdexcept>

namespace orvane {

// Creation comes before the checks, so a context that cannot create an evaluator reports its own
// error.
BootstrapEvaluator::BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config)
    : BootstrapEvaluator(he, config, he.createAbstractBootstrapEvaluator(config))
{}

BootstrapEvaluator::BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config,
                                       std::shared_ptr<AbstractBootstrapEvaluator> impl)
    : impl(std::move(impl))
{
  if (!he.getTraits().getSupportsCKKSBootstrapping())
    throw std::runtime_error("Expecting HeContext that supports CKKS Bootstrapping, and given " + he.getLibraryName() +
                             "-" + he.getSchemeName());
  // Of the four combinations of the two FFT flags, this one alone is refused.
  if (!config.coef2slotViaFFT && config.slot2coefViaFFT)
    throw std::runtime_error("!coef2slotViaFFT & slot2coefViaFFT not supported together");
}

void BootstrapEvaluator::bootstrap(CTile& c) const { impl->bootstrap(c); }

void BootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const { impl->bootstrapReal(c1, c2); }

void BootstrapEvaluator::bootstrapMockup(CTile& c) const { impl->bootstrapMockup(c); }

} // namespace orvane
