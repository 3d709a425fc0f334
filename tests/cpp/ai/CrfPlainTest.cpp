// The plaintext completely random forest: scores of both methods, probabilities, the value of
// samples without score, category weights, the warning on zero predictors, the input and counter
// checks, assessResults, printing, and the refusals of a forest without trees.
#include "ai/completely_random_forest/CrfPlain.h"
#include "common/ErrorText.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace orvane::crf_plain_test {

using test::errorOf;

// Two categorical predictors ({0, 1} and {2, 3}) and two trees of one level, split by each.
CrfPlain handForest(std::pair<int, int> t1l0 = {4, 3})
{
  // A leaf takes its condition sets, then its counters for label 0 and label 1. Both trees total
  // (5, 7), i.e. 12 samples: 3 + 2 and 1 + 6 in tree 0, 4 + 1 and 3 + 4 in tree 1. The ratio and
  // counter tests rely on these totals, so changing a number here moves their expected values.
  // t1l0 replaces the counters of leaf 0 of tree 1 to upset a single leaf.
  std::vector<std::vector<CrfLeafPlain>> trees = {
      {CrfLeafPlain({{0}}, 3, 1), CrfLeafPlain({{1}}, 2, 6)},
      {CrfLeafPlain({{2}}, t1l0.first, t1l0.second), CrfLeafPlain({{3}}, 1, 4)},
  };
  // The last argument must equal the number of columns the descriptions cover, here 2 + 2; the
  // constructor throws otherwise.
  return CrfPlain(trees, {PredictorDescription(0, {0, 1}), PredictorDescription(0, {2, 3})}, 4);
}

// samples returns a [rows, 4] tensor.
DoubleTensor samples(const std::vector<std::vector<double>>& rows)
{
  // The width is fixed at the four columns of handForest, so each row has to list four values.
  DoubleTensor t({static_cast<int>(rows.size()), 4});
  t.init(rows);
  return t;
}

// The first four samples reach the four possible pairs of leaves, one per tree. The last has no 1
// in columns 0 and 1, so it reaches no leaf of tree 0 and is scored by tree 1 alone.
const DoubleTensor handSamples = samples({{1, 0, 1, 0}, {0, 1, 0, 1}, {1, 0, 0, 1}, {0, 1, 1, 0}, {0, 0, 1, 0}});

// rowsOf returns the rows of a [n, k] tensor.
std::vector<std::vector<double>> rowsOf(const DoubleTensor& t)
{
  const std::vector<double> v = t.getFlattened(false);
  const int k = t.getDimSize(1);
  std::vector<std::vector<double>> res;
  // Steps through the values k at a time; this works because getFlattened(false) keeps the values
  // of a row next to each other.
  for (std::size_t i = 0; i < v.size(); i += k)
    res.emplace_back(v.begin() + i, v.begin() + i + k);
  return res;
}

// Has to return void because ASSERT_EQ returns from the function it stands in. A failed row count
// therefore leaves only this helper, and the calling test goes on.
void expectRowsNear(const DoubleTensor& t, const std::vector<std::vector<double>>& expected)
{
  const auto rows = rowsOf(t);
  // Guards the indexing of expected below. The column count is not checked, so each expected row
  // needs at least as many values as the tensor has columns.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      EXPECT_NEAR(rows[r][c], expected[r][c], 1e-12) << "row " << r << ", column " << c;
}

