/*
 * Checks the TensorDimensionMapping object itself: how it is built, queried, edited, compared,
 * printed and stored. A mapping holds a list of packed dimensions per original dimension, plus the
 * inverse from packed to original, and the helpers read both through the public queries so that
 * tests can compare them separately. Editing and loading tests require the two to stay in step and
 * a refused call to change nothing. Storage tests compare saved bytes with bodies written field by
 * field, and the same writer produces the inconsistent bodies that loading must refuse.
 */
#include "ai/metadata/TensorDimensionMapping.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using OptList = std::vector<std::optional<int>>;
using Lists = std::vector<std::vector<int>>;

// Stands for a packed dimension that no original dimension maps to.
const std::optional<int> TDM_NONE = std::nullopt;

// tdmLists returns the original-to-packed lists of m.
Lists tdmLists(const TensorDimensionMapping& m)
{
  Lists res;
  for (int i = 0; i < m.getOrigOrder(); ++i)
    res.push_back(m.origToPackedDims(i));
  return res;
}

// tdmInverse returns the packed-to-original list of m (for any kind).
OptList tdmInverse(const TensorDimensionMapping& m)
{
  // Asks for one packed dimension at a time because getPackedToOrigMapping throws for general
  // mappings.
  OptList res;
  for (int p = 0; p < m.getOrder(); ++p)
    res.push_back(m.packedToOrigDim(p));
  return res;
}

std::string tdmBytes(const TensorDimensionMapping& m)
{
  // The result is binary data kept in a string, so it may hold zero bytes and has to be compared
  // by its full length.
  std::ostringstream out;
  m.save(out);
  return out.str();
}

// tdmCraftedBody writes a body by hand, bypassing every check.
std::string tdmCraftedBody(bool general, const Lists& lists, int packedOrder, const OptList& inverse)
{
  // The order and types of these writes repeat the stored format. The round-trip test compares
  // this output with what save writes, so a change of format has to be made here too.
  std::ostringstream out;
  BinIoUtils::writeBool(out, general);
  BinIoUtils::writeUint64(out, lists.size());
  for (const auto& l : lists)
    BinIoUtils::writeDimIntVector(out, l);
  BinIoUtils::writeDimInt(out, packedOrder);
  BinIoUtils::writeUint64(out, inverse.size());
  for (const auto& i : inverse)
    BinIoUtils::writeOptionalDimInt(out, i);
  return out.str();
}

// tdmGeneral builds a general mapping.
TensorDimensionMapping tdmGeneral(const Lists& lists, int packedOrder)
{
  return TensorDimensionMapping::createOriginalToPackedGeneral(lists, packedOrder);
}

TEST(TensorDimensionMappingTest, SimpleMappingsFromPackedLists)
{
  struct Row
  {
    OptList packed;
    Lists lists;
    std::vector<int> origToPacked;
  };
  // In the packed list the position is the packed dimension and the value the original one.
  // {2,0,1} puts original 0 at packed 1, original 1 at packed 2 and original 2 at packed 0, hence
  // the lists {1}, {2}, {0}.
  const std::vector<Row> rows = {
      {{2, 0, 1}, {{1}, {2}, {0}}, {1, 2, 0}},
      {{TDM_NONE, 1, 0}, {{2}, {1}}, {2, 1}},
      {{0, TDM_NONE, TDM_NONE}, {{0}}, {0}},
      {{}, {}, {}},
  };
  for (const Row& row : rows) {
    const TensorDimensionMapping m(row.packed);
    SCOPED_TRACE(m.toString());
    EXPECT_FALSE(m.isGeneralMapping());
    EXPECT_EQ(m.getOrder(), static_cast<int>(row.packed.size()));
    EXPECT_EQ(m.getOrigOrder(), static_cast<int>(row.lists.size()));
    EXPECT_EQ(tdmLists(m), row.lists);
    EXPECT_EQ(m.getPackedToOrigMapping(), row.packed);
    EXPECT_EQ(m.getOrigToPackedMapping(), row.origToPacked);
  }
  // The brace form converts to the packed-to-original list.
  EXPECT_EQ(TensorDimensionMapping({2, 0, 1}), TensorDimensionMapping(OptList{2, 0, 1}));
  EXPECT_EQ(TensorDimensionMapping::createFromPerm({-1, 1, 0}), TENSOR_DIM_MAPPING_XB);
}

