#pragma once

#include "ai/model/PlainModel.h"
#include "ai/model/PlainModelHyperParams.h"
#include "math/algorithms/LinearRegressionEstimator.h"
#include "math/tensor/DoubleTensor.h"

#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class H5Parser;

/// LogisticRegressionPlain is the plaintext twin of the encrypted two-class logistic-regression
/// model LogisticRegression (and of linear regression, with the activation NONE). It reads its
/// weights and bias from a JSON or an HDF5 file (or starts from random or zero weights when it
/// is to be trained), predicts with exactly the activation polynomials that the encrypted model
/// evaluates, trains itself as the encrypted model does (mini-batch gradient descent, or for
/// a linear regression of one feature the estimator's least squares), and creates the empty encrypted
/// model that the HE flow initialises from it.
///
/// Prediction on samples x [batch, numFeatures] gives [batch, 1]: z = x·w + b, then the
/// activation on every element:
/// - SIGMOID_POLY_3, SIGMOID_POLY_7, SIGMOID_POLY_9: the sigmoid polynomials of the function
///   evaluator at 0.125 z, -0.125 z and 0.1 z. They are close to the sigmoid only for |z| < 8
///   (degree 3 on [-7, 7], degree 7 on [-7.7, 7.7], degree 9 on [-7.8, 7.8]) and diverge outside.
/// - SIGN: the sign of z, -1, 0 or 1. The encrypted model gives about (1 + sign z) / 2 instead
///   (near 0 or 1), and only for |z| <= 2000.
/// - NONE: z itself.
///
/// Weight files:
/// - JSON: {"coef_": [[w1, ..., wn]], "intercept_": [b]}, as scikit-learn's attributes of a
///   two-class model: exactly one row of finite numbers, the first intercept is the bias. A file
///   of more classes (one row per class) is refused: run one model per class instead.
/// - HDF5: the data sets "weights" of shape (1, n) and "bias" of shape (1, 1).
///
/// Training: one epoch (fitImpl) cuts the samples into slices of fitBatchSize (all of them
/// without one) and takes exactly numberOfIterations gradient steps, w -= lr xᵀ(p - y) / k and
/// b -= lr Σ(p - y) / k for a slice of k samples, without regularisation. p is the prediction,
/// but for SIGN, where it is the step the encrypted fit takes, (1 + sign z) / 2: 0 or 1, and 0.5 at
/// a score of exactly 0. A linear regression (NONE) of one feature in fit mode with
/// useLinearRegressionEstimator (the default), which the encrypted model fits in closed form, is
/// fitted here as that fit does: the least-squares line through all the samples of the epoch, its
/// batches taken together (every epoch gives the same line; the starting weights play no part).
/// The stated distribution of x is not read: the encrypted fit needs it for the bounds of its
/// inverse only, and its encoder refuses samples outside them. Several features by the estimator
/// are refused, as the encrypted model refuses them.
class LogisticRegressionPlain : public PlainModel
{
public:
  /// An empty model: numFeatures -1, activation NONE, no weights.
  LogisticRegressionPlain() = default;
  ~LogisticRegressionPlain() override;

  /// Returns "LogisticRegressionPlain".
  std::string getClassName() const override { return "LogisticRegressionPlain"; }
  /// Returns "linear-regression model" under the activation NONE, "logistic-regression model" under
  /// the others (the settings' activation, also while they are being checked).
  std::string getKindName() const override;

  /// Returns the samples [-1, numFeatures] and, in fit mode, the labels [-1, 1]; channels last,
  /// batch dimension 0.
  /// @throws the not-initialised error.
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;

  /// Returns a new, empty LogisticRegression on the context.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Returns the least integer_part_precision whose room at chain index 0, 2^(p - 1), holds the
  /// bias, which the encrypted model encodes there; 0 in fit mode, where training sets the bias.
  int getLeastIntegerPartPrecision() const override;
  /// Returns why profile's integer_part_precision cannot hold the bias: for a sigmoid activation,
  /// that the scores then leave its polynomial's range, which no precision mends; otherwise with the
  /// precision that holds it (and a lower fractional one where the context needs it), or that no
  /// profile has one. Empty when it holds it.
  std::string getProfileRefusal(const HeProfile& profile, const HeContext& option) const override;

  /// Prints the title line, the base model, the settings, then the weights and the bias in
  /// scikit-learn's fields ("Weights: coef_ = [[1, 2]]", "Bias: intercept_ = [0.5]"; a row of more
  /// than 10 numbers shortened to its first and last 3 around "..."); nothing at VERBOSITY_NONE.
  /// @throws the not-initialised error of the base print.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // ---------------------------------------------------------------- initialisation

