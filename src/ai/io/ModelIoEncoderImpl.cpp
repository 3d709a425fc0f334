/*
 * Converts plain input tensors into the order and scale a model expects, encrypts them, and undoes
 * both on decrypted outputs, driven by metadata lists copied from a model or read from a stream.
 * On the way in, the checks come first, then preprocess, then encodeEncryptBatch. On the way back,
 * decryptDecodeBatch yields tensors still in the packed form, which postprocess restores. These
 * steps pair tensor i with metadata entry i, so the order of a list matters as much as its length.
 * An object built from a context alone has empty lists until loadImpl fills them.
 */
#include "ai/io/ModelIoEncoderImpl.h"

#include "ai/io/InputShapeRefusal.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/metadata/MetadataListIo.h"
#include "ai/model/HeModel.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/TTEncoder.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// The constant exists for its initialiser, which registers the loader under this class name during
// static initialisation. The name must match the one in saved headers, or a saved object would
// find no loader.
const bool modelIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "ModelIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      // The header has already been read when the loader runs, so the new object starts without
      // metadata and takes only the body from the stream.
      auto obj = std::make_shared<ModelIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// ioScaleApplies tells whether a scale factor changes values: anything but exactly 1 (NaN too).
bool ioScaleApplies(double scaleFactor) { return !(scaleFactor == 1.0); }

// checkIoEncoderInvariants refuses an implementation without inputs, or with outputs in fit mode.
void checkIoEncoderInvariants(bool fitMode, std::size_t numInputs, std::size_t numOutputs)
{
  // The constructor and loadImpl both pass through these tests, so a built object and a loaded one
  // keep the same rule.
  if (numInputs == 0)
    throw std::runtime_error("ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()");
  if (fitMode && numOutputs > 0)
    throw std::runtime_error("ModelIoEncoderImpl: No outputs should exist in fit mode, " + std::to_string(numOutputs) +
                             " outputs are given");
}

} // namespace

// The raw pointer is used for access, while the shared owner keeps the context alive as long as
// this object.
ModelIoEncoderImpl::ModelIoEncoderImpl(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

// Everything needed is copied out of the model, so the encoder can outlive it. Later changes to
// the model are not seen here.
ModelIoEncoderImpl::ModelIoEncoderImpl(const HeModel& model)
    : inputsPlainTensorMetadata(model.getInputsPlainTensorMetadata()), he(&model.getHeContext()),
      heOwner(model.getHeContext().getSharedOwner()), fitMode(model.isFitMode()),
      inputsHeTensorMetadata(model.getInputsHeTensorMetadata()),
      outputsHeTensorMetadata(model.getOutputsHeTensorMetadata())
{
  // Tested before the fit parameters and the profile are read, so a model without input metadata
  // is refused first.
  if (inputsHeTensorMetadata.empty())
    throw std::runtime_error("ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()");
  fitBatchSize = model.getFitHyperParams().fitBatchSize;
  fixedBatchSize = model.getRequirementForFixedBatchSize();
  explicitRequirement = model.getProfile().getExplicitRequirement();
  raisedFractionalFrom = model.getProfile().getRaisedFractionalFrom();
  checkIoEncoderInvariants(fitMode, inputsHeTensorMetadata.size(), outputsHeTensorMetadata.size());
  for (const HeTensorMetadata& m : inputsHeTensorMetadata)
    m.validate(false);
  for (const HeTensorMetadata& m : outputsHeTensorMetadata)
    m.validate(false);
}

ModelIoEncoderImpl::~ModelIoEncoderImpl() = default;

int ModelIoEncoderImpl::getContextId() const { return he->getContextId(); }

// Only the context changes. The metadata stays, so the new context must suit the tile shapes and
// chain indexes already described, which encodeEncryptBatch will use with it.
void ModelIoEncoderImpl::setHeContext(const HeContext& newHe)
{
  heOwner = newHe.getSharedOwner();
  he = &newHe;
}

// loadImpl reads the fields in exactly this order, so both must change together. The fixed batch
// size, the explicit requirement flag and raisedFractionalFrom are not written, and a loaded
// encoder therefore lacks them.
void ModelIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  BinIoUtils::writeBool(stream, fitMode);
  // The flag tells the reader whether a number follows: a fit batch size of 32 is stored as true,
  // 32, and an unset one as false alone.
  BinIoUtils::writeBool(stream, fitBatchSize.has_value());
  if (fitBatchSize)
    BinIoUtils::writeInt32(stream, *fitBatchSize);
  saveMetadataList(stream, inputsHeTensorMetadata);
  saveMetadataList(stream, outputsHeTensorMetadata);
  saveMetadataList(stream, inputsPlainTensorMetadata);
}

