/*
 * Checks what a ModelMode answers about its batch and degenerate dimensions, which tile sizes it
 * accepts, and how it survives save and load. Modes are built field by field with makeModelMode,
 * which checks nothing, so the tests can also produce inconsistent ones. Saved bytes come from
 * savedModeBytes, go back in through load, and the result is compared by expectSameMode. Refused
 * loads run on a mode that already holds values, to show that it keeps them.
 */
#include "ai/AiTestUtils.h"
#include "ai/profile/ModelMode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using orvane::test::assertConditionOf;
using orvane::test::errorOf;

namespace {

// Assigns the fields directly, so a combination that the mode's own assertions or load would
// refuse can still be built; the tests of refusals depend on that. An empty optional stands for a
// batch dimension the mode does not have.
ModelMode makeModelMode(const std::string& name, int tileDims, std::optional<int> in, std::optional<int> out,
                        std::vector<int> degenerate, int minSlots = -1)
{
  ModelMode m;
  m.name = name;
  m.tileDims = tileDims;
  m.inputsBatchDim = in;
  m.outputsBatchDim = out;
  m.degenerateDims = std::move(degenerate);
  m.minNumSlotsInTile = minSlots;
  return m;
}

void expectSameMode(const ModelMode& a, const ModelMode& b)
{
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.tileDims, b.tileDims);
  EXPECT_EQ(a.inputsBatchDim, b.inputsBatchDim);
  EXPECT_EQ(a.outputsBatchDim, b.outputsBatchDim);
  EXPECT_EQ(a.minNumSlotsInTile, b.minNumSlotsInTile);
  EXPECT_EQ(a.degenerateDims, b.degenerateDims);
}

