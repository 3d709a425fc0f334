// The profile search's layouts: spreading and splitting slots, slot counts, start layouts,
// neighbours, and the transformer search's single layout.

#include "OptimizerTestUtils.h"
#include "ai/optimizer/HeProfileOptimizer.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/InternalFlags.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvane::test {

namespace {

using test_support::BootstrappablePricingContext;

// Keeps the order of the layouts, so comparing the result with an expected list checks the
// sequence in which candidates are produced as well as their content.
std::vector<std::string> layoutTexts(const std::vector<TTShape>& layouts)
{
  std::vector<std::string> res;
  for (const TTShape& s : layouts)
    res.push_back(s.tileLayoutToString());
  return res;
}

// An optimiser of the test model with the given modes on a pricing context of the slot bounds.
struct LayoutSearch
{
  // Declared before the optimiser built from it: members are destroyed in reverse order, so the
  // model outlives the optimiser.
  std::shared_ptr<TestLinearPlain> plain;
  std::unique_ptr<HeProfileOptimizer> optimizer;

  // Applies adjust after the pricing context is set and before the optimiser is built, so a test
  // can change any requirement that the search then sees.
  LayoutSearch(int minSlots, int maxSlots, const std::function<void(HeRunRequirements&)>& adjust = {})
  {
    plain = makeTestLinearPlain(linearContent());
    HeRunRequirements req = pricingRequirements(std::make_shared<BootstrappablePricingContext>(minSlots, maxSlots));
    // The default argument is an empty std::function, and calling one throws
    // std::bad_function_call.
    if (adjust)
      adjust(req);
    optimizer = std::make_unique<HeProfileOptimizer>(*plain, req);
  }
};

// TransformerFlag sets transformerUseSplitDims for one test.
class TransformerFlag
{
public:
  // The initialiser list saves the old value before the body overwrites the flag; the destructor
  // depends on that order.
  explicit TransformerFlag(bool value) : previous(orvaneInternalFlags().transformerUseSplitDims)
  {
    orvaneInternalFlags().transformerUseSplitDims = value;
  }
  // The flag is shared by the whole process, so it is put back on every way out of the scope,
  // including the early return of a failed ASSERT.
  ~TransformerFlag() { orvaneInternalFlags().transformerUseSplitDims = previous; }

private:
  bool previous;
};

} // namespace

TEST(HeProfileOptimizerLayoutsTest, SpreadsSlotsOverTheLastDimensions)
{
  struct Row
  {
    int numDims, toPopulate, slots;
    std::vector<int> expected;
  };
  // Only the last toPopulate dimensions receive slots and the leading ones stay 1. Where the
  // powers of two do not divide evenly, the later dimension gets more: 32 over two dimensions is 4
  // x 8. A count that is no power of two is rounded up: 6 gives 2 x 4 = 8.
  const std::vector<Row> rows = {
      {3, 3, 16, {2, 2, 4}}, {3, 1, 8, {1, 1, 8}}, {2, 2, 6, {2, 4}}, {1, 1, 1, {1}}, {4, 2, 32, {1, 1, 4, 8}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.numDims) + "," + std::to_string(r.toPopulate) + "," + std::to_string(r.slots));
    EXPECT_EQ(HeProfileOptimizer::getDimsSizes(r.numDims, r.toPopulate, r.slots), r.expected);
  }
  // Both counts are zero here, so this also fixes the order of the checks: numDims is tested
  // before numDimsToPopulate.
  EXPECT_EQ(assertConditionOf([] { HeProfileOptimizer::getDimsSizes(0, 0, 4); }), "numDims >= 1");
  EXPECT_EQ(assertConditionOf([] { HeProfileOptimizer::getDimsSizes(2, 3, 4); }), "numDims >= numDimsToPopulate");
  EXPECT_EQ(assertConditionOf([] { HeProfileOptimizer::getDimsSizes(2, 0, 4); }), "numDimsToPopulate >= 1");
  EXPECT_EQ(assertConditionOf([] { HeProfileOptimizer::getDimsSizes(2, 2, 0); }), "numSlotsToPopulate >= 1");
}

