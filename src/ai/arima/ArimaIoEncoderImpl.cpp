#include "ai/arima/ArimaIoEncoderImpl.h"

#include "ai/io/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

const bool arimaIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "ArimaIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<ArimaIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// arimaSeriesColumn returns a copy of the series as a column [n, 1].
std::shared_ptr<DoubleTensor> arimaSeriesColumn(const DoubleTensor& series, int start, int length)
{
  auto res = std::make_shared<DoubleTensor>(series.getSlice(0, start, length));
  res->reshape({length, 1});
  return res;
}

} // namespace

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPredictionVal)
    : ModelIoEncoderImpl(model), numValuesUsedForPrediction(numValuesUsedForPredictionVal)
{}

ArimaIoEncoderImpl::~ArimaIoEncoderImpl() = default;

void ArimaIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  ModelIoEncoderImpl::saveImpl(stream);
  BinIoUtils::writeInt32(stream, numValuesUsedForPrediction);
}

void ArimaIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    const int32_t loaded = BinIoUtils::readInt32Checked(stream, 0, std::numeric_limits<int32_t>::max());
    if (!fitMode && loaded >= he->slotCount())
      throw std::runtime_error("ArimaIoEncoderImpl::loadImpl - the forecast slot " + std::to_string(loaded) +
                               " lies outside the context's " + std::to_string(he->slotCount()) + " slots");
    numValuesUsedForPrediction = loaded;
  });
}

void ArimaIoEncoderImpl::validateInputShapes(const std::vector<std::vector<int>>& shapes) const
{
  if (fitMode) {
    ModelIoEncoderImpl::validateInputShapes(shapes);
    return;
  }
  ModelIoEncoder::validateNumInputs(static_cast<int32_t>(shapes.size()), 1);
  const std::vector<int>& shape = shapes[0];
  validateGivenInputShape(shape, inputsPlainTensorMetadata.at(0).getShape(), 0);
  if (shape.empty() || shape[0] < numValuesUsedForPrediction)
    throw std::invalid_argument("Input has shape " + vectorToString(shape) + ", but expecting at least " +
                                std::to_string(numValuesUsedForPrediction) + " elements for prediction");
}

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
  return {arimaSeriesColumn(series, n - numValuesUsedForPrediction, numValuesUsedForPrediction)};
}

std::vector<std::shared_ptr<DoubleTensor>> ArimaIoEncoderImpl::postprocess(const Items& originals) const
{
  always_assert(originals.size() == 1);
  const std::vector<double> values = originals[0]->getFlattened();
  if (numValuesUsedForPrediction >= static_cast<int>(values.size()))
    throw std::out_of_range("ArimaIoEncoderImpl::postprocess - the forecast index " +
                            std::to_string(numValuesUsedForPrediction) + " lies outside the output of " +
                            std::to_string(values.size()) + " values");
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  res->at(0, 0) = values[numValuesUsedForPrediction];
  return {res};
}

} // namespace orvane
