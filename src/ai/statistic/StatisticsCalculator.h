#pragma once

#include "ai/statistic/Statistic.h"
#include "ai/statistic/StatisticApi.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;

/// StatisticsCalculator runs several statistics, chosen by a JSON configuration, as one. Each
/// member of the configuration names a statistic ("heatmap", "histogram" or "simpleStats") and
/// configures it with its value. Members are taken in the JSON library's order: the keys of an
/// object in ascending order; the indexes "0", "1", ... of an array; the one key "" of any other
/// value; none of null.
///
/// setMetadata and addData first check the argument against every statistic and only then hand
/// it to each one in order, so that an argument one of them refuses reaches none. setMetadata
/// checks every statistic's settings against the metadata (the columns they name, bins, bounds)
/// before the levels of any, and refuses metadata whose work, all statistics together, would not
/// fit in what this process may still take (estimateMemory), before any work.
class StatisticsCalculator : public StatisticApi
{
public:
  /// Creates and configures the statistics of config.
  /// @throws std::invalid_argument "Statistic creation failed: Unknown statistic type <key>."; the
  ///         configuration errors of the statistics.
  StatisticsCalculator(const HeContext& he, const nlohmann::json& config);
  ~StatisticsCalculator() override;

  /// Returns a new statistic of the type name on the context.
  /// @throws std::invalid_argument "Statistic creation failed: Unknown statistic type <type>."
  std::shared_ptr<Statistic> create(const std::string& type) const;

  /// Returns a new StatisticOutputs holding each statistic's output, in order.
  /// @throws the first error of a statistic's compute (a chunk of the metadata not added).
  std::shared_ptr<StatisticOutput> compute() const override;
  /// @throws the first error of a statistic's checkData or addData.
  void addData(const CTileTensor& data) override;
  /// @throws the first error of a statistic's checkData or addData.
  void addData(const AnalysisData& data) override;
  /// @throws the first error of the statistics' checkSettings, then of their checkLevels;
  ///         MemoryRefusal (a std::bad_alloc) "Can't set the metadata: the statistics ... would
  ///         take about <e> MiB ..." as checkMemory.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// Returns what the statistics take together for chunks of the metadata: their held ciphertexts
  /// add up, and the largest working set counts (addData hands a chunk to one after the other).
  StatisticMemory estimateMemory(const AnalysisMetadata& metadata) const;
  /// Refuses metadata whose estimate exceeds usable; metadata without columns passes.
  /// @throws MemoryRefusal (a std::bad_alloc) as StatisticMemoryCheck::require.
  void checkMemory(const AnalysisMetadata& metadata, const UsableMemory& usable) const;

  const std::vector<std::shared_ptr<Statistic>>& getStatistics() const { return statistics; }
  const HeContext& getHeContext() const { return *he; }

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::vector<std::shared_ptr<Statistic>> statistics;
};

} // namespace orvane
