#include "ai/statistic/HeatmapOutput.h"

#include "ai/statistic/StatisticIo.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

const bool heatmapOutputLoaderRegistered = Saveable::internalRegisterSaveable(
    "HeatmapOutput", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<HeatmapOutput>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

} // namespace

HeatmapOutput::HeatmapOutput(const HeContext& heVal) : StatisticOutput(heVal), columns(heVal) {}

HeatmapOutput::~HeatmapOutput() = default;

void HeatmapOutput::setContent(std::vector<std::string> names, MomentColumns momentColumns, CovarianceMap tiles)
{
  columnNames = std::move(names);
  columns = std::move(momentColumns);
  covarianceTiles = std::move(tiles);
}

void HeatmapOutput::setTiles(CovarianceMap tiles) { covarianceTiles = std::move(tiles); }

nlohmann::json HeatmapOutput::decryptDecode() const { return decryptDecode({}, {}); }

nlohmann::json HeatmapOutput::decryptDecode(const std::map<std::string, double>& means,
                                            const std::map<std::string, double>& shifts) const
{
  const Encoder encoder(*he);
  const int m = static_cast<int>(columnNames.size());
  std::map<std::pair<int, int>, double> sums;
  for (int i = 0; i < m; ++i)
    for (int j = i; j < m; ++j) {
      const auto it = covarianceTiles.find({i, j});
      if (it == covarianceTiles.end())
        throw std::out_of_range("map::at:  key not found");
      sums[{i, j}] = columns.decryptSum(encoder, it->second);
    }
  // A constant column's correlations are undefined (0 / 0), not the finite quotients of the noise
  // left in its sums.
  const double undefined = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sd(m);
  std::vector<bool> constant(m);
  for (int j = 0; j < m; ++j) {
    constant[j] = columns.decryptIsConstant(encoder, j);
    sd[j] = constant[j] ? undefined : std::sqrt(sums.at({j, j}));
  }
  std::map<std::pair<int, int>, double> corr;
  // A column's correlation with itself is 1 exactly, not the rounding of its quotient.
  for (const auto& [key, s] : sums)
    corr[key] = key.first == key.second && s > 0 && !constant[key.first] ? 1.0 : s / (sd[key.first] * sd[key.second]);
  // The notes first: a correlation beyond +-1 by no more than its bound is put at the limit.
  const nlohmann::json notes = precisionNotes(sums, corr, constant, means, shifts);
  nlohmann::json res = correlationsToJson(corr);
  if (!notes.is_null())
    res["precision_notes"] = notes;
  return res;
}

