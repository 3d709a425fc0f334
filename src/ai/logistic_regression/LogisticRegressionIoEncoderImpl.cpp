#include "ai/logistic_regression/LogisticRegressionIoEncoderImpl.h"

#include "ai/io/IntegerRange.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

const bool lrIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "LogisticRegressionIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<LogisticRegressionIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// The most weights a saved encoder may hold.
constexpr int32_t LR_MAX_LOADED_FEATURES = 1 << 24;

// The tags before a gradient-descent fit's settings in the saved body: "LRF3" in its bytes, with
// the fit's batches an epoch and the digest of the model's encrypted starting weights; "LRF2" of
// earlier builds, without the digest; "LRF1", without the batches either.
constexpr int32_t LR_FIT_RANGE_TAG_DIGEST = 0x3346524c;
constexpr int32_t LR_FIT_RANGE_TAG = 0x3246524c;
constexpr int32_t LR_FIT_RANGE_TAG_NO_ITERATIONS = 0x3146524c;

// lrLoadFitRange reads the tag, the activation and the settings that bound the fit (nothing when
// the saved encoder did not know the starting weights, or, saved with "LRF1", the fit's batches).
std::optional<LogisticRegressionFitRange::Settings> lrLoadFitRange(std::istream& stream, LRActivationType& activation)
{
  const auto refuse = [](const std::string& what) {
    return std::runtime_error("The saved model encoder cannot be loaded: " + what);
  };
  const int32_t tag = BinIoUtils::readInt32(stream);
  if (tag != LR_FIT_RANGE_TAG_DIGEST && tag != LR_FIT_RANGE_TAG && tag != LR_FIT_RANGE_TAG_NO_ITERATIONS)
    throw refuse("unknown data after the encoder's settings");
  const int32_t a = BinIoUtils::readInt32(stream);
  if (!stream || a < 0 || a > static_cast<int32_t>(LRActivationType::NONE))
    throw refuse("the saved activation " + std::to_string(a) + " is outside 0-4");
  activation = static_cast<LRActivationType>(a);
  if (!BinIoUtils::readBool(stream))
    return std::nullopt;
  LogisticRegressionFitRange::Settings res;
  res.activation = activation;
  res.learningRate = BinIoUtils::readDouble(stream);
  res.epochs = BinIoUtils::readInt32(stream);
  if (tag != LR_FIT_RANGE_TAG_NO_ITERATIONS)
    res.iterations = BinIoUtils::readInt32(stream);
  const int32_t n = BinIoUtils::readInt32(stream);
  if (!stream || n < 1 || n > LR_MAX_LOADED_FEATURES || res.epochs < 0 || res.iterations < 1 ||
      !std::isfinite(res.learningRate))
    throw refuse("the saved fit settings are out of range");
  for (int32_t i = 0; i < n; ++i)
    res.weights.push_back(BinIoUtils::readDouble(stream));
  res.bias = BinIoUtils::readDouble(stream);
  res.features = n;
  if (tag == LR_FIT_RANGE_TAG_DIGEST)
    res.startDigest = static_cast<uint64_t>(BinIoUtils::readSizeT(stream));
  if (!stream)
    throw refuse("the saved encoder is truncated");
  // Without the fit's batches the bound would cover one call's data as the whole fit's.
  if (tag == LR_FIT_RANGE_TAG_NO_ITERATIONS)
    return std::nullopt;
  return res;
}

} // namespace

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const LogisticRegression& model)
    : ModelIoEncoderImpl(model), estimatorFit(model.isLinearRegressionFitByEstimator()),
      gradientFit(model.isFitMode() && !estimatorFit), activation(model.getActivation()),
      fitRange(model.isFitMode() ? model.getFitRangeSettings() : model.getPredictRangeSettings())
{
  // Weights encrypted under a key the context does not hold yet are decrypted once it does.
  if (!fitRange.has_value())
    encryptedRange = model.getEncryptedPredictRange();
  if (!estimatorFit)
    return;
  std::ostringstream settings;
  model.getLinearRegressionEstimator()->saveSettings(settings);
  estimatorSettings = settings.str();
}

LogisticRegressionIoEncoderImpl::~LogisticRegressionIoEncoderImpl() = default;

void LogisticRegressionIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  ModelIoEncoderImpl::saveImpl(stream);
  BinIoUtils::writeBool(stream, estimatorFit);
  if (estimatorFit)
    stream.write(estimatorSettings.data(), static_cast<std::streamsize>(estimatorSettings.size()));
  // A predicting encoder's weights travel in the same record, the fit's settings at their defaults.
  const std::optional<LogisticRegressionFitRange::Settings> range = gradientFit ? fitRange : getPredictRange();
  if (estimatorFit || !activation.has_value() || (!gradientFit && !range.has_value()))
    return;
  BinIoUtils::writeInt32(stream, LR_FIT_RANGE_TAG_DIGEST);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(activation.value_or(LRActivationType::NONE)));
  BinIoUtils::writeBool(stream, range.has_value());
  if (!range.has_value())
    return;
  BinIoUtils::writeDouble(stream, range->learningRate);
  BinIoUtils::writeInt32(stream, range->epochs);
  BinIoUtils::writeInt32(stream, range->iterations);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(range->weights.size()));
  for (double w : range->weights)
    BinIoUtils::writeDouble(stream, w);
  BinIoUtils::writeDouble(stream, range->bias);
  BinIoUtils::writeSizeT(stream, range->startDigest);
}

void LogisticRegressionIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    const bool loadedFit = BinIoUtils::readBool(stream);
    std::string loadedSettings;
    if (loadedFit) {
      // The estimator checks the settings and reads exactly their 44 bytes.
      LinearRegressionEstimator estimator(*he);
      estimator.loadSettings(stream);
      std::ostringstream settings;
      estimator.saveSettings(settings);
      loadedSettings = settings.str();
    }
    // The form of earlier builds ends here: their activation is unknown.
    std::optional<LRActivationType> loadedActivation;
    std::optional<LogisticRegressionFitRange::Settings> loadedRange;
    if (stream.peek() != std::char_traits<char>::eof()) {
      LRActivationType read = LRActivationType::NONE;
      loadedRange = lrLoadFitRange(stream, read);
      loadedActivation = read;
    }
    stream.clear(stream.rdstate() & ~std::ios::eofbit);
    estimatorFit = loadedFit;
    estimatorSettings = std::move(loadedSettings);
    gradientFit = fitMode && !loadedFit;
    activation = loadedActivation;
    fitRange = std::move(loadedRange);
    encryptedRange.reset();
    uncheckedReported = false;
  });
}

std::optional<LogisticRegressionFitRange::Settings> LogisticRegressionIoEncoderImpl::getPredictRange() const
{
  if (fitMode || estimatorFit)
    return std::nullopt;
  std::optional<LogisticRegressionFitRange::Settings> res = fitRange;
  if (!res.has_value() && encryptedRange.has_value())
    res = LogisticRegression::decryptPredictRange(*he, *encryptedRange);
  if (!res.has_value() || static_cast<int>(res->weights.size()) != res->features)
    return std::nullopt;
  return res;
}

void LogisticRegressionIoEncoderImpl::validateInputShapes(const std::vector<std::vector<int>>& shapes) const
{
  // The features of a sample: its dimensions past the first.
  if (estimatorFit && !shapes.empty() && shapes[0].size() >= 2) {
    int64_t features = 1;
    for (std::size_t d = 1; d < shapes[0].size(); ++d)
      features *= shapes[0][d];
    if (features > 1)
      throw std::invalid_argument(
          "input 0: the samples x hold " + std::to_string(features) +
          " features, and a trainable linear regression (activation none) with use_linear_regression_estimator "
          "True, the default, is fitted in closed form for one feature: " +
          LogisticRegressionPlain::getEstimatorFeaturesFix() +
          "; gradient descent of these samples takes "
          "number_of_features " +
          std::to_string(features));
  }
  ModelIoEncoderImpl::validateInputShapes(shapes);
}

