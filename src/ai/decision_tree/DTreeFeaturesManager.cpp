/*
 * Turns plain feature values and tree thresholds into the numbers that the encrypted comparisons
 * work on. Three mappings exist: ranks among the stored thresholds of a feature (optionally after
 * rounding), bins scaled by the feature ranges, or raw values kept within a fixed distance of the
 * thresholds. The constructor or load settles the mode, and from then on mapFeatureValue and
 * mapThresholdValue must follow the same path, since a comparison means something only when both
 * sides were mapped alike. The number of stored thresholds also decides how close two mapped
 * values can lie, so createEvaluator may raise the repetitions of the sign polynomials above those
 * asked for.
 */
#include "ai/decision_tree/DTreeFeaturesManager.h"

#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/model/PlainModelHyperParams.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/NumberText.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/functions/FunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// validateFeaturesManagerSettings refuses settings that would divide by zero or reverse the
// comparisons of the scaled values.
template <class Error>
void validateFeaturesManagerSettings(const std::string& who, double scaleTarget, int binSize,
                                     const std::vector<std::pair<double, double>>& ranges)
{
  // The bin size divides in scaledBin, so 0 is refused here; it is checked in every mode, even
  // when the mapping does not use it.
  if (binSize < 1)
    throw Error(who + "features_bin_size must be at least 1, " + std::to_string(binSize) + " given");
  // Written as a negated test so that a NaN, which fails every ordering, is refused together with
  // zero and negative numbers.
  if (!(scaleTarget > 0) || !std::isfinite(scaleTarget))
    throw Error(who + "features_scale_target must be a positive finite number, " + formatNumber(scaleTarget) +
                " given");
  // Equal bounds would make hi - lo zero in scaledBin, and reversed bounds would make the scale
  // negative and so turn the order of the values around.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& [lo, hi] = ranges[i];
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
      throw Error(who + "feature_ranges[" + std::to_string(i) + "]" + " must hold finite bounds with min < max, (" +
                  formatNumber(lo) + ", " + formatNumber(hi) + ") given");
  }
}

// shortText prints a value as the default stream does, with ten significant digits.
std::string shortText(double v)
{
  std::ostringstream out;
  out << std::setprecision(10) << v;
  return out.str();
}

// storedComparisonError returns how far from 0 or 1 the comparisons of a mapped value with a
// stored threshold end, over every distance (k + 0.5) / (n + 1), k = 0 ... n, the two lie apart for
// each count n (largest first, the closest distance first); the first error above the tolerance is
// returned at once. The sign polynomial is odd, so the distances below 0 err alike.
double storedComparisonError(const std::map<int, int, std::greater<>>& counts, int gRep, int fRep)
{
  // The halving turns an error on the sign scale of -1 to 1 into one on the 0 to 1 scale of a
  // comparison: a sign value of 0.98 where 1 is due is an error of 0.01.
  double worst = 0;
  for (const auto& [n, feature] : counts)
    for (int k = 0; k <= n; ++k) {
      // With n = 3 the distances are 0.125, 0.375, 0.625 and 0.875. The closest one shrinks as n
      // grows, which is why large counts need more repetitions.
      const double x = (k + 0.5) / (n + 1.0);
      const double error = std::fabs(1 - FunctionEvaluator::signPolynomialValue(x, gRep, fRep)) / 2;
      // The negated form also catches a NaN from a polynomial that diverged. Callers only test the
      // result against the tolerance, so the early return need not be the largest error.
      if (!(error <= DTreeFeaturesManager::COMPARISON_TOLERANCE))
        return error;
      worst = std::max(worst, error);
    }
  return worst;
}

// imputeAdvice returns the advice that ends the refusal of a NaN, empty for other values.
std::string imputeAdvice(double x) { return std::isnan(x) ? "; impute missing values before encrypting" : ""; }

// fixedSix prints a value in fixed notation with six decimals.
std::string fixedSix(double v)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(6) << v;
  return out.str();
}

} // namespace

