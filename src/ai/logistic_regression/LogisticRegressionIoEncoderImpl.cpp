#include "ai/logistic_regression/LogisticRegressionIoEncoderImpl.h"

#include "ai/logistic_regression/LogisticRegression.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace orvane {

namespace {

const bool lrIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "LogisticRegressionIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<LogisticRegressionIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

} // namespace

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const LogisticRegression& model)
    : ModelIoEncoderImpl(model), estimatorFit(model.isLinearRegressionFitByEstimator())
{
  if (!estimatorFit)
    return;
  std::ostringstream settings;
  model.getLinearRegressionEstimator()->save(settings);
  estimatorSettings = settings.str();
}

LogisticRegressionIoEncoderImpl::~LogisticRegressionIoEncoderImpl() = default;

void LogisticRegressionIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  ModelIoEncoderImpl::saveImpl(stream);
  BinIoUtils::writeBool(stream, estimatorFit);
  if (estimatorFit)
    stream.write(estimatorSettings.data(), static_cast<std::streamsize>(estimatorSettings.size()));
}

void LogisticRegressionIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    const bool loadedFit = BinIoUtils::readBool(stream);
    std::string loadedSettings;
    if (loadedFit) {
      // The estimator's loader checks the settings and reads exactly its body.
      LinearRegressionEstimator estimator(*he);
      estimator.load(stream);
      std::ostringstream settings;
      estimator.save(settings);
      loadedSettings = settings.str();
    }
    estimatorFit = loadedFit;
    estimatorSettings = std::move(loadedSettings);
  });
}

void LogisticRegressionIoEncoderImpl::validateInputValues(const Items& inputs) const
{
  if (!estimatorFit)
    return;
  // A value that cannot be encrypted at all is refused next, by the encoder's value check, with its place.
  const DoubleTensor& x = *inputs.at(0);
  if (InputValueCheck::findFirstRefused(x, InputValueCheck::getBound(*he)) >= 0)
    return;
  LinearRegressionEstimator estimator(*he);
  std::istringstream settings(estimatorSettings);
  estimator.load(settings);
  estimator.validateSimpleInputs(x);
}

} // namespace orvane