void LogisticRegressionIoEncoderImpl::validateInputValues(const Items& inputs) const
{
  if (!estimatorFit && !gradientFit) {
    validatePredictions(*inputs.at(0));
    return;
  }
  // A value that cannot be encrypted at all is refused next, by the encoder's value check, with its place.
  const DoubleTensor& x = *inputs.at(0);
  const double bound = InputValueCheck::getBound(*he);
  if (InputValueCheck::findFirstRefused(x, estimatorFit ? std::numeric_limits<double>::infinity() : bound) >= 0)
    return;
  if (gradientFit) {
    if (inputs.size() > 1 && InputValueCheck::findFirstRefused(*inputs[1], bound) < 0)
      validateGradientFit(x, *inputs[1]);
    else if (inputs.size() > 1 && activation == LRActivationType::NONE)
      validateLinearTargets(x, *inputs[1]);
    return;
  }
  // The samples' chain index, where the fit's levels start, and the precision compile raised.
  const SimpleFitCompile compiled{getPrecisionSetter(), inputsHeTensorMetadata.at(0).chainIndex, raisedFractionalFrom};
  LinearRegressionEstimator estimator(*he);
  std::istringstream settings(estimatorSettings);
  estimator.loadSettings(settings);
  // The fit's own check refuses finite values beyond the bound, with advice that also holds the
  // coefficients they make: a precision named for the values alone was refused again for them.
  const double any = std::numeric_limits<double>::infinity();
  if (inputs.size() > 1 && InputValueCheck::findFirstRefused(*inputs[1], any) < 0)
    estimator.validateSimpleInputs(x, *inputs[1], "ModelIoEncoder.encode_encrypt", compiled);
  else
    estimator.validateSimpleInputs(x, "ModelIoEncoder.encode_encrypt", compiled);
}

std::optional<LogisticRegressionIoEncoderImpl::PredictionReach>
LogisticRegressionIoEncoderImpl::findPredictionReach(const LogisticRegressionFitRange::Settings& range,
                                                     const DoubleTensor& x)
{
  const std::vector<double>& w = range.weights;
  const int features = static_cast<int>(w.size());
  // The samples as the encoder packs them: trailing dimensions of size 1 dropped, and 1-D samples of a
  // model of one feature read as a column. Every shape it accepts is bounded here.
  const std::vector<int> shape = x.getShape();
  std::size_t order = shape.size();
  while (order > 2 && shape[order - 1] == 1)
    --order;
  const bool rows = (order == 2 && shape[1] == features) || (order == 1 && features == 1);
  if (features == 0 || !rows)
    return std::nullopt;
  const int samples = shape[0];
  const std::vector<double> values = x.getFlattened(false);
  // The prediction comes out after the last multiplication, at chain index 0, where the room is
  // least. The products and partial sums before it are added modulo the ciphertext modulus: one
  // beyond the room comes back with the rest when the prediction lies inside, so the prediction
  // itself, computed here in the clear, is what must fit (the sum of |x_i| |w_i| refused raw
  // features whose scores came back right).
  PredictionReach res;
  for (int s = 0; s < samples; ++s) {
    double sum = range.bias;
    for (int i = 0; i < features; ++i) {
      const double v = values[static_cast<std::size_t>(s) * features + i];
      if (!std::isfinite(v))
        return std::nullopt;
      sum += v * w[i];
      res.largestX = std::max(res.largestX, std::fabs(v));
    }
    if (std::fabs(sum) > res.reach) {
      res.reach = std::fabs(sum);
      res.value = sum;
      res.sample = s;
    }
  }
  return res;
}

