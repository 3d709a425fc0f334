#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class HeContext;

/// ArimaForecastRange checks, on the client's side and before encryption, that every value the
/// encrypted forecast of Arima computes from a window fits the context at the chain index where it
/// is computed (IntegerRange::getRoom): the differences (d = 1), the AR part's terms and sums, each
/// step's one-step forecasts, errors and their products with theta1, and the forecast itself. The
/// forecast is linear in the window and mu, with phi and theta1 fixed, and runs on every slot of
/// the tile: the slots after the window compute the same recursion on zeros (values near mu / (1 +
/// theta1)), so they count too. A value beyond the room wraps around and every slot decrypts 2^p
/// off (an AR(2) process around 1000 forecast -23.9, at p = 10), with no error.
///
/// The check replays the forecast in the clear, slot by slot, with the levels the encrypted one
/// takes: the input at chain index c, the differences one level lower (d = 1), the lagged copies
/// one more, the AR part one more, then one level per recursion step, numValuesUsedForPrediction -
/// p + 2 levels in all; the largest ratio of a value to its room decides. Cost: slots times steps
/// times p operations.
class ArimaForecastRange
{
public:
  /// The coefficients of a forecast and the differencing order.
  struct Coefficients
  {
    int d = 0;
    double mu = 0;
    std::vector<double> phi;
    double theta1 = 0;
  };

  /// Returns the levels a forecast from c values takes with p autoregressive terms: c - p + 2.
  static int getForecastDepth(int p, int c) { return c - p + 2; }

  /// Refuses a window that holds a value the context cannot encrypt (InputValueCheck's bound 2^p),
  /// or whose forecast computes a value that reaches its room.
  /// @param window           The c values the forecast reads, oldest first (finite).
  /// @param inputChainIndex  The chain index the window is encrypted at.
  /// @param who              The operation refusing, first in the text.
  /// @param firstSample      The sample of the input that the window's first value is.
  /// @throws std::invalid_argument naming the value, where it lies or is computed, the bound or
  ///         room and the fix: the factor by which to scale the series and mu (one that brings the
  ///         window and every value of the forecast inside), or the integer_part_precision that
  ///         holds them all (IntegerRange::describePrecisionAdvice).
  static void validateWindow(const HeContext& he, const Coefficients& coefficients, const std::vector<double>& window,
                             int inputChainIndex, const std::string& who, int firstSample = 0);

  /// What an encoder checked its windows for: the orders, the window's length and chain index, and
  /// a digest of the model's coefficient tiles as saved (the coefficients themselves stay hidden
  /// from the server). Recorded with the encrypted windows (EncryptedData's values record) and
  /// compared by the model before it forecasts: a window checked for other coefficients may wrap.
  struct CheckedFor
  {
    int d = 0;
    int p = 0;
    int c = 0;
    int chainIndex = 0;
    uint64_t coefficientsDigest = 0;
  };

  /// Returns the values record of windows checked for the settings.
  static std::string getRecord(const CheckedFor& checkedFor);
  /// Refuses windows whose record is missing or names settings other than the model's.
  /// @throws std::invalid_argument naming what differs and the fix: encrypt the window with this
  ///         model's encoder (ModelIoEncoder(model).encode_encrypt).
  static void validateRecord(const std::string& record, const CheckedFor& model, const std::string& who);
};

} // namespace orvane
