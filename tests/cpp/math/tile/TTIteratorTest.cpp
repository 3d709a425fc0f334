/*
 * Checks the tile tensor iterator against a reference walk and against layouts worked out by hand.
 * walkAll drives an iterator through slots and tiles and records a SlotRef per step;
 * expectSameWalk then compares that list with the one referenceWalk gives for the same shape. The
 * parameterized suite does this for a range of shapes, while the example tests pin down single
 * positions, jumps, copies, error texts and the printed form. The diagonal tests recompute row and
 * column from the tile and slot numbers. Tiles are numbered with the first dimension fastest,
 * slots inside a tile with the last dimension fastest.
 */
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/TTDiagUtils.h"
#include "math/tile/TTIterator.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTestUtils.h"
#include "math/tile/TileWalkReference.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using orvane::test::errorOf;
using orvane::test::fullyDuplicated;
using orvane::test::interleavedDim;
using orvane::test::referenceWalk;
using orvane::test::shapeOf;
using orvane::test::SlotRef;

namespace {

// walkAll visits every slot of every tile with nextInTile/nextTile, reading the logical
// position at every logicalEvery-th slot (so that steps are also taken in runs without reads).
std::vector<SlotRef> walkAll(TTIterator& it, int logicalEvery = 3)
{
  std::vector<SlotRef> res;
  int step = 0;
  // Both loops step after recording, so the slot the iterator stands on comes first and a walk may
  // start in the middle of a tile. It then covers the rest of that tile and the later tiles from
  // slot 0, because nextInTile wraps to slot 0 when it returns false.
  do {
    do {
      res.push_back({it.getExternalPos(),
                     it.getInternalPos(),
                     it.isUsed(),
                     it.isUnknown(),
                     it.isUsed() ? it.getOriginalPos() : -1,
                     it.isUsed() ? it.getOriginalComplexPackedImaginaryPos() : -1,
                     {}});
      // step runs on across tiles. With logicalEvery = 3 the position is read at steps 0, 3, 6 and
      // so on; elsewhere logical stays empty, which expectSameWalk takes as "not read".
      if (step++ % logicalEvery == 0)
        res.back().logical = it.getLogicalPos();
    } while (it.nextInTile());
  } while (it.nextTile());
  return res;
}

// The sizes are checked first because the loop indexes want by the positions of got. A failing
// ASSERT leaves only this function, so the caller carries on. Original positions are compared for
// unused slots too, where walkAll records -1.
void expectSameWalk(const std::vector<SlotRef>& got, const std::vector<SlotRef>& want, bool complexPacked)
{
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(got[i].tile, want[i].tile);
    EXPECT_EQ(got[i].slot, want[i].slot);
    EXPECT_EQ(got[i].used, want[i].used);
    EXPECT_EQ(got[i].unknown, want[i].unknown);
    EXPECT_EQ(got[i].original, want[i].original);
    if (complexPacked) {
      EXPECT_EQ(got[i].imaginary, want[i].imaginary);
    }
    if (!got[i].logical.empty()) {
      EXPECT_EQ(got[i].logical, want[i].logical);
    }
  }
}

// name is also the text that toString must give, so a wrongly built shape stops the test before
// any walk. make builds the shape when the test runs, not when the parameters are registered.
struct WalkCase
{
  const char* name;
  std::function<TTShape()> make;
};

class TTIteratorWalkTest : public ::testing::TestWithParam<WalkCase>
{};

