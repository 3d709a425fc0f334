/*
 * Checks TTPermutator, which moves slots between tiles by rotations and plaintext masks, against a
 * plain gather done on decrypted values. A test encrypts a counting tensor, describes the move as
 * slot pairs, a position map, a tile list or a bare relayout, and builds the permutator, which
 * validates the input and settles the plan. Calling getPermutation then executes the plan into a
 * result tensor. The helpers give two independent references: gatherExpected for the values and
 * countPlan for the rotations, masks and rescales. The remaining tests cover duplicated
 * destinations, bootstrapping at the lowest chain index, refused input and failures during
 * execution.
 */
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/PermutatorTestUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvane::permutator_test {

using test::assertConditionOf;
using test::encryptCounting;
using test::errorOf;
using test::permBootstrappableMockup;
using test::permCount;
using test::permDup;
using test::permEmpty;
using test::permInterleaved;
using test::permMockup;
using test::permShape;
using test::permSlotOf;
using test::permTileSlots;

// ---------------------------------------------------------------- helpers

// Returns the slots expected after moving pairs (destination, source) of srcSlots by factor into
// numTiles destination tiles: every other slot zero.
std::vector<std::vector<double>> gatherExpected(const std::vector<std::vector<double>>& srcSlots,
                                                const SlotPermutation& pairs, int numTiles, int slots, double factor)
{
  // Slots that no pair names stay zero, so comparing against this also catches leftovers that a
  // missing mask would let through.
  std::vector<std::vector<double>> res(numTiles, std::vector<double>(slots, 0.0));
  // Bounds are checked with at, so a bad pair in a test table throws here instead of giving a
  // wrong reference. Destinations must be distinct, because a later pair would overwrite an
  // earlier one.
  for (const auto& [dest, src] : pairs)
    res.at(dest.tileIndex).at(dest.indexInTile) = factor * srcSlots.at(src.tileIndex).at(src.indexInTile);
  return res;
}

// PlanCounts is what a plan costs by construction: rotations (groups with amount != 0), masks
// ((group, destination tile) pairs not filled whole with factor 1) and rescales (destination tiles
// that received a mask).
struct PlanCounts
{
  int rotations = 0;
  int masks = 0;
  int rescales = 0;
  // Distinct nonzero amounts, each in [1, slots). Two source tiles rotated by the same amount add
  // two to rotations but one entry here.
  std::set<int> amounts;
};

// Returns the counts of moving pairs, computed from the pairs alone.
PlanCounts countPlan(const SlotPermutation& pairs, int slots, double factor)
{
  // Maps (source tile, amount) to the number of slots the group delivers to each destination tile.
  // One rotated copy of a source tile can serve several destination tiles, so the rotation is
  // counted per group and the masks per destination.
  std::map<std::pair<int, int>, std::map<int, int>> groups;
  for (const auto& [dest, src] : pairs) {
    // The remainder of a negative number is negative in C++, so slots is added and the remainder
    // taken again. Slot 1 to slot 5 with 8 slots gives 1 - 5 = -4, then 4.
    const int amount = ((src.indexInTile - dest.indexInTile) % slots + slots) % slots;
    ++groups[{src.tileIndex, amount}][dest.tileIndex];
  }
  PlanCounts res;
  std::set<int> maskedTiles;
  for (const auto& [group, destinations] : groups) {
    // A group with amount 0 uses the source tile as it stands and costs no rotation.
    if (group.second != 0) {
      ++res.rotations;
      res.amounts.insert(group.second);
    }
    // A count equal to slots means the group fills the whole destination tile, given distinct
    // destinations. With factor 1 nothing has to be cleared or scaled then; any other factor needs
    // a multiplication even for a whole tile.
    for (const auto& [tile, count] : destinations)
      if (count != slots || factor != 1) {
        ++res.masks;
        maskedTiles.insert(tile);
      }
  }
  // Masked contributions to one destination tile share a single rescale, hence a set of tiles: two
  // groups feeding tile 0 give 2 masks but 1 rescale.
  res.rescales = static_cast<int>(maskedTiles.size());
  return res;
}

// Returns the pairs that move every slot of source tile i to destination tile tileMap[i].
SlotPermutation wholeTiles(const std::vector<int>& tileMap, int slots)
{
  // Source and destination slot numbers are equal, so every pair has amount 0. The map {3, 2, 0,
  // 1} sends source tile 0 to destination tile 3. The entries of tileMap must differ, or
  // destination slots repeat.
  SlotPermutation res;
  for (int i = 0; i < static_cast<int>(tileMap.size()); ++i)
    for (int s = 0; s < slots; ++s)
      res.push_back({FlatIndexDetails(tileMap[i], s), FlatIndexDetails(i, s)});
  return res;
}

// Checks that every tile of t decrypts to expected and sits at chainIndex.
void expectTiles(const CTileTensor& t, const std::vector<std::vector<double>>& expected, int chainIndex,
                 const std::string& name, double tol = 0)
{
  // Decrypts all tiles first. A failed ASSERT_EQ leaves only this helper, not the calling test,
  // and protects the loops below from indexing past the end of expected.
  const std::vector<std::vector<double>> got = permTileSlots(t);
  ASSERT_EQ(got.size(), expected.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    // With the default tolerance of 0 this demands exact equality, which suits the mockup; an
    // approximate scheme has to pass its own tolerance.
    for (size_t s = 0; s < got[i].size(); ++s)
      EXPECT_NEAR(got[i][s], expected[i][s], tol) << name << " tile " << i << " slot " << s;
    // The chain index is checked tile by tile, so one tile left at another level is noticed.
    EXPECT_EQ(t.getTileByFlatIndex(static_cast<int>(i)).getChainIndex(), chainIndex) << name << " tile " << i;
  }
}

// Returns the message and the standard-error report of the std::invalid_argument f throws.
template <class F>
std::pair<std::string, std::string> shapeError(F&& f)
{
  // The capture started here has to be ended by GetCapturedStderr before another one can begin,
  // since GoogleTest allows one stderr capture at a time. The message is fetched first because the
  // report is complete only once f has run.
  testing::internal::CaptureStderr();
  const std::string msg = errorOf<std::invalid_argument>(f);
  return {msg, testing::internal::GetCapturedStderr()};
}

// ---------------------------------------------------------------- edge cases of the plan

TEST(TTPermutatorTest, EdgeCasesOfThePlan)
{
  constexpr int slots = 8;
  struct Case
  {
    const char* name;
    TTShape src;
    TTShape dest;
    // Each pair is (destination, source), the destination first.
    SlotPermutation pairs;
    double factor;
  };
  const Case cases[] = {
      // Slot 1 of tile 0 to slot 5 of tile 3: rotation 4 of source tile 0, in the set of tile 3.
      {"planningExample", permShape({TTDim(16, 8)}), permShape({TTDim(32, 8)}), {{{3, 5}, {0, 1}}}, 1},
      {"wholeTileMoves", permShape({TTDim(32, 8)}), permShape({TTDim(32, 8)}), wholeTiles({3, 2, 0, 1}, slots), 1},
      {"wholeTileMovesFactor2", permShape({TTDim(32, 8)}), permShape({TTDim(32, 8)}), wholeTiles({3, 2, 0, 1}, slots),
       2},
      // Slots 0-3 from tile 0 (rotation 0), slots 4-7 from tile 1 (rotation 4): one rescale.
      {"destinationFedByTwoGroups",
       permShape({TTDim(16, 8)}),
       permShape({TTDim(8, 8)}),
       {{{0, 0}, {0, 0}},
        {{0, 1}, {0, 1}},
        {{0, 2}, {0, 2}},
        {{0, 3}, {0, 3}},
        {{0, 4}, {1, 0}},
        {{0, 5}, {1, 1}},
        {{0, 6}, {1, 2}},
        {{0, 7}, {1, 3}}},
       1},
      {"emptyMapping", permShape({TTDim(16, 8)}), permShape({TTDim(24, 8)}), {}, 1},
  };
  // One entry per case, in the same order, as rotations, masks, rescales and amounts. Moving four
  // whole tiles costs nothing with factor 1, but 4 masks and 4 rescales with factor 2, one per
  // destination tile.
  const std::vector<PlanCounts> expectedCounts = {
      {1, 1, 1, {4}}, {0, 0, 0, {}}, {0, 4, 4, {}}, {1, 2, 1, {4}}, {0, 0, 0, {}}};
  // The index k ties a case to its expected counts, so a new case needs its entry at the same
  // position in both tables.
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    // The table's own counts agree with the independent count of the pairs.
    const PlanCounts counted = countPlan(c.pairs, slots, c.factor);
    EXPECT_EQ(counted.rotations, expectedCounts[k].rotations) << c.name;
    EXPECT_EQ(counted.masks, expectedCounts[k].masks) << c.name;
    EXPECT_EQ(counted.rescales, expectedCounts[k].rescales) << c.name;
    // A chain index is spent on rescaling after masks; rotations alone leave it unchanged.
    const bool consumes = expectedCounts[k].masks > 0;
    // The same plan runs on both contexts, so the operation counts must not depend on whether slot
    // values are held.
    for (const std::shared_ptr<TrackingContext>& he :
         {std::shared_ptr<TrackingContext>(permMockup(slots)), std::shared_ptr<TrackingContext>(permEmpty(slots))}) {
      const std::string name = std::string(c.name) + (he->getTraits().getIsDebugEmpty() ? " (empty)" : " (mockup)");
      // Encrypting at chain index 7 makes the results below 6 when there are masks and 7 when
      // there are none.
      const CTileTensor src = encryptCounting(*he, c.src, 7);
      TTPermutator permutator(src, c.pairs, c.dest, c.factor);
      // The answer is available right after construction, before anything is executed.
      EXPECT_EQ(permutator.consumesChainIndex(), consumes) << name;
      // Started after encryption and construction, so the counts below belong to getPermutation
      // alone.
      he->startOperationCountTrack();
      CTileTensor res(*he);
      permutator.getPermutation(res);
      const RunStats& stats = *he->getRunStats();
      EXPECT_EQ(stats.getOperationCount(RunStats::ROTATE), expectedCounts[k].rotations) << name;
      const std::vector<int> amounts = stats.getRotations();
      // Compared as sets because neither the order of the rotations nor a repeated amount matters
      // here; the number of rotations is checked separately above.
      EXPECT_EQ(std::set<int>(amounts.begin(), amounts.end()), expectedCounts[k].amounts) << name;
      // Each mask costs one encoding and one raw multiplication, while rescales are counted per
      // destination tile. The case fed by two groups therefore expects 2, 2 and 1.
      EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), expectedCounts[k].masks) << name;
      EXPECT_EQ(stats.getOperationCount(RunStats::ENCODE), expectedCounts[k].masks) << name;
      EXPECT_EQ(stats.getOperationCount(RunStats::RESCALE_RAW), expectedCounts[k].rescales) << name;
      // This also holds for the empty mapping: the result is still a packed tensor of the
      // destination shape, with three zero tiles at chain index 7.
      EXPECT_TRUE(res.getIsPacked()) << name;
      EXPECT_EQ(res.getShape(), c.dest) << name;
      EXPECT_EQ(res.getChainIndex(), consumes ? 6 : 7) << name;
      // On the empty context the comparison stops at counts, shape and chain index; values are
      // compared on the mockup only.
      if (!he->getTraits().getIsDebugEmpty())
        expectTiles(res, gatherExpected(permTileSlots(src), c.pairs, c.dest.getNumUsedTiles(), slots, c.factor),
                    consumes ? 6 : 7, name);
    }
  }
}

