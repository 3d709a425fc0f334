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
class DTree;
class DTreeCache;
class DTreeFeaturesManager;
class DTreeNodeEvaluator;
class XGBoostPlain;

/// XGBoost is the encrypted gradient-boosted trees model, built from an XGBoostPlain: one encrypted
/// DTree per tree, grouped by output class. All trees share one node evaluator and one comparison
/// cache, so a comparison of a feature with a threshold that recurs across trees is computed once
/// per block of samples. A prediction evaluates every tree on each block and sums the outputs of
/// each class under encryption.
///
/// Input: one tile tensor [samples, used features] of tile layout [slot count, 1], the used
/// features in ascending order, mapped by the features manager (XGBoostIoEncoderImpl packs it).
/// Output: [samples, classes], same layout; tile (k, c) holds the raw sum of class c's trees for
/// block k (margins: no base score, no link function); a class without trees gives encrypted zeros.
/// All result tiles end at the lowest chain index any tree produced.
///
/// Storage: attached to an output storage while empty, the model writes "header" at once, each
/// tree to "tree-<class>-<index>" as soon as it is encrypted (never keeping it), and "metadata" (the
/// common part below) at flushToStorage. Attached to an input storage, it reads "header" and
/// "metadata" and, at each prediction, one tree buffer at a time per block.
///
/// Saved body (after HeModel's): reserved int32 0, numClasses, the objective's kind (int32: 1 for a
/// regression, 0 for a classifier; earlier builds saved 0, which loads as before), two reserved
/// int32 0, numFeatures;
/// the used features (uint64 count, int32 each); the evaluator's parameters; the tree buffer names
/// (uint64 count, strings); the cache (these form the common part); then the classes held in memory
/// (uint64), per class its tree count (uint64) and each tree as a complete saved DTree. The features
/// manager is not saved: a loaded model creates no input/output encoder, the client keeps the one
/// it saved.
///
/// Threads: predictions of one model are serialised (they share the cache and the trees' nodes);
/// the loops inside each tree run in parallel.
class XGBoost : public HeModel
{
public:
  /// A model bound to no context and without node evaluator: the one-call encode forms give it a
  /// context; every other operation that needs one refuses.
  XGBoost();
  /// An empty model on the context; evaluator (may be null) stays until init or a load replaces it.
  XGBoost(const HeContext& he, std::shared_ptr<const DTreeNodeEvaluator> evaluator);
  ~XGBoost() override;

  std::string getClassNameImpl() const override { return "XGBoost"; }
  bool allowsStorage() const override { return true; }

