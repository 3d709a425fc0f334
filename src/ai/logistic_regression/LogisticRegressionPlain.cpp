// The plain logistic-regression model: initialisation rules, prediction and gradient descent.

#include "ai/logistic_regression/LogisticRegressionPlain.h"

#include "ai/io/InputShapeRefusal.h"
#include "ai/io/IntegerRange.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionFitRange.h"
#include "ai/model/FitHyperParams.h"
#include "ai/profile/HeProfile.h"
#include "ai/weights/H5Parser.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// lrPrintedRow writes numbers as a Python list, a row of more than 10 shortened to its first and last
// 3 around "...", as numpy shortens a long array ("[1, 2, 3, ..., 10, 11, 12]").
std::string lrPrintedRow(const std::vector<double>& values)
{
  constexpr std::size_t whole = 10;
  constexpr std::size_t edge = 3;
  std::ostringstream text;
  text << "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values.size() > whole && i == edge) {
      text << ", ...";
      i = values.size() - edge;
    }
    text << (i == 0 ? "" : ", ") << values[i];
  }
  text << "]";
  return text.str();
}

} // namespace

LogisticRegressionPlain::~LogisticRegressionPlain() = default;

std::string LogisticRegressionPlain::getKindName() const
{
  return getHyperParamsUnchecked().logisticRegressionActivation == LRActivationType::NONE ? "linear-regression model"
                                                                                          : "logistic-regression model";
}

void LogisticRegressionPlain::initCommonInternal(const PlainModelHyperParams& hp)
{
  numFeatures = hp.numberOfFeatures;
  activation = hp.logisticRegressionActivation;
  distribution = hp.linearRegressionDistributionX;
  minX = hp.linearRegressionMinX;
  maxX = hp.linearRegressionMaxX;
  meanX = hp.linearRegressionMeanX;
  stdX = hp.linearRegressionStdX;
  inverseApproximationPrecision = hp.inverseApproximationPrecision;
  // The stated distribution of x is read by the closed-form fit of one feature alone: refused here,
  // where it is given, rather than inside compile's search (several features are refused there).
  if (isEstimatorFit(hp))
    refuseClosedFormUnread(hp, {});
  if (isClosedFormFit(hp))
    return;
  // Any other model reads none of them: every one set away from its default would be ignored, and
  // all are named in one refusal.
  const auto settings = findSettings(hp, SettingsGroup::DISTRIBUTION);
  if (settings.empty())
    return;
  const std::string reader = "the distribution of x is read by the closed-form fit of one feature alone (a trainable "
                             "linear regression of 1 feature, activation NONE, with use_linear_regression_estimator "
                             "True)";
  const std::string them = settings.size() == 1 ? "it" : "them";
  std::string fix;
  if (hp.numberOfFeatures > 1) {
    // Several features: the closed form of one would fit other data, and the fit of these reads none.
    fix = "Leave " + them + " unset: a model of " + std::to_string(hp.numberOfFeatures) +
          " features reads no distribution of x";
  } else {
    // What would make this model the closed-form fit, the one reader of these settings.
    std::vector<std::string> fixes;
    if (!hp.trainable)
      fixes.push_back("trainable True");
    if (activation != LRActivationType::NONE)
      fixes.push_back("logistic_regression_activation NONE");
    if (!hp.useLinearRegressionEstimator)
      fixes.push_back("use_linear_regression_estimator True");
    fix = "Leave " + them + " unset, or set number_of_features 1";
    for (std::size_t i = 0; i < fixes.size(); ++i)
      fix += (i + 1 == fixes.size() ? " and " : ", ") + fixes[i];
    fix += " for the closed-form fit";
  }
  if (settings.size() == 1 && hp.numberOfFeatures <= 1)
    throw SettingsRefusal("PlainModel.create: " + settings[0].first + " is set to " + settings[0].second +
                          ", which this " + getKindName() + " does not read: " + reader + ". " + fix);
  std::string text = "PlainModel.create: this " + getKindName() +
                     (hp.numberOfFeatures > 1 ? " of " + std::to_string(hp.numberOfFeatures) + " features" : "") +
                     " does not read " +
                     (settings.size() == 1 ? "a setting" : std::to_string(settings.size()) + " of the settings") +
                     " given: " + reader + ":";
  for (const auto& [setting, value] : settings)
    text += "\n  " + setting + " is set to " + value;
  throw SettingsRefusal(text + "\n" + fix);
}

bool LogisticRegressionPlain::isEstimatorFit(const PlainModelHyperParams& hp)
{
  return hp.trainable && hp.logisticRegressionActivation == LRActivationType::NONE && hp.useLinearRegressionEstimator;
}

