#pragma once

#include "ai/io/ModelIoEncoderImpl.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionFitRange.h"
#include "math/algorithms/LinearRegressionEstimator.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

/// LogisticRegressionIoEncoderImpl is the client-side input/output encoder of LogisticRegression.
/// Batching, encoding, encryption and decryption are the base's. When the model fits a linear
/// regression with its LinearRegressionEstimator, the encoder keeps the estimator's settings (the
/// stated distribution of x and the inverse approximation precision) and refuses, before
/// encryption, samples whose x lies outside the range that the fit's inverse assumes, whose slope or
/// intercept the context cannot hold, or whose spread the encryption's rounding drowns
/// (LinearRegressionEstimator::validateSimpleInputs on all samples of one encodeEncrypt call, with
/// their targets when those can be encrypted): the server, which sees them encrypted only, would
/// return plainly wrong coefficients. When the model fits
/// by gradient descent with a sigmoid polynomial, the encoder keeps the fit's settings (activation,
/// learning rate, epochs, batches an epoch, the weights it starts from) and refuses training data
/// on which the fit's scores can leave the polynomial's range (LogisticRegressionFitRange, on all
/// samples of one encodeEncrypt call, cut into the batches the encoder cuts). As every step moves
/// every sample's score, that call must hold all the fit's training data: its batches must be the
/// fit's batches of an epoch (number_of_iterations), and the container it fills must be empty.
/// When the model predicts and its weights are known (from the plain model it was made from,
/// decoded when they are plain, or decrypted with the secret key, also one loaded into the context after the encoder
/// was made), the encoder computes each sample's prediction x·w +
/// b in the clear: without an activation it refuses samples whose prediction the context cannot hold at chain index 0,
/// with the powers of ten and the integer_part_precision that bring it inside; with a sigmoid polynomial or the sign,
/// samples whose score lies beyond the activation's range (LogisticRegression::getActivationScoreRange), with the route
/// of a model without activation. A predicting encoder that does not know the weights (made from a model of encrypted
/// weights while the context holds no secret key, and used so or saved so, or saved by an earlier build: the saved
/// forms are alike) checks none of this; it still encrypts, and says so once on standard error, with the fix.
///
/// Saved form ("LogisticRegressionIoEncoderImpl"): the ModelIoEncoderImpl body, whether the model
/// fits with the estimator (bool), and then the estimator's settings as saveSettings writes them (44
/// bytes); for a gradient-descent fit then the tag "LRF2", the activation (int32), whether the
/// weights are known (bool) and, when they are, the learning rate (double), the epochs (int32),
/// the fit's batches an epoch (int32), the number of weights (int32), the weights and the bias
/// (double); a predicting encoder that knows the weights writes the same part, the fit's settings
/// at their defaults. An encoder of earlier builds has no such part, or the tag "LRF1" and no batches,
/// and refuses gradient-descent training data.
class LogisticRegressionIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// An empty encoder on the context, to be loaded.
  explicit LogisticRegressionIoEncoderImpl(const HeContext& he);
  /// The encoder of an initialised model; it keeps the estimator's settings when the model fits
  /// with it.
  /// @throws the base constructor's errors.
  explicit LogisticRegressionIoEncoderImpl(const LogisticRegression& model);
  ~LogisticRegressionIoEncoderImpl() override;

  /// Returns "LogisticRegressionIoEncoderImpl".
  std::string getClassNameImpl() const override { return "LogisticRegressionIoEncoderImpl"; }
  /// Writes the base body, the estimator flag and, with it, the estimator's settings.
  void saveImpl(std::ostream& stream) const override;
  /// Reads what saveImpl writes; nothing changes when it fails.
  /// @throws the base's errors; LinearRegressionEstimator::load's errors.
  void loadImpl(std::istream& stream) override;

  /// For an estimator fit, refuses samples (input 0) outside the range the fit assumes, and with
  /// their targets (input 1) values, coefficients or spreads the context cannot hold (values that
  /// are not finite are left to the encoder's value check, which names their place); for a
  /// gradient-descent fit with a sigmoid polynomial, samples and labels (input 1) on which the
  /// fit's scores can leave the polynomial's range; in predict mode, with the weights known, samples
  /// whose prediction x·w + b leaves the context's integer range (activation NONE) or the
  /// activation's range.
  /// @throws LinearRegressionEstimator::validateSimpleInputs' refusals;
  ///         std::invalid_argument "ModelIoEncoder.encode_encrypt: input 0, sample <s>: the model's
  ///         prediction x·w + b of it is ..." or "...: the model's score x·w + b of it is <v>, beyond
  ///         [-<r>, <r>], the range of its activation ..." with the fix;
  ///         LogisticRegressionFitRange::validate's refusal; "ModelIoEncoder.encode_encrypt: the
  ///         targets y (input 1) of this linear fit range over [<lo>, <hi>], beyond the bound..."
  ///         for the targets of a linear descent beyond the context's bound; std::runtime_error when the encoder
  ///         does not know the weights the fit starts from. A predicting encoder that does not know the weights
  ///         warns once on standard error that it checks no score (reportUncheckedScores).
  void validateInputValues(const Items& inputs) const override;

  /// For a fit by the estimator, whose closed form takes one feature, refuses samples x of several
  /// features first: std::invalid_argument "input 0: the samples x hold <n> features, ..." naming
  /// the fixes. ModelIoEncoderImpl's checks otherwise.
  void validateInputShapes(const std::vector<std::vector<int>>& shapes) const override;

  /// For a gradient-descent fit, the advice on values beyond the context's bound names the
  /// integer_part_precision that holds the values and what the fit computes from them too: the
  /// linear descent's scores and weights with half as much again (as validateInputValues checks
  /// them), a sigmoid fit's weights; and, where the sigmoid fit's scores leave the polynomial's
  /// range on the samples as given (at any precision), standardising them, with the learning rate
  /// that keeps the standardised samples' scores inside. describeFeatureAdvice otherwise.
  std::string describeValueAdvice(const Items& inputs, double largest) const override;

  /// For a gradient-descent fit with a sigmoid polynomial, whose bound covers all its training
  /// data at once, refuses a container that holds batches already and inputs encrypted elsewhere;
  /// nothing otherwise.
  /// @throws std::invalid_argument naming the batches held, or the re-packing, and the fix.
  void validateAppend(std::size_t heldBatches, bool valuesSeen) const override;

  /// For a gradient-descent fit with a sigmoid polynomial, returns the record of the bound that
  /// validateInputValues found to hold on these samples and labels
  /// (LogisticRegressionFitRange::getRecord), which the fit checks against its own settings; empty
  /// otherwise.
  std::string getValuesRecord(const Items& inputs) const override;

  /// Returns whether the model fits a linear regression with the estimator.
  bool isEstimatorFit() const { return estimatorFit; }

