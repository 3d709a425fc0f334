#include "ai/statistic/ScaledCentring.h"

#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/SumNoise.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// scaledCentringRowBits returns ceil(log2 n) for n >= 1.
int scaledCentringRowBits(int n)
{
  int k = 0;
  while ((int64_t{1} << k) < n)
    ++k;
  return k;
}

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
  return std::min(scaleExponent + scaledCentringRowBits(numRows), fractionalBits);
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
                      "known padding slots, as AnalysisData::encodeEncrypt encrypts them",
                      0);
}

std::vector<CTileTensor> ScaledCentring::getColumns(const AnalysisMetadata& md, const CTileTensor& data,
                                                    int workingChainIndex)
{
  const HeContext& he = md.getHeContext();
  const int m = md.getNumColumns();
  const int n = md.getNumRows();
  const int slots = he.slotCount();
  const Encoder encoder(he);
  // Below it only on a context that bootstraps (its data may be lower; the mockup's factors are
  // exact at every level).
  const int w = std::min(workingChainIndex, data.getChainIndex());
  std::vector<CTileTensor> res;
  res.reserve(m);
  for (int i = 0; i < m; ++i) {
    const int a = getScaleExponent(he, md.getMagnitudeExponent(i));
    // x P at the working chain index: the padding slots stay 0.
    CTileTensor x = data.getSlice(1, i, 1);
    x.setChainIndex(w);
    scaledCentringMultiply(x, std::ldexp(1.0, -a));
    const double factor = getScaleFactor(he, a, w);

    // The mean P in the slots of the chunk's rows, 0 in the others, one tile per row tile: the
    // sum times 2^-j, then times P / (n 2^-j), both as encoded.
    CTile sum = md.getSum(i);
    const double first = std::ldexp(1.0, -getSumExponent(StatisticOutput::getFractionalBits(he), a, n));
    const double firstEncoded = getEncodedScalar(he, first, sum.getChainIndex());
    sum.multiplyScalarRaw(first);
    sum.rescale();
    const double scalar = factor / (n * firstEncoded);
    const TTShape& shape = x.getShape();
    const int rows = shape.getDim(0).getOriginalSize();
    const int tiles = shape.getDim(0).getExternalSize();
    std::vector<CTile> means;
    means.reserve(tiles);
    for (int t = 0; t < tiles; ++t) {
      CTile mean = sum;
      const int used = std::min(slots, rows - t * slots);
      if (used == slots) {
        mean.multiplyScalarRaw(scalar);
        mean.rescale();
      } else {
        std::vector<double> mask(slots, 0.0);
        std::fill_n(mask.begin(), used, scalar);
        PTile p(he);
        encoder.encode(p, mask, mean.getChainIndex());
        mean.multiplyPlain(p);
      }
      means.push_back(std::move(mean));
    }
    x.sub(CTileTensor::internalCreateFromCTileVector(he, shape, means));
    res.push_back(std::move(x));
  }
  return res;
}

} // namespace orvane
