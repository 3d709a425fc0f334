/*
 * Checks how rotations over a cyclic slot count are built from a fixed set of supported steps. A
 * parameterised test runs a table of slot counts, steps and targets through one mapper, comparing
 * the exact step sequence and cross-checking the yes/no and count queries. Plain tests then cover
 * error texts, refused initialisation and the static power-of-two helper.
 */
#include "common/ErrorText.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

using namespace orvane;
using orvane::test::errorOf;

namespace {

struct ComposeCase
{
  // Becomes part of the gtest test name, so it must be unique and free of signs or spaces, hence
  // "rotMinus1".
  const char* name;
  int n;
  std::vector<int> steps;
  int rotation;
  bool composable;
  // Empty both for a full-turn rotation and for an impossible one; composable tells them apart.
  std::vector<int> expectedSteps;
};

class RotateDependencyMapperCompose : public ::testing::TestWithParam<ComposeCase>
{};

} // namespace

TEST_P(RotateDependencyMapperCompose, Compose)
{
  const ComposeCase& c = GetParam();
  RotateDependencyMapper m;
  m.init(c.n, c.steps);
  std::vector<int> out{42}; // composeRotate appends
  EXPECT_EQ(m.composeRotate(c.rotation, out), c.composable);
  std::vector<int> expected{42};
  expected.insert(expected.end(), c.expectedSteps.begin(), c.expectedSteps.end());
  // Order matters here, and for impossible rotations this also requires that out still holds just
  // 42.
  EXPECT_EQ(out, expected);
  EXPECT_EQ(m.canComposeRotate(c.rotation), c.composable);
  if (c.composable) {
    EXPECT_EQ(m.getNumComposedRotations(c.rotation), static_cast<int>(c.expectedSteps.size()));
    long long sum = 0;
    for (int s : c.expectedSteps)
      sum += s;
    // Checks the table row itself modulo n: steps 9+9+9 give 27, and 27 - 3 = 24 is a multiple of
    // 8.
    EXPECT_EQ(((sum - c.rotation) % c.n + c.n) % c.n, 0);
  }
}

// Some rows pin a choice between equally short answers: 3 could also be 4-1, yet {2, 1} is
// expected. Steps come back as supplied, so 9 is not reduced to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotateDependencyMapperCompose,
    ::testing::Values(ComposeCase{"n8_steps13_rot5", 8, {1, 3}, 5, true, {3, 1, 1}},
                      ComposeCase{"n8_steps13_rot7", 8, {1, 3}, 7, true, {3, 3, 1}},
                      ComposeCase{"n8_steps13_rot6", 8, {1, 3}, 6, true, {3, 3}},
                      ComposeCase{"n8_steps13_rot0", 8, {1, 3}, 0, true, {}},
                      ComposeCase{"n8_steps13_rot16", 8, {1, 3}, 16, true, {}},
                      ComposeCase{"n8_steps24_rot3", 8, {2, 4}, 3, false, {}},
                      ComposeCase{"n8_steps1_rotMinus1", 8, {1}, -1, true, {1, 1, 1, 1, 1, 1, 1}},
                      ComposeCase{"n16_powers_rot3", 16, {1, -1, 2, -2, 4, -4, 8}, 3, true, {2, 1}},
                      ComposeCase{"n16_powers_rotMinus3", 16, {1, -1, 2, -2, 4, -4, 8}, -3, true, {-4, 1}},
                      ComposeCase{"n8_largeStep", 8, {9}, 3, true, {9, 9, 9}},
                      ComposeCase{"n8_noSteps_rot1", 8, {}, 1, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RotateDependencyMapper, UninitialisedAndInsufficient)
{
  RotateDependencyMapper m;
  std::vector<int> out;
  EXPECT_EQ(errorOf([&] { m.composeRotate(1, out); }), "RotateDependencyMapper not initialized");
  EXPECT_EQ(errorOf([&] { m.canComposeRotate(1); }), "RotateDependencyMapper not initialized");
  m.init(8, {2, 4});
  // Steps 2 and 4 modulo 8 reach only even rotations, so 3 throws while 6 = 4+2 takes two.
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(3); }),
            "Insufficient rotation keys: cannot compose a rotation of 3 out of the supported rotations: [2,4]");
  EXPECT_EQ(m.getNumComposedRotations(6), 2);
}

TEST(RotateDependencyMapper, InitRefusesNonPositiveSlots)
{
  RotateDependencyMapper m;
  EXPECT_EQ(errorOf([&] { m.init(0, {1}); }), "Slot count must be positive. Recieved: 0");
  EXPECT_THROW(m.init(-4, {1}), std::invalid_argument);
  EXPECT_FALSE(m.isInitialized());

  // A refused init leaves an initialised mapper as it was: its slot count still
  // matches its tables.
  m.init(8, {1});
  EXPECT_THROW(m.init(-5, {3}), std::invalid_argument);
  EXPECT_THROW(m.init(0, {3}), std::invalid_argument);
  // 9 and -7 both reduce to 1 modulo 8, one use of the retained step 1.
  EXPECT_EQ(m.getNumComposedRotations(9), 1);
  EXPECT_EQ(m.getNumComposedRotations(-7), 1);
  m.init(8, {2});
  EXPECT_THROW(m.init(0, {1}), std::invalid_argument);
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(3); }),
            "Insufficient rotation keys: cannot compose a rotation of 3 out of the supported rotations: [2]");
}

TEST(RotateDependencyMapper, UsedPowersOfTwo)
{
  // The result is a sorted union without duplicates: 3 = 2+1 and 5 = 4+1 share the 1.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {3, 5}), (std::vector<int>{1, 2, 4}));
  // 15 is -1 modulo 16, so one negative power replaces 8+4+2+1.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {15}), (std::vector<int>{-1}));
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {0, 16}), (std::vector<int>{}));
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(8, {7, 6}), (std::vector<int>{-2, -1}));
}