  /// Copies numFeatures, the activation, the distribution, minX, maxX, meanX, stdX and the
  /// inverse approximation precision from the hyper-parameters.
  /// @throws std::invalid_argument "PlainModel.create: " and
  ///         LinearRegressionEstimator::describeDistributionRefusal's text, with the hyper-parameters'
  ///         names, for a trainable linear regression of one feature fitted in closed form whose
  ///         stated distribution of x holds no values, or beside which the settings of the other
  ///         kind differ from their defaults; "PlainModel.create: <setting> is set to <v>, which
  ///         this <kind> model does not read: ..." (SettingsRefusal) for any other model of one feature
  ///         given a distribution setting that differs from its default, naming the settings that would
  ///         make it the closed-form fit; "PlainModel.create: this <kind> model [of <k> features] does
  ///         not read <n> of the settings given: ..." with a line for each, when several are given or
  ///         the model has several features (which no distribution of x is read for).
  void initCommonInternal(const PlainModelHyperParams& hp);
  /// Refuses, all in one refusal, what the closed-form fit does not read: the random-weight
  /// settings, a learning rate or a number of epochs away from its default, the weight files
  /// fileNames and, for one feature, the distribution settings of the kind not chosen (or a stated
  /// distribution that holds no values, LinearRegressionEstimator::describeDistributionRefusal's
  /// text). Settings at their defaults are taken (the record does not tell them from unset). With
  /// several features, the refusal names their count with the settings (every distribution setting
  /// given among them, none of which a fit of several reads), and the fixes of a fit
  /// that runs: one feature, LinearRegressionEstimator's fit of several, or gradient descent.
  /// @throws SettingsRefusal for one, "PlainModel.create: <setting> is set to <v>, which this
  ///         linear-regression model does not read: ..." (or "the weight file <f> is given, ...")
  ///         with its fix and the descent's; for several, "PlainModel.create: this
  ///         linear-regression model does not read <n> of the settings given: ..." and a line for
  ///         each, with its fix; "PlainModel.create: this linear-regression model of <k> features
  ///         does not read <n> of the settings given: ..." with several features.
  void refuseClosedFormUnread(const PlainModelHyperParams& hp, const std::vector<std::string>& fileNames) const;
  /// Refuses a number_of_classes other than 2: the model holds one row of weights.
  /// @throws std::invalid_argument "PlainModel.create: unsupported number of classes. Only 2 classes
  ///         supported. number_of_classes is set to <n>, ..." with the fix.
  void refuseClassCount(const PlainModelHyperParams& hp) const;
  /// Reads the distribution of x (its closed-form fit, checked by initCommonInternal) and the
  /// regression settings.
  bool readsSettings(SettingsGroup group) const override
  {
    return group == SettingsGroup::DISTRIBUTION || group == SettingsGroup::REGRESSION ||
           group == SettingsGroup::CLASSES || group == SettingsGroup::RANDOM_WEIGHTS;
  }
  /// Random weights are drawn without a file alone, with init_random_weights, for a model other than
  /// the closed-form fit: for that fit, "a trainable linear regression with
  /// use_linear_regression_estimator True, the default, is fitted in closed form (least squares),
  /// which starts from no weights. ..."; with a file, "its weights come from the file. ..."; a model
  /// to train without it, "it starts from zero weights while init_random_weights is False. ...",
  /// each with the fix.
  std::string getUndrawnWeightsReason(const PlainModelHyperParams& hp,
                                      const std::vector<std::string>& fileNames) const override;
  /// Returns whether hp makes the linear regression fitted in closed form by the estimator: trainable,
  /// activation NONE, useLinearRegressionEstimator and at most one feature (several are refused by
  /// compile).
  static bool isClosedFormFit(const PlainModelHyperParams& hp);
  /// Returns whether hp makes the linear regression fitted by the estimator, of any number of
  /// features: trainable, activation NONE and useLinearRegressionEstimator.
  static bool isEstimatorFit(const PlainModelHyperParams& hp);
  /// Refuses, for any trainable model but the closed form of one feature, a learning rate that is
  /// not finite or negative, then, for the fit by the estimator, every setting and weight file it
  /// does not read (refuseClosedFormUnread).
  /// @throws SettingsRefusal for the first; LogisticRegressionFitRange::validateLearningRate's refusal.
  void refuseSettingsBeforeReading(const PlainModelHyperParams& hp,
                                   const std::vector<std::string>& fileNames) const override;

