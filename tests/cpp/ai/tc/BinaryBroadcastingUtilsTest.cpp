// The broadcasting plans of two-operand operations: the element-wise and matrix deductions as one
// table of cases, their refusals, the plain other operand's permutation, and the saved plan.

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/BinaryOpInfo.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using Mapping = TensorDimensionMapping;

// bbtMapping returns the simple mapping of a packed-to-original list with -1 for none.
Mapping bbtMapping(const std::vector<int>& packedToOrig) { return Mapping::createFromPerm(packedToOrig); }

// DeductionRow is one case: the deduction run and the plan expected of it.
struct DeductionRow
{
  std::string name;
  std::function<BinaryOpInfo()> deduce;
  // Entry i is the dim of the other operand that goes to packed dim i, and -1 means that none
  // does. The generalized deductions leave it empty.
  std::vector<int> perm;
  // Packed dims along which the other operand is repeated, because it has size 1 or no dim there
  // while the result is larger.
  std::vector<int> dupOther;
  std::vector<int> dupStable;
  // The packed dim a matrix product sums over. It is -1 for element-wise operations and also for
  // the diagonalized products.
  int sumDim;
  Mapping output;
  // Filled just in the generalized cases whose plain other operand has fewer dims than the stable
  // one, and empty in the rest.
  Mapping otherLayout;
};

