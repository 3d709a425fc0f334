#pragma once

#include "ai/metadata/HeTensorMetadata.h"
#include "ai/metadata/PlainTensorMetadata.h"
#include "ai/model/PlainModelHyperParams.h"
#include "ai/profile/HeProfile.h"
#include "ai/profile/ModelMode.h"
#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class CTileTensor;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeRunRequirements;
class ModelIoEncoder;
class ModelIoEncoderImpl;
class PlainModel;

namespace circuit {
class Circuit;
class CtxtCacheMem;
class Runner;
class Schedule;
} // namespace circuit

/// HeModel is the abstract base of every encrypted model. It holds what all of them share: the
/// context the model runs on, the HE profile it was built for, the model mode chosen from it, a
/// copy of the plain model's hyper-parameters, the metadata of the encrypted inputs and outputs,
/// and for a model run as an optimised circuit the schedule, the cache of its stored inputs, its
/// input/output encoder and the runner.
///
/// Life cycle: uninitialised, then initialised either for regular execution (encode or
/// encodeEncrypt, or load) or as a circuit; the guards (validateInit and the others) protect every
/// operation. A failed initialisation or load returns the model to uninitialised (the base fields
/// back to their defaults), so a later one may succeed; a subclass's own fields are its own. A model
/// built without a context (the protected default constructor) gets one from the one-call encode or
/// encodeEncrypt forms; until then every operation that needs the context refuses.
///
/// Server side: predict on EncryptedData, one EncryptedBatch or one list of input tensors; fit on
/// EncryptedData. Inputs of another context are refused before any work, inputs are brought to the
/// chain index the model expects (bootstrapped when needed) on copies, and a partly filled batch
/// dimension is widened to whole tiles before the forward pass and narrowed back afterwards.
///
/// The model keeps its context alive (shared ownership), as tile tensors do. It has no locks and
/// is used by one thread at a time; its operations parallelise inside the tile operations.
///
/// Saved body (every subclass writes it ahead of its own fields): the profile (a complete saved
/// object), the mode, fitMode, canSwitchBetweenPredictFitModes, the hyper-parameters' binary form,
/// the input, output and plain input metadata (each a 64-bit count, at most MAX_LOADED_METADATA,
/// then the bodies), the schedule and the cache (complete saved objects), and whether an
/// input/output encoder follows (then the encoder as a complete saved object).
/// ModelTileCounts: the tiles a model holds, per chain index: all of them (HeModel::getUsedTiles)
/// and those of one value in every slot, which a plaintext model may keep compact
/// (getUsedConstantTiles).
struct ModelTileCounts
{
  std::map<int32_t, int32_t> used;
  std::map<int32_t, int32_t> constant;
};

class HeModel : public Saveable
{
public:
  /// A list of encrypted tensors, one per model input or output.
  using CTensors = std::vector<std::shared_ptr<const CTileTensor>>;
  /// A list of plain tensors.
  using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// Largest count of metadata entries that loading accepts.
  static constexpr std::size_t MAX_LOADED_METADATA = 100000;

  /// An uninitialised model on the context, with an empty cache.
  explicit HeModel(const HeContext& he);
  ~HeModel() override;
  HeModel(const HeModel&) = delete;
  HeModel& operator=(const HeModel&) = delete;

  // ---------------------------------------------------------------- the concrete model

