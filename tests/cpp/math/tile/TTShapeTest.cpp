/*
 * Pins down how a tile tensor shape computes its sizes, prints itself, changes and is stored. Most
 * tests build a small shape with shapeOf or diagonalShape, act on it and compare the toString
 * text, which shows sizes and packing marks in one line. Refused calls go through errorOf or
 * shapeErrorOf, which hand back the exception text. A rule that runs through the tests is that a
 * refused change leaves the shape exactly as it was. The last test covers handles from shareDim,
 * which stay tied to a dimension while the shape grows, loads or is assigned.
 */
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using orvane::test::errorOf;
using orvane::test::fullyDuplicated;
using orvane::test::shapeOf;

namespace {

// ShapeError is what a refused call reports: the exception's text and what went to stderr.
struct ShapeError
{
  std::string message;
  std::string stderrText;
};

// Runs f with stderr captured. The message is fetched first and the capture ended afterwards, so
// that both belong to the same call. GoogleTest allows one stderr capture at a time, so f must not
// start another.
ShapeError shapeErrorOf(const std::function<void()>& f)
{
  testing::internal::CaptureStderr();
  const std::string msg = errorOf<std::invalid_argument>(f);
  return {msg, testing::internal::GetCapturedStderr()};
}

// Tiles of 8 x 8 give diagonal blocks of 8 * 8 = 64 rows, so the 64 rows form exactly one block of
// 8 diagonals. The 16 columns need two tiles.
TTShape diagonalShape()
{
  TTShape s({8, 8});
  s.setOriginalSizes({64, 16});
  s.setDiagonalized(true);
  return s;
}

// ---- Sizes and text ----

TEST(TTShapeSizes, FromTileSizesThenCompleted)
{
  // Given tile sizes only, the original sizes are unset and print as -1. The rotate offset of a
  // dimension is the product of the tile sizes after it: 8 for dimension 0, and 1 for the last
  // dimension.
  TTShape s({16, 8});
  EXPECT_EQ(s.toString(), "[-1/16, -1/8]");
  EXPECT_EQ(s.tileLayoutToString(), "( 16 x 8 )");
  EXPECT_EQ(s.getNumSlotsInTile(), 128);
  EXPECT_EQ(s.getRotateOffsetOfDim(0), 8);
  EXPECT_EQ(s.getRotateOffsetOfDim(1), 1);
  EXPECT_TRUE(s.isIncomplete());
  EXPECT_TRUE(s.areAllDimsIncomplete());
  EXPECT_EQ(s.getNumIncompleteDims(), 2);
  // Counts that depend on the original sizes need a complete shape; the slots of a tile can be
  // counted before that, as above.
  EXPECT_NE(errorOf<assert_error>([&] { s.getNumOriginalSlots(); }).find("Assertion failed: !isIncomplete()"),
            std::string::npos);

  // The external size rounds up: 20 / 16 gives 2 tiles and 5 / 8 gives 1, so 2 tiles in all. The
  // original slots are 20 * 5 = 100, unused slots not counted.
  s.setOriginalSizes({20, 5});
  EXPECT_EQ(s.getExternalSizes(), (std::vector<int>{2, 1}));
  EXPECT_EQ(s.getNumUsedTiles(), 2);
  EXPECT_EQ(s.getNumOriginalSlots(), 100);
  EXPECT_EQ(s.toString(), "[20/16, 5/8]");
  EXPECT_EQ(s.getOriginalSizes(), (std::vector<int>{20, 5}));
  EXPECT_EQ(s.getTileSizes(), (std::vector<int>{16, 8}));
  EXPECT_FALSE(s.isIncomplete());

  // Without dimensions the products are 1, so the empty shape has one tile with one slot.
  // areAllDimsIncomplete holds because there is no dimension to contradict it, while isIncomplete
  // needs one and is false.
  TTShape empty;
  EXPECT_EQ(empty.toString(), "[]");
  EXPECT_EQ(empty.tileLayoutToString(), "(  )");
  EXPECT_EQ(empty.getNumSlotsInTile(), 1);
  EXPECT_EQ(empty.getNumUsedTiles(), 1);
  EXPECT_EQ(empty.getNumOriginalSlots(), 1);
  EXPECT_TRUE(empty.areAllDimsIncomplete());
  EXPECT_FALSE(empty.isIncomplete());
  EXPECT_EQ(diagonalShape().toString(), "[ (d)64/8, 16/8]");
  EXPECT_EQ(diagonalShape().toString(VERBOSITY_REGULAR), diagonalShape().toString());
  std::ostringstream titled;
  s.debugPrint("shape", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(), "shape [20/16, 5/8]");
}

TEST(TTShapeSizes, Queries)
{
  // With the argument true, the first dimension counts its two duplicates and gives 2, and the
  // incomplete last dimension gives 1 rather than -1.
  const TTShape s = shapeOf({TTDim(1, 4, 2), TTDim(5, 4, 1, true), TTDim(6, 2, 1, false, false, true), TTDim(-1, 1)});
  EXPECT_EQ(s.getOriginalSizes(true), (std::vector<int>{2, 5, 6, 1}));
  EXPECT_TRUE(s.containsUnknownUnusedSlots());
  EXPECT_TRUE(s.includesDuplicatedSlots());
  EXPECT_EQ(s.getNumComplexPackedDims(), 1);
  EXPECT_EQ(s.getComplexPackedDim(), 2);
  EXPECT_EQ(s.getNumIncompleteDims(), 1);
  EXPECT_FALSE(s.areAllDimsIncomplete());

  // Only the last dimension has a tile size above 1. The check then accepts -1 and 3, the number
  // of dimensions, but not 2. In [1/2, 100/128] two tile sizes exceed 1, and even -1 is refused.
  const TTShape batch = shapeOf({TTDim(1, 1), TTDim(1, 1), TTDim(100, 128)});
  EXPECT_TRUE(batch.isBatchPacking(-1));
  EXPECT_TRUE(batch.isBatchPacking(3));
  EXPECT_FALSE(batch.isBatchPacking(2));
  EXPECT_FALSE(shapeOf({TTDim(1, 2), TTDim(100, 128)}).isBatchPacking(-1));
  EXPECT_TRUE(shapeOf({TTDim(4, 2)}).isBatchPacking(-1));

  // Dimension 0 has tile size 1 and is passed over, so dimension 1 is the first that counts;
  // dimension 2 has a larger tile size than 1 but is not the first.
  const TTShape t({1, 8, 4});
  EXPECT_FALSE(t.isFirstNonDegenerateTileDim(0));
  EXPECT_TRUE(t.isFirstNonDegenerateTileDim(1));
  EXPECT_FALSE(t.isFirstNonDegenerateTileDim(2));
  EXPECT_EQ(shapeErrorOf([&] { t.isFirstNonDegenerateTileDim(3); }).message,
            "Dimension 3 does not exist for this shape");
}

TEST(TTShapeSizes, CountsInSixtyFourBitsAndRefusesTooManyTiles)
{
  // The tile sizes build the shape and the original sizes are set afterwards; tiles is the
  // expected product of the external sizes.
  struct Case
  {
    std::vector<int> originalSizes;
    std::vector<int> tileSizes;
    int tiles; // -1: refused
  };
  const std::vector<Case> cases = {
      {{4096, 4096}, {1, 1}, 1 << 24},    // exactly the bound
      {{4096, 4097}, {1, 1}, -1},         // one row of tiles more
      {{65536, 65536}, {1, 1}, -1},       // 2^32 tiles: the 32-bit product was 0
      {{65536, 65536, 2}, {1, 1, 1}, -1}, // 2^33: the 32-bit product was 0 too
      {{3, 1 << 30}, {1, 1 << 30}, 3},    // large tiles, few of them
      {{1 << 16, 1 << 9}, {1, 1}, -1},    // 2^25: the 32-bit product was right, but too many
  };
  for (const Case& c : cases) {
    TTShape s(c.tileSizes);
    s.setOriginalSizes(c.originalSizes);
    // Setting such large sizes is accepted; the refusal comes when the tiles are counted. The
    // bound 4096 * 4096 = 16777216 is itself still allowed.
    if (c.tiles >= 0) {
      EXPECT_EQ(s.getNumUsedTiles(), c.tiles);
    } else {
      EXPECT_EQ(shapeErrorOf([&] { s.getNumUsedTiles(); }).message, "The shape has more than 16777216 tiles");
    }
  }
  // A tile or a tensor of more than 2^31 - 1 slots cannot be counted in an int either.
  EXPECT_EQ(shapeErrorOf([] {
              TTShape({65536, 65536}).getNumSlotsInTile();
            }).message,
            "The shape has more than 2147483647 slots in a tile");
  // Both sizes fit an int, but their product is 2^32.
  TTShape big({1, 1});
  big.setOriginalSizes({1 << 16, 1 << 16});
  EXPECT_EQ(shapeErrorOf([&] { big.getNumOriginalSlots(); }).message,
            "The shape has more than 2147483647 original elements");
}

// ---- Error reports ----

TEST(TTShapeReports, ThrowTheMessageAndPrintNothing)
{
  const TTShape s = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  // Calls the report with a dimension, with -1 for none, with a second shape and with a dimension
  // plus another TTDim. The extra arguments must not alter the message.
  for (const auto& report : std::vector<std::function<void()>>{
           [&] { s.reportError("bad thing", 1); }, [&] { s.reportError("bad thing", -1); },
           [&] { s.reportError("bad thing", TTShape({8})); }, [&] { s.reportError("bad thing", 0, TTDim(7, 8)); }}) {
    const ShapeError e = shapeErrorOf(report);
    EXPECT_EQ(e.message, "bad thing");
    EXPECT_EQ(e.stderrText, "");
  }
  // A bad dimension index is reported instead.
  const ShapeError e = shapeErrorOf([&] { s.reportError("bad thing", 2); });
  EXPECT_EQ(e.message, "Dimension 2 does not exist for this shape");
  EXPECT_EQ(e.stderrText, "");
}

TEST(TTShapeReports, AssertCompatible)
{
  // The shapes differ in dimension 1 only, and the message names it with both texts. A non-empty
  // title is put in front with a colon; with an empty title the message stands alone.
  const TTShape a = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  const TTShape b = shapeOf({TTDim(5, 4), TTDim(4, 2)});
  ShapeError e = shapeErrorOf([&] { a.assertCompatible(b, ADDITIVE_ACTION_TYPE, "while adding"); });
  EXPECT_EQ(e.message, "while adding: Dimension 1 mismatches: 3/2 vs. 4/2");
  EXPECT_EQ(e.stderrText, "");
  e = shapeErrorOf([&] { a.assertCompatible(TTShape({4, 2, 1}), ADDITIVE_ACTION_TYPE, ""); });
  EXPECT_EQ(e.message, "Mismatching order: 2 vs 3");
  // A fully duplicated dimension fits 5/4 because the tile sizes agree and its one value is
  // present in each slot.
  EXPECT_NO_THROW(a.assertCompatible(shapeOf({fullyDuplicated(4), TTDim(3, 2)}), MULTIPLICATIVE_ACTION_TYPE, ""));
  EXPECT_FALSE(a.isCompatible(b, ADDITIVE_ACTION_TYPE));
  EXPECT_FALSE(a.isCompatible(TTShape({4, 2, 1}), ADDITIVE_ACTION_TYPE));
  EXPECT_TRUE(TTShape().isCompatible(TTShape(), ADDITIVE_ACTION_TYPE));
  // A diagonalized shape is not even compatible with itself for an additive action. The message
  // shows two equal texts, since the text of a single dimension does not carry the (d) mark.
  EXPECT_FALSE(diagonalShape().isCompatible(diagonalShape(), ADDITIVE_ACTION_TYPE));
  e = shapeErrorOf([&] { diagonalShape().assertCompatible(diagonalShape(), ADDITIVE_ACTION_TYPE, ""); });
  EXPECT_EQ(e.message, "Dimension 0 mismatches: 64/8 vs. 64/8");

  // The duplicated operand has its value in all 4 slots, the other one has only 3 values. The
  // fourth slot of the result is therefore unused but not known to be zero, which the ? records.
  TTShape r = shapeOf({fullyDuplicated(4), TTDim(3, 2)});
  r.applyCompatibilityAdjustments(shapeOf({TTDim(3, 4), TTDim(3, 2)}), ADDITIVE_ACTION_TYPE);
  EXPECT_EQ(r.toString(), "[3?/4, 3/2]");
  // Dimension 0 alone could be adjusted, but the other shape has no dimension 1. The call must
  // fail without having turned * into 3?.
  TTShape shorter = shapeOf({fullyDuplicated(4), TTDim(3, 2)});
  EXPECT_THROW(shorter.applyCompatibilityAdjustments(shapeOf({TTDim(3, 4)}), ADDITIVE_ACTION_TYPE), std::out_of_range);
  EXPECT_EQ(shorter.toString(), "[*/4, 3/2]");
}

TEST(TTShapeReports, PackingRefusalNamesTheDimension)
{
  // Dimension 1 is fully duplicated, a packing missing from the list of permitted methods;
  // dimension 0 is plain and passes. The operation name is given only to be quoted in the message.
  const TTShape s = shapeOf({TTDim(5, 4), fullyDuplicated(4)});
  const ShapeError e = shapeErrorOf([&] {
    s.allowDimPacking(1, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD}, {}, "sumOverDim");
  });
  EXPECT_EQ(e.message, "Operation sumOverDim is not applicable to fully duplicated dimension");
  EXPECT_EQ(e.stderrText, "");
  EXPECT_NO_THROW(s.allowDimPacking(0, {BASIC_TILING_METHOD}, {}, "sumOverDim"));
  EXPECT_EQ(shapeErrorOf([&] { s.allowDimPacking(2, {}, {}, "x"); }).message,
            "Dimension 2 does not exist for this shape");