std::streamoff DTreeFeaturesManager::Threshold::save(std::ostream& stream) const
{
  // The byte count is the distance between two stream positions, so the stream has to support
  // tellp.
  const std::streampos start = stream.tellp();
  BinIoUtils::writeDouble(stream, val);
  BinIoUtils::writeInt32(stream, index);
  return stream.tellp() - start;
}

std::streamoff DTreeFeaturesManager::Threshold::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // Both fields are read before either is assigned, so a read that throws leaves the threshold as
  // it was.
  const double v = BinIoUtils::readDouble(stream);
  const int i = BinIoUtils::readInt32(stream);
  val = v;
  index = i;
  return stream.tellg() - start;
}

DTreeFeaturesManager::DTreeFeaturesManager(const PlainModelHyperParams& hp,
                                           const std::vector<std::set<double>>& rawThresholds,
                                           const std::vector<NanRoute>& nanRoutes)
    : storeThresholds(hp.storeThresholds), roundBeforeStoringThresholds(hp.roundBeforeStoringThresholds),
      featuresScaleTarget(hp.featuresScaleTarget), featuresBinSize(hp.featuresBinSize), featureRanges(hp.featureRanges),
      nanRoutes(nanRoutes)
{
  // The settings are checked before the mode is looked at, so a bad range or bin size is refused
  // even where stored thresholds are used without rounding.
  validateFeaturesManagerSettings<std::invalid_argument>("", featuresScaleTarget, featuresBinSize, featureRanges);
  // Without stored thresholds and ranges, a feature accepts the values within PASSTHROUGH_BOUND of
  // all its thresholds. For thresholds 2 and 5 and a bound B that is [5 - B, 2 + B]: the largest
  // threshold sets the lower end, the smallest the upper. Thresholds more than 2B apart give a
  // reversed range that admits nothing. A feature without thresholds gets infinite bounds.
  if (!storeThresholds) {
    if (featureRanges.empty())
      for (const std::set<double>& raw : rawThresholds)
        passthroughRanges.push_back(
            raw.empty() ? std::make_pair(-HUGE_VAL, HUGE_VAL)
                        : std::make_pair(*raw.rbegin() - PASSTHROUGH_BOUND, *raw.begin() + PASSTHROUGH_BOUND));
    return;
  }
  thresholds.reserve(rawThresholds.size());
  for (std::size_t f = 0; f < rawThresholds.size(); ++f) {
    // Rounding happens before the values are ranked, so thresholds that fall into one bin become
    // one stored threshold. With range (0, 10), scale 100 and bin size 3, both 3.9 and 4.0 land in
    // bin 13 and share a rank.
    std::set<double> values;
    for (double t : rawThresholds[f])
      values.insert(
          roundBeforeStoringThresholds && !featureRanges.empty() ? scaleAndRoundThreshold(t, static_cast<int>(f)) : t);
    // The values come out of the set in ascending order, so ranks run from 1 without gaps and the
    // end is the right insertion hint each time. load insists on the same ranking.
    std::set<Threshold> stored;
    int rank = 0;
    for (double v : values)
      stored.insert(stored.end(), Threshold{v, ++rank});
    thresholds.push_back(std::move(stored));
  }
  // Found once here: every tree of a model asks for the hyper-parameters' pair.
  if (hp.gRep >= 0 && hp.fRep >= 0 && hp.gRep + hp.fRep > 0) {
    // A pair with a negative count, or with both counts 0, skips this search. When no pair within
    // the limit can tell the thresholds apart, the search throws and the construction fails with
    // it.
    askedRepetitions = {hp.gRep, hp.fRep};
    resolvingRepetitions = findResolvingRepetitions(hp.gRep, hp.fRep);
  }
}

// ---------------------------------------------------------------- scale and round

double DTreeFeaturesManager::scaledBin(double x, int feature) const
{
  // The sign is tested before the conversion to an unsigned index, where a negative feature would
  // turn into a huge one.
  if (feature < 0)
    throw std::out_of_range("Negative feature index " + std::to_string(feature));
  const std::size_t featureIndex = static_cast<std::size_t>(feature);
  always_assert(featureRanges.size() > featureIndex);
  const auto& [lo, hi] = featureRanges[featureIndex];
  // In this order: S / (max - min) * (x - min) / b; std::round takes halves away from zero.
  const double a = featuresScaleTarget / (hi - lo) * (x - lo) / featuresBinSize;
  // Neither NaN nor infinity is stopped here: they pass through the rounding unchanged, which lets
  // the stored-threshold path still recognise a missing value after scaling.
  return std::round(a);
}