TEST(HeProfileOptimizerLayoutsTest, SplitsSlotsWithTheLastDimensionOutermost)
{
  const LayoutSearch search(512, 32768);
  using Options = std::vector<std::vector<int>>;
  // The last dimension takes 1, 2 and then 4, and the dimensions before it share what is left: 4,
  // 2 and 1.
  EXPECT_EQ(search.optimizer->getDimSizesOptionsRecursive(2, 4), (Options{{4, 1}, {2, 2}, {1, 4}}));
  EXPECT_EQ(search.optimizer->getDimSizesOptionsRecursive(3, 2), (Options{{2, 1, 1}, {1, 2, 1}, {1, 1, 2}}));
  EXPECT_EQ(search.optimizer->getDimSizesOptionsRecursive(1, 8), (Options{{8}}));
  // Zero slots give an empty list here, not a failed assertion as in getDimsSizes.
  EXPECT_EQ(search.optimizer->getDimSizesOptionsRecursive(2, 0), Options{});

  // Every split becomes a layout, the batch dimension keeping its fixed tile size.
  const LayoutSearch batched(2, 64, [](HeRunRequirements& req) { req.optimizeForBatchSize(2); });
  // The batch tile of 2 leaves 8 / 2 = 4 slots for the other two dimensions, which are split in
  // the same order as the (2, 4) case above.
  EXPECT_EQ(layoutTexts(batched.optimizer->getAllLayouts(testMode("m", 3, 0), 8)),
            (std::vector<std::string>{"( 2 x 4 x 1 )", "( 2 x 2 x 2 )", "( 2 x 1 x 4 )"}));
}

TEST(HeProfileOptimizerLayoutsTest, SlotCountsFollowTheContextTheModeAndTheBatch)
{
  struct Row
  {
    std::string name;
    int minSlots, maxSlots;
    std::function<void(HeRunRequirements&)> adjust;
    ModelMode mode;
    std::vector<int> expected;
  };
  // The options are the powers of two within the context's bounds. A mode minimum of 3000 drops
  // 1024 and 2048, yet a fixed count of 2048 is returned although it lies below that minimum. A
  // batch tile of 8 cannot fit into 2 or 4 slots, so those go, unless the batch dimension is
  // degenerate and takes no slots.
  const std::vector<Row> rows = {
      {"mode minimum 3000", 1024, 32768, {}, testMode("m", 2, std::nullopt, {}, 3000), {4096, 8192, 16384, 32768}},
      {"fixed 2048 alone",
       1024,
       32768,
       [](HeRunRequirements& r) { r.setFixedNumSlots(2048); },
       testMode("m", 2, std::nullopt, {}, 3000),
       {2048}},
      {"batch tile 8 skips smaller",
       2,
       64,
       [](HeRunRequirements& r) { r.optimizeForBatchSize(8); },
       testMode("m", 2, 0),
       {8, 16, 32, 64}},
      {"degenerate batch keeps all",
       2,
       16,
       [](HeRunRequirements& r) { r.optimizeForBatchSize(8); },
       testMode("m", 2, 0, {0}),
       {2, 4, 8, 16}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const LayoutSearch search(r.minSlots, r.maxSlots, r.adjust);
    EXPECT_EQ(search.optimizer->getNumSlotsOptions(r.mode), r.expected);
  }
}

TEST(HeProfileOptimizerLayoutsTest, StartLayoutsBalancedAndBehindTheBatch)
{
  struct Row
  {
    std::string name;
    ModelMode mode;
    int slots;
    std::string balanced;
    std::optional<std::string> unbalanced;
  };
  // With a batch tile of 4, 64 slots leave 16 for the rest. The balanced start splits them 4 x 4;
  // the unbalanced one gives all 16 to a single neighbour of the batch, the dimension after it or,
  // when the batch is last, the one before it.
  const std::vector<Row> rows = {
      // Every dimension lies behind a batch that comes first: the slots go next to it alone.
      {"batch first, tile 4", testMode("m", 3, 0), 64, "( 4 x 4 x 4 )", "( 4 x 16 x 1 )"},
      {"batch last", testMode("m", 3, 2), 64, "( 4 x 4 x 4 )", "( 1 x 16 x 4 )"},
      {"batch in the middle", testMode("m", 3, 1), 64, "( 4 x 4 x 4 )", "( 1 x 4 x 16 )"},
      {"one free dimension, no batch", testMode("m", 2, std::nullopt, {0}), 64, "( 1 x 64 )", "( 1 x 64 )"},
  };
  const LayoutSearch search(2, 64, [](HeRunRequirements& req) { req.optimizeForBatchSize(4); });
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The balanced result is dereferenced unchecked, so each row must be one for which a balanced
    // start exists.
    EXPECT_EQ(search.optimizer->getStartState(r.mode, r.slots, true)->tileLayoutToString(), r.balanced);
    const std::optional<TTShape> unbalanced = search.optimizer->getStartState(r.mode, r.slots, false);
    // Stops the test on a mismatch, so that the expected text is dereferenced below only when it
    // is present.
    ASSERT_EQ(unbalanced.has_value(), r.unbalanced.has_value());
    if (unbalanced) {
      EXPECT_EQ(unbalanced->tileLayoutToString(), *r.unbalanced);
    }
  }
  // With the batch tile size searched, the batch starts at 1 and the slots go behind it.
  const LayoutSearch free(2, 64, [](HeRunRequirements& req) { req.setNoFixedBatchSize(); });
  // Unlike the fixed batch tile above, which fills the dimension next to the batch, this start
  // puts all 64 slots in the last dimension.
  EXPECT_EQ(free.optimizer->getStartState(testMode("m", 3, 0), 64, false)->tileLayoutToString(), "( 1 x 1 x 64 )");
}