  // The number of dimensions is compared first, then the sizes. Dimension 1 is duplicated and has
  // original size 1, so an expected 2 is refused.
  ShapeError sizes = shapeErrorOf([&] { s.assertOriginalSizes({5}); });
  EXPECT_EQ(sizes.message, "expected shape with 1 dims");
  sizes = shapeErrorOf([&] { s.assertOriginalSizes({5, 2}); });
  EXPECT_EQ(sizes.message, "expected shape with original size of 2");
  EXPECT_EQ(sizes.stderrText, "");
  // An expected size of 0 leaves that dimension unchecked, so {0, 1} passes although dimension 0
  // has size 5.
  EXPECT_NO_THROW(s.assertOriginalSizes({0, 1}));
  EXPECT_NO_THROW(shapeOf({TTDim(7, 4), TTDim(5, 8)}).assertOriginalSizes({0, 5}));
}

// ---- Adding, removing and reordering ----

TEST(TTShapeDims, AddRemoveReorderSubShape)
{
  // Position 0 puts the new dimension in front. Both 99, which is past the end, and -1 append.
  TTShape s({4, 2});
  s.addDim(TTDim(3, 8), 0);
  s.addDim(TTDim(5, 1), 99);
  s.addDim(TTDim(6, 1), -1);
  EXPECT_EQ(s.toString(), "[3/8, -1/4, -1/2, 5, 6]");
  s.removeDim(4);
  // Entry i names the old index of the dimension that moves to place i. From [3/8, -1/4, -1/2, 5]
  // the order {2, 0, 3, 1} takes -1/2 first, then 3/8, 5 and -1/4.
  s.reorderDims({2, 0, 3, 1});
  EXPECT_EQ(s.toString(), "[-1/2, 3/8, 5, -1/4]");
  EXPECT_EQ(s.getSubShape(1, 3).toString(), "[3/8, 5]");
  // At least two dimensions must remain, so a shape of two refuses any removal. With three
  // dimensions the count is fine and the index 3 is what fails.
  EXPECT_EQ(errorOf<std::runtime_error>([] { TTShape({4, 2}).removeDim(0); }), "Number of dims is less than 3");
  EXPECT_EQ(errorOf<std::runtime_error>([] { TTShape({4, 2, 1}).removeDim(3); }), "Given dim doesn't exists");
  EXPECT_EQ(shapeErrorOf([] { TTShape({4, 2}).getSubShape(1, 1); }).message, "Can't return an empty sub shape");

  // Dimensions 0 and 1 of a diagonalized shape belong together: appending behind them works, while
  // inserting before them, removing one of them or reordering (even by the identity) is refused.
  TTShape d = diagonalShape();
  d.addDim(TTDim(3, 2));
  EXPECT_EQ(d.toString(), "[ (d)64/8, 16/8, 3/2]");
  EXPECT_EQ(shapeErrorOf([&] { d.addDim(TTDim(3, 2), 0); }).message,
            "Can't add dimensions in the first or second positions of a diagonalized shape.");
  EXPECT_EQ(shapeErrorOf([&] { TTShape({2}).addDim(d.getDim(0)); }).message,
            "Can't add a diagonalized dim. To specify diagonalization, first add ordinary dims, then use "
            "TTShape.set_diagonalized().");
  EXPECT_EQ(shapeErrorOf([&] { d.removeDim(1); }).message,
            "Cannot remove any of the first two dims of a diagonalized shape");
  EXPECT_EQ(shapeErrorOf([&] { d.reorderDims({0, 1, 2}); }).message, "Cannot reorder a diagonalized shape");
  // A sub shape range is half open, [first, last), and must take both diagonalized dimensions or
  // neither. [1, 3) and [0, 1) cut the pair apart; [0, 2) and [2, 3) do not.
  EXPECT_EQ(shapeErrorOf([&] { d.getSubShape(1, 3); }).message,
            "Cannot return a subshape of a diagonalized shape with just one of the two diagonalized dimensions. "
            "first=1 last=3");
  EXPECT_EQ(shapeErrorOf([&] { d.getSubShape(0, 1); }).message,
            "Cannot return a subshape of a diagonalized shape with just one of the two diagonalized dimensions. "
            "first=0 last=1");
  EXPECT_EQ(d.getSubShape(0, 2).toString(), "[ (d)64/8, 16/8]");
  EXPECT_EQ(d.getSubShape(2, 3).toString(), "[3/2]");
  EXPECT_EQ(d.toString(), "[ (d)64/8, 16/8, 3/2]");
}