private:
  // isBoundedFit returns whether the model fits by gradient descent with a sigmoid polynomial (or
  // an activation unknown to an encoder of an earlier build), whose scores the encoder bounds, or
  // without an activation on a context of an integer range, against which it checks the descent.
  bool isBoundedFit() const;
  // validateGradientFit refuses samples x and labels y on which the fit's scores can leave the
  // activation's range.
  void validateGradientFit(const DoubleTensor& x, const DoubleTensor& y) const;
  // describeStandardising is the advice on values beyond the bound of a sigmoid fit whose scores
  // leave the polynomial's range on the samples as given: standardising them, with the learning rate
  // that keeps the standardised samples' scores inside where the fit's does not.
  std::string describeStandardising(const DoubleTensor& x, const std::vector<double>& y,
                                    std::optional<int> batchSize) const;

  // PredictionReach is the largest prediction x·w + b of a predicting linear model on some samples:
  // its magnitude, its value and sample, and the largest feature.
  struct PredictionReach
  {
    double reach = 0;
    double value = 0;
    int sample = -1;
    double largestX = 0;
  };
  // getPredictRange returns the weights and bias of the model the encoder predicts with, which bound
  // the predictions x·w + b: those it knows, or those it decrypts now that the context holds the
  // secret key; nothing when it does not predict or the weights are unknown.
  std::optional<LogisticRegressionFitRange::Settings> getPredictRange() const;
  // findPredictionReach returns the bound of the predictions of range's weights on x, read as the
  // encoder packs it (trailing dimensions of size 1 dropped, 1-D samples of one feature as a column);
  // nothing when x does not hold rows of the model's features or holds a value not finite.
  static std::optional<PredictionReach> findPredictionReach(const LogisticRegressionFitRange::Settings& range,
                                                            const DoubleTensor& x);
  // describePredictionAdvice names the powers of ten to divide the features and y by, the model
  // fitted again on them, and the integer_part_precision that holds the features and the predictions.
  std::string describePredictionAdvice(const PredictionReach& reach) const;
  // validatePredictions refuses samples whose predictions can leave the context's integer range or,
  // with an activation, its range (validateActivationScores).
  void validatePredictions(const DoubleTensor& x) const;
  // reportUncheckedScores says on standard error, the first time only, that this predicting encoder
  // does not know the weights and so cannot check the samples' scores x·w + b: why, what can come back
  // wrong, and how to make an encoder that checks them.
  void reportUncheckedScores() const;
  // validateActivationScores refuses samples whose score x·w + b lies beyond ±range, where the
  // activation (a sigmoid polynomial or the sign's approximation) is wildly wrong.
  void validateActivationScores(const LogisticRegressionFitRange::Settings& settings, const DoubleTensor& x,
                                double range) const;
  // describeActivationAdvice names the route of a model without activation, which returns the
  // scores, with the integer_part_precision that holds the features and the scores when the context
  // does not, and the range a model's scores must lie within to keep the activation.
  std::string describeActivationAdvice(LRActivationType a, const PredictionReach& reach, double range) const;

  // validateLinearTargets refuses the targets y of a linear descent (activation NONE) that reach the
  // context's bound, naming their range, the power of ten that dividing them by keeps the descent
  // inside, and the integer_part_precision that holds them and the descent.
  void validateLinearTargets(const DoubleTensor& x, const DoubleTensor& y) const;

  bool estimatorFit = false;
  // The estimator's settings (saveSettings), when estimatorFit.
  std::string estimatorSettings;
  // Whether the model fits by gradient descent (fit mode, no estimator), and its activation
  // (unknown in an encoder saved by an earlier build).
  bool gradientFit = false;
  std::optional<LRActivationType> activation;
  // What bounds the fit's scores, when the activation is a sigmoid polynomial and the weights the
  // fit starts from are known; in predict mode the model's weights and bias, when known (the fit's
  // settings at their defaults).
  std::optional<LogisticRegressionFitRange::Settings> fitRange;
  // The encrypted weights and bias of a predicting model whose context held no secret key when the
  // encoder was made: decrypted at each check once the context holds it (not saved; the saved form
  // holds the weights when they are known by then).
  std::optional<LogisticRegression::EncryptedPredictRange> encryptedRange;
  // Whether reportUncheckedScores has warned already.
  mutable std::atomic<bool> uncheckedReported{false};
};

} // namespace orvane