// Features land on the start of their bin and thresholds bin size / 2 further on, so for bins of 2
// or more the two do not coincide. With range (0, 10), scale 100 and bin size 3, the feature 4 is
// in bin 13 and maps to 39 / 120 = 0.325, the threshold 4 maps to 40 / 120 = 0.333, and the
// feature 4.2 in bin 14 maps to 42 / 120 = 0.35. A feature in the threshold's own bin therefore
// counts as below it.
double DTreeFeaturesManager::mapUsingScale(double x, int feature, bool isThreshold) const
{
  const double r = scaledBin(x, feature);
  // Integer division: a bin of 1 adds nothing, a bin of 3 adds 1.
  const double offset = isThreshold ? static_cast<double>(featuresBinSize / 2) : 0.0;
  // The factor 1.2 leaves headroom under the comparison bound of 1: with scale 100 and bin size 1,
  // the top of a range maps to 100 / 120 = 0.83.
  return (offset + r * featuresBinSize) / (1.2 * featuresScaleTarget);
}

double DTreeFeaturesManager::scaleAndRoundFeature(double x, int feature) const
{
  return featureRanges.empty() ? x : mapUsingScale(x, feature, false);
}

double DTreeFeaturesManager::scaleAndRoundThreshold(double x, int feature) const
{
  return featureRanges.empty() ? x : mapUsingScale(x, feature, true);
}

// ---------------------------------------------------------------- stored thresholds

const std::set<DTreeFeaturesManager::Threshold>& DTreeFeaturesManager::storedSet(int feature) const
{
  // An empty set is a valid answer, for a feature that no node compares; only an index outside the
  // list throws.
  always_assert(storeThresholds);
  if (feature < 0 || static_cast<std::size_t>(feature) >= thresholds.size())
    throw std::out_of_range("Feature " + std::to_string(feature) + " outside the " + std::to_string(thresholds.size()) +
                            " features with stored thresholds");
  return thresholds[static_cast<std::size_t>(feature)];
}

double DTreeFeaturesManager::mapThresholdUsingStoredThresholds(double t, int feature) const
{
  const std::set<Threshold>& stored = storedSet(feature);
  // The match is exact, with no tolerance. It works because the caller puts the threshold through
  // the same scaling as the constructor did, which gives the same double again; a change to one of
  // the two computations must be made in both.
  const auto it = stored.find(Threshold{t, 0});
  if (it == stored.end())
    throw std::runtime_error("Failed encoding the given threshold. The given threshold value (" + fixedSix(t) +
                             ") is not found in the set of the stored thresholds.");
  return it->index;
}

double DTreeFeaturesManager::mapFeatureUsingStoredThresholds(double x, int feature) const
{
  // A feature is placed half a rank away from the thresholds, so it never equals one. With
  // thresholds 2, 5 and 9, the value 4 gives 1.5, 5 gives 2.5 and 10 gives 3.5, to be compared
  // with the ranks 1, 2 and 3.
  const std::set<Threshold>& stored = storedSet(feature);
  const double n = static_cast<double>(stored.size());
  // A NaN goes the way the feature's nodes send it: above or below every stored threshold.
  if (std::isnan(x)) {
    // NAN_LEFT puts the value below rank 1 and NAN_RIGHT above rank n, so each comparison of this
    // feature sends it the same way. One number cannot go left at some nodes and right at others,
    // hence the refusal.
    const NanRoute route = getNanRoute(feature);
    if (route == NAN_REFUSED)
      throw std::invalid_argument("feature " + std::to_string(feature) +
                                  ": a missing value (NaN) cannot be encrypted: the trees send it left at some "
                                  "nodes of this feature and right at others; impute missing values before "
                                  "encrypting");
    return route == NAN_LEFT ? 0.5 : n + 0.5;
  }
  // Finds the first stored threshold that is not below x. Infinities need no case of their own:
  // positive infinity ends past the last threshold and negative infinity before the first.
  const auto it = stored.lower_bound(Threshold{x, 0});
  if (it == stored.end())
    return n + 0.5;
  // A value equal to a threshold is placed above it, so equality counts as greater or equal in the
  // encrypted comparison.
  return it->val == x ? it->index + 0.5 : it->index - 0.5;
}

