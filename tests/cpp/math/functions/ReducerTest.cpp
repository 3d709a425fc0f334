/*
 * Checks three ways of folding a stream of pushed tiles into one output tile with a given
 * operation. SimpleCTileReducer folds from the left, LeveledCTileReducer merges results of equal
 * level like carries in a binary counter, and CIBasedReducer merges tiles of equal chain index.
 * The last two may hold several partial results until flush combines them into the output.
 * Subtraction exposes the order of operands, while products of distinct primes show which tiles
 * took part.
 */
#include "FunctionsTestUtils.h"
#include "math/functions/CIBasedReducer.h"
#include "math/functions/LeveledCTileReducer.h"
#include "math/functions/SimpleCTileReducer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::errorOf;
using test::expectAssertFailure;
using test::fnDecrypt;
using test::fnEncrypt;
using test::fnMockup;
using test::fnReq;

class ReducerTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = fnMockup(fnReq(4, 12));

  /// Tiles holding 2, 3, 5, 7, 11, ... in every slot, at chainIndex.
  std::vector<CTile> primes(int n, int chainIndex = 10) const
  {
    // There are six values, so n must not exceed 6.
    const double values[] = {2, 3, 5, 7, 11, 13};
    std::vector<CTile> tiles;
    for (int i = 0; i < n; ++i)
      tiles.push_back(fnEncrypt(*he, std::vector<double>(4, values[i]), chainIndex));
    return tiles;
  }
};

TEST_F(ReducerTest, SimpleFoldsFromTheLeft)
{
  CTile out(*he);
  SimpleCTileReducer reducer(out, &CTile::sub);
  for (const CTile& t : primes(3))
    reducer.push(t);
  EXPECT_EQ(reducer.getCount(), 3);
  EXPECT_EQ(fnDecrypt(out)[0], (2.0 - 3) - 5); // current without flush
  reducer.flush();
  EXPECT_EQ(fnDecrypt(out)[0], -6);

  CTile untouched = fnEncrypt(*he, {9});
  // Flushing with nothing pushed leaves the output alone here, while the other two reducers throw
  // std::logic_error.
  SimpleCTileReducer empty(untouched, &CTile::add);
  empty.flush();
  EXPECT_EQ(fnDecrypt(untouched)[0], 9);
}

TEST_F(ReducerTest, LeveledLevelsAndDepth)
{
  struct Row
  {
    int pushes;
    std::vector<int> before;
    std::vector<int> after;
    double product;
    int chainIndex;
  };
  // Before flush the levels follow the binary digits of the push count: 3 = 11b gives {1, 0} and 5
  // = 101b gives {2, 0}. Flush merges the rest to one above the highest level, so {2, 0} becomes
  // {3}. A product at level k ends at chain index 10 - k, here 7.
  const Row rows[] = {
      {1, {0}, {0}, 2, 10},
      {3, {1, 0}, {2}, 30, 8},
      {4, {2}, {2}, 210, 8},
      {5, {2, 0}, {3}, 2310, 7},
  };
  for (const Row& r : rows) {
    CTile out(*he);
    LeveledCTileReducer reducer(out, &CTile::multiply);
    for (const CTile& t : primes(r.pushes))
      reducer.push(t);
    EXPECT_EQ(reducer.getLevels(), r.before) << r.pushes;
    reducer.flush();
    EXPECT_EQ(reducer.getLevels(), r.after) << r.pushes;
    EXPECT_EQ(fnDecrypt(out)[1], r.product) << r.pushes;
    EXPECT_EQ(out.getChainIndex(), r.chainIndex) << r.pushes;
  }
}

TEST_F(ReducerTest, LeveledSlotsAndErrors)
{
  CTile out(*he);
  LeveledCTileReducer reducer(out, &CTile::multiply);
  EXPECT_EQ(errorOf<std::logic_error>([&] { reducer.flush(); }), "Nothing was pushed");
  for (const CTile& t : primes(3))
    reducer.push(t);
  // After three pushes slot 0 is the output itself, at level 1, and slot 1 holds the unpaired 5.
  // With two slots, indexes 2 and -1 are out of range.
  EXPECT_EQ(&reducer.getCTileAt(0), &out);
  EXPECT_EQ(fnDecrypt(reducer.getCTileAt(1))[0], 5);
  EXPECT_THROW(reducer.getCTileAt(2), std::out_of_range);
  EXPECT_THROW(reducer.getCTileAt(-1), std::out_of_range);
}

