#include "ai/decision_tree/XGBoostPlain.h"

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/io/InputShapeRefusal.h"
#include "ai/io/IntegerRange.h"
#include "ai/profile/ContextChain.h"
#include "ai/profile/HeProfile.h"
#include "ai/profile/HeRunRequirements.h"
#include "ai/weights/JsonArrays.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// treeDepth returns the edges from a tree's root to its deepest leaf (a loaded tree keeps no depth
// of its own); the levels are bounded by the node count.
int treeDepth(const DTreePlain& tree)
{
  const std::vector<int>& left = tree.getLeftChildren();
  const std::vector<int>& right = tree.getRightChildren();
  const int n = static_cast<int>(std::min(left.size(), right.size()));
  if (n == 0)
    return 0;
  std::vector<int> level = {0};
  int depth = 0;
  while (depth <= n) {
    std::vector<int> next;
    for (const int node : level)
      for (const int child : {left[node], right[node]})
        if (child > 0 && child < n)
          next.push_back(child);
    if (next.empty())
      return depth;
    level = std::move(next);
    ++depth;
  }
  return depth;
}

// xgbThresholdsOf returns per feature the union of the trees' thresholds (as many sets as the
// first tree of class 0 has features).
std::vector<std::set<double>> xgbThresholdsOf(const std::vector<std::vector<std::shared_ptr<DTreePlain>>>& trees)
{
  always_assert(!trees.empty() && !trees[0].empty());
  std::vector<std::set<double>> res(trees[0][0]->getNumFeatures());
  for (const auto& treesOfClass : trees)
    for (const auto& tree : treesOfClass) {
      const std::vector<std::set<double>> own = tree->getAllThresholds();
      for (std::size_t f = 0; f < own.size() && f < res.size(); ++f)
        res[f].insert(own[f].begin(), own[f].end());
    }
  return res;
}

// xgbNumFeatureFix says how save_model writes a tree's feature count.
const std::string xgbNumFeatureFix = "write the number of features the model was trained on as an integer, as "
                                     "save_model writes it (\"tree_param\": {\"num_feature\": \"5\"})";

// xgbMember returns the member key of parent, refusing a file that lacks it: the path names the
// member in the document.
JsonSubtree xgbMember(const JsonSubtree& parent, const std::string& key, const std::string& path)
{
  if (!parent.doesChildExist(key))
    throw std::runtime_error("No subtree exists under the specified key: " + key +
                             ": the XGBoost model file lacks its \"" + key + "\" member (" + path +
                             "): write the file with the booster's save_model as JSON "
                             "(booster.save_model(\"model.json\"))");
  return parent.getChild(key);
}

// xgbTreePath is the path of a member of tree i in the document, for the refusal of a missing one.
std::string xgbTreePath(std::size_t i, const std::string& member)
{
  return "learner.gradient_booster.model.trees[" + std::to_string(i) + "]." + member;
}

// xgbReadNumFeatures reads tree i's "tree_param" / "num_feature", a number or a numeric string (the
// typed check has refused any other value), and refuses a count outside [1, MAX_NUM_FEATURES].
int xgbReadNumFeatures(const JsonSubtree& tree, std::size_t i)
{
  const JsonSubtree param = xgbMember(tree, "tree_param", xgbTreePath(i, "tree_param"));
  xgbMember(param, "num_feature", xgbTreePath(i, "tree_param.num_feature"));
  if (!param.doesIntExist("num_feature"))
    throw std::invalid_argument("\"num_feature\" is not an integer: " + xgbNumFeatureFix);
  const int n = param.getInt("num_feature");
  if (n < 1 || n > DTreePlain::MAX_NUM_FEATURES)
    throw std::invalid_argument("\"num_feature\" is " + std::to_string(n) + ", outside [1, " +
                                std::to_string(DTreePlain::MAX_NUM_FEATURES) + "]: " + xgbNumFeatureFix);
  return n;
}

// xgbLearnerNumFeatureFix says how save_model writes the learner's feature count.
const std::string xgbLearnerNumFeatureFix = "write the number of features the model was trained on, as save_model "
                                            "writes it (\"learner_model_param\": {\"num_feature\": \"5\"})";

// xgbReadLearnerNumFeatures reads "learner_model_param" / "num_feature" of the learner, the number of
// features the model was trained on (none when the document gives none; the typed check has refused
// a value that is no whole number), and refuses a count outside [1, MAX_NUM_FEATURES].
std::optional<int> xgbReadLearnerNumFeatures(const JsonSubtree& learner)
{
  const std::string key = "learner_model_param.num_feature";
  if (!learner.doesChildExist(key))
    return std::nullopt;
  const std::optional<int> n = learner.doesIntExist(key) ? std::optional<int>(learner.getInt(key)) : std::nullopt;
  if (!n.has_value() || *n < 1 || *n > DTreePlain::MAX_NUM_FEATURES)
    throw std::invalid_argument("XGBoost model: \"learner_model_param\"[\"num_feature\"] is " + learner.getString(key) +
                                ", outside [1, " + std::to_string(DTreePlain::MAX_NUM_FEATURES) +
                                "]: " + xgbLearnerNumFeatureFix);
  return n;
}

// xgbRefuseSplitFeatures refuses an internal node that compares a feature outside [0, numFeatures),
// naming its entry of "split_indices".
void xgbRefuseSplitFeatures(const std::vector<int>& left, const std::vector<int>& split, int numFeatures)
{
  for (std::size_t k = 0; k < left.size() && k < split.size(); ++k)
    if (left[k] >= 0 && (split[k] < 0 || split[k] >= numFeatures))
      throw std::invalid_argument("\"split_indices\"[" + std::to_string(k) + "] is " + std::to_string(split[k]) +
                                  ": node " + std::to_string(k) + " compares a feature outside [0, " +
                                  std::to_string(numFeatures) + ") (\"num_feature\" is " + std::to_string(numFeatures) +
                                  "): write the index of the feature the node compares, 0 to " +
                                  std::to_string(numFeatures - 1));
}

