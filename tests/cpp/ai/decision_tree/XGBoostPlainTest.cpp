// The plain boosted trees: the tool's margins reproduced from the committed fixtures, the document
// members that change nothing, classes without trees, the shared features manager and histogram,
// and the refusals of hostile documents.

#include "XGBoostTestUtils.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::test {
namespace {

// The plain model returns the sum of the leaf values without the base margin, so the fixture's
// base margin is added to its outputs before they are compared with the tool's margins.
TEST(XGBoostPlainTest, ReproducesTheToolsMarginsWithItsBaseMargin)
{
  const DoubleTensor x = xgbFixtureMatrix("samples.csv");
  for (const std::string name : {"binary", "multi"}) {
    SCOPED_TRACE(name);
    const auto model = PlainModel::create(PlainModelHyperParams(), {xgbFixture(name + ".json")});
    // The factory is given just a file name and settings, so the type it returns shows that it
    // recognised the document as an ensemble.
    ASSERT_NE(std::dynamic_pointer_cast<XGBoostPlain>(model), nullptr);
    const DoubleTensor margins = xgbFixtureMatrix("margins_" + name + ".csv");
    // Holds one row per class and a single column, which is why it is read as base.at(c, 0) for
    // every sample.
    const DoubleTensor base = xgbFixtureMatrix("base_margin_" + name + ".csv");
    const DoubleTensor got = xgbPlainPredict(*model, x);
    ASSERT_EQ(got.getShape(), margins.getShape());
    double worst = 0;
    for (int r = 0; r < got.getDimSize(0); ++r)
      for (int c = 0; c < got.getDimSize(1); ++c)
        worst = std::max(worst, std::fabs(got.at(r, c) + base.at(c, 0) - margins.at(r, c)));
    // XGBoost computes margins in float32 while the outputs here are doubles, so the largest
    // difference over all samples and classes is bounded instead of asking for equality.
    EXPECT_LT(worst, 1e-5);
  }
  const auto multi = xgbPlainFromJson(xgbFixtureText("multi.json"));
  // The outer index of getTrees is the class and the inner one the tree: three classes, with eight
  // trees in class 1.
  EXPECT_EQ(multi->getTrees().size(), 3u);
  EXPECT_EQ(multi->getTrees()[1].size(), 8u);
  EXPECT_EQ(multi->getClassName(), "XGBoostPlain");
  const std::vector<PlainTensorMetadata> metadata = multi->getInputsPlainTensorMetadata();
  ASSERT_EQ(metadata.size(), 1u);
  // The -1 leaves the number of samples open; the 5 is the number of features, and dimension 0 is
  // the one that runs over samples.
  EXPECT_EQ(metadata[0].getShape(), (std::vector<int>{-1, 5}));
  EXPECT_EQ(metadata[0].getBatchDim(), 0);
}

TEST(XGBoostPlainTest, MarginsAreRawSumsPerClass)
{
  // A stump sends a value below its threshold to the first output and any other value to the
  // second, so this one gives 1 for feature 0 below 0.5 and 2 otherwise.
  const std::string a = xgbStumpJson(0, 0.5, 1.0, 2.0);
  const std::string b = xgbStumpJson(1, -1.0, 10.0, 20.0, "2");
  // With both stumps in class 0 the samples give 1 + 20 = 21, 2 + 10 = 12 and 2 + 20 = 22. The
  // value 0.5 equals the threshold and goes right, since the comparison is strict.
  const DoubleTensor x = xgbRows({{0.25, 0}, {0.5, -2}, {std::nan(""), std::nan("")}});
  // Base score and objective change nothing; "num_feature" reads the same as a number or a string.
  for (const auto& [baseScore, objective] :
       std::vector<std::pair<std::string, std::string>>{{"5E-1", "binary:logistic"}, {"3.25", "reg:squarederror"}}) {
    SCOPED_TRACE(objective);
    EXPECT_EQ(xgbPlainPredict(*xgbPlainFromJson(xgbDocJson({a, b}, "[0, 0]", baseScore, objective)), x).getFlattened(),
              (std::vector<double>{21, 12, 22}));
  }
  // Classes 0 and 2 only: the middle column is all zero. NaN goes right in every tree.
  const auto gap = xgbPlainFromJson(xgbDocJson({a, b, a}, "[0, 2, 0]"));
  // The class list [0, 2, 0] makes three classes, as the greatest index is 2. Class 0 holds stump
  // a twice, giving 2, 4 and 4; class 2 holds b, giving 20, 10 and 20; class 1 keeps an empty list
  // and outputs zeros.
  EXPECT_EQ(gap->getTrees().size(), 3u);
  EXPECT_TRUE(gap->getTrees()[1].empty());
  // Flattened with the first dimension fastest: column by column.
  EXPECT_EQ(xgbPlainPredict(*gap, x).getFlattened(), (std::vector<double>{2, 4, 4, 0, 0, 0, 20, 10, 20}));
  // A column no node compares has no effect.
  EXPECT_EQ(xgbPlainPredict(*xgbPlainFromJson(xgbDocJson({a}, "[0]")), x).getFlattened(),
            (std::vector<double>{1, 2, 2}));
  // Collected over the trees of all classes: a compares feature 0 and b feature 1.
  EXPECT_EQ(gap->getUsedFeatures(), (std::set<int>{0, 1}));
  // Each of the three stumps has one comparing node, and the repeated stump a is counted twice.
  EXPECT_EQ(gap->getNumInternalNodes(), 3);
}

TEST(XGBoostPlainTest, SharedManagerAndHistogram)
{
  // Both stumps compare feature 0 and differ in the threshold alone, so the four trees share one
  // feature, with two distinct thresholds and a comparison that occurs three times.
  const std::string a = xgbStumpJson(0, 0.5, 1.0, 2.0);
  const std::string b = xgbStumpJson(0, 0.25, 1.0, 2.0);
  PlainModelHyperParams hp = storedThresholdsParams(3, 2);
  // Allows comparisons that several trees share to get a code in the histogram. With 0 here, as in
  // the second model below, no code is given.
  hp.numberOfCachedNodes = 10;
  const auto plain = xgbPlainFromJson(xgbDocJson({a, b, a, a}, "[0, 1, 1, 0]"), hp);
  // Each threshold is held as the least double that float32 rounding takes to it: half a float32
  // step below (0.25 and 0.5 are even, so the midpoint itself rounds up to them).
  EXPECT_EQ(plain->getAllThresholds(), (std::vector<std::set<double>>{{0.25 - 0x1p-27, 0.5 - 0x1p-26}, {}}));
  // The threshold 0.5 occurs in three trees but counts once, next to 0.25.
  EXPECT_EQ(plain->getFeaturesManager()->getNumUniqueThresholds(0), 2);
  for (const auto& treesOfClass : plain->getTrees())
    for (const auto& tree : treesOfClass) {
      // Compares pointers, not contents: the trees must refer to the ensemble's own manager and
      // histogram, so that thresholds and codes mean the same in all trees.
      EXPECT_EQ(tree->getFeaturesManager(), plain->getFeaturesManager());
      EXPECT_EQ(tree->getPlainHist(), plain->getPlainHist());
      // The trees report -1 here, not the depth 1 that these stumps have, so code that needs a
      // depth cannot take it from this value.
      EXPECT_EQ(tree->getMaxDepth(), -1);
    }
  // The pair of three trees is coded, the single one is not.
  EXPECT_EQ(plain->getPlainHist()->getCodes().size(), 1u);
  // Tree 0 of class 0 is stump a, whose comparison also appears in tree 0 of class 0's neighbour
  // and in class 1, so its root has a code.
  EXPECT_EQ(plain->getTrees()[0][0]->getNodeCode(0), "N0");
  // Tree 0 of class 1 is stump b, the one tree with threshold 0.25; an empty string means that the
  // node has no code.
  EXPECT_EQ(plain->getTrees()[1][0]->getNodeCode(0), "");
  // Without stored thresholds the manager holds none; no cached nodes gives no codes.
  PlainModelHyperParams noCache;
  // The other settings keep their defaults, under which thresholds are not stored, so this one
  // model covers both cases.
  noCache.numberOfCachedNodes = 0;
  const auto plainNoStore = xgbPlainFromJson(xgbDocJson({a, b, a}, "[0, 0, 0]"), noCache);
  EXPECT_FALSE(plainNoStore->getFeaturesManager()->getStoreThresholds());
  EXPECT_TRUE(plainNoStore->getPlainHist()->getCodes().empty());

  std::ostringstream none;
  // At this verbosity even the title "t" must not be printed.
  plain->debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  plain->debugPrint("t", VERBOSITY_REGULAR, out);
  // The kind and what it reads, then per feature its comparisons and distinct thresholds (it printed
  // "XGBoostPlain", "num internal nodes = 4" and the features manager).
  EXPECT_EQ(out.str().rfind("t: XGBoost model of 2 features and 2 classes: 4 trees, 4 comparisons\n", 0), 0u)
      << out.str();
  // Feature 1 is listed although no node compares it, and the expected input still has two
  // columns: the sample layout follows the file's feature count, not the features in use.
  EXPECT_NE(out.str().find("feature 0: 4 comparisons, 2 unique thresholds\nfeature 1: 0 comparisons, 0 unique "
                           "thresholds\nExpecting input of shape [batch,2]\n"),
            std::string::npos)
      << out.str();
  // The features manager's own printout must not appear within the model's summary.
  EXPECT_EQ(out.str().find("featuresManager"), std::string::npos) << out.str();
}

// Runs a table of damaged documents through init and compares the whole message, then checks the
// refusals that depend on file names and settings instead of the document. The messages are part
// of what is tested, so rewording one in the reader means changing its row here.
TEST(XGBoostPlainTest, HostileDocumentsAreRefused)
{
  // A valid stump, used where a row damages something other than the tree, so the expected message
  // can come from that one defect.
  const std::string a = xgbStumpJson(0, 0.5, 1.0, 2.0);
  struct Row
  {
    std::string name;
    std::string json;
    std::string message;
  };
  // A class index must lie below the number of trees, so 2000000000 with two trees is refused
  // against [0, 2) and cannot lead to a class list of that size. Most messages name the tree, the
  // key and the entry, such as tree 0, "split_indices"[0]; for literals beyond a double the full
  // path from "learner" is given instead.
  const std::vector<Row> rows = {
      {"tree_info short", xgbDocJson({a, a}, "[0]"),
       "XGBoost model: \"tree_info\" must hold one class index per tree, 1 entries for 2 trees given"},
      {"tree_info long", xgbDocJson({a}, "[0, 0]"),
       "XGBoost model: \"tree_info\" must hold one class index per tree, 2 entries for 1 trees given"},
      {"tree_info huge", xgbDocJson({a, a}, "[0, 2000000000]"),
       "XGBoost model: the \"tree_info\" class index 2000000000 is outside [0, 2)"},
      {"tree_info negative", xgbDocJson({a}, "[-1]"),
       "XGBoost model: the \"tree_info\" class index -1 is outside [0, 1)"},
      {"no tree", xgbDocJson({}, "[]"), "XGBoost model: the model holds no tree"},
      // Objects would be read in the order of their keys.
      {"tree_info as an object", xgbDocJson({a}, R"({"t": 0})"),
       "XGBoost model: \"tree_info\" holds a JSON object where a list is expected (an object's keys give its values "
       "no order): give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"a node array as an object",
       xgbDocJson({xgbTreeJson(R"({"b": 2, "a": 1, "c": -1})", "[2, -1, -1]", "[0, 0, 0]", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: \"left_children\" holds a JSON object where a list is expected (an object's keys "
       "give its values no order): give the document as save_model writes it (model.save_model(\"model.json\"))"},
      // Values of another JSON type: the tool writes these arrays as numbers; a text is not read as its
      // number, nor is null, true or an object dropped (which would blame a count elsewhere).
      {"a child as an object",
       xgbDocJson({xgbTreeJson(R"([{"a": 1}, -1, -1])", "[2, -1, -1]", "[0, 0, 0]", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: \"left_children\"[0] holds a JSON object where an integer index is expected: give "
       "the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"a split condition as a text",
       xgbDocJson({xgbTreeJson("[1, -1, -1]", "[2, -1, -1]", "[0, 0, 0]", R"(["0.5", 1, 2])")}, "[0]"),
       "XGBoost model: tree 0: \"split_conditions\"[0] holds the text \"0.5\" where a number is expected: give "
       "the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"a split condition null",
       xgbDocJson({xgbTreeJson("[1, -1, -1]", "[2, -1, -1]", "[0, 0, 0]", "[null, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: \"split_conditions\"[0] holds null where a number is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"a split index as a text",
       xgbDocJson({xgbTreeJson("[1, -1, -1]", "[2, -1, -1]", R"(["0", 0, 0])", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: \"split_indices\"[0] holds the text \"0\" where an integer index is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"split types as an object in a list",
       xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "split_type": [{}, 0, 0])")}, "[0]"),
       "XGBoost model: tree 0: \"split_type\"[0] holds a JSON object where an integer index is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"default directions as a text",
       xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": "0.5")")}, "[0]"),
       "XGBoost model: tree 0: \"default_left\" holds the text \"0.5\" where a list is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      // Literals beyond a double are refused where they stand, not dropped or read as infinities.
      {"a split condition beyond a double",
       xgbDocJson({xgbTreeJson("[1, -1, -1]", "[2, -1, -1]", "[0, 0, 0]", "[1e400, 1, 2]")}, "[0]"),
       "XGBoost model: \"learner\"[\"gradient_booster\"][\"model\"][\"trees\"][0][\"split_conditions\"][0] holds "
       "1e400, which is not a finite number (it lies beyond the range of a double): write a finite number in its "
       "place; give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"default directions beyond a double",
       xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": -1e400)")}, "[0]"),
       "XGBoost model: \"learner\"[\"gradient_booster\"][\"model\"][\"trees\"][0][\"default_left\"] holds "
       "-1e400, a number beyond the range of a double, where a list with one entry per node is expected: give the "
       "document as save_model writes it (model.save_model(\"model.json\"))"},
      // Beyond a double where an index or a flag is expected: that place's own fix.
      {"a child beyond a double",
       xgbDocJson({xgbTreeJson("[1e400, -1, -1]", "[2, -1, -1]", "[0, 0, 0]", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: \"learner\"[\"gradient_booster\"][\"model\"][\"trees\"][0][\"left_children\"][0] holds "
       "1e400, a number beyond the range of a double, where an integer index is expected: give the document as "
       "save_model writes it (model.save_model(\"model.json\"))"},
      {"a default direction beyond a double",
       xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": [1e400, 0, 0])")}, "[0]"),
       "XGBoost model: \"learner\"[\"gradient_booster\"][\"model\"][\"trees\"][0][\"default_left\"][0] holds "
       "1e400, a number beyond the range of a double, where a flag, 0 or 1 (or false or true), is expected: write 1 "
       "where a missing value goes left and 0 where it goes right, as save_model writes \"default_left\""},
      {"a feature count beyond a double", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "1e400")}, "[0]"),
       "XGBoost model: \"learner\"[\"gradient_booster\"][\"model\"][\"trees\"][0][\"tree_param\"][\"num_feature\"] "
       "holds 1e400, a number beyond the range of a double, where an integer count is expected: write the number of "
       "features the model was trained on as an integer, as save_model writes it (\"tree_param\": {\"num_feature\": "
       "\"5\"})"},
      {"tree_info beyond a double", xgbDocJson({a}, "[1e400]"),
       "XGBoost model: \"learner\"[\"gradient_booster\"][\"model\"][\"tree_info\"][0] holds 1e400, a number beyond "
       "the range of a double, where an integer class index is expected: give the document as save_model writes it "
       "(model.save_model(\"model.json\"))"},
      // An integer beyond an int is out of range, not "not an integer".
      {"a split index beyond an int",
       xgbDocJson({xgbTreeJson("[1, -1, -1]", "[2, -1, -1]", "[1099511627776, 0, 0]", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: \"split_indices\"[0] holds 1099511627776, outside the range of an index "
       "(-2147483648 to 2147483647): give the document as save_model writes it (model.save_model(\"model.json\"))"},
      // save_model writes one default direction per node: an empty list is not "none given".
      {"default directions empty", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": [])")}, "[0]"),
       "XGBoost model: tree 0: \"default_left\" holds 0 entries for 3 nodes (\"left_children\" holds 3): give the "
       "document as save_model writes it (model.save_model(\"model.json\"))"},
      {"right children empty", xgbDocJson({xgbTreeJson("[1, -1, -1]", "[]", "[0, 0, 0]", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: \"right_children\" holds 0 entries for 3 nodes (\"left_children\" holds 3)"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"left children a number", xgbDocJson({xgbTreeJson("0.5", "[2, -1, -1]", "[0, 0, 0]", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: \"left_children\" holds the number 0.5 where a list is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"trees a text",
       R"({"learner": {"gradient_booster": {"name": "gbtree", "model": {"trees": "0.5", "tree_info": [0]}}}})",
       "XGBoost model: \"trees\" holds the text \"0.5\" where a list is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"a tree null",
       R"({"learner": {"gradient_booster": {"name": "gbtree", "model": {"trees": [null], "tree_info": [0]}}}})",
       "XGBoost model: \"trees\"[0] holds null where a tree (a JSON object) is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"tree_info null", xgbDocJson({a}, "null"),
       "XGBoost model: \"tree_info\" holds null where a list is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"tree_info a text in a list", xgbDocJson({a}, R"(["0"])"),
       "XGBoost model: \"tree_info\"[0] holds the text \"0\" where an integer index is expected"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"unequal arrays", xgbDocJson({xgbTreeJson("[1, -1, -1]", "[2, -1, -1]", "[0, 0]", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: \"split_indices\" holds 2 entries for 3 nodes (\"left_children\" holds 3)"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"empty arrays", xgbDocJson({xgbTreeJson("[]", "[]", "[]", "[]")}, "[0]"),
       "XGBoost model: tree 0: a tree needs at least one node"},
      {"cycle", xgbDocJson({xgbTreeJson("[0, -1, -1]", "[2, -1, -1]", "[0, 0, 0]", "[0.5, 1, 2]")}, "[0]"),
       "XGBoost model: tree 0: node 0 has child 0: children come after their parent and before node 3: "
       "write the tree as scikit-learn's tree_ or XGBoost's save_model writes it, its nodes numbered from the root "
       "down (a child after its parent, below 3) and each node but the root the child of exactly one parent"},
      {"split index at num_feature", xgbDocJson({xgbStumpJson(2, 0.5, 1, 2)}, "[0]"),
       "XGBoost model: tree 0: \"split_indices\"[0] is 2: node 0 compares a feature outside [0, 2) (\"num_feature\" "
       "is 2): write the index of the feature the node compares, 0 to 1"},
      {"negative split index", xgbDocJson({xgbStumpJson(-1, 0.5, 1, 2, "\"5\"")}, "[0]"),
       "XGBoost model: tree 0: \"split_indices\"[0] is -1: node 0 compares a feature outside [0, 5) (\"num_feature\" "
       "is 5): write the index of the feature the node compares, 0 to 4"},
      // The feature count is named by its own key, with what was found and the fix.
      {"num_feature negative", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "\"-1\"")}, "[0]"),
       "XGBoost model: tree 0: \"num_feature\" is -1, outside [1, 30000]: write the number of features the model was "
       "trained on as an integer, as save_model writes it (\"tree_param\": {\"num_feature\": \"5\"})"},
      {"num_feature 0", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "0")}, "[0]"),
       "XGBoost model: tree 0: \"num_feature\" is 0, outside [1, 30000]: write the number of features the model was "
       "trained on as an integer, as save_model writes it (\"tree_param\": {\"num_feature\": \"5\"})"},
      {"num_feature differs", xgbDocJson({a, xgbStumpJson(0, 0.5, 1, 2, "3")}, "[0, 0]"),
       "XGBoost model: tree 1: \"num_feature\" is 3, tree 0 has 2: give every tree the model's number of features, "
       "as save_model writes it"},
      {"num_feature not a number", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "\"two\"")}, "[0]"),
       "XGBoost model: tree 0: \"tree_param\"[\"num_feature\"] holds the text \"two\" where an integer count is "
       "expected: write the number of features the model was trained on as an integer, as save_model writes it "
       "(\"tree_param\": {\"num_feature\": \"5\"})"},
      {"num_feature a text of 5.0", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "\"5.0\"")}, "[0]"),
       "XGBoost model: tree 0: \"tree_param\"[\"num_feature\"] holds the text \"5.0\" where an integer count is "
       "expected: write the number of features the model was trained on as an integer, as save_model writes it "
       "(\"tree_param\": {\"num_feature\": \"5\"})"},
      {"num_feature the number 5.0", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "5.0")}, "[0]"),
       "XGBoost model: tree 0: \"tree_param\"[\"num_feature\"] holds the number 5.0 where an integer count is "
       "expected: write the number of features the model was trained on as an integer, as save_model writes it "
       "(\"tree_param\": {\"num_feature\": \"5\"})"},
      {"categorical split",
       xgbDocJson({a, xgbStumpJson(0, 0.5, 1, 2, "\"2\"", R"(, "split_type": [0, 1, 0])")}, "[0, 0]"),
       "XGBoost model: tree 1 has a categorical split, which is not supported"},
      {"default directions short", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": [1, 0])")}, "[0]"),
       "XGBoost model: tree 0: \"default_left\" holds 2 entries for 3 nodes (\"left_children\" holds 3)"
       ": give the document as save_model writes it (model.save_model(\"model.json\"))"},
      {"default direction 2", xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": [2, 0, 0])")}, "[0]"),
       "XGBoost model: tree 0: \"default_left\"[0] holds the number 2 where a flag, 0 or 1 (or false or true), is "
       "expected: write 1 where a missing value goes left and 0 where it goes right, as save_model writes "
       "\"default_left\""},
      {"default direction 0.5",
       xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": [0.5, 0, 0])")}, "[0]"),
       "XGBoost model: tree 0: \"default_left\"[0] holds the number 0.5 where a flag, 0 or 1 (or false or true), is "
       "expected: write 1 where a missing value goes left and 0 where it goes right, as save_model writes "
       "\"default_left\""},
      {"default direction a text",
       xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": ["1", 0, 0])")}, "[0]"),
       "XGBoost model: tree 0: \"default_left\"[0] holds the text \"1\" where a flag, 0 or 1 (or false or true), is "
       "expected: write 1 where a missing value goes left and 0 where it goes right, as save_model writes "
       "\"default_left\""},
      // As the tool writes them: the trees of "dart" under "gbtree" with weights, "gblinear" no trees.
      {"dart booster",
       R"({"learner": {"gradient_booster": {"name": "dart", "gbtree": {"model": {"trees": [)" + a +
           R"(], "tree_info": [0]}}, "weight_drop": [1.0]}}})",
       "XGBoost model: the model's booster is \"dart\", but only gradient-boosted trees (booster \"gbtree\") are "
       "supported: train with booster=\"gbtree\""},
      {"gblinear booster",
       R"({"learner": {"gradient_booster": {"name": "gblinear", "model": {"weights": [0.5, 0.25, 1.0]}}}})",
       "XGBoost model: the model's booster is \"gblinear\", but only gradient-boosted trees (booster \"gbtree\") are "
       "supported, which holds a linear model and no trees: train with booster=\"gbtree\", or use its weights as a "
       "linear regression"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new object per row, so the checks after the refusal see what this one init left behind.
    XGBoostPlain plain;
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { plain.init({}, {std::make_shared<std::istringstream>(row.json)}, {"m.json"}); }),
              row.message);
    // A refused document must leave the object as constructed: not initialised, without trees and
    // without a features manager, even if an early tree of the document was valid.
    EXPECT_FALSE(plain.isInitialized());
    EXPECT_TRUE(plain.getTrees().empty());
    EXPECT_EQ(plain.getFeaturesManager(), nullptr);
  }
  // Numerical split types of zero are accepted.
  EXPECT_NO_THROW(
      xgbPlainFromJson(xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "split_type": [0, 0, 0])")}, "[0]")));

  // Streams, extensions and settings.
  XGBoostPlain plain;
  // Makes a new stream on each call, because reading consumes a stream and a second init on the
  // same one would fail for another reason.
  const auto stream = [&] { return std::make_shared<std::istringstream>(xgbDocJson({a}, "[0]")); };
  // From here on the documents are valid, so the refusals come from the arguments. The same object
  // can be reused, since a refused init leaves it uninitialised.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              plain.init({}, {stream(), stream()}, {"a.json", "b.json"});
            }),
            "An XGBoost model is read from exactly one JSON file, 2 were given: give one file");
  // The extension of the given name decides, although the stream holds a valid document. This
  // refusal is a runtime_error, unlike the invalid_argument of its neighbours.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { plain.init({}, {stream()}, {"m.csv"}); }),
            "An XGBoost model is read from a JSON file saved by save_model, a .csv file was given");
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { plain.init(trainable, {stream()}, {"m.json"}); }),
            "An XGBoost model does not train: set trainable to False to read a trained model");
  PlainModelHyperParams noBins;
  // Zero is the greatest value that is refused; the message gives 1 as the least allowed.
  noBins.featuresBinSize = 0;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { plain.init(noBins, {stream()}, {"m.json"}); }),
            "An XGBoost model needs features_bin_size of 1 or more, 0 given: set it to 1 or more");
  // Counts the user gives must agree with the file's: one group of trees scores two classes, three
  // groups three; the default 2 classes stands for any, an explicit 2 does not.
  const std::string threeClasses = xgbDocJson({a, a, a}, "[0, 1, 2]", "5E-1", "multi:softprob");
  // The shared end of the messages about class counts; the message about features has its own
  // wording.
  const std::string classesEnd = ", or leave it unset to take the count from the file";
  // A count of 7 is refused even when it is not marked as given, because it differs from the
  // default. The value 2 is ambiguous, so the flag decides: against three classes it passes
  // unmarked and is refused when marked as given.
  const struct
  {
    std::string document;
    // The value -1 takes the number of features from the file; any other value has to equal it, as
    // 3 against the file's 2 shows.
    int features;
    int classes;
    // Tells a 2 that the user set from the default 2, which the number alone cannot do.
    bool classesGiven;
    // Empty when the settings agree with the file and init has to succeed.
    std::string error;
  } counts[] = {
      {xgbDocJson({a}, "[0]"), 3, 2, false,
       "An XGBoost model file has 2 features (\"num_feature\"), but number_of_features is 3: set "
       "number_of_features to 2, or to -1 to take it from the file"},
      {xgbDocJson({a}, "[0]"), -1, 7, false,
       "An XGBoost model file classifies 2 classes, but number_of_classes is 7: set number_of_classes to 2" +
           classesEnd},
      {xgbDocJson({a}, "[0]"), -1, 1, true,
       "An XGBoost model file classifies 2 classes, but number_of_classes is 1: set number_of_classes to 2" +
           classesEnd},
      {threeClasses, 2, 4, false,
       "An XGBoost model file classifies 3 classes, but number_of_classes is 4: set number_of_classes to 3" +
           classesEnd},
      {threeClasses, -1, 2, true,
       "An XGBoost model file classifies 3 classes, but number_of_classes is 2: set number_of_classes to 3" +
           classesEnd},
      {threeClasses, 2, 3, true, ""},
      {threeClasses, -1, 2, false, ""},
      {xgbDocJson({a}, "[0]"), -1, 2, true, ""},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.error);
    PlainModelHyperParams hp;
    hp.numberOfFeatures = c.features;
    hp.numberOfClasses = c.classes;
    hp.numberOfClassesGiven = c.classesGiven;
    // A fresh model is needed because some rows succeed and leave it initialised.
    XGBoostPlain model;
    const auto init = [&] { model.init(hp, {std::make_shared<std::istringstream>(c.document)}, {"m.json"}); };
    if (c.error.empty())
      EXPECT_NO_THROW(init());
    else
      EXPECT_EQ(errorOf<std::invalid_argument>(init), c.error);
  }
  // A document without a booster under "learner" gives a runtime_error, not the invalid_argument
  // of the table's rows.
  EXPECT_THROW(plain.init({}, {std::make_shared<std::istringstream>("{\"learner\": {}}")}, {"m.json"}),
               std::runtime_error);
  // After all the refused calls above, the reused object must still be uninitialised.
  EXPECT_FALSE(plain.isInitialized());
}

