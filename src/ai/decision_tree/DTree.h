#pragma once

#include "ai/model/HeModel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvane {

class CTile;
class DTreeCache;
class DTreeFeaturesManager;
class DTreeLeaf;
class DTreeNode;
class DTreeNodeEvaluator;
class DTreePlain;
class Tile;

/// DTree is the encrypted two-class decision tree, built from a DTreePlain: internal nodes hold
/// encoded (or encrypted) thresholds and leaves encoded output values, at the model's base chain
/// index. A prediction compares every node at once (one parallel loop, repeated comparisons
/// shared through an attached DTreeCache), turns the comparisons into one path score per leaf,
/// turns each score into the leaf's contribution (the leaf value at score 0, 0 elsewhere; a second
/// parallel loop) and sums the contributions. No branch depends on encrypted data.
///
/// Input: one tile tensor [batch, used features] of tile layout [slot count, 1], the used features
/// in ascending order, mapped by the features manager (XGBoostIoEncoderImpl packs it); each tile
/// column holds one feature, named "x" and the feature index. Output: [batch, 1], same layout.
/// Levels: the comparison's depth (3 (gRep + fRep), plus 1 for a bound other than 1) plus the leaf
/// polynomial's, ceil(log2(d + 2)) for depth d >= 2 and 1 for depth 1.
///
/// Threads: predictions of one model are serialised (they write the nodes' comparison results);
/// the loops inside run in parallel.
///
/// Saved body (after HeModel's): whether the root is a leaf (bool) and the node bodies
/// recursively; whether an evaluator follows (bool) and its parameters; the used features (int32
/// vector, at most maxNumUsedFeatures); numNodes and numFeatures (int32). The cache and the
/// features manager are not saved: a loaded tree creates no input/output encoder.
class DTree : public HeModel
{
public:
  /// An empty tree on the context.
  explicit DTree(const HeContext& he);
  ~DTree() override;

  std::string getClassNameImpl() const override { return "DTree"; }