TEST(TensorDimensionMappingTest, InvalidListsAreRefused)
{
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              TensorDimensionMapping m({0, 0});
            }),
            "Illegal map provided. Plain dimension 0 appears more than once");
  // One set entry: only original index 0 exists.
  EXPECT_THROW(TensorDimensionMapping(OptList{TDM_NONE, 2}), std::out_of_range);
  // In a permutation, -1 marks an unmapped packed dimension, while other negative values are out
  // of range.
  EXPECT_THROW(TensorDimensionMapping::createFromPerm({-1, -2}), std::out_of_range);
  // A packed dimension may belong to one original dimension at most, as the inverse has room for a
  // single owner. Here both lists claim packed dimension 0.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { tdmGeneral({{0, 1}, {0}}, 2); }), "Duplicate dim");
  EXPECT_THROW(tdmGeneral({{0}, {3}}, 2), std::out_of_range);
  EXPECT_THROW(tdmGeneral({{-1}}, 2), std::out_of_range);
  EXPECT_THROW(tdmGeneral({}, -1), std::out_of_range);
}

TEST(TensorDimensionMappingTest, ConstantsAndTheirText)
{
  struct Row
  {
    const TensorDimensionMapping* m;
    bool general;
    Lists lists;
    OptList inverse;
    std::string text;
  };
  // In the text, an underscore marks a packed dimension without an original one, and every inverse
  // entry is followed by a comma, the last included. Changing either breaks these rows.
  const std::vector<Row> rows = {
      {&TENSOR_DIM_MAPPING_XB,
       false,
       {{2}, {1}},
       {TDM_NONE, 1, 0},
       "plainToPacked: [[2], [1]] (packedOrder=3) packedToPlain=_,1,0,"},
      {&TENSOR_DIM_MAPPING_XYB_C,
       true,
       {{2}, {}, {0}, {1}},
       {2, 3, 0},
       "plainToPacked: [[2], [], [0], [1]] (packedOrder=3) packedToPlain=2,3,0,"},
      {&TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST,
       true,
       {{2}, {0}, {1}, {}},
       {1, 2, 0},
       "plainToPacked: [[2], [0], [1], []] (packedOrder=3) packedToPlain=1,2,0,"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.m->isGeneralMapping(), row.general);
    EXPECT_EQ(row.m->getOrder(), 3);
    EXPECT_EQ(tdmLists(*row.m), row.lists);
    EXPECT_EQ(tdmInverse(*row.m), row.inverse);
    EXPECT_EQ(row.m->toString(), row.text);
    EXPECT_EQ(row.m->toString(VERBOSITY_NONE), "");
  }
  std::ostringstream titled;
  tdmGeneral({{0, 1}}, 2).debugPrint("m", VERBOSITY_REGULAR, titled);
  // Both packed dimensions belong to original dimension 0, so the inverse reads 0,0. A repeated
  // value is valid there, unlike a repeated packed dimension in the lists.
  EXPECT_EQ(titled.str(), "TensorDimensionMapping m:\nplainToPacked: [[0,1]] (packedOrder=2) packedToPlain=0,0,");
}

