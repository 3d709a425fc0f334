/*
 * Checks index flattening, the building of permutations and their composition against values
 * worked out by hand, without creating an encryption context. The table tests declare a local Case
 * struct and loop over its rows, printing the row's name on failure. A slot permutation is a list
 * of (destination, source) pairs, each slot given as tile index and index in the tile, and the
 * composition cases depend on that order.
 */
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/FlatIndexDetails.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/PermutatorTestUtils.h"
#include "math/algorithms/RotationDetails.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::permutation_utils_test {

using test::assertConditionOf;
using test::errorOf;

// ---------------------------------------------------------------- cordsToFlat

TEST(PermutationUtilsTest, CordsToFlat)
{
  // The fastest dimension has stride 1 and each slower one the product of the faster sizes: over
  // {3, 4}, coordinates {2, 1} give 2 + 1 * 3 = 5 with the first dimension fastest and 2 * 4 + 1 =
  // 9 with the last. The sizes bound the walk, so empty sizes give 0 and surplus coordinates are
  // ignored.
  struct Case
  {
    const char* name;
    std::vector<int> sizes;
    std::vector<int> cords;
    bool firstDimFastest;
    int expected;
  };
  const Case cases[] = {
      {"firstFastest", {3, 4}, {2, 1}, true, 5},
      {"lastFastest", {3, 4}, {2, 1}, false, 9},
      {"emptySizes", {}, {}, true, 0},
      {"emptySizesIgnoreCords", {}, {3}, false, 0},
      {"longerCordsReadUpToSizes", {3, 4}, {2, 1, 7}, true, 5},
      {"threeDimsFirstFastest", {2, 3, 4}, {1, 2, 3}, true, 1 + 2 * 2 + 3 * 6},
      {"threeDimsLastFastest", {2, 3, 4}, {1, 2, 3}, false, 3 + 2 * 4 + 1 * 12},
      {"lastElement", {3, 4}, {2, 3}, true, 11},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PermutationUtils::cordsToFlat(c.sizes, c.cords, c.firstDimFastest), c.expected) << c.name;
}

TEST(PermutationUtilsTest, CordsToFlatRefusesCoordinatesOutsideTheSizes)
{
  struct Case
  {
    const char* name;
    std::vector<int> cords;
    bool firstDimFastest;
    std::string condition;
  };
  // (-1, 2) over (3, 4) would flatten to 5, the valid element (2, 1): a negative coordinate is
  // refused like one at or above its size.
  const Case cases[] = {
      {"equalToSize", {3, 1}, true, "cords.at(dim) < dimSizes.at(dim)"},
      {"equalToSizeLastFastest", {0, 4}, false, "cords.at(dim) < dimSizes.at(dim)"},
      {"negativeLandingOnValid", {-1, 2}, true, "cords.at(dim) >= 0"},
      {"negativeLastFastest", {1, -1}, false, "cords.at(dim) >= 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(assertConditionOf([&] {
                PermutationUtils::cordsToFlat({3, 4}, c.cords, c.firstDimFastest);
              }),
              c.condition)
        << c.name;
  // Too few coordinates fail in the bounds check of at(), with std::out_of_range instead of an
  // assertion.
  EXPECT_THROW(PermutationUtils::cordsToFlat({3, 4}, {2}, true), std::out_of_range);
}

// ---------------------------------------------------------------- identity and reversal

