// The plain tree: the fixture's probabilities, the walk's rules, the queries, and the refusal of
// hostile tree files.

#include "DTreeTestUtils.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace orvane::test {

namespace {

// A tree of the given nodes and values text over n features.
std::string treeJson(int numFeatures, int nodeCount, const std::string& nodes, const std::string& values)
{
  // Nodes and values are pasted in as text, so a caller can pass malformed entries. max_depth is
  // fixed at 1 whatever the nodes say: the tree in Queries is two levels deep and still loads.
  return "{\"n_features_\": " + std::to_string(numFeatures) +
         ", \"tree_\": {\"node_count\": " + std::to_string(nodeCount) + ", \"max_depth\": 1, \"nodes\": [" + nodes +
         "], \"values\": [" + values + "]}}";
}

// A one-split tree: feature 0 against 0.5; leaves [[3, 1]] (0.25) left and [[1, 3]] (0.75) right.
const std::string oneSplitNodes = "[1, 2, 0, 0.5], [-1, -1, -2, -2], [-1, -1, -2, -2]";
// One entry per node, in node order, so the first belongs to the root and no prediction returns
// it. A leaf's value is the second weight's share of the sum: [[3, 1]] gives 1 / 4 = 0.25 and [[1,
// 3]] gives 3 / 4 = 0.75.
const std::string oneSplitValues = "[[2, 2]], [[3, 1]], [[1, 3]]";

// The first row sets the number of columns, so values must not be empty (at(0) throws then) and no
// later row may be longer than the first.
DoubleTensor rows(const std::vector<std::vector<double>>& values)
{
  DoubleTensor t({static_cast<int>(values.size()), static_cast<int>(values.at(0).size())});
  for (std::size_t r = 0; r < values.size(); ++r)
    for (std::size_t c = 0; c < values[r].size(); ++c)
      t.at(static_cast<int>(r), static_cast<int>(c)) = values[r][c];
  return t;
}

} // namespace

TEST(DTreePlainTest, FixtureTreesEqualTheToolsProbabilities)
{
  // One row per sample and one column per feature; the 6 columns asserted next are the feature
  // count that both fixture trees must report.
  const DoubleTensor samples = treeFixtureMatrix("samples.csv");
  ASSERT_EQ(samples.getDimSize(1), 6);
  for (const char* depth : {"2", "3"}) {
    SCOPED_TRACE(depth);
    const auto plain = plainTreeFromJson(treeFixtureText(std::string("tree_depth") + depth + ".json"));
    const std::vector<double> expected = treeFixtureMatrix(std::string("proba_depth") + depth + ".csv").getFlattened();
    // Compares doubles exactly, without a tolerance, so the class weights must be turned into a
    // probability with the same rounding as in the stored values.
    EXPECT_EQ(plainTreePredict(*plain, samples), expected);
    EXPECT_EQ(plain->getNumFeatures(), 6);
  }
  const auto plain = plainTreeFromJson(treeFixtureText("tree_depth3.json"));
  // A full tree of depth three: 1 + 2 + 4 internal nodes and 8 leaves make 15.
  EXPECT_EQ(plain->getNumNodes(), 15);
  EXPECT_EQ(plain->getNumLeaves(), 8);
  // The tree compares 3 of the 6 features, yet its input keeps all 6 columns, as the metadata
  // below shows.
  EXPECT_EQ(plain->getUsedFeatures(), (std::set<int>{1, 2, 5}));
  EXPECT_EQ(plain->getClassName(), "DTreePlain");
  const std::vector<PlainTensorMetadata> metadata = plain->getInputsPlainTensorMetadata();
  ASSERT_EQ(metadata.size(), 1u);
  // The -1 leaves the number of samples open, and dimension 0 is the one that counts them.
  EXPECT_EQ(metadata[0].getShape(), (std::vector<int>{-1, 6}));
  EXPECT_EQ(metadata[0].getBatchDim(), 0);
}