// One const permutator is run three times. The first two results must be equal, which shows that
// an execution does not use up the plan, and the third must follow a change made to the source
// after construction.
TEST(TTPermutatorTest, ExecutionsRepeatAndReadTheSourceEachTime)
{
  auto he = permMockup(8);
  CTileTensor src = encryptCounting(*he, permShape({TTDim(16, 8)}));
  const TTShape dest = permShape({TTDim(8, 8)});
  // These pairs rotate source tile 1 by 5 and source tile 0 by 2, so both source tiles contribute
  // to the single destination tile.
  const SlotPermutation pairs = {{{0, 2}, {1, 7}}, {{0, 6}, {0, 0}}};
  const TTPermutator permutator(src, pairs, dest, 3);
  CTileTensor first(*he);
  permutator.getPermutation(first);
  CTileTensor second(*he);
  permutator.getPermutation(second);
  EXPECT_EQ(permTileSlots(first), permTileSlots(second));
  // Changes the source in place after the plan was built. A permutator that had kept the old
  // values would give factor 3 here instead of 6 relative to the original slots.
  src.multiplyScalar(2);
  CTileTensor third(*he);
  permutator.getPermutation(third);
  // Both the values and the chain index of src are read after the multiplication, so the
  // expectation holds whatever level multiplyScalar leaves the source at.
  expectTiles(third, gatherExpected(permTileSlots(src), pairs, 1, 8, 3), src.getChainIndex() - 1, "third");
}

// ---------------------------------------------------------------- random position maps

