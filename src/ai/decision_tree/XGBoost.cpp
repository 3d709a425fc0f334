// XGBoost: construction, initialisation from the plain model, the filing of trees, the model mode,
// the encoder and the printing.

#include "ai/decision_tree/XGBoost.h"

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/Storage.h"
#include "math/tensor/DoubleTensor.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// Registration happens during static initialisation, under the class name found in a saved header.
// The object starts with a null evaluator because the load supplies one.
const bool xgboostLoaderRegistered = Saveable::internalRegisterSaveable(
    "XGBoost", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<XGBoost>(he, nullptr);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

} // namespace

XGBoost::XGBoost() = default;

XGBoost::XGBoost(const HeContext& he, std::shared_ptr<const DTreeNodeEvaluator> evaluator)
    : HeModel(he), evaluator(std::move(evaluator))
{}

XGBoost::~XGBoost() = default;

// ---------------------------------------------------------------- building

void XGBoost::init(const PlainModel& plainModel, const HeProfile& heProfile, const Tensors& weights)
{
  // The checks from here to requireLevels come before the try block, so a refusal among them has
  // touched none of the fields that the catch block resets.
  const auto& plain = dynamic_cast<const XGBoostPlain&>(plainModel);
  DTree::validateTreeTileLayout(heProfile.getTileLayout(), he->slotCount());
  if (plain.getUsedFeatures().empty())
    throw std::invalid_argument("XGBoost: no tree compares a feature (every tree is a single leaf), so the "
                                "model takes no encrypted input and gives every sample the same output: take it "
                                "from the plain model (PlainModel.predict), or train again so that the trees split");
  // The batch size stays open as -1, while the second dimension counts only the features that some
  // tree compares: 3 used out of 10 gives [-1, 3].
  inputsHeTensorMetadata.at(0).plainTensorMetadata.setShape({-1, static_cast<int>(plain.getUsedFeatures().size())});
  if (!plain.getFeaturesManager())
    throw std::invalid_argument("XGBoost: the plain model has no features manager");
  // compile refuses such a model before searching; a profile made by hand meets it here.
  const std::string unreachable = plain.getPassthroughThresholdRefusal();
  // The refusal comes back as text rather than as an exception; an empty string means that the
  // thresholds are acceptable.
  if (!unreachable.empty())
    throw std::invalid_argument(unreachable);
  // The trees are evaluated side by side on the same input, so the levels needed follow the
  // deepest one, not the total. Leaf depths of 3, 5 and 4 give 5.
  int leafDepth = 0;
  for (const auto& treesOfClass : plain.getTrees())
    for (const auto& tree : treesOfClass)
      leafDepth = std::max(leafDepth, DTree::getPlainLeafDepth(*tree));
  DTree::requireLevels(*he, inputsHeTensorMetadata.at(0).chainIndex, *plain.getFeaturesManager(), hyperParams.gRep,
                       hyperParams.fRep, leafDepth, "XGBoost");

  // A failure leaves the model's own fields as they were (the base returns to uninitialised).
  const std::shared_ptr<const DTreeNodeEvaluator> previousEvaluator = evaluator;
  // The evaluator has to be set before encodeTrees, which builds the shared cache on it.
  try {
    featuresManager = plain.getFeaturesManager();
    evaluator = featuresManager->createEvaluator(*he, hyperParams.gRep, hyperParams.fRep);
    encodeTrees(*he, plain);
  } catch (...) {
    // encodeTrees and addTree fill these fields step by step, so a failure midway leaves them
    // partly filled. They are emptied, while the evaluator goes back to the one given at
    // construction or by an earlier load. The exception then continues to the caller.
    featuresManager.reset();
    evaluator = previousEvaluator;
    trees.clear();
    cache.reset();
    treeBufferNames.clear();
    usedFeatures.clear();
    numClasses = 0;
    numFeatures = 0;
    throw;
  }
  // Set only once encoding has succeeded, which is why the catch block need not reset it. By now
  // addTree has also settled numClasses, which the output description below uses.
  objectiveKind = plain.isRegression() ? OBJECTIVE_REGRESSION : OBJECTIVE_CLASSES;
  // One margin per class and sample, [batch, classes].
  if (!outputsHeTensorMetadata.empty())
    DTree::describeTreeOutput(outputsHeTensorMetadata[0], numClasses);
  // Initialised: a storage can no longer be attached.
  markPopulated();
}

// Each tree is attached to the one shared cache before it is encoded, so the cache is at hand
// while the nodes are built, then handed to addTree. With an output storage attached, this keeps
// no more than the current tree in memory.
void XGBoost::encodeTrees(const HeContext& heContext, const XGBoostPlain& plain)
{
  cache = std::make_shared<DTreeCache>(heContext, evaluator);
  const auto& plainTrees = plain.getTrees();
  const int numPlainClasses = static_cast<int>(plainTrees.size());
  for (int i = 0; i < numPlainClasses; ++i) {
    const int treesInClass = static_cast<int>(plainTrees[i].size());
    for (int j = 0; j < treesInClass; ++j) {
      const DTreePlain& plainTree = *plainTrees[i][j];
      auto tree = std::make_shared<DTree>(heContext);
      tree->setCache(cache);
      if (getIsEncryptedMode())
        tree->encodeEncrypt(plainTree, profile);
      else
        tree->encode(plainTree, profile);
      // The set merges repeats and stays ascending, and that order fixes the input columns. Trees
      // using {2, 5} and {0, 5} give {0, 2, 5}, so feature 5 is column 2 for the whole model.
      const std::set<int> used = plainTree.getUsedFeatures();
      usedFeatures.insert(used.begin(), used.end());
      addTree(tree, j, i);
      if (i == 0 && j == 0)
        numFeatures = plainTree.getNumFeatures();
      // Progress appears at every tenth tree and at the last one of a class: 25 trees report at
      // 10, 20 and 25.
      if (isVerbose() && ((j + 1) % 10 == 0 || j + 1 == treesInClass))
        std::cout << "Encrypted class " << i + 1 << " / " << numPlainClasses << " tree " << j + 1 << " / "
                  << treesInClass << std::endl;
    }
  }
}

