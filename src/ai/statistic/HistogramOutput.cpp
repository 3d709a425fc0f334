#include "ai/statistic/HistogramOutput.h"

#include "ai/statistic/StatisticIo.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/SlotNoise.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/NumberText.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTEncoder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

const bool histogramOutputLoaderRegistered = Saveable::internalRegisterSaveable(
    "HistogramOutput", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<HistogramOutput>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// histogramEdgeStep returns the step to which the edges of a column are rounded: a power of ten
// at most 1e-5 of their largest magnitude (six significant digits, as printf's %.6g), 1e-3 of a
// bin's width and a tenth of the zone within which a value may count beside its bin (zone > 0), so
// that edges of bins of any width are told apart while the encryption's error far below them stays
// out of sight (an edge at 0 reads 0, not -8e-08), and the rounding moves them by at most a
// twentieth of the zone: with grep 5 six digits printed -42.667 for -42.6667, 3.3e-4 beside a zone
// of 2.5e-4, and numpy at the printed edges counted values beyond the zone in the other bin.
double histogramEdgeStep(double largest, double width, double zone)
{
  double finest = largest * 1e-5;
  if (std::isfinite(width) && width > 0)
    finest = std::min(finest, width * 1e-3);
  if (std::isfinite(zone) && zone > 0)
    finest = std::min(finest, zone / 10);
  if (!(std::isfinite(finest) && finest > 0))
    return 0;
  return std::pow(10.0, std::floor(std::log10(finest)));
}

// histogramRoundEdge rounds an edge to a multiple of step (histogramEdgeStep; 0: as it is).
double histogramRoundEdge(double v, double step)
{
  if (!(step > 0) || !std::isfinite(v))
    return v;
  const int decimals = static_cast<int>(std::lround(-std::log10(step)));
  double res = 0;
  if (decimals > 0 && decimals <= 340) {
    // Written with that many decimals and read back: the nearest double to the rounded text.
    std::vector<char> text(400);
    std::snprintf(text.data(), text.size(), "%.*f", decimals, v);
    res = std::strtod(text.data(), nullptr);
  } else {
    res = std::round(v / step) * step;
  }
  return res == 0 ? 0.0 : res;
}

// histogramSlotCounts shares the rounded total of one slot's approximate bin counts out among
// the bins by largest remainder (ties to the lower bin): each bin gets the floor of its count
// and the bins with the largest remainders one more, until the shares add up to the total.
// Negative counts (approximation noise) count as 0.
std::vector<double> histogramSlotCounts(std::vector<double> counts)
{
  double total = 0;
  for (double& c : counts) {
    c = std::max(c, 0.0);
    total += c;
  }
  std::vector<double> shares(counts.size());
  double left = std::round(total);
  for (std::size_t b = 0; b < counts.size(); ++b) {
    shares[b] = std::floor(counts[b]);
    left -= shares[b];
  }
  std::vector<std::size_t> order(counts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return counts[a] - shares[a] > counts[b] - shares[b]; });
  for (std::size_t i = 0; i < order.size() && left > 0; ++i, --left)
    ++shares[order[i]];
  return shares;
}

// histogramCheckSlot refuses one slot's approximate bin counts that no row can give: each count
// lies within [0, 1] and so does their total, up to the sign's error, for every value within the
// range the bins were compared over (the bounds' scale covers every value the metadata allows).
// Beyond it the sign's polynomial grows without bound: the values are not those of the metadata.
void histogramCheckSlot(const std::vector<double>& counts, const std::string& column)
{
  constexpr double most = 1.5;
  double total = 0;
  bool possible = true;
  std::size_t worst = 0;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    total += std::max(counts[b], 0.0);
    possible = possible && counts[b] >= most - 2;
    // The count farthest from [0, 1], a NaN first.
    const auto off = [](double c) { return std::isnan(c) ? INFINITY : std::max(c - 1, -c); };
    if (off(counts[b]) > off(counts[worst]))
      worst = b;
  }
  if (possible && std::isfinite(total) && total <= most)
    return;
  std::ostringstream msg;
  msg.precision(3);
  msg << "HistogramOutput.decrypt_decode() failed: a row of column " << column << " counts " << counts[worst]
      << " in bin " << worst << " (" << total
      << " in all), where a row counts once at most: its value lies far beyond the range its bins were compared "
         "over, so the data added are not those the metadata describes (values of another table with as many rows "
         "as a chunk of the metadata). Add each chunk as its AnalysisData, whose id tells its metadata.";
  throw std::runtime_error(msg.str());
}

