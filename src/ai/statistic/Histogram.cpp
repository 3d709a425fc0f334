#include "ai/statistic/Histogram.h"

#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/StatisticMemoryCheck.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/SlotNoise.h"
#include "hebase/seal/RequirementUsability.h"
#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/NumberText.h"
#include "hebase/utils/ThreadsAndCountFitting.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <nlohmann/json.hpp>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// histogramJsonInt reads a setting as an int the way the JSON library converts numbers (a boolean
// gives 0 or 1, a floating value is truncated toward zero, other kinds fail with type error 302),
// refusing a number the int range cannot hold instead of wrapping it.
int histogramJsonInt(const nlohmann::json& value, const std::string& key)
{
  bool inRange = true;
  if (value.is_number_float()) {
    const double v = value.get<double>();
    inRange = std::isfinite(v) && v > static_cast<double>(INT_MIN) - 1 && v < static_cast<double>(INT_MAX) + 1;
  } else if (value.is_number_unsigned()) {
    inRange = value.get<unsigned long long>() <= static_cast<unsigned long long>(INT_MAX);
  } else if (value.is_number_integer()) {
    const long long v = value.get<long long>();
    inRange = v >= INT_MIN && v <= INT_MAX;
  }
  if (!inRange)
    throw std::invalid_argument("Histogram initialization failed: \"" + key +
                                "\" must be a number in the int range, while the given value is " + value.dump() + ".");
  return value.get<int>();
}

// histogramRequireBoundPairs refuses a column given one bound without the other: a histogram's range
// is both bounds, or the data's limits when neither is given, and half a range would go unused.
void histogramRequireBoundPairs(const std::map<std::string, double>& lower, const std::map<std::string, double>& upper)
{
  for (const auto& [given, missing, bounds, others] : {std::make_tuple("lower_bounds", "upper_bounds", &lower, &upper),
                                                       std::make_tuple("upper_bounds", "lower_bounds", &upper, &lower)})
    for (const auto& item : *bounds)
      if (others->count(item.first) == 0)
        throw std::invalid_argument("Histogram initialization failed: column " + item.first + " has a value in \"" +
                                    given + "\" but none in \"" + missing +
                                    "\"; give both bounds for the column, or neither (its range then comes from the "
                                    "data).");
}

// histogramReadBounds fills bounds from the members of config[key] (keys as the JSON library
// iterates them), refusing a bound that is not a finite number.
void histogramReadBounds(const nlohmann::json& config, const std::string& key, std::map<std::string, double>& bounds)
{
  bounds.clear();
  const auto it = config.find(key);
  if (it == config.end())
    return;
  for (const auto& item : it->items()) {
    const double v = item.value().get<double>();
    if (!std::isfinite(v))
      throw std::invalid_argument("Histogram initialization failed: the " + key + " value of column " + item.key() +
                                  " must be a finite number.");
    bounds[item.key()] = v;
  }
}

// histogramRowTiles appends the row tiles of counts (shape [rows, bins], the padding slots of its
// last row tile cleared) to tiles, each as a tensor of one full row tile.
void histogramRowTiles(CTileTensor counts, int slots, std::vector<CTileTensor>& tiles)
{
  const int rows = counts.getShape().getDim(0).getOriginalSize();
  const int numTiles = (rows + slots - 1) / slots;
  // The cleared padding slots count as rows of no bin.
  counts.reinterpretOriginalSize(0, numTiles * slots);
  for (int k = 0; k < numTiles; ++k)
    tiles.push_back(counts.getSlice(0, k * slots, slots));
}

// histogramAppendRows returns the counts of stored followed by those of counts along dimension 0,
// each slot one row, at the lower chain index of the two.
CTileTensor histogramAppendRows(const CTileTensor& stored, CTileTensor counts, int slots)
{
  std::vector<CTileTensor> tiles;
  histogramRowTiles(stored, slots, tiles);
  histogramRowTiles(std::move(counts), slots, tiles);
  int chainIndex = tiles.front().getChainIndex();
  for (const CTileTensor& t : tiles)
    chainIndex = std::min(chainIndex, t.getChainIndex());
  for (CTileTensor& t : tiles)
    t.setChainIndex(chainIndex);
  return CTileTensor::combineAlongDim(tiles, 0);
}

// The zero-one sign that a value on an inner edge reaches in the bin above it, and one on the
// first or last edge in its bin (HistogramShifts).
constexpr double HISTOGRAM_INNER_TARGET = 0.502;
constexpr double HISTOGRAM_RANGE_END_TARGET = 0.99;

// histogramZeroOneSign returns the zero-one sign approximation of (gRep, fRep) at t.
double histogramZeroOneSign(double t, int gRep, int fRep)
{
  return (FunctionEvaluator::signPolynomialValue(t, gRep, fRep) + 1) / 2;
}

// histogramUncappedShift returns the least input of the grid from 1e-9 up, 1% apart, at which the
// zero-one sign of (gRep, fRep) reaches target (4 when none below it does), remembered per sign and
// target: the searches for the most bins a setting holds ask for it at every count.
double histogramUncappedShift(int gRep, int fRep, double target)
{
  static std::mutex guard;
  static std::map<std::tuple<int, int, double>, double> known;
  const std::lock_guard<std::mutex> lock(guard);
  const auto key = std::make_tuple(gRep, fRep, target);
  const auto it = known.find(key);
  if (it != known.end())
    return it->second;
  double res = 4;
  for (double t = 1e-9; t < 4; t *= 1.01)
    if (histogramZeroOneSign(t, gRep, fRep) >= target) {
      res = t;
      break;
    }
  known.emplace(key, res);
  return res;
}

// histogramEdgeShift returns the smallest input, in the scaled units of the sign's input, at which
// the zero-one sign reaches target, at most a quarter of a bin.
double histogramEdgeShift(int gRep, int fRep, double scaledBinWidth, double target)
{
  const double cap = scaledBinWidth / 4;
  const double t = histogramUncappedShift(gRep, fRep, target);
  return t < cap ? t : cap;
}

// histogramSignReach returns the smallest input, in the scaled units of the sign's input, at which
// the zero-one sign reaches target (1 when it does not below 1).
double histogramSignReach(int gRep, int fRep, double target)
{
  for (double t = 1e-9; t < 1; t *= 1.01)
    if (histogramZeroOneSign(t, gRep, fRep) >= target)
      return t;
  return 1;
}

// The zero-one sign that the share of a value's own bin reaches at the edge of an edge zone: as
// far above a half as the inner shift puts a value on an edge (0.004, far above the encryption
// noise of a share), so that no noise turns the largest share to a neighbour. Beyond the zone of
// the range's ends a row's shares add up to at most as far below a half, so that no noise rounds
// them up to a count.
constexpr double HISTOGRAM_ZONE_TARGET = HISTOGRAM_INNER_TARGET;

// The least input of the grid on which HistogramSignTable samples the sign, and the ratio of
// neighbouring inputs (as histogramEdgeShift searches).
constexpr double HISTOGRAM_TAIL_START = 1e-9;
constexpr double HISTOGRAM_TAIL_RATIO = 1.01;

// HistogramSignTable samples how far the zero-one sign z lies from 1 at inputs t from
// HISTOGRAM_TAIL_START up to 1, 1% apart: every input lies within [-1, 1] (the scale keeps the
// comparisons there, shifts included), and past its transition the sign does not settle at 1 but
// ripples around it (by up to 0.0044 for grep 3 and frep 1, at inputs of 0.01, 0.5 and 0.9 of the
// scaled range) over spans far wider than 1% of the input.
struct HistogramSignTable
{
  // error[i] = |z(t_i) - 1|, t_i the grid's i-th input.
  std::vector<double> error;
  // The largest excess of z over 1: the most a comparison's factor of a share may reach.
  double overshoot = 0;
  // beyond[i]: the largest error[j], j >= i.
  std::vector<double> beyond;

  HistogramSignTable(int gRep, int fRep)
  {
    for (double t = HISTOGRAM_TAIL_START;; t = std::min(1.0, t * HISTOGRAM_TAIL_RATIO)) {
      const double z = histogramZeroOneSign(t, gRep, fRep);
      error.push_back(std::abs(z - 1));
      overshoot = std::max(overshoot, z - 1);
      if (t >= 1)
        break;
    }
    beyond.assign(error.size(), 0.0);
    for (std::size_t i = error.size(); i-- > 0;)
      beyond[i] = std::max(error[i], i + 1 < error.size() ? beyond[i + 1] : 0.0);
  }

  // largestFrom returns the largest |z(t) - 1| over inputs from a up to 1 (from the grid's input
  // below a, as largest brackets it).
  double largestFrom(double a) const
  {
    if (!(a > HISTOGRAM_TAIL_START))
      return std::max(0.5, beyond.front());
    const double steps = std::floor(std::log(a / HISTOGRAM_TAIL_START) / std::log(HISTOGRAM_TAIL_RATIO));
    const auto i = static_cast<std::size_t>(std::clamp(steps, 0.0, static_cast<double>(error.size() - 1)));
    return beyond[i > 0 ? i - 1 : 0];
  }