std::string LogisticRegressionIoEncoderImpl::describePredictionAdvice(const PredictionReach& reach) const
{
  const double bound = InputValueCheck::getBound(*he);
  const double room = IntegerRange::getRoom(*he, 0);
  // The powers of ten that bring the features within the bound and, the model fitted again on them
  // and on y so divided, its predictions within the room (they scale with y, its weights with y
  // over the features): the bound on the predictions divides exactly by the power of y.
  int j = 0;
  while (reach.largestX / std::pow(10.0, j) >= bound && j < 400)
    ++j;
  int k = 0;
  while (reach.reach / std::pow(10.0, k) >= room && k < 400)
    ++k;
  std::string res;
  if (std::isfinite(room) && k < 400 && j < 400) {
    const std::string by = "1e" + std::to_string(k);
    const std::string features = "divide the features by 1e" + std::to_string(j);
    if (k == 0)
      res = features + " and fit the model again on them (its predictions stay as they are)";
    else if (j == 0)
      res = "divide the model's weights and intercept by " + by + " (a regression fitted again on y divided by " + by +
            " has them so) and multiply its predictions by " + by;
    else
      res = features + ", " +
            (k > j   ? "the model's weights by 1e" + std::to_string(k - j) + " and its intercept by " + by
             : k < j ? "its intercept by " + by + " and multiply the model's weights by 1e" + std::to_string(j - k)
                     : "the model's weights and intercept by " + by) +
            " (a regression fitted again on the features and y so divided has them so), and multiply its "
            "predictions by " +
            by;
  }
  const double holds = std::max(reach.largestX, 2 * reach.reach);
  const std::optional<InputValueCheck::HoldingPrecisions> precisions =
      InputValueCheck::findHoldingPrecisions(*he, holds);
  if (precisions.has_value()) {
    const std::string q = std::to_string(precisions->integer);
    const bool pair = precisions->fractional != he->getHeConfigRequirement().fractionalPartPrecision;
    res += std::string(res.empty() ? "" : ", or ") + "call HeRunRequirements.set_integer_part_precision(" + q + ")" +
           (pair ? " and set_fractional_part_precision(" + std::to_string(precisions->fractional) + ") together"
                 : std::string()) +
           " before compile (2^" + q + " holds the features, and 2^" + std::to_string(precisions->integer - 1) +
           " the predictions x·w + b, up to " + IntegerRange::figure(reach.reach) + ")";
  } else
    res += std::string(res.empty() ? "" : "; ") + InputValueCheck::describeNoHoldingPrecision(*he, holds);
  return res;
}

void LogisticRegressionIoEncoderImpl::validatePredictions(const DoubleTensor& x) const
{
  const std::optional<LogisticRegressionFitRange::Settings> settings = getPredictRange();
  if (!settings.has_value()) {
    reportUncheckedScores();
    return;
  }
  if (const std::optional<double> range = LogisticRegression::getActivationScoreRange(settings->activation)) {
    validateActivationScores(*settings, x, *range);
    return;
  }
  const double bound = InputValueCheck::getBound(*he);
  // A value that cannot be encrypted at all is refused next, by the encoder's value check, with its
  // place and the advice that holds the predictions too (describeValueAdvice).
  if (InputValueCheck::findFirstRefused(x, bound) >= 0)
    return;
  const std::optional<PredictionReach> reach = findPredictionReach(*settings, x);
  const double room = IntegerRange::getRoom(*he, 0);
  if (!reach.has_value() || reach->reach < room)
    return;
  throw std::invalid_argument("ModelIoEncoder.encode_encrypt: input 0, sample " + std::to_string(reach->sample) +
                              ": the model's prediction x·w + b of it is " + IntegerRange::figure(reach->value) +
                              ", beyond " + IntegerRange::describeRoom(*he, 0) +
                              ": encrypted, it would wrap around and come back wrong with no error. To fit, " +
                              describePredictionAdvice(*reach));
}

void LogisticRegressionIoEncoderImpl::reportUncheckedScores() const
{
  if (uncheckedReported.exchange(true))
    return;
  // A saved encoder that did not know the weights keeps no activation either: its form is that of an
  // earlier build's.
  std::string what;
  if (activation == LRActivationType::NONE)
    what = "each sample's prediction x·w + b against what the context holds where the prediction lands";
  else if (const std::optional<double> range =
               activation.has_value() ? LogisticRegression::getActivationScoreRange(*activation) : std::nullopt) {
    const std::string r = IntegerRange::figure(*range);
    what = "each sample's score x·w + b against [-" + r + ", " + r + "], the range of the model's activation " +
           lrActivationName(*activation);
  } else
    what = "each sample's score x·w + b against the range of the model's activation (a sigmoid polynomial's, or "
           "the sign's ±2000) or, for a model without activation, its prediction x·w + b against what the context "
           "holds";
  const bool keyLater = encryptedRange.has_value();
  const std::string why = keyLater ? "the model's weights are encrypted and this context holds no secret key to "
                                     "decrypt them"
                                   : "it was made where the model's weights were encrypted and the context held no "
                                     "secret key, and saved there (its saved form holds no weights), or it was saved "
                                     "by an earlier build";
  std::cerr << "WARNING: ModelIoEncoder.encode_encrypt: this logistic-regression encoder does not know the model's "
               "weights, so it cannot check "
            << what << ": " << why
            << ". A sample beyond that range is encrypted and comes back wrong with no error (a sigmoid's "
               "probability far outside [0, 1], a wrong sign, a prediction wrapped around). To have the samples "
               "checked, "
            << (keyLater ? "load the secret key into this context (he.load_secret_key_from_file) before encrypting, "
                           "or "
                         : "")
            << "make the encoder with pv.ModelIoEncoder(model) on a context that holds the secret key, or from the "
               "model's plain weights (a model encrypted with model.encode_encrypt(plain, profile))."
            << std::endl;
}