// Positions and orders outside the shape are refused through the shape report.
TEST(TTShapeDims, OutOfRangePositionsAreRefused)
{
  const TTShape base = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  // run gets the shape by reference so that a partial change would be visible to the comparison
  // afterwards.
  struct Case
  {
    const char* name;
    std::function<void(TTShape&)> run;
    const char* message;
  };
  const Case cases[] = {
      {"insertDimAt(-1)", [](TTShape& s) { s.insertDimAt(TTDim(2, 2), -1); },
       "Cannot insert a dimension at position -1: positions run from 0 to 2"},
      {"insertDimAt(3)", [](TTShape& s) { s.insertDimAt(TTDim(2, 2), 3); },
       "Cannot insert a dimension at position 3: positions run from 0 to 2"},
      {"getSubShape(-1, 1)", [](TTShape& s) { s.getSubShape(-1, 1); },
       "Sub shape range [-1, 1) exceeds the dimensions [0, 2)"},
      {"getSubShape(0, 3)", [](TTShape& s) { s.getSubShape(0, 3); },
       "Sub shape range [0, 3) exceeds the dimensions [0, 2)"},
      {"reorderDims({0, 0})",
       [](TTShape& s) {
         s.reorderDims({0, 0});
       },
       "Cannot reorder dimensions by [0, 0]: it is not a permutation of the 2 dimensions"},
      {"reorderDims({1})", [](TTShape& s) { s.reorderDims({1}); },
       "Cannot reorder dimensions by [1]: it is not a permutation of the 2 dimensions"},
      {"reorderDims({0, 2})",
       [](TTShape& s) {
         s.reorderDims({0, 2});
       },
       "Cannot reorder dimensions by [0, 2]: it is not a permutation of the 2 dimensions"},
      {"getRotateOffsetOfDim(2)", [](TTShape& s) { s.getRotateOffsetOfDim(2); },
       "Dimension 2 does not exist for this shape"},
      {"getRotateOffsetOfDim(-1)", [](TTShape& s) { s.getRotateOffsetOfDim(-1); },
       "Dimension -1 does not exist for this shape"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case from spoiling the next and leaves base as the yardstick
    // for "nothing changed".
    TTShape s = base;
    const ShapeError e = shapeErrorOf([&] { c.run(s); });
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.stderrText, "") << c.name;
    EXPECT_TRUE(s == base) << c.name;
  }
  TTShape s = base;
  // Position 2 equals the number of dimensions and appends, the last position allowed. Unlike
  // addDim, insertDimAt gives no meaning to -1 or to positions past the end.
  s.insertDimAt(TTDim(2, 2), 2);
  s.insertDimAt(TTDim(7, 1), 0);
  EXPECT_EQ(s.toString(), "[7, 5/4, 3/2, 2/2]");
}