  /// Builds the model on the context (regular initialisation); inputs are optional representative
  /// plaintext inputs used to prevent overflows.
  virtual void init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) = 0;
  /// Returns the modes the model supports.
  virtual std::vector<ModelMode> getModelModes(const PlainModel& plain) const = 0;
  /// Returns, per chain index, the number of tiles the model holds there.
  virtual std::map<int32_t, int32_t> getUsedTiles() const = 0;
  /// Returns whether the model holds its tiles now: a model that its fit makes holds none before
  /// the fit (getUsedTiles then refuses).
  virtual bool holdsTiles() const { return true; }
  /// Returns, per chain index, how many of getUsedTiles' plaintext tiles hold one value in every
  /// slot, which a backend may keep compact (priced by the measures' ptileConstant size where
  /// they have one); none by default.
  virtual std::map<int32_t, int32_t> getUsedConstantTiles() const;
  /// Returns a new, uninitialised plain model of the matching kind.
  virtual std::shared_ptr<PlainModel> getPlainModel() const = 0;
  /// Returns whether the model takes its weights lazily (lazy encoding or lazy loading): only
  /// neural networks do; every other family is refused a lazy mode (validateLazyMode).
  virtual bool supportsLazyMode() const;
  /// Refuses a lazy mode other than NONE for a model that takes none.
  /// @throws std::invalid_argument "<cls> takes no lazy mode (<mode> was asked): lazy encoding and
  ///         lazy loading of the weights apply to neural networks only; set the lazy mode to NONE
  ///         in the run requirements (set_lazy_mode(LazyMode.NONE))".
  void validateLazyMode(LazyMode mode) const;

  /// Returns the memory the model's tiles take, priced by the measures of an EmptyContext.
  /// @throws the guards of validateInit; std::runtime_error "Internal error: <cls>.
  ///         get_estimated_model_memory_usage_bytes was called in not-none lazy mode."; std::bad_cast
  ///         on another context; std::out_of_range for a size the measures lack.
  virtual int64_t getEstimatedModelMemoryUsageBytes() const;
  /// Returns the tiles the model holds now, for getEstimatedTilesMemoryUsageBytes to price once the
  /// simulation's chain index offset is known: a fit leaves the weights lower in the chain than the
  /// encoder made them.
  /// @throws as getEstimatedModelMemoryUsageBytes.
  ModelTileCounts getTileCounts() const;
  /// Returns the memory of tiles (getTileCounts), priced by the measures of an EmptyContext at its
  /// current chain index offset.
  /// @throws std::bad_cast on another context; std::out_of_range for a size the measures lack.
  int64_t getEstimatedTilesMemoryUsageBytes(const ModelTileCounts& tiles) const;
  /// Returns a new input/output encoder implementation built from this model.
  virtual std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const;
  /// Returns the trained plain model, for the models that train.
  /// @throws std::runtime_error "<cls>.decrypt_decode: this model only predicts ..." here, naming
  ///         ModelIoEncoder.decrypt_decode_output and the models that train.
  virtual std::shared_ptr<PlainModel> decryptDecode() const;
  /// Returns the encrypted weights, for the models that hand them out.
  /// @throws std::runtime_error "<cls>.get_encrypted_internals: this model holds no encrypted
  ///         weights ..." here, naming the models that do and what to call instead.
  virtual std::shared_ptr<EncryptedData> getEncryptedInternals() const;
  /// Returns the plain model of decrypted weights, for the models that hand them out.
  /// @throws std::runtime_error "<cls>.get_plain_model_from_decoded_internals: this model has no
  ///         encrypted weights ..." here, naming the models that do and decrypt_decode.
  virtual std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(const Tensors& internals) const;
  /// Returns how the levels of this model's run split over its layers, which of them fit in
  /// maxDepth levels and the change of the model that fits there (not the ring's), for the message
  /// of a model too deep for the context; empty when the family has nothing to say. Read after the
  /// model was initialised on a simulated context.
  virtual std::string getLayerDepthAdvice(int maxDepth) const
  {
    (void)maxDepth;
    return "";
  }
  /// @throws std::runtime_error "switch_to_predict_mode: this model has no training mode to leave;
  ///         ..." for a model that only predicts.
  virtual void switchToPredictMode();

  // ---------------------------------------------------------------- initialisation

  /// Returns a new context of the profile's type, initialised with its configuration requirement.
  /// @throws the registry's and the context's initialisation errors.
  static std::shared_ptr<HeContext> createContext(const HeProfile& profile);

  /// Initialises the model with plaintext weights.
  /// @throws std::runtime_error "<cls>.encode was called with a profile that indicates an
  ///         encrypted model. ...", "<cls> has already been initialized (HeModel.encode): ...; to
  ///         initialise another, use a new HeModel (PlainModel.get_empty_he_model)" (the model stays
  ///         as it was); then the errors of the common initialisation (initRegularOrCircuit), after
  ///         which the model is uninitialised: validateHeContext's, the plain model's not-initialised
  ///         refusal, validateContext's, "Trainable mode is supported only if the model is in
  ///         encrypted mode. ..." for a plain model in fit mode, validateLazyMode's refusal, "Lazy
  ///         loading of the model weights requires specifying a path in disk to write the objects
  ///         in." for LAZY_LOADING without a folder, and the family's init errors.
  void encode(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs = {});
  /// Initialises the model with encrypted weights.
  /// @throws std::runtime_error "<cls>.encode_encrypt was called with a profile that indicates a
  ///         non-encrypted model. ..."; "Lazy encoding of the model weights is only supported for a
  ///         model with non-encrypted weights. ..." for LAZY_ENCODING; as encode (the second
  ///         initialisation naming HeModel.encode_encrypt).
  void encodeEncrypt(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs = {});

  /// Checks the context against the profile: initialised; its type name and security level
  /// (skipped for simulation contexts); top chain index, slots, bootstrapping settings; the public
  /// functions when asked; with checkDevice, prints a warning to standard output when the device
  /// settings differ (nothing is thrown for them).
  /// @throws std::runtime_error "HE model was constructed with an uninitialized HE context", "When
  ///         building <cls> model, received HE context that does not match the HE profile: <detail>.
  ///         ... This context was not made from this profile: make it with
  ///         HeModel.create_context(profile), ..."; the not-initialised guard.
  void validateContext(bool checkPublicFunctions, bool checkDevice) const;

  // ---------------------------------------------------------------- compilation and one-call forms

  /// Returns the profile under which the plain model runs best within the run requirements, found
  /// by the profile optimiser (its progress printed to standard output when the plain model is
  /// verbose), or empty when none meets them (the reasons printed). Without a model-memory limit in
  /// the run requirements the memory available on this machine is the limit, so that a model that
  /// cannot fit is refused here, with its estimate and the ways to shrink it, rather than while it
  /// is encrypted. Bootstrappable profiles, and
  /// with them AES inputs and transformer modes, need a context option whose traits support CKKS
  /// bootstrapping and that reports slot bounds and costs for it; "SEAL_CKKS" does not (only the
  /// mockup test doubles do), so its profiles never bootstrap.
  /// @throws std::invalid_argument validateLazyMode's refusal for a family that takes no lazy mode,
  ///         before any search; std::runtime_error the plain model's not-initialised error; the optimiser's
  ///         construction errors (the run requirements' validation; std::invalid_argument for a
  ///         context option without slot bounds, the mockup, naming "SEAL_CKKS" to compile for
  ///         instead); a simulation's errors other
  ///         than an aborted run (a model whose chain indexes do not start at the base chain index:
  ///         "... This is a bug in the HE model.").
  static std::optional<HeProfile> compile(const PlainModel& plain, const HeRunRequirements& heRunReq);

  /// One call for the whole initialisation with plaintext weights: builds a plain model of this
  /// kind from the streams (fileNames name their files, whose extensions tell the kinds of
  /// content), compiles it, creates the profile's context (owned by the model from then on) and
  /// encodes the model.
  /// @throws std::runtime_error "HeModel.encode: the HeRunRequirements given have model_encrypted
  ///         True; ..." before anything is read; "<cls> has already been initialized"
  ///         for an initialised model; the plain model's initialisation errors;
  ///         std::invalid_argument "HeModel.encode: " and PlainModel::getSettingsCompileRefusal's
  ///         text for settings no context runs, before any search; "No HE configuration meets ..." when no profile
  ///         meets the requirements (the model and its context are unchanged); compile's, createContext's and encode's
  ///         errors.
  void encode(const std::vector<std::shared_ptr<std::istream>>& streams, const std::vector<std::string>& fileNames,
              const HeRunRequirements& heRunReq, const PlainModelHyperParams& hyperParams, const Tensors& inputs = {});
  /// As above, the content read from the files.
  void encode(const std::vector<std::string>& files, const HeRunRequirements& heRunReq,
              const PlainModelHyperParams& hyperParams, const Tensors& inputs = {});
  /// As encode, with encrypted weights.
  /// @throws "HeModel.encode_encrypt: the HeRunRequirements given have model_encrypted False; ...";
  ///         as encode.
  void encodeEncrypt(const std::vector<std::shared_ptr<std::istream>>& streams,
                     const std::vector<std::string>& fileNames, const HeRunRequirements& heRunReq,
                     const PlainModelHyperParams& hyperParams, const Tensors& inputs = {});
  /// As above, the content read from the files.
  void encodeEncrypt(const std::vector<std::string>& files, const HeRunRequirements& heRunReq,
                     const PlainModelHyperParams& hyperParams, const Tensors& inputs = {});

  // ---------------------------------------------------------------- prediction and training

  /// Appends one output batch to res per batch of inputs; res is not cleared.
  /// @throws std::invalid_argument "HeModel.predict: res and inputs are the same EncryptedData, ..."
  ///         when they are one object; "operand belongs to another context" for res or inputs of
  ///         another context, "HeModel.predict: the input holds no batches: ..." for inputs never
  ///         encrypted; std::invalid_argument "HeModel.predict: the input holds <n> batches, and a model
  ///         compiled with circuit optimization predicts one batch at a time: ..."; the list form's
  ///         errors.
  void predict(EncryptedData& res, const EncryptedData& inputs) const;
  /// Adds the outputs of one batch to res.
  /// @throws std::invalid_argument "HeModel.predict: res and inputs are the same EncryptedBatch,
  ///         ..." when they are one object; "operand belongs to another context" for res of another
  ///         context; validatePredictData's errors; the list form's errors.
  void predict(EncryptedBatch& res, const EncryptedBatch& inputs) const;
  /// Returns one tensor per model output. The caller's tensors never change. Bare tensors carry no
  /// values record, so they pass validatePredictData as data without one: a model whose forecast
  /// holds only on inputs its encoder checked refuses them (predict on the encoder's data instead).
  /// @throws the predict-mode guard; std::runtime_error "HeModel.predict: The model requires <n>
  ///         input(s), <m> input(s) given: ..." (InputShapeRefusal::requireEncryptedInputs);
  ///         validatePredictData's errors;
  ///         std::invalid_argument "operand belongs to another context"; validateContext's errors;
  ///         std::invalid_argument "HeModel.predict: input <i> holds <n> samples of <v> values each,
  ///         where this model takes samples of <f> features ..." (or the values it holds, when its
  ///         packing has another number of dimensions) for an input of other tile sizes or sizes (but
  ///         the samples' count), and "HeModel.predict: input <i> is at chain index <c>, below the
  ///         <e> this model starts from: ..." naming the encoder's fresh inputs as the fix; the
  ///         forward pass's errors.
  std::vector<std::shared_ptr<CTileTensor>> predict(const CTensors& inputs) const;

  /// Trains on every batch, numberOfEpochs times, calling fitBatchEnd whenever the accumulated
  /// samples reach the fit batch size (after every batch without one, and at the end of an epoch
  /// for its partial last fit batch: every epoch starts a new one), and fitEnd at the end. Every
  /// batch (its inputs, context and size) is checked before the first step, so a refused fit
  /// leaves the model as it was; a failure of a step leaves the weights as the completed steps
  /// left them.
  /// @throws the fit-mode guard; validateContext's errors; std::invalid_argument "operand belongs
  ///         to another context"; std::runtime_error "HeModel.fit: the training data is
  ///         divided into <n> batches, while fit_hyper_params.number_of_iterations ... is <m>. ..."
  ///         (FitHyperParams::batchCountMismatch; not for "NeuralNet"), "HeModel.fit: expecting the fit batch
  ///         size to be a multiple of the system batch size: the batches hold <sizes> samples, and
  ///         batch <i> (<s> samples) would bring a fit batch to <n> samples, above the fit batch
  ///         size <f>. ..." for batches that do not fill the fit batches; validateFitData's
  ///         refusals; HeModelAbort when the context's abort flag was raised during a step.
  void fit(const EncryptedData& inputs);
  /// One training step on one batch (no mode or context check, no fitBatchEnd or fitEnd).
  /// @throws std::runtime_error "HeModel.fit: The model requires <n> input(s), <m> input(s) given:
  ///         ..."; std::invalid_argument "operand belongs to another context"; std::invalid_argument
  ///         "<cls>.fit: input <i> is at chain index <c>, below the <e> this model starts from: ...";
  ///         the step's errors.
  void fit(const CTensors& inputs);

  // ---------------------------------------------------------------- encoders and data

  /// Returns the input/output encoder implementation: the circuit's own in circuit mode, otherwise
  /// a new one from createIoEncoderImpl.
  /// @throws the guards.
  std::shared_ptr<ModelIoEncoderImpl> getIoEncoderImpl() const;
  /// Returns an input/output encoder of this model.
  ModelIoEncoder createModelIoEncoder() const;
  /// Loads encrypted data saved on this model's context.
  std::shared_ptr<EncryptedData> loadEncryptedData(std::istream& in) const;
  std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const std::string& path) const;

  /// Prints what the model is in the user's words: "HeModel: a logistic regression model in
  /// predict mode, on a SEAL_CKKS context of 8192 slots" (a model not yet encrypted: "..., not
  /// encrypted yet (encode_encrypt fills it)"). Models with more to say print more.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // ---------------------------------------------------------------- persistence

  int getContextId() const override;
  bool allowsStorage() const override { return false; }
  /// Loads a saved model (header and body); a model whose load fails is left uninitialised.
  std::streamoff load(std::istream& stream) override;
  /// Writes the base body.
  /// @throws the not-initialised guard; std::runtime_error "HeModel.save: cannot save a model
  ///         in debug mode."
  void saveImpl(std::ostream& stream) const override;
  /// Reads the base body into temporaries, raises the flag its profile names, and checks the
  /// context against the profile (validateContext(false, false)); all or nothing.
  /// @throws "<cls> has already been initialized" right after the profile; std::runtime_error for
  ///         a count above MAX_LOADED_METADATA, "<Buffer|File> holds <the saved kind> where <the CtxtCacheMem kind>
  ///         belongs inside a saved object: ..." (SaveableHeader::describeUnexpectedPart), "The saved model cannot be
  ///         loaded: the saved model's input/output encoder does not match its profile's circuit optimization setting";
  ///         the parts' load errors; validateContext's.
  void loadImpl(std::istream& stream) override;

  // ---------------------------------------------------------------- guards

  /// Passes for a model bound to a context.
  /// @throws std::runtime_error "<cls> has no HE context: construct it on a context, or initialise
  ///         it with a one-call encode or encode_encrypt form, which creates one".
  void validateHeContext() const;
  /// @throws std::runtime_error "<cls> has already been initialized" when either flag is set.
  void validateNotInit() const;
  /// Passes for a regularly initialised model.
  /// @throws std::runtime_error the circuit message ("An operation not yet supported when applying
  ///         circuit optimization was invoked for <cls>. ...") or the not-initialised message.
  void validateInit() const;
  /// @throws std::runtime_error "<cls> with circuit optimization has not been initialized yet. ..."
  void validateCircuitInit() const;
  /// @throws std::runtime_error "<cls> has not been initialized yet. Initialization is done by
  ///         calling encode or encode_encrypt methods."
  void validateAnyInit() const;
  /// @throws std::runtime_error "<cls> cannot perform fit-related operations at it is in predict
  ///         mode. ..."
  void validateFitMode() const;
  /// @throws std::runtime_error "<cls> cannot perform predict-related operations at it is in fit
  ///         mode. ...", ending with getPredictAfterFitAdvice().
  void validatePredictMode() const;

  // ---------------------------------------------------------------- accessors

  /// @throws validateHeContext's error for a model bound to no context.
  const HeContext& getHeContext() const;
  /// Returns the context the model created itself (null unless it did).
  std::shared_ptr<HeContext> getCreatedHeContext() const { return createdHeContext; }
  const HeProfile& getProfile() const;
  const ModelMode& getMode() const;
  int getBaseChainIndex() const;
  bool isFitMode() const;
  bool isVerbose() const;
  const FitHyperParams& getFitHyperParams() const;
  bool getIsEncryptedMode() const;
  bool getIsCircuitOptimization() const;
  /// Returns whether the model is initialised for regular execution (false in circuit mode).
  bool isInitialized() const { return initialized; }
  bool getCanSwitchBetweenPredictFitModes() const { return canSwitchBetweenPredictFitModes; }
  /// @throws the circuit guard.
  const circuit::Circuit& getCircuit() const;

  /// The plain model's input descriptions and the input and output metadata (unchecked).
  const std::vector<PlainTensorMetadata>& getInputsPlainTensorMetadata() const { return inputsPlainTensorMetadata; }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const { return inputsHeTensorMetadata; }
  const std::vector<HeTensorMetadata>& getOutputsHeTensorMetadata() const { return outputsHeTensorMetadata; }
  /// Returns the batch size the plain model fixes (none after a load).
  std::optional<int> getRequirementForFixedBatchSize() const { return requirementForFixedBatchSize; }

