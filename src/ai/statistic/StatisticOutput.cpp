#include "ai/statistic/StatisticOutput.h"

#include "hebase/HeContext.h"

namespace orvane {

StatisticOutput::StatisticOutput(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

StatisticOutput::~StatisticOutput() = default;

int StatisticOutput::getContextId() const { return he->getContextId(); }

} // namespace orvane