// Returns a random position map into dest from src: each destination element (the copies of a
// duplicated dimension taken together) is mapped with probability density from one random source
// element, each copy from a random duplicate copy of that element. The first element is mapped.
PositionMap randomPositionMap(const TTShape& src, const TTShape& dest, double density, std::mt19937& rng)
{
  // These sizes count the copies of a duplicated dimension, so the draw below can name any copy.
  // The destination is iterated with sizes that leave the copies out, and each element comes up
  // once.
  const std::vector<int> srcSizes = src.getOriginalSizes(true);
  std::vector<int> copySizes(dest.getNumDims());
  for (int i = 0; i < dest.getNumDims(); ++i)
    copySizes[i] = dest.getDim(i).getNumDuplicated();
  std::uniform_real_distribution<double> coin(0, 1);
  PositionMap res;
  TensorIterator groups(dest.getOriginalSizes(false), true);
  bool first = true;
  // A continue in a do-while loop jumps to the condition, so groups still advances when an element
  // is skipped.
  do {
    // The first element skips the coin, so the map is never empty. The coin lies in [0, 1), so a
    // density of 1.0 maps every element.
    if (!first && coin(rng) >= density)
      continue;
    first = false;
    std::vector<int> from(srcSizes.size());
    for (size_t d = 0; d < from.size(); ++d)
      from[d] = std::uniform_int_distribution<int>(0, srcSizes[d] - 1)(rng);
    // Either all copies of a destination element are mapped or none, because a mixed mapping is
    // refused by the constructor. In dimensions without duplication copySizes is 1, so the loop
    // adds nothing there.
    TensorIterator copies(copySizes, true);
    do {
      std::vector<int> key = groups.getIndices();
      for (int i = 0; i < dest.getNumDims(); ++i)
        if (copySizes[i] > 1)
          key[i] = copies.getIndices()[i];
      // Each destination copy starts from the same source element and redraws only the duplicated
      // source dimensions. Those copies hold equal values, so the mapping stays consistent even
      // when the source slots differ.
      std::vector<int> value = from;
      for (int d = 0; d < src.getNumDims(); ++d)
        if (src.getDim(d).getNumDuplicated() > 1)
          value[d] = std::uniform_int_distribution<int>(0, srcSizes[d] - 1)(rng);
      res[key] = value;
    } while (copies.next());
  } while (groups.next());
  return res;
}

// Eight layout combinations with 25 seeds each are checked for values and for exact operation
// counts. The reference pairs come from permSlotOf and not from the permutator, so an error in its
// handling of layouts shows up as a difference.
TEST(TTPermutatorTest, RandomPositionMapsAgainstAPlainGather)
{
  constexpr int slots = 8;
  struct Case
  {
    const char* name;
    TTShape src;
    TTShape dest;
    double factor;
    // The probability that a destination element is mapped; lower values leave more slots that
    // must come out as zero.
    double density;
  };
  const Case cases[] = {
      {"unusedIntoFullyDuplicated", permShape({TTDim(5, 4), TTDim(3, 2)}), permShape({TTDim(3, 4), permDup(2)}), 1,
       0.7},
      {"unusedBothSides", permShape({TTDim(5, 4), TTDim(3, 2)}), permShape({TTDim(6, 2), TTDim(3, 4)}), 2, 0.6},
      {"interleavedSource", permShape({permInterleaved(6, 4), TTDim(2, 2)}), permShape({TTDim(4, 8)}), 1, 0.9},
      {"interleavedDestination", permShape({TTDim(5, 4), TTDim(3, 2)}), permShape({permInterleaved(5, 2), TTDim(3, 4)}),
       0.5, 0.6},
      {"duplicatedSource", permShape({permDup(2), TTDim(3, 4)}), permShape({TTDim(7, 8)}), 1, 0.8},
      {"partiallyDuplicatedDestination", permShape({TTDim(3, 8)}), permShape({TTDim(3, 2), permDup(4, 2)}), 1, 0.7},
      {"threeDims", permShape({TTDim(3, 2), TTDim(2, 2), TTDim(3, 2)}), permShape({TTDim(2, 2), TTDim(5, 4)}), 1, 0.5},
      {"fullTilesIdentityLike", permShape({TTDim(16, 8)}), permShape({TTDim(16, 8)}), 1, 1.0},
  };
  auto he = permMockup(slots);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    // Encrypted once per case and shared by its 25 seeds. The expected values are read once,
    // before the first permutation, so one that altered its source would show up in the following
    // seeds.
    const CTileTensor src = encryptCounting(*he, c.src);
    const std::vector<std::vector<double>> srcSlots = permTileSlots(src);
    for (int seed = 0; seed < 25; ++seed) {
      const std::string name = std::string(c.name) + " seed " + std::to_string(seed);
      // Gives every case its own range of seeds: k = 2 with seed 3 uses 2003. The engine is fixed
      // by the standard but the distributions are not, so the maps may differ between standard
      // libraries.
      std::mt19937 rng(1000 * static_cast<unsigned>(k) + seed);
      const PositionMap map = randomPositionMap(c.src, c.dest, c.density, rng);
      // The reference: every entry as a pair of slots found by the layout rules.
      SlotPermutation pairs;
      // The source slot is the exact copy the map names. The rotation counts then require the
      // permutator to read that copy and not another one holding the same value.
      for (const auto& [key, value] : map)
        pairs.push_back({permSlotOf(c.dest, key), permSlotOf(c.src, value)});
      const PlanCounts counts = countPlan(pairs, slots, c.factor);
      TTPermutator permutator(src, map, c.dest, c.factor);
      EXPECT_EQ(permutator.consumesChainIndex(), counts.masks > 0) << name;
      // The context is shared by all runs, so the exact counts below rely on each call starting
      // the counting anew.
      he->startOperationCountTrack();
      CTileTensor res(*he);
      permutator.getPermutation(res);
      // The counts are compared for equality, not as upper bounds, so a plan that becomes cheaper
      // also has to be matched by a change in countPlan.
      EXPECT_EQ(permCount(*he, RunStats::ROTATE), counts.rotations) << name;
      EXPECT_EQ(permCount(*he, RunStats::MULTIPLY_PLAIN_RAW), counts.masks) << name;
      EXPECT_EQ(permCount(*he, RunStats::RESCALE_RAW), counts.rescales) << name;
      EXPECT_EQ(res.getShape(), c.dest) << name;
      expectTiles(res, gatherExpected(srcSlots, pairs, c.dest.getNumUsedTiles(), slots, c.factor),
                  src.getChainIndex() - (counts.masks > 0 ? 1 : 0), name);
    }
  }
}

