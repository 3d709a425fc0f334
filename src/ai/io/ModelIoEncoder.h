#pragma once

#include "hebase/utils/Saveable.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class CTileTensor;
class DataPacking;
class DoubleTensor;
struct UsableMemory;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeModel;
class HeTensorMetadata;
class ModelIoEncoderImpl;

/// ModelIoEncoder is what a client holds to talk to an encrypted model without holding the model:
/// it turns plain input tensors holding any number of samples into the encrypted batches that the
/// model's predict or fit expects, generates random encrypted inputs for simulations, re-packs
/// inputs encrypted in a generic layout, and turns the model's encrypted outputs back into plain
/// tensors. The per-model behaviour sits in the shared ModelIoEncoderImpl; this class orders the
/// steps: validation, batching, preprocessing and encryption, and on the way back decryption,
/// joining of batches and postprocessing.
///
/// The batches of one call are encrypted (and decrypted) in parallel, one batch per thread; the
/// output container is appended to only when every batch succeeded. The encoder keeps its context
/// alive (shared ownership) and no reference to the model.
///
/// Saved form ("ModelIoEncoder", the context's id): the implementation as a complete saved object,
/// inside the engine's frame (ckks::Serialization: sizes and the check value of the body), so that
/// a changed byte is refused before anything is parsed. The form without frame of earlier builds
/// is refused too. An encoder constructed from a context holds no implementation until it is
/// loaded; its operations refuse until then.
class ModelIoEncoder : public Saveable
{
public:
  /// A list of plain tensors, one per model input or output.
  using Items = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// An encoder on the context without implementation, to be loaded.
  explicit ModelIoEncoder(const HeContext& he);

  /// The encoder of an initialised model: its context and its getIoEncoderImpl.
  /// @throws the model's not-initialised error; ModelIoEncoderImpl's construction errors.
  explicit ModelIoEncoder(const HeModel& model);

  ~ModelIoEncoder() override;
  ModelIoEncoder(const ModelIoEncoder&) = default;
  ModelIoEncoder& operator=(const ModelIoEncoder&) = default;