  // largest returns the largest |z(t) - 1| over inputs t in [a, b]: of the grid's inputs from two
  // below a to two above b, a step more than brackets them against the rounding of the logarithm
  // (0.5, that at 0, with a at or below the grid's start).
  double largest(double a, double b) const
  {
    const auto index = [this](double t) {
      const double steps = std::floor(std::log(t / HISTOGRAM_TAIL_START) / std::log(HISTOGRAM_TAIL_RATIO));
      return static_cast<std::size_t>(std::clamp(steps, 0.0, static_cast<double>(error.size() - 1)));
    };
    double res = a > HISTOGRAM_TAIL_START ? 0 : 0.5;
    const std::size_t first = a > HISTOGRAM_TAIL_START ? index(a) : 0;
    const std::size_t last = std::min(index(std::max(b, HISTOGRAM_TAIL_START)) + 2, error.size() - 1);
    for (std::size_t i = first > 0 ? first - 1 : 0; i <= last; ++i)
      res = std::max(res, error[i]);
    return res;
  }
};

// histogramSeparates returns whether the sign approximation puts a value on an edge into one bin
// (HistogramShifts): on an inner edge, its shares of the two bins add up to one (the comparison a
// bin's width away, less the shift, saturates) and the bin above leads; on the first or last edge,
// its share rounds to one.
bool histogramSeparates(int gRep, int fRep, double scaledBinWidth)
{
  if (!(scaledBinWidth > 0))
    return false;
  const double inner = histogramEdgeShift(gRep, fRep, scaledBinWidth, HISTOGRAM_INNER_TARGET);
  const double rangeEnd = histogramEdgeShift(gRep, fRep, scaledBinWidth, HISTOGRAM_RANGE_END_TARGET);
  const double far = histogramZeroOneSign(scaledBinWidth - inner, gRep, fRep);
  return histogramZeroOneSign(inner, gRep, fRep) >= HISTOGRAM_INNER_TARGET && far >= 0.99 &&
         histogramZeroOneSign(rangeEnd, gRep, fRep) * far >= 0.6;
}

// histogramSignTable returns the HistogramSignTable of (gRep, fRep), built once per sign: the
// searches for the most bins a setting holds check every count.
const HistogramSignTable& histogramSignTable(int gRep, int fRep)
{
  static std::mutex guard;
  static std::map<std::pair<int, int>, std::unique_ptr<HistogramSignTable>> known;
  const std::lock_guard<std::mutex> lock(guard);
  std::unique_ptr<HistogramSignTable>& res = known[{gRep, fRep}];
  if (!res)
    res = std::make_unique<HistogramSignTable>(gRep, fRep);
  return *res;
}

// histogramRippleReach returns how many bin widths of the scaled width given the sign's inputs span
// (they lie within [-1, 1]), and two more.
int histogramRippleReach(double scaledBinWidth)
{
  return static_cast<int>(std::min(std::ceil(1 / scaledBinWidth), 1e7)) + 2;
}

// histogramRippleSums returns sums[n] = ripple[1] + ... + ripple[n] for n up to cells, ripple[j]
// (j >= 1) the largest |z(t) - 1| of a bin whose nearer edge lies j to j + 1 widths from a value,
// its shifts included: the window [j w - rangeEnd - inner, (j + 2) w + inner] holds those of the
// end bin's and the other bins' comparisons.
std::vector<double> histogramRippleSums(const HistogramSignTable& table, double scaledBinWidth, double innerShift,
                                        double rangeEndShift, int cells)
{
  std::vector<double> sums(cells + 1, 0.0);
  for (int j = 1; j <= cells; ++j) {
    const double a = j * scaledBinWidth - rangeEndShift - innerShift;
    const double ripple = table.largest(std::min(a, 1.0), std::min((j + 2) * scaledBinWidth + innerShift, 1.0));
    sums[j] = sums[j - 1] + ripple;
  }
  return sums;
}

// histogramEndsZone returns how far outside the range, in the scaled units of the sign's input, a
// value may count in a bin (the zone of the range's ends, HistogramZone), for bins of the scaled
// width given, moved by the shifts of HistogramShifts. A value d beyond an end has a share of its
// end bin of z(rangeEnd - d) = 1 - z(d - rangeEnd), and of the bin k bins farther in 1 - z(t) with t
// k widths plus d, less or plus the inner shift (its nearer comparison's input), each times the
// other comparison's z, at most 1 plus the sign's overshoot. The decryption rounds the row's
// total, which goes to the end bin as the largest share: the value counts while those shares add
// up to a half. The shares of the other bins widen the zone beyond the end bin's own reach: wine's
// alcohol less 13 in 40 bins over [-0.995, 1.005] counted values up to 1.1 times the end bin's own
// zone, its row's other 39 shares adding 0.05. Within a bin's width of the end the zone is the
// farthest d, over spans of d 1% apart beyond the range end's shift, at which the shares' bound over
// the span reaches a half; farther out each bin's width of d is bounded as one (histogramRippleSums,
// the bound that histogramRippleHolds keeps below a half), whose windows hold those of every span
// within it. Spans of 1% of d far beyond a bin's width each covered several bins' ripples at once:
// wine's alcohol over [11, 15] in 122 bins (grep 5) stated a zone of 23.55, six times the range,
// where values 0.012 beyond the bounds counted in none.
double histogramEndsZone(int gRep, int fRep, double scaledBinWidth, double innerShift, double rangeEndShift, int bins)
{
  const HistogramSignTable& table = histogramSignTable(gRep, fRep);
  const double most = 1 - HISTOGRAM_ZONE_TARGET;
  const double far = table.error.back();
  const double factor = 1 + table.overshoot;
  if (bins >= 1 && scaledBinWidth > 0) {
    const int reach = histogramRippleReach(scaledBinWidth);
    const std::vector<double> sums =
        histogramRippleSums(table, scaledBinWidth, innerShift, rangeEndShift, reach + bins);
    for (int m = reach - 1; m >= 1; --m)
      if (factor * (sums[m + bins - 1] - sums[m - 1]) > most)
        return (m + 1) * scaledBinWidth;
  }
  // The bound of a row's shares for values from rangeEnd + a to rangeEnd + b beyond the end.
  const auto shares = [&](double a, double b) {
    double sum = table.largest(a, b);
    for (int k = 1; k < bins; ++k) {
      const double t = k * scaledBinWidth + rangeEndShift - innerShift;
      if (t + a >= 1) {
        sum += (bins - k) * far;
        break;
      }
      sum += table.largest(t + a, t + b + 2 * innerShift);
    }
    return factor * sum;
  };
  // Spans from the farthest within a bin's width of the end (the whole scaled range for no width),
  // each up to 1% beyond the last.
  const double nearest = scaledBinWidth > 0 ? std::min(scaledBinWidth, 1.0) : 1.0;
  const int spans =
      static_cast<int>(std::ceil(std::log(nearest / HISTOGRAM_TAIL_START) / std::log(HISTOGRAM_TAIL_RATIO)));
  for (int m = spans; m >= 0; --m) {
    const double a = m == 0 ? 0 : HISTOGRAM_TAIL_START * std::pow(HISTOGRAM_TAIL_RATIO, m - 1);
    const double b = HISTOGRAM_TAIL_START * std::pow(HISTOGRAM_TAIL_RATIO, m);
    if (shares(a, b) > most)
      return rangeEndShift + b;
  }
  return rangeEndShift;
}

// histogramRippleHolds returns whether the sign's ripple past its transition (HistogramSignTable),
// summed over the bins that a value lies neither in nor next to, stays below what keeps its row one
// count: for a value outside the range (outside: the bounds may leave values there) beyond the
// first bin width past its end, below the half that would count it in a bin, and for a value in
// the range, below the half that would count it twice. The ripple does not settle with the
// distance from an edge, so the sum grows with the bins: measured on the mockup over 511 values
// across and beyond [-80, 80] (grep 5, frep 1), 500 bins counted as numpy, 650 failed at
// decryption with rows of 1.55 (grep 6: 400 and 1000 bins, 1.93); frep 2 flattens it.
bool histogramRippleHolds(int gRep, int fRep, double scaledBinWidth, int bins, bool outside)
{
  if (!(scaledBinWidth > 0) || bins < 3)
    return true;
  const HistogramSignTable& table = histogramSignTable(gRep, fRep);
  const double inner = histogramEdgeShift(gRep, fRep, scaledBinWidth, HISTOGRAM_INNER_TARGET);
  const double rangeEnd = histogramEdgeShift(gRep, fRep, scaledBinWidth, HISTOGRAM_RANGE_END_TARGET);
  const double most = 1 - HISTOGRAM_ZONE_TARGET;
  const double factor = 1 + table.overshoot;
  // Every bin beyond a value's neighbours, or beyond an end, sees inputs of at least a width less
  // the shifts: where the ripple there, times every bin, stays below the half, so do the sums (the
  // searches for the most bins try every count, far beyond where the ripple matters).
  if (factor * bins * table.largestFrom(scaledBinWidth - rangeEnd - inner) + 2 * table.overshoot <= most)
    return true;
  const int reach = histogramRippleReach(scaledBinWidth);
  const int cells = (outside ? reach : 0) + bins;
  const std::vector<double> sums = histogramRippleSums(table, scaledBinWidth, inner, rangeEnd, cells);
  // A value in bin i of the range: the bins beyond its neighbours, A above and B below, with its
  // own share's overshoot twice (its own and its neighbour's).
  for (int above = 0; above <= bins - 2; ++above)
    if (factor * (sums[above] + sums[bins - 2 - above]) + 2 * table.overshoot > most)
      return false;
  // A value m to m + 1 widths beyond an end (m >= 1): its end bin and the bins - 1 beyond it.
  for (int m = 1; outside && m < reach; ++m)
    if (factor * (sums[m + bins - 1] - sums[m - 1]) > most)
      return false;
  return true;
}