TEST(CrfPlainTest, ScoresProbabilitiesAndCategories)
{
  struct Row
  {
    // A row gives the settings and the scores predictAux should return with them; the
    // probabilities are derived from those scores in the loop.
    const char* method;
    std::pair<double, double> weights;
    std::vector<std::vector<double>> scores;
    std::vector<double> categories;
  };
  // With "sum" the weighted counters of the reached leaves are added: sample 0 reaches (3, 1) and
  // (4, 3), giving (7, 4), and weights (2, 1) make it (14, 4). With "voting" each leaf first
  // becomes shares of its own total, and these are averaged over both trees. Sample 4 reaches one
  // leaf only, yet its shares 4/7 and 3/7 are still divided by 2.
  const std::vector<Row> rows = {
      {"sum", {1, 1}, {{7, 4}, {3, 10}, {4, 5}, {6, 9}, {4, 3}}, {0, 1, 1, 1, 0}},
      {"sum", {2, 1}, {{14, 4}, {6, 10}, {8, 5}, {12, 9}, {8, 3}}, {0, 1, 0, 0, 0}},
      {"sum", {3, 4}, {{21, 16}, {9, 40}, {12, 20}, {18, 36}, {12, 12}}, {0, 1, 1, 1, 0}}, // a tie gives 0
      {"voting",
       {1, 1},
       {{(3 / 4.0 + 4 / 7.0) / 2, (1 / 4.0 + 3 / 7.0) / 2},
        {(2 / 8.0 + 1 / 5.0) / 2, (6 / 8.0 + 4 / 5.0) / 2},
        {(3 / 4.0 + 1 / 5.0) / 2, (1 / 4.0 + 4 / 5.0) / 2},
        {(2 / 8.0 + 4 / 7.0) / 2, (6 / 8.0 + 3 / 7.0) / 2},
        {(4 / 7.0) / 2, (3 / 7.0) / 2}},
       {0, 1, 1, 1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.weights.first));
    // A new forest for each row keeps the method and weights of one case out of the next.
    CrfPlain forest = handForest();
    forest.setPredictionMethod(row.method);
    forest.setCategoryWeights(row.weights.first, row.weights.second);
    DoubleTensor out;
    testing::internal::CaptureStderr(); // sample 4 has a zero predictor
    forest.predictAux(out, handSamples);
    expectRowsNear(out, row.scores);
    forest.predict(out, handSamples);
    // out still had two columns from predictAux, so this also checks that predict reshapes a used
    // tensor.
    EXPECT_EQ(out.getShape(), (std::vector<int>{5, 1}));
    EXPECT_EQ(out.getFlattened(false), row.categories);
    forest.predictProba(out, handSamples);
    testing::internal::GetCapturedStderr();
    std::vector<std::vector<double>> proba;
    // A probability is a score over the sum of both scores, e.g. (7, 4) becomes 7/11 and 4/11. The
    // halving of sample 4 under "voting" cancels here, leaving 4/7 and 3/7. No row scores (0, 0),
    // so the division is defined.
    for (const auto& s : row.scores)
      proba.push_back({s[0] / (s[0] + s[1]), s[1] / (s[0] + s[1])});
    expectRowsNear(out, proba);
  }
}

TEST(CrfPlainTest, CountsOfAllTrees)
{
  const CrfPlain forest = handForest();
  DoubleTensor out;
  testing::internal::CaptureStderr();
  forest.predictCountAllTrees(out, samples({{1, 0, 0, 1}, {0, 0, 0, 0}, {0, 1, 1, 0}}));
  testing::internal::GetCapturedStderr();
  // The dimensions are tree, sample, label.
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 3, 2}));
  // Read in pairs, three samples of tree 0 and then three of tree 1. The all-zero sample in the
  // middle has (0, 0) in both trees, and sample 2 has (2, 6) and then (4, 3).
  EXPECT_EQ(out.getFlattened(false), (std::vector<double>{3, 1, 0, 0, 2, 6, 1, 4, 0, 0, 4, 3}));
}

