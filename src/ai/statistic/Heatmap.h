#pragma once

#include "ai/statistic/Statistic.h"

#include <memory>

namespace orvane {

class HeatmapOutput;

/// Heatmap (type "heatmap") computes the Pearson correlation of every pair of columns. Under
/// encryption it centres each column on its mean (from the merged metadata's sums) and adds up,
/// for every pair j <= k, the products of the centred values divided by n - 1, slot by slot over
/// the row tiles of every chunk; the padding slots of a partial last row tile are cleared first.
/// HeatmapOutput::decryptDecode adds the slots and divides by the standard deviations in the
/// clear. The configuration is ignored.
class Heatmap : public Statistic
{
public:
  explicit Heatmap(const HeContext& he);
  ~Heatmap() override;

  /// checkMetadata of Statistic, then at least 2 rows.
  /// @throws std::invalid_argument "Heatmap::setMetadata() failed: at least 2 rows are needed,
  ///         while the metadata holds <n>."
  void checkMetadata(const AnalysisMetadata& metadata) const override;
  /// setMetadata of Statistic; the output takes the names and drops its tiles.
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// Adds one chunk's products; the output changes only when every pair succeeded.
  void addData(const CTileTensor& data) override;
  /// Returns 3: the centring, the products and their scaling by 1 / (n - 1).
  int getRequiredDepth(const AnalysisMetadata& metadata) const override;
  std::string describeRequiredDepth(const AnalysisMetadata& metadata) const override;
  /// Returns the output's tile per pair of columns (held) and, while a chunk is added, the means,
  /// the centred columns and their scaled copies, the products in flight and the new tiles
  /// (working).
  StatisticMemory estimateMemory(const AnalysisMetadata& metadata) const override;
  /// Returns the output (shared, not a copy).
  std::shared_ptr<StatisticOutput> compute() const override;

private:
  std::shared_ptr<HeatmapOutput> output;
};

} // namespace orvane
