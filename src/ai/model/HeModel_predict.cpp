// Prediction and training of an HE model: checks, chain indexes, batch-dimension widening, and the
// epoch and batch loop of training.

#include "ai/model/HeModel.h"

#include "ai/io/InputShapeRefusal.h"
#include "ai/model/HeModelAbort.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// heModelCheckFitBatches refuses batch sizes that do not fill the fit batches: accumulated in
// order, from 0 at the start of every epoch, they must reach fitBatchSize exactly before going
// on (a partial last fit batch ends with its epoch). The message names the sizes given.
void heModelCheckFitBatches(const std::vector<int>& sizes, int fitBatchSize)
{
  int accumulated = 0;
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    accumulated += sizes[b];
    if (accumulated == fitBatchSize)
      accumulated = 0;
    if (accumulated <= fitBatchSize)
      continue;
    // At most the first 12 sizes: a fit may have thousands of batches.
    std::string given;
    for (std::size_t i = 0; i < sizes.size() && i < 12; ++i)
      given += (i == 0 ? "" : ", ") + std::to_string(sizes[i]);
    if (sizes.size() > 12)
      given += ", ... (" + std::to_string(sizes.size()) + " batches)";
    throw std::runtime_error(
        "HeModel.fit: expecting the fit batch size to be a multiple of the system batch size: the batches hold " +
        given + " samples, and batch " + std::to_string(b + 1) + " (" + std::to_string(sizes[b]) +
        " samples) would bring a fit batch to " + std::to_string(accumulated) + " samples, above the fit batch size " +
        std::to_string(fitBatchSize) + ". Nothing was trained: give batches whose sizes fill every fit batch exactly");
  }
}

// heModelDescribeTakes names what a model input takes as the user gives it: "samples of 4
// features" for rows of features, else the plain shape with "samples" for its batch dimension.
std::string heModelDescribeTakes(const PlainTensorMetadata& plain)
{
  const std::vector<int>& shape = plain.getShape();
  const std::optional<int> batchDim = plain.getBatchDim();
  if (shape.size() == 2 && batchDim == 0)
    return "samples of " + std::to_string(shape[1]) + (shape[1] == 1 ? " feature" : " features");
  std::string res = "inputs of shape [";
  for (std::size_t d = 0; d < shape.size(); ++d)
    res += (d == 0 ? "" : ", ") + (batchDim == static_cast<int>(d) ? std::string("samples") : std::to_string(shape[d]));
  return res + "]";
}

// heModelDescribeHeld names what an encrypted input holds, read as this model reads its inputs:
// the samples along the batch dimension and the values of each when it has this model's number of
// dimensions (a tree's encoder packs the features its model reads, so these are not always the
// features given), else the number of values. Another model's packing is named as such when the
// sizes alone match.
std::string heModelDescribeHeld(const TTShape& want, const TTShape& got, std::optional<int> batchDim)
{
  if (batchDim.has_value() && got.getNumDims() == want.getNumDims() && *batchDim < got.getNumDims() &&
      got.getDim(*batchDim).getOriginalSize() > 0) {
    const int samples = got.getDim(*batchDim).getOriginalSize();
    int64_t values = 1;
    bool sameSizes = true;
    for (int d = 0; d < got.getNumDims(); ++d)
      if (d != *batchDim) {
        values *= std::max(got.getDim(d).getOriginalSize(), 1);
        sameSizes = sameSizes && got.getDim(d).getOriginalSize() == want.getDim(d).getOriginalSize();
      }
    return std::to_string(samples) + (samples == 1 ? " sample of " : " samples of ") + std::to_string(values) +
           (values == 1 ? " value" : " values each") + (sameSizes ? ", packed as another model packs them" : "");
  }
  int64_t values = 1;
  for (int d = 0; d < got.getNumDims(); ++d)
    values *= std::max(got.getDim(d).getOriginalSize(), 1);
  return std::to_string(values) + " values packed as another model packs its inputs";
}