TEST(PermutationUtilsTest, IdentityPermutation)
{
  const PositionMap m = PermutationUtils::getIdentityPermutation({2, 3});
  ASSERT_EQ(m.size(), 6u);
  // Six distinct keys, each within 2 x 3, can only be the complete set of positions.
  std::set<std::vector<int>> keys;
  for (const auto& [key, value] : m) {
    EXPECT_EQ(key, value);
    ASSERT_EQ(key.size(), 2u);
    EXPECT_TRUE(key[0] >= 0 && key[0] < 2 && key[1] >= 0 && key[1] < 3);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(PermutationUtils::getIdentityPermutation({5}).size(), 5u);
  EXPECT_EQ(PermutationUtils::getIdentityPermutation({4, 1, 2}).size(), 8u);
}

TEST(PermutationUtilsTest, ReversedPermutationSwapsEveryPairInOrder)
{
  const SlotPermutation perm = {{{1, 2}, {3, 4}}, {{0, 0}, {5, 6}}, {{7, 1}, {7, 1}}};
  const SlotPermutation rev = PermutationUtils::getReversedPermutation(perm);
  ASSERT_EQ(rev.size(), perm.size());
  for (size_t i = 0; i < perm.size(); ++i) {
    EXPECT_EQ(rev[i].first, perm[i].second) << i;
    EXPECT_EQ(rev[i].second, perm[i].first) << i;
  }
  EXPECT_TRUE(PermutationUtils::getReversedPermutation({}).empty());
}

// ---------------------------------------------------------------- composition

TEST(PermutationUtilsTest, ComposePermutations)
{
  // Each source of second is looked up among the destinations of first and replaced by the source
  // found there. In "chain", {4, 4} takes from {1, 0}, which first fills from {0, 0}, so the
  // result pairs {4, 4} with {0, 0}. An empty first acts as the identity, whereas a non-empty
  // first that lacks the source drops the pair.
  struct Case
  {
    const char* name;
    SlotPermutation first;
    SlotPermutation second;
    SlotPermutation expected;
  };
  const Case cases[] = {
      {"emptyFirstGivesSecond", {}, {{{1, 1}, {0, 3}}, {{0, 2}, {2, 0}}}, {{{1, 1}, {0, 3}}, {{0, 2}, {2, 0}}}},
      {"emptySecondGivesEmpty", {{{1, 1}, {0, 3}}}, {}, {}},
      // first: a -> b; second: b -> c; result a -> c, in second's order.
      {"chain",
       {{{0, 1}, {2, 3}}, {{1, 0}, {0, 0}}},
       {{{4, 4}, {1, 0}}, {{3, 2}, {0, 1}}},
       {{{4, 4}, {0, 0}}, {{3, 2}, {2, 3}}}},
      {"sourceNotFilledByFirstIsDropped",
       {{{0, 1}, {2, 3}}},
       {{{4, 4}, {0, 1}}, {{5, 5}, {0, 2}}, {{6, 6}, {9, 9}}},
       {{{4, 4}, {2, 3}}}},
      {"laterPairOfFirstOverrides", {{{0, 1}, {2, 3}}, {{0, 1}, {7, 7}}}, {{{4, 4}, {0, 1}}}, {{{4, 4}, {7, 7}}}},
      {"oneSourceToTwoDestinations",
       {{{0, 0}, {1, 1}}},
       {{{2, 0}, {0, 0}}, {{2, 1}, {0, 0}}},
       {{{2, 0}, {1, 1}}, {{2, 1}, {1, 1}}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PermutationUtils::composePermutations(c.first, c.second), c.expected) << c.name;
}

TEST(PermutationUtilsTest, ComposePermutationsRefusesNegativeIndexes)
{
  // First has no pair for {0, -1} either, yet the negative index is reported and not silently
  // dropped like an ordinary unfilled source.
  const std::string msg = errorOf<std::invalid_argument>([] {
    PermutationUtils::composePermutations({{{0, 1}, {2, 3}}}, {{{4, 4}, {0, -1}}});
  });
  EXPECT_EQ(msg, "A source slot (Tile index: 0, index in tile: -1) has a "
                 "negative index");
}

// ---------------------------------------------------------------- records

TEST(PermutationUtilsTest, FlatIndexDetailsAndRotationDetails)
{
  std::ostringstream out;
  out << FlatIndexDetails(3, 5);
  EXPECT_EQ(out.str(), "Tile index: 3, index in tile: 5");
  // Both records order by their first number and then by the second, so (1, 9) comes before (2,
  // 0). Equal records are not less than each other, as ordered containers require.
  EXPECT_TRUE(FlatIndexDetails(1, 9) < FlatIndexDetails(2, 0));
  EXPECT_TRUE(FlatIndexDetails(2, 0) < FlatIndexDetails(2, 1));
  EXPECT_FALSE(FlatIndexDetails(2, 1) < FlatIndexDetails(2, 1));
  EXPECT_EQ(FlatIndexDetails(2, 1), FlatIndexDetails(2, 1));
  EXPECT_NE(FlatIndexDetails(2, 1), FlatIndexDetails(1, 2));
  EXPECT_TRUE(RotationDetails(0, 7) < RotationDetails(1, 0));
  EXPECT_TRUE(RotationDetails(1, 0) < RotationDetails(1, 3));
  EXPECT_FALSE(RotationDetails(1, 3) < RotationDetails(1, 3));
}

} // namespace orvane::permutation_utils_test