// xgbIndexArray reads an array of indices ("tree_info", the node arrays) as the typed check let
// them through, 2.0 as 2; an element of another kind is skipped, for the count checks to name.
std::vector<int> xgbIndexArray(const JsonSubtree& parent, const std::string& key)
{
  std::vector<int> res;
  for (const JsonSubtree& e : parent.getArrayChild(key))
    if (const std::optional<int> v = readJsonIntegral(e))
      res.push_back(*v);
  return res;
}

// xgbRefuseCategorical refuses a tree with a categorical split: a non-zero "split_type" entry.
void xgbRefuseCategorical(const JsonSubtree& tree, std::size_t treeIndex)
{
  if (!tree.doesChildExist("split_type"))
    return;
  for (const JsonSubtree& entry : tree.getArrayChild("split_type"))
    if (readJsonIntegral(entry) != 0)
      throw std::invalid_argument("XGBoost model: tree " + std::to_string(treeIndex) +
                                  " has a categorical split, which is not supported");
}

// XgbNodeArrays are one tree's node arrays as the document gives them; defaultLeft is empty when
// the tree gives no default directions.
struct XgbNodeArrays
{
  std::vector<int> left;
  std::vector<int> right;
  std::vector<int> split;
  std::vector<double> cond;
  std::vector<bool> defaultLeft;
};

// xgbRefuseOtherBoosters refuses a document of a booster other than trees ("gbtree"), named by the
// booster's "name" when it gives one: "dart" scales its trees by weights this walk does not apply,
// "gblinear" holds no trees.
void xgbRefuseOtherBoosters(const JsonSubtree& booster)
{
  if (!booster.doesStringExist("name"))
    return;
  const std::string name = booster.getString("name");
  if (name == "gbtree")
    return;
  const std::string advice = name == "gblinear" ? ", which holds a linear model and no trees: train with "
                                                  "booster=\"gbtree\", or use its weights as a linear regression"
                                                : ": train with booster=\"gbtree\"";
  throw std::invalid_argument("XGBoost model: the model's booster is \"" + name +
                              "\", but only gradient-boosted trees (booster \"gbtree\") are supported" + advice);
}

// xgbReadDefaultLeft reads a tree's "default_left" (0 or 1 per node; older versions of the tool
// write false or true), empty when the tree has none.
std::vector<bool> xgbReadDefaultLeft(const JsonSubtree& tree)
{
  std::vector<bool> res;
  if (!tree.doesChildExist("default_left"))
    return res;
  for (const JsonSubtree& e : tree.getArrayChild("default_left")) {
    const std::optional<int> flag = readJsonIntegral(e);
    if (!flag) {
      // The conversion keeps a Boolean as its text; anything else is skipped, for the count
      // check to name.
      const std::string text = e.getString("");
      if (text == "true" || text == "false")
        res.push_back(text == "true");
      continue;
    }
    const int v = *flag;
    if (v != 0 && v != 1)
      throw std::invalid_argument("\"default_left\" holds " + std::to_string(v) +
                                  ", where a flag is expected: write 1 where a missing value goes left, 0 where it "
                                  "goes right");
    res.push_back(v == 1);
  }
  return res;
}

// xgbDropPrunedEntries removes the leaves that no path from the root reaches: pruning (gamma > 0)
// turns a node whose split gains too little into a leaf and leaves its two former children in the
// arrays, unreachable. The others are renumbered in order. Arrays with an unreachable internal node
// (not left by pruning), or that DTreePlain refuses anyway (a child before its parent, two
// parents), are returned unchanged for DTreePlain's checks to name.
void xgbDropPrunedEntries(XgbNodeArrays& a)
{
  const std::size_t n = a.left.size();
  if (n == 0 || a.right.size() != n || a.split.size() != n || a.cond.size() != n ||
      (!a.defaultLeft.empty() && a.defaultLeft.size() != n))
    return;
  std::vector<char> reached(n, 0);
  reached[0] = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (!reached[i] || (a.left[i] == -1 && a.right[i] == -1))
      continue;
    for (int child : {a.left[i], a.right[i]}) {
      if (child <= static_cast<int>(i) || child >= static_cast<int>(n))
        return;
      reached[child] = 1;
    }
  }
  std::vector<int> newIndex(n, -1);
  int kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (reached[i])
      newIndex[i] = kept++;
    else if (a.left[i] != -1 || a.right[i] != -1)
      return;
  }
  if (kept == static_cast<int>(n))
    return;
  XgbNodeArrays res;
  for (std::size_t i = 0; i < n; ++i) {
    if (!reached[i])
      continue;
    const bool leaf = a.left[i] == -1;
    res.left.push_back(leaf ? -1 : newIndex[a.left[i]]);
    res.right.push_back(leaf ? -1 : newIndex[a.right[i]]);
    res.split.push_back(a.split[i]);
    res.cond.push_back(a.cond[i]);
    if (!a.defaultLeft.empty())
      res.defaultLeft.push_back(a.defaultLeft[i]);
  }
  a = std::move(res);
}

// xgbFloat32Boundary returns the least double x whose float32 rounding is not below the threshold
// t as the tool holds it (float32). The tool sends a sample left iff float32(x) < t; rounding to
// nearest never reverses an order, so for every double x that is exactly x < boundary, which the
// double walk of DTreePlain and the features manager then decide as the tool does. A threshold
// beyond the float32 range stays as it is.
double xgbFloat32Boundary(double threshold)
{
  const float t = static_cast<float>(threshold);
  if (!std::isfinite(t))
    return threshold;
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float below = std::nextafter(t, -inf);
  // The midpoint between t and the float32 below it (exact in double); half a step below t for
  // the lowest float32.
  const double mid = std::isinf(below) ? t - (static_cast<double>(std::nextafter(t, inf)) - t) / 2
                                       : (static_cast<double>(below) + t) / 2;
  // A tie rounds to the even neighbour: the midpoint itself belongs to t only when t is even.
  return static_cast<float>(mid) >= t ? mid : std::nextafter(mid, std::numeric_limits<double>::infinity());
}

