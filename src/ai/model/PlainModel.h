#pragma once

#include "ai/metadata/PlainTensorMetadata.h"
#include "ai/model/PlainModelHyperParams.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

class DoubleTensor;
class HeContext;
class HeModel;
class HeProfile;
class HeRunRequirements;

/// DeepestRing: the ring that holds the most depth among those compile may choose, for the message
/// of a model too deep for a smaller one: its slot count (-1 where the user's requirement fixes the
/// ring), the depth it holds, and the call that lets compile choose it (empty where it may already).
struct DeepestRing
{
  int numSlots = -1;
  int depth = -1;
  std::string choose;
};

/// PlainModel is the abstract base of every unencrypted model. It owns the initialised flag and
/// the model's copy of the hyper-parameters, and fixes the flow every concrete model follows:
/// creation and initialisation (hyper-parameters with their mode rules, then the content read from
/// model files or streams), then prediction or fitting on plain tensors. Fit mode means the
/// record's trainable flag. The HE side reads a plain model through getHyperParams, isFitMode,
/// isVerbose, getInputsPlainTensorMetadata, getInputsBatchDim, getRequirementForFixedBatchSize and
/// getEmptyHeModel.
///
/// The factory (create) tries every supported model type on the content and returns the single
/// type that accepts it; a type refuses by failing its initialisation, and the failure's message
/// becomes the reason shown to the user. This base knows no model family: create, createHelper
/// and getAllModelTypes are defined above every family (ai/families/PlainModel_families.cpp,
/// library orvane_ai_families).
///
/// A failed init or initFromFiles leaves the model not initialised, with the default record, so
/// that no guard passes on a half-read model; a second initialisation of an initialised model is
/// refused.
class PlainModel : public Printable
{
public:
  /// The file extensions that initialisation understands.
  inline static const std::string ONNX = ".onnx";
  inline static const std::string JSON = ".json";
  inline static const std::string CSV = ".csv";
  inline static const std::string HDF5 = ".h5";

  /// A list of plain tensors, one per model input or output.
  using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;
  /// A list of open input streams.
  using Streams = std::vector<std::shared_ptr<std::istream>>;

  /// Family describes a model family to the factory: how to make a fresh model of it, which
  /// model files it reads and what marks a JSON document as its own.
  struct Family
  {
    /// The family as a user knows it (e.g. "k-means"): refusals name their sections by it and
    /// its class (empty: by the class alone).
    std::string name;
    /// Makes a fresh, uninitialised model of the family.
    std::function<std::shared_ptr<PlainModel>()> make;
    /// The extensions of the model files the family reads (empty: it reads none).
    std::set<std::string> extensions;
    /// Texts (quoted keys) that mark a ".json" document as the family's own when one appears in
    /// its first 64 KiB.
    std::vector<std::string> jsonMarks;
    /// Says whether settings that only this family reads are given, so that the hyper-parameters
    /// mark the family as the one meant where no JSON document marks one (empty: none do).
    std::function<bool(const PlainModelHyperParams&)> settingsMark;
  };

  PlainModel() = default;
  ~PlainModel() override;
  PlainModel(const PlainModel&) = default;
  PlainModel& operator=(const PlainModel&) = default;

  // ---------------------------------------------------------------- the concrete model

  /// Returns the concrete class name (e.g. "NeuralNetPlain"), for the Python module's class and
  /// the tests; messages name the model by getKindName.
  virtual std::string getClassName() const = 0;

  /// Returns the model's kind as messages and prints name it ("k-means model", "XGBoost model",
  /// ...); each kind of the library overrides it, a regression model naming itself by the activation
  /// of its settings. Here, for a model outside the library's kinds, the class name.
  virtual std::string getKindName() const { return getClassName(); }
  /// Returns the subject of a sentence about this model: "The " and getKindName ("The k-means
  /// model"), or the kind alone when it is no "... model".
  std::string kindSubject() const;

  /// Returns one description per input, in input order: in fit mode of the inputs of fit, in
  /// predict mode of those of predict.
  virtual std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const = 0;

  /// Returns an empty HE model of the matching type on the context.
  virtual std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const = 0;

