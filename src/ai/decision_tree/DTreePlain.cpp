#include "ai/decision_tree/DTreePlain.h"

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "ai/io/InputShapeRefusal.h"
#include "ai/weights/JsonArrays.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

/// The arrays of a tree, read and checked before they are taken.
struct DTreePlain::Arrays
{
  std::vector<int> left;
  std::vector<int> right;
  std::vector<int> split;
  std::vector<double> cond;
  int numFeatures = 0;
  int maxDepth = 0;
  int numLeaves = 0;
};

namespace {

// The tree reader's refusals name no class: PlainModel.create gives them after the file's path, and
// the boosted trees' reader, which builds its trees from arrays, after the tree's number.
const std::string DTREE_FILE_WHO;
const std::string DTREE_ARRAYS_WHO;

// dtreeLead returns "<who>: ", nothing for an empty who.
std::string dtreeLead(const std::string& who) { return who.empty() ? "" : who + ": "; }

// dtreeSafeCast converts a number that lies within 1e-6 of an integer in the int range.
int dtreeSafeCast(double v)
{
  using std::fabs;
  const double eps = 1e-6;
  const double res = std::round(v);
  always_assert(fabs(v - res) < eps);
  if (res < std::numeric_limits<int>::min() || res > std::numeric_limits<int>::max())
    throw std::invalid_argument("the index " + std::to_string(v) + " is outside the int range");
  return static_cast<int>(res);
}

// validateTreeStructure refuses arrays a walk could loop or recurse on: each node's children come
// after it and before the end, a leaf has both children -1, and every node but the root has
// exactly one parent, so the nodes form one tree rooted at node 0. Internal nodes' features must
// be non-negative and below numFeatures (when given), their thresholds finite; leaves' outputs
// finite.
void validateTreeStructure(const std::vector<int>& left, const std::vector<int>& right, const std::vector<int>& split,
                           const std::vector<double>& cond, std::optional<int> numFeatures, const std::string& who)
{
  const std::size_t n = left.size();
  if (n < 1)
    throw std::invalid_argument(dtreeLead(who) + "a tree needs at least one node");
  if (right.size() != n || split.size() != n || cond.size() != n)
    throw std::invalid_argument(dtreeLead(who) + "the node arrays must have one entry per node, " + std::to_string(n) +
                                " left children, " + std::to_string(right.size()) + " right children, " +
                                std::to_string(split.size()) + " split indices and " + std::to_string(cond.size()) +
                                " split conditions given");
  // The writers number a node's children after it, and each node but the root is one node's child.
  const std::string structureFix =
      "write the tree as scikit-learn's tree_ or XGBoost's save_model writes it, its nodes numbered from the root "
      "down (a child after its parent, below " +
      std::to_string(n) + ") and each node but the root the child of exactly one parent";
  std::vector<int> parents(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string node = dtreeLead(who) + "node " + std::to_string(i);
    const int l = left[i];
    const int r = right[i];
    if (l < 0 || r < 0) {
      if (l != -1 || r != -1)
        throw std::invalid_argument(
            node + " has children " + std::to_string(l) + " and " + std::to_string(r) +
            ": a leaf has both children -1 and an internal node two children after it: write -1 and -1, "
            "or the indices of its two children");
      if (!std::isfinite(cond[i]))
        throw std::invalid_argument(node + " is a leaf with a non-finite output: write the leaf's finite output");
      continue;
    }
    for (int child : {l, r}) {
      if (child <= static_cast<int>(i) || child >= static_cast<int>(n))
        throw std::invalid_argument(node + " has child " + std::to_string(child) +
                                    ": children come after their parent and before node " + std::to_string(n) + ": " +
                                    structureFix);
      if (++parents[child] > 1)
        throw std::invalid_argument(node + " has child " + std::to_string(child) +
                                    ", which already has a parent: " + structureFix);
    }
    if (split[i] < 0 || (numFeatures && split[i] >= *numFeatures))
      throw std::invalid_argument(
          node + " compares feature " + std::to_string(split[i]) + ", outside [0, " +
          (numFeatures ? std::to_string(*numFeatures) : std::string("the feature count")) +
          "): write the index of the feature the node compares, " +
          (numFeatures ? "0 to " + std::to_string(*numFeatures - 1) : std::string("0 or more")));
    if (!std::isfinite(cond[i]))
      throw std::invalid_argument(node + " has a non-finite threshold: write the node's finite threshold");
  }
  for (std::size_t i = 1; i < n; ++i)
    if (parents[i] == 0)
      throw std::invalid_argument(dtreeLead(who) + "node " + std::to_string(i) +
                                  " is not reachable from the root: " + structureFix);
}

// validateTreeNumFeatures refuses a feature count outside [1, DTreePlain::MAX_NUM_FEATURES].
void validateTreeNumFeatures(int n, const std::string& who)
{
  if (n < 1 || n > DTreePlain::MAX_NUM_FEATURES)
    throw std::invalid_argument(dtreeLead(who) + "\"n_features_\" must lie in [1, " +
                                std::to_string(DTreePlain::MAX_NUM_FEATURES) + "], " + std::to_string(n) + " given");
}

// thresholdsPerFeature returns per feature the distinct thresholds of the internal nodes.
std::vector<std::set<double>> thresholdsPerFeature(const std::vector<int>& left, const std::vector<int>& split,
                                                   const std::vector<double>& cond, int numFeatures)
{
  std::vector<std::set<double>> res(numFeatures);
  for (std::size_t i = 0; i < left.size(); ++i)
    if (left[i] >= 0)
      res.at(split[i]).insert(cond[i]);
  return res;
}

// dtreeJsonCount reads one of the file's integers ("n_features_", "node_count", "max_depth") as
// written: a JSON integer, not a text, a number with a decimal point (2.0) or any other value the
// conversion would take or drop.
// Returns -1 when the key is absent, for the reader to name.
int dtreeJsonCount(const nlohmann::json& parent, const char* key, const std::string& fix)
{
  if (!parent.is_object() || !parent.contains(key))
    return -1;
  const nlohmann::json& value = parent[key];
  // A count is an integer as the file's other readers take it: 2.0 is refused here as there.
  if (value.is_number_float())
    throw std::runtime_error(std::string("No integer exists under the specified key: ") + key + ": it holds " +
                             describeJsonValue(value) + "; " + fix);
  try {
    return readJsonIndex(value, DTREE_FILE_WHO, std::string("\"") + key + "\"", fix);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error(std::string("No integer exists under the specified key: ") + key + ": it holds " +
                             describeJsonValue(value) + "; " + fix);
  }
}

// dtreeCheckJsonTypes refuses, naming its place, a value of the wrong JSON type in the fields the
// reader uses: the conversion behind readArrays would read a numeric text as its number and skip
// null, true or a list inside a node, shifting the node's fields.
void dtreeCheckJsonTypes(const nlohmann::json& root, const std::string& nodesFix, const std::string& valuesFix)
{
  if (!root.is_object())
    return;
  dtreeJsonCount(root, "n_features_", "write the number of features as an integer (\"n_features_\": m.n_features_in_)");
  if (!root.contains("tree_"))
    return;
  if (!root["tree_"].is_object())
    throw std::invalid_argument("\"tree_\" holds " + describeJsonValue(root["tree_"]) +
                                " where a JSON object is expected: write \"tree_\" as an object of \"node_count\", "
                                "\"max_depth\", \"nodes\" and \"values\"");
  const nlohmann::json& tree = root["tree_"];
  const int n = dtreeJsonCount(tree, "node_count", "write the number of nodes as an integer (m.tree_.node_count)");
  dtreeJsonCount(tree, "max_depth", "write the depth as an integer (m.tree_.max_depth)");
  const auto checked = [n](const nlohmann::json& list) {
    return n < 0 ? list.size() : std::min(list.size(), static_cast<std::size_t>(n));
  };
  const std::string& who = DTREE_FILE_WHO;
  if (tree.contains("nodes")) {
    const nlohmann::json& nodes = tree["nodes"];
    requireJsonArray(nodes, who, "\"nodes\"", nodesFix);
    for (std::size_t i = 0; i < checked(nodes); ++i) {
      const std::string at = "\"nodes\"[" + std::to_string(i) + "]";
      requireJsonArray(nodes[i], who, at, nodesFix);
      // left, right, feature, threshold; scikit-learn's further fields are not read.
      for (std::size_t k = 0; k < 4 && k < nodes[i].size(); ++k) {
        const std::string field = at + "[" + std::to_string(k) + "]";
        if (k < 3)
          readJsonIndex(nodes[i][k], who, field, nodesFix);
        else
          readJsonNumber(nodes[i][k], who, field, nodesFix);
      }
    }
  }
  if (tree.contains("values")) {
    const nlohmann::json& values = tree["values"];
    requireJsonArray(values, who, "\"values\"", valuesFix);
    for (std::size_t i = 0; i < checked(values); ++i) {
      const std::string at = "\"values\"[" + std::to_string(i) + "]";
      requireJsonArray(values[i], who, at, valuesFix);
      if (values[i].empty())
        continue;
      requireJsonArray(values[i][0], who, at + "[0]", valuesFix);
      for (std::size_t k = 0; k < values[i][0].size(); ++k)
        readJsonNumber(values[i][0][k], who, at + "[0][" + std::to_string(k) + "]", valuesFix);
    }
  }
}

// dtreeNodesFix and dtreeValuesFix say how to write the node arrays from scikit-learn's tree_.
const std::string dtreeNodesFix = "write \"nodes\" as a list of [left, right, feature, threshold] per node "
                                  "([t.children_left[i], t.children_right[i], t.feature[i], t.threshold[i]])";
const std::string dtreeValuesFix = "write \"values\" as a list of [[w0, w1]] per node (t.value.tolist())";

// dtreePlaceKind says what each place of the tree file holds, for the refusal of a number beyond a
// double there: the counts and node fields are integers, the node and value arrays lists.
JsonPlaceKind dtreePlaceKind(const std::vector<JsonStep>& steps)
{
  const std::string generalFix = "write the tree from scikit-learn's tree_ as the README shows";
  const std::size_t depth = steps.size();
  const auto key = [&](std::size_t i) { return i < depth && !steps[i].inArray ? steps[i].key : std::string(); };
  if (depth == 1 && key(0) == "n_features_")
    return {"an integer count", "write the number of features as an integer (\"n_features_\": m.n_features_in_)"};
  if (depth == 0 || key(0) != "tree_")
    return {"a number", generalFix};
  if (depth == 1)
    return {"a JSON object", "write \"tree_\" as an object of \"node_count\", \"max_depth\", \"nodes\" and \"values\""};
  if (depth == 2 && key(1) == "node_count")
    return {"an integer count", "write the number of nodes as an integer (m.tree_.node_count)"};
  if (depth == 2 && key(1) == "max_depth")
    return {"an integer count", "write the depth as an integer (m.tree_.max_depth)"};
  if (key(1) == "nodes") {
    if (depth <= 3)
      return {depth == 2 ? "a list of nodes" : "a node's list [left, right, feature, threshold]", dtreeNodesFix};
    if (depth == 4 && steps[3].index < 3)
      return {"an integer index", dtreeNodesFix};
    return {"a number", dtreeNodesFix};
  }
  if (key(1) == "values") {
    if (depth == 2)
      return {"a list of class weights per node", dtreeValuesFix};
    if (depth <= 4)
      return {depth == 3 ? "a list [[w0, w1]]" : "a list [w0, w1]", dtreeValuesFix};
    return {"a number", dtreeValuesFix};
  }
  return {"a number", generalFix};
}

} // namespace

