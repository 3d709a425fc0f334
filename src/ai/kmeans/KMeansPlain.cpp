#include "ai/kmeans/KMeansPlain.h"

#include "ai/io/InputShapeRefusal.h"
#include "ai/io/IntegerRange.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansRanges.h"
#include "ai/profile/ContextChain.h"
#include "ai/profile/HeProfile.h"
#include "ai/profile/HeRunRequirements.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/TextIoUtils.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// randomKMeansCentroids returns [numFeatures, numCentroids, 1] reproducible random centroids.
DoubleTensor randomKMeansCentroids(int numFeatures, int numCentroids, double min, double max, double sparseRate)
{
  DoubleTensor res({numFeatures, numCentroids, 1});
  res.initRandom(min, max, sparseRate);
  return res;
}

// kmeansCentroidsFromMatrix returns a [centroids, features] matrix as [features, centroids, 1],
// refusing a value that is not finite: a NaN centroid would never be the closest one, an
// infinite one would make every distance infinite. A matrix read from a centroid file (fromCsv)
// names the line and column of the value (from 1).
DoubleTensor kmeansCentroidsFromMatrix(const DoubleTensor& c, bool fromCsv)
{
  if (c.order() == 2)
    for (int k = 0; k < c.getDimSize(0); ++k)
      for (int f = 0; f < c.getDimSize(1); ++f)
        if (!std::isfinite(c.at(k, f))) {
          std::ostringstream msg;
          msg << "The k-means model's centroids must be finite numbers: ";
          if (fromCsv)
            msg << "line " << k + 1 << ", column " << f + 1 << " of the centroid file holds " << c.at(k, f)
                << " (centroid " << k << ", feature " << f << ")";
          else
            msg << "centroid " << k << ", feature " << f << " holds " << c.at(k, f);
          throw std::invalid_argument(msg.str());
        }
  DoubleTensor res = c;
  res.transpose(0, 1);
  res.addDim(2, 1);
  return res;
}

} // namespace

KMeansPlain::~KMeansPlain() = default;

void KMeansPlain::doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                         const std::vector<std::string>& fileNames)
{
  // Training is a user's setting: refused with the fix, not as a broken invariant.
  if (hyperParams.trainable)
    throw std::runtime_error("A k-means model does not train: set trainable to False to read a trained model");
  const std::string sizes = "(number_of_features is " + std::to_string(hyperParams.numberOfFeatures) +
                            ", num_centers is " + std::to_string(hyperParams.numCenters) + ", init_random_weights is " +
                            (hyperParams.initRandomWeights ? "True" : "False") + ")";
  if (streams.empty()) {
    if (hyperParams.numberOfFeatures < 1 || hyperParams.numCenters < 1 || !hyperParams.initRandomWeights)
      throw std::invalid_argument("k-means without a centroid file makes random centroids, which needs "
                                  "number_of_features and num_centers of 1 or more and init_random_weights True " +
                                  sizes + ": set them, or give a CSV file of centroids");
    takeCentroids(randomKMeansCentroids(hyperParams.numberOfFeatures, hyperParams.numCenters, hyperParams.minRandValue,
                                        hyperParams.maxRandValue, hyperParams.sparseRate));
    return;
  }
  if (streams.size() > 1)
    throw std::runtime_error("k-means reads its centroids from one CSV file, " + std::to_string(streams.size()) +
                             " were given: give one file");
  const std::string ext = FileUtils::extractExtension(fileNames.at(0));
  if (ext != CSV)
    throw std::runtime_error("k-means reads its centroids from a CSV file, a " + ext + " file was given");
  // The file alone decides the sizes.
  if (hyperParams.numberOfFeatures != -1 || hyperParams.numCenters != -1 || hyperParams.initRandomWeights)
    throw std::invalid_argument("k-means takes its sizes from the centroid file " + sizes +
                                ": leave number_of_features and num_centers at -1 and init_random_weights False, or "
                                "give no file to make random centroids");
  takeCentroids(kmeansCentroidsFromMatrix(TextIoUtils::readMatrixFromCsvStream(*streams[0], false), true));
}