// histogramBinsHold returns whether the sign approximation separates the bins (histogramSeparates)
// and its ripple over them keeps every row one count (histogramRippleHolds).
bool histogramBinsHold(int gRep, int fRep, double scaledBinWidth, int bins, bool outside)
{
  return histogramSeparates(gRep, fRep, scaledBinWidth) &&
         histogramRippleHolds(gRep, fRep, scaledBinWidth, bins, outside);
}

// histogramSignSlope returns the sign approximation's slope at 0 (each giant step 4589 / 1024, each
// baby step 35 / 16): the factor by which it amplifies the error of an input near 0, the
// imaginary part of the slot included, which the steps then take beyond [-1, 1].
double histogramSignSlope(int gRep, int fRep) { return std::pow(4589.0 / 1024, gRep) * std::pow(35.0 / 16, fRep); }

// The largest deviation of a comparison's input error times the sign's slope that keeps its output
// within [0, 1]: measured on rings of 512 slots at 30 fractional bits, the outputs leave [0, 1]
// from about 0.2 on (grep 0 to 5, frep 1 to 3) and grow without bound from about 0.3 on.
constexpr double HISTOGRAM_MAX_AMPLIFIED_NOISE = 0.1;

// histogramInputNoise returns the deviation of a comparison's input error, in the scaled units of
// the sign's input, for a scale s: the encryptions of the value and of the edge, both times s,
// and the scalar product's own.
double histogramInputNoise(double slotNoise, double scale) { return slotNoise * std::sqrt(2 * scale * scale + 1); }

// histogramUnboundedScale returns the largest scale 1 / (upper limit - lower limit) of the
// metadata's limits of a column whose values lie below 2^e in magnitude: its largest magnitude M
// is at least 2^(e - 1), and the limits widen [min, max] by 5% of each end's magnitude (0.5 for
// an end at 0), so their span is at least 0.1 M, reached by a column of one value.
double histogramUnboundedScale(int magnitudeExponent) { return 20 * std::ldexp(1.0, -magnitudeExponent); }

// histogramLargestSpan returns the largest span of the metadata's limits of a column whose values
// lie below 2^e in magnitude: from -1.05 2^e to 1.05 2^e.
double histogramLargestSpan(int magnitudeExponent) { return 2.1 * std::ldexp(1.0, magnitudeExponent); }

// The largest error of the encrypted scale of a column without bounds, relative to the scale (its
// encryption's error times the limits' span), that keeps the comparisons of values far from an
// edge within the range where the sign approximation holds (up to about 1.06; the comparisons
// reach 1 plus the range end's shift): measured with grep 3 and frep 1 and 5 bins on columns of
// 300 rows spanning [0, 2^e) and (-2^e, 2^e) (e 17 and 20), at 256 and 512 slots and 30 to 35
// fractional bits, 3 to 5 runs each, every run failed at decryption, with counts far beyond a
// row's, from 0.011 on, 3 of 5 at 0.0056 (e 20), none at 0.0028.
constexpr double HISTOGRAM_MAX_SCALE_ERROR = 0.0028;

// histogramScaleErrorHolds returns whether the encrypted scale of a column without bounds whose
// values lie below 2^e in magnitude keeps its relative error within HISTOGRAM_MAX_SCALE_ERROR.
bool histogramScaleErrorHolds(double slotNoise, int magnitudeExponent)
{
  return slotNoise * histogramLargestSpan(magnitudeExponent) <= HISTOGRAM_MAX_SCALE_ERROR;
}

// histogramLeastExponentTimes returns the least magnitude exponent of a column whose magnitude
// exponent is e once its values are multiplied by 10^k: its largest magnitude is at least 2^(e - 1).
int histogramLeastExponentTimes(int magnitudeExponent, int k)
{
  return ColMetadata::getMagnitudeExponent(std::ldexp(1.0, magnitudeExponent - 1) * std::pow(10.0, k));
}

// The most bins that histogramMostSeparated tries one by one; beyond, where the sign separates so many
// that the ripple no longer limits them, it bisects.
constexpr int HISTOGRAM_COUNTS_TRIED = 2048;

// histogramMostSeparated returns the most bins below tooMany up to which separated holds for every
// count from 1 (0 when it fails at 1): a count named in a refusal is then one below which every count
// is accepted too, whatever count was asked. The ripple's bound does not fall with the bins
// everywhere (grep 5 over [-80, 80] for values below 128 held at 150 and 151 bins, not at 149), so
// the counts are tried one by one from 1 (a bisection named 151 for 400 bins and 148 for 152), up
// to HISTOGRAM_COUNTS_TRIED.
template <typename Separated>
int histogramMostSeparated(int tooMany, Separated&& separated)
{
  int most = 0;
  while (most + 1 < tooMany && most < HISTOGRAM_COUNTS_TRIED) {
    if (!separated(most + 1))
      return most;
    ++most;
  }
  return largestFitting(most, tooMany, [&](int bins) { return separated(bins); });
}

// histogramPairText writes two numbers with six significant digits, or as many more as tell them
// apart (at most 17), as "[a, b]".
std::string histogramPairText(double a, double b)
{
  for (int digits = 6;; ++digits) {
    std::ostringstream first;
    std::ostringstream second;
    first.precision(digits);
    second.precision(digits);
    first << a;
    second << b;
    if (first.str() != second.str() || a == b || digits >= 17)
      return "[" + first.str() + ", " + second.str() + "]";
  }
}

// histogramRoundBelow returns the largest number of two significant digits below value > 0 (7.9
// for 8, 1000 for 1024), as its decimal text reads back.
double histogramRoundBelow(double value)
{
  const double step = std::pow(10.0, std::floor(std::log10(value)) - 1);
  const double below = (std::ceil(value / step) - 1) * step;
  std::ostringstream text;
  text.precision(2);
  text << below;
  const double res = std::stod(text.str());
  return res < value ? res : below;
}

} // namespace

Histogram::Histogram(const HeContext& heVal) : Statistic(heVal), output(std::make_shared<HistogramOutput>(heVal)) {}

Histogram::~Histogram() = default;

void Histogram::init(const nlohmann::json& config)
{
  if (!config.is_object()) {
    lowerBounds.clear();
    upperBounds.clear();
    return;
  }
  int g = gRep;
  int f = fRep;
  int bins = numBins;
  std::map<std::string, double> lower;
  std::map<std::string, double> upper;
  if (config.contains("grep"))
    g = histogramJsonInt(config["grep"], "grep");
  if (config.contains("frep"))
    f = histogramJsonInt(config["frep"], "frep");
  histogramReadBounds(config, "lower_bounds", lower);
  histogramReadBounds(config, "upper_bounds", upper);
  if (config.contains("bins")) {
    try {
      bins = histogramJsonInt(config["bins"], "bins");
    } catch (const std::invalid_argument&) {
      // Beyond the int range: name the most bins that the settings accept, of the metadata once it
      // is set, else of the bounds given, for values within them.
      const bool known = !metadata.isEmpty();
      const int most = known ? mostBinsAccepted(metadata, g, f, INT_MAX, lower, upper)
                             : mostBinsOfBounds(g, f, INT_MAX, lower, upper);
      std::string of;
      if (known)
        of = " of the data's columns";
      else if (!lower.empty() && !upper.empty())
        of = " of the bounds given, a limit of the settings alone for any values within them (the data's own "
             "magnitude, once their metadata is set, may allow more)";
      std::string separates = "the sign separates at most " + std::to_string(most) + (most == 1 ? " bin" : " bins");
      std::string fix = "give at most " + std::to_string(most) + " (more grep rounds separate more).";
      if (most < 1) {
        // Edges too close for this grep to tell apart: the least grep, a few rounds more, that
        // separates one bin.
        separates = "the sign is too coarse to separate even 1 bin";
        int more = g + 1;
        while (more <= g + 16 && (known ? mostBinsAccepted(metadata, more, f, 2, lower, upper)
                                        : mostBinsOfBounds(more, f, 2, lower, upper)) < 1)
          ++more;
        fix = more <= g + 16 ? "set \"grep\" to " + std::to_string(more) + " or more (each round costs 3 levels)."
                             : "raise \"grep\" (each round costs 3 levels).";
      }
      throw std::invalid_argument("Histogram initialization failed: \"bins\" is " + config["bins"].dump() +
                                  ", more than a histogram can hold; with \"grep\" " + std::to_string(g) +
                                  " and \"frep\" " + std::to_string(f) + " " + separates + of + ": " + fix);
    }
  }

  if (bins < 1)
    throw std::invalid_argument(
        "Histogram initialization failed: \"bins\" must be at least 1, while the given bins is " +
        std::to_string(bins) + ".");
  if (g < 0 || f < 0 || g + f == 0)
    throw std::invalid_argument(
        "Histogram initialization failed: \"grep\" and \"frep\" must not be negative nor both 0, while the given "
        "grep is " +
        std::to_string(g) + " and frep is " + std::to_string(f) + ".");
  for (const auto& [name, l] : lower) {
    const auto u = upper.find(name);
    if (u != upper.end() && !(l < u->second))
      throw std::invalid_argument("Histogram initialization failed: the \"lower_bounds\" value of column " + name +
                                  " (" + formatNumber(l) + ") must be below its \"upper_bounds\" value (" +
                                  formatNumber(u->second) + "); give a lower bound below the upper bound");
  }
  // Once the metadata is set, the new settings must fit it (checkSettings): they are checked in
  // place, and the old ones are back when they do not.
  auto previous = std::make_tuple(gRep, fRep, numBins, std::move(lowerBounds), std::move(upperBounds));
  gRep = g;
  fRep = f;
  numBins = bins;
  lowerBounds = std::move(lower);
  upperBounds = std::move(upper);
  if (metadata.isEmpty())
    return;
  try {
    checkColumnSettings(metadata);
  } catch (...) {
    std::tie(gRep, fRep, numBins, lowerBounds, upperBounds) = std::move(previous);
    throw;
  }
}

