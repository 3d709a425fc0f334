#include "ai/statistic/SimpleStatsOutput.h"

#include "ai/statistic/StatisticIo.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

namespace orvane {

namespace {

const bool simpleStatsOutputLoaderRegistered = Saveable::internalRegisterSaveable(
    "SimpleStatsOutput", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<SimpleStatsOutput>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// simpleStatsWriteTiles writes a count, then the tiles.
void simpleStatsWriteTiles(std::ostream& out, const std::vector<CTile>& tiles)
{
  BinIoUtils::writeSizeT(out, tiles.size());
  for (const CTile& t : tiles)
    t.save(out);
}

// simpleStatsReadTiles reads a list written by simpleStatsWriteTiles that holds one tile per
// column.
std::vector<CTile> simpleStatsReadTiles(const HeContext& he, std::istream& in, std::size_t numColumns)
{
  const std::size_t n = BinIoUtils::readSizeTChecked(in, StatisticIo::MAX_NAMES);
  StatisticIo::checkStream(in, "SimpleStatsOutput.load");
  if (n != numColumns)
    throw std::runtime_error("SimpleStatsOutput.load: a list holds " + std::to_string(n) + " tiles for " +
                             std::to_string(numColumns) + " columns");
  std::vector<CTile> tiles(n, CTile(he));
  for (CTile& t : tiles)
    t.load(in);
  return tiles;
}

} // namespace

SimpleStatsOutput::SimpleStatsOutput(const HeContext& heVal) : StatisticOutput(heVal), columns(heVal) {}

SimpleStatsOutput::~SimpleStatsOutput() = default;

void SimpleStatsOutput::setColumns(std::vector<std::string> names, double factor, std::vector<CTile> sumTiles,
                                   MomentColumns momentColumns)
{
  const std::size_t m = names.size();
  columnNames = std::move(names);
  intervalFactor = factor;
  sums = std::move(sumTiles);
  columns = std::move(momentColumns);
  varianceTiles.assign(m, CTile(*he));
  thirdMomentTiles.assign(m, CTile(*he));
  fourthMomentTiles.assign(m, CTile(*he));
}

void SimpleStatsOutput::setMoments(std::vector<CTile> second, std::vector<CTile> third, std::vector<CTile> fourth)
{
  varianceTiles = std::move(second);
  thirdMomentTiles = std::move(third);
  fourthMomentTiles = std::move(fourth);
}

std::pair<double, double> SimpleStatsOutput::getConfidenceInterval(double mean, double sd) const
{
  return {mean - sd * intervalFactor, mean + sd * intervalFactor};
}

nlohmann::json SimpleStatsOutput::decryptDecode() const
{
  std::map<std::string, double> shifts;
  return decryptDecode(shifts);
}

nlohmann::json SimpleStatsOutput::decryptDecode(std::map<std::string, double>& shifts) const
{
  nlohmann::json res;
  for (const char* key : {"mean", "variance", "std", "skewness", "kurtosis", "confidence_interval"})
    res[key] = nullptr;
  const Encoder encoder(*he);
  for (std::size_t i = 0; i < columnNames.size(); ++i)
    decryptColumn(encoder, i, res, shifts);
  return res;
}

void SimpleStatsOutput::decryptColumn(const Encoder& encoder, std::size_t i, nlohmann::json& res,
                                      std::map<std::string, double>& shifts) const
{
  if (varianceTiles.at(i).isEmpty() || thirdMomentTiles.at(i).isEmpty() || fourthMomentTiles.at(i).isEmpty())
    throw std::runtime_error("SimpleStatsOutput.decrypt_decode() failed: no data has been added");
  const std::string& k = columnNames[i];
  const int a = columns.getExponents().at(i);
  const double factor = columns.getFactors().at(i);
  const double mean = columns.decryptMean(encoder, sums.at(i));
  res["mean"][k] = mean;
  // A constant column: variance and std 0, skewness and kurtosis undefined (0 / 0), not the
  // finite quotients of the noise left in its moments.
  if (columns.decryptIsConstant(encoder, static_cast<int>(i))) {
    const double undefined = std::numeric_limits<double>::quiet_NaN();
    res["variance"][k] = 0.0;
    res["std"][k] = 0.0;
    res["skewness"][k] = undefined;
    res["kurtosis"][k] = undefined;
    res["confidence_interval"][k] = {mean, mean};
    return;
  }
  // The sums of the scaled powers: 1 / (n - 1) and the scale factor are undone here, in the clear.
  SumNoise::Column c;
  c.exponent = a;
  c.s2 = columns.decryptSum(encoder, varianceTiles[i]);
  c.s3 = columns.decryptSum(encoder, thirdMomentTiles[i]);
  c.s4 = columns.decryptSum(encoder, fourthMomentTiles[i]);
  const SumNoise noise = columns.getNoise();
  const Assessment figures = assess(noise, c, mean, factor);
  res["variance"][k] = figures.variance;
  res["std"][k] = figures.sd;
  res["skewness"][k] = figures.skewness;
  res["kurtosis"][k] = figures.kurtosis;
  res["confidence_interval"][k] = {figures.interval.first, figures.interval.second};
  if (figures.items.empty())
    return;
  // A column below 1 carries its encryption's error times 2^-a once scaled: scaled up to [1, 20)
  // before encryption, its figures would be as computed with the sums of its values so scaled
  // (the scaled, centred values change by r 2^(a - a'), a' its new exponent at most). The advice
  // names the scaling where it resolves more, or where the sums are too noisy to tell.
  const int f = StatisticOutput::getFractionalBits(*he);
  std::optional<int> scaleUp;
  double ratio = figures.ratio;
  const std::optional<SumNoise::ScaleUp> up = SumNoise::getScaleUp(a, f);
  if (up) {
    const double q = up->factor;
    SumNoise::Column scaled;
    scaled.exponent = up->exponent;
    scaled.s2 = c.s2 * q * q;
    scaled.s3 = c.s3 * q * q * q;
    scaled.s4 = c.s4 * q * q * q * q;
    const Assessment then = assess(noise, scaled, mean * std::pow(10.0, up->power), std::ldexp(1.0, -up->exponent));
    const bool unresolved = !(c.s2 > 0) || !(noise.boundOfSquares(c) < c.s2);
    if (then.items.empty() || unresolved) {
      scaleUp = up->power;
      ratio = 0;
    } else if (then.ratio < figures.ratio) {
      scaleUp = up->power;
      ratio = then.ratio;
    }
  }
  // Shifting the values nearer 0 helps a narrow column only where its mean makes its magnitude.
  const bool narrow = SumNoise::isNarrow(c.s2 / (columns.getNumRows() - 1.0)) && std::abs(mean * factor) >= 0.25;
  // Scaled up, a column whose spread is narrow beside its mean, or within the noise of its sums
  // while its mean makes its magnitude, would still be narrow: its mean, to three significant
  // digits, is subtracted before the scaling, all in one round (the mean is resolved below its
  // tolerance, and the shifted values are no larger than twice the column's magnitude).
  std::optional<double> shift;
  const bool spreadUnresolved = !(c.s2 > 0) || !(noise.boundOfSquares(c) < c.s2);
  if (scaleUp && (narrow || spreadUnresolved) && std::abs(mean * factor) >= 0.25)
    shift = std::stod(SumNoise::format(mean));
  // Unscaled, a narrow column whose mean makes its magnitude is shifted by its mean: its centred
  // sums stay, and its scale exponent drops to that of its spread. The shift is named only where a
  // trial of it resolves the column, and nearer 0 only then.
  bool shiftNamed = narrow;
  if (!scaleUp && narrow) {
    shift = findShift(noise, c, mean, factor);
    shiftNamed = shift.has_value();
  }
  res["precision_notes"][k] = noise.note(k, figures.items, ratio, shiftNamed, scaleUp, shift);
  if (shift)
    shifts[k] = *shift;
}

std::optional<double> SimpleStatsOutput::findShift(const SumNoise& noise, SumNoise::Column c, double mean,
                                                   double factor) const
{
  // The spread as decrypted, or, not above 0 within its noise, as large as its bound allows (what
  // the sums can tell); the shape within what any values give: the kurtosis from (n - 1) / n to
  // n - 1, the skewness's square at most the kurtosis less (n - 1) / n (Pearson's inequality).
  c.shift = noise.getCentringShift(c.exponent, mean * factor);
  const double s2 = c.s2 > 0 ? c.s2 : noise.boundOfSquares(c);
  if (!(s2 > 0) || !std::isfinite(s2))
    return std::nullopt;
  const double n = columns.getNumRows();
  const double n1 = n - 1;
  const double kurtosis = std::clamp(c.s4 * n1 / (s2 * s2), n1 / n, n1);
  const double skewLimit = std::sqrt(std::max(kurtosis - n1 / n, 0.0));
  const double skewness = std::clamp(c.s3 * std::sqrt(n1) / std::pow(s2, 1.5), -skewLimit, skewLimit);
  const double sd = std::sqrt(s2 / n1) / factor;
  // Shifted by s, a column of standard deviation sd has its values below |mean - s| + sqrt(n - 1)
  // sd, which bounds its scale exponent; its figures are tried there with its standard deviation
  // as decrypted and a quarter of it (the decrypted spread is itself noisy), so that the mean's
  // rest stays small beside the spread.
  return SumNoise::findShift(mean, [&](double shift) {
    for (const double spread : {sd, sd / 4}) {
      SumNoise::Column shifted;
      shifted.exponent = noise.getScaleExponentOf(std::abs(mean - shift) + std::sqrt(n1) * spread);
      const double scale = std::ldexp(1.0, -shifted.exponent);
      shifted.s2 = n1 * (spread * scale) * (spread * scale);
      shifted.s3 = skewness * std::pow(shifted.s2, 1.5) / std::sqrt(n1);
      shifted.s4 = kurtosis * shifted.s2 * shifted.s2 / n1;
      if (!assess(noise, shifted, mean - shift, scale).items.empty())
        return false;
    }
    return true;
  });
}

SimpleStatsOutput::Assessment SimpleStatsOutput::assess(const SumNoise& noise, SumNoise::Column c, double mean,
                                                        double factor) const
{
  Assessment res;
  const double n1 = columns.getNumRows() - 1.0;
  res.variance = c.s2 / (factor * factor) / n1;
  res.sd = std::sqrt(res.variance);
  res.skewness = c.s3 * std::sqrt(n1) / std::pow(c.s2, 1.5);
  res.kurtosis = c.s4 * n1 / (c.s2 * c.s2);
  res.interval = getConfidenceInterval(mean, res.sd);
  const double variance = res.variance;
  const double sd = res.sd;
  const double skewness = res.skewness;

  // The figures the noise may put beyond their tolerances, or that are impossible.
  c.shift = noise.getCentringShift(c.exponent, mean * factor);
  const double inf = std::numeric_limits<double>::infinity();
  const double e2 = c.s2 > 0 ? noise.boundOfSquares(c) / c.s2 : inf;
  // A figure whose bound is not finite is not resolved: it reads NaN, not the noise's quotient.
  const double unresolved = std::numeric_limits<double>::quiet_NaN();
  const auto check = [&](const char* figure, double& value, double bound, double tolerance, bool impossible) {
    if (!(bound <= tolerance) || impossible) {
      if (!std::isfinite(bound))
        value = unresolved;
      res.items.push_back(SumNoise::describe(figure, value, bound));
      // The bits come from the figures that have a bound; the others need at least as many.
      if (std::isfinite(bound / tolerance))
        res.ratio = std::max(res.ratio, bound / tolerance);
    }
  };
  const double meanBound = noise.boundOfMean();
  double meanValue = mean;
  check("mean", meanValue, meanBound, SumNoise::MEAN_TOLERANCE * std::abs(mean), false);
  const bool sdNoted = !(e2 / 2 <= SumNoise::STD_TOLERANCE);
  check("variance", res.variance, e2 * std::abs(variance), 2 * SumNoise::STD_TOLERANCE * std::abs(variance),
        !(variance > 0));
  check("std", res.sd, e2 / 2 * sd, SumNoise::STD_TOLERANCE * sd, !(variance > 0));
  // First-order bounds, while the variance's relative error is below 1.
  const double skewBound =
      e2 < 1 ? std::sqrt(n1) * noise.boundOfCubes(c) / std::pow(c.s2, 1.5) + 1.5 * std::abs(skewness) * e2 : inf;
  check("skewness", res.skewness, skewBound,
        std::max(SumNoise::SKEWNESS_TOLERANCE, SumNoise::SKEWNESS_TOLERANCE * std::abs(skewness)), false);
  const double kurtBound =
      e2 < 1 && c.s4 > 0 ? std::abs(res.kurtosis) * (noise.boundOfFourthPowers(c) / c.s4 + 2 * e2) : inf;
  // Pearson's inequality, kurtosis >= 1 + skewness^2 for the moments over n, reads
  // kurtosis >= (n - 1) / n + skewness^2 for these over n - 1 (equal for two distinct values):
  // impossible when broken by more than the bounds allow.
  const double pearson = n1 / (n1 + 1) + skewness * skewness;
  // Below it by no more than the bounds allow (two distinct values, whose kurtosis is the limit):
  // at the limit, with no note.
  const double allowance = kurtBound + 2 * std::abs(skewness) * skewBound + skewBound * skewBound;
  if (res.kurtosis < pearson && std::isfinite(allowance) && res.kurtosis + allowance >= pearson * (1 - 1e-9))
    res.kurtosis = pearson;
  check("kurtosis", res.kurtosis, kurtBound, SumNoise::KURTOSIS_TOLERANCE * std::abs(res.kurtosis),
        !(res.kurtosis + allowance >= pearson * (1 - 1e-9)));
  const double intervalBound = meanBound + e2 / 2 * sd * intervalFactor;
  if (sdNoted || !(meanBound <= SumNoise::MEAN_TOLERANCE * std::abs(mean))) {
    if (!std::isfinite(intervalBound))
      res.interval = {unresolved, unresolved};
    const std::string text =
        "[" + SumNoise::format(res.interval.first) + ", " + SumNoise::format(res.interval.second) + "]";
    res.items.push_back(SumNoise::describe("confidence_interval", text, intervalBound));
  }
  return res;
}

void SimpleStatsOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, intervalFactor);
  StatisticIo::writeNames(out, columnNames);
  simpleStatsWriteTiles(out, sums);
  simpleStatsWriteTiles(out, varianceTiles);
  simpleStatsWriteTiles(out, thirdMomentTiles);
  simpleStatsWriteTiles(out, fourthMomentTiles);
  columns.save(out);
}

void SimpleStatsOutput::loadImpl(std::istream& in)
{
  const double factor = BinIoUtils::readDouble(in);
  std::vector<std::string> names = StatisticIo::readNames(in);
  std::vector<CTile> m = simpleStatsReadTiles(*he, in, names.size());
  std::vector<CTile> second = simpleStatsReadTiles(*he, in, names.size());
  std::vector<CTile> third = simpleStatsReadTiles(*he, in, names.size());
  std::vector<CTile> fourth = simpleStatsReadTiles(*he, in, names.size());
  MomentColumns cols(*he);
  cols.load(in, names.size(), "SimpleStatsOutput.load");
  intervalFactor = factor;
  columns = std::move(cols);
  columnNames = std::move(names);
  sums = std::move(m);
  varianceTiles = std::move(second);
  thirdMomentTiles = std::move(third);
  fourthMomentTiles = std::move(fourth);
}

} // namespace orvane