// The whole body is read into locals and checked before a member is assigned, so a truncated or
// refused stream leaves the object as it was.
void ModelIoEncoderImpl::loadImpl(std::istream& stream)
{
  const bool loadedFitMode = BinIoUtils::readBool(stream);
  std::optional<int> loadedFitBatchSize;
  if (BinIoUtils::readBool(stream)) {
    loadedFitBatchSize = BinIoUtils::readInt32(stream);
    // A batch must hold at least one sample, so 0 and negative sizes are refused before they can
    // reach the cutting into batches.
    if (*loadedFitBatchSize < 1)
      throw std::runtime_error("ModelIoEncoderImpl: the stored fit batch size " + std::to_string(*loadedFitBatchSize) +
                               " is below 1");
  }
  std::vector<HeTensorMetadata> loadedInputs = loadMetadataList<HeTensorMetadata>(stream, MAX_LOADED_METADATA);
  std::vector<HeTensorMetadata> loadedOutputs = loadMetadataList<HeTensorMetadata>(stream, MAX_LOADED_METADATA);
  std::vector<PlainTensorMetadata> loadedPlain = loadMetadataList<PlainTensorMetadata>(stream, MAX_LOADED_METADATA);
  checkIoEncoderInvariants(loadedFitMode, loadedInputs.size(), loadedOutputs.size());

  fitMode = loadedFitMode;
  fitBatchSize = loadedFitBatchSize;
  // These three are not part of the saved form. They are reset so that values from a model this
  // object was built from do not remain beside the loaded metadata.
  fixedBatchSize.reset();
  explicitRequirement = false;
  raisedFractionalFrom = -1;
  inputsHeTensorMetadata = std::move(loadedInputs);
  outputsHeTensorMetadata = std::move(loadedOutputs);
  inputsPlainTensorMetadata = std::move(loadedPlain);
}

// Loads the base body and then lets loadOwn read the rest from the same stream. On failure the
// base fields return to their old values, but the stream position does not, and loadOwn must
// itself leave its own fields unchanged when it throws.
void ModelIoEncoderImpl::loadImplThen(std::istream& stream, const std::function<void()>& loadOwn)
{
  // The base takes its body as soon as it is read: kept here to be put back when the rest fails.
  const bool oldFitMode = fitMode;
  const std::optional<int> oldFitBatchSize = fitBatchSize;
  const std::optional<int> oldFixedBatchSize = fixedBatchSize;
  const bool oldExplicitRequirement = explicitRequirement;
  const int oldRaisedFractionalFrom = raisedFractionalFrom;
  std::vector<HeTensorMetadata> oldInputs = inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> oldOutputs = outputsHeTensorMetadata;
  std::vector<PlainTensorMetadata> oldPlain = inputsPlainTensorMetadata;
  try {
    // The qualified name bypasses virtual dispatch. A derived loadImpl that calls this method
    // would otherwise be entered again without end.
    ModelIoEncoderImpl::loadImpl(stream);
    loadOwn();
  } catch (...) {
    // Restores every field loadImpl assigns. A field added there must also be saved and restored
    // here, or a failed load would leave old and new state mixed.
    fitMode = oldFitMode;
    fitBatchSize = oldFitBatchSize;
    fixedBatchSize = oldFixedBatchSize;
    explicitRequirement = oldExplicitRequirement;
    raisedFractionalFrom = oldRaisedFractionalFrom;
    inputsHeTensorMetadata = std::move(oldInputs);
    outputsHeTensorMetadata = std::move(oldOutputs);
    inputsPlainTensorMetadata = std::move(oldPlain);
    throw;
  }
}

// ---- Hooks ----

DataPacking ModelIoEncoderImpl::getDataPacking(std::optional<int> numElements) const
{
  std::vector<std::vector<int>> shapes;
  shapes.reserve(inputsPlainTensorMetadata.size());
  for (const PlainTensorMetadata& m : inputsPlainTensorMetadata)
    shapes.push_back(m.getShape());
  // This overload only supplies the described plain shapes, in input order; the overload taking
  // shapes chooses the packing.
  return getDataPacking(shapes, numElements);
}

