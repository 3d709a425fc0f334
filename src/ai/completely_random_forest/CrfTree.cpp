/*
 * Draws a tree's random splits, counts encrypted samples into its leaves, and saves or restores
 * the result. No inner nodes are stored: each leaf carries the column sets along its path, root
 * first, which the recursive draw appends and computeFit multiplies out. Counters are computed
 * from a const tree and then moved in by a separate step. Two flags govern the order of calls:
 * fitting needs drawn splits or a resumed load, and decrypting needs a committed fit or the load
 * of a fitted tree.
 */
#include "ai/completely_random_forest/CrfTree.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// crfRequireDepth refuses a depth without leaves to split or with more leaves than a save holds.
void crfRequireDepth(int depth)
{
  if (depth < 1 || depth > CrfTree::MAX_DEPTH)
    throw std::logic_error("Crf: a tree of depth " + std::to_string(depth) + " was built, outside 1 to " +
                           std::to_string(CrfTree::MAX_DEPTH) + " (the depths Crf.set_hyper_params takes)");
}

// crfTreeLoadError returns the refusal of a saved tree.
std::runtime_error crfTreeLoadError(const std::string& what)
{
  return std::runtime_error("The saved random forest cannot be loaded: a tree: " + what);
}

} // namespace

// ---- SubTree ----

CrfTree::SubTree::SubTree(int depth) : first(0), last((1 << depth) - 1) {}

CrfTree::SubTree::SubTree(int firstVal, int lastVal) : first(firstVal), last(lastVal) {}

// The halves meet without gap or overlap because a tree's ranges hold a power of two of leaves, so
// last - first is odd. For 0 to 7, 7 / 2 = 3 gives 0 to 3 on the left and 7 - 3 = 4 to 7 on the
// right.
CrfTree::SubTree CrfTree::SubTree::getLeftSubTree() const { return SubTree(first, first + (last - first) / 2); }

CrfTree::SubTree CrfTree::SubTree::getRightSubTree() const { return SubTree(last - (last - first) / 2, last); }

// ---- CrfTree ----

CrfTree::CrfTree(const HeContext& heVal, int depthVal, const std::vector<PredictorDescription>& predictorsVal,
                 std::mt19937& generatorVal)
    : he(&heVal), depth(depthVal), predictors(&predictorsVal), generator(&generatorVal)
{}

void CrfTree::bind(const std::vector<PredictorDescription>& newPredictors, std::mt19937& newGenerator)
{
  // Only the drawing of splits reads these two pointers; conditions and counters already in the
  // leaves are untouched.
  predictors = &newPredictors;
  generator = &newGenerator;
}

void CrfTree::initRandomWeights()
{
  crfRequireDepth(depth);
  if (predictors->empty())
    throw std::logic_error("There are no predictors to split by");
  // Checked before the old leaves are replaced, since partitioning a one-column predictor would
  // otherwise throw halfway through the draw.
  for (const PredictorDescription& p : *predictors)
    if (p.columns.size() < 2)
      throw std::logic_error("Every predictor needs at least two columns");
  leaves.assign(std::size_t(1) << depth, CrfLeaf(*he));
  fitted = false;
  initRandomWeights(SubTree(depth));
  initialized = true;
}

void CrfTree::initRandomWeights(const SubTree& range)
{
  if (range.first >= range.last)
    return;
  // The same predictor can come up again further down a path; if its two sets there share no
  // column, no one-hot sample reaches that leaf.
  const int p = MathUtils::randInt(0, static_cast<int>(predictors->size()) - 1, *generator);
  const auto [firstSet, secondSet] = (*predictors)[p].getRandomPartition(*generator);
  const SubTree left = range.getLeftSubTree();
  // The condition goes in before the recursion, which keeps each leaf's list ordered from the
  // root; computeFit takes the position in the list as the level.
  addPartitionSubsetToSubtree(firstSet, left);
  initRandomWeights(left);
  const SubTree right = range.getRightSubTree();
  addPartitionSubsetToSubtree(secondSet, right);
  initRandomWeights(right);
}

void CrfTree::addPartitionSubsetToSubtree(const std::set<int>& columns, const SubTree& range)
{
  for (int i = range.first; i <= range.last; ++i)
    leaves.at(i).addCondition(columns);
}

CTileTensor CrfTree::sumCols(const CTileTensor& x, const std::set<int>& columns)
{
  if (columns.empty())
    throw std::logic_error("The set of columns is empty");
  auto it = columns.begin();
  CTileTensor sum = x.getSlice(1, *it, 1);
  for (++it; it != columns.end(); ++it)
    sum.add(x.getSlice(1, *it, 1));
  return sum;
}