void Histogram::checkBoundColumns(const AnalysisMetadata& md, const std::map<std::string, double>& lower,
                                  const std::map<std::string, double>& upper)
{
  const std::vector<std::string>& names = md.getColumnNames();
  for (const auto* bounds : {&lower, &upper})
    for (const auto& item : *bounds) {
      if (std::find(names.begin(), names.end(), item.first) != names.end())
        continue;
      std::string columns;
      for (const std::string& n : names)
        columns += (columns.empty() ? "" : ", ") + n;
      throw std::invalid_argument(std::string("Histogram: \"") + (bounds == &lower ? "lower_bounds" : "upper_bounds") +
                                  "\" names the column " + item.first +
                                  ", which the data do not have; the data's columns are " + columns + ".");
    }
  histogramRequireBoundPairs(lower, upper);
}

void Histogram::checkSettings(const AnalysisMetadata& md) const
{
  Statistic::checkSettings(md);
  if (!md.isEmpty())
    checkColumnSettings(md);
}

void Histogram::checkColumnSettings(const AnalysisMetadata& md) const
{
  checkBoundColumns(md, lowerBounds, upperBounds);
  requireBoundsOfChunks(md);
  for (int c = 0; c < md.getNumColumns(); ++c) {
    checkSeparation(md, c);
    checkNoise(md, c);
  }
}

bool Histogram::noiseHolds(const AnalysisMetadata& md, int column) const
{
  return noiseHolds(md, column, StatisticOutput::getFractionalBits(*he));
}

bool Histogram::noiseHolds(const AnalysisMetadata& md, int column, int fractionalBits) const
{
  if (he->getTraits().getIsMockup())
    return true;
  const std::string& name = md.getColumnNames().at(column);
  const double slotNoise = SlotNoise::getDeviation(he->slotCount(), fractionalBits);
  const int e = md.getMagnitudeExponent(column);
  const double scale = hasBounds(name) ? getBoundsScale(md, column) : histogramUnboundedScale(e);
  return histogramSignSlope(gRep, fRep) * histogramInputNoise(slotNoise, scale) <= HISTOGRAM_MAX_AMPLIFIED_NOISE &&
         (hasBounds(name) || histogramScaleErrorHolds(slotNoise, e));
}

int Histogram::leastFractionalBits(const AnalysisMetadata& md, int column) const
{
  const int depth = he->getHeConfigRequirement().multiplicationDepth;
  for (int bits = StatisticOutput::getFractionalBits(*he) + 1; bits <= 100; ++bits) {
    // More fractional bits leave a ring fewer levels: past the first that none holds, none does.
    if (!contextHolds(depth, bits))
      return 0;
    if (noiseHolds(md, column, bits))
      return bits;
  }
  return 0;
}

bool Histogram::contextHolds(int depth, int fractionalBits) const
{
  HeConfigRequirement req = he->getHeConfigRequirement();
  req.multiplicationDepth = depth;
  req.fractionalPartPrecision = fractionalBits;
  try {
    return isConfigRequirementUsable(*he, req);
  } catch (const std::exception&) {
    // A context that cannot tell is not named.
    return false;
  }
}

bool Histogram::separates(const AnalysisMetadata& md, int column) const
{
  const bool bounds = hasBounds(md.getColumnNames().at(column));
  return histogramBinsHold(gRep, fRep, scaledBinWidth(md, column, gRep), numBins, bounds);
}

bool Histogram::accepts(const AnalysisMetadata& md, int depth) const
{
  const std::vector<std::string>& names = md.getColumnNames();
  for (const auto* bounds : {&lowerBounds, &upperBounds})
    for (const auto& item : *bounds)
      if (std::find(names.begin(), names.end(), item.first) == names.end())
        return false;
  for (int c = 0; c < md.getNumColumns(); ++c)
    if ((md.getNumChunks() > 1 && !hasBounds(names[c])) || !separates(md, c) || !noiseHolds(md, c))
      return false;
  return getRequiredDepth(md) <= depth || he->getAutomaticBootstrapping();
}

bool Histogram::acceptsWith(const AnalysisMetadata& md, int gRepVal, int fRepVal, int bins,
                            const std::map<std::string, double>& lower,
                            const std::map<std::string, double>& upper) const
{
  Histogram trial(*he);
  trial.gRep = gRepVal;
  trial.fRep = fRepVal;
  trial.numBins = bins;
  trial.lowerBounds = lower;
  trial.upperBounds = upper;
  // The depth the present settings need is refused on its own: settings that need no more are
  // accepted as far as they go.
  return trial.accepts(md, std::max(he->getTopChainIndex(), getRequiredDepth(md)));
}

int Histogram::mostBinsAccepted(const AnalysisMetadata& md, int gRepVal, int fRepVal, int tooMany,
                                const std::map<std::string, double>& lower,
                                const std::map<std::string, double>& upper) const
{
  return histogramMostSeparated(tooMany,
                                [&](int bins) { return acceptsWith(md, gRepVal, fRepVal, bins, lower, upper); });
}

int Histogram::mostBinsOfBounds(int gRepVal, int fRepVal, int tooMany, const std::map<std::string, double>& lower,
                                const std::map<std::string, double>& upper) const
{
  // A column without bounds: its limits' span divided into the bins.
  int most = histogramMostSeparated(
      tooMany, [&](int bins) { return histogramBinsHold(gRepVal, fRepVal, 1.0 / bins, bins, false); });
  const bool mockup = he->getTraits().getIsMockup();
  const double slotNoise =
      mockup ? 0 : SlotNoise::getDeviation(he->slotCount(), StatisticOutput::getFractionalBits(*he));
  for (const auto& [name, l] : lower) {
    const auto it = upper.find(name);
    if (it == upper.end())
      continue;
    const double u = it->second;
    // Values within the bounds lie below 2^e in magnitude, e that of the bounds' larger end.
    const int e = ColMetadata::getMagnitudeExponent(std::max(std::abs(l), std::abs(u)));
    most = std::min(most, histogramMostSeparated(tooMany, [&](int bins) {
                      const double scale = boundsScaleOf(l, u, e, gRepVal, fRepVal, bins).first;
                      return histogramBinsHold(gRepVal, fRepVal, (u - l) / bins * scale, bins, true) &&
                             (mockup || histogramSignSlope(gRepVal, fRepVal) * histogramInputNoise(slotNoise, scale) <=
                                            HISTOGRAM_MAX_AMPLIFIED_NOISE);
                    }));
  }
  return most;
}

std::string Histogram::fewerBinsOrMoreGrep(const AnalysisMetadata& md) const
{
  std::string res;
  for (int g = gRep + 1; g <= gRep + 20; ++g) {
    // Each round takes 3 more levels: past the context's depth no further one is accepted.
    if (3 * (g + fRep) + 3 > he->getTopChainIndex() && !he->getAutomaticBootstrapping())
      break;
    if (acceptsWith(md, g, fRep, numBins, lowerBounds, upperBounds)) {
      res = "set \"grep\" to " + std::to_string(g) + " (each round costs 3 levels)";
      break;
    }
  }
  const int bins = mostBinsAccepted(md, gRep, fRep, numBins, lowerBounds, upperBounds);
  if (bins >= 1)
    res += (res.empty() ? "" : ", or ") + std::string("use at most ") + std::to_string(bins) +
           (bins == 1 ? " bin" : " bins") + " (\"bins\": " + std::to_string(bins) + ")";
  return res;
}

int Histogram::fewerFRep(const AnalysisMetadata& md) const
{
  // Within the context's depth: acceptsWith allows the depth the present settings need.
  Histogram trial(*he);
  trial.gRep = gRep;
  trial.lowerBounds = lowerBounds;
  trial.upperBounds = upperBounds;
  for (int f = fRep - 1; f >= 1 || (f == 0 && gRep > 0); --f) {
    trial.fRep = f;
    if ((trial.getRequiredDepth(md) <= he->getTopChainIndex() || he->getAutomaticBootstrapping()) &&
        acceptsWith(md, gRep, f, numBins, lowerBounds, upperBounds))
      return f;
  }
  return 0;
}

std::string Histogram::moreBitsAdvice(const AnalysisMetadata& md, int column, const std::string& rest) const
{
  const int bits = leastFractionalBits(md, column);
  if (bits > 0)
    return "use a context of at least " + std::to_string(bits) + " fractional bits" + rest;
  // No context of the present depth holds the bits: what follows them alone, without its ", or ".
  if (rest.rfind(", or ", 0) == 0)
    return "use" + rest.substr(4);
  return "no context of the context's depth and integer bits holds the fractional bits it needs" + rest;
}

std::string Histogram::noiseAdvice(const AnalysisMetadata& md, const std::string& other) const
{
  const int f = fewerFRep(md);
  if (f < 1)
    return other;
  return "set \"frep\" to " + std::to_string(f) + " (each round fewer amplifies the noise 35 / 16 times less).";
}

