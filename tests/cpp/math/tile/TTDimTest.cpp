/*
 * Exercises TTDim, the description of how one tensor dimension is laid out in tiles: its text
 * form, derived sizes, refusals, setters, compatibility between two dimensions, packing checks and
 * binary form. Most tests walk a table whose rows hold lambdas, so a dimension is built, or a
 * refusal provoked, only when the loop reaches its row. The text form is the common yardstick:
 * later tests compare toString() to see what a setter, a result rule or a refused load left
 * behind, so a change in notation shows up far beyond the first test. Refusals are matched on
 * exception type and, for the most part, on the exact message.
 */
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/TTComplexPackUtils.h"
#include "math/tile/TTDim.h"
#include "math/tile/TTShape.h"
#include "math/tile/TileTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using orvane::test::errorOf;
using orvane::test::fullyDuplicated;
using orvane::test::interleavedDim;

namespace {

// ---- Text form ----

struct DimTextCase
{
  const char* text;
  std::function<TTDim()> make;
};

// The number after the slash is the tile size, left out when it is 1. A star stands for a single
// value repeated: alone when the copies fill the tile, with a count otherwise. A tilde marks
// interleaving, a question mark unknown unused slots, (c) complex packing and -1 an incomplete
// size.
TEST(TTDimText, PrintsTheLayoutNotation)
{
  // The number after a tilde is the external size, printed when it differs from the minimum: 9
  // values in tiles of 2 need 5 tiles, so 6 is shown and 5 is not. With complex packing a slot
  // holds two values, so filling a tile of 4 takes 8 copies: 8 copies print as "*(c)/4", while 4
  // copies print as "*4(c)/4".
  const DimTextCase cases[] = {
      {"5/4", [] { return TTDim(5, 4); }},
      {"*/8", [] { return fullyDuplicated(8); }},
      {"*2/8", [] { return TTDim(1, 8, 2); }},
      {"3?/4", [] { return TTDim(3, 4, 1, true); }},
      {"9~6/2", [] { return interleavedDim(9, 2, 6); }},
      {"9~/2", [] { return TTDim(9, 2, 1, false, true); }},
      {"-1/16", [] { return TTDim(-1, 16); }},
      {"7", [] { return TTDim(7, 1); }},
      {"6(c)/4", [] { return TTDim(6, 4, 1, false, false, true); }},
      {"*(c)/4", [] { return TTDim(1, 4, 8, false, false, true); }},
      {"*4(c)/4", [] { return TTDim(1, 4, 4, false, false, true); }},
      {"-1~3/4", [] { return interleavedDim(-1, 4, 3); }},
  };
  for (const DimTextCase& c : cases)
    EXPECT_EQ(c.make().toString(), c.text);
}

// ---- Sizes ----

struct DimSizeCase
{
  const char* name;
  std::function<TTDim()> make;
  // Expected results in slots or tiles; -1 is expected where an incomplete dimension has no answer
  // yet.
  int originalSlots, duplicatedSlots, external, minimalExternal, used, unused, maxUsedInTile;
};

TEST(TTDimSizes, ComputesSlotsAndTiles)
{
  // A complex-packed tile of 4 slots takes 8 values, the second four sharing slots with the first
  // four. So 10 values use 4 slots in the first tile and 2 in the second, 6 in all, and 6 values
  // already touch all 4 slots of their tile. In 5~4/4 the five values spread over 4 tiles, more
  // than the 2 needed: 16 - 5 = 11 slots are unused and no tile holds more than 2 values.
  const DimSizeCase cases[] = {
      {"5/4", [] { return TTDim(5, 4); }, 5, 1, 2, 2, 5, 3, 4},
      {"10(c)/4", [] { return TTDim(10, 4, 1, false, false, true); }, 6, 1, 2, 2, 6, 2, 4},
      {"6(c)/4", [] { return TTDim(6, 4, 1, false, false, true); }, 4, 1, 1, 1, 4, 0, 6},
      {"16(c)/4", [] { return TTDim(16, 4, 1, false, false, true); }, 8, 1, 2, 2, 8, 0, 4},
      {"*/8", [] { return fullyDuplicated(8); }, 1, 8, 1, 1, 8, 0, 8},
      {"*(c)/4", [] { return TTDim(1, 4, 8, false, false, true); }, 1, 4, 1, 1, 4, 0, 8},
      {"5~4/4", [] { return interleavedDim(5, 4, 4); }, 5, 1, 4, 2, 5, 11, 2},
      {"-1/16", [] { return TTDim(-1, 16); }, -1, 1, -1, -1, -1, -1, 16},
      {"7", [] { return TTDim(7, 1); }, 7, 1, 7, 7, 7, 0, 1},
  };
  for (const DimSizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TTDim d = c.make();
    // The row's name doubles as the expected text, which proves that the lambda built the
    // dimension the row claims to measure.
    EXPECT_EQ(d.toString(), c.name);
    EXPECT_EQ(d.getOriginalSizeSlots(), c.originalSlots);
    EXPECT_EQ(d.getNumDuplicatedSlots(), c.duplicatedSlots);
    EXPECT_EQ(d.getExternalSize(), c.external);
    EXPECT_EQ(d.getMinimalExternalSize(), c.minimalExternal);
    EXPECT_EQ(d.getNumUsedSlots(), c.used);
    EXPECT_EQ(d.getNumUnusedSlots(), c.unused);
    EXPECT_EQ(d.getMaxUsedSlotsInTile(), c.maxUsedInTile);
  }
}

TEST(TTDimSizes, ComplexPackedSizeRefusals)
{
  // Complex packing with a size of -1 can be constructed; it is the slot count that cannot be
  // answered, so the refusal comes from the getter.
  TTDim incomplete(-1, 4, 1, false, false, true);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { incomplete.getOriginalSizeSlots(); }),
            "Can't compute original size slots for incomplete dims");
  // The slot count is computed before validation.
  EXPECT_NE(errorOf<assert_error>([] { TTDim(5, 4, 1, false, false, true); }).find("originalSize % 2 == 0"),
            std::string::npos);
  // A single value with a single copy has nothing to fill the second half of its slot. It is
  // refused with a message of its own and a runtime_error, not with the parity assertion that
  // stops size 5.
  EXPECT_EQ(errorOf<std::runtime_error>([] { TTDim(1, 4, 1, false, false, true); }),
            "Dimension 1(c)/4 is complex packed with original size 1 and num duplications 1");
}