TEST(HeProfileOptimizerLayoutsTest, NeighboursMoveDoubleAndHalve)
{
  const ModelMode noBatch = testMode("m", 2, std::nullopt);
  struct Row
  {
    std::string name;
    std::function<void(HeRunRequirements&)> adjust;
    ModelMode mode;
    TTShape layout;
    std::vector<std::string> expected;
  };
  // The expected order is part of the check. Without a batch, moves of a factor of two between
  // dimensions come first, then the doubled layout, then the halved one: (1, 4) gives 2 x 2, 2 x 4
  // and 1 x 2. With a searched batch tile, the other dimension is doubled and halved first, then
  // trades with the batch, and the whole tile comes last: (4, 8) ends in 32 x 1. For (4, 2) the
  // trade already yields 8 x 1, so it is listed once.
  const std::vector<Row> rows = {
      {"(1, 4)", {}, noBatch, TTShape({1, 4}), {"( 2 x 2 )", "( 2 x 4 )", "( 1 x 2 )"}},
      {"(1, 1): no move, no halving", {}, noBatch, TTShape({1, 1}), {"( 2 x 1 )"}},
      {"fixed slots: moves only",
       [](HeRunRequirements& r) { r.setFixedNumSlots(4); },
       noBatch,
       TTShape({1, 4}),
       {"( 2 x 2 )"}},
      {"the largest layout is not doubled", {}, noBatch, TTShape({8, 8}), {"( 4 x 16 )", "( 16 x 4 )", "( 4 x 8 )"}},
      {"searched batch tile trades with the others, and may take the whole tile",
       [](HeRunRequirements& r) { r.setNoFixedBatchSize(); },
       testMode("m", 2, 0),
       TTShape({4, 8}),
       {"( 4 x 16 )", "( 4 x 4 )", "( 2 x 16 )", "( 8 x 4 )", "( 32 x 1 )"}},
      {"a batch tile one halving from the whole tile is not repeated",
       [](HeRunRequirements& r) { r.setNoFixedBatchSize(); },
       testMode("m", 2, 0),
       TTShape({4, 2}),
       {"( 4 x 4 )", "( 4 x 1 )", "( 2 x 4 )", "( 8 x 1 )"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The upper bound of 64 is what keeps the 8 x 8 row from being doubled, since it already holds
    // 64 slots.
    const LayoutSearch search(2, 64, r.adjust);
    EXPECT_EQ(layoutTexts(search.optimizer->getNeighbourStates(r.mode, r.layout)), r.expected);
  }
}

TEST(HeProfileOptimizerLayoutsTest, TransformerSearchTriesOneBootstrappableLayout)
{
  TestLinearContent content = linearContent();
  const ModelMode transformer = testMode(ModelMode::TRANSFORMER_MODE, 3, 0);
  // Replaces the content's modes, so the transformer mode is the only one the model defines.
  content.modes = {transformer};
  const auto plain = makeTestLinearPlain(content);
  std::ostringstream out;

  {
    // The flag off: 64 x 64 x 8, simulated with bootstrapping only.
    const TransformerFlag flag(false);
    const HeProfileOptimizer optimizer(*plain, pricingRequirements());
    const std::optional<HeProfile> profile = optimizer.searchProfilesForMode(transformer, false, out);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->getTileLayout().tileLayoutToString(), "( 64 x 64 x 8 )");
    EXPECT_TRUE(profile->getHeConfigRequirement().bootstrappable);
    // One evaluation shows that no neighbouring layout or other slot count was tried.
    EXPECT_EQ(optimizer.getNumEvaluatedProfiles(), 1);
  }
  {
    // A fixed layout is the one layout.
    const TransformerFlag flag(true);
    HeRunRequirements req = pricingRequirements();
    req.setFixedTileLayout(TTShape({32, 32, 16}));
    const HeProfileOptimizer optimizer(*plain, req);
    // The same model with the same flag throws in the next block, so finding a profile here shows
    // that a fixed layout takes precedence over the layout by attention heads.
    const std::optional<HeProfile> profile = optimizer.searchProfilesForMode(transformer, false, out);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->getTileLayout().tileLayoutToString(), "( 32 x 32 x 16 )");
  }
  {
    // The layout by attention heads needs a plain neural network.
    const TransformerFlag flag(true);
    const HeProfileOptimizer optimizer(*plain, pricingRequirements());
    // The test's linear model is not a neural network, so the cast to one by reference fails with
    // std::bad_cast.
    EXPECT_THROW(optimizer.searchProfilesForMode(transformer, false, out), std::bad_cast);
  }
}