int Histogram::scaledBoundsPower(const AnalysisMetadata& md, int column) const
{
  const std::string& name = md.getColumnNames().at(column);
  const double lowerBound = lowerBounds.at(name);
  const double upperBound = upperBounds.at(name);
  // The values lie below 2^e in magnitude, e the metadata's exponent.
  const double magnitude = std::ldexp(1.0, md.getMagnitudeExponent(column));
  const double largest = std::max({magnitude, std::abs(lowerBound), std::abs(upperBound)});
  for (int k = 1; k <= 300 && largest * std::pow(10.0, k) < InputValueCheck::getBound(*he); ++k) {
    const double f = std::pow(10.0, k);
    if (scaledBoundsPass(lowerBound * f, upperBound * f, ColMetadata::getMagnitudeExponent(magnitude * f)))
      return k;
  }
  return -1;
}

bool Histogram::scaledBoundsPass(double lowerBound, double upperBound, int magnitudeExponent) const
{
  const bool mockup = he->getTraits().getIsMockup();
  const double slotNoise =
      mockup ? 0 : SlotNoise::getDeviation(he->slotCount(), StatisticOutput::getFractionalBits(*he));
  // The scale of the largest magnitude the values may take is the smallest, for the separation;
  // the bounds' own is the largest, for the error.
  const double scaled = boundsScaleOf(lowerBound, upperBound, magnitudeExponent, gRep, fRep, numBins).first;
  const double own = std::max(scaled, ColMetadata::getScaleForHistogram(lowerBound, upperBound));
  return histogramBinsHold(gRep, fRep, (upperBound - lowerBound) / numBins * scaled, numBins, true) &&
         (mockup ||
          histogramSignSlope(gRep, fRep) * histogramInputNoise(slotNoise, own) <= HISTOGRAM_MAX_AMPLIFIED_NOISE);
}

Histogram::ShiftedScaling Histogram::shiftedScaling(const AnalysisMetadata& md, int column, double shift) const
{
  const std::string& name = md.getColumnNames().at(column);
  const double lowerBound = lowerBounds.at(name) - shift;
  const double upperBound = upperBounds.at(name) - shift;
  const double bound = InputValueCheck::getBound(*he);
  // Shifted, the values the metadata allows lie below 2^e + |shift| in magnitude: some may lie far
  // beyond the bounds, where the histogram counts none of them.
  const double magnitude = std::ldexp(1.0, md.getMagnitudeExponent(column)) + std::abs(shift);
  const double reach = std::max(std::abs(lowerBound), std::abs(upperBound));
  for (int k = 0; k <= 300 && reach * std::pow(10.0, k) < bound; ++k) {
    const double f = std::pow(10.0, k);
    const double l = lowerBound * f;
    const double u = upperBound * f;
    const int all = ColMetadata::getMagnitudeExponent(magnitude * f);
    if (magnitude * f < bound && scaledBoundsPass(l, u, all))
      return {k, 0};
    // Values clipped to a magnitude below 2^E pass where 2^E does (a smaller magnitude only widens
    // the scaled bins, and the noise is checked at the bounds' own scale): the largest such E
    // whose clip lies beyond the bounds' end zones, so that the clipped values stay out of the
    // counts.
    for (int e = all - 1; e >= ColMetadata::getMagnitudeExponent(reach * f); --e) {
      if (!scaledBoundsPass(l, u, e))
        continue;
      const double clip = histogramRoundBelow(std::ldexp(1.0, e));
      if (clip < bound && clip >= reach * f + 2 * endZoneWidth(l, u, e))
        return {k, clip};
      break;
    }
  }
  return {};
}

double Histogram::endZoneWidth(double lowerBound, double upperBound, int magnitudeExponent) const
{
  const double scale = boundsScaleOf(lowerBound, upperBound, magnitudeExponent, gRep, fRep, numBins).first;
  const double width = (upperBound - lowerBound) / numBins * scale;
  return histogramEndsZone(gRep, fRep, width, histogramEdgeShift(gRep, fRep, width, HISTOGRAM_INNER_TARGET),
                           histogramEdgeShift(gRep, fRep, width, HISTOGRAM_RANGE_END_TARGET), numBins) /
         scale;
}

void Histogram::checkNoise(const AnalysisMetadata& md, int column) const
{
  if (noiseHolds(md, column))
    return;
  const std::string& name = md.getColumnNames().at(column);
  const int fractionalBits = StatisticOutput::getFractionalBits(*he);
  const double slotNoise = SlotNoise::getDeviation(he->slotCount(), fractionalBits);
  const double slope = histogramSignSlope(gRep, fRep);
  const int e = md.getMagnitudeExponent(column);
  const auto quiet = [&](double scale) {
    return slope * histogramInputNoise(slotNoise, scale) <= HISTOGRAM_MAX_AMPLIFIED_NOISE;
  };
  std::ostringstream msg;
  msg.precision(6);
  if (!hasBounds(name) && quiet(histogramUnboundedScale(e))) {
    // The scale of the metadata's limits is encrypted, with the error of its encryption: refused
    // where its smallest, 1 / (the largest span of the limits), is too small for it.
    const double span = histogramLargestSpan(e);
    msg << "Histogram: column " << name << " has no bounds, so its comparisons are scaled by 1 / (the span of its "
        << "limits), which the metadata keeps encrypted; with values below " << std::ldexp(1.0, e) << " (2^" << e
        << ") in magnitude that span may reach " << span << ", and the scale's error of about " << slotNoise
        << " for the context's " << fractionalBits << " fractional bits is then " << slotNoise * span
        << " of the scale (at most " << HISTOGRAM_MAX_SCALE_ERROR
        << "), which takes the comparisons of values far from an edge beyond the range of the sign approximation; ";
    std::vector<std::string> alternatives;
    const int bits = leastFractionalBits(md, column);
    if (bits > 0)
      alternatives.push_back("use a context of at least " + std::to_string(bits) + " fractional bits");
    // Divided by 10^k, the column's values lie below 2^e 10^-k, and their magnitude is at least
    // 2^(e - 1) 10^-k.
    for (int k = 1; k <= 300; ++k) {
      const int largest = ColMetadata::getMagnitudeExponent(std::ldexp(1.0, e) * std::pow(10.0, -k));
      if (quiet(histogramUnboundedScale(histogramLeastExponentTimes(e, -k))) &&
          histogramScaleErrorHolds(slotNoise, largest)) {
        alternatives.push_back("divide the column's values by 1e" + std::to_string(k) +
                               " before encryption (its edges are then 1e" + std::to_string(k) +
                               " times as small, the counts stay as they are)");
        break;
      }
    }
    if (alternatives.empty())
      alternatives.push_back("give the column bounds");
    for (std::size_t i = 0; i < alternatives.size(); ++i)
      msg << (i == 0 ? "" : ", or ") << alternatives[i];
    msg << ".";
    throw std::invalid_argument(msg.str());
  }
  if (!hasBounds(name)) {
    // The scale of the metadata's limits is encrypted: refused where its largest is too large.
    const double scale = histogramUnboundedScale(e);
    msg << "Histogram: column " << name << " has no bounds, so its comparisons are scaled by 1 / (the span of its "
        << "limits), which the metadata keeps encrypted; with values below " << std::ldexp(1.0, e) << " (2^" << e
        << ") in magnitude that scale may reach " << scale << ", and its values and edges carry an error of about "
        << slotNoise << " each for the context's " << fractionalBits
        << " fractional bits, which the sign approximation (\"grep\" " << gRep << ", \"frep\" " << fRep
        << ") amplifies by " << slope << " near an edge, beyond what it can count; ";
    // Scaled up by 10^k, the column's magnitude is at least 2^(e - 1) 10^k.
    int power = 0;
    for (int k = 1; k <= 300 && std::ldexp(1.0, e) * std::pow(10.0, k) < InputValueCheck::getBound(*he); ++k)
      if (quiet(histogramUnboundedScale(histogramLeastExponentTimes(e, k))) &&
          histogramScaleErrorHolds(slotNoise,
                                   ColMetadata::getMagnitudeExponent(std::ldexp(1.0, e) * std::pow(10.0, k)))) {
        power = k;
        break;
      }
    // Bounds as narrow as the column's values meet the same error at a scale as large: not named.
    if (power > 0)
      msg << "multiply the column's values by 1e" << power << " before encryption (its edges are then 1e" << power
          << " times as large, the counts stay as they are).";
    else
      msg << noiseAdvice(md, moreBitsAdvice(md, column, "."));
    throw std::invalid_argument(msg.str());
  }
  const double scale = getBoundsScale(md, column);
  const double lowerBound = lowerBounds.at(name);
  const double upperBound = upperBounds.at(name);
  msg << "Histogram: the bins of column " << name << " between " << formatNumber(lowerBound) << " and "
      << formatNumber(upperBound) << " are too narrow for the context's " << fractionalBits
      << " fractional bits: its values and edges carry an "
      << "error of about " << slotNoise << " each, which its comparisons scale by " << scale
      << " and the sign approximation (\"grep\" " << gRep << ", \"frep\" " << fRep << ") amplifies by " << slope
      << " near an edge, beyond what it can count; ";
  const int power = scaledBoundsPower(md, column);
  if (power > 0)
    msg << "multiply the column's values and its bounds by 1e" << power << " before encryption (bounds "
        << histogramPairText(lowerBound * std::pow(10.0, power), upperBound * std::pow(10.0, power))
        << "); the counts stay as they are.";
  else
    msg << noiseAdvice(md, moreBitsAdvice(md, column, ", or a smaller \"grep\"."));
  throw std::invalid_argument(msg.str());
}