  // ---- Saveable ----

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "ModelIoEncoder"; }
  bool allowsStorage() const override { return false; }
  /// Writes the implementation whole (header and body) inside a frame with its check value.
  /// @throws std::runtime_error when there is no implementation (see requireImpl).
  void saveImpl(std::ostream& stream) const override;
  /// Reads the frame, verifies its check value, and loads the one object it holds with the
  /// context; it becomes the implementation when it is a ModelIoEncoderImpl (or derived),
  /// otherwise the previous one stays.
  /// @throws std::runtime_error "The saved model encoder cannot be loaded: the encoder was saved without a check value
  ///         (by an earlier build of this library) and is refused: save it again";
  ///         "The saved model encoder cannot be loaded: " followed by the frame's refusal ("corrupt serialised
  ///         object: check value mismatch", truncation, sizes); "<Buffer|File> holds <the saved kind> where <the
  ///         ModelIoEncoder kind> belongs inside a saved object: ..." (SaveableHeader::describeUnexpectedPart); the
  ///         loader's errors.
  void loadImpl(std::istream& stream) override;

  // ---- Checks ----

  /// Checks the number of given inputs.
  /// @param numGiven    The number of inputs given.
  /// @param numRequired The number of inputs the model takes.
  /// @throws std::runtime_error "The model requires <required> input(s), <given> input(s) given: a
  ///         list of input arrays is expected, one per model input ([x] for a model of one input x)".
  static void validateNumInputs(int32_t numGiven, int32_t numRequired);

  // ---- Encoding ----

  /// Encrypts one tensor per model input, holding any number of samples: the inputs are checked,
  /// cut into batches along input 0's batch dimension (the fixed batch size, else the fit batch
  /// size in fit mode, else the system batch size; no cut without one), preprocessed, encrypted,
  /// and the batches appended to out in order. Every value the preprocessing hands to encryption
  /// must be finite and of magnitude below 2^p, p the context's integer part precision (on every
  /// backend alike; see InputValueCheck): an encrypted value beyond it would decrypt to garbage.
  /// @throws std::invalid_argument "operand belongs to another context" for out of another context;
  ///         "ModelIoEncoder.encode_encrypt: input <i>, sample <s>, feature <f> holds <v>..." for
  ///         the first value refused (its sample counted over all batches), naming the bound and
  ///         what to do; the shape and count errors of the implementation; BatchUtils' errors; the
  ///         encoder's; for an encoder built from a model in fit mode without a fit batch size whose
  ///         profile compile found in this process, "ModelIoEncoder.encode_encrypt: the training data holds <n>
  ///         samples, more than the <m> samples whose memory and time compile priced ...: set
  ///         fit_hyper_params.fit_batch_size to <n> ..." when the samples exceed the one tile along the batch dimension
  ///         that compile priced (a mode that keeps one sample per tile there takes any number); for an
  ///         encoder of a model in predict mode whose profile compile found in this process,
  ///         "ModelIoEncoder.encode_encrypt: the inputs hold <n> samples, <k> batches ..." when the batches
  ///         (with those out holds) take more than what this process may still use, compile having
  ///         priced those that the samples it was told fill (one batch without): it names the batch size to compile
  ///         for; the implementation's validateAppend refusals (out holding batches already). out is unchanged then.
  void encodeEncrypt(EncryptedData& out, const Items& inputs) const;

  /// Appends numBatches batches that encrypt the same random values (uniform in [-0.5, 0.5)),
  /// generated directly in packed form, one batch's worth of samples per input.
  /// @throws assert_error "!getInputsHeTensorMetadata().empty()"; as encodeEncrypt.
  void encodeEncryptRandomInputs(EncryptedData& out, std::size_t numBatches = 1) const;

  /// Decrypts the outputs of a prediction: with an output batch dimension (and not in fit mode
  /// without fit batch size) every batch, joined along it; otherwise the single batch. One tensor
  /// per model output, postprocessed.
  /// @throws assert_error "outputs.getNumBatches() == 1" for several batches without output batch
  ///         dimension; std::invalid_argument "operand belongs to another context"; the decoder's.
  ///         std::invalid_argument "ModelIoEncoder.decrypt_decode_output: the data holds no
  ///         batches: ..." for empty data, "ModelIoEncoder.decrypt_decode_output: ..." for a batch
  ///         whose tensor count or sizes are not the model's outputs' (its inputs, for example),
  ///         "ModelIoEncoder.decrypt_decode_output: tensor <i> of batch <b> of the data given holds
  ///         values of shape [...] (...), where this model's output <i> has shape [..., samples, ...]
  ///         (...), so the data is not this model's output ..." for another number of dimensions or
  ///         other sizes than the output's described ones (another model's output: outputs of the same
  ///         layout and sizes cannot be told apart).
  std::vector<std::shared_ptr<DoubleTensor>> decryptDecodeOutputs(const EncryptedData& outputs) const;
  /// Decrypts one batch of outputs, postprocessed; refuses a batch that is not the model's outputs.
  /// @throws std::invalid_argument "operand belongs to another context";
  ///         "ModelIoEncoder.decrypt_decode_output: ..." for a batch whose tensor count or sizes
  ///         are not the model's outputs'; the decoder's.
  std::vector<std::shared_ptr<DoubleTensor>> decryptDecodeOutputs(const EncryptedBatch& outputs) const;
  /// Returns the single output of decryptDecodeOutputs.
  /// @throws std::runtime_error "Decrypt decode of a single output failed: the decrypted result
  ///         contains <n> outputs. Use decrypt_decode_outputs() instead" for another count.
  std::shared_ptr<DoubleTensor> decryptDecodeOutput(const EncryptedData& outputs) const;

  // ---- Generic packing ----

  /// Re-packs inputs encrypted by generic packing into the model's layout without decrypting, and
  /// appends the batches to out; returns true when the re-packing consumed a chain index.
  /// @throws the shape and count errors of the implementation; its validateAppend refusals (a fit
  ///         bounded from its data's values); std::invalid_argument "operand
  ///         belongs to another context"; the assertions of alignGenericPackingInputsCi; the
  ///         permutation's errors. out is unchanged then.
  bool adjustGenericPackingInputs(EncryptedData& out,
                                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  /// Brings generically packed inputs (at the generic-packing chain index) down to one above the
  /// chain index the model expects, on a context that does not bootstrap; others stay as given.
  /// @throws assert_error "currCi == GenericPackingUtils::getChainIndex(getHeContext())", "currCi >=
  ///         expectedChainIndex"; std::out_of_range for more inputs than the model has.
  std::vector<std::shared_ptr<const CTileTensor>>
  alignGenericPackingInputsCi(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  /// Returns the implementation's data packing for numElements samples.
  virtual DataPacking getDataPacking(std::optional<int> numElements) const;

  // ---- Context and implementation ----

  const HeContext& getHeContext() const { return *he; }
  /// Moves the encoder and its implementation to another context.
  void setHeContext(const HeContext& newHe);
  /// @throws std::runtime_error when there is no implementation.
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const;
  /// Returns the chain index of every input, in input order.
  /// @throws std::runtime_error when there is no implementation.
  std::vector<int> getInputChainIndexes() const;
  /// Returns the shared implementation (null before a load of an encoder built from a context).
  std::shared_ptr<ModelIoEncoderImpl> getImpl() const { return impl; }

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::shared_ptr<ModelIoEncoderImpl> impl;
  // pricedTrainingSamples: for an encoder of a model in fit mode without a fit batch size whose
  // profile carries compile's run-memory estimate, the samples of one tile along the batch
  // dimension, which compile priced (unset otherwise, and for a loaded encoder).
  std::optional<int> pricedTrainingSamples;
  // PricedPrediction: for an encoder of a model in predict mode whose profile carries compile's
  // run-memory estimate, in bytes: one batch's encrypted inputs and outputs (compile priced those
  // of pricedBatches batches) and its inputs alone, what the rest of the run takes besides the context and the model,
  // resident and mapped, and what a profile pricing more samples at once adds per batch.
  struct PricedPrediction
  {
    int64_t batch = 0;
    int64_t input = 0;
    /// The batches whose inputs and outputs the run estimate holds (ModelMeasures::pricedBatches).
    int64_t pricedBatches = 1;
    int64_t restResident = 0;
    int64_t restMapped = 0;
    /// The whole run's estimates, resident and mapped, as compile bounds them.
    int64_t runResident = 0;
    int64_t runMapped = 0;
    /// The working memory of one batch beyond the model's (inputs, outputs and the ciphertexts
    /// alive at the peak): a profile for k batches at once holds k of them (the batch size advised
    /// for a new compile is priced with it).
    int64_t perBatchWorking = 0;
    /// Whether the model's mode fixes the batch size (optimize_for_batch_size cannot change it).
    bool batchSizeFixed = false;
    /// The most samples a batch of a new profile may hold: the profile's slots when the user fixed
    /// them, else -1 (the context type's largest tile).
    int64_t largestBatch = -1;
    /// The profile's slots, which say what the allocator keeps of the batches' blocks, with the
    /// smallest block of the context's pool (HeContext::getMemoryPoolMinBlockBytes).
    int numSlots = 0;
    int64_t poolMinBlockBytes = 0;
  };
  std::optional<PricedPrediction> pricedPrediction;

  // requirePricedTrainingData refuses training data of more samples than pricedTrainingSamples.
  void requirePricedTrainingData(const Items& inputs, std::optional<int> batchDim) const;
  // requireRoomForBatches refuses newBatches batches of a prediction (of newSamples samples) added
  // to the heldBatches that out holds, when the batches beyond those compile priced, each with its
  // working memory, do not fit with the rest of the run in what this process may still use.
  void requireRoomForBatches(std::size_t heldBatches, std::size_t newBatches, int newSamples, int batchSize) const;
  // getAdvisedBatchSize returns the batch size that holds samples as one batch, when the model
  // lets compile take it and a profile of it fits in the usable room; none otherwise.
  std::optional<int64_t> getAdvisedBatchSize(int64_t samples, int batchSize, const UsableMemory& usable) const;
  // requireImpl returns the implementation, or refuses an encoder that was never loaded.
  const ModelIoEncoderImpl& requireImpl() const;
  // encryptBatches encrypts each batch (in parallel) and appends them to out. The client's batches
  // (clientInputs) are preprocessed first and their values checked (InputValueCheck); a refusal
  // numbers samples along sampleDim from b * batchSize in batch b, with the model's advice for all
  // the call's inputs (the refused batch's when not given).
  void encryptBatches(EncryptedData& out, const std::vector<Items>& batches, bool clientInputs,
                      std::optional<int> sampleDim = {}, int batchSize = 0, const Items* inputs = nullptr) const;
};

} // namespace orvane
