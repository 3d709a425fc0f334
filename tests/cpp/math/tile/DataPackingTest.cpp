/*
 * Tests how DataPacking and TensorPacking tie the slots of packed tile tensors to the elements of
 * the original tensors. failsAt turns a failed assertion into a check on the condition that
 * failed, and packedShape builds the shapes for the cases. The tests go from sizes and index
 * checks to validate(), then to the coordinate maps made from a mapping. Two kinds of refusal are
 * told apart: assert_error for a broken invariant, std::out_of_range for a bad index or mapping
 * entry.
 */
#include "hebase/utils/AssertError.h"
#include "math/tile/DataPacking.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::data_packing_test {

using test::errorOf;

// A complete shape of the given original sizes in tiles of the given sizes.
TTShape packedShape(const std::vector<int>& originalSizes, const std::vector<int>& tileSizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(originalSizes);
  return s;
}

// Returns the text of the assertion f fails, or "" when it passes.
std::string failedAssertion(const std::function<void()>& f)
{
  // Catches assert_error alone, so an exception of another type leaves the helper and fails the
  // calling test instead of reading as a pass.
  try {
    f();
  } catch (const assert_error& e) {
    return e.what();
  }
  return "";
}

bool failsAt(const std::function<void()>& f, const std::string& condition)
{
  // A pass gives "", in which the prefix is not found, so the result is then false. The search
  // allows text around the condition, and so also accepts a condition that merely starts with the
  // given one.
  return failedAssertion(f).find("Assertion failed: " + condition) != std::string::npos;
}

TEST(DataPackingTest, SizesAndIndexChecks)
{
  DataPacking p(2, 3);
  EXPECT_EQ(p.getNumItems(), 2u);
  EXPECT_EQ(p.getNumBatches(), 3u);
  EXPECT_EQ(p.getNumSlotsInOrigTensor(1), -1);
  EXPECT_EQ(p.getNumSlotsInOrigTensors(), (std::vector<int>{-1, -1}));
  EXPECT_TRUE(failsAt([&] { p.validate(); }, "numSlotsInOrigTensors.at(item) > 0"));

  // Argument orders: at(item, batch) and setNumSlotsInOrigTensor(value, item).
  p.at(1, 2).origShape = {7};
  EXPECT_EQ(p.at(1, 2).origShape, (std::vector<int>{7}));
  // The two sizes differ, so swapped arguments would show: read as (batch, item), (2, 0) would be
  // valid, while (1, 2) above would be refused.
  EXPECT_THROW(p.at(2, 0), std::out_of_range);
  EXPECT_THROW(p.at(0, 3), std::out_of_range);
  p.setNumSlotsInOrigTensor(5, 1);
  EXPECT_EQ(p.getNumSlotsInOrigTensor(1), 5);
  EXPECT_EQ(p.getNumSlotsInOrigTensor(0), -1);
  EXPECT_THROW(p.setNumSlotsInOrigTensor(5, 2), std::out_of_range);
  EXPECT_THROW(p.getNumSlotsInOrigTensor(2), std::out_of_range);

  DataPacking noItems(0, 2);
  EXPECT_NO_THROW(noItems.validate());

  // Without a batch the item count cannot be read: getNumItems() throws instead of returning the 3
  // given here.
  DataPacking noBatches(3, 0);
  EXPECT_EQ(noBatches.getNumBatches(), 0u);
  EXPECT_THROW(noBatches.getNumItems(), std::out_of_range);
  EXPECT_THROW(noBatches.validate(), std::out_of_range);
}