// heModelDescribeOwnPacking names the values per sample that this model's encoder packs when
// they are not the values of a sample given (a tree's encoder packs the features its model reads
// only), so that the refusal's two counts compare; empty otherwise.
std::string heModelDescribeOwnPacking(const TTShape& want, const PlainTensorMetadata& plain,
                                      std::optional<int> batchDim)
{
  const std::optional<int> plainBatchDim = plain.getBatchDim();
  if (!batchDim.has_value() || !plainBatchDim.has_value() || *batchDim >= want.getNumDims())
    return "";
  int64_t packed = 1;
  for (int d = 0; d < want.getNumDims(); ++d)
    if (d != *batchDim)
      packed *= std::max(want.getDim(d).getOriginalSize(), 1);
  int64_t given = 1;
  for (int d = 0; d < plain.getOrder(); ++d)
    if (d != *plainBatchDim)
      given *= std::max(plain.getDimSize(d), 1);
  if (packed == given)
    return "";
  return ", which its encoder packs as " + std::to_string(packed) + (packed == 1 ? " value" : " values each");
}

// heModelValidatePredictShapes refuses another model's input (on the same context): other tile sizes or
// duplication (a dimension this model repeats over its tile, or one it does not), other numbers of
// dimensions, or, for a model that takes samples along a batch dimension, other sizes in the other dimensions. An
// operation of the prediction would name the shapes of its operands and no fix. The refusal names the
// input as the user gave it and what this model takes, not the packing.
void heModelValidatePredictShapes(const std::vector<HeTensorMetadata>& metadata,
                                  const std::vector<PlainTensorMetadata>& given, std::optional<int> batchDim,
                                  const HeModel::CTensors& inputs)
{
  for (std::size_t i = 0; i < inputs.size() && i < metadata.size(); ++i) {
    const TTShape& want = metadata[i].ttShape;
    const TTShape& got = inputs[i]->getShape();
    if (want.getNumDims() == 0)
      continue;
    bool same = got.getNumDims() == want.getNumDims();
    for (int d = 0; same && d < want.getNumDims(); ++d)
      same = got.getDim(d).getTileSize() == want.getDim(d).getTileSize() &&
             got.getDim(d).getNumDuplicated() == want.getDim(d).getNumDuplicated() &&
             (!batchDim || d == *batchDim || got.getDim(d).getOriginalSize() == want.getDim(d).getOriginalSize());
    if (same)
      continue;
    const PlainTensorMetadata& plain = i < given.size() ? given[i] : metadata[i].plainTensorMetadata;
    throw std::invalid_argument("HeModel.predict: input " + std::to_string(i) + " holds " +
                                heModelDescribeHeld(want, got, batchDim) + ", where this model takes " +
                                heModelDescribeTakes(plain) + heModelDescribeOwnPacking(want, plain, batchDim) +
                                " (another model's input?): encrypt the input with this model's encoder, "
                                "ModelIoEncoder(model).encode_encrypt");
  }
}

} // namespace

// ---------------------------------------------------------------- prediction

