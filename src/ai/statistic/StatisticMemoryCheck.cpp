#include "ai/statistic/StatisticMemoryCheck.h"

#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/CTile.h"
#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/MemoryUtils.h"

#include <omp.h>

#include <algorithm>

namespace orvane {

int StatisticMemoryCheck::getMostColumnsThatFit(const Estimate& estimate, const AnalysisMetadata& md,
                                                const UsableMemory& usable)
{
  const CTile& sample = md.getSum(0);
  const int m = md.getNumColumns();
  // fitsInRuns: the estimate of every run of count consecutive columns fits (a column's magnitude
  // and bounds change what it takes, so each run is priced on its own columns).
  const auto fitsInRuns = [&](int count) {
    for (int first = 0; first < m; first += count)
      if (!estimate(md.getColumnRun(first, std::min(count, m - first))).fitsIn(sample, usable))
        return false;
    return true;
  };
  return largestFitting(0, m, fitsInRuns);
}

void StatisticMemoryCheck::require(const Estimate& estimate, const AnalysisMetadata& md, const UsableMemory& usable,
                                   const std::string& action)
{
  const CTile& sample = md.getSum(0);
  StatisticMemory all = estimate(md);
  if (all.fitsIn(sample, usable))
    return;
  // Fewer threads, where they fit: each works on tiles of its own and maps its stack and arena.
  const int threads = MemoryUtils::getMostThreadsThatFit(
      usable, [&](const UsableMemory& room) { return estimate(md).fitsIn(sample, room); });
  std::string advice = all.getAdvice();
  const int columns = getMostColumnsThatFit(estimate, md, usable);
  if (columns >= 1) {
    const std::string fewer = "fewer columns at a time";
    const std::string most =
        "at most " + std::to_string(columns) + (columns == 1 ? " column" : " columns") + " at a time";
    const size_t at = advice.find(fewer);
    advice = at == std::string::npos ? "Run " + most + ", or " + advice : advice.replace(at, fewer.size(), most);
  }
  // Where no column fits with the run's threads, fewer threads are the advice.
  if (threads >= 1 && threads < omp_get_max_threads())
    advice = MemoryUtils::getFewerThreadsAdvice(threads) + (columns >= 1 ? ". " + advice : std::string());
  all.setAdvice(advice);
  all.requireFits(sample, usable, action);
}

} // namespace orvane