void LogisticRegressionIoEncoderImpl::validateActivationScores(const LogisticRegressionFitRange::Settings& settings,
                                                               const DoubleTensor& x, double range) const
{
  // Features beyond the bound are no reason to pass over the scores: the activation's advice holds
  // them too, and the precision the features' own advice names leaves the scores as they are.
  const std::optional<PredictionReach> reach = findPredictionReach(settings, x);
  if (!reach.has_value() || reach->reach <= range)
    return;
  const LRActivationType a = settings.activation;
  const std::string r = IntegerRange::figure(range);
  throw std::invalid_argument(
      "ModelIoEncoder.encode_encrypt: input 0, sample " + std::to_string(reach->sample) +
      ": the model's score x·w + b of it is " + IntegerRange::figure(reach->value) + ", beyond [-" + r + ", " + r +
      "], the range of its activation " + lrActivationName(a) +
      (a == LRActivationType::SIGN ? " (an approximation of the sign" : " (a polynomial close to the sigmoid") +
      ", wildly wrong outside): encrypted, its output would come back wrong with no error. " +
      describeActivationAdvice(a, *reach, range));
}

std::string LogisticRegressionIoEncoderImpl::describeActivationAdvice(LRActivationType a, const PredictionReach& reach,
                                                                      double range) const
{
  const bool sign = a == LRActivationType::SIGN;
  const std::string r = IntegerRange::figure(range);
  std::string res = "To predict these samples, set PlainModelHyperParams.logistic_regression_activation = "
                    "LRActivation.NONE for the plain model of these weights: its encrypted output is the score "
                    "x·w + b itself, and after decryption " +
                    std::string(sign ? "the label is score > 0" : "the probability is 1 / (1 + exp(-score))");
  // The model without activation returns the scores at chain index 0, where the room is least.
  const double bound = InputValueCheck::getBound(*he);
  if (reach.largestX >= bound || reach.reach >= IntegerRange::getRoom(*he, 0)) {
    const double holds = std::max(reach.largestX, 2 * reach.reach);
    const std::optional<InputValueCheck::HoldingPrecisions> precisions =
        InputValueCheck::findHoldingPrecisions(*he, holds);
    if (precisions.has_value()) {
      // The setting's text closes on what 2^p holds of the features: the scores' part follows inside it.
      std::string setting =
          InputValueCheck::describePrecisionSetting(*he, *precisions, reach.largestX, getPrecisionSetter());
      if (!setting.empty() && setting.back() == ')')
        setting.pop_back();
      res += "; " + setting + ", and 2^" + std::to_string(precisions->integer - 1) + " the scores, up to " +
             IntegerRange::figure(reach.reach) + ")";
    } else
      res += "; " + InputValueCheck::describeNoHoldingPrecision(*he, holds);
  }
  return res + ". Otherwise use a model whose scores on these samples lie within [-" + r + ", " + r + "]";
}

