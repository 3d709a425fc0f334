#include "ai/kmeans/KMeans.h"

#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/kmeans/KMeansRanges.h"
#include "ai/model/ModelLoaders.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedForm.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

const bool kmeansLoaderRegistered = Saveable::internalRegisterSaveable(
    "KMeans", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<KMeans>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// kmeansCentroidsCrc returns the check value of the centroids' saved form (the CRC-64 of its
// bytes, CheckedForm) in hex: a saved and loaded model writes the same bytes, another model's
// centroids others.
std::string kmeansCentroidsCrc(const TileTensor& centroids)
{
  std::ostringstream form;
  CheckedFormWriter writer(form);
  centroids.save(writer.content());
  writer.finish();
  std::ostringstream hex;
  hex << std::hex << writer.getCheckValue();
  return hex.str();
}

// kmeansLoadError is the refusal of a saved body whose parts disagree.
std::runtime_error kmeansLoadError(const std::string& detail)
{
  return std::runtime_error("The saved k-means model cannot be loaded: " + detail);
}

} // namespace

KMeans::KMeans() = default;

KMeans::KMeans(const HeContext& he) : HeModel(he) {}

KMeans::~KMeans() = default;

void KMeans::validateTileLayout(const TTShape& layout) const
{
  if (layout.getNumDims() != 3)
    throw std::invalid_argument("A 3-dimensional shape is expected, while the received shape has " +
                                std::to_string(layout.getNumDims()) + " dimensions.");
  if (!layout.areAllDimsIncomplete())
    throw std::invalid_argument("Tile layout is expected to be incomplete");
}

std::vector<ModelMode> KMeans::getModelModes(const PlainModel& plain) const
{
  ModelMode mode;
  mode.name = "DEFAULT";
  mode.tileDims = 3;
  mode.inputsBatchDim = 2;
  mode.outputsBatchDim = 2;
  return {mode};
}

void KMeans::init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs)
{
  always_assert(getProfile().getLazyMode() == NONE);
  const auto& kmeansPlain = dynamic_cast<const KMeansPlain&>(plain);
  const TTShape& layout = profile.getTileLayout();
  validateTileLayout(layout);
  always_assert(inputsHeTensorMetadata.size() == 1);
  // The refusal names the call the user made: init runs inside encode or encode_encrypt. Compile's
  // simulation (the empty context) computes no value and runs on the search's precisions: compile
  // judges the centroids itself on each profile it would return (KMeansPlain::getProfileRefusal).
  if (dynamic_cast<const EmptyContext*>(he) == nullptr) {
    try {
      KMeansRanges::validateCentroids(*he, kmeansPlain.getCentroids(), inputsHeTensorMetadata[0].chainIndex,
                                      layout.getDim(0).getTileSize());
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(
          std::string(profile.getIsModelEncrypted() ? "HeModel.encode_encrypt: " : "HeModel.encode: ") + e.what());
    }
  }

  // The centroids [features, centroids, 1] are repeated over the samples of a tile.
  const TTEncoder encoder(*he, NONE);
  const TTShape centroidsShape = layout.getWithDuplicatedDim(2);
  std::shared_ptr<TileTensor> encoded;
  if (profile.getIsModelEncrypted()) {
    auto c = std::make_shared<CTileTensor>(*he);
    encoder.encodeEncrypt(*c, centroidsShape, kmeansPlain.getCentroids(), getBaseChainIndex());
    encoded = std::move(c);
  } else {
    auto p = std::make_shared<PTileTensor>(*he);
    encoder.encode(*p, centroidsShape, kmeansPlain.getCentroids(), getBaseChainIndex());
    encoded = std::move(p);
  }

  // An input [batch, features] goes to [features, -, batch], every sample repeated over the
  // centroids.
  HeTensorMetadata& input = inputsHeTensorMetadata[0];
  input.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, -1, 0});
  input.ttShape.getDim(centroidsDim).setOriginalSize(1).setFullyDuplicated();
  // The output [1, centroids, batch] as predict leaves it, one squared distance per centroid and
  // sample: what tells it from another model's output on the same context.
  HeTensorMetadata& output = outputsHeTensorMetadata.at(0);
  output.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 1, 2});
  output.plainTensorMetadata = PlainTensorMetadata({1, kmeansPlain.getNumCentroids(), -1}, true, 2);

  numFeatures = kmeansPlain.getNumFeatures();
  numCentroids = kmeansPlain.getNumCentroids();
  centroidsCrc = kmeansCentroidsCrc(*encoded);
  centroids = std::move(encoded);
  centroidRanges = KMeansRanges::of(kmeansPlain.getCentroids(), 0.0);
}