nlohmann::json HeatmapOutput::precisionNotes(const std::map<std::pair<int, int>, double>& sums,
                                             std::map<std::pair<int, int>, double>& corr,
                                             const std::vector<bool>& constant,
                                             const std::map<std::string, double>& means,
                                             const std::map<std::string, double>& shifts) const
{
  const int m = static_cast<int>(columnNames.size());
  const SumNoise noise = columns.getNoise();
  // The centred values are below 2 and their mean below 1 (scaled), so the centring's shift is
  // at most that of a mean of 1.
  std::vector<SumNoise::Column> cols(m);
  std::vector<double> relative(m);
  for (int j = 0; j < m; ++j) {
    cols[j].exponent = columns.getExponents().at(j);
    cols[j].shift = noise.getCentringShift(cols[j].exponent, 1);
    cols[j].s2 = sums.at({j, j});
    relative[j] = cols[j].s2 > 0 ? noise.boundOfSquares(cols[j]) / cols[j].s2 : std::numeric_limits<double>::infinity();
  }
  // A column below 1, scaled up before encryption (SumNoise::getScaleUp): its sums so scaled.
  const int f = StatisticOutput::getFractionalBits(*he);
  std::vector<std::optional<SumNoise::ScaleUp>> ups(m);
  std::vector<SumNoise::Column> scaled = cols;
  std::vector<double> scaledRelative = relative;
  for (int j = 0; j < m; ++j) {
    ups[j] = SumNoise::getScaleUp(cols[j].exponent, f);
    if (!ups[j])
      continue;
    scaled[j].exponent = ups[j]->exponent;
    scaled[j].shift = noise.getCentringShift(ups[j]->exponent, 1);
    scaled[j].s2 = cols[j].s2 * ups[j]->factor * ups[j]->factor;
    scaledRelative[j] =
        scaled[j].s2 > 0 ? noise.boundOfSquares(scaled[j]) / scaled[j].s2 : std::numeric_limits<double>::infinity();
  }
  // Per column, its noted correlations: the description, the other column, the ratio of the
  // bound to its tolerance (0 for a bound not finite), whether a sum of squares is unresolved (the
  // bound not known), and the ratio once the small columns are scaled up.
  struct Noted
  {
    std::string item;
    int other = 0;
    double ratio = 0;
    bool unknown = false;
    double scaledRatio = 0;
  };
  std::vector<std::vector<Noted>> noted(m);
  for (auto& [key, r] : corr) {
    const auto [j, k] = key;
    if (constant[j] || constant[k])
      continue;
    // A column's correlation with itself is 1 whenever its sum of squares is above 0; the bounds
    // are of first order, while both variances are resolved.
    const double inf = std::numeric_limits<double>::infinity();
    double bound = inf;
    if (j == k)
      bound = cols[j].s2 > 0 ? 0 : inf;
    else if (relative[j] < 1 && relative[k] < 1)
      bound = noise.boundOfProducts(cols[j], cols[k]) / std::sqrt(cols[j].s2 * cols[k].s2) +
              std::abs(r) * (relative[j] + relative[k]) / 2;
    // Beyond +-1 by no more than the bound (exactly collinear columns, whose noise may put them
    // just past it): at the limit, with no note. Beyond by more, or by more than the rounding of a
    // double's quotient without a bound, impossible.
    if (j != k && std::abs(r) > 1)
      r = clampToLimit(r, 1, std::isfinite(bound) ? std::max(bound, 1e-12) : 1e-12);
    const bool impossible = (j != k && !(std::abs(r) <= 1)) || !(cols[j].s2 > 0) || !(cols[k].s2 > 0);
    if (bound <= SumNoise::CORRELATION_TOLERANCE && !impossible)
      continue;
    double then = 0;
    if (j != k && scaledRelative[j] < 1 && scaledRelative[k] < 1)
      then = noise.boundOfProducts(scaled[j], scaled[k]) / std::sqrt(scaled[j].s2 * scaled[k].s2) +
             std::min(std::abs(r), 1.0) * (scaledRelative[j] + scaledRelative[k]) / 2;
    // A correlation whose bound is not finite is not resolved: it reads NaN, not the noise's
    // quotient (its scaled bound above still takes that quotient's size).
    if (!std::isfinite(bound))
      r = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [self, other] : {std::make_pair(j, k), std::make_pair(k, j)}) {
      Noted n;
      n.item = SumNoise::describe("correlation with " + columnNames[other], r, bound);
      n.other = other;
      n.ratio = std::isfinite(bound) ? bound / SumNoise::CORRELATION_TOLERANCE : 0;
      n.unknown = !(relative[j] < 1 && relative[k] < 1);
      n.scaledRatio = n.unknown ? 0 : then / SumNoise::CORRELATION_TOLERANCE;
      noted[self].push_back(std::move(n));
      if (j == k)
        break;
    }
  }
  // A column's own advice from those of its noted correlations that the skip set leaves.
  struct Advice
  {
    std::vector<std::string> items;
    double ratio = 0;
    std::optional<int> scaleUp;
  };
  const auto adviseOn = [&](int j, const std::vector<bool>& skip) {
    Advice a;
    double scaledRatio = 0;
    bool unknown = false;
    for (const Noted& n : noted[j]) {
      if (skip[n.other])
        continue;
      a.ratio = std::max(a.ratio, n.ratio);
      unknown = unknown || n.unknown;
      scaledRatio = std::max(scaledRatio, n.scaledRatio);
    }
    // The scaling is named where it resolves more, or where the sums are too noisy to tell.
    if (ups[j] && (unknown || scaledRatio <= 1 || scaledRatio < a.ratio)) {
      a.scaleUp = ups[j]->power;
      a.ratio = unknown || scaledRatio <= 1 ? 0 : scaledRatio;
    }
    return a;
  };
  // First the columns narrow beside their mean, which are told their own shift (or the steps to
  // it where the mean is not known).
  const std::vector<bool> none(m, false);
  const auto partnersOf = [&](int j) {
    std::vector<int> res;
    for (const Noted& n : noted[j])
      if (n.other != j)
        res.push_back(n.other);
    return res;
  };
  std::vector<bool> shifted(m, false);
  std::vector<std::optional<double>> shiftOf(m);
  std::vector<Advice> advice(m);
  std::vector<bool> narrow(m, false);
  for (int j = 0; j < m; ++j) {
    if (noted[j].empty())
      continue;
    advice[j] = adviseOn(j, none);
    narrow[j] = SumNoise::isNarrow(cols[j].s2 / std::max(columns.getNumRows() - 1, 1));
    const auto mean = means.find(columnNames[j]);
    if (narrow[j] && !advice[j].scaleUp && mean != means.end()) {
      const auto named = shifts.find(columnNames[j]);
      // Its partners are tried as their own notes leave them: a column too small for the fractional
      // bits scaled up.
      std::vector<SumNoise::Column> tried = scaled;
      std::vector<double> triedRelative = scaledRelative;
      tried[j] = cols[j];
      triedRelative[j] = relative[j];
      shiftOf[j] = findShift(noise, tried, triedRelative, corr, j, partnersOf(j), mean->second,
                             named == shifts.end() ? std::nullopt : std::optional<double>(named->second));
      narrow[j] = shiftOf[j].has_value();
    }
    shifted[j] = narrow[j] && !advice[j].scaleUp;
  }
  // Then the others: the correlations with a column to be shifted are resolved by that shift,
  // which the note names with the column; the rest by the column's own advice.
  nlohmann::json notes;
  for (int j = 0; j < m; ++j) {
    if (noted[j].empty())
      continue;
    std::vector<std::string> items;
    for (const Noted& n : noted[j])
      items.push_back(n.item);
    std::vector<SumNoise::PartnerShift> partners;
    if (!shifted[j])
      for (const Noted& n : noted[j])
        if (shifted[n.other] && n.other != j &&
            std::none_of(partners.begin(), partners.end(),
                         [&](const SumNoise::PartnerShift& p) { return p.column == columnNames[n.other]; }))
          partners.push_back({columnNames[n.other], shiftOf[n.other]});
    if (partners.empty()) {
      notes[columnNames[j]] = noise.note(columnNames[j], items, advice[j].ratio, narrow[j], advice[j].scaleUp,
                                         shiftOf[j], SumNoise::Figures::CORRELATIONS);
      continue;
    }
    const bool rest = std::any_of(noted[j].begin(), noted[j].end(), [&](const Noted& n) { return !shifted[n.other]; });
    if (!rest) {
      notes[columnNames[j]] = noise.partnerNote(columnNames[j], items, partners);
      continue;
    }
    // Its own advice on the rest, then the shifts of the others.
    const Advice own = adviseOn(j, shifted);
    notes[columnNames[j]] = noise.note(columnNames[j], items, own.ratio, narrow[j], own.scaleUp, shiftOf[j],
                                       SumNoise::Figures::CORRELATIONS) +
                            "; and " + SumNoise::describePartnerShifts(partners);
  }
  return notes;
}