TEST(DTreePlainTest, TheFactoryPicksThePlainTree)
{
  const std::vector<std::shared_ptr<PlainModel>> types = PlainModel::getAllModelTypes();
  // Its place: after ARIMA, before every other family.
  std::vector<std::string> names;
  for (const auto& type : types)
    names.push_back(type->getClassName());
  const auto at = std::find(names.begin(), names.end(), "DTreePlain");
  // Without this stop, a missing name would leave at equal to the end, and the next line would
  // compare the whole list.
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(names.begin(), at), std::vector<std::string>{"ArimaPlain"});
  // Nothing in this call names a kind of model: default parameters and a tree file must be enough
  // to arrive at a DTreePlain.
  const auto model = PlainModel::create(PlainModelHyperParams(), {treeFixture("tree_depth2.json")});
  EXPECT_NE(std::dynamic_pointer_cast<DTreePlain>(model), nullptr);
}

TEST(DTreePlainTest, WalkRules)
{
  const auto plain = plainTreeFromJson(treeJson(2, 3, oneSplitNodes, oneSplitValues));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Left iff 0.5 > x: equal and NaN go right.
  EXPECT_EQ(plainTreePredict(*plain, rows({{0.25, 9}, {0.5, 9}, {0.75, 9}, {nan, 9}, {-1e300, 9}})),
            (std::vector<double>{0.25, 0.75, 0.75, 0.75, 0.25}));
  // Further numbers of a node are ignored; a leaf's stored threshold is discarded.
  EXPECT_EQ(plain->getSplitConditions(), (std::vector<double>{0.5, 0.25, 0.75}));

  // A single node: every row gets its value.
  const auto single = plainTreeFromJson(treeJson(3, 1, "[-1, -1, -2, 7, 0.1, 9]", "[[1, 4]]"));
  // The weights 1 and 4 give 4 / 5 = 0.8. The root is itself a leaf, so the 7 in its threshold
  // place plays no part.
  EXPECT_EQ(plainTreePredict(*single, rows({{1, 2, 3}, {4, 5, 6}})), (std::vector<double>{0.8, 0.8}));
  // The -2 that a leaf has in its feature place must not be taken for a used feature.
  EXPECT_TRUE(single->getUsedFeatures().empty());
}

TEST(DTreePlainTest, Queries)
{
  // Feature 1 twice with 0.5 and once with 0.25.
  const auto plain = plainTreeFromJson(
      treeJson(2, 7,
               "[1, 4, 1, 0.5], [2, 3, 1, 0.25], [-1, -1, -2, -2], [-1, -1, -2, -2], [5, 6, 1, 0.5], [-1, -1, -2, -2], "
               "[-1, -1, -2, -2]",
               "[[1, 1]], [[1, 1]], [[1, 0]], [[0, 1]], [[1, 1]], [[1, 3]], [[3, 1]]"));
  // One set per feature, with an empty set for a feature that no node compares, so the index into
  // the vector is the feature index.
  const std::vector<std::set<double>> thresholds = plain->getAllThresholds();
  ASSERT_EQ(thresholds.size(), 2u);
  EXPECT_TRUE(thresholds[0].empty());
  // Nodes 0 and 4 both compare with 0.5, but a set keeps the value once.
  EXPECT_EQ(thresholds[1], (std::set<double>{0.25, 0.5}));
  // Counts nodes, not distinct thresholds: nodes 0, 1 and 4 make 3, although the set above has two
  // entries.
  EXPECT_EQ(plain->getNumNodesWithFeature(1), 3);
  EXPECT_EQ(plain->getNumNodesWithFeature(0), 0);
  // Without histogram every code is empty; with one, pairs counted twice share a code.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(plain->getNodeCode(i), "");
  // The order matters: the histogram gets the tree's comparisons first, and calcTop then picks
  // from what it has gathered.
  auto hist = std::make_shared<DTreePlainHist>();
  plain->addPlainHistogram(hist);
  hist->calcTop(10);
  // Nodes 0 and 4 both compare feature 1 with 0.5, so they get the same code. Node 1 compares with
  // 0.25, a pair that occurs once, and stays without a code even though calcTop was asked for up
  // to 10.
  EXPECT_EQ(plain->getNodeCode(0), "N0");
  EXPECT_EQ(plain->getNodeCode(4), "N0");
  EXPECT_EQ(plain->getNodeCode(1), "");
  // The loop above got an empty code for leaf 2 as well. Once a histogram is attached, asking for
  // a leaf's code is an error.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { plain->getNodeCode(2); }), "Internal error: Leaves can't be shared.");
}