// ---- Whole-shape changes and derived shapes ----

TEST(TTShapeChanges, WholeShapeChanges)
{
  // The ? appears only where a tile has unused slots: 5/4 leaves three in its last tile and two
  // duplicates leave two of four, but 8/4 fills its tiles exactly.
  TTShape s = shapeOf({TTDim(5, 4), TTDim(8, 4), TTDim(1, 4, 2)});
  s.setAllUnusedSlotsUnknown();
  EXPECT_EQ(s.toString(), "[5?/4, 8/4, *2?/4]");
  s.clearUnknowns();
  EXPECT_EQ(s.toString(), "[5/4, 8/4, *2/4]");
  s.removeDuplications();
  EXPECT_EQ(s.toString(), "[5/4, 8/4, 1/4]");
  s.setAllInterleaved();
  EXPECT_EQ(s.toString(), "[5~/4, 8~/4, 1~/4]");

  // Ten values in tiles of 4 need 3 tiles, the same as the external size set here, so the text
  // shows no count after ~. With or without the second argument the external size stays 3.
  TTShape inter = shapeOf({TTDim(-1, 4, 1, false, true)});
  inter.getDim(0).setInterleavedExternalSize(3);
  TTShape kept = inter;
  kept.setOriginalSizes({10}, true);
  EXPECT_EQ(kept.toString(), "[10~/4]");
  EXPECT_EQ(kept.getExternalSizes(), (std::vector<int>{3}));
  inter.setOriginalSizes({10});
  EXPECT_EQ(inter.getExternalSizes(), (std::vector<int>{3}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              inter.setOriginalSizes({1, 2});
            }),
            "orgSizes.size() == dims.size(): orgSizes holds 2 sizes, the shape has 1 dims");
  EXPECT_EQ(inter.toString(), "[10~/4]");

  const TTShape src = shapeOf({TTDim(5, 4), TTDim(1, 8), TTDim(3, 2, 1, false, true)});
  EXPECT_EQ(src.getWithDuplicatedDim(1).toString(), "[5/4, */8, 3~/2]");
  EXPECT_EQ(src.toString(), "[5/4, 1/8, 3~/2]");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { src.getWithDuplicatedDim(0); }),
            "Dimension has size larger than 1 and cannot be duplicated");
  EXPECT_THROW(src.getWithDuplicatedDims({1, 5}), std::out_of_range);
  // Keeps tile sizes and interleaving and drops the original sizes, so shapes that differ only in
  // the latter become equal. The diagonalization is dropped too.
  EXPECT_EQ(src.getIncompleteTileSizesAndInterleaved().toString(), "[-1/4, -1/8, -1~/2]");
  EXPECT_TRUE(src.getIncompleteTileSizesAndInterleaved() ==
              shapeOf({TTDim(7, 4), TTDim(2, 8), TTDim(9, 2, 1, false, true)}).getIncompleteTileSizesAndInterleaved());
  EXPECT_FALSE(diagonalShape().getIncompleteTileSizesAndInterleaved().isDiagonalized());
}

