#pragma once

#include "ckks/OmpExceptionCapture.h"

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace orvane::ckks {

/// OmpSchedule is how parallelFor hands out its iterations: STATIC in equal blocks of consecutive
/// iterations, DYNAMIC one at a time to the next free thread (for iterations of uneven cost).
enum class OmpSchedule
{
  STATIC,
  DYNAMIC
};

/// OmpLoop is what a caller asks of a parallelFor: whether it may run on threads at all (false:
/// on the calling thread), the schedule, and the threads (0: the default count,
/// omp_get_max_threads()).
struct OmpLoop
{
  bool parallel = true;
  OmpSchedule schedule = OmpSchedule::STATIC;
  int threads = 0;
};

/// ompTeamWouldStart returns true when a parallel region entered here would run on more than one
/// thread: more than one thread is set for it, and the runtime allows one more active level (inside
/// a running parallel region, only when nested parallelism is on).
inline bool ompTeamWouldStart() noexcept
{
#ifdef _OPENMP
  return omp_get_max_threads() > 1 && omp_get_active_level() < omp_get_max_active_levels();
#else
  return false;
#endif
}

/// parallelFor runs body(i) for every i in [0, n). It opens a parallel region only when that region
/// would run on more than one thread (loop.parallel, n > 1, loop.threads not 1, ompTeamWouldStart()),
/// and runs the loop on the calling thread otherwise: the OpenMP runtime allocates a new team for
/// every region it cannot give the last team (a region of one thread, any region entered inside
/// another, one of another size), and ends the process when that allocation fails; regions of the
/// default count reuse one team. On threads, the first exception of any iteration is rethrown after
/// the loop (later iterations are skipped); on the calling thread, it leaves the loop at once.
template <std::integral I, class F>
void parallelFor(I n, F&& body, OmpLoop loop = {})
{
  const bool threaded = loop.parallel && n > 1 && loop.threads != 1 && ompTeamWouldStart();
  if (!threaded) {
    for (I i = 0; i < n; ++i)
      body(i);
    return;
  }
  OmpExceptionCapture capture;
#ifdef _OPENMP
  const int threads = loop.threads > 0 ? loop.threads : omp_get_max_threads();
  if (loop.schedule == OmpSchedule::DYNAMIC) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (I i = 0; i < n; ++i)
      capture.run([&] { body(i); });
  } else {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (I i = 0; i < n; ++i)
      capture.run([&] { body(i); });
  }
#endif
  capture.rethrow();
}

/// parallelForWithState runs body(state, i) for every i in [0, n), where state is what makeState()
/// returns, made once by each thread of the loop for the iterations it runs (working buffers that
/// outlive an iteration). Iterations go to threads in equal blocks; where and when the loop runs on
/// the calling thread, and how exceptions leave it, are as for parallelFor.
template <std::integral I, class MakeState, class F>
void parallelForWithState(I n, MakeState&& makeState, F&& body, OmpLoop loop = {})
{
  const bool threaded = loop.parallel && n > 1 && loop.threads != 1 && ompTeamWouldStart();
  if (!threaded) {
    auto state = makeState();
    for (I i = 0; i < n; ++i)
      body(state, i);
    return;
  }
  OmpExceptionCapture capture;
#ifdef _OPENMP
  const int threads = loop.threads > 0 ? loop.threads : omp_get_max_threads();
#pragma omp parallel num_threads(threads)
  {
    // A thread whose state cannot be made runs none of its iterations.
    std::optional<std::decay_t<std::invoke_result_t<MakeState&>>> state;
    capture.run([&] { state.emplace(makeState()); });
#pragma omp for schedule(static)
    for (I i = 0; i < n; ++i)
      if (state)
        capture.run([&] { body(*state, i); });
  }
#endif
  capture.rethrow();
}

} // namespace orvane::ckks
