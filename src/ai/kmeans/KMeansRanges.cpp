#include "ai/kmeans/KMeansRanges.h"

#include "ai/io/IntegerRange.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// heldText is the bound at the chain index and where it comes from.
std::string heldText(const HeContext& he, int chainIndex)
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  return IntegerRange::figure(InputValueCheck::getBoundAtChainIndex(he, chainIndex)) +
         ", the largest value the context holds at chain index " + std::to_string(chainIndex) +
         " (2^(p - 2 + c f) for integer_part_precision p = " + std::to_string(req.integerPartPrecision) +
         ", fractional_part_precision f = " + std::to_string(req.fractionalPartPrecision) + " and chain index c)";
}

// adviceText tells how to fit: the factor by which to multiply the samples and the centroids,
// rounded down to one significant digit, and the integer part precision that holds the values
// when a profile at the context's security level has it.
std::string adviceText(const HeContext& he, double factor, int precision)
{
  return "multiply the samples and the centroids by " + IntegerRange::figure(IntegerRange::roundDownFactor(factor)) +
         " or less (fit the k-means on samples scaled so)" + IntegerRange::describePrecisionAdvice(he, precision);
}

// SampleReach is what one sample forms under encryption at most: its largest squared distance (to
// a centroid, or to the origin) and its largest difference.
struct SampleReach
{
  double distance = 0;
  double difference = 0;
};

SampleReach sampleReach(const DoubleTensor& x, int b, const KMeansRanges::Ranges& ranges)
{
  SampleReach res;
  double norm = 0;
  for (std::size_t f = 0; f < ranges.size(); ++f) {
    const double v = x.at(b, static_cast<int>(f));
    // The farthest centroid coordinate of the feature lies at one end of its range.
    const double d = std::max(std::abs(v - ranges[f].first), std::abs(v - ranges[f].second));
    res.distance += d * d;
    res.difference = std::max({res.difference, d, std::abs(v)});
    norm += v * v;
  }
  res.distance = std::max(res.distance, norm);
  return res;
}

// WidenedReach is what a sample within the centroids' range of every feature, widened by that
// range on either side, forms at most: the squared distances and the differences the encoder
// bounds for it. The model's advice covers such samples, so that samples scaled by it pass the
// encoder too.
SampleReach widenedReach(const KMeansRanges::Ranges& ranges)
{
  SampleReach res;
  double norm = 0;
  for (const auto& [lo, hi] : ranges) {
    const double width = hi - lo;
    const double far = std::max(std::abs(lo - width), std::abs(hi + width));
    res.distance += 4 * width * width;
    res.difference = std::max({res.difference, 2 * width, far});
    norm += far * far;
  }
  res.distance = std::max(res.distance, norm);
  return res;
}

} // namespace

KMeansRanges::Ranges KMeansRanges::of(const DoubleTensor& centroids, double slack)
{
  const int features = centroids.getDimSize(0);
  const int count = centroids.getDimSize(1);
  Ranges res(features, {0.0, 0.0});
  for (int f = 0; f < features; ++f)
    for (int k = 0; k < count; ++k) {
      const double v = centroids.at(f, k, 0);
      res[f] = k == 0 ? std::make_pair(v, v) : std::make_pair(std::min(res[f].first, v), std::max(res[f].second, v));
    }
  for (auto& [lo, hi] : res) {
    lo -= slack;
    hi += slack;
  }
  return res;
}

int KMeansRanges::getDistancesChainIndex(int inputChainIndex) { return std::max(inputChainIndex - 1, 0); }

int KMeansRanges::getPrecisionHolding(const HeContext& he, double value, int chainIndex)
{
  // 2^(p - 2 + c f) > value from p = floor(log2 value) + 3 - c f on.
  const int f = std::max(he.getHeConfigRequirement().fractionalPartPrecision, 0);
  return static_cast<int>(std::floor(std::log2(value))) + 3 - std::max(chainIndex, 0) * f;
}

