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

} // namespace orvane::test_support
