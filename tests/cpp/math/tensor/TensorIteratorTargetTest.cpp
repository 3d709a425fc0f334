/*
 * Checks the adapters that sit between a driving tensor iterator and a wrapped one. The driver
 * reports its indices to its target as (dimension, value) pairs, and each adapter drops, shifts,
 * reorders, splits or duplicates them before they reach the wrapped iterator. The target is
 * attached before the walk, and the walks read the wrapped iterator before the first next(), so
 * the starting indices must have arrived by then. Other tests call set or setIndexes directly to
 * check a single translation, or build adapters with bad arguments to fix which error is reported.
 */
#include "hebase/utils/AssertError.h"
#include "math/tensor/GeneralRemapIteratorTarget.h"
#include "math/tensor/MultiDimOffsettingTensorIteratorTarget.h"
#include "math/tensor/MultipleTensorIteratorTarget.h"
#include "math/tensor/OffsettingTensorIteratorTarget.h"
#include "math/tensor/PermissiveTensorIterator.h"
#include "math/tensor/ProjectingTensorIteratorTarget.h"
#include "math/tensor/ReorderingTensorIteratorTarget.h"
#include "math/tensor/TensorIterator.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// positions walks the driver and returns the wrapped iterator's position at each step.
std::vector<int> positions(TensorIterator& driver, const TensorIterator& wrapped)
{
  std::vector<int> res;
  // The body runs before next() because the driver already stands on its first element; a plain
  // while loop would lose that position.
  do {
    res.push_back(wrapped.getPos());
  } while (driver.next());
  return res;
}

} // namespace

// setIndexes is expected to become one set call per dimension, in ascending order, with the
// position in the list as the dimension number.
TEST(TensorIteratorTargetTest, SetIndexesSetsInOrder)
{
  RecordingTarget rec;
  rec.setIndexes({3, 1, 2});
  EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{0, 3}, {1, 1}, {2, 2}}));
}

TEST(TensorIteratorTargetTest, IteratorDrivesIterator)
{
  // The flag picks which dimension moves fastest: the first for true, the last for false. The
  // driver therefore goes (0,0), (0,1), (0,2), (1,0) and so on, and the driven iterator places (i,
  // j) at i + 2 * j.
  TensorIterator driver({2, 3}, false);
  TensorIterator driven({2, 3}, true);
  driver.setTarget(driven);
  // The row-major walk seen through column-major positions.
  EXPECT_EQ(positions(driver, driven), (std::vector<int>{0, 2, 4, 1, 3, 5}));
}