void HeModel::predict(EncryptedData& res, const EncryptedData& inputs) const
{
  validateHeContext();
  validateAnyInit();
  // The predictions would be appended to the inputs, leaving data that holds both.
  if (&res == &inputs)
    throw std::invalid_argument("HeModel.predict: res and inputs are the same EncryptedData, so the predictions would "
                                "be added to the inputs: give a new empty EncryptedData as res");
  requireOwnContext(res.getHeContext());
  requireOwnContext(inputs.getHeContext());
  if (inputs.getNumBatches() == 0)
    throw std::invalid_argument("HeModel.predict: the input holds no batches: encrypt it first with "
                                "ModelIoEncoder.encode_encrypt");
  if (profile.getCircuitOptimization() && inputs.getNumBatches() > 1) {
    // The first batch's samples: as many as one batch holds.
    std::string each;
    const EncryptedBatch first = inputs.getBatch(0);
    const std::optional<int> dim = mode.hasInputsBatchDim() ? mode.getInputsBatchDim() : std::nullopt;
    if (dim.has_value() && first.getNumItems() > 0 && *dim < first.getItem(0)->getShape().getNumDims())
      each = " of at most " + std::to_string(first.getItem(0)->getShape().getDim(*dim).getOriginalSize()) + " samples";
    throw std::invalid_argument("HeModel.predict: the input holds " + std::to_string(inputs.getNumBatches()) +
                                " batches, and a model compiled with circuit optimization predicts one batch at a "
                                "time: encrypt the samples of each batch" +
                                each +
                                " into an EncryptedData of their own (ModelIoEncoder(model).encode_encrypt) and "
                                "predict each");
  }
  // Another model's input is named as such before a check of what its values record.
  for (std::size_t i = 0; i < inputs.getNumBatches(); ++i)
    heModelValidatePredictShapes(inputsHeTensorMetadata, inputsPlainTensorMetadata,
                                 mode.hasInputsBatchDim() ? mode.getInputsBatchDim() : std::nullopt,
                                 inputs.getBatch(i).getItems());
  validatePredictData(inputs);
  // res is appended to once every batch was predicted.
  std::vector<EncryptedBatch> outputs;
  outputs.reserve(inputs.getNumBatches());
  for (std::size_t i = 0; i < inputs.getNumBatches(); ++i) {
    EncryptedBatch batch(*he);
    const std::vector<std::shared_ptr<CTileTensor>> items = predictTensors(inputs.getBatch(i).getItems(), true);
    batch.addItems(CTensors(items.begin(), items.end()));
    outputs.push_back(std::move(batch));
  }
  for (const EncryptedBatch& batch : outputs)
    res.addBatch(batch);
}

void HeModel::predict(EncryptedBatch& res, const EncryptedBatch& inputs) const
{
  requireOwnContext(res.getHeContext());
  validateAnyInit();
  if (&res == &inputs)
    throw std::invalid_argument("HeModel.predict: res and inputs are the same EncryptedBatch, so the predictions would "
                                "be added to the inputs: give a new empty EncryptedBatch as res");
  heModelValidatePredictShapes(inputsHeTensorMetadata, inputsPlainTensorMetadata,
                               mode.hasInputsBatchDim() ? mode.getInputsBatchDim() : std::nullopt, inputs.getItems());
  EncryptedData data(*he);
  data.addBatch(inputs);
  validatePredictData(data);
  const std::vector<std::shared_ptr<CTileTensor>> outputs = predictTensors(inputs.getItems(), true);
  res.addItems(CTensors(outputs.begin(), outputs.end()));
}

std::vector<std::shared_ptr<CTileTensor>> HeModel::predict(const CTensors& inputs) const
{
  return predictTensors(inputs, false);
}

std::vector<std::shared_ptr<CTileTensor>> HeModel::predictTensors(const CTensors& inputs, bool recordChecked) const
{
  validateHeContext();
  validatePredictMode();
  InputShapeRefusal::requireEncryptedInputs("HeModel.predict", inputs.size(), inputsPlainTensorMetadata.size(), false);
  for (const auto& input : inputs)
    requireOwnContext(input->getHeContext());
  if (!recordChecked)
    validatePredictData(EncryptedData(*he));
  validateContext(true, true);

  // Before anything reads the inputs' dimensions: another model's input is named as such.
  heModelValidatePredictShapes(inputsHeTensorMetadata, inputsPlainTensorMetadata,
                               mode.hasInputsBatchDim() ? mode.getInputsBatchDim() : std::nullopt, inputs);
  const std::vector<int> numBatchElements = getNumBatchElements(inputs);
  CTensors modifiedInputs = validateCiAndBootstrapInputs(inputs, "predict");
  const bool reinterpreted = inputsHeTensorMetadata.at(0).plainTensorMetadata.getBatchDim().has_value() &&
                             !hyperParams.modelSpecifiedFixedBatchSize;
  if (reinterpreted)
    modifiedInputs = reinterpretInputs(modifiedInputs);

  std::vector<std::shared_ptr<CTileTensor>> outputs;
  if (profile.getCircuitOptimization()) {
    always_assert(modifiedInputs.size() == 1);
    runCircuitStep("Running ", [&] { outputs = {runCircuit(modifiedInputs[0])}; });
  } else {
    outputs = predictImpl(modifiedInputs);
  }
  return reinterpreted ? reinterpretOutputs(outputs, numBatchElements) : outputs;
}

