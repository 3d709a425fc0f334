#include "ai/kmeans/KMeansRanges.h"

#include "ai/io/InputShapeRefusal.h"
#include "ai/io/IntegerRange.h"
#include "ai/profile/ContextChain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/SlotNoise.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// boundAt is the largest value a context of req holds at the chain index, as the encoder checks it
// (InputValueCheck::getBoundAtChainIndex on a context of req).
double boundAt(const HeConfigRequirement& req, int chainIndex)
{
  if (req.integerPartPrecision < 0)
    return std::numeric_limits<double>::infinity();
  const int f = std::max(req.fractionalPartPrecision, 0);
  return std::ldexp(1.0, req.integerPartPrecision - 2 + std::max(chainIndex, 0) * f);
}

// encodableBound is the bound every value to encrypt stays below on a context of req: 2^p
// (InputValueCheck::getBound on a context of req).
double encodableBound(const HeConfigRequirement& req)
{
  return req.integerPartPrecision < 0 ? std::numeric_limits<double>::infinity()
                                      : std::ldexp(1.0, req.integerPartPrecision);
}

// heldText is the bound at the chain index and the settings that set it (the fractional part
// precision only above chain index 0).
std::string heldText(const HeConfigRequirement& req, int chainIndex)
{
  return IntegerRange::describeBound(boundAt(req, chainIndex), chainIndex, req);
}

// Reach is the largest squared distance and the largest difference to hold, at the chain indexes
// where they are formed, and the largest magnitude to encrypt, which 2^p bounds.
struct Reach
{
  double distance = 0;
  double difference = 0;
  double value = 0;
  int inputChainIndex = 0;

  // The integer part precision that holds all three with f fractional bits.
  int precisionAt(int f) const
  {
    const auto holding = [f](double v, int chainIndex) {
      // 2^(p - 2 + c f) > v from p = floor(log2 v) + 3 - c f on.
      return static_cast<int>(std::floor(std::log2(std::max(v, 1e-300)))) + 3 -
             std::max(chainIndex, 0) * std::max(f, 0);
    };
    // 2^p > value from p = floor(log2 value) + 1 on.
    const int encodable = static_cast<int>(std::floor(std::log2(std::max(value, 1e-300)))) + 1;
    return std::max({holding(distance, KMeansRanges::getDistancesChainIndex(inputChainIndex)),
                     holding(difference, inputChainIndex), encodable});
  }
};

// The most fractional bits a pair of precisions the advice names may have: no prime holds more.
constexpr int MAX_PAIR_FRACTIONAL = 60;

// integerPrecisionAdvice is the advice on the integer part precision that holds reach on a context
// like req: ", or raise integer_part_precision to <p>" where option offers it with req's fractional
// part precision; else the pair of precisions to set together, the fractional one the largest below
// req's that option offers with the integer part that then holds reach and that still keeps at
// least minFractional bits, or failing that the smallest above req's (more fractional bits lower
// the integer part the differences need, and the ring they ask for may offer both); else that no
// profile at req's security has them. pairsOnly names the integer part precision alone as a pair
// too: a profile compile chose may have more fractional bits than the run requirements ask.
// explicitRequirement names instead the fields of the explicit HE config requirement that change
// (compile refuses the run requirements' setters beside one), with the slots that hold them.
std::string integerPrecisionAdvice(const HeContext& option, const HeConfigRequirement& req, const Reach& reach,
                                   int minFractional, bool pairsOnly, bool explicitRequirement)
{
  HeConfigRequirement candidate = req;
  const auto explicitChange = [&]() {
    return InputValueCheck::describeExplicitChange(option, req, candidate.integerPartPrecision,
                                                   candidate.fractionalPartPrecision);
  };
  const auto offered = [&]() {
    return explicitRequirement ? !explicitChange().empty() : isConfigRequirementUsableAtSomeSlots(option, candidate);
  };
  const auto pairText = [&]() {
    if (explicitRequirement)
      return ", or " + explicitChange();
    return ", or call HeRunRequirements.set_integer_part_precision(" + std::to_string(candidate.integerPartPrecision) +
           ") and set_fractional_part_precision(" + std::to_string(candidate.fractionalPartPrecision) + ") together";
  };
  const int precision = reach.precisionAt(req.fractionalPartPrecision);
  candidate.integerPartPrecision = precision;
  if (offered())
    return pairsOnly || explicitRequirement ? pairText()
                                            : ", or raise integer_part_precision to " + std::to_string(precision);
  const auto pairAt = [&](int f) {
    candidate.fractionalPartPrecision = f;
    candidate.integerPartPrecision = reach.precisionAt(f);
    return offered();
  };
  for (int f = req.fractionalPartPrecision - 1; f >= std::max(minFractional, 1); --f)
    if (pairAt(f))
      return pairText();
  for (int f = std::max(req.fractionalPartPrecision + 1, minFractional); f <= MAX_PAIR_FRACTIONAL; ++f)
    if (pairAt(f))
      return pairText();
  // The search covers this ring and the larger ones only, and the fractional bits that resolve
  // the samples: a smaller ring may have the pair, and its own refusal names it.
  const int level = req.securityLevel;
  return "; raising integer_part_precision would not do: no profile of " + std::to_string(req.numSlots) +
         " slots or more at " + (level > 0 ? std::to_string(level) + "-bit" : std::string("this")) +
         " security has the " + std::to_string(precision) + " bits that would hold it" +
         (minFractional > 1 ? ", nor a pair of precisions with " + std::to_string(minFractional) +
                                  " fractional bits or more, which resolve these samples"
                            : std::string());
}

// adviceText tells how to fit: the factor by which to multiply the samples and the centroids,
// rounded down to one significant digit, and the precisions that hold the values where a profile at
// the context's security level has them.
std::string adviceText(const HeContext& option, const HeConfigRequirement& req, double factor, const Reach& reach,
                       int minFractional, bool pairsOnly = false, bool explicitRequirement = false)
{
  return "multiply the samples and the centroids by " + IntegerRange::figure(IntegerRange::roundDownFactor(factor)) +
         " or less (fit the k-means on samples scaled so)" +
         integerPrecisionAdvice(option, req, reach, minFractional, pairsOnly, explicitRequirement);
}