TEST(TensorIteratorTargetTest, ProjectingIgnoresBroadcastDims)
{
  // Dimension 1 of the wrapped iterator has size 1, so the driver's index there is dropped and
  // stays 0. Driver index (2, 1) lands on position 2, and the wrapped walk repeats once for each
  // of the driver's three columns.
  TensorIterator driver({4, 3}, true);
  TensorIterator wrapped({4, 1}, true);
  ProjectingTensorIteratorTarget proj(wrapped);
  driver.setTarget(proj);
  EXPECT_EQ(positions(driver, wrapped), (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST(TensorIteratorTargetTest, OffsettingShiftsOneDim)
{
  TensorIterator driver({3, 4}, true);
  TensorIterator wrapped({3, 10}, true);
  // Dimension 1 is shifted by 2, so driver values 0 to 3 become 2 to 5, inside the wrapped size of
  // 10. Dimension 0 must pass through unchanged.
  OffsettingTensorIteratorTarget off(wrapped, 1, 2, false);
  driver.setTarget(off);
  std::vector<int> dim1;
  do {
    dim1.push_back(wrapped.getIndices()[1]);
    EXPECT_EQ(wrapped.getIndices()[0], driver.getIndices()[0]);
  } while (driver.next());
  EXPECT_EQ(dim1, (std::vector<int>{2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5}));
}

TEST(TensorIteratorTargetTest, OffsettingModuloWraps)
{
  TensorIterator wrapped({4}, true);
  OffsettingTensorIteratorTarget off(wrapped, 0, 3, true);
  // With modulo on, the sum wraps at the dimension size 4: (2 + 3) % 4 = 1, while 0 + 3 stays 3.
  off.set(0, 2);
  EXPECT_EQ(wrapped.getIndices()[0], 1);
  off.set(0, 0);
  EXPECT_EQ(wrapped.getIndices()[0], 3);
}

TEST(TensorIteratorTargetTest, MultiDimOffsetting)
{
  TensorIterator wrapped({3, 3, 3}, true);
  // Offsets pair up with dimensions by position: dimension 0 moves by 1 and dimension 2 by 0,
  // while the unlisted dimension 1 is passed on as it is. So {1, 2, 1} becomes {2, 2, 1}.
  MultiDimOffsettingTensorIteratorTarget off(wrapped, {0, 2}, {1, 0}, false);
  off.setIndexes({1, 2, 1});
  EXPECT_EQ(wrapped.getIndices(), (std::vector<int>{2, 2, 1}));
  EXPECT_THROW(off.set(3, 0), std::out_of_range);

  TensorIterator small({4, 2}, true);
  MultiDimOffsettingTensorIteratorTarget mod(small, {0, 0}, {1, 3}, true); // the later pair wins
  // The later offset of 3 gives (2 + 3) % 4 = 1; the first pair's offset of 1 would have given 3.
  mod.set(0, 2);
  EXPECT_EQ(small.getIndices()[0], 1);
  mod.set(1, 3); // inactive but taken modulo 2
  EXPECT_EQ(small.getIndices()[1], 1);
}

// The constructor refuses lists of different length, empty lists, and dimensions or offsets
// outside the wrapped shape. With size 3 the valid offsets are 0 to 2, so 3 is refused even though
// modulo is off.
TEST(TensorIteratorTargetTest, MultiDimOffsettingChecks)
{
  TensorIterator wrapped({3, 3}, true);
  expectAssert(
      [&] {
        MultiDimOffsettingTensorIteratorTarget(wrapped, {0}, {1, 2}, false);
      },
      "offsettedDims.size() == _offsets.size()");
  expectAssert([&] { MultiDimOffsettingTensorIteratorTarget(wrapped, {}, {}, false); }, "!offsettedDims.empty()");
  expectAssert([&] { MultiDimOffsettingTensorIteratorTarget(wrapped, {-1}, {0}, false); }, "dim >= 0");
  expectAssert([&] { MultiDimOffsettingTensorIteratorTarget(wrapped, {2}, {0}, false); }, "dim < extents.size()");
  expectAssert([&] { MultiDimOffsettingTensorIteratorTarget(wrapped, {1}, {-1}, false); }, "offset >= 0");
  expectAssert([&] { MultiDimOffsettingTensorIteratorTarget(wrapped, {1}, {3}, false); }, "offset < extents.at(dim)");
}

TEST(TensorIteratorTargetTest, ReorderingTransposes)
{
  TensorIterator driver({2, 3}, true);
  TensorIterator wrapped({3, 2}, true);
  ReorderingTensorIteratorTarget reo(wrapped);
  // Wrapped dimension 0 follows driver dimension 1 and the other way round, which matches the
  // swapped shapes {2, 3} and {3, 2}.
  reo.setDimOrder({1, 0});
  driver.setTarget(reo);
  do {
    EXPECT_EQ(wrapped.getIndices()[0], driver.getIndices()[1]);
    EXPECT_EQ(wrapped.getIndices()[1], driver.getIndices()[0]);
  } while (driver.next());

  // setDimOrder is the inverse of setDimMap: wrapped dim i is moved by driver dim dimOrder[i].
  TensorIterator w3({4, 2, 3}, true);
  ReorderingTensorIteratorTarget byOrder(w3);
  // Wrapped dimension 0 takes driver index 2, which is 3, dimension 1 takes driver index 0, which
  // is 1, and dimension 2 takes driver index 1, which is 2.
  byOrder.setDimOrder({2, 0, 1});
  byOrder.setIndexes({1, 2, 3});
  EXPECT_EQ(w3.getIndices(), (std::vector<int>{3, 1, 2}));
  ReorderingTensorIteratorTarget byMap(w3);
  // Read from the driver's side: dimension 0 goes to wrapped 1, dimension 1 to wrapped 2 and
  // dimension 2 to wrapped 0, the same assignment as the order {2, 0, 1} above.
  byMap.setDimMap({1, 2, 0});
  // Both adapters share w3, which still holds {3, 1, 2} from the first one. Resetting it makes
  // sure the final check sees what byMap wrote.
  byMap.setIndexes({0, 0, 0});
  byMap.setIndexes({1, 2, 3});
  EXPECT_EQ(w3.getIndices(), (std::vector<int>{3, 1, 2}));
}

TEST(TensorIteratorTargetTest, ReorderingChecks)
{
  TensorIterator wrapped({2, 3}, true);
  ReorderingTensorIteratorTarget reo(wrapped);
  // The order is inverted into a map with one slot per entry, and a slot that no entry names fails
  // the check. {0} leaves nothing unnamed by itself only if the wrapped iterator's second
  // dimension is ignored, so it is refused as well.
  expectAssert([&] { reo.setDimOrder({0}); }, "dimMap[i] >= 0");
  expectAssert([&] { reo.setDimOrder({1, 1}); }, "dimMap[i] >= 0");
  // The repeated 0 leaves driver dimension 2 without a destination, and that is reported ahead of
  // the wrong length. {0, 1, 2} is a complete permutation, so only its length can be at fault.
  expectAssert([&] { reo.setDimOrder({0, 1, 0}); }, "dimMap[i] >= 0");
  expectAssert([&] { reo.setDimOrder({0, 1, 2}); }, "dimMap.size() == it.getNumDims()");
  EXPECT_THROW(reo.setDimOrder({0, 5}), std::out_of_range);
  ReorderingTensorIteratorTarget noMap(wrapped);
  // Until an order or map has been set there is no destination for any dimension, so even
  // dimension 0 is out of range.
  EXPECT_THROW(noMap.set(0, 1), std::out_of_range);
}

TEST(TensorIteratorTargetTest, GeneralRemapSpreadsGroups)
{
  TensorIterator wrapped({2, 3, 4}, true);
  GeneralRemapIteratorTarget remap(wrapped, {{0}, {1, 2}});
  EXPECT_NO_THROW(remap.validate({2, 12}));
  // Source dimension 1 covers wrapped dimensions 1 and 2 with sizes 3 and 4. The last one in the
  // group moves fastest, so 7 = 1 * 4 + 3 becomes (1, 3).
  remap.set(1, 7);
  EXPECT_EQ(wrapped.getIndices(), (std::vector<int>{0, 1, 3}));

  TensorIterator w2({2, 3, 5}, true);
  GeneralRemapIteratorTarget remap2(w2, {{0, 1}, {2}});
  EXPECT_NO_THROW(remap2.validate({6, 5}));
  // Here the group has sizes 2 and 3, so 4 = 1 * 3 + 1 becomes (1, 1).
  remap2.set(0, 4);
  EXPECT_EQ(w2.getIndices(), (std::vector<int>{1, 1, 0}));
  EXPECT_THROW(remap2.set(2, 0), std::out_of_range);

  // A row-major reshape [6,5] -> [2,3,5] walked in lockstep.
  TensorIterator driver({6, 5}, false);
  // Both iterators must be row-major for the positions to agree, since a group is split with its
  // last dimension fastest. Driver (4, 2) is at 4 * 5 + 2 = 22, and target (1, 1, 2) is at 15 + 5
  // + 2 = 22.
  TensorIterator target({2, 3, 5}, false);
  GeneralRemapIteratorTarget remap3(target, {{0, 1}, {2}});
  driver.setTarget(remap3);
  do
    EXPECT_EQ(target.getPos(), driver.getPos());
  while (driver.next());

  TensorIterator w4({2, 3}, true);
  // A source dimension with an empty group has nowhere to go, so its index is swallowed and the
  // wrapped position stays at 0.
  GeneralRemapIteratorTarget empty(w4, {{}, {0, 1}});
  empty.set(0, 5);
  EXPECT_EQ(w4.getPos(), 0);
}

// Bad dimension numbers and duplicates are refused on construction, before a source shape is
// known. Whether a source shape fits is left to validate.
TEST(TensorIteratorTargetTest, GeneralRemapRefusals)
{
  TensorIterator wrapped({2, 3, 4}, true);
  try {
    GeneralRemapIteratorTarget(wrapped, {{0}, {0}});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Map  contains a duplicate target dimension 0");
  }
  try {
    GeneralRemapIteratorTarget(wrapped, {{0}, {3}});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The dimension map names the target dimension 3, outside the 3 target dimensions (0 to 2)");
  }
  EXPECT_THROW(GeneralRemapIteratorTarget(wrapped, {{-1}}), std::invalid_argument);

  GeneralRemapIteratorTarget remap(wrapped, {{0}, {1, 2}});
  try {
    remap.validate({24});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Mapping dim has 2 dimensions, source shape has 1 dimensions");
  }
  try {
    // The number of dimensions matches here, so the totals decide: 2 * 13 = 26 against 2 * 3 * 4 =
    // 24.
    remap.validate({2, 13});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Trying to map a tensor with 26 elements to a tensor with 24 elements");
  }
  try {
    // The total of 24 matches, so only the comparison per group catches this one: source size 4 is
    // mapped to a dimension of size 2.
    remap.validate({4, 6});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Input dim 0 has size 4, and is mapped to dimensions [0] having a total size of 2");
  }
}

TEST(TensorIteratorTargetTest, MultipleFansOutInOrder)
{
  RecordingTarget a;
  RecordingTarget b;
  MultipleTensorIteratorTarget multi;
  multi.addTarget(a);
  multi.addTarget(b);
  TensorIterator driver({2, 2}, true);
  driver.setTarget(multi);
  driver.next();
  // The first two pairs are the starting indices. The single step then reports only dimension 0,
  // the one that changed, and both targets must receive the same sequence.
  const std::vector<std::pair<int, int>> want{{0, 0}, {1, 0}, {0, 1}};
  EXPECT_EQ(a.calls, want);
  EXPECT_EQ(b.calls, want);
}

TEST(TensorIteratorTargetTest, WrappedPermissiveIteratorTracksValidity)
{
  // Growing a dimension: the source becomes invalid beyond its size.
  TensorIterator driver({2, 3}, true);
  PermissiveTensorIterator src({2, 2}, true);
  driver.setTarget(src);
  std::vector<bool> valid;
  do
    valid.push_back(src.isValid());
  while (driver.next());
  // Dimension 0 moves fastest, so the driver's second index is 2 in the last two of the six steps,
  // just past the source's valid values 0 and 1.
  EXPECT_EQ(valid, (std::vector<bool>{true, true, true, true, false, false}));
}