  /// Builds the model from an XGBoostPlain: checks the tile layout, gives the input the plain shape
  /// [-1, used features], takes the plain model's features manager and an evaluator from it with
  /// the hyper-parameters' gRep and fRep, and encodes every tree (encodeTrees). A tree that is a
  /// single leaf adds its value to its class and takes no input.
  /// @throws std::bad_cast for another plain model; std::invalid_argument (reported) for a tile
  ///         layout that is not [slot count, 1]; std::invalid_argument "XGBoost: no tree
  ///         compares a feature ..." when every tree is a single leaf; "XGBoost: feature <f> has
  ///         the threshold <t>, ..." for a threshold the unmapped comparison cannot meet
  ///         (XGBoostPlain::getPassthroughThresholdRefusal); "XGBoost: the model
  ///         needs <n> levels ..." for a profile that leaves fewer (DTree::requireLevels, over the
  ///         deepest leaf of all trees); "XGBoost: the plain model has no features manager";
  ///         std::out_of_range without input metadata; the trees' errors.
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& weights) override;
  /// Returns DTree::getTreeModelModes.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// Returns, per chain index, the tiles of the trees held in memory and, with them, the thresholds
  /// of the shared cache (none with a storage).
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// Returns a new, empty XGBoostPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// Returns an XGBoostIoEncoderImpl on the used features and the features manager.
  /// @throws the not-initialised error; std::runtime_error "creating ModelIoEncoder failed: This
  ///         XGBoost model was loaded from a buffer. Creating a ModelIoEncoder is only supported for
  ///         an XGBoost model initialized from plain files." without features manager.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  /// @throws std::invalid_argument "Two dimensional input tensor is expected. The given tensor has
  ///         <n> dimensions".
  void validateInputTensor(const DoubleTensor& input) const;

  // ---------------------------------------------------------------- building

  /// Builds a DTree per plain tree on the one cache, in class order, and files each (addTree).
  void encodeTrees(const HeContext& he, const XGBoostPlain& plain);
  /// Files one tree: to the output storage when attached (not kept), otherwise in memory.
  /// @throws std::invalid_argument for a null tree, a negative class or tree index.
  void addTree(const std::shared_ptr<DTree>& tree, int treeIndex, int classIndex);

  // ---------------------------------------------------------------- prediction

  // The base's predictions on encrypted data stay visible beside the tile forms.
  using HeModel::predict;

  /// Fills one map per block: "x" + used feature to a copy of the block's tile of that column.
  /// @throws the layout errors; std::runtime_error "This tile tensor has not been packed";
  ///         std::invalid_argument "XGBoost: expecting an input of <n> used features, given <m>".
  void parseInput(std::vector<std::map<std::string, CTile>>& out, const CTileTensor& input) const;
  /// Returns, per class, per block, the sum of the class's tree outputs (encrypted zeros for a class
  /// without trees), all at the lowest chain index.
  /// @throws std::runtime_error "HeModel.predict: this model wrote its trees to its output storage ..."
  ///         for a model attached to an output storage; std::logic_error without comparison cache or
  ///         node evaluator; the trees' errors;
  ///         reading a tree buffer: std::runtime_error "<Buffer|File> holds <the saved kind> where <the DTree kind>
  ///         belongs inside a saved object: ..." (SaveableHeader::describeUnexpectedPart), a class index outside [0,
  ///         numClasses).
  std::vector<std::vector<CTile>> predict(const std::vector<std::map<std::string, CTile>>& inputs) const;
  /// Adds one tree's output for block k to class c's result tile.
  void addTreeContribution(std::vector<std::vector<CTile>>& results, int& lowestChainIndex, DTree& tree,
                           const std::map<std::string, CTile>& input, int classIndex, int blockIndex) const;
  /// Builds the output tile tensor [n, classes] from the result tiles.
  void parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<std::vector<CTile>>& results, int n) const;
  /// Prints timings, progress, cache size, the tree's statistics and the memory status when verbose.
  void reportStats(const DTree& tree, int treePosition, int treeCount, int blockIndex, int blockCount) const;

  // ---------------------------------------------------------------- state

  int getNumClasses() const { return numClasses; }
  int getNumFeatures() const { return numFeatures; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  const std::vector<std::vector<std::shared_ptr<DTree>>>& getTrees() const { return trees; }
  const std::vector<std::string>& getTreeBufferNames() const { return treeBufferNames; }
  const std::shared_ptr<DTreeCache>& getCache() const { return cache; }
  const std::shared_ptr<const DTreeNodeEvaluator>& getEvaluator() const { return evaluator; }
  const std::shared_ptr<const DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }

  /// Prints the classes (a regression: its outputs), the tree and feature counts and the input shape;
  /// nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // ---------------------------------------------------------------- persistence

  /// Writes the common part while an output storage is attached; nothing otherwise.
  void saveMetadata(std::ostream& stream) const override;
  /// Reads the common part while an input storage is attached; nothing otherwise.
  /// @throws as loadImpl.
  void loadMetadata(std::istream& stream) override;
  /// Writes the common part and the trees held in memory.
  /// @throws the not-initialised guard.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the common part and the trees into temporaries, checks and takes them.
  /// @throws HeModel::loadImpl's errors; std::runtime_error for a count above its bound, a truncated
  ///         stream, tree buffer names other than "tree-<digits>-<digits>", a number of classes
  ///         other than numClasses, used features not ascending in [0, numFeatures), the
  ///         evaluator's, cache's and trees' load errors. The model is then uninitialised with its
  ///         own fields unchanged.
  void loadImpl(std::istream& stream) override;

protected:
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;
  /// Refuses encrypted samples whose record shows that another packing than this model's encoder's
  /// packed them (XGBoostIoEncoderImpl::validatePackingRecord): another tree or XGBoost model's
  /// encoder packing as many features a sample gives the same layout.
  void validatePredictData(const EncryptedData& inputs) const override;

private:
  int32_t maxNumTrees = 10000;
  int32_t maxNumClasses = 10000;
  int32_t maxNumUsedFeatures = 10000;
  // The saved objective kinds: a classifier (or a model of an earlier build, which saved 0) and a
  // regression, whose trees score values.
  static constexpr int32_t OBJECTIVE_CLASSES = 0;
  static constexpr int32_t OBJECTIVE_REGRESSION = 1;
  int32_t reserved0 = 0;
  int32_t numClasses = 0;
  // The objective's kind, from the plain model: OBJECTIVE_REGRESSION or OBJECTIVE_CLASSES.
  int32_t objectiveKind = 0;
  int32_t reserved2 = 0;
  int32_t reserved3 = 0;
  int32_t numFeatures = 0;
  std::shared_ptr<const DTreeFeaturesManager> featuresManager;
  std::shared_ptr<const DTreeNodeEvaluator> evaluator;
  std::vector<std::vector<std::shared_ptr<DTree>>> trees;
  std::shared_ptr<DTreeCache> cache;
  std::vector<std::string> treeBufferNames;
  std::set<int> usedFeatures;
  // Serialises predictions: they share the cache's results and the trees' nodes.
  mutable std::mutex predictMutex;

  struct Common;
  // saveHelper writes the common part.
  void saveHelper(std::ostream& stream) const;
  // loadHelper reads the HeModel part, then the rest of the common part into a temporary.
  Common loadHelper(std::istream& stream);
  // readCommon reads and checks the common part after the HeModel part.
  Common readCommon(std::istream& stream) const;
  // takeCommon commits a loaded common part.
  void takeCommon(Common&& common);
  // readStoredTree reads one tree buffer: its class index (checked) and the tree.
  std::shared_ptr<DTree> readStoredTree(const std::string& name, int& classIndex) const;
};

} // namespace orvane