// SampleReach is what one sample forms under encryption at most: its largest squared distance (to
// a centroid, or to the origin) and its largest difference; and its largest magnitude.
struct SampleReach
{
  double distance = 0;
  double difference = 0;
  double value = 0;
  /// The largest squared distance to a centroid alone.
  double toCentroids = 0;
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
    res.value = std::max(res.value, std::abs(v));
    norm += v * v;
  }
  res.toCentroids = res.distance;
  res.distance = std::max(res.distance, norm);
  return res;
}

// The widening of the centroids' range of each feature, in ranges on either side, within which the
// advice covers the samples. Each data set's farthest sample, in squared distances (to the farthest
// centroid or to the origin, as the encoder bounds them), against what the widened box bounds: one
// range gave 0.59 for iris, 0.76 wine, 0.77 diabetes times 1e4, 0.27 digits and 2.07 breast cancer
// (sample 461, whose worst area of 4254 lies beyond the box, was refused after the first factor);
// three give 0.21, 0.24, 0.19, 0.07 and 0.66.
constexpr double WIDENING = 3;

// WidenedReach is what a sample within the centroids' range of every feature, widened by WIDENING
// times that range on either side, forms at most: the squared distances and the differences the
// encoder bounds for it. The model's advice covers such samples, so that samples scaled by it pass
// the encoder too.
SampleReach widenedReach(const KMeansRanges::Ranges& ranges)
{
  SampleReach res;
  double norm = 0;
  for (const auto& [lo, hi] : ranges) {
    const double width = hi - lo;
    const double far = std::max(std::abs(lo - WIDENING * width), std::abs(hi + WIDENING * width));
    // From one end of the widened range to the other end of the centroids' range.
    const double across = (1 + WIDENING) * width;
    res.distance += across * across;
    res.difference = std::max({res.difference, across, far});
    res.value = std::max(res.value, far);
    norm += far * far;
  }
  res.distance = std::max(res.distance, norm);
  return res;
}

// noiseText is where the noise comes from: the context's fractional bits and slots.
std::string noiseText(const HeContext& he)
{
  return "fractional_part_precision f = " + std::to_string(he.getHeConfigRequirement().fractionalPartPrecision) + ", " +
         std::to_string(he.slotCount()) + " slots";
}

// describeFractionalAdvice is the advice on the fractional part precision that resolves the
// distances: ", or raise fractional_part_precision to <bits>" when a profile at the context's
// security level can have it (the context's slots and depth), else why not.
std::string describeFractionalAdvice(const HeContext& he, int bits)
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  if (bits <= req.fractionalPartPrecision)
    return "";
  HeConfigRequirement candidate = req;
  candidate.fractionalPartPrecision = bits;
  bool available = true;
  try {
    available = he.isConfigRequirementFeasible(candidate);
  } catch (const std::runtime_error&) {
    // A backend that cannot judge requirements: nothing speaks against it.
  }
  if (available)
    return ", or raise fractional_part_precision to " + std::to_string(bits);
  const int level = req.securityLevel;
  return "; raising fractional_part_precision would not do: no profile at " +
         (level > 0 ? std::to_string(level) + "-bit" : std::string("this")) + " security with integer_part_precision " +
         std::to_string(req.integerPartPrecision) + " has the " + std::to_string(bits) +
         " bits that would resolve them";
}

// noFactorText is the advice when no factor both fits the context and resolves the labels: the
// distances' room asks for at most factors.most, the noise for at least factors.least.
std::string noFactorText(const HeContext& he, const KMeansRanges::Factors& factors, int bits)
{
  return "no one factor does: the squared distances ask for a factor of at most " + IntegerRange::figure(factors.most) +
         " to fit the context, and their differences one of at least " + IntegerRange::figure(factors.least) +
         " to stand above its noise. Centering the features (subtracting their mean from the samples and the "
         "centroids) shortens the distances to the origin and leaves the differences as they are, which may let one "
         "do" +
         describeFractionalAdvice(he, bits);
}

// fractionalPrecisionHolding is the fractional part precision under which the noise bound of res,
// computed with f fractional bits and the samples and the centroids multiplied by factor, stays
// below RESOLUTION times the span.
int fractionalPrecisionHolding(const KMeansRanges::Resolution& res, int f, double factor)
{
  // Every term of the noise shrinks with 2^-f.
  const double ratio = res.getNoiseAt(factor) / (KMeansRanges::RESOLUTION * res.span * factor * factor);
  return ratio > 1 ? f + static_cast<int>(std::ceil(std::log2(ratio))) : f;
}

// leastFractionalPrecision is the smallest fractional part precision under which the noise bound of
// res, computed with f fractional bits, stays below RESOLUTION times the span; 1 when there is
// nothing to resolve.
int leastFractionalPrecision(const KMeansRanges::Resolution& res, int f)
{
  const double ratio = res.getNoiseAt(1) / (KMeansRanges::RESOLUTION * res.span);
  if (!(ratio > 0) || !std::isfinite(ratio))
    return 1;
  return std::max(f + static_cast<int>(std::ceil(std::log2(ratio))), 1);
}

