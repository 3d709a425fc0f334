#pragma once

#include "ai/arima/ArimaForecastRange.h"
#include "ai/model/HeModel.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class ArimaPlain;
class CTile;
class CTileTensor;
class PTile;
class TTShape;

/// Arima is the encrypted ARIMA(p, d, 1) time-series model (1 <= p <= 10, d = 0 or 1). It either
/// forecasts the value that follows an encrypted series, from the coefficients of its plain twin
/// ArimaPlain (encrypted or, for a non-encrypted profile, encoded), or trains: it estimates every
/// coefficient from an encrypted series entirely under encryption and keeps them encrypted until
/// decryptDecode reads them back into an ArimaPlain. Saved and loaded under "Arima"; its client-side
/// encoder is ArimaIoEncoderImpl.
///
/// Layout: the whole series lies in one tile, value t in slot t, zeros in the slots after it
/// (input tile sizes [slots, 1]). Every coefficient and statistic is a tile holding its value in
/// every slot; values read back come from slot 0.
///
/// Training (computeCoefs, from n values): the mean; the autocovariances gamma0 .. gamma(p+1), those
/// of lag k with separate means of the leading and the trailing n - k values; phi from the
/// autocovariance (moment) equations gamma(k) = sum_j phi_j gamma(k - j), k = 2 .. p+1 (one inverse
/// for p = 1, LinearEquationsSolver for p > 1); mu = (1 - sum phi) mean; theta1 from the lag-1
/// autocorrelation r of the AR residuals, theta1 = r (3.6117925383151372 r^2 + 0.7326498668393175);
/// the error variance (gamma1 - phi1 gamma0 - sum_{i>=2} phi_i gamma(i-1)) theta1 / theta1^2. With
/// d = 1 the series is differenced first. Training is far deeper than a leveled chain (about 50
/// levels for p = 1): it needs a bootstrappable context.
///
/// Scaling (nothing can check it under encryption): the inverses are accurate only inside their
/// bounds. 1 / gamma1 (p = 1), 1 / VARY (the residual variance) and 1 / theta1^2 are computed by
/// FunctionEvaluator::inversePositive on [0.01, 2.5] with 10 rounds (relative error at most 3e-4
/// there, diverging outside); for p > 1 the solver's 1 / det^2 is accurate to 1e-3 only for the
/// squared determinant of the p x p autocovariance matrix within about [0.0042, 9.996]. Scale the
/// series so that every inverted statistic lies inside; a statistic outside gives a silently
/// wrong model.
///
/// Forecast (predict, c = numValuesUsedForPrediction values): the AR part over lagged copies of the
/// series, then c - p + 1 steps of the moving-average recursion, each one rotation and one product
/// (c - p + 2 levels in all, d = 0 or 1). The forecast lies in slot c of the output tile, which
/// ArimaIoEncoderImpl extracts; it equals ArimaPlain's forecast from those c values.
///
/// The model keeps its context alive; it is used by one thread at a time and parallelises only
/// inside the tile operations.
class Arima : public HeModel
{
public:
  /// Bounds of the inverse approximation used for the scalar statistics, and its rounds.
  static constexpr double INVERSE_LOWER_BOUND = 0.01;
  static constexpr double INVERSE_UPPER_BOUND = 2.5;
  static constexpr int INVERSE_BIT_RESOLUTION = 10;
  /// The cubic that maps the lag-1 autocorrelation r of the residuals to theta1: r (A r^2 + B).
  static constexpr double THETA_CUBIC_A = 3.6117925383151372;
  static constexpr double THETA_CUBIC_B = 0.7326498668393175;

  /// An empty model bound to no context: the one-call encode and encodeEncrypt forms give it one;
  /// every other operation that needs a context refuses (HeModel::validateHeContext).
  Arima();
  /// An empty model on the context.
  explicit Arima(const HeContext& he);
  ~Arima() override;

  using HeModel::predict;

