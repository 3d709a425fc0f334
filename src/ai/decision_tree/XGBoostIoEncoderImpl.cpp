#include "ai/decision_tree/XGBoostIoEncoderImpl.h"

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/io/InputShapeRefusal.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

const bool xgboostIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "XGBoostIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<XGBoostIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

} // namespace

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& usedFeatures)
    : ModelIoEncoderImpl(model), usedFeatures(usedFeatures)
{}

XGBoostIoEncoderImpl::~XGBoostIoEncoderImpl() = default;

ModelIoEncoderImpl::Items XGBoostIoEncoderImpl::preprocess(const Items& originals, bool skipMapping) const
{
  always_assert(!isFitMode());
  always_assert(originals.size() == 1);
  return {std::make_shared<DoubleTensor>(mapInput(originals[0], skipMapping))};
}

void XGBoostIoEncoderImpl::validateInputValues(const Items& inputs) const
{
  // The mapping of preprocess over all the samples given, so that a refusal numbers its sample
  // among them (preprocess sees one batch at a time).
  if (!isFitMode() && inputs.size() == 1 && featuresManager)
    mapInput(inputs[0], false);
}

DoubleTensor XGBoostIoEncoderImpl::mapInput(const std::shared_ptr<const DoubleTensor>& origInput,
                                            bool skipMapping) const
{
  always_assert(!usedFeatures.empty());
  InputShapeRefusal::requireRowsOfFeatures("ModelIoEncoder.encode_encrypt", "input 0", origInput->getShape(),
                                           inputsPlainTensorMetadata.at(0).getShape().at(1));
  if (!skipMapping && !featuresManager)
    throw std::logic_error("No features manager is set");
  const int rows = origInput->getDimSize(0);
  // Every encrypted value must lie below 2^p in magnitude, p the context's integer part precision. The
  // unmapped way also carries element indexes for the data packing, which are never encrypted.
  const int precision = getHeContext().getHeConfigRequirement().integerPartPrecision;
  const double limit = precision > 0 ? std::ldexp(1.0, precision) : HUGE_VAL;
  DoubleTensor res(std::vector<int>{rows, static_cast<int>(usedFeatures.size())});
  for (int a = 0; a < rows; ++a) {
    int i = 0;
    for (int feature : usedFeatures) {
      always_assert(feature < origInput->getDimSize(1));
      const double x = origInput->at(a, feature);
      double y = 0;
      try {
        y = skipMapping ? x : featuresManager->mapFeatureValue(x, feature);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("ModelIoEncoder.encode_encrypt: input 0, sample " + std::to_string(a) + ", " +
                                    e.what());
      }
      if (!skipMapping && !(std::fabs(y) < limit))
        throw std::invalid_argument("ModelIoEncoder.encode_encrypt: input 0, sample " + std::to_string(a) +
                                    ", feature " + std::to_string(feature) + ": the value " +
                                    MathUtils::toString(x, 10) + " is out of range: it is encrypted as " +
                                    MathUtils::toString(y, 10) + ", and an encrypted value must lie below 2^" +
                                    std::to_string(precision) +
                                    " in magnitude, the context's integer part precision; set store_thresholds = "
                                    "True, which takes any value, or give feature_ranges that hold the feature");
      res.at(a, i++) = y;
    }
  }
  return res;
}

void XGBoostIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  if (!featuresManager)
    throw std::logic_error("No features manager is set");
  ModelIoEncoderImpl::saveImpl(stream);
  BinIoUtils::writeUint64(stream, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(stream, f);
  featuresManager->save(stream);
}

void XGBoostIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    const uint64_t n = BinIoUtils::readUint64(stream);
    if (n > static_cast<uint64_t>(maxNumUsedFeatures))
      throw std::runtime_error("The saved model encoder cannot be loaded: " + std::to_string(n) +
                               " used features, more than " + std::to_string(maxNumUsedFeatures));
    std::set<int> loadedUsed;
    for (uint64_t i = 0; i < n; ++i) {
      const int f = BinIoUtils::readInt32(stream);
      // A negative feature would read before the row.
      if (f < 0 || (!loadedUsed.empty() && f <= *loadedUsed.rbegin()))
        throw std::runtime_error("The saved model encoder cannot be loaded: the used features are not ascending "
                                 "non-negative indices");
      loadedUsed.insert(loadedUsed.end(), f);
    }
    auto loadedManager = std::make_shared<DTreeFeaturesManager>();
    loadedManager->load(stream);
    usedFeatures = std::move(loadedUsed);
    featuresManager = std::move(loadedManager);
  });
}

} // namespace orvane