// The sources here are loose tiles without a shape, so each entry names a tile and a slot directly
// while the destination is still given by coordinates.
TEST(TTPermutatorTest, TileListFormGathersFromTheListedTiles)
{
  constexpr int slots = 8;
  auto he = permMockup(slots);
  Encoder enc(*he);
  std::vector<std::shared_ptr<CTile>> tiles;
  std::vector<std::vector<double>> values;
  for (int t = 0; t < 3; ++t) {
    values.emplace_back();
    // Tile t holds 10(t + 1) to 10(t + 1) + 7, so no two slots are equal and a wrong source is
    // recognisable: tile 2, slot 7 holds 37.
    for (int s = 0; s < slots; ++s)
      values.back().push_back(10.0 * (t + 1) + s);
    tiles.push_back(std::make_shared<CTile>(*he));
    enc.encodeEncrypt(*tiles.back(), values.back(), 9 - t); // tiles at different chain indexes
  }
  // Destination [3/4, */2]: mapped into both copies from one slot; [5/4, 2/2] plain.
  struct Case
  {
    const char* name;
    TTShape dest;
    CordsToPositionMap map;
  };
  // The listed tiles sit at chain indexes 9, 8 and 7, and each case uses a different subset, which
  // the chain index check below depends on.
  const Case cases[] = {
      {"plain", permShape({TTDim(5, 4), TTDim(2, 2)}), {{{0, 0}, {2, 7}}, {{4, 1}, {0, 0}}, {{2, 1}, {1, 3}}}},
      {"intoDuplicates",
       permShape({TTDim(3, 4), permDup(2)}),
       {{{0, 0}, {1, 5}}, {{0, 1}, {1, 5}}, {{2, 0}, {0, 2}}, {{2, 1}, {0, 2}}}},
      // Only copy 0 mapped: the copies are made after the permutation.
      {"duplicatedAfter", permShape({TTDim(3, 4), permDup(2)}), {{{1, 0}, {2, 4}}}},
  };
  for (const Case& c : cases) {
    TTPermutator permutator(tiles, c.map, c.dest, 1);
    CTileTensor res(*he);
    permutator.getPermutation(res);
    EXPECT_EQ(res.getShape(), c.dest) << c.name;
    std::vector<std::vector<double>> expected(c.dest.getNumUsedTiles(), std::vector<double>(slots, 0.0));
    for (const auto& [key, from] : c.map) {
      std::vector<int> cords = key;
      const int copies = c.dest.getDim(c.dest.getNumDims() - 1).getNumDuplicated();
      const bool after = std::string(c.name) == "duplicatedAfter";
      // The first two cases already list every slot they fill, so an entry yields one slot. In the
      // last case the entry for (1, 0) must put 34, from tile 2 slot 4, into both copies.
      for (int copy = 0; copy < (after ? copies : 1); ++copy) {
        if (after)
          cords.back() = copy;
        const FlatIndexDetails to = permSlotOf(c.dest, cords);
        expected[to.tileIndex][to.indexInTile] = values[from.tileIndex][from.indexInTile];
      }
    }
    // Masks consume one chain index below the lowest tile used (tile t sits at 9 - t).
    int lowest = 9;
    // Only tiles the map names lower the result. The case into duplicates uses tiles 0 and 1, so
    // the lowest is 8 and the result is at 7, although unused tile 2 already sits at 7.
    for (const auto& [key, from] : c.map)
      lowest = std::min(lowest, 9 - from.tileIndex);
    expectTiles(res, expected, lowest - 1, c.name);
  }
  // The caller's tiles are untouched.
  for (int t = 0; t < 3; ++t) {
    // Bringing the tiles to a common chain index must therefore happen on copies, since the caller
    // still shares ownership of these tiles.
    EXPECT_EQ(enc.decryptDecodeDouble(*tiles[t]), values[t]);
    EXPECT_EQ(tiles[t]->getChainIndex(), 9 - t);
  }
}

// ---------------------------------------------------------------- duplicated destinations

