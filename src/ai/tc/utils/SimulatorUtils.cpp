#include "ai/tc/utils/SimulatorUtils.h"

#include "hebase/BootstrapConfig.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"

namespace orvane {

HeConfigRequirement SimulatorUtils::createConfigRequirement(const HeContext& he, int baseChainIndex,
                                                            bool bootstrappable, bool depthFromContext, int numSlots)
{
  if (bootstrappable) {
    always_assert(baseChainIndex == he.getTopChainIndex() || baseChainIndex == he.getChainIndexAfterBootstrapping());
    always_assert(depthFromContext);
  }
  const int gap = he.getTopChainIndex() - baseChainIndex;
  always_assert(gap >= 0);
  // Without the context's depth the simulation keeps a wide margin below the base chain index,
  // so that it measures depth rather than running out of chain.
  const int depth = depthFromContext ? he.getTopChainIndex() : gap + 100;
  const int slots = numSlots == -1 ? he.slotCount() : numSlots;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, -1, -1);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig config;
    config.targetChainIndex = he.getChainIndexAfterBootstrapping();
    config.minChainIndexForBootstrapping = he.getMinChainIndexForBootstrapping();
    req.bootstrapConfig = config;
  }
  return req;
}

} // namespace orvane