std::optional<double> HeatmapOutput::findShift(const SumNoise& noise, const std::vector<SumNoise::Column>& cols,
                                               const std::vector<double>& relative,
                                               const std::map<std::pair<int, int>, double>& corr, int j,
                                               const std::vector<int>& partners, double mean,
                                               std::optional<double> named) const
{
  const double n1 = std::max(columns.getNumRows() - 1, 1);
  const double factor = columns.getFactors().at(j);
  if (!std::isfinite(mean) || !(factor > 0))
    return std::nullopt;
  // A spread within the noise of its sum tells nothing of the shifted column, nor does a partner
  // left unresolved: the mean is named as it reads (the shift that takes the column nearest 0),
  // without a trial.
  const double s2 = cols[j].s2;
  const double low2 = s2 - noise.boundOfSquares(cols[j]);
  const double high2 = s2 + noise.boundOfSquares(cols[j]);
  bool partnersKnown = true;
  for (const int k : partners)
    partnersKnown = partnersKnown && relative[k] < 1;
  if (!(low2 > 0) || !std::isfinite(s2) || !partnersKnown)
    return named ? *named : mean;
  // Shifted by s, a column of standard deviation sd has its largest |value| between about
  // max(|mean - s|, sd) and |mean - s| + sqrt(n - 1) sd: its correlations are tried at every scale
  // exponent between, with the least and the largest standard deviation its noisy sum allows.
  const auto resolvesAt = [&](int exponent, double spread) {
    SumNoise::Column shifted;
    shifted.exponent = exponent;
    const double scale = std::ldexp(1.0, -exponent);
    // The heat map centres every column as if its scaled mean were 1 (it knows no means).
    shifted.shift = noise.getCentringShift(exponent, 1);
    shifted.s2 = n1 * (spread * scale) * (spread * scale);
    const double rel = noise.boundOfSquares(shifted) / shifted.s2;
    if (!(rel < 1))
      return false;
    for (const int k : partners) {
      const double r = corr.at({std::min(j, k), std::max(j, k)});
      const double size = std::isfinite(r) ? std::min(std::abs(r), 1.0) : 1.0;
      const double bound =
          noise.boundOfProducts(shifted, cols[k]) / std::sqrt(shifted.s2 * cols[k].s2) + size * (rel + relative[k]) / 2;
      if (!(bound <= SumNoise::CORRELATION_TOLERANCE))
        return false;
    }
    return true;
  };
  const auto resolves = [&](double shift) {
    for (const double spread : {std::sqrt(low2 / n1) / factor, std::sqrt(high2 / n1) / factor}) {
      const int low = noise.getScaleExponentOf(std::max(std::abs(mean - shift), spread));
      const int high = noise.getScaleExponentOf(std::abs(mean - shift) + std::sqrt(n1) * spread);
      for (int exponent = low; exponent <= high; ++exponent)
        if (!resolvesAt(exponent, spread))
          return false;
    }
    return true;
  };
  if (named && resolves(*named))
    return named;
  return SumNoise::findShift(mean, resolves);
}