std::string KMeansPlain::getUndrawnWeightsReason(const PlainModelHyperParams& hp,
                                                 const std::vector<std::string>& fileNames) const
{
  (void)hp;
  if (fileNames.empty())
    return "";
  return "its centroids come from the file. Leave it unset, or give no file to draw random centroids "
         "(init_random_weights True, with number_of_features and num_centers)";
}

void KMeansPlain::setCentroids(const DoubleTensor& c)
{
  always_assert(c.order() == 2);
  validateNotInit();
  DoubleTensor stored = kmeansCentroidsFromMatrix(c, false);
  initCommon(PlainModelHyperParams());
  takeCentroids(std::move(stored));
}

void KMeansPlain::takeCentroids(DoubleTensor&& c)
{
  numFeatures = c.getDimSize(0);
  numCentroids = c.getDimSize(1);
  centroids = std::move(c);
}

void KMeansPlain::initRandomWeights(double min, double max, double sparseRate)
{
  centroids = randomKMeansCentroids(numFeatures, numCentroids, min, max, sparseRate);
}

int KMeansPlain::findClosest(const DoubleTensor& x, int b) const
{
  int best = -1;
  double bestDistance = 0;
  for (int k = 0; k < numCentroids; ++k) {
    double distance = 0;
    for (int f = 0; f < numFeatures; ++f) {
      const double diff = centroids.at(f, k, 0) - x.at(b, f);
      distance += diff * diff;
    }
    // Strictly smaller only: ties keep the lowest index.
    if (best == -1 || distance < bestDistance) {
      best = k;
      bestDistance = distance;
    }
  }
  return best;
}

PlainModel::Tensors KMeansPlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  if (inputs.empty())
    throw std::out_of_range("PlainModel.predict: no input was given: give [x], the samples one a row");
  const DoubleTensor& x = *inputs[0];
  InputShapeRefusal::requireRowsOfFeatures("PlainModel.predict", "input 0", x.getShape(), numFeatures);
  if (x.getDimSize(1) != numFeatures)
    throw std::invalid_argument("PlainModel.predict: the k-means model takes samples of shape [batch, " +
                                std::to_string(numFeatures) + "], one row of " + std::to_string(numFeatures) +
                                " features a sample; input 0 has shape " + x.getShapeAsString());
  // A NaN sample would be nearest to no centroid, an infinite one equally far from all.
  const int batch = x.getDimSize(0);
  for (int b = 0; b < batch; ++b)
    for (int f = 0; f < numFeatures; ++f)
      if (!std::isfinite(x.at(b, f)))
        throw std::invalid_argument("PlainModel.predict: input 0, sample " + std::to_string(b) + ", feature " +
                                    std::to_string(f) + " holds " + InputValueCheck::valueToString(x.at(b, f)) +
                                    ": k-means assigns finite samples only; remove or replace the missing and "
                                    "infinite values");
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, batch});
  for (int b = 0; b < batch; ++b)
    res->at(0, b) = findClosest(x, b);
  return {res};
}

std::vector<PlainTensorMetadata> KMeansPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  return {PlainTensorMetadata({-1, numFeatures}, true, 0)};
}

std::shared_ptr<HeModel> KMeansPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<KMeans>(he);
}

