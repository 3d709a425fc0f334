/*
 * Prepares a series for an encrypted ARIMA forecast and reads the forecast back out of the output.
 * Outside fit mode numValuesUsedForPrediction ties the steps together: it is the least length
 * accepted, the size of the tail cut out for encryption and the index the forecast is read from.
 * The same tail is first run through ArimaForecastRange with the model's coefficients, and the
 * settings of that check become the values record. In fit mode the whole series passes and the
 * range check is skipped. The coefficients and the settings are optional, in memory as in the
 * saved form.
 */
#include "ai/arima/ArimaIoEncoderImpl.h"

#include "ai/io/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// The constant exists for its initializer, which registers the loader during static
// initialization. The loader starts from an encoder that holds only the context and lets the load
// fill in the rest.
const bool arimaIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "ArimaIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<ArimaIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// The tag before the coefficients in the saved body: "ARC1" in its bytes.
constexpr int32_t ARIMA_COEFFICIENTS_TAG = 0x31435241;

// arimaLoadCoefficients reads the tag and the coefficients that follow it.
ArimaForecastRange::Coefficients arimaLoadCoefficients(std::istream& stream)
{
  const auto refuse = [](const std::string& what) {
    return std::runtime_error("The saved model encoder cannot be loaded: " + what);
  };
  if (BinIoUtils::readInt32(stream) != ARIMA_COEFFICIENTS_TAG)
    throw refuse("unknown data after the encoder's metadata");
  ArimaForecastRange::Coefficients res;
  res.d = BinIoUtils::readInt32(stream);
  const int32_t p = BinIoUtils::readInt32(stream);
  // The stream is tested together with the orders, before the loop below, so a damaged p cannot
  // set how many coefficients are read.
  if (!stream || res.d < 0 || res.d > 1 || p < 1 || p > 10)
    throw refuse("the coefficients' orders d = " + std::to_string(res.d) + ", p = " + std::to_string(p) +
                 " are not an ARIMA model's");
  res.mu = BinIoUtils::readDouble(stream);
  for (int32_t i = 0; i < p; ++i)
    res.phi.push_back(BinIoUtils::readDouble(stream));
  res.theta1 = BinIoUtils::readDouble(stream);
  if (!stream)
    throw refuse("the saved encoder is truncated");
  // A NaN has to be stopped here: the forecast's range check compares ratios with >, which is
  // false for NaN, so a forecast computed from one could pass as fitting.
  bool finite = std::isfinite(res.mu) && std::isfinite(res.theta1);
  for (double v : res.phi)
    finite = finite && std::isfinite(v);
  if (!finite)
    throw refuse("a saved coefficient is not a finite number");
  return res;
}

// The tag before the settings the window check is recorded for: "ARS1" in its bytes.
constexpr int32_t ARIMA_CHECKED_FOR_TAG = 0x31535241;

// arimaLoadCheckedFor reads the tag and the settings that follow it.
ArimaForecastRange::CheckedFor arimaLoadCheckedFor(std::istream& stream)
{
  if (BinIoUtils::readInt32(stream) != ARIMA_CHECKED_FOR_TAG)
    throw std::runtime_error("The saved model encoder cannot be loaded: unknown data after the coefficients");
  ArimaForecastRange::CheckedFor res;
  res.d = BinIoUtils::readInt32(stream);
  res.p = BinIoUtils::readInt32(stream);
  res.c = BinIoUtils::readInt32(stream);
  res.chainIndex = BinIoUtils::readInt32(stream);
  // The digest is read with the size_t call because saveImpl writes it with the matching one; the
  // two have to change together.
  res.coefficientsDigest = static_cast<uint64_t>(BinIoUtils::readSizeT(stream));
  if (!stream)
    throw std::runtime_error("The saved model encoder cannot be loaded: the saved encoder is truncated");
  return res;
}

// arimaSeriesColumn returns a copy of the series as a column [n, 1].
std::shared_ptr<DoubleTensor> arimaSeriesColumn(const DoubleTensor& series, int start, int length)
{
  // The slice runs along dimension 0 and reshape keeps the number of elements, so a series given
  // as [n] and one given as [n, 1] both come out as [length, 1].
  auto res = std::make_shared<DoubleTensor>(series.getSlice(0, start, length));
  res->reshape({length, 1});
  return res;
}

} // namespace

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

// Without coefficients a window cannot be checked outside fit mode, so validateInputValues refuses
// it. With coefficients but no checkedFor, windows are checked but get no record.
ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPredictionVal,
                                       std::optional<ArimaForecastRange::Coefficients> coefficientsVal,
                                       std::optional<ArimaForecastRange::CheckedFor> checkedForVal)
    : ModelIoEncoderImpl(model), numValuesUsedForPrediction(numValuesUsedForPredictionVal),
      coefficients(std::move(coefficientsVal)), checkedFor(checkedForVal)
{}