// xgbNanRoutes returns per feature how the trees' nodes send a NaN: left or right when every node
// comparing the feature agrees (right for a feature no node compares), refused otherwise.
std::vector<DTreeFeaturesManager::NanRoute>
xgbNanRoutes(const std::vector<std::vector<std::shared_ptr<DTreePlain>>>& trees)
{
  always_assert(!trees.empty() && !trees[0].empty());
  std::vector<int> seen(trees[0][0]->getNumFeatures(), 0); // bit 1: a node sends NaN right, bit 2: left
  for (const auto& treesOfClass : trees)
    for (const auto& tree : treesOfClass) {
      const std::vector<int>& left = tree->getLeftChildren();
      const std::vector<bool>& defaultLeft = tree->getDefaultLeft();
      for (std::size_t k = 0; k < left.size(); ++k)
        if (left[k] >= 0)
          seen.at(tree->getSplitIndices()[k]) |= !defaultLeft.empty() && defaultLeft[k] ? 2 : 1;
    }
  std::vector<DTreeFeaturesManager::NanRoute> res;
  for (int s : seen)
    res.push_back(s == 3   ? DTreeFeaturesManager::NAN_REFUSED
                  : s == 2 ? DTreeFeaturesManager::NAN_LEFT
                           : DTreeFeaturesManager::NAN_RIGHT);
  return res;
}

// xgbFlagExpected and xgbFlagFix describe a "default_left" entry, the direction of a missing value.
const std::string xgbFlagExpected = "a flag, 0 or 1 (or false or true),";
const std::string xgbFlagFix = "write 1 where a missing value goes left and 0 where it goes right, as save_model "
                               "writes \"default_left\"";

// xgbPlaceKind says what each place of the document holds, for the refusal of a number beyond a
// double there: the trees' node arrays are lists of indices, flags or thresholds.
JsonPlaceKind xgbPlaceKind(const std::vector<JsonStep>& steps, const std::string& fix)
{
  const std::size_t depth = steps.size();
  const auto key = [&](std::size_t i) { return i < depth && !steps[i].inArray ? steps[i].key : std::string(); };
  const bool inModel = depth >= 4 && key(0) == "learner" && key(1) == "gradient_booster" && key(2) == "model";
  if (!inModel)
    return {"a number", fix};
  if (key(3) == "tree_info")
    return {depth == 4 ? "a list of class indices, one per tree," : "an integer class index", fix};
  if (key(3) != "trees")
    return {"a number", fix};
  if (depth == 4)
    return {"a list of trees", fix};
  if (depth == 5)
    return {"a tree (a JSON object)", fix};
  const std::string array = key(5);
  if (depth == 7 && array == "tree_param" && key(6) == "num_feature")
    return {"an integer count", xgbNumFeatureFix};
  const bool indices =
      array == "left_children" || array == "right_children" || array == "split_indices" || array == "split_type";
  if (!indices && array != "default_left" && array != "split_conditions")
    return {"a number", fix};
  if (depth == 6)
    return {"a list with one entry per node", fix};
  if (array == "default_left")
    return {xgbFlagExpected, xgbFlagFix};
  return {indices ? "an integer index" : "a number", fix};
}

// xgbIsIntegralCount returns whether a count is a JSON integer or the text of one (save_model writes
// its counts as texts, "5").
bool xgbIsIntegralCount(const nlohmann::json& count)
{
  if (!count.is_string())
    return count.is_number_integer();
  const std::string text = count.get<std::string>();
  const std::size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
  return text.size() > digits && text.size() - digits <= 9 &&
         text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// xgbCheckJsonTypes refuses, naming its place, a value of the wrong JSON type in the arrays the
// reader uses: the conversion behind readTrees would read a numeric text as its number and skip
// null, true, an object or a list inside an array, so that a count elsewhere would be blamed.
// save_model writes these as JSON numbers; the texts it writes (tree_param's counts, base_score)
// are read as before.
void xgbCheckJsonTypes(const nlohmann::json& root, const std::string& fix)
{
  if (!root.is_object() || !root.contains("learner") || !root["learner"].is_object())
    return;
  const nlohmann::json& learner = root["learner"];
  if (!learner.contains("gradient_booster") || !learner["gradient_booster"].is_object())
    return;
  const nlohmann::json& booster = learner["gradient_booster"];
  if (!booster.contains("model") || !booster["model"].is_object())
    return;
  const nlohmann::json& model = booster["model"];
  const std::string who = "XGBoost model";
  // The learner's feature count, a text as save_model writes it: a value that is no count tells of a
  // damaged file (readTrees compares a count with the trees').
  if (learner.contains("learner_model_param") && learner["learner_model_param"].is_object() &&
      learner["learner_model_param"].contains("num_feature") &&
      !xgbIsIntegralCount(learner["learner_model_param"]["num_feature"]))
    throw std::invalid_argument(who + ": \"learner_model_param\"[\"num_feature\"] holds " +
                                describeJsonValue(learner["learner_model_param"]["num_feature"]) +
                                " where a whole number of features is expected: " + xgbLearnerNumFeatureFix);
  if (model.contains("tree_info")) {
    const nlohmann::json& info = model["tree_info"];
    requireJsonArray(info, who, "\"tree_info\"", fix);
    for (std::size_t k = 0; k < info.size(); ++k)
      readJsonIndex(info[k], who, "\"tree_info\"[" + std::to_string(k) + "]", fix);
  }
  if (!model.contains("trees"))
    return;
  const nlohmann::json& trees = model["trees"];
  requireJsonArray(trees, who, "\"trees\"", fix);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const std::string at = "\"trees\"[" + std::to_string(i) + "]";
    if (!trees[i].is_object())
      throw std::invalid_argument(who + ": " + at + " holds " + describeJsonValue(trees[i]) +
                                  " where a tree (a JSON object) is expected: " + fix);
    // save_model writes the feature count as a text ("5"); a JSON integer is taken as well.
    if (trees[i].contains("tree_param") && trees[i]["tree_param"].is_object() &&
        trees[i]["tree_param"].contains("num_feature")) {
      const nlohmann::json& count = trees[i]["tree_param"]["num_feature"];
      if (!xgbIsIntegralCount(count))
        throw std::invalid_argument(who + ": tree " + std::to_string(i) + ": \"tree_param\"[\"num_feature\"] holds " +
                                    describeJsonValue(count) +
                                    " where an integer count is expected: " + xgbNumFeatureFix);
    }
    for (const char* key :
         {"left_children", "right_children", "split_indices", "split_type", "default_left", "split_conditions"}) {
      if (!trees[i].contains(key))
        continue;
      const nlohmann::json& list = trees[i][key];
      const std::string position = "tree " + std::to_string(i) + ": \"" + key + "\"";
      requireJsonArray(list, who, position, fix);
      const bool numbers = std::string(key) == "split_conditions";
      // Older versions of the tool write the default directions as false and true.
      const bool flags = std::string(key) == "default_left";
      for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string element = position + "[" + std::to_string(k) + "]";
        if (flags && list[k].is_boolean())
          continue;
        if (flags) {
          // 0 or 1, as 1.0 and 0.0 too; a flag is not an index, its refusal says so.
          const bool isFlag = list[k].is_number() && (list[k].get<double>() == 0 || list[k].get<double>() == 1);
          if (!isFlag)
            throw std::invalid_argument(who + ": " + element + " holds " + describeJsonValue(list[k]) + " where " +
                                        xgbFlagExpected + " is expected: " + xgbFlagFix);
          continue;
        }
        if (numbers)
          readJsonNumber(list[k], who, element, fix);
        else
          readJsonIndex(list[k], who, element, fix);
      }
    }
  }
}

} // namespace

