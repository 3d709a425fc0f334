// DTree prediction: the comparison run, the classification into path scores, the leaf
// contributions, and the packing of tile tensors into per-tile input maps and back.

#include "ai/decision_tree/DTree.h"

#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Timer.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TileLoop.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace orvane {

// The run goes in two stages: doComparisons leaves each comparison result in its node, then
// classify walks down from the root and returns one score tile per leaf index. Each score is
// multiplied out with its leaf's value by the evaluator, and the sum of those contributions is the
// prediction.
void DTree::predict(CTile& out, const std::map<std::string, CTile>& inputs,
                    const std::shared_ptr<const DTreeNodeEvaluator>& nodeEvaluator) const
{
  if (!nodeEvaluator)
    throw std::invalid_argument("Decision tree: the node evaluator is null");
  if (!root)
    throw std::runtime_error("Decision tree: the tree has no nodes");
  // Although this method is const, comparison results are written into the shared nodes, so two
  // overlapping predictions would overwrite each other's. The lock is therefore held to the end,
  // through the leaf stage. The mutex is not recursive: a caller that already holds it must not
  // call this. The timer starts after the lock is taken, so waiting is not measured.
  const std::lock_guard<std::mutex> lock(predictMutex);
  const Timer timer(lastPredictTime);
  const TimerSection section("DTree::predict");

  // A tree of one leaf has nothing to compare: the leaf's value is encrypted directly and the
  // inputs are not read.
  if (root->isLeaf()) {
    const auto rootCasted = std::dynamic_pointer_cast<DTreeLeaf>(root);
    always_assert(rootCasted);
    CTile res(*he);
    Encoder(*he).encryptTile(res, *rootCasted->getValue());
    out = std::move(res);
    return;
  }

  // This must precede classify, which is given no comparison results and depends on the ones
  // stored in the nodes.
  doComparisons(inputs, *nodeEvaluator);
  const TimerSection leavesSection("DTree::leaves");
  std::map<int, CTile> scores = classify(inputs, *nodeEvaluator);
  // The parallel loop needs access by position, which the map lacks. The pointers refer to
  // elements of leaves and scores, so neither container may change until the loop ends.
  std::vector<std::pair<const std::shared_ptr<DTreeLeaf>*, const CTile*>> work;
  work.reserve(scores.size());
  for (const auto& [index, score] : scores)
    work.emplace_back(&leaves.at(index), &score);

  // Each leaf's contribution in parallel; the sum under a lock local to this call.
  CTile sum(*he);
  std::mutex sumMutex;
  // computeLeafOutput runs outside the lock, so only the additions are serialised. Whichever leaf
  // finishes first is moved into the empty sum and the others are added to it, in an order that
  // can differ between runs.
  detail::runTileLoop(static_cast<int>(work.size()), true, [&](int i) {
    const DTreeLeaf& leaf = **work[i].first;
    CTile t = nodeEvaluator->computeLeafOutput(*work[i].second, *leaf.getValue(), leaf.getDepth());
    const std::lock_guard<std::mutex> sumLock(sumMutex);
    if (sum.isEmpty())
      sum = std::move(t);
    else
      sum.add(t);
  });
  out = std::move(sum);
}

// Gives one result per input map, in the same order. Each call takes the prediction lock for
// itself, so it must not be held here, and the blocks run one after another with parallelism only
// inside each.
std::vector<CTile> DTree::predict(const std::vector<std::map<std::string, CTile>>& inputs) const
{
  if (!evaluator)
    throw std::runtime_error("Decision tree: no node evaluator is set");
  std::vector<CTile> res;
  res.reserve(inputs.size());
  for (const std::map<std::string, CTile>& input : inputs) {
    CTile out(*he);
    predict(out, input, evaluator);
    res.push_back(std::move(out));
  }
  return res;
}

// A node with an empty code compares for itself and needs no cache. For the others this check
// guarantees an attached cache that holds their entry, which lets doComparisons use the cache
// pointer without testing it.
void DTree::validateCache() const
{
  for (const std::shared_ptr<DTreeNode>& node : allNodes) {
    const std::string& code = node->getCode();
    if (code.empty())
      continue;
    if (!cache)
      throw std::runtime_error("Decision tree: node of code " + code +
                               " shares a cached comparison, but no comparison cache is attached");
    if (!cache->hasEntry(code))
      throw std::invalid_argument("Internal error: entryCode " + code + " does not exist");
  }
}