double DTreeFeaturesManager::mapUsingStoredThresholds(double x, int feature, bool isThreshold) const
{
  always_assert(storeThresholds);
  if (roundBeforeStoringThresholds && !featureRanges.empty())
    x = isThreshold ? scaleAndRoundThreshold(x, feature) : scaleAndRoundFeature(x, feature);
  // From here on x has to be in the same form as the stored values: scaled and rounded when they
  // were, raw otherwise.
  const double c =
      isThreshold ? mapThresholdUsingStoredThresholds(x, feature) : mapFeatureUsingStoredThresholds(x, feature);
  // Dividing by n + 1 keeps ranks and half ranks strictly between 0 and 1, so the evaluator can
  // use the bound 1. For n = 3 the threshold of rank 2 becomes 0.5, and the features on either
  // side of it 0.375 and 0.625.
  return c / (static_cast<double>(storedSet(feature).size()) + 1);
}

int DTreeFeaturesManager::getNumUniqueThresholds(int feature) const
{
  // Counts the values after rounding and merging, which may be fewer than the distinct thresholds
  // in the trees.
  return static_cast<int>(storedSet(feature).size());
}

DTreeFeaturesManager::NanRoute DTreeFeaturesManager::getNanRoute(int feature) const
{
  // A feature without a recorded route sends missing values right, that is, above all its stored
  // thresholds.
  return feature >= 0 && static_cast<std::size_t>(feature) < nanRoutes.size() ? nanRoutes[feature] : NAN_RIGHT;
}

// ---------------------------------------------------------------- comparison repetitions

std::pair<int, int> DTreeFeaturesManager::getResolvingRepetitions(int gRep, int fRep) const
{
  // The search evaluates the polynomial for many distances, so the answer for the pair given at
  // construction is kept. Other pairs are searched anew on each call.
  if (std::make_pair(gRep, fRep) == askedRepetitions)
    return resolvingRepetitions;
  return findResolvingRepetitions(gRep, fRep);
}

std::pair<int, int> DTreeFeaturesManager::findResolvingRepetitions(int gRep, int fRep) const
{
  // Outside the stored mode there is no known smallest distance to resolve, so the pair is
  // returned as asked. Invalid pairs also come back unchanged, for the evaluator's constructor to
  // refuse.
  if (!storeThresholds || gRep < 0 || fRep < 0 || gRep + fRep == 0)
    return {gRep, fRep};
  // Each count of thresholds once, with the first feature that has it.
  std::map<int, int, std::greater<>> counts;
  // The error depends on the number of thresholds alone, so features with equal counts are tested
  // once; emplace keeps the first of them for the error message.
  for (std::size_t f = 0; f < thresholds.size(); ++f)
    if (!thresholds[f].empty())
      counts.emplace(static_cast<int>(thresholds[f].size()), static_cast<int>(f));
  if (counts.empty() || storedComparisonError(counts, gRep, fRep) <= COMPARISON_TOLERANCE)
    return {gRep, fRep};
  // Totals are tried in ascending order because each repetition costs levels whichever polynomial
  // it goes to, so the first total that works is the cheapest.
  for (int total = gRep + fRep + 1; total <= MAX_RESOLVING_REPETITIONS; ++total) {
    std::pair<int, int> best{-1, -1};
    double bestError = 0;
    // Neither count drops below what was asked. From (4, 1), total 6 tries (4, 2) and (5, 1), and
    // total 7 tries (4, 3), (5, 2) and (6, 1). Among the pairs of one total the smallest error
    // wins, and a tie keeps the smaller g.
    for (int g = gRep; total - g >= fRep; ++g) {
      const double error = storedComparisonError(counts, g, total - g);
      if (error <= COMPARISON_TOLERANCE && (best.first == -1 || error < bestError)) {
        best = {g, total - g};
        bestError = error;
      }
    }
    if (best.first != -1)
      return best;
  }
  // The map is sorted from the largest count down, so the message names the feature whose
  // thresholds lie closest together. The map cannot be empty here, as that case returned above.
  const auto& [n, feature] = *counts.begin();
  throw std::invalid_argument("feature " + std::to_string(feature) + " has " + std::to_string(n) +
                              " stored thresholds, which no gRep + fRep up to " +
                              std::to_string(MAX_RESOLVING_REPETITIONS) +
                              " tells apart: round the thresholds first (round_before_storing_thresholds with "
                              "feature_ranges) or use the scale mode");
}

