#pragma once

#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/MemoryUtils.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvane {

/// ThreadsAndCount is an OpenMP thread count and the most items (columns, trees) at a time that fit
/// with it; both 0 where nothing fits with any thread count.
struct ThreadsAndCount
{
  int threads = 0;
  int count = 0;
};

/// The thread count that getThreadsAndCountThatFit prefers.
enum class PreferredThreads
{
  /// The most threads with which at least one item fits (the items fit with fewer threads too).
  MOST,
  /// The threads with which the most items get through at once: the most threads times count, the
  /// more threads on a tie.
  MOST_AT_ONCE,
};

/// Returns the thread count, from the run's (omp_get_max_threads()) down to 1, and the most items
/// at a time that fit with it, as prefer says. countIn(room) returns the most items that fit in the
/// room of a run of the threads tried (MemoryUtils::getUsableMemoryForThreads of usable), 0 when
/// none does; while it runs the calling thread's OpenMP thread count is the count tried, so an
/// estimate that counts the threads in flight counts those. The run's thread count comes back at
/// the end, also when countIn throws.
template <typename CountIn>
ThreadsAndCount getThreadsAndCountThatFit(const UsableMemory& usable, PreferredThreads prefer, CountIn&& countIn)
{
  const int wanted = std::max(omp_get_max_threads(), 1);
  struct RestoreThreads
  {
    int threads;
    ~RestoreThreads() { omp_set_num_threads(threads); }
  } restore{wanted};
  std::vector<int> countWith(wanted + 1, 0);
  const auto tryThreads = [&](int threads) {
    // The room of a run of threads is read against the run's own; the estimate counts threads.
    omp_set_num_threads(wanted);
    const UsableMemory room = MemoryUtils::getUsableMemoryForThreads(usable, threads);
    omp_set_num_threads(threads);
    countWith[threads] = std::max(countIn(room), 0);
    return countWith[threads];
  };
  ThreadsAndCount res;
  if (prefer == PreferredThreads::MOST) {
    // Fewer threads need less: the run's, else bisection between none and the run's.
    res.threads = tryThreads(wanted) >= 1
                      ? wanted
                      : largestFitting(0, wanted, [&](int threads) { return tryThreads(threads) >= 1; });
    res.count = countWith[res.threads];
    return res;
  }
  for (int threads = wanted; threads >= 1; --threads) {
    const int count = tryThreads(threads);
    if (static_cast<int64_t>(count) * threads > static_cast<int64_t>(res.count) * res.threads)
      res = {threads, count};
  }
  return res;
}

} // namespace orvane
