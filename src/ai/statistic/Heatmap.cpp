#include "ai/statistic/Heatmap.h"

#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/MomentColumns.h"
#include "ai/statistic/ScaledCentring.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tile/CTileTensor.h"

#include <string>
#include <utility>
#include <vector>

namespace orvane {

Heatmap::Heatmap(const HeContext& heVal) : Statistic(heVal), output(std::make_shared<HeatmapOutput>(heVal)) {}

Heatmap::~Heatmap() = default;

void Heatmap::checkSettings(const AnalysisMetadata& md) const
{
  Statistic::checkSettings(md);
  requireTwoRows(md, "the heat map");
}

void Heatmap::setMetadata(const AnalysisMetadata& md)
{
  checkMetadata(md);
  checkMemory(md, MemoryUtils::getUsableMemory());
  std::vector<ScaledCentring::Column> scaling = ScaledCentring::getPlan(md, getRequiredDepth(md) - 1);
  MomentColumns columns = MomentColumns::fromMetadata(md, scaling);
  takeMetadata(md);
  plan = std::move(scaling);
  output->setContent(metadata.getColumnNames(), std::move(columns), {});
}

void Heatmap::checkLayout(const CTileTensor& data) const
{
  Statistic::checkLayout(data);
  ScaledCentring::checkLayout(data);
}

void Heatmap::addChunk(const CTileTensor& data)
{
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

StatisticMemory Heatmap::estimateMemory(const AnalysisMetadata& md) const
{
  const int64_t m = md.getNumColumns();
  const int64_t rowTiles = getMaxRowTiles(md);
  const int64_t pairs = m * (m + 1) / 2;
  // The data are scaled at the working chain index w, one below the levels the heat map needs;
  // the centred columns land one below it, the products two.
  const int w = getRequiredDepth(md) - 1;
  StatisticMemory res(
      "the heat map of " + std::to_string(m) + " columns",
      "Run fewer columns at a time (the heat map holds a ciphertext for each pair of columns), or "
      "use a context sized for the heat map: it needs " +
          std::to_string(getRequiredDepth(md)) +
          " multiplication levels, and a context of less depth and fewer slots has smaller ciphertexts");
  // The output: a tile per pair of columns, the chunks added into it, and a constancy check per
  // column (ColumnSpread::getConstancyCheck).
  res.addHeld(pairs, w - 2);
  res.addHeld(m, he->getTopChainIndex() - (md.getNumChunks() > 1 ? 1 : 0));
  // A chunk is centred, then its products are taken: what each phase works with is freed before
  // the next, so the larger counts.
  StatisticMemory centring("", "");
  ScaledCentring::addWorkingMemory(centring, md, w, rowTiles);
  res.addSequential(centring);
  // The products: the centred columns, one pair's row tiles, the multiplication's temporaries on
  // each thread (measured: about 5), and from the second chunk on the new tiles before they
  // replace the old ones.
  StatisticMemory products("", "");
  products.addWorking(m * rowTiles, w - 1);
  products.addWorking(rowTiles, w - 2);
  products.addWorking(5 * StatisticMemory::getThreadsInFlight(rowTiles), w - 1);
  if (md.getNumChunks() > 1)
    products.addWorking(pairs, w - 2);
  res.addSequential(products);
  return res;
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

std::shared_ptr<StatisticOutput> Heatmap::getOutput() const { return output; }

} // namespace orvane