// ---------------------------------------------------------------- dispatch

void DTreeFeaturesManager::validateFeatureValue(double x, int feature) const
{
  // Ranges take precedence over the passthrough limits. Finite values outside the range and
  // non-finite ones are refused separately, because the remedies in the two messages differ.
  if (!featureRanges.empty()) {
    if (feature < 0)
      throw std::out_of_range("Negative feature index " + std::to_string(feature));
    const std::size_t featureIndex = static_cast<std::size_t>(feature);
    always_assert(featureRanges.size() > featureIndex);
    const auto& [lo, hi] = featureRanges[featureIndex];
    // Outside its range a value scales beyond the comparison's bound; NaN fails both tests.
    if (std::isfinite(x) && !(lo <= x && x <= hi))
      throw std::invalid_argument("feature " + std::to_string(feature) + ": the value " + shortText(x) +
                                  " is outside the feature's range [" + shortText(lo) + ", " + shortText(hi) +
                                  "]: give feature_ranges that hold every value of the feature, or set "
                                  "store_thresholds = True");
    if (!(lo <= x && x <= hi))
      throw std::invalid_argument("feature " + std::to_string(feature) + ": the value " + shortText(x) +
                                  " is not a number within the feature's range [" + shortText(lo) + ", " +
                                  shortText(hi) + "]" + imputeAdvice(x));
    return;
  }
  // A feature without a recorded passthrough range gets infinite limits, so any finite value of it
  // is accepted.
  const bool ranged = feature >= 0 && static_cast<std::size_t>(feature) < passthroughRanges.size();
  const auto [lo, hi] =
      ranged ? passthroughRanges[static_cast<std::size_t>(feature)] : std::make_pair(-HUGE_VAL, HUGE_VAL);
  if (std::isfinite(x) && !(lo <= x && x <= hi))
    throw std::invalid_argument("feature " + std::to_string(feature) + ": the value " + shortText(x) +
                                " is out of range: without stored thresholds or feature ranges, a value must lie "
                                "within " +
                                shortText(PASSTHROUGH_BOUND) + " of every threshold of its feature, here within [" +
                                shortText(lo) + ", " + shortText(hi) +
                                "]; set store_thresholds = True, which takes any value");
  // This needs its own test because an infinite value would lie within infinite limits.
  if (!std::isfinite(x))
    throw std::invalid_argument(
        "feature " + std::to_string(feature) + ": the value " + shortText(x) + " is not a finite number within [" +
        shortText(lo) + ", " + shortText(hi) + "], the values within " + shortText(PASSTHROUGH_BOUND) +
        " of every threshold of the feature" +
        (std::isnan(x) ? imputeAdvice(x) : "; set store_thresholds = True, which takes any value"));
}

double DTreeFeaturesManager::mapFeatureValue(double value, int feature) const
{
  // Stored mode skips the range check: a value however far out still gets a place below the first
  // or above the last rank, and a NaN is dealt with by its route.
  if (storeThresholds)
    return mapUsingStoredThresholds(value, feature, false);
  validateFeatureValue(value, feature);
  return scaleAndRoundFeature(value, feature);
}

double DTreeFeaturesManager::mapThresholdValue(double threshold, int feature) const
{
  // Throws when the threshold is not among the stored ones; the other two modes accept any
  // threshold here without a check of its size.
  if (storeThresholds)
    return mapUsingStoredThresholds(threshold, feature, true);
  return scaleAndRoundThreshold(threshold, feature);
}