TEST(DTreePlainTest, InitialisationRefusals)
{
  // A valid file, reused throughout this test, so that a refusal can come just from the parameters
  // or from the number of files.
  const std::string good = treeJson(2, 3, oneSplitNodes, oneSplitValues);
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { plainTreeFromJson(good, trainable); }),
            "A decision-tree model does not train: set trainable to False to read a trained model");
  PlainModelHyperParams noBins;
  // The lowest accepted value is 1, so 0 is the nearest one that is refused.
  noBins.featuresBinSize = 0;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { plainTreeFromJson(good, noBins); }),
            "A decision tree needs features_bin_size of 1 or more, 0 given: set it to 1 or more");
  // Counts the user gives must agree with the file's; -1 features and the default 2 classes do, and
  // so does an explicit 2.
  const struct
  {
    // -1 takes the count from the file. Another value must equal the file's 2: 1 is refused and 2
    // is accepted.
    int features;
    int classes;
    // Tells a count that the user set from the default. The flag does not excuse a wrong count: 7
    // is refused with the flag false, just as 3 is with it true.
    bool classesGiven;
    // Empty where the parameters must be accepted; otherwise the complete message, not just its
    // start.
    std::string error;
  } counts[] = {
      {1, 2, false,
       "A decision tree model file has 2 features (\"n_features_\"), but number_of_features is 1: set "
       "number_of_features to 2, or to -1 to take it from the file"},
      {-1, 7, false,
       "A decision tree model file classifies 2 classes, but number_of_classes is 7: set number_of_classes to 2, or "
       "leave it unset to take the count from the file"},
      {-1, 3, true,
       "A decision tree model file classifies 2 classes, but number_of_classes is 3: set number_of_classes to 2, or "
       "leave it unset to take the count from the file"},
      {2, 2, false, ""},
      {-1, 2, true, ""},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.error);
    // Built anew for each case, so that no setting carries over from the case before.
    PlainModelHyperParams hp;
    hp.numberOfFeatures = c.features;
    hp.numberOfClasses = c.classes;
    hp.numberOfClassesGiven = c.classesGiven;
    if (c.error.empty())
      EXPECT_NO_THROW(plainTreeFromJson(good, hp));
    else
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { plainTreeFromJson(good, hp); }), c.error);
  }
  // Both streams hold a valid tree, so it is their number that is refused.
  DTreePlain two;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              two.init(PlainModelHyperParams(),
                       {std::make_shared<std::istringstream>(good), std::make_shared<std::istringstream>(good)},
                       {"a.json", "b.json"});
            }),
            "A decision tree is read from exactly one JSON file, 2 were given: give one file");
  EXPECT_FALSE(two.isInitialized());
}