TEST_F(ReducerTest, LeveledFirstPushIntoNonEmptyLevelsFails)
{
  // A reducer whose count was reset while its levels were kept.
  class Broken : public LeveledCTileReducer
  {
  public:
    using LeveledCTileReducer::LeveledCTileReducer;
    // Creates a state that push rules out: a count of 0 marks the first push, which requires empty
    // levels.
    void resetCount() { count = 0; }
  };
  CTile out(*he);
  Broken reducer(out, &CTile::multiply);
  reducer.push(primes(1)[0]);
  reducer.resetCount();
  expectAssertFailure([&] { reducer.push(primes(1)[0]); }, "levels.size() == 0");
}

TEST_F(ReducerTest, ChainIndexReducerMergesEqualChainIndexes)
{
  CTile out(*he);
  CIBasedReducer reducer(out, &CTile::multiply);
  const std::vector<CTile> tiles = primes(3);
  reducer.push(tiles[0]);
  // Equal chain indexes merge at once: 2 * 3 = 6 moves to 9, so the 5 arriving at 10 stays a
  // separate entry until flush.
  reducer.push(tiles[1]);
  EXPECT_EQ(reducer.getNumEntries(), 1);
  EXPECT_EQ(reducer.getNumEntriesAt(9), 1);
  reducer.push(tiles[2]);
  EXPECT_EQ(reducer.getNumEntries(), 2);
  EXPECT_EQ(reducer.getNumEntriesAt(10), 1);
  reducer.flush();
  EXPECT_EQ(fnDecrypt(out)[2], 30);
  EXPECT_EQ(out.getChainIndex(), 8);

  // Four tiles at one chain index: a balanced product of depth 2.
  CTile out4(*he);
  CIBasedReducer four(out4, &CTile::multiply);
  for (const CTile& t : primes(4))
    four.push(t);
  // 6 and 35 both land at 9 and merge again, giving 210 at 8; a left fold would end at 7.
  EXPECT_EQ(four.getNumEntries(), 1);
  four.flush();
  EXPECT_EQ(fnDecrypt(out4)[0], 210);
  EXPECT_EQ(out4.getChainIndex(), 8);
}

TEST_F(ReducerTest, ChainIndexReducerOrder)
{
  // With a - b, the order of the operands shows: the newer tile is combined with the older.
  CTile out(*he);
  CIBasedReducer reducer(out, [](CTile& a, const CTile& b) { a.sub(b); });
  const std::vector<CTile> tiles = primes(3);
  reducer.push(tiles[0]);
  reducer.push(tiles[1]);
  EXPECT_EQ(reducer.getNumEntries(), 1);
  reducer.push(tiles[2]);
  reducer.flush();
  // Folding from the left would give (2 - 3) - 5 = -6 instead of 4.
  EXPECT_EQ(fnDecrypt(out)[0], 5 - (3 - 2));

  // Flush combines the highest chain index with the next: 5@10 - (3@9 - 2@11 lowered).
  CTile out2(*he);
  CIBasedReducer mixed(out2, [](CTile& a, const CTile& b) { a.sub(b); });
  mixed.push(fnEncrypt(*he, {2}, 11));
  mixed.push(fnEncrypt(*he, {3}, 9));
  mixed.push(fnEncrypt(*he, {5}, 10));
  EXPECT_EQ(mixed.getNumEntries(), 3);
  // Flush starts at the highest chain index whatever the push order: 2 - 5 = -3 first, then -3 - 3
  // = -6.
  mixed.flush();
  EXPECT_EQ(fnDecrypt(out2)[0], (2.0 - 5) - 3);
}

TEST_F(ReducerTest, ChainIndexReducerErrors)
{
  CTile out = fnEncrypt(*he, {9});
  CIBasedReducer reducer(out, &CTile::multiply);
  EXPECT_EQ(errorOf<std::logic_error>([&] { reducer.flush(); }), "Nothing was pushed");
  EXPECT_EQ(fnDecrypt(out)[0], 9);
  expectAssertFailure([&] { reducer.reduceLevel(10); }, "it != cIToCTile.end()");
  reducer.push(primes(1)[0]);
  expectAssertFailure([&] { reducer.reduceLevel(4); }, "it != cIToCTile.end()");
  // The tile at 10 is the sole entry, so there is nothing to combine it with and both calls return
  // -1.
  EXPECT_EQ(reducer.reduceLevel(10), -1);
  EXPECT_EQ(reducer.mergeLevels(10), -1);
}

} // namespace
} // namespace orvane