// ---- Validation ----

struct DimErrorCase
{
  const char* name;
  std::function<void()> run;
  const char* message;
};

// The exception must be std::invalid_argument and the whole message must match, so rewording a
// message or moving a check ahead of another can fail a row.
TEST(TTDimValidation, RefusesTheFirstViolatedInvariant)
{
  // The rows are chosen so that the wanted check is the one that answers. For example, the complex
  // interleaved row has an even size, which rules out the parity rule, and tile size 24 is given
  // with size -1 to show that incomplete dimensions have their tile size checked too. For
  // diagonalized dimensions, block size 8 is accepted with tile size 4, as the index row needs in
  // order to reach its own check, while 6 is refused.
  const DimErrorCase cases[] = {
      {"incomplete duplicated", [] { TTDim(-1, 8, 2); }, "Incomplete shape must not have duplicated or unknown values"},
      {"incomplete unknown", [] { TTDim(-1, 8, 1, true); },
       "Incomplete shape must not have duplicated or unknown values"},
      {"size 0", [] { TTDim(0, 4); },
       "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {"size -2", [] { TTDim(-2, 4); },
       "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {"tile 0", [] { TTDim(4, 0); },
       "Tile size must be a positive number: 0 given; give a power of 2 such as 1, 2 or 4"},
      {"tile -4", [] { TTDim(4, -4); },
       "Tile size must be a positive number: -4 given; give a power of 2 such as 1, 2 or 4"},
      // The size given and the powers of 2 on either side of it.
      {"tile 6", [] { TTDim(4, 6); }, "Tile size must be a power of 2: 6 given; give a power of 2 such as 4 or 8"},
      {"tile 24", [] { TTDim(-1, 24); },
       "Tile size must be a power of 2: 24 given; give a power of 2 such as 16 or 32"},
      {"tile 3", [] { TTDim(2, 3); }, "Tile size must be a power of 2: 3 given; give a power of 2 such as 2 or 4"},
      {"dup 0", [] { TTDim(1, 4, 0); }, "Number of duplicated values must be a positive number"},
      {"dup above tile", [] { TTDim(1, 4, 8); }, "Number of duplicated values must not exceed the size of the tile"},
      {"dup with size 3", [] { TTDim(3, 4, 2); }, "Cannot have duplicated values when original size is greater than 1"},
      {"unknown without unused", [] { TTDim(8, 4, 1, true); },
       "Cannot have unknown values: dimension sizes leave no unused slots"},
      {"unknown fully duplicated", [] { TTDim(1, 4, 4, true, true); },
       "Cannot have unknown values: dimension duplicated values leave no unused slots "},
      {"complex interleaved", [] { TTDim(4, 4, 1, false, true, true); },
       "complex-packing currently does not support the interleaved mode"},
      {"duplicate 0", [] { TTDim(1, 8).duplicate(0); }, "Illegaul value to duplicate: 0"},
      {"duplicate twice", [] { fullyDuplicated(8).duplicate(); }, "Dimension already duplicated"},
      {"duplicate size 3", [] { TTDim(3, 8).duplicate(); },
       "Dimension has size larger than 1 and cannot be duplicated"},
      {"external below minimum", [] { interleavedDim(5, 4, 1); },
       "Trying to set to dim [5~/4] an external size 1 smaller than the minimum 2"},
      {"reduce diagonalized",
       [] {
         // The dimension is first made validly diagonalized, with block size 4 over tile size 2.
         // Going from 8 to 4 is a real reduction, so the diagonalized state is what gets refused.
         TTDim d(8, 2);
         d.setDiagonalized(true, 4, 0);
         d.reduceOriginalSize(4, 0);
       },
       "Can't reduce original size on a diagonalized dim"},
      {"diag block size 0", [] { TTDim(8, 2).setDiagonalized(true, 0, 0); },
       "Diagonalized dim must have a positive diagonalized block size. Current block size=0"},
      {"diag block size 6", [] { TTDim(8, 4).setDiagonalized(true, 6, 1); },
       "Diagonalized block size must divide tile size. Current block size=6, tile size=4"},
      {"diag interleaved", [] { TTDim(8, 4, 1, false, true).setDiagonalized(true, 8, 1); },
       "Diagonalized dim can't be interleaved, complex packed, or duplicated"},
      {"diag index 2", [] { TTDim(8, 4).setDiagonalized(true, 8, 2); },
       "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=2"},
      {"unset block size", [] { TTDim(8, 4).setDiagonalized(false, 8, -1); },
       "A non-diagonalized dim must have an unset diagonalized block size. Current block size=8"},
      {"unset index", [] { TTDim(8, 4).setDiagonalized(false, -1, 0); },
       "A non-diagonalized dim must have an unset diagonalized dim index. Current diagonalized dim index=0"},
  };
  for (const DimErrorCase& c : cases)
    EXPECT_EQ(errorOf<std::invalid_argument>(c.run), c.message) << c.name;
  EXPECT_NO_THROW(TTDim(-1, 16));
  // With 5 values in two tiles of 4 there are 3 unused slots to mark. With 8 values there are
  // none, and the setter then leaves the flag off without throwing, unlike the constructor, which
  // refuses the same combination.
  EXPECT_TRUE(TTDim(5, 4).setUnusedSlotsUnknown().getAreUnusedSlotsUnknown());
  EXPECT_FALSE(TTDim(8, 4).setUnusedSlotsUnknown().getAreUnusedSlotsUnknown());
}