  /// Checks the inputs of predict: initialised, their count, each shape against its description
  /// (the size in input 0's batch dimension is not compared).
  /// @throws std::runtime_error the not-initialised error, the count error of
  ///         ModelIoEncoder::validateNumInputs ("PlainModel.predict: the model requires 2 input(s),
  ///         ..." naming [x, y] for a trainable model); std::invalid_argument
  ///         "PlainModel.predict: input <i>: " and ModelIoEncoderImpl::validateGivenInputShape's text,
  ///         or the labels' text of InputShapeRefusal::refuseLabelsShape for a trainable model.
  virtual void validateInputs(const Tensors& inputs) const;

  /// Returns the batch dimension common to every input.
  /// @throws assert_error "metadata.at(i).getBatchDim() == metadata.at(0).getBatchDim()" when two
  ///         inputs disagree; std::out_of_range for a model without inputs; the not-initialised error.
  virtual std::optional<int> getInputsBatchDim() const;

  /// Returns why this model takes no batch of samples, as a phrase after its kind ("forecasts one
  /// series"), for compile's refusal of a batch size for a mode without a batch dimension; empty
  /// when the kind has nothing to add.
  virtual std::string getNoBatchReason() const { return ""; }

  /// Returns what shrinks this model's encrypted form, for the message of a profile whose model
  /// memory exceeds its limit (a phrase such as "fewer trees or a smaller depth"); empty when the
  /// family has nothing specific to say.
  virtual std::string getModelMemoryAdvice() const { return ""; }

  /// A change of this model's own settings that lowers its memory ("store_thresholds off"), with
  /// the model as the change makes it, so that compile can price it.
  struct MemoryVariant
  {
    std::string text;
    std::shared_ptr<const PlainModel> model;
  };
  /// Returns the changes of this model's own settings that compile prices for the message of a
  /// profile above its memory limits, alone and with each change of the run requirements; none here.
  virtual std::vector<MemoryVariant> getModelMemoryVariants() const { return {}; }

  /// Returns the bytes that the client keeps in the clear, beside the encrypted model and its
  /// encoder, to bound the values the model computes on its inputs; 0 here.
  virtual int64_t getClientPlainCopyBytes() const { return 0; }

  /// Returns which of this model's settings sets its multiplication depth and the value that fits
  /// maxDepth, for the message of a model too deep for the context; empty when the family has
  /// nothing specific to say. deepest is the ring to name when this one holds too little; consumed
  /// the levels the profile's simulated run used (-1 when not known).
  virtual std::string getModelDepthAdvice(int maxDepth, const DeepestRing& deepest, int consumed) const
  {
    (void)maxDepth;
    (void)deepest;
    (void)consumed;
    return "";
  }

  /// Returns why the inputs of this model cannot run faithfully on profile (its final context
  /// requirement and tile layout), naming the setting or the data change that would let them, for
  /// compile to skip the profile; empty when nothing speaks against it. option is the context option
  /// compile searches, which tells the requirements a profile may have.
  virtual std::string getProfileRefusal(const HeProfile& profile, const HeContext& option) const
  {
    (void)profile;
    (void)option;
    return "";
  }

  /// Returns the one sentence that ends compile's opening when no profile is found and this model
  /// refused profile (getProfileRefusal), the largest ring it refused: what of its data the ring
  /// cannot hold and the change that fits it; empty when the reasons alone tell it.
  virtual std::string getProfileRefusalSummary(const HeProfile& profile, const HeContext& option) const
  {
    (void)profile;
    (void)option;
    return "";
  }

  /// Returns the least integer_part_precision p whose room at chain index 0, 2^(p - 1), holds every
  /// output this model can compute, when its weights bound them in the clear; 0 when it knows no
  /// such bound.
  virtual int getLeastIntegerPartPrecision() const { return 0; }

  /// A refusal of settings that the model does not read: bad input on every route that makes the
  /// model, so create shows it, when it is the one reason, as std::invalid_argument (ValueError)
  /// rather than as a model type's failure to read the content (std::runtime_error).
  class SettingsRefusal : public std::invalid_argument
  {
  public:
    using std::invalid_argument::invalid_argument;
  };

  /// One model type's reason for refusing the content when create tries it, and whether it refused
  /// settings it does not read (SettingsRefusal): a reason shown alone keeps that category.
  struct FactoryRefusal
  {
    std::string text;
    bool badInput = false;
  };

