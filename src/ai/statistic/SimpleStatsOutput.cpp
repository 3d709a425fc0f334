#include "ai/statistic/SimpleStatsOutput.h"

#include "ai/statistic/StatisticIo.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvane {

namespace {

const bool simpleStatsOutputLoaderRegistered = Saveable::internalRegisterSaveable(
    "SimpleStatsOutput", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<SimpleStatsOutput>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// simpleStatsSlotSum decrypts a tile and adds its slots in slot order.
double simpleStatsSlotSum(const Encoder& encoder, const CTile& tile)
{
  double total = 0.0;
  for (double v : encoder.decryptDecodeDouble(tile))
    total += v;
  return total;
}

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
  StatisticIo::checkStream(in, "SimpleStatsOutput::load");
  if (n != numColumns)
    throw std::runtime_error("SimpleStatsOutput::load - a list holds " + std::to_string(n) + " tiles for " +
                             std::to_string(numColumns) + " columns");
  std::vector<CTile> tiles(n, CTile(he));
  for (CTile& t : tiles)
    t.load(in);
  return tiles;
}

} // namespace

SimpleStatsOutput::SimpleStatsOutput(const HeContext& heVal) : StatisticOutput(heVal) {}

SimpleStatsOutput::~SimpleStatsOutput() = default;

void SimpleStatsOutput::setColumns(std::vector<std::string> names, double factor, std::vector<CTile> meanTiles,
                                   std::vector<ColumnSpread> columnSpreads, double noiseBound)
{
  varianceNoiseBound = noiseBound;
  const std::size_t m = names.size();
  columnNames = std::move(names);
  intervalFactor = factor;
  means = std::move(meanTiles);
  spreads = std::move(columnSpreads);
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
  nlohmann::json res;
  for (const char* key : {"mean", "variance", "std", "skewness", "kurtosis", "confidence_interval"})
    res[key] = nullptr;
  const Encoder encoder(*he);
  for (std::size_t i = 0; i < columnNames.size(); ++i) {
    if (varianceTiles.at(i).isEmpty() || thirdMomentTiles.at(i).isEmpty() || fourthMomentTiles.at(i).isEmpty())
      throw std::runtime_error("SimpleStatsOutput::decryptDecode() failed: no data has been added");
    const std::string& k = columnNames[i];
    const double mean = encoder.decryptDecodeDouble(means.at(i)).at(0);
    double variance = simpleStatsSlotSum(encoder, varianceTiles[i]);
    // A constant column: variance and std 0, skewness and kurtosis undefined (0 / 0), not the
    // finite quotients of the noise left in its moments. Any other column keeps its figures, with
    // a note when the noise may be all they show.
    const bool constant = spreads.at(i).decryptIsConstant(encoder);
    if (constant)
      variance = 0;
    else if (variance <= varianceNoiseBound)
      res["precision_notes"][k] = precisionNote(k, variance, varianceNoiseBound);
    const double sd = std::sqrt(variance);
    const double undefined = std::numeric_limits<double>::quiet_NaN();
    const auto interval = getConfidenceInterval(mean, sd);
    res["mean"][k] = mean;
    res["variance"][k] = variance;
    res["std"][k] = sd;
    res["skewness"][k] = constant ? undefined : simpleStatsSlotSum(encoder, thirdMomentTiles[i]) / (sd * sd * sd);
    res["kurtosis"][k] = constant ? undefined : simpleStatsSlotSum(encoder, fourthMomentTiles[i]) / (sd * sd * sd * sd);
    res["confidence_interval"][k] = {interval.first, interval.second};
  }
  return res;
}

void SimpleStatsOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, intervalFactor);
  StatisticIo::writeNames(out, columnNames);
  simpleStatsWriteTiles(out, means);
  simpleStatsWriteTiles(out, varianceTiles);
  simpleStatsWriteTiles(out, thirdMomentTiles);
  simpleStatsWriteTiles(out, fourthMomentTiles);
  ColumnSpread::saveList(out, {spreads, varianceNoiseBound});
}

void SimpleStatsOutput::loadImpl(std::istream& in)
{
  const double factor = BinIoUtils::readDouble(in);
  std::vector<std::string> names = StatisticIo::readNames(in);
  std::vector<CTile> m = simpleStatsReadTiles(*he, in, names.size());
  std::vector<CTile> second = simpleStatsReadTiles(*he, in, names.size());
  std::vector<CTile> third = simpleStatsReadTiles(*he, in, names.size());
  std::vector<CTile> fourth = simpleStatsReadTiles(*he, in, names.size());
  ColumnSpread::List sp = ColumnSpread::loadList(*he, in, names.size(), "SimpleStatsOutput::load");
  varianceNoiseBound = sp.varianceNoiseBound;
  intervalFactor = factor;
  spreads = std::move(sp.spreads);
  columnNames = std::move(names);
  means = std::move(m);
  varianceTiles = std::move(second);
  thirdMomentTiles = std::move(third);
  fourthMomentTiles = std::move(fourth);
}

} // namespace orvane
