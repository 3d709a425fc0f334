#pragma once

#include "ai/arima/ArimaForecastRange.h"
#include "ai/io/ModelIoEncoderImpl.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

/// ArimaIoEncoderImpl is the client-side input/output encoder of Arima. In predict mode it keeps
/// the last numValuesUsedForPrediction values of the client's series (any longer series is
/// accepted) and, after decryption, extracts the forecast from the output tile, where the model
/// leaves it in slot numValuesUsedForPrediction. Before encryption it refuses a window whose
/// forecast would compute a value beyond what the context holds (ArimaForecastRange), from the
/// model's coefficients, which it keeps in the clear. In fit mode the series passes unchanged and
/// the base checks it. A series may be given as [n] or [n, 1]; it is encoded as [n, 1].
///
/// Saved form ("ArimaIoEncoderImpl"): the ModelIoEncoderImpl body, then numValuesUsedForPrediction
/// (int32); with coefficients, the tag "ARC1", d, p (int32), mu, phi_1..phi_p and theta1 (double);
/// then, with the settings the window check is recorded for, the tag "ARS1", d, p, c, the chain
/// index (int32) and the coefficients' digest (uint64). The forms of earlier builds, without them,
/// load: without coefficients the encoder refuses to encrypt a window, without the settings the
/// windows it encrypts carry no record and the model refuses them.
class ArimaIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// An empty encoder on the context, to be loaded.
  explicit ArimaIoEncoderImpl(const HeContext& he);
  /// The encoder of an initialised model that forecasts from numValuesUsedForPrediction values with
  /// the coefficients given (none in fit mode, or when the model's are unknown).
  /// @throws ModelIoEncoderImpl's construction errors.
  ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPrediction,
                     std::optional<ArimaForecastRange::Coefficients> coefficients = std::nullopt,
                     std::optional<ArimaForecastRange::CheckedFor> checkedFor = std::nullopt);
  ~ArimaIoEncoderImpl() override;

  /// Returns "ArimaIoEncoderImpl".
  std::string getClassNameImpl() const override { return "ArimaIoEncoderImpl"; }
  /// Writes the base body, then numValuesUsedForPrediction.
  void saveImpl(std::ostream& stream) const override;
  /// Reads what saveImpl writes; nothing changes when it fails.
  /// @throws the base's errors; std::runtime_error for a negative numValuesUsedForPrediction or, in
  ///         predict mode, one that leaves no forecast slot in the context's tiles; for another tag,
  ///         orders outside the model's, coefficients that are not finite, or a truncated stream.
  void loadImpl(std::istream& stream) override;

  /// Predict mode: refuses a window (the last numValuesUsedForPrediction values) whose forecast
  /// computes a value the context cannot hold where it is computed.
  /// @throws std::invalid_argument ArimaForecastRange::validateWindow's refusal;
  ///         std::runtime_error when the encoder knows no coefficients.
  void validateInputValues(const Items& inputs) const override;
  /// Predict mode: the record of what validateInputValues checked the window for
  /// (ArimaForecastRange::getRecord), which the model compares with its own before it forecasts;
  /// empty without the model's settings.
  std::string getValuesRecord(const Items& inputs) const override;

  /// Fit mode: the base's checks. Predict mode: one input of shape [n, 1] for any n of at least
  /// numValuesUsedForPrediction.
  /// @throws std::runtime_error the count and shape errors of the base; std::invalid_argument
  ///         "Input has shape [..], but expecting at least <c> elements for prediction: ..." or "The
  ///         input has shape [..] where the model expects the values of the series as one column
  ///         [samples,1]: ..." (validateWindowShape).
  void validateInputShapes(const std::vector<std::vector<int>>& shapes) const override;
  /// Checks the shape of a window to forecast from (predict mode; the plain model runs the same
  /// check): the values of the series as one column, at least numValuesUsedForPrediction of them.
  /// @param leastWindow The least window the model's orders allow (p + d + 1), 0 when not known:
  ///                    a shorter window than that is not offered as the other fix.
  /// @throws std::invalid_argument "Input has shape [..], but expecting at least <c> elements for
  ///         prediction: ..." with the fix, or the base's shape refusal worded for a series ("The
  ///         input has shape [..] where the model expects the values of the series as one column
  ///         [samples,1]: give the window as window.reshape(-1, 1), ..."; the base's own text for a
  ///         shape with an empty dimension).
  static void validateWindowShape(const std::vector<int>& shape, const std::vector<int>& expected,
                                  int numValuesUsedForPrediction, int leastWindow);
  /// Returns the series as [n, 1] (fit mode), or its last numValuesUsedForPrediction values as
  /// [c, 1] (predict mode). skipScale is not used: the model applies no scale.
  /// @throws assert_error "originals.size() == 1" ("expecting input series to be a single
  ///         DoubleTensor vector"), "series.getDimSize(0) >= numValuesUsedForPrediction" (predict
  ///         mode, "expecting input series with at least <c> values, ...").
  Items preprocess(const Items& originals, bool skipScale) const override;
  /// Returns the forecast as a 1x1 tensor: the output's element at flat index
  /// numValuesUsedForPrediction.
  /// @throws assert_error "originals.size() == 1"; std::out_of_range when the output holds no
  ///         element at that index.
  std::vector<std::shared_ptr<DoubleTensor>> postprocess(const Items& originals) const override;

  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
  const std::optional<ArimaForecastRange::Coefficients>& getCoefficients() const { return coefficients; }
  const std::optional<ArimaForecastRange::CheckedFor>& getCheckedFor() const { return checkedFor; }

private:
  int32_t numValuesUsedForPrediction = 0;
  std::optional<ArimaForecastRange::Coefficients> coefficients;
  std::optional<ArimaForecastRange::CheckedFor> checkedFor;
};

} // namespace orvane