TEST(TTDimValidation, ComplexPackingRulesOnTheirOwn)
{
  // The dimension refuses these before the rules are reached, so the rules are checked on a
  // dimension changed by load's path: validateDimValues reads only the fields.
  TTDim interleaved(4, 4, 1, false, true);
  // Interleaving alone breaks no complex-packing rule; only the two together do.
  EXPECT_NO_THROW(TTComplexPackUtils::validateDimValues(interleaved));
  std::stringstream buf;
  // Once the flag is set, these bytes describe a dimension that is both interleaved and of odd
  // size. The interleaving message is expected, which pins the order of the two rules.
  TTDim(5, 4, 1, false, true).save(buf);
  std::string bytes = buf.str();
  bytes[13] = 1; // the complex-packed flag
  std::istringstream in(bytes);
  TTDim d(2, 2);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.load(in); }),
            "complex-packing currently does not support the interleaved mode");
  std::stringstream buf2;
  // Without interleaving, the odd size 5 is what remains to refuse. Through load it gives the
  // rule's own message, whereas the constructor stops earlier, at the assertion in the slot count.
  TTDim(5, 4).save(buf2);
  bytes = buf2.str();
  bytes[13] = 1;
  std::istringstream in2(bytes);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.load(in2); }),
            "complex-packing currently supports only even number of values");
  std::stringstream buf3;
  // Three copies are fine for a plain dimension, but complex packing puts two in a slot, so an odd
  // number of copies is refused even though the original size is 1.
  TTDim(1, 8, 3).save(buf3);
  bytes = buf3.str();
  bytes[13] = 1;
  std::istringstream in3(bytes);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.load(in3); }),
            "complex-packing currently supports only even number of duplicated values");
  // The same object went through three refused loads and must still be the dimension it was
  // constructed as.
  EXPECT_EQ(d.toString(), "2/2");
}

