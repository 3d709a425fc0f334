#include "hebase/utils/HeUtils.h"

#include <gtest/gtest.h>

#include <set>

using orvane::HeUtils;

struct RotationsCase
{
  int slots;
  std::vector<int> expected;
};

class PowerOf2RotationsTest : public ::testing::TestWithParam<RotationsCase>
{};

TEST_P(PowerOf2RotationsTest, Offsets)
{
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(GetParam().slots), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(HeUtils, PowerOf2RotationsTest,
                         ::testing::Values(RotationsCase{8, {1, -1, 2, -2, 4}},
                                           RotationsCase{16, {1, -1, 2, -2, 4, -4, 8}},
                                           RotationsCase{6, {1, -1, 2, -2, 4, -4}}, RotationsCase{1, {}},
                                           RotationsCase{0, {}}, RotationsCase{2, {1}},
                                           RotationsCase{3, {1, -1, 2, -2}}));

TEST(HeUtilsTest, PowerOf2RotationsComposeEveryRotation)
{
  // Every rotation of n slots is a sum of distinct offsets of the list (binary digits), modulo n.
  const int n = 64;
  const std::vector<int> rots = HeUtils::getPowerOf2Rotations(n);
  std::set<int> positive;
  for (int r : rots)
    if (r > 0)
      positive.insert(r);
  for (int k = 0; k < n; ++k) {
    int sum = 0;
    for (int b : positive)
      if (k & b)
        sum += b;
    EXPECT_EQ(sum % n, k);
  }
  // Largest slot count does not overflow the doubling.
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(1 << 30).size(), 59u);
}

TEST(HeUtilsTest, CkksPolyModulusLength)
{
  EXPECT_EQ(HeUtils::getCkksPolyModulusLength(3, 10, 40), 220);
  EXPECT_EQ(HeUtils::getCkksPolyModulusLength(0, 20, 40), 120);
  // 32-bit arithmetic wraps (defined behaviour, no signed overflow): 2^32 + 131074.
  EXPECT_EQ(HeUtils::getCkksPolyModulusLength(65536, 1, 65536), 131074);
}