TEST(DataPackingTest, ValidateChecksEveryInvariant)
{
  struct Case
  {
    std::string name;
    std::vector<int> origShape;
    int numSlots;
    TTShape shape;
    std::vector<int> mapping;
    std::string failure; // the failed condition, "" when valid
  };
  TTShape unknown = packedShape({2, 3}, {2, 4});
  unknown.setAllUnusedSlotsUnknown();
  // In the mapping cases a 2x3 tensor fills 6 of the 8 slots of one 2x4 tile, so a full mapping
  // has 6 entries and not 8. The origShape cases compare the product of the sizes with the slot
  // count: 4 * 3 = 12 passes, 10 fails.
  const std::vector<Case> cases = {
      {"origShape 4x3 with 12 slots", {4, 3}, 12, TTShape(), {}, ""},
      {"origShape 4x3 with 10 slots",
       {4, 3},
       10,
       TTShape(),
       {},
       "numSlotsInOrigTensor == numSlotsInOrigTensors.at(item)"},
      {"empty origShape counts 1", {}, 1, TTShape(), {}, ""},
      {"full mapping", {6}, 6, packedShape({2, 3}, {2, 4}), {5, 4, 3, 2, 1, 0}, ""},
      {"mapping of 5 for 6 slots",
       {6},
       6,
       packedShape({2, 3}, {2, 4}),
       {5, 4, 3, 2, 1},
       "packedToOrigTensorMapping.size() == shape.getNumOriginalSlots()"},
      {"mapping entry 6 of 6",
       {6},
       6,
       packedShape({2, 3}, {2, 4}),
       {5, 4, 3, 2, 1, 6},
       "0 <= entry && entry < numOrigSlots"},
      {"negative mapping entry",
       {6},
       6,
       packedShape({2, 3}, {2, 4}),
       {5, 4, 3, 2, 1, -1},
       "0 <= entry && entry < numOrigSlots"},
      {"unknown unused slots", {6}, 6, unknown, {}, "!shape.containsUnknownUnusedSlots()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataPacking p(1, 2);
    p.setNumSlotsInOrigTensor(c.numSlots, 0);
    for (std::size_t batch = 0; batch < 2; ++batch)
      p.at(0, batch) = TensorPacking{c.shape, c.origShape, c.mapping};
    if (c.failure.empty()) {
      EXPECT_NO_THROW(p.validate());
    } else {
      EXPECT_TRUE(failsAt([&] { p.validate(); }, c.failure)) << failedAssertion([&] { p.validate(); });
    }
  }
}

TEST(DataPackingTest, PackedToOriginalCoordinates)
{
  // Packed slots are counted with dimension 0 fastest: slot 3 is at (3 % 2, 3 / 2) = (1, 1), and
  // its entry 2 becomes the original coordinate (2, 0), padded with 0 to the requested order 2.
  TensorPacking p{packedShape({2, 3}, {2, 4}), {6}, {5, 4, 3, 2, 1, 0}};
  const std::map<std::vector<int>, std::vector<int>> expected = {
      {{0, 0}, {5, 0}}, {{1, 0}, {4, 0}}, {{0, 1}, {3, 0}}, {{1, 1}, {2, 0}}, {{0, 2}, {1, 0}}, {{1, 2}, {0, 0}},
  };
  EXPECT_EQ(p.getPackedToOrigCordsMapping(2), expected);

  // Trailing sizes of 1 are removed for a lower order; any other size is refused.
  TensorPacking column{packedShape({4}, {4}), {4, 1}, {3, 2, 1, 0}};
  const std::map<std::vector<int>, std::vector<int>> expectedColumn = {{{0}, {3}}, {{1}, {2}}, {{2}, {1}}, {{3}, {0}}};
  EXPECT_EQ(column.getPackedToOrigCordsMapping(1), expectedColumn);
  TensorPacking matrix{packedShape({4}, {4}), {4, 3}, {3, 2, 1, 0}};
  EXPECT_TRUE(failsAt([&] { matrix.getPackedToOrigCordsMapping(1); }, "origActualShape.back() == 1"));
  // A higher order: the original coordinates of a 4x3 tensor, dimension 0 fastest.
  TensorPacking wide{packedShape({2}, {2}), {4, 3}, {11, 5}};
  // Entry 11 gives (11 % 4, 11 / 4) = (3, 2) and entry 5 gives (1, 1); the third coordinate is 0
  // because the order asked for is 3.
  const std::map<std::vector<int>, std::vector<int>> expectedWide = {{{0}, {3, 2, 0}}, {{1}, {1, 1, 0}}};
  EXPECT_EQ(wide.getPackedToOrigCordsMapping(3), expectedWide);

  // Mappings shorter than the share, empty ones included, are refused.
  TensorPacking shortMapping{packedShape({2, 3}, {2, 4}), {6}, {5, 4, 3}};
  EXPECT_THROW(shortMapping.getPackedToOrigCordsMapping(1), std::out_of_range);
  TensorPacking emptyMapping{packedShape({2, 3}, {2, 4}), {6}, {}};
  EXPECT_THROW(emptyMapping.getPackedToOrigCordsMapping(1), std::out_of_range);
}

// The mended fault: an entry outside the original tensor reached the iterator unchecked.
TEST(DataPackingTest, MappingEntriesOutsideTheOriginalTensorAreRefused)
{
  // 6 is the first index past the 6 elements and -1 the nearest one below. The bad entry stands
  // third, so checking the first entry alone would not find it.
  for (int bad : {6, -1, 1000}) {
    SCOPED_TRACE(bad);
    TensorPacking p{packedShape({2, 3}, {2, 4}), {6}, {5, 4, bad, 2, 1, 0}};
    const std::string msg = errorOf<std::out_of_range>([&] { p.getPackedToOrigCordsMapping(1); });
    EXPECT_NE(msg.find("Mapping entry " + std::to_string(bad)), std::string::npos) << msg;
    EXPECT_TRUE(failsAt([&] { p.validate(); }, "0 <= entry && entry < numOrigSlots"));
  }
}

} // namespace orvane::data_packing_test