std::string
DTreeFeaturesManager::getPassthroughThresholdRefusal(const std::vector<std::set<double>>& rawThresholds) const
{
  // The refusal is returned as text, empty when the thresholds fit, which leaves it to the caller
  // whether to throw.
  if (storeThresholds || !featureRanges.empty())
    return "";
  for (std::size_t f = 0; f < rawThresholds.size(); ++f) {
    if (rawThresholds[f].empty())
      continue;
    const double lo = *rawThresholds[f].begin();
    const double hi = *rawThresholds[f].rbegin();
    // The set is sorted, so the threshold of largest magnitude is one of its two ends: for -7 and
    // 3 it is -7. When both ends are within the bound, so are all the values between them, and the
    // value 0 is then within reach of every threshold.
    const double t = std::fabs(lo) > std::fabs(hi) ? lo : hi;
    if (!(std::fabs(t) <= PASSTHROUGH_BOUND))
      return "feature " + std::to_string(f) + " has the threshold " + shortText(t) + ", beyond the bound of " +
             shortText(PASSTHROUGH_BOUND) +
             ": without stored thresholds or feature ranges the encrypted comparison takes thresholds within [" +
             shortText(-PASSTHROUGH_BOUND) + ", " + shortText(PASSTHROUGH_BOUND) +
             "] only; set store_thresholds = True, which takes any threshold and value";
  }
  return "";
}

std::string DTreeFeaturesManager::getRepetitionsAdvice(int gRep, int fRep) const
{
  // This runs the same search as createEvaluator, so the advice names the counts that will be
  // used, and it throws where the search does.
  const auto [g, f] = getResolvingRepetitions(gRep, fRep);
  if (g == gRep && f == fRep)
    return "";
  return "fewer distinct thresholds (round_before_storing_thresholds with feature_ranges): the stored thresholds "
         "raise grep and frep to " +
         std::to_string(g) + " and " + std::to_string(f) +
         " here, 3 levels each, and every level enlarges every "
         "ciphertext";
}

double DTreeFeaturesManager::getPassthroughBlurWidth(int gRep, int fRep)
{
  // Without a valid pair no comparison resolves anything, so the whole bound counts as blurred.
  if (gRep < 0 || fRep < 0 || gRep + fRep == 0)
    return PASSTHROUGH_BOUND;
  // From the bound down: the first distance whose comparison errs by more than 0.01.
  constexpr int pointsPerDecade = 100;
  constexpr int decades = 6;
  // Walks a logarithmic grid from 1 down to 1e-6. Step i = 600 gives z = 1 and i = 500 gives z =
  // 0.1; if 0.1 is the first to fail, the width is a tenth of the bound. The result is thus exact
  // only to one grid step, about 2.3 percent.
  for (int i = pointsPerDecade * decades; i >= 0; --i) {
    const double z = std::pow(10.0, static_cast<double>(i - pointsPerDecade * decades) / pointsPerDecade);
    if (!(std::fabs(1 - FunctionEvaluator::signPolynomialValue(z, gRep, fRep)) / 2 <= 0.01))
      return z * PASSTHROUGH_BOUND;
  }
  // Reached when every grid distance passes, so 0 means a blur narrower than a millionth of the
  // bound.
  return 0;
}

std::shared_ptr<DTreeNodeEvaluator> DTreeFeaturesManager::createEvaluator(const HeContext& he, int gRep, int fRep) const
{
  // Mapped values lie in [0, 1) in both mapping modes; unmapped ones are bounded by the caller.
  const double bound = storeThresholds || !featureRanges.empty() ? 1.0 : PASSTHROUGH_BOUND;
  // The evaluator gets the raised pair, so its getters can report more repetitions than the caller
  // asked for. It keeps the address of the context, which must therefore outlive it.
  const auto [g, f] = getResolvingRepetitions(gRep, fRep);
  return std::make_shared<DTreeDefaultEvaluator>(he, bound, g, f);
}

// ---------------------------------------------------------------- persistence