TEST(CrfPlainTest, SamplesWithoutScore)
{
  CrfPlain forest = handForest();
  // Sample 0 reaches no leaf in either tree. Sample 1 scores (7, 4) and shows that the handling of
  // missing scores leaves ordinary samples alone.
  const DoubleTensor none = samples({{0, 0, 0, 0}, {1, 0, 1, 0}});
  DoubleTensor out;
  testing::internal::CaptureStderr();
  // A new forest gives (0, 0); "data_ratio" the label shares of the first tree, 5 and 7 of 12.
  forest.predictProba(out, none);
  expectRowsNear(out, {{0, 0}, {7 / 11.0, 4 / 11.0}});
  forest.setNanHandlingMethod("data_ratio");
  forest.predictProba(out, none);
  expectRowsNear(out, {{5 / 12.0, 7 / 12.0}, {7 / 11.0, 4 / 11.0}});
  // The category follows the substituted pair: 7/12 is greater than 5/12, so the sample without
  // score gets 1.
  forest.predict(out, none);
  EXPECT_EQ(out.getFlattened(false), (std::vector<double>{1, 0}));
  // "nan" ignores the pair: NaN probabilities, category 0.
  forest.setNanHandlingMethod("nan", {0.3, 0.7});
  forest.predictProba(out, none);
  // EXPECT_NEAR and EXPECT_EQ fail on NaN, which compares unequal to everything, so isnan is
  // needed.
  EXPECT_TRUE(std::isnan(out.at(0, 0)));
  EXPECT_TRUE(std::isnan(out.at(0, 1)));
  forest.predict(out, none);
  EXPECT_EQ(out.getFlattened(false), (std::vector<double>{0, 0}));
  // "value", then new category weights: the ratio with the new weights replaces the value.
  forest.setNanHandlingMethod("value", {0.3, 0.7});
  EXPECT_EQ(forest.getNanProba(), (CrfPlain::Pair{0.3, 0.7}));
  // Leaving the pair out resets it to (0, 0) and does not keep the previous one.
  forest.setNanHandlingMethod("value");
  EXPECT_EQ(forest.getNanProba(), (CrfPlain::Pair{0, 0}));
  forest.setNanHandlingMethod("value", {0.3, 0.7});
  forest.setCategoryWeights(1, 2);
  // The weighted label totals are 5 * 1 and 7 * 2, so the shares are 5/19 and 14/19.
  EXPECT_DOUBLE_EQ(forest.getNanProba()[0], 5 / 19.0);
  EXPECT_DOUBLE_EQ(forest.getNanProba()[1], 14 / 19.0);
  forest.setCategoryWeights(2, 1);
  // Weights replace the earlier ones and do not multiply them: 5 * 2 and 7 * 1 give 10/17,
  // whatever was set before.
  EXPECT_DOUBLE_EQ(forest.getNanProba()[0], 10 / 17.0);
  EXPECT_EQ(forest.computeTrainingDataRatio(), forest.getNanProba());
  testing::internal::GetCapturedStderr();

  // "voting": a reached leaf whose weighted counters are both 0 adds nothing.
  CrfPlain zero = handForest({0, 0});
  // Leaf (0, 0) has no shares to compute, as 0/0 would be NaN. Tree 0 alone gives 3/4 and 1/4,
  // still divided by two trees: 0.375 and 0.125.
  zero.setPredictionMethod("voting");
  zero.predictAux(out, samples({{1, 0, 1, 0}}));
  expectRowsNear(out, {{0.375, 0.125}});
}

TEST(CrfPlainTest, UnknownSettingNamesChangeNothing)
{
  CrfPlain forest = handForest();
  // Both settings are moved off their defaults first, so the checks at the end can tell an
  // unchanged forest from one that was reset.
  forest.setPredictionMethod("voting");
  forest.setNanHandlingMethod("value", {0.25, 0.75});
  // Names must match exactly: different case, a space at either end and the empty string are all
  // refused.
  for (const char* name : {"Sum", "VOTING", " sum", "sum ", "", "average"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { forest.setPredictionMethod(name); }),
        "Unsupported prediction method: CrfPlain.set_prediction_method takes \"sum\" or \"voting\" (in lower case)");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                forest.setNanHandlingMethod(name, {0.5, 0.5});
              }),
              "Unsupported nan handling method: CrfPlain.set_nan_handling_method takes \"nan\", \"data_ratio\" or "
              "\"value\" (in lower case)");
  }
  for (const char* name : {"Data_ratio", "NaN", "values"})
    EXPECT_THROW(forest.setNanHandlingMethod(name), std::invalid_argument);
  EXPECT_EQ(forest.getPredictionMethod(), CrfPlain::PREDICTION_METHOD_VOTING);
  EXPECT_EQ(forest.getNanProba(), (CrfPlain::Pair{0.25, 0.75}));
}