TEST(BinaryBroadcastingUtilsTest, DeductionsGiveTheirPlans)
{
  using B = BinaryBroadcastingUtils;
  // Here the list runs from original to packed: original dim 0 lies on no packed dim, dim 1 on
  // packed 1, and dim 2 is spread over packed 2 and 0.
  const Mapping general = Mapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  const std::vector<DeductionRow> rows = {
      {"element-wise, equal shapes, identity layout",
       [] {
         return B::deduceElementWiseInfo(bbtMapping({0, 1, 2}), {2, 4, 5}, {2, 4, 5});
       },
       {0, 1, 2},
       {},
       {},
       -1,
       bbtMapping({0, 1, 2}),
       {}},
      {"element-wise, stable [5] at packed 1, other [4, 5]",
       [] {
         // Shapes align at the right, so the stable 5 meets the last dim of [4, 5]. The result
         // gains a leading dim of 4, which takes the free packed dim 0, and the stable operand is
         // repeated there.
         return B::deduceElementWiseInfo(bbtMapping({-1, 0}), {5}, {4, 5});
       },
       {0, 1},
       {},
       {0},
       -1,
       bbtMapping({0, 1}),
       {}},
      {"element-wise, [B, 1, 5] stable against [B, 4, 5], transposed layout",
       [] {
         // Original dim 1 is 1 against 4 and lies at packed dim 1, so the stable operand is the
         // one repeated, along packed 1.
         return B::deduceElementWiseInfo(bbtMapping({2, 1, 0}), {3, 1, 5}, {3, 4, 5});
       },
       {2, 1, 0},
       {},
       {1},
       -1,
       bbtMapping({2, 1, 0}),
       {}},
      {"element-wise, bias [5] on [B, 4, 5]",
       [] {
         // The bias aligns with original dim 2 at packed 2. It has no dims for the sizes 3 and 4,
         // so it is repeated along packed 0 and 1.
         return B::deduceElementWiseInfo(bbtMapping({0, 1, 2}), {3, 4, 5}, {5});
       },
       {-1, -1, 0},
       {0, 1},
       {},
       -1,
       bbtMapping({0, 1, 2}),
       {}},
      {"element-wise, order 2 in a tile of order 3 with a spare packed dim",
       [] {
         // The other operand's size 1 stands against 3 in original dim 0, which lies at packed 2.
         // The spare packed dim 1 belongs to no original dim and is not listed for repetition.
         return B::deduceElementWiseInfo(bbtMapping({1, -1, 0}), {3, 4}, {1, 4});
       },
       {1, -1, 0},
       {2},
       {},
       -1,
       bbtMapping({1, -1, 0}),
       {}},
      {"generalized, plain other of one dim",
       [&] {
         // The 6 meets original dim 2, so the other operand takes over its packed dims 2 and 0.
         // The size 4 it lacks lies at packed 1 and is repeated there; original dim 0 has size 1
         // and needs nothing.
         return B::deduceElementWiseInfoForGeneralized(general, {1, 4, 6}, {6});
       },
       {},
       {1},
       {},
       -1,
       general,
       Mapping::createOriginalToPackedGeneral({{2, 0}}, 3)},
      {"generalized, plain other of two dims",
       [&] {
         // Both dims larger than 1 are present, so nothing is repeated, and the layout is the
         // stable one without its first entry.
         return B::deduceElementWiseInfoForGeneralized(general, {1, 4, 6}, {4, 6});
       },
       {},
       {},
       {},
       -1,
       general,
       Mapping::createOriginalToPackedGeneral({{1}, {2, 0}}, 3)},
      {"generalized, plain other of three dims, larger last",
       [&] {
         // The stable operand has 1 where the other has 6. That dim is spread over two packed
         // dims, so both are repeated, listed in the order of the mapping.
         return B::deduceElementWiseInfoForGeneralized(general, {1, 4, 1}, {1, 4, 6});
       },
       {},
       {},
       {2, 0},
       -1,
       general,
       {}},
      {"generalized, plain other of three dims, smaller last",
       [&] {
         return B::deduceElementWiseInfoForGeneralized(general, {1, 4, 6}, {1, 4, 1});
       },
       {},
       {2, 0},
       {},
       -1,
       general,
       {}},
      {"generalized, two encrypted operands",
       [&] {
         return B::deduceElementWiseInfoForBinGeneralized(general, {1, 4, 6}, {1, 1, 6});
       },
       {},
       {1},
       {},
       -1,
       general,
       {}},
      {"matrix product, other [4, 3] on the left of [3, 2]",
       [] {
         // Packed 0 holds the shared size 3 and is summed. The other operand's 4 rows go to the
         // spare packed 2, along which the stable operand is repeated, while the other is repeated
         // along packed 1 for the 2 columns. The result [4, 2] therefore has its rows at packed 2
         // and its columns at packed 1.
         return B::deduceMatMulInfo(bbtMapping({0, 1, -1}), {3, 2}, {4, 3}, true, NON_DIAGONALIZED);
       },
       {1, -1, 0},
       {1},
       {2},
       0,
       bbtMapping({-1, 1, 0}),
       {}},
      {"matrix product, stable [4, 3] times other [3, 2] on the right",
       [] {
         // The mirror case: the shared 3 lies at packed 1, the other operand's 2 columns take the
         // spare packed 2, and the other is repeated along packed 0 for the 4 rows.
         return B::deduceMatMulInfo(bbtMapping({0, 1, -1}), {4, 3}, {3, 2}, false, NON_DIAGONALIZED);
       },
       {-1, 0, 1},
       {0},
       {2},
       1,
       bbtMapping({0, -1, 1}),
       {}},
      {"matrix product, batch of size 1 in both holds the summed dim",
       [] {
         // No packed dim is spare, but the batch of size 1 needs no room. The 2 columns of the
         // other operand take its packed dim 0, and in the output the batch moves to packed 2,
         // which the sum over 3 has freed.
         return B::deduceMatMulInfo(bbtMapping({0, 1, 2}), {1, 4, 3}, {1, 3, 2}, false, NON_DIAGONALIZED);
       },
       {2, -1, 1},
       {1},
       {0},
       2,
       bbtMapping({2, 1, 0}),
       {}},
      {"diagonalized matrix-vector",
       [] {
         // The permutation has four entries although the tile has three dims, so this method does
         // not follow the one entry per packed dim of the other rows.
         return B::deduceMatMulInfo(bbtMapping({2, 1, 0}), {1, 4, 4}, {4, 4}, false, DIAGONALIZED_MAT_VEC);
       },
       {0, 1, 2, 3},
       {},
       {},
       -1,
       bbtMapping({2, 1, 0}),
       {}},
      {"diagonalized matrix-matrix, other of two dims",
       [] {
         // The other operand has no batch dim, so it is repeated along packed 2, where the layout
         // {2, 1, 0} keeps the batch of 2. In the next row it brings its own batch and nothing is
         // repeated.
         return B::deduceMatMulInfo(bbtMapping({2, 1, 0}), {2, 4, 4}, {4, 4}, false, DIAGONALIZED_MAT_MAT);
       },
       {1, 0, -1},
       {2},
       {},
       -1,
       bbtMapping({2, 1, 0}),
       {}},
      {"diagonalized matrix-matrix, other of three dims",
       [] {
         return B::deduceMatMulInfo(bbtMapping({2, 1, 0}), {2, 4, 4}, {2, 4, 4}, false, DIAGONALIZED_MAT_MAT);
       },
       {2, 1, 0},
       {},
       {},
       -1,
       bbtMapping({2, 1, 0}),
       {}},
  };
  for (const DeductionRow& r : rows) {
    SCOPED_TRACE(r.name);
    const BinaryOpInfo info = r.deduce();
    EXPECT_EQ(info.permToApplyOnOther, r.perm);
    EXPECT_EQ(info.dimsToDupInOther, r.dupOther);
    EXPECT_EQ(info.dimsToDupInStable, r.dupStable);
    EXPECT_EQ(info.sumDim, r.sumDim);
    EXPECT_EQ(info.outputLayout, r.output) << info.outputLayout.toString(VERBOSITY_REGULAR);
    EXPECT_EQ(info.otherLayout, r.otherLayout);
  }
}