XGBoostPlain::XGBoostPlain() : plainHist(std::make_shared<DTreePlainHist>()) {}

XGBoostPlain::~XGBoostPlain() = default;

// ---------------------------------------------------------------- initialisation

void XGBoostPlain::doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                          const std::vector<std::string>& fileNames)
{
  // Training is a user's setting: refused with the fix, not as a broken invariant.
  if (hyperParams.trainable)
    throw std::invalid_argument("An XGBoost model does not train: set trainable to False to read a trained model");
  if (hyperParams.featuresBinSize < 1)
    throw std::invalid_argument("An XGBoost model needs features_bin_size of 1 or more, " +
                                std::to_string(hyperParams.featuresBinSize) + " given: set it to 1 or more");
  if (streams.size() != 1)
    throw std::invalid_argument("An XGBoost model is read from exactly one JSON file, " +
                                std::to_string(streams.size()) + " were given: give one file");
  const std::string ext = FileUtils::extractExtension(fileNames.at(0));
  if (ext != PlainModel::JSON)
    throw std::runtime_error("An XGBoost model is read from a JSON file saved by save_model, a " + ext +
                             " file was given");
  const auto* file = dynamic_cast<const FileInputStream*>(streams[0].get());
  const std::string text = FileUtils::readStream(*streams[0]);
  JsonWrapper jw;
  jw.load(text, file != nullptr ? file->getPath() : std::string());
  // The text parsed: parse it again keeping the types of its values.
  const std::string fix = "give the document as save_model writes it (model.save_model(\"model.json\"))";
  xgbCheckJsonTypes(parseTypedJson(text, "XGBoost model",
                                   [&fix](const std::vector<JsonStep>& steps) { return xgbPlaceKind(steps, fix); }),
                    fix);
  Trees loaded = readTrees(hyperParams, jw);
  // One group of trees scores two classes; otherwise each group scores one class.
  const int numClasses = loaded.size() == 1 ? 2 : static_cast<int>(loaded.size());
  DTreePlain::refuseContradictingCounts(hyperParams, "An XGBoost", loaded.at(0).at(0)->getNumFeatures(), numClasses,
                                        "\"num_feature\"");

  // Stored in stored-thresholds mode; in passthrough mode their span bounds the values.
  auto manager =
      std::make_shared<const DTreeFeaturesManager>(hyperParams, xgbThresholdsOf(loaded), xgbNanRoutes(loaded));
  auto hist = std::make_shared<DTreePlainHist>();
  hist->verbose = hyperParams.verbose;
  for (const auto& treesOfClass : loaded)
    for (const auto& tree : treesOfClass) {
      tree->setFeaturesManager(manager);
      tree->addPlainHistogram(hist);
    }
  hist->calcTop(hyperParams.numberOfCachedNodes);

  // Read for the margin refusal's wording only: a missing or unreadable one is none.
  const JsonSubtree root = jw.getRoot();
  std::string objectiveName;
  if (root.doesChildExist("learner.objective.name") && root.getChild("learner.objective.name").getAllKeys().empty())
    objectiveName = root.getString("learner.objective.name");
  double base = std::numeric_limits<double>::quiet_NaN();
  if (root.doesDoubleExist("learner.learner_model_param.base_score")) {
    base = root.getDouble("learner.learner_model_param.base_score");
    if (!std::isfinite(base))
      base = std::numeric_limits<double>::quiet_NaN();
  }

  trees = std::move(loaded);
  featuresManager = std::move(manager);
  plainHist = std::move(hist);
  objective = std::move(objectiveName);
  baseScore = base;
}