std::string LogisticRegressionIoEncoderImpl::describeValueAdvice(const Items& inputs, double largest) const
{
  const std::optional<LogisticRegressionFitRange::Settings> predictRange = getPredictRange();
  if (predictRange.has_value() && predictRange->activation == LRActivationType::NONE && !inputs.empty()) {
    // The features' own advice holds where the predictions fit the context now and the precision
    // it names: standardising leaves them as they are.
    const std::optional<PredictionReach> reach = findPredictionReach(*predictRange, *inputs[0]);
    const std::optional<InputValueCheck::HoldingPrecisions> own =
        std::isfinite(largest) ? InputValueCheck::findHoldingPrecisions(*he, largest) : std::nullopt;
    const bool ownHolds = own.has_value() && reach.has_value() && reach->reach < IntegerRange::getRoom(*he, 0) &&
                          reach->reach < std::ldexp(1.0, own->integer - 1);
    if (reach.has_value() && std::isfinite(largest) && !ownHolds)
      return ": " + describePredictionAdvice(*reach);
  }
  const std::string plain = ModelIoEncoderImpl::describeValueAdvice(inputs, largest);
  if (!gradientFit || !fitRange.has_value() || inputs.size() < 2 || !std::isfinite(largest))
    return plain;
  const DoubleTensor& x = *inputs[0];
  const std::vector<double> y = inputs[1]->getFlattened();
  const double any = std::numeric_limits<double>::infinity();
  if (InputValueCheck::findFirstRefused(x, any) >= 0 || InputValueCheck::findFirstRefused(*inputs[1], any) >= 0)
    return plain;
  const std::optional<int> batchSize = getFixedBatchSize().has_value() ? getFixedBatchSize() : getFitBatchSize();
  const LRActivationType fitActivation = fitRange->activation;
  // What the context must hold beside the values: 2^p above them, and 2^(p - 1) above what the fit's
  // own check bounds against it.
  double reach = largest;
  try {
    if (fitActivation == LRActivationType::NONE) {
      const LogisticRegressionFitRange::LinearBound whole =
          LogisticRegressionFitRange::computeLinearBound(*fitRange, x, y, batchSize);
      reach = std::max(reach, 2 * 1.5 * std::max(whole.scores, whole.weights));
    } else if (LogisticRegressionFitRange::getScoreRange(fitActivation).has_value()) {
      // The labels and batches are refused with their own fixes once the values fit.
      LogisticRegressionFitRange::validateLabels(fitActivation, y, "", "");
      LogisticRegressionFitRange::validateBatches(*fitRange, x.getDimSize(0), batchSize, "");
      bool inside = true;
      try {
        LogisticRegressionFitRange::validate(*fitRange, x, y, batchSize, "");
      } catch (const std::invalid_argument&) {
        inside = false;
      }
      if (!inside)
        return describeStandardising(x, y, batchSize);
      reach = std::max(reach, 2 * LogisticRegressionFitRange::computeBound(*fitRange, x, y, batchSize).weights);
    }
  } catch (const std::invalid_argument&) {
    return plain;
  }
  const std::optional<InputValueCheck::HoldingPrecisions> precisions =
      std::isfinite(reach) ? InputValueCheck::findHoldingPrecisions(*he, reach) : std::nullopt;
  if (reach <= largest || !precisions.has_value())
    return ModelIoEncoderImpl::describeValueAdvice(inputs, reach);
  // The setting's text closes on what 2^p holds of the values: the fit's part follows inside it.
  std::string setting = InputValueCheck::describePrecisionSetting(*he, *precisions, largest, getPrecisionSetter());
  if (!setting.empty() && setting.back() == ')')
    setting.pop_back();
  const std::string what =
      fitActivation == LRActivationType::NONE ? "the fit's scores and weights, up to " : "the fit's weights, up to ";
  return " or raise integer_part_precision: standardise the features (with scikit-learn's StandardScaler, for "
         "example, and fit the model on the features so transformed), or " +
         setting + ", and 2^" + std::to_string(precisions->integer - 1) + " " + what +
         IntegerRange::figure(fitActivation == LRActivationType::NONE ? reach / 3 : reach / 2) +
         (fitActivation == LRActivationType::NONE ? ", with half as much again for the encryption's noise)" : ")");
}