// histogramValueOfLimit returns the value whose histogram limit (ColMetadata: widened outward by
// 5% of its magnitude, by 0.5 at 0) is limit: of the lower limit (index 0) or the upper (1). A limit
// of -0.5 or 0.5, that of 0 as of +-0.476, reads as the latter: the wider range.
double histogramValueOfLimit(double limit, int index)
{
  if (index == 0)
    return limit > 0 ? limit / 0.95 : limit / 1.05;
  return limit > 0 ? limit / 1.05 : limit / 0.95;
}

// The span of the values a column's decrypted limits give, in deviations of one slot's noise
// (SlotNoise) times the larger of 1 and their magnitude, below which it is not told from 0:
// measured on constant columns (3, 1000 and 1e5, 15 runs each, at 1024 slots and 40 fractional
// bits), the span reached 4.2.
constexpr double HISTOGRAM_UNRESOLVED_SPAN = 32;

// histogramCheckUnresolvedRange refuses the counts of a column whose limits give values closer
// together than the decryption resolves (resolution: a constant column, or one as good as
// constant) where an inner edge lies among them: a value on the edge counts in the bin above and
// one just below it in the bin below, which the counts cannot tell apart. An odd number of bins
// puts such values in the middle of a bin: one less is named, with the bounds.
void histogramCheckUnresolvedRange(const DoubleTensor& lo, int numBins, double zone, double resolution, double least,
                                   double most, const std::string& column)
{
  for (int b = 1; b < numBins; ++b) {
    const double edge = lo.at(0, b);
    if (edge + resolution < least || edge - zone - resolution > most)
      continue;
    const double step = std::pow(10.0, std::ceil(std::log10(resolution)));
    const int fewer = numBins % 2 == 0 ? numBins - 1 : numBins - 2;
    std::ostringstream msg;
    msg.precision(3);
    msg << "HistogramOutput.decrypt_decode() failed: the values of column " << column << " are all about "
        << formatNumber(histogramRoundEdge((least + most) / 2, step)) << " (equal within the " << resolution
        << " to which the encryption resolves them), and an inner edge of the bins its limits give lies among "
           "them, so whether each counts in the bin above or below it cannot be told. ";
    if (fewer >= 1)
      msg << "Use an odd number of bins (\"bins\": " << fewer << "), which puts them in the middle of a bin, or give ";
    else
      msg << "Give ";
    msg << "the column's bounds (\"lower_bounds\" and \"upper_bounds\" in the histogram's settings).";
    throw std::invalid_argument(msg.str());
  }
}

// The share of a column's range within the zones of its inner edges beyond which the counts of
// encrypted edges are refused (a range of uniform values: the share that may count in a neighbour).
constexpr double HISTOGRAM_MOST_ZONE_SHARE = 0.01;

// histogramCheckEdgeZones refuses the counts of a column of encrypted edges (the metadata's limits)
// whose values lie so close together against their magnitude that they span less than a bin and
// the zones of its inner edges, where a value may count in the bin above, cover more than
// HISTOGRAM_MOST_ZONE_SHARE of their range: those counts are not the bins' (their edges, rounded to six digits, may not
// even tell the values apart). The limits give the range; the advice shifts it to 0 and scales it to units.
void histogramCheckEdgeZones(const DoubleTensor& lo, const DoubleTensor& hi, int numBins, double zone,
                             double resolution, const std::string& column)
{
  if (numBins < 2 || !(zone > 0))
    return;
  const double least = histogramValueOfLimit(lo.at(0, 0), 0);
  const double most = histogramValueOfLimit(hi.at(0, numBins - 1), 1);
  const double range = most - least;
  // The limits' error grows with their magnitude (the widening's scalars, rounded to the scale).
  const double resolved = resolution * std::max(1.0, std::max(std::abs(least), std::abs(most)));
  if (resolved > 0 && std::isfinite(range) && range < resolved) {
    histogramCheckUnresolvedRange(lo, numBins, zone, resolved, least, most, column);
    return;
  }
  // Values spread over bins are as close to their edges as the bins allow: only a range narrower
  // than a bin, which the limits' widening by their magnitude leaves, is the values' own fault.
  if (!(range > 0) || !std::isfinite(range) || !(range < hi.at(0, 0) - lo.at(0, 0)))
    return;
  double covered = 0;
  for (int b = 1; b < numBins; ++b) {
    const double edge = lo.at(0, b);
    covered += std::max(0.0, std::min(edge, most) - std::max(edge - zone, least));
  }
  if (covered <= HISTOGRAM_MOST_ZONE_SHARE * range)
    return;
  // Shifted by the range's middle (rounded to a tenth of the range) and scaled to reach 1 to 10.
  const double step = std::pow(10.0, std::floor(std::log10(range / 10)));
  const double shift = histogramRoundEdge((least + most) / 2, step);
  const int power = static_cast<int>(-std::floor(std::log10(range / 2)));
  std::ostringstream msg;
  msg.precision(3);
  msg << "HistogramOutput.decrypt_decode() failed: the values of column " << column << " lie within about " << range
      << " of each other, while the bins its limits give are " << (hi.at(0, 0) - lo.at(0, 0))
      << " wide; a value within " << zone << " below an inner edge may count in the bin above, which covers "
      << 100 * covered / range << "% of the values' range, so the counts are not those of the edges. Subtract "
      << formatNumber(shift) << " from the column's values";
  if (power != 0)
    msg << " and multiply them by 1e" << power;
  msg << " before encryption, so that the bins span the values' range.";
  throw std::invalid_argument(msg.str());
}