XGBoostPlain::Trees XGBoostPlain::readTrees(const PlainModelHyperParams& hp, const JsonWrapper& jw)
{
  const JsonSubtree learner = xgbMember(jw.getRoot(), "learner", "learner");
  const JsonSubtree booster = xgbMember(learner, "gradient_booster", "learner.gradient_booster");
  xgbRefuseOtherBoosters(booster);
  const JsonSubtree model = xgbMember(booster, "model", "learner.gradient_booster.model");
  for (const char* key : {"trees", "tree_info"})
    xgbMember(model, key, std::string("learner.gradient_booster.model.") + key);
  // The arrays as save_model writes them; objects would be read in the order of their keys.
  const std::string fix = "give the document as save_model writes it (model.save_model(\"model.json\"))";
  for (const char* key : {"trees", "tree_info"})
    if (model.doesChildExist(key))
      refuseJsonObject(model.getChild(key), "XGBoost model", std::string("\"") + key + "\"", fix);
  const std::vector<JsonSubtree> treeObjects = model.getArrayChild("trees");
  const std::vector<int> treeInfo = xgbIndexArray(model, "tree_info");
  const std::size_t numTrees = treeObjects.size();
  if (numTrees == 0)
    throw std::invalid_argument("XGBoost model: the model holds no tree");
  if (treeInfo.size() != numTrees)
    throw std::invalid_argument("XGBoost model: \"tree_info\" must hold one class index per tree, " +
                                std::to_string(treeInfo.size()) + " entries for " + std::to_string(numTrees) +
                                " trees given");
  for (int c : treeInfo)
    if (c < 0 || static_cast<std::size_t>(c) >= numTrees)
      throw std::invalid_argument("XGBoost model: the \"tree_info\" class index " + std::to_string(c) +
                                  " is outside [0, " + std::to_string(numTrees) + ")");

  const std::optional<int> learnerNumFeatures = xgbReadLearnerNumFeatures(learner);

  Trees res;
  int numFeatures = 0;
  // The first tree that compares a feature beyond the learner's count, and that feature.
  std::optional<std::pair<std::size_t, int>> beyondLearner;
  for (std::size_t i = 0; i < numTrees; ++i) {
    const JsonSubtree& object = treeObjects[i];
    for (const char* key : {"left_children", "right_children", "split_indices", "split_conditions"})
      xgbMember(object, key, xgbTreePath(i, key));
    for (const char* key :
         {"left_children", "right_children", "split_indices", "split_conditions", "default_left", "split_type"})
      if (object.doesChildExist(key))
        refuseJsonObject(object.getChild(key), "XGBoost model",
                         "tree " + std::to_string(i) + ": \"" + std::string(key) + "\"", fix);
    xgbRefuseCategorical(object, i);
    auto tree = std::make_shared<DTreePlain>();
    try {
      XgbNodeArrays arrays{xgbIndexArray(object, "left_children"), xgbIndexArray(object, "right_children"),
                           xgbIndexArray(object, "split_indices"), object.getDoubleArray("split_conditions"),
                           xgbReadDefaultLeft(object)};
      // One entry per node in every array, "default_left" and "split_type" too when given
      // (save_model writes them for every tree; an empty list is not "none").
      const std::size_t splitTypes =
          object.doesChildExist("split_type") ? object.getArrayChild("split_type").size() : 0;
      const std::pair<const char*, std::size_t> sizes[] = {{"right_children", arrays.right.size()},
                                                           {"split_indices", arrays.split.size()},
                                                           {"split_conditions", arrays.cond.size()},
                                                           {"default_left", arrays.defaultLeft.size()},
                                                           {"split_type", splitTypes}};
      for (const auto& [key, size] : sizes)
        if (size != arrays.left.size() &&
            ((std::string(key) != "default_left" && std::string(key) != "split_type") || object.doesChildExist(key)))
          throw std::invalid_argument("\"" + std::string(key) + "\" holds " + std::to_string(size) + " entries for " +
                                      std::to_string(arrays.left.size()) + " nodes (\"left_children\" holds " +
                                      std::to_string(arrays.left.size()) + "): " + fix);
      const int n = xgbReadNumFeatures(object, i);
      xgbRefuseSplitFeatures(arrays.left, arrays.split, n);
      xgbDropPrunedEntries(arrays);
      for (std::size_t k = 0; k < arrays.cond.size() && k < arrays.left.size(); ++k)
        if (arrays.left[k] >= 0)
          arrays.cond[k] = xgbFloat32Boundary(arrays.cond[k]);
      tree->init(hp, arrays.left, arrays.right, arrays.split, arrays.cond);
      tree->setDefaultLeft(arrays.defaultLeft);
      if (i > 0 && n != numFeatures)
        throw std::invalid_argument("\"num_feature\" is " + std::to_string(n) + ", tree 0 has " +
                                    std::to_string(numFeatures) +
                                    ": give every tree the model's number of features, as save_model writes it");
      numFeatures = n;
      tree->setNumFeatures(n);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("XGBoost model: tree " + std::to_string(i) + ": " + e.what());
    }
    const std::set<int> used = tree->getUsedFeatures();
    if (!beyondLearner && learnerNumFeatures && !used.empty() && *used.rbegin() >= *learnerNumFeatures)
      beyondLearner = std::make_pair(i, *used.rbegin());
    tree->setMaxDepth(-1);
    const auto c = static_cast<std::size_t>(treeInfo[i]);
    if (res.size() <= c)
      res.resize(c + 1);
    res[c].push_back(std::move(tree));
  }
  // save_model writes the learner's count in every tree: another one tells of a damaged file, whose
  // samples would be read with the trees' count.
  if (learnerNumFeatures && *learnerNumFeatures != numFeatures)
    throw std::invalid_argument(
        "XGBoost model: \"learner_model_param\"[\"num_feature\"] is " + std::to_string(*learnerNumFeatures) +
        ", but the trees have " + std::to_string(numFeatures) + " features (\"tree_param\"[\"num_feature\"])" +
        (beyondLearner ? " and tree " + std::to_string(beyondLearner->first) + " compares feature " +
                             std::to_string(beyondLearner->second)
                       : std::string()) +
        ": write the number of features the model was trained on in both places, as save_model writes it "
        "(booster.save_model(\"model.json\"))");
  return res;
}

void XGBoostPlain::addTree(const std::shared_ptr<DTreePlain>& tree, int classIndex)
{
  if (!tree)
    throw std::invalid_argument("XGBoostPlain.add_tree: the tree is null");
  if (classIndex < 0)
    throw std::invalid_argument("XGBoostPlain.add_tree: negative class index " + std::to_string(classIndex));
  if (trees.size() <= static_cast<std::size_t>(classIndex))
    trees.resize(static_cast<std::size_t>(classIndex) + 1);
  trees[classIndex].push_back(tree);
}

