#pragma once

#include "ai/statistic/StatisticMemory.h"

#include <functional>
#include <string>

namespace orvane {

class AnalysisMetadata;
struct UsableMemory;

/// StatisticMemoryCheck refuses the metadata of statistics whose estimate (StatisticMemory) does not
/// fit in what this process may still take, with advice that works when applied once: the most
/// OpenMP threads that fit where fewer threads do (each thread works on its own tiles and maps its
/// stack and arena), else the most columns at a time that fit, both found with the same estimate.
class StatisticMemoryCheck
{
public:
  /// The estimate of the statistics on some metadata.
  using Estimate = std::function<StatisticMemory(const AnalysisMetadata&)>;

  /// Returns the most columns below md's such that the estimate of each run of that many consecutive
  /// columns of md (the last one shorter) fits in usable; 0 when even one column does not.
  static int getMostColumnsThatFit(const Estimate& estimate, const AnalysisMetadata& md, const UsableMemory& usable);

  /// Refuses md when estimate(md) does not fit in usable (StatisticMemory::requireFits), its advice
  /// replaced by "Run with at most <k> threads (OMP_NUM_THREADS=<k>), or give the process more
  /// memory" where fewer threads fit, else with its "fewer columns at a time" naming the most
  /// columns that fit ("at most <c> columns at a time").
  /// @param action What the caller would do, for the message ("set the metadata").
  /// @throws std::runtime_error as CiphertextMemory::requireFits.
  static void require(const Estimate& estimate, const AnalysisMetadata& md, const UsableMemory& usable,
                      const std::string& action);
};

} // namespace orvane