// The deviations of the encryption's error that the zone of its noise covers (HistogramZone): at
// most one comparison in about two million moves farther.
constexpr double HISTOGRAM_NOISE_DEVIATIONS = 5;

// histogramNoiseZone returns how far, in the column's units, the encryption's error may move a
// value's comparison with an edge (either way), units the column's units per scaled unit of the
// comparison: the error of the value, of the edge (an encryption of a bound; a limit plus an
// encrypted share of the limits' span, about two encryptions' error, for edges of the metadata's
// limits) and of the comparison's product, scaled, each one encryption's (SlotNoise). The error of
// the encrypted scale of the limits grows with the distance from the edge and is left out. Measured
// at 512 slots, 40 fractional bits, values on [0, 1e-5] at 8 to 64 bins: a deviation of 3.4e-10
// against 3.5e-10 counted (2.2 encryptions'). The mockup's is 0.
double histogramNoiseZone(const HeContext& he, bool limits, double units)
{
  if (he.getTraits().getIsMockup())
    return 0;
  const double slotNoise = SlotNoise::getDeviation(he.slotCount(), StatisticOutput::getFractionalBits(he));
  return HISTOGRAM_NOISE_DEVIATIONS * slotNoise * std::sqrt((limits ? 5 : 2) + units * units);
}

// histogramEdgeNoise returns HISTOGRAM_NOISE_DEVIATIONS deviations of a decrypted edge's error (one
// encryption's for an edge of bounds, about two for one of the metadata's limits); 0 on the mockup.
double histogramEdgeNoise(const HeContext& he, bool limits)
{
  if (he.getTraits().getIsMockup())
    return 0;
  return HISTOGRAM_NOISE_DEVIATIONS * (limits ? 2 : 1) *
         SlotNoise::getDeviation(he.slotCount(), StatisticOutput::getFractionalBits(he));
}

// histogramNoiseStep returns step, or where it is finer, the least power of ten of at least twice
// edgeNoise (histogramEdgeNoise), if below a bin's width: an edge given as a multiple of it then
// prints as given in every run (a step of 1e-10 for bounds of 1e-5 at 512 slots and 40 fractional
// bits printed the end edges up to 4e-10 apart from run to run).
double histogramNoiseStep(double edgeNoise, double width, double step)
{
  if (!(edgeNoise > 0) || !(step > 0))
    return step;
  const double coarse = std::pow(10.0, std::ceil(std::log10(2 * edgeNoise)));
  return coarse > step && coarse < width ? coarse : step;
}

// histogramPrintEdge returns the edge v as printed: rounded to coarse where that moves it by no more
// than twice edgeNoise (an edge given as a multiple of it, as bounds are, prints as given), else to fine.
// A coarse step may exceed the edge's zone (0.00033 for 0.000333 at 30 fractional bits, 3.3e-6 away
// against a zone of 2.6e-6): fine stays at most a tenth of the zone, so that the printed edge keeps
// the counts of numpy at it beyond the zone.
double histogramPrintEdge(double v, double coarse, double fine, double edgeNoise)
{
  const double rounded = histogramRoundEdge(v, coarse);
  return std::abs(rounded - v) <= 2 * edgeNoise ? rounded : histogramRoundEdge(v, fine);
}

// histogramMoveBound returns the most by which histogramPrintEdge may move an edge, from its
// decryption edge, given its error and the step: twice the error (rounded to the coarse step) or half
// the step, a bound that does not depend on the run's move; as far as it moved on exact decryptions
// (error 0, the mockup's).
double histogramMoveBound(double printed, double edge, double error, double step)
{
  if (!(error > 0))
    return std::abs(printed - edge);
  return std::max(2 * error, step / 2);
}

