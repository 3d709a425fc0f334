#pragma once

#include "ai/metadata/HeTensorMetadata.h"
#include "ai/metadata/PlainTensorMetadata.h"
#include "hebase/utils/Saveable.h"
#include "math/tile/InputValueCheck.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedBatch;
class HeContext;
class HeModel;

/// ModelIoEncoderImpl is the per-model half of the client-side input/output encoder: what a client
/// needs to know about a compiled encrypted model's inputs and outputs (their plain shapes, their HE
/// tensor metadata, the fit mode and the batch sizes the model fixes), and the steps a model type
/// may change as virtual hooks: checking input shapes, preprocessing plain inputs into the model's
/// packed order and scale, encrypting one batch, decrypting one batch, postprocessing outputs back
/// and describing the data packing. ModelIoEncoder drives the hooks; model families derive their
/// own encoders from this class, save this class's body first and override hooks.
///
/// The hooks are const and may be called from several threads at once (one batch each); an
/// override must keep them so. The implementation keeps its context alive (shared ownership).
///
/// Saved form ("ModelIoEncoderImpl", the context's id): fitMode, the optional fit batch size, then
/// the input metadata, the output metadata and the plain input descriptions, each as a 64-bit count
/// (at most MAX_LOADED_METADATA) and the bodies. The fixed batch size and whether the profile
/// came from an explicit requirement are not saved.
class ModelIoEncoderImpl : public Saveable
{
public:
  /// A list of plain tensors, one per model input or output.
  using Items = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// Largest count of metadata entries that loading accepts.
  static constexpr std::size_t MAX_LOADED_METADATA = 100000;

  /// An empty implementation on the context, to be loaded.
  explicit ModelIoEncoderImpl(const HeContext& he);

  /// The implementation of an initialised model: its plain input descriptions, context, fit mode,
  /// input and output metadata, fit batch size and fixed batch size.
  /// @throws std::runtime_error "ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()",
  ///         "ModelIoEncoderImpl: No outputs should exist in fit mode, <n> outputs are given"; the
  ///         model's not-initialised error; HeTensorMetadata::validate(false)'s errors.
  explicit ModelIoEncoderImpl(const HeModel& model);

  ~ModelIoEncoderImpl() override;