TEST(CrfPlainTest, WarningOnSamplesWithZeroPredictors)
{
  const CrfPlain forest = handForest();
  const std::string head = "WARNING: ";
  // The warning text is compared in full, so a change of wording or line breaks in the forest has
  // to be made here too.
  const std::string text =
      " samples have predictors with zero value for all possible categories. The following list reports all such "
      "cases in the format of (sample: predictors):\n";
  struct Row
  {
    std::vector<std::vector<double>> rows;
    std::string expected;
  };
  // The count covers all affected samples, but at most five are listed: seven give "7" and entries
  // 0 to 4, then " ...". A sample appears once with all its zero predictors, as in "(1: 0, 1)".
  const std::vector<Row> rows = {
      {{{1, 0, 1, 0}}, ""},
      {{{1, 0, 1, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}, head + "2" + text + "(1: 0, 1)\n(2: 1)\n"},
      {std::vector<std::vector<double>>(5, {0, 0, 1, 0}), head + "5" + text + "(0: 0)\n(1: 0)\n(2: 0)\n(3: 0)\n(4: 0)"},
      {std::vector<std::vector<double>>(7, {1, 0, 0, 0}),
       head + "7" + text + "(0: 1)\n(1: 1)\n(2: 1)\n(3: 1)\n(4: 1) ...\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    testing::internal::CaptureStderr();
    DoubleTensor out;
    forest.predict(out, samples(row.rows));
    // Comparing the whole capture also shows that one predict call warns once, and not at all when
    // every predictor has a 1.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.expected);
  }
  // The map is keyed by sample index and leaves out sample 1, which has a 1 in both predictors.
  EXPECT_EQ(forest.getSamplesWithZeroPredictors(samples({{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 0}})),
            (std::map<int, std::vector<int>>{{0, {0, 1}}, {2, {1}}}));
}

TEST(CrfPlainTest, InputRefusals)
{
  const CrfPlain forest = handForest();
  struct Row
  {
    DoubleTensor input;
    std::string message;
    bool checked = true; // refused by verifyInputTensor too, else only when the trees are walked
  };
  // The advice shared by the messages on columns that are not one-hot.
  const std::string fix = " One-hot encode every predictor as for training, one column per category holding 1 for "
                          "the sample's category and 0 otherwise: with scikit-learn, encoder.transform(raw).toarray() "
                          "with the OneHotEncoder fitted to the training samples.";
  DoubleTensor withNan = samples({{1, 0, 1, 0}, {1, 0, 0, 1}});
  // Set after the tensor is built from valid rows, so row 1, column 2 is its only defect.
  withNan.at(1, 2) = std::nan("");
  const std::vector<Row> rows = {
      {DoubleTensor({2, 5}),
       "The given samples tensor has an invalid number of columns. The Given samples has 5, while 4 columns are "
       "expected. Give x as rows of 4 one-hot columns, shape [samples, 4], the columns of the predictors the forest "
       "was trained on."},
      {DoubleTensor({2, 2, 4}),
       "Two dimensional input tensor is expected. The given input tensor has 3 dimensions. Give x as rows of 4 "
       "one-hot columns, shape [samples, 4] (x.reshape(len(x), -1))."},
      {DoubleTensor({4}),
       "Two dimensional input tensor is expected. The given input tensor has 1 dimensions. Give x as rows of 4 "
       "one-hot columns, shape [samples, 4] (x.reshape(1, -1) for one sample)."},
      {samples({{1, 0, 1, 0}, {1, 1, 0, 1}}),
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 1, predictor 0: "
       "column 0 holds 1 and column 1 holds 1, while exactly one of the predictor's columns should hold 1 and the "
       "others 0." +
           fix},
      // Every column holds 0 or 1: a -1 beside a 1 used to pass as a predictor of no 1.
      {samples({{1, 0, 1, -1}}),
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 0, predictor 1: "
       "column 3 holds -1, while each column must hold 0 or 1 (one-hot)." +
           fix},
      {samples({{1, 0, 1, 0}, {0.5, 0.5, 0.5, 0.5}}),
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 1, predictor 0: "
       "column 0 holds 0.5, while each column must hold 0 or 1 (one-hot)." +
           fix},
      {withNan, "The given samples tensor holds the non-finite value nan in row 1, column 2. Drop the samples with "
                "missing values or impute them (e.g. with the most frequent category) before the one-hot encoding."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // A recognizable value in out, to show that a refused call writes nothing to it.
    DoubleTensor out = samples({{7, 7, 7, 7}});
    testing::internal::CaptureStderr();
    // The predict methods put their own name before the message, while verifyInputTensor throws it
    // bare.
    const auto named = [&](const std::string& who) { return who + ": " + row.message; };
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { forest.predict(out, row.input); }), named("CrfPlain.predict"));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { forest.predictProba(out, row.input); }),
              named("CrfPlain.predict_proba"));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { forest.predictCountAllTrees(out, row.input); }),
              named("CrfPlain.predict_count_all_trees"));
    if (row.checked)
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { forest.verifyInputTensor(row.input); }), row.message);
    else
      EXPECT_NO_THROW(forest.verifyInputTensor(row.input));
    // Ends the capture and drops the text; googletest allows one stderr capture at a time, so the
    // next row could not start its own otherwise.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.getFlattened(), (std::vector<double>{7, 7, 7, 7})); // untouched
  }
  // A predictor without a 1 is a missing value: warned of, the sample reaches no leaf under it.
  DoubleTensor out;
  testing::internal::CaptureStderr();
  forest.predictAux(out, samples({{0, 0, 0, 0}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 10), "WARNING: 1");
  EXPECT_EQ(out.getFlattened(), (std::vector<double>{0, 0}));
}