bool LogisticRegressionPlain::isClosedFormFit(const PlainModelHyperParams& hp)
{
  return isEstimatorFit(hp) && hp.numberOfFeatures <= 1;
}

std::string LogisticRegressionPlain::getUndrawnWeightsReason(const PlainModelHyperParams& hp,
                                                             const std::vector<std::string>& fileNames) const
{
  // The least squares start from no weights: random ones would be drawn and never read.
  if (isClosedFormFit(hp))
    return "a trainable linear regression with use_linear_regression_estimator True, the default, is fitted in "
           "closed form (least squares), which starts from no weights. Leave it unset, or set "
           "use_linear_regression_estimator to False to fit its weights by gradient descent from random weights" +
           std::string(fileNames.empty() ? "" : " (and give no weight file)");
  if (!fileNames.empty())
    return "its weights come from the file. Leave it unset, or give no file to start from random weights "
           "(init_random_weights True, with number_of_features)";
  // A model to predict without a file or random weights is refused for lacking its weights.
  if (hp.trainable && !hp.initRandomWeights)
    return "it starts from zero weights while init_random_weights is False. Leave it unset, or set "
           "init_random_weights to True to start from random weights";
  return "";
}

void LogisticRegressionPlain::refuseSettingsBeforeReading(const PlainModelHyperParams& hp,
                                                          const std::vector<std::string>& fileNames) const
{
  // A learning rate no fit can take is refused as such where the descent may still fit the
  // features (several of them); the closed form of one names it with the other unread settings.
  if (hp.trainable && !isClosedFormFit(hp))
    LogisticRegressionFitRange::validateLearningRate(hp.fitHyperParams.learningRate, "PlainModel.create");
  if (isEstimatorFit(hp))
    refuseClosedFormUnread(hp, fileNames);
}

