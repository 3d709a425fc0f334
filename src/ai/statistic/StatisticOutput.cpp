#include "ai/statistic/StatisticOutput.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <algorithm>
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

} // namespace orvane
