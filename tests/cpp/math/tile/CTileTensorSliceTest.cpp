// Slicing, combining and resizing of CTileTensor.
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

namespace orvane::ctt_slice_test {

using test::algDecrypt;
using test::algEncrypt;
using test::algExpectTensor;
using test::algShape;
using test::algTileSlots;
using test::countingTensor;
using test::errorOf;
using test::shapeErrorText;
using test::tileMockup;

// Element i lies in tile i mod 3 at slot i div 3, so element 7 is in tile 1 at slot 2. The second
// dimension fills its 4 slots exactly.
TTShape interleaved10()
{
  TTShape s;
  s.addDim(test::interleavedDim(10, 4, 3));
  s.addDim(TTDim(4, 4));
  return s;
}

// Each slice is checked by its shape string and by its decrypted values against the same slice of
// the plain tensor. Slices of the basic layout along dim 0 are also compared tile by tile, because
// they take over whole old tiles.
TEST(CTileTensorSliceTest, Slices)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({10, 4});
  const CTileTensor basic = algEncrypt(*he, algShape({10, 4}, {4, 4}), a); // 3 tiles along dim 0
  // Same values as basic, but the shape no longer promises what the slots after element 9 hold,
  // and a slice must carry that mark on.
  CTileTensor unknownTail(basic);
  unknownTail.setDimUnknown(0);
  const CTileTensor inter = algEncrypt(*he, interleaved10(), a);
  struct Case
  {
    const char* name;
    const CTileTensor& src;
    int dim;
    int start;
    int depth;
    std::string shapeAfter;
    std::vector<int> tilesFrom; // the old tile of each new tile (basic slices)
  };
  // A question mark appears when the cut leaves old elements in a kept tile. Slice (0, 4, 2) keeps
  // the tile of elements 4 to 7 and uses only 4 and 5; (0, 8, 2) ends where the tensor ends, so
  // its tail stays as it was. In interleaved results a number follows ~ where there are more tiles
  // than the size needs: 5 elements would fit in 2 tiles but lie in 3.
  const std::vector<Case> cases = {
      {"(0, 4, 4)", basic, 0, 4, 4, "[4/4, 4/4]", {1}},
      {"(0, 8, 2) keeps the known tail", basic, 0, 8, 2, "[2/4, 4/4]", {2}},
      {"(0, 8, 2) keeps the unknown tail", unknownTail, 0, 8, 2, "[2?/4, 4/4]", {2}},
      {"(0, 4, 2)", basic, 0, 4, 2, "[2?/4, 4/4]", {1}},
      {"(0, 0, 10)", basic, 0, 0, 10, "[10/4, 4/4]", {0, 1, 2}},
      {"last dim by -1", basic, -1, 0, 2, "[10/4, 2?/4]", {0, 1, 2}},
      {"interleaved (4, 5)", inter, 0, 4, 5, "[5?~3/4, 4/4]", {}},
      {"interleaved (0, 2)", inter, 0, 0, 2, "[2?~2/4, 4/4]", {}},
      {"interleaved (1, 9)", inter, 0, 1, 9, "[9?~/4, 4/4]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CTileTensor s = c.src.getSlice(c.dim, c.start, c.depth);
    EXPECT_EQ(s.getShape().toString(), c.shapeAfter);
    // The only negative dim in the cases is -1, which is dim 1 of these two-dimensional tensors.
    const int dim = c.dim < 0 ? 1 : c.dim;
    algExpectTensor(s, a.getSlice(dim, c.start, c.depth));
    if (dim == 0) {
      for (size_t k = 0; k < c.tilesFrom.size(); ++k)
        EXPECT_EQ(algTileSlots(s, static_cast<int>(k)), algTileSlots(c.src, c.tilesFrom[k]));
    }
  }
  // Interleaved (4, 5): new tile k is old tile (4 + k) mod 3 rotated by (4 + k) div 3 strides.
  const CTileTensor s = inter.getSlice(0, 4, 5);
  // k = 0 is old tile 1 rotated by one stride, k = 1 old tile 2 by one, k = 2 old tile 0 by two. A
  // stride of dim 0 is 4 slots, because the 4 slots of dim 1 lie next to each other.
  for (int k = 0; k < 3; ++k) {
    std::vector<double> old = algTileSlots(inter, (4 + k) % 3);
    std::rotate(old.begin(), old.begin() + ((4 + k) / 3) * 4, old.end());
    EXPECT_EQ(algTileSlots(s, k), old) << k;
  }
}

TEST(CTileTensorSliceTest, SliceRefusals)
{
  auto he = tileMockup();
  const CTileTensor t = algEncrypt(*he, algShape({10, 4}, {4, 4}), countingTensor({10, 4}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { t.getSlice(0, 0, 0); }), "Slice depth must be positive. Received: 0");
  // Start 10 is also no multiple of the tile size 4, so the expected text fixes that the range
  // check comes first.
  EXPECT_EQ(shapeErrorText([&] { t.getSlice(0, 10, 1); }),
            "CTileTensor.get_slice: start_index 10 is outside dim 0 of size 10; give a start_index from 0 to 9");
  EXPECT_EQ(shapeErrorText([&] { t.getSlice(0, 8, 3); }),
            "CTileTensor.get_slice: slice_depth 3 from start_index 8 runs past dim 0 of size 10; give a slice_depth of "
            "at most 2");
  // A basic slice takes whole tiles, so it can't start inside one: 2 lies in the middle of tile 0.
  EXPECT_EQ(shapeErrorText([&] { t.getSlice(0, 2, 4); }), "CTileTensor.get_slice: for a non-interleaved dimension, "
                                                          "start_index 2 must be a multiple of the current dimension's "
                                                          "tile size");
  EXPECT_EQ(shapeErrorText([&] { t.getSlice(2, 0, 1); }), "Dimension 2 does not exist for this shape");
  // Built from a shape alone, this tensor has tiles without ciphertext, so a slice that would suit
  // a packed tensor is refused.
  const CTileTensor unpacked(*he, algShape({10, 4}, {4, 4}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { unpacked.getSlice(0, 0, 4); }), "This tile tensor has not been packed");
}

// Size 8 fills two tiles of 4 exactly, so joining along dim 0 only lines up the parts' tiles and
// changes none of them.
TEST(CTileTensorSliceTest, CombineAlongDim)
{
  auto he = tileMockup();
  std::vector<CTileTensor> parts;
  std::vector<DoubleTensor> values;
  for (int i = 0; i < 3; ++i) {
    values.push_back(countingTensor({8, 3}, 100.0 * i));
    parts.push_back(algEncrypt(*he, algShape({8, 3}, {4, 4}), values.back()));
  }
  const CTileTensor joined = CTileTensor::combineAlongDim(parts, 0);
  EXPECT_EQ(joined.getShape().getOriginalSizes(), (std::vector<int>{24, 3}));
  EXPECT_EQ(joined.getTilesExtents(), (std::vector<int>{6, 1}));
  // Two tiles per part: joined tile 5 is tile 1 of part 2.
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(algTileSlots(joined, k), algTileSlots(parts[k / 2], k % 2)) << k;
  const std::vector<double> v = algDecrypt(joined).getFlattened();
  for (int i = 0; i < 3; ++i) {
    const std::vector<double> p = values[i].getFlattened();
    // Flattened values run along the first dimension fastest, with 24 rows in the joined tensor
    // and 8 in a part: i = 1, r = 2, c = 1 compares v[34] with p[10].
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(v[8 * i + r + 24 * c], p[r + 8 * c]);
  }

  struct Case
  {
    const char* name;
    std::vector<CTileTensor> cts;
    int dim;
    std::string message;
  };
  // 6 elements leave two positions of the second tile unused, which would become a gap between the
  // joined parts.
  const CTileTensor six = algEncrypt(*he, algShape({6, 3}, {4, 4}), countingTensor({6, 3}));
  const CTileTensor lower = parts[0].getReduceChainIndex();
  const std::vector<Case> cases = {
      {"empty", {}, 0, "Empty vector is given. Can not combine."},
      {"unused slots", {six, six}, 0, "Combining along a dimension with unused slots is not supported"},
      {"shapes", {parts[0], six}, 0, "CTileTensors with different shapes are given. Can not combine"},
      {"chain indexes", {parts[0], lower}, 0, "CTileTensors with different chain indexes are given. Can not combine"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shapeErrorText([&] { CTileTensor::combineAlongDim(c.cts, c.dim); }), c.message) << c.name;
}

// Each cts[a][b][c] becomes one tile of the result, behind three new leading dimensions of tile
// size 1.
TEST(CTileTensorSliceTest, CombineNested)
{
  auto he = tileMockup();
  std::vector<std::vector<std::vector<CTileTensor>>> cts(2, std::vector<std::vector<CTileTensor>>(3));
  // The start value encodes the position with a running fastest: (1, 2, 3) gives 1 + 4 + 18 = 23,
  // the last of the 24 tiles.
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 4; ++c)
        cts[a][b].push_back(algEncrypt(*he, algShape({16}, {16}), countingTensor({16}, 1000.0 * (a + 2 * b + 6 * c))));
  const CTileTensor all = CTileTensor::combine(cts);
  EXPECT_EQ(all.getShape().getOriginalSizes(), (std::vector<int>{2, 3, 4, 16}));
  EXPECT_EQ(all.getShape().getTileSizes(), (std::vector<int>{1, 1, 1, 16}));
  EXPECT_EQ(all.getNumUsedTiles(), 24);
  const std::vector<double> v = algDecrypt(all).getFlattened();
  for (int p = 0; p < 24; ++p)
    EXPECT_EQ(v[p], 1000.0 * p) << p; // element (a, b, c, 0) of cts[a][b][c]

  auto ragged = cts;
  ragged[1].pop_back();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { CTileTensor::combine(ragged); }),
            "The given vector does not represent a 3D tensor: cts[1].size() = 2, while cts[0].size() = 3");
  auto raggedInner = cts;
  raggedInner[1][2].pop_back();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { CTileTensor::combine(raggedInner); }),
            "The given vector does not represent a 3D tensor: cts[1][2].size() = 3, while cts[0][0].size() = 4");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { CTileTensor::combine({}); }),
            "Empty vector is given. Can not combine.");
}

