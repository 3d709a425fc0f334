// The encrypted logistic-regression model: modes and layouts, initialisation, metadata and
// prediction.

#include "ai/logistic_regression/LogisticRegression.h"

#include "ai/logistic_regression/LogisticRegressionIoEncoderImpl.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/SavedFormDigest.h"
#include "math/algorithms/LinearRegressionEstimator.h"
#include "math/functions/FunctionLevels.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// The sign is taken of 0.0005 z: the approximation's input range [-1, 1] then covers |z| <= 2000.
constexpr double LR_SIGN_INPUT_FACTOR = 0.0005;
// Both repetition counts go to signInPlace in applyActivation. The level counters run that same
// function, so a change here shows up in their counts without further edits.
constexpr int LR_SIGN_G_REP = 4;
constexpr int LR_SIGN_F_REP = 1;

} // namespace

LogisticRegression::LogisticRegression(const HeContext& he) : HeModel(he) {}

LogisticRegression::LogisticRegression() = default;

LogisticRegression::~LogisticRegression() = default;

// Puts every field listed here back to the prediction layout: features in tile dimension 0,
// samples in dimension 2. init calls it before filling the model and again when filling fails, so
// a failed init leaves none of these fields half set. init also relies on these defaults, since it
// overwrites the two dimensions only for fitting.
void LogisticRegression::resetOwnState()
{
  numFeatures = 0;
  negateSigmoid = false;
  tileLayout = TTShape();
  weights.reset();
  bias.reset();
  activation = LRActivationType::NONE;
  featuresDim = 0;
  batchDim = 2;
  linearRegressionEstimator.reset();
  startWeights.reset();
  fitRunning = false;
}