TEST(TensorDimensionMappingTest, QueriesAndTheirRefusals)
{
  const std::string xybc = TENSOR_DIM_MAPPING_XYB_C.toString();
  // The single-dimension query needs a list of exactly one entry. Empty lists and longer ones are
  // refused with different messages, whereas origToPackedDims returns the whole list.
  EXPECT_EQ(TENSOR_DIM_MAPPING_XYB_C.origToPackedDim(0), 2);
  EXPECT_EQ(errorOf<std::runtime_error>([] { TENSOR_DIM_MAPPING_XYB_C.origToPackedDim(1); }),
            "Tensor dimension mapping " + xybc + " defined that original dimension 1 is unmapped");
  const TensorDimensionMapping split = tdmGeneral({{0, 1}}, 2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { split.origToPackedDim(0); }),
            "Tensor dimension mapping " + split.toString() +
                " defined that original dimension 0 is mapped to "
                "multiple dimensions");
  EXPECT_THROW(TENSOR_DIM_MAPPING_XB.origToPackedDim(2), std::out_of_range);
  EXPECT_THROW(TENSOR_DIM_MAPPING_XB.origToPackedDims(-1), std::out_of_range);
  EXPECT_THROW(TENSOR_DIM_MAPPING_XB.packedToOrigDim(3), std::out_of_range);
  EXPECT_EQ(errorOf<std::runtime_error>([] { TENSOR_DIM_MAPPING_XYB_C.getPackedToOrigMapping(); }),
            "A general dimension mapping has no packed-to-original dimension list");
  EXPECT_EQ(errorOf<std::runtime_error>([] { TENSOR_DIM_MAPPING_XYB_C.getOrigToPackedMapping(); }),
            "A general dimension mapping has no original-to-packed dimension list");

  EXPECT_EQ(TENSOR_DIM_MAPPING_XB.getFirstUnmappedPackedDim(), 0);
  // Packed dimensions 1 and 3 are both unmapped, and the lower index is returned.
  EXPECT_EQ(TensorDimensionMapping({1, TDM_NONE, 0, TDM_NONE}).getFirstUnmappedPackedDim(), 1);
  const TensorDimensionMapping full({1, 0});
  const std::string noneLeft = "No unmapped packed dims left in tensor dimension mapping " + full.toString();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { full.getFirstUnmappedPackedDim(); }), noneLeft);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { full.getUnmappedPackedDimWithLargestTile(TTShape({4, 4})); }), noneLeft);
}

TEST(TensorDimensionMappingTest, UnmappedPackedDimWithLargestTile)
{
  const TensorDimensionMapping m({TDM_NONE, 0, TDM_NONE});
  struct Row
  {
    std::vector<int> tiles;
    int expected;
  };
  // Packed dimension 1 is mapped, so its tile never counts, even when it is the largest, as with
  // 64 in the last row. On equal tiles the lower index wins: {16,32,16} gives 0.
  const std::vector<Row> rows = {{{4, 8, 4}, 0}, {{4, 8, 16}, 2}, {{16, 32, 16}, 0}, {{1, 64, 2}, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.tiles));
    EXPECT_EQ(m.getUnmappedPackedDimWithLargestTile(TTShape(row.tiles)), row.expected);
  }
  const TTShape two({4, 8});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.getUnmappedPackedDimWithLargestTile(two); }),
            "Tile layout: " + two.toString() + " mismatches tensor dimension mapping: " + m.toString());
}