void CrfTree::fit(const CTileTensor& x, const CTileTensor& y) { commitFit(computeFit(x, y)); }

std::vector<std::vector<CTileTensor>> CrfTree::computeFit(const CTileTensor& x, const CTileTensor& y) const
{
  if (!initialized)
    throw std::runtime_error("this CrfTree is not initialized. Can not fit.");
  // Leaves in order share the conditions of their common ancestors: the column sum of each
  // level is kept until the leaf's condition at that level changes.
  std::vector<const std::set<int>*> levelSets(depth, nullptr);
  std::vector<CTileTensor> levelSums(depth, CTileTensor(*he));
  std::vector<std::vector<CTileTensor>> res;
  res.reserve(leaves.size());
  for (const CrfLeaf& leaf : leaves) {
    const std::vector<std::set<int>>& conditions = leaf.getConditions();
    if (static_cast<int>(conditions.size()) != depth)
      throw std::logic_error("A leaf has " + std::to_string(conditions.size()) + " conditions in a tree of depth " +
                             std::to_string(depth));
    for (int level = 0; level < depth; ++level) {
      // Sets are compared by value, so equal columns reuse the sum. At depth 2, leaf 0 needs two
      // sums, leaf 1 one, leaf 2 up to two and leaf 3 one: at most 6 instead of 8.
      if (levelSets[level] == nullptr || *levelSets[level] != conditions[level]) {
        levelSums[level] = sumCols(x, conditions[level]);
        levelSets[level] = &conditions[level];
      }
    }
    // The sums are needed again for the next leaf, so they are not moved out here. With one-hot
    // samples a sum is 1 where the sample's value is in the set; sums of 1 and 0 multiply to 0,
    // which keeps the sample out of this leaf.
    res.push_back(leaf.getUpdatedCounters(FunctionEvaluator::multiplyMany(levelSums), y));
  }
  return res;
}

void CrfTree::commitFit(std::vector<std::vector<CTileTensor>>&& counters)
{
  if (counters.size() != leaves.size())
    throw std::logic_error(std::to_string(counters.size()) + " counter pairs for " + std::to_string(leaves.size()) +
                           " leaves");
  for (std::size_t i = 0; i < leaves.size(); ++i)
    leaves[i].setCounters(std::move(counters[i]));
  fitted = true;
}

void CrfTree::clearTrainingData()
{
  for (CrfLeaf& leaf : leaves)
    leaf.clearTrainingData();
  // The initialized flag is not touched, so a drawn tree can be fitted again on the same splits.
  fitted = false;
}

std::vector<CrfLeafPlain> CrfTree::decryptDecode() const
{
  if (!fitted)
    throw std::runtime_error("The tree is not fit yet. Can not decrypt.");
  const TTEncoder encoder(*he);
  std::vector<CrfLeafPlain> res;
  res.reserve(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i)
    res.push_back(leaves[i].decryptDecode(encoder, static_cast<int>(i)));
  return res;
}

void CrfTree::save(std::ostream& stream) const
{
  // Neither the depth nor the initialized flag is written; load relies on the depth given at
  // construction.
  BinIoUtils::writeBool(stream, fitted);
  BinIoUtils::writeSizeT(stream, leaves.size());
  for (const CrfLeaf& leaf : leaves)
    leaf.save(stream);
}

void CrfTree::load(std::istream& stream, int numCols)
{
  crfRequireDepth(depth);
  const bool loadedFitted = BinIoUtils::readBool(stream);
  const std::size_t count = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_LEAVES);
  const std::size_t expected = std::size_t(1) << depth;
  if (count != expected)
    throw crfTreeLoadError("a tree of depth " + std::to_string(depth) + " has " + std::to_string(expected) +
                           " leaves, not " + std::to_string(count));
  std::vector<CrfLeaf> loaded;
  for (std::size_t i = 0; i < count; ++i) {
    CrfLeaf leaf(*he);
    leaf.load(stream, depth, numCols);
    if (leaf.hasCounts() != loadedFitted)
      throw crfTreeLoadError(loadedFitted ? "a fitted tree has a leaf without counters"
                                          : "a tree that is not fitted has a leaf with counters");
    loaded.push_back(std::move(leaf));
  }
  leaves.swap(loaded);
  fitted = loadedFitted;
  // fit refuses the loaded tree until resumeLoadedTraining or a new draw sets this flag again.
  initialized = false;
}

void CrfTree::resumeLoadedTraining()
{
  if (!fitted)
    throw std::logic_error("Only a fitted tree holds the conditions to train on");
  initialized = true;
}

} // namespace orvane
