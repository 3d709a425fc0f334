// Rotations of CTileTensor: the sign (index i receives old i + n), real and pseudo rotations,
// the interleaved move plan, counts, and a missing rotation key.
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::ctt_rotate_test {

using test::algDecrypt;
using test::algEncrypt;
using test::algExpectTensor;
using test::algIndexOf;
using test::algShape;
using test::algTileSlots;
using test::countingTensor;
using test::errorOf;
using test::shapeErrorText;
using test::tileEmpty;
using test::tileMockup;

// Returns t rotated along dim by n: index i receives old index (i + n) mod size (numpy.roll by -n).
DoubleTensor rolled(const DoubleTensor& t, int dim, int n)
{
  const std::vector<int> s = t.getShape();
  const std::vector<double> v = t.getFlattened();
  std::vector<double> r(v.size());
  for (int p = 0; p < t.size(); ++p) {
    std::vector<int> idx = algIndexOf(p, s);
    idx[dim] = ((idx[dim] + n) % s[dim] + s[dim]) % s[dim];
    r[p] = v[test::algFlatOf(idx, s)];
  }
  DoubleTensor res(s);
  res.init(r);
  return res;
}

TTShape interleavedShape(int size, int tile, int external, int otherSize, int otherTile)
{
  TTShape s;
  s.addDim(test::interleavedDim(size, tile, external));
  s.addDim(TTDim(otherSize, otherTile));
  return s;
}

TEST(CTileTensorRotateTest, RealRotationsMatchARoll)
{
  auto he = tileMockup(32);
  struct Case
  {
    const char* name;
    TTShape shape;
    int dim;
  };
  const std::vector<Case> cases = {
      {"one tile, [8, 4] dim 0", algShape({8, 4}, {8, 4}), 0},
      {"degenerate first, [1, 32]", algShape({3, 32}, {1, 32}), 1},
      {"interleaved E 3, 12 of 4 slots", interleavedShape(12, 4, 3, 8, 8), 0},
      {"interleaved E 2", interleavedShape(8, 4, 2, 5, 8), 0},
  };
  for (const Case& c : cases)
    for (int n : {1, -1, 3, 5, -7, 12}) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
      const DoubleTensor a = countingTensor(c.shape.getOriginalSizes());
      CTileTensor t = algEncrypt(*he, c.shape, a);
      t.rotateAlongDim(c.dim, n);
      EXPECT_EQ(t.getShape(), c.shape); // rotations never change the shape
      algExpectTensor(t, rolled(a, c.dim, n));
    }
}

TEST(CTileTensorRotateTest, PseudoRotationsAndRefusals)
{
  auto he = tileMockup(32);
  const DoubleTensor a = countingTensor({4, 8});
  const CTileTensor t = algEncrypt(*he, algShape({4, 8}, {4, 8}), a);
  EXPECT_EQ(shapeErrorText([&] { CTileTensor(t).rotateAlongDim(1, 1); }),
            "Real rotation is only supported when dim is the first non-trivial dimension and it doesn't contain any "
            "unused slots.");
  // Pseudo: each tile rotates by n slots (stride 1); the indexes whose source lies inside the
  // dimension are right.
  const CTileTensor p = t.getPseudoRotateAlongDim(1, 2, false);
  std::vector<double> expected = algTileSlots(t, 0);
  std::rotate(expected.begin(), expected.begin() + 2, expected.end());
  EXPECT_EQ(algTileSlots(p, 0), expected);
  algExpectTensor(t, a); // the source is unchanged

  // [8, 4] by n rotates every tile by 4n; with original sizes [6, 4] it is refused.
  const CTileTensor eight = algEncrypt(*he, algShape({8, 4}, {8, 4}), countingTensor({8, 4}));
  CTileTensor r(eight);
  r.rotateAlongDim(0, 3);
  expected = algTileSlots(eight, 0);
  std::rotate(expected.begin(), expected.begin() + 12, expected.end());
  EXPECT_EQ(algTileSlots(r, 0), expected);
  CTileTensor six = algEncrypt(*he, algShape({6, 4}, {8, 4}), countingTensor({6, 4}));
  EXPECT_FALSE(six.isRealRotate(0));
  EXPECT_THROW(six.rotateAlongDim(0, 1), std::invalid_argument);
  six.pseudoRotateAlongDim(0, 1, false); // what lies inside is still right
  const std::vector<double> got = algDecrypt(six).getFlattened();
  const std::vector<double> orig = countingTensor({6, 4}).getFlattened();
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(got[i + 6 * j], orig[i + 1 + 6 * j]);

  // A basic dimension over 2 tiles.
  CTileTensor split = algEncrypt(*he, algShape({16, 2}, {8, 4}), countingTensor({16, 2}));
  EXPECT_EQ(
      shapeErrorText([&] { split.rotateAlongDim(0, 1); }),
      "pseudo-rotation failed: When the rotated dimension is not interleaved, it must have an external size of 1");
  EXPECT_TRUE(algEncrypt(*he, algShape({16, 1}, {16, 2}), 1.0).isRealRotate(0));
  EXPECT_FALSE(algEncrypt(*he, algShape({15, 1}, {16, 2}), 1.0).isRealRotate(0));
}