std::shared_ptr<PlainModel> LogisticRegression::getPlainModel() const
{
  return std::make_shared<LogisticRegressionPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> LogisticRegression::createIoEncoderImpl() const
{
  validateInit();
  return std::make_shared<LogisticRegressionIoEncoderImpl>(*this);
}

// Collects the fit settings that can be read without decrypting anything. The encrypted weights
// are represented by their digest, and withClearWeights adds the values where they can be
// obtained.
LogisticRegressionFitRange::Settings LogisticRegression::getFitSettingsWithoutWeights() const
{
  LogisticRegressionFitRange::Settings res;
  res.activation = activation;
  res.learningRate = getFitHyperParams().learningRate;
  res.epochs = getFitHyperParams().numberOfEpochs;
  res.iterations = getFitHyperParams().numberOfIterations;
  res.features = numFeatures;
  res.startDigest = getWeightsDigest();
  // Encrypted weights have a level budget, which is turned here into whole epochs: 10 steps left
  // at 4 iterations per epoch give 2. The inner max avoids dividing by zero iterations, and the
  // min clamps the long long quotient before it is narrowed to int.
  if (const auto w = std::dynamic_pointer_cast<const CTileTensor>(weights); w != nullptr)
    if (const std::optional<FitLevels> levels = getFitLevels(*w); levels.has_value())
      res.levelEpochs = static_cast<int>(
          std::min<long long>(levels->steps / std::max(res.iterations, 1), std::numeric_limits<int>::max()));
  return res;
}

// Empty for models that predict, for the closed-form estimator and for an activation with no known
// score range. Otherwise the result still depends on withClearWeights finding readable weights.
std::optional<LogisticRegressionFitRange::Settings> LogisticRegression::getFitRangeSettings() const
{
  validateInit();
  if (!isFitMode() || isLinearRegressionFitByEstimator() ||
      (activation != LRActivationType::NONE && !LogisticRegressionFitRange::getScoreRange(activation)))
    return std::nullopt;
  return withClearWeights(getFitSettingsWithoutWeights());
}

std::optional<LogisticRegressionFitRange::Settings> LogisticRegression::getPredictRangeSettings() const
{
  validateInit();
  if (isFitMode() || isLinearRegressionFitByEstimator())
    return std::nullopt;
  LogisticRegressionFitRange::Settings res;
  res.activation = activation;
  res.features = numFeatures;
  return withClearWeights(res);
}

// Fills in the weights and bias from the cheapest source available: the clear copy kept by init,
// then plain tiles, then decryption. The other settings pass through unchanged. The result is
// empty when none of the three applies, so callers must handle having no range to check.
std::optional<LogisticRegressionFitRange::Settings>
LogisticRegression::withClearWeights(LogisticRegressionFitRange::Settings res) const
{
  if (startWeights.has_value()) {
    res.weights = startWeights->first;
    res.bias = startWeights->second;
    return res;
  }
  // An empty context's tiles hold no values (compile's simulated run).
  if (dynamic_cast<const EmptyContext*>(he) != nullptr)
    return std::nullopt;
  const TTEncoder encoder(*he);
  // Plain weights (a model that is not encrypted, loaded from its saved form too) decode without a key.
  const auto pw = std::dynamic_pointer_cast<const PTileTensor>(weights);
  const auto pb = std::dynamic_pointer_cast<const PTileTensor>(bias);
  if (pw != nullptr && pb != nullptr) {
    res.weights = encoder.decodeDouble(*pw).getFlattened();
    res.bias = encoder.decodeDouble(*pb).at(0);
    return res;
  }
  const auto w = std::dynamic_pointer_cast<const CTileTensor>(weights);
  const auto b = std::dynamic_pointer_cast<const CTileTensor>(bias);
  if (w == nullptr || b == nullptr)
    return std::nullopt;
  // The settings travel inside the struct, so the activation and feature count come back along
  // with the decrypted values. Without a secret key in this context the result is empty.
  return decryptPredictRange(*he, {std::move(res), w, b});
}

// Covers the case getPredictRangeSettings cannot answer: a predicting model with encrypted
// weights, no clear copy and no secret key in its context. The result shares the model's tile
// tensors rather than copying them, and decryptPredictRange can finish the work given a context
// that has the key.
std::optional<LogisticRegression::EncryptedPredictRange> LogisticRegression::getEncryptedPredictRange() const
{
  validateInit();
  if (isFitMode() || isLinearRegressionFitByEstimator() || startWeights.has_value() || he->hasSecretKey() ||
      dynamic_cast<const EmptyContext*>(he) != nullptr)
    return std::nullopt;
  const auto w = std::dynamic_pointer_cast<const CTileTensor>(weights);
  const auto b = std::dynamic_pointer_cast<const CTileTensor>(bias);
  if (w == nullptr || b == nullptr)
    return std::nullopt;
  EncryptedPredictRange res;
  res.settings.activation = activation;
  res.settings.features = numFeatures;
  res.weights = w;
  res.bias = b;
  return res;
}

// Uses the context passed in, not a model's own, so the key may belong to a different context
// object from the one the model was built on.
std::optional<LogisticRegressionFitRange::Settings>
LogisticRegression::decryptPredictRange(const HeContext& he, const EncryptedPredictRange& encrypted)
{
  if (!he.hasSecretKey())
    return std::nullopt;
  const TTEncoder encoder(he);
  LogisticRegressionFitRange::Settings res = encrypted.settings;
  res.weights = encoder.decryptDecodeDouble(*encrypted.weights).getFlattened();
  res.bias = encoder.decryptDecodeDouble(*encrypted.bias).at(0);
  return res;
}

// Identifies the encrypted weights by their saved forms, without needing a key. Weights come
// before the bias in the digested list, and that order has to stay fixed for digests to be
// comparable. Plain weights and empty contexts give 0, which therefore means that no digest
// exists.
uint64_t LogisticRegression::getWeightsDigest() const
{
  const auto w = std::dynamic_pointer_cast<const CTileTensor>(weights);
  const auto b = std::dynamic_pointer_cast<const CTileTensor>(bias);
  // An empty context's tiles hold no ciphertexts (compile's simulated run).
  if (w == nullptr || b == nullptr || dynamic_cast<const EmptyContext*>(he) != nullptr)
    return 0;
  const std::array<const Saveable*, 2> forms{w.get(), b.get()};
  return digestSavedForms(forms);
}

// The batch dimensions named here must agree with the batchDim that init chooses: 0 for fitting, 2
// for prediction. The estimator's two tile dimensions likewise match the count validateTileLayout
// demands.
std::vector<ModelMode> LogisticRegression::getModelModes(const PlainModel& plain) const
{
  const auto& lr = dynamic_cast<const LogisticRegressionPlain&>(plain);
  ModelMode mode;
  mode.tileDims = 3;
  mode.minNumSlotsInTile = -1;
  if (plain.isFitMode()) {
    mode.name = "FITMODE";
    mode.inputsBatchDim = 0;
    if (lr.isLinearRegressionFitByEstimator()) {
      mode.tileDims = 2;
      mode.degenerateDims = {1};
    }
  } else {
    mode.name = "DEFAULT";
    mode.inputsBatchDim = 2;
    mode.outputsBatchDim = 2;
  }
  return {mode};
}

// Reads the model's activation field, so during init the answer is meaningful only once activation
// has been assigned.
bool LogisticRegression::isLinearRegressionFitByEstimator() const
{
  return activation == LRActivationType::NONE && isFitMode() && hyperParams.useLinearRegressionEstimator;
}

bool LogisticRegression::isWeightsAndBiasPacked() const
{
  always_assert(weights->getIsPacked() == bias->getIsPacked());
  return weights->getIsPacked();
}

// Stricter than validateInit: the weights and bias must exist, and so must the estimator when the
// closed form is in use. Existing does not mean packed, because initLinearRegressionFit creates
// both tensors without encoding anything into them.
void LogisticRegression::validateInitInternal() const
{
  validateInit();
  always_assert(!isLinearRegressionFitByEstimator() || linearRegressionEstimator != nullptr);
  always_assert(weights != nullptr && bias != nullptr);
}

// ---------------------------------------------------------------- initialisation

void LogisticRegression::init(const PlainModel& plain, const HeProfile& newProfile, const Tensors& /*inputs*/)
{
  always_assert(getProfile().getLazyMode() == NONE);
  plain.validateInit();
  const auto& lr = dynamic_cast<const LogisticRegressionPlain&>(plain);
  resetOwnState();
  try {
    // Must come before validateTileLayout, which asks isLinearRegressionFitByEstimator for the
    // expected number of dimensions and so depends on this field.
    activation = lr.getActivation();
    validateTileLayout(newProfile.getTileLayout());
    tileLayout = newProfile.getTileLayout();
    // Fitting swaps the roles of tile dimensions 0 and 2. This has to happen before the weights
    // and bias are packed, since both read featuresDim and batchDim. The estimator path replaces
    // these values with its own.
    if (plain.isFitMode()) {
      featuresDim = 2;
      batchDim = 0;
    }
    if (lr.isLinearRegressionFitByEstimator()) {
      // The settings the closed form cannot fit are refused in the words of the call.
      if (const std::string refusal = lr.getEstimatorSettingsRefusal(); !refusal.empty())
        throw std::invalid_argument(
            std::string(newProfile.getIsModelEncrypted() ? "HeModel.encode_encrypt: " : "HeModel.encode: ") + refusal);
      initLinearRegressionFit(lr);
    } else {
      // The clear values are also kept in startWeights, so the range settings can be built later
      // without decoding or decrypting the packed tensors.
      initWeights(lr.getWeights());
      initBias(lr.getBias());
      startWeights = std::make_pair(lr.getWeights().getFlattened(), lr.getBias().at(0));
    }
    fillHeTensorMetadata();
    canSwitchBetweenPredictFitModes = he->getBootstrappable();
  } catch (...) {
    // Undoes whatever was assigned before the failure, then lets the original exception reach the
    // caller.
    resetOwnState();
    throw;
  }
}

void LogisticRegression::validateTileLayout(const TTShape& layout) const
{
  const int expected = isLinearRegressionFitByEstimator() ? 2 : 3;
  if (layout.getNumDims() != expected)
    throw std::invalid_argument("A " + std::to_string(expected) +
                                "-dimensional shape is expected, while the received shape has " +
                                std::to_string(layout.getNumDims()) + " dimensions.");
  if (!layout.areAllDimsIncomplete())
    throw std::invalid_argument("Tile layout is expected to be incomplete");
}

// The one choice between encrypted and plain weights: the result is a CTileTensor in encrypted
// mode and a PTileTensor otherwise. The dynamic casts in withClearWeights and getWeightsDigest
// tell the two kinds of model apart by this type.
std::shared_ptr<TileTensor> LogisticRegression::packTensor(const TTShape& shape, const DoubleTensor& t,
                                                           int chainIndex) const
{
  const TTEncoder encoder(*he);
  if (getIsEncryptedMode()) {
    auto res = std::make_shared<CTileTensor>(*he);
    encoder.encodeEncrypt(*res, shape, t, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(*he);
  encoder.encode(*res, shape, t, chainIndex);
  return res;
}

// Takes n weights as (n, 1, 1) and lines them up with the features of the packed samples.
// Prediction keeps that shape, while fitting turns it into (1, 1, n). The values are duplicated
// along the batch dimension, so one multiplication applies them to all samples in a tile.
void LogisticRegression::initWeights(const DoubleTensor& w)
{
  if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
    throw std::invalid_argument("Weights should have dimensions of (n, 1, 1)");
  const int n = w.getDimSize(0);
  DoubleTensor packed = w;
  if (featuresDim == 2)
    packed.reshape({1, 1, n});
  weights = packTensor(tileLayout.getWithDuplicatedDim(batchDim), packed, getBaseChainIndex());
  numFeatures = n;
}

void LogisticRegression::initBias(const DoubleTensor& b)
{
  if (b.order() != 3 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1 || b.getDimSize(2) != 1)
    throw std::invalid_argument("Bias should have dimensions of (1, 1, 1)");
  // The bias is a single value, duplicated along both features and samples so that it can be added
  // to each score in a tile. It starts one chain index below the weights because predictImpl adds
  // it after the multiplication by the weights, not before.
  bias = packTensor(tileLayout.getWithDuplicatedDims({featuresDim, batchDim}), b, getBaseChainIndex() - 1);
}

void LogisticRegression::fillHeTensorMetadata()
{
  always_assert(inputsHeTensorMetadata.size() > 0);
  // Each mapping lists, per tile dimension, the plain dimension it holds (-1: none).
  int plainOrder = 3;
  // For prediction, 100 samples of 4 features, padded from [100, 4] to [100, 4, 1], are packed as
  // (4, 1, 100). That puts the features in dimension 0, beside the weights, and the samples in
  // dimension 2.
  if (!fitMode) {
    inputsHeTensorMetadata[0].tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 2, 0});
  } else if (isLinearRegressionFitByEstimator()) {
    always_assert(inputsHeTensorMetadata.size() == 2);
    plainOrder = 2;
    inputsHeTensorMetadata[0].tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 1});
    inputsHeTensorMetadata[1].tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 1});
  } else {
    // For fitting, the same samples become (100, 1, 4), matching weights of shape (1, 1, 4).
    // Labels [100, 1] become (100, 1, 1), so samples and labels share the batch dimension 0.
    always_assert(inputsHeTensorMetadata.size() == 2);
    inputsHeTensorMetadata[0].tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 2, 1});
    inputsHeTensorMetadata[1].tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 1, 2});
  }
  // batchDim counts tile dimensions, not plain ones, so the mappings are assigned above before it
  // is applied to each input.
  for (HeTensorMetadata& m : inputsHeTensorMetadata) {
    m.plainTensorMetadata.padToDimNum(plainOrder);
    m.setBatchDimByPackedDim(batchDim);
  }
  if (!fitMode) {
    always_assert(outputsHeTensorMetadata.size() == 1);
    // The output [batch, 1] comes back from the packed (1, 1, batch).
    outputsHeTensorMetadata[0].tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, -1, 0});
    // One value per sample: what tells the output from other data of the same tiles.
    outputsHeTensorMetadata[0].plainTensorMetadata.setShape({-1, 1});
    outputsHeTensorMetadata[0].setBatchDimByPackedDim(batchDim);
  }
}