// Hostile files: every one is refused with a clear error before anything changes, and none loops.
// The texts name the place in the file, not the class (PlainModel.create heads them with it).
TEST(DTreePlainTest, HostileTreeFilesAreRefused)
{
  struct Row
  {
    const char* name;
    // The complete file text. Rows that change just the nodes or values use treeJson; rows that
    // change the type of a top-level entry write the text out. Line breaks inside the raw strings
    // fall between JSON tokens, where they count as white space.
    std::string json;
    // Compared as a prefix, so a row may stop early where the rest of the message is covered by
    // another row. It is empty for the broken JSON, whose text is left open.
    const char* messageStart;
  };
  // A valid leaf: both children -1, and -2 in the feature and threshold places, which are not read
  // for a leaf.
  const std::string leaf = "[-1, -1, -2, -2]";
  // Valid weights for rows that are about the nodes, so that the values give no cause for refusal.
  const std::string v = "[[1, 1]]";
  // The structure rows rest on one rule: a child's index lies above its parent's and below
  // node_count. A walk then moves to a higher index at each step and must end. Child 0 of node 0
  // breaks the lower limit, child 3 of three nodes the upper. In "two parents" the indices are in
  // range, but nodes 1 and 2 both name 3 and 4, which is noticed at node 2. In "unreachable node"
  // no node names 3. substr(0, 14) keeps just the first node, "[1, 2, 0, 0.5]".
  const Row rows[] = {
      {"no node", treeJson(2, 0, "", ""), "\"node_count\" must be at least 1"},
      {"fewer nodes than stated", treeJson(2, 3, oneSplitNodes.substr(0, 14), oneSplitValues),
       "\"node_count\" is 3, but \"nodes\" holds 1 entries"},
      {"fewer values than stated", treeJson(2, 3, oneSplitNodes, "[[2, 2]]"), "\"node_count\" is 3"},
      {"short node", treeJson(2, 3, "[1, 2, 0], " + leaf + ", " + leaf, oneSplitValues),
       "\"nodes\" entry 0 holds fewer than four numbers: write \"nodes\" as a list of [left, right, "
       "feature, threshold] per node"},
      {"values without weights", treeJson(2, 3, oneSplitNodes, "[[2, 2]], [], [[1, 3]]"),
       "\"values\" entry 1 holds no class weights: write \"values\" as a list of [[w0, w1]] per node "
       "(t.value.tolist())"},
      {"child loops to itself", treeJson(2, 3, "[0, 2, 0, 0.5], " + leaf + ", " + leaf, v + "," + v + "," + v),
       "node 0 has child 0: children come after their parent and before node 3: write the tree as "
       "scikit-learn's tree_ or XGBoost's save_model writes it, its nodes numbered from the root down (a child after "
       "its parent, below 3) and each node but the root the child of exactly one parent"},
      {"child before its parent", treeJson(2, 3, "[1, 2, 0, 0.5], [0, 2, 0, 0.5], " + leaf, v + "," + v + "," + v),
       "node 1 has child 0"},
      {"child past the end", treeJson(2, 3, "[1, 3, 0, 0.5], " + leaf + ", " + leaf, v + "," + v + "," + v),
       "node 0 has child 3"},
      {"two parents",
       treeJson(2, 5, "[1, 2, 0, 0.5], [3, 4, 0, 0.5], [3, 4, 0, 0.5], " + leaf + ", " + leaf,
                v + "," + v + "," + v + "," + v + "," + v),
       "node 2 has child 3, which already has a parent: write the tree as scikit-learn's tree_ or "
       "XGBoost's save_model writes it, its nodes numbered from the root down (a child after its parent, below 5) "
       "and each node but the root the child of exactly one parent"},
      {"unreachable node",
       treeJson(2, 4, "[1, 2, 0, 0.5], " + leaf + ", " + leaf + ", " + leaf, v + "," + v + "," + v + "," + v),
       "node 3 is not reachable from the root"},
      {"half leaf", treeJson(2, 3, "[1, -1, 0, 0.5], " + leaf + ", " + leaf, v + "," + v + "," + v),
       "node 0 has children 1 and -1: a leaf has both children -1 and an internal node two children "
       "after it: write -1 and -1, or the indices of its two children"},
      {"other negative child", treeJson(2, 3, "[-2, -2, 0, 0.5], " + leaf + ", " + leaf, v + "," + v + "," + v),
       "node 0 has children -2 and -2"},
      {"feature past n_features_", treeJson(2, 3, "[1, 2, 2, 0.5], " + leaf + ", " + leaf, oneSplitValues),
       "node 0 compares feature 2, outside [0, 2): write the index of the feature the node compares, 0 "
       "to 1"},
      {"negative feature", treeJson(2, 3, "[1, 2, -1, 0.5], " + leaf + ", " + leaf, oneSplitValues),
       "node 0 compares feature -1"},
      {"threshold beyond a double", treeJson(2, 3, "[1, 2, 0, 1e999], " + leaf + ", " + leaf, oneSplitValues),
       "\"tree_\"[\"nodes\"][0][3] holds 1e999, which is not a finite number (it lies beyond the range "
       "of a double): write a finite number in its place; write \"nodes\" as a list of [left, right, feature, "
       "threshold] per node"},
      {"negative weight", treeJson(2, 3, oneSplitNodes, "[[2, 2]], [[-1, 2]], [[1, 3]]"),
       "\"values\" entry 1 must hold two non-negative class weights with a positive sum: write "
       "\"values\" as a list of [[w0, w1]] per node (t.value.tolist())"},
      {"zero weights", treeJson(2, 3, oneSplitNodes, "[[2, 2]], [[0, 0]], [[1, 3]]"),
       "\"values\" entry 1 must hold two non-negative class weights"},
      {"three classes", treeJson(2, 3, oneSplitNodes, "[[2, 2, 1]], " + v + "," + v),
       "\"values\" entry 0 holds 3 class weights, but only a two-class classification tree is supported "
       "(a tree of one class, of more classes or a regression tree is not): fit the classifier on labels of exactly "
       "two classes"},
      {"one node of one class", treeJson(2, 1, leaf, "[[569]]"),
       "\"values\" entry 0 holds 1 class weight, but only a two-class classification tree"},
      {"regression tree", treeJson(2, 3, oneSplitNodes, "[[0.5]], [[0.25]], [[0.75]]"),
       "\"values\" entry 0 holds 1 class weight, but"},
      // Objects would be read in the order of their keys (here sorted: feature, left, right, threshold).
      {"a node as an object",
       treeJson(2, 3, R"({"feature": 0, "left": 1, "right": 2, "threshold": 0.5}, )" + leaf + ", " + leaf,
                oneSplitValues),
       "\"nodes\"[0] holds a JSON object where a list is expected (an object's keys give its "
       "values no order): write \"nodes\" as a list of [left, right, feature, threshold] per node"},
      {"nodes as an object",
       R"({"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0, "nodes": {"root": [-1, -1, -2, -2]},
           "values": [[[1, 1]]]}})",
       "\"nodes\" holds a JSON object where a list is expected"},
      {"values as an object", treeJson(2, 3, oneSplitNodes, R"({"w": [2, 2]}, [[3, 1]], [[1, 3]])"),
       "\"values\"[0] holds a JSON object where a list is expected (an object's keys give its "
       "values no order): write \"values\" as a list of [[w0, w1]] per node (t.value.tolist())"},
      {"class weights as an object", treeJson(2, 3, oneSplitNodes, R"([{"b": 2, "a": 2}], [[3, 1]], [[1, 3]])"),
       "\"values\"[0][0] holds a JSON object where a list is expected"},
      {"no features", treeJson(0, 1, leaf, v), "\"n_features_\" must lie in [1, 30000], 0 given"},
      {"too many features", treeJson(1000000000, 1, leaf, v), "\"n_features_\" must lie in [1, 30000]"},
      // Values of another JSON type: a text is not read as its number, nor null, true or a list as 0.
      {"threshold as a text", treeJson(2, 3, "[1, 2, 0, \"0.5\"], " + leaf + ", " + leaf, oneSplitValues),
       "\"nodes\"[0][3] holds the text \"0.5\" where a number is expected: write \"nodes\" as a list of "
       "[left, right, feature, threshold] per node ([t.children_left[i], t.children_right[i], t.feature[i], "
       "t.threshold[i]])"},
      {"threshold null", treeJson(2, 3, "[1, 2, 0, null], " + leaf + ", " + leaf, oneSplitValues),
       "\"nodes\"[0][3] holds null where a number is expected"},
      {"threshold a list", treeJson(2, 3, "[1, 2, 0, [0.5]], " + leaf + ", " + leaf, oneSplitValues),
       "\"nodes\"[0][3] holds a list where a number is expected"},
      {"child true", treeJson(2, 3, "[true, 2, 0, 0.5], " + leaf + ", " + leaf, oneSplitValues),
       "\"nodes\"[0][0] holds true where an integer index is expected"},
      {"child not an integer", treeJson(2, 3, "[1.5, 2, 0, 0.5], " + leaf + ", " + leaf, oneSplitValues),
       "\"nodes\"[0][0] holds the number 1.5 where an integer index is expected"},
      {"child beyond a double", treeJson(2, 3, "[1e400, 2, 0, 0.5], " + leaf + ", " + leaf, oneSplitValues),
       "\"tree_\"[\"nodes\"][0][0] holds 1e400, a number beyond the range of a double, where an integer "
       "index is expected: write \"nodes\" as a list of [left, right, feature, threshold] per node"},
      {"feature below a double", treeJson(2, 3, "[1, 2, -1e400, 0.5], " + leaf + ", " + leaf, oneSplitValues),
       "\"tree_\"[\"nodes\"][0][2] holds -1e400, a number beyond the range of a double, where an "
       "integer index is expected"},
      // Beyond a double where a count or a list is expected: the fix is that place's own, which holds
      // when applied (a finite number there would be refused in turn).
      {"n_features_ beyond a double", R"({"n_features_": 1e400, "tree_": {"node_count": 1, "max_depth": 0,
           "nodes": [[-1, -1, -2, -2]], "values": [[[1, 1]]]}})",
       "\"n_features_\" holds 1e400, a number beyond the range of a double, where an integer count is "
       "expected: write the number of features as an integer (\"n_features_\": m.n_features_in_)"},
      {"nodes beyond a double", R"({"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0, "nodes": 1e400,
           "values": [[[1, 1]]]}})",
       "\"tree_\"[\"nodes\"] holds 1e400, a number beyond the range of a double, where a list of nodes "
       "is expected: write \"nodes\" as a list of [left, right, feature, threshold] per node"},
      {"a node beyond a double", treeJson(2, 3, "[1, 2, 0, 0.5], 1e400, " + leaf, oneSplitValues),
       "\"tree_\"[\"nodes\"][1] holds 1e400, a number beyond the range of a double, where a node's "
       "list [left, right, feature, threshold] is expected: write \"nodes\" as a list"},
      {"values beyond a double", R"({"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0,
           "nodes": [[-1, -1, -2, -2]], "values": -1e400}})",
       "\"tree_\"[\"values\"] holds -1e400, a number beyond the range of a double, where a list of "
       "class weights per node is expected: write \"values\" as a list of [[w0, w1]] per node (t.value.tolist())"},
      {"a value beyond a double", treeJson(2, 3, oneSplitNodes, "[[2, 2]], 1e400, [[1, 3]]"),
       "\"tree_\"[\"values\"][1] holds 1e400, a number beyond the range of a double, where a list "
       "[[w0, w1]] is expected: write \"values\" as a list of [[w0, w1]] per node (t.value.tolist())"},
      {"class weights beyond a double", treeJson(2, 3, oneSplitNodes, "[[2, 2]], [1e400], [[1, 3]]"),
       "\"tree_\"[\"values\"][1][0] holds 1e400, a number beyond the range of a double, where a list "
       "[w0, w1] is expected"},
      {"a child beyond an int", treeJson(2, 3, "[1099511627776, 2, 0, 0.5], " + leaf + ", " + leaf, oneSplitValues),
       "\"nodes\"[0][0] holds 1099511627776, outside the range of an index (-2147483648 to 2147483647): "
       "write \"nodes\" as a list"},
      {"n_features_ written 2.0", R"({"n_features_": 2.0, "tree_": {"node_count": 1, "max_depth": 0,
           "nodes": [[-1, -1, -2, -2]], "values": [[[1, 1]]]}})",
       "No integer exists under the specified key: n_features_: it holds the number 2.0; write the number of "
       "features as an integer (\"n_features_\": m.n_features_in_)"},
      {"max_depth beyond a double", R"({"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 1E+400,
           "nodes": [[-1, -1, -2, -2]], "values": [[[1, 1]]]}})",
       "\"tree_\"[\"max_depth\"] holds 1E+400, a number beyond the range of a double, where an integer "
       "count is expected: write the depth as an integer (m.tree_.max_depth)"},
      {"feature as a text", treeJson(2, 3, "[1, 2, \"0\", 0.5], " + leaf + ", " + leaf, oneSplitValues),
       "\"nodes\"[0][2] holds the text \"0\" where an integer index is expected"},
      {"class weight null", treeJson(2, 3, oneSplitNodes, "[[2, null]], [[3, 1]], [[1, 3]]"),
       "\"values\"[0][0][1] holds null where a number is expected"},
      {"nodes a text", R"({"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0, "nodes": "0.5",
           "values": [[[1, 1]]]}})",
       "\"nodes\" holds the text \"0.5\" where a list is expected"},
      {"tree_ a list", R"({"n_features_": 2, "tree_": []})",
       "\"tree_\" holds an empty list where a JSON object is expected"},
      {"n_features_ a text", R"({"n_features_": "2", "tree_": {"node_count": 1, "max_depth": 0,
           "nodes": [[-1, -1, -2, -2]], "values": [[[1, 1]]]}})",
       "No integer exists under the specified key: n_features_: it holds the text \"2\"; write the number of "
       "features as an integer (\"n_features_\": m.n_features_in_)"},
      {"node_count null", R"({"n_features_": 2, "tree_": {"node_count": null, "max_depth": 0,
           "nodes": [[-1, -1, -2, -2]], "values": [[[1, 1]]]}})",
       "No integer exists under the specified key: node_count: it holds null; write the number of nodes"},
      {"missing key", "{\"n_features_\": 2}", "No subtree exists under the specified key: tree_"},
      {"not JSON", "{\"n_features_\": ", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Built anew for each row, so that the state checked at the end comes from this row's init
    // alone.
    DTreePlain plain;
    std::string err;
    // Catches std::exception because the rows fail in different places, from the JSON reader to
    // the tree checks, and the test fixes the text rather than the type.
    try {
      // Calls init directly, with a stream and a file name, so the object is still at hand to be
      // examined after it throws.
      plain.init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(r.json)}, {"tree.json"});
      err = "<no exception>";
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_NE(err, "<no exception>");
    EXPECT_EQ(err.rfind(r.messageStart, 0), 0u) << err;
    EXPECT_FALSE(plain.isInitialized());
    // A node count above 0 would mean that init had stored nodes before the checks were done.
    EXPECT_EQ(plain.getNumNodes(), 0);
  }
}

