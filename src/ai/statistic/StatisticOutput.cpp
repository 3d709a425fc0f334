#include "ai/statistic/StatisticOutput.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <algorithm>
#include <cmath>

namespace orvane {

StatisticOutput::StatisticOutput(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

StatisticOutput::~StatisticOutput() = default;

int StatisticOutput::getContextId() const { return he->getContextId(); }

double StatisticOutput::getZeroVarianceBound(double mean) const
{
  // A requirement without a fractional precision (an empty context) has a double's.
  const int requested = he->getHeConfigRequirement().fractionalPartPrecision;
  const int bits = requested > 0 ? std::min(requested, 52) : 52;
  const double resolution = std::ldexp(1.0, -bits);
  return 128.0 * he->slotCount() * resolution * (1 + mean * mean * resolution);
}

} // namespace orvane