  /// Returns "Arima".
  std::string getClassNameImpl() const override { return "Arima"; }

  // ---------------------------------------------------------------- the HE model interface

  /// Initialises from an ArimaPlain: orders and lengths; in predict mode every coefficient is
  /// encrypted (or, for a non-encrypted profile, encoded) as a scalar at the base chain index.
  /// @throws std::bad_cast for another plain model; assert_error "getProfile().getLazyMode() ==
  ///         NONE", the order checks of validateParams; std::runtime_error "Arima training is
  ///         supported only in encrypted mode.", "Arima training is supported only for time-series
  ///         of size at most numSlots.", "Arima prediction is supported only for time-series of size
  ///         at most numSlots."; std::invalid_argument "Arima: num_values_used_for_prediction must
  ///         not be negative, <c> given", "Arima prediction places the forecast in the slot after the
  ///         time-series: ..." when the forecast slot c does not exist (c equal to the slot count),
  ///         "Arima prediction needs more than p+d=<p+d> values (numValuesUsedForPrediction is
  ///         <c>)" when c - d <= p. Nothing of the model changes then.
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) override;
  /// Returns the single mode "Default": two tile dimensions, dimension 1 degenerate, no batch
  /// dimension, at least numSamples slots (fit mode) or numValuesUsedForPrediction + 1 (predict
  /// mode: the forecast takes the slot after the series).
  /// @throws std::bad_cast for another plain model.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// Returns, per chain index, the number of coefficient tiles there (none before training).
  /// @throws the not-initialised guard; the coefficient checks.
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// Returns a new, uninitialised ArimaPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// Returns a new ArimaIoEncoderImpl of this model; in predict mode it holds the coefficients
  /// (getForecastCoefficients), with which it bounds each window's forecast before encryption.
  /// @throws the not-initialised guard.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  /// Returns the forecast's coefficients in the clear: kept from init; after a load, decoded from
  /// plain coefficients or decrypted when the context holds the secret key; nothing for encrypted
  /// coefficients without the key, or without coefficients.
  std::optional<ArimaForecastRange::Coefficients> getForecastCoefficients() const;
  /// Returns what the encoder's range check of a window is made for: the orders, the window's
  /// length and chain index, and a digest of the coefficient tiles as saved (0 on an empty context,
  /// whose tiles hold no data).
  /// @throws the not-initialised guard; the coefficient checks.
  ArimaForecastRange::CheckedFor getWindowCheckSettings() const;
  /// Decrypts the coefficients (slot 0 of each tile) into a new ArimaPlain in predict mode.
  /// @throws std::runtime_error "Arima.decrypt_decode: the model holds no encrypted coefficients:
  ///         ..." when nothing was encrypted into it or fitted.
  std::shared_ptr<PlainModel> decryptDecode() const override;

  // ---------------------------------------------------------------- persistence

  /// Writes the base body, then p, d, q, whether coefficients follow, the coefficient tiles (mu,
  /// phi_1..phi_p, theta1, whether the error variance follows, its tile), numSamples and
  /// numValuesUsedForPrediction.
  /// @throws the base's errors; the coefficient checks.
  void saveImpl(std::ostream& stream) const override;
  /// Reads what saveImpl writes; the model's fields change only when everything was read and
  /// checked (a failed load leaves the model uninitialised, as the base does).
  /// @throws the base's errors; assert_error for orders outside the supported ones;
  ///         std::runtime_error "<Buffer|File> holds <the saved kind> where <the CTile kind> belongs inside a saved
  ///         object: ..." (SaveableHeader::describeUnexpectedPart) (PTile for plain coefficients), for a tile of
  ///         another slot count, a negative numSamples or numValuesUsedForPrediction, or (predict mode) a forecast slot
  ///         outside the tile or c - d <= p.
  void loadImpl(std::istream& stream) override;

  // ---------------------------------------------------------------- training and forecast

  /// Trains on one series tile of n values (n > p + 1 + d): replaces the encrypted coefficients.
  /// @throws assert_error "numAveragedVals > 0" for too short a series; the solver's and the
  ///         evaluator's errors. The coefficients are unchanged then.
  void computeCoefs(const CTile& series, int n);
  /// Sets result to the forecast tile of the series tile x (numValuesUsedForPrediction values): the
  /// forecast lies in slot numValuesUsedForPrediction.
  /// @throws std::runtime_error "Arima.predict: the model holds no coefficients: encrypt a plain
  ///         model into it (encode_encrypt) or fit it first"; the coefficient checks.
  void predict(CTile& result, const CTile& x) const;

  // ---------------------------------------------------------------- building blocks

  /// Checks the shape of an input tensor: two dimensions; along dimension 0 the series, one value
  /// per slot of a single tile (tile size the slot count, known zeros after the values) of more
  /// than p values in fit mode (a warning on standard output below p + 30) or of exactly
  /// numValuesUsedForPrediction values in predict mode; dimension 1 of original size 1.
  /// @throws std::invalid_argument (reported) "2D input tensor is expected.", "input series too
  ///         short. Need at least p+1=...", "The first dimension of the given tensor has original
  ///         size ...", "The first dimension of the given tensor has tile size ...", "The first
  ///         dimension of the given tensor has unknown values in its unused slots ...", "The
  ///         second dimension of the given tensor has original size ...", "The given tensor has
  ///         <n> used tiles, while it is expected to have only one".
  void verifyInput(const TTShape& shape) const;
  /// Returns the input layout: tile sizes [slots, 1], original sizes [numSamples (fit mode) or
  /// numValuesUsedForPrediction, 1].
  TTShape getInputShapeHelper() const;
  /// Differences v d times (slot t then holds x_{t+1} - x_t) and clears the last d of the length
  /// slots of the series and every slot after them.
  void differentiateSeries(CTile& v, int d, int length) const;
  /// Returns P_0 .. P_p: P_k holds x_{t-k-1} in slot t for k+1 <= t <= m-1, zeros elsewhere.
  /// @throws assert_error "nullifySlotsPlain.size() > p && prefixes.size() > p" (m <= p).
  std::shared_ptr<std::vector<CTile>> calcSeriesPrefixes(const CTile& v, int m) const;
  /// Returns S_0 .. S_p: S_k holds x_{t+k+1} in slot t for 0 <= t <= m-2-k, zeros elsewhere.
  std::shared_ptr<std::vector<CTile>> calcSeriesSuffixes(const CTile& v, int m) const;
  /// v, whose values lie in its first m slots (zeros after them), becomes in every slot the sum
  /// of its slots divided by numAveragedVals.
  /// @throws assert_error "numAveragedVals > 0".
  void computeMeanInPlace(CTile& v, int m, int numAveragedVals) const;
  /// Returns gamma0: the mean of x^2 minus the square of the mean.
  CTile computeVar(const CTile& x, const CTile& mean, int n) const;
  /// Returns gamma1 .. gamma(p+1) of the n values of x.
  std::vector<CTile> computeCovars(const CTile& x, const std::vector<CTile>& prefixes, int n) const;
  /// Returns phi_1 .. phi_p from gamma0 and gamma1 .. gamma(p+1).
  std::vector<CTile> computePhis(const CTile& var, const std::vector<CTile>& covs) const;
  /// Returns (1 - sum phi) mean.
  CTile computeMu(const std::vector<CTile>& phis, const CTile& mean) const;
  /// Returns theta1 from the residuals of the AR part over the n values of x (residualMask clears
  /// the slots without a residual).
  CTile computeTheta(const CTile& x, const std::vector<CTile>& prefixes, const std::vector<CTile>& phis,
                     const CTile& mu, const PTile& residualMask, int n) const;
  /// Returns the error variance.
  /// @throws assert_error when cov holds fewer than p - 1 tiles.
  CTile computeVarw(const CTile& var, const std::vector<CTile>& cov, const std::vector<CTile>& phis,
                    const CTile& theta1Tile) const;
  /// Sets result to mu + sum_i phi_i P_{i-1} with the model's coefficients (the set in use).
  /// @throws assert_error when prefixes holds fewer than p tiles; the coefficient checks (theta1
  ///         not needed).
  void predictSeriesByAr(CTile& result, const std::vector<CTile>& prefixes) const;

  // ---------------------------------------------------------------- checks and state

  /// @throws assert_error "p > 0 && p <= 10", "d >= 0", "d < 2", "q == 1".
  void validateParams() const;
  /// validateParams for the given orders.
  static void validateOrders(int p, int d, int q);
  /// @throws assert_error "mu != nullptr", "!validateTheta || theta1 != nullptr", "phi.size() >=
  ///         p", "phi[i] != nullptr".
  void validateCoeffs(bool validateTheta) const;
  /// The same on the plain set ("muPlain != nullptr", ...).
  void validatePlainCoeffs(bool validateTheta) const;
  /// Returns whether a coefficient set exists.
  bool isCoefsComputed() const { return mu != nullptr || muPlain != nullptr; }

  int getP() const { return p; }
  int getD() const { return d; }
  int getQ() const { return q; }
  int getNumSamples() const { return numSamples; }
  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
  /// The encrypted coefficients (null when absent).
  std::shared_ptr<const CTile> getMu() const { return mu; }
  std::vector<std::shared_ptr<const CTile>> getPhi() const;
  std::shared_ptr<const CTile> getTheta1() const { return theta1; }
  std::shared_ptr<const CTile> getVarw() const { return varw; }