TEST(TTPermutatorTest, DuplicatedDestinationDimensions)
{
  auto he = permMockup(8);
  // Source [3/4, */2]: its copies hold the same element.
  const TTShape src = permShape({TTDim(3, 4), permDup(2)});
  const CTileTensor source = encryptCounting(*he, src);
  const TTShape fullDup = permShape({TTDim(3, 4), permDup(2)});
  // The duplicated dimension has tile size 4 but 2 copies, so part of the tile stays unused.
  // Duplicating after the permutation is refused for such a layout, and the map has to fill both
  // copies itself.
  const TTShape partialDup = permShape({TTDim(2, 2), permDup(4, 2)});
  // The three texts are compared in full, so rewording a message in the constructor has to be
  // repeated here.
  const std::string partial = "The destination shape of TTPermutator has partially duplicated dims. In such case, the "
                              "permutation must define mappings that create the duplications";
  const std::string mixed = "The destination shape of TTPermutator has a duplicated dimension in which, for slots that "
                            "should contain the same value, the permutation defines mapping to one and not to another";
  const std::string different = "The destination shape of TTPermutator has a duplicated dimension in which, for slots "
                                "that should contain the same value, the permutation defines mappings from two "
                                "different slots in the original tensor of the source";
  struct Case
  {
    const char* name;
    TTShape dest;
    PositionMap map;
    std::string error; // empty: accepted, every copy i holds element (from[i], 0) of the source
    // An entry of -1 marks a destination row that no mapping fills and that must stay zero.
    std::vector<int> from;
  };
  // Mapping copy 0 alone is accepted for full duplication, as long as no other copy is mapped
  // anywhere. Once one is, each element needs all its copies or none. Copies may come from
  // different slots of one source element, such as (1, 0) and (1, 1), but not from different
  // elements, such as (1, 0) and (2, 0).
  const Case cases[] = {
      {"copyZeroOnlyDuplicatedAfter", fullDup, {{{0, 0}, {2, 0}}, {{1, 0}, {0, 0}}, {{2, 0}, {1, 0}}}, "", {2, 0, 1}},
      {"sameElementFromTwoSourceCopies",
       fullDup,
       {{{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, {{2, 0}, {0, 1}}, {{2, 1}, {0, 0}}},
       "",
       {1, -1, 0}},
      {"partialCopyZeroOnly", partialDup, {{{0, 0}, {0, 0}}, {{1, 0}, {1, 0}}}, partial, {}},
      {"twoDifferentSlots",
       fullDup,
       {{{0, 0}, {0, 0}}, {{0, 1}, {0, 1}}, {{1, 0}, {1, 0}}, {{1, 1}, {2, 0}}},
       different,
       {}},
      {"mappedCopyAfterUnmapped", fullDup, {{{0, 1}, {0, 0}}}, mixed, {}},
      {"mappedCopyBeforeUnmapped", fullDup, {{{1, 1}, {1, 0}}, {{1, 0}, {1, 0}}, {{2, 0}, {2, 0}}}, mixed, {}},
      {"partialMixed", partialDup, {{{0, 0}, {0, 0}}, {{0, 1}, {0, 0}}, {{1, 1}, {1, 0}}}, mixed, {}},
  };
  const std::vector<std::vector<double>> srcSlots = permTileSlots(source);
  for (const Case& c : cases) {
    if (!c.error.empty()) {
      // The lambda only constructs the permutator, so the refusal has to come from the constructor
      // and not from a later execution.
      const auto [msg, report] = shapeError([&] { TTPermutator(source, c.map, c.dest, 1); });
      EXPECT_EQ(msg, c.error) << c.name;
      EXPECT_EQ(report, "") << c.name; // nothing printed
      continue;
    }
    TTPermutator permutator(source, c.map, c.dest, 1);
    CTileTensor res(*he);
    permutator.getPermutation(res);
    EXPECT_EQ(res.getShape(), c.dest) << c.name;
    std::vector<std::vector<double>> expected(1, std::vector<double>(8, 0.0));
    // Both copies are expected to hold the value of the source's copy 0, whichever copy the map
    // named. Rows with -1 are skipped by the loop condition.
    for (int i = 0; i < 3; ++i)
      for (int copy = 0; copy < 2 && c.from[i] >= 0; ++copy)
        expected[0][permSlotOf(c.dest, {i, copy}).indexInTile] =
            srcSlots[0][permSlotOf(src, {c.from[i], 0}).indexInTile];
    expectTiles(res, expected, source.getChainIndex() - 1, c.name);
  }
}

// ---------------------------------------------------------------- relayout

// Returns every operation count of the statistics, per chain index, then the rotation amounts.
std::vector<int64_t> allCounts(const RunStats& stats)
{
  // The first part has the same length for any statistics object, so two results line up entry by
  // entry. The loop relies on the operation types being consecutive from ENCODE to TO_DEVICE; a
  // type added after the last one would not be compared.
  std::vector<int64_t> res;
  for (unsigned op = RunStats::ENCODE; op <= RunStats::TO_DEVICE; ++op)
    for (int ci = 0; ci <= RunStats::MAX_CHAIN_INDEX; ++ci)
      res.push_back(stats.getOperationCount(static_cast<RunStats::OperationType>(op), ci));
  // The amounts keep the order in which the statistics return them, so comparing two results is
  // sensitive to the order of rotations too.
  for (int r : stats.getRotations())
    res.push_back(r);
  return res;
}

// A relayout takes no map, yet it must match the identity position map in values, shape, chain
// index and every operation count. Comparing two forms alone would miss an error they share, so
// each element is also checked at its own coordinates.
TEST(TTPermutatorTest, RelayoutPlansAsTheIdentityPositionMap)
{
  constexpr int slots = 16;
  struct Case
  {
    const char* name;
    TTShape src;
    TTShape dest;
    double factor;
    bool garbage; // unknown values in the unused slots of the source
  };
  const Case cases[] = {
      {"basicToInterleaved", permShape({TTDim(6, 4), TTDim(3, 4)}),
       permShape({TTDim(6, 4, 1, false, true).setInterleavedExternalSize(3), permInterleaved(3, 4)}), 2, false},
      {"interleavedWider", permShape({permInterleaved(7, 4), TTDim(3, 4)}),
       permShape({TTDim(7, 4, 1, false, true).setInterleavedExternalSize(3), TTDim(3, 4)}), 1, false},
      {"interleavedToBasicOtherTiles", permShape({permInterleaved(7, 2), TTDim(3, 8)}),
       permShape({TTDim(7, 4), TTDim(3, 4)}), 1, false},
      {"threeDims", permShape({TTDim(3, 2), TTDim(4, 4), TTDim(2, 2)}),
       permShape({TTDim(3, 4), permInterleaved(4, 2), TTDim(2, 2)}), -0.5, false},
      {"duplicatedKept", permShape({TTDim(5, 4), permDup(4)}),
       permShape({TTDim(5, 4, 1, false, true).setInterleavedExternalSize(3), permDup(4)}), 1, false},
      {"duplicatedCreated", permShape({TTDim(5, 4), TTDim(1, 4)}), permShape({permInterleaved(5, 4), permDup(4)}), 1,
       false},
      {"duplicatedDropped", permShape({TTDim(5, 4), permDup(4)}), permShape({TTDim(5, 8), TTDim(1, 2)}), 1, false},
      {"unknownsCleared", permShape({TTDim(6, 4), TTDim(3, 4)}), permShape({TTDim(6, 4), TTDim(3, 4)}), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from sizes without copies, so a duplicated dimension is named by copy 0 alone and the
    // permutator creates the other copies in the destination.
    const PositionMap identity = PermutationUtils::getIdentityPermutation(c.src.getOriginalSizes(false));
    // The values on the mockup.
    auto he = permMockup(slots);
    CTileTensor source = encryptCounting(*he, c.src);
    if (c.garbage) {
      // Adds 100 and lets the unused slots become unknown as well. The identity then has to mask
      // although no slot moves, which is what this case is for.
      source.addScalar(100, false);
      // Checks the precondition of the case: without unknown slots it would pass without testing
      // any clearing. A failure here ends the whole test, including the remaining cases.
      ASSERT_TRUE(source.getShape().containsUnknownUnusedSlots());
    }
    CTileTensor byMap(*he);
    TTPermutator(source, identity, c.dest, c.factor).getPermutation(byMap);
    CTileTensor byLayout(*he);
    TTPermutator relayout(source, c.dest, c.factor);
    relayout.getPermutation(byLayout);
    EXPECT_EQ(relayout.consumesChainIndex(), TTPermutator(source, identity, c.dest, c.factor).consumesChainIndex());
    EXPECT_EQ(byLayout.getShape(), byMap.getShape());
    EXPECT_EQ(byLayout.getChainIndex(), byMap.getChainIndex());
    // All slots are compared, including the unused ones, so both forms must also clear the same
    // slots.
    EXPECT_EQ(permTileSlots(byLayout), permTileSlots(byMap));
    // The element l of the source is at its own coordinates, times the factor.
    const std::vector<std::vector<double>> got = permTileSlots(byLayout);
    const std::vector<std::vector<double>> from = permTileSlots(source);
    // Walks the elements without their copies, so in duplicated dimensions this check covers copy
    // 0; the other copies are covered by the comparison with the map form.
    TensorIterator it(c.src.getOriginalSizes(false), true);
    do {
      const FlatIndexDetails at = permSlotOf(c.dest, it.getIndices());
      const FlatIndexDetails was = permSlotOf(c.src, it.getIndices());
      EXPECT_EQ(got[at.tileIndex][at.indexInTile], c.factor * from[was.tileIndex][was.indexInTile]);
    } while (it.next());

    // Every count on the empty context.
    auto empty = permEmpty(slots);
    CTileTensor emptySource = encryptCounting(*empty, c.src);
    if (c.garbage)
      emptySource.addScalar(100, false);
    std::vector<std::vector<int64_t>> counts;
    for (int form = 0; form < 2; ++form) {
      // The reset follows the encryption but precedes the construction, so operations done while
      // planning are compared together with those of the execution.
      empty->getRunStats()->resetAll();
      CTileTensor res(*empty);
      if (form == 0)
        TTPermutator(emptySource, identity, c.dest, c.factor).getPermutation(res);
      else
        TTPermutator(emptySource, c.dest, c.factor).getPermutation(res);
      counts.push_back(allCounts(*empty->getRunStats()));
    }
    EXPECT_EQ(counts[1], counts[0]);
  }
}

// A relayout is refused where its implied identity map could not be valid, such as unequal
// original sizes, and for diagonalized shapes.
TEST(TTPermutatorTest, RelayoutRefusals)
{
  auto he = permMockup(8);
  const CTileTensor src = encryptCounting(*he, permShape({TTDim(2, 2), TTDim(1, 4)}));
  EXPECT_EQ(shapeError([&] {
              TTPermutator(src, permShape({TTDim(2, 2), permDup(4, 2)}), 1);
            }).first,
            "The destination shape of TTPermutator has partially duplicated dims. In such case, the permutation "
            "must define mappings that create the duplications");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              TTPermutator(src, permShape({TTDim(3, 2), TTDim(1, 4)}), 1);
            }),
            "TTPermutator: a relayout needs equal original sizes");
  // Tile sizes 2 and 4 give the 8 slots the context has, so the flag set below is the only thing
  // left to refuse. It is set before encryption so that the source carries it.
  TTShape diagonal = permShape({TTDim(2, 2), TTDim(4, 4)});
  diagonal.setDiagonalized(true);
  const CTileTensor diag = encryptCounting(*he, diagonal);
  EXPECT_EQ(shapeError([&] {
              TTPermutator(diag, permShape({TTDim(2, 2), TTDim(4, 4)}), 1);
            }).first,
            "The shapes of a TTPermutator relayout cannot be diagonalized");
  // This destination also has fewer dimensions than the source, so the message shows that the slot
  // count is checked before the original sizes.
  EXPECT_EQ(shapeError([&] { TTPermutator(src, permShape({TTDim(2, 4)}), 1); }).first,
            "The destination shape of TTPermutator must have 8 slots");
  const CTileTensor unpacked(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTPermutator(unpacked, permShape({TTDim(2, 8)}), 1); }),
            "This tile tensor has not been packed");
}

