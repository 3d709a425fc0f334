#include "ai/statistic/Heatmap.h"

#include "ai/statistic/HeatmapOutput.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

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
  Statistic::setMetadata(md);
  output->setContent(metadata.getColumnNames(), metadata.getSpreads(),
                     output->getVarianceResolution(metadata.getNumRows(), metadata.getNumChunks()), {});
}

void Heatmap::addData(const CTileTensor& data)
{
  checkData(data);
  const int m = metadata.getNumColumns();
  const double n = metadata.getNumRows();

  // M holds each column's mean in every slot of that column's tile.
  std::vector<CTile> means;
  means.reserve(m);
  for (int i = 0; i < m; ++i) {
    CTile mean = metadata.getSum(i);
    mean.multiplyScalar(1.0 / n);
    means.push_back(std::move(mean));
  }
  TTShape meanShape = data.getShape();
  meanShape.setOriginalSizes({1, m});
  meanShape.getDim(0).setFullyDuplicated();
  const CTileTensor meanTensor = CTileTensor::internalCreateFromCTileVector(*he, meanShape, means);

  // The padding slots of a partial last row tile hold minus the means. Both factors of every
  // product have them cleared (the scalar product clears them too, at the same level), so the
  // product's error there does not grow with the means' product: it would keep a constant
  // column's variance away from 0.
  const CTileTensor centred = data.getSub(meanTensor);
  std::vector<CTileTensor> scaled;
  std::vector<CTileTensor> columns;
  scaled.reserve(m);
  columns.reserve(m);
  for (int i = 0; i < m; ++i) {
    columns.push_back(centred.getSlice(1, i, 1));
    scaled.push_back(columns.back().getMultiplyScalar(1.0 / (n - 1)));
    columns.back().clearUnknowns();
  }

  HeatmapOutput::CovarianceMap tiles = output->getCovarianceTiles();
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k) {
      CTileTensor p = scaled[j].getMultiply(columns[k]);
      p.clearUnknowns();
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
  const int t = he->getTopChainIndex();
  const int64_t rowTiles = getMaxRowTiles(md);
  const int64_t pairs = m * (m + 1) / 2;
  StatisticMemory res(
      "the heat map of " + std::to_string(m) + " columns",
      "Run fewer columns at a time (the heat map holds a ciphertext for each pair of columns), or "
      "use a context sized for the heat map: it needs " +
          std::to_string(getRequiredDepth(md)) +
          " multiplication levels, and a context of less depth and fewer slots has smaller ciphertexts");
  // The output: a tile per pair of columns, the chunks added into it.
  res.addHeld(pairs, t - 3);
  // addData: the means and their tensor, the centred data, its columns and their scaled copies,
  // a product and its temporaries per thread (measured: about 6), and from the second chunk on the
  // new tiles before they replace the old ones.
  res.addWorking(2 * m + 3 * m * rowTiles, t - 1);
  res.addWorking(6 * StatisticMemory::getThreadsInFlight(rowTiles), t - 2);
  if (md.getNumChunks() > 1)
    res.addWorking(pairs, t - 3);
  return res;
}

int Heatmap::getRequiredDepth(const AnalysisMetadata& /*metadata*/) const { return 3; }

std::string Heatmap::describeRequiredDepth(const AnalysisMetadata& metadata) const
{
  return "the heat map needs " + std::to_string(getRequiredDepth(metadata)) + " multiplication levels";
}

std::shared_ptr<StatisticOutput> Heatmap::compute() const { return output; }

} // namespace orvane