void LogisticRegressionPlain::refuseClosedFormUnread(const PlainModelHyperParams& hp,
                                                     const std::vector<std::string>& fileNames) const
{
  // Each setting the least squares do not read: what it is, how many settings it names, why, its own
  // fix, and what the descent would do with it.
  struct Unread
  {
    std::string subject;
    int count = 1;
    std::string reason;
    std::string fix;
    std::string descent;
  };
  std::vector<Unread> unread;
  for (const auto& [setting, value] : findSettings(hp, SettingsGroup::RANDOM_WEIGHTS))
    unread.push_back({setting + " is set to " + value, 1, "starts from no weights", "Leave it unset",
                      "fit its weights by gradient descent from random weights"});
  const std::string noStep = "takes no step of gradient descent and fits the same line from the samples of one epoch";
  for (const auto& [setting, value] : findSettings(hp, SettingsGroup::FIT))
    unread.push_back(
        {setting + " is set to " + value, 1, noStep, "Leave it unset", "fit its weights by gradient descent"});
  if (const int epochs = hp.fitHyperParams.numberOfEpochs; epochs != FitHyperParams().numberOfEpochs)
    unread.push_back({"fit_hyper_params.number_of_epochs is set to " + std::to_string(epochs), 1, noStep,
                      "Leave it unset", "fit its weights by gradient descent"});
  if (!fileNames.empty()) {
    std::string names;
    for (std::size_t i = 0; i < fileNames.size(); ++i)
      names += (i == 0 ? "" : " and ") + fileNames[i];
    unread.push_back({"the weight file " + names + (fileNames.size() == 1 ? " is" : " are") + " given", 1,
                      "starts from no weights", "Give no weight file", "start gradient descent from its weights"});
  }
  const int features = hp.numberOfFeatures;
  // The closed form of several features fits none of them, and reads no distribution of x either.
  const std::string noDistribution = "the distribution of x is read by the fit of one feature";
  if (features > 1)
    for (const auto& [setting, value] : findSettings(hp, SettingsGroup::DISTRIBUTION))
      unread.push_back({setting + " is set to " + value, 1, noDistribution, "Leave it unset", ""});
  // The stated distribution of x is read by the fit of one feature: the settings of the kind not
  // chosen (or a distribution that holds no values) are named with the rest, the text its own fix.
  std::string distributionText;
  int distributionUnread = 0;
  if (features <= 1) {
    distributionText = LinearRegressionEstimator::describeDistributionRefusal(
        hp.linearRegressionDistributionX, hp.linearRegressionMinX, hp.linearRegressionMaxX, hp.linearRegressionMeanX,
        hp.linearRegressionStdX, LinearRegressionEstimator::HYPER_PARAMS_NAMES);
    const bool normal = hp.linearRegressionDistributionX == LR_NORMAL_DISTRIBUTION;
    const double first = normal ? hp.linearRegressionMinX : hp.linearRegressionMeanX;
    const double second = normal ? hp.linearRegressionMaxX : hp.linearRegressionStdX;
    if (!distributionText.empty() && distributionText.find(", which the stated ") != std::string::npos)
      distributionUnread = (first == 0 ? 0 : 1) + (second == 1 ? 0 : 1);
  }
  if (unread.empty()) {
    if (!distributionText.empty())
      throw SettingsRefusal("PlainModel.create: " + distributionText);
    return;
  }
  const std::string closedForm = "a trainable linear regression with use_linear_regression_estimator True, the "
                                 "default, is fitted in closed form (least squares)";
  const std::string descentSwitch = "set use_linear_regression_estimator to False to ";
  if (features > 1) {
    // Several features: the closed form fits none of them, and its settings' fixes are those of a
    // fit that can run, named with the features (not the descent's rules for a model of zeros).
    const std::string count = std::to_string(features);
    std::string text = "PlainModel.create: this " + getKindName() + " of " + count + " features does not read " +
                       (unread.size() == 1 ? "a setting" : std::to_string(unread.size()) + " of the settings") +
                       " given: " + closedForm +
                       " for one feature, which starts from no weights and takes no step of gradient descent, and "
                       "number_of_features is " +
                       count + ":";
    bool distributionGiven = false;
    for (const Unread& u : unread) {
      distributionGiven = distributionGiven || u.reason == noDistribution;
      text += "\n  " + u.subject + " (" +
              (u.reason == noDistribution ? u.reason
               : u.reason == noStep       ? "the least squares take no step"
                                          : "the least squares start from no weights") +
              ")";
    }
    text += "\nLeave " + std::string(unread.size() == 1 ? "it unset" : "them unset") +
            (fileNames.empty() ? "" : " (give no weight file)") +
            " and set number_of_features to 1 for the closed form of one feature, or fit the " + count +
            " features in closed form with pv.LinearRegressionEstimator (fit_multiple_linear_regression), which "
            "takes none of them; or " +
            descentSwitch + "fit the " + count + " features by gradient descent" +
            (distributionGiven ? " (with the distribution of x left unset, which it does not read)" : "") +
            ", which reads the learning rate, the number of epochs and a weight file "
            "to start from, or the random-weight settings with init_random_weights True";
    throw SettingsRefusal(text);
  }
  if (unread.size() == 1 && distributionText.empty())
    throw SettingsRefusal("PlainModel.create: " + unread[0].subject + ", which this " + getKindName() +
                          " does not read: " + closedForm + ", which " + unread[0].reason + ". " + unread[0].fix +
                          ", or " + descentSwitch + unread[0].descent);
  // Several: named in one refusal, each with its fix, so that one run shows them all.
  int total = distributionUnread;
  for (const Unread& u : unread)
    total += u.count;
  std::string text = "PlainModel.create: this " + getKindName() + " does not read " + std::to_string(total) +
                     " of the settings given: " + closedForm +
                     ", which starts from no weights and takes no step of gradient descent. Each with its fix, or " +
                     descentSwitch + "fit its weights by gradient descent instead:";
  for (const Unread& u : unread)
    text += "\n  " + u.subject + " (the least squares " +
            (u.reason == noStep ? "take no step" : "start from no weights") +
            "): " + (u.fix == "Leave it unset" ? "leave it unset" : "give no weight file");
  if (!distributionText.empty())
    text += "\n  " + distributionText;
  throw SettingsRefusal(text);
}

void LogisticRegressionPlain::refuseClassCount(const PlainModelHyperParams& hp) const
{
  if (hp.numberOfClasses == 2)
    return;
  const std::string count = std::to_string(hp.numberOfClasses);
  const std::string holds =
      activation == LRActivationType::NONE ? " predicts one value per sample" : " classifies 2 classes";
  throw std::invalid_argument(
      "PlainModel.create: unsupported number of classes. Only 2 classes supported. number_of_classes is set to " +
      count + ", but this " + getKindName() + holds +
      " from one row of weights (the one row of \"coef_\" in its file). Leave number_of_classes unset; for " + count +
      " classes, run one two-class model per class (row k of \"coef_\" and element k of \"intercept_\" in a file "
      "of their own) and take the class of the largest score");
}