  /// The groups of settings that one kind of model reads and the others ignore. A kind that does
  /// not read a group refuses it when one of its settings is away from its default
  /// (readsSettings), naming the setting, its value and the kind that reads it.
  enum class SettingsGroup
  {
    /// The distribution of x (linear_regression_distribution_x, _min_x, _max_x, _mean_x, _std_x):
    /// the closed-form fit of a linear regression of one feature.
    DISTRIBUTION,
    /// logistic_regression_activation, use_linear_regression_estimator, inverse_approximation_precision.
    REGRESSION,
    /// p, d, q, num_values_used_for_prediction, mu, phi, theta1, varw.
    ARIMA,
    /// num_centers.
    KMEANS,
    /// features_scale_target, features_bin_size, g_rep, f_rep, feature_ranges, number_of_cached_nodes,
    /// store_thresholds, round_before_storing_thresholds.
    TREES,
    /// aml_delta, aml_iterations, num_accounts.
    AML,
    /// model_subclass, plain_poly_activation_coeffs_in_encrypted_nn, plain_batch_norm_in_encrypted_nn.
    NEURAL_NETWORK,
    /// number_of_classes: the regressions, trees and XGBoost models, which check it against their file.
    CLASSES,
    /// init_random_weights, min_rand_value, max_rand_value, sparse_rate: the models that can start
    /// from random weights (neural network, logistic regression, k-means), where they draw them
    /// (getUndrawnWeightsReason).
    RANDOM_WEIGHTS,
    /// negate_sigmoid_input: read by no model.
    UNREAD,
    /// fit_hyper_params.learning_rate: read by the fit of a trainable model alone (checkModeRules
    /// refuses it when trainable is False, whatever the kind).
    FIT,
  };

protected:
  /// Returns the first setting of group that hp sets away from its default, by its Python name, with
  /// its value as text; empty when none is.
  static std::pair<std::string, std::string> findSetting(const PlainModelHyperParams& hp, SettingsGroup group);
  /// Returns every setting of group that hp sets away from its default, as findSetting names the first.
  static std::vector<std::pair<std::string, std::string>> findSettings(const PlainModelHyperParams& hp,
                                                                       SettingsGroup group);
  /// Sets every setting of group in hp back to its default (those findSetting looks at).
  static void clearSettings(PlainModelHyperParams& hp, SettingsGroup group);
  /// Whether this kind of model reads the settings of group (and checks them itself); initCommon
  /// refuses a group it does not read when one of its settings is set. None here.
  virtual bool readsSettings(SettingsGroup group) const
  {
    (void)group;
    return false;
  }
  /// For a kind that reads the random-weight settings: why the model that hp and the model files
  /// fileNames (in any order) make draws no random weights, and the fix, as it follows "<setting> is
  /// set to <value>, which this <kind> does not read: " ("its weights come from the file. Leave it
  /// unset, or ..."); empty when it draws them, or when its own refusal of the content answers
  /// better. Empty here.
  virtual std::string getUndrawnWeightsReason(const PlainModelHyperParams& hp,
                                              const std::vector<std::string>& fileNames) const
  {
    (void)hp;
    (void)fileNames;
    return "";
  }
  /// Refuses settings that this kind does not read beside the model files fileNames (in any order), or
  /// that it refuses whatever its content, before anything is read: the refusal then reads as it does
  /// without files, not as a fault of a file. Nothing here.
  /// @throws std::invalid_argument "PlainModel.create: ..." with the fix.
  virtual void refuseSettingsBeforeReading(const PlainModelHyperParams& hp,
                                           const std::vector<std::string>& fileNames) const
  {
    (void)hp;
    (void)fileNames;
  }
  /// Returns the settings record as it is being initialised, or the model's own: unchecked, for
  /// getKindName, which messages of the initialisation call.
  const PlainModelHyperParams& getHyperParamsUnchecked() const { return hyperParams; }

public:
  /// Returns compile's reason to search no profile at all: where the context offers the run
  /// requirements' precisions at no number of slots, their text (HeRunRequirements::
  /// getUnofferedPrecisionsText), here as it is; a model that knows what its data needs names only
  /// the values that fit it. Empty when the context offers them. option is the context option
  /// compile searches.
  virtual std::string getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& option) const;
  /// Returns why no context option can run this model as its settings stand, naming the fixes: the
  /// one-call encode and encode_encrypt refuse it as bad input before any search. Empty by default.
  virtual std::string getSettingsCompileRefusal() const { return ""; }

  /// Compares the weights with those of another model.
  /// @throws std::runtime_error "PlainModel.compare_weights: this <kind> has no trained weights to
  ///         compare; ..." here, naming the models that compare and the fix.
  virtual void compareWeights(const PlainModel& other, bool verbose, double eps) const;

  /// Prints "Plain Model" with the title, then "\tinitialized=", "\tfitMode=" and "\tverbose="
  /// lines; nothing at VERBOSITY_NONE.
  /// @throws std::runtime_error the not-initialised error after the first line, for a model that
  ///         is not initialised.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // ---------------------------------------------------------------- initialisation

  /// Applies the record and its mode rules, then marks the model initialised. Concrete models'
  /// own initialisation paths call it too. Nothing changes when it throws.
  /// @throws std::runtime_error "A <kind> cannot be set with a fit batch size in non-fit mode ...",
  ///         "... a number of epochs (other than 1) in non-fit mode ...", "... a number of
  ///         iterations (other than 1) in non-fit mode ...", "... a number of iterations (other
  ///         than 1) if fit batch size is not set ...", "A <kind> cannot be set with a fit batch size
  ///         below 1 ..."; std::invalid_argument "PlainModel.create: <setting> is set to <value>, which
  ///         this <kind> does not read: ..." for a setting of a group the kind does not read
  ///         (readsSettings), naming the kind that reads it; kindSubject() + " has already been
  ///         initialized" before these.
  void initCommon(const PlainModelHyperParams& hp);

  /// Initialises from streams; fileNames[i] names the file whose content streams[i] holds, and its
  /// extension tells the kind of content. The pairs are ordered by extension in byte order
  /// (".csv", ".h5", ".json", ".onnx"), equal extensions keeping their order.
  /// @throws std::runtime_error "Plain model initialization: the same number of streams and files
  ///         is expected, <s> streams and <f> files were given"; std::invalid_argument for an
  ///         extension other than the four (with two or more files); initCommon's errors;
  ///         std::invalid_argument "PlainModel.create: <setting> is set to <value>, which this <kind>
  ///         does not read: " and getUndrawnWeightsReason for a random-weight setting away from its
  ///         default where the model draws no random weights; doInit's errors.
  void init(const PlainModelHyperParams& hp, const Streams& streams, const std::vector<std::string>& fileNames);

  /// Initialises from files, ordered as init orders them.
  /// @throws as init, and doInitFromFiles' errors, each of the same kind with the files' paths
  ///         before its message ("<path>: ...", "<path> and <path>: ..." for two) unless it names
  ///         one of them already.
  void initFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files);

  /// Returns the single supported model type that accepts the record alone.
  /// @throws std::runtime_error with the reason of the one type that the content or the settings
  ///         mark, or of the one type tried, alone; otherwise "The provided parameters are not a
  ///         valid representation of any supported model type. ..." with each type's reason; or
  ///         "Conflict: the provided parameters are a valid representation of more than one
  ///         supported model type. ...".
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hp);
  /// As create(hp) with content from streams (each must be rewindable) and their file names.
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hp, const Streams& streams,
                                            const std::vector<std::string>& fileNames);
  /// As create(hp) with content from files.
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hp, const std::vector<std::string>& files);

  /// The common body of the create overloads: createFromFamilies over the library's families, in
  /// the order of getAllModelTypes().
  static std::shared_ptr<PlainModel> createHelper(const PlainModelHyperParams& hp,
                                                  const std::vector<std::string>& files, const Streams& streams);

  /// The factory over the given fresh prototypes, in order: each is initialised with the content
  /// (the streams rewound first), with initFromFiles when there are no streams; the single one
  /// that accepts it is returned, initialised. With verbose set and one accepting type, the other
  /// types' reasons are printed to standard output.
  /// @throws as create.
  static std::shared_ptr<PlainModel> createFromPrototypes(const std::vector<std::shared_ptr<PlainModel>>& prototypes,
                                                          const PlainModelHyperParams& hp,
                                                          const std::vector<std::string>& files,
                                                          const Streams& streams);

  /// The factory over families, the file's extension and content choosing first: with content,
  /// only the families that read the extension of every file are tried (with a file no family
  /// reads, none is). When none accepts, the reasons shown are those of the families whose mark
  /// the JSON content holds, or else of every family tried; a reason that is an internal assertion
  /// shows the condition it requires without our source location. Where a setting that no family
  /// reading the content reads is the only obstacle of one family (it reads the content once the
  /// settings it does not read are at their defaults), that family's refusal of the setting is the
  /// answer. A named file that cannot be opened fails before any family is tried.
  /// @throws std::runtime_error the messages of createFromPrototypes, whose sections are named by
  ///         the family ("k-means"); the "not a valid representation"
  ///         head (which names the files) followed by "\n" and the extension message (the base's,
  ///         or "No supported model type reads <a> files" or "... reads <a> and <b> files
  ///         together") or the file's open error.
  static std::shared_ptr<PlainModel> createFromFamilies(const std::vector<Family>& families,
                                                        const PlainModelHyperParams& hp,
                                                        const std::vector<std::string>& files, const Streams& streams);

  /// Returns fresh, uninitialised prototypes of the supported model types, in their fixed order.
  static std::vector<std::shared_ptr<PlainModel>> getAllModelTypes();

  /// Returns "\n*** <cls> ***\n<message>" for each model in order.
  /// @throws assert_error "models.size() == errorMessages.size()".
  static std::string getModelMismatchReasons(const std::vector<std::shared_ptr<PlainModel>>& models,
                                             const std::vector<std::string>& errorMessages);

  // ---------------------------------------------------------------- state

  bool isInitialized() const { return initialized; }
  /// @throws std::runtime_error kindSubject() + " has not been initialized yet: ..." ("The k-means
  ///         model has not been initialized yet: ...").
  void validateInit() const;
  /// @throws std::runtime_error kindSubject() + " has already been initialized: ...".
  void validateNotInit() const;
  /// validateNotInit, then sets the flag.
  void markInit();

  /// @throws std::runtime_error the not-initialised error (as every checked getter below).
  const PlainModelHyperParams& getHyperParams() const;
  bool isFitMode() const;
  bool isVerbose() const;
  /// Moves a fit-mode model to predict mode; there is no way back.
  void setPredictMode();
  /// @throws std::runtime_error kindSubject() + " cannot perform fit-related operations at it is in predict
  ///         mode. ..." in predict mode.
  void validateFitMode() const;
  /// @throws std::runtime_error kindSubject() + " cannot perform predict-related operations at it is in fit
  ///         mode. ..." in fit mode.
  void validatePredictMode() const;

  // ---------------------------------------------------------------- use

  /// Checks the inputs, then returns the model's outputs; works in both modes.
  /// @throws validateInputs' errors; the family's errors of the prediction.
  Tensors predict(const Tensors& inputs) const;
  /// Returns the route from a trained model's weights to its predictions, appended to predict's
  /// refusal of the samples alone in fit mode; empty for a kind without one.
  virtual std::string getPredictAfterFitAdvice() const { return ""; }

  /// Trains: checks the mode and the inputs, then runs numberOfEpochs rounds of fitImpl.
  /// @throws the fit-mode error first; std::invalid_argument "PlainModel.fit: the number of epochs
  ///         must not be negative, <n> given" before any round; the not-initialised error;
  ///         std::runtime_error "PlainModel.fit: The model requires <m> input(s), <n> input(s)
  ///         given: ..." for another count (for a trainable model "... a model created with
  ///         trainable True takes [x, y], the samples and their labels"); std::invalid_argument
  ///         "PlainModel.fit: input <i>: ..." for a shape the model does not take
  ///         (InputShapeRefusal::checkInputShapes); std::runtime_error "PlainModel.fit: this <kind> does
  ///         not train; ..." for a family that does not train; the first failing round's error
  ///         (earlier rounds keep their effect).
  void fit(const Tensors& inputs);

  /// Checks the inputs' descriptions against modelSpecifiedFixedBatchSize and fitBatchSize: with a
  /// batch dimension every input holds -1 there, or a real size when the model fixes its batch
  /// size; without one, neither flag may be set.
  /// @throws std::runtime_error kindSubject() + " cannot be set with a fixed batch size, no batch dimension
  ///         exists for the model", "... with a fit batch size, no batch dimension ...", "<The
  ///         kind>: its inputs disagree on the batch dimension", "<The kind> defines input shape of
  ///         [..] with dimension of size -1 marking a dynamic batch dimension, cannot set
  ///         model-specified fixed batch size", "<The kind> defines a dynamic batch dimension <b> but the
  ///         input shape [..] specifies a specific size for this dimension. Should be -1";
  ///         PlainTensorMetadata::validate's errors; std::out_of_range for a batch index outside a
  ///         shape.
  void validateBatchDim() const;

  /// Returns the batch size the model imposes (input 0's size in the batch dimension) when
  /// modelSpecifiedFixedBatchSize is set, else none.
  /// @throws validateBatchDim's errors, whatever the flag says.
  std::optional<int> getRequirementForFixedBatchSize() const;