// A refused setter leaves the dimension as it was (the change is made on a copy).
TEST(TTDimValidation, RefusedSetterChangesNothing)
{
  // Every change is invalid for the starting dimension 5~3/4. Some arguments are bad in
  // themselves, such as tile size 6 or original size 0. Others clash with its state: 2 copies need
  // an original size of 1, complex packing excludes interleaving, and 20 values in tiles of 4 need
  // 5 tiles where only 3 are kept.
  const std::vector<std::pair<const char*, std::function<void(TTDim&)>>> setters = {
      {"setTileSize(6)", [](TTDim& d) { d.setTileSize(6); }},
      {"setNumDuplicated(2)", [](TTDim& d) { d.setNumDuplicated(2); }},
      {"setOriginalSize(0)", [](TTDim& d) { d.setOriginalSize(0); }},
      {"setOriginalSize(20, keep)", [](TTDim& d) { d.setOriginalSize(20, true); }},
      {"setNumDuplicated(0)", [](TTDim& d) { d.setNumDuplicated(0); }},
      {"setIsComplexPacked on interleaved", [](TTDim& d) { d.setIsComplexPacked(true); }},
      {"setDiagonalized(true, 3, 0)", [](TTDim& d) { d.setDiagonalized(true, 3, 0); }},
      {"reduceOriginalSize(0, 0)", [](TTDim& d) { d.reduceOriginalSize(0, 0); }},
  };
  for (const auto& [name, change] : setters) {
    // A new dimension for each setter, so that one setter which did leave a change behind could
    // not affect the rows after it.
    TTDim d = interleavedDim(5, 4, 3);
    const TTDim before = d;
    EXPECT_ANY_THROW(change(d)) << name;
    EXPECT_EQ(d.toString(), "5~3/4") << name;
    EXPECT_TRUE(d == before) << name;
    EXPECT_EQ(d.getExternalSize(), 3) << name;
  }
}

// An interleaved dimension never keeps fewer tiles than its values need (values would be lost).
TEST(TTDimValidation, KeptInterleavedExternalSizeMustHoldTheValues)
{
  // An incomplete interleaved dimension already remembers its external size, here 4, and passing
  // true to setOriginalSize keeps it once the size becomes known. 20 values need 5 tiles and are
  // refused; 12 need 3, so the 4 tiles stay.
  TTDim d = interleavedDim(-1, 4, 4);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.setOriginalSize(20, true); }),
            "Trying to set to dim [20~4/4] an external size 4 smaller than the minimum 5");
  EXPECT_EQ(d.toString(), "-1~4/4");
  EXPECT_EQ(d.setOriginalSize(12, true).toString(), "12~4/4");
  // With 3 values a fourth tile would hold nothing, so the kept external size drops from 4 to 3.
  EXPECT_EQ(d.setOriginalSize(3, true).toString(), "3~3/4"); // capped at the size
  EXPECT_EQ(d.getExternalSize(), 3);
  // Two tiles of 4 are just enough for 5 values, which is why the text shows no number after the
  // tilde. Tiles of 2 would need 3 of them, more than the external size 2 being kept, so the new
  // tile size is refused.
  TTDim e = interleavedDim(5, 4, 2);
  EXPECT_ANY_THROW(e.setTileSize(2));
  EXPECT_EQ(e.toString(), "5~/4");
}

// ---- Setters ----

TEST(TTDimSetters, InterleavingAndItsExternalSize)
{
  TTDim d(5, 4);
  EXPECT_EQ(d.setInterleaved(true, 4).toString(), "5~4/4");
  EXPECT_EQ(d.getExternalSize(), 4);
  // The refused value leaves 4 in place, and the next call starts from there. Any external size
  // from the minimum upward that the values can fill is open to the setter, so 3 is accepted.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.setInterleavedExternalSize(1); }),
            "Trying to set to dim [5~4/4] an external size 1 smaller than the minimum 2");
  EXPECT_EQ(d.setInterleavedExternalSize(3).toString(), "5~3/4");
  // Turning interleaving off drops the chosen external size; the count is again the 2 tiles that 5
  // values need. Setting an external size from here on fails an assertion, since it has a meaning
  // only for an interleaved dimension.
  EXPECT_EQ(d.setInterleaved(false).toString(), "5/4");
  EXPECT_EQ(d.getExternalSize(), 2);
  EXPECT_NE(errorOf<assert_error>([&] { d.setInterleavedExternalSize(3); }).find("Assertion failed: interleaved"),
            std::string::npos);
  EXPECT_EQ(TTDim(5, 4).setInterleaved(true, 3).getExternalSize(), 3);
  // The given external size is remembered but not reported while the original size is unknown: the
  // getter answers -1.
  EXPECT_EQ(TTDim(-1, 4).setInterleaved(true, 4).getExternalSize(), -1);
}

