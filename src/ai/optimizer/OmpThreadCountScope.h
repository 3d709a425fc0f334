#pragma once

#include <omp.h>

namespace orvane {

/// OmpThreadCountScope sets the OpenMP default thread count of the calling thread for its lifetime
/// and restores the previous count when it ends, also when an exception unwinds it. The profile
/// optimiser's searches and evaluations use it; nothing else changes the thread count.
class OmpThreadCountScope
{
public:
  /// Keeps the current count; sets threads when it is positive, otherwise leaves the count as is.
  explicit OmpThreadCountScope(int threads) : previous(omp_get_max_threads())
  {
    if (threads > 0)
      omp_set_num_threads(threads);
  }
  ~OmpThreadCountScope() { omp_set_num_threads(previous); }
  OmpThreadCountScope(const OmpThreadCountScope&) = delete;
  OmpThreadCountScope& operator=(const OmpThreadCountScope&) = delete;

private:
  int previous;
};

} // namespace orvane