void LogisticRegressionPlain::doInit(const PlainModelHyperParams& hp, const Streams& streams,
                                     const std::vector<std::string>& fileNames)
{
  initCommonInternal(hp);
  refuseClassCount(hp);

  if (hp.initRandomWeights) {
    if (!streams.empty())
      throw std::invalid_argument("PlainModel.create: no weight file or buffer is read when init_random_weights is "
                                  "True: give none, or set init_random_weights to False");
    if (numFeatures < 0)
      throw std::invalid_argument("PlainModel.create: number_of_features must be set when init_random_weights is True");
    initRandomWeights(hp.minRandValue, hp.maxRandValue, hp.sparseRate);
    return;
  }

  if (streams.size() == 1) {
    const std::string ext = FileUtils::extractExtension(fileNames.at(0));
    if (ext == JSON) {
      initFromJsonStream(*streams[0]);
    } else if (ext == HDF5) {
      const H5Parser parser(*streams[0]);
      initFromHdf5(parser);
    } else {
      throw std::runtime_error(
          "Logistic regression initialization through stream is supported only from JSON or HDF5, " + ext + " given");
    }
    return;
  }

  if (streams.empty() && hp.trainable) {
    if (numFeatures < 0)
      throw std::invalid_argument("PlainModel.create: number_of_features must be set when trainable is True "
                                  "and no initial weight file is given.");
    initZeroWeights();
    return;
  }

  if (streams.empty())
    throw std::invalid_argument("PlainModel.create: no weights file given. This is only "
                                "supported when trainable or init_random_weights is True.");
  throw std::invalid_argument("PlainModel.create: at most one stream is expected. Recieved: " +
                              std::to_string(streams.size()));
}

void LogisticRegressionPlain::doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files)
{
  if (files.empty()) {
    doInit(hp, {}, {});
    return;
  }
  initCommonInternal(hp);
  refuseClassCount(hp);
  if (files.size() > 1)
    throw std::invalid_argument("PlainModel.create: at most one file is expected. Recieved: " +
                                std::to_string(files.size()));
  const std::string& file = files[0];
  const std::string ext = FileUtils::extractExtension(file);
  if (ext == JSON)
    initFromJsonFile(file);
  else if (ext == HDF5)
    initFromHdf5File(file);
  else
    throw std::runtime_error("PlainModel.create: the provided file named " + file +
                             " has a name with invalid file extension. Extension must either be " + JSON + " or " +
                             HDF5);
}

void LogisticRegressionPlain::initFromTensor(const PlainModelHyperParams& hp, const DoubleTensor& w, double b)
{
  if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
    throw std::invalid_argument("Weights should have dimensions of (n, 1, 1)");
  if (!isInitialized()) {
    initCommon(hp);
    initCommonInternal(hp);
  }
  numFeatures = w.getDimSize(0);
  setWeightsAndBias(w, b);
}

void LogisticRegressionPlain::setWeightsAndBias(DoubleTensor w, double b)
{
  DoubleTensor newBias({1, 1, 1});
  newBias.at(0) = b;
  weights = std::move(w);
  bias = std::move(newBias);
}

void LogisticRegressionPlain::updateNumFeatures(int n, const std::string& source)
{
  if (numFeatures >= 0 && numFeatures != n)
    throw std::invalid_argument(source + ", " + std::to_string(n) + " contradicts previous setting of " +
                                std::to_string(numFeatures));
  numFeatures = n;
}

void LogisticRegressionPlain::initRandomWeights(double min, double max, double sparseRate)
{
  DoubleTensor w({numFeatures, 1, 1});
  DoubleTensor b({1, 1, 1});
  w.initRandom(min, max, sparseRate);
  b.initRandom(min, max, sparseRate);
  weights = std::move(w);
  bias = std::move(b);
}

void LogisticRegressionPlain::initZeroWeights() { setWeightsAndBias(DoubleTensor({numFeatures, 1, 1}), 0.0); }

// ---------------------------------------------------------------- prediction and training

std::shared_ptr<DoubleTensor>
LogisticRegressionPlain::computePrediction(const std::shared_ptr<const DoubleTensor>& x) const
{
  return predictWith(*x, weights, bias.at(0));
}

std::shared_ptr<DoubleTensor> LogisticRegressionPlain::predictWith(const DoubleTensor& x, const DoubleTensor& w,
                                                                   double b) const
{
  auto z = std::make_shared<DoubleTensor>();
  x.getMatrixMultiply(w, *z);
  z->addScalar(b);
  switch (activation) {
  case LRActivationType::SIGMOID_POLY_3:
    z->multiplyScalar(FunctionEvaluator::sig3Factor);
    z->elementPolyEval(FunctionEvaluator::sig3Coeffs);
    break;
  case LRActivationType::SIGMOID_POLY_7:
    z->multiplyScalar(FunctionEvaluator::sig7Factor);
    z->elementPolyEval(FunctionEvaluator::sig7Coeffs);
    break;
  case LRActivationType::SIGMOID_POLY_9:
    z->multiplyScalar(FunctionEvaluator::sig9Factor);
    z->elementPolyEval(FunctionEvaluator::sig9Coeffs);
    break;
  case LRActivationType::SIGN: z->sign(); break;
  case LRActivationType::NONE: break;
  default: throw std::runtime_error("Invalid activation function.");
  }
  const std::vector<int> shape = z->getShape();
  always_assert(shape.back() == 1);
  z->reshape({shape[0], 1});
  return z;
}