// RefusalRow is one refused deduction and the text it fails with.
struct RefusalRow
{
  std::string name;
  std::function<void()> run;
  std::string expected;
  // Picks the helper: a failed assertion is compared by the text of its condition, the rest by the
  // message of a std::runtime_error.
  bool isAssert;
};

TEST(BinaryBroadcastingUtilsTest, RefusalsNameTheirCause)
{
  using B = BinaryBroadcastingUtils;
  const Mapping general = Mapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  // The assertion rows compare the condition as it is written in the code, so rewording a
  // condition means changing its row too.
  const std::vector<RefusalRow> rows = {
      {"result order above tile order",
       [] {
         // The order of the tile is the length of the packed list, 2 here, and a result of {2, 3,
         // 4} needs three dims.
         B::deduceElementWiseInfo(bbtMapping({0, 1}), {2, 3, 4}, {4});
       },
       "Cannot perform element-wise binary operation with broadcasting on tensors with result of order 3 in a tile "
       "of order 2",
       false},
      {"general layout in the simple deduction",
       [&] {
         B::deduceElementWiseInfo(general, {1, 4, 6}, {6});
       },
       "not implemented for generalized", false},
      {"simple layout in the general deduction",
       [] {
         B::deduceElementWiseInfoForGeneralized(bbtMapping({0, 1, 2}), {1, 4, 6}, {6});
       },
       "not generalized", false},
      {"simple layout in the two-operand general deduction",
       [] {
         B::deduceElementWiseInfoForBinGeneralized(bbtMapping({0, 1, 2}), {1, 4, 6}, {1, 4, 6});
       },
       "not generalized", false},
      {"matrix product above tile order",
       [] {
         // The stable operand would fit; it is the order 3 of the other that raises the order of
         // the result above the tile's.
         B::deduceMatMulInfo(bbtMapping({0, 1}), {3, 2}, {5, 4, 3}, true, NON_DIAGONALIZED);
       },
       "Cannot matrix-multiply tensors with result of order 3 in a tile of order 2", false},
      {"empty stable shape", [] { B::deduceElementWiseInfo(bbtMapping({0}), {}, {2}); }, "!stableShape.empty()", true},
      {"empty other shape", [] { B::deduceElementWiseInfo(bbtMapping({0}), {2}, {}); }, "!otherShape.empty()", true},
      {"matrix of one dim",
       [] {
         B::deduceMatMulInfo(bbtMapping({0, 1, -1}), {3}, {4, 3}, true, NON_DIAGONALIZED);
       },
       "stableShape.size() >= 2", true},
      {"two operands of different general sizes",
       [&] {
         // Sizes must be equal unless one of them is 1. The plan table passes 1 against 4, while 5
         // against 6 has no way to broadcast.
         B::deduceElementWiseInfoForBinGeneralized(general, {1, 4, 6}, {1, 4, 5});
       },
       "stableShape[i] == otherShape[i]", true},
      {"generalized other of one dim that misses the last",
       [&] {
         B::deduceElementWiseInfoForGeneralized(general, {1, 4, 6}, {5});
       },
       "otherShape.at(0) == stableShape.at(2)", true},
      {"diagonalized matrix-matrix on another layout",
       [] {
         B::deduceMatMulInfo(bbtMapping({0, 1, 2}), {2, 4, 4}, {4, 4}, false, DIAGONALIZED_MAT_MAT);
       },
       "stableLayout == TensorDimensionMapping({2, 1, 0})", true},
      {"diagonalized matrix-vector on another layout",
       [] {
         // The matrix-vector method asks just that packed dim 0 hold original dim 2, where the
         // matrix-matrix method in the row above wants the whole layout {2, 1, 0}.
         B::deduceMatMulInfo(bbtMapping({0, 1, 2}), {2, 4, 4}, {4, 4}, false, DIAGONALIZED_MAT_VEC);
       },
       "stableLayout.getPackedToOrigMapping().at(0) == 2", true},
  };
  for (const RefusalRow& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.isAssert)
      EXPECT_EQ(assertConditionOf(r.run), r.expected);
    else
      EXPECT_EQ(errorOf<std::runtime_error>(r.run), r.expected);
  }
  for (MatMulMethod method : {DIAGONALIZED_MAT_VEC, DIAGONALIZED_MAT_MAT}) {
    const std::string name = method == DIAGONALIZED_MAT_VEC ? "DIAGONALIZED_MAT_VEC" : "DIAGONALIZED_MAT_MAT";
    // Kept out of the table because std::invalid_argument does not derive from std::runtime_error,
    // the type the table catches.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                B::deduceMatMulInfo(bbtMapping({2, 1, 0}), {2, 4, 4}, {4, 4}, true, method);
              }),
              name + " currently not supported when \"other\" is left");
  }
}

