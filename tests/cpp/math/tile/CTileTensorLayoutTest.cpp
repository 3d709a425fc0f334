// Layout changes of CTileTensor: flattening, reordering, adding and removing dimensions,
// interleaving marks and clearing unknown slots.
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

namespace orvane::ctt_layout_test {

using test::algDecrypt;
using test::algEncrypt;
using test::algExpectTensor;
using test::algShape;
using test::algShapeDup;
using test::algTileSlots;
using test::countingTensor;
using test::errorOf;
using test::shapeErrorText;
using test::tileEmpty;
using test::tileMockup;

// The range given to flatten is half open: (1, 3) merges dimensions 1 and 2, whose tile sizes 4
// and 8 become one of 32. The merged dimension carries over a duplicated or unknown mark, and a
// refusal is expected as soon as a merged dimension has more than one element.
TEST(CTileTensorLayoutTest, Flatten)
{
  auto he = tileMockup(32);
  struct Case
  {
    const char* name;
    TTShape shape;
    int unknownDim;    // a dimension marked unknown after encryption, or -1
    std::string after; // "" when refused
    std::string message;
  };
  TTShape clean = algShape({3, 1, 1}, {1, 4, 8});
  TTShape dups = algShapeDup({3, 1, 1}, {1, 4, 8}, {1, 2});
  const std::vector<Case> cases = {
      {"clean", clean, -1, "[3, 1/32]", ""},
      {"fully duplicated", dups, -1, "[3, */32]", ""},
      {"one unknown", clean, 2, "[3, 1?/32]", ""},
      {"original size 2", algShape({3, 2, 1}, {1, 4, 8}), -1, "",
       "The flattened dimensions must all be of original size 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleTensor a = countingTensor(c.shape.getOriginalSizes());
    CTileTensor t = algEncrypt(*he, c.shape, a);
    if (c.unknownDim >= 0)
      t.setDimUnknown(c.unknownDim);
    if (c.after.empty()) {
      EXPECT_EQ(shapeErrorText([&] { t.flatten(1, 3); }), c.message);
      continue;
    }
    const CTileTensor f = t.getFlatten(1, 3);
    EXPECT_EQ(f.getShape().toString(), c.after);
    // The values stay the same three; only the expected shape must drop the merged dimension
    // before the comparison.
    a.reshape({3, 1});
    algExpectTensor(f, a);
  }
  CTileTensor t = algEncrypt(*he, clean, countingTensor({3, 1, 1}));
  for (auto range : {std::pair<int, int>{1, 1}, std::pair<int, int>{2, 1}})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { t.flatten(range.first, range.second); }),
              "In flatten, startDim must be < endDim");
  // A run of one dimension is accepted and changes nothing. Comparing with the starting shape also
  // shows that the two refused calls above left it alone.
  t.flatten(1, 2);
  EXPECT_EQ(t.getShape(), clean);
}

