#include "ai/statistic/ScaledCentring.h"

#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/StatisticMemory.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/SumNoise.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// scaledCentringMultiply multiplies every tile of t by a constant and rescales: exact for a power
// of two, and one level on every backend (an integral scalar would take none on the mockup).
void scaledCentringMultiply(CTileTensor& t, double value)
{
  t.multiplyScalarRaw(value);
  t.rescale();
}

} // namespace

int ScaledCentring::getScaleExponent(const HeContext& he, int magnitudeExponent)
{
  const int f = StatisticOutput::getFractionalBits(he);
  return std::clamp(magnitudeExponent, -f, f);
}

int ScaledCentring::getSumExponent(int fractionalBits, int scaleExponent, int numRows)
{
  return std::min(scaleExponent + MathUtils::ceilLog2(numRows), fractionalBits);
}

double ScaledCentring::getEncodedScalar(const HeContext& he, double value, int chainIndex)
{
  if (he.getTraits().getIsMockup())
    return value;
  const Encoder encoder(he);
  PTile p(he);
  encoder.encode(p, value, chainIndex);
  const double encoded = encoder.decodeDouble(p).at(0);
  // A backend without values (the empty context) decodes zeros.
  return std::isfinite(encoded) && encoded > 0 ? encoded : value;
}

double ScaledCentring::getScaleFactor(const HeContext& he, int scaleExponent, int workingChainIndex)
{
  return getEncodedScalar(he, std::ldexp(1.0, -scaleExponent), workingChainIndex);
}

int ScaledCentring::getHeadroomLevels(const AnalysisMetadata& md, int power)
{
  const HeContext& he = md.getHeContext();
  const int integerBits = he.getHeConfigRequirement().integerPartPrecision;
  if (integerBits < 0 || md.isEmpty())
    return 0;
  const int f = StatisticOutput::getFractionalBits(he);
  const double tileBits = std::log2(SumNoise(he, md.getNumRows(), md.getNumChunks()).getRowTiles());
  int levels = 0;
  for (int i = 0; i < md.getNumColumns(); ++i) {
    const int e = md.getMagnitudeExponent(i);
    // The largest sum of a slot, as a power of two.
    const double bits = (e - getScaleExponent(he, e) + 1) * static_cast<double>(power) + tileBits;
    const double over = bits - (integerBits - 2);
    if (over > 0)
      levels = std::max(levels, static_cast<int>(std::ceil(over / f)));
  }
  return levels;
}

void ScaledCentring::checkLayout(const CTileTensor& data)
{
  const TTShape& shape = data.getShape();
  const TTDim& rows = shape.getDim(0);
  if (rows.isInterleaved() || rows.getNumDuplicated() != 1 || rows.getIsComplexPacked() ||
      rows.getAreUnusedSlotsUnknown() || shape.getDim(1).getAreUnusedSlotsUnknown())
    shape.reportError("Can't add data to statistic: the rows must lie along the slots in order, one per slot, with "
                      "known padding slots, as AnalysisData.encode_encrypt encrypts them",
                      0);
}

std::vector<ScaledCentring::Column> ScaledCentring::getPlan(const AnalysisMetadata& md, int workingChainIndex)
{
  const HeContext& he = md.getHeContext();
  const int n = md.getNumRows();
  std::vector<Column> plan;
  for (int i = 0; i < md.getNumColumns(); ++i) {
    Column c;
    c.exponent = getScaleExponent(he, md.getMagnitudeExponent(i));
    c.factor = getScaleFactor(he, c.exponent, workingChainIndex);
    c.sumScalar = std::ldexp(1.0, -getSumExponent(StatisticOutput::getFractionalBits(he), c.exponent, n));
    c.meanScalar = c.factor / (n * getEncodedScalar(he, c.sumScalar, md.getSum(i).getChainIndex()));
    plan.push_back(c);
  }
  return plan;
}

std::vector<CTileTensor> ScaledCentring::getColumns(const AnalysisMetadata& md, const std::vector<Column>& plan,
                                                    const CTileTensor& data, int workingChainIndex)
{
  const HeContext& he = md.getHeContext();
  const int slots = he.slotCount();
  const Encoder encoder(he);
  // Below it only on a context that bootstraps, whose data may be lower: only the mockup, whose
  // factors are exact at every level.
  const int w = std::min(workingChainIndex, data.getChainIndex());
  std::vector<CTileTensor> res;
  res.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Column& c = plan[i];
    // x P at the working chain index: the padding slots stay 0.
    CTileTensor x = data.getSlice(1, static_cast<int>(i), 1);
    x.setChainIndex(w);
    scaledCentringMultiply(x, std::ldexp(1.0, -c.exponent));

    // The mean P in the slots of the chunk's rows, 0 in the others, one tile per row tile (the
    // full ones share one): the sum times 2^-j, then times P / (n 2^-j as encoded).
    CTile sum = md.getSum(static_cast<int>(i));
    sum.multiplyScalarRaw(c.sumScalar);
    sum.rescale();
    const TTShape& shape = x.getShape();
    const int rows = shape.getDim(0).getOriginalSize();
    const int tiles = shape.getDim(0).getExternalSize();
    std::vector<CTile> means;
    means.reserve(tiles);
    std::optional<CTile> full;
    for (int t = 0; t < tiles; ++t) {
      const int used = std::min(slots, rows - t * slots);
      if (used == slots) {
        if (!full) {
          full = sum;
          full->multiplyScalarRaw(c.meanScalar);
          full->rescale();
        }
        means.push_back(*full);
        continue;
      }
      std::vector<double> mask(slots, 0.0);
      std::fill_n(mask.begin(), used, c.meanScalar);
      PTile p(he);
      encoder.encode(p, mask, sum.getChainIndex());
      CTile mean = sum;
      mean.multiplyPlain(p);
      means.push_back(std::move(mean));
    }
    x.sub(CTileTensor::internalCreateFromCTileVector(he, shape, means));
    res.push_back(std::move(x));
  }
  return res;
}

void ScaledCentring::addWorkingMemory(StatisticMemory& memory, const AnalysisMetadata& md, int workingChainIndex,
                                      int64_t rowTiles)
{
  const int t = md.getHeContext().getTopChainIndex();
  const int64_t m = md.getNumColumns();
  // The centred columns.
  memory.addWorking(m * rowTiles, workingChainIndex - 1);
  // The column being centred: its slice at the top before it is brought down and its sum; the
  // sum scaled one level down, and for a partial row tile the sum's copy and the mask it is
  // multiplied by; two levels down the mean tiles (the full ones' shared one, the list and its
  // tensor), and on each thread a mean tile's copy before it is brought down for the subtraction.
  const int threads = StatisticMemory::getThreadsInFlight(rowTiles);
  memory.addWorking(rowTiles + 1, t);
  memory.addWorking(3, t - 1);
  memory.addWorking(2 * rowTiles + 1 + threads, t - 2);
}

} // namespace orvane