std::optional<std::vector<std::pair<double, double>>> KMeans::getCentroidRanges() const
{
  validateInit();
  if (centroidRanges.has_value())
    return centroidRanges;
  // A loaded model: the ranges come back from the centroids where the context can read them.
  const TTEncoder encoder(*he, NONE);
  DoubleTensor values;
  if (const auto p = std::dynamic_pointer_cast<const PTileTensor>(centroids))
    values = encoder.decodeDouble(*p);
  else if (const auto c = std::dynamic_pointer_cast<const CTileTensor>(centroids); c && he->hasSecretKey())
    values = encoder.decryptDecodeDouble(*c);
  else
    return std::nullopt;
  double largest = 0;
  for (int i = 0; i < values.size(); ++i)
    largest = std::max(largest, std::abs(values.at(i)));
  // Wider than the encoding's and the decryption's error, which stays far below 2^-f per unit of value.
  const int f = std::max(he->getHeConfigRequirement().fractionalPartPrecision, 0);
  return KMeansRanges::of(values, 1e-6 * largest + std::ldexp(1.0, 16 - f));
}

std::map<int32_t, int32_t> KMeans::getUsedTiles() const
{
  validateInit();
  return {{centroids->getChainIndex(), centroids->getNumUsedTiles()}};
}

std::shared_ptr<PlainModel> KMeans::getPlainModel() const { return std::make_shared<KMeansPlain>(); }

std::shared_ptr<ModelIoEncoderImpl> KMeans::createIoEncoderImpl() const
{
  validateInit();
  return std::make_shared<KMeansIoEncoderImpl>(*this, getCentroidRanges());
}

std::vector<std::shared_ptr<CTileTensor>> KMeans::predictImpl(const CTensors& inputs) const
{
  always_assert(inputs.size() == 1);
  auto res = std::make_shared<CTileTensor>(*inputs[0]);
  // (x - c)^2 summed over the features: [features, centroids, batch] -> [1, centroids, batch].
  centroids->subFrom(*res);
  res->square();
  res->sumOverDim(0);
  return {res};
}

void KMeans::validatePredictData(const EncryptedData& inputs) const
{
  validateInit();
  KMeansIoEncoderImpl::validatePackingRecord(inputs.getValuesRecord(), numFeatures, centroidsCrc);
}

void KMeans::saveImpl(std::ostream& stream) const
{
  validateInit();
  HeModel::saveImpl(stream);
  BinIoUtils::writeInt32(stream, numFeatures);
  BinIoUtils::writeInt32(stream, numCentroids);
  centroids->save(stream);
}

void KMeans::loadImpl(std::istream& stream)
{
  HeModel::loadImpl(stream);
  const int32_t loadedNumFeatures = BinIoUtils::readInt32(stream);
  const int32_t loadedNumCentroids = BinIoUtils::readInt32(stream);
  if (!stream)
    throw kmeansLoadError("the saved model is truncated");
  if (loadedNumFeatures < 0 || loadedNumCentroids < 0)
    throw kmeansLoadError("negative number of features (" + std::to_string(loadedNumFeatures) + ") or centroids (" +
                          std::to_string(loadedNumCentroids) + ")");
  std::shared_ptr<TileTensor> loaded = castLoadedObject<TileTensor>(Saveable::load(*he, stream), "TileTensor");

  // The centroids must be what init builds: [numFeatures, numCentroids, 1], awake, of the kind the
  // profile names.
  const TTShape& shape = loaded->getShape();
  if (shape.getNumDims() != 3 || shape.getDim(0).getOriginalSize() != loadedNumFeatures ||
      shape.getDim(1).getOriginalSize() != loadedNumCentroids || shape.getDim(2).getOriginalSize() != 1)
    throw kmeansLoadError("the centroids' shape does not match " + std::to_string(loadedNumFeatures) +
                          " features and " + std::to_string(loadedNumCentroids) + " centroids");
  if (loaded->getLazyMode() != NONE || loaded->isEncrypted() != getProfile().getIsModelEncrypted())
    throw kmeansLoadError("the centroids' lazy mode or encryption does not match the profile");

  numFeatures = loadedNumFeatures;
  numCentroids = loadedNumCentroids;
  centroidsCrc = kmeansCentroidsCrc(*loaded);
  centroids = std::move(loaded);
}

} // namespace orvane
