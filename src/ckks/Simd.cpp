/*
 * Probes the CPU and keeps one process-wide flag, seeded by that probe.
 */
#include "ckks/Simd.h"

#include <atomic>

namespace orvane::ckks {

namespace {

std::atomic<bool>& avx512Switch() noexcept
{
  // Initialised on first call, so static initialisers elsewhere may use it.
  static std::atomic<bool> enabled{cpuHasAvx512()};
  return enabled;
}

} // namespace

bool cpuHasAvx512() noexcept
{
  __builtin_cpu_init(); // may run from static initialisers, before libgcc's own
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

// Ignores the switch: can be true while avx512Enabled() is false.
bool cpuHasAvx512Ifma() noexcept
{
  __builtin_cpu_init();
  return cpuHasAvx512() && __builtin_cpu_supports("avx512ifma");
}

bool avx512Enabled() noexcept { return avx512Switch().load(std::memory_order_relaxed); }

bool setAvx512Enabled(bool enabled) noexcept { return avx512Switch().exchange(enabled && cpuHasAvx512()); }

} // namespace orvane::ckks