// The walk equals the layout rules slot for slot, and nextUsedInTile visits exactly the used
// slots of each tile, in order.
TEST_P(TTIteratorWalkTest, MatchesTheLayoutRules)
{
  const TTShape shape = GetParam().make();
  ASSERT_EQ(shape.toString(), GetParam().name);
  const std::vector<SlotRef> want = referenceWalk(shape);
  // Reading the logical position must not influence the walk: it is read at every slot, at every
  // third, and (for shapes this small) at the first slot alone. After a full walk the iterator has
  // to be back at tile 0, slot 0.
  for (int every : {1, 3, 1000000}) {
    TTIterator it(shape);
    expectSameWalk(walkAll(it, every), want, shape.getComplexPackedDim() >= 0);
    EXPECT_EQ(it.getExternalPos(), 0);
    EXPECT_EQ(it.getInternalPos(), 0);
  }

  for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
    std::vector<SlotRef> wantUsed;
    for (const SlotRef& r : want)
      if (r.tile == t && r.used)
        wantUsed.push_back(r);
    TTIterator used(shape);
    used.setTile(t);
    std::vector<SlotRef> got;
    // nextUsedInTile must not be started from an unused first slot of a plain shape, so such a
    // tile is not walked. got then stays empty, and the size check below demands that the
    // reference finds no used slot in that tile either.
    if (used.isUsed() || shape.getNumSlotsInTile() == 1) {
      do
        if (used.isUsed())
          got.push_back({used.getExternalPos(), used.getInternalPos(), true, false, used.getOriginalPos(), 0, {}});
      while (used.nextUsedInTile());
    }
    ASSERT_EQ(got.size(), wantUsed.size()) << "tile " << t;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slot, wantUsed[i].slot) << "tile " << t;
      EXPECT_EQ(got[i].original, wantUsed[i].original) << "tile " << t;
    }
  }
}

// In the shape text 5/4 is original size 5 in tiles of 4, ? marks unknown unused slots, ~
// interleaving, * duplication and (c) complex packing; a tile size of 1 is left out. These
// characters are not allowed in GoogleTest names, so the tests are named by index.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TTIteratorWalkTest,
    ::testing::Values(
        WalkCase{"[5/4]", [] { return shapeOf({TTDim(5, 4)}); }},
        WalkCase{"[5?/4]", [] { return shapeOf({TTDim(5, 4, 1, true)}); }},
        WalkCase{"[3/4, 2/2]",
                 [] {
                   return shapeOf({TTDim(3, 4), TTDim(2, 2)});
                 }},
        WalkCase{"[5~/2]", [] { return shapeOf({TTDim(5, 2, 1, false, true)}); }},
        WalkCase{"[2, 3~4]",
                 [] {
                   // Three values with tile size 1 need 3 tiles, but 4 are asked for; the text
                   // shows the count after ~ because it differs from the needed one.
                   return shapeOf({TTDim(2, 1), interleavedDim(3, 1, 4)});
                 }},
        WalkCase{"[*/4]", [] { return shapeOf({fullyDuplicated(4)}); }},
        WalkCase{"[6(c)/4]", [] { return shapeOf({TTDim(6, 4, 1, false, false, true)}); }},
        WalkCase{"[5/4, 3/4]",
                 [] {
                   return shapeOf({TTDim(5, 4), TTDim(3, 4)});
                 }},
        WalkCase{"[3, 10(c)/4, 5?/2]",
                 [] {
                   return shapeOf({TTDim(3, 1), TTDim(10, 4, 1, false, false, true), TTDim(5, 2, 1, true)});
                 }},
        WalkCase{"[*2/4, 7?~5/2, 3/4]",
                 [] {
                   return shapeOf({TTDim(1, 4, 2), interleavedDim(7, 2, 5, true), TTDim(3, 4)});
                 }},
        WalkCase{"[5?/4, */2, 6~/4]",
                 [] {
                   return shapeOf({TTDim(5, 4, 1, true), fullyDuplicated(2), TTDim(6, 4, 1, false, true)});
                 }},
        WalkCase{"[1/4, 9/8, 2]",
                 [] {
                   return shapeOf({TTDim(1, 4), TTDim(9, 8), TTDim(2, 1)});
                 }},
        WalkCase{"[]", [] { return TTShape(); }}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return "case" + std::to_string(info.index); });