std::string KMeansPlain::getProfileRefusal(const HeProfile& profile, const HeContext& option) const
{
  if (isFitMode() || numCentroids < 1)
    return "";
  const TTShape& layout = profile.getTileLayout();
  const int featuresTileSize = layout.getNumDims() > 0 ? layout.getDim(0).getTileSize() : 1;
  const HeConfigRequirement& req = profile.getHeConfigRequirement();
  const bool explicitRequirement = profile.getExplicitRequirement();
  // The centroids the model would refuse on this profile (HeModel.encode_encrypt); a bootstrappable
  // profile takes its inputs at a chain index only its context knows.
  if (!req.bootstrappable) {
    const std::string refusal = KMeansRanges::getCentroidsRefusal(option, req, centroids, profile.getBaseChainIndex(),
                                                                  featuresTileSize, true, explicitRequirement);
    if (!refusal.empty())
      return "KMeans: " + refusal;
    // The encoder would refuse every sample, the centroids themselves too.
    const std::string samples = KMeansRanges::getSpanRefusal(option, req, centroids, profile.getBaseChainIndex(),
                                                             featuresTileSize, true, explicitRequirement);
    if (!samples.empty())
      return "KMeans: " + samples;
  }
  return KMeansRanges::getProfileRefusal(option, req, featuresTileSize, centroids, explicitRequirement,
                                         req.bootstrappable ? -1 : profile.getBaseChainIndex());
}

std::string KMeansPlain::getProfileRefusalSummary(const HeProfile& profile, const HeContext& option) const
{
  const HeConfigRequirement& req = profile.getHeConfigRequirement();
  if (isFitMode() || numCentroids < 1)
    return "";
  const TTShape& layout = profile.getTileLayout();
  const int featuresTileSize = layout.getNumDims() > 0 ? layout.getDim(0).getTileSize() : 1;
  // As getProfileRefusal: the range first, then the noise.
  if (!req.bootstrappable) {
    const std::string range = KMeansRanges::getRangeSummary(option, req, centroids, profile.getBaseChainIndex(),
                                                            featuresTileSize, profile.getExplicitRequirement());
    if (!range.empty())
      return range;
  }
  return KMeansRanges::getNoiseSummary(option, req, featuresTileSize, centroids, profile.getExplicitRequirement(),
                                       req.bootstrappable ? -1 : profile.getBaseChainIndex());
}

namespace {

// The chain index of the inputs of a profile without bootstrapping: the square takes the one level.
constexpr int INPUT_CHAIN_INDEX = 1;

// rangeText is "<first> to <last>", or the one value.
std::string rangeText(int first, int last)
{
  return first == last ? std::to_string(first) : std::to_string(first) + " to " + std::to_string(last);
}

} // namespace