void Histogram::checkSeparation(const AnalysisMetadata& md, int column) const
{
  if (separates(md, column))
    return;
  std::string advice = fewerBinsOrMoreGrep(md);
  const std::string& name = md.getColumnNames().at(column);
  if (histogramSeparates(gRep, fRep, scaledBinWidth(md, column, gRep)))
    throwRipple(md, column, advice);
  // The least grep beyond the context's depth that would separate the bins but whose levels no
  // context of these precisions and security holds (0: none found).
  int unheldGRep = 0;
  if (advice.empty() && hasBounds(name)) {
    // Bins too narrow for any grep the context holds: values and bounds scaled up widen them.
    const int power = scaledBoundsPower(md, column);
    if (power > 0)
      advice = "multiply the column's values and its bounds by 1e" + std::to_string(power) +
               " before encryption (bounds " +
               histogramPairText(lowerBounds.at(name) * std::pow(10.0, power),
                                 upperBounds.at(name) * std::pow(10.0, power)) +
               "; the counts stay as they are)";
    // Deeper contexts: the least grep beyond the context's depth that, with values and bounds
    // scaled up where they need it, a trial of the settings accepts.
    Histogram trial(*he);
    trial.fRep = fRep;
    trial.numBins = numBins;
    trial.lowerBounds = lowerBounds;
    trial.upperBounds = upperBounds;
    for (int g = gRep + 1; power <= 0 && advice.empty() && g <= gRep + 20; ++g) {
      trial.gRep = g;
      const int k =
          trial.separates(md, column) && trial.noiseHolds(md, column) ? 0 : trial.scaledBoundsPower(md, column);
      if (k < 0)
        continue;
      // Each grep round takes 3 more levels: where no context of these precisions holds this
      // grep's, none holds a larger one's either.
      if (!contextHolds(trial.getRequiredDepth(md), StatisticOutput::getFractionalBits(*he))) {
        unheldGRep = g;
        break;
      }
      advice = "use \"grep\" " + std::to_string(g) + " in a context of at least " +
               std::to_string(trial.getRequiredDepth(md)) + " multiplication levels";
      if (k > 0)
        advice +=
            " and multiply the column's values and its bounds by 1e" + std::to_string(k) +
            " before encryption (bounds " +
            histogramPairText(lowerBounds.at(name) * std::pow(10.0, k), upperBounds.at(name) * std::pow(10.0, k)) +
            "; the counts stay as they are)";
    }
  }
  // The last resort, where no change of the settings or the column is found: named only when the
  // column's magnitude offers none either, and a deeper context may hold a grep that separates the
  // bins.
  std::string deeper = "use a context of more multiplication levels and a larger \"grep\"";
  if (unheldGRep > 0)
    deeper = "no context of the context's " + std::to_string(StatisticOutput::getFractionalBits(*he)) +
             " fractional bits and security holds the levels of \"grep\" " + std::to_string(unheldGRep) +
             ", the least that separates them";
  std::ostringstream msg;
  msg.precision(6);
  msg << "Histogram: with \"grep\" " << gRep << " and \"frep\" " << fRep
      << ", the sign approximation is too coarse for the " << numBins << (numBins == 1 ? " bin" : " bins")
      << " of column " << name
      << ": a value on an edge would be split between two bins and could be counted in neither or both";
  if (hasBounds(name) && boundsScale(md, column, gRep).second) {
    // The column's magnitude, not the bounds, set the scale: say so, and how to get the bounds' own.
    const int e = md.getMagnitudeExponent(column);
    const double magnitude = std::ldexp(1.0, e);
    const double lowerBound = lowerBounds.at(name);
    const double upperBound = upperBounds.at(name);
    msg << ". Its values may reach " << magnitude << " (2^" << e
        << ", the metadata's bound of their magnitude), beyond its bounds " << histogramPairText(lowerBound, upperBound)
        << ", so its differences with the edges are scaled by about 1 / "
        << magnitude + std::max(std::abs(lowerBound), std::abs(upperBound)) << " rather than 1 / "
        << 1 / ColMetadata::getScaleForHistogram(lowerBound, upperBound)
        << ", which keeps such values out of the counts; ";
    std::vector<std::string> alternatives;
    if (!advice.empty())
      alternatives.push_back(advice);
    // Bounds that hold the given ones and every value the column may hold take their own scale:
    // named where the metadata accepts them.
    const double wideLower = std::min(lowerBound, -magnitude);
    const double wideUpper = std::max(upperBound, magnitude);
    std::map<std::string, double> lower = lowerBounds;
    std::map<std::string, double> upper = upperBounds;
    lower[name] = wideLower;
    upper[name] = wideUpper;
    if (acceptsWith(md, gRep, fRep, numBins, lower, upper))
      alternatives.push_back("widen the bounds to " + histogramPairText(wideLower, wideUpper));
    // Values within the bounds, shifted by their middle (rounded to a tenth of their span) and
    // scaled up, keep the bounds' own scale.
    const double step = std::pow(10.0, std::floor(std::log10((upperBound - lowerBound) / 10)));
    // Rounded through its decimal text, so that it prints as the step's digits.
    double shift = std::round((lowerBound + upperBound) / 2 / step) * step;
    if (step < 1 && std::isfinite(shift)) {
      std::ostringstream text;
      text.setf(std::ios::fixed);
      text.precision(static_cast<int>(std::lround(-std::log10(step))));
      text << shift;
      shift = std::stod(text.str());
    }
    const ShiftedScaling scaling =
        std::isfinite(shift) && shift != 0 ? shiftedScaling(md, column, shift) : ShiftedScaling{};
    if (scaling.power >= 0) {
      const double f = std::pow(10.0, scaling.power);
      const std::string times = "multiply them by 1e" + std::to_string(scaling.power);
      std::string steps;
      if (scaling.clip > 0)
        steps = (scaling.power > 0 ? ", " + times : std::string()) + " and clip the values to " +
                histogramPairText(-scaling.clip, scaling.clip);
      else if (scaling.power > 0)
        steps = " and " + times;
      const std::string move =
          shift < 0 ? "add " + formatNumber(-shift) + " to" : "subtract " + formatNumber(shift) + " from";
      alternatives.push_back(move + " the column's values and its bounds" + steps + " before encryption (bounds " +
                             histogramPairText((lowerBound - shift) * f, (upperBound - shift) * f) +
                             (scaling.clip > 0 ? "; the values clipped stay out of the counts" : "") + ")");
    }
    if (alternatives.empty())
      alternatives.push_back(deeper);
    for (std::size_t i = 0; i < alternatives.size(); ++i)
      msg << (i == 0 ? "" : ", or ") << alternatives[i];
    msg << ".";
  } else {
    msg << "; " << (advice.empty() ? deeper : advice) << ".";
  }
  throw std::invalid_argument(msg.str());
}

void Histogram::throwRipple(const AnalysisMetadata& md, int column, const std::string& advice) const
{
  std::vector<std::string> alternatives;
  if (!advice.empty())
    alternatives.push_back(advice);
  // A fine round more flattens the ripple: named within the context's depth, else with the depth.
  Histogram trial(*he);
  trial.gRep = gRep;
  trial.fRep = fRep + 1;
  trial.numBins = numBins;
  trial.lowerBounds = lowerBounds;
  trial.upperBounds = upperBounds;
  const int depth = trial.getRequiredDepth(md);
  const std::string frep = "set \"frep\" to " + std::to_string(fRep + 1);
  if (acceptsWith(md, gRep, fRep + 1, numBins, lowerBounds, upperBounds))
    alternatives.push_back(frep + " (3 levels more, " + std::to_string(depth) + " in all)");
  else if (trial.accepts(md, depth) && contextHolds(depth, StatisticOutput::getFractionalBits(*he)))
    alternatives.push_back(frep + " in a context of at least " + std::to_string(depth) + " multiplication levels");
  if (alternatives.empty())
    alternatives.push_back("use fewer bins");
  std::string msg = "Histogram: with \"grep\" " + std::to_string(gRep) + " and \"frep\" " + std::to_string(fRep) +
                    ", the ripple of the sign approximation past its transition adds up over the " +
                    std::to_string(numBins) + " bins of column " + md.getColumnNames().at(column) +
                    " to more than half a count: a value could count in a bin far from its own, or twice; ";
  for (std::size_t i = 0; i < alternatives.size(); ++i)
    msg += (i == 0 ? "" : ", or ") + alternatives[i];
  throw std::invalid_argument(msg + ".");
}

void Histogram::setMetadata(const AnalysisMetadata& md)
{
  Statistic::setMetadata(md);
  initializeEmptyOutput();
}

void Histogram::initializeEmptyOutput()
{
  std::vector<HistogramBins> bins(metadata.getColumnNames().size(), HistogramBins(*he));
  std::vector<HistogramZone> zones(bins.size());
  output->setContent(metadata.getColumnNames(), std::move(bins), std::move(zones));
}

bool Histogram::hasBounds(const std::string& name) const
{
  return lowerBounds.count(name) != 0 && upperBounds.count(name) != 0;
}

void Histogram::checkLayout(const CTileTensor& data) const
{
  Statistic::checkLayout(data);
  requireBoundsOfChunks(metadata);
}

void Histogram::requireBoundsOfChunks(const AnalysisMetadata& md) const
{
  if (md.getNumChunks() < 2)
    return;
  for (const std::string& name : md.getColumnNames())
    if (!hasBounds(name))
      throw std::runtime_error("The lower and upper bounds on column " + name +
                               " are not fully provided. Computing a histogram on more than one chunk of data "
                               "requires providing lower and upper bounds on all of the histogram columns.");
}