// Expects tensors that preprocess has already handled, since neither reordering nor scaling
// happens here. The batch is built locally, so an exception leaves the caller with no partial
// result.
EncryptedBatch ModelIoEncoderImpl::encodeEncryptBatch(const Items& batch) const
{
  // The loop indexes the metadata by position in the batch, so a longer batch would read past the
  // end of the list.
  always_assert(inputsHeTensorMetadata.size() == batch.size());
  EncryptedBatch res(*he);
  const TTEncoder encoder(*he, NONE);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto item = std::make_shared<CTileTensor>(*he);
    const HeTensorMetadata& m = inputsHeTensorMetadata[i];
    // Each input is encrypted at its own chain index and tile shape, so the inputs of one batch
    // may differ in both.
    encoder.encodeEncrypt(*item, m.ttShape, *batch[i], m.chainIndex);
    res.addItem(std::move(item));
  }
  return res;
}

void ModelIoEncoderImpl::validateInputShapes(const std::vector<std::vector<int>>& shapes) const
{
  // A training encoder takes the samples and their labels: the general advice ([x] for a model of
  // one input x) would name the wrong fix.
  if (fitMode && inputsPlainTensorMetadata.size() == 2)
    InputShapeRefusal::requireSamplesAndLabels("", shapes.size());
  // Any other count is refused by the general check, which also covers prediction and training
  // encoders that do not describe exactly two inputs.
  ModelIoEncoder::validateNumInputs(static_cast<int32_t>(shapes.size()),
                                    static_cast<int32_t>(inputsPlainTensorMetadata.size()));
  // A training encoder's second input is the labels of the samples.
  InputShapeRefusal::checkInputShapes("", shapes, inputsPlainTensorMetadata, fitMode);
}

namespace {

// ioRequireAtMost refuses more tensors than the model describes, naming both counts.
void ioRequireAtMost(const char* who, const char* what, std::size_t given, std::size_t described)
{
  // Fewer tensors than described are accepted and matched with the first entries. Three outputs
  // for a model of two give "Decoding the outputs: 3 outputs given, the model has 2".
  if (given > described)
    throw std::out_of_range(std::string(who) + ": " + std::to_string(given) + " " + what + " given, the model has " +
                            std::to_string(described));
}

} // namespace

// Returns one tensor per input, in the same order: either the caller's own tensor or a changed
// copy. With skipScale only the reordering is applied, so the values keep their original
// magnitude.
ModelIoEncoderImpl::Items ModelIoEncoderImpl::preprocess(const Items& inputs, bool skipScale) const
{
  ioRequireAtMost("Encoding the inputs", "inputs", inputs.size(), inputsHeTensorMetadata.size());
  Items res;
  res.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const HeTensorMetadata& m = inputsHeTensorMetadata.at(i);
    // An order of 0 means the mapping describes no rearrangement, so the tensor keeps its layout.
    const bool reorder = m.tensorDimensionMapping.getOrder() > 0;
    const bool scale = !skipScale && ioScaleApplies(m.scaleFactor);
    if (!reorder && !scale) {
      // Nothing changes: the input is shared, never modified.
      res.push_back(inputs[i]);
      continue;
    }
    // The caller's tensor is shared and const, so the changes are made on a copy.
    auto t = std::make_shared<DoubleTensor>(*inputs[i]);
    if (reorder) {
      // The conversion to the packed form starts from the original order, so the tensor must be
      // brought to that order first.
      t->changeOrder(m.tensorDimensionMapping.getOrigOrder());
      m.tensorDimensionMapping.convertTensorFromOrigToPacked(*t, m.ttShape);
    }
    if (scale)
      t->multiplyScalar(m.scaleFactor);
    res.push_back(std::move(t));
  }
  return res;
}