PlainModel::Tensors LogisticRegressionPlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  // The shape check lets trailing dimensions of size 1 pass, and a model of one feature takes its
  // samples as a 1-D array: the samples are read as rows of features, as the encoder reads them.
  const std::shared_ptr<const DoubleTensor>& x = inputs.at(0);
  if (x->order() == 2)
    return {computePrediction(x)};
  auto rows = std::make_shared<DoubleTensor>(*x);
  rows->changeOrder(2);
  return {computePrediction(rows)};
}

std::pair<DoubleTensor, double> LogisticRegressionPlain::gradient(const DoubleTensor& x, const DoubleTensor& p,
                                                                  const DoubleTensor& y) const
{
  const double k = x.getDimSize(0);
  DoubleTensor d = p;
  d.elementSub(y);
  DoubleTensor xt = x;
  xt.transpose(0, 1);
  DoubleTensor gW;
  xt.getMatrixMultiply(d, gW);
  gW.multiplyScalar(1.0 / k);
  return {std::move(gW), d.sumOfElements() / k};
}

namespace {

// requireFiniteFitData refuses a NaN or infinite value of the training data, naming where it lies.
void requireFiniteFitData(const DoubleTensor& t, const std::string& what)
{
  const int pos = InputValueCheck::findFirstRefused(t, std::numeric_limits<double>::infinity());
  if (pos < 0)
    return;
  throw std::invalid_argument("PlainModel.fit: " + what + InputValueCheck::describeLocation(t.getShape(), pos) +
                              " holds " + InputValueCheck::valueToString(t.at(pos)) +
                              ": the fit needs finite values; remove or replace the missing and infinite values");
}

} // namespace

void LogisticRegressionPlain::fitImpl(const Tensors& inputs)
{
  validateInit();
  // The encrypted model refuses to fit several features by the estimator: its twin does too.
  const std::string several = getEstimatorFeaturesRefusal();
  if (!several.empty())
    throw std::invalid_argument("PlainModel.fit: " + several);
  const DoubleTensor& x = *inputs.at(0);
  // The shape check lets trailing dimensions of size 1 pass; the samples are rows of features.
  InputShapeRefusal::requireRowsOfFeatures("PlainModel.fit", "x (input 0)", x.getShape(), weights.getDimSize(0));
  // The labels as one column [samples, 1]: a 1-D y (or [samples, 1, 1]) passed the shape check as
  // the encoder takes it, and is read the same way.
  DoubleTensor y = *inputs.at(1);
  if (y.order() != 2)
    y.reshape({y.getDimSize(0), 1});
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  const int m = x.getDimSize(0);
  const int batchSize = fit.fitBatchSize.value_or(m);
  if (y.getDimSize(0) != m)
    throw std::invalid_argument("PlainModel.fit: the labels y (input 1) hold " + std::to_string(y.getDimSize(0)) +
                                " values for the " + std::to_string(m) +
                                " samples of x: give one label per sample, y of shape [" + std::to_string(m) + ", 1]");
  // Missing or infinite values would turn every weight into NaN or infinity without an error.
  requireFiniteFitData(x, "x (input 0), ");
  requireFiniteFitData(y, "y (input 1), ");
  LogisticRegressionFitRange::validateLabels(activation, y.getFlattened(), "PlainModel.fit", "y (input 1)");
  const std::vector<std::shared_ptr<DoubleTensor>> samplesBatches = x.getSlices(0, batchSize);
  const std::vector<std::shared_ptr<DoubleTensor>> labelsBatches = y.getSlices(0, batchSize);
  always_assert(samplesBatches.size() == labelsBatches.size());
  if (samplesBatches.size() != static_cast<std::size_t>(fit.numberOfIterations))
    throw std::runtime_error(fit.batchCountMismatch("PlainModel.fit", samplesBatches.size()));
  if (isLinearRegressionFitByEstimator()) {
    fitLeastSquares(x, y);
    return;
  }

  // The epoch runs on copies, taken when every step succeeded.
  DoubleTensor newWeights = weights;
  double newBias = bias.at(0);
  for (std::size_t i = 0; i < samplesBatches.size(); ++i) {
    const std::shared_ptr<DoubleTensor> p = predictWith(*samplesBatches[i], newWeights, newBias);
    // Labels are 0 and 1: the sign steps as the encrypted fit's does, to (1 + sign z) / 2, which is
    // 0.5 at a score of exactly 0.
    if (activation == LRActivationType::SIGN) {
      p->addScalar(1.0);
      p->multiplyScalar(0.5);
    }
    auto [gW, gB] = gradient(*samplesBatches[i], *p, *labelsBatches[i]);
    gW.multiplyScalar(fit.learningRate);
    gW.addDim(2, 1);
    newWeights.elementSub(gW);
    newBias -= fit.learningRate * gB;
  }
  setWeightsAndBias(std::move(newWeights), newBias);
}