void Histogram::getHistogramBins(CTileTensor& lower, CTileTensor& upper, const AnalysisMetadata& md, int column) const
{
  const std::string& name = md.getColumnNames().at(column);
  if (hasBounds(name)) {
    const int slots = he->slotCount();
    TTShape shape({slots, 1});
    shape.setOriginalSizes({1, numBins});
    shape.getDim(0).setNumDuplicated(slots);
    getHistogramBins(lower, upper, shape, lowerBounds.at(name), upperBounds.at(name));
  } else if (md.getNumChunks() < 2) {
    getHistogramBins(lower, upper, md.getHistogramLimit(column, 0), md.getHistogramLimit(column, 1));
  } else {
    throw std::runtime_error("The lower and upper bounds on column " + name +
                             " are not fully provided. Computing a histogram on more than one chunk of data requires "
                             "providing lower and upper bounds on all of the histogram columns.");
  }
}

void Histogram::getHistogramBins(CTileTensor& lower, CTileTensor& upper, const TTShape& shape, double lowerBound,
                                 double upperBound) const
{
  const double w = (upperBound - lowerBound) / numBins;
  DoubleTensor lo({1, numBins});
  DoubleTensor hi({1, numBins});
  double e = lowerBound;
  for (int j = 0; j < numBins; ++j) {
    lo.at(0, j) = e;
    e += w;
    hi.at(0, j) = e;
  }
  const TTEncoder encoder(*he);
  CTileTensor newLower(*he);
  CTileTensor newUpper(*he);
  encoder.encodeEncrypt(newLower, shape, lo);
  encoder.encodeEncrypt(newUpper, shape, hi);
  lower = std::move(newLower);
  upper = std::move(newUpper);
}

void Histogram::getHistogramBins(CTileTensor& lower, CTileTensor& upper, const CTileTensor& lowerLimit,
                                 const CTileTensor& upperLimit) const
{
  // Edge j is lower + (j / bins) span, each its own scalar product: summed up from one bin's width,
  // edge j carried j times that product's rounding error (measured at 512 slots, 40 fractional
  // bits: the comparisons' input error grew to 3.5, 12 and 25 times the encryptions' at 8, 32 and
  // 64 bins), far beyond the edge zone of a column of small values.
  const CTileTensor span = upperLimit.getSub(lowerLimit);
  std::vector<CTileTensor> lows;
  std::vector<CTileTensor> highs;
  lows.reserve(numBins);
  highs.reserve(numBins);
  for (int j = 0; j <= numBins; ++j) {
    CTileTensor part = span;
    part.multiplyScalar(static_cast<double>(j) / numBins);
    CTileTensor e = lowerLimit;
    e.setChainIndex(part);
    e.add(part);
    if (j < numBins)
      lows.push_back(e);
    if (j > 0)
      highs.push_back(std::move(e));
  }
  CTileTensor newLower = CTileTensor::combineAlongDim(lows, 1);
  CTileTensor newUpper = CTileTensor::combineAlongDim(highs, 1);
  lower = std::move(newLower);
  upper = std::move(newUpper);
}

void Histogram::multiplyByScale(CTileTensor& t, const AnalysisMetadata& md, int column) const
{
  const std::string& name = md.getColumnNames().at(column);
  if (hasBounds(name))
    t.multiplyScalar(getBoundsScale(md, column));
  else if (md.getNumChunks() < 2)
    t.multiply(md.getScaleForHistogram(column));
  else
    throw std::runtime_error("lower and upper bounds on column " + name +
                             "are not fully provided. Computing a histogram on more than one chunk of data requires "
                             "providing lower and upper bounds on all of the histogram columns.");
}

double Histogram::getBoundsScale(const AnalysisMetadata& md, int column) const
{
  return boundsScale(md, column, gRep).first;
}

std::pair<double, bool> Histogram::boundsScale(const AnalysisMetadata& md, int column, int gRepVal) const
{
  const std::string& name = md.getColumnNames().at(column);
  return boundsScaleOf(lowerBounds.at(name), upperBounds.at(name), md.getMagnitudeExponent(column), gRepVal, fRep,
                       numBins);
}

std::pair<double, bool> Histogram::boundsScaleOf(double lowerBound, double upperBound, int magnitudeExponent,
                                                 int gRepVal, int fRepVal, int bins)
{
  const double scale = ColMetadata::getScaleForHistogram(lowerBound, upperBound);
  // The largest difference of a value below 2^e in magnitude with an edge within the bounds.
  const double difference = std::ldexp(1.0, magnitudeExponent) + std::max(std::abs(lowerBound), std::abs(upperBound));
  // The largest shift of a comparison's input (HistogramShifts, at the range's ends): that of the
  // sign, at most a quarter of a bin. With the scale (1 - shift) / difference a quarter of a bin
  // is k (1 - shift), k = (U - L) / (4 bins difference), so the shift is at most k / (1 + k).
  const double k = (upperBound - lowerBound) / (4.0 * bins * difference);
  const double unbounded = histogramEdgeShift(gRepVal, fRepVal, 4, HISTOGRAM_RANGE_END_TARGET);
  if (difference * scale + std::min(unbounded, (upperBound - lowerBound) / bins * scale / 4) <= 1)
    return {scale, false};
  return {(1 - std::min(unbounded, k / (1 + k))) / difference, true};
}

double Histogram::scaledBinWidth(const AnalysisMetadata& md, int column, int gRepVal) const
{
  // Encrypted edges divide the scale's own span into numBins.
  const std::string& name = md.getColumnNames().at(column);
  if (!hasBounds(name))
    return 1.0 / numBins;
  return (upperBounds.at(name) - lowerBounds.at(name)) / numBins * boundsScale(md, column, gRepVal).first;
}

Histogram::HistogramShifts Histogram::edgeShifts(const AnalysisMetadata& md, int column) const
{
  const double width = scaledBinWidth(md, column, gRep);
  HistogramShifts res;
  res.inner = histogramEdgeShift(gRep, fRep, width, HISTOGRAM_INNER_TARGET);
  res.rangeEnd = histogramEdgeShift(gRep, fRep, width, HISTOGRAM_RANGE_END_TARGET);
  return res;
}

HistogramZone Histogram::getEdgeZone(const AnalysisMetadata& md, int column) const
{
  const double width = scaledBinWidth(md, column, gRep);
  const HistogramShifts shifts = edgeShifts(md, column);
  // A value below an inner edge counts in its own bin when its share there leads that of the bin
  // above: q > 1 / (1 + p), p its bin's other indicator, at least that of half a bin away.
  const double p = histogramZeroOneSign(width / 2, gRep, fRep);
  const double inner = std::max(HISTOGRAM_ZONE_TARGET, HISTOGRAM_ZONE_TARGET - 0.5 + 1 / (1 + p));
  HistogramZone res;
  res.inner = shifts.inner + histogramSignReach(gRep, fRep, inner);
  // A value outside the range counts in the end bin while its row's shares round to 1.
  res.ends = histogramEndsZone(gRep, fRep, width, shifts.inner, shifts.rangeEnd, numBins);
  const std::string& name = md.getColumnNames().at(column);
  // Encrypted edges are scaled by their own span, which only the decryption sees.
  res.units = hasBounds(name) ? 1 / getBoundsScale(md, column) : 0;
  if (hasBounds(name)) {
    res.lower = lowerBounds.at(name);
    res.upper = upperBounds.at(name);
  }
  return res;
}

PTileTensor Histogram::shiftTensor(const TTShape& shape, int chainIndex, double first, double middle, double last) const
{
  // Encoded in the comparison's own layout with known-zero unused slots: adding it leaves the
  // comparison's unused slots as they were and costs no mask.
  TTShape plainShape = shape;
  for (int d = 0; d < plainShape.getNumDims(); ++d)
    plainShape.getDim(d).setAreUnusedSlotsUnknown(false);
  const int rows = shape.getDim(0).getOriginalSize();
  DoubleTensor shifts({rows, numBins});
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < numBins; ++j)
      shifts.at(r, j) = j == numBins - 1 ? last : (j == 0 ? first : middle);
  // One bin is both the first and the last.
  if (numBins == 1)
    for (int r = 0; r < rows; ++r)
      shifts.at(r, 0) = std::max(first, last);
  PTileTensor res(*he);
  TTEncoder(*he).encode(res, plainShape, shifts, chainIndex);
  return res;
}