ArimaIoEncoderImpl::~ArimaIoEncoderImpl() = default;

// Writes the count, then the coefficients, then the settings, stopping at the first optional part
// that is absent. No flag marks an absent part: loadImpl tells it from the stream's end, so the
// settings can only follow coefficients, and a new part would have to come last under its own tag.
void ArimaIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  ModelIoEncoderImpl::saveImpl(stream);
  BinIoUtils::writeInt32(stream, numValuesUsedForPrediction);
  if (!coefficients.has_value())
    return;
  BinIoUtils::writeInt32(stream, ARIMA_COEFFICIENTS_TAG);
  BinIoUtils::writeInt32(stream, coefficients->d);
  // The number of phi values goes before them because the loader needs it to know how many doubles
  // to read ahead of theta1.
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(coefficients->phi.size()));
  BinIoUtils::writeDouble(stream, coefficients->mu);
  for (double v : coefficients->phi)
    BinIoUtils::writeDouble(stream, v);
  BinIoUtils::writeDouble(stream, coefficients->theta1);
  if (!checkedFor.has_value())
    return;
  BinIoUtils::writeInt32(stream, ARIMA_CHECKED_FOR_TAG);
  BinIoUtils::writeInt32(stream, checkedFor->d);
  BinIoUtils::writeInt32(stream, checkedFor->p);
  BinIoUtils::writeInt32(stream, checkedFor->c);
  BinIoUtils::writeInt32(stream, checkedFor->chainIndex);
  BinIoUtils::writeSizeT(stream, static_cast<std::size_t>(checkedFor->coefficientsDigest));
}

void ArimaIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    const int32_t loaded = BinIoUtils::readInt32Checked(stream, 0, std::numeric_limits<int32_t>::max());
    // Outside fit mode the count is also the slot of the forecast, so it has to be below the slot
    // count: with 8192 slots, 8191 is the largest accepted.
    if (!fitMode && loaded >= he->slotCount())
      throw std::runtime_error("The saved model encoder cannot be loaded: the forecast slot " + std::to_string(loaded) +
                               " lies outside the context's " + std::to_string(he->slotCount()) + " slots");
    std::optional<ArimaForecastRange::Coefficients> loadedCoefficients;
    std::optional<ArimaForecastRange::CheckedFor> loadedCheckedFor;
    // The forms of earlier builds end here, or after the coefficients.
    if (stream.peek() != std::char_traits<char>::eof())
      loadedCoefficients = arimaLoadCoefficients(stream);
    if (loadedCoefficients.has_value() && stream.peek() != std::char_traits<char>::eof())
      loadedCheckedFor = arimaLoadCheckedFor(stream);
    // Peeking at the end of the stream sets eofbit even though nothing failed. Only that bit is
    // cleared, so a real read failure stays visible to whoever uses the stream next.
    stream.clear(stream.rdstate() & ~std::ios::eofbit);
    // The members are assigned after every read and check has passed, so a refusal above leaves
    // these three as they were.
    numValuesUsedForPrediction = loaded;
    coefficients = std::move(loadedCoefficients);
    checkedFor = loadedCheckedFor;
  });
}

// Checks the same tail that preprocess cuts out. With 20 samples and 12 used for prediction, first
// is 8 and samples 8 to 19 are checked; passing first along lets a refusal name the sample by its
// place in the caller's series and not in the window.
void ArimaIoEncoderImpl::validateInputValues(const Items& inputs) const
{
  if (fitMode)
    return;
  const DoubleTensor& series = *inputs.at(0);
  const std::vector<double> values = series.getFlattened();
  const int n = static_cast<int>(values.size());
  const int first = std::max(n - numValuesUsedForPrediction, 0);
  // Only the window is encrypted. A value of it that is not finite is refused next by the encoder's
  // value check, with its place; one that the bound refuses is named by the window's check with the
  // factor and the precision that bring the window and its forecast inside.
  for (int t = first; t < n; ++t)
    if (!std::isfinite(values[t]))
      return;
  if (!coefficients.has_value())
    throw std::runtime_error("ModelIoEncoder.encode_encrypt: this encoder knows no coefficients of the ARIMA model "
                             "(it was saved by an earlier build, or built from a loaded model whose context holds no "
                             "secret key), so it cannot tell whether the forecast fits the context: build the encoder "
                             "again from the model on the client that encrypted it");
  const std::vector<double> window(values.begin() + first, values.end());
  ArimaForecastRange::validateWindow(*he, *coefficients, window, inputsHeTensorMetadata.at(0).chainIndex,
                                     "ModelIoEncoder.encode_encrypt", first);
}