void LogisticRegressionPlain::fitLeastSquares(const DoubleTensor& x, const DoubleTensor& y)
{
  const std::vector<double> xs = x.getFlattened();
  const std::vector<double> ys = y.getFlattened();
  always_assert(xs.size() == ys.size() && !xs.empty());
  const auto [lowest, highest] = std::minmax_element(xs.begin(), xs.end());
  if (*lowest == *highest)
    throw std::invalid_argument(
        "PlainModel.fit: the slope is undefined: " +
        (xs.size() == 1 ? "the one sample has x = " + IntegerRange::figure(*lowest)
                        : "every sample has the same x, " + IntegerRange::figure(*lowest) + " (" +
                              std::to_string(xs.size()) + " samples)") +
        ", and a slope needs x to vary (least squares divides by the spread of x, here 0). Give samples of at least "
        "two different x values; where x does not vary, the mean of y is the best constant prediction");
  const double m = static_cast<double>(xs.size());
  double sumX = 0;
  double sumY = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    sumX += xs[i];
    sumY += ys[i];
  }
  const double meanX = sumX / m;
  const double meanY = sumY / m;
  double sxx = 0;
  double sxy = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    sxx += (xs[i] - meanX) * (xs[i] - meanX);
    sxy += (xs[i] - meanX) * (ys[i] - meanY);
  }
  const double slope = sxy / sxx;
  DoubleTensor w({1, 1, 1});
  w.at(0) = slope;
  setWeightsAndBias(std::move(w), meanY - slope * meanX);
}

// ---------------------------------------------------------------- description

bool LogisticRegressionPlain::isLinearRegressionFitByEstimator() const
{
  return activation == LRActivationType::NONE && isFitMode() && getHyperParams().useLinearRegressionEstimator;
}

std::string LogisticRegressionPlain::getEstimatorFeaturesRefusal() const
{
  if (!isLinearRegressionFitByEstimator() || numFeatures <= 1)
    return "";
  return "A trainable linear regression (activation none) with use_linear_regression_estimator True, the default, "
         "is fitted in closed form for one feature, and number_of_features is " +
         std::to_string(numFeatures) + ": " + getEstimatorFeaturesFix();
}

std::string LogisticRegressionPlain::getEstimatorFeaturesFix()
{
  return "set use_linear_regression_estimator to False to fit its weights by gradient descent, or give it one "
         "feature, or fit several features in closed form with pv.LinearRegressionEstimator "
         "(fit_multiple_linear_regression)";
}

std::string LogisticRegressionPlain::getEstimatorSettingsRefusal() const
{
  const std::string several = getEstimatorFeaturesRefusal();
  if (!several.empty() || !isLinearRegressionFitByEstimator())
    return several;
  const int epochs = getHyperParams().fitHyperParams.numberOfEpochs;
  if (epochs != 0)
    return "";
  return "A trainable linear regression (activation none) with use_linear_regression_estimator True, the default, "
         "is fitted in closed form on the samples of its epochs, and fit_hyper_params.number_of_epochs is 0, which "
         "gives it none: set number_of_epochs to 1 (the closed form fits the same line for any number of epochs)";
}

std::string LogisticRegressionPlain::getUnofferedPrecisionsText(const HeRunRequirements& runReq,
                                                                const HeContext& option) const
{
  const std::string refusal = getEstimatorSettingsRefusal();
  return refusal.empty() ? PlainModel::getUnofferedPrecisionsText(runReq, option) : refusal;
}

std::vector<PlainTensorMetadata> LogisticRegressionPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  std::vector<PlainTensorMetadata> res = {PlainTensorMetadata({-1, numFeatures}, true, 0)};
  if (isFitMode())
    res.emplace_back(std::vector<int>{-1, 1}, true, 0);
  return res;
}

std::shared_ptr<HeModel> LogisticRegressionPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<LogisticRegression>(he);
}

int LogisticRegressionPlain::getLeastIntegerPartPrecision() const
{
  if (!isInitialized() || isFitMode() || bias.size() == 0)
    return 0;
  const double b = std::fabs(bias.at(0));
  return b < 1 ? 1 : std::ilogb(b) + 2;
}