std::vector<int> HeModel::getNumBatchElements(const CTensors& inputs) const
{
  validateAnyInit();
  std::vector<int> res;
  if (!mode.hasInputsBatchDim())
    return res;
  const int dim = *mode.getInputsBatchDim();
  for (const auto& input : inputs) {
    input->getShape().validateDimExists(dim);
    res.push_back(input->getShape().getDim(dim).getOriginalSize());
  }
  // The inputs of one batch are the parts of the same samples.
  for (std::size_t i = 1; i < res.size(); ++i)
    if (res[i] != res[0])
      throw std::invalid_argument("The inputs hold different numbers of samples: input 0 holds " +
                                  std::to_string(res[0]) + ", input " + std::to_string(i) + " holds " +
                                  std::to_string(res[i]) +
                                  ": give every input the same samples, encrypted together with this model's "
                                  "encoder, ModelIoEncoder(model).encode_encrypt");
  return res;
}

HeModel::CTensors HeModel::validateCiAndBootstrapInputs(const CTensors& inputs, const std::string& call) const
{
  validateAnyInit();
  std::vector<int> chainIndexes;
  if (profile.getCircuitOptimization()) {
    always_assert(ioEncoder != nullptr);
    chainIndexes = ioEncoder->getInputChainIndexes();
  } else {
    for (const HeTensorMetadata& m : inputsHeTensorMetadata)
      chainIndexes.push_back(m.chainIndex);
  }
  always_assert(inputs.size() == chainIndexes.size());

  // Inputs below the expected chain index are refused, even where the context could bootstrap.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int ci = inputs[i]->getChainIndex();
    if (ci < chainIndexes[i])
      throw std::invalid_argument(
          "HeModel." + call + ": input " + std::to_string(i) + " is at chain index " + std::to_string(ci) +
          ", below the " + std::to_string(chainIndexes[i]) +
          " this model starts from: it was computed on already (another predict's output, for example), "
          "or encrypted for another model; give " +
          call +
          " inputs freshly encrypted with this model's encoder, "
          "ModelIoEncoder(model).encode_encrypt");
  }
  if (he->getBootstrappable())
    for (int& ci : chainIndexes)
      ci = he->getChainIndexAfterBootstrapping();

  CTensors res;
  res.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int ci = inputs[i]->getChainIndex();
    if (ci == chainIndexes[i]) {
      res.push_back(inputs[i]);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*inputs[i]);
    if (ci < chainIndexes[i])
      copy->bootstrap();
    if (copy->getChainIndex() > chainIndexes[i])
      copy->setChainIndex(chainIndexes[i]);
    res.push_back(std::move(copy));
  }
  return res;
}

HeModel::CTensors HeModel::reinterpretInputs(const CTensors& inputs) const
{
  validateAnyInit();
  if (!mode.hasInputsBatchDim())
    return inputs;
  const int dim = *mode.getInputsBatchDim();
  CTensors res;
  res.reserve(inputs.size());
  for (const auto& input : inputs) {
    input->getShape().validateDimExists(dim);
    const TTDim& d = input->getShape().getDim(dim);
    const int full = d.getExternalSize() * d.getTileSize();
    if (d.getOriginalSize() == full) {
      res.push_back(input);
      continue;
    }
    // The same ciphertexts under the full size: a copy of them would hold a second set of the
    // inputs through the whole prediction, which compile's run on a full batch does not price.
    std::shared_ptr<CTileTensor> view = input->getSharingTiles();
    view->reinterpretOriginalSize(dim, full);
    res.push_back(std::move(view));
  }
  return res;
}