TEST(CTileTensorLayoutTest, FlattenFullDims)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({10, 4});
  CTileTensor t = algEncrypt(*he, algShape({10, 4}, {4, 4}), a);
  // Sizes 10 and 4 over tiles of 4 by 4 take 3 * 1 tiles, and 40 elements over 16 slots again take
  // 3, so each tile can be compared with itself by index.
  std::vector<std::vector<double>> before;
  for (int i = 0; i < 3; ++i)
    before.push_back(algTileSlots(t, i));
  t.flattenFullDims(0, 2);
  EXPECT_EQ(t.getShape().toString(), "[40/16]");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(algTileSlots(t, i), before[i]) << i; // same tiles, same order
  // The merged index is row-major over the run: element (r, c) becomes r * 4 + c.
  const std::vector<double> v = algDecrypt(t).getFlattened();
  // getFlattened lets the first dimension run fastest, so element (2, 3) sits at 2 + 10 * 3 = 32
  // in the source, but at 2 * 4 + 3 = 11 once merged.
  const std::vector<double> orig = a.getFlattened();
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(v[r * 4 + c], orig[r + 10 * c]);

  // With 3 of 4 columns used, every row would leave a hole in the merged index. The first
  // dimension may end early, as 10 of 12 did above, because its unused slots all fall at the end.
  CTileTensor gaps = algEncrypt(*he, algShape({4, 3}, {4, 4}), countingTensor({4, 3}));
  EXPECT_EQ(shapeErrorText([&] { gaps.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have no unused slots");
  // Eight columns over tiles of 4 split each row between two tiles, so columns 4 to 7 could not
  // follow column 3 within a tile.
  CTileTensor tiled = algEncrypt(*he, algShape({2, 8}, {4, 4}), countingTensor({2, 8}));
  EXPECT_EQ(shapeErrorText([&] { tiled.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have external size 1");
}

TEST(CTileTensorLayoutTest, ReorderDims)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({2, 3, 16});
  CTileTensor t = algEncrypt(*he, algShape({2, 3, 16}, {1, 1, 16}), a);
  // Both swapped dimensions have tile size 1, so whole tiles change places and no slot moves
  // inside a tile.
  t.reorderDims({1, 0, 2});
  EXPECT_EQ(t.getShape().getOriginalSizes(), (std::vector<int>{3, 2, 16}));
  EXPECT_EQ(t.getTilesExtents(), (std::vector<int>{3, 2, 1}));
  DoubleTensor expected(a);
  expected.reorderDims({1, 0, 2});
  algExpectTensor(t, expected);

  // Here dimensions 0 and 1 share the slots of one tile; swapping them would require moving values
  // within it, which reordering refuses.
  CTileTensor slots = algEncrypt(*he, algShape({4, 4, 1}, {4, 4, 1}), countingTensor({4, 4, 1}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              slots.reorderDims({1, 0, 2});
            }),
            "The relative order of dimensions with tile size > 1 is not the same as in dimOrder.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              slots.reorderDims({1, 0});
            }),
            "Reordering dimensions: the order lists 2 dimensions, the tensor has 3; list each dimension once");
  // This order has the right length, so it passes the count check, but it repeats 0 and omits 2.
  // The exception type differs from the two refusals above.
  EXPECT_THROW(slots.reorderDims({0, 0, 1}), std::invalid_argument); // not a permutation
  slots.reorderDims({0, 2, 1});                                      // a dimension of tile size 1 moves freely
  EXPECT_EQ(slots.getShape().getOriginalSizes(), (std::vector<int>{4, 1, 4}));
}

TEST(CTileTensorLayoutTest, AddRemoveAndInterleaveDims)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({6, 5});
  CTileTensor t = algEncrypt(*he, algShape({6, 5}, {4, 4}), a);
  const TTShape before = t.getShape();
  t.addDim(0);
  EXPECT_EQ(t.getShape().toString(), "[1, 6/4, 5/4]");
  EXPECT_EQ(t.getTilesExtents(), (std::vector<int>{1, 2, 2}));
  t.addDim(-1);
  EXPECT_EQ(t.getShape().getNumDims(), 4);
  // The appended dimension goes first: removing dimension 0 before it would shift it from index 3
  // to index 2.
  t.removeDim(3);
  t.removeDim(0);
  EXPECT_EQ(t.getShape(), before);
  algExpectTensor(t, a);

  CTileTensor three = algEncrypt(*he, algShape({1, 2, 8}, {1, 2, 8}), countingTensor({1, 2, 8}));
  EXPECT_EQ(shapeErrorText([&] { three.removeDim(1); }),
            "Cannot remove dimension: it must have original size 1 and tile size 1.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { three.setDimInterleaved(1, true); }), "Dim tile size must be 1.");
  // At tile size 1 each tile holds a single index, so the interleaved and basic layouts coincide
  // and the mark can be set without moving data.
  three.setDimInterleaved(0, true);
  EXPECT_TRUE(three.getShape().getDim(0).isInterleaved());
  EXPECT_EQ(three.getTilesExtents(), (std::vector<int>{1, 1, 1}));
}

TEST(CTileTensorLayoutTest, ClearUnknowns)
{
  auto he = tileEmpty();
  // Using 3 of 4 slots in both dimensions leaves 16 - 9 = 7 unused slots. They are not marked
  // unknown yet, so clearing must cost neither a multiplication nor a chain index.
  CTileTensor clean = algEncrypt(*he, algShape({3, 3}, {4, 4}), 1.0, 5);
  he->startOperationCountTrack();
  clean.clearUnknowns();
  he->stopOperationCountTrack();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_EQ(clean.getChainIndex(), 5);

  CTileTensor marked(clean);
  // Adding the scalar marks the unused slots as unknown. Clearing them now uses up one chain
  // index, from 5 to 4, and the returning form leaves the marks on its source.
  marked.addScalar(1, false);
  const CTileTensor cleared = marked.getClearUnknowns();
  EXPECT_FALSE(cleared.getShape().containsUnknownUnusedSlots());
  EXPECT_TRUE(marked.getShape().containsUnknownUnusedSlots());
  EXPECT_EQ(cleared.getChainIndex(), 4);
}

TEST(CTileTensorLayoutTest, ChangingMetadataKeepsTheTileCount)
{
  auto he = tileMockup();
  CTileTensor t = algEncrypt(*he, algShape({8, 4}, {4, 4}), countingTensor({8, 4}));
  // The current shape takes 2 * 1 tiles and the new one just 1, so the tiles held would no longer
  // match the shape.
  EXPECT_NE(errorOf<assert_error>([&] {
              t.internalChangeMetadata(algShape({4, 4}, {4, 4}));
            }).find("shape.getNumUsedTiles() == newShape.getNumUsedTiles()"),
            std::string::npos);
  // This shape takes 1 * 2 tiles, the same total, so it is accepted although the tile extents
  // change from {2, 1} to {1, 2}.
  t.internalChangeMetadata(algShape({4, 8}, {4, 4}));
  EXPECT_EQ(t.getTilesExtents(), (std::vector<int>{1, 2}));
}

} // namespace orvane::ctt_layout_test