DTreePlain::DTreePlain() = default;
DTreePlain::~DTreePlain() = default;

// ---------------------------------------------------------------- initialisation

void DTreePlain::doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                        const std::vector<std::string>& fileNames)
{
  // Training is a user's setting: refused with the fix, not as a broken invariant.
  if (hyperParams.trainable)
    throw std::invalid_argument("A decision-tree model does not train: set trainable to False to read a trained model");
  if (hyperParams.featuresBinSize < 1)
    throw std::invalid_argument("A decision tree needs features_bin_size of 1 or more, " +
                                std::to_string(hyperParams.featuresBinSize) + " given: set it to 1 or more");
  if (streams.size() != 1)
    throw std::invalid_argument("A decision tree is read from exactly one JSON file, " +
                                std::to_string(streams.size()) + " were given: give one file");
  const auto* file = dynamic_cast<const FileInputStream*>(streams[0].get());
  Arrays arrays = readDocument(FileUtils::readStream(*streams[0]), file != nullptr ? file->getPath() : std::string());
  refuseContradictingCounts(hyperParams, "A decision tree", arrays.numFeatures, 2, "\"n_features_\"");
  // Stored in stored-thresholds mode; in passthrough mode their span bounds the values.
  const std::vector<std::set<double>> thresholds =
      thresholdsPerFeature(arrays.left, arrays.split, arrays.cond, arrays.numFeatures);
  auto manager = std::make_shared<const DTreeFeaturesManager>(hyperParams, thresholds);
  takeArrays(std::move(arrays));
  featuresManager = std::move(manager);
}

