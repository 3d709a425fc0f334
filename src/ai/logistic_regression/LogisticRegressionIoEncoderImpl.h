#pragma once

#include "ai/io/ModelIoEncoderImpl.h"
#include "math/algorithms/LinearRegressionEstimator.h"

#include <cstdint>
#include <string>

namespace orvane {

class LogisticRegression;

/// LogisticRegressionIoEncoderImpl is the client-side input/output encoder of LogisticRegression.
/// Batching, encoding, encryption and decryption are the base's. When the model fits a linear
/// regression with its LinearRegressionEstimator, the encoder keeps the estimator's settings (the
/// stated distribution of x and the inverse approximation precision) and refuses, before
/// encryption, samples whose x lies outside the range that the fit's inverse assumes
/// (LinearRegressionEstimator::validateSimpleInputs on all samples of one encodeEncrypt call):
/// the server, which sees x encrypted only, would return a plainly wrong slope.
///
/// Saved form ("LogisticRegressionIoEncoderImpl"): the ModelIoEncoderImpl body, whether the model
/// fits with the estimator (bool), and then the estimator's settings in its own saved body (44
/// bytes).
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

  /// For an estimator fit, refuses samples (input 0) outside the range the fit assumes; nothing
  /// otherwise.
  /// @throws LinearRegressionEstimator::validateSimpleInputs' refusals.
  void validateInputValues(const Items& inputs) const override;

  /// Returns whether the model fits a linear regression with the estimator.
  bool isEstimatorFit() const { return estimatorFit; }

private:
  bool estimatorFit = false;
  // The estimator's settings (its saved body), when estimatorFit.
  std::string estimatorSettings;
};

} // namespace orvane