// Sets up the closed-form fit, which works on one feature in a two-dimensional layout with samples
// in dimension 0 and the feature in dimension 1. No starting weights are encoded.
void LogisticRegression::initLinearRegressionFit(const LogisticRegressionPlain& plain)
{
  featuresDim = 1;
  batchDim = 0;
  numFeatures = 1;
  auto estimator = std::make_shared<LinearRegressionEstimator>(*he);
  estimator->setInverseApproximationPrecision(plain.getInverseApproximationPrecision());
  // The unknown and uniform distributions are described by the smallest and largest x, the normal
  // one by its mean and standard deviation. For any other value the estimator keeps the settings
  // it was constructed with.
  switch (plain.getDistribution()) {
  case LR_UNKNOWN_DISTRIBUTION:
  case LR_UNIFORM_DISTRIBUTION:
    estimator->setDistribution(plain.getDistribution());
    estimator->setMinX(plain.getMinX());
    estimator->setMaxX(plain.getMaxX());
    break;
  case LR_NORMAL_DISTRIBUTION:
    estimator->setDistribution(plain.getDistribution());
    estimator->setMeanX(plain.getMeanX());
    estimator->setStdX(plain.getStdX());
    break;
  default: break;
  }
  // Refused here rather than at fitEnd, after every training batch.
  estimator->validateDistribution();
  linearRegressionEstimator = std::move(estimator);
  // These tensors are created but not packed. They satisfy the null checks of
  // validateInitInternal, while getUsedTiles recognises them as unpacked and reports no tiles.
  weights = std::make_shared<CTileTensor>(*he);
  bias = std::make_shared<CTileTensor>(*he);
}

