/*
 * Checks how the tensor iterators move through a shape: which index vector and flat position each
 * step gives, what they send to a target, and what they refuse. The walk cases compare a real
 * traversal with one counted out in plain arithmetic, so the expected order does not come from the
 * iterator itself. Most other tests drive one iterator through several calls, and each expectation
 * rests on the state the earlier calls left, so their order matters. Attaching a target already
 * sends it the current indices, which is why the recorder is often cleared before the calls under
 * test. The projector cases map a column-major position to positions in two broadcast shapes.
 */
#include "hebase/utils/AssertError.h"
#include "math/tensor/PermissiveTensorIterator.h"
#include "math/tensor/TensorIterator.h"
#include "math/tensor/TensorProjector.h"
#include "math/tensor/TensorTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

struct Visit
{
  std::vector<int> indices;
  int pos;
};

std::vector<Visit> walk(TensorIterator& it)
{
  // Records before stepping, so the starting position is part of the result even when the first
  // next() returns false. The walk begins wherever the iterator stands.
  std::vector<Visit> res;
  do {
    res.push_back({it.getIndices(), it.getPos()});
  } while (it.next());
  return res;
}

// expectedWalk enumerates a shape in the given linear order by plain counting.
std::vector<Visit> expectedWalk(const std::vector<int>& shape, bool colMajor)
{
  // An empty shape leaves the product at 1, so order 0 expects one visit with no indices.
  int total = 1;
  for (int s : shape)
    total *= s;
  std::vector<Visit> res;
  for (int p = 0; p < total; ++p) {
    std::vector<int> idx(shape.size());
    int rest = p;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      // Digits are peeled off p from the fastest-changing dimension on: the first one in
      // column-major order, the last one otherwise. For shape {2, 3} in row-major order, p = 4
      // gives index 4 % 3 = 1 in dimension 1, then 1 in dimension 0.
      const std::size_t d = colMajor ? k : shape.size() - 1 - k;
      idx[d] = rest % shape[d];
      rest /= shape[d];
    }
    res.push_back({idx, p});
  }
  return res;
}

struct WalkCase
{
  const char* name;
  std::vector<int> shape;
  bool colMajor;
};

class TensorIteratorWalkTest : public ::testing::TestWithParam<WalkCase>
{};

TEST_P(TensorIteratorWalkTest, VisitsEveryPositionInOrder)
{
  const WalkCase& c = GetParam();
  TensorIterator it(c.shape, c.colMajor);
  const std::vector<Visit> got = walk(it);
  const std::vector<Visit> want = expectedWalk(c.shape, c.colMajor);
  // The fatal check keeps the loop below from reading past the end of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].indices, want[i].indices) << "step " << i;
    EXPECT_EQ(got[i].pos, want[i].pos) << "step " << i;
  }
  // After the last position the iterator stands at its first one again.
  EXPECT_EQ(it.getPos(), 0);
  EXPECT_EQ(it.getIndices(), std::vector<int>(c.shape.size(), 0));
  EXPECT_EQ(it.getTotalSize(), static_cast<int>(want.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, TensorIteratorWalkTest,
                         ::testing::Values(WalkCase{"order0", {}, true}, WalkCase{"s312_col", {3, 1, 2}, true},
                                           WalkCase{"s23_row", {2, 3}, false}, WalkCase{"s23_col", {2, 3}, true},
                                           WalkCase{"s2132_row", {2, 1, 3, 2}, false}, WalkCase{"s1_col", {1}, true},
                                           WalkCase{"s4_row", {4}, false}),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

} // namespace

TEST(TensorIteratorTest, StepsAndFirstPositions)
{
  TensorIterator it({3, 1, 2}, true);
  it.set(2, 1);
  EXPECT_EQ(it.getPos(), 3); // step of dimension 2 is 3
  it.set(0, 2);
  EXPECT_EQ(it.getPos(), 5);
  // Row-major steps of {2, 3} are 3 and 1, so index 1 in dimension 0 stands at position 3.
  TensorIterator row({2, 3}, false);
  row.set(0, 1);
  EXPECT_EQ(row.getPos(), 3);
}

TEST(TensorIteratorTest, SetNotifiesOnlyOnChange)
{
  RecordingTarget rec;
  TensorIterator it({2, 3}, true);
  it.setTarget(rec);
  rec.calls.clear();
  it.set(1, 0);
  EXPECT_TRUE(rec.calls.empty());
  it.set(1, 2);
  EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{1, 2}}));
}