std::string LogisticRegressionPlain::getProfileRefusal(const HeProfile& profile, const HeContext& option) const
{
  const int least = getLeastIntegerPartPrecision();
  const HeConfigRequirement& req = profile.getHeConfigRequirement();
  const int precision = req.integerPartPrecision;
  if (least == 0 || precision < 0 || precision >= least)
    return "";
  // The products of the weights and the samples keep more room; the bias is encoded at chain index 0.
  const std::string intercept = "The model's intercept " + IntegerRange::figure(bias.at(0)) + " reaches the bound 2^" +
                                std::to_string(precision - 1) + " = " +
                                IntegerRange::figure(std::ldexp(1.0, precision - 1)) +
                                " of the context's integer_part_precision (" + std::to_string(precision) +
                                "), at which the encrypted model adds it";
  const std::optional<double> range = LogisticRegressionFitRange::getScoreRange(activation);
  if (range.has_value())
    return intercept + ". Its sigmoid polynomial holds scores within [-" + IntegerRange::figure(*range) + ", " +
           IntegerRange::figure(*range) +
           "] only: this intercept alone puts the scores far beyond, where the encrypted probabilities are "
           "meaningless, and no precision mends that. Use a model whose scores x.w + b lie within that range "
           "(scale its weights and intercept down together, or train it again with stronger regularisation)";
  // The predictions x.w + b lie around the intercept (the mean target, on centred features): the
  // precision named holds twice its size, one bit above the intercept alone, which the encoder's
  // check of the predictions refused again (diabetes' predictions reach 1.9 times its intercept).
  const int advised = least + 1;
  // The least fractional precision the advice names: the outputs are of the intercept's size, and
  // 16 fractional bits resolve them to 1e-5; the encryption noise times the weights adds to that
  // (diabetes' model at targets times 1e7, 27 fractional bits: within 2e-4 of the largest).
  constexpr int leastFractional = 16;
  const int fractional = IntegerRange::getFractionalHolding(option, req, advised, req.fractionalPartPrecision,
                                                            std::min(leastFractional, req.fractionalPartPrecision));
  // The power of ten that brings twice the intercept within the context's room, as the encoder's
  // check of the predictions words it.
  int k = 0;
  while (2 * std::fabs(bias.at(0)) / std::pow(10.0, k) >= std::ldexp(1.0, precision - 1) && k < 400)
    ++k;
  const std::string by = "1e" + std::to_string(k);
  const std::string retrain = "divide the model's weights and intercept by " + by +
                              " (a regression fitted again on y divided by " + by +
                              " has them so) and multiply its predictions by " + by;
  // Beside an explicit requirement compile refuses the run requirements' setters: its fields.
  const std::string explicitChange = fractional > 0 && profile.getExplicitRequirement()
                                         ? InputValueCheck::describeExplicitChange(option, req, advised, fractional)
                                         : std::string();
  const std::string holds = "predictions up to twice its size";
  if (!explicitChange.empty())
    return intercept + ". S" + explicitChange.substr(1) + ", which holds it and " + holds + ", or " + retrain;
  if (fractional > 0)
    return intercept + ". Call HeRunRequirements.set_integer_part_precision(" + std::to_string(advised) +
           (fractional == req.fractionalPartPrecision
                ? "), which holds it and " + holds + ", or "
                : ") and set_fractional_part_precision(" + std::to_string(fractional) +
                      ") together, which hold it and " + holds + ", or ") +
           retrain;
  const int level = req.securityLevel;
  return intercept + ". No profile at " + (level > 0 ? std::to_string(level) + "-bit" : std::string("this")) +
         " security has the " + std::to_string(advised) + " integer bits that would hold it and " + holds + ": " +
         retrain;
}

void LogisticRegressionPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  validateInit();
  PrintUtils::printTitle(out, getKindName(), title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  out << std::endl;
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  // The settings the model reads, by the names the Python module gives them: the closed-form fit
  // reads the stated distribution of x, gradient descent its steps, a model that predicts neither.
  out << "number_of_features=" << numFeatures << ", activation=" << lrActivationName(activation);
  if (isLinearRegressionFitByEstimator()) {
    out << ", fit in closed form (use_linear_regression_estimator=True), the distribution of x: ";
    if (distribution == LR_NORMAL_DISTRIBUTION)
      out << "normal (linear_regression_mean_x=" << meanX << ", linear_regression_std_x=" << stdX << ")";
    else
      out << "uniform (linear_regression_min_x=" << minX << ", linear_regression_max_x=" << maxX << ")";
  } else if (isFitMode()) {
    out << ", number_of_iterations=" << fit.numberOfIterations << ", number_of_epochs=" << fit.numberOfEpochs
        << ", learning_rate=" << fit.learningRate;
  }
  out << std::endl;
  // The weights as the user gave them, in scikit-learn's fields: the one row of the two classes.
  out << "Weights: coef_ = [" << lrPrintedRow(weights.getFlattened()) << "]" << std::endl;
  out << "Bias: intercept_ = " << lrPrintedRow(bias.getFlattened()) << std::endl;
}