void DTree::doComparisons(const std::map<std::string, CTile>& inputs, const DTreeNodeEvaluator& nodeEvaluator) const
{
  const TimerSection section("DTree::doComparisons");
  if (root && !root->isLeaf())
    always_assert(!allNodes.empty());
  // Both checks run before the parallel loop, so a missing input or cache entry is reported before
  // any costly comparison starts, and the lookup of x below cannot fail.
  verifyAllVariableValuesExist(inputs);
  validateCache();
  detail::runTileLoop(static_cast<int>(allNodes.size()), true, [&](int i) {
    DTreeNode& node = *allNodes[i];
    const CTile& x = inputs.at(node.getVariableName());
    // An empty code means the node holds its own threshold. Otherwise the comparison goes through
    // the cache, where nodes with the same code share an entry.
    if (node.getCode().empty()) {
      node.setCompResult(nodeEvaluator.compare(x, *node.getThreshold()));
      return;
    }
    bool calculated = false;
    const std::shared_ptr<CTile> result = cache->calcComparisonResult(node.getCode(), x, calculated);
    node.setCompResult(*result);
    node.setResultCalculated(calculated);
  });
}

std::map<int, CTile> DTree::classify(const std::map<std::string, CTile>& inputs,
                                     const DTreeNodeEvaluator& nodeEvaluator) const
{
  if (!root)
    return {};
  // For a lone leaf the score is a tile encrypted from an empty list of values, filed under that
  // leaf's index. The predict above handles such a tree itself and does not come here.
  if (root->isLeaf()) {
    const auto& leaf = static_cast<const DTreeLeaf&>(*root);
    CTile zero(*he);
    Encoder(*he).encodeEncrypt(zero, std::vector<double>(), -1);
    std::map<int, CTile> res;
    res.emplace(leaf.getLeafIndex(), std::move(zero));
    return res;
  }
  CTile score(*he);
  return root->classify(inputs, score, false, nodeEvaluator);
}

void DTree::verifyAllVariableValuesExist(const std::map<std::string, CTile>& inputs) const
{
  for (const std::shared_ptr<DTreeNode>& node : allNodes)
    if (inputs.count(node->getVariableName()) == 0)
      throw std::runtime_error("DTree: Classification failed because value of the variable: " +
                               node->getVariableName() + " is not found in the given input.");
}

// ---------------------------------------------------------------- tile tensors

void DTree::validatePredictData(const EncryptedData& inputs) const
{
  // The tree's own features and manager are what the record is measured against; without a manager
  // only the feature list is compared.
  XGBoostIoEncoderImpl::validatePackingRecord(inputs.getValuesRecord(), usedFeatures, featuresManager.get());
}

std::vector<std::shared_ptr<CTileTensor>> DTree::predictImpl(const CTensors& inputs) const
{
  always_assert(inputs.size() == 1);
  // The batch is the number of samples, not of tiles. With 8192 slots and 10000 samples there are
  // two blocks, and parseOutput needs the 10000 to give the result its true size.
  const int batch = inputs[0]->getShape().getDim(0).getOriginalSize();
  std::vector<std::map<std::string, CTile>> maps;
  parseInput(maps, *inputs[0]);
  const std::vector<CTile> results = predict(maps);
  std::shared_ptr<CTileTensor> out;
  parseOutput(out, results, batch);
  return {out};
}

void DTree::parseInput(std::vector<std::map<std::string, CTile>>& out, const CTileTensor& input) const
{
  const TTShape& shape = input.getShape();
  validateTileLayout(shape);
  input.validatePacked();
  if (shape.getDim(1).getOriginalSize() != static_cast<int>(usedFeatures.size()))
    throw std::invalid_argument("Decision tree: expecting an input of " + std::to_string(usedFeatures.size()) +
                                " used features, given " + std::to_string(shape.getDim(1).getOriginalSize()));
  const int numTiles = shape.getDim(0).getExternalSize();
  // The caller passes an empty vector: emplace below keeps an existing entry, so tiles left from
  // an earlier call would not be replaced.
  out.resize(numTiles);
  // k is the column's position among the used features, not the feature number. With used features
  // 2 and 5, column 0 is filed under the name of feature 2 and column 1 under that of feature 5.
  // This relies on the encoder packing in the same ascending order.
  int k = 0;
  for (int feature : usedFeatures) {
    const std::string name = DTreeNode::variableNameOf(feature);
    for (int b = 0; b < numTiles; ++b)
      out[b].emplace(name, input.getTileByFlatIndex(static_cast<int>(input.tileIndsToFlatInd({b, k}))));
    ++k;
  }
}

void DTree::parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<CTile>& results, int batchSize) const
{
  TTShape shape({he->slotCount(), 1});
  shape.getDim(0).setOriginalSize(batchSize);
  shape.getDim(1).setOriginalSize(1);
  // Slots past the last sample went through the same leaf sums, so they cannot be assumed to be
  // zero. For 10000 samples in two tiles of 8192 slots, that concerns 6384 slots.
  shape.setAllUnusedSlotsUnknown();
  out = std::make_shared<CTileTensor>(CTileTensor::internalCreateFromCTileVector(*he, shape, results));
}

} // namespace orvane