TEST(CrfPlainTest, LeafConditions)
{
  const DoubleTensor s = samples({{1, 0, 0, 1}, {0.5, 0.7, 0, 0}, {1, 0, -2, 0}});
  // A leaf without conditions accepts any sample.
  EXPECT_TRUE(CrfLeafPlain({}, 0, 0).isLeafCorrect(s, 0));
  EXPECT_TRUE(CrfLeafPlain({{0, 1}, {3}}, 0, 0).isLeafCorrect(s, 0));
  // Conditions are joined by AND: {0, 1} totals 1, but column 2 is 0, so the leaf is not reached.
  EXPECT_FALSE(CrfLeafPlain({{0, 1}, {2}}, 0, 0).isLeafCorrect(s, 0));
  EXPECT_FALSE(CrfLeafPlain({{0}, {}}, 0, 0).isLeafCorrect(s, 0)); // an empty set totals 0
  EXPECT_FALSE(CrfLeafPlain({{0, 1}}, 0, 0).isLeafCorrect(s, 1));  // trunc(0.5) + 0.7 truncates to 0
  // Columns 0 to 2 of sample 2 total 1 + 0 - 2 = -1; a total that is neither 0 nor 1 throws.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              CrfLeafPlain({{0, 1, 2}}, 0, 0).isLeafCorrect(s, 2);
            }),
            CrfLeafPlain::NOT_ONE_HOT_MESSAGE);
  EXPECT_THROW(CrfLeafPlain({{7}}, 0, 0).isLeafCorrect(s, 0), std::out_of_range);
}

