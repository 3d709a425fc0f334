// Training of the encrypted logistic-regression model: gradient descent, the estimator fit, the
// switch to predict mode and the way back to a plain model.

#include "ai/logistic_regression/LogisticRegression.h"

#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MemoryRefusal.h"
#include "hebase/utils/NestedCause.h"
#include "math/algorithms/LinearRegressionEstimator.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/functions/FunctionLevels.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

std::pair<std::shared_ptr<CTileTensor>, std::shared_ptr<CTileTensor>>
LogisticRegression::encryptedWeightsAndBias() const
{
  auto w = std::dynamic_pointer_cast<CTileTensor>(weights);
  auto b = std::dynamic_pointer_cast<CTileTensor>(bias);
  if (w == nullptr || b == nullptr)
    throw std::runtime_error("HeModel.fit: the model's weights are not encrypted: a model encoded with "
                             "plaintext weights cannot be trained. Encode it with encrypted weights (encode_encrypt).");
  return {std::move(w), std::move(b)};
}

void LogisticRegression::refuseFitAgain(const CTileTensor& w) const
{
  const int base = getBaseChainIndex();
  const int at = w.getChainIndex();
  if (he->getBootstrappable() || at < 0 || at >= base)
    return;
  throw std::invalid_argument(
      "HeModel.fit: this model was fit already: its weights are at chain index " + std::to_string(at) +
      ", where the fit left them, below the chain index " + std::to_string(base) +
      " that a fit starts from, and this context cannot bootstrap, so a second fit runs out of levels whatever the "
      "context's depth. Fit a newly encrypted model instead (model = plain.get_empty_he_model(he), then "
      "model.encode_encrypt(plain, profile)); to train longer, set fit_hyper_params.number_of_epochs before compile");
}

std::optional<LogisticRegression::FitLevels> LogisticRegression::getFitLevels(const CTileTensor& w,
                                                                              const EncryptedData* inputs) const
{
  if (he->getBootstrappable() || getInputsHeTensorMetadata().empty())
    return std::nullopt;
  FitLevels res;
  res.start = std::min(w.getChainIndex(), getInputsHeTensorMetadata().at(0).chainIndex);
  // The activation as the step applies it, the sign included; the new weights lie that many
  // levels below the lower of w and x.
  if (activation != LRActivationType::NONE) {
    res.perStep = countFitStepLevels(activation);
    if (res.perStep <= 0)
      return std::nullopt;
    res.steps = std::max(res.start, 0) / res.perStep;
    return res;
  }
  // Without an activation the levels of a step depend on the shapes of its batch: each batch's
  // step is counted on its shapes (a partly filled last batch may take a level more), and the
  // steps are walked in the fit's order until the levels run out.
  const auto b = std::dynamic_pointer_cast<const CTileTensor>(bias);
  if (inputs == nullptr || inputs->getNumBatches() == 0 || b == nullptr)
    return std::nullopt;
  std::vector<int> batchLevels;
  std::vector<std::pair<TTShape, TTShape>> counted;
  std::vector<int> countedLevels;
  for (std::size_t i = 0; i < inputs->getNumBatches(); ++i) {
    const EncryptedBatch batch = inputs->getBatch(i);
    if (batch.getNumItems() != 2)
      return std::nullopt;
    const std::pair<TTShape, TTShape> shapes(batch.getItem(0)->getShape(), batch.getItem(1)->getShape());
    const auto known = std::find(counted.begin(), counted.end(), shapes);
    if (known != counted.end()) {
      batchLevels.push_back(countedLevels[known - counted.begin()]);
      continue;
    }
    const int levels = countFitStepLevels(activation, w.getShape(), b->getShape(), shapes.first, shapes.second,
                                          getFitHyperParams().learningRate);
    if (levels <= 0)
      return std::nullopt;
    counted.push_back(shapes);
    countedLevels.push_back(levels);
    batchLevels.push_back(levels);
  }
  res.perStep = *std::max_element(batchLevels.begin(), batchLevels.end());
  const FitHyperParams& fit = getFitHyperParams();
  const long long wanted = static_cast<long long>(fit.numberOfEpochs) * static_cast<long long>(batchLevels.size());
  int left = std::max(res.start, 0);
  // Each step takes a level at least: the walk ends within start steps.
  while (res.steps < wanted && left >= batchLevels[res.steps % batchLevels.size()]) {
    left -= batchLevels[res.steps % batchLevels.size()];
    ++res.steps;
  }
  return res;
}