std::streamoff DTreeFeaturesManager::save(std::ostream& stream) const
{
  // The format carries no field names, so load has to read the parts in exactly this order. Each
  // list is preceded by its length, and the resolved repetitions are left out because they can be
  // computed again.
  const std::streampos start = stream.tellp();
  BinIoUtils::writeBool(stream, storeThresholds);
  BinIoUtils::writeBool(stream, roundBeforeStoringThresholds);
  BinIoUtils::writeSizeT(stream, thresholds.size());
  for (const std::set<Threshold>& set : thresholds) {
    BinIoUtils::writeSizeT(stream, set.size());
    for (const Threshold& t : set)
      t.save(stream);
  }
  BinIoUtils::writeDouble(stream, featuresScaleTarget);
  BinIoUtils::writeInt32(stream, featuresBinSize);
  BinIoUtils::writeSizeT(stream, featureRanges.size());
  for (const auto& [lo, hi] : featureRanges) {
    BinIoUtils::writeDouble(stream, lo);
    BinIoUtils::writeDouble(stream, hi);
  }
  // These bounds may be infinite, for features that have no thresholds.
  BinIoUtils::writeSizeT(stream, passthroughRanges.size());
  for (const auto& [lo, hi] : passthroughRanges) {
    BinIoUtils::writeDouble(stream, lo);
    BinIoUtils::writeDouble(stream, hi);
  }
  BinIoUtils::writeSizeT(stream, nanRoutes.size());
  for (NanRoute route : nanRoutes)
    BinIoUtils::writeInt32(stream, route);
  return stream.tellp() - start;
}

std::streamoff DTreeFeaturesManager::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // Everything is read into locals and checked before a member is touched, so a damaged or
  // truncated stream throws without changing the manager.
  const bool loadedStore = BinIoUtils::readBool(stream);
  const bool loadedRound = BinIoUtils::readBool(stream);
  const std::size_t numSets = BinIoUtils::readSizeTChecked(stream, MAX_NUM_FEATURES);
  std::vector<std::set<Threshold>> loadedThresholds;
  for (std::size_t f = 0; f < numSets; ++f) {
    const std::size_t n = BinIoUtils::readSizeTChecked(stream, MAX_NUM_THRESHOLDS);
    std::set<Threshold> set;
    for (std::size_t i = 0; i < n; ++i) {
      Threshold t;
      t.load(stream);
      // The image of a threshold is its rank: the values ascend strictly, ranked 1 ... n.
      if (!std::isfinite(t.val) || t.index != static_cast<int>(i) + 1 || (!set.empty() && !(set.rbegin()->val < t.val)))
        throw std::runtime_error("the saved tree model is damaged: the stored thresholds of feature " +
                                 std::to_string(f) + " are not finite, strictly ascending and ranked 1 to " +
                                 std::to_string(n));
      set.insert(set.end(), t);
    }
    loadedThresholds.push_back(std::move(set));
  }
  const double loadedScale = BinIoUtils::readDouble(stream);
  const int loadedBin = BinIoUtils::readInt32(stream);
  const std::size_t numRanges = BinIoUtils::readSizeTChecked(stream, MAX_NUM_FEATURES);
  std::vector<std::pair<double, double>> loadedRanges;
  for (std::size_t i = 0; i < numRanges; ++i) {
    const double lo = BinIoUtils::readDouble(stream);
    const double hi = BinIoUtils::readDouble(stream);
    loadedRanges.emplace_back(lo, hi);
  }
  validateFeaturesManagerSettings<std::runtime_error>("the saved tree model is damaged: ", loadedScale, loadedBin,
                                                      loadedRanges);
  const std::size_t numPassthrough = BinIoUtils::readSizeTChecked(stream, MAX_NUM_FEATURES);
  std::vector<std::pair<double, double>> loadedPassthrough;
  for (std::size_t i = 0; i < numPassthrough; ++i) {
    const double lo = BinIoUtils::readDouble(stream);
    const double hi = BinIoUtils::readDouble(stream);
    // Only NaN is refused. Infinite and even reversed bounds are legitimate, since the constructor
    // produces them for features without thresholds and for thresholds too far apart.
    if (std::isnan(lo) || std::isnan(hi))
      throw std::runtime_error("the saved tree model is damaged: passthrough range " + std::to_string(i) +
                               " has a NaN bound");
    loadedPassthrough.emplace_back(lo, hi);
  }
  // The constructor fills these ranges only when there are neither stored thresholds nor feature
  // ranges, so any other combination cannot come from save.
  if (!loadedPassthrough.empty() && (loadedStore || !loadedRanges.empty()))
    throw std::runtime_error(
        "the saved tree model is damaged: passthrough ranges are given in the stored-thresholds or "
        "the scale mode");
  const std::size_t numRoutes = BinIoUtils::readSizeTChecked(stream, MAX_NUM_FEATURES);
  std::vector<NanRoute> loadedRoutes;
  for (std::size_t i = 0; i < numRoutes; ++i) {
    const int route = BinIoUtils::readInt32(stream);
    // The number is checked before the cast, so that no value outside the enumeration gets into
    // the routes.
    if (route < NAN_RIGHT || route > NAN_REFUSED)
      throw std::runtime_error("the saved tree model is damaged: the NaN route of feature " + std::to_string(i) +
                               " is " + std::to_string(route) + ", not 0, 1 or 2");
    loadedRoutes.push_back(static_cast<NanRoute>(route));
  }

  storeThresholds = loadedStore;
  roundBeforeStoringThresholds = loadedRound;
  for (std::set<Threshold>& set : loadedThresholds)
    thresholds.push_back(std::move(set));
  featuresScaleTarget = loadedScale;
  featuresBinSize = loadedBin;
  featureRanges = std::move(loadedRanges);
  passthroughRanges = std::move(loadedPassthrough);
  nanRoutes = std::move(loadedRoutes);
  // The kept answer belonged to the previous settings. With -1 no valid pair matches, so each
  // later request runs the search on the loaded thresholds.
  askedRepetitions = resolvingRepetitions = {-1, -1};
  return stream.tellg() - start;
}