void DTreePlain::refuseContradictingCounts(const PlainModelHyperParams& hp, const std::string& model, int numFeatures,
                                           int numClasses, const std::string& featuresKey)
{
  if (hp.numberOfFeatures != -1 && hp.numberOfFeatures != numFeatures)
    throw std::invalid_argument(model + " model file has " + std::to_string(numFeatures) + " features (" + featuresKey +
                                "), but number_of_features is " + std::to_string(hp.numberOfFeatures) +
                                ": set number_of_features to " + std::to_string(numFeatures) +
                                ", or to -1 to take it from the file");
  // The default 2 stands for any count; an explicit 2 is held to the file's as any other value.
  const bool classesGiven = hp.numberOfClassesGiven || hp.numberOfClasses != 2;
  if (classesGiven && hp.numberOfClasses != numClasses)
    throw std::invalid_argument(model + " model file classifies " + std::to_string(numClasses) +
                                " classes, but number_of_classes is " + std::to_string(hp.numberOfClasses) +
                                ": set number_of_classes to " + std::to_string(numClasses) +
                                ", or leave it unset to take the count from the file");
}

void DTreePlain::initFromJsonText(const std::string& text, const std::string& sourceName)
{
  takeArrays(readDocument(text, sourceName));
}

DTreePlain::Arrays DTreePlain::readDocument(const std::string& text, const std::string& sourceName)
{
  JsonWrapper jw;
  jw.load(text, sourceName);
  // The text parsed: parse it again keeping the types of its values.
  dtreeCheckJsonTypes(parseTypedJson(text, DTREE_FILE_WHO, dtreePlaceKind), dtreeNodesFix, dtreeValuesFix);
  return readArrays(jw);
}