// ---------------------------------------------------------------- bootstrapping

TEST(TTPermutatorTest, BootstrapsACopyAtTheFloorWhenMasksAreNeeded)
{
  // With masks to apply, a source at chain index 2 has no level left to spend. It is first raised
  // to 8 and the mask then brings the result to 7.
  constexpr int floor = 2;
  constexpr int target = 8;
  const TTShape shape = permShape({TTDim(16, 8)});
  // Both pairs fill one slot of a tile and so need masks; the first rotates by 7 and the second by
  // 0.
  const SlotPermutation masked = {{{0, 1}, {1, 0}}, {{1, 3}, {0, 3}}};
  // Swaps the two tiles whole, so nothing is masked and the source can stay at the floor.
  const SlotPermutation whole = wholeTiles({1, 0}, 8);
  struct Case
  {
    const char* name;
    int srcChainIndex;
    // Points at one of the plans above, which outlive the table.
    const SlotPermutation* pairs;
    bool bootstraps;
    int resultChainIndex;
  };
  // The middle case marks the boundary: from 3 the mask lands exactly on the floor of 2, which is
  // allowed without bootstrapping.
  const Case cases[] = {
      {"atFloorWithMasks", floor, &masked, true, target - 1},
      {"oneAboveFloorWithMasks", floor + 1, &masked, false, floor},
      {"atFloorWithoutMasks", floor, &whole, false, floor},
  };
  for (const Case& c : cases) {
    // Each case gets a new context, so its bootstrap count is not mixed with that of the case
    // before.
    auto he = permBootstrappableMockup(8, 10, target, floor);
    const CTileTensor src = encryptCounting(*he, shape, c.srcChainIndex);
    const std::vector<std::vector<double>> before = permTileSlots(src);
    TTPermutator permutator(src, *c.pairs, shape, 1);
    // Read between construction and execution, so the bootstrap has to take place in the
    // constructor. Both kinds are added because either one satisfies the test.
    const int64_t bootstraps = permCount(*he, RunStats::BOOTSTRAP) + permCount(*he, RunStats::BOOTSTRAP_REAL);
    EXPECT_EQ(bootstraps > 0, c.bootstraps) << c.name;
    CTileTensor res(*he);
    permutator.getPermutation(res);
    EXPECT_EQ(res.getChainIndex(), c.resultChainIndex) << c.name;
    expectTiles(res, gatherExpected(before, *c.pairs, 2, 8, 1), c.resultChainIndex, c.name);
    // The caller's tensor keeps its chain index and values.
    EXPECT_EQ(src.getChainIndex(), c.srcChainIndex) << c.name;
    EXPECT_EQ(permTileSlots(src), before) << c.name;
  }
}

// The single entry moves slot 6, holding 7, to slot 3. The tile starts at the floor of 2, is
// raised to 8 and masked down to 7, while the caller's tile must still be at 2 afterwards.
TEST(TTPermutatorTest, TileListFormBootstrapsCopiesOfTheTiles)
{
  auto he = permBootstrappableMockup(8, 10, 8, 2);
  Encoder enc(*he);
  auto tile = std::make_shared<CTile>(*he);
  enc.encodeEncrypt(*tile, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}, 2);
  TTPermutator permutator({tile}, {{{3}, {0, 6}}}, permShape({TTDim(8, 8)}), 1);
  CTileTensor res(*he);
  permutator.getPermutation(res);
  EXPECT_EQ(res.getChainIndex(), 7);
  EXPECT_EQ(permTileSlots(res)[0], (std::vector<double>{0, 0, 0, 7, 0, 0, 0, 0}));
  EXPECT_EQ(tile->getChainIndex(), 2);
}

// ---------------------------------------------------------------- refusals

