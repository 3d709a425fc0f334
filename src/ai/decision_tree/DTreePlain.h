#pragma once

#include "ai/model/PlainModel.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane {

class DTreeFeaturesManager;
class DTreePlainHist;
class JsonWrapper;

/// DTreePlain is the plaintext twin of the encrypted decision tree DTree: a two-class classification
/// tree trained elsewhere, read from the tree JSON document, that predicts in the clear (the
/// reference) and from which DTree is built. The boosted-trees model builds its trees with init
/// from ready arrays instead.
///
/// The tree JSON: the root's "n_features_" (the number of input features) and "tree_" with
/// "node_count" n, "max_depth", "nodes" (per node [left child, right child, feature, threshold,
/// ...]; -1 children mark a leaf) and "values" (per node [[w0, w1], ...]: the class weights, a
/// leaf's output being w1 / (w0 + w1)).
///
/// Walk: at an internal node a sample goes left iff the threshold is greater than its feature
/// value; a value equal to the threshold goes right, and so does NaN unless the node's default
/// direction (setDefaultLeft, from a boosted-trees file) says left. The output of a sample is the
/// value of the leaf it reaches; inputs [batch, numFeatures], output [batch, 1].
///
/// Reading refuses, before anything changes, trees a walk could loop or recurse on and values that
/// make no sense: fewer than one node; fewer "nodes" or "values" entries than nodes, or entries too
/// short; a negative child other than a leaf's two -1; a child at or before its parent or past the
/// last node; a node with several parents or none (the root aside); an internal node's feature
/// outside [0, n_features_) or a non-finite threshold; a "values" entry of other than two class
/// weights (a tree of one class, of several classes, or a regression tree); class weights that are
/// negative, not finite or sum to 0; n_features_ outside [1, MAX_NUM_FEATURES].
///
/// Read-only after initialisation (addPlainHistogram aside); queries may run on any thread.
class DTreePlain : public PlainModel
{
public:
  /// Most input features a tree may declare (the features manager's bound).
  static constexpr int MAX_NUM_FEATURES = 30000;

  DTreePlain();
  ~DTreePlain() override;