TEST(CrfPlainTest, VerifyCounters)
{
  handForest().verifyCounters(12);
  // One count less in leaf 0 of tree 1 gives 4 + 2 + 1 + 4 = 11, while tree 0 still passes.
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              handForest({4, 2}).verifyCounters(12);
            }),
            "CrfPlain is invalid. the sum of counters of tree #1 is 11, while it should be 12");
  // The total is still 12 (-1 + 8 + 1 + 4), so only the check for negative counters can catch this
  // leaf.
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              handForest({-1, 8}).verifyCounters(12);
            }),
            "CrfPlain is invalid. Leaf #0 of tree #1 has at least one negative counter. The counters are (-1, 8). "
            "Values might have been wrapped around due to small values range supported by the HeContext. Consider "
            "using a context which supports a larger range of values.");
  EXPECT_EQ(errorOf<std::runtime_error>([] { handForest().verifyCounters(13); }),
            "CrfPlain is invalid. the sum of counters of tree #0 is 12, while it should be 13");
}

TEST(CrfPlainTest, AssessResults)
{
  DoubleTensor a({4, 1});
  DoubleTensor b({4, 1});
  a.init({1, 0, 1, 0});
  b.init({1, 1, 0, 0});
  // Starting at -1 shows that assessResults sets the counts and does not add to what the caller
  // passes in.
  int tp = -1, fp = -1, tn = -1, fn = -1;
  // The first argument holds predictions, the second labels, and each sample falls in a different
  // class: in order tp, fn, fp, tn.
  CrfPlain::assessResults(a, b, tp, fp, tn, fn);
  EXPECT_EQ(std::vector<int>({tp, fp, tn, fn}), std::vector<int>({1, 1, 1, 1}));
  // Each addition is truncated: 0.6 + 0.6 adds up to 0, then 1.
  DoubleTensor p({3, 1});
  DoubleTensor q({3, 1});
  p.init({0.6, 0.6, 1});
  q.init({1, 1, 1});
  CrfPlain::assessResults(p, q, tp, fp, tn, fn);
  EXPECT_EQ(std::vector<int>({tp, fp, tn, fn}), std::vector<int>({1, 0, 0, 0}));
  // Both tensors have four elements, so it is the differing shape that is refused.
  EXPECT_THROW(CrfPlain::assessResults(a, DoubleTensor({2, 2}), tp, fp, tn, fn), std::invalid_argument);
  b.at(2) = INFINITY;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { CrfPlain::assessResults(a, b, tp, fp, tn, fn); }),
            "CrfPlain.assess_results: element 2 of the labels is not a finite value; give predictions and labels of 0 "
            "to 1");
  // The refused calls leave the counts of the last successful one in place.
  EXPECT_EQ(std::vector<int>({tp, fp, tn, fn}), std::vector<int>({1, 0, 0, 0}));
}

TEST(CrfPlainTest, DebugPrint)
{
  std::ostringstream out;
  CrfPlain().debugPrint("title", VERBOSITY_DETAILED, out);
  // Without trees not even the title is printed. The stream is used again below, so the later
  // comparison also relies on this being empty.
  EXPECT_EQ(out.str(), "");
  const CrfPlain forest({{CrfLeafPlain({{0, 2}, {1}}, 3, 4), CrfLeafPlain({{0, 2}, {3}}, 0, 1),
                          CrfLeafPlain({{1, 3}, {0}}, 5, 0), CrfLeafPlain({{1, 3}, {2}}, 0, 0)}},
                        {PredictorDescription(0, {0, 1, 2, 3})}, 4);
  forest.debugPrint("", VERBOSITY_REGULAR, out);
  // Columns of a set are joined by OR, the sets of a leaf by AND, in the order the leaf stores
  // them. An empty title adds no line.
  EXPECT_EQ(out.str(), "tree #0: \n"
                       "leaf #0: \ncounters: (3, 4)\ncondition: \n(0 OR 2) AND (1)\n"
                       "leaf #1: \ncounters: (0, 1)\ncondition: \n(0 OR 2) AND (3)\n"
                       "leaf #2: \ncounters: (5, 0)\ncondition: \n(1 OR 3) AND (0)\n"
                       "leaf #3: \ncounters: (0, 0)\ncondition: \n(1 OR 3) AND (2)\n");
}