// The fixtures written with gamma > 0 (pruned entries, single-leaf trees) on samples that lie on
// float32 thresholds or round to them: the tool's margins, sample by sample.
TEST(XGBoostPlainTest, GammaAndSingleLeafModelsReproduceTheToolsMargins)
{
  const DoubleTensor x = xgbFixtureMatrix("samples_gamma.csv");
  const struct
  {
    std::string name;
    // The number of tree groups, which is 1 for a two-class model, as it has a single margin.
    std::size_t classes;
    int fileEntries; // node entries in the file, pruned ones included
  } rows[] = {{"gamma_binary", 1, 176}, {"gamma_multi", 3, 178}, {"leaf_multi", 3, 78}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto model = std::dynamic_pointer_cast<XGBoostPlain>(
        PlainModel::create(PlainModelHyperParams(), {xgbFixture(row.name + ".json")}));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->getTrees().size(), row.classes);
    int entries = 0;
    int singleLeaves = 0;
    for (const auto& treesOfClass : model->getTrees())
      for (const auto& tree : treesOfClass) {
        // Counts the nodes that are kept after reading, to be compared with the number of entries
        // in the file.
        entries += tree->getNumNodes();
        singleLeaves += tree->getNumNodes() == 1;
        // In a tree where each inner node has two children, n nodes include (n + 1) / 2 leaves: 1
        // for a single leaf, 4 for 7 nodes. Cut-off leaves left in the arrays would break this: 5
        // entries of which 3 are reachable would show 4 leaves, not 3.
        EXPECT_EQ(tree->getNumLeaves(), (tree->getNumNodes() + 1) / 2);
      }
    // Guards the fixture itself: without a single-leaf tree in it, this test would no longer cover
    // that case.
    EXPECT_GT(singleLeaves, 0);
    // The two gamma models must lose entries on reading, while leaf_multi has nothing to drop and
    // must not come out smaller than its file.
    EXPECT_EQ(entries < row.fileEntries, row.name != "leaf_multi") << entries;
    const DoubleTensor margins = xgbFixtureMatrix("margins_" + row.name + ".csv");
    const DoubleTensor base = xgbFixtureMatrix("base_margin_" + row.name + ".csv");
    const DoubleTensor got = xgbPlainPredict(*model, x);
    ASSERT_EQ(got.getShape(), margins.getShape());
    for (int r = 0; r < got.getDimSize(0); ++r)
      for (int c = 0; c < got.getDimSize(1); ++c)
        EXPECT_NEAR(got.at(r, c) + base.at(c, 0), margins.at(r, c), 1e-5) << "sample " << r << " class " << c;
  }
}

