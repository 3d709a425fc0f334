#include "ai/statistic/Heatmap.h"

#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/MomentColumns.h"
#include "ai/statistic/ScaledCentring.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"

#include <string>
#include <utility>
#include <vector>

namespace orvane {

Heatmap::Heatmap(const HeContext& heVal) : Statistic(heVal), output(std::make_shared<HeatmapOutput>(heVal)) {}

Heatmap::~Heatmap() = default;

void Heatmap::checkMetadata(const AnalysisMetadata& md) const
{
  Statistic::checkMetadata(md);
  requireTwoRows(md, "Heatmap");
}

void Heatmap::setMetadata(const AnalysisMetadata& md)
{
  checkMetadata(md);
  std::vector<ScaledCentring::Column> scaling = ScaledCentring::getPlan(md, getRequiredDepth(md) - 1);
  MomentColumns columns = MomentColumns::fromMetadata(md, scaling);
  Statistic::setMetadata(md);
  plan = std::move(scaling);
  output->setContent(metadata.getColumnNames(), std::move(columns), {});
}

void Heatmap::checkData(const CTileTensor& data) const
{
  Statistic::checkData(data);
  ScaledCentring::checkLayout(data);
}

void Heatmap::addData(const CTileTensor& data)
{
  checkData(data);
  const int m = metadata.getNumColumns();
  const std::vector<CTileTensor> columns =
      ScaledCentring::getColumns(metadata, plan, data, getRequiredDepth(metadata) - 1);
  HeatmapOutput::CovarianceMap tiles = output->getCovarianceTiles();
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k) {
      CTileTensor p = columns[j].getMultiply(columns[k]);
      p.sumTilesOverDim(0);
      const CTile& t = p.getTileByFlatIndex(0);
      const auto it = tiles.find({j, k});
      if (it != tiles.end())
        it->second.add(t);
      else
        tiles.emplace(std::make_pair(j, k), t);
    }
  output->setTiles(std::move(tiles));
}

int Heatmap::getRequiredDepth(const AnalysisMetadata& metadata) const
{
  return 3 + ScaledCentring::getHeadroomLevels(metadata, 2);
}

std::string Heatmap::describeRequiredDepth(const AnalysisMetadata& metadata) const
{
  const int extra = ScaledCentring::getHeadroomLevels(metadata, 2);
  return "the heat map needs " + std::to_string(getRequiredDepth(metadata)) + " multiplication levels" +
         (extra > 0 ? " (3, and " + std::to_string(extra) + " more that hold the sums of products)" : "");
}

std::shared_ptr<StatisticOutput> Heatmap::compute() const { return output; }

} // namespace orvane