TEST(TTDimSetters, DuplicateReduceIncomplete)
{
  TTDim d(1, 8);
  // Without an argument, duplicate fills the whole tile, here with 8 copies.
  d.duplicate();
  EXPECT_EQ(d.getNumDuplicated(), 8);
  EXPECT_TRUE(d.isFullyDuplicated());
  // Duplicating an incomplete dimension also settles its original size to 1, so the external size
  // becomes known as 1. Interleaving is kept.
  TTDim fromIncomplete(-1, 4, 1, false, true);
  fromIncomplete.duplicate(2);
  EXPECT_EQ(fromIncomplete.toString(), "*2~/4");
  EXPECT_EQ(fromIncomplete.getExternalSize(), 1);
  // Two copies share one complex slot, so only one slot counts as duplicated.
  TTDim complexDup(1, 4, 2, false, false, true);
  EXPECT_EQ(complexDup.getNumDuplicatedSlots(), 1);

  // The second argument of reduceOriginalSize concerns the external size: with 0 it comes out at
  // the minimum, 1, and with 2 it becomes 2. Passing the current original size, 3, again is
  // allowed, so the call can change the external size alone; a larger size is refused with a
  // runtime_error.
  TTDim r(4, 8, 1, false, true);
  r.reduceOriginalSize(3, 0);
  EXPECT_EQ(r.getExternalSize(), 1);
  r.reduceOriginalSize(3, 2);
  EXPECT_EQ(r.getExternalSize(), 2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.reduceOriginalSize(5, 0); }),
            "TTDim.reduce_original_size: cannot increase original size. In dim 3~2/8, newOriginalSize=5");

  // Becoming incomplete forgets the 9 values but keeps the tile size, the interleaving and the
  // external size 6.
  TTDim inc = interleavedDim(9, 2, 6);
  inc.setIncomplete();
  EXPECT_EQ(inc.toString(), "-1~6/2");
  // The unknown mark has to go along with the size, because an incomplete dimension may not carry
  // it.
  EXPECT_EQ(TTDim(3, 4, 1, true).getAsIncompleteTileSizeAndInterleaved().toString(), "-1/4");
  EXPECT_EQ(interleavedDim(9, 2, 6).getAsIncompleteTileSizeAndInterleaved().toString(), "-1~6/2");
  EXPECT_EQ(TTDim(9, 2, 1, false, true).getAsIncompleteTileSizeAndInterleaved().toString(), "-1~/2");
}

TEST(TTDimSetters, ReinterpretOriginalSize)
{
  // Reinterpreting changes the declared size while the slots stay as they are. Going from 4 to 3
  // leaves a former value in the fourth slot, which is now unused, hence the question mark. Going
  // from 3 to 4 leaves no unused slot and so no mark.
  TTDim d(4, 4);
  d.reinterpretOriginalSize(3);
  EXPECT_EQ(d.toString(), "3?/4");
  TTDim same(4, 4);
  same.reinterpretOriginalSize(4);
  EXPECT_EQ(same.toString(), "4/4");
  TTDim grow(3, 4);
  grow.reinterpretOriginalSize(4);
  EXPECT_EQ(grow.toString(), "4/4");
  // The number of tiles must not change: 5 values take two tiles of 4 but 3 values take one. These
  // refusals are runtime_error, not the invalid_argument used by validation.
  const DimErrorCase cases[] = {
      {"different external", [] { TTDim(5, 4).reinterpretOriginalSize(3); },
       "Cannot reinterpret a dimension into a different external size"},
      {"incomplete", [] { TTDim(-1, 4).reinterpretOriginalSize(3); }, "Cannot reinterpret an incomplete dimension"},
      {"zero", [] { TTDim(4, 4).reinterpretOriginalSize(0); }, "New original size must be positive"},
      {"diagonalized",
       [] {
         // Going from 8 to 3 would also change the external size from 2 to 1, so this row shows
         // that the diagonalized check comes before the external-size check.
         TTDim x(8, 4);
         x.setDiagonalized(true, 8, 1);
         x.reinterpretOriginalSize(3);
       },
       "Cannot reinterpret a diagonalized dimension"},
  };
  for (const DimErrorCase& c : cases)
    EXPECT_EQ(errorOf<std::runtime_error>(c.run), c.message) << c.name;
}

// ---- Compatibility ----

struct CompatCase
{
  const char* name;
  std::function<TTDim()> a, b;
  ActionType action;
  bool compatible;
};