TEST(BinaryBroadcastingUtilsTest, RightAlignmentAndMappedQuery)
{
  int dim = 0;
  int size = 0;
  // A shape of 2 dims in an order of 3 leaves a gap of 1, so original dim 0 falls before the
  // shape: no dim and size 1, ready for broadcasting. Dim 2 becomes dim 1 of the shape, with size
  // 5.
  BinaryBroadcastingUtils::getInfoForOrigDim({4, 5}, 3, 0, dim, size);
  EXPECT_EQ(dim, -1);
  EXPECT_EQ(size, 1);
  BinaryBroadcastingUtils::getInfoForOrigDim({4, 5}, 3, 2, dim, size);
  EXPECT_EQ(dim, 1);
  EXPECT_EQ(size, 5);
  // Three dims do not fit into an order of 2; the gap would be -1.
  EXPECT_EQ(assertConditionOf([&] {
              BinaryBroadcastingUtils::getInfoForOrigDim({4, 5, 6}, 2, 0, dim, size);
            }),
            "gap >= 0");
  EXPECT_TRUE(BinaryBroadcastingUtils::isMapped({std::nullopt, 2}, 2));
  // The empty entry must not be taken for packed dim 0.
  EXPECT_FALSE(BinaryBroadcastingUtils::isMapped({std::nullopt, 2}, 0));
}

