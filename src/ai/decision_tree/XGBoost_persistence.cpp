// XGBoost's saved body and storage metadata: the common part (counts, used features, evaluator,
// tree buffer names, cache), then the trees held in memory. Loads read into a temporary, check it and
// take it whole.

#include "ai/decision_tree/XGBoost.h"

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreePlain.h"
#include "hebase/utils/BinIoUtils.h"

#include <cctype>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// The limit readCommon hands to readString for one tree buffer name; a name must also pass
// xgbIsTreeBufferName.
constexpr int64_t XGB_MAX_NAME_LENGTH = 10240;

// xgbIsDigits tells whether s[from, to) is a non-empty run of decimal digits.
bool xgbIsDigits(const std::string& s, std::size_t from, std::size_t to)
{
  // An empty run counts as no digits, so "tree--3" and "tree-1-" are both refused.
  if (from >= to)
    return false;
  // The cast matters: std::isdigit is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (std::size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i])))
      return false;
  return true;
}

// xgbIsTreeBufferName tells whether the name is exactly "tree-<digits>-<digits>", the only names
// the model writes, so a loaded name never reaches another buffer of the storage.
bool xgbIsTreeBufferName(const std::string& name)
{
  const std::string prefix = "tree-";
  if (name.compare(0, prefix.size(), prefix) != 0)
    return false;
  // The search starts after the prefix, so this is the dash between the two numbers. For
  // "tree-12-7" it is at 7, and the digits are [5, 7) and [8, 9). In "tree-1-2-3" the rest is
  // "2-3", which fails the digit test.
  const std::size_t dash = name.find('-', prefix.size());
  return dash != std::string::npos && xgbIsDigits(name, prefix.size(), dash) &&
         xgbIsDigits(name, dash + 1, name.size());
}

} // namespace

/// The common part of a loaded model, before it is taken.
struct XGBoost::Common
{
  int32_t reserved0 = 0;
  int32_t numClasses = 0;
  int32_t objectiveKind = 0;
  int32_t reserved2 = 0;
  int32_t reserved3 = 0;
  int32_t numFeatures = 0;
  std::set<int> usedFeatures;
  std::shared_ptr<DTreeDefaultEvaluator> evaluator;
  std::vector<std::string> treeBufferNames;
  std::shared_ptr<DTreeCache> cache;
};

