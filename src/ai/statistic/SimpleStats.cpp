#include "ai/statistic/SimpleStats.h"

#include "ai/statistic/MomentColumns.h"
#include "ai/statistic/ScaledCentring.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tile/CTileTensor.h"

#include <boost/math/special_functions/erf.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

SimpleStats::SimpleStats(const HeContext& heVal) : Statistic(heVal), output(std::make_shared<SimpleStatsOutput>(heVal))
{}

SimpleStats::~SimpleStats() = default;

void SimpleStats::init(const nlohmann::json& config)
{
  if (!config.is_object() || !config.contains("confidence_level"))
    return;
  const double c = config["confidence_level"].get<double>();
  if (!(c > 0 && c < 1))
    throw std::invalid_argument(
        "SimpleStats initialization failed: \"confidence_level\" parameter must be in the range "
        "(0, 1), while the given confidence_level is " +
        std::to_string(c) + ".");
  confidenceLevel = c;
}

void SimpleStats::checkSettings(const AnalysisMetadata& md) const
{
  Statistic::checkSettings(md);
  requireTwoRows(md, "the simple statistics");
}

void SimpleStats::setMetadata(const AnalysisMetadata& md)
{
  checkMetadata(md);
  checkMemory(md, MemoryUtils::getUsableMemory());
  std::vector<CTile> sums;
  for (int i = 0; i < md.getNumColumns(); ++i)
    sums.push_back(md.getSum(i));
  std::vector<ScaledCentring::Column> scaling = ScaledCentring::getPlan(md, getRequiredDepth(md) - 1);
  MomentColumns columns = MomentColumns::fromMetadata(md, scaling);
  const double n = md.getNumRows();
  // Checked above, before the sums took their memory.
  takeMetadata(md);
  plan = std::move(scaling);
  output->setColumns(metadata.getColumnNames(), getZValue(confidenceLevel) / std::sqrt(n), std::move(sums),
                     std::move(columns));
}

void SimpleStats::checkLayout(const CTileTensor& data) const
{
  Statistic::checkLayout(data);
  ScaledCentring::checkLayout(data);
}

void SimpleStats::addChunk(const CTileTensor& data)
{
  const std::vector<CTileTensor> columns =
      ScaledCentring::getColumns(metadata, plan, data, getRequiredDepth(metadata) - 1);
  std::vector<CTile> second = output->getVarianceTiles();
  std::vector<CTile> third = output->getThirdMomentTiles();
  std::vector<CTile> fourth = output->getFourthMomentTiles();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const CTileTensor& d = columns[i];
    CTileTensor s2 = d.getSquare();
    CTileTensor s3 = s2.getMultiply(d);
    CTileTensor s4 = s2.getSquare();
    std::vector<CTile>* lists[] = {&second, &third, &fourth};
    CTileTensor* sums[] = {&s2, &s3, &s4};
    for (int k = 0; k < 3; ++k) {
      sums[k]->sumTilesOverDim(0);
      const CTile& t = sums[k]->getTileByFlatIndex(0);
      CTile& stored = (*lists[k])[i];
      if (stored.isEmpty())
        stored = t;
      else
        stored.add(t);
    }
  }
  output->setMoments(std::move(second), std::move(third), std::move(fourth));
}

StatisticMemory SimpleStats::estimateMemory(const AnalysisMetadata& md) const
{
  const int64_t m = md.getNumColumns();
  const int t = he->getTopChainIndex();
  const int64_t rowTiles = getMaxRowTiles(md);
  // The data are scaled at the working chain index w, one below the levels the moments need; the
  // centred columns land one below it, the squares two, the third and fourth powers three.
  const int w = getRequiredDepth(md) - 1;
  StatisticMemory res(
      "the simple statistics of " + std::to_string(m) + " columns",
      "Run fewer columns at a time (the simple statistics hold four ciphertexts per column), or use "
      "a context sized for them: they need " +
          std::to_string(getRequiredDepth(md)) +
          " multiplication levels, and a context of less depth and fewer slots has smaller ciphertexts");
  // The output: the metadata's sums (setMetadata), a constancy check per column
  // (ColumnSpread::getConstancyCheck) and the three moment tiles of every column.
  res.addHeld(m, t);
  res.addHeld(m, t - (md.getNumChunks() > 1 ? 1 : 0));
  res.addHeld(m, w - 2);
  res.addHeld(2 * m, w - 3);
  // A chunk is centred, then its powers are taken: what each phase works with is freed before the
  // next, so the larger counts.
  StatisticMemory centring("", "");
  ScaledCentring::addWorkingMemory(centring, md, w, rowTiles);
  res.addSequential(centring);
  // The powers: the centred columns and, one column at a time, the square, the cube and the fourth
  // power of its row tiles, the products' temporaries on each thread (measured: about 6), and from
  // the second chunk on the new moment tiles before they replace the old ones.
  StatisticMemory powers("", "");
  powers.addWorking(m * rowTiles, w - 1);
  powers.addWorking(rowTiles, w - 2);
  powers.addWorking(2 * rowTiles, w - 3);
  powers.addWorking(6 * StatisticMemory::getThreadsInFlight(rowTiles), w - 1);
  if (md.getNumChunks() > 1) {
    powers.addWorking(m, w - 2);
    powers.addWorking(2 * m, w - 3);
  }
  res.addSequential(powers);
  return res;
}

int SimpleStats::getRequiredDepth(const AnalysisMetadata& metadata) const
{
  return 4 + ScaledCentring::getHeadroomLevels(metadata, 4);
}

std::string SimpleStats::describeRequiredDepth(const AnalysisMetadata& metadata) const
{
  const int extra = ScaledCentring::getHeadroomLevels(metadata, 4);
  return "the simple statistics need " + std::to_string(getRequiredDepth(metadata)) + " multiplication levels" +
         (extra > 0 ? " (4, and " + std::to_string(extra) + " more that hold the sums of fourth powers)" : "");
}

std::shared_ptr<StatisticOutput> SimpleStats::getOutput() const { return output; }

double SimpleStats::getZValue(double c) { return inverseNormalCdf((c + 1) * 0.5); }

double SimpleStats::inverseNormalCdf(double p) { return std::sqrt(2.0) * boost::math::erf_inv(p * 2 - 1); }

} // namespace orvane