protected:
  /// A model bound to no context yet: the one-call encode and encodeEncrypt forms create its
  /// context; every other operation that needs one refuses (validateHeContext).
  HeModel();

  /// The sentences that end validatePredictMode's refusal with the route from the weights fit
  /// trained to predictions (" A model trained with fit predicts ..."); empty by default.
  virtual std::string getPredictAfterFitAdvice() const;

  /// The model's context; null until set for a model built without one.
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::shared_ptr<HeContext> createdHeContext;
  HeProfile profile;
  ModelMode mode;
  bool initialized = false;
  bool circuitInitialized = false;
  bool fitMode = false;
  PlainModelHyperParams hyperParams;
  /// Written by a subclass while it initialises; read by its switchToPredictMode.
  bool canSwitchBetweenPredictFitModes = false;
  std::optional<int> requirementForFixedBatchSize;
  std::unique_ptr<circuit::Schedule> schedule;
  std::shared_ptr<circuit::CtxtCacheMem> ctxtCache;
  std::shared_ptr<ModelIoEncoder> ioEncoder;
  std::shared_ptr<circuit::Runner> runner;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
  std::vector<PlainTensorMetadata> inputsPlainTensorMetadata;

  /// The model's forward pass on inputs at the expected chain indexes.
  virtual std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const = 0;
  /// One training step.
  /// @throws std::runtime_error "<cls>.fit: this model does not train; ..." here, naming the models
  ///         that train.
  virtual void fitImpl(const CTensors& inputs);
  /// Called whenever the accumulated samples reach the fit batch size; does nothing here.
  virtual void fitBatchEnd();
  /// Called after the last epoch; does nothing here.
  virtual void fitEnd();
  /// Checks the training data as a whole (its values record) before the first step; accepts any
  /// here. A model whose fit holds only on data its encoder checked overrides it.
  virtual void validateFitData(const EncryptedData& inputs) const;
  /// Checks the inputs of a prediction as a whole (their values record) before the first batch;
  /// accepts any here. A model whose forecast holds only on inputs its encoder checked overrides it.
  /// The batch and list forms check their inputs as data without a record.
  virtual void validatePredictData(const EncryptedData& inputs) const;

  /// validateNotInit, then raises the regular flag.
  void markInit();
  /// validateNotInit, then raises the circuit flag.
  void markCircuitInit();
  /// Clears both flags.
  void markNotInit();

  /// The common initialisation: raises the flag, then copies the plain model's state, builds the
  /// input metadata, chooses the mode, checks batch dimensions and the context, refuses training
  /// of a non-encrypted model and lazy settings that cannot work, and builds the model (the
  /// subclass's init, or the circuit); last the input TT shapes take the plain sizes. On failure
  /// after the flag was raised, the base fields return to their defaults.
  void initRegularOrCircuit(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs);
  void initInputsHeTensorMetadata(const PlainModel& plain);
  /// Takes the model's mode of the profile's mode name, whose tile layout must have the mode's
  /// number of dimensions (kinds share mode names: a layout of another order was compiled for
  /// another kind).
  /// @throws std::runtime_error "<cls> encountered an unknown mode <name> in the HE profile: the
  ///         profile was compiled for another model; ..."; std::invalid_argument "A <d>-dimensional
  ///         shape is expected, while the received shape has <k> dimensions. The tile layout of the
  ///         HE profile does not fit <cls> in mode <name>: the profile was compiled for another
  ///         model; ...".
  void initModelMode(const PlainModel& plain);
  /// @throws assert_error when the mode's batch dimension and the plain model's disagree.
  void validateBatchDimInfo(const PlainModel& plain) const;

  /// Returns per input the original size of the mode's input batch dimension (empty without one).
  /// @throws std::invalid_argument "<cls> inputs hold different numbers of samples along the batch
  ///         dimension: ..." when two inputs disagree; (reported) for a missing dimension.
  std::vector<int> getNumBatchElements(const CTensors& inputs) const;
  /// Returns the inputs at the expected chain indexes: shared when already there, otherwise copies
  /// bootstrapped and lowered as needed; call ("predict", "fit") names the call in a refusal.
  CTensors validateCiAndBootstrapInputs(const CTensors& inputs, const std::string& call) const;
  /// Returns the inputs with their batch dimension widened to whole tiles (copies where needed).
  CTensors reinterpretInputs(const CTensors& inputs) const;
  /// Returns the outputs with their batch dimension narrowed back to the inputs' number of samples
  /// (numBatchElements[0]; every input holds the same), copies where needed.
  std::vector<std::shared_ptr<CTileTensor>> reinterpretOutputs(const std::vector<std::shared_ptr<CTileTensor>>& outputs,
                                                               const std::vector<int>& numBatchElements) const;

  // ---- The circuit path (HeModel_circuit.cpp) ----

  /// Records the model as a circuit and prepares the runner: a twin of the model (the plain
  /// model's getEmptyHeModel) is initialised on a CircuitContext imitating the context, one
  /// prediction on random inputs is recorded with the input labelled "input" and the output
  /// "output" (or, with InternalFlags::loadCircuitFromFile, the circuit is read from
  /// InternalFlags::cachedCircuitFile; saveCircuitToFile writes a recording there), five optimiser
  /// passes run, the weights move into the cache and are encrypted, the scheduler of the profile's
  /// strategy (the single-thread one on a mockup context) assigns the nodes to the profile's GPU
  /// workers, then its CPU workers (one per CPU for a negative count), and the runner is prepared.
  /// Called by initRegularOrCircuit, which wraps its errors ("Initializing <cls> with circuit
  /// optimization failed: <cause>") and leaves the model uninitialised on failure.
  /// @throws std::runtime_error "Fit is not yet supported for a model with circuit optimization";
  ///         "Circuit optimization is currently only supported for a model with a single input for
  ///         predict" (or, where the encoder makes several batches of random inputs, "INTERNAL
  ///         error: circuit optimization is currently only supported for a model with a single
  ///         batch ..."); "HeModel.init_circuit: unrecognized circuit scheduling strategy. Given
  ///         strategy: <s>"; "The cached circuit file '<path>' does not belong to this model:
  ///         <reason>" for a cached circuit recorded on another requirement, without the labels
  ///         "input" and "output", or with another input layout; the twin's, recording's, passes',
  ///         scheduler's and runner's errors.
  void initCircuit(const PlainModel& plain, const Tensors& inputs);
  /// Builds the runner of a circuit-initialised model from its schedule and cache and runs its
  /// pre-run.
  /// @throws the circuit guard; the runner's errors.
  void initCircuitRunner();
  /// Runs the prepared circuit on one input and returns the output; the runner is re-armed for
  /// the next run also when the run fails.
  /// @throws std::invalid_argument (reported with the shape) "Circuit optimization can be used
  ///         only with number of elements not exceeding the batch size" for an input whose batch
  ///         dimension spans more than one tile; the runner's errors.
  std::shared_ptr<CTileTensor> runCircuit(const std::shared_ptr<const CTileTensor>& input) const;

  // ---- Compilation (HeModel_compile.cpp) ----

  /// Compiles the plain model, then moves the model onto a new context of the profile that the
  /// model owns (with a new ciphertext cache on it); returns the profile.
  /// @throws std::runtime_error "No HE configuration meets ..." when no profile meets the
  ///         requirements (nothing changed); compile's and createContext's errors.
  HeProfile compileAndInitOwnedHeContext(const PlainModel& plain, const HeRunRequirements& heRunReq);