TEST(TensorIteratorTest, SetTargetSendsEveryDimension)
{
  TensorIterator it({2, 3}, true);
  it.set(0, 1);
  it.set(1, 2);
  // A target attached late gets the current index of each dimension, so it agrees with the
  // iterator without having seen the two set calls.
  RecordingTarget rec;
  it.setTarget(rec);
  EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
}

TEST(TensorIteratorTest, NextReportsWrapsBeforeIncrements)
{
  RecordingTarget rec;
  TensorIterator it({2, 2}, true);
  it.setTarget(rec);
  rec.calls.clear();
  it.next(); // (1,0)
  it.next(); // wrap 0, then (0,1)
  // The target sees the wrap {0, 0} before the carry {1, 1}, so it passes through (0, 0) on the
  // way from (1, 0) to (0, 1).
  EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{0, 1}, {0, 0}, {1, 1}}));
}

TEST(TensorIteratorTest, ClampRestrictsTheWalk)
{
  TensorIterator it({3, 4}, true);
  // Clamping moves the index at once: 2 times step 3 is position 6. The walk then varies dimension
  // 0 alone.
  it.clamp(1, 2);
  EXPECT_EQ(it.getPos(), 6);
  const std::vector<Visit> got = walk(it);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].indices, (std::vector<int>{0, 2}));
  EXPECT_EQ(got[1].indices, (std::vector<int>{1, 2}));
  EXPECT_EQ(got[2].indices, (std::vector<int>{2, 2}));
  EXPECT_EQ(it.getIndices(), (std::vector<int>{0, 2}));

  try {
    it.setPos(1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Setting flat index to a clamped iterator not supported");
  }
  // Repeating the clamp with the same value is accepted; a different value needs a reset first.
  EXPECT_NO_THROW(it.clamp(1, 2));
  try {
    it.clamp(1, 3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Can't clamp dim 1 to 3, it is already clamped to a different value 2");
  }
  try {
    it.set(1, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot set value to clamped dim 1");
  }
  EXPECT_FALSE(it.nextDim(1));
  EXPECT_THROW(it.clamp(2, 0), std::out_of_range);

  // Reset releases the clamp and returns to the start, so setPos works again: 7 = 1 + 2 * 3 gives
  // (1, 2).
  it.reset();
  EXPECT_EQ(it.getIndices(), (std::vector<int>{0, 0}));
  EXPECT_EQ(it.getPos(), 0);
  EXPECT_NO_THROW(it.setPos(7));
  EXPECT_EQ(it.getIndices(), (std::vector<int>{1, 2}));
  EXPECT_EQ(walk(it).size(), 5u); // positions 7 to 11
}

TEST(TensorIteratorTest, NextDimAndNextFromDim)
{
  TensorIterator it({2, 3}, true);
  it.set(0, 1);
  // Stepping starts at dimension 1 and leaves the index 1 of dimension 0 alone.
  EXPECT_TRUE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndices(), (std::vector<int>{1, 1}));
  EXPECT_TRUE(it.nextDim(1));
  EXPECT_FALSE(it.nextDim(1)); // wraps
  EXPECT_EQ(it.getIndices(), (std::vector<int>{1, 0}));
  EXPECT_FALSE(it.nextDim(0)); // wraps
  EXPECT_EQ(it.getPos(), 0);

  // A dimension of size 1 wraps on its first step.
  TensorIterator one({1, 3}, true);
  EXPECT_FALSE(one.nextDim(0));
  EXPECT_EQ(one.getPos(), 0);
}

TEST(TensorIteratorTest, SetPosNotifiesEveryDimension)
{
  RecordingTarget rec;
  TensorIterator it({2, 3}, false);
  it.setTarget(rec);
  rec.calls.clear();
  // In row-major order 4 splits into 4 % 3 = 1 and 4 / 3 = 1. The calls arrive with the fastest
  // dimension, 1, first.
  it.setPos(4);
  EXPECT_EQ(it.getIndices(), (std::vector<int>{1, 1}));
  EXPECT_EQ(it.getPos(), 4);
  EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{1, 1}, {0, 1}}));
}

TEST(TensorIteratorTest, BadDimOrPositionIsRefused)
{
  TensorIterator it({2, 3}, true);
  EXPECT_THROW(it.set(2, 0), std::out_of_range);
  EXPECT_THROW(it.set(-1, 0), std::out_of_range);
  EXPECT_THROW(it.setPos(6), std::out_of_range);
  EXPECT_THROW(it.setPos(-1), std::out_of_range);
  EXPECT_THROW(it.nextDim(2), std::out_of_range);
  EXPECT_EQ(it.getPos(), 0);
}