TEST(BinaryBroadcastingUtilsTest, ApplyPermOnOtherAppendsDimsAndReorders)
{
  DoubleTensor t({2, 3});
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      t.at(i, j) = 10 * i + j;
  // The tensor has fewer dims than the permutation has entries, so a dim of size 1 is appended at
  // the end: {2, 3} becomes {2, 3, 1} and is then reordered to {2, 1, 3}.
  BinaryBroadcastingUtils::applyPermOnOther(t, {0, 2, 1});
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 1, 3}));
  // Each value spells its old indices as 10 * i + j, so 12 proves that row 1, column 2 arrived
  // here.
  EXPECT_EQ(t.at(1, 0, 2), 12);

  DoubleTensor bias({5});
  // Two dims are appended, giving {5, 1, 1}, and the reversal moves the 5 to the end.
  BinaryBroadcastingUtils::applyPermOnOther(bias, {2, 1, 0});
  EXPECT_EQ(bias.getShape(), (std::vector<int>{1, 1, 5}));

  DoubleTensor big({2, 2, 2});
  EXPECT_EQ(assertConditionOf([&] {
              BinaryBroadcastingUtils::applyPermOnOther(big, {1, 0});
            }),
            "other.order() <= permToApplyOnOther.size()");
}

TEST(BinaryOpInfoTest, SavedPlanComesBackWithoutOtherLayout)
{
  BinaryOpInfo info =
      BinaryBroadcastingUtils::deduceMatMulInfo(bbtMapping({0, 1, -1}), {3, 2}, {4, 3}, true, NON_DIAGONALIZED);
  // The matrix deduction leaves this field empty. It is filled so that its absence from the saved
  // bytes can be seen after loading.
  info.otherLayout = bbtMapping({1, 0, -1});
  std::stringstream s;
  const std::streamoff written = info.save(s);
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));
  BinaryOpInfo loaded;
  // The saved value is 0, so a load that skipped sumDim would leave the 7 standing.
  loaded.sumDim = 7;
  EXPECT_EQ(loaded.load(s), written);
  EXPECT_EQ(loaded.otherLayout, Mapping());
  // With the one unsaved field put back by hand, equality shows that the load restored all the
  // others.
  loaded.otherLayout = info.otherLayout;
  EXPECT_EQ(loaded, info);
}

TEST(BinaryOpInfoTest, LoadRefusesOverlongListsAndTruncationUnchanged)
{
  BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(bbtMapping({0, 1}), {3, 4}, {3, 1});
  std::stringstream s;
  info.save(s);
  const std::string bytes = s.str();
  BinaryOpInfo target;
  // The file holds a sumDim of -1, so the 5 tells an untouched target from one that was partly
  // loaded.
  target.sumDim = 5;
  const BinaryOpInfo before = target;

  // The first list's count beyond the bound.
  std::string overlong = bytes;
  const int32_t huge = BinaryOpInfo::MAX_LOADED_ENTRIES + 1;
  // The saved plan opens with a four-byte count. One entry above the bound must be refused by the
  // count itself, although the bytes for such a list are not there either.
  overlong.replace(0, 4, reinterpret_cast<const char*>(&huge), 4);
  std::istringstream in1(overlong);
  EXPECT_THROW(target.load(in1), std::runtime_error);
  EXPECT_EQ(target, before);

  // Cutting the last three bytes makes the load fail near the end, when most fields have been
  // read. The target stays equal just if the values are kept aside until the whole plan is in.
  std::istringstream in2(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(target.load(in2), std::runtime_error);
  EXPECT_EQ(target, before);
}

} // namespace
} // namespace orvane::test
