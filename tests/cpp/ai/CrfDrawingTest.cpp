// Drawing the completely random forest: the pre-order sequence of draws from one generator, the
// partitions of each level, seeds, and the refusals of setHyperParams.
#include "CrfTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orvane::crf_drawing_test {

using test::crfConditionsOf;
using test::crfMockup;
using test::crfPredictors;
using test::CrfReferenceDrawing;
using test::errorOf;

// Both sides start from the same seed: the Crf draws with its own generator and the reference
// repeats the draws separately, so a changed order or number of draws shows up as different
// conditions.
TEST(CrfDrawingTest, ForestEqualsAnIndependentDrawing)
{
  auto he = crfMockup();
  struct Row
  {
    uint32_t seed;
    int numTrees;
    int depth;
  };
  // 4294967294 is the largest seed that is still taken as a seed, since 4294967295 is KEEP_SEED.
  // The rows also cover depth 1, where each tree has a single split.
  for (const Row& row : {Row{1, 3, 3}, Row{12345, 4, 4}, Row{12345, 2, 1}, Row{4294967294u, 1, 6}}) {
    SCOPED_TRACE("seed " + std::to_string(row.seed) + ", depth " + std::to_string(row.depth));
    Crf crf(*he);
    crf.setHyperParams(row.numTrees, row.depth, crfPredictors(), row.seed);
    crf.initRandomWeights();
    // One reference serves both comparisons of a row. Its generator must advance past the first
    // forest, or the second comparison would expect the first forest again.
    CrfReferenceDrawing reference(row.seed, crfPredictors());
    EXPECT_EQ(crfConditionsOf(crf), reference.forest(row.numTrees, row.depth));
    // Drawing again continues the generator.
    crf.initRandomWeights();
    EXPECT_EQ(crfConditionsOf(crf), reference.forest(row.numTrees, row.depth));
  }
}

// Checks the structure of the trees without the reference drawing: at each node the left and right
// halves of its leaves must carry two disjoint, non-empty sets that together make up one
// predictor.
TEST(CrfDrawingTest, EveryLevelPartitionsOnePredictor)
{
  auto he = crfMockup();
  const std::vector<PredictorDescription> predictors = crfPredictors();
  const int depth = 5;
  Crf crf(*he);
  crf.setHyperParams(6, depth, predictors, 99);
  crf.initRandomWeights();
  int ordinalCuts = 0;
  for (const auto& tree : crfConditionsOf(crf)) {
    ASSERT_EQ(tree.size(), 32u);
    for (const auto& leaf : tree)
      ASSERT_EQ(leaf.size(), static_cast<std::size_t>(depth));
    for (int level = 0; level < depth; ++level) {
      // With depth 5, level 0 has one node of 32 leaves and level 4 has 16 nodes of 2 leaves, so
      // width / 2 is at least 1 and first + width / 2 stays inside the node.
      const int width = 1 << (depth - level); // leaves under a node of this level
      for (int first = 0; first < 32; first += width) {
        // The first leaf of each half stands for its half; the loop below then holds the other
        // leaves to the same condition.
        const std::set<int>& a = tree[first][level];
        const std::set<int>& b = tree[first + width / 2][level];
        for (int i = first; i < first + width; ++i)
          EXPECT_EQ(tree[i][level], i < first + width / 2 ? a : b);
        // These must be assertions that stop the test, because *a.begin() and *b.begin() are
        // dereferenced below.
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        // One column is enough to find the predictor, as no two predictors share a column. The
        // comparison with p->columns below then rejects a split that mixes predictors.
        const auto p = std::find_if(predictors.begin(), predictors.end(),
                                    [&](const PredictorDescription& d) { return d.columns.count(*a.begin()) > 0; });
        ASSERT_NE(p, predictors.end());
        std::set<int> both = a;
        both.insert(b.begin(), b.end());
        EXPECT_EQ(both, p->columns);
        // Equal sizes prove that the halves do not overlap: {0, 1} and {1, 2} would unite to 3
        // columns while their sizes add up to 4.
        EXPECT_EQ(both.size(), a.size() + b.size());
        if (p->isOrdinal) {
          // A std::set is sorted, so the largest column on the left lying below the smallest on
          // the right is enough to show a single cut.
          EXPECT_LT(*a.rbegin(), *b.begin()); // a prefix and the suffix
          ++ordinalCuts;
        }
      }
    }
  }
  // Without this the ordinal check could pass by never running, if no node happened to split an
  // ordinal predictor.
  EXPECT_GT(ordinalCuts, 0);
}