TEST(HeProfileOptimizerLayoutsTest, TransformerRefusesAFixedLayoutOfNonSquareMatrixTiles)
{
  TestLinearContent content = linearContent();
  const ModelMode transformer = testMode(ModelMode::TRANSFORMER_MODE, 3, 0);
  content.modes = {transformer};
  const auto plain = makeTestLinearPlain(content);
  HeRunRequirements req = pricingRequirements();
  // This holds 32768 slots, as many as the accepted 64 x 64 x 8, so the unequal first two sizes
  // are what rules it out.
  req.setFixedTileLayout(TTShape({64, 32, 16}));
  const HeProfileOptimizer optimizer(*plain, req);
  std::ostringstream out;
  EXPECT_FALSE(optimizer.searchProfilesForMode(transformer, false, out).has_value());
  // The refusal comes before any simulation, so nothing is counted as evaluated.
  EXPECT_EQ(optimizer.getNumEvaluatedProfiles(), 0);
  // Guards the begin() below, which must not be dereferenced on an empty collection.
  ASSERT_EQ(optimizer.getReasons().size(), 1u);
  EXPECT_EQ(optimizer.getReasons().begin()->first,
            "Model defines mode transformer_3d that requires square matrix tiles (equal first two tile sizes), which "
            "are not compatible with a fixed tile layout of [-1/64, -1/32, -1/16]");
}

TEST(HeProfileOptimizerLayoutsTest, TransformerLayoutByAttentionHeads)
{
  struct Row
  {
    int heads;
    std::string expected; // the layout, or the failed condition
  };
  // The passing rows fill 32768 slots: 64 x 64 x 8 and 128 x 128 x 2. Dividing by 12 leaves a
  // remainder of 8. Dividing by 4 gives 8192, which is no square, so the root's check fails. Zero
  // heads must be caught before the remainder is taken.
  const std::vector<Row> rows = {
      {8, "( 64 x 64 x 8 )"},          {2, "( 128 x 128 x 2 )"}, {12, "slots % heads == 0"},
      {4, "rt * rt * heads == slots"}, {0, "heads >= 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.heads);
    std::string got;
    const std::string condition = assertConditionOf(
        [&] { got = HeProfileOptimizer::getTransformerSplitDimsLayout(r.heads).tileLayoutToString(); });
    // The layout text counts only when nothing was thrown; otherwise the failed condition is
    // compared, so one column serves both kinds of row.
    EXPECT_EQ(condition == "<no exception>" ? got : condition, r.expected);
  }
}

// Adds nothing to its base; it gives the tests priced for SEAL a suite name of their own.
class HeProfileOptimizerSealLayoutsTest : public SealPricedTest
{};

TEST_F(HeProfileOptimizerSealLayoutsTest, TransformerNeverRunsOnSeal)
{
  TestLinearContent content = linearContent();
  content.modes = {testMode(ModelMode::TRANSFORMER_MODE, 3, 0)};
  const auto plain = makeTestLinearPlain(content);
  // With the flag off, the mode's layout is the one that succeeds on the bootstrappable pricing
  // context above, so the refusal here is down to the context.
  const TransformerFlag flag(false);
  const HeProfileOptimizer optimizer(*plain, sealRequirements());
  std::ostringstream out;
  EXPECT_FALSE(optimizer.searchProfilesForMode(content.modes[0], false, out).has_value());
  ASSERT_EQ(optimizer.getReasons().size(), 1u);
  EXPECT_EQ(optimizer.getReasons().begin()->first,
            "Bootstrappable simulation not possible, HE context SEAL_CKKS does not support bootstrap");
}

} // namespace orvane::test