std::string KMeansPlain::getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& option) const
{
  const std::string text = PlainModel::getUnofferedPrecisionsText(runReq, option);
  // The text names precision ranges after ": call set_"; the other texts (a fixed slot count that
  // leaves no ring, or neither precision fitting the other) stay as they are.
  const std::size_t fixes = text.find(": call set_");
  if (text.empty() || fixes == std::string::npos || isFitMode() || numCentroids < 1)
    return text;
  const int integer = runReq.getIntegerPartPrecision();
  const int fractional = runReq.getFractionalPartPrecision();
  HeConfigRequirement req;
  req.securityLevel = runReq.getSecurityLevel();
  req.multiplicationDepth = INPUT_CHAIN_INDEX;
  try {
    req.numSlots = option.getMinSupportedNumSlots();
  } catch (const std::runtime_error&) {
    // A backend without a slot bound: the pair is searched from one slot on.
    req.numSlots = 1;
  }
  // Compile tries no ring whose slots cannot hold a tile of the batch (the batch size asked, rounded
  // down to a power of 2), and only the fixed slot count when one is set.
  const int batchTile = std::max(runReq.getEffectiveBatchSize(), 1);
  const int fixedSlots = runReq.getFixedNumSlots();
  req.numSlots = fixedSlots != -1 ? fixedSlots : std::max(req.numSlots, batchTile);
  // The smallest ring compile may take that builds the candidate, whose noise compile's profile
  // has, and the tile of the features on it that sums the most slots: compile may give the features
  // any power of 2 of the slots the batch tile leaves, and the sum adds every slot of their tiles.
  const auto onRing = [&](HeConfigRequirement& candidate) {
    bool found = false;
    for (int slots = req.numSlots; !found && slots > 0 && slots <= (1 << 20); slots *= 2) {
      candidate.numSlots = slots;
      try {
        found = isConfigRequirementUsable(option, candidate);
      } catch (const std::runtime_error&) {
        // A backend that cannot judge requirements: its smallest ring.
        break;
      } catch (const std::invalid_argument&) {
        // Beyond the backend's rings.
        break;
      }
      if (fixedSlots != -1)
        break;
    }
    if (!found)
      candidate.numSlots = req.numSlots;
    int tile = 1;
    int summed = 0;
    for (int t = 1; t <= std::max(candidate.numSlots / batchTile, 1); t *= 2) {
      const int s = (numFeatures + t - 1) / t * t;
      if (s > summed) {
        summed = s;
        tile = t;
      }
    }
    return tile;
  };
  const auto holds = [&](int p, int f) {
    HeConfigRequirement candidate = req;
    candidate.integerPartPrecision = p;
    candidate.fractionalPartPrecision = f;
    const int tile = onRing(candidate);
    return KMeansRanges::holdsAdvised(candidate, centroids, INPUT_CHAIN_INDEX, tile);
  };
  // The values of a range offered that hold the data, with the other precision as asked.
  const auto narrow = [&](std::optional<std::pair<int, int>> range, bool integerPart) {
    std::optional<std::pair<int, int>> res;
    if (!range)
      return res;
    for (int v = range->first; v <= range->second; ++v)
      if (integerPart ? holds(v, fractional) : holds(integer, v))
        res = res ? std::make_pair(res->first, v) : std::make_pair(v, v);
    return res;
  };
  const auto integerOffered = runReq.getOfferedPrecisionRange(true);
  const auto fractionalOffered = runReq.getOfferedPrecisionRange(false);
  const auto integerRange = narrow(integerOffered, true);
  const auto fractionalRange = narrow(fractionalOffered, false);
  if (integerRange == integerOffered && fractionalRange == fractionalOffered)
    return text;

  const std::string integerFix = "call set_integer_part_precision with a value of ";
  const std::string fractionalFix = "call set_fractional_part_precision with a value of ";
  const std::string why = " (the values that hold the k-means centroids, and hold and resolve the squared distances "
                          "and differences that samples within their range of every feature, widened by three times "
                          "the range on either side, form)";
  std::string message = text.substr(0, fixes) + ": ";
  if (integerRange || fractionalRange) {
    if (integerRange)
      message += integerFix + rangeText(integerRange->first, integerRange->second) +
                 " (with fractional part precision " + std::to_string(fractional) + ")";
    if (fractionalRange)
      message += std::string(integerRange ? ", or " : "") + fractionalFix +
                 rangeText(fractionalRange->first, fractionalRange->second) + " (with integer part precision " +
                 std::to_string(integer) + ")";
    return message + why + "; -1 restores a default";
  }
  // No value offered holds the data: scale it, and name the values of a range offered that hold and
  // resolve the data so scaled. Down to fit where the data is too large (the factor that fits the
  // smallest value, which holds the least); up where the noise drowns data that small (the factor
  // that the value resolving the most asks for). Where fitting and resolving ask for opposite
  // factors at every value, the range is not named.
  std::vector<std::string> alternatives;
  const auto scaled = [&](std::pair<int, int> range, bool integerPart) {
    struct Value
    {
      double fitting = 0;
      double resolving = 0;
    };
    std::vector<Value> values;
    for (int v = range.first; v <= range.second; ++v) {
      HeConfigRequirement at = req;
      at.integerPartPrecision = integerPart ? v : integer;
      at.fractionalPartPrecision = integerPart ? fractional : v;
      const double fitting = KMeansRanges::getFittingFactor(at, centroids, INPUT_CHAIN_INDEX);
      const int tile = onRing(at);
      values.push_back({fitting, KMeansRanges::getResolvingFactor(at, centroids, tile)});
    }
    double factor = IntegerRange::roundDownFactor(values.front().fitting);
    bool up = false;
    double least = 0;
    for (const Value& value : values)
      if (value.resolving > 1 && (least == 0 || value.resolving < least))
        least = value.resolving;
    if (least > 0) {
      factor = IntegerRange::roundUpFactor(least);
      up = true;
    }
    // The values that hold and resolve the data scaled by factor: the first run of them.
    std::optional<std::pair<int, int>> named;
    for (int v = range.first; v <= range.second; ++v) {
      const Value& value = values[v - range.first];
      const bool fits = factor < value.fitting && value.resolving <= factor;
      if (fits)
        named = named ? std::make_pair(named->first, v) : std::make_pair(v, v);
      else if (named)
        break;
    }
    if (!named || !(factor > 0))
      return false;
    alternatives.push_back("multiply the samples and the centroids by " + IntegerRange::figure(factor) +
                           (up ? " or more" : " or less") + " (fit the k-means on samples scaled so) and " +
                           (integerPart ? integerFix : fractionalFix) + rangeText(named->first, named->second) +
                           (integerPart ? " (with fractional part precision " + std::to_string(fractional) + ")"
                                        : " (with integer part precision " + std::to_string(integer) + ")"));
    return true;
  };
  const bool named = fractionalOffered && scaled(*fractionalOffered, false);
  if (!named && integerOffered)
    scaled(*integerOffered, true);
  // The pair: the fractional part precision nearest the one asked, below it first, with the integer
  // part that holds the data.
  const auto usable = [&](int f) {
    HeConfigRequirement candidate = req;
    candidate.fractionalPartPrecision = f;
    candidate.integerPartPrecision = KMeansRanges::getFittingIntegerPrecision(f, centroids, INPUT_CHAIN_INDEX);
    if (candidate.integerPartPrecision < 0 || !isConfigRequirementUsableAtSomeSlots(option, candidate))
      return false;
    const int tile = onRing(candidate);
    return KMeansRanges::getResolvingFactor(candidate, centroids, tile) <= 1;
  };
  std::optional<int> pairFractional;
  for (int f = fractional - 1; f >= 1 && !pairFractional; --f)
    if (usable(f))
      pairFractional = f;
  for (int f = fractional + 1; f <= 60 && !pairFractional; ++f)
    if (usable(f))
      pairFractional = f;
  if (pairFractional)
    alternatives.push_back(
        "call set_integer_part_precision(" +
        std::to_string(KMeansRanges::getFittingIntegerPrecision(*pairFractional, centroids, INPUT_CHAIN_INDEX)) +
        ") and set_fractional_part_precision(" + std::to_string(*pairFractional) + ") together");
  if (alternatives.empty())
    return text;
  message += "no value the context offers with the other precision as asked holds the k-means centroids' values, "
             "and holds and resolves the squared distances and differences that samples within their range of every "
             "feature, widened by three times the range on either side, form: ";
  for (std::size_t i = 0; i < alternatives.size(); ++i)
    message += (i > 0 ? ", or " : "") + alternatives[i];
  return message + "; -1 restores a default";
}

void KMeansPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  validateInit();
  // One centroid per row (they are held one per column, features along dimension 0).
  if (!title.empty())
    out << title << ": ";
  out << getKindName() << " of " << numCentroids << " centroids of " << numFeatures << " features:" << std::endl;
  for (int c = 0; c < numCentroids; ++c) {
    for (int f = 0; f < numFeatures; ++f)
      out << (f == 0 ? "" : " ") << centroids.at(f, c, 0);
    out << std::endl;
  }
  PlainModel::debugPrint("", verbosity, out);
  out << "Expecting input of shape [batch," << numFeatures << "]" << std::endl;
  out << "Returning output of shape [1,batch], where the i'th element is the index of the closest centroid of the "
         "i'th sample"
      << std::endl;
}

} // namespace orvane