protected:
  /// Forecasts from the single input: a tile tensor [slots, 1] holding the forecast tile.
  /// @throws assert_error "inputs.size() == 1"; std::runtime_error "coefficients are not computed
  ///         yet. can not predict."; verifyInput's errors; predict's.
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;
  /// Trains on the single input's series (replacing the encrypted coefficients).
  /// @throws assert_error "inputs.size() == 1"; verifyInput's and computeCoefs' errors.
  void fitImpl(const CTensors& inputs) override;
  /// Predict mode on a context with data: refuses inputs whose values record shows no range check
  /// of the window for this model's settings (ArimaForecastRange::validateRecord).
  void validatePredictData(const EncryptedData& inputs) const override;

private:
  int32_t p = 1;
  int32_t d = 0;
  int32_t q = 1;
  std::shared_ptr<CTile> mu;
  std::vector<std::shared_ptr<CTile>> phi;
  std::shared_ptr<CTile> theta1;
  std::shared_ptr<CTile> varw;
  std::shared_ptr<PTile> muPlain;
  std::vector<std::shared_ptr<PTile>> phiPlain;
  std::shared_ptr<PTile> theta1Plain;
  std::shared_ptr<PTile> varwPlain;
  int32_t numSamples = 0;
  int32_t numValuesUsedForPrediction = 0;
  Verbosity verbosity = VERBOSITY_REGULAR;
  /// The coefficients in the clear, from init in predict mode (not saved).
  std::optional<ArimaForecastRange::Coefficients> clearCoefficients;

  // makeMask encodes the mask values (zeros in the slots after them) at the base chain index.
  PTile makeMask(const std::vector<int>& vals) const;
  // inverse returns about 1 / v (inversePositive on [0.01, 2.5], 10 rounds).
  CTile inverse(const CTile& v) const;
  // arPart sets result to muTile + sum_i phis[i-1] prefixes[i-1].
  void arPart(CTile& result, const std::vector<CTile>& prefixes, const std::vector<const CTile*>& phis,
              const CTile& muTile) const;
  // printTile prints the tile with its title at the model's verbosity.
  void printTile(const CTile& tile, const std::string& title) const;
  // validatePredictionLength refuses a prediction length c that leaves no forecast slot or no
  // recursion step.
  static void validatePredictionLength(int c, int slots, int pVal, int dVal);
};

} // namespace orvane