TEST(CrfDrawingTest, SeedsGiveTheSameForest)
{
  auto he = crfMockup();
  Crf a(*he);
  Crf b(*he);
  a.setHyperParams(3, 4, crfPredictors(), 2024);
  b.setHyperParams(3, 4, crfPredictors(), 2024);
  EXPECT_EQ(a.getSeed(), 2024u);
  a.initRandomWeights();
  b.initRandomWeights();
  EXPECT_EQ(crfConditionsOf(a), crfConditionsOf(b));

  // 4294967295 keeps the seed drawn at construction, and the generator where it stands.
  Crf c(*he);
  // The seed drawn at construction is not known beforehand, so it is read back and given to the
  // reference.
  const uint32_t drawn = c.getSeed();
  c.setHyperParams(2, 3, crfPredictors(), Crf::KEEP_SEED);
  EXPECT_EQ(c.getSeed(), drawn);
  c.initRandomWeights();
  EXPECT_EQ(crfConditionsOf(c), CrfReferenceDrawing(drawn, crfPredictors()).forest(2, 3));
  // Setting the same hyper-parameters again with KEEP_SEED must not restart the generator: the
  // next drawing has to be the second forest of the sequence, not a repeat of the first.
  c.setHyperParams(2, 3, crfPredictors(), Crf::KEEP_SEED);
  c.initRandomWeights();
  CrfReferenceDrawing continued(drawn, crfPredictors());
  // The result is dropped on purpose; the call only moves the reference past the first forest.
  continued.forest(2, 3);
  EXPECT_EQ(crfConditionsOf(c), continued.forest(2, 3));
}