  std::string getClassName() const override { return "DTreePlain"; }
  std::string getKindName() const override { return "decision-tree model"; }
  /// Returns "a smaller depth ...", and the features manager's advice on the comparison levels when
  /// it has one.
  std::string getModelMemoryAdvice() const override;
  /// Returns getNoFeatureRefusal or getPassthroughThresholdRefusal when one speaks: a tree that no
  /// profile lets the encrypted tree run, so compile searches none and gives that one reason;
  /// otherwise the base's text on the precisions.
  std::string getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& option) const override;
  /// Returns why the encrypted tree cannot compare this tree's thresholds unmapped: "Decision tree: "
  /// and DTreeFeaturesManager::getPassthroughThresholdRefusal's text; empty when it can (stored
  /// thresholds, feature ranges, every threshold within the bound) or without features manager.
  std::string getPassthroughThresholdRefusal() const;
  /// Returns why a tree whose root is a leaf has no encrypted form on its own ("Decision tree: the
  /// tree compares no feature ...", with the fix); empty when it compares a feature.
  std::string getNoFeatureRefusal() const;

  // The base's initialisation from streams stays visible beside init from arrays.
  using PlainModel::init;

  /// Returns one description: [-1, numFeatures], channels last, batch dimension 0.
  /// @throws the not-initialised error; assert_error "!isFitMode()".
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;

  /// Returns an empty DTree on the context whose evaluator has bound 10.0, gRep 4 and fRep 1 (the
  /// model encoding replaces it).
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Reads the arrays from the text of a tree JSON document, with the checks of a model file
  /// (the features manager is not touched). The text keeps the JSON types its values were
  /// written with, which the checks need.
  /// @param sourceName  The file the text came from, which the parse errors name (empty: none).
  /// @throws the JSON reader's errors for a text that is not JSON or lacks a key;
  ///         std::invalid_argument "<position> holds <found> where <kind> is expected: <fix>" for a
  ///         value of another JSON type, and the refusals above (""values" entry <i> holds <k>
  ///         class weights, ..." for a "values" entry without exactly two numbers), none naming the
  ///         class (PlainModel.create lists them under its heading). The model is then unchanged.
  void initFromJsonText(const std::string& text, const std::string& sourceName);

  /// Refuses number_of_features and number_of_classes set by the user that contradict the model
  /// file's counts: a number of features other than -1, and a number of classes other than the
  /// default 2 or given explicitly (numberOfClassesGiven), 2 included.
  /// @param model        The model as the text begins ("A decision tree").
  /// @param featuresKey  The file's key of the feature count, as the text names it.
  /// @throws std::invalid_argument naming the setting, its value, the file's count and the fix.
  static void refuseContradictingCounts(const PlainModelHyperParams& hp, const std::string& model, int numFeatures,
                                        int numClasses, const std::string& featuresKey);

  /// Initialises the model from ready arrays (leaves' split conditions are their outputs). The
  /// caller sets the number of features, the depth and the features manager afterwards.
  /// @throws initCommon's errors; std::invalid_argument for arrays of different or zero lengths and
  ///         the structure refusals above (a negative feature, non-finite split conditions).
  void init(const PlainModelHyperParams& hp, const std::vector<int>& leftChildren,
            const std::vector<int>& rightChildren, const std::vector<int>& splitIndices,
            const std::vector<double>& splitConditions);

  /// Sets the number of input features of a tree made by init.
  /// @throws std::invalid_argument for a count outside [1, MAX_NUM_FEATURES] or below an internal
  ///         node's feature + 1.
  void setNumFeatures(int n);
  void setMaxDepth(int d) { maxDepth = d; }
  /// Sets the features manager of a tree made by init.
  void setFeaturesManager(const std::shared_ptr<const DTreeFeaturesManager>& manager) { featuresManager = manager; }
  /// Sets per node whether a NaN goes left (true) or right; empty: right at every node.
  /// @throws std::invalid_argument for a list that is not empty and has not one entry per node.
  void setDefaultLeft(const std::vector<bool>& flags);

  // ---------------------------------------------------------------- queries

  /// Returns per feature the distinct thresholds its internal nodes compare with.
  std::vector<std::set<double>> getAllThresholds() const;
  /// Returns the features that internal nodes compare.
  std::set<int> getUsedFeatures() const;
  /// Returns the number of internal nodes comparing the feature.
  int getNumNodesWithFeature(int feature) const;
  /// Attaches a histogram and adds every internal node's (feature, mapped threshold) pair to it.
  /// @throws std::invalid_argument for a null histogram; std::logic_error without features
  ///         manager; the manager's mapping errors.
  void addPlainHistogram(const std::shared_ptr<DTreePlainHist>& hist);
  /// Returns the node's cache code: empty without histogram or for an uncoded pair.
  /// @throws std::invalid_argument "Internal error: Leaves can't be shared." for a leaf (with a
  ///         histogram); std::out_of_range for an index outside the tree.
  std::string getNodeCode(int node) const;

  int getNumNodes() const { return static_cast<int>(leftChildren.size()); }
  int getNumFeatures() const { return numFeatures; }
  int getNumLeaves() const { return numLeaves; }
  int getMaxDepth() const { return maxDepth; }
  const std::vector<int>& getLeftChildren() const { return leftChildren; }
  const std::vector<int>& getRightChildren() const { return rightChildren; }
  const std::vector<int>& getSplitIndices() const { return splitIndices; }
  const std::vector<double>& getSplitConditions() const { return splitConditions; }
  const std::vector<bool>& getDefaultLeft() const { return defaultLeft; }
  const std::shared_ptr<const DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }
  const std::shared_ptr<DTreePlainHist>& getPlainHist() const { return plainHist; }

  /// Prints the node, leaf and feature counts, the arrays (VERBOSITY_DETAILED), the features
  /// manager and the input and output shapes; nothing at VERBOSITY_NONE.
  /// @throws the not-initialised error of PlainModel::debugPrint.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  bool readsSettings(SettingsGroup group) const override
  {
    return group == SettingsGroup::TREES || group == SettingsGroup::CLASSES;
  }
  /// Reads the one JSON stream, then builds the features manager from the hyper-parameters.
  /// @throws std::invalid_argument "A decision-tree model does not train: ..." for a trainable model, "A
  ///         decision tree needs features_bin_size of 1 or more, <b> given: ...", "A decision tree
  ///         is read from exactly one JSON file, <n> were given: give one file"; the counts'
  ///         refusals of refuseContradictingCounts; the file reader's and the manager's errors.
  void doInit(const PlainModelHyperParams& hp, const Streams& streams,
              const std::vector<std::string>& fileNames) override;
  Tensors predictImpl(const Tensors& inputs) const override;

private:
  std::vector<int> leftChildren;
  std::vector<int> rightChildren;
  std::vector<int> splitIndices;
  std::vector<double> splitConditions;
  int numFeatures = 0;
  int numLeaves = 0;
  int maxDepth = 0;
  // Per node, whether a NaN goes left; empty when every NaN goes right.
  std::vector<bool> defaultLeft;
  std::shared_ptr<DTreePlainHist> plainHist;
  std::shared_ptr<const DTreeFeaturesManager> featuresManager;

  struct Arrays;
  // readDocument checks the JSON types of a tree document's text, then reads its arrays.
  static Arrays readDocument(const std::string& text, const std::string& sourceName);
  // readArrays reads and checks the arrays of a parsed tree JSON document.
  static Arrays readArrays(const JsonWrapper& jw);
  // takeArrays commits checked arrays.
  void takeArrays(Arrays&& arrays);
};

} // namespace orvane