  // ---- Saveable ----

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "ModelIoEncoderImpl"; }
  bool allowsStorage() const override { return false; }
  /// Writes the body described above.
  void saveImpl(std::ostream& stream) const override;
  /// Reads a body into temporaries and takes it when complete; the fixed batch size is cleared.
  /// @throws std::runtime_error for a count above MAX_LOADED_METADATA, a stored fit batch size
  ///         below 1, a truncated stream, the metadata loaders' errors; nothing changes then.
  void loadImpl(std::istream& stream) override;

  // ---- Hooks ----

  /// Returns where every element of every input lands for numElements samples (see
  /// ModelIoEncoderImpl_packing.cpp): the non-virtual form for the shapes of the plain inputs.
  virtual DataPacking getDataPacking(std::optional<int> numElements) const;

  /// Encrypts one batch of preprocessed inputs, input i by its TT shape at its chain index.
  /// @throws assert_error "inputsHeTensorMetadata.size() == batch.size()"; the encoder's errors.
  virtual EncryptedBatch encodeEncryptBatch(const Items& batch) const;

  /// Checks one shape per input: their count, then each against its plain description.
  /// @throws std::runtime_error as validateNumInputs, whose advice for a training encoder given
  ///         another count than 2 is "a model created with trainable True takes [x, y], the samples
  ///         and their labels"; std::invalid_argument "input <i>: " and
  ///         validateGivenInputShape's text, or, for a training encoder's labels, "y (input 1) has
  ///         shape [..] where [..] is expected: ..." (InputShapeRefusal::refuseLabelsShape). The
  ///         callers of validateInputs put the Python call in front.
  virtual void validateInputShapes(const std::vector<std::vector<int>>& shapes) const;

  /// Checks the values of plain inputs, all samples of one encodeEncrypt together, before they are
  /// cut into batches; the base checks nothing. A model whose computation assumes its inputs in a
  /// range it can state overrides it.
  virtual void validateInputValues(const Items& inputs) const;

  /// Returns the advice that follows "Scale the data" in the refusal of a value beyond the context's
  /// bound, for all the inputs of one encodeEncrypt call whose largest magnitude is largest: here
  /// InputValueCheck::describeFeatureAdvice. A model that computes larger values from its inputs
  /// names the precision that holds those too.
  virtual std::string describeValueAdvice(const Items& inputs, double largest) const;

  /// Checks, before one call appends batches to an output container, the batches it holds already
  /// (heldBatches) and whether this encoder sees the values of the new ones (valuesSeen: false for
  /// inputs encrypted elsewhere and re-packed); the base accepts any. A model that bounds its fit
  /// over all its training data at once overrides it.
  virtual void validateAppend(std::size_t heldBatches, bool valuesSeen) const;

  /// Returns what validateInputValues checked the inputs of one encodeEncrypt call for, recorded
  /// with the batches they make (EncryptedData's values record); empty (no record) here.
  virtual std::string getValuesRecord(const Items& inputs) const;

  /// Returns new tensors: each input moved into its packed order (when its mapping is not empty)
  /// and, unless skipScale, multiplied by its scale factor when that is not exactly 1 (NaN too).
  /// @throws std::out_of_range for more inputs than metadata; the mapping's errors.
  virtual Items preprocess(const Items& inputs, bool skipScale) const;

  /// Returns new tensors: each output moved back into its original order and divided by its scale
  /// factor when that is not exactly 1 (NaN too).
  /// @throws std::out_of_range for more outputs than metadata; the mapping's errors.
  virtual std::vector<std::shared_ptr<DoubleTensor>> postprocess(const Items& outputs) const;

  /// Decrypts and decodes every item of the batch, in order (no postprocessing).
  /// @throws std::invalid_argument "operand belongs to another context"; the decoder's errors.
  virtual std::vector<std::shared_ptr<DoubleTensor>> decryptDecodeBatch(const EncryptedBatch& batch) const;

  // ---- Data packing ----

  /// Returns the data packing of inputs of the given plain shapes (one per input) for numElements
  /// samples along the batch dimension: per input and batch, the TT shape of the batch's share and
  /// the flat index in the original tensor of every slot of it, found by sending index tensors
  /// through preprocess.
  /// @throws assert_error "shapes.size() == numInputs", "numInputs > 0", "numElements.has_value()"
  ///         (with a batch dimension); std::invalid_argument for a negative numElements.
  DataPacking getDataPacking(const std::vector<std::vector<int>>& shapes, std::optional<int> numElements) const;

  // ---- Checks ----

  /// Checks plain inputs: their count and shapes (validateInputShapes of their shapes), then their
  /// values (validateInputValues).
  void validateInputs(const Items& inputs) const;
  /// Checks encrypted inputs: their count and original sizes (validateInputShapes).
  void validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  /// Checks a given input shape against the expected one. Trailing 1s of the given shape beyond
  /// the expected order are dropped, and 1s the expected shape has past the given order are
  /// appended; the size at the batch dimension is not compared; 0 in the expected shape matches
  /// any size.
  /// @param givenShape    The shape of the given input.
  /// @param expectedShape The shape the plain model expects.
  /// @param batchDim      The batch dimension of the expected shape, if any.
  /// @throws std::invalid_argument "Batch dimension d is not a valid dimension in the expected
  ///         shape [..]" for a batch dimension inside the given shape but outside the expected one
  ///         (or negative).
  /// @throws std::invalid_argument "The input has shape [..] where the model expects [..]: ..." when
  ///         the shapes differ; "The input has shape [..], which holds no value: ..." for 0 samples.
  static void validateGivenInputShape(const std::vector<int32_t>& givenShape, const std::vector<int32_t>& expectedShape,
                                      std::optional<int> batchDim);

  // ---- Context and fields ----

  const HeContext& getHeContext() const { return *he; }
  /// Replaces the context (after the owning model moved to another one).
  void setHeContext(const HeContext& newHe);

  const std::vector<PlainTensorMetadata>& getInputsPlainTensorMetadata() const { return inputsPlainTensorMetadata; }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const { return inputsHeTensorMetadata; }
  const std::vector<HeTensorMetadata>& getOutputsHeTensorMetadata() const { return outputsHeTensorMetadata; }
  bool getFitMode() const { return fitMode; }
  std::optional<int> getFitBatchSize() const { return fitBatchSize; }
  std::optional<int> getFixedBatchSize() const { return fixedBatchSize; }

protected:
  /// Returns how advice names a change of the context's precisions: the run requirements' setters,
  /// or the fields of the explicit HE config requirement compile took (which refuses the setters
  /// beside it).
  InputValueCheck::PrecisionSetter getPrecisionSetter() const
  {
    return explicitRequirement ? InputValueCheck::PrecisionSetter::EXPLICIT_REQUIREMENT
                               : InputValueCheck::PrecisionSetter::RUN_REQUIREMENTS;
  }

  /// Loads the base body (loadImpl), then a derived class's part by loadOwn; when either throws,
  /// the base fields are put back as they were and the error passes on. A derived loadImpl calls
  /// it so that a failed load leaves the whole encoder unchanged.
  void loadImplThen(std::istream& stream, const std::function<void()>& loadOwn);

  std::vector<PlainTensorMetadata> inputsPlainTensorMetadata;
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  bool fitMode = false;
  std::optional<int> fitBatchSize;
  std::optional<int> fixedBatchSize;
  // Whether the model's profile came from an explicit HE config requirement, and the fractional
  // precision its compile raised to the most the ring holds (-1: none; neither saved).
  bool explicitRequirement = false;
  int raisedFractionalFrom = -1;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
};

} // namespace orvane