// Compares the whole message of each refusal, then checks that neither a configured Crf nor a new
// one has taken over part of the refused values.
TEST(CrfDrawingTest, SetHyperParamsRefusesBeforeAnyChange)
{
  auto he = crfMockup();
  using P = PredictorDescription;
  struct Row
  {
    const char* name;
    int numTrees;
    int depth;
    std::vector<P> predictors;
    std::string message;
  };
  const std::string order =
      " (predictors count from 0 in the order given: the categorical ones, then the ordinal ones)";
  // The sets are named as the Python caller gives them (categorical_predictors, ordinal_predictors).
  const std::string every = ". Every column of the samples, 0, 1, 2, ... with no gap, is a one-hot value of one "
                            "predictor: add column ";
  const std::string gapFix = every + "0 to the set of the predictor whose value it is, or give a predictor for it";
  const std::string noSet = "Column 0 is not matched to any predictor. No set of categorical_predictors or "
                            "ordinal_predictors includes it";
  const std::string oneValue =
      "A predictor's columns are the one-hot columns of its values, and a tree splits a predictor into two non-empty "
      "sets of them: give each predictor the columns of its 2 or more values (a feature of one value tells the samples "
      "apart nowhere: leave it out of the samples)";
  // The row with 10001 predictors repeats {0, 1}, so its columns overlap as well; the expected
  // message shows that the number of predictors is reported ahead of the overlap.
  const std::vector<Row> rows = {
      {"shared column 3",
       2,
       2,
       {P(0, {0, 1, 2, 3}), P(1, {3, 4})},
       "Crf.set_hyper_params: Invalid predictor descriptions. The predcitors with indexes 1 and 0 both include column "
       "3 "
       "in their representative columns set. A column is one value of one predictor: give column 3 to only one of "
       "them" +
           order},
      {"column 2 missing",
       2,
       2,
       {P(0, {0, 1}), P(0, {3, 4})},
       "Crf.set_hyper_params: Invalid predictor descriptions. Column 2 Is not matched to any predictor. No set of "
       "categorical_predictors or ordinal_predictors includes it, where they include column 1 and then column 3" +
           every +
           "2 to the set of the predictor whose value it is, or give a predictor for it (or number the columns after "
           "it down to close the gap)"},
      {"column 0 missing",
       2,
       2,
       {P(0, {1, 2})},
       "Crf.set_hyper_params: Invalid predictor descriptions. " + noSet + ", where their first column is 1" + gapFix},
      {"no predictor",
       2,
       2,
       {},
       "Crf.set_hyper_params: Invalid predictor descriptions. " + noSet + ", as none is given" + gapFix},
      // Column 0 is there: the negative index is the fault, named as such.
      {"negative column",
       2,
       2,
       {P(0, {0, 1}), P(0, {-1, 2, 3})},
       "Crf.set_hyper_params: Invalid predictor descriptions. The predictor with index 1 includes column -1, and a "
       "negative index names no column: the columns are those of the samples, numbered from 0. Give each set of "
       "categorical_predictors and ordinal_predictors the indexes of its predictor's one-hot columns, 0 or more, so "
       "that together they cover columns 0, 1, 2, ... with no gap" +
           order},
      {"no tree", 0, 2, crfPredictors(), "Crf.set_hyper_params: invalid num_trees 0: give 1 to 10000 trees"},
      {"too many trees", 10001, 2, crfPredictors(),
       "Crf.set_hyper_params: invalid num_trees 10001: give 1 to 10000 trees"},
      {"depth 0", 2, 0, crfPredictors(), "Crf.set_hyper_params: invalid depth 0: give 1 to 11"},
      {"depth 12", 2, 12, crfPredictors(), "Crf.set_hyper_params: invalid depth 12: give 1 to 11"},
      {"one column",
       2,
       2,
       {P(0, {0, 1}), P(0, {2})},
       "Crf.set_hyper_params: Invalid predictor descriptions. The predictor with index 1 has 1 columns, while it "
       "should have between 2 and 100000. " +
           oneValue + order},
      {"no column",
       2,
       2,
       {P(0, {0, 1}), P(1, {})},
       "Crf.set_hyper_params: Invalid predictor descriptions. The predictor with index 1 has 0 columns, while it "
       "should have between 2 and 100000. " +
           oneValue + order},
      {"too many predictors", 2, 2, std::vector<P>(10001, P(0, {0, 1})),
       "Crf.set_hyper_params: Invalid predictor descriptions. At most 10000 predictors are supported, 10001 were "
       "given. Give at most 10000 predictors (train on fewer features)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Crf crf(*he);
    // The valid setting uses values that the refused call does not repeat together, above all seed
    // 5 against 77, so a seed stored before the checks would be seen below.
    crf.setHyperParams(3, 4, crfPredictors(), 5);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.setHyperParams(row.numTrees, row.depth, row.predictors, 77); }),
              row.message);
    EXPECT_EQ(crf.getNumTrees(), 3);
    EXPECT_EQ(crf.getDepth(), 4);
    EXPECT_EQ(crf.getSeed(), 5u);
    EXPECT_EQ(crf.getNumCols(), 13);
    EXPECT_EQ(crf.getPredictorDescriptions(), crfPredictors());
    // An object that was never configured must stay that way: a refused call may not mark the
    // hyper-parameters as set.
    Crf fresh(*he);
    EXPECT_THROW(fresh.setHyperParams(row.numTrees, row.depth, row.predictors, 77), std::invalid_argument);
    EXPECT_FALSE(fresh.areHyperParamsSet());
  }
  // Bounds that are accepted.
  Crf crf(*he);
  // These are only set, not drawn: 10000 trees of depth 11 would have 10000 * 2048 = 20480000
  // leaves.
  crf.setHyperParams(10000, 11, {P(0, {0, 1})}, 1);
  EXPECT_TRUE(crf.areHyperParamsSet());
  EXPECT_EQ(crf.getNumCols(), 2);
}

