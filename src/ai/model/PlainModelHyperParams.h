#pragma once

#include "ai/model/FitHyperParams.h"
#include "math/algorithms/LinearRegressionEstimator.h"

#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class JsonWrapper;

/// LRActivationType is the activation of logistic regression. Saved as a 32-bit integer. Scoped,
/// since LazyMode already names NONE in this namespace.
enum class LRActivationType : int32_t
{
  /// Sigmoid approximated by a polynomial of degree 3.
  SIGMOID_POLY_3 = 0,
  /// Sigmoid approximated by a polynomial of degree 7.
  SIGMOID_POLY_7 = 1,
  /// Sigmoid approximated by a polynomial of degree 9.
  SIGMOID_POLY_9 = 2,
  SIGN = 3,
  /// No activation.
  NONE = 4,
};

/// Returns an activation as the Python module names it (LRActivation's values: "SIGMOID_POLY_9",
/// "NONE", ...); "unknown" for a value outside them.
const char* lrActivationName(LRActivationType activation);

/// PlainModelHyperParams is the one record of every setting a plain model may read when it is
/// created: general flags, the fitting settings and the settings of each model family (logistic
/// and linear regression, ARIMA, k-means, decision trees and XGBoost, neural networks, the
/// anti-money-laundering model). Each family reads only the fields it needs and checks what it
/// reads; the record itself checks only its counts (validate): each within its bounds, none
/// negative (-1 means "not given" where the default is -1). NaN and -1 mean "not given".
///
/// Filled field by field, or from a JSON document whose keys are the field names: a key sets its
/// field only when present, the fitting keys sit at the top level. The binary form travels inside a
/// saved HE model; debugMode, numberOfClassesGiven, numberOfCachedNodes, storeThresholds and
/// roundBeforeStoringThresholds are not part of it. Every loader reads into a copy and takes it
/// only when complete.
class PlainModelHyperParams
{
public:
  /// Longest modelSubclass that loadBin reads (characters plus one).
  static constexpr int MAX_MODEL_SUBCLASS_LENGTH = 10240;
  /// Most phi coefficients that loadBin reads.
  static constexpr int MAX_PHI_COUNT = 100000;
  /// Most feature ranges that loadBin reads.
  static constexpr int MAX_FEATURE_RANGES = 100000;
  /// Largest count that loading accepts in numberOfFeatures, numberOfClasses, p, d, q,
  /// numValuesUsedForPrediction, numSamples, numCenters, numAccounts and numberOfCachedNodes.
  static constexpr int MAX_COUNT = 1 << 24;
  /// Largest repetition count that loading accepts in inverseApproximationPrecision, gRep and fRep
  /// (each repetition deepens the circuit).
  static constexpr int MAX_REPETITIONS = 64;
  /// Largest amlIterations that loading accepts.
  static constexpr double MAX_AML_ITERATIONS = FitHyperParams::MAX_ITERATIONS;