std::vector<std::shared_ptr<CTileTensor>>
HeModel::reinterpretOutputs(const std::vector<std::shared_ptr<CTileTensor>>& outputs,
                            const std::vector<int>& numBatchElements) const
{
  validateAnyInit();
  always_assert(outputsHeTensorMetadata.size() > 0);
  if (!outputsHeTensorMetadata[0].getPackedBatchDim().has_value()) {
    always_assert(isFitMode());
    return outputs;
  }
  // Every input of a batch holds the same samples (checked by getNumBatchElements), so every
  // output narrows to that one count, whatever the numbers of inputs and outputs.
  always_assert(!numBatchElements.empty());
  const int numSamples = numBatchElements[0];
  std::vector<std::shared_ptr<CTileTensor>> res;
  res.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::optional<int> optOutputBatchDim = outputsHeTensorMetadata.at(i).getPackedBatchDim();
    always_assert(optOutputBatchDim.has_value());
    const int dim = *optOutputBatchDim;
    outputs[i]->getShape().validateDimExists(dim);
    if (outputs[i]->getShape().getDim(dim).getOriginalSize() == numSamples) {
      res.push_back(outputs[i]);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*outputs[i]);
    copy->reinterpretOriginalSize(dim, numSamples);
    res.push_back(std::move(copy));
  }
  return res;
}

// ---------------------------------------------------------------- training

void HeModel::fit(const EncryptedData& inputs)
{
  validateHeContext();
  validateFitMode();
  requireOwnContext(inputs.getHeContext());
  validateContext(true, true);
  const FitHyperParams& fitParams = hyperParams.fitHyperParams;
  const std::size_t numBatches = inputs.getNumBatches();
  if (getClassNameImpl() != "NeuralNet" && numBatches != static_cast<std::size_t>(fitParams.numberOfIterations))
    throw std::runtime_error(fitParams.batchCountMismatch("HeModel.fit", numBatches));

  // Every batch is checked before the first step, so that a refused fit leaves the model as it was.
  const std::optional<int> fitBatchSize = fitParams.fitBatchSize;
  std::vector<int> batchSizes;
  for (std::size_t b = 0; b < numBatches; ++b) {
    const CTensors items = inputs.getBatch(b).getItems();
    InputShapeRefusal::requireEncryptedInputs("HeModel.fit", items.size(), inputsPlainTensorMetadata.size(), true);
    for (const auto& item : items)
      requireOwnContext(item->getHeContext());
    if (fitBatchSize.has_value())
      batchSizes.push_back(getNumBatchElements(items).at(0));
  }
  if (fitBatchSize.has_value())
    heModelCheckFitBatches(batchSizes, *fitBatchSize);
  validateFitData(inputs);

  for (int epoch = 0; epoch < fitParams.numberOfEpochs; ++epoch) {
    // Each epoch starts a new fit batch, as the plain model's epochs start from the first sample.
    int accumulated = 0;
    for (std::size_t b = 0; b < numBatches; ++b) {
      const CTensors items = inputs.getBatch(b).getItems();
      if (fitBatchSize.has_value())
        accumulated += batchSizes[b];
      fitImpl(validateCiAndBootstrapInputs(items, "fit"));
      if (he->wasAbortFlagRaised())
        throw HeModelAbort();
      if (!fitBatchSize.has_value() || accumulated == *fitBatchSize) {
        accumulated = 0;
        fitBatchEnd();
      }
    }
    // A partial last fit batch ends with its epoch.
    if (accumulated > 0)
      fitBatchEnd();
  }
  fitEnd();
}

void HeModel::fit(const CTensors& inputs)
{
  validateHeContext();
  InputShapeRefusal::requireEncryptedInputs("HeModel.fit", inputs.size(), inputsPlainTensorMetadata.size(), true);
  for (const auto& input : inputs)
    requireOwnContext(input->getHeContext());
  fitImpl(validateCiAndBootstrapInputs(inputs, "fit"));
}

} // namespace orvane