// ---- The layout examples, slot by slot ----

TEST(TTIteratorExamples, PartlyUsedLastTile)
{
  // Five values in tiles of 4 fill tile 0 and leave one value in tile 1. The unknown flag may
  // change only what the three unused slots of tile 1 report; used slots report false in both
  // rounds.
  for (bool unknown : {false, true}) {
    const TTShape s = shapeOf({TTDim(5, 4, 1, unknown)});
    TTIterator it(s);
    for (int slot = 0; slot < 4; ++slot) {
      it.assertEquals(slot, 0, slot, true, false);
      EXPECT_EQ(it.nextInTile(), slot < 3);
    }
    ASSERT_TRUE(it.nextTile());
    it.assertEquals(0, 1, 4, true, false);
    for (int slot = 1; slot < 4; ++slot) {
      ASSERT_TRUE(it.nextInTile());
      it.assertEquals(slot, 1, 0, false, unknown);
    }
    EXPECT_FALSE(it.nextInTile());
    EXPECT_FALSE(it.nextTile());
    it.assertEquals(0, 0, 0, true, false);
  }
}

TEST(TTIteratorExamples, SlotOrderIsLastDimensionFastest)
{
  const TTShape s = shapeOf({TTDim(3, 4), TTDim(2, 2)});
  TTIterator it(s);
  const std::vector<std::vector<int>> logical = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  // The fourth nextInTile wraps to slot 0. The second pass below makes the same steps without
  // reading positions in between and must still land on (1, 1).
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(it.getLogicalPos(), logical[k]);
    EXPECT_EQ(it.getInternalPos(), k);
    it.nextInTile();
  }
  it.setTile(0);
  for (int k = 0; k < 3; ++k)
    it.nextInTile();
  it.assertEquals(3, 0, 1 + 1 * 3, true, false); // slot (1,1)
}

TEST(TTIteratorExamples, InterleavedTiles)
{
  const TTShape s = shapeOf({TTDim(5, 2, 1, false, true)});
  ASSERT_EQ(s.getExternalSizes(), (std::vector<int>{3}));
  TTIterator it(s);
  // Interleaving deals the values out in turn: value i goes to tile i % 3, slot i / 3. Value 4 is
  // therefore in tile 1, slot 1. Tile 2, slot 1 would hold value 5, which does not exist, hence
  // the -1.
  const int held[3][2] = {{0, 3}, {1, 4}, {2, -1}};
  for (int t = 0; t < 3; ++t) {
    it.setTile(t);
    for (int k = 0; k < 2; ++k) {
      if (held[t][k] >= 0) {
        it.assertEquals(k, t, held[t][k], true, false);
      } else {
        EXPECT_FALSE(it.isUsed());
      }
      it.nextInTile();
    }
  }

  // [2, 3~4]: the two tiles with external index 3 along dimension 1 are unused, the second
  // although its tile start along that dimension did not change.
  const TTShape wide = shapeOf({TTDim(2, 1), interleavedDim(3, 1, 4)});
  // There are 2 * 4 = 8 tiles and the index along dimension 1 is tile / 2, so tiles 6 and 7 are
  // the ones with index 3.
  TTIterator w(wide);
  std::vector<bool> used;
  do
    used.push_back(w.isUsed());
  while (w.nextTile());
  EXPECT_EQ(used, (std::vector<bool>{true, true, true, true, true, true, false, false}));
}

TEST(TTIteratorExamples, DuplicatedAndComplexPacked)
{
  const TTShape dup = shapeOf({fullyDuplicated(4)});
  TTIterator d(dup);
  for (int k = 0; k < 4; ++k) {
    d.assertEquals(k, 0, 0, true, false);
    d.nextInTile();
  }
  const TTShape cx = shapeOf({TTDim(6, 4, 1, false, false, true)});
  TTIterator c(cx);
  // Six values are packed as three pairs: slot k holds value 2k as its real part and 2k + 1 as its
  // imaginary part, so slot 2 holds 4 and 5. Slot 3 has no pair left and is unused.
  for (int k = 0; k < 3; ++k) {
    c.assertEquals(k, 0, 2 * k, true, false);
    EXPECT_EQ(c.getOriginalComplexPackedImaginaryPos(), 2 * k + 1);
    c.nextInTile();
  }
  EXPECT_EQ(c.getInternalPos(), 3);
  EXPECT_FALSE(c.isUsed());
}