TEST(DTreePlainTest, InitFromArraysAppliesTheSameChecks)
{
  DTreePlain plain;
  // The arrays are left child, right child, compared feature, and threshold or leaf value, indexed
  // by node. The root compares feature 3 with 0.5; nodes 1 and 2 are leaves with the values -1.5
  // and 2.5, which here need not be probabilities.
  plain.init(PlainModelHyperParams(), {1, -1, -1}, {2, -1, -1}, {3, 0, 0}, {0.5, -1.5, 2.5});
  EXPECT_EQ(plain.getNumLeaves(), 2);
  // Feature 3 is compared, so at least 4 features are needed. The refused call must leave the tree
  // usable, as the next lines go on with it.
  EXPECT_THROW(plain.setNumFeatures(3), std::invalid_argument);
  plain.setNumFeatures(4);
  EXPECT_EQ(plain.getNumFeatures(), 4);
  // 0.5 > 0.25 goes left to -1.5; 0.5 > 0.5 is false and goes right to 2.5, the same rule as for a
  // tree read from JSON.
  EXPECT_EQ(plainTreePredict(plain, rows({{0, 0, 0, 0.25}, {0, 0, 0, 0.5}})), (std::vector<double>{-1.5, 2.5}));

  const double inf = std::numeric_limits<double>::infinity();
  const struct
  {
    const char* name;
    // The three index arrays and cond must have the same length, one entry per node. The row
    // "lengths differ" gives right two entries where the others have three.
    std::vector<int> left, right, split;
    // A threshold for an internal node and the result for a leaf. Both must be finite, which is
    // why infinity is tried once in each role.
    std::vector<double> cond;
  } bad[] = {
      {"empty", {}, {}, {}, {}},
      {"lengths differ", {1, -1, -1}, {2, -1}, {0, 0, 0}, {0.5, 1, 2}},
      {"cycle", {0, -1, -1}, {2, -1, -1}, {0, 0, 0}, {0.5, 1, 2}},
      {"negative feature", {1, -1, -1}, {2, -1, -1}, {-1, 0, 0}, {0.5, 1, 2}},
      {"infinite threshold", {1, -1, -1}, {2, -1, -1}, {0, 0, 0}, {inf, 1, 2}},
      {"infinite leaf", {1, -1, -1}, {2, -1, -1}, {0, 0, 0}, {0.5, inf, 2}},
  };
  for (const auto& r : bad) {
    SCOPED_TRACE(r.name);
    // A new object per row, so that isInitialized below can report just on this init.
    DTreePlain fresh;
    // The type alone is checked here. The wording of the structure messages is fixed by the JSON
    // rows in HostileTreeFilesAreRefused.
    EXPECT_THROW(fresh.init(PlainModelHyperParams(), r.left, r.right, r.split, r.cond), std::invalid_argument);
    EXPECT_FALSE(fresh.isInitialized());
  }
}