// histogramRoundUp returns v > 0 rounded up to three significant digits, as its decimal text reads
// back: a bound that prints the same in every run, whose inputs (the decrypted edges) vary by their
// error.
double histogramRoundUp(double v)
{
  if (!(std::isfinite(v) && v > 0))
    return v;
  const double step = std::pow(10.0, std::floor(std::log10(v)) - 2);
  std::ostringstream text;
  text.precision(3);
  text << std::ceil(v / step) * step;
  const double res = std::stod(text.str());
  return res >= v ? res : std::nextafter(res, INFINITY);
}

} // namespace

HistogramOutput::HistogramOutput(const HeContext& heVal) : StatisticOutput(heVal) {}

HistogramOutput::~HistogramOutput() = default;

void HistogramOutput::setContent(std::vector<std::string> names, std::vector<HistogramBins> bins,
                                 std::vector<HistogramZone> edgeZones)
{
  columnNames = std::move(names);
  histograms = std::move(bins);
  zones = std::move(edgeZones);
}

nlohmann::json HistogramOutput::decryptDecode() const
{
  nlohmann::json res;
  const TTEncoder encoder(*he);
  // The mockup's limits are exact.
  const double resolution =
      he->getTraits().getIsMockup()
          ? 0
          : HISTOGRAM_UNRESOLVED_SPAN * SlotNoise::getDeviation(he->slotCount(), getFractionalBits(*he));
  for (std::size_t i = 0; i < histograms.size() && i < columnNames.size(); ++i) {
    const HistogramBins& h = histograms[i];
    if (!h.hasCounts())
      throw std::runtime_error("HistogramOutput.decrypt_decode() failed: no data has been added for column " +
                               columnNames[i]);
    const DoubleTensor lo = encoder.decryptDecodeDouble(h.getBinLowerLimits());
    const DoubleTensor hi = encoder.decryptDecodeDouble(h.getBinUpperLimits());
    const DoubleTensor cnt = encoder.decryptDecodeDouble(h.getBinCounts());
    nlohmann::json column;
    column["bins"] = nullptr;
    const int numBins = cnt.getDimSize(1);
    std::vector<double> samples(numBins, 0.0);
    for (int k = 0; k < cnt.getDimSize(0); ++k) {
      std::vector<double> slot(numBins);
      for (int b = 0; b < numBins; ++b)
        slot[b] = cnt.at(k, b);
      histogramCheckSlot(slot, columnNames[i]);
      const std::vector<double> shares = histogramSlotCounts(std::move(slot));
      for (int b = 0; b < numBins; ++b)
        samples[b] += shares[b];
    }
    // The zones in the column's units: encrypted edges are scaled by their own span.
    const HistogramZone& z = zones.at(i);
    const bool bounds = z.units > 0;
    const double units = bounds || numBins == 0 ? z.units : hi.at(0, numBins - 1) - lo.at(0, 0);
    const double noise = histogramNoiseZone(*he, !bounds, units);
    if (!bounds)
      histogramCheckEdgeZones(lo, hi, numBins, z.inner * units + noise, resolution, columnNames[i]);
    const double zone = z.inner * units + noise;
    std::vector<double> printed(numBins + 1);
    double moved = 0;
    if (bounds && z.boundsKnown && numBins > 0) {
      // The edges the comparisons were made with, known in the clear: printed from them, they and
      // the noise zone are the same in every run (printed from their decryption, proline's edge
      // 716.125 of [278, 1680] in 16 bins read 716.12 or 716.13 as its error fell). The two ends
      // print as given; the inner edges rounded to the column's step, whose move the noise zone adds.
      const double width = (z.upper - z.lower) / numBins;
      const double step = histogramEdgeStep(std::max(std::abs(z.lower), std::abs(z.upper)), width, zone);
      double edge = z.lower;
      printed[0] = z.lower;
      for (int k = 1; k <= numBins; ++k) {
        edge += width;
        printed[k] = k == numBins ? z.upper : histogramRoundEdge(edge, step);
        moved = std::max(moved, std::abs(printed[k] - edge));
      }
    } else if (numBins > 0) {
      const double largest = std::max(std::abs(lo.at(0, 0)), std::abs(hi.at(0, numBins - 1)));
      const double width = hi.at(0, 0) - lo.at(0, 0);
      const double edgeNoise = histogramEdgeNoise(*he, true);
      const double step = histogramEdgeStep(largest, width, zone);
      const double coarse = histogramNoiseStep(edgeNoise, width, step);
      // Edge k bounds bins k - 1 and k: an inner edge is printed once, from the mean of its two
      // decryptions (bin k - 1's upper edge and bin k's lower one), so that both bins show it alike.
      // The comparisons' edge lies within the noise of that mean; the rounding moves the printed
      // edge by at most twice the edge's error (to coarse) or half the step, which the noise zone
      // adds as a bound rather than this run's move (from 2.4e-6 to 6.2e-6 over 20 runs at 1024
      // slots and 30 fractional bits). The edges and the step come from the decryption, so their
      // last digit may still differ from run to run.
      for (int k = 0; k <= numBins; ++k) {
        const double edge =
            k == 0 ? lo.at(0, 0)
                   : (k == numBins ? hi.at(0, numBins - 1) : hi.at(0, k - 1) + (lo.at(0, k) - hi.at(0, k - 1)) / 2);
        printed[k] = histogramPrintEdge(edge, coarse, step, edgeNoise);
        moved = std::max(moved, histogramMoveBound(printed[k], edge, edgeNoise, step));
      }
    }
    for (int b = 0; b < numBins; ++b) {
      nlohmann::json bin;
      bin["min"] = printed[b];
      bin["max"] = printed[b + 1];
      bin["samples"] = samples[b];
      column["bins"].push_back(std::move(bin));
    }
    column["edge_zone"] = {
        {"inner", z.inner * units}, {"ends", z.ends * units}, {"noise", histogramRoundUp(noise + moved)}};
    res[columnNames[i]] = std::move(column);
  }
  return res;
}