std::string XGBoostPlain::getModelMemoryAdvice() const
{
  // The counts the advice lowers, as the estimate counts them: the trees and their nodes.
  int numTrees = 0;
  int numNodes = 0;
  int depth = 0;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees) {
      ++numTrees;
      numNodes += tree->getNumNodes();
      depth = std::max(depth, treeDepth(*tree));
    }
  std::string res = "fewer trees or a smaller depth (every node of every tree keeps a ciphertext";
  if (numTrees > 0)
    res += "; the model has " + std::to_string(numTrees) + (numTrees == 1 ? " tree" : " trees") + " of depth up to " +
           std::to_string(depth) + ", " + std::to_string(numNodes) + " nodes in all";
  res += ")";
  if (featuresManager) {
    const std::string levels = featuresManager->getRepetitionsAdvice(getHyperParams().gRep, getHyperParams().fRep);
    if (!levels.empty())
      res += "; " + levels;
  }
  return res;
}

std::string XGBoostPlain::getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& option) const
{
  const std::string thresholds = getPassthroughThresholdRefusal();
  return thresholds.empty() ? PlainModel::getUnofferedPrecisionsText(runReq, option) : thresholds;
}

std::string XGBoostPlain::getPassthroughThresholdRefusal() const
{
  if (!featuresManager || trees.empty() || trees[0].empty())
    return "";
  const std::string refusal = featuresManager->getPassthroughThresholdRefusal(xgbThresholdsOf(trees));
  return refusal.empty() ? "" : "XGBoost: " + refusal;
}

std::vector<PlainModel::MemoryVariant> XGBoostPlain::getModelMemoryVariants() const
{
  if (!featuresManager || !featuresManager->getStoreThresholds())
    return {};
  PlainModelHyperParams hp = getHyperParams();
  hp.storeThresholds = false;
  // The same trees, copied, read values through a manager that stores no thresholds.
  const std::vector<std::set<double>> thresholds = xgbThresholdsOf(trees);
  auto manager = std::make_shared<const DTreeFeaturesManager>(hp, thresholds, xgbNanRoutes(trees));
  // Thresholds beyond the unmapped comparison's reach would make this variant compute garbage.
  if (!manager->getPassthroughThresholdRefusal(thresholds).empty())
    return {};
  auto hist = std::make_shared<DTreePlainHist>();
  hist->verbose = hp.verbose;
  Trees copies = trees;
  for (auto& treesOfClass : copies)
    for (auto& tree : treesOfClass) {
      tree = std::make_shared<DTreePlain>(*tree);
      tree->setFeaturesManager(manager);
      tree->addPlainHistogram(hist);
    }
  hist->calcTop(hp.numberOfCachedNodes);
  auto res = std::make_shared<XGBoostPlain>(*this);
  res->trees = std::move(copies);
  res->featuresManager = std::move(manager);
  res->plainHist = std::move(hist);
  // Passthrough compares raw values with the hyper-parameters' repetitions: close to a threshold it blurs.
  std::ostringstream width;
  width << std::setprecision(1) << DTreeFeaturesManager::getPassthroughBlurWidth(hp.gRep, hp.fRep);
  return {{"store_thresholds off, which costs accuracy: values then meet the thresholds unmapped, and with grep " +
               std::to_string(hp.gRep) + " and frep " + std::to_string(hp.fRep) +
               " a comparison of a value within about " + width.str() +
               " of a threshold is blurred (by up to 0.5), so a prediction can be off by a good part of a leaf value",
           res}};
}

// ---------------------------------------------------------------- prediction

std::vector<PlainTensorMetadata> XGBoostPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  return {PlainTensorMetadata({-1, trees.at(0).at(0)->getNumFeatures()}, true, 0)};
}

std::shared_ptr<HeModel> XGBoostPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<XGBoost>(he, nullptr);
}

PlainModel::Tensors XGBoostPlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  always_assert(trees.size() > 0);
  // The shape check lets trailing dimensions of size 1 pass; the samples are rows of features.
  InputShapeRefusal::requireRowsOfFeatures("PlainModel.predict", "input 0", inputs.at(0)->getShape(),
                                           trees.at(0).at(0)->getNumFeatures());
  const int n = inputs.at(0)->getDimSize(0);
  const int numClasses = static_cast<int>(trees.size());
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{n, numClasses});
  for (int c = 0; c < numClasses; ++c)
    for (const auto& tree : trees[c]) {
      const Tensors currOutput = tree->predict(inputs);
      always_assert(currOutput.size() == 1);
      const DoubleTensor& out = *currOutput[0];
      for (int j = 0; j < n; ++j)
        res->at(j, c) += out.at(j, 0);
    }
  return {res};
}

// ---------------------------------------------------------------- queries

std::vector<std::set<double>> XGBoostPlain::getAllThresholds() const { return xgbThresholdsOf(trees); }

std::set<int> XGBoostPlain::getUsedFeatures() const
{
  std::set<int> res;
  for (const auto& treesOfClass : trees)
    for (const auto& tree : treesOfClass) {
      const std::set<int> own = tree->getUsedFeatures();
      res.insert(own.begin(), own.end());
    }
  return res;
}

int XGBoostPlain::getNumInternalNodes() const
{
  int res = 0;
  for (const auto& treesOfClass : trees)
    for (const auto& tree : treesOfClass)
      res += tree->getNumNodes() - tree->getNumLeaves();
  return res;
}

double XGBoostPlain::getMarginBound() const
{
  double bound = 0;
  for (const auto& treesOfClass : trees) {
    double sum = 0;
    for (const auto& tree : treesOfClass) {
      // A leaf's output is its split condition.
      double largest = 0;
      const std::vector<int>& left = tree->getLeftChildren();
      const std::vector<double>& values = tree->getSplitConditions();
      for (std::size_t i = 0; i < left.size() && i < values.size(); ++i)
        if (left[i] < 0)
          largest = std::max(largest, std::abs(values[i]));
      sum += largest;
    }
    bound = std::max(bound, sum);
  }
  return bound;
}

