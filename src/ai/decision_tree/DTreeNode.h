#pragma once

#include "hebase/CTile.h"

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

class DTreeLeaf;
class DTreeNodeEvaluator;
class HeContext;
class Tile;

/// DTreeNode is an internal node of an encrypted decision tree: the input variable it compares
/// ("x" and the feature index), its encoded threshold (null when the comparison is shared through
/// the comparison cache under its code), its two children, and the scratch ciphertext compResult
/// that a comparison run writes and the following classification turns into path scores.
///
/// Classification gives every leaf a path score: the sum over the internal nodes on its path of
/// the node's comparison c where the path goes left and 1 - c where it goes right. A comparison
/// of 1 means that the left branch is not taken, so a sample reaches the leaf whose score is 0.
///
/// Saved inside a DTree (no header): variableName and code (strings, at most MAX_STRING_LENGTH),
/// the threshold as a complete saved tile when the code is empty, depth (int32), then for each
/// child (left first) whether it is a leaf (bool) and its body. Loading bounds the nesting by
/// MAX_DEPTH and refuses a stored depth that differs from the nesting.
///
/// Not thread-safe: the comparison run of DTree writes distinct nodes from parallel iterations;
/// classification runs on one thread.
class DTreeNode
{
public:
  /// Deepest node that a tree may hold (the root has depth 0).
  static constexpr int MAX_DEPTH = 256;
  /// Longest variable name or code that load accepts (characters plus one).
  static constexpr int MAX_STRING_LENGTH = 10240;

  /// Returns the name of the input variable of a feature: "x" and its index.
  static std::string variableNameOf(int feature);
  /// Loads one saved tile (a complete "CTile" or "PTile" object) of the context. The class name is
  /// checked before anything is built, so a crafted file cannot nest other saved objects here.
  /// @throws std::runtime_error "<Buffer|File> holds <the saved kind> where <the Tile kind> belongs inside a saved
  /// object: ..." (SaveableHeader::describeUnexpectedPart); the tile's load errors (another context, a truncated
  /// stream).
  static std::shared_ptr<Tile> loadTile(const HeContext& he, std::istream& stream);

  /// An empty node at depth 0.
  explicit DTreeNode(const HeContext& he);
  /// A node comparing the variable with the threshold, at depth 0.
  DTreeNode(const HeContext& he, std::string variableName, std::shared_ptr<Tile> threshold);
  virtual ~DTreeNode();
  DTreeNode(const DTreeNode&) = delete;
  DTreeNode& operator=(const DTreeNode&) = delete;

  /// Returns the path score of every leaf below the node. On an internal node compResult becomes
  /// the score of the path down to it (when scoreInitialized) and the children are classified with
  /// it and its negation; the inputs are handed down unread (the comparisons ran before).
  /// @throws std::runtime_error "Tree structure is not complete. Can not classify." for a missing
  ///         child; assert_error "scoreInitialized" for a leaf reached without a score.
  virtual std::map<int, CTile> classify(const std::map<std::string, CTile>& inputs, CTile& currentScore,
                                        bool scoreInitialized, const DTreeNodeEvaluator& evaluator) const;

  /// Sets the left child (which must exist) one level below this node.
  /// @throws std::invalid_argument for a null child; std::runtime_error "Can't create a child for
  ///         a leaf" on a leaf.
  virtual void setLeftChild(const std::shared_ptr<DTreeNode>& child);
  /// Creates an internal left child one level below, replacing any previous one, and returns it.
  virtual std::shared_ptr<DTreeNode> createLeftChild(const std::string& variableName,
                                                     const std::shared_ptr<Tile>& threshold);
  /// Creates a leaf left child one level below, replacing any previous one, and returns it.
  virtual std::shared_ptr<DTreeNode> createLeftChild(int leafIndex, const std::shared_ptr<Tile>& value);
  virtual void setRightChild(const std::shared_ptr<DTreeNode>& child);
  virtual std::shared_ptr<DTreeNode> createRightChild(const std::string& variableName,
                                                      const std::shared_ptr<Tile>& threshold);
  virtual std::shared_ptr<DTreeNode> createRightChild(int leafIndex, const std::shared_ptr<Tile>& value);

  virtual bool isLeaf() const { return false; }

  /// Returns the leaves below the node by index (left subtree first; the first of equal indices
  /// stays); a leaf lists nothing.
  /// @throws std::runtime_error "Tree structure is not complete" for a missing child.
  virtual std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const;
  /// Appends the internal nodes below this one in pre-order, left before right (not the node
  /// itself).
  /// @throws std::runtime_error "Tree structure is not complete" for a missing child.
  virtual void getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const;
  /// Returns, per chain index, the number of tiles the node and those below it hold: leaf values
  /// and the thresholds of the nodes that own one (a comparison shared through the cache holds its
  /// threshold there).
  /// @throws std::runtime_error "Tree structure is not complete" for a missing child.
  virtual std::map<int32_t, int32_t> getUsedTiles() const;

  /// Writes the node's body and its subtree.
  /// @throws assert_error "threshold == nullptr" for a cached node holding a threshold;
  ///         std::runtime_error "Tree structure is not complete" for a missing child or a node
  ///         without code and threshold.
  virtual void save(std::ostream& stream) const;
  /// Reads the node's body and its subtree into temporaries and takes them; the node's depth must
  /// be set to its nesting first (0 for a root).
  /// @throws std::runtime_error for a truncated stream, an over-long string, a saved object that is
  ///         not a tile of this context, a stored depth other than the nesting, a subtree deeper
  ///         than MAX_DEPTH; the node is then unchanged.
  virtual void load(std::istream& stream);

  /// Reads whether the next child is a leaf, creates it one level below this node and loads it
  /// into child.
  /// @throws std::runtime_error "The saved decision tree cannot be loaded: the tree is deeper than 256 levels"; as
  /// load.
  void loadChild(std::istream& stream, std::shared_ptr<DTreeNode>& child) const;

  // ---------------------------------------------------------------- fields

  const HeContext& getHeContext() const { return *he; }
  const std::string& getVariableName() const { return variableName; }
  void setVariableName(const std::string& name) { variableName = name; }
  const std::shared_ptr<Tile>& getThreshold() const { return threshold; }
  void setThreshold(const std::shared_ptr<Tile>& t) { threshold = t; }
  const std::string& getCode() const { return code; }
  void setCode(const std::string& c) { code = c; }
  int getDepth() const { return depth; }
  void setDepth(int d) { depth = d; }
  const std::shared_ptr<DTreeNode>& getLeftChild() const { return leftChild; }
  const std::shared_ptr<DTreeNode>& getRightChild() const { return rightChild; }

  /// The node's comparison result (scratch of the last prediction).
  const CTile& getCompResult() const { return compResult; }
  void setCompResult(const CTile& result) { compResult = result; }
  /// Whether this node computed its shared comparison in the last run (false: reused).
  bool getResultCalculated() const { return resultCalculated; }
  void setResultCalculated(bool calculated) { resultCalculated = calculated; }

protected:
  const HeContext* he;
  int depth = 0;

  // requireChildren refuses a node without both children.
  void requireChildren(const char* message) const;
  // makeChild returns a new node (internal or leaf) one level below this one.
  std::shared_ptr<DTreeNode> makeChild(bool leaf) const;

private:
  std::string variableName;
  std::shared_ptr<Tile> threshold;
  // Rewritten by every comparison run and consumed by the classification that follows.
  mutable CTile compResult;
  std::shared_ptr<DTreeNode> leftChild;
  std::shared_ptr<DTreeNode> rightChild;
  bool resultCalculated = false;
  std::string code;
};

} // namespace orvane
