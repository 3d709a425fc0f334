#include "ai/statistic/SimpleStats.h"

#include "ai/statistic/SimpleStatsOutput.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpExceptionCapture.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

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
    throw std::invalid_argument("SimpleStats initialization failed: \"confidence_leve\" parameter must be in the range "
                                "(0, 1), while the given confidence_level is " +
                                std::to_string(c) + ".");
  confidenceLevel = c;
}

void SimpleStats::checkMetadata(const AnalysisMetadata& md) const
{
  Statistic::checkMetadata(md);
  requireTwoRows(md, "SimpleStats");
}

void SimpleStats::setMetadata(const AnalysisMetadata& md)
{
  checkMetadata(md);
  checkMemory(md, MemoryUtils::getUsableMemory());
  const int m = md.getNumColumns();
  const double n = md.getNumRows();
  std::vector<CTile> means(m, CTile(*he));
  OmpExceptionCapture capture;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < m; ++i)
    capture.run([&] {
      CTile mean = md.getSum(i);
      mean.multiplyScalar(1.0 / n);
      means[i] = std::move(mean);
    });
  capture.rethrow();
  std::vector<ColumnSpread> spreads = md.getSpreads();
  // Checked above, before the means took their memory.
  metadata = md;
  output->setColumns(metadata.getColumnNames(), getZValue(confidenceLevel) / std::sqrt(n), std::move(means),
                     std::move(spreads), output->getVarianceResolution(md.getNumRows(), md.getNumChunks()));
}

void SimpleStats::addData(const CTileTensor& data)
{
  checkData(data);
  const int m = metadata.getNumColumns();
  const double n = metadata.getNumRows();

  TTShape meanShape = data.getShape();
  meanShape.setOriginalSizes({1, m});
  meanShape.getDim(0).setFullyDuplicated();
  const CTileTensor meanTensor = CTileTensor::internalCreateFromCTileVector(*he, meanShape, output->getMeans());
  const CTileTensor centred = data.getSub(meanTensor);

  std::vector<CTile> second = output->getVarianceTiles();
  std::vector<CTile> third = output->getThirdMomentTiles();
  std::vector<CTile> fourth = output->getFourthMomentTiles();
  for (int i = 0; i < m; ++i) {
    CTileTensor d = centred.getSlice(1, i, 1);
    CTileTensor s2 = d.getMultiplyScalar(1.0 / (n - 1));
    // The padding slots of a partial last row tile hold minus the mean: cleared in every factor
    // (the scalar product above clears them too, at the same level), so that the powers' error
    // there does not grow with the mean's powers, which would keep a constant column's variance
    // away from 0.
    d.clearUnknowns();
    s2.multiply(d);
    CTileTensor s3 = s2.getMultiply(d);
    CTileTensor s4 = s2.getMultiply(d.getSquare());
    std::vector<CTile>* lists[] = {&second, &third, &fourth};
    CTileTensor* sums[] = {&s2, &s3, &s4};
    for (int k = 0; k < 3; ++k) {
      sums[k]->clearUnknowns();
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
  StatisticMemory res(
      "the simple statistics of " + std::to_string(m) + " columns",
      "Run fewer columns at a time (the simple statistics hold four ciphertexts per column), or use "
      "a context sized for them: they need " +
          std::to_string(getRequiredDepth(md)) +
          " multiplication levels, and a context of less depth and fewer slots has smaller ciphertexts");
  // The output: the means (setMetadata) and the three moment tiles of every column: the second
  // moment three levels below the data, the third and fourth four.
  res.addHeld(m, t - 1);
  res.addHeld(m, t - 3);
  res.addHeld(2 * m, t - 4);
  // addData: the means' tensor and the centred data, one column's powers with the products'
  // temporaries per thread (measured: about 9), and from the second chunk on the new moment tiles
  // before they replace the old ones.
  res.addWorking(m + m * rowTiles + 5 * rowTiles, t - 1);
  res.addWorking(9 * StatisticMemory::getThreadsInFlight(rowTiles), t - 2);
  if (md.getNumChunks() > 1)
    res.addWorking(3 * m, t - 4);
  return res;
}

int SimpleStats::getRequiredDepth(const AnalysisMetadata& /*metadata*/) const { return 4; }

std::string SimpleStats::describeRequiredDepth(const AnalysisMetadata& metadata) const
{
  return "the simple statistics need " + std::to_string(getRequiredDepth(metadata)) + " multiplication levels";
}

std::shared_ptr<StatisticOutput> SimpleStats::compute() const { return output; }

double SimpleStats::getZValue(double c) { return inverseNormalCdf((c + 1) * 0.5); }

double SimpleStats::inverseNormalCdf(double p) { return std::sqrt(2.0) * boost::math::erf_inv(p * 2 - 1); }

} // namespace orvane