TEST(TensorIteratorTest, DebugPrint)
{
  TensorIterator it({2, 3}, true);
  it.set(1, 1);
  std::ostringstream out;
  out << it;
  EXPECT_EQ(out.str(), "TensorIterator for [2, 3]\n\tCurrent indices: [0, 1]\n\tPos: 2");
  // The line of clamp flags is printed once a dimension is clamped. The clamp also moves the
  // position from 2 to 3.
  it.clamp(0, 1);
  std::ostringstream out2;
  out2 << it;
  EXPECT_EQ(out2.str(), "TensorIterator for [2, 3]\n\tCurrent indices: [1, 1]\n\tPos: 3\n\tClamped: true false");
}

TEST(PermissiveTensorIteratorTest, TracksValidity)
{
  PermissiveTensorIterator it({2, 2}, true);
  // Value 2 lies outside 0 to 1. The permissive iterator notes this instead of throwing and keeps
  // its last valid indices.
  it.set(1, 2);
  EXPECT_FALSE(it.isValid());
  EXPECT_EQ(it.getPos(), 0);
  EXPECT_EQ(it.getIndices(), (std::vector<int>{0, 0}));
  try {
    it.next();
    FAIL();
  } catch (const assert_error& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("Assertion failed: isValid()"), std::string::npos) << msg;
  }
  std::ostringstream invalidText;
  it.debugPrint(invalidText);
  EXPECT_EQ(invalidText.str(), "[Permissive]TensorIterator for [2, 2]\n\tCurrent indices: [0, 0]\n\tPos: 0\tINVALID\n");

  it.set(1, -1); // stays invalid
  EXPECT_FALSE(it.isValid());
  it.set(1, 1);
  EXPECT_TRUE(it.isValid());
  EXPECT_EQ(it.getPos(), 2);
  std::ostringstream validText;
  it.debugPrint(validText);
  EXPECT_EQ(validText.str(), "[Permissive]TensorIterator for [2, 2]\n\tCurrent indices: [0, 1]\n\tPos: 2");

  // Tolerance covers the value alone: a dimension that does not exist still throws.
  EXPECT_THROW(it.set(5, 0), std::out_of_range);
  it.clamp(0, 1);
  try {
    it.set(0, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Trying to change clamped dim 0");
  }
}

TEST(PermissiveTensorIteratorTest, ResetMakesItValid)
{
  PermissiveTensorIterator it({2, 2}, true);
  it.set(0, 1);
  it.set(1, 7);
  EXPECT_FALSE(it.isValid());
  it.reset();
  EXPECT_TRUE(it.isValid());
  EXPECT_EQ(it.getPos(), 0);
}

TEST(TensorProjectorTest, ProjectsBroadcastShapes)
{
  // Position 5 is (1, 1) because 5 = 1 + 4 * 1. A dimension of size 1 adds nothing to the
  // projected position, so p1 takes the row and p2 the column.
  TensorProjector proj({4, 3}, {4, 1}, {1, 3});
  int p1 = -1;
  int p2 = -1;
  proj.project(5, p1, p2);
  EXPECT_EQ(p1, 1);
  EXPECT_EQ(p2, 1);
  proj.project(0, p1, p2);
  EXPECT_EQ(p1, 0);
  EXPECT_EQ(p2, 0);
  proj.project(11, p1, p2);
  EXPECT_EQ(p1, 3);
  EXPECT_EQ(p2, 2);

  TensorProjector full({2, 3, 2}, {2, 3, 2}, {1, 3, 1});
  for (int pos = 0; pos < 12; ++pos) {
    full.project(pos, p1, p2);
    EXPECT_EQ(p1, pos);
    // Dividing by 2 drops dimension 0 and the remainder by 3 drops dimension 2. Position 9 is (1,
    // 1, 1), and 9 / 2 % 3 is 1.
    EXPECT_EQ(p2, (pos / 2) % 3);
  }
}

TEST(TensorProjectorTest, Refusals)
{
  try {
    TensorProjector({4, 3}, {4}, {1, 3});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Internal error: mismatching sizes");
  }
  try {
    // Size 2 is neither the source's 4 nor 1, so it cannot be broadcast.
    TensorProjector({4, 3}, {2, 3}, {1, 3});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Internal error: projected tensors are incompatible with src tensor");
  }
}