  /// Builds the tree from a DTreePlain: checks the tile layout, gives the input the plain shape
  /// [-1, used features], takes the plain tree's features manager and an evaluator from it with
  /// the hyper-parameters' gRep and fRep, and encodes every threshold and leaf value. A single
  /// leaf is built only for an ensemble (a cache attached): it adds its value and takes no input.
  /// @throws std::bad_cast for another plain model; std::invalid_argument (reported) for a tile
  ///         layout that is not [slot count, 1]; std::invalid_argument for a tree that compares no
  ///         feature without a cache attached, a tree without features manager or deeper than
  ///         DTreeNode::MAX_DEPTH, a threshold the unmapped comparison cannot meet
  ///         (DTreePlain::getPassthroughThresholdRefusal's text, on its own), a profile that leaves
  ///         too few levels (requireLevels, on its own); all beginning "Decision tree: ";
  ///         std::out_of_range "vector" without input metadata; the manager's and evaluator's
  ///         errors. The tree's own state is unchanged then.
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& weights) override;
  /// Returns getTreeModelModes.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// Returns the one mode "DEFAULT" of the tree models (this tree and the boosted trees): two tile
  /// dimensions, batch in dimension 0, dimension 1 degenerate.
  static std::vector<ModelMode> getTreeModelModes();
  /// Checks a tile layout of the tree models: [slotCount, 1].
  /// @throws std::invalid_argument (reported) "a 2-dimensional tile layout is expected", "a tile
  ///         layout of [<slotCount>, 1] is expected".
  static void validateTreeTileLayout(const TTShape& shape, int slotCount);
  /// Describes the output of the tree models, [batch, valuesPerSample] packed as it is (samples
  /// along the tiles, the values one tile each), so that the encoder refuses another model's output.
  static void describeTreeOutput(HeTensorMetadata& output, int valuesPerSample);
  /// Returns the depth of the deepest leaf of a plain tree (0 for a tree that is one leaf).
  static int getPlainLeafDepth(const DTreePlain& plain);
  /// Refuses a model whose prediction starts at chainIndex and would run out of levels: a
  /// comparison (the evaluator that the manager makes for gRep and fRep, raised to resolve stored
  /// thresholds) followed by the leaves' polynomial for leaves down to leafDepth. Nothing is checked
  /// on a context that bootstraps or counts no levels (FunctionLevels::isChecked).
  /// @throws std::invalid_argument "<who>: the model needs <n> levels: <c> for a comparison (grep
  ///         <g>, frep <f>) and <l> for the leaves (down to depth <d>), but the profile starts it at
  ///         chain index <i> ...", naming the multiplication depth and base chain index to give it.
  static void requireLevels(const HeContext& he, int chainIndex, const DTreeFeaturesManager& manager, int gRep,
                            int fRep, int leafDepth, const std::string& who);
  /// Checks shape by validateTreeTileLayout with the context's slot count.
  void validateTileLayout(const TTShape& shape) const;
  /// Returns, per chain index, the number of tiles the tree holds, the model's memory estimate:
  /// leaf values and the thresholds its nodes own (not those of an attached cache).
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// Returns a new, empty DTreePlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// Returns an XGBoostIoEncoderImpl on the used features and the features manager.
  /// @throws std::runtime_error "creating ModelIoEncoder failed: This DTree model was loaded from a
  ///         buffer. Creating a ModelIoEncoder is only supported for a DTree model initialized from
  ///         plain files." without features manager.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  // ---------------------------------------------------------------- building

  /// Builds the nodes of the plain tree: thresholds mapped by the features manager, leaves in node
  /// order, each node one level below its parent; nodes whose comparison has a cache code share it
  /// through the attached cache. The nodes are taken only when all are built.
  /// @throws std::invalid_argument for a tree without features manager, a context other than the
  ///         model's, or a tree deeper than MAX_DEPTH; the mapping and encoding errors.
  void fillTreeNodes(const HeContext& he, const DTreePlain& plain, int chainIndex);
  /// Sets the root, the leaves below it and the list of internal nodes.
  void setRoot(const std::shared_ptr<DTreeNode>& root);
  /// Rebuilds the list of internal nodes (the root first, then pre-order, left before right).
  void fillAllNodesVec();
  /// Returns x encrypted (encrypted weights) or encoded in every slot at the chain index.
  std::shared_ptr<Tile> encodeAndEncryptIfNeeded(double x, int chainIndex) const;
  /// out becomes the encryption of v in every slot at the chain index (-1: the top one).
  virtual void encodeEncryptThreshold(CTile& out, double v, int chainIndex) const;
  /// Adds every column i of the [samples, features] tensor, encrypted at the top chain index, under
  /// "x" + i; an existing name keeps its tile.
  /// @throws std::invalid_argument for a tensor of another order.
  virtual void encodeEncryptInput(std::map<std::string, CTile>& out, const DoubleTensor& inputs) const;

  /// Builds an encrypted tree straight from a tree JSON file, checked as DTreePlain reads it:
  /// thresholds unmapped, leaf values w1 / (w0 + w1), all encrypted at the top chain index; no
  /// features manager, evaluator or cache.
  /// @throws the file's and DTreePlain's reading errors, naming the file ("<path>: ..."); the tree
  ///         is then unchanged.
  void initFromJsonFile(const std::string& path);

  // ---------------------------------------------------------------- prediction

  // The base's predictions on encrypted data stay visible beside the tile forms.
  using HeModel::predict;

  /// out becomes the sum of the leaf contributions for one batch tile of inputs ("x" + feature
  /// index each). Predictions of this model run one at a time.
  /// @throws std::invalid_argument for a null evaluator; std::runtime_error "DTree: Classification
  ///         failed because value of the variable: <name> is not found in the given input.", "Decision
  ///         tree: the tree has no nodes", "Decision tree: node of code <c> shares a cached comparison, but no
  ///         comparison cache is attached"; the comparison's errors. out is unchanged then.
  void predict(CTile& out, const std::map<std::string, CTile>& inputs,
               const std::shared_ptr<const DTreeNodeEvaluator>& nodeEvaluator) const;
  /// Returns one output tile per input map, with the model's evaluator.
  /// @throws std::runtime_error "Decision tree: no node evaluator is set" without one; as above.
  std::vector<CTile> predict(const std::vector<std::map<std::string, CTile>>& inputs) const;

  /// Runs every internal node's comparison (in parallel).
  /// @throws as predict, before the loop.
  void doComparisons(const std::map<std::string, CTile>& inputs, const DTreeNodeEvaluator& nodeEvaluator) const;
  /// Returns the path score of every leaf (after doComparisons).
  std::map<int, CTile> classify(const std::map<std::string, CTile>& inputs,
                                const DTreeNodeEvaluator& nodeEvaluator) const;
  /// @throws std::runtime_error "DTree: Classification failed because value of the variable: <name>
  ///         is not found in the given input." for the first missing variable.
  void verifyAllVariableValuesExist(const std::map<std::string, CTile>& inputs) const;

  /// Splits an input tile tensor into one map per batch tile.
  /// @throws std::invalid_argument (reported) for a wrong layout; std::invalid_argument for a
  ///         number of feature columns other than the number of used features.
  void parseInput(std::vector<std::map<std::string, CTile>>& out, const CTileTensor& input) const;
  /// Builds the output tile tensor [batch, 1] from the result tiles.
  void parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<CTile>& results, int batchSize) const;

  // ---------------------------------------------------------------- state

  /// Returns the largest leaf depth (0 without leaves).
  int getMaxDepth() const;
  /// Prints the numbers of leaves, nodes, cached nodes and computed cached nodes, and the last
  /// prediction's time, to standard output.
  void printPredictStats() const;
  /// Prints the node, leaf and feature counts and the input shape; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  void setEvaluator(const std::shared_ptr<const DTreeNodeEvaluator>& e) { evaluator = e; }
  const std::shared_ptr<const DTreeNodeEvaluator>& getEvaluator() const { return evaluator; }
  /// Attaches the comparison cache shared by the trees of an owning model (null detaches it).
  void setCache(const std::shared_ptr<DTreeCache>& c) { cache = c; }
  const std::shared_ptr<DTreeCache>& getCache() const { return cache; }
  const std::shared_ptr<DTreeNode>& getRoot() const { return root; }
  const std::map<int, std::shared_ptr<DTreeLeaf>>& getLeaves() const { return leaves; }
  const std::vector<std::shared_ptr<DTreeNode>>& getAllNodes() const { return allNodes; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  int getNumNodes() const { return numNodes; }
  int getNumFeatures() const { return numFeatures; }
  const std::shared_ptr<const DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }
  /// Microseconds of the last single-input prediction.
  int64_t getLastPredictTime() const { return lastPredictTime; }

  // ---------------------------------------------------------------- persistence

  /// Writes the HeModel body, then the tree.
  /// @throws the not-initialised guard; std::logic_error "DTree.save: the tree has no nodes"; the
  ///         nodes' errors.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the HeModel body, then the tree into temporaries, checks and takes them.
  /// @throws HeModel::loadImpl's errors; std::runtime_error for a truncated stream, the node
  ///         loaders' errors, leaf indices other than 0 ... L - 1 each once, an evaluator the
  ///         evaluator refuses, more than maxNumUsedFeatures used features, used features that are
  ///         negative, not ascending or not below numFeatures, a node variable that is not a used
  ///         feature's. The tree is then uninitialised with its own fields unchanged.
  void loadImpl(std::istream& stream) override;

protected:
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;
  /// Refuses encrypted samples whose record shows that another packing than this model's encoder's
  /// packed them (XGBoostIoEncoderImpl::validatePackingRecord): another tree or XGBoost model's
  /// encoder packing as many features a sample gives the same layout.
  void validatePredictData(const EncryptedData& inputs) const override;

private:
  int maxNumUsedFeatures = 10000;
  std::shared_ptr<DTreeNode> root;
  std::shared_ptr<DTreeCache> cache;
  std::map<int, std::shared_ptr<DTreeLeaf>> leaves;
  std::shared_ptr<const DTreeNodeEvaluator> evaluator;
  std::set<int> usedFeatures;
  int numNodes = 0;
  int numFeatures = 0;
  std::shared_ptr<const DTreeFeaturesManager> featuresManager;
  std::vector<std::shared_ptr<DTreeNode>> allNodes;
  mutable int64_t lastPredictTime = 0;
  // Serialises predictions: they write the nodes' comparison results.
  mutable std::mutex predictMutex;

  // validateCache refuses nodes with cache codes that no attached cache can answer.
  void validateCache() const;
};

} // namespace orvane