private:
  // resetBaseState returns every base field except the context to its value after construction.
  void resetBaseState();
  // checkContextAgainst is validateContext's check of the context against a profile.
  void checkContextAgainst(const HeProfile& against, bool checkPublicFunctions, bool checkDevice) const;
  // requireOwnContext refuses a tensor or container of another context.
  void requireOwnContext(const HeContext& other) const;
  // runCircuitStep runs a step of the circuit path; a failure is rethrown as std::runtime_error
  // "<verb><cls> with circuit optimization failed: <cause>" (the cause nested when it is a
  // std::exception, ": unknown exception" otherwise).
  void runCircuitStep(const std::string& verb, const std::function<void()>& step) const;
  // predictTensors is the list form of predict; recordChecked tells that the data forms already
  // checked the inputs' values record (validatePredictData), which bare tensors do not carry.
  std::vector<std::shared_ptr<CTileTensor>> predictTensors(const CTensors& inputs, bool recordChecked) const;
  // encodeInOneCall is the common body of the one-call forms (streams null: the files form).
  void encodeInOneCall(const std::vector<std::shared_ptr<std::istream>>* streams,
                       const std::vector<std::string>& fileNames, const HeRunRequirements& heRunReq,
                       const PlainModelHyperParams& hyperParams, const Tensors& inputs, bool encrypt);
};

/// Checks the run requirements' modelEncrypted against the one-call entry point used.
/// @param encrypt True for encodeEncrypt, false for encode.
/// @throws std::runtime_error "HeModel.encode[_encrypt]: the HeRunRequirements given have
///         model_encrypted <True|False>; ..." when they differ.
void validateModelEncryptedStatus(const HeRunRequirements& heRunReq, bool encrypt);

} // namespace orvane