// Compatibility depends on the action as well as on the two layouts, so the same pair can be
// accepted for a product and refused for a sum.
TEST(TTDimCompatibility, DecidesPerActionType)
{
  auto c6 = [] { return TTDim(6, 4, 1, false, false, true); };
  auto full4 = [] { return fullyDuplicated(4); };
  // A fully duplicated dimension goes with a plain one of the same tile size, in either order; a
  // partial duplicate such as *2/4 does not, as its copies stop short of the third value. With
  // complex packing, a real factor scales both halves of a slot, so a product with a full
  // duplicate is accepted. A sum would reach only the real half, and the product of two packed
  // slots would mix their halves; both are refused. Two packed operands can be added.
  const CompatCase cases[] = {
      {"*/4 with 3/4", full4, [] { return TTDim(3, 4); }, OTHER_ACTION_TYPE, true},
      {"3/4 with */4", [] { return TTDim(3, 4); }, full4, MULTIPLICATIVE_ACTION_TYPE, true},
      {"5/4 with 6/4", [] { return TTDim(5, 4); }, [] { return TTDim(6, 4); }, ADDITIVE_ACTION_TYPE, false},
      {"5/4 with 5/8", [] { return TTDim(5, 4); }, [] { return TTDim(5, 8); }, ADDITIVE_ACTION_TYPE, false},
      {"5/4 with 5?/4", [] { return TTDim(5, 4); }, [] { return TTDim(5, 4, 1, true); }, ADDITIVE_ACTION_TYPE, true},
      {"*2/4 with 3/4", [] { return TTDim(1, 4, 2); }, [] { return TTDim(3, 4); }, ADDITIVE_ACTION_TYPE, false},
      {"5~/4 with 5/4", [] { return TTDim(5, 4, 1, false, true); }, [] { return TTDim(5, 4); }, ADDITIVE_ACTION_TYPE,
       false},
      {"5~3/4 with 5~/4", [] { return interleavedDim(5, 4, 3); }, [] { return TTDim(5, 4, 1, false, true); },
       ADDITIVE_ACTION_TYPE, false},
      {"incomplete", [] { return TTDim(-1, 4); }, [] { return TTDim(-1, 4); }, ADDITIVE_ACTION_TYPE, false},
      {"c with full, mult", c6, full4, MULTIPLICATIVE_ACTION_TYPE, true},
      {"full with c, mult", full4, c6, MULTIPLICATIVE_ACTION_TYPE, true},
      {"c with 6/4, mult", c6, [] { return TTDim(6, 4); }, MULTIPLICATIVE_ACTION_TYPE, false},
      {"c with c, mult", c6, c6, MULTIPLICATIVE_ACTION_TYPE, false},
      {"c with c, add", c6, c6, ADDITIVE_ACTION_TYPE, true},
      {"c with c, other", c6, c6, OTHER_ACTION_TYPE, false},
      {"c with full, add", c6, full4, ADDITIVE_ACTION_TYPE, false},
      {"c with full, other", c6, full4, OTHER_ACTION_TYPE, false},
      {"c dup with full, mult", [] { return TTDim(1, 4, 2, false, false, true); }, full4, MULTIPLICATIVE_ACTION_TYPE,
       false},
  };
  for (const CompatCase& c : cases) {
    EXPECT_EQ(c.a().isCompatible(c.b(), c.action), c.compatible) << c.name;
    // An implication, not an equality: whenever the dimensions are compatible the complex-packing
    // rule must agree, but it may accept a pair that is refused for another reason, such as a
    // different tile size.
    EXPECT_EQ(TTComplexPackUtils::isCompatible(c.a(), c.b(), c.action) || !c.compatible, true) << c.name;
  }
  TTDim diag(8, 4);
  diag.setDiagonalized(true, 8, 1);
  // A diagonalized dimension is refused even against itself.
  EXPECT_FALSE(diag.isCompatible(diag, ADDITIVE_ACTION_TYPE));
}

struct AdjustCase
{
  const char* name;
  std::function<TTDim()> a, b;
  ActionType action;
  const char* result;
};

