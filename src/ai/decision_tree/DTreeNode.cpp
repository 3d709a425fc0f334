/*
 * Implements the internal nodes of an encrypted decision tree: building them, turning comparison
 * results into leaf scores, collecting leaves and tiles, and saving or loading a subtree. Work
 * moves by recursion from a node to its two children, with virtual calls letting leaves answer
 * differently. Classification reads the compResult that a comparison run left in the nodes and
 * overwrites it on the way down, so a fresh run must come before every classification. Depth is
 * set from the parent when a child is attached or loaded, and loading checks it against the stored
 * value.
 */
#include "ai/decision_tree/DTreeNode.h"

#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/Tile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <stdexcept>
#include <utility>

namespace orvane {

// Feature 3 gives "x3".
std::string DTreeNode::variableNameOf(int feature)
{
  std::string name = "x";
  name += std::to_string(feature);
  return name;
}

std::shared_ptr<Tile> DTreeNode::loadTile(const HeContext& he, std::istream& stream)
{
  const SaveableHeader header(stream);
  if (header.className != "CTile" && header.className != "PTile")
    throw std::runtime_error(SaveableHeader::describeUnexpectedPart("Tile", header.className));
  std::shared_ptr<Tile> tile;
  if (header.className == "CTile")
    tile = std::make_shared<CTile>(he);
  else
    tile = std::make_shared<PTile>(he);
  // The header is already consumed, since its class name chose the type, so the tile reads on from
  // just behind it.
  tile->loadAfterLoadingHeader(stream, header);
  return tile;
}

// The node keeps only the address of the context, which must therefore outlive it.
DTreeNode::DTreeNode(const HeContext& he) : he(&he), compResult(he) {}

DTreeNode::DTreeNode(const HeContext& he, std::string variableName, std::shared_ptr<Tile> threshold)
    : he(&he), variableName(std::move(variableName)), threshold(std::move(threshold)), compResult(he)
{}

DTreeNode::~DTreeNode() = default;

void DTreeNode::requireChildren(const char* message) const
{
  if (!leftChild || !rightChild)
    throw std::runtime_error(message);
}

// ---------------------------------------------------------------- classification

std::map<int, CTile> DTreeNode::classify(const std::map<std::string, CTile>& inputs, CTile& currentScore,
                                         bool scoreInitialized, const DTreeNodeEvaluator& evaluator) const
{
  requireChildren("Tree structure is not complete. Can not classify.");
  // The negation must be taken while compResult still holds the bare comparison c. After the
  // parent's score is added, 1 - c could no longer be derived from it.
  CTile negated = evaluator.negateCompRes(compResult);
  if (scoreInitialized)
    evaluator.addScore(compResult, currentScore);
  // The left child receives this node's compResult as its currentScore. With c = 1 here and c = 0
  // in an internal left child, that child's leaves score 0 + 1 = 1 and (1 - 0) + 1 = 2.
  std::map<int, CTile> res = leftChild->classify(inputs, compResult, true, evaluator);
  if (scoreInitialized)
    evaluator.addScore(negated, currentScore);
  // An index already present from the left subtree keeps its score, because emplace does not
  // overwrite.
  for (auto& [index, score] : rightChild->classify(inputs, negated, true, evaluator))
    res.emplace(index, std::move(score));
  return res;
}

// ---------------------------------------------------------------- children

std::shared_ptr<DTreeNode> DTreeNode::makeChild(bool leaf) const
{
  // The child is created with this node's context but is not attached; the caller stores it.
  std::shared_ptr<DTreeNode> child = leaf ? std::make_shared<DTreeLeaf>(*he) : std::make_shared<DTreeNode>(*he);
  child->setDepth(depth + 1);
  return child;
}

void DTreeNode::setLeftChild(const std::shared_ptr<DTreeNode>& child)
{
  if (!child)
    throw std::invalid_argument("The child is null");
  // Only the child's own depth changes. Nodes already below it keep theirs, so a tree has to be
  // built from the root down for its depths to match its nesting.
  child->setDepth(depth + 1);
  leftChild = child;
}

void DTreeNode::setRightChild(const std::shared_ptr<DTreeNode>& child)
{
  if (!child)
    throw std::invalid_argument("The child is null");
  child->setDepth(depth + 1);
  rightChild = child;
}

std::shared_ptr<DTreeNode> DTreeNode::createLeftChild(const std::string& name, const std::shared_ptr<Tile>& t)
{
  // Going through the virtual setter applies its depth rule, and lets a leaf refuse the child.
  setLeftChild(std::make_shared<DTreeNode>(*he, name, t));
  return leftChild;
}

std::shared_ptr<DTreeNode> DTreeNode::createLeftChild(int leafIndex, const std::shared_ptr<Tile>& value)
{
  setLeftChild(std::make_shared<DTreeLeaf>(*he, leafIndex, value));
  return leftChild;
}

std::shared_ptr<DTreeNode> DTreeNode::createRightChild(const std::string& name, const std::shared_ptr<Tile>& t)
{
  setRightChild(std::make_shared<DTreeNode>(*he, name, t));
  return rightChild;
}

std::shared_ptr<DTreeNode> DTreeNode::createRightChild(int leafIndex, const std::shared_ptr<Tile>& value)
{
  setRightChild(std::make_shared<DTreeLeaf>(*he, leafIndex, value));
  return rightChild;
}

// ---------------------------------------------------------------- queries

std::map<int, std::shared_ptr<DTreeLeaf>> DTreeNode::getAllLeaves() const
{
  requireChildren("Tree structure is not complete");
  std::map<int, std::shared_ptr<DTreeLeaf>> res;
  for (const std::shared_ptr<DTreeNode>& child : {leftChild, rightChild}) {
    // Leaves are added here by their parent, since a leaf asked for its leaves lists nothing.
    if (child->isLeaf()) {
      auto leaf = std::static_pointer_cast<DTreeLeaf>(child);
      res.emplace(leaf->getLeafIndex(), leaf);
    } else {
      // merge leaves out indices that res already holds, so the first leaf found stays.
      res.merge(child->getAllLeaves());
    }
  }
  return res;
}

void DTreeNode::getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const
{
  requireChildren("Tree structure is not complete");
  for (const std::shared_ptr<DTreeNode>& child : {leftChild, rightChild}) {
    if (child->isLeaf())
      continue;
    // Pushing before descending gives the pre-order. The starting node is not in the list, so a
    // caller who needs it adds it.
    nodes.push_back(child);
    child->getSubTreeNodes(nodes);
  }
}

std::map<int32_t, int32_t> DTreeNode::getUsedTiles() const
{
  requireChildren("Tree structure is not complete");
  std::map<int32_t, int32_t> res = leftChild->getUsedTiles();
  // Counts for the same chain index add up, and a new index starts from 0. Left {3: 2}, right {3:
  // 1, 5: 1} and an own threshold at index 3 give {3: 4, 5: 1}.
  for (const auto& [chainIndex, count] : rightChild->getUsedTiles())
    res[chainIndex] += count;
  if (threshold)
    ++res[threshold->getChainIndex()];
  return res;
}

// ---------------------------------------------------------------- persistence

void DTreeNode::save(std::ostream& stream) const
{
  requireChildren("Tree structure is not complete");
  BinIoUtils::writeString(stream, variableName);
  BinIoUtils::writeString(stream, code);
  // An empty code tells load that a tile follows, so exactly one of code and threshold may be set.
  // An incomplete node further down throws after earlier bytes have reached the stream.
  if (!code.empty()) {
    always_assert(threshold == nullptr);
  } else {
    if (!threshold)
      throw std::runtime_error("Tree structure is not complete");
    threshold->save(stream);
  }
  BinIoUtils::writeInt32(stream, depth);
  for (const std::shared_ptr<DTreeNode>& child : {leftChild, rightChild}) {
    BinIoUtils::writeBool(stream, child->isLeaf());
    child->save(stream);
  }
}

// The fields are read in the order save writes them. Everything goes into locals first, so an
// exception at any point leaves the node as it was.
void DTreeNode::load(std::istream& stream)
{
  std::string loadedName = BinIoUtils::readString(stream, MAX_STRING_LENGTH);
  std::string loadedCode = BinIoUtils::readString(stream, MAX_STRING_LENGTH);
  std::shared_ptr<Tile> loadedThreshold;
  if (loadedCode.empty())
    loadedThreshold = loadTile(*he, stream);
  const int loadedDepth = BinIoUtils::readInt32(stream);
  // The node's depth comes from its parent, not from the stream; the stored number only confirms
  // that both sides agree on the nesting.
  if (loadedDepth != depth)
    throw std::runtime_error("The saved decision tree cannot be loaded: a node stored at depth " +
                             std::to_string(loadedDepth) + " is nested at depth " + std::to_string(depth));
  std::shared_ptr<DTreeNode> loadedLeft;
  std::shared_ptr<DTreeNode> loadedRight;
  loadChild(stream, loadedLeft);
  loadChild(stream, loadedRight);

  variableName = std::move(loadedName);
  code = std::move(loadedCode);
  threshold = std::move(loadedThreshold);
  leftChild = std::move(loadedLeft);
  rightChild = std::move(loadedRight);
  // The flag described a run on the replaced content.
  resultCalculated = false;
}

void DTreeNode::loadChild(std::istream& stream, std::shared_ptr<DTreeNode>& child) const
{
  const bool leaf = BinIoUtils::readBool(stream);
  // The bound keeps the recursion of a crafted file off the end of the stack.
  if (depth + 1 > MAX_DEPTH)
    throw std::runtime_error("The saved decision tree cannot be loaded: the tree is deeper than " +
                             std::to_string(MAX_DEPTH) + " levels");
  // makeChild sets the depth before load runs, which load needs for its own check. A parent at
  // depth 255 may still get a child at 256, while one at 256 is refused above, even for a leaf.
  std::shared_ptr<DTreeNode> loaded = makeChild(leaf);
  loaded->load(stream);
  child = std::move(loaded);
}

} // namespace orvane