// Unlike preprocess, this copies every tensor, because the results are handed out as modifiable
// and must not alias the given ones.
std::vector<std::shared_ptr<DoubleTensor>> ModelIoEncoderImpl::postprocess(const Items& outputs) const
{
  ioRequireAtMost("Decoding the outputs", "outputs", outputs.size(), outputsHeTensorMetadata.size());
  std::vector<std::shared_ptr<DoubleTensor>> res;
  res.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const HeTensorMetadata& m = outputsHeTensorMetadata.at(i);
    auto t = std::make_shared<DoubleTensor>(*outputs[i]);
    if (m.tensorDimensionMapping.getOrder() > 0)
      m.tensorDimensionMapping.convertTensorFromPackedToOrig(*t);
    // Divides out the factor the model's output carries: with a scale factor of 0.25, a decrypted
    // 2 becomes 2 * 4 = 8.
    if (ioScaleApplies(m.scaleFactor))
      t->multiplyScalar(1.0 / m.scaleFactor);
    res.push_back(std::move(t));
  }
  return res;
}

// The tensors keep the batch's item order and are still packed and scaled; the caller passes them
// to postprocess. The item count is not compared with the metadata here.
std::vector<std::shared_ptr<DoubleTensor>> ModelIoEncoderImpl::decryptDecodeBatch(const EncryptedBatch& batch) const
{
  const TTEncoder encoder(*he, NONE);
  std::vector<std::shared_ptr<DoubleTensor>> res;
  res.reserve(batch.getNumItems());
  for (std::size_t i = 0; i < batch.getNumItems(); ++i)
    res.push_back(std::make_shared<DoubleTensor>(encoder.decryptDecodeDouble(*batch.getItem(i))));
  return res;
}

// ---- Checks ----

namespace {

// validateShapesFor runs the shape checks of the inputs of a call and names the call in their
// refusals.
void validateShapesFor(const ModelIoEncoderImpl& im, const std::string& who,
                       const std::vector<std::vector<int>>& shapes)
{
  // The counts are tested here, outside the try, because validateNumInputs throws a runtime_error,
  // which the catch below would let through without the name of the call.
  if (im.getFitMode() && im.getInputsPlainTensorMetadata().size() == 2)
    InputShapeRefusal::requireSamplesAndLabels(who, shapes.size());
  InputShapeRefusal::requireNumInputs(who, shapes.size(), im.getInputsPlainTensorMetadata().size());
  try {
    im.validateInputShapes(shapes);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(who + ": " + e.what());
  }
}

} // namespace

// Shapes are checked before values, so a value check can rely on tensors of the expected number
// and form.
void ModelIoEncoderImpl::validateInputs(const Items& inputs) const
{
  std::vector<std::vector<int>> shapes;
  shapes.reserve(inputs.size());
  for (const auto& t : inputs)
    shapes.push_back(t->getShape());
  validateShapesFor(*this, "ModelIoEncoder.encode_encrypt", shapes);
  validateInputValues(inputs);
}

// Accepts all values. The bound on what may be encrypted applies to the preprocessed values, which
// ModelIoEncoder checks later.
void ModelIoEncoderImpl::validateInputValues(const Items& /*inputs*/) const {}

std::string ModelIoEncoderImpl::describeValueAdvice(const Items& /*inputs*/, double largest) const
{
  // The model's context comes from compile: its run requirements set the precision.
  return InputValueCheck::describeFeatureAdvice(*he, largest, getPrecisionSetter());
}

// Refuses nothing: batches may be appended whatever the output already holds.
void ModelIoEncoderImpl::validateAppend(std::size_t /*heldBatches*/, bool /*valuesSeen*/) const {}

std::string ModelIoEncoderImpl::getValuesRecord(const Items& /*inputs*/) const { return {}; }

// Only shapes can be checked for encrypted inputs, since their values cannot be read without
// decrypting.
void ModelIoEncoderImpl::validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  std::vector<std::vector<int>> shapes;
  shapes.reserve(inputs.size());
  // The metadata describes plain shapes, so the comparison uses the original sizes and not those
  // of the tiles.
  for (const auto& t : inputs)
    shapes.push_back(t->getShape().getOriginalSizes(false));
  validateShapesFor(*this, "ModelIoEncoder.adjust_generic_packing_inputs", shapes);
}