// ---------------------------------------------------------------- prediction

std::vector<std::shared_ptr<CTileTensor>> LogisticRegression::predictImpl(const CTensors& inputs) const
{
  validateInitInternal();
  always_assert(inputs.size() == 1);
  // Works on a copy, because the multiplication, the bias and the activation all write into r and
  // the caller's input must stay as it was.
  auto r = std::make_shared<CTileTensor>(*inputs[0]);
  weights->multiplyAndSumTo(*r, featuresDim);
  bias->addTo(*r);
  // Negating the score before the activation gives the complementary probability, since
  // sigmoid(-z) = 1 - sigmoid(z): a score of 2 yields about 0.12 instead of 0.88. With no
  // activation the result is simply the negated score.
  if (negateSigmoid)
    r->negate();
  applyActivation(TTFunctionEvaluator(*he), *r, activation);
  return {r};
}

// Static and given its evaluator, so prediction and both level counters run the same operations. A
// change to an activation is then counted exactly as it is executed.
void LogisticRegression::applyActivation(const TTFunctionEvaluator& evaluator, CTileTensor& z,
                                         LRActivationType activation)
{
  switch (activation) {
  case LRActivationType::SIGMOID_POLY_3:
  case LRActivationType::SIGMOID_POLY_7:
  case LRActivationType::SIGMOID_POLY_9:
    // The cast carries the number across from one enum to the other, so each sigmoid value of
    // LRActivationType must equal its counterpart in SigmoidType.
    evaluator.sigmoidInPlace(z, static_cast<SigmoidType>(static_cast<int>(activation)));
    break;
  case LRActivationType::SIGN:
    // sign(z) in [-1, 1], mapped to [0, 1].
    z.multiplyScalar(LR_SIGN_INPUT_FACTOR);
    // A score of 500 enters as 0.25, comes out near 1, and the two steps below turn it into 0.5
    // and then 1. A score of -500 ends near 0 in the same way.
    evaluator.signInPlace(z, LR_SIGN_G_REP, LR_SIGN_F_REP, 1.0, false);
    z.multiplyScalar(0.5);
    z.addScalar(0.5, false);
    break;
  case LRActivationType::NONE: break;
  default: throw std::runtime_error("Invalid activation function.");
  }
}