TEST(TTDimCompatibility, ResultDimension)
{
  const AdjustCase cases[] = {
      {"*/4 x 3/4", [] { return fullyDuplicated(4); }, [] { return TTDim(3, 4); }, MULTIPLICATIVE_ACTION_TYPE, "3/4"},
      {"*/4 + 3/4", [] { return fullyDuplicated(4); }, [] { return TTDim(3, 4); }, ADDITIVE_ACTION_TYPE, "3?/4"},
      {"3/4 + */4", [] { return TTDim(3, 4); }, [] { return fullyDuplicated(4); }, ADDITIVE_ACTION_TYPE, "3?/4"},
      {"3?/4 x */4", [] { return TTDim(3, 4, 1, true); }, [] { return fullyDuplicated(4); }, MULTIPLICATIVE_ACTION_TYPE,
       "3?/4"},
      {"3?/4 x 3/4", [] { return TTDim(3, 4, 1, true); }, [] { return TTDim(3, 4); }, MULTIPLICATIVE_ACTION_TYPE,
       "3/4"},
      {"3?/4 + 3/4", [] { return TTDim(3, 4, 1, true); }, [] { return TTDim(3, 4); }, ADDITIVE_ACTION_TYPE, "3?/4"},
      {"*/4 x 5~3/4", [] { return fullyDuplicated(4); }, [] { return interleavedDim(5, 4, 3); },
       MULTIPLICATIVE_ACTION_TYPE, "5~3/4"},
      {"6(c)/4 x */4", [] { return TTDim(6, 4, 1, false, false, true); }, [] { return fullyDuplicated(4); },
       MULTIPLICATIVE_ACTION_TYPE, "6(c)/4"},
  };
  for (const AdjustCase& c : cases) {
    // The left operand is changed in place into the dimension of the result.
    TTDim d = c.a();
    d.applyCompatibilityAdjustments(c.b(), c.action);
    EXPECT_EQ(d.toString(), c.result) << c.name;
  }
  TTDim diag(8, 4);
  diag.setDiagonalized(true, 8, 1);
  // The left operand is an ordinary dimension here; a diagonalized right operand is enough for the
  // refusal.
  TTDim plain(8, 4);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { plain.applyCompatibilityAdjustments(diag, ADDITIVE_ACTION_TYPE); }),
            "Internal: can't apply compatibility adjustments on diagonalized dims");
}

TEST(TTDimCompatibility, EqualityAndPredicates)
{
  TTDim a(8, 4);
  a.setDiagonalized(true, 8, 1);
  TTDim b(8, 4);
  b.setDiagonalized(true, 16, 1);
  EXPECT_TRUE(a == b); // the block size is not compared
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(TTDim(5, 4) == TTDim(5, 4, 1, true));
  EXPECT_FALSE(interleavedDim(5, 4, 3) == TTDim(5, 4, 1, false, true));
  // The last argument decides whether the external size of interleaved dimensions counts: 3 tiles
  // against the minimum 2 are equal with false and different with true. The unknown mark is
  // ignored in this comparison although operator== looks at it, and incomplete dimensions do not
  // compare equal.
  EXPECT_TRUE(interleavedDim(5, 4, 3).isEqualOnOriginalSlots(TTDim(5, 4, 1, false, true), false));
  EXPECT_FALSE(interleavedDim(5, 4, 3).isEqualOnOriginalSlots(TTDim(5, 4, 1, false, true), true));
  EXPECT_TRUE(TTDim(5, 4).isEqualOnOriginalSlots(TTDim(5, 4, 1, true), true));
  EXPECT_FALSE(TTDim(-1, 4).isEqualOnOriginalSlots(TTDim(-1, 4), true));
  // Only an original size of 1 qualifies, with a single copy or already fully duplicated; a
  // partial duplicate does not. The argument says whether unknown unused slots are tolerated.
  EXPECT_TRUE(TTDim(1, 4).canBecomeFullyDuplicated(false));
  EXPECT_TRUE(fullyDuplicated(4).canBecomeFullyDuplicated(false));
  EXPECT_FALSE(TTDim(1, 4, 2).canBecomeFullyDuplicated(false));
  EXPECT_FALSE(TTDim(2, 4).canBecomeFullyDuplicated(true));
  EXPECT_FALSE(TTDim(1, 4, 1, true).canBecomeFullyDuplicated(false));
  EXPECT_TRUE(TTDim(1, 4, 1, true).canBecomeFullyDuplicated(true));
}

// ---- Packing applicability ----