// isRequirementOffered tells whether option can make a context of req; a backend that cannot judge
// requirements offers it as far as it knows.
bool isRequirementOffered(const HeContext& option, const HeConfigRequirement& req)
{
  try {
    return option.isConfigRequirementFeasible(req);
  } catch (const std::runtime_error&) {
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// profilePrecisionAdvice is the advice on the precisions that resolve the labels on a profile of
// req: ", or call HeRunRequirements.set_fractional_part_precision(<bits>)" where a requirement of
// option at the profile's security, slots and depth has them, else with the largest integer part
// precision below req's that leaves room for them and still holds the squared distances
// (holding), else that no such profile has them. explicitRequirement names instead the fields of
// the explicit HE config requirement that change (compile refuses the run requirements' setters
// beside one), with the slots that hold them. unscaled says, where none has them, that they would
// resolve the data as it is (no advice to scale follows).
std::string profilePrecisionAdvice(const HeContext& option, const HeConfigRequirement& req, int bits, int holding,
                                   bool explicitRequirement, bool unscaled = false)
{
  HeConfigRequirement candidate = req;
  candidate.fractionalPartPrecision = bits;
  const auto explicitChange = [&]() {
    return InputValueCheck::describeExplicitChange(option, req, candidate.integerPartPrecision, bits);
  };
  if (explicitRequirement ? !explicitChange().empty() : isRequirementOffered(option, candidate))
    return explicitRequirement
               ? ", or " + explicitChange()
               : ", or call HeRunRequirements.set_fractional_part_precision(" + std::to_string(bits) + ")";
  for (int p = req.integerPartPrecision - 1; p >= std::max(holding, 1); --p) {
    candidate.integerPartPrecision = p;
    if (explicitRequirement ? !explicitChange().empty() : isRequirementOffered(option, candidate))
      return explicitRequirement ? ", or " + explicitChange()
                                 : ", or call HeRunRequirements.set_integer_part_precision(" + std::to_string(p) +
                                       ") and set_fractional_part_precision(" + std::to_string(bits) + ")";
  }
  const std::string security =
      req.securityLevel > 0 ? "at " + std::to_string(req.securityLevel) + "-bit security" : "without security";
  if (unscaled)
    return ". No profile of " + std::to_string(req.numSlots) + " slots " + security + " has the " +
           std::to_string(bits) + " fractional bits that would resolve them unscaled";
  return ". No profile of " + std::to_string(req.numSlots) + " slots " + security + " has the " + std::to_string(bits) +
         " fractional bits that would resolve them with an integer part that holds these "
         "values: scale the inputs";
}

} // namespace

double KMeansRanges::Resolution::getNoiseAt(double factor) const
{
  return Z * std::sqrt(2 * (sumTerm + distanceTerm * factor * factor));
}

double KMeansRanges::Resolution::getFactor() const
{
  if (!(span > 0) || sumTerm + distanceTerm == 0)
    return 0;
  // (RESOLUTION span u)^2 >= 2 Z^2 (sumTerm + distanceTerm u) for u = factor^2, from the root on.
  const double a = RESOLUTION * RESOLUTION * span * span;
  const double b = 2 * Z * Z * distanceTerm;
  const double c = 2 * Z * Z * sumTerm;
  return std::sqrt((b + std::sqrt(b * b + 4 * a * c)) / (2 * a));
}

int KMeansRanges::Resolution::getFractionalPrecisionHolding(const HeContext& he, double factor) const
{
  return fractionalPrecisionHolding(*this, he.getHeConfigRequirement().fractionalPartPrecision, factor);
}

KMeansRanges::Resolution KMeansRanges::resolution(const HeContext& he, const Ranges& ranges, double farthest,
                                                  int featuresTileSize)
{
  return resolution(he.slotCount(), he.getHeConfigRequirement().fractionalPartPrecision, ranges, farthest,
                    featuresTileSize);
}

KMeansRanges::Resolution KMeansRanges::resolution(int slots, int fractionalBits, const Ranges& ranges, double farthest,
                                                  int featuresTileSize)
{
  Resolution res;
  for (const auto& [lo, hi] : ranges)
    res.span += (hi - lo) * (hi - lo);
  const int f = fractionalBits;
  if (f <= 0)
    return res;
  const double sigma = SlotNoise::getDeviation(slots, f);
  const int tile = std::max(featuresTileSize, 1);
  const int summed = (static_cast<int>(ranges.size()) + tile - 1) / tile * tile;
  res.sumTerm = SUM_NOISE * (summed + 4) * sigma * sigma;
  // The sample's and the centroid's encryption errors e, each of deviation sigma, enter a square (d + e)^2 as 2 d e.
  res.distanceTerm = 8 * farthest * sigma * sigma;
  res.noise = res.getNoiseAt(1);
  return res;
}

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

namespace {

// SpanReach is what a sample within the centroids' ranges forms at most, as the encoder bounds it
// (sampleReach): a corner of the ranges reaches its squared distance to the farthest end of every
// range, its squared norm and its largest difference.
struct SpanReach
{
  double distance = 0;
  double difference = 0;
};

SpanReach spanReach(const DoubleTensor& centroids)
{
  double span = 0;
  double norm = 0;
  SpanReach res;
  for (const auto& [lo, hi] : KMeansRanges::of(centroids, 0)) {
    span += (hi - lo) * (hi - lo);
    norm += std::max(lo * lo, hi * hi);
    res.difference = std::max({res.difference, hi - lo, std::abs(lo), std::abs(hi)});
  }
  res.distance = std::max(span, norm);
  return res;
}

// adviceReach is what the advice fits: the centroids and the samples near them (widenedReach).
Reach adviceReach(const DoubleTensor& centroids, int inputChainIndex)
{
  const SampleReach near = widenedReach(KMeansRanges::of(centroids, 0));
  Reach reach;
  reach.distance = near.distance;
  reach.difference = near.difference;
  reach.value = near.value;
  for (int k = 0; k < centroids.getDimSize(1); ++k) {
    double norm = 0;
    for (int f = 0; f < centroids.getDimSize(0); ++f) {
      const double v = centroids.at(f, k, 0);
      norm += v * v;
      reach.difference = std::max(reach.difference, std::abs(v));
      reach.value = std::max(reach.value, std::abs(v));
    }
    reach.distance = std::max(reach.distance, norm);
  }
  reach.inputChainIndex = inputChainIndex;
  return reach;
}

// noFactorHead says that no one factor fits the centroids and the samples near them on a context and
// resolves them (factors, which is empty).
std::string noFactorHead(const KMeansRanges::Factors& factors)
{
  return "no one factor does: the squared distances ask for a factor of at most " + IntegerRange::figure(factors.most) +
         " to fit the context, and their differences one of at least " + IntegerRange::figure(factors.least) +
         " to stand above its noise";
}

// centeringText is the advice where no one factor fits the centroids and the samples near them on
// a context of req and resolves them (factors, which is empty): center
// the features, which shortens the distances to the origin and leaves the differences as they
// are, then multiply by the factor that fits and resolves the centered data, where one does.
// Centered at any point within the centroids' ranges (the samples' mean, of which every centroid
// is the mean of its cluster, is one), the centroids' differences stay within the range w of each
// feature and the samples near them (widened by WIDENING ranges) within (1 + WIDENING) w: squared
// distances of up to (1 + WIDENING)^2 Σ w^2. Empty where the centered data still asks for no one
// factor: centering is then no advice.
std::string centeringText(const HeConfigRequirement& req, const KMeansRanges::Ranges& ranges, int inputChainIndex,
                          int featuresTileSize, const KMeansRanges::Factors& factors)
{
  double spread = 0;
  double widest = 0;
  for (const auto& [lo, hi] : ranges) {
    const double across = (1 + WIDENING) * (hi - lo);
    spread += across * across;
    widest = std::max(widest, across);
  }
  const std::string head = noFactorHead(factors) +
                           ". Center the features instead: subtract each feature's mean "
                           "over the samples from the samples and from the centroids (x - x.mean(axis=0)), which "
                           "shortens the distances to the origin and leaves the differences as they are";
  if (!(spread > 0))
    return head;
  const double fitting =
      std::min(std::sqrt(boundAt(req, KMeansRanges::getDistancesChainIndex(inputChainIndex)) / spread),
               boundAt(req, inputChainIndex) / widest);
  const double resolving =
      KMeansRanges::resolution(req.numSlots, req.fractionalPartPrecision, ranges, spread, featuresTileSize).getFactor();
  if (fitting > 1 && resolving <= 1)
    return head;
  const KMeansRanges::Factors centered = KMeansRanges::Factors::between(fitting, resolving);
  if (centered.isEmpty())
    return "";
  if (resolving > 1)
    return head + ", then multiply the centered samples and centroids by " + IntegerRange::figure(centered.least) +
           " or more, up to " + IntegerRange::figure(centered.most) + " (fit the k-means on samples so transformed)";
  return head + ", then multiply the centered samples and centroids by " + IntegerRange::figure(centered.most) +
         " or less (fit the k-means on samples so transformed)";
}

// fitScalingText is the advice that fits the centroids [features, centroids, 1] and the samples near
// them (widenedReach) alike on a context of req with the input at inputChainIndex and resolves them
// (factors, KMeansRanges::getAdvisedFactors): the factor, or centering where no one factor does
// and centering lets one, and the precisions (adviceText, pairsOnly as there); where neither does,
// that no one factor does and the precisions alone.
std::string fitScalingText(const HeContext& option, const HeConfigRequirement& req, const DoubleTensor& centroids,
                           int inputChainIndex, int featuresTileSize, bool pairsOnly, bool explicitRequirement,
                           const KMeansRanges::Factors& factors)
{
  const KMeansRanges::Ranges ranges = KMeansRanges::of(centroids, 0);
  const SampleReach near = widenedReach(ranges);
  const Reach reach = adviceReach(centroids, inputChainIndex);
  const double factor = KMeansRanges::getFittingFactor(req, centroids, inputChainIndex);
  // A fractional part precision lowered to make room keeps the bits that resolve those samples.
  const KMeansRanges::Resolution covered =
      KMeansRanges::resolution(req.numSlots, req.fractionalPartPrecision, ranges, near.distance, featuresTileSize);
  const int minFractional = leastFractionalPrecision(covered, req.fractionalPartPrecision);
  if (!factors.isEmpty())
    return adviceText(option, req, factor, reach, minFractional, pairsOnly, explicitRequirement);
  const std::string precisions =
      integerPrecisionAdvice(option, req, reach, minFractional, pairsOnly, explicitRequirement);
  const std::string centering = centeringText(req, ranges, inputChainIndex, featuresTileSize, factors);
  if (!centering.empty())
    return centering + precisions;
  // Neither a factor nor centering does: the precisions are the one change.
  const std::string alternative = ", or ";
  return noFactorHead(factors) +
         (precisions.rfind(alternative, 0) == 0 ? "; " + precisions.substr(alternative.size()) : precisions);
}

// fitAdviceText is fitScalingText and which samples it covers.
std::string fitAdviceText(const HeContext& option, const HeConfigRequirement& req, const DoubleTensor& centroids,
                          int inputChainIndex, int featuresTileSize, bool pairsOnly, bool explicitRequirement,
                          const KMeansRanges::Factors& factors)
{
  return fitScalingText(option, req, centroids, inputChainIndex, featuresTileSize, pairsOnly, explicitRequirement,
                        factors) +
         ". This advice covers the samples whose every feature lies within the centroids' range of that feature "
         "widened by three times the range on either side (squared distances up to " +
         IntegerRange::figure(widenedReach(KMeansRanges::of(centroids, 0)).distance) +
         " before scaling), up to three ranges from the centroids; ModelIoEncoder.encode_encrypt checks every sample "
         "it "
         "encrypts and refuses one farther away, naming the factor that fits every sample given";
}

} // namespace

std::string KMeansRanges::getCoincidence(const DoubleTensor& centroids)
{
  const int features = centroids.getDimSize(0);
  const int count = centroids.getDimSize(1);
  // Sorted by their coordinates, equal centroids lie side by side, in index order (a stable sort).
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  const auto less = [&](int a, int b) {
    for (int f = 0; f < features; ++f)
      if (centroids.at(f, a, 0) != centroids.at(f, b, 0))
        return centroids.at(f, a, 0) < centroids.at(f, b, 0);
    return false;
  };
  std::stable_sort(order.begin(), order.end(), less);
  std::optional<std::pair<int, int>> first;
  for (int i = 1; i < count; ++i) {
    const int a = order[i - 1];
    const int b = order[i];
    if (!less(a, b) && (!first || std::make_pair(a, b) < *first))
      first = std::make_pair(a, b);
  }
  if (!first)
    return "";
  constexpr int shown = 6;
  std::ostringstream at;
  at << "[";
  for (int f = 0; f < std::min(features, shown); ++f)
    at << (f == 0 ? "" : ", ") << centroids.at(f, first->first, 0);
  at << (features > shown ? ", ...]" : "]");
  return "centroids " + std::to_string(first->first) + " and " + std::to_string(first->second) + " coincide (both at " +
         at.str() +
         "): encrypted, a sample nearest to them would get either label, as the noise falls (in the clear, the "
         "first). Give distinct centroids: drop the repeated rows of the centroid file";
}

std::string KMeansRanges::getNearCoincidence(const DoubleTensor& centroids, int slots, int fractionalBits,
                                             int featuresTileSize)
{
  const int features = centroids.getDimSize(0);
  const int count = centroids.getDimSize(1);
  if (count < 2)
    return "";
  const Ranges ranges = of(centroids, 0);
  double span = 0;
  for (const auto& [lo, hi] : ranges)
    span += (hi - lo) * (hi - lo);
  // A sample amid the centroids, as the profile's noise check takes it; where the noise does not
  // resolve even that, its own refusal (with the factor that resolves it) speaks first.
  const Resolution res = resolution(slots, fractionalBits, ranges, span / 4, featuresTileSize);
  if (!(res.noise > 0) || res.getFactor() > 1)
    return "";
  // The closest pair, the lowest indices first among equals.
  double closest = std::numeric_limits<double>::infinity();
  std::pair<int, int> pair{0, 1};
  for (int a = 0; a < count; ++a)
    for (int b = a + 1; b < count; ++b) {
      double d2 = 0;
      for (int f = 0; f < features && d2 < closest; ++f) {
        const double d = centroids.at(f, a, 0) - centroids.at(f, b, 0);
        d2 += d * d;
      }
      if (d2 < closest) {
        closest = d2;
        pair = {a, b};
      }
    }
  // A sample at one of the two lies closer to it than to the other by their squared distance: below
  // the noise, even its label is the noise's choice.
  if (!(closest < res.noise))
    return "";
  return "centroids " + std::to_string(pair.first) + " and " + std::to_string(pair.second) + " lie " +
         IntegerRange::figure(std::sqrt(closest)) + " apart (a squared distance of " + IntegerRange::figure(closest) +
         "), closer than the noise resolves: with fractional_part_precision " + std::to_string(fractionalBits) +
         " and " + std::to_string(slots) + " slots a difference of two squared distances decrypts within " +
         IntegerRange::figure(res.noise) +
         ", so encrypted, a sample nearest to them, even one at either of them, would get either label, as the "
         "noise falls (in the clear, the nearer). Give distinct centroids: drop one of the two from the centroid "
         "file, or merge them into one (their mean)";
}

void KMeansRanges::validateCentroids(const HeContext& he, const DoubleTensor& centroids, int inputChainIndex,
                                     int featuresTileSize)
{
  if (const std::string coincidence = getCoincidence(centroids); !coincidence.empty())
    throw std::invalid_argument("the k-means " + coincidence);
  if (const std::string near = getNearCoincidence(
          centroids, he.slotCount(), he.getHeConfigRequirement().fractionalPartPrecision, featuresTileSize);
      !near.empty())
    throw std::invalid_argument("the k-means " + near);
  const std::string refusal =
      getCentroidsRefusal(he, he.getHeConfigRequirement(), centroids, inputChainIndex, featuresTileSize);
  if (!refusal.empty())
    throw std::invalid_argument(refusal);
}

std::string KMeansRanges::getCentroidsRefusal(const HeContext& option, const HeConfigRequirement& req,
                                              const DoubleTensor& centroids, int inputChainIndex, int featuresTileSize,
                                              bool pairsOnly, bool explicitRequirement)
{
  const int distancesChainIndex = getDistancesChainIndex(inputChainIndex);
  const double diffBound = boundAt(req, inputChainIndex);
  const double distBound = boundAt(req, distancesChainIndex);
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
  int refused = -1;
  for (int k = 0; k < count && refused < 0; ++k)
    if (!(largest[k] < diffBound && norms[k] < distBound))
      refused = k;
  if (refused < 0)
    return "";
  const Factors factors = getAdvisedFactors(req, centroids, inputChainIndex, featuresTileSize);
  const std::string advice =
      fitAdviceText(option, req, centroids, inputChainIndex, featuresTileSize, pairsOnly, explicitRequirement, factors);
  const std::string garbage = ": encrypted, the distances would decrypt to garbage. To fit, ";
  const std::string centroid = "Centroid " + std::to_string(refused);
  if (!(largest[refused] < diffBound))
    return centroid + " has a coordinate of magnitude " + IntegerRange::figure(largest[refused]) + ", which reaches " +
           heldText(req, inputChainIndex) + garbage + advice;
  // Where no one factor does, the advice centers the features already.
  return centroid + " lies at squared distance " + IntegerRange::figure(norms[refused]) +
         " from the origin, which the slots no sample fills compute: it reaches " + heldText(req, distancesChainIndex) +
         garbage + advice +
         (factors.isEmpty() ? std::string()
                            : ". Centering the features (subtracting their mean from the samples and the centroids) "
                              "shortens these norms");
}

double KMeansRanges::getFittingFactor(const HeConfigRequirement& req, const DoubleTensor& centroids,
                                      int inputChainIndex)
{
  const Reach reach = adviceReach(centroids, inputChainIndex);
  return std::min({std::sqrt(boundAt(req, getDistancesChainIndex(inputChainIndex)) / reach.distance),
                   boundAt(req, inputChainIndex) / reach.difference, encodableBound(req) / reach.value});
}

int KMeansRanges::getFittingIntegerPrecision(int fractionalBits, const DoubleTensor& centroids, int inputChainIndex)
{
  return adviceReach(centroids, inputChainIndex).precisionAt(fractionalBits);
}

double KMeansRanges::getResolvingFactor(const HeConfigRequirement& req, const DoubleTensor& centroids,
                                        int featuresTileSize)
{
  const Ranges ranges = of(centroids, 0);
  return resolution(req.numSlots, req.fractionalPartPrecision, ranges, widenedReach(ranges).distance, featuresTileSize)
      .getFactor();
}

KMeansRanges::Factors KMeansRanges::Factors::between(double fitting, double resolving)
{
  Factors res;
  res.most = IntegerRange::roundDownFactor(fitting);
  res.least = resolving > 0 ? IntegerRange::roundUpFactor(resolving) : 0;
  return res;
}

KMeansRanges::Factors KMeansRanges::getAdvisedFactors(const HeConfigRequirement& req, const DoubleTensor& centroids,
                                                      int inputChainIndex, int featuresTileSize)
{
  // The factor that shrinks the distances to fit also shrinks their differences toward the noise:
  // the one factor must do both, whether or not the data resolves unscaled.
  return Factors::between(getFittingFactor(req, centroids, inputChainIndex),
                          getResolvingFactor(req, centroids, featuresTileSize));
}

bool KMeansRanges::holdsAdvised(const HeConfigRequirement& req, const DoubleTensor& centroids, int inputChainIndex,
                                int featuresTileSize)
{
  return getFittingFactor(req, centroids, inputChainIndex) > 1 &&
         getResolvingFactor(req, centroids, featuresTileSize) <= 1;
}

std::string KMeansRanges::getSpanRefusal(const HeContext& option, const HeConfigRequirement& req,
                                         const DoubleTensor& centroids, int inputChainIndex, int featuresTileSize,
                                         bool pairsOnly, bool explicitRequirement)
{
  const int distancesChainIndex = getDistancesChainIndex(inputChainIndex);
  const double diffBound = boundAt(req, inputChainIndex);
  const double distBound = boundAt(req, distancesChainIndex);
  const auto [distance, difference] = spanReach(centroids);
  if (distance < distBound && difference < diffBound)
    return "";
  const std::string advice =
      fitAdviceText(option, req, centroids, inputChainIndex, featuresTileSize, pairsOnly, explicitRequirement,
                    getAdvisedFactors(req, centroids, inputChainIndex, featuresTileSize));
  const std::string samples = "the samples within the centroids' range of every feature (the centroids themselves "
                              "among them) ";
  const std::string garbage = ": encrypted, even the centroids' labels would be garbage. To fit, ";
  if (!(distance < distBound))
    return samples +
           "form squared distances under encryption (to the centroids, and to the origin in the slots no "
           "centroid fills) of up to " +
           IntegerRange::figure(distance) + ", which reaches " + heldText(req, distancesChainIndex) + garbage + advice;
  return samples + "form differences to the centroids under encryption of up to " + IntegerRange::figure(difference) +
         ", which reaches " + heldText(req, inputChainIndex) + garbage + advice;
}

std::string KMeansRanges::getRangeSummary(const HeContext& option, const HeConfigRequirement& req,
                                          const DoubleTensor& centroids, int inputChainIndex, int featuresTileSize,
                                          bool explicitRequirement)
{
  if (getCentroidsRefusal(option, req, centroids, inputChainIndex, featuresTileSize, true).empty() &&
      getSpanRefusal(option, req, centroids, inputChainIndex, featuresTileSize, true).empty())
    return "";
  // What the advice fits, the centroids and the samples near them: the squared distances where they
  // reach beyond the context, else the differences.
  const Reach reach = adviceReach(centroids, inputChainIndex);
  const int distancesChainIndex = getDistancesChainIndex(inputChainIndex);
  const bool distances = !(reach.distance < boundAt(req, distancesChainIndex));
  const std::string what = distances ? "squared distances" : "differences between samples and centroids";
  const std::string fix =
      fitScalingText(option, req, centroids, inputChainIndex, featuresTileSize, true, explicitRequirement,
                     getAdvisedFactors(req, centroids, inputChainIndex, featuresTileSize));
  return "The k-means " + what + " do not fit the ring of " + std::to_string(req.numSlots) +
         " slots: the centroids and the samples near them (every feature within the centroids' range widened by "
         "three times the range on either side) form " +
         what + " of up to " + IntegerRange::figure(distances ? reach.distance : reach.difference) + ", beyond " +
         heldText(req, distances ? distancesChainIndex : inputChainIndex) + ". To fit, " + fix +
         ". This covers the samples up to three ranges from the centroids; ModelIoEncoder.encode_encrypt refuses one "
         "farther away, naming the factor that fits every sample given.";
}

void KMeansRanges::validateSamples(const HeContext& he, const DoubleTensor& x, const Ranges& ranges,
                                   int inputChainIndex, int featuresTileSize, const std::string& who)
{
  // The shape check lets trailing dimensions of size 1 pass; the samples are rows of features.
  InputShapeRefusal::requireRowsOfFeatures(who, "input 0", x.getShape(), static_cast<int>(ranges.size()));
  if (x.getDimSize(1) != static_cast<int>(ranges.size()))
    throw std::invalid_argument(who + ": expecting samples of shape [batch," + std::to_string(ranges.size()) +
                                "], received " + x.getShapeAsString());
  const int distancesChainIndex = getDistancesChainIndex(inputChainIndex);
  const double diffBound = InputValueCheck::getBoundAtChainIndex(he, inputChainIndex);
  const double distBound = InputValueCheck::getBoundAtChainIndex(he, distancesChainIndex);
  const double valueBound = InputValueCheck::getBound(he);
  int refused = -1;
  SampleReach first;
  SampleReach worst;
  double farthest = 0;
  for (int b = 0; b < x.getDimSize(0); ++b) {
    const SampleReach r = sampleReach(x, b, ranges);
    worst.distance = std::max(worst.distance, r.distance);
    worst.difference = std::max(worst.difference, r.difference);
    worst.value = std::max(worst.value, r.value);
    farthest = std::max(farthest, r.toCentroids);
    if (refused < 0 && !(r.distance < distBound && r.difference < diffBound && r.value < valueBound)) {
      refused = b;
      first = r;
    }
  }
  // One factor for every sample given: squares shrink as its square, differences and values as
  // itself. The noise asks for a factor of at least resolving: a range of factors, empty when
  // resolving is above it.
  const double fitting =
      std::min({std::sqrt(distBound / worst.distance), diffBound / worst.difference, valueBound / worst.value});
  const Resolution res = resolution(he, ranges, farthest, featuresTileSize);
  const double resolving = res.getFactor();
  Reach reach;
  reach.distance = worst.distance;
  reach.difference = worst.difference;
  reach.value = worst.value;
  reach.inputChainIndex = inputChainIndex;
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  const Factors factors = Factors::between(fitting, resolving);
  if (refused >= 0) {
    const std::string sample = who + ": input 0, sample " + std::to_string(refused) + ": ";
    const std::string garbage = ": encrypted, the labels would be garbage. To fit every sample given, ";
    const std::string advice =
        !factors.isEmpty()
            ? adviceText(he, req, fitting, reach, leastFractionalPrecision(res, req.fractionalPartPrecision))
            : noFactorText(he, factors, res.getFractionalPrecisionHolding(he, factors.most));
    if (!(first.distance < distBound))
      throw std::invalid_argument(sample +
                                  "its squared distances under encryption (to the centroids, and to the origin in "
                                  "the slots no centroid fills) can reach " +
                                  IntegerRange::figure(first.distance) + ", beyond " +
                                  heldText(req, distancesChainIndex) + garbage + advice);
    if (!(first.value < valueBound))
      throw std::invalid_argument(sample + "it holds a value of magnitude " + IntegerRange::figure(first.value) +
                                  ", which reaches the bound 2^" + std::to_string(req.integerPartPrecision) + " = " +
                                  IntegerRange::figure(valueBound) + " of the context's integer_part_precision (" +
                                  std::to_string(req.integerPartPrecision) + ")" + garbage + advice);
    throw std::invalid_argument(sample + "its differences to the centroids under encryption can reach " +
                                IntegerRange::figure(first.difference) + ", beyond " + heldText(req, inputChainIndex) +
                                garbage + advice);
  }
  if (resolving <= 1)
    return;
  const std::string advice = factors.least < fitting
                                 ? "multiply the samples and the centroids by " + IntegerRange::figure(factors.least) +
                                       " or more (fit the k-means on samples scaled so)" +
                                       describeFractionalAdvice(he, res.getFractionalPrecisionHolding(he, 1))
                                 : noFactorText(he, factors, res.getFractionalPrecisionHolding(he, 1));
  throw std::invalid_argument(
      who + ": input 0: the centroids span " + IntegerRange::figure(res.span) +
      " (the sum over the features of their range squared), and on this context a difference of two squared "
      "distances decrypts within " +
      IntegerRange::figure(res.noise) + " (" + noiseText(he) +
      "): encrypted, a label could differ from the nearest centroid's wherever two squared distances differ by "
      "less than that, more than 1/" +
      IntegerRange::figure(1 / RESOLUTION) + " of the span. To resolve them, " + advice);
}

namespace {

// scaledPrecisionAdvice is, where no one factor both fits a context of req and resolves the samples
// near the centroids, the advice to multiply them by factor (which fits) and to raise the fractional
// part precision to the fewest bits that then resolve them: the run requirements' setter at req's
// slots, or the explicit requirement's fields with the fewest slots that build them. Each candidate
// is tried on the ring it names with the centroids so scaled (holdsAdvised: a ring of more slots
// has more noise); empty where none holds.
std::string scaledPrecisionAdvice(const HeContext& option, const HeConfigRequirement& req,
                                  const DoubleTensor& centroids, double factor, int inputChainIndex,
                                  int featuresTileSize, bool explicitRequirement)
{
  DoubleTensor scaled = centroids;
  scaled.multiplyScalar(factor);
  const KMeansRanges::Ranges ranges = KMeansRanges::of(scaled, 0);
  const KMeansRanges::Resolution covered = KMeansRanges::resolution(req.numSlots, req.fractionalPartPrecision, ranges,
                                                                    widenedReach(ranges).distance, featuresTileSize);
  for (int bits = fractionalPrecisionHolding(covered, req.fractionalPartPrecision, 1); bits <= MAX_PAIR_FRACTIONAL;
       ++bits) {
    HeConfigRequirement candidate = req;
    candidate.fractionalPartPrecision = bits;
    std::string change;
    if (explicitRequirement) {
      change = InputValueCheck::describeExplicitChange(option, req, req.integerPartPrecision, bits);
      candidate.numSlots = change.empty() ? 0 : getLeastUsableSlots(option, candidate);
    } else if (isRequirementOffered(option, candidate)) {
      change = "call HeRunRequirements.set_fractional_part_precision(" + std::to_string(bits) + ")";
    }
    if (!change.empty() && candidate.numSlots > 0 &&
        KMeansRanges::holdsAdvised(candidate, scaled, inputChainIndex, featuresTileSize))
      return "multiply the samples and the centroids by " + IntegerRange::figure(factor) +
             " (fit the k-means on samples scaled so) and " + change;
  }
  return "";
}

// ProfileNoise is what a profile's noise leaves of the labels: the resolution of a sample amid the
// centroids (a quarter of their span from the farthest), and the advice that resolves the samples
// validateCentroids' advice covers, as the encoder checks them: the factor (rounded up), or where
// that factor, applied, leaves what they form beyond the profile's range, 0 and why no one factor
// does (noFactor, with the centering advice); and the precision advice (profilePrecisionAdvice).
struct ProfileNoise
{
  KMeansRanges::Resolution nearest;
  double factor = 0;
  std::string noFactor;
  std::string precisions;

  // Whether noFactor names centering.
  bool centered = false;
  // Where noFactor names no centering and no precisions resolve the data as it is, the scaling that
  // fits with the fractional bits that then resolve (scaledPrecisionAdvice); may be empty.
  std::string scaledPrecisions;

  // The advice: "multiply ... or more (fit the k-means on samples scaled so)", afterFactor and the
  // precisions; or noFactor and the precisions, as the one change where noFactor names none.
  std::string getAdvice(const std::string& afterFactor) const
  {
    if (factor > 0)
      return "multiply the samples and the centroids by " + IntegerRange::figure(factor) +
             " or more (fit the k-means on samples scaled so)" + afterFactor + precisions;
    const std::string alternative = ", or ";
    if (!centered && precisions.rfind(alternative, 0) == 0)
      return noFactor + "; " + precisions.substr(alternative.size());
    if (!centered && !scaledPrecisions.empty())
      return noFactor + "; " + scaledPrecisions;
    return noFactor + precisions;
  }
};

// profileNoise is the ProfileNoise of a profile of req whose inputs lie at inputChainIndex (-1 where
// only its context knows it: the factor is then not checked against the range); nullopt where it
// resolves a sample amid the centroids.
std::optional<ProfileNoise> profileNoise(const HeContext& option, const HeConfigRequirement& req, int featuresTileSize,
                                         const DoubleTensor& centroids, int inputChainIndex, bool explicitRequirement)
{
  const KMeansRanges::Ranges ranges = KMeansRanges::of(centroids, 0);
  double span = 0;
  for (const auto& [lo, hi] : ranges)
    span += (hi - lo) * (hi - lo);
  ProfileNoise res;
  res.nearest = KMeansRanges::resolution(req.numSlots, req.fractionalPartPrecision, ranges, span / 4, featuresTileSize);
  if (res.nearest.getFactor() <= 1)
    return std::nullopt;
  const SampleReach near = widenedReach(ranges);
  const KMeansRanges::Resolution covered =
      KMeansRanges::resolution(req.numSlots, req.fractionalPartPrecision, ranges, near.distance, featuresTileSize);
  res.factor = IntegerRange::roundUpFactor(covered.getFactor());
  // The factor applied: the centroids and the samples near them so scaled must still fit the
  // profile, whose precisions an explicit requirement or the ring fixes.
  if (inputChainIndex >= 0) {
    DoubleTensor scaled = centroids;
    scaled.multiplyScalar(res.factor);
    if (!KMeansRanges::holdsAdvised(req, scaled, inputChainIndex, featuresTileSize)) {
      const KMeansRanges::Factors factors =
          KMeansRanges::getAdvisedFactors(req, centroids, inputChainIndex, featuresTileSize);
      res.noFactor = centeringText(req, ranges, inputChainIndex, featuresTileSize, factors);
      res.centered = !res.noFactor.empty();
      if (!res.centered)
        res.noFactor = noFactorHead(factors);
      res.factor = 0;
    }
  }
  const int bits = fractionalPrecisionHolding(covered, req.fractionalPartPrecision, 1);
  // The integer part precision that holds the squared distances at chain index 0, the lowest.
  const int holding = static_cast<int>(std::floor(std::log2(std::max(near.distance, 1e-300)))) + 3;
  const bool noScaling = res.factor == 0 && !res.centered;
  res.precisions = profilePrecisionAdvice(option, req, bits, std::max(holding, 2), explicitRequirement, noScaling);
  if (noScaling && res.precisions.rfind(", or ", 0) != 0)
    res.scaledPrecisions = scaledPrecisionAdvice(
        option, req, centroids, KMeansRanges::getAdvisedFactors(req, centroids, inputChainIndex, featuresTileSize).most,
        inputChainIndex, featuresTileSize, explicitRequirement);
  return res;
}

} // namespace

std::string KMeansRanges::getProfileRefusal(const HeContext& option, const HeConfigRequirement& req,
                                            int featuresTileSize, const DoubleTensor& centroids,
                                            bool explicitRequirement, int inputChainIndex)
{
  if (const std::string coincidence = getCoincidence(centroids); !coincidence.empty())
    return "KMeans: the " + coincidence;
  const std::optional<ProfileNoise> noise =
      profileNoise(option, req, featuresTileSize, centroids, inputChainIndex, explicitRequirement);
  if (!noise.has_value()) {
    const std::string near = getNearCoincidence(centroids, req.numSlots, req.fractionalPartPrecision, featuresTileSize);
    return near.empty() ? near : "KMeans: the " + near;
  }
  return "KMeans: the centroids span " + IntegerRange::figure(noise->nearest.span) +
         " (the sum over the features of their range squared), and on a profile of " + std::to_string(req.numSlots) +
         " slots with fractional_part_precision " + std::to_string(req.fractionalPartPrecision) +
         " a difference of two squared distances decrypts within " + IntegerRange::figure(noise->nearest.noise) +
         " even for a sample amid the centroids: encrypted, no sample's label could be told from a near tie (two "
         "squared distances differing by less than 1/" +
         IntegerRange::figure(1 / RESOLUTION) + " of the span). To resolve them, " +
         noise->getAdvice(" and compile again");
}

std::string KMeansRanges::getNoiseSummary(const HeContext& option, const HeConfigRequirement& req, int featuresTileSize,
                                          const DoubleTensor& centroids, bool explicitRequirement, int inputChainIndex)
{
  if (const std::string coincidence = getCoincidence(centroids); !coincidence.empty())
    return "The k-means " + coincidence + ".";
  const std::optional<ProfileNoise> noise =
      profileNoise(option, req, featuresTileSize, centroids, inputChainIndex, explicitRequirement);
  if (!noise.has_value()) {
    const std::string near = getNearCoincidence(centroids, req.numSlots, req.fractionalPartPrecision, featuresTileSize);
    return near.empty() ? near : "The k-means " + near + ".";
  }
  return "The k-means squared distances lie too close together for the noise of the ring of " +
         std::to_string(req.numSlots) + " slots: the centroids span " + IntegerRange::figure(noise->nearest.span) +
         " (the sum over the features of their range squared), and with fractional_part_precision " +
         std::to_string(req.fractionalPartPrecision) + " a difference of two squared distances decrypts within " +
         IntegerRange::figure(noise->nearest.noise) + " even for a sample amid the centroids, more than 1/" +
         IntegerRange::figure(1 / RESOLUTION) + " of the span. To resolve them, " + noise->getAdvice("") + ".";
}

} // namespace orvane