void LogisticRegression::refuseFitBeyondLevels(const CTileTensor& w, const EncryptedData& inputs) const
{
  const std::optional<FitLevels> levels = getFitLevels(w, &inputs);
  if (!levels.has_value())
    return;
  const int perStep = levels->perStep;
  const int start = levels->start;
  const long long possible = levels->steps;
  const FitHyperParams& fit = getFitHyperParams();
  const long long steps = static_cast<long long>(fit.numberOfEpochs) * fit.numberOfIterations;
  if (steps <= possible)
    return;
  const long long epochs = possible / std::max(fit.numberOfIterations, 1);
  const auto count = [](long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const std::string allowed =
      epochs == 0 ? "Compile"
                  : "Set fit_hyper_params.number_of_epochs to at most " + std::to_string(epochs) + ", or compile";
  throw std::invalid_argument(
      "HeModel.fit: " + count(fit.numberOfEpochs, "epoch", "epochs") + " of " +
      count(fit.numberOfIterations, "batch", "batches") + " take " + count(steps, "step", "steps") +
      " of gradient descent, each using " + count(perStep, "level", "levels") +
      " (chain indexes), and the fit starts at chain index " + std::to_string(start) +
      " on a context that cannot bootstrap: its levels last for " + count(possible, "step", "steps") + ". " + allowed +
      " the plain model with the epochs it fits (HeModel.compile then chooses a profile with enough "
      "levels) and encrypt the model and its training data again with that profile");
}

const std::string LogisticRegression::FIT_OUT_OF_MEMORY =
    "HeModel.fit: out of memory: an allocation failed while training, where this process may use less memory than "
    "the fit needs (its address-space or data limit, ulimit -v or ulimit -d, its memory cgroup or the machine's "
    "available memory). To fit: compile the plain model under the limits the fit runs with, so that compile prices "
    "the fit against them and names what lowers it, and encrypt the model and its training data with that profile; "
    "or let the process use more memory";

void LogisticRegression::runFitStep(const std::function<void()>& step)
{
  try {
    step();
  } catch (const MemoryRefusal&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw MemoryRefusal(FIT_OUT_OF_MEMORY);
  } catch (const std::nested_exception& e) {
    // A save reports running out of memory as a failed save; the fit saves only for itself.
    if (nestsBadAlloc(e))
      throw MemoryRefusal(FIT_OUT_OF_MEMORY);
    throw;
  }
}

void LogisticRegression::fitImpl(const CTensors& inputs)
{
  runFitStep([&] { fitStep(inputs); });
}

void LogisticRegression::fitStep(const CTensors& inputs)
{
  validateInitInternal();
  always_assert(inputs.size() == 2);
  // The step subtracts encrypted steps from the weights: plaintext tiles cannot take them.
  const auto [w, b] = encryptedWeightsAndBias();
  const CTileTensor& samples = *inputs[0];
  const CTileTensor& labels = *inputs[1];
  const bool byEstimator = isLinearRegressionFitByEstimator();
  if (isVerbose()) {
    std::cout << "Starting LR training iteration. "
              << "Training set size=" << samples.getShape().getDim(batchDim).getOriginalSize();
    if (!byEstimator)
      std::cout << " (initial chain index=" << w->getChainIndex() << ")";
    std::cout << std::endl;
  }

  if (byEstimator) {
    // Column 0 holds x, column 1 y.
    linearRegressionEstimator->addInput(
        std::make_shared<const CTileTensor>(TTRemapOps::getConcatenate(samples, labels, 1)));
    return;
  }

  if (!fitRunning)
    refuseFitAgain(*w);
  fitRunning = true;
  // A failed step ends the fit: the next call starts a new one.
  const auto [gW, gB] = [&] {
    try {
      const std::shared_ptr<CTileTensor> p = predictImpl({inputs[0]}).at(0);
      return gradient(samples, *p, labels, getFitHyperParams().learningRate);
    } catch (...) {
      fitRunning = false;
      throw;
    }
  }();
  // The new weights are copies of the old lowered to the gradient's level tile by tile: a copy of
  // the whole tensor at the old level first would hold every tile there once more.
  const bool chainIndexes = he->getTraits().getUsesChainIndices();
  const auto lowered = [chainIndexes](const CTileTensor& t, const CTileTensor& g) {
    return chainIndexes && t.getChainIndex() > g.getChainIndex() ? t.getSetChainIndex(g) : t;
  };
  auto newWeights = std::make_shared<CTileTensor>(lowered(*w, gW));
  auto newBias = std::make_shared<CTileTensor>(lowered(*b, gB));
  newWeights->sub(gW);
  newBias->sub(gB);
  weights = std::move(newWeights);
  bias = std::move(newBias);
  // The weights the fit started from are gone: a later encoder decrypts the current ones.
  startWeights.reset();
  if (isVerbose())
    std::cout << "Finished iteration (Chain index=" << weights->getChainIndex() << ")" << std::endl;
}

void LogisticRegression::validateFitData(const EncryptedData& inputs) const
{
  runFitStep([&] { validateFitRecord(inputs); });
}

void LogisticRegression::validateFitRecord(const EncryptedData& inputs) const
{
  if (isLinearRegressionFitByEstimator())
    return;
  // An empty context's data hold no values (compile's simulated fit on random inputs).
  if (dynamic_cast<const EmptyContext*>(he) != nullptr)
    return;
  // A fit this model cannot take at all is refused as such first, whatever its activation.
  if (!fitRunning) {
    refuseFitAgain(*encryptedWeightsAndBias().first);
    refuseFitBeyondLevels(*encryptedWeightsAndBias().first, inputs);
  }
  if (!LogisticRegressionFitRange::getScoreRange(activation).has_value())
    return;
  // The weights are compared when this process knows them; a model loaded on the server does not.
  const std::optional<LogisticRegressionFitRange::Settings> known = getFitRangeSettings();
  const LogisticRegressionFitRange::Settings own = known.has_value() ? *known : getFitSettingsWithoutWeights();
  LogisticRegressionFitRange::validateRecord(inputs.getValuesRecord(), own, known.has_value(), "HeModel.fit");
}

std::pair<CTileTensor, CTileTensor> LogisticRegression::gradient(const CTileTensor& x, const CTileTensor& p,
                                                                 const CTileTensor& y, double learningRate) const
{
  return gradientOf(x, p, y, learningRate, featuresDim, batchDim);
}

std::pair<CTileTensor, CTileTensor> LogisticRegression::gradientOf(const CTileTensor& x, const CTileTensor& p,
                                                                   const CTileTensor& y, double learningRate,
                                                                   int featuresDim, int batchDim)
{
  const int m = x.getShape().getDim(batchDim).getOriginalSize();
  const double factor = (1.0 / m) * learningRate;
  CTileTensor c = x.getMultiplyScalar(factor);

  // e = p - y, duplicated over the features.
  CTileTensor e = p;
  e.clearUnknowns();
  if (e.getShape().getDim(featuresDim).isFullyDuplicated())
    e.sub(y.getDuplicateOverDim(featuresDim));
  else
    e.sub(y);
  if (c.getChainIndex() > e.getChainIndex())
    c.setChainIndex(e);
  e.duplicateOverDim(featuresDim);

  CTileTensor gW = c.getMultiplyAndSum(e, batchDim);
  CTileTensor gB = e.getSumOverDim(batchDim);
  gB.multiplyScalar(factor);
  gB.duplicateOverDim(batchDim);
  return {std::move(gW), std::move(gB)};
}

void LogisticRegression::fitEnd()
{
  fitRunning = false;
  if (!isLinearRegressionFitByEstimator())
    return;
  validateInitInternal();
  linearRegressionEstimator->fitSimpleLinearRegression();
  auto newWeights = std::make_shared<CTileTensor>(linearRegressionEstimator->getPhi1());
  auto newBias = std::make_shared<CTileTensor>(linearRegressionEstimator->getPhi0());
  weights = std::move(newWeights);
  bias = std::move(newBias);
}

std::string LogisticRegression::getPredictAfterFitAdvice() const
{
  return std::string(" To predict with the weights fit trained: trained = model.decrypt_decode() is the trained "
                     "plain model, in predict mode; predict with it (trained.predict), or compile it "
                     "(HeModel.compile(trained, requirements)) and encrypt it into a new model "
                     "(trained.get_empty_he_model(he), then encode_encrypt(trained, profile)) to predict on "
                     "encrypted data") +
         (canSwitchBetweenPredictFitModes ? "; or, on this bootstrappable context, call model.switch_to_predict_mode()"
                                          : "") +
         ".";
}

void LogisticRegression::switchToPredictMode()
{
  validateInitInternal();
  if (!canSwitchBetweenPredictFitModes)
    throw std::runtime_error(
        "LogisticRegression.switch_to_predict_mode: unable to switch between fit and predict mode (this model "
        "was not set up for training on a bootstrappable context: train it with fit on such a "
        "context, or create it in predict mode)");
  // Only a model trained by gradient descent, still in fit mode, holds fit-layout weights that
  // the reordering below turns into predict-layout weights.
  validateFitMode();
  if (isLinearRegressionFitByEstimator())
    throw std::logic_error("LogisticRegression.switch_to_predict_mode: a linear regression fitted by the estimator "
                           "cannot switch to predict "
                           "mode; decrypt it with decryptDecode and encode the plain model instead");
  const auto [w, b] = encryptedWeightsAndBias();

  // The weights (1, 1, n) become (n, 1, 1), duplicated over the samples; the bias, duplicated
  // over both dimensions in both layouts, stays.
  auto newWeights = std::make_shared<CTileTensor>(TTRemapOps::getReorderDims(*w, {2, 1, 0}, 1.0));
  newWeights->clearUnknowns();
  newWeights->duplicateOverDim(2);

  ModelMode newMode;
  newMode.name = "DEFAULT";
  newMode.tileDims = 3;
  newMode.inputsBatchDim = 2;
  newMode.outputsBatchDim = 2;

  // The metadata change on the members, restored when a step fails.
  const ModelMode oldMode = mode;
  const std::vector<HeTensorMetadata> oldInputs = inputsHeTensorMetadata;
  const std::vector<HeTensorMetadata> oldOutputs = outputsHeTensorMetadata;
  const std::vector<PlainTensorMetadata> oldPlain = inputsPlainTensorMetadata;
  try {
    fitMode = false;
    mode = newMode;
    featuresDim = 0;
    batchDim = 2;
    inputsHeTensorMetadata.resize(1);
    outputsHeTensorMetadata.resize(1);
    outputsHeTensorMetadata[0].plainTensorMetadata.setBatchDim(0);
    inputsPlainTensorMetadata = {PlainTensorMetadata({-1, numFeatures}, true, 0)};
    for (HeTensorMetadata& m : inputsHeTensorMetadata)
      m.plainTensorMetadata = inputsPlainTensorMetadata[0];
    fillHeTensorMetadata();
    for (HeTensorMetadata& m : inputsHeTensorMetadata)
      m.fillOrigSizesFromPlain();
  } catch (...) {
    fitMode = true;
    mode = oldMode;
    featuresDim = 2;
    batchDim = 0;
    inputsHeTensorMetadata = oldInputs;
    outputsHeTensorMetadata = oldOutputs;
    inputsPlainTensorMetadata = oldPlain;
    throw;
  }
  weights = std::move(newWeights);
}

std::shared_ptr<EncryptedData> LogisticRegression::getEncryptedInternals() const
{
  validateInitInternal();
  validateFitMode();
  const auto [w, b] = encryptedWeightsAndBias();
  EncryptedBatch batch(*he);
  batch.addItem(w);
  batch.addItem(b);
  auto res = std::make_shared<EncryptedData>(*he);
  res->addBatch(batch);
  return res;
}

std::shared_ptr<PlainModel> LogisticRegression::decryptDecode() const
{
  validateInitInternal();
  const TTEncoder encoder(*he);
  // decodeOf decrypts an encrypted tile tensor and decodes a plaintext one.
  const auto decodeOf = [&encoder](const TileTensor& t) {
    if (const auto* c = dynamic_cast<const CTileTensor*>(&t))
      return encoder.decryptDecodeDouble(*c);
    return encoder.decodeDouble(dynamic_cast<const PTileTensor&>(t));
  };
  auto w = std::make_shared<DoubleTensor>(decodeOf(*weights));
  auto b = std::make_shared<DoubleTensor>(decodeOf(*bias));
  return getPlainModelFromDecodedInternals({w, b});
}

std::shared_ptr<PlainModel> LogisticRegression::getPlainModelFromDecodedInternals(const Tensors& internals) const
{
  validateInitInternal();
  PlainModelHyperParams hp;
  hp.verbose = isVerbose();
  hp.logisticRegressionActivation = activation;
  DoubleTensor w = *internals.at(0);
  const DoubleTensor b = *internals.at(1);
  if (w.order() > featuresDim && w.getDimSize(featuresDim) == numFeatures)
    w.reshape({numFeatures, 1, 1});
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->initFromTensor(hp, w, b.at(0));
  return plain;
}

} // namespace orvane