void XGBoost::addTree(const std::shared_ptr<DTree>& tree, int treeIndex, int classIndex)
{
  if (!tree)
    throw std::invalid_argument("XGBoost.add_tree: the tree is null");
  if (treeIndex < 0 || classIndex < 0)
    throw std::invalid_argument("XGBoost.add_tree: negative index: class " + std::to_string(classIndex) + ", tree " +
                                std::to_string(treeIndex));
  // Updated before the storage branch so that trees written out count too. A first tree of class 2
  // makes this 3 at once.
  numClasses = std::max(numClasses, classIndex + 1);
  if (isOutputStorageAttached()) {
    // Class 2, tree 7 becomes "tree-2-7". Loading accepts only digits in these places, which the
    // refusal of negative indices above ensures.
    const std::string name = "tree-" + std::to_string(classIndex) + "-" + std::to_string(treeIndex);
    treeBufferNames.push_back(name);
    std::unique_ptr<Buffer> buffer = getOutputStorage()->openForWrite(name);
    // The class index goes ahead of the tree because the saved tree is read back on its own and
    // must be returned to its class. Readers have to take the two in this order.
    BinIoUtils::writeInt32(buffer->out(), classIndex);
    tree->save(buffer->out());
    buffer->close();
    return;
  }
  // Skipped classes get empty lists, so the outer position is always the class index.
  if (trees.size() <= static_cast<std::size_t>(classIndex))
    trees.resize(static_cast<std::size_t>(classIndex) + 1);
  // In memory treeIndex is not used: a tree's position is the order in which it was added, so
  // callers file the trees of a class in sequence.
  trees[classIndex].push_back(tree);
}

// ---------------------------------------------------------------- the model

std::vector<ModelMode> XGBoost::getModelModes(const PlainModel& /*plain*/) const { return DTree::getTreeModelModes(); }

std::map<int32_t, int32_t> XGBoost::getUsedTiles() const
{
  validateInit();
  std::map<int32_t, int32_t> res;
  // Counts add up per chain index: trees with 4 and 6 tiles at the same index give 10.
  for (const auto& treesOfClass : trees)
    for (const auto& tree : treesOfClass)
      for (const auto& [chainIndex, count] : tree->getUsedTiles())
        res[chainIndex] += count;
  // Shared thresholds are counted here once per cache entry, however many trees refer to them.
  // When no tree in memory reported tiles, as when all were written to a storage, the cache is
  // left out as well.
  if (!res.empty() && cache)
    for (const auto& [code, entry] : cache->getEntries())
      if (entry.threshold)
        ++res[entry.threshold->getChainIndex()];
  return res;
}

std::shared_ptr<PlainModel> XGBoost::getPlainModel() const { return std::make_shared<XGBoostPlain>(); }

std::shared_ptr<ModelIoEncoderImpl> XGBoost::createIoEncoderImpl() const
{
  validateInit();
  if (!featuresManager)
    throw std::runtime_error("creating ModelIoEncoder failed: This XGBoost model was loaded from a buffer. Creating a "
                             "ModelIoEncoder is only supported for an XGBoost model initialized from plain files.");
  // The encoder takes its own copy of the used features but shares the features manager, so it
  // maps values by the same thresholds the trees were encoded with.
  auto impl = std::make_shared<XGBoostIoEncoderImpl>(*this, usedFeatures);
  impl->setFeaturesManager(featuresManager);
  return impl;
}

void XGBoost::validateInputTensor(const DoubleTensor& input) const
{
  // Only the number of dimensions is checked here, not the number of columns.
  if (input.order() != 2)
    throw std::invalid_argument("Two dimensional input tensor is expected. The given tensor has " +
                                std::to_string(input.order()) + " dimensions");
}

// ---------------------------------------------------------------- printing

void XGBoost::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "XGBoost", title);
  out << std::endl;
  // An uninitialised model prints its title alone, since the counts below mean nothing yet.
  if (!isInitialized())
    return;
  // Trees written to an output storage are not in this count; they are reported separately through
  // their buffer names.
  std::size_t inMemory = 0;
  for (const auto& treesOfClass : trees)
    inMemory += treesOfClass.size();
  // As the plain twin prints it: one group of a classifier's trees scores two classes.
  if (objectiveKind == OBJECTIVE_REGRESSION)
    out << "A regression of " << numClasses << (numClasses == 1 ? " output." : " outputs.") << std::endl;
  else
    out << (numClasses == 1 ? 2 : numClasses) << " classes." << std::endl;
  out << inMemory << " trees in memory, " << treeBufferNames.size() << " in storage." << std::endl;
  out << usedFeatures.size() << " used features of " << numFeatures << "." << std::endl;
  out << "Expecting input of shape [batch," << usedFeatures.size() << "]." << std::endl;
}

} // namespace orvane
