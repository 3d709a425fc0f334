#include "ai/model/FitHyperParams.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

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
  *this = std::move(loaded);
}

} // namespace orvane
