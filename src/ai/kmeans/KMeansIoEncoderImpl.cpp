#include "ai/kmeans/KMeansIoEncoderImpl.h"

#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansRanges.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/TTShape.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

const bool kmeansIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "KMeansIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<KMeansIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// The tag before the centroids' ranges in the saved body: "KMR1" in its bytes.
constexpr int32_t KMEANS_RANGES_TAG = 0x31524d4b;
// The tag before the CRC of the model's centroids in the saved body: "KMC1" in its bytes.
constexpr int32_t KMEANS_CENTROIDS_TAG = 0x31434d4b;
// The most hexadecimal digits of a CRC-64.
constexpr int KMEANS_CRC_DIGITS = 16;

// isKmeansCrc tells whether crc is a CRC as a record names it: 1 to 16 lowercase hexadecimal digits.
bool isKmeansCrc(const std::string& crc)
{
  return !crc.empty() && crc.size() <= KMEANS_CRC_DIGITS &&
         crc.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::runtime_error kmeansEncoderLoadError(const std::string& detail)
{
  return std::runtime_error("The saved model encoder cannot be loaded: " + detail);
}

const std::string KMEANS_RECORD_HEAD = "k-means;features=";
const std::string KMEANS_RECORD_CENTROIDS = ";centroids=";

// kmeansRecordFeatures returns the count of features of a k-means record ("" for another record)
// and in crc the CRC of its centroids ("" when it names none).
std::string kmeansRecordFeatures(const std::string& record, std::string& crc)
{
  crc.clear();
  if (record.rfind(KMEANS_RECORD_HEAD, 0) != 0)
    return "";
  std::string count = record.substr(KMEANS_RECORD_HEAD.size());
  const std::size_t mark = count.find(KMEANS_RECORD_CENTROIDS);
  if (mark != std::string::npos) {
    crc = count.substr(mark + KMEANS_RECORD_CENTROIDS.size());
    count.resize(mark);
    if (!isKmeansCrc(crc))
      return "";
  }
  if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos)
    return "";
  return count;
}

// kmeansRecordEncoder names the encoder that wrote a record, by the heads the model families'
// encoders write: a tree's packing, an ARIMA window's range check, a regression fit's bound (the
// bytes of its tag "LRD1" or "LRD2").
std::string kmeansRecordEncoder(const std::string& record)
{
  std::string crc;
  const std::string count = kmeansRecordFeatures(record, crc);
  if (!count.empty())
    return "a k-means model's encoder for samples of " + count + (count == "1" ? " feature" : " features");
  if (record.rfind("tree packing;", 0) == 0)
    return "a tree or XGBoost model's encoder";
  if (record.rfind("arima-window ", 0) == 0)
    return "an ARIMA model's encoder, as a window to forecast from";
  if (record.rfind("LRD", 0) == 0)
    return "a logistic or linear regression model's encoder, as training data";
  return "another model's encoder";
}

} // namespace

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const KMeans& model,
                                         std::optional<std::vector<std::pair<double, double>>> ranges)
    : ModelIoEncoderImpl(model), centroidRanges(std::move(ranges)), centroidsCrc(model.getCentroidsCrc())
{}

KMeansIoEncoderImpl::~KMeansIoEncoderImpl() = default;

void KMeansIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  ModelIoEncoderImpl::saveImpl(stream);
  if (centroidRanges.has_value()) {
    BinIoUtils::writeInt32(stream, KMEANS_RANGES_TAG);
    BinIoUtils::writeInt32(stream, static_cast<int32_t>(centroidRanges->size()));
    for (const auto& [lo, hi] : *centroidRanges) {
      BinIoUtils::writeDouble(stream, lo);
      BinIoUtils::writeDouble(stream, hi);
    }
  }
  if (!centroidsCrc.empty()) {
    BinIoUtils::writeInt32(stream, KMEANS_CENTROIDS_TAG);
    BinIoUtils::writeString(stream, centroidsCrc);
  }
}

void KMeansIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    std::optional<std::vector<std::pair<double, double>>> loaded;
    std::string loadedCrc;
    // The parts after the base's body, each after its tag and in this order, may be absent: the
    // forms of earlier builds end with the base's body, or with the ranges.
    const auto nextTag = [&stream]() -> std::optional<int32_t> {
      if (stream.peek() == std::char_traits<char>::eof())
        return std::nullopt;
      return BinIoUtils::readInt32(stream);
    };
    std::optional<int32_t> tag = nextTag();
    if (tag == KMEANS_RANGES_TAG) {
      const int32_t count = BinIoUtils::readInt32(stream);
      const std::vector<int>& shape = inputsPlainTensorMetadata.at(0).getShape();
      if (count < 0 || count > MAX_LOADED_FEATURES || shape.size() != 2 || shape[1] != count)
        throw kmeansEncoderLoadError("the ranges of " + std::to_string(count) +
                                     " features do not match the input's features");
      std::vector<std::pair<double, double>> ranges;
      ranges.reserve(static_cast<std::size_t>(count));
      for (int32_t f = 0; f < count; ++f) {
        const double lo = BinIoUtils::readDouble(stream);
        const double hi = BinIoUtils::readDouble(stream);
        if (!stream)
          throw kmeansEncoderLoadError("the saved encoder is truncated");
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi)
          throw kmeansEncoderLoadError("the range of feature " + std::to_string(f) +
                                       " is not two ordered finite "
                                       "numbers");
        ranges.emplace_back(lo, hi);
      }
      loaded = std::move(ranges);
      tag = nextTag();
    }
    if (tag == KMEANS_CENTROIDS_TAG) {
      const std::string damaged =
          "the check value of the centroids is not 1 to " + std::to_string(KMEANS_CRC_DIGITS) + " hexadecimal digits";
      try {
        loadedCrc = BinIoUtils::readString(stream, KMEANS_CRC_DIGITS + 1);
      } catch (const std::exception&) {
        throw kmeansEncoderLoadError(damaged);
      }
      if (!isKmeansCrc(loadedCrc))
        throw kmeansEncoderLoadError(damaged);
      tag = nextTag();
    }
    if (tag.has_value())
      throw kmeansEncoderLoadError("unknown data after the encoder's metadata");
    stream.clear(stream.rdstate() & ~std::ios::eofbit);
    centroidRanges = std::move(loaded);
    centroidsCrc = std::move(loadedCrc);
  });
}

void KMeansIoEncoderImpl::validateInputValues(const Items& inputs) const
{
  const DoubleTensor& x = *inputs.at(0);
  // A value that is not finite, or that no precision holds (2^60 or more: no prime has more bits),
  // is refused next, by the encoder's value check, with its place. A value beyond the context's
  // bound below that is refused here, as the squared distances are: the precision that holds the
  // value alone would not hold what k-means makes of it.
  if (InputValueCheck::findFirstRefused(x, std::ldexp(1.0, 60)) >= 0)
    return;
  if (!centroidRanges.has_value())
    throw std::runtime_error(
        "ModelIoEncoder.encode_encrypt: this encoder knows no range of the centroids (it was saved by an "
        "earlier build, or built from a loaded model whose context holds no secret key), so it "
        "cannot tell whether the squared distances fit the context: build the encoder again from "
        "the model on the client that encrypted it");
  const HeTensorMetadata& input = inputsHeTensorMetadata.at(0);
  KMeansRanges::validateSamples(*he, x, *centroidRanges, input.chainIndex, input.ttShape.getDim(0).getTileSize(),
                                "ModelIoEncoder.encode_encrypt");
}

std::string KMeansIoEncoderImpl::getValuesRecord(const Items& /*inputs*/) const
{
  const std::vector<int>& shape = inputsPlainTensorMetadata.at(0).getShape();
  return shape.size() == 2 ? packingRecord(shape[1], centroidsCrc) : std::string();
}

std::string KMeansIoEncoderImpl::packingRecord(int numFeatures, const std::string& centroidsCrc)
{
  return KMEANS_RECORD_HEAD + std::to_string(numFeatures) +
         (centroidsCrc.empty() ? std::string() : KMEANS_RECORD_CENTROIDS + centroidsCrc);
}

void KMeansIoEncoderImpl::validatePackingRecord(const std::string& record, int numFeatures,
                                                const std::string& centroidsCrc)
{
  if (record.empty())
    return;
  const std::string fix =
      " (another model's input?): encrypt the input with this model's encoder, ModelIoEncoder(model).encode_encrypt";
  std::string crc;
  if (kmeansRecordFeatures(record, crc) != std::to_string(numFeatures))
    throw std::invalid_argument("HeModel.predict: input 0 was encrypted by " + kmeansRecordEncoder(record) +
                                ", where this model takes samples of " + std::to_string(numFeatures) +
                                (numFeatures == 1 ? " feature" : " features") + fix);
  // A record without centroids was written by an encoder saved by an earlier build, which knows them
  // no more.
  if (!crc.empty() && !centroidsCrc.empty() && crc != centroidsCrc)
    throw std::invalid_argument(
        "HeModel.predict: input 0 was encrypted by a k-means model's encoder for other centroids than this model's" +
        fix);
}

std::vector<std::shared_ptr<DoubleTensor>> KMeansIoEncoderImpl::postprocess(const Items& outputs) const
{
  if (outputs.empty())
    throw std::out_of_range("ModelIoEncoder.decrypt_decode_output: no output was given");
  const DoubleTensor& distances = *outputs[0];
  if (distances.order() != 3 || distances.getDimSize(0) != 1)
    throw std::invalid_argument(
        "ModelIoEncoder.decrypt_decode_output: expecting an output of shape [1,centroids,batch], received " +
        distances.getShapeAsString());
  const int batch = distances.getDimSize(2);
  auto res = std::make_shared<DoubleTensor>(distances);
  res->argMinOverDim(1);
  res->reshape({1, batch});
  return {res};
}

} // namespace orvane