// Writes the part that saveMetadata and saveImpl share. The order and widths of the fields are the
// format: readCommon reads them back one for one, so a change here needs the same change there.
// validateInit comes first, so a model that is not initialised fails before a byte is written.
void XGBoost::saveHelper(std::ostream& stream) const
{
  validateInit();
  HeModel::saveImpl(stream);
  BinIoUtils::writeInt32(stream, reserved0);
  BinIoUtils::writeInt32(stream, numClasses);
  BinIoUtils::writeInt32(stream, objectiveKind);
  BinIoUtils::writeInt32(stream, reserved2);
  BinIoUtils::writeInt32(stream, reserved3);
  BinIoUtils::writeInt32(stream, numFeatures);
  // A std::set iterates in ascending order without duplicates, which is exactly what readCommon
  // demands of this list.
  BinIoUtils::writeUint64(stream, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(stream, f);
  evaluator->save(stream);
  BinIoUtils::writeUint64(stream, treeBufferNames.size());
  for (const std::string& name : treeBufferNames)
    BinIoUtils::writeString(stream, name);
  cache->save(stream);
}

// Reads the base part into this model, then the common part into a separate object. The caller
// must still pass the result to takeCommon; until then the XGBoost fields keep their old values.
XGBoost::Common XGBoost::loadHelper(std::istream& stream)
{
  HeModel::loadImpl(stream);
  // The base part is taken; a failure after it leaves the model uninitialised and its own fields as
  // they were.
  try {
    return readCommon(stream);
  } catch (...) {
    markNotInit();
    throw;
  }
}

// Fills a local Common and changes no member, so a refusal halfway leaves nothing half loaded.
// numFeatures is checked before the used features, because it is their upper bound.
XGBoost::Common XGBoost::readCommon(std::istream& stream) const
{
  const auto refuse = [](const std::string& what) {
    throw std::runtime_error("The saved XGBoost model cannot be loaded: " + what);
  };
  Common res;
  res.reserved0 = BinIoUtils::readInt32(stream);
  res.numClasses = BinIoUtils::readInt32(stream);
  res.objectiveKind = BinIoUtils::readInt32(stream);
  res.reserved2 = BinIoUtils::readInt32(stream);
  res.reserved3 = BinIoUtils::readInt32(stream);
  res.numFeatures = BinIoUtils::readInt32(stream);
  if (res.numClasses < 1 || res.numClasses > maxNumClasses)
    refuse("the number of classes " + std::to_string(res.numClasses) + " is outside [1, " +
           std::to_string(maxNumClasses) + "]");
  if (res.objectiveKind != OBJECTIVE_CLASSES && res.objectiveKind != OBJECTIVE_REGRESSION)
    refuse("the objective's kind " + std::to_string(res.objectiveKind) +
           " is neither 0 (classes) nor 1 (a regression)");
  if (res.numFeatures < 1 || res.numFeatures > DTreePlain::MAX_NUM_FEATURES)
    refuse("the number of features " + std::to_string(res.numFeatures) + " is outside [1, " +
           std::to_string(DTreePlain::MAX_NUM_FEATURES) + "]");
  const std::size_t numUsed = BinIoUtils::readSizeTChecked(stream, static_cast<std::size_t>(maxNumUsedFeatures));
  // Starting at -1 lets feature 0 pass and refuses negative ones. With 5 features, the list 0, 3,
  // 3 fails at the second 3, since 3 <= 3, and a 5 fails because it is not below 5.
  int previous = -1;
  for (std::size_t i = 0; i < numUsed; ++i) {
    const int f = BinIoUtils::readInt32(stream);
    if (f <= previous || f >= res.numFeatures)
      refuse("the used features are not ascending within [0, " + std::to_string(res.numFeatures) + ")");
    res.usedFeatures.insert(f);
    previous = f;
  }
  // The evaluator is built and loaded before the cache, whose constructor takes it; both belong to
  // the new state, not to this model's current one.
  res.evaluator = std::make_shared<DTreeDefaultEvaluator>(*he);
  res.evaluator->load(stream);
  const std::size_t numNames = BinIoUtils::readSizeTChecked(stream, static_cast<std::size_t>(maxNumTrees));
  for (std::size_t i = 0; i < numNames; ++i) {
    std::string name = BinIoUtils::readString(stream, XGB_MAX_NAME_LENGTH);
    if (!xgbIsTreeBufferName(name))
      refuse("\"" + name + "\" is not a tree buffer name (tree-<class>-<index>)");
    res.treeBufferNames.push_back(std::move(name));
  }
  res.cache = std::make_shared<DTreeCache>(*he, res.evaluator);
  res.cache->load(stream);
  return res;
}

// Only assigns and moves values that were already checked. The features manager is dropped, since
// it is not part of the saved data and would otherwise outlast the features it was set up with.
void XGBoost::takeCommon(Common&& common)
{
  reserved0 = common.reserved0;
  numClasses = common.numClasses;
  objectiveKind = common.objectiveKind;
  reserved2 = common.reserved2;
  reserved3 = common.reserved3;
  numFeatures = common.numFeatures;
  usedFeatures = std::move(common.usedFeatures);
  evaluator = std::move(common.evaluator);
  treeBufferNames = std::move(common.treeBufferNames);
  cache = std::move(common.cache);
  featuresManager.reset();
}

// Writes nothing when no output storage is attached; loadMetadata likewise reads nothing without
// an input storage.
void XGBoost::saveMetadata(std::ostream& stream) const
{
  if (isOutputStorageAttached())
    saveHelper(stream);
}

void XGBoost::loadMetadata(std::istream& stream)
{
  if (!isInputStorageAttached())
    return;
  Common common = loadHelper(stream);
  // Reached only after the common part was read in full. Trees in memory are dropped because, with
  // an input storage attached, predict reads them by treeBufferNames instead.
  trees.clear();
  takeCommon(std::move(common));
}

void XGBoost::saveImpl(std::ostream& stream) const
{
  saveHelper(stream);
  BinIoUtils::writeUint64(stream, trees.size());
  for (const auto& treesOfClass : trees) {
    BinIoUtils::writeUint64(stream, treesOfClass.size());
    for (const auto& tree : treesOfClass)
      tree->save(stream);
  }
}

void XGBoost::loadImpl(std::istream& stream)
{
  Common common = loadHelper(stream);
  try {
    const std::size_t m = BinIoUtils::readSizeTChecked(stream, static_cast<std::size_t>(maxNumClasses));
    // A tree's class is its position in the outer list, and predict sizes its results by
    // numClasses, so the two counts must agree.
    if (m != static_cast<std::size_t>(common.numClasses))
      throw std::runtime_error("The saved XGBoost model cannot be loaded: the stream holds trees of " +
                               std::to_string(m) + " classes, " + std::to_string(common.numClasses) + " stated");
    std::vector<std::vector<std::shared_ptr<DTree>>> loadedTrees(m);
    for (auto& treesOfClass : loadedTrees) {
      const std::size_t t = BinIoUtils::readSizeTChecked(stream, static_cast<std::size_t>(maxNumTrees));
      for (std::size_t j = 0; j < t; ++j) {
        auto tree = std::make_shared<DTree>(*he);
        tree->load(stream);
        // Each tree gets the cache just loaded, the one takeCommon installs below, not the cache
        // this model held before.
        tree->setCache(common.cache);
        treesOfClass.push_back(std::move(tree));
      }
    }
    trees = std::move(loadedTrees);
    takeCommon(std::move(common));
  } catch (...) {
    // The handler in loadHelper covers only the common part; a failure while reading the trees has
    // to mark the model here.
    markNotInit();
    throw;
  }
}

} // namespace orvane
