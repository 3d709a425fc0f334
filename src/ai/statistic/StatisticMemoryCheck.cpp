#include "ai/statistic/StatisticMemoryCheck.h"

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/ThreadsAndCountFitting.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>

namespace orvane {

namespace {

// fittingAdvice returns the advice of a refusal of all when it does not fit in usable, all's own
// with the threads and columns at a time that fit; empty where neither fewer threads nor fewer
// columns at a time fit. fitsAll(room) tells whether all fits in the room of a run of the threads
// set while it runs; mostColumns(room) the most columns at a time that fit in such a room (0 when
// even one does not).
std::string fittingAdvice(const StatisticMemory& all, const std::function<bool(const UsableMemory&)>& fitsAll,
                          const std::function<int(const UsableMemory&)>& mostColumns, const UsableMemory& usable)
{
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
    return MemoryUtils::getFewerThreadsAdvice(threads) + (columns >= 1 ? ". " + advice : std::string());
  }
  if (threads == 0) {
    // Fewer threads alone do not do: the threads and columns at a time that get the most columns
    // through at once (threads times columns; the more threads on a tie), each thread count
    // priced in the room of a run of that many. Under them fewer columns fit than on the run's
    // threads when the threads not started yet take the room, more when those that run map less.
    const ThreadsAndCount best = getThreadsAndCountThatFit(usable, PreferredThreads::MOST_AT_ONCE,
                                                           [&](const UsableMemory& room) { return mostColumns(room); });
    const int bestThreads = best.threads;
    const int bestColumns = best.count;
    if (bestThreads >= 1 && bestThreads < wanted) {
      const std::string k = std::to_string(bestThreads);
      return "Run with at most " + k + (bestThreads == 1 ? " thread" : " threads") + " (OMP_NUM_THREADS=" + k +
             ") and " + atMost(bestColumns) + ", or give the process more memory";
    }
  }
  // Where one column does not fit on one thread either, nothing does.
  return columns >= 1 ? advice : std::string();
}

// moreMemoryAdvice returns, where not even one column at a time fits on one thread, advice that
// names the memory a run of one thread needs beyond its room: for all the columns at once (total
// columns), and for one at a time; empty where no limit could be read or no more memory would do.
// fitsAll and mostColumns are fittingAdvice's; other is the advice that needs no more memory.
std::string moreMemoryAdvice(const std::function<bool(const UsableMemory&)>& fitsAll,
                             const std::function<int(const UsableMemory&)>& mostColumns, int total,
                             const UsableMemory& usable, const std::string& other)
{
  if (usable.mebibytes < 0)
    return "";
  const int wanted = std::max(omp_get_max_threads(), 1);
  int64_t forAll = -1;
  int64_t forOne = -1;
  // The room of one thread is read against the run's threads; the estimates then count one.
  MemoryUtils::estimateForThreads(usable, 1, [&](const UsableMemory& room) {
    const auto grown = [&room](int64_t more) {
      UsableMemory res = room;
      for (int64_t* figure :
           {&res.mebibytes, &res.mappedMebibytes, &res.residentMebibytes, &res.oneThreadMappedMebibytes,
            &res.oneThreadAddressSpaceMebibytes, &res.oneThreadDataMebibytes})
        if (*figure >= 0)
          *figure += more;
      return res;
    };
    // The fewest mebibytes more with which fits holds (it holds with all more); -1 beyond any memory.
    const auto leastMore = [&](const std::function<bool(const UsableMemory&)>& fits) -> int64_t {
      if (fits(room))
        return 0;
      return MemoryUtils::getLeastMebibytesThatFit([&](int64_t more) { return fits(grown(more)); }, int64_t{1} << 40);
    };
    forAll = leastMore(fitsAll);
    forOne = leastMore([&](const UsableMemory& r) { return mostColumns(r) >= 1; });
  });
  if (forAll <= 0 || forOne <= 0)
    return "";
  const auto mebibytes = [](int64_t count) { return MemoryUtils::formatMebibytes(count << 20); };
  const std::string columns = std::to_string(total) + (total == 1 ? " column" : " columns");
  return "Not even 1 column at a time fits on 1 thread: " +
         (wanted > 1 ? std::string("run with 1 thread (OMP_NUM_THREADS=1) and give") : std::string("give")) +
         " the process about " + mebibytes(forAll) + " more memory for the " + columns + " at once" +
         (total > 1 && forOne < forAll ? " (at least " + mebibytes(forOne) + " more, for 1 column at a time)"
                                       : std::string()) +
         ", or " + other;
}

// requireFitting refuses all when it does not fit in usable, with the advice of fittingAdvice, all's
// own where that finds none.
void requireFitting(StatisticMemory all, const std::function<bool(const UsableMemory&)>& fitsAll,
                    const std::function<int(const UsableMemory&)>& mostColumns, const CTile& sample,
                    const UsableMemory& usable, const std::string& action)
{
  if (all.fitsIn(sample, usable))
    return;
  const std::string advice = fittingAdvice(all, fitsAll, mostColumns, usable);
  if (!advice.empty())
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

void StatisticMemoryCheck::require(const Estimate& ownEstimate, const AnalysisMetadata& md, const UsableMemory& usable,
                                   const std::string& action, const std::string& advice)
{
  const Estimate estimate = advice.empty() ? ownEstimate : Estimate([&](const AnalysisMetadata& part) {
    StatisticMemory res = ownEstimate(part);
    res.setAdvice(advice);
    return res;
  });
  const CTile& sample = md.getSum(0);
  requireFitting(
      estimate(md), [&](const UsableMemory& room) { return estimate(md).fitsIn(sample, room); },
      [&](const UsableMemory& room) { return getMostColumnsThatFit(estimate, md, room); }, sample, usable, action);
}

void StatisticMemoryCheck::requireColumns(const ColumnsEstimate& estimate, int columns, const CTile& sample,
                                          const UsableMemory& usable, const std::string& action,
                                          const RunsFit& thenFits, const std::string& thenAdvice,
                                          const std::string& contextAdvice)
{
  StatisticMemory all = estimate(columns);
  if (all.fitsIn(sample, usable))
    return;
  const auto adviceBy = [&](const RunsFit& fits, const std::string& own) {
    StatisticMemory withOwn = all;
    withOwn.setAdvice(own);
    return fittingAdvice(
        withOwn, [&](const UsableMemory& room) { return fits(columns, room); },
        [&](const UsableMemory& room) {
          return largestFitting(0, columns, [&](int count) { return fits(count, room); });
        },
        usable);
  };
  // The advice lets what follows fit too where anything of it does; else it is the table's alone.
  std::string advice = thenFits ? adviceBy(thenFits, thenAdvice.empty() ? all.getAdvice() : thenAdvice) : std::string();
  const RunsFit tableFits = [&](int count, const UsableMemory& room) { return estimate(count).fitsIn(sample, room); };
  if (advice.empty())
    advice = adviceBy(tableFits, all.getAdvice());
  // Neither fewer threads nor fewer columns at a time fit: the memory that lets the table, with
  // what follows where anything of it could fit, through on one thread.
  if (advice.empty() && !contextAdvice.empty()) {
    const RunsFit& fits = thenFits ? thenFits : tableFits;
    advice = moreMemoryAdvice([&](const UsableMemory& room) { return fits(columns, room); },
                              [&](const UsableMemory& room) {
                                return largestFitting(0, columns, [&](int count) { return fits(count, room); });
                              },
                              columns, usable, contextAdvice);
    if (advice.empty() && thenFits)
      advice = moreMemoryAdvice([&](const UsableMemory& room) { return tableFits(columns, room); },
                                [&](const UsableMemory& room) {
                                  return largestFitting(0, columns, [&](int count) { return tableFits(count, room); });
                                },
                                columns, usable, contextAdvice);
  }
  if (!advice.empty())
    all.setAdvice(advice);
  all.requireFits(sample, usable, action);
}

} // namespace orvane
