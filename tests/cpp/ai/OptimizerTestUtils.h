#pragma once

// Shared by the profile-search tests: the test model's content and modes, and run requirements on
// the two context options the search is tested with: an uninitialised, not-secure "SEAL_CKKS" option
// priced by the committed cost file, and the bootstrappable pricing context of tests/support.

#include "AiTestUtils.h"
#include "BootstrappablePricingContext.h"
#include "TestModels.h"
#include "ai/profile/HeRunRequirements.h"
#include "ai/profile/ModelMode.h"
#include "common/ResourcesDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns the content of a linear scorer of four features whose twin consumes 1 + extraDepth
/// chain indexes.
inline TestLinearContent linearContent(int extraDepth = 0)
{
  TestLinearContent c;
  c.weights = {0.5, -0.25, 0.125, 1.0};
  c.bias = 0.1;
  c.extraDepth = extraDepth;
  return c;
}

/// Returns a mode; the outputs' batch dimension is the inputs'.
inline ModelMode testMode(const std::string& name, int tileDims, std::optional<int> batchDim,
                          const std::vector<int>& degenerateDims = {}, int minNumSlotsInTile = -1)
{
  ModelMode m;
  m.name = name;
  m.tileDims = tileDims;
  m.inputsBatchDim = batchDim;
  m.outputsBatchDim = batchDim;
  m.degenerateDims = degenerateDims;
  m.minNumSlotsInTile = minNumSlotsInTile;
  return m;
}

/// Returns not-secure run requirements on an uninitialised "SEAL_CKKS" option.
inline HeRunRequirements sealRequirements()
{
  HeRunRequirements req;
  req.setHeContextOptions({contextOption("SEAL_CKKS")});
  req.setNotSecure();
  return req;
}

/// Returns not-secure run requirements on the bootstrappable pricing context.
inline HeRunRequirements pricingRequirements(std::shared_ptr<const test_support::BootstrappablePricingContext> option =
                                                 std::make_shared<test_support::BootstrappablePricingContext>())
{
  HeRunRequirements req;
  req.setHeContextOptions({option});
  req.setNotSecure();
  return req;
}

/// SealPricedTest points the resources directory at the repository's, where the "SEAL_CKKS" cost
/// file is committed.
class SealPricedTest : public ::testing::Test
{
private:
  ResourcesDir resources{repositoryResourcesDir()};
};

} // namespace orvane::test