// The largest score magnitude the activation accepts. For the sign this is the inverse of the
// input factor, 1 / 0.0005 = 2000, so it follows that constant if it changes. The result may be
// empty for the other activations.
std::optional<double> LogisticRegression::getActivationScoreRange(LRActivationType activation)
{
  if (activation == LRActivationType::SIGN)
    return 1 / LR_SIGN_INPUT_FACTOR;
  return LogisticRegressionFitRange::getScoreRange(activation);
}

int LogisticRegression::countActivationLevels(LRActivationType activation)
{
  return FunctionLevels::countTensorLevels(
      [activation](const TTFunctionEvaluator& tfe, CTileTensor& z) { applyActivation(tfe, z, activation); });
}

// Gives the levels of one fit step from the activation alone, without knowing the tile shapes. An
// activation of 5 levels gives 7, or 8 if it is the sign. A negative activation count is passed on
// as -1 instead of being added to.
int LogisticRegression::countFitStepLevels(LRActivationType activation)
{
  if (activation == LRActivationType::NONE)
    return 3;
  const int activationLevels = countActivationLevels(activation);
  if (activationLevels < 0)
    return -1;
  return activationLevels + 2 + (activation == LRActivationType::SIGN ? 1 : 0);
}

// Measures the levels by running one fit step on an empty context with the given shapes, so costs
// that depend on the layout are included.
int LogisticRegression::countFitStepLevels(LRActivationType activation, const TTShape& weights, const TTShape& bias,
                                           const TTShape& samples, const TTShape& labels, double learningRate)
{
  try {
    auto empty = std::make_shared<EmptyContext>();
    empty->init(HeConfigRequirement::insecure(samples.getNumSlotsInTile(), FunctionLevels::COUNT_DEPTH, -1, -1));
    const TTEncoder encoder(*empty);
    // Each tensor as the model and its encoder pack it, the bias a level below the weights.
    const auto packed = [&](const TTShape& shape, int chainIndex) {
      // The 0.5 is a filler: the result is read from chain indices, and an empty context's tiles
      // keep no values.
      DoubleTensor values(shape.getOriginalSizes());
      values.init(std::vector<double>(values.size(), 0.5));
      CTileTensor res(*empty);
      encoder.encodeEncrypt(res, shape, values, chainIndex);
      return res;
    };
    const int top = FunctionLevels::COUNT_DEPTH;
    const CTileTensor w = packed(weights, top);
    const CTileTensor b = packed(bias, top - 1);
    const CTileTensor x = packed(samples, top);
    const CTileTensor y = packed(labels, top);
    // The step of fitStep in the fit layout (features in dimension 2, samples in 0): the scores
    // as predictImpl makes them, then the gradient.
    const int featuresDim = 2;
    const int batchDim = 0;
    // The scores are computed in a copy because gradientOf still needs the samples unchanged.
    CTileTensor p(x);
    w.multiplyAndSumTo(p, featuresDim);
    b.addTo(p);
    applyActivation(TTFunctionEvaluator(*empty), p, activation);
    const auto [gW, gB] = gradientOf(x, p, y, learningRate, featuresDim, batchDim);
    // The deeper of the two gradients decides. Starting from 40, for example, a weight gradient
    // ending at 33 and a bias gradient at 34 give 7 levels.
    return top - std::min(gW.getChainIndex(), gB.getChainIndex());
  } catch (const std::exception&) {
    // A step that cannot be run, for instance because the shapes do not fit together, is reported
    // as -1, the same signal the other overload uses.
    return -1;
  }
}

// Maps each chain index to the number of tiles the model holds there. An estimator model whose
// weights are not packed yet yields an empty map.
std::map<int32_t, int32_t> LogisticRegression::getUsedTiles() const
{
  validateInitInternal();
  std::map<int32_t, int32_t> res;
  if (isLinearRegressionFitByEstimator() && !isWeightsAndBiasPacked())
    return res;
  // Adding rather than assigning keeps the count right if both tensors sit at the same chain
  // index. Straight after init they differ by one, which gives two entries.
  res[weights->getChainIndex()] += weights->getNumUsedTiles();
  res[bias->getChainIndex()] += bias->getNumUsedTiles();
  return res;
}

} // namespace orvane
