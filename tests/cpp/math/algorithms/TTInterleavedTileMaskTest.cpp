#include "math/algorithms/ConvTestUtils.h"
#include "math/algorithms/TTConvConfig.h"
#include "math/algorithms/TTInterleavedTileMask.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvane::conv_mask_test {

using namespace orvane::test;

// A layout [1/1, rows/rowTile interleaved, cols/colTile interleaved, 1/1, 1/1].
TTShape imageShape(int rows, int cols, int rowTile, int colTile)
{
  TTShape s({1, rowTile, colTile, 1, 1});
  s.setOriginalSizes({1, rows, cols, 1, 1});
  s.getDim(1).setInterleaved(true);
  s.getDim(2).setInterleaved(true);
  return s;
}

TEST(TTInterleavedTileMaskTest, MasksOfOffsetsAndTiles)
{
  // Rows 3 in two interleaved tiles of 2 (tile 0 holds rows 0 and 2, tile 1 rows 1 and 3, the
  // last unused); cols 2 in one tile. Slots run cols fastest: (r0, c0), (r0, c1), (r1, c0), (r1, c1).
  auto he = tileMockup(4);
  const TTShape shape = imageShape(3, 2, 2, 2);
  TTConvConfig config(*he, shape, 1, 1, 1, false);
  config.setDefaultDims(true).finalize();
  TTInterleavedTileMask mask(config);
  mask.init(config.computeOutputDimensions(shape));
  struct Case
  {
    int rowOffset, colOffset, tile;
    std::vector<int> expected;
    bool anyZero;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, {1, 1, 1, 1}, false}, // every slot valid
      {0, 0, 1, {1, 1, 0, 0}, true},  // row 3 lies past the output
      {1, 0, 0, {1, 1, 0, 0}, true},  // row 2 reads row 3, outside the image
      {-1, 0, 1, {1, 1, 0, 0}, true}, // rows 1 and 3 read rows 0 and 2; row 3 is past the output
      {0, -1, 0, {0, 1, 0, 1}, true}, // column 0 reads column -1
      {0, 2, 0, {0, 0, 0, 0}, true},  // every column reads past the image
  };
  std::vector<int> m{7, 7};
  for (const Case& c : cases) {
    EXPECT_EQ(mask.genMask(m, c.rowOffset, c.colOffset, c.tile), c.anyZero)
        << c.rowOffset << "," << c.colOffset << " tile " << c.tile;
    EXPECT_EQ(m, c.expected) << c.rowOffset << "," << c.colOffset << " tile " << c.tile;
  }
  EXPECT_THROW(mask.genMask(m, 0, 0, 2), std::out_of_range);
}

TEST(TTInterleavedTileMaskTest, StridesAndInternalStrides)
{
  // Rows 8 in one tile with stride 1 and internal stride 2: only even output rows are outputs.
  auto he = tileMockup(8);
  const TTShape shape = imageShape(8, 1, 8, 1);
  TTConvConfig config(*he, shape, 1, 1, 1, false);
  config.setDefaultDims(true).setInternalStrides(2, 1).finalize();
  TTInterleavedTileMask mask(config);
  mask.init(config.computeOutputDimensions(shape));
  std::vector<int> m;
  EXPECT_TRUE(mask.genMask(m, 0, 0, 0));
  EXPECT_EQ(m, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
  // Stride 2 over 8 rows in two interleaved tiles, window 2: 4 outputs in one tile; output row g
  // reads row g * 2 + offset.
  auto he4 = tileMockup(4);
  const TTShape twoTiles = imageShape(8, 1, 4, 1);
  TTConvConfig strided(*he4, twoTiles, 2, 1, 1, false);
  strided.setDefaultDims(true).setStrides(2, 1).finalize();
  TTInterleavedTileMask mask2(strided);
  mask2.init(strided.computeOutputDimensions(twoTiles));
  EXPECT_FALSE(mask2.genMask(m, 1, 0, 0));
  EXPECT_EQ(m, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_TRUE(mask2.genMask(m, 2, 0, 0)); // output row 3 would read row 8
  EXPECT_EQ(m, (std::vector<int>{1, 1, 1, 0}));
  EXPECT_TRUE(mask2.genMask(m, -1, 0, 0)); // output row 0 would read row -1
  EXPECT_EQ(m, (std::vector<int>{0, 1, 1, 1}));
}

TEST(TTInterleavedTileMaskTest, DebugPrint)
{
  auto he = tileMockup(4);
  const TTShape shape = imageShape(3, 2, 2, 2);
  TTConvConfig config(*he, shape, 1, 1, 1, false);
  config.setDefaultDims(true).finalize();
  TTInterleavedTileMask mask(config);
  mask.init(config.computeOutputDimensions(shape));
  std::ostringstream out;
  mask.debugPrint("M", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "InterleavedTileMask M:\nFirst tile: \n\t0,0\n\t0,1\n\t2,0\n\t2,1\nOffsets: \n\t0,0\n\t1,0\n");
  std::ostringstream none;
  mask.debugPrint("M", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

} // namespace orvane::conv_mask_test