protected:
  /// Reads the model's content from the streams; fileNames[i] names the file of streams[i].
  virtual void doInit(const PlainModelHyperParams& hp, const Streams& streams,
                      const std::vector<std::string>& fileNames) = 0;

  /// Opens every file by its extension (".json" and ".h5" binary, failing on a bad or failed
  /// state; ".csv" text and ".onnx" binary, failing on a bad state) and calls doInit with the
  /// streams and the file names.
  /// @throws std::runtime_error "The provided file named <f> has a name with invalid file
  ///         extension. Extension must either be .onnx or .json or .csv or .h5", "Failed to open
  ///         file <f>"; doInit's errors.
  virtual void doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files);

  /// Computes the outputs of checked inputs.
  virtual Tensors predictImpl(const Tensors& inputs) const = 0;

  /// One round of training on checked inputs.
  /// @throws std::runtime_error "PlainModel.fit: this <kind> does not train; ..." here, naming the models
  ///         that train.
  virtual void fitImpl(const Tensors& inputs);

private:
  bool initialized = false;
  PlainModelHyperParams hyperParams;

  // checkModeRules refuses a record whose fitting settings contradict its mode.
  void checkModeRules(const PlainModelHyperParams& hp) const;
  // ignoresSettings returns whether the model that hp and the model files fileNames make would
  // ignore the settings of group: a group its kind does not read, the fit settings while trainable
  // is False, the random-weight settings where it draws no random weights.
  bool ignoresSettings(const PlainModelHyperParams& hp, SettingsGroup group,
                       const std::vector<std::string>& fileNames) const;
  // initContent runs initCommon, refuses the random-weight settings that the model of the content
  // named by fileNames would ignore, and then runs read (the content); when either fails the model
  // returns to not initialised with the default record before the error goes on.
  template <class F>
  void initContent(const PlainModelHyperParams& hp, const std::vector<std::string>& fileNames, F&& read);
  // tryPrototypes is the trial of createFromPrototypes; when none accepts, the reasons of the
  // prototypes marked by the content are shown alone (all when none is marked).
  // titles name each prototype's section of a refusal.
  static std::shared_ptr<PlainModel> tryPrototypes(const std::vector<std::shared_ptr<PlainModel>>& prototypes,
                                                   const std::vector<std::string>& titles,
                                                   const std::vector<bool>& marked, const PlainModelHyperParams& hp,
                                                   const std::vector<std::string>& files, const Streams& streams);
  // initPrototype initialises prototype with the content: the streams cleared and rewound first,
  // the files read when there are no streams.
  static void initPrototype(PlainModel& prototype, const PlainModelHyperParams& hp,
                            const std::vector<std::string>& files, const Streams& streams);
  // settingsOnlyReason returns, when exactly one of the readers accepts the content once the
  // settings of the groups it would ignore (ignoresSettings) are at their defaults, its refusal of
  // those settings.
  static std::optional<FactoryRefusal> settingsOnlyReason(const std::vector<const Family*>& readers,
                                                          const PlainModelHyperParams& hp,
                                                          const std::vector<std::string>& files,
                                                          const Streams& streams);
};

} // namespace orvane
