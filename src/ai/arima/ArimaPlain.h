#pragma once

#include "ai/model/PlainModel.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

/// ArimaPlain is the plaintext ARIMA(p, d, 1) model: it holds the coefficients as plain numbers
/// taken from the hyper-parameters (p, d, q, mu, phi, theta1, varw, numValuesUsedForPrediction and,
/// in fit mode, numSamples), forecasts the value that follows a plain series, describes the inputs
/// of the encrypted model and creates it (getEmptyHeModel returns an Arima). It reads no model file
/// and refuses any, naming it (the factory accepts it for hyper-parameters alone), and does not train: training runs
/// under encryption (Arima), whose decryptDecode returns a twin holding the trained coefficients.
///
/// The model: with x the series differenced d times (d = 0 or 1),
///   x_t = mu + sum_{i=1..p} phi_i x_{t-i} + theta1 err_{t-1} + err_t,
/// and the forecast of the next value is mu + sum phi_i x_{n-i} + theta1 err_{n-1} (plus the last
/// value of the series when d = 1), the errors err_t being recovered from t = p on. Orders: 1 <= p
/// <= 10, 0 <= d <= 1, q = 1.
class ArimaPlain : public PlainModel
{
public:
  ArimaPlain() = default;
  ~ArimaPlain() override;
  ArimaPlain(const ArimaPlain&) = default;
  ArimaPlain& operator=(const ArimaPlain&) = default;

  /// Returns "ArimaPlain".
  std::string getClassName() const override { return "ArimaPlain"; }
  std::string getKindName() const override { return "ARIMA model"; }

  /// Returns "forecasts one series": the model's input is the one series it continues.
  std::string getNoBatchReason() const override { return "forecasts one series"; }

  /// Returns one description of shape [numSamples (fit mode) or numValuesUsedForPrediction, 1],
  /// channels last, without batch dimension.
  /// @throws std::runtime_error the not-initialised error.
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;

  /// Returns a new, empty Arima on the context.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Fit mode: the base's checks. Predict mode: exactly one input whose shape matches [n, 1] for
  /// any length n (dimension 0 taken as the batch dimension) and holds at least
  /// numValuesUsedForPrediction values along dimension 0.
  /// @throws std::runtime_error the not-initialised error, the count error of
  ///         ModelIoEncoder::validateNumInputs after "PlainModel.predict: "; std::invalid_argument
  ///         the refusals of ArimaIoEncoderImpl::validateWindowShape after "PlainModel.predict: ".
  void validateInputs(const Tensors& inputs) const override;

  /// Names the forecast's window (num_values_used_for_prediction values cost c - p + 2 levels) and
  /// the longest window that maxDepth holds; where that is shorter than the least the model takes
  /// (p + d + 1 values), that this ring cannot hold the model, and the ring that can (deepest), or the
  /// levels a requirement the user gave must hold.
  std::string getModelDepthAdvice(int maxDepth, const DeepestRing& deepest, int consumed) const override;

  /// Prints nothing at VERBOSITY_NONE; otherwise the line "ArimaPlain" with the title, then
  /// "mu     = ", "phi<i>   = " (i = 1..p), "theta1 = " and, when known, "varw   = " lines.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns mu + sum_{i=1..p} phi_i x[index - i].
  /// @throws assert_error unless p <= index <= x.size().
  double predictByAr(const std::vector<double>& x, int index) const;

  /// Checks the orders.
  /// @throws assert_error "p > 0 && p <= 10", "d >= 0", "d < 2", "q == 1".
  void validateParams() const;

  int getP() const { return p; }
  int getD() const { return d; }
  int getQ() const { return q; }
  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
  /// The training series length (fit mode); 0 in predict mode.
  int getNumSamples() const { return numSamples; }
  double getMu() const { return mu; }
  /// phi_1 .. phi_p (empty in fit mode).
  const std::vector<double>& getPhi() const { return phi; }
  double getTheta1() const { return theta1; }
  /// The error variance; NaN when unknown.
  double getErrorVariance() const { return varw; }

protected:
  bool readsSettings(SettingsGroup group) const override { return group == SettingsGroup::ARIMA; }
  /// Reads the orders and coefficients from the hyper-parameters; no streams or files are read.
  /// @throws std::invalid_argument "The ARIMA model reads no model file, given
  ///         <files>: it takes its orders and coefficients from the hyper-parameters alone; pass
  ///         no files" for any stream or file; std::invalid_argument "ARIMA: ..." for p outside
  ///         1..10, d outside 0..1 or q other than 1; "num_values_used_for_prediction is <c>, where
  ///         the forecast needs at least p + d + 1 = <least> values ...: set
  ///         num_values_used_for_prediction to <least> or more" for a shorter window (either mode:
  ///         a trained model forecasts with it); "ARIMA: ..." for a negative num_samples (fit
  ///         mode), or (predict mode) a NaN mu or theta1, phi of other than p coefficients, a
  ///         coefficient that is not finite or reaches 2^60 in magnitude, or a varw that is not a
  ///         finite number of 0 or more. Nothing changes then.
  void doInit(const PlainModelHyperParams& hp, const Streams& streams,
              const std::vector<std::string>& fileNames) override;

  /// Refuses any file before opening it, then initialises as doInit.
  /// @throws std::invalid_argument "The ARIMA model reads no model file,
  ///         given <files>: ..." (the files comma-separated) for any file; doInit's errors.
  void doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files) override;

  /// Returns the forecast of the value that follows the whole series, as a 1x1 tensor.
  /// @throws std::runtime_error "PlainModel.predict: the ARIMA model holds no coefficients: ..." for a
  ///         model created in fit mode; assert_error for a series shorter than the window
  ///         (validateInputs checks it first).
  Tensors predictImpl(const Tensors& inputs) const override;

private:
  int p = 1;
  int d = 0;
  int q = 1;
  int numValuesUsedForPrediction = 0;
  int numSamples = 0;
  double mu = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> phi;
  double theta1 = std::numeric_limits<double>::quiet_NaN();
  double varw = std::numeric_limits<double>::quiet_NaN();
};

} // namespace orvane