DTreePlain::Arrays DTreePlain::readArrays(const JsonWrapper& jw)
{
  Arrays res;
  const JsonSubtree root = jw.getRoot();
  res.numFeatures = root.getInt("n_features_");
  validateTreeNumFeatures(res.numFeatures, DTREE_FILE_WHO);
  const JsonSubtree tree = root.getChild("tree_");
  const int n = tree.getInt("node_count");
  res.maxDepth = tree.getInt("max_depth");
  if (n < 1)
    throw std::invalid_argument("\"node_count\" must be at least 1, " + std::to_string(n) + " given");
  // "nodes" a list of [left, right, feature, threshold] and "values" a list of [[w0, w1]], one per
  // node, as the README writes them from scikit-learn's tree_. Objects would be read in the order
  // of their keys.
  const std::string& nodesFix = dtreeNodesFix;
  const std::string& valuesFix = dtreeValuesFix;
  if (tree.doesChildExist("nodes"))
    refuseJsonObject(tree.getChild("nodes"), DTREE_FILE_WHO, "\"nodes\"", nodesFix);
  if (tree.doesChildExist("values"))
    refuseJsonObject(tree.getChild("values"), DTREE_FILE_WHO, "\"values\"", valuesFix);
  const std::vector<JsonSubtree> nodes = tree.getArrayChild("nodes");
  const std::vector<JsonSubtree> values = tree.getArrayChild("values");
  if (nodes.size() < static_cast<std::size_t>(n) || values.size() < static_cast<std::size_t>(n))
    throw std::invalid_argument("\"node_count\" is " + std::to_string(n) + ", but \"nodes\" holds " +
                                std::to_string(nodes.size()) + " entries and \"values\" " +
                                std::to_string(values.size()) + ": write one entry per node in each (" + dtreeNodesFix +
                                "; " + dtreeValuesFix + ")");

  for (int i = 0; i < n; ++i) {
    refuseJsonObject(nodes[i], DTREE_FILE_WHO, "\"nodes\" entry " + std::to_string(i), nodesFix);
    const std::vector<double> node = nodes[i].getDoubleArray("");
    if (node.size() < 4)
      throw std::invalid_argument("\"nodes\" entry " + std::to_string(i) +
                                  " holds fewer than four numbers: " + dtreeNodesFix);
    res.left.push_back(dtreeSafeCast(node[0]));
    res.right.push_back(dtreeSafeCast(node[1]));
    res.split.push_back(dtreeSafeCast(node[2]));
    res.cond.push_back(node[3]);
  }
  for (int i = 0; i < n; ++i) {
    refuseJsonObject(values[i], DTREE_FILE_WHO, "\"values\" entry " + std::to_string(i), valuesFix);
    const std::vector<JsonSubtree> classes = values[i].getArrayChild("");
    if (!classes.empty())
      refuseJsonObject(classes[0], DTREE_FILE_WHO, "\"values\" entry " + std::to_string(i), valuesFix);
    if (classes.empty())
      throw std::invalid_argument("\"values\" entry " + std::to_string(i) +
                                  " holds no class weights: " + dtreeValuesFix);
    const std::vector<double> currOutputValues = classes[0].getDoubleArray("");
    if (currOutputValues.size() != 2)
      throw std::invalid_argument(
          "\"values\" entry " + std::to_string(i) + " holds " + std::to_string(currOutputValues.size()) +
          (currOutputValues.size() == 1 ? " class weight" : " class weights") +
          ", but only a two-class classification tree is supported (a tree of one class, of more "
          "classes or a regression tree is not): fit the classifier on labels of exactly two classes");
    const double w0 = currOutputValues[0];
    const double w1 = currOutputValues[1];
    if (!std::isfinite(w0) || !std::isfinite(w1) || w0 < 0 || w1 < 0 || !(w0 + w1 > 0))
      throw std::invalid_argument("\"values\" entry " + std::to_string(i) +
                                  " must hold two non-negative class weights with a positive sum: " + valuesFix);
    if (res.left[i] < 0) {
      res.cond[i] = w1 / (w0 + w1);
      ++res.numLeaves;
    }
  }
  validateTreeStructure(res.left, res.right, res.split, res.cond, res.numFeatures, DTREE_FILE_WHO);
  return res;
}

