#include "ai/kmeans/KMeansIoEncoderImpl.h"

#include "ai/kmeans/KMeans.h"
#include "math/tensor/DoubleTensor.h"

#include <stdexcept>

namespace orvane {

namespace {

const bool kmeansIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "KMeansIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<KMeansIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

} // namespace

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const KMeans& model) : ModelIoEncoderImpl(model) {}

KMeansIoEncoderImpl::~KMeansIoEncoderImpl() = default;

std::vector<std::shared_ptr<DoubleTensor>> KMeansIoEncoderImpl::postprocess(const Items& outputs) const
{
  if (outputs.empty())
    throw std::out_of_range("KMeansIoEncoderImpl::postprocess - no output was given");
  const DoubleTensor& distances = *outputs[0];
  if (distances.order() != 3 || distances.getDimSize(0) != 1)
    throw std::invalid_argument(
        "KMeansIoEncoderImpl::postprocess - expecting an output of shape [1,centroids,batch], received " +
        distances.getShapeAsString());
  const int batch = distances.getDimSize(2);
  auto res = std::make_shared<DoubleTensor>(distances);
  res->argMinOverDim(1);
  res->reshape({1, batch});
  return {res};
}

} // namespace orvane
