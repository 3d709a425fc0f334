#include "ai/statistic/HeatmapOutput.h"

#include "ai/statistic/StatisticIo.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

const bool heatmapOutputLoaderRegistered = Saveable::internalRegisterSaveable(
    "HeatmapOutput", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<HeatmapOutput>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

} // namespace

HeatmapOutput::HeatmapOutput(const HeContext& heVal) : StatisticOutput(heVal) {}

HeatmapOutput::~HeatmapOutput() = default;

void HeatmapOutput::setContent(std::vector<std::string> names, std::vector<ColumnSpread> columnSpreads,
                               double noiseBound, CovarianceMap tiles)
{
  varianceNoiseBound = noiseBound;
  columnNames = std::move(names);
  spreads = std::move(columnSpreads);
  covarianceTiles = std::move(tiles);
}

void HeatmapOutput::setTiles(CovarianceMap tiles) { covarianceTiles = std::move(tiles); }

nlohmann::json HeatmapOutput::decryptDecode() const
{
  const Encoder encoder(*he);
  const int m = static_cast<int>(columnNames.size());
  std::map<std::pair<int, int>, double> cov;
  for (int i = 0; i < m; ++i)
    for (int j = i; j < m; ++j) {
      const auto it = covarianceTiles.find({i, j});
      if (it == covarianceTiles.end())
        throw std::out_of_range("map::at:  key not found");
      double total = 0.0;
      for (double v : encoder.decryptDecodeDouble(it->second))
        total += v;
      cov[{i, j}] = total;
    }
  // A constant column's correlations are undefined (0 / 0), not the finite quotients of the noise
  // left in its sums. Any other column keeps its figures, with a note when the noise may be all
  // they show.
  std::vector<double> sd(m);
  nlohmann::json notes;
  for (int j = 0; j < m; ++j) {
    const double variance = cov.at({j, j});
    if (spreads.at(j).decryptIsConstant(encoder)) {
      sd[j] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    if (variance <= varianceNoiseBound)
      notes[columnNames[j]] = precisionNote(columnNames[j], variance, varianceNoiseBound);
    sd[j] = std::sqrt(variance);
  }
  std::map<std::pair<int, int>, double> corr;
  for (const auto& [key, c] : cov)
    corr[key] = c / (sd[key.first] * sd[key.second]);
  nlohmann::json res = correlationsToJson(corr);
  if (!notes.is_null())
    res["precision_notes"] = std::move(notes);
  return res;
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
    throw std::runtime_error("HeatmapOuput::loadImpl failed: invalid column index (" + std::to_string(index) +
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
  ColumnSpread::saveList(out, {spreads, varianceNoiseBound});
}

void HeatmapOutput::loadImpl(std::istream& in)
{
  std::vector<std::string> names = StatisticIo::readNames(in);
  const std::size_t n = BinIoUtils::readSizeTChecked(in, MAX_TILES);
  StatisticIo::checkStream(in, "HeatmapOutput::load");
  CovarianceMap tiles;
  for (std::size_t k = 0; k < n; ++k) {
    const int row = BinIoUtils::readInt32(in);
    const int col = BinIoUtils::readInt32(in);
    StatisticIo::checkStream(in, "HeatmapOutput::load");
    validateColumnIndexOf(row, names.size());
    validateColumnIndexOf(col, names.size());
    auto it = tiles.try_emplace({row, col}, *he).first;
    it->second.load(in);
  }
  ColumnSpread::List sp = ColumnSpread::loadList(*he, in, names.size(), "HeatmapOutput::load");
  varianceNoiseBound = sp.varianceNoiseBound;
  spreads = std::move(sp.spreads);
  columnNames = std::move(names);
  covarianceTiles = std::move(tiles);
}

} // namespace orvane