// The plain tensor is resized in step with the encrypted one and serves as the reference for the
// values.
TEST(CTileTensorSliceTest, ResizeOriginalDim)
{
  auto he = tileMockup();
  const DoubleTensor a = countingTensor({8, 3});
  struct Case
  {
    const char* name;
    int from;
    int to;
    std::string shapeAfter;
    std::vector<int> extents;
  };
  // The extents are the size over 4, rounded up. Shrinking inside a kept tile leaves old elements
  // there, hence the question mark: 12 -> 6 keeps the tile of elements 4 to 7, of which 6 and 7
  // are now unused.
  const std::vector<Case> cases = {
      {"8 -> 12 adds a tile of zeros", 8, 12, "[12/4, 3/4]", {3, 1}},
      {"12 -> 6 drops a tile", 12, 6, "[6?/4, 3/4]", {2, 1}},
      {"12 -> 9 keeps the tiles", 12, 9, "[9?/4, 3/4]", {3, 1}},
      {"8 -> 8", 8, 8, "[8/4, 3/4]", {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleTensor values(a);
    values.resizeDim(0, c.from);
    // The tensor sits below the top chain index: new tiles must join it there.
    CTileTensor t = algEncrypt(*he, algShape({c.from, 3}, {4, 4}), values, 5);
    t.resizeOriginalDim(0, c.to);
    EXPECT_EQ(t.getShape().toString(), c.shapeAfter);
    EXPECT_EQ(t.getTilesExtents(), c.extents);
    for (int i = 0; i < t.getNumUsedTiles(); ++i)
      EXPECT_EQ(t.getTileByFlatIndex(i).getChainIndex(), 5) << i;
    values.resizeDim(0, c.to);
    algExpectTensor(t, values);
  }
  CTileTensor t = algEncrypt(*he, algShape({8, 3}, {4, 4}), a);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { t.resizeOriginalDim(0, 0); }),
            "Size cannot be non-positive when resizing.");
  // Growing over unknown unused slots would turn their garbage into elements.
  CTileTensor marked = algEncrypt(*he, algShape({6, 3}, {4, 4}), countingTensor({6, 3}));
  marked.addScalar(1, false);
  const TTShape before = marked.getShape();
  // Size 7 still fits the two tiles and size 9 needs a third, but both would turn position 6 into
  // an element, so both are refused and the shape stays as it was.
  for (int to : {7, 9})
    EXPECT_EQ(shapeErrorText([&] { marked.resizeOriginalDim(0, to); }),
              "Cannot grow a dimension whose unused slots are unknown; clear them first");
  EXPECT_EQ(marked.getShape(), before);
  marked.resizeOriginalDim(0, 5); // shrinking is fine
  EXPECT_EQ(marked.getShape().toString(), "[5?/4, 3?/4]");
}

// Both calls fail before a convolution is computed, so a null argument is enough. The tensor d has
// no encrypted tiles either, yet its diagonal shape is what gets reported.
TEST(CTileTensorSliceTest, ConvolutionEntryRefusals)
{
  auto he = tileMockup();
  TTShape diag = algShape({4, 4}, {4, 4});
  diag.setDiagonalized(true);
  const CTileTensor d(*he, diag);
  const CTileTensor t = algEncrypt(*he, algShape({4, 4}, {4, 4}), countingTensor({4, 4}));
  EXPECT_EQ(shapeErrorText([&] { d.getConvolution(t, nullptr, 1, 1); }),
            "This convolution method currently doesn't work with a diagonal shape");
  // This test links the tile core alone: the convolution of math/algorithms is not installed.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { t.getConvolution(t, nullptr, 1, 1); }),
            "CTileTensor.get_convolution: the encrypted convolution is not available: the tile-tensor algorithms "
            "library (orvane_math_algorithms) is not linked");
}

} // namespace orvane::ctt_slice_test