TEST(TTPermutatorTest, RefusesLayoutsInOrder)
{
  // Several cases break two rules at once, and the expected message fixes which check comes first:
  // complex source, incomplete destination, slot count, unknown unused slots, complex destination.
  // Reordering the checks in the constructor changes these messages.
  auto he = permMockup(8);
  const TTShape plain = permShape({TTDim(8, 8)});
  // The last three flags of this TTDim form are unknown unused slots, interleaved and complex
  // packed, in that order; the cases below combine them.
  const TTShape complex = permShape({TTDim(16, 8, 1, false, false, true)});
  struct Case
  {
    const char* name;
    TTShape src;
    TTShape dest;
    std::string message;
  };
  const Case cases[] = {
      {"complexSource", complex, plain, "The source TT of TTPermutator cannot be complex packed"},
      {"complexSourceBeforeIncompleteDestination", complex, TTShape({8}),
       "The source TT of TTPermutator cannot be complex packed"},
      {"incompleteDestination", plain, TTShape({8}), "The destination shape of TTPermutator cannot be incomplete"},
      {"incompleteBeforeSlotCount", plain, TTShape({4}), "The destination shape of TTPermutator cannot be incomplete"},
      {"slotCount", plain, permShape({TTDim(4, 4)}), "The destination shape of TTPermutator must have 8 slots"},
      {"slotCountBeforeUnknowns", plain, permShape({TTDim(3, 4, 1, true)}),
       "The destination shape of TTPermutator must have 8 slots"},
      {"unknownUnusedSlots", plain, permShape({TTDim(3, 8, 1, true)}),
       "The destination shape of TTPermutator cannot contain unknown unused slots"},
      {"unknownsBeforeComplex", plain, permShape({TTDim(6, 8, 1, true, false, true)}),
       "The destination shape of TTPermutator cannot contain unknown unused slots"},
      {"complexDestination", plain, complex, "The destination shape of TTPermutator cannot be complex packed"},
  };
  for (const Case& c : cases) {
    const CTileTensor src = encryptCounting(*he, c.src);
    // Both forms are given no entries, so nothing but the layouts can cause the refusal.
    EXPECT_EQ(shapeError([&] { TTPermutator(src, SlotPermutation{}, c.dest, 1); }).first, c.message) << c.name;
    EXPECT_EQ(shapeError([&] { TTPermutator(src, PositionMap{}, c.dest, 1); }).first, c.message) << c.name;
  }
  // The tile-list form has no source tensor to check.
  Encoder enc(*he);
  auto tile = std::make_shared<CTile>(*he);
  enc.encodeEncrypt(*tile, std::vector<double>{1}, -1);
  EXPECT_EQ(shapeError([&] { TTPermutator({tile}, CordsToPositionMap{}, permShape({TTDim(4, 4)}), 1); }).first,
            "The destination shape of TTPermutator must have 8 slots");
}

