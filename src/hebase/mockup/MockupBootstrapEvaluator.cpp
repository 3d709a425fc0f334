/*
 * Wraps the tracking bootstrap with emptiness checks before it and a report of the resulting
 * values to the mockup context after it.
 */
#include "hebase/mockup/MockupBootstrapEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/TimerSection.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"

#include <stdexcept>

namespace orvane {

MockupBootstrapEvaluator::MockupBootstrapEvaluator(const MockupContext& he, const BootstrapConfig& config)
    : TrackingBootstrapEvaluator(he, config), mockupContext(he)
{}

MockupBootstrapEvaluator::~MockupBootstrapEvaluator() = default;

void MockupBootstrapEvaluator::bootstrap(CTile& c) const
{
  TimerSection t("MockupBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error("Ciphertext is empty.");
  // The cast is made only for its std::bad_cast, before the chain index can change.
  // updateBsSeenValues casts too, but later and only while tracking is on.
  dynamic_cast<const MockupCiphertext&>(c.getImpl());
  TrackingBootstrapEvaluator::bootstrap(c);
  mockupContext.updateBsSeenValues(c.getImpl());
}

void MockupBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  TimerSection t("MockupBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error("Ciphertext is empty.");
  TrackingBootstrapEvaluator::bootstrapReal(c1, c2);
  // Both reports follow the joint bootstrap, so if it throws neither tile's values are recorded.
  mockupContext.updateBsSeenValues(c1.getImpl());
  mockupContext.updateBsSeenValues(c2.getImpl());
}

} // namespace orvane