void HistogramOutput::saveImpl(std::ostream& out) const
{
  always_assert(histograms.size() == columnNames.size());
  always_assert(zones.size() == columnNames.size());
  StatisticIo::writeNames(out, columnNames);
  for (const HistogramBins& h : histograms)
    h.save(out);
  // The mark tells this form from that of earlier builds, whose zones hold no bounds and whose
  // first zone starts with a finite inner width where the mark's NaN stands.
  if (!zones.empty())
    BinIoUtils::writeDouble(out, std::bit_cast<double>(HISTOGRAM_ZONE_BOUNDS_MARK));
  for (const HistogramZone& z : zones) {
    BinIoUtils::writeDouble(out, z.inner);
    BinIoUtils::writeDouble(out, z.ends);
    BinIoUtils::writeDouble(out, z.units);
    BinIoUtils::writeDouble(out, z.lower);
    BinIoUtils::writeDouble(out, z.upper);
  }
}

void HistogramOutput::loadImpl(std::istream& in)
{
  std::vector<std::string> names = StatisticIo::readNames(in);
  std::vector<HistogramBins> bins;
  for (std::size_t i = 0; i < names.size(); ++i) {
    HistogramBins h(*he);
    h.load(in);
    bins.push_back(std::move(h));
  }
  std::vector<HistogramZone> edgeZones(names.size());
  // The form of earlier builds holds no bounds: its edges print from their decryption.
  bool withBounds = false;
  for (std::size_t i = 0; i < edgeZones.size(); ++i) {
    HistogramZone& z = edgeZones[i];
    z.inner = BinIoUtils::readDouble(in);
    if (i == 0 && std::bit_cast<uint64_t>(z.inner) == HISTOGRAM_ZONE_BOUNDS_MARK) {
      withBounds = true;
      z.inner = BinIoUtils::readDouble(in);
    }
    z.ends = BinIoUtils::readDouble(in);
    z.units = BinIoUtils::readDouble(in);
    if (withBounds) {
      z.lower = BinIoUtils::readDouble(in);
      z.upper = BinIoUtils::readDouble(in);
    }
    StatisticIo::checkStream(in, "HistogramOutput.load");
    for (double v : {z.inner, z.ends, z.units})
      if (!(std::isfinite(v) && v >= 0))
        throw std::runtime_error("HistogramOutput.load: an edge zone is not a finite number of at least 0");
    if (withBounds && (!std::isfinite(z.lower) || !std::isfinite(z.upper) || (z.units > 0 && !(z.lower < z.upper))))
      throw std::runtime_error("HistogramOutput.load: the bounds of an edge zone are not finite numbers, the lower "
                               "below the upper");
    z.boundsKnown = withBounds;
  }
  columnNames = std::move(names);
  histograms = std::move(bins);
  zones = std::move(edgeZones);
}

} // namespace orvane