TEST(TTPermutatorTest, RefusesBadSourcesAndCoordinates)
{
  // Coordinates are checked one dimension at a time before being flattened, because a flattened
  // index can fall inside the layout although one coordinate does not.
  auto he = permMockup(8);
  const TTShape dest = permShape({TTDim(3, 4), TTDim(2, 2)});
  const CTileTensor unpacked(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTPermutator(unpacked, PositionMap{}, dest, 1); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TTPermutator(unpacked, SlotPermutation{}, dest, 1); }),
            "This tile tensor has not been packed");
  const CTileTensor src = encryptCounting(*he, permShape({TTDim(5, 4), TTDim(2, 2)}));
  struct Case
  {
    const char* name;
    PositionMap map;
    // This is the source text of the failing assertion, so renaming its variables or rewriting the
    // condition makes the test fail.
    std::string condition;
  };
  // The sizes are (3, 2) for the destination and (5, 2) for the source. Row 3 and column 2 are
  // therefore the first values past the end, which pins the upper bound as exclusive.
  const Case cases[] = {
      {"destinationAtSize", {{{3, 0}, {0, 0}}}, "cords.at(dim) < dimSizes.at(dim)"},
      {"sourceAtSize", {{{0, 0}, {0, 2}}}, "cords.at(dim) < dimSizes.at(dim)"},
      // (-1, 1) over (3, 2) would flatten to element (2, 0).
      {"negativeDestination", {{{-1, 1}, {0, 0}}}, "cords.at(dim) >= 0"},
      {"negativeSource", {{{0, 0}, {4, -1}}}, "cords.at(dim) >= 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(assertConditionOf([&] { TTPermutator(src, c.map, dest, 1); }), c.condition) << c.name;
  // A key or value with fewer coordinates than the layout has dimensions fails with a different
  // exception type than a coordinate out of range.
  EXPECT_THROW(TTPermutator(src, PositionMap{{{0}, {0, 0}}}, dest, 1), std::out_of_range);
  EXPECT_THROW(TTPermutator(src, PositionMap{{{0, 0}, {0}}}, dest, 1), std::out_of_range);
}

TEST(TTPermutatorTest, PairsFormRefusesIndexesOutsideTheLayoutsAndRepeatedDestinations)
{
  auto he = permMockup(8);
  // The source has 2 tiles and the destination 3, so a message that used the wrong layout would
  // show the wrong range.
  const CTileTensor src = encryptCounting(*he, permShape({TTDim(16, 8)}));
  const TTShape dest = permShape({TTDim(24, 8)});
  const std::string pair0 = "TTPermutator: pair 0 (destination ";
  struct Case
  {
    const char* name;
    SlotPermutation pairs;
    std::string message;
  };
  // Every bound is tested with a value just outside it: 2 and -1 for source tiles, 8 for a source
  // slot, 3 for a destination tile and -1 for a destination slot. In the last case pairs 3 and 4
  // both repeat a destination; the first repetition is reported, together with the pair that named
  // the slot originally.
  const Case cases[] = {
      {"sourceTileAbove",
       {{{0, 0}, {2, 0}}},
       pair0 + "Tile index: 0, index in tile: 0; source Tile index: 2, index in tile: 0): source tile index outside "
               "[0, 2)"},
      {"sourceTileNegative",
       {{{0, 0}, {-1, 0}}},
       pair0 + "Tile index: 0, index in tile: 0; source Tile index: -1, index in tile: 0): source tile index outside "
               "[0, 2)"},
      {"sourceSlotAbove",
       {{{0, 0}, {1, 8}}},
       pair0 + "Tile index: 0, index in tile: 0; source Tile index: 1, index in tile: 8): source index in tile "
               "outside [0, 8)"},
      {"destinationTileAbove",
       {{{3, 0}, {1, 1}}},
       pair0 + "Tile index: 3, index in tile: 0; source Tile index: 1, index in tile: 1): destination tile index "
               "outside [0, 3)"},
      {"destinationSlotNegative",
       {{{2, -1}, {1, 1}}},
       pair0 + "Tile index: 2, index in tile: -1; source Tile index: 1, index in tile: 1): destination index in "
               "tile outside [0, 8)"},
      {"destinationNamedTwice",
       {{{0, 1}, {0, 0}}, {{1, 2}, {0, 1}}, {{2, 2}, {0, 1}}, {{0, 1}, {1, 0}}, {{1, 2}, {1, 1}}},
       "TTPermutator: pair 3 (destination Tile index: 0, index in tile: 1; source Tile index: 1, index in tile: 0): "
       "the destination slot is already named by pair 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTPermutator(src, c.pairs, dest, 1); }), c.message) << c.name;
}

TEST(TTPermutatorTest, TileListFormRefusesBadTilesAndEntries)
{
  auto he = permMockup(8);
  // Has the same configuration as the first context, so the refusal below depends on which context
  // a tile belongs to and not on its parameters.
  auto other = permMockup(8);
  Encoder enc(*he);
  const auto encrypted = [](const HeContext& context) {
    auto t = std::make_shared<CTile>(context);
    Encoder(context).encodeEncrypt(*t, std::vector<double>{1, 2, 3}, -1);
    return t;
  };
  // A valid tile to stand beside the bad one, so that the index in the message can be told apart
  // from a fixed 0.
  const auto good = encrypted(*he);
  const TTShape dest = permShape({TTDim(8, 8)});
  const CordsToPositionMap map = {{{0}, {0, 0}}};
  // An empty list has no first tile to take the context from and fails with out_of_range rather
  // than invalid_argument.
  EXPECT_THROW(TTPermutator({}, map, dest, 1), std::out_of_range);
  struct Case
  {
    const char* name;
    std::vector<std::shared_ptr<CTile>> tiles;
    CordsToPositionMap map;
    std::string message;
  };
  // Tiles are reported by their position in the list. Entries are reported by their destination
  // coordinates, since a map has no entry numbers. The tile made without encryption counts as
  // empty.
  const Case cases[] = {
      {"nullFirst", {nullptr, good}, map, "TTPermutator: source tile 0 is null"},
      {"nullLater", {good, nullptr}, map, "TTPermutator: source tile 1 is null"},
      {"otherContext",
       {good, encrypted(*other)},
       map,
       "TTPermutator: source tile 1 belongs to another context than source tile 0"},
      {"emptyTile", {good, std::make_shared<CTile>(*he)}, map, "TTPermutator: source tile 1 is empty"},
      {"tileIndexOutsideTheList",
       {good, good},
       {{{0}, {0, 0}}, {{5}, {2, 0}}},
       "TTPermutator: the entry for destination [5] (source Tile index: 2, index in tile: 0): source tile index "
       "outside [0, 2)"},
      {"slotOutsideTheTile",
       {good},
       {{{1}, {0, 8}}},
       "TTPermutator: the entry for destination [1] (source Tile index: 0, index in tile: 8): source index in tile "
       "outside [0, 8)"},
      {"negativeSlot",
       {good},
       {{{1}, {0, -2}}},
       "TTPermutator: the entry for destination [1] (source Tile index: 0, index in tile: -2): source index in tile "
       "outside [0, 8)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { TTPermutator(c.tiles, c.map, dest, 1); }), c.message) << c.name;
}

// ---------------------------------------------------------------- failures during execution

TEST(TTPermutatorTest, AFailingRotationReachesTheCallerAndLeavesTheResultUnchanged)
{
  // Rotation keys for 4 only: rotation 1 cannot be composed and fails as a missing key does.
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 10, 40, 10);
  // Custom rotations limit the keys to the steps listed next. With 8 slots, step 4 can be repeated
  // to reach amounts 0 and 4 only.
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {4};
  auto he = std::dynamic_pointer_cast<TrackingContext>(HeContext::create("Mockup_Mockup", req));
  he->startOperationCountTrack();
  const TTShape shape = permShape({TTDim(32, 8)});
  const CTileTensor src = encryptCounting(*he, shape);
  // A result from an earlier permutation (rotation 4 only).
  CTileTensor res(*he);
  // Moves slot 4 to slot 0, which is amount 4 and has a key, so the result starts out with real
  // contents that a failed run could damage.
  TTPermutator(src, SlotPermutation{{{1, 0}, {2, 4}}}, shape, 1).getPermutation(res);
  const std::vector<std::vector<double>> before = permTileSlots(res);
  // Many groups, one of which needs rotation 1.
  SlotPermutation pairs = wholeTiles({1, 2, 3, 0}, 8);
  // Drops the last two of the 32 pairs, those for slots 6 and 7 of destination tile 0, so that the
  // pairs added next do not name a destination twice.
  pairs.resize(30);
  // The amount is (5 - 6) mod 8 = 7, which steps of 4 cannot reach. The pair below restores the
  // slot 7 move with amount 0.
  pairs.push_back({{0, 6}, {0, 5}});
  pairs.push_back({{0, 7}, {3, 7}});
  // Construction has to succeed: the missing key shows up only when the plan is executed.
  const TTPermutator failing(src, pairs, shape, 1);
  EXPECT_NE(errorOf<std::exception>([&] { failing.getPermutation(res); }), "<no exception>");
  EXPECT_EQ(res.getShape(), shape);
  // The result keeps its earlier contents, so getPermutation must not write to it before all
  // groups have succeeded.
  EXPECT_EQ(permTileSlots(res), before);
}

// Runs the random map once on real encryption, where results are approximate. The reference is
// built from the plain values that were encoded, so the noise of decrypting the source does not
// enter it.
TEST(TTPermutatorTest, SealWithinTolerance)
{
  HeConfigRequirement req = test::permReq(8, 2);
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 20;
  auto he = HeContext::create("SEAL_CKKS", req);
  const TTShape src = permShape({TTDim(5, 4), TTDim(3, 2)});
  const TTShape dest = permShape({TTDim(3, 4), permDup(2)});
  const CTileTensor source = encryptCounting(*he, src);
  std::vector<std::vector<double>> srcSlots(src.getNumUsedTiles(), std::vector<double>(8, 0.0));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j) {
      const FlatIndexDetails at = permSlotOf(src, {i, j});
      // The first dimension runs fastest over its 5 rows, so element (2, 1) is 1 + 2 + 5 = 8. This
      // must follow the order in which encryptCounting numbers the elements.
      srcSlots.at(at.tileIndex).at(at.indexInTile) = 1 + i + 5 * j; // the encoded values, storage order
    }
  std::mt19937 rng(7);
  const PositionMap map = randomPositionMap(src, dest, 0.8, rng);
  SlotPermutation pairs;
  for (const auto& [key, value] : map)
    pairs.push_back({permSlotOf(dest, key), permSlotOf(src, value)});
  TTPermutator permutator(source, map, dest, 0.5);
  CTileTensor res(*he);
  permutator.getPermutation(res);
  // A factor of 0.5 makes every group need a mask, so the result is one chain index lower for any
  // map. The tolerance of 1e-3 allows for the approximate arithmetic of CKKS.
  expectTiles(res, gatherExpected(srcSlots, pairs, 1, 8, 0.5), source.getChainIndex() - 1, "seal", 1e-3);
}

// The pairs need amounts 3 and 5, but the context has no rotation keys. Construction still
// succeeds, the error comes out of getPermutation, and a result that was never packed must remain
// so.
TEST(TTPermutatorTest, SealWithoutRotationKeysFailsToTheCaller)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 2, 40, 20);
  req.publicFunctions.rotate = NO_ROTATIONS;
  auto he = HeContext::create("SEAL_CKKS", req);
  const TTShape shape = permShape({TTDim(16, 8)});
  const CTileTensor src = encryptCounting(*he, shape);
  const TTPermutator permutator(src, SlotPermutation{{{0, 0}, {1, 3}}, {{1, 5}, {0, 2}}}, shape, 1);
  CTileTensor res(*he);
  EXPECT_NE(errorOf<std::exception>([&] { permutator.getPermutation(res); }), "<no exception>");
  EXPECT_FALSE(res.getIsPacked());
}

} // namespace orvane::permutator_test