TEST(TTIteratorExamples, NextUsedInTileSkipsUnusedRuns)
{
  const TTShape s = shapeOf({TTDim(5, 4), TTDim(3, 4)});
  TTIterator it(s);
  // Starts at 1 because the first slot is used and no step reports it. Three of the four columns
  // are used in each of the 4 rows of tile 0, which gives 12; slots 3, 7, 11 and 15 are skipped.
  int visited = 1;
  std::vector<int> slots = {it.getInternalPos()};
  while (it.nextUsedInTile()) {
    ++visited;
    slots.push_back(it.getInternalPos());
    EXPECT_TRUE(it.isUsed());
  }
  EXPECT_EQ(visited, 12);
  EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14}));
  EXPECT_EQ(it.getInternalPos(), 0);

  // From an unused first slot (interleaved tile beyond the values) the reset is refused.
  const TTShape beyond = shapeOf({interleavedDim(3, 2, 4)});
  // Tile 3 would begin with value 3, but the values end at 2.
  TTIterator b(beyond);
  b.setTile(3);
  EXPECT_FALSE(b.isUsed());
  EXPECT_NE(errorOf<assert_error>([&] { b.nextUsedInTile(); }).find("Assertion failed: logicalValid[i]"),
            std::string::npos);
}

TEST(TTIteratorExamples, JumpsAndCopies)
{
  const TTShape s = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  TTIterator it(s);
  // Changes the index of one dimension and keeps the others. With 2 x 2 tiles, index (1, 0) is
  // tile 1 and (1, 1) is tile 1 + 1 * 2 = 3, whose first slot is logical (4, 2).
  it.setExternalIndex(0, 1);
  it.assertEquals(0, 1, 4, true, false);
  it.setExternalIndex(1, 1);
  it.assertEquals(0, 3, 4 + 2 * 5, true, false);
  EXPECT_THROW(it.setExternalIndex(1, 2), std::out_of_range);
  EXPECT_THROW(it.setExternalIndex(2, 0), std::out_of_range);
  EXPECT_THROW(it.setTile(4), std::out_of_range);

  // A copy made in the middle of a walk continues on its own.
  it.setTile(0);
  for (int k = 0; k < 3; ++k)
    it.nextInTile();
  TTIterator copy(it);
  // The original is walked to its end before the copy moves, so any shared position would show up
  // in copyRest.
  std::vector<SlotRef> rest = walkAll(it);
  std::vector<SlotRef> copyRest = walkAll(copy);
  ASSERT_EQ(rest.size(), copyRest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(rest[i].original, copyRest[i].original);
    EXPECT_EQ(rest[i].slot, copyRest[i].slot);
  }
  // The same in the middle of a run of the fastest dimension, for copies and assignment.
  const TTShape longRun = shapeOf({TTDim(5, 4), TTDim(7, 8)});
  // Three steps stop at slot 3, inside the run of 8 slots along dimension 1. The remaining walk
  // must equal the reference without its first three entries, whatever the rhythm of the position
  // reads.
  TTIterator src(longRun);
  for (int k = 0; k < 3; ++k)
    src.nextInTile();
  TTIterator copied(src);
  TTIterator assigned(longRun);
  assigned = src;
  const std::vector<SlotRef> want = referenceWalk(longRun);
  const std::vector<SlotRef> wantRest(want.begin() + 3, want.end());
  expectSameWalk(walkAll(copied, 2), wantRest, false);
  expectSameWalk(walkAll(assigned, 5), wantRest, false);
  expectSameWalk(walkAll(src, 1000000), wantRest, false);

  // Tile 2 has index (0, 1) and so starts at column 2, original position 2 * 5. Two steps take b
  // to slot (1, 0), which is logical (1, 2) and original 1 + 2 * 5 = 11.
  TTIterator a(s);
  a.setTile(2);
  TTIterator b(s);
  b = a;
  a.nextInTile(); // moving the source does not move the assigned copy
  b.assertEquals(0, 2, 2 * 5, true, false);
  b.nextInTile();
  b.nextInTile();
  b.assertEquals(2, 2, 1 + 2 * 5, true, false);
  a.assertEquals(1, 2, 0, false, false); // logical (0, 3) lies beyond the 3 columns
}