// A refused whole-shape change leaves every dimension as it was.
TEST(TTShapeChanges, RefusedSetOriginalSizesChangesNothing)
{
  // 20 is valid for dimension 0 and only the 0 for dimension 1 is refused; the 20 must not have
  // been stored either.
  TTShape s({16, 8});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              s.setOriginalSizes({20, 0});
            }),
            "Original size must be a positive number (or -1 to mark an incomplete dimension)");
  EXPECT_EQ(s.toString(), "[-1/16, -1/8]");
  // Dimension 0 would change, dimension 1 is refused (an odd complex-packed size).
  TTShape u = shapeOf({fullyDuplicated(4), TTDim(7, 4)});
  EXPECT_THROW(
      u.applyCompatibilityAdjustments(shapeOf({TTDim(3, 4), TTDim(6, 4, 1, false, false, true)}), ADDITIVE_ACTION_TYPE),
      assert_error);
  EXPECT_EQ(u.toString(), "[*/4, 7/4]");
}

// ---- Diagonalization ----

TEST(TTShapeDiagonal, SetAndClear)
{
  // The first external size is one block of 8 * 8 = 64 rows times 8 diagonals per block, which is
  // 8.
  TTShape s = diagonalShape();
  EXPECT_TRUE(s.isDiagonalized());
  EXPECT_EQ(s.getDim(0).getDiagonalizedBlockSize(), 64);
  EXPECT_EQ(s.getDim(1).getDiagonalizedDimIndex(), 1);
  EXPECT_EQ(s.getExternalSizes(), (std::vector<int>{8, 2}));
  EXPECT_NO_THROW(s.validate());
  s.setDiagonalized(false);
  EXPECT_EQ(s.toString(), "[64/8, 16/8]");
  EXPECT_FALSE(s.getDim(0).isDiagonalized());
  // Clearing must also reset the marks held by the dimensions. The external sizes come out the
  // same here only because 64 / 8 is 8 as well, so they alone would not show a leftover mark.
  EXPECT_EQ(s.getDim(0).getDiagonalizedBlockSize(), -1);
  EXPECT_EQ(s.getExternalSizes(), (std::vector<int>{8, 2}));
}

