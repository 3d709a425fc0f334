/*
 * Simulates bootstrapping by bookkeeping alone: a tile's stored chain index is overwritten with
 * the resolved target and one operation is counted. The constructor checks the trait first, then
 * resolves the target that both methods read from the shared configuration. Both methods widen the
 * context's chain-index range and keep the count between the move to a GPU and the move back.
 */
#include "hebase/mockup/TrackingBootstrapEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/mockup/TrackingCiphertext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/AssertError.h"

#include <stdexcept>
#include <string>

namespace orvane {

TrackingBootstrapEvaluator::TrackingBootstrapEvaluator(const TrackingContext& he, const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config), trackingContext(he)
{
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
  resolveTargetChainIndex("HE context");
}

TrackingBootstrapEvaluator::~TrackingBootstrapEvaluator() = default;

void TrackingBootstrapEvaluator::bootstrap(CTile& c) const
{
  auto& impl = dynamic_cast<TrackingCiphertext&>(c.getImpl());
  const Device prev = moveToGpuIfHybrid(c);
  trackingContext.addChainIndex(config.targetChainIndex);
  impl.setStoredChainIndex(config.targetChainIndex);
  impl.increaseOpCounter(RunStats::BOOTSTRAP);
  switchBackFromGpuIfHybrid(c, prev);
}

void TrackingBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  if (!getHeContext().getTraits().getSupportsBootstrapReal())
    throw std::runtime_error("HE scheme does not support bootstrap optimization for two ciphertexts at once");
  // Both casts come before the moves and writes, so a tile of another backend throws with neither
  // tile changed.
  auto& impl1 = dynamic_cast<TrackingCiphertext&>(c1.getImpl());
  auto& impl2 = dynamic_cast<TrackingCiphertext&>(c2.getImpl());
  const Device prev1 = moveToGpuIfHybrid(c1);
  const Device prev2 = moveToGpuIfHybrid(c2);
  trackingContext.addChainIndex(config.targetChainIndex);
  impl1.setStoredChainIndex(config.targetChainIndex);
  impl2.setStoredChainIndex(config.targetChainIndex);
  // The pair is one operation, so only the first tile counts it.
  impl1.increaseOpCounter(RunStats::BOOTSTRAP_REAL);
  switchBackFromGpuIfHybrid(c1, prev1);
  switchBackFromGpuIfHybrid(c2, prev2);
}

} // namespace orvane