TEST(TensorDimensionMappingTest, RemoveDimsFromOrig)
{
  // Removing original 0 shifts the later ones down, so {2},{0},{1} becomes {0},{1}. Packed
  // dimension 2 loses its owner but stays, which keeps the packed order at 3.
  TensorDimensionMapping m = tdmGeneral({{2}, {0}, {1}}, 3);
  m.removeDimsFromOrig({0});
  EXPECT_EQ(tdmLists(m), (Lists{{0}, {1}}));
  EXPECT_EQ(tdmInverse(m), (OptList{0, 1, TDM_NONE}));
  EXPECT_EQ(m.getOrder(), 3);
  EXPECT_TRUE(m.isGeneralMapping());

  TensorDimensionMapping s({2, 0, 1});
  // The indices need not be sorted, and they name dimensions as numbered before the call. With
  // lists {1},{2},{0}, dropping 2 and 0 leaves {2}, now original dimension 0.
  s.removeDimsFromOrig({2, 0});
  EXPECT_EQ(tdmLists(s), (Lists{{2}}));
  EXPECT_EQ(tdmInverse(s), (OptList{TDM_NONE, TDM_NONE, 0}));

  // Refusals leave the mapping as it was.
  const TensorDimensionMapping before({2, 0, 1});
  // The second case begins with a valid index and the third repeats one, so an implementation that
  // removed dimensions while still checking would leave a changed mapping behind.
  for (const std::vector<int>& dims : std::vector<std::vector<int>>{{3}, {0, -1}, {1, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(dims));
    TensorDimensionMapping t(before);
    EXPECT_ANY_THROW(t.removeDimsFromOrig(dims));
    EXPECT_EQ(t, before);
    EXPECT_EQ(tdmInverse(t), tdmInverse(before));
  }
  TensorDimensionMapping t(before);
  EXPECT_THROW(t.removeDimsFromOrig({3}), std::out_of_range);
  EXPECT_THROW(t.removeDimsFromOrig({1, 1}), std::invalid_argument);
}

TEST(TensorDimensionMappingTest, ReorderOriginalDims)
{
  TensorDimensionMapping m = tdmGeneral({{2}, {1}}, 3);
  // The inverse has to be rebuilt with the lists: after the swap, packed 1 belongs to original 0
  // and packed 2 to original 1.
  m.reorderOriginalDims({1, 0});
  EXPECT_EQ(tdmLists(m), (Lists{{1}, {2}}));
  EXPECT_EQ(tdmInverse(m), (OptList{TDM_NONE, 0, 1}));

  EXPECT_EQ(assertConditionOf([&] { m.reorderOriginalDims({0}); }), "newOrder.size() == originalToPackedMap.size()");
  EXPECT_THROW(m.reorderOriginalDims({0, 2}), std::out_of_range);
}

TEST(TensorDimensionMappingTest, ReorderWithRepeatedIndexChangesNothing)
{
  // A repeated index used to replace the lists before the inverse refused them.
  struct Row
  {
    TensorDimensionMapping m;
    std::vector<int> order;
  };
  const std::vector<Row> rows = {
      {TensorDimensionMapping({TDM_NONE, 0, 1}), {0, 0}},
      {TENSOR_DIM_MAPPING_XYB_C, {0, 1, 1, 3}}, // repeats an unmapped dimension: would drop dimension 2
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.m.toString());
    TensorDimensionMapping m(row.m);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.reorderOriginalDims(row.order); }), "Duplicate dim");
    EXPECT_EQ(m, row.m);
    // The inverse is compared in addition to the mapping, so that a call which kept the lists but
    // altered the inverse is caught too.
    EXPECT_EQ(tdmInverse(m), tdmInverse(row.m));
    EXPECT_EQ(m.toString(), row.m.toString());
  }
}

TEST(TensorDimensionMappingTest, ConvertPermFromOrigToPacked)
{
  const TensorDimensionMapping m({TDM_NONE, 0, 1});
  std::vector<int> perm = {1, -1, 0};
  m.convertPermFromOrigToPacked(perm);
  // Original 0 maps to packed 1 and original 1 to packed 2. The entries {1,-1,0} are replaced
  // value by value, and -1 is kept as it is.
  EXPECT_EQ(perm, (std::vector<int>{2, -1, 1}));

  // The first entry is valid and would become 2. The vector must still read {1,5} afterwards, so
  // nothing may be written back before every entry has been checked.
  std::vector<int> bad = {1, 5};
  EXPECT_THROW(m.convertPermFromOrigToPacked(bad), std::out_of_range);
  EXPECT_EQ(bad, (std::vector<int>{1, 5}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TENSOR_DIM_MAPPING_XYB_C.convertPermFromOrigToPacked(perm); }),
            "A permutation cannot be converted to the packed layout of a general dimension mapping");
}

TEST(TensorDimensionMappingTest, EqualityIgnoresNothingButTheInverse)
{
  EXPECT_NE(tdmGeneral({{2}, {1}}, 3), TENSOR_DIM_MAPPING_XB); // same lists, other kind
  EXPECT_EQ(tdmGeneral({{2}, {1}}, 3), tdmGeneral({{2}, {1}}, 3));
  EXPECT_NE(tdmGeneral({{2}, {1}}, 3), tdmGeneral({{2}, {1}}, 4));
  EXPECT_NE(tdmGeneral({{2}, {1}}, 3), tdmGeneral({{1}, {2}}, 3));
  // The order inside a list matters because it sets which packed dimension varies fastest when an
  // original dimension is split.
  EXPECT_NE(tdmGeneral({{0, 1}}, 3), tdmGeneral({{1, 0}}, 3));
  EXPECT_EQ(TensorDimensionMapping(), TensorDimensionMapping(OptList{}));
}