std::string LogisticRegressionIoEncoderImpl::describeStandardising(const DoubleTensor& x, const std::vector<double>& y,
                                                                   std::optional<int> batchSize) const
{
  const std::string lr = IntegerRange::figure(fitRange->learningRate);
  const std::string epochs =
      std::to_string(fitRange->epochs) + (fitRange->epochs == 1 ? std::string(" epoch") : std::string(" epochs"));
  std::string res = ": standardise the features (with scikit-learn's StandardScaler, for example, and fit the model "
                    "on the features so transformed)";
  const std::optional<double> rate = LogisticRegressionFitRange::getStandardisedRate(*fitRange, x, y, batchSize);
  if (rate.has_value() && *rate > 0 && *rate < fitRange->learningRate)
    res += " with a learning rate of at most " + IntegerRange::figure(*rate) + " for " + epochs;
  return res + "; raising integer_part_precision would not do: with learning rate " + lr + " and " + epochs +
         " the fit's scores x·w + b on the features as given leave the range of its sigmoid polynomial at any "
         "precision";
}

bool LogisticRegressionIoEncoderImpl::isBoundedFit() const
{
  if (!gradientFit)
    return false;
  // The linear descent is checked against the integer range of a context that sets one: on all its
  // batches at once, as the fit takes them in turn (two calls whose own descents stayed inside made
  // a fit whose weights wrapped around, 976 for numpy's 6.1e4).
  if (activation == LRActivationType::NONE)
    return he->getHeConfigRequirement().integerPartPrecision >= 0;
  return !activation.has_value() || LogisticRegressionFitRange::getScoreRange(*activation).has_value();
}

void LogisticRegressionIoEncoderImpl::validateAppend(std::size_t heldBatches, bool valuesSeen) const
{
  if (!isBoundedFit())
    return;
  const std::string bound = "the bound on the fit's scores x·w + b covers all its training data at once";
  if (!valuesSeen)
    throw std::invalid_argument("ModelIoEncoder.adjust_generic_packing_inputs: " + bound +
                                ", from its values, which inputs encrypted elsewhere hide from this encoder: encrypt "
                                "the training data with encode_encrypt, all of it in one call");
  if (heldBatches > 0)
    throw std::invalid_argument("ModelIoEncoder.encode_encrypt: the EncryptedData given holds " +
                                std::to_string(heldBatches) + (heldBatches == 1 ? " batch" : " batches") +
                                " already, whose values this encoder cannot see (an earlier call's, a loaded file's "
                                "or another encoder's): " +
                                bound + ", so encrypt all of it in one call into an empty EncryptedData");
}

std::string LogisticRegressionIoEncoderImpl::getValuesRecord(const Items& inputs) const
{
  if (!gradientFit || !fitRange.has_value() || inputs.size() < 2 ||
      !LogisticRegressionFitRange::getScoreRange(fitRange->activation).has_value())
    return {};
  const std::optional<int> batchSize = getFixedBatchSize().has_value() ? getFixedBatchSize() : getFitBatchSize();
  const LogisticRegressionFitRange::Bound bound =
      LogisticRegressionFitRange::computeBound(*fitRange, *inputs[0], inputs[1]->getFlattened(), batchSize);
  return LogisticRegressionFitRange::getRecord(*fitRange, bound);
}