TEST(TTIteratorExamples, AssertEqualsAndPrint)
{
  const TTShape s = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  TTIterator it(s);
  it.nextInTile();
  EXPECT_NO_THROW(it.assertEquals(1, 0, 5, true, false));
  // assertEquals prints its findings to stdout as well as throwing them, so the output is captured
  // to be checked and kept out of the test log.
  testing::internal::CaptureStdout();
  const std::string msg = errorOf<std::runtime_error>([&] { it.assertEquals(7, 0, 5, true, false); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(msg, "TTIterator assertion failed: Expecting internal pos=7\n");
  EXPECT_NE(out.find("ERROR: Expecting internal pos=7\n"), std::string::npos);
  testing::internal::CaptureStdout();
  // Several mismatches are gathered into one message. The wrong original position 9 is not
  // reported, since the expectation says that the slot is unused.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { it.assertEquals(1, 1, 9, false, true); }),
            "TTIterator assertion failed: Expecting external pos=1\nExpecting used=0\nExpecting unknown=1\n");
  testing::internal::GetCapturedStdout();

  std::ostringstream text;
  text << it;
  const std::string printed = text.str();
  EXPECT_EQ(printed.substr(0, printed.find('\n')), "Tile tensor iterator: Shape=[5/4, 3/2]");
  EXPECT_NE(printed.find("\n    Internal: TensorIterator for [4, 2]"), std::string::npos);
  EXPECT_NE(printed.find("\n    logical at tile start:[0, 0]\n"), std::string::npos);
  EXPECT_NE(printed.find("\n    logical current: [0, 1]\n"), std::string::npos);
  EXPECT_NE(printed.find("\n    logical valid: T T\n"), std::string::npos);
  EXPECT_NE(printed.find("\n    invalid/unknowns: 0 / 0\n"), std::string::npos);

  // A shape given by tile sizes alone has no original sizes yet, and the constructor refuses it.
  EXPECT_NE(errorOf<assert_error>([] { TTIterator x(TTShape({4})); }).find("!shape.isIncomplete()"), std::string::npos);
}

// ---- Diagonalized shapes ----

TEST(TTIteratorDiagonal, FollowsTheDiagonalLayout)
{
  TTShape s({2, 4});
  s.setOriginalSizes({12, 6});
  s.setDiagonalized(true);
  // t0 = 2, t1 = 4: blocks of S = 8 rows, 4 diagonals per block, G = 2 baby steps.
  ASSERT_EQ(s.getExternalSizes(), (std::vector<int>{8, 2}));
  const int t0 = 2, t1 = 4, S = 8, G = 2;
  TTIterator it(s);
  int tiles = 0;
  do {
    ++tiles;
    const int a = it.getExternalPos() % 8;
    const int b = it.getExternalPos() / 8;
    // The first tile index splits into block q and diagonal r, and r into baby step j and giant
    // step g. Tile 3 has q = 0, r = 3, j = 1, g = 1, so its slot 0 holds row 1, column 2.
    const int q = a / t1, r = a % t1, j = r % G, g = r / G;
    int slot = 0;
    do {
      const int c = slot / t1, d = slot % t1;
      const int row = q * S + (c * t1 + d + j) % S;
      // The % of a negative number is negative or zero in C++, so t1 is added before the second %.
      // With d = 0, g = 1 this gives (-2 + 4) % 4 = 2.
      const int col = b * t1 + ((d - g * G) % t1 + t1) % t1;
      EXPECT_EQ(it.getInternalPos(), slot);
      EXPECT_EQ(it.getLogicalPos(), (std::vector<int>{row, col}));
      EXPECT_EQ(it.isUsed(), row < 12 && col < 6);
      if (it.isUsed()) {
        EXPECT_EQ(it.getOriginalPos(), row + col * 12);
      }
      ++slot;
    } while (it.nextInTile());
    EXPECT_EQ(slot, t0 * t1);
  } while (it.nextTile());
  EXPECT_EQ(tiles, 16);

  // nextUsedInTile steps slot by slot on a diagonalized shape.
  it.setTile(15); // rows 8.. of block 1, columns 4..7
  // Slot 0 of this tile is row 9, column 6 and unused, so the count starts at 0 and, unlike on a
  // plain shape, walking on from there is accepted. Slots 2 (row 11, column 4) and 7 (row 8,
  // column 5) are the used ones.
  int used = it.isUsed() ? 1 : 0;
  while (it.nextUsedInTile()) {
    EXPECT_TRUE(it.isUsed());
    ++used;
  }
  int want = 0;
  for (int slot = 0; slot < 8; ++slot) {
    const int row = 8 + (slot + 1) % 8;           // q = 1, r = 3, j = 1
    const int col = 4 + ((slot % 4 - 2) + 4) % 4; // g = 1
    want += row < 12 && col < 6;
  }
  EXPECT_EQ(used, want);
}

} // namespace