TEST(DTreePlainTest, DebugPrint)
{
  const auto plain = plainTreeFromJson(treeJson(2, 3, oneSplitNodes, oneSplitValues));
  std::ostringstream out;
  // The detailed level is the one that must print the arrays and the features manager; the regular
  // level below must leave both out.
  plain->debugPrint("t", VERBOSITY_DETAILED, out);
  const std::string text = out.str();
  // The kind and what it reads (it printed "DTreePlain t:" and "3 nodes.\n2 leaves.\n2 features."); the
  // encoding of its features at detailed verbosity alone.
  EXPECT_EQ(text.rfind("t: decision-tree model of 2 features and 2 classes: 3 nodes, 2 of them leaves, depth 1\n", 0),
            0u)
      << text;
  // Searched for anywhere in the text, so the order of these sections may change without failing
  // the test. The heading above, in contrast, must come first.
  for (const char* part : {"leftChildren:[1,-1,-1]\n", "featuresManager\n", "Expecting input of shape [batch,2].\n",
                           "Returning output of shape [batch, 1], where the i'th element is the output value of the "
                           "leaf reached by the i'th input sample.\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  std::ostringstream regular;
  plain->debugPrint("t", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str().find("featuresManager"), std::string::npos) << regular.str();
  EXPECT_EQ(regular.str().find("leftChildren"), std::string::npos) << regular.str();
  std::ostringstream none;
  plain->debugPrint("t", VERBOSITY_NONE, none);
  // At this level nothing at all may be written, not even the heading.
  EXPECT_EQ(none.str(), "");
}

} // namespace orvane::test
