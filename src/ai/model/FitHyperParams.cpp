#include "ai/model/FitHyperParams.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace orvane {

namespace {

// The counts of fitting and their bounds: a damaged or hostile value must not make a fit run for
// days or allocate without end.
struct FitCount
{
  const char* key;
  int FitHyperParams::*field;
  int maximum;
};

const FitCount FIT_COUNTS[] = {
    {"numberOfIterations", &FitHyperParams::numberOfIterations, FitHyperParams::MAX_ITERATIONS},
    {"numberOfEpochs", &FitHyperParams::numberOfEpochs, FitHyperParams::MAX_EPOCHS},
};

// fitCountAbove returns the first count of params above its bound: its key, value and bound.
std::optional<std::tuple<const char*, int, int>> fitCountAbove(const FitHyperParams& params)
{
  for (const FitCount& c : FIT_COUNTS)
    if (params.*c.field > c.maximum)
      return std::make_tuple(c.key, params.*c.field, c.maximum);
  if (params.fitBatchSize.has_value() && *params.fitBatchSize > FitHyperParams::MAX_FIT_BATCH_SIZE)
    return std::make_tuple("fitBatchSize", *params.fitBatchSize, FitHyperParams::MAX_FIT_BATCH_SIZE);
  return std::nullopt;
}

} // namespace

void FitHyperParams::load(const JsonWrapper& jw)
{
  FitHyperParams loaded = *this;
  if (jw.doesKeyExist("fitBatchSize")) {
    const int size = jw.getInt("fitBatchSize");
    // saveBin would write a size that loadBin refuses.
    if (size < 1)
      throw std::invalid_argument("Hyperparameters \"fitBatchSize\" attribute must be positive, " +
                                  std::to_string(size) + " given");
    loaded.fitBatchSize = size;
  }
  if (jw.doesKeyExist("learningRate"))
    loaded.learningRate = jw.getDouble("learningRate");
  if (jw.doesKeyExist("numberOfIterations"))
    loaded.numberOfIterations = jw.getInt("numberOfIterations");
  if (jw.doesKeyExist("numberOfEpochs"))
    loaded.numberOfEpochs = jw.getInt("numberOfEpochs");
  if (const auto above = fitCountAbove(loaded))
    throw std::invalid_argument("Hyperparameters \"" + std::string(std::get<0>(*above)) +
                                "\" attribute must be at most " + std::to_string(std::get<2>(*above)) + ", " +
                                std::to_string(std::get<1>(*above)) + " given");
  *this = std::move(loaded);
}

void FitHyperParams::saveBin(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, numberOfIterations);
  BinIoUtils::writeInt32(out, numberOfEpochs);
  BinIoUtils::writeDouble(out, learningRate);
  BinIoUtils::writeBool(out, fitBatchSize.has_value());
  if (fitBatchSize.has_value())
    BinIoUtils::writeDimInt(out, *fitBatchSize);
}

void FitHyperParams::loadBin(std::istream& in)
{
  FitHyperParams loaded = *this;
  loaded.numberOfIterations = BinIoUtils::readInt32(in);
  loaded.numberOfEpochs = BinIoUtils::readInt32(in);
  loaded.learningRate = BinIoUtils::readDouble(in);
  if (BinIoUtils::readBool(in)) {
    const int size = BinIoUtils::readDimInt(in);
    if (size < 1)
      throw std::runtime_error("FitHyperParams::loadBin - the stored fit batch size " + std::to_string(size) +
                               " is not positive");
    loaded.fitBatchSize = size;
  }
  if (const auto above = fitCountAbove(loaded))
    throw std::runtime_error("FitHyperParams::loadBin - the stored " + std::string(std::get<0>(*above)) + " " +
                             std::to_string(std::get<1>(*above)) + " is above the maximum " +
                             std::to_string(std::get<2>(*above)));
  *this = std::move(loaded);
}

} // namespace orvane
