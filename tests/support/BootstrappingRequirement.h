#pragma once

// Test and benchmark support only: never part of the library.

#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"

namespace orvane::test_support {

/// Returns req made bootstrappable with an explicit bootstrap configuration: bootstrapping
/// from minChainIndex lands at targetChainIndex (-1 leaves either to the context).
inline HeConfigRequirement withBootstrapping(HeConfigRequirement req, int targetChainIndex, int minChainIndex)
{
  req.bootstrappable = true;
  BootstrapConfig bs;
  bs.targetChainIndex = targetChainIndex;
  bs.minChainIndexForBootstrapping = minChainIndex;
  req.bootstrapConfig = bs;
  return req;
}

/// Returns an insecure requirement of numSlots slots, the given depth and precisions, with the keys
/// the engine's bootstrapping rotates and conjugates with: the power-of-two rotation keys and the
/// conjugation key.
inline HeConfigRequirement engineRequirement(int numSlots, int depth, int fractionalBits, int integerBits)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(numSlots, depth, fractionalBits, integerBits);
  req.publicFunctions.rotate = DEFAULT_ROTATIONS;
  req.publicFunctions.conjugate = ConjugationSupport::DEFAULT;
  return req;
}

} // namespace orvane::test_support