  /// Reads the weights and bias from a JSON document: one row of weights in "coef_" ([[w1, ...,
  /// wn]] as scikit-learn writes a two-class model, or the flat [w1, ..., wn]), the bias first in
  /// "intercept_".
  /// @throws std::invalid_argument "PlainModel.create: the file holds no \"coef_\": ...",
  ///         "... \"coef_\" holds an empty list, no row of weights: ...", "... \"coef_\" holds <k>
  ///         rows of weights: ..." (with how to run one model per class), "... \"coef_\"[0][<i>] is
  ///         not a finite number" ("\"coef_\"[<i>]" in a flat list; the same for
  ///         "intercept_"[<i>]), "... the first row of \"coef_\" holds no number: ...", "...
  ///         \"intercept_\" holds an empty list, no number: ...", "... \"intercept_\" holds <k>
  ///         values for the one row of \"coef_\": ..."; the feature-count contradiction of
  ///         updateNumFeatures; the JSON reader's errors for malformed JSON or a missing key.
  ///         Nothing is set when it throws.
  void initFromJsonStream(std::istream& in);
  /// As initFromJsonStream, from a file.
  /// @throws std::runtime_error "Failed to open file <path>"; as initFromJsonStream.
  void initFromJsonFile(const std::string& path);
  /// Reads the weights and bias from HDF5 content in the stream.
  void initFromHdf5Stream(std::istream& in);
  /// Reads the weights and bias from an HDF5 file.
  void initFromHdf5File(const std::string& path);
  /// Reads the data sets "weights" (1, n) and "bias" (1, 1).
  /// @throws std::invalid_argument "Weights should have dimensions of (1, n)", "Bias should have
  ///         dimensions of (1, 1)"; the feature-count contradiction; H5Parser's errors, its
  ///         "... missing object under path: <path>" followed by ": LogisticRegressionPlain reads
  ///         its weights from the data sets ...: give the file the logistic regression's weights
  ///         were saved to".
  void initFromHdf5(const H5Parser& parser);
  /// Sets the weights from w of shape (n, 1, 1) and the bias; initialises the model with hp
  /// first when it is not initialised.
  /// @throws std::invalid_argument "Weights should have dimensions of (n, 1, 1)"; the base
  ///         initialisation's errors.
  void initFromTensor(const PlainModelHyperParams& hp, const DoubleTensor& w, double b);
  /// Draws weights (numFeatures, 1, 1) and bias (1, 1, 1) uniformly in [min, max), each zero
  /// with probability sparseRate.
  void initRandomWeights(double min, double max, double sparseRate);
  /// Zero weights (numFeatures, 1, 1) and a zero bias (1, 1, 1).
  void initZeroWeights();
  /// Records a feature count read from source.
  /// @throws std::invalid_argument "<source>, <n> contradicts previous setting of <numFeatures>"
  ///         when a different count was set before.
  void updateNumFeatures(int n, const std::string& source);

  // ---------------------------------------------------------------- prediction and training

  /// Returns the predictions [batch, 1] of samples [batch, numFeatures].
  /// @throws std::runtime_error "Invalid activation function." for an activation outside the
  ///         enumeration.
  std::shared_ptr<DoubleTensor> computePrediction(const std::shared_ptr<const DoubleTensor>& x) const;

  /// Returns the weight gradient [numFeatures, 1] and the bias gradient of samples x [k,
  /// numFeatures], predictions p [k, 1] and labels y [k, 1], not multiplied by the learning rate.
  std::pair<DoubleTensor, double> gradient(const DoubleTensor& x, const DoubleTensor& p, const DoubleTensor& y) const;

  /// Returns whether the encrypted model fits this one in closed form with the linear-regression
  /// estimator: activation NONE, fit mode and useLinearRegressionEstimator.
  bool isLinearRegressionFitByEstimator() const;
  /// Returns why the estimator cannot fit this model, whose closed-form fit takes one feature,
  /// naming the settings that can; empty when it can or the model does not fit by it.
  std::string getEstimatorFeaturesRefusal() const;
  /// Returns the fixes of a closed-form fit given several features: gradient descent, one feature,
  /// or the estimator of several features.
  static std::string getEstimatorFeaturesFix();
  /// Returns getEstimatorFeaturesRefusal's text, or for a fit by the estimator of number_of_epochs
  /// 0, which gives the closed form no samples, why and the setting that fits; empty otherwise.
  std::string getEstimatorSettingsRefusal() const;
  /// Returns getEstimatorSettingsRefusal when it refuses (compile searches no profile for such a
  /// fit), else the base class's text.
  std::string getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& option) const override;
  /// Returns getEstimatorSettingsRefusal's text.
  std::string getSettingsCompileRefusal() const override { return getEstimatorSettingsRefusal(); }

  /// Fit mode by gradient descent (a sigmoid polynomial, or activation NONE without the estimator):
  /// names the training settings that set the fit's depth (number_of_epochs times
  /// number_of_iterations steps of gradient descent, each taking the sigmoid's levels and two more;
  /// without a sigmoid two or three by the profile's layout, which the simulated run's consumed
  /// levels tell, three when they do not) and the largest values that fit maxDepth: the epochs at the
  /// current batches, or, when not even one epoch fits, the batches an epoch with the fit batch size
  /// that covers the same samples; when not even one step fits, that this ring holds none, and the
  /// deepest ring with the steps it holds and how to choose it (or that no ring holds one). Empty
  /// otherwise.
  std::string getModelDepthAdvice(int maxDepth, const DeepestRing& deepest, int consumed) const override;

  // ---------------------------------------------------------------- accessors

  LRActivationType getActivation() const { return activation; }
  /// Returns the weights, (numFeatures, 1, 1) once initialised.
  const DoubleTensor& getWeights() const { return weights; }
  /// Returns the bias, (1, 1, 1) once initialised.
  const DoubleTensor& getBias() const { return bias; }
  int getNumFeatures() const { return numFeatures; }
  /// Names the route from the trained weights to a model in predict mode.
  std::string getPredictAfterFitAdvice() const override;
  LRDistribution getDistribution() const { return distribution; }
  double getMinX() const { return minX; }
  double getMaxX() const { return maxX; }
  double getMeanX() const { return meanX; }
  double getStdX() const { return stdX; }
  int getInverseApproximationPrecision() const { return inverseApproximationPrecision; }