  /// Debug mode; set only by code, never loaded or saved.
  bool debugMode = false;
  bool verbose = false;
  /// The model is created in fit mode instead of predict mode.
  bool trainable = false;
  bool initRandomWeights = false;
  /// Random initial values are drawn in [minRandValue, maxRandValue).
  double minRandValue = -0.5;
  double maxRandValue = 0.5;
  /// Share of the random initial values set to zero, in [0, 1].
  double sparseRate = 0.0;
  FitHyperParams fitHyperParams;
  /// Features per input sample; -1 lets the model file decide.
  int numberOfFeatures = -1;
  /// Selects a specific model type, e.g. a class of neural-network architecture.
  std::string modelSubclass;
  LRActivationType logisticRegressionActivation = LRActivationType::SIGMOID_POLY_9;
  bool negateSigmoidInput = false;
  int numberOfClasses = 2;
  /// numberOfClasses was given (its JSON key or the Python property), which tells an explicit 2
  /// from the default; set only by those two, never saved.
  bool numberOfClassesGiven = false;
  bool useLinearRegressionEstimator = true;
  LRDistribution linearRegressionDistributionX = LR_UNIFORM_DISTRIBUTION;
  double linearRegressionMinX = 0.0;
  double linearRegressionMaxX = 1.0;
  double linearRegressionMeanX = 0.0;
  double linearRegressionStdX = 1.0;
  int inverseApproximationPrecision = 5;
  /// ARIMA: past values that affect the current value.
  int p = 1;
  /// ARIMA: number of differentiations.
  int d = 0;
  /// ARIMA: past errors that affect the current value.
  int q = 1;
  /// ARIMA: previous values of the series used in prediction.
  int numValuesUsedForPrediction = -1;
  /// Values used for fitting and training.
  int numSamples = -1;
  double mu = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> phi;
  double theta1 = std::numeric_limits<double>::quiet_NaN();
  double varw = std::numeric_limits<double>::quiet_NaN();
  /// k-means: number of centers.
  int numCenters = -1;
  /// Trees: features and thresholds are scaled into [0, featuresScaleTarget].
  double featuresScaleTarget = 500.0;
  /// Trees: features are approximated by the closest multiple of it.
  int featuresBinSize = 4;
  /// Trees: accuracy parameters of the comparison approximation.
  int gRep = 3;
  int fRep = 1;
  /// Trees: supported (minimum, maximum) of each feature.
  std::vector<std::pair<double, double>> featureRanges;
  /// Trees: nodes shared among trees whose results are cached.
  int numberOfCachedNodes = 10;
  /// Trees: keep every threshold in plain on the user side.
  bool storeThresholds = false;
  /// Trees: scale and round the thresholds before storing them.
  bool roundBeforeStoringThresholds = false;
  /// The batch size is the one of the plain model's input shapes, and every prediction supplies
  /// exactly that many samples per batch.
  bool modelSpecifiedFixedBatchSize = false;
  bool plainPolyActivationCoeffsInEncryptedNn = false;
  bool plainBatchNormInEncryptedNn = false;
  /// Anti-money-laundering: weight of the other banks' risk in the next iteration's risk.
  double amlDelta = 0.5;
  /// Anti-money-laundering: number of iterations, a whole number (the model refuses a fraction,
  /// the default 0.5 included).
  double amlIterations = 0.5;
  /// Anti-money-laundering: combined number of accounts at all banks.
  int numAccounts = 0;

  /// Refuses a count outside its bounds: numberOfFeatures, numValuesUsedForPrediction, numSamples
  /// and numCenters in [-1, MAX_COUNT] (-1: not given); numberOfClasses, p, d, q, numAccounts and
  /// numberOfCachedNodes in [0, MAX_COUNT]; inverseApproximationPrecision, gRep and fRep in [0,
  /// MAX_REPETITIONS]; amlIterations in [0, MAX_AML_ITERATIONS] (not NaN); and the fitting counts
  /// (FitHyperParams::validate).
  /// @throws std::invalid_argument "Hyperparameters "<key>" attribute must be at least <minimum>,
  ///         <n> given" (with " (-1: not given)" after a minimum of -1), "Hyperparameters "<key>"
  ///         attribute must be at most <maximum>, <n> given"; FitHyperParams::validate's refusals.
  void validate() const;

  /// Loads the JSON file.
  /// @throws std::runtime_error "Failed to open file <fileName>"; as load(const JsonWrapper&).
  void load(const std::string& fileName);
  /// Loads a JSON document from the stream.
  /// @throws malformed JSON's error; as load(const JsonWrapper&).
  void load(std::istream& stream);
  /// Sets every field whose key is present; "featureRanges" pairs are appended, "phi" is replaced.
  /// @throws std::runtime_error "This JsonWrapper object is not initialized"; the getter's error
  ///         for a value of the wrong kind; std::invalid_argument "Hyperparameters
  ///         "logisticRegressionActivation" attribute has an invalid value: <v>" (the same for
  ///         "linearRegressionDistributionX"), "Hyperparameters "featureRanges" element <i> holds
  ///         fewer than two numbers"; validate's refusals of a count outside its bounds, as
  ///         FitHyperParams::load; the record is then unchanged.
  void load(const JsonWrapper& jw);

  /// Writes the binary form.
  void saveBin(std::ostream& out) const;
  /// Reads the binary form; the feature ranges read are appended, phi is replaced, an unset fit
  /// batch size keeps its value.
  /// @throws std::runtime_error on a truncated stream, an over-long modelSubclass, a phi count
  ///         outside [0, MAX_PHI_COUNT], more than MAX_FEATURE_RANGES feature ranges, "The saved
  ///         hyper-parameters cannot be loaded: unknown logistic regression activation <v>" (or
  ///         "unknown linear regression distribution <v>"), "The saved hyper-parameters cannot be
  ///         loaded: the stored <field> <n> is above the maximum <maximum>" (or "is below the
  ///         minimum <minimum>") for a count outside its bounds (as validate); FitHyperParams::loadBin's
  ///         refusals of the fit counts and of a fit batch size below 1; the record is then
  ///         unchanged.
  void loadBin(std::istream& in);
};

} // namespace orvane
