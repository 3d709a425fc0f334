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

int Heatmap::getRequiredDepth(const AnalysisMetadata& /*metadata*/) const { return 3; }

std::string Heatmap::describeRequiredDepth(const AnalysisMetadata& metadata) const
{
  return "the heat map needs " + std::to_string(getRequiredDepth(metadata)) + " multiplication levels";
}

std::shared_ptr<StatisticOutput> Heatmap::compute() const { return output; }

} // namespace orvane
