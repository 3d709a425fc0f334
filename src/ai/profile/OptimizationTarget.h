#pragma once

namespace orvane {

/// OPTIMIZATION_TARGET is the quantity per sample that the profile optimiser minimises.
enum OPTIMIZATION_TARGET : unsigned int
{
  /// Server-side CPU time per sample (predict, or fit in fit mode).
  SERVER_SIDE_CPU_PER_SAMPLE = 0,
  /// Client-side CPU time per sample (encrypt input plus decrypt output).
  CLIENT_SIDE_CPU_PER_SAMPLE = 1,
  /// End-to-end latency per sample; needs the system specification of the run requirements.
  END_TO_END_LATENCY_PER_SAMPLE = 2,
};

} // namespace orvane