TEST(TensorDimensionMappingTest, SaveLoadRoundTripsBitExact)
{
  const std::vector<TensorDimensionMapping> rows = {TENSOR_DIM_MAPPING_XB, TENSOR_DIM_MAPPING_XYB_C,
                                                    TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST, TensorDimensionMapping(),
                                                    tdmGeneral({{0, 2}, {}, {1}}, 4)};
  for (const TensorDimensionMapping& m : rows) {
    SCOPED_TRACE(m.toString());
    const std::string bytes = tdmBytes(m);
    EXPECT_EQ(bytes, tdmCraftedBody(m.isGeneralMapping(), tdmLists(m), m.getOrder(), tdmInverse(m)));
    std::istringstream in(bytes);
    // Loading starts from an unrelated mapping, so leftovers of the old state would show up in the
    // comparisons. The return value is the number of bytes read, which has to match the whole
    // body.
    TensorDimensionMapping loaded({1, 0});
    EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
    EXPECT_EQ(loaded, m);
    EXPECT_EQ(tdmInverse(loaded), tdmInverse(m));
    EXPECT_EQ(tdmBytes(loaded), bytes);
  }
}

TEST(TensorDimensionMappingTest, LoadRefusesInconsistentBodiesAndChangesNothing)
{
  struct Row
  {
    std::string name;
    std::string body;
  };
  // The checks after the loop pick rows 0, 2 and 3 by position, so new rows belong at the end. In
  // row 0 the lists {2},{1} imply the inverse _,1,0, which differs from the stored 0,1,_.
  const std::vector<Row> rows = {
      // The stored inverse used to be taken as written.
      {"inverse disagrees", tdmCraftedBody(false, {{2}, {1}}, 3, {0, 1, TDM_NONE})},
      {"inverse too short", tdmCraftedBody(false, {{2}, {1}}, 3, {TDM_NONE, 1})},
      {"duplicate packed dim", tdmCraftedBody(true, {{0}, {0}}, 2, {0, TDM_NONE})},
      {"packed dim out of range", tdmCraftedBody(true, {{5}}, 2, {TDM_NONE, TDM_NONE})},
      {"negative packed order", tdmCraftedBody(true, {}, -3, {})},
      {"packed order beyond limit", tdmCraftedBody(true, {}, 1000000000, {})},
      {"too many original dims", tdmCraftedBody(true, Lists(101), 0, {})},
      {"truncated", tdmCraftedBody(true, {{0}}, 1, {0}).substr(0, 20)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The target starts with real content, so a load that cleared or partly filled it before
    // failing would no longer compare equal.
    TensorDimensionMapping m(TENSOR_DIM_MAPPING_XYB_C);
    std::istringstream in(row.body);
    EXPECT_ANY_THROW(m.load(in));
    EXPECT_EQ(m, TENSOR_DIM_MAPPING_XYB_C);
    EXPECT_EQ(m.toString(), TENSOR_DIM_MAPPING_XYB_C.toString());
  }
  // The kind of exception depends on the defect: a disagreeing inverse gives a runtime error, a
  // repeated packed dimension an invalid argument, and an index beyond the packed order an
  // out-of-range error.
  TensorDimensionMapping m;
  std::istringstream disagree(rows[0].body);
  EXPECT_THROW(m.load(disagree), std::runtime_error);
  std::istringstream duplicate(rows[2].body);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.load(duplicate); }), "Duplicate dim");
  std::istringstream outside(rows[3].body);
  EXPECT_THROW(m.load(outside), std::out_of_range);
}

} // namespace
} // namespace orvane::test