namespace {

// The least integer part precision p whose room at chain index 0, 2^(p - 1), exceeds bound.
// A bound beyond every double (leaves summing past the largest) takes one bit more than the largest.
int xgbLeastIntegerBits(double bound)
{
  if (!std::isfinite(bound))
    return std::numeric_limits<double>::max_exponent + 2;
  return bound < 1 ? 1 : std::ilogb(bound) + 2;
}

} // namespace

int XGBoostPlain::getLeastIntegerPartPrecision() const { return xgbLeastIntegerBits(getMarginBound()); }

namespace {

// How the leaves of an objective follow the training targets, which tells the margin refusal
// whether scaling the targets shrinks the margins.
enum class XgbLeaves
{
  // Squared error: the leaves are the residuals y - base_score, times the learning rate; scaling
  // the targets and the base score alike scales every leaf alike.
  SCALE,
  // Pseudo-Huber: as SCALE when its slope scales with them.
  SCALE_WITH_SLOPE,
  // Absolute and quantile error: "hist" and "approx" set the leaves to quantiles of the residuals
  // (as SCALE); "exact" keeps the gradient step, within the learning rate, which scaling leaves.
  SCALE_ADAPTIVE,
  // Classes: the labels are not to be scaled.
  CLASSES,
  // A link function (logit, log) or a ranking: the margins are on its scale, which scaling the
  // targets shifts at most.
  LINKED,
  // No objective, or one not known here.
  UNKNOWN
};

XgbLeaves xgbLeavesOf(const std::string& objective)
{
  if (objective == "reg:squarederror" || objective == "reg:linear")
    return XgbLeaves::SCALE;
  if (objective == "reg:pseudohubererror")
    return XgbLeaves::SCALE_WITH_SLOPE;
  if (objective == "reg:absoluteerror" || objective == "reg:quantileerror")
    return XgbLeaves::SCALE_ADAPTIVE;
  const auto startsWith = [&objective](const char* prefix) { return objective.rfind(prefix, 0) == 0; };
  if (startsWith("binary:") || startsWith("multi:"))
    return XgbLeaves::CLASSES;
  if (objective == "reg:logistic" || objective == "reg:gamma" || objective == "reg:tweedie" ||
      objective == "reg:squaredlogerror" || startsWith("count:") || startsWith("survival:") || startsWith("rank:"))
    return XgbLeaves::LINKED;
  return XgbLeaves::UNKNOWN;
}

// The fractional part precision that goes with integer part precision least, which holds the
// margins, on the profile's context option at its security level and depth and at any number of
// slots: asked when the context offers least with it, else the highest lower one it offers least
// with, else 0 (none does).
int xgbFractionalHolding(const HeConfigRequirement& profileReq, const HeContext& option, int least, int asked)
{
  HeConfigRequirement req = profileReq;
  try {
    req.numSlots = option.getMinSupportedNumSlots();
  } catch (const std::runtime_error&) {
    // A backend without a slot bound: from the profile's slots on.
  }
  return IntegerRange::getFractionalHolding(option, req, least, asked, 1);
}

} // namespace