void LogisticRegressionIoEncoderImpl::validateLinearTargets(const DoubleTensor& x, const DoubleTensor& y) const
{
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (int i = 0; i < y.size(); ++i) {
    // A value that is not finite is refused by the encoder's value check, with its place.
    if (!std::isfinite(y.at(i)))
      return;
    lo = std::min(lo, y.at(i));
    hi = std::max(hi, y.at(i));
  }
  const int p = he->getHeConfigRequirement().integerPartPrecision;
  if (p < 0 || y.size() == 0)
    return;
  const double largest = std::max(std::abs(lo), std::abs(hi));
  const double bound = InputValueCheck::getBound(*he);
  const std::vector<double> targets = y.getFlattened();
  const std::optional<int> batchSize = getFixedBatchSize().has_value() ? getFixedBatchSize() : getFitBatchSize();
  // The least power of ten that y is divided by to lie within the bound, and then for the descent on
  // it to stay inside what the context holds (the fit's own check, on y so divided).
  int k = std::max(static_cast<int>(std::ceil(std::log10(largest / bound))), 0);
  while (largest / std::pow(10.0, k) >= bound)
    ++k;
  std::optional<int> down;
  for (int tries = 0; tries < 12 && !down; ++tries, ++k) {
    std::vector<double> scaled = targets;
    for (double& v : scaled)
      v /= std::pow(10.0, k);
    try {
      if (fitRange.has_value())
        LogisticRegressionFitRange::validate(*fitRange, x, scaled, batchSize, "", he);
      down = k;
    } catch (const std::invalid_argument&) {
      // The descent on y so divided still reaches the bound: a larger power of ten.
    }
  }
  // The precision that holds the targets and, 1.5 times them as the fit's check keeps, the
  // descent's scores and weights below 2^(p - 1).
  double descent = 0;
  if (fitRange.has_value()) {
    const LogisticRegressionFitRange::LinearBound whole =
        LogisticRegressionFitRange::computeLinearBound(*fitRange, x, targets, batchSize);
    descent = std::max(whole.scores, whole.weights);
  }
  const double reach = std::max(2 * largest, 2 * 1.5 * descent);
  const std::optional<InputValueCheck::HoldingPrecisions> precisions =
      InputValueCheck::findHoldingPrecisions(*he, reach);
  std::string advice;
  if (down) {
    const std::string by = "1e" + std::to_string(*down);
    advice = "Divide y by " + by +
             " before encryption (the fitted weights and bias, and the predictions, then come "
             "out divided by " +
             by + ": multiply them by it)";
  }
  if (precisions) {
    const std::string q = std::to_string(precisions->integer);
    const bool pair = precisions->fractional != he->getHeConfigRequirement().fractionalPartPrecision;
    std::string setting;
    if (getPrecisionSetter() == InputValueCheck::PrecisionSetter::EXPLICIT_REQUIREMENT)
      setting = InputValueCheck::describeExplicitChange(*he, precisions->integer, precisions->fractional);
    else
      setting = "call HeRunRequirements.set_integer_part_precision(" + q + ")" +
                (pair ? " and set_fractional_part_precision(" + std::to_string(precisions->fractional) + ") together"
                      : std::string());
    advice += (down ? ", or " : "") +
              (down ? setting : std::string(1, static_cast<char>(std::toupper(setting[0]))) + setting.substr(1)) +
              " before compile (2^" + q + " holds the targets, and 2^" + std::to_string(precisions->integer - 1) +
              " the fit's scores and weights, up to " + IntegerRange::figure(descent) +
              ", with half as much again for the encryption's noise)";
  } else if (!down)
    advice = "Divide y by a power of ten before encryption; " + InputValueCheck::describeNoHoldingPrecision(*he, reach);
  throw std::invalid_argument("ModelIoEncoder.encode_encrypt: the targets y (input 1) of this linear fit range over [" +
                              InputValueCheck::valueToString(lo) + ", " + InputValueCheck::valueToString(hi) +
                              "], beyond the bound 2^" + std::to_string(p) + " = " +
                              InputValueCheck::valueToString(bound) + " of the context's integer_part_precision (" +
                              std::to_string(p) + "): encrypted, they would decrypt to garbage. " + advice);
}

void LogisticRegressionIoEncoderImpl::validateGradientFit(const DoubleTensor& x, const DoubleTensor& y) const
{
  // A sigmoid polynomial bounds the scores; the context bounds those of the linear descent (NONE).
  if (activation.has_value() && *activation != LRActivationType::NONE &&
      !LogisticRegressionFitRange::getScoreRange(*activation).has_value())
    return;
  if (!fitRange.has_value())
    throw std::runtime_error("ModelIoEncoder.encode_encrypt: this encoder does not know the weights the fit starts "
                             "from (it was saved by an earlier build, or built from a trained or loaded model whose "
                             "context holds no secret key), so it cannot bound the fit's scores: build the encoder "
                             "again from the model on the client that holds the secret key");
  const std::optional<int> batchSize = getFixedBatchSize().has_value() ? getFixedBatchSize() : getFitBatchSize();
  LogisticRegressionFitRange::validate(*fitRange, x, y.getFlattened(), batchSize, "ModelIoEncoder.encode_encrypt", he);
}

} // namespace orvane