// A refused setDiagonalized(true) leaves the shape as it was, flag included.
TEST(TTShapeDiagonal, RefusedSetDiagonalizedChangesNothing)
{
  TTShape one({8});
  const ShapeError e = shapeErrorOf([&] { one.setDiagonalized(true); });
  EXPECT_EQ(e.message, "To turn on diagonlization at least two dimensions must be present");
  EXPECT_EQ(e.stderrText, "");
  EXPECT_FALSE(one.isDiagonalized());

  // Dimensions 0 and 1 are diagonalized before the shape is validated, so a bad one fails with
  // its own message.
  TTShape inter = shapeOf({TTDim(8, 4, 1, false, true), TTDim(4, 4)});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { inter.setDiagonalized(true); }),
            "Diagonalized dim can't be interleaved, complex packed, or duplicated");
  EXPECT_FALSE(inter.isDiagonalized());
  EXPECT_FALSE(inter.getDim(0).isDiagonalized());
  EXPECT_FALSE(inter.getDim(1).isDiagonalized());
  EXPECT_EQ(inter.toString(), "[8~/4, 4/4]");
  // Here dimension 0 is acceptable and dimension 1 is the bad one, so the mark already made on
  // dimension 0 has to be undone.
  TTShape dup = shapeOf({TTDim(8, 4), fullyDuplicated(4)});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { dup.setDiagonalized(true); }),
            "Diagonalized dim can't be interleaved, complex packed, or duplicated");
  EXPECT_FALSE(dup.getDim(0).isDiagonalized());
}