TEST(TTDimPacking, RefusalsNameTheProperty)
{
  // Allowing both tiling methods takes tiling out of the question, so that the missing flag for a
  // special property is what triggers the refusal.
  const std::vector<TTDimTilingMethod> both = {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD};
  TTDim diag(8, 4);
  diag.setDiagonalized(true, 8, 1);
  const std::vector<std::pair<TTDim, const char*>> cases = {
      {TTDim(5, 4, 1, false, true), "interleaved tiling"},
      {TTDim(5, 4), "basic tiling"},
      {diag, "diagonalized dimension"},
      {fullyDuplicated(4), "fully duplicated dimension"},
      {TTDim(1, 4, 2), "custom duplicated dimension"},
      {TTDim(6, 4, 1, false, false, true), "complex packed dimension"},
      {TTDim(5, 4, 1, true),
       "a dimension with unknown values in unused slots: call clear_unknowns() on the tile tensor first "
       "(CTileTensor.clear_unknowns), which zeroes them at the cost of one level"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [dim, what] = cases[i];
    // The first two rows test the tiling method itself: each allows only the method its dimension
    // does not use. The rows after them allow both.
    const std::vector<TTDimTilingMethod> methods =
        i == 0 ? std::vector<TTDimTilingMethod>{BASIC_TILING_METHOD}
               : (i == 1 ? std::vector<TTDimTilingMethod>{INTERLEAVED_TILING_METHOD} : both);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { dim.allowPacking(methods, {}, "sumOverDim"); }),
              std::string("Operation sumOverDim is not applicable to ") + what);
  }
  // The matching flag lifts the refusal. Values outside the two enumerations are reported as
  // out_of_range, not as an inapplicable operation.
  EXPECT_NO_THROW(fullyDuplicated(4).allowPacking(both, {FULLY_DUPLICATED_DIM_FLAG}, "x"));
  EXPECT_NO_THROW(TTDim(5, 4, 1, true).allowPacking(both, {UNKNOWN_UNUSED_SLOTS_DIM_FLAG}, "x"));
  EXPECT_THROW(TTDim(5, 4).allowPacking({static_cast<TTDimTilingMethod>(2)}, {}, "x"), std::out_of_range);
  EXPECT_THROW(TTDim(5, 4).allowPacking(both, {static_cast<TTDimFlag>(5)}, "x"), std::out_of_range);
}

// ---- Binary form ----

TEST(TTDimBinary, SizesAndRoundTrips)
{
  std::stringstream plain;
  // save returns the number of bytes written. An interleaved dimension takes 4 bytes more, for its
  // external size.
  EXPECT_EQ(TTDim(5, 4).save(plain), 16);
  EXPECT_EQ(plain.str().size(), 16u);
  std::stringstream inter;
  EXPECT_EQ(interleavedDim(9, 2, 6).save(inter), 20);

  // The diagonalized dimensions are taken from a shape, which works out their block size from both
  // tile sizes: 8 * 4 = 32.
  TTShape diagShape({8, 4});
  diagShape.setOriginalSizes({64, 16});
  diagShape.setDiagonalized(true);
  const std::vector<TTDim> dims = {TTDim(5, 4),
                                   interleavedDim(9, 2, 6),
                                   fullyDuplicated(8),
                                   TTDim(3, 4, 1, true),
                                   TTDim(6, 4, 1, false, false, true),
                                   TTDim(-1, 16),
                                   interleavedDim(-1, 4, 3),
                                   diagShape.getDim(0),
                                   diagShape.getDim(1)};
  for (const TTDim& d : dims) {
    std::stringstream buf;
    const std::streamoff written = d.save(buf);
    TTDim back(1, 1);
    // load must consume exactly what save wrote, since dimensions are read one after another from
    // the same stream.
    EXPECT_EQ(back.load(buf), written) << d.toString();
    EXPECT_TRUE(back == d) << d.toString();
    EXPECT_EQ(back.getExternalSize(), d.getExternalSize()) << d.toString();
    // Compared separately because operator== ignores the block size, so a loss in the round trip
    // would otherwise go unnoticed.
    EXPECT_EQ(back.getDiagonalizedBlockSize(), d.getDiagonalizedBlockSize()) << d.toString();
    EXPECT_EQ(back.toString(), d.toString());
  }
  EXPECT_EQ(dims[7].getDiagonalizedBlockSize(), 32);
}

// load checks its bytes and the invariants before it takes anything.
TEST(TTDimBinary, LoadRefusesTruncatedOrInvalidBytes)
{
  std::stringstream buf;
  interleavedDim(9, 2, 6).save(buf);
  const std::string bytes = buf.str();
  TTDim d(3, 4);
  // Every proper prefix is tried, from no bytes to one byte short, so a cut inside any field must
  // give the same message.
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    std::istringstream in(bytes.substr(0, len));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { d.load(in); }),
              "Input stream is corrupt. Unexpected end of stream: the saved data is truncated or damaged; give an "
              "undamaged copy.")
        << len;
  }
  std::string badTile = bytes;
  // Byte 4 is the low byte of the tile size, so this turns 2 into 6 and leaves the other fields
  // valid.
  badTile[4] = 6; // tile size 6
  std::istringstream inTile(badTile);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.load(inTile); }),
            "Tile size must be a power of 2: 6 given; give a power of 2 such as 4 or 8");
  std::string smallExternal = bytes;
  smallExternal[15] = 2; // external size 2 for 9 values in tiles of 2
  std::istringstream inExt(smallExternal);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.load(inExt); }),
            "Trying to set to dim [9~2/2] an external size 2 smaller than the minimum 5");
  // After all the truncated and invalid inputs the target still holds its first value, so load
  // assigns nothing until everything has been checked.
  EXPECT_EQ(d.toString(), "3/4");
}

} // namespace