// ---------------------------------------------------------------- printing

void DTreeFeaturesManager::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // The print options are shared beyond this call, so the element limit is saved here and put back
  // at the end.
  PrintOptions& options = getPrintOptions();
  const int savedLimit = options.numPrintedElements;
  PrintUtils::printTitle(out, "featuresManager", title);
  out << std::endl;
  if (!nanRoutes.empty()) {
    out << "missing values (NaN) per feature:";
    for (NanRoute route : nanRoutes)
      out << " " << (route == NAN_LEFT ? "left" : route == NAN_RIGHT ? "right" : "refused");
    out << std::endl;
  }
  if (storeThresholds) {
    out << thresholds.size() << " features." << std::endl;
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
      out << "feature #" << k << " is compared with " << thresholds[k].size() << " unique thresholds." << std::endl;
      if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
        std::vector<double> values;
        for (const Threshold& t : thresholds[k])
          values.push_back(t.val);
        // Raises the limit to the length of this vector so that the whole list is printed.
        options.numPrintedElements = static_cast<int>(values.size());
        out << "thresholds of feature #" << k << ":";
        printVector(out, values);
        out << std::endl;
      }
    }
  }
  // The scaling settings are printed only where they can affect the mapping: without stored
  // thresholds, or when values are rounded before they are stored.
  if (!storeThresholds || roundBeforeStoringThresholds) {
    if (featureRanges.empty()) {
      out << "no scaling or rounding is applied" << std::endl;
      if (!passthroughRanges.empty()) {
        out << "passthrough ranges:" << std::endl << "{";
        for (std::size_t i = 0; i < passthroughRanges.size(); ++i)
          out << (i > 0 ? ", " : "") << "(" << passthroughRanges[i].first << ", " << passthroughRanges[i].second << ")";
        out << "}" << std::endl;
      }
    } else {
      out << "featuresScaleTarget = " << featuresScaleTarget << std::endl;
      out << "featuresBinSize = " << featuresBinSize << std::endl;
      out << "featureRanges:" << std::endl;
      out << "{";
      for (std::size_t i = 0; i < featureRanges.size(); ++i)
        out << (i > 0 ? ", " : "") << "(" << featureRanges[i].first << ", " << featureRanges[i].second << ")";
      out << "}" << std::endl;
    }
  }
  options.numPrintedElements = savedLimit;
}

} // namespace orvane
