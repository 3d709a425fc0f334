// The encrypted tree on a small insecure "SEAL_CKKS" ring, and the profile search for a tree.

#include "DTreeTestUtils.h"
#include "ai/profile/HeRunRequirements.h"
#include "common/ResourcesDir.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::test {

TEST(DTreeSealTest, DepthTwoTreeWithinTolerance)
{
  // Comparison depth 15 (gRep 3, fRep 2 at bound 1) and the depth-2 leaf polynomial's 2.
  const auto he = treeSeal(32, 17);
  const DoubleTensor samples = treeFixtureMatrix("samples.csv");
  const auto plain = plainTreeFromJson(treeFixtureText("tree_depth2.json"), storedThresholdsParams(3, 2));
  const std::vector<double> expected = plainTreePredict(*plain, samples);
  const std::vector<double> got = encryptedTreePredict(*encryptTree(*plain, *he), samples);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], expected[i], 1e-2) << i;
    EXPECT_EQ(got[i] > 0.5, expected[i] > 0.5) << i;
  }
}

TEST(DTreeSealTest, CompileFindsTheTreeLayout)
{
  const ResourcesDir resources(repositoryResourcesDir());
  const auto plain = plainTreeFromJson(treeFixtureText("tree_depth3.json"), storedThresholdsParams(3, 1));
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setNotSecure();
  const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->getModeName(), "DEFAULT");
  const TTShape& layout = profile->getTileLayout();
  ASSERT_EQ(layout.getNumDims(), 2);
  EXPECT_EQ(layout.getDim(1).getTileSize(), 1);
  EXPECT_EQ(layout.getDim(0).getTileSize(), profile->getHeConfigRequirement().numSlots);
  // The comparison and the leaf polynomial (3): gRep 3 and fRep 1 leave the stored thresholds
  // unresolved, so the comparison takes (3, 2), 15 levels.
  EXPECT_EQ(profile->getHeConfigRequirement().multiplicationDepth, 15 + 3);
}

} // namespace orvane::test
