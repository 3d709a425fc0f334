#include "ai/statistic/StatisticMemoryCheck.h"

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/MemoryUtils.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>

namespace orvane {

namespace {

// requireFitting refuses all when it does not fit in usable. fitsAll(room) tells whether all fits
// in the room of a run of the threads set while it runs; mostColumns(room) the most columns at a
// time that fit in such a room (0 when even one does not).
void requireFitting(StatisticMemory all, const std::function<bool(const UsableMemory&)>& fitsAll,
                    const std::function<int(const UsableMemory&)>& mostColumns, const CTile& sample,
                    const UsableMemory& usable, const std::string& action)
{
  if (all.fitsIn(sample, usable))
    return;
  // Fewer threads, where they fit: each works on tiles of its own and maps its stack and arena.
  const int threads = MemoryUtils::getMostThreadsThatFit(usable, fitsAll);
  std::string advice = all.getAdvice();
  const int columns = mostColumns(usable);
  const auto atMost = [](int count) {
    return "at most " + std::to_string(count) + (count == 1 ? " column" : " columns") + " at a time";
  };
  if (columns >= 1) {
    const std::string fewer = "fewer columns at a time";
    const size_t at = advice.find(fewer);
    advice = at == std::string::npos ? "Run " + atMost(columns) + ", or " + advice
                                     : advice.replace(at, fewer.size(), atMost(columns));
  }
  const int wanted = omp_get_max_threads();
  if (threads >= 1 && threads < wanted) {
    // Where no column fits with the run's threads, fewer threads are the advice.
    advice = MemoryUtils::getFewerThreadsAdvice(threads) + (columns >= 1 ? ". " + advice : std::string());
  } else if (threads == 0) {
    // Fewer threads alone do not do: the threads and columns at a time that get the most columns
    // through at once (threads times columns; the more threads on a tie), each thread count
    // priced in the room of a run of that many. Under them fewer columns fit than on the run's
    // threads when the threads not started yet take the room, more when those that run map less.
    int bestThreads = 0;
    int bestColumns = 0;
    {
      struct RestoreThreads
      {
        int threads;
        ~RestoreThreads() { omp_set_num_threads(threads); }
      } restore{wanted};
      for (int k = wanted; k >= 1; --k) {
        // The room of a run of k is read against the run's threads; the estimate counts k.
        omp_set_num_threads(wanted);
        const UsableMemory room = MemoryUtils::getUsableMemoryForThreads(usable, k);
        omp_set_num_threads(k);
        const int c = mostColumns(room);
        if (static_cast<int64_t>(c) * k > static_cast<int64_t>(bestColumns) * bestThreads) {
          bestThreads = k;
          bestColumns = c;
        }
      }
    }
    // Where one column does not fit on one thread either, the estimate's own advice stands.
    if (bestThreads >= 1 && bestThreads < wanted) {
      const std::string k = std::to_string(bestThreads);
      advice = "Run with at most " + k + (bestThreads == 1 ? " thread" : " threads") + " (OMP_NUM_THREADS=" + k +
               ") and " + atMost(bestColumns) + ", or give the process more memory";
    }
  }
  all.setAdvice(advice);
  all.requireFits(sample, usable, action);
}

} // namespace

int64_t StatisticMemoryCheck::getMetadataBytes(const AnalysisMetadata& md, int columns)
{
  // Merged metadata holds what the merge left; that of one chunk what its encryption did: six
  // ciphertexts per column at the top chain index (AnalysisData::estimateMemory).
  if (md.getNumChunks() != 1 || columns <= 0)
    return 0;
  const HeContext& he = md.getHeContext();
  const StatisticMemory table = AnalysisData::estimateMemory(he, 0, columns);
  int64_t res = 0;
  for (const auto& [chainIndex, count] : table.getHeld())
    res += count * std::max<int64_t>(CiphertextMemory::getCiphertextBytes(md.getSum(0), chainIndex), 0);
  return res;
}

int StatisticMemoryCheck::getMostColumnsThatFit(const Estimate& estimate, const AnalysisMetadata& md,
                                                const UsableMemory& usable)
{
  const CTile& sample = md.getSum(0);
  const int m = md.getNumColumns();
  // The metadata given, held in this process, shrinks with the columns: a run of count columns at a
  // time has the room of the columns it leaves out of it too.
  const int64_t held = getMetadataBytes(md, m);
  // fitsInRuns: the estimate of every run of count consecutive columns fits (a column's magnitude
  // and bounds change what it takes, so each run is priced on its own columns).
  const auto fitsInRuns = [&](int count) {
    UsableMemory room = usable;
    if (room.mebibytes >= 0)
      room.mebibytes += (held - getMetadataBytes(md, count)) >> 20;
    for (int first = 0; first < m; first += count)
      if (!estimate(md.getColumnRun(first, std::min(count, m - first))).fitsIn(sample, room))
        return false;
    return true;
  };
  return largestFitting(0, m, fitsInRuns);
}

void StatisticMemoryCheck::require(const Estimate& estimate, const AnalysisMetadata& md, const UsableMemory& usable,
                                   const std::string& action)
{
  const CTile& sample = md.getSum(0);
  requireFitting(
      estimate(md), [&](const UsableMemory& room) { return estimate(md).fitsIn(sample, room); },
      [&](const UsableMemory& room) { return getMostColumnsThatFit(estimate, md, room); }, sample, usable, action);
}

void StatisticMemoryCheck::requireColumns(const ColumnsEstimate& estimate, int columns, const CTile& sample,
                                          const UsableMemory& usable, const std::string& action)
{
  requireFitting(
      estimate(columns), [&](const UsableMemory& room) { return estimate(columns).fitsIn(sample, room); },
      [&](const UsableMemory& room) {
        return largestFitting(0, columns, [&](int count) { return estimate(count).fitsIn(sample, room); });
      },
      sample, usable, action);
}

} // namespace orvane