void DTreePlain::takeArrays(Arrays&& arrays)
{
  leftChildren = std::move(arrays.left);
  rightChildren = std::move(arrays.right);
  splitIndices = std::move(arrays.split);
  splitConditions = std::move(arrays.cond);
  numFeatures = arrays.numFeatures;
  maxDepth = arrays.maxDepth;
  numLeaves = arrays.numLeaves;
}

void DTreePlain::init(const PlainModelHyperParams& hp, const std::vector<int>& left, const std::vector<int>& right,
                      const std::vector<int>& split, const std::vector<double>& cond)
{
  validateTreeStructure(left, right, split, cond, std::nullopt, DTREE_ARRAYS_WHO);
  initCommon(hp);
  leftChildren = left;
  rightChildren = right;
  splitIndices = split;
  splitConditions = cond;
  defaultLeft.clear();
  numLeaves = 0;
  for (int l : leftChildren)
    if (l < 0)
      ++numLeaves;
}

void DTreePlain::setDefaultLeft(const std::vector<bool>& flags)
{
  if (!flags.empty() && flags.size() != leftChildren.size())
    throw std::invalid_argument(std::to_string(flags.size()) + " default directions (\"default_left\") for " +
                                std::to_string(leftChildren.size()) + " nodes");
  defaultLeft = flags;
}

void DTreePlain::setNumFeatures(int n)
{
  validateTreeNumFeatures(n, DTREE_ARRAYS_WHO);
  for (std::size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0 && splitIndices[i] >= n)
      throw std::invalid_argument("node " + std::to_string(i) + " compares feature " + std::to_string(splitIndices[i]) +
                                  ", outside [0, " + std::to_string(n) +
                                  "): write the index of the feature the node compares, 0 to " + std::to_string(n - 1));
  numFeatures = n;
}

std::string DTreePlain::getModelMemoryAdvice() const
{
  std::string res = "a smaller depth (every node keeps a ciphertext)";
  if (featuresManager) {
    const std::string levels = featuresManager->getRepetitionsAdvice(getHyperParams().gRep, getHyperParams().fRep);
    if (!levels.empty())
      res += "; " + levels;
  }
  return res;
}

std::string DTreePlain::getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& option) const
{
  const std::string noFeature = getNoFeatureRefusal();
  if (!noFeature.empty())
    return noFeature;
  const std::string thresholds = getPassthroughThresholdRefusal();
  return thresholds.empty() ? PlainModel::getUnofferedPrecisionsText(runReq, option) : thresholds;
}

std::string DTreePlain::getNoFeatureRefusal() const
{
  // An uninitialised tree has no nodes: nothing to refuse yet.
  if (leftChildren.empty() || !getUsedFeatures().empty())
    return "";
  return "Decision tree: the tree compares no feature (its root is a leaf), so it takes no encrypted input: its "
         "output is the same constant for every sample; give the samples to the plain model's predict, or train a "
         "tree that splits on a feature";
}

std::string DTreePlain::getPassthroughThresholdRefusal() const
{
  if (!featuresManager)
    return "";
  const std::string refusal = featuresManager->getPassthroughThresholdRefusal(getAllThresholds());
  return refusal.empty() ? "" : "Decision tree: " + refusal;
}

