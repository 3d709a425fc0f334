/*
 * Ends the recursion over an encrypted decision tree: a leaf hands back the path score it
 * receives, refuses children and contributes its one encoded value to tile counts and to the saved
 * form. Classification neither compares nor applies that value; it only keys the score by leaf
 * index. A leaf built without a value must be loaded before it is saved or its tiles are counted.
 */
#include "ai/decision_tree/DTreeLeaf.h"

#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>
#include <utility>

namespace orvane {

DTreeLeaf::DTreeLeaf(const HeContext& he) : DTreeNode(he) {}

DTreeLeaf::DTreeLeaf(const HeContext& he, int leafIndex, std::shared_ptr<Tile> value)
    : DTreeNode(he), leafIndex(leafIndex), value(std::move(value))
{}

std::map<int, CTile> DTreeLeaf::classify(const std::map<std::string, CTile>& inputs, CTile& currentScore,
                                         bool scoreInitialized, const DTreeNodeEvaluator& evaluator) const
{
  // A leaf reached with no comparison before it, such as a lone root, has no score to return, so
  // it fails here.
  always_assert(scoreInitialized);
  std::map<int, CTile> res;
  // The score is an lvalue, so the map gets its own copy and the caller's ciphertext stays intact.
  res.emplace(leafIndex, currentScore);
  return res;
}

void DTreeLeaf::setLeftChild(const std::shared_ptr<DTreeNode>& child)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(const std::string& variableName,
                                                      const std::shared_ptr<Tile>& threshold)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(int index, const std::shared_ptr<Tile>& leafValue)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

void DTreeLeaf::setRightChild(const std::shared_ptr<DTreeNode>& child)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createRightChild(const std::string& variableName,
                                                       const std::shared_ptr<Tile>& threshold)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createRightChild(int index, const std::shared_ptr<Tile>& leafValue)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::map<int, std::shared_ptr<DTreeLeaf>> DTreeLeaf::getAllLeaves() const { return {}; }

void DTreeLeaf::getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const {}

std::map<int32_t, int32_t> DTreeLeaf::getUsedTiles() const
{
  if (!value)
    throw std::runtime_error("Tree structure is not complete");
  return {{value->getChainIndex(), 1}};
}

void DTreeLeaf::save(std::ostream& stream) const
{
  // Checking before the first write keeps an incomplete leaf from leaving partial bytes in the
  // stream.
  if (!value)
    throw std::runtime_error("Tree structure is not complete");
  BinIoUtils::writeInt32(stream, depth);
  BinIoUtils::writeInt32(stream, leafIndex);
  value->save(stream);
}

void DTreeLeaf::load(std::istream& stream)
{
  const int loadedDepth = BinIoUtils::readInt32(stream);
  // The node's depth must already be set: a record stored at depth 2 is refused by a node at depth
  // 3.
  if (loadedDepth != depth)
    throw std::runtime_error("The saved decision tree cannot be loaded: a node stored at depth " +
                             std::to_string(loadedDepth) + " is nested at depth " + std::to_string(depth));
  const int loadedIndex = BinIoUtils::readInt32(stream);
  if (loadedIndex < 0)
    throw std::runtime_error("The saved decision tree cannot be loaded: negative leaf index " +
                             std::to_string(loadedIndex));
  std::shared_ptr<Tile> loadedValue = loadTile(*he, stream);
  // Members change only after every read has succeeded, so a failed load keeps the old index and
  // value, though the stream has advanced.
  leafIndex = loadedIndex;
  value = std::move(loadedValue);
}

} // namespace orvane