void KMeansRanges::validateCentroids(const HeContext& he, const DoubleTensor& centroids, int inputChainIndex)
{
  const int distancesChainIndex = getDistancesChainIndex(inputChainIndex);
  const double diffBound = InputValueCheck::getBoundAtChainIndex(he, inputChainIndex);
  const double distBound = InputValueCheck::getBoundAtChainIndex(he, distancesChainIndex);
  const int features = centroids.getDimSize(0);
  const int count = centroids.getDimSize(1);
  std::vector<double> norms(count, 0.0);
  std::vector<double> largest(count, 0.0);
  for (int k = 0; k < count; ++k)
    for (int f = 0; f < features; ++f) {
      const double v = centroids.at(f, k, 0);
      norms[k] += v * v;
      largest[k] = std::max(largest[k], std::abs(v));
    }
  // The advice fits the centroids and the samples near them (widenedReach) alike.
  const SampleReach near = widenedReach(of(centroids, 0));
  const double maxNorm = std::max(count == 0 ? 0.0 : *std::max_element(norms.begin(), norms.end()), near.distance);
  const double maxValue =
      std::max(count == 0 ? 0.0 : *std::max_element(largest.begin(), largest.end()), near.difference);
  const double factor = std::min(std::sqrt(distBound / maxNorm), diffBound / maxValue);
  const int precision = std::max(getPrecisionHolding(he, maxNorm, distancesChainIndex),
                                 getPrecisionHolding(he, maxValue, inputChainIndex));
  const std::string garbage = ": encrypted, the distances would decrypt to garbage. To fit, ";
  for (int k = 0; k < count; ++k) {
    const std::string centroid = "Centroid " + std::to_string(k);
    if (!(largest[k] < diffBound))
      throw std::invalid_argument(centroid + " has a coordinate of magnitude " + IntegerRange::figure(largest[k]) +
                                  ", which reaches " + heldText(he, inputChainIndex) + garbage +
                                  adviceText(he, factor, precision));
    if (!(norms[k] < distBound))
      throw std::invalid_argument(
          centroid + " lies at squared distance " + IntegerRange::figure(norms[k]) +
          " from the origin, which the slots no sample fills compute: it reaches " + heldText(he, distancesChainIndex) +
          garbage + adviceText(he, factor, precision) +
          ". Centering the features (subtracting their mean from the samples and the centroids) shortens these norms");
  }
}

void KMeansRanges::validateSamples(const HeContext& he, const DoubleTensor& x, const Ranges& ranges,
                                   int inputChainIndex, const std::string& who)
{
  if (x.order() != 2 || x.getDimSize(1) != static_cast<int>(ranges.size()))
    throw std::invalid_argument(who + " - expecting samples of shape [batch," + std::to_string(ranges.size()) +
                                "], received " + x.getShapeAsString());
  const int distancesChainIndex = getDistancesChainIndex(inputChainIndex);
  const double diffBound = InputValueCheck::getBoundAtChainIndex(he, inputChainIndex);
  const double distBound = InputValueCheck::getBoundAtChainIndex(he, distancesChainIndex);
  int refused = -1;
  SampleReach first;
  SampleReach worst;
  for (int b = 0; b < x.getDimSize(0); ++b) {
    const SampleReach r = sampleReach(x, b, ranges);
    worst.distance = std::max(worst.distance, r.distance);
    worst.difference = std::max(worst.difference, r.difference);
    if (refused < 0 && !(r.distance < distBound && r.difference < diffBound)) {
      refused = b;
      first = r;
    }
  }
  if (refused < 0)
    return;
  // One factor for every sample given: squares shrink as its square, differences as itself.
  const double factor = std::min(std::sqrt(distBound / worst.distance), diffBound / worst.difference);
  const int precision = std::max(getPrecisionHolding(he, worst.distance, distancesChainIndex),
                                 getPrecisionHolding(he, worst.difference, inputChainIndex));
  const std::string sample = who + " - input 0, sample " + std::to_string(refused) + ": ";
  const std::string garbage = ": encrypted, the labels would be garbage. To fit every sample given, ";
  if (!(first.distance < distBound))
    throw std::invalid_argument(sample +
                                "its squared distances under encryption (to the centroids, and to the origin in "
                                "the slots no centroid fills) can reach " +
                                IntegerRange::figure(first.distance) + ", beyond " + heldText(he, distancesChainIndex) +
                                garbage + adviceText(he, factor, precision));
  throw std::invalid_argument(sample + "its differences to the centroids under encryption can reach " +
                              IntegerRange::figure(first.difference) + ", beyond " + heldText(he, inputChainIndex) +
                              garbage + adviceText(he, factor, precision));
}

} // namespace orvane