std::string LogisticRegressionPlain::getModelDepthAdvice(int maxDepth, const DeepestRing& deepest, int consumed) const
{
  // The estimator's closed form takes the same levels whatever the samples and epochs: its inverse's
  // precision sets them, or a ring whose primes hold more levels.
  // An explicit requirement (no deepest ring) fixes the depth: the user raises it there.
  if (isLinearRegressionFitByEstimator() && getHyperParams().trainable && consumed > maxDepth)
    return "The closed-form fit of one feature takes " + std::to_string(consumed) +
           " levels whatever its samples, more of them the higher inverse_approximation_precision (" +
           std::to_string(inverseApproximationPrecision) + " here) is: lower it, or " +
           (deepest.numSlots < 0 ? "give the explicit HE config requirement a multiplication_depth of at least " +
                                       std::to_string(consumed) + ", on a ring large enough to build them."
                                 : std::string("raise the fractional precision (set_fractional_part_precision) so "
                                               "that the rings have primes for more levels."));
  if (!isFitMode() || !getHyperParams().trainable || isLinearRegressionFitByEstimator())
    return "";
  // The activation as the encrypted step applies it (LogisticRegression::countFitStepLevels).
  int perStep = LogisticRegression::countFitStepLevels(activation);
  if (perStep < 0)
    return "";
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  const int iterations = std::max(fit.numberOfIterations, 1);
  const long long steps = static_cast<long long>(fit.numberOfEpochs) * iterations;
  // Without an activation a step takes 2 levels where the layout leaves the scores no unknown
  // slots (the features one to a tile, full batches), 3 otherwise: the simulated fit's levels,
  // the same in every step, tell which.
  if (activation == LRActivationType::NONE && steps > 0 && consumed > 0 && consumed % steps == 0 &&
      consumed / steps >= 2 && consumed / steps <= perStep)
    perStep = static_cast<int>(consumed / steps);
  const long long possible = std::max(maxDepth, 0) / perStep;
  const auto counted = [](long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string res = "The fit's " + counted(fit.numberOfEpochs, "epoch", "epochs") + " (number_of_epochs) of " +
                    counted(iterations, "batch", "batches") + " (number_of_iterations) take " +
                    counted(steps, "step of gradient descent", "steps of gradient descent") + ", " +
                    std::to_string(perStep) + " levels each (" + std::to_string(steps * perStep) +
                    " in all), and this profile holds " + std::to_string(possible) +
                    (possible == 1 ? " step" : " steps") + ": ";
  if (possible == 0) {
    res += "this ring holds no step";
    // The requirement the user gave fixes the ring.
    if (deepest.numSlots < 0)
      return res + ": give a requirement of a larger ring, which holds more levels, or fit the model in the clear.";
    const long long deepestSteps = std::max(deepest.depth, 0) / perStep;
    const std::string ring = "the ring of " + std::to_string(deepest.numSlots) + " slots";
    if (deepestSteps == 0)
      return res + ", nor does any other: " + ring + ", the largest, holds depth " +
             std::to_string(std::max(deepest.depth, 0)) + ", less than the " + std::to_string(perStep) +
             " levels of a step. Fit the model in the clear.";
    // compile searches the deepest ring where the slot count is free; its reason names the settings
    // that fit there.
    return res + ". The most steps, " + std::to_string(deepestSteps) + ", are held by " + ring + " (depth " +
           std::to_string(deepest.depth) + "): " +
           (deepest.choose.empty() ? "its reason names the settings that fit there."
                                   : "call " + deepest.choose + " to fit there.");
  }
  const long long epochs = possible / iterations;
  if (epochs >= 1)
    return res + "set number_of_epochs to at most " + std::to_string(epochs) + ".";
  // Not one epoch: fewer, larger batches cover the same samples.
  std::string samples;
  if (fit.fitBatchSize.has_value()) {
    const long long total = static_cast<long long>(*fit.fitBatchSize) * iterations;
    samples = " with fit_batch_size " + std::to_string((total + possible - 1) / possible) + " (for the " +
              std::to_string(total) + " samples of " + std::to_string(iterations) + " batches of " +
              std::to_string(*fit.fitBatchSize) + ")";
  }
  return res + "set number_of_epochs to 1 and number_of_iterations to at most " + std::to_string(possible) + samples +
         ".";
}

std::string LogisticRegressionPlain::getPredictAfterFitAdvice() const
{
  return ". To predict with the trained weights alone, create a model in predict mode from them: "
         "hp = PlainModelHyperParams() with this model's logistic_regression_activation, then "
         "trained = PlainModel.create(hp, [json.dumps({\"coef_\": model.get_weights().ravel().tolist(), "
         "\"intercept_\": model.get_bias().ravel().tolist()}).encode()], [\"trained.json\"]); "
         "trained.predict([x])";
}

} // namespace orvane