// The record describes the model's settings, not the inputs, so it is the same for every window of
// this encoder. An empty record does not parse in ArimaForecastRange::validateRecord, which then
// refuses the window.
std::string ArimaIoEncoderImpl::getValuesRecord(const Items& /*inputs*/) const
{
  if (fitMode || !coefficients.has_value() || !checkedFor.has_value())
    return {};
  return ArimaForecastRange::getRecord(*checkedFor);
}

void ArimaIoEncoderImpl::validateInputShapes(const std::vector<std::vector<int>>& shapes) const
{
  // Fitting takes a series of its own length, so the least length for a forecast does not apply
  // and the base's check is enough.
  if (fitMode) {
    ModelIoEncoderImpl::validateInputShapes(shapes);
    return;
  }
  ModelIoEncoder::validateNumInputs(static_cast<int32_t>(shapes.size()), 1);
  // The coefficients, when known, give the orders: p + d + 1 is the least window.
  const int leastWindow =
      coefficients.has_value() ? static_cast<int>(coefficients->phi.size()) + coefficients->d + 1 : 0;
  validateWindowShape(shapes[0], inputsPlainTensorMetadata.at(0).getShape(), numValuesUsedForPrediction, leastWindow);
}

// Turns the base's shape refusal into advice on how to pass a series, then applies the least
// length. leastWindow only affects the advice; 0 means the orders are unknown.
void ArimaIoEncoderImpl::validateWindowShape(const std::vector<int>& shape, const std::vector<int>& expected,
                                             int numValuesUsedForPrediction, int leastWindow)
{
  const std::string column = "[" + std::to_string(numValuesUsedForPrediction) + ", 1]";
  try {
    validateGivenInputShape(shape, expected, 0);
  } catch (const std::invalid_argument&) {
    // An empty window keeps the base's text; any other shape is a series given otherwise than as
    // one column.
    bool empty = false;
    // One dimension of zero or less makes the whole input empty; the bare throw below then passes
    // on the base's exception unchanged.
    for (const int size : shape)
      empty = empty || size <= 0;
    if (empty)
      throw;
    throw std::invalid_argument("The input has shape " + vectorToString(shape) +
                                " where the model expects the values of the series as one column [samples,1]: give "
                                "the window as window.reshape(-1, 1), at least " +
                                std::to_string(numValuesUsedForPrediction) + " values, shape " + column);
  }
  if (shape.empty() || shape[0] < numValuesUsedForPrediction) {
    const int given = shape.empty() ? 0 : shape[0];
    throw std::invalid_argument(
        "Input has shape " + vectorToString(shape) + ", but expecting at least " +
        std::to_string(numValuesUsedForPrediction) + " elements for prediction: give the last " +
        std::to_string(numValuesUsedForPrediction) + " (or more) values of the series as one column, shape " + column +
        (leastWindow > 0 && given >= leastWindow
             ? ", or make the model with num_values_used_for_prediction at most " + std::to_string(given)
             : ""));
  }
}

// In fit mode a series of order 2 is returned as the same shared tensor, not a copy, so changing
// the result would change the caller's data. Otherwise the result is a new column.
ModelIoEncoderImpl::Items ArimaIoEncoderImpl::preprocess(const Items& originals, bool skipScale) const
{
  always_assert_msg(originals.size() == 1, "expecting input series to be a single DoubleTensor vector");
  const DoubleTensor& series = *originals[0];
  const int n = series.order() > 0 ? series.getDimSize(0) : 0;
  if (fitMode)
    return series.order() == 2 ? originals : Items{arimaSeriesColumn(series, 0, n)};
  always_assert_msg(series.getDimSize(0) >= numValuesUsedForPrediction,
                    "expecting input series with at least " + std::to_string(numValuesUsedForPrediction) +
                        " values, as set by the hyper parameter 'numValuesUsedForPrediction'.");
  // Takes the latest values, oldest first: of 20 samples with 12 used, those from 8 to 19. This
  // has to stay the window that validateInputValues checked, or the check would say nothing about
  // what is encrypted.
  return {arimaSeriesColumn(series, n - numValuesUsedForPrediction, numValuesUsedForPrediction)};
}

// The window fills slots 0 to c - 1 and the forecast of the next value lies in slot c, so for 12
// values it is read at index 12. The other slots hold by-products of the recursion and are
// dropped.
std::vector<std::shared_ptr<DoubleTensor>> ArimaIoEncoderImpl::postprocess(const Items& originals) const
{
  always_assert(originals.size() == 1);
  const std::vector<double> values = originals[0]->getFlattened();
  if (numValuesUsedForPrediction >= static_cast<int>(values.size()))
    throw std::out_of_range("ModelIoEncoder.decrypt_decode_output: the forecast index " +
                            std::to_string(numValuesUsedForPrediction) + " lies outside the output of " +
                            std::to_string(values.size()) + " values");
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  res->at(0, 0) = values[numValuesUsedForPrediction];
  return {res};
}

} // namespace orvane