TEST(CrfDrawingTest, TreeRangesAndPartitions)
{
  // A depth of 3 gives the inclusive leaf range 0 to 7, which halves into 0 to 3 and 4 to 7. The
  // range 4 to 5 halves into two single leaves, where the recursion ends.
  const CrfTree::SubTree whole(3);
  EXPECT_EQ(whole.first, 0);
  EXPECT_EQ(whole.last, 7);
  EXPECT_EQ(whole.getLeftSubTree().last, 3);
  EXPECT_EQ(whole.getRightSubTree().first, 4);
  EXPECT_EQ(CrfTree::SubTree(4, 5).getLeftSubTree().last, 4);
  EXPECT_EQ(CrfTree::SubTree(4, 5).getRightSubTree().first, 5);

  auto he = crfMockup();
  for (uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    // One ordinal predictor: every split is a prefix / suffix cut.
    const std::vector<PredictorDescription> ordinal = {PredictorDescription(1, {3, 4, 5, 6})};
    CrfTree tree(*he, 2, ordinal, g);
    tree.initRandomWeights();
    EXPECT_TRUE(tree.getIsInitialized());
    const auto& leaves = tree.getLeaves();
    ASSERT_EQ(leaves.size(), 4u);
    // Leaves 0 and 1 lie under the same child of the root, as do 2 and 3, so each pair shares its
    // condition of level 0.
    EXPECT_EQ(leaves[0].getConditions()[0], leaves[1].getConditions()[0]);
    EXPECT_EQ(leaves[2].getConditions()[0], leaves[3].getConditions()[0]);
    // Leaf 0 holds the left side of the root's split and leaf 2 the right side; united they must
    // give back the whole predictor.
    std::set<int> top = leaves[0].getConditions()[0];
    top.insert(leaves[2].getConditions()[0].begin(), leaves[2].getConditions()[0].end());
    EXPECT_EQ(top, ordinal[0].columns);
    for (const CrfLeaf& leaf : leaves)
      for (const std::set<int>& condition : leaf.getConditions())
        EXPECT_TRUE(*condition.begin() == 3 || *condition.rbegin() == 6); // a prefix or a suffix
    // A categorical predictor of two columns: one column on each side, in either order.
    const std::vector<PredictorDescription> two = {PredictorDescription(0, {0, 1})};
    // Uses the generator that the tree has already advanced, so the 20 seeds give varied draws
    // here too.
    const std::pair<std::set<int>, std::set<int>> split = two[0].getRandomPartition(g);
    EXPECT_EQ(split.first.size(), 1u);
    EXPECT_EQ(split.second.size(), 1u);
    EXPECT_NE(split.first, split.second);
  }
  // Predictors that cannot be split are refused instead of drawing forever.
  std::mt19937 g(1);
  const std::vector<PredictorDescription> one = {PredictorDescription(0, {0})};
  EXPECT_THROW(one[0].getCategoricalPartition(g), std::logic_error);
  EXPECT_THROW(one[0].getOrdinalPartition(g), std::logic_error);
  // Depth 0 passes the constructor and is refused only when drawing starts, and the tree must then
  // still count as not initialized.
  CrfTree shallow(*he, 0, crfPredictors(), g);
  EXPECT_THROW(shallow.initRandomWeights(), std::logic_error);
  EXPECT_FALSE(shallow.getIsInitialized());
}

} // namespace orvane::crf_drawing_test
