#include "ai/statistic/StatisticOutput.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

namespace orvane {

StatisticOutput::StatisticOutput(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

StatisticOutput::~StatisticOutput() = default;

int StatisticOutput::getContextId() const { return he->getContextId(); }

int StatisticOutput::getFractionalBits(const HeContext& he)
{
  // A requirement without a fractional precision (an empty context) has a double's.
  const int requested = he.getHeConfigRequirement().fractionalPartPrecision;
  return requested > 0 ? std::min(requested, 52) : 52;
}

double StatisticOutput::getVarianceResolution(int numRows, int numChunks) const
{
  if (he->getTraits().getIsMockup())
    return 0;
  const int slots = he->slotCount();
  const double rowTiles = std::ceil(static_cast<double>(numRows) / slots) + std::max(numChunks - 1, 0);
  return 16.0 * slots * std::ldexp(1.0, -getFractionalBits(*he)) * (2 + rowTiles);
}

std::string StatisticOutput::precisionNote(const std::string& column, double variance, double resolution) const
{
  const int bits = getFractionalBits(*he);
  std::ostringstream note;
  note.precision(3);
  note << "column " << column << ": its variance " << variance << " is not above the noise bound " << resolution
       << " of the context's " << bits << " fractional bits; ";
  // The bound halves with every further bit.
  if (variance > 0) {
    const int needed = bits + static_cast<int>(std::ceil(std::log2(16 * resolution / variance)));
    note << "resolving it needs at least " << std::max(needed, bits + 1) << " fractional bits";
  } else {
    note << "resolving it needs more than " << bits << " fractional bits";
  }
  return note.str();
}

} // namespace orvane