// ---- Binary form ----

TEST(TTShapeBinary, RoundTrips)
{
  TTShape d = diagonalShape();
  d.addDim(TTDim(3, 2, 1, true));
  TTShape inter = shapeOf({TTDim(9, 2, 1, false, true), fullyDuplicated(4), TTDim(6, 4, 1, false, false, true)});
  // Nine values in tiles of 2 need only 5 tiles, so the 6 cannot be recomputed from the other
  // sizes and has to be stored.
  inter.getDim(0).setInterleavedExternalSize(6);
  const TTShape shapes[] = {TTShape(), TTShape({16, 8}), d, inter};
  for (const TTShape& s : shapes) {
    std::stringstream buf;
    const std::streamoff written = s.save(buf);
    // The target starts as a different shape so that a field that load leaves out would break the
    // comparison. save and load must also report the same number of bytes.
    TTShape back({4});
    EXPECT_EQ(back.load(buf), written) << s.toString();
    EXPECT_TRUE(back == s) << s.toString();
    EXPECT_EQ(back.toString(), s.toString());
  }
  std::stringstream buf;
  // The header takes 5 bytes, a four-byte dimension count and the diagonalization flag, and a
  // dimension takes 16.
  EXPECT_EQ(TTShape({16, 8}).save(buf), 5 + 2 * 16);
  EXPECT_FALSE(TTShape({8}) == TTShape({8, 1}));
}

// load bounds the count, detects a short stream, validates, and only then takes the new shape.
TEST(TTShapeBinary, LoadRefusesBadBytesAndChangesNothing)
{
  std::stringstream buf;
  diagonalShape().save(buf);
  const std::string bytes = buf.str();
  const TTShape before = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  TTShape s = before;
  // Cuts the stream after each possible number of bytes short of the whole, from 0 up to one less
  // than the full length. No cut may be accepted or leave a partly loaded shape.
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    std::istringstream in(bytes.substr(0, len));
    EXPECT_ANY_THROW(s.load(in)) << len;
    EXPECT_TRUE(s == before) << len;
  }
  // The count is stored with its low byte first, so byte 3 holds the sign.
  std::string negative = bytes;
  negative[3] = '\xff'; // count below zero
  std::istringstream inNeg(negative);
  EXPECT_NE(errorOf<std::runtime_error>([&] { s.load(inNeg); }).find("The loaded value ("), std::string::npos);
  std::string huge = bytes;
  huge[0] = '\xff';
  huge[1] = '\xff';
  huge[2] = '\x01'; // 131071 dims
  std::istringstream inHuge(huge);
  EXPECT_NE(errorOf<std::runtime_error>([&] { s.load(inHuge); }).find("The loaded value ("), std::string::npos);
  // A count of 100 is within bounds, but the stream holds only the two dimensions, so it ends
  // while the third is read.
  std::string manyButShort = bytes;
  manyButShort[0] = 100;
  std::istringstream inShort(manyButShort);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.load(inShort); }),
            "Input stream is corrupt. Unexpected end of stream: the saved data is truncated or damaged; give an "
            "undamaged copy.");

  std::stringstream plainBuf;
  shapeOf({TTDim(64, 8), TTDim(16, 8)}).save(plainBuf);
  std::string marked = plainBuf.str();
  marked[4] = 1; // the shape says diagonalized, its dimensions do not
  std::istringstream inMarked(marked);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.load(inMarked); }),
            "TTShape.load: the diagonalization marks of the shape and its dimensions disagree");
  // One shape object has gone through all the refused loads above and must still equal its first
  // value.
  EXPECT_TRUE(s == before);
}