std::string savedModeBytes(const ModelMode& m)
{
  std::ostringstream out;
  // save reports how many bytes it wrote; comparing that with the length of the stream catches a
  // count that drifts from the fields really written.
  const auto written = m.save(out);
  EXPECT_EQ(written, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

} // namespace

TEST(ModelModeTest, TransformerModeName) { EXPECT_EQ(ModelMode::TRANSFORMER_MODE, "transformer_3d"); }

TEST(ModelModeTest, BatchDimensionPredicates)
{
  // The input batch dimension 2 is also listed as degenerate, so hasInputsBatchDim holds while
  // hasNonDegenerateInputsBatchDim does not. In the next mode the input batch dimension is 0 and
  // only 2 is degenerate, so the second predicate holds as well.
  const ModelMode degenerateBatch = makeModelMode("Default", 3, 2, std::nullopt, {2});
  EXPECT_TRUE(degenerateBatch.hasInputsBatchDim());
  EXPECT_FALSE(degenerateBatch.hasOutputsBatchDim());
  EXPECT_FALSE(degenerateBatch.hasNonDegenerateInputsBatchDim());
  EXPECT_TRUE(degenerateBatch.isInputsBatchDim(2));
  EXPECT_FALSE(degenerateBatch.isInputsBatchDim(1));
  EXPECT_TRUE(degenerateBatch.isDimDegenerate(2));
  EXPECT_FALSE(degenerateBatch.isDimDegenerate(0));

  const ModelMode batched = makeModelMode("Default", 3, 0, 1, {2});
  EXPECT_TRUE(batched.hasNonDegenerateInputsBatchDim());
  EXPECT_TRUE(batched.hasOutputsBatchDim());
  EXPECT_EQ(batched.getOutputsBatchDim(), 1);

  const ModelMode unbatched = makeModelMode("Default", 2, std::nullopt, std::nullopt, {});
  EXPECT_FALSE(unbatched.hasNonDegenerateInputsBatchDim());
  EXPECT_FALSE(unbatched.isInputsBatchDim(0));
}

TEST(ModelModeTest, TransformerModeTakesSquareMatrixTilesOnly)
{
  struct Row
  {
    std::string mode;
    std::vector<int> tileSizes;
    bool accepted;
  };
  // The transformer mode wants its first two tile sizes equal: {8, 8, 4} passes, and {8, 4, 8}
  // fails on 8 against 4 although its outer sizes agree. {8} has no second size to compare. The
  // last row shows that the rule goes by the name, since another mode takes {8, 4, 8}.
  const std::vector<Row> rows = {
      {ModelMode::TRANSFORMER_MODE, {8, 8, 4}, true},
      {ModelMode::TRANSFORMER_MODE, {8, 4, 8}, false},
      {ModelMode::TRANSFORMER_MODE, {8}, false},
      {"regular_3D", {8, 4, 8}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode + " " + ::testing::PrintToString(row.tileSizes));
    EXPECT_EQ(makeModelMode(row.mode, 3, 2, std::nullopt, {}).acceptsTileSizes(row.tileSizes), row.accepted);
  }
}

TEST(ModelModeTest, AssertionsOfTheInvariantAndOfTheDimensionRange)
{
  const ModelMode m = makeModelMode("Default", 3, 0, std::nullopt, {});
  // Valid dimensions run from 0 to tileDims - 1, so with tileDims 3 the value 3 is the first one
  // past the end.
  EXPECT_EQ(assertConditionOf([&] { m.isDimDegenerate(3); }), "dim < tileDims");

  const std::string invariant = "!(outputsBatchDim.has_value() && !inputsBatchDim.has_value())";
  // An output batch dimension requires an input one. The four predicates below assert this before
  // they answer, even those that ask only about the input side.
  const ModelMode broken = makeModelMode("Default", 3, std::nullopt, 1, {});
  EXPECT_EQ(assertConditionOf([&] { broken.hasInputsBatchDim(); }), invariant);
  EXPECT_EQ(assertConditionOf([&] { broken.hasOutputsBatchDim(); }), invariant);
  EXPECT_EQ(assertConditionOf([&] { broken.isInputsBatchDim(0); }), invariant);
  EXPECT_EQ(assertConditionOf([&] { broken.hasNonDegenerateInputsBatchDim(); }), invariant);
}

TEST(ModelModeTest, SaveWithoutBatchDimensionsWritesTwoZeroFlagBytes)
{
  const ModelMode m = makeModelMode("Default", 2, std::nullopt, std::nullopt, {}, 64);
  const std::string bytes = savedModeBytes(m);
  // "Default": length 8 then 8 bytes; tileDims, minimum slots, an empty vector; two flag bytes.
  EXPECT_EQ(orvane::test::hexOf(bytes), "08000000" + orvane::test::hexOf(std::string("Default\0", 8)) + "02000000" +
                                            "40000000" + "00000000" + "0000");
  ModelMode loaded;
  std::istringstream in(bytes);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  expectSameMode(loaded, m);
}

TEST(ModelModeTest, RoundTripWithBatchDimensions)
{
  const ModelMode m = makeModelMode(ModelMode::TRANSFORMER_MODE, 4, 3, 2, {1, 3}, 1024);
  const std::string bytes = savedModeBytes(m);
  // The target starts with each field different from the saved mode, so a field that load left
  // alone would show up in the comparison.
  ModelMode loaded = makeModelMode("old", 1, 0, 0, {0});
  std::istringstream in(bytes);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  expectSameMode(loaded, m);
}

TEST(ModelModeTest, LoadRefusesAnInconsistentModeAndChangesNothing)
{
  struct Row
  {
    const char* name;
    ModelMode saved;
    std::string expected;
  };
  // save writes these modes without objecting, so the refusal is the work of load. Dimensions must
  // lie in [0, tileDims): in the last row tileDims is 2, so output batch dimension 2 is one too
  // far although input batch dimension 0 is valid.
  const std::vector<Row> rows = {
      {"output batch without input batch", makeModelMode("m", 3, std::nullopt, 1, {}),
       "An output batch dimension without an input batch dimension"},
      {"degenerate dimension at tileDims", makeModelMode("m", 3, std::nullopt, std::nullopt, {3}),
       "Degenerate dimension 3 is outside [0, 3)"},
      {"negative degenerate dimension", makeModelMode("m", 3, std::nullopt, std::nullopt, {-1}),
       "Degenerate dimension -1 is outside [0, 3)"},
      {"negative tileDims", makeModelMode("m", -2, std::nullopt, std::nullopt, {}),
       "Negative number of tile dimensions -2"},
      {"input batch outside", makeModelMode("m", 2, 5, std::nullopt, {}), "Input batch dimension 5 is outside [0, 2)"},
      {"output batch outside", makeModelMode("m", 2, 0, 2, {}), "Output batch dimension 2 is outside [0, 2)"},
  };
  const ModelMode original = makeModelMode("kept", 2, 1, std::nullopt, {0}, 16);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own copy, so a field changed by one refused load cannot carry over into
    // the next row.
    ModelMode target = original;
    std::istringstream in(savedModeBytes(row.saved));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }), row.expected);
    expectSameMode(target, original);
  }

  // A truncated body fails in the reader and changes nothing either.
  const std::string bytes = savedModeBytes(makeModelMode("Default", 3, 0, 1, {2}));
  ModelMode target = original;
  // The name comes first in the form, so it is complete here and only the tail is missing. What
  // was read before the failure must not reach the target.
  std::istringstream in(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(target.load(in), std::runtime_error);
  expectSameMode(target, original);
}
