#pragma once

#include "ai/model/PlainModel.h"

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane {

class DTreeFeaturesManager;
class DTreePlain;
class DTreePlainHist;
class JsonWrapper;

/// XGBoostPlain is the plaintext twin of the encrypted gradient-boosted trees XGBoost: an ensemble
/// trained elsewhere and saved in the common JSON model format of gradient-boosted trees, kept as one
/// DTreePlain per tree grouped by output class, predicting in the clear, and handing the encrypted
/// model its trees, the features manager they share and the comparisons worth caching across trees.
///
/// Read from the document: "learner" / "gradient_booster" / "model" / "trees" (per tree
/// "left_children", "right_children", "split_indices", "split_conditions", "tree_param" /
/// "num_feature", as a number or a numeric string, and "split_type" and "default_left" when
/// present), "tree_info" (the class of each tree) and the booster's "name" when present. The
/// objective's name ("learner" / "objective" / "name") and the base score ("learner" /
/// "learner_model_param" / "base_score") are read only to word the margin refusal's advice and the
/// print (a regression's, whose encrypted model keeps that it is one; a missing or unreadable one is
/// none); they change no output. Everything else is ignored.
///
/// Scores: per class, the raw sum of the leaf values its trees reach (margins), output
/// [samples, classes]; no base score is added and no link function (sigmoid, softmax) is applied. A
/// class that no tree carries gives a column of zeros; a tree that is a single leaf adds its value.
/// The walk is DTreePlain's: a sample goes left iff its feature is below the threshold; a NaN
/// feature (a missing value) goes the node's default direction, "default_left" (right when the
/// tree gives none). The features manager learns per feature whether its nodes agree on it (see
/// DTreeFeaturesManager's NaN routes): the encrypted model follows a NaN of a feature whose nodes
/// all send it one way and the client's encoder refuses the others.
///
/// Thresholds: the tool compares in float32, sending x left iff float32(x) < t. Each threshold t is
/// therefore held as the least double whose float32 rounding is not below t, so that the double
/// comparisons of the trees, the features manager and the encrypted model decide every input as
/// the tool does (a float32 input equal to t goes right, a double that rounds to t too).
/// getAllThresholds returns these held values.
///
/// Pruned entries: a model trained with gamma > 0 keeps the leaves that pruning cut off in its
/// arrays, reached by no path from the root; they are dropped and the nodes renumbered in order.
///
/// Reading refuses, before anything changes: a booster other than "gbtree" ("dart", "gblinear"); a
/// "tree_info" without one entry per tree or with an
/// entry outside [0, number of trees); tree arrays of different or zero lengths, or that DTreePlain
/// refuses (cycles, a child before its parent, two parents, an unreachable internal node); a
/// "num_feature" that differs between trees or that a split index reaches; a categorical split (a
/// non-zero "split_type" entry), which this walk cannot follow; a "default_left" of another length
/// than the tree or with entries other than 0 and 1.
///
/// Read-only after initialisation; prediction and queries may run on any thread.
class XGBoostPlain : public PlainModel
{
public:
  /// An empty model: no trees, no features manager, an empty histogram.
  XGBoostPlain();
  ~XGBoostPlain() override;

  std::string getClassName() const override { return "XGBoostPlain"; }
  std::string getKindName() const override { return "XGBoost model"; }
  /// Returns "fewer trees or a smaller depth ...", and the features manager's advice on the
  /// comparison levels when it has one.
  std::string getModelMemoryAdvice() const override;
  /// With stored thresholds: "store_thresholds off", with this model in passthrough mode (the same
  /// trees, a features manager that stores none), for compile to price; none when a threshold lies
  /// beyond what passthrough compares (DTreeFeaturesManager::getPassthroughThresholdRefusal).
  std::vector<MemoryVariant> getModelMemoryVariants() const override;
  /// Returns getPassthroughThresholdRefusal when it speaks: a threshold that no profile lets the
  /// encrypted trees compare, so compile searches none and gives that one reason; otherwise the
  /// base's text on the precisions.
  std::string getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& option) const override;
  /// Returns why the encrypted trees cannot compare the thresholds of all trees unmapped: "XGBoost: "
  /// and DTreeFeaturesManager::getPassthroughThresholdRefusal's text; empty when they can (stored
  /// thresholds, feature ranges, every threshold within the bound) or without features manager.
  std::string getPassthroughThresholdRefusal() const;

  /// Returns one description: [-1, numFeatures of the first tree], channels last, batch dimension 0.
  /// @throws the not-initialised error; assert_error "!isFitMode()"; std::out_of_range without a
  ///         tree in class 0.
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  /// Returns an empty XGBoost on the context without node evaluator (the model encoding sets one).
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Returns whether the objective read names a regression (neither "binary:..." nor "multi:..."):
  /// its trees score values, not classes. False without objective, which is taken as a classifier.
  bool isRegression() const;
  /// Returns the largest margin magnitude the trees can sum: per class, the sum over its trees of
  /// the largest leaf magnitude, the most over the classes.
  double getMarginBound() const;
  /// Returns the least integer_part_precision whose room, 2^(p - 1), exceeds getMarginBound.
  int getLeastIntegerPartPrecision() const override;
  /// Returns why profile's integer_part_precision cannot hold the margins (getMarginBound); empty
  /// when it holds them. The refusal names the integer part precision that holds them, with the
  /// highest fractional part precision the context option offers it with (at the profile's
  /// security level and depth, at any number of slots) when that is below the profile's, or says
  /// that none does; then, by the objective, the training change that shrinks the margins: scaling
  /// the targets and the base score where the leaves follow them (squared error; pseudo-Huber with
  /// its slope; absolute and quantile error with "hist" or "approx" trees), keeping a classifier's
  /// labels, and fewer trees or a smaller learning rate when no precision holds them.
  std::string getProfileRefusal(const HeProfile& profile, const HeContext& option) const override;

  /// Appends the tree to its class, adding empty classes up to it when needed.
  /// @throws std::invalid_argument for a null tree or a negative class index.
  void addTree(const std::shared_ptr<DTreePlain>& tree, int classIndex);

  /// Returns per feature the union of all trees' thresholds.
  /// @throws assert_error "!trees.empty() && !trees[0].empty()".
  std::vector<std::set<double>> getAllThresholds() const;
  /// Returns the features that some internal node of some tree compares.
  std::set<int> getUsedFeatures() const;
  /// Returns the number of internal nodes over all trees.
  int getNumInternalNodes() const;

  /// The trees, by class.
  const std::vector<std::vector<std::shared_ptr<DTreePlain>>>& getTrees() const { return trees; }
  const std::shared_ptr<const DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }
  const std::shared_ptr<DTreePlainHist>& getPlainHist() const { return plainHist; }

  /// Prints the node counts, per feature the nodes and thresholds (the thresholds themselves at
  /// VERBOSITY_EXTRA_DETAILED) and the features manager; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  bool readsSettings(SettingsGroup group) const override
  {
    return group == SettingsGroup::TREES || group == SettingsGroup::CLASSES;
  }
  /// Reads the one JSON stream, then builds the shared features manager and histogram.
  /// @throws std::invalid_argument "An XGBoost model does not train: ..." for a trainable model, "An
  ///         XGBoost model needs features_bin_size of 1 or more, <b> given: ...", "An XGBoost model
  ///         is read from exactly one JSON file, <n> were given: give one file"; std::out_of_range
  ///         without a file name; std::runtime_error "An XGBoost model is read from a JSON file
  ///         saved by save_model, a <ext> ..." for another extension; the counts' refusals of
  ///         DTreePlain::refuseContradictingCounts; readTrees' refusals (std::runtime_error the JSON reader's errors
  ///         for a missing key; std::invalid_argument for the refusals above and DTreePlain's) and the manager's
  ///         errors. The model is then unchanged.
  void doInit(const PlainModelHyperParams& hp, const Streams& streams,
              const std::vector<std::string>& fileNames) override;
  /// Returns [samples, classes]: per class the sum of its trees' outputs.
  /// @throws assert_error "trees.size() > 0"; the trees' input checks.
  Tensors predictImpl(const Tensors& inputs) const override;

private:
  using Trees = std::vector<std::vector<std::shared_ptr<DTreePlain>>>;

  std::shared_ptr<const DTreeFeaturesManager> featuresManager;
  Trees trees;
  std::shared_ptr<DTreePlainHist> plainHist;
  // The objective's name and the base score (NaN: none), for getProfileRefusal's advice only.
  std::string objective;
  double baseScore = std::numeric_limits<double>::quiet_NaN();

  // readTrees reads and checks every tree of the document.
  static Trees readTrees(const PlainModelHyperParams& hp, const JsonWrapper& jw);
};

} // namespace orvane