TEST(CrfPlainTest, AForestWithoutTreesIsRefusedBeforeAnyChange)
{
  CrfPlain forest;
  const std::string message = "CrfPlain has no trees. Get one from Crf.decrypt_decode or load a saved one.";
  // Accepted without trees, since the given pair needs no counters; "data_ratio" below does need
  // them and throws.
  forest.setNanHandlingMethod("value", {0.2, 0.8});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { forest.computeTrainingDataRatio(); }), message);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { forest.setCategoryWeights(2, 3); }), message);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { forest.setNanHandlingMethod("data_ratio"); }), message);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { forest.verifyCounters(0); }), message);
  // setCategoryWeights(2, 3) and "data_ratio" failed before storing anything, so the initial
  // weights and the pair set above remain.
  EXPECT_EQ(forest.getCategoryWeights(), (CrfPlain::Pair{1, 1}));
  EXPECT_EQ(forest.getNanProba(), (CrfPlain::Pair{0.2, 0.8}));
  DoubleTensor out({1, 1});
  const DoubleTensor none({1, 1});
  // The one-column input would not fit a forest with 0 input columns either; the message shows
  // that the missing trees are reported first.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { forest.predict(out, none); }), message);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { forest.predictProba(out, none); }), message);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { forest.predictAux(out, none); }), message);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { forest.predictCountAllTrees(out, none); }), message);
  EXPECT_EQ(out.getShape(), (std::vector<int>{1, 1}));
  EXPECT_EQ(forest.getNumInputCols(), 0);
}

TEST(CrfPlainTest, ConstructorRefusesForestsThatDoNotFit)
{
  const std::vector<PredictorDescription> predictors = {PredictorDescription(0, {0, 1}),
                                                        PredictorDescription(0, {2, 3})};
  // a and b form a valid tree of one level, so the rows below can each spoil something around
  // them.
  const CrfLeafPlain a({{0}}, 1, 1);
  const CrfLeafPlain b({{1}}, 1, 1);
  struct Row
  {
    const char* name;
    std::vector<std::vector<CrfLeafPlain>> trees;
    std::vector<PredictorDescription> predictors;
    int numCols;
  };
  // A tree of depth d has 2^d leaves with d conditions each, the same depth in all trees. Hence
  // one or three leaves, two conditions in a tree of two leaves, and trees of 2 and 4 leaves are
  // refused. Columns run from 0 to numCols - 1, so column 4 of 4 is out of range.
  const std::vector<Row> rows = {
      {"columns differ from the predictors", {{a, b}}, predictors, 5},
      {"overlapping predictors", {{a, b}}, {PredictorDescription(0, {0, 1}), PredictorDescription(0, {1, 2})}, 4},
      {"one leaf", {{a}}, predictors, 4},
      {"three leaves", {{a, b, a}}, predictors, 4},
      {"ragged trees", {{a, b}, {a, b, a, b}}, predictors, 4},
      {"two conditions in a tree of two leaves", {{a, CrfLeafPlain({{1}, {2}}, 1, 1)}}, predictors, 4},
      {"column beyond numCols", {{a, CrfLeafPlain({{4}}, 1, 1)}}, predictors, 4},
      {"empty condition", {{a, CrfLeafPlain({{}}, 1, 1)}}, predictors, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(CrfPlain(row.trees, row.predictors, row.numCols), std::invalid_argument);
  }
  CrfLeafPlain threeCounters = a;
  // The leaf constructor takes exactly two counters, so a third has to be pushed on afterwards.
  threeCounters.counters.push_back(0);
  EXPECT_THROW(CrfPlain({{a, threeCounters}}, predictors, 4), std::invalid_argument);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { CrfPlain({{a}}, predictors, 4); }),
            "CrfPlain: the trees and predictor descriptions given do not make a forest: the number of leaves of a tree "
            "must be a power of two from 2 to 2048, not 1");
  // A forest with no trees, predictors or columns may be built; it is its use that is refused.
  EXPECT_NO_THROW(CrfPlain({}, {}, 0));
}

} // namespace orvane::crf_plain_test