std::string XGBoostPlain::getProfileRefusal(const HeProfile& profile, const HeContext& option) const
{
  if (!isInitialized())
    return "";
  const HeConfigRequirement& req = profile.getHeConfigRequirement();
  const int precision = req.integerPartPrecision;
  const double bound = getMarginBound();
  const int least = xgbLeastIntegerBits(bound);
  if (precision < 0 || precision >= least)
    return "";
  // The margins are summed at chain index 0, where the room is 2^(p - 1).
  const double room = std::ldexp(1.0, precision - 1);
  std::string res = "XGBoost: the trees' margins can reach " + IntegerRange::figure(bound) +
                    " in magnitude (per class, the sum of each tree's largest leaf magnitude), which reaches the "
                    "bound 2^" +
                    std::to_string(precision - 1) + " = " + IntegerRange::figure(room) +
                    " of the context's integer_part_precision (" + std::to_string(precision) +
                    "): encrypted, the margins would wrap around and come back wrong. ";

  // The precision that holds them, where the context offers one.
  // Compile raises the fractional part precision of a profile to the most its ring takes; the run
  // requirements ask for no more than their default unless told otherwise. An explicit requirement
  // asks for its own.
  const int asked = profile.getExplicitRequirement()
                        ? req.fractionalPartPrecision
                        : std::min(req.fractionalPartPrecision, HeRunRequirements().getFractionalPartPrecision());
  const int fractional = xgbFractionalHolding(req, option, least, asked);
  // Below the least fractional precision advised, each bit fewer doubles the margins' error: such a
  // pair holds them, but not accurately. A fractional precision asked that low is the user's own.
  const int floor = std::min(LEAST_ADVISED_FRACTIONAL_BITS, asked);
  const bool held = fractional >= floor && fractional > 0;
  const std::string context = "the " + option.getContextFileHeaderCode() + " context";
  const std::string security =
      req.securityLevel > 0 ? "at security level " + std::to_string(req.securityLevel) : "without security";
  // Beside an explicit requirement compile refuses the run requirements' setters: its fields.
  const std::string explicitChange = held && profile.getExplicitRequirement()
                                         ? InputValueCheck::describeExplicitChange(option, req, least, fractional)
                                         : std::string();
  if (!explicitChange.empty())
    res += "S" + explicitChange.substr(1) + ", which holds them";
  else if (fractional == asked)
    res += "Call HeRunRequirements.set_integer_part_precision(" + std::to_string(least) + "), which holds them";
  else if (held)
    res += "Call HeRunRequirements.set_integer_part_precision(" + std::to_string(least) +
           ") and set_fractional_part_precision(" + std::to_string(fractional) + "), which hold them (" + context +
           " offers integer part precision " + std::to_string(least) + " " + security +
           " with a fractional part precision of " + std::to_string(fractional) + " at most)";
  else if (fractional > 0)
    res += "No precision of " + context + " holds them accurately " + security;
  else
    res += "No precision of " + context + " holds them " + security;
  // What the context offers instead, said after the fix.
  std::string offer;
  if (fractional > 0 && !held)
    offer =
        " (" + context + " offers the " + std::to_string(least) + " integer bits that hold them " + security +
        " with a fractional part precision of " + std::to_string(fractional) +
        " at most: too few, each bit fewer doubles the error of the margins, about 4e-3 of their size at 20 bits and "
        "3e-7 at 34; " +
        std::to_string(LEAST_ADVISED_FRACTIONAL_BITS) + " fractional bits or more keep them accurate)";
  else if (fractional == 0)
    offer = " (holding them needs integer part precision " + std::to_string(least) + ", which no profile of " +
            context + " offers " + security + ")";

  // The other fix, training again, as far as the objective tells how the leaves follow the targets.
  const std::string factor = IntegerRange::figure(IntegerRange::roundDownFactor(room / bound));
  const std::string base =
      std::isnan(baseScore) ? std::string() : " (" + IntegerRange::figure(baseScore) + " in this model)";
  const std::string scaleTargets =
      "scale the training targets and the base_score" + base + " alike, by " + factor + " or less, and train again";
  const std::string fewerTrees = "train again with fewer trees or a smaller learning rate (eta), whose margins sum "
                                 "fewer or smaller leaves";
  const std::string named = "objective \"" + objective + "\"";
  const auto retrain = [&]() -> std::string {
    switch (xgbLeavesOf(objective)) {
    case XgbLeaves::SCALE: return (held ? ", or " : ": ") + scaleTargets;
    case XgbLeaves::SCALE_WITH_SLOPE:
      return (held ? ", or " : ": ") + std::string("scale the training targets, the base_score") + base +
             " and the huber_slope alike, by " + factor + " or less, and train again";
    case XgbLeaves::SCALE_ADAPTIVE:
      return (held ? ", or " : ": ") + std::string("with tree_method \"hist\" or \"approx\", whose leaves follow ") +
             "the targets under " + named + ", " + scaleTargets +
             (held ? "" : "; with tree_method \"exact\", whose leaves stay within the learning rate, " + fewerTrees);
    case XgbLeaves::CLASSES:
      return held ? " (a classifier's labels are classes: keep them)"
                  : ": a classifier's labels are classes: keep them, and " + fewerTrees;
    case XgbLeaves::LINKED:
      return held ? " (the margins of " + named +
                        " are on its link's scale, which scaling the training targets does not shrink)"
                  : ": the margins of " + named + " are on its link's scale, which scaling the training " +
                        "targets does not shrink; " + fewerTrees;
    case XgbLeaves::UNKNOWN: break;
    }
    // Unknown: what holds for a regression with squared error, said as such.
    const std::string regression = "if the model is a regression with squared error (objective \"reg:squarederror\")";
    return held ? "; " + regression + ", scaling the training targets and the base_score" + base + " alike, by " +
                      factor + " or less, and training again holds them too"
                : ": " + regression + ", " + scaleTargets + "; otherwise " + fewerTrees;
  };
  return res + retrain() + offer;
}

// ---------------------------------------------------------------- printing

bool XGBoostPlain::isRegression() const
{
  // A regression's trees score values, not classes: its objective says so (a model read without
  // one is taken as a classifier, as before).
  return !objective.empty() && objective.rfind("binary:", 0) != 0 && objective.rfind("multi:", 0) != 0;
}

void XGBoostPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // What the ensemble is, by its kind, then its mode (an uninitialised model is refused there).
  if (!title.empty())
    out << title << ": ";
  const bool regression = isRegression();
  out << (regression ? "XGBoost regression model" : getKindName());
  if (isInitialized() && !trees.empty() && !trees[0].empty()) {
    std::size_t numTrees = 0;
    for (const auto& treesOfClass : trees)
      numTrees += treesOfClass.size();
    // One group of trees of a classifier scores two classes.
    if (regression) {
      out << " of " << trees[0][0]->getNumFeatures() << " features";
      if (trees.size() > 1)
        out << " and " << trees.size() << " outputs";
    } else {
      out << " of " << trees[0][0]->getNumFeatures() << " features and " << (trees.size() == 1 ? 2 : trees.size())
          << " classes";
    }
    out << ": " << numTrees << " trees, " << getNumInternalNodes() << " comparisons";
  }
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  const std::vector<std::set<double>> thresholds = getAllThresholds();
  // Per feature, how often the trees compare it and with how many thresholds.
  for (std::size_t f = 0; f < thresholds.size(); ++f) {
    const int feature = static_cast<int>(f);
    int nodes = 0;
    for (const auto& treesOfClass : trees)
      for (const auto& tree : treesOfClass)
        nodes += tree->getNumNodesWithFeature(feature);
    out << "feature " << f << ": " << nodes << " comparisons, "
        << (getHyperParams().storeThresholds ? featuresManager->getNumUniqueThresholds(feature)
                                             : static_cast<int>(thresholds[f].size()))
        << (getHyperParams().storeThresholds ? " unique thresholds" : " thresholds") << std::endl;
    if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
      PrintOptions& options = getPrintOptions();
      const int savedLimit = options.numPrintedElements;
      options.numPrintedElements = static_cast<int>(thresholds[f].size());
      out << "thresholds of feature " << f << ":" << std::endl;
      printVector(out, std::vector<double>(thresholds[f].begin(), thresholds[f].end()));
      out << std::endl;
      options.numPrintedElements = savedLimit;
    }
  }
  out << "Expecting input of shape [batch," << (trees.empty() || trees[0].empty() ? 0 : trees[0][0]->getNumFeatures())
      << "]" << std::endl;
  out << "Returning output of shape [batch," << trees.size()
      << "], where the i'th row holds the margins of the i'th sample: per class, the sum of its trees' leaf values"
      << std::endl;
  // How the encrypted trees compare the features, for those who study their encoding.
  if (verbosity >= VERBOSITY_DETAILED)
    featuresManager->debugPrint("", verbosity, out);
}

} // namespace orvane