// Compares a given shape with the expected one, where 0 accepts any size and a negative size at
// batchDim stands for the number of samples. Trailing dimensions of size 1 are evened out first,
// then the batch dimension is neutralised, and the rest must match.
void ModelIoEncoderImpl::validateGivenInputShape(const std::vector<int32_t>& givenShape,
                                                 const std::vector<int32_t>& expectedShape, std::optional<int> batchDim)
{
  std::vector<int32_t> shape = givenShape;
  // Surplus trailing ones are dropped: [100,1] becomes [100] where [-1] is expected. A surplus
  // size other than 1 stays, and the differing number of dimensions is refused below.
  while (shape.size() > expectedShape.size() && shape.back() == 1)
    shape.pop_back();
  // Missing trailing ones are added: [16,28,28] becomes [16,28,28,1] for an expected [-1,28,28,1].
  // It stops at the first expected size other than 1, so [100] stays as it is for [-1,4].
  while (shape.size() < expectedShape.size() && expectedShape[shape.size()] == 1)
    shape.push_back(1);
  // A 1-D array where rows of several features are expected (one feature was taken as [samples, 1]
  // above): the fix names only the forms that fit.
  if (shape.size() == 1 && expectedShape.size() == 2 && batchDim == 0) {
    // Every path from here throws. An expected second size of 1 cannot get here, as the padding
    // above has already made the shape two-dimensional.
    const std::string head = "The input has one dimension (shape " + vectorToString(givenShape) +
                             ") where the model expects [samples, " + std::to_string(expectedShape[1]) + "]: ";
    const int32_t features = expectedShape[1];
    const int32_t length = shape[0];
    if (features > 1 && length == features)
      throw std::invalid_argument(head + "reshape it, x.reshape(1, -1) for one sample");
    // A length equal to the feature count was handled above, so this means at least two samples:
    // 12 values for 4 features give 12 / 4 = 3.
    if (features > 1 && length > 0 && length % features == 0)
      throw std::invalid_argument(head + "reshape it, x.reshape(-1, " + std::to_string(features) + ") for " +
                                  std::to_string(length / features) + " samples of " + std::to_string(features) +
                                  " features");
    // For example, 10 values for 4 features leave a remainder of 2, so rows of 4 cannot be formed.
    if (features > 1 && length % features != 0)
      throw std::invalid_argument(head + "its length " + std::to_string(length) + " is not a multiple of the model's " +
                                  std::to_string(features) + " features, so no reshape fits: give each sample's " +
                                  std::to_string(features) + " features as one row");
    // Reached when the expected feature count is not above 1, such as 0 for any size, or when the
    // array is empty, so no sample count can be worked out.
    throw std::invalid_argument(head +
                                "reshape it, x.reshape(1, -1) for one sample or x.reshape(-1, 1) for one feature");
  }
  if (batchDim.has_value() && *batchDim < static_cast<int>(shape.size())) {
    const int d = *batchDim;
    // A negative index names no dimension of either shape.
    if (d < 0 || d >= static_cast<int>(expectedShape.size()))
      throw std::invalid_argument("Batch dimension " + std::to_string(d) +
                                  " is not a valid dimension in the expected shape " + vectorToString(expectedShape));
    // Taking over the expected size lets any number of samples pass the comparison: [32,10]
    // against [-1,10] is compared as [-1,10]. A count of zero passes too, and is refused by the
    // last loop, which looks at givenShape.
    shape[d] = expectedShape[d];
  }
  bool same = shape.size() == expectedShape.size();
  for (std::size_t i = 0; same && i < shape.size(); ++i)
    same = expectedShape[i] == 0 || (batchDim == static_cast<int>(i) && expectedShape[i] < 0) ||
           expectedShape[i] == shape[i];
  if (!same) {
    // Builds a readable form of the expected shape: [-1,0,3] with batch dimension 0 is shown as
    // [samples,any,3].
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < expectedShape.size(); ++i)
      expected.push_back(batchDim == static_cast<int>(i) && expectedShape[i] < 0 ? "samples"
                         : expectedShape[i] == 0                                 ? "any"
                                                                                 : std::to_string(expectedShape[i]));
    std::string want = "[";
    for (std::size_t i = 0; i < expected.size(); ++i)
      want += (i == 0 ? "" : ",") + expected[i];
    // The message shows givenShape, not the adjusted copy, so the user recognises the array that
    // was passed.
    throw std::invalid_argument("The input has shape " + vectorToString(givenShape) + " where the model expects " +
                                want +
                                "]: give each input the shape the model was built for (the same features, in "
                                "the same order)");
  }
  // An input that holds no value cannot be cut into batches or encrypted.
  for (const int32_t size : givenShape)
    if (size <= 0)
      throw std::invalid_argument("The input has shape " + vectorToString(givenShape) +
                                  ", which holds no value: give at least one sample");
}

} // namespace orvane