// A value is decided as the tool decides float32(value) < float32(threshold).
TEST(XGBoostPlainTest, ThresholdsAreComparedAsFloat32)
{
  const float t = 0.1F; // 0.100000001490116..., the threshold the tool holds for "0.1"
  // Widening a float32 to a double is exact, so this is the threshold itself, slightly above the
  // double 0.1.
  const double tf = t;
  // With float arguments nextafter steps by one float32, not by one double, which gives the direct
  // neighbour under the threshold.
  const double below = std::nextafter(t, 0.0F); // the float32 below
  // Halfway between two neighbouring float32 values, which a double holds exactly. Rounding a tie
  // goes to the even mantissa, here the lower neighbour, so this value counts as below the
  // threshold and goes left.
  const double boundary = (below + tf) / 2;     // t's mantissa is odd: the midpoint rounds down
  // The document says 0.1, which is held as the float32 t. A comparison of doubles would send a
  // sample of 0.1 left, as 0.1 is less than t; rounded to float32 the two are equal, and it goes
  // right.
  const auto plain = xgbPlainFromJson(xgbDocJson({xgbStumpJson(0, 0.1, 1, 2)}, "[0]"));
  const struct
  {
    const char* name;
    double x;
    // The stump's output: 1 when the value goes left, 2 when it goes right.
    double expected;
  } rows[] = {
      {"float32 threshold itself", tf, 2},
      {"double 0.1, which rounds to it", 0.1, 2},
      {"midpoint, which rounds down", boundary, 1},
      {"just above the midpoint", std::nextafter(boundary, 1.0), 2},
      {"float32 below", below, 1},
      {"just above the float32", std::nextafter(tf, 1.0), 2},
      {"infinity", HUGE_VAL, 2},
      {"minus infinity", -HUGE_VAL, 1},
      {"beyond the float32 range", 1e300, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The second column is filler, since the stump compares feature 0 alone while the model takes
    // two features.
    EXPECT_EQ(xgbPlainPredict(*plain, xgbRows({{row.x, 0}})).at(0, 0), row.expected);
  }
  // An even threshold keeps its midpoint: 0.5 - 2^-26 rounds up to 0.5.
  const auto even = xgbPlainFromJson(xgbDocJson({xgbStumpJson(0, 0.5, 1, 2)}, "[0]"));
  // The float32 below 0.5 is 0.5 - 2^-25, so 0.5 - 2^-26 is the midpoint. It rounds to 0.5 and
  // goes right, giving 2; the next double below it rounds down and goes left, giving 1.
  EXPECT_EQ(
      xgbPlainPredict(*even, xgbRows({{0.5 - 0x1p-26, 0}, {std::nextafter(0.5 - 0x1p-26, 0.0), 0}})).getFlattened(),
      (std::vector<double>{2, 1}));
}

// Node arrays with entries no path reaches: leaves cut off by pruning are dropped; anything else
// stays refused.
TEST(XGBoostPlainTest, PrunedEntriesAreDroppedAndBrokenTreesRefused)
{
  // Node 1 was split into 3 and 4, then pruned back to a leaf: 3 and 4 remain, unreachable.
  const std::string pruned = xgbTreeJson("[1, -1, -1, -1, -1]", "[2, -1, -1, -1, -1]",
                                         "[0, 0, 0, 2147483647, "
                                         "2147483647]",
                                         "[0.5, 1, 2, 7, 8]");
  // Entries 3 and 4 carry the split index 2147483647, far above the 30000 features a model may
  // have, yet the document loads because these entries are dropped.
  const auto plain = xgbPlainFromJson(xgbDocJson({pruned}, "[0]"));
  const DTreePlain& tree = *plain->getTrees().at(0).at(0);
  // Five entries become three. The kept nodes were numbered 0 to 2 already, so the root's children
  // stay 1 and 2.
  EXPECT_EQ(tree.getLeftChildren(), (std::vector<int>{1, -1, -1}));
  EXPECT_EQ(tree.getRightChildren(), (std::vector<int>{2, -1, -1}));
  // At a leaf the split condition holds the leaf's output, so the value 2 must still sit at node 2
  // after the drop.
  EXPECT_EQ(tree.getSplitConditions().at(2), 2);
  // The dropped values 7 and 8 appear in no output: 0.25 ends at node 1 and 0.75 at node 2.
  EXPECT_EQ(xgbPlainPredict(*plain, xgbRows({{0.25, 0}, {0.75, 0}})).getFlattened(), (std::vector<double>{1, 2}));
  // A root pruned to a leaf: one leaf left.
  const auto root = xgbPlainFromJson(
      xgbDocJson({xgbTreeJson("[-1, -1, -1]", "[-1, -1, -1]", "[0, 0, 0]", "[0.75, 1, 2]"), pruned}, "[0, 0]"));
  // The root has no children, so the other two entries are unreachable leaves and go, leaving one
  // node.
  EXPECT_EQ(root->getTrees().at(0).at(0)->getNumNodes(), 1);
  // The single leaf adds its 0.75 and the second tree sends 0.25 left for 1, together 1.75.
  EXPECT_EQ(xgbPlainPredict(*root, xgbRows({{0.25, 0}})).at(0, 0), 1.75);

  struct Row
  {
    std::string name;
    std::string tree;
    std::string message;
  };
  // The bounds in the messages show what was dropped first. With two parents, entry 5 is nobody's
  // child and is gone, so children must lie below 5. In the first row, nodes 4 and 5 are children
  // of the unreachable node 3, so all 6 entries stay and node 3 is reported.
  const std::vector<Row> rows = {
      {"unreachable internal node",
       xgbTreeJson("[1, -1, -1, 4, -1, -1]", "[2, -1, -1, 5, -1, -1]", "[0, 0, 0, 1, 0, 0]", "[0.5, 1, 2, 3, 4, 5]"),
       "XGBoost model: tree 0: node 3 is not reachable from the root: "
       "write the tree as scikit-learn's tree_ or XGBoost's save_model writes it, its nodes numbered from the root "
       "down (a child after its parent, below 6) and each node but the root the child of exactly one parent"},
      {"cycle beside a pruned leaf", xgbTreeJson("[1, 1, -1, -1]", "[2, 2, -1, -1]", "[0, 0, 0, 0]", "[0.5, 1, 2, 3]"),
       "XGBoost model: tree 0: node 1 has child 1: children come after their parent and before node 4: "
       "write the tree as scikit-learn's tree_ or XGBoost's save_model writes it, its nodes numbered from the root "
       "down (a child after its parent, below 4) and each node but the root the child of exactly one parent"},
      {"two parents beside a pruned leaf",
       xgbTreeJson("[1, 3, 3, -1, -1, -1]", "[2, 4, 4, -1, -1, -1]", "[0, 0, 0, 0, 0, 0]", "[0.5, 1, 2, 3, 4, 5]"),
       "XGBoost model: tree 0: node 2 has child 3, which already has a parent: "
       "write the tree as scikit-learn's tree_ or XGBoost's save_model writes it, its nodes numbered from the root "
       "down (a child after its parent, below 5) and each node but the root the child of exactly one parent"},
      {"child before its parent beside a pruned leaf",
       xgbTreeJson("[2, -1, 1, -1, -1]", "[3, -1, 4, -1, -1]", "[0, 0, 0, 0, 0]", "[0.5, 1, 2, 3, 4]"),
       "XGBoost model: tree 0: node 2 has child 1: children come after their parent and before node 5: "
       "write the tree as scikit-learn's tree_ or XGBoost's save_model writes it, its nodes numbered from the root "
       "down (a child after its parent, below 5) and each node but the root the child of exactly one parent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop, so the check after the refusal concerns this row's tree.
    XGBoostPlain refused;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                refused.init({}, {std::make_shared<std::istringstream>(xgbDocJson({row.tree}, "[0]"))}, {"m.json"});
              }),
              row.message);
    EXPECT_FALSE(refused.isInitialized());
  }
}