namespace {

// A batch dimension after the diagonal pair is walked like any other dimension.
TEST(TTIteratorDiagonal, WithABatchDimension)
{
  TTShape s({2, 4, 2});
  s.setOriginalSizes({12, 6, 3});
  s.setDiagonalized(true);
  ASSERT_EQ(s.getExternalSizes(), (std::vector<int>{8, 2, 2}));
  const int t1 = 4, S = 8, G = 2;
  TTIterator it(s);
  int slots = 0;
  do {
    const int a = it.getExternalPos() % 8;
    const int b = it.getExternalPos() / 8 % 2;
    // The batch index is the slowest tile index (8 * 2 = 16 tiles per step) but its slot s2 is the
    // fastest. Tile 19, slot 0 has row 1, column 2, l2 = 2, original position 1 + 2 * 12 + 2 * 72
    // = 169; in slot 1, l2 is 3 and the slot is unused.
    const int e2 = it.getExternalPos() / 16;
    const int q = a / t1, r = a % t1, j = r % G, g = r / G;
    int slot = 0;
    do {
      const int s2 = slot % 2, c = slot / 2 / t1, d = slot / 2 % t1;
      const int row = q * S + (c * t1 + d + j) % S;
      const int col = b * t1 + ((d - g * G) % t1 + t1) % t1;
      const int l2 = e2 * 2 + s2;
      const bool used = row < 12 && col < 6 && l2 < 3;
      EXPECT_EQ(it.getInternalPos(), slot);
      EXPECT_EQ(it.isUsed(), used);
      if (used) {
        EXPECT_EQ(it.getOriginalPos(), row + col * 12 + l2 * 72);
      }
      // Read at some slots only, so that steps without a read in between are covered as well.
      if (slot % 3 == 0) {
        EXPECT_EQ(it.getLogicalPos(), (std::vector<int>{row, col, l2}));
      }
      ++slot;
      ++slots;
    } while (it.nextInTile());
  } while (it.nextTile());
  EXPECT_EQ(slots, 32 * 16);
}

} // namespace
