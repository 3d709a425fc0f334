// DTree's saved body: the node tree, the evaluator, the used features and the counts.

#include "ai/decision_tree/DTree.h"

#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/DTreePlain.h"
#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// checkLoadedDTree refuses a loaded tree whose parts disagree: leaf indices other than 0 ... L - 1
// each once, a node count other than the nodes found, a node comparing a variable that is not a
// used feature's, used features outside [0, numFeatures) or not ascending.
void checkLoadedDTree(const DTreeNode& root, const std::vector<int32_t>& used, int numNodes, int numFeatures)
{
  const auto refuse = [](const std::string& what) {
    throw std::runtime_error("The saved decision tree cannot be loaded: " + what);
  };
  if (numFeatures < 1 || numFeatures > DTreePlain::MAX_NUM_FEATURES)
    refuse("the number of features " + std::to_string(numFeatures) + " is outside [1, " +
           std::to_string(DTreePlain::MAX_NUM_FEATURES) + "]");
  std::set<std::string> names;
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (used[i] < 0 || used[i] >= numFeatures || (i > 0 && used[i] <= used[i - 1]))
      refuse("the used features are not ascending within [0, " + std::to_string(numFeatures) + ")");
    names.insert(DTreeNode::variableNameOf(used[i]));
  }

  std::vector<int> leafIndices;
  int internal = 0;
  std::vector<const DTreeNode*> stack{&root};
  while (!stack.empty()) {
    const DTreeNode* node = stack.back();
    stack.pop_back();
    if (node->isLeaf()) {
      leafIndices.push_back(static_cast<const DTreeLeaf*>(node)->getLeafIndex());
      continue;
    }
    ++internal;
    if (names.count(node->getVariableName()) == 0)
      refuse("a node compares " + node->getVariableName() + ", which is not a used feature");
    stack.push_back(node->getRightChild().get());
    stack.push_back(node->getLeftChild().get());
  }
  std::vector<bool> seen(leafIndices.size(), false);
  for (int index : leafIndices) {
    if (index < 0 || index >= static_cast<int>(seen.size()) || seen[index])
      refuse("the leaf indices are not 0 to " + std::to_string(leafIndices.size() - 1) + " each once");
    seen[index] = true;
  }
  if (internal + static_cast<int>(leafIndices.size()) != numNodes)
    refuse("the tree holds " + std::to_string(internal + leafIndices.size()) + " nodes, " + std::to_string(numNodes) +
           " stated");
}

} // namespace

void DTree::saveImpl(std::ostream& stream) const
{
  HeModel::saveImpl(stream);
  if (!root)
    throw std::logic_error("DTree.save: the tree has no nodes");
  BinIoUtils::writeBool(stream, root->isLeaf());
  root->save(stream);
  BinIoUtils::writeBool(stream, evaluator != nullptr);
  if (evaluator)
    evaluator->save(stream);
  BinIoUtils::writeInt32Vector(stream, std::vector<int32_t>(usedFeatures.begin(), usedFeatures.end()));
  BinIoUtils::writeInt32(stream, numNodes);
  BinIoUtils::writeInt32(stream, numFeatures);
}

void DTree::loadImpl(std::istream& stream)
{
  HeModel::loadImpl(stream);
  // The base part is taken; a failure in the tree's part leaves the model uninitialised and the
  // tree's own fields as they were.
  try {
    const bool rootIsLeaf = BinIoUtils::readBool(stream);
    std::shared_ptr<DTreeNode> loadedRoot =
        rootIsLeaf ? std::make_shared<DTreeLeaf>(*he) : std::make_shared<DTreeNode>(*he);
    loadedRoot->load(stream);
    std::shared_ptr<DTreeDefaultEvaluator> loadedEvaluator;
    if (BinIoUtils::readBool(stream)) {
      loadedEvaluator = std::make_shared<DTreeDefaultEvaluator>(*he);
      loadedEvaluator->load(stream);
    }
    const std::vector<int32_t> loadedUsed = BinIoUtils::readInt32Vector(stream, maxNumUsedFeatures);
    const int loadedNumNodes = BinIoUtils::readInt32(stream);
    const int loadedNumFeatures = BinIoUtils::readInt32(stream);
    checkLoadedDTree(*loadedRoot, loadedUsed, loadedNumNodes, loadedNumFeatures);

    usedFeatures = std::set<int>(loadedUsed.begin(), loadedUsed.end());
    numNodes = loadedNumNodes;
    numFeatures = loadedNumFeatures;
    evaluator = std::move(loadedEvaluator);
    featuresManager.reset();
    setRoot(loadedRoot);
    fillAllNodesVec();
  } catch (...) {
    markNotInit();
    throw;
  }
}

} // namespace orvane