// ---------------------------------------------------------------- prediction

std::vector<PlainTensorMetadata> DTreePlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  return {PlainTensorMetadata({-1, numFeatures}, true, 0)};
}

std::shared_ptr<HeModel> DTreePlain::getEmptyHeModel(const HeContext& he) const
{
  auto model = std::make_shared<DTree>(he);
  model->setEvaluator(std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1));
  return model;
}

PlainModel::Tensors DTreePlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  const DoubleTensor& x = *inputs.at(0);
  // The shape check lets trailing dimensions of size 1 pass; the samples are rows of features.
  InputShapeRefusal::requireRowsOfFeatures("PlainModel.predict", "input 0", x.getShape(), getNumFeatures());
  const int batch = x.getDimSize(0);
  auto out = std::make_shared<DoubleTensor>(std::vector<int>{batch, 1});
  for (int row = 0; row < batch; ++row) {
    int node = 0;
    // Left iff the threshold is greater: an equal value goes right, a NaN its default direction.
    while (leftChildren[node] >= 0) {
      const double v = x.at(row, splitIndices[node]);
      const bool left = std::isnan(v) ? !defaultLeft.empty() && defaultLeft[node] : splitConditions[node] > v;
      node = left ? leftChildren[node] : rightChildren[node];
    }
    out->at(row, 0) = splitConditions[node];
  }
  return {out};
}

// ---------------------------------------------------------------- queries

std::vector<std::set<double>> DTreePlain::getAllThresholds() const
{
  return thresholdsPerFeature(leftChildren, splitIndices, splitConditions, numFeatures);
}

std::set<int> DTreePlain::getUsedFeatures() const
{
  std::set<int> res;
  for (std::size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.insert(splitIndices[i]);
  return res;
}

int DTreePlain::getNumNodesWithFeature(int feature) const
{
  int res = 0;
  for (std::size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0 && splitIndices[i] == feature)
      ++res;
  return res;
}

void DTreePlain::addPlainHistogram(const std::shared_ptr<DTreePlainHist>& hist)
{
  if (!hist)
    throw std::invalid_argument("DTreePlain.add_plain_histogram: the histogram is null");
  if (!featuresManager)
    throw std::logic_error("DTreePlain.add_plain_histogram: the tree has no features manager");
  plainHist = hist;
  for (std::size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      hist->add(splitIndices[i], featuresManager->mapThresholdValue(splitConditions[i], splitIndices[i]));
}

std::string DTreePlain::getNodeCode(int node) const
{
  if (!plainHist)
    return "";
  const std::size_t i = static_cast<std::size_t>(node);
  if (node < 0 || i >= leftChildren.size())
    throw std::out_of_range("DTreePlain.get_node_code: node " + std::to_string(node) + " outside the " +
                            std::to_string(leftChildren.size()) + " nodes");
  if (leftChildren[i] < 0)
    throw std::invalid_argument("Internal error: Leaves can't be shared.");
  return plainHist->getCode(splitIndices[i], featuresManager->mapThresholdValue(splitConditions[i], splitIndices[i]));
}

// ---------------------------------------------------------------- printing

void DTreePlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // What the tree is, by its kind, then its mode (an uninitialised tree is refused there).
  if (!title.empty())
    out << title << ": ";
  out << getKindName();
  if (isInitialized())
    out << " of " << numFeatures << " features and 2 classes: " << leftChildren.size() << " nodes, " << numLeaves
        << " of them leaves, depth " << maxDepth;
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  if (verbosity >= VERBOSITY_DETAILED) {
    PrintOptions& options = getPrintOptions();
    const int savedLimit = options.numPrintedElements;
    options.numPrintedElements = static_cast<int>(leftChildren.size());
    out << "leftChildren:" << vectorToString(leftChildren) << std::endl;
    out << "rightChildren:" << vectorToString(rightChildren) << std::endl;
    out << "splitIndices:" << vectorToString(splitIndices) << std::endl;
    out << "splitConditions:";
    printVector(out, splitConditions);
    out << std::endl;
    options.numPrintedElements = savedLimit;
    // How the encrypted tree compares the features, for those who study its encoding.
    if (featuresManager)
      featuresManager->debugPrint("", verbosity, out);
  }
  out << "Expecting input of shape [batch," << numFeatures << "]." << std::endl;
  out << "Returning output of shape [batch, 1], where the i'th element is the output value of the leaf reached by "
         "the i'th input sample."
      << std::endl;
}

} // namespace orvane