void Histogram::addChunk(const CTileTensor& data)
{
  const TTFunctionEvaluator evaluator(*he);
  const int numColumns = metadata.getNumColumns();
  std::vector<HistogramBins> updated;
  std::vector<HistogramZone> zones;
  updated.reserve(numColumns);
  for (int c = 0; c < numColumns; ++c) {
    CTileTensor lower(*he);
    CTileTensor upper(*he);
    getHistogramBins(lower, upper, metadata, c);
    const CTileTensor x = data.getSlice(1, c, 1);
    // Bins are [lower, upper), the last one closed: every comparison's input is moved towards the
    // lower side of its edge (HistogramShifts), so that a value on an inner edge counts in the bin
    // above it and one on the last edge in the last bin.
    const HistogramShifts shifts = edgeShifts(metadata, c);

    // p: the value lies at or above the bin's lower edge.
    CTileTensor p = x.getSub(lower);
    multiplyByScale(p, metadata, c);
    p.addPlain(shiftTensor(p.getShape(), p.getChainIndex(), shifts.rangeEnd, shifts.inner, shifts.inner));
    p.clearUnknowns();
    evaluator.signInPlace(p, gRep, fRep, 1.0, true);

    // q: the value lies below the bin's upper edge, or on it for the last bin.
    CTileTensor q = upper.getSub(x);
    multiplyByScale(q, metadata, c);
    q.addPlain(shiftTensor(q.getShape(), q.getChainIndex(), -shifts.inner, -shifts.inner, shifts.rangeEnd));
    q.clearUnknowns();
    evaluator.signInPlace(q, gRep, fRep, 1.0, true);

    // Every slot keeps one row's shares of the bins, so that the decryption rounds each row on its
    // own: a slot that added several rows would round their sum, and a value near an edge could
    // then move to the neighbouring bin.
    p.multiply(q);
    p.clearUnknowns();

    const HistogramBins& stored = output->getHistograms().at(c);
    CTileTensor counts =
        stored.hasCounts() ? histogramAppendRows(stored.getBinCounts(), std::move(p), he->slotCount()) : std::move(p);
    // From here on the edges are only decrypted: kept two primes deep they take 2 / (t + 1) of
    // their memory at the top chain index t.
    const int edgesChainIndex = getStoredEdgesChainIndex(metadata, c);
    lower.setChainIndex(edgesChainIndex);
    upper.setChainIndex(edgesChainIndex);
    HistogramBins bins(*he);
    bins.setBins(std::move(lower), std::move(upper), std::move(counts));
    updated.push_back(std::move(bins));
    zones.push_back(getEdgeZone(metadata, c));
  }
  output->setContent(metadata.getColumnNames(), std::move(updated), std::move(zones));
}

namespace {

// "1 column", "3 columns".
std::string counted(int64_t count, const std::string& noun)
{
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace

StatisticMemory Histogram::estimateMemory(const AnalysisMetadata& md) const
{
  return estimateMemoryWithBins(md, numBins);
}

std::string Histogram::contextAdvice(const AnalysisMetadata& md) const
{
  return "use a context sized for the histogram: it needs " + std::to_string(getRequiredDepth(md)) +
         " multiplication levels, and a context of fewer slots has smaller ciphertexts";
}

std::string Histogram::getAdviceWhereNoColumnFits(const AnalysisMetadata& md, const UsableMemory& usable) const
{
  const auto withBins = [this](int bins) {
    return [this, bins](const AnalysisMetadata& part) { return estimateMemoryWithBins(part, bins); };
  };
  // All the columns at once, else the most at a time (getMostColumnsThatFit counts below all).
  const auto mostColumns = [&](int bins, const UsableMemory& room) {
    if (estimateMemoryWithBins(md, bins).fitsIn(md.getSum(0), room))
      return md.getNumColumns();
    return StatisticMemoryCheck::getMostColumnsThatFit(withBins(bins), md, room);
  };
  if (md.isEmpty() || mostColumns(numBins, usable) >= 1)
    return "";
  const std::string more = "give the process more memory (about " +
                           MemoryUtils::formatMebibytes(estimateMemory(md).getBytesFor(md.getSum(0), usable)) +
                           " free, for " + counted(md.getNumColumns(), "column") + " and " + counted(numBins, "bin") +
                           " at once)";
  // The most bins with which a column fits, on the most threads with which that many do (each
  // thread evaluates the sign over its own tiles and maps its stack and arena): the bins make the
  // histogram, the threads only its speed.
  const int wanted = std::max(omp_get_max_threads(), 1);
  struct RestoreThreads
  {
    int threads;
    ~RestoreThreads() { omp_set_num_threads(threads); }
  } restore{wanted};
  ThreadsAndCount best;
  int bestColumns = 0;
  for (int threads = wanted; threads >= 1 && best.count < numBins - 1; --threads) {
    // The room of a run of threads is read against the run's own; the estimate counts threads.
    omp_set_num_threads(wanted);
    const UsableMemory room = MemoryUtils::getUsableMemoryForThreads(usable, threads);
    omp_set_num_threads(threads);
    const int bins =
        largestFitting(best.count, numBins, [&](int count) { return count >= 1 && mostColumns(count, room) >= 1; });
    if (bins > best.count) {
      best = {threads, bins};
      bestColumns = mostColumns(bins, room);
    }
  }
  if (best.threads < 1 || best.count < 1)
    return "Not even 1 column with 1 bin fits" + std::string(wanted > 1 ? " on 1 thread" : "") + ": " + more + ", or " +
           contextAdvice(md);
  const int bins = best.count;
  const int columns = bestColumns;
  const std::string fewerBins =
      "at most " + counted(bins, "bin") + " (\"bins\": " + std::to_string(bins) + " in the histogram's settings)";
  const std::string k = std::to_string(best.threads);
  const std::string threads =
      best.threads < wanted ? "with at most " + counted(best.threads, "thread") + " (OMP_NUM_THREADS=" + k + ") " : "";
  return (columns >= md.getNumColumns() ? (threads.empty() ? "Use " : "Run " + threads + "and ") + fewerBins
                                        : "Run " + threads + (threads.empty() ? "" : "and ") + "at most " +
                                              counted(columns, "column") + " at a time with " + fewerBins) +
         ", or " + more + ", or " + contextAdvice(md);
}

StatisticMemory Histogram::estimateMemoryWithBins(const AnalysisMetadata& md, int numBinsVal) const
{
  const int64_t m = md.getNumColumns();
  const int t = he->getTopChainIndex();
  const int64_t rowTiles = getMaxRowTiles(md);
  const int64_t allRowTiles = getTotalRowTiles(md);
  const int64_t bins = numBinsVal;
  const int countsChainIndex = t - getRequiredDepth(md);
  StatisticMemory res("the histogram of " + counted(m, "column") + " and " + counted(bins, "bin"),
                      "Run fewer columns at a time or use fewer bins (the histogram holds 2 + (row tiles) ciphertexts "
                      "per bin and column, and evaluates the sign over (row tiles) x (bins) ciphertexts of a column "
                      "at once), or " +
                          contextAdvice(md));
  // The output: every column's edges, and its counts, one row per slot over the row tiles of every chunk.
  for (int c = 0; c < m; ++c)
    res.addHeld(2 * bins, getStoredEdgesChainIndex(md, c));
  res.addHeld(allRowTiles * bins * m, countsChainIndex);
  // addData, for one column at a time, at its peak while the sign of the second comparison is
  // evaluated: the column, the edges at the top before they are stored, the first comparison's
  // signs (3 levels above the counts), the second comparison with the sign's copy of it and its
  // new tiles, the sign's temporaries on each thread in flight, and the engine's work buffers of
  // each (kept until the threads end; measured: about 4 and 2 ciphertexts at the top). Measured on
  // 13 wine columns of one row tile with 4 bins at 16384 slots and depth 15: 342, 426 and 478 MiB
  // at the peak on 1, 3 and 8 threads, against 358, 454 and 502 counted.
  const int64_t comparison = rowTiles * bins;
  const int threads = StatisticMemory::getThreadsInFlight(comparison);
  res.addWorking(rowTiles + 2 * bins + 3 * comparison + 6 * threads, t);
  res.addWorking(comparison, countsChainIndex + 3);
  // Each level the sign passes frees its temporaries, which the engine's pool keeps for reuse
  // (measured without a limit: about 3 per thread and level), with the shifts' plaintexts: resident
  // while the work runs, given back when a mapping fails.
  for (int c = countsChainIndex; c <= t; ++c)
    res.addPooled(3 * threads, c);
  res.addPooled(comparison, t);
  // The new output before it replaces the old one (empty before the first chunk), and the counts
  // copied when a chunk's rows are appended.
  if (md.getNumChunks() > 1) {
    for (int c = 0; c < m; ++c)
      res.addWorking(2 * bins, getStoredEdgesChainIndex(md, c));
    res.addWorking((allRowTiles - rowTiles) * bins * m, countsChainIndex);
  }
  res.addWorking(2 * allRowTiles * bins, countsChainIndex);
  return res;
}

int Histogram::getStoredEdgesChainIndex(const AnalysisMetadata& md, int column) const
{
  // Plain edges are encrypted at the top, those from the metadata's limits one level below.
  // Chain index 1 holds values far beyond the integer precision, the bound of the data and so of
  // their limits; bounds beyond it keep the edges where they are encrypted.
  const std::string& name = md.getColumnNames().at(column);
  if (!hasBounds(name))
    return std::min(he->getTopChainIndex() - 1, 1);
  const double bound = InputValueCheck::getBound(*he);
  if (std::abs(lowerBounds.at(name)) < bound && std::abs(upperBounds.at(name)) < bound)
    return std::min(he->getTopChainIndex(), 1);
  return he->getTopChainIndex();
}

int Histogram::getRequiredDepth(const AnalysisMetadata& md) const
{
  bool allBounds = true;
  for (const std::string& name : md.getColumnNames())
    allBounds = allBounds && hasBounds(name);
  return 3 * (gRep + fRep) + (allBounds ? 3 : 5);
}

std::string Histogram::describeRequiredDepth(const AnalysisMetadata& md) const
{
  bool allBounds = true;
  for (const std::string& name : md.getColumnNames())
    allBounds = allBounds && hasBounds(name);
  return "the histogram needs " + std::to_string(getRequiredDepth(md)) + " multiplication levels (3 for each of " +
         std::to_string(gRep) + " grep and " + std::to_string(fRep) + " frep rounds, " +
         (allBounds ? "3 with bounds for every column" : "5 with edges from the metadata's limits") + ")";
}

std::shared_ptr<StatisticOutput> Histogram::getOutput() const { return output; }

} // namespace orvane