TEST(CTileTensorRotateTest, InterleavedMovePlan)
{
  auto he = tileMockup();
  // Interleaved, external size 3, tile size 4, second dimension of tile size 4: stride 4.
  const CTileTensor t = algEncrypt(*he, interleavedShape(12, 4, 3, 4, 4), countingTensor({12, 4}));
  struct Case
  {
    int n;
    std::vector<int> targets;
    std::vector<int> offsets;
  };
  const std::vector<Case> cases = {
      {1, {2, 0, 1}, {4, 0, 0}},
      {-1, {1, 2, 0}, {0, 0, -4}},
      {3, {0, 1, 2}, {4, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<int> targets;
    std::vector<int> offsets;
    t.prepareRotateOffsets(targets, offsets, 0, c.n);
    EXPECT_EQ(targets, c.targets);
    EXPECT_EQ(offsets, c.offsets);
    CTileTensor r(t);
    r.rotateAlongDim(0, c.n);
    for (int p = 0; p < 3; ++p) {
      std::vector<double> moved = algTileSlots(t, p);
      std::rotate(moved.begin(), moved.begin() + ((c.offsets[p] % 16) + 16) % 16, moved.end());
      EXPECT_EQ(algTileSlots(r, c.targets[p]), moved) << "tile " << p;
    }
  }
}

TEST(CTileTensorRotateTest, AtMostOneRotationPerTile)
{
  auto he = tileEmpty();
  struct Case
  {
    const char* name;
    TTShape shape;
    int n;
    int64_t rotations;
    int64_t copies; // tiles with offset 0 move without a copy
  };
  const std::vector<Case> cases = {
      {"by 0: nothing", interleavedShape(12, 4, 3, 4, 4), 0, 0, 0},
      {"multiple of E: one per tile", interleavedShape(12, 4, 3, 4, 4), 3, 3, 0},
      {"interleaved plan: tiles with offset 0 do not rotate", interleavedShape(12, 4, 3, 4, 4), 1, 1, 1},
      {"one tile", algShape({16, 1}, {16, 1}), 4, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor t = algEncrypt(*he, c.shape, 1.0);
    he->startOperationCountTrack();
    t.rotateAlongDim(0, c.n);
    he->stopOperationCountTrack();
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), c.rotations);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_COPY), c.copies);
  }
}

TEST(CTileTensorRotateTest, AMissingRotationKeyLeavesTheTensorUnchanged)
{
  // Rotations by 8 only: the interleaved plan needs a rotation by the stride 4 for one tile.
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 10, 40, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {8};
  auto he = std::dynamic_pointer_cast<TrackingContext>(HeContext::create("Mockup_Mockup", req));
  const DoubleTensor a = countingTensor({12, 4});
  CTileTensor t = algEncrypt(*he, interleavedShape(12, 4, 3, 4, 4), a);
  he->startOperationCountTrack();
  const std::string msg = errorOf<std::runtime_error>([&] { t.rotateAlongDim(0, 1); });
  EXPECT_NE(msg, "<no exception>");
  // The new tile array was never taken: every tile is where it was.
  algExpectTensor(t, a);
  t.rotateAlongDim(0, 6); // a multiple of E: rotations by 2 strides = 8 slots exist
  algExpectTensor(t, rolled(a, 0, 6));
}

TEST(CTileTensorRotateTest, SealRotationWithinTolerance)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(32, 2, 40, 20);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {4, -4}; // the stride of dimension 0
  auto he = HeContext::create("SEAL_CKKS", req);
  DoubleTensor a = countingTensor({12, 8});
  a.multiplyScalar(0.1);
  CTileTensor t = algEncrypt(*he, interleavedShape(12, 4, 3, 8, 8), a);
  t.rotateAlongDim(0, -1);
  const std::vector<double> got = algDecrypt(t).getFlattened();
  const std::vector<double> want = rolled(a, 0, -1).getFlattened();
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-4) << i;
}

} // namespace orvane::ctt_rotate_test
