#pragma once

#include "ai/decision_tree/DTreeNode.h"

#include <string>

namespace orvane {

/// DTreeLeaf is a leaf of an encrypted decision tree: its index (leaves are numbered 0, 1, ... in
/// node order when a tree is built) and its encoded output value. A leaf has no children, and its
/// classification returns its path score.
///
/// Saved inside a DTree (no header): depth (int32), leafIndex (int32), the value as a complete
/// saved tile.
class DTreeLeaf : public DTreeNode
{
public:
  /// The refusal of every child operation on a leaf.
  inline static const std::string CANT_CREATE_CHILD_ERROR = "Can't create a child for a leaf";

  /// An empty leaf, to be loaded.
  explicit DTreeLeaf(const HeContext& he);
  DTreeLeaf(const HeContext& he, int leafIndex, std::shared_ptr<Tile> value);

  /// Returns {leafIndex: a copy of the current score}.
  /// @throws assert_error "scoreInitialized" without a score.
  std::map<int, CTile> classify(const std::map<std::string, CTile>& inputs, CTile& currentScore, bool scoreInitialized,
                                const DTreeNodeEvaluator& evaluator) const override;

  /// Every child operation throws std::runtime_error CANT_CREATE_CHILD_ERROR.
  void setLeftChild(const std::shared_ptr<DTreeNode>& child) override;
  std::shared_ptr<DTreeNode> createLeftChild(const std::string& variableName,
                                             const std::shared_ptr<Tile>& threshold) override;
  std::shared_ptr<DTreeNode> createLeftChild(int leafIndex, const std::shared_ptr<Tile>& value) override;
  void setRightChild(const std::shared_ptr<DTreeNode>& child) override;
  std::shared_ptr<DTreeNode> createRightChild(const std::string& variableName,
                                              const std::shared_ptr<Tile>& threshold) override;
  std::shared_ptr<DTreeNode> createRightChild(int leafIndex, const std::shared_ptr<Tile>& value) override;

  bool isLeaf() const override { return true; }
  /// Returns an empty map: a leaf does not list itself.
  std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const override;
  /// Appends nothing.
  void getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const override;
  /// Returns {chain index of the value: 1}.
  /// @throws std::runtime_error "Tree structure is not complete" for a leaf without value.
  std::map<int32_t, int32_t> getUsedTiles() const override;

  /// Writes depth, leafIndex and value.
  /// @throws std::runtime_error "Tree structure is not complete" for a leaf without value.
  void save(std::ostream& stream) const override;
  /// Reads depth, leafIndex and value into temporaries and takes them.
  /// @throws std::runtime_error as DTreeNode::load, and for a negative leaf index.
  void load(std::istream& stream) override;

  int getLeafIndex() const { return leafIndex; }
  const std::shared_ptr<Tile>& getValue() const { return value; }

private:
  int leafIndex = -1;
  std::shared_ptr<Tile> value;
};

} // namespace orvane