double HeatmapOutput::clampToLimit(double value, double limit, double bound)
{
  if (std::abs(value) > limit && std::abs(value) - limit <= bound)
    return std::copysign(limit, value);
  return value;
}

nlohmann::json HeatmapOutput::correlationsToJson(const std::map<std::pair<int, int>, double>& correlations) const
{
  nlohmann::json res;
  res["data"] = nullptr;
  for (const auto& [key, value] : correlations) {
    const std::string& row = columnNames.at(key.first);
    const std::string& col = columnNames.at(key.second);
    res["data"].push_back({{"row", row}, {"col", col}, {"value", value}});
    if (row != col)
      res["data"].push_back({{"row", col}, {"col", row}, {"value", value}});
  }
  return res;
}

void HeatmapOutput::validateColumnIndex(int index) const { validateColumnIndexOf(index, columnNames.size()); }

void HeatmapOutput::validateColumnIndexOf(int index, std::size_t numNames)
{
  if (index < 0 || static_cast<std::size_t>(index) >= numNames)
    throw std::runtime_error("Invalid column index (" + std::to_string(index) +
                             ") has been read from the given stream. Column indexes must be non-negative and smaller "
                             "than " +
                             std::to_string(numNames) + ".");
}

void HeatmapOutput::saveImpl(std::ostream& out) const
{
  StatisticIo::writeNames(out, columnNames);
  BinIoUtils::writeSizeT(out, covarianceTiles.size());
  for (const auto& [key, tile] : covarianceTiles) {
    BinIoUtils::writeInt32(out, key.first);
    BinIoUtils::writeInt32(out, key.second);
    tile.save(out);
  }
  columns.save(out);
}

void HeatmapOutput::loadImpl(std::istream& in)
{
  std::vector<std::string> names = StatisticIo::readNames(in);
  const std::size_t n = BinIoUtils::readSizeTChecked(in, MAX_TILES);
  StatisticIo::checkStream(in, "HeatmapOutput.load");
  CovarianceMap tiles;
  for (std::size_t k = 0; k < n; ++k) {
    const int row = BinIoUtils::readInt32(in);
    const int col = BinIoUtils::readInt32(in);
    StatisticIo::checkStream(in, "HeatmapOutput.load");
    validateColumnIndexOf(row, names.size());
    validateColumnIndexOf(col, names.size());
    auto it = tiles.try_emplace({row, col}, *he).first;
    it->second.load(in);
  }
  MomentColumns cols(*he);
  cols.load(in, names.size(), "HeatmapOutput.load");
  columns = std::move(cols);
  columnNames = std::move(names);
  covarianceTiles = std::move(tiles);
}

} // namespace orvane