// ---- Shared dimension handles ----

TEST(TTShapeSharedDims, HandleFollowsItsDimension)
{
  // shareDim hands out the object the shape itself uses, not a copy, so a change through either
  // side is seen by the other.
  auto shape = std::make_unique<TTShape>(shapeOf({TTDim(5, 4), TTDim(3, 2)}));
  std::shared_ptr<TTDim> first = shape->shareDim(0);
  std::shared_ptr<TTDim> second = shape->shareDim(1);
  EXPECT_EQ(first.get(), &shape->getDim(0));
  for (int i = 0; i < 20; ++i)
    shape->addDim(TTDim(2, 2)); // the dims vector grows and moves
  // Moves the two shared dimensions from places 0 and 1 to 1 and 2. The handles follow their
  // dimension and not its index, which is why the new tile size shows up at index 1.
  shape->insertDimAt(TTDim(7, 1), 0);
  first->setTileSize(8);
  EXPECT_EQ(shape->getDim(1).toString(), "5/8");
  EXPECT_EQ(&shape->getDim(1), first.get());

  // load refreshes dimension i in place; the dimensions beyond the new count are dropped.
  std::stringstream buf;
  shapeOf({TTDim(9, 16), TTDim(4, 4)}).save(buf);
  shape->load(buf);
  // first was at index 1 and so received the second loaded dimension. second was at index 2,
  // beyond the two loaded ones; it keeps 3/2, and setting its original size no longer reaches the
  // shape.
  EXPECT_EQ(first->toString(), "4/4");
  EXPECT_EQ(second->toString(), "3/2");
  second->setOriginalSize(1);
  first->setOriginalSize(3);
  EXPECT_EQ(shape->toString(), "[9/16, 3/4]");

  // A dimension the shape no longer holds is a detached copy.
  shape->addDim(TTDim(6, 2));
  std::shared_ptr<TTDim> third = shape->shareDim(2);
  shape->removeDim(2);
  third->setOriginalSize(5);
  EXPECT_EQ(shape->toString(), "[9/16, 3/4]");
  EXPECT_EQ(third->toString(), "5/2");
  // The handle keeps its dimension alive after the shape is gone, with the last value it had.
  shape.reset();
  EXPECT_EQ(first->toString(), "3/4");

  // Copies share nothing.
  TTShape a({4, 2});
  // Copying makes new dimension objects; a handle or reference into one shape never reaches the
  // other, in either direction.
  TTShape b = a;
  b.getDim(0).setOriginalSize(3);
  EXPECT_EQ(a.toString(), "[-1/4, -1/2]");
  a = b;
  b.getDim(0).setOriginalSize(2);
  EXPECT_EQ(a.toString(), "[3/4, -1/2]");
  EXPECT_EQ(shapeErrorOf([&] { a.shareDim(2); }).message, "Dimension 2 does not exist for this shape");

  // Assignment, from a copy or a temporary, takes the values in place too.
  std::shared_ptr<TTDim> kept = a.shareDim(0);
  // The handle to dimension 0 must show the new values, as it does after load. This covers growing
  // from two to three dimensions here and shrinking to the two diagonalized ones below.
  a = shapeOf({TTDim(6, 4), TTDim(5, 2), TTDim(2, 1)});
  EXPECT_EQ(kept->toString(), "6/4");
  EXPECT_EQ(a.toString(), "[6/4, 5/2, 2]");
  const TTShape diag = diagonalShape();
  a = diag;
  EXPECT_EQ(kept->toString(), "64/8");
  EXPECT_TRUE(a == diag);
}

} // namespace
