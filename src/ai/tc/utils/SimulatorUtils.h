#pragma once

#include "hebase/HeConfigRequirement.h"

namespace orvane {

class HeContext;

/// SimulatorUtils derives the configuration requirement of a simulation context that mirrors
/// the chain of a real context. It has no state and no instances.
class SimulatorUtils
{
public:
  SimulatorUtils() = delete;

  /// Returns an insecure requirement (precisions unset) whose chain mirrors he's from
  /// baseChainIndex down: the multiplication depth is he's top chain index when
  /// depthFromContext, else the gap between the top chain index and baseChainIndex plus 100; the
  /// slots are numSlots, or he's slot count for -1. A bootstrappable requirement bootstraps
  /// automatically, with a default bootstrap configuration targeting he's chain index after
  /// bootstrapping from he's minimal chain index for bootstrapping.
  /// @throws assert_error "baseChainIndex == he.getTopChainIndex() ||
  ///         baseChainIndex == he.getChainIndexAfterBootstrapping()" or "depthFromContext" when
  ///         bootstrappable; "gap >= 0" for a base chain index above the top chain index.
  static HeConfigRequirement createConfigRequirement(const HeContext& he, int baseChainIndex, bool bootstrappable,
                                                     bool depthFromContext, int numSlots);
};

} // namespace orvane