// A NaN (a missing value) goes each node's default direction, "default_left" (right without it),
// as the tool sends it; the features manager learns per feature whether the nodes agree.
TEST(XGBoostPlainTest, MissingValuesFollowTheDefaultDirection)
{
  const double nan = std::nan("");
  const struct
  {
    // Shown by the trace when a row fails; the checks do not use it.
    const char* name;
    // JSON text appended to the tree's members, so it starts with a comma; empty leaves
    // "default_left" out.
    std::string extra;
    double expected; // the output of a NaN; 0.25 goes left (1), 0.75 right (2)
    // The route expected for feature 0. Feature 1 is compared by no node and gets NAN_RIGHT in all
    // rows.
    DTreeFeaturesManager::NanRoute route;
  } rows[] = {
      {"default left", R"(, "default_left": [1, 0, 0])", 1, DTreeFeaturesManager::NAN_LEFT},
      {"default right", R"(, "default_left": [0, 1, 1])", 2, DTreeFeaturesManager::NAN_RIGHT},
      {"no default directions", "", 2, DTreeFeaturesManager::NAN_RIGHT},
      // Older versions of the tool write the directions as JSON Booleans.
      {"default left as Booleans", R"(, "default_left": [true, false, false])", 1, DTreeFeaturesManager::NAN_LEFT},
      {"default right as Booleans", R"(, "default_left": [false, true, true])", 2, DTreeFeaturesManager::NAN_RIGHT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plain = xgbPlainFromJson(xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", row.extra)}, "[0]"));
    // The second sample has its NaN in feature 1, which the stump does not read, so it gives 1
    // just as 0.25 alone would.
    EXPECT_EQ(xgbPlainPredict(*plain, xgbRows({{nan, 0}, {0.25, nan}, {0.75, 0}})).getFlattened(),
              (std::vector<double>{row.expected, 1, 2}));
    // A feature without any node still has an entry in the routes, so the vector can be indexed by
    // feature number.
    EXPECT_EQ(plain->getFeaturesManager()->getNanRoutes(),
              (std::vector<DTreeFeaturesManager::NanRoute>{row.route, DTreeFeaturesManager::NAN_RIGHT}));
  }
  // Nodes of feature 0 disagree, those of feature 1 agree on left.
  const auto mixed =
      xgbPlainFromJson(xgbDocJson({xgbStumpJson(0, 0.5, 1, 2, "2", R"(, "default_left": [1, 0, 0])"),
                                   xgbStumpJson(0, 0.25, 10, 20, "2", R"(, "default_left": [0, 0, 0])"),
                                   xgbStumpJson(1, 0.5, 100, 200, "2", R"(, "default_left": [1, 0, 0])")},
                                  "[0, 0, 0]"));
  // The NaN goes left in the first tree for 1, right in the second for 20 and left in the third
  // for 100, together 121. The plain model can do this because it decides at each node.
  EXPECT_EQ(xgbPlainPredict(*mixed, xgbRows({{nan, nan}})).at(0, 0), 1 + 20 + 100);
  // Feature 0 has one node sending a NaN left and one sending it right, so no single route exists
  // and it gets NAN_REFUSED. The plain prediction above is not affected by that.
  EXPECT_EQ(
      mixed->getFeaturesManager()->getNanRoutes(),
      (std::vector<DTreeFeaturesManager::NanRoute>{DTreeFeaturesManager::NAN_REFUSED, DTreeFeaturesManager::NAN_LEFT}));
  // Pruned entries are dropped with their directions.
  const auto pruned =
      xgbPlainFromJson(xgbDocJson({xgbTreeJson("[1, -1, -1, -1, -1]", "[2, -1, -1, -1, -1]", "[0, 0, 0, 0, 0]",
                                               "[0.5, 1, 2, 7, 8]", "2", R"(, "default_left": [1, 0, 0, 1, 1])")},
                                  "[0]"));
  // The directions are cut in step with the node arrays; the 1s of entries 3 and 4 must not
  // remain, or the vector would be longer than the tree.
  EXPECT_EQ(pruned->getTrees()[0][0]->getDefaultLeft(), (std::vector<bool>{true, false, false}));
  // The root still reads its own direction after the drop, so the NaN goes left to the leaf with
  // value 1.
  EXPECT_EQ(xgbPlainPredict(*pruned, xgbRows({{nan, 0}})).at(0, 0), 1);

  // A model the tool trained with 10% of features 0 to 2 missing: its margins on samples with NaN.
  const DoubleTensor x = xgbFixtureMatrix("samples_missing.csv");
  const auto model = PlainModel::create(PlainModelHyperParams(), {xgbFixture("missing.json")});
  const DoubleTensor margins = xgbFixtureMatrix("margins_missing.csv");
  // This model has a single margin per sample, so one base value serves all rows.
  const double base = xgbFixtureMatrix("base_margin_missing.csv").at(0, 0);
  const DoubleTensor got = xgbPlainPredict(*model, x);
  for (int r = 0; r < got.getDimSize(0); ++r)
    EXPECT_NEAR(got.at(r, 0) + base, margins.at(r, 0), 1e-5) << "sample " << r;
  // The fixture lists one route per feature as a number, which is compared with the enumerator's
  // value below. Renumbering NanRoute therefore means writing this fixture again.
  const std::vector<double> routes = xgbFixtureMatrix("missing_routes.csv").getFlattened();
  // A reference into the model, not a copy, so model has to stay alive while the loop below reads
  // the routes.
  const auto& manager = *std::dynamic_pointer_cast<XGBoostPlain>(model)->getFeaturesManager();
  for (int f = 0; f < static_cast<int>(routes.size()); ++f)
    EXPECT_EQ(manager.getNanRoute(f), static_cast<int>(routes[f])) << f;
}

// A tree that is a single leaf adds its value to its class whatever the input.
TEST(XGBoostPlainTest, SingleLeafTreesAddTheirValue)
{
  // One node without children, whose split condition 0.75 is its output. Its split index 0 is not
  // a comparison.
  const std::string leaf = xgbTreeJson("[-1]", "[-1]", "[0]", "[0.75]");
  const auto plain = xgbPlainFromJson(xgbDocJson({xgbStumpJson(1, 0.5, 1, 2), leaf, leaf}, "[0, 0, 1]"));
  // In class 0 the stump gives 1, 2 and, for the NaN, 2, and the leaf adds 0.75 to each. Class 1
  // has the second leaf alone, so its column is 0.75 throughout.
  EXPECT_EQ(xgbPlainPredict(*plain, xgbRows({{0, 0.25}, {0, 0.75}, {std::nan(""), std::nan("")}})).getFlattened(),
            (std::vector<double>{1.75, 2.75, 2.75, 0.75, 0.75, 0.75}));
  // The leaves' split index 0 must not count as a used feature, or an encoder would send a column
  // that no tree reads.
  EXPECT_EQ(plain->getUsedFeatures(), (std::set<int>{1}));
  // Just the stump has a comparing node; single leaves add none.
  EXPECT_EQ(plain->getNumInternalNodes(), 1);
  // Every tree a leaf: the plain model predicts; its encrypted twin has no input to take.
  const auto leaves = xgbPlainFromJson(xgbDocJson({leaf, leaf}, "[0, 1]"));
  EXPECT_EQ(xgbPlainPredict(*leaves, xgbRows({{3, 4}})).getFlattened(), (std::vector<double>{0.75, 0.75}));
  const auto he = treeMockup(8, 24);
  // The refusal comes when the encrypted model is made from the plain one, before any sample is
  // encrypted.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { xgbEncrypt(*leaves, *he); }),
            "XGBoost: no tree compares a feature (every tree is a single leaf), so the model takes no "
            "encrypted input and gives every sample the same output: take it from the plain model "
            "(PlainModel.predict), or train again so that the trees split");
}

// The factory gets no hint of the model kind, so the test checks both directions: the ensemble
// files give an XGBoostPlain, and a single tree's file gives a DTreePlain.
TEST(XGBoostPlainTest, TheFactoryPicksItAndOnlyItForTheFixtures)
{
  for (const std::string name : {"binary.json", "multi.json", "gamma_binary.json", "gamma_multi.json",
                                 "leaf_multi.json", "many_thresholds.json", "missing.json"}) {
    SCOPED_TRACE(name);
    // Default settings must suffice for all listed files, whatever their number of classes, since
    // the default class count stands for any.
    const auto model = PlainModel::create(PlainModelHyperParams(), {xgbFixture(name)});
    EXPECT_NE(std::dynamic_pointer_cast<XGBoostPlain>(model), nullptr);
  }
  // And a tree of the other tree tool is not taken for an ensemble.
  EXPECT_NE(std::dynamic_pointer_cast<DTreePlain>(
                PlainModel::create(PlainModelHyperParams(), {treeFixture("tree_depth2.json")})),
            nullptr);
  // The encrypted twin has no evaluator until init.
  const auto he = treeMockup();
  // The plain model is not initialised here, so getting the empty encrypted twin must not depend
  // on having read any trees.
  const auto empty = std::dynamic_pointer_cast<XGBoost>(XGBoostPlain().getEmptyHeModel(*he));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->getEvaluator(), nullptr);
  // The way back: the empty twin also names its plain counterpart's type.
  EXPECT_NE(std::dynamic_pointer_cast<XGBoostPlain>(empty->getPlainModel()), nullptr);
}

} // namespace
} // namespace orvane::test