protected:
  /// Initialises from at most one stream (".json" or ".h5"), or with random or zero weights.
  /// @throws std::invalid_argument "PlainModel.create: unsupported number of
  ///         classes. Only 2 classes supported.", "... no weight file or buffer is read
  ///         when init_random_weights is True: ...", "... number_of_features must be set when
  ///         init_random_weights is True", "... number_of_features must be set when trainable is True
  ///         and no initial weight file is given.", "... the learning rate
  ///         (fit_hyper_params.learning_rate) is <r>: ..." for a trainable model whose learning rate
  ///         is not finite or is negative, "... no weights file given.
  ///         ...", "... at most one stream is expected. Recieved: <n>"; std::runtime_error
  ///         "Logistic regression initialization through stream is supported only from JSON or
  ///         HDF5, <ext> given"; the readers' errors.
  void doInit(const PlainModelHyperParams& hp, const Streams& streams,
              const std::vector<std::string>& fileNames) override;
  /// Initialises from at most one file (".json" or ".h5"); without files as doInit.
  /// @throws std::invalid_argument "PlainModel.create: at most one file is
  ///         expected. Recieved: <n>"; std::runtime_error "PlainModel.create: the provided file named
  ///         <f> has a name with invalid file extension. ..."; the readers' errors.
  void doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files) override;
  /// Returns the predictions of the first input.
  Tensors predictImpl(const Tensors& inputs) const override;
  /// One epoch of gradient descent on the samples (input 0) and labels (input 1), or for a linear
  /// regression fitted by the estimator the least-squares line through them.
  /// @throws std::invalid_argument "PlainModel.fit: " and getEstimatorFeaturesRefusal's text for
  ///         several features fitted by the estimator; InputShapeRefusal::requireRowsOfFeatures'
  ///         refusal of x,
  ///         "PlainModel.fit: the labels y (input 1) hold <k> values for the <m> samples of x: ...",
  ///         "PlainModel.fit: x (input 0), ..." (or y) for a value that is not finite, the label
  ///         refusals of LogisticRegressionFitRange::validateLabels; std::runtime_error
  ///         "PlainModel.fit: the training data is divided into <n> batches, while
  ///         fit_hyper_params.number_of_iterations ..."; for the estimator's line, "PlainModel.fit:
  ///         the slope is undefined: every sample has the same x, ...". Nothing changes when it
  ///         throws.
  void fitImpl(const Tensors& inputs) override;

private:
  DoubleTensor weights;
  DoubleTensor bias;
  int numFeatures = -1;
  LRActivationType activation = LRActivationType::NONE;
  LRDistribution distribution = LR_UNIFORM_DISTRIBUTION;
  double minX = 0.0;
  double maxX = 1.0;
  double meanX = 0.0;
  double stdX = 1.0;
  int inverseApproximationPrecision = 5;

  // takeJsonWeights takes the weights of the row read and the first value of "intercept_".
  void takeJsonWeights(const std::vector<double>& w, const std::vector<double>& b);
  // setWeightsAndBias takes weights of shape (n, 1, 1) and the bias value.
  void setWeightsAndBias(DoubleTensor w, double b);
  // fitLeastSquares sets the slope and intercept of the least-squares line through the samples x
  // [m, 1] and targets y [m, 1], as the estimator's closed form fits them under encryption.
  void fitLeastSquares(const DoubleTensor& x, const DoubleTensor& y);
  // predictWith is computePrediction with the given weights and bias.
  std::shared_ptr<DoubleTensor> predictWith(const DoubleTensor& x, const DoubleTensor& w, double b) const;
};

} // namespace orvane
