#pragma once

#include "ai/statistic/ScaledCentring.h"
#include "ai/statistic/Statistic.h"

#include <memory>
#include <vector>

namespace orvane {

class HeatmapOutput;

/// Heatmap (type "heatmap") computes the Pearson correlation of every pair of columns. Under
/// encryption it centres each column on its mean (from the merged metadata's sums) and scales it
/// by 2^-a (ScaledCentring: every centred value below 2, whatever the magnitude of the data), and
/// adds up, for every pair j <= k, the products, slot by slot over the row tiles of every chunk.
/// HeatmapOutput::decryptDecode adds the slots and divides by the standard deviations in the
/// clear, where the scaling and 1 / (n - 1) cancel. The configuration is ignored.
///
/// Levels: the mean's two scalars and the products, 3, and more only when the sums of products
/// would exceed what the lowest level holds (ScaledCentring::getHeadroomLevels).
///
/// Holds: the output's m (m + 1) / 2 pair tiles, m the number of columns; addData works on its
/// chunk's scaled columns.
class Heatmap : public Statistic
{
public:
  explicit Heatmap(const HeContext& he);
  ~Heatmap() override;

  /// checkSettings of Statistic, then at least 2 rows.
  /// @throws std::invalid_argument "set_metadata: at least 2 rows are needed ..." (requireTwoRows).
  void checkSettings(const AnalysisMetadata& metadata) const override;
  /// setMetadata of Statistic; the output takes the names and drops its tiles.
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// Returns 3 (the centring and scaling 2, the products), plus the levels that hold the sums of
  /// products (ScaledCentring::getHeadroomLevels).
  int getRequiredDepth(const AnalysisMetadata& metadata) const override;
  std::string describeRequiredDepth(const AnalysisMetadata& metadata) const override;
  /// Returns the output's tile per pair of columns (held) and, while a chunk is added, the
  /// larger of the centring (ScaledCentring::addWorkingMemory) and the products: the centred
  /// columns, the products in flight and the new tiles (working).
  StatisticMemory estimateMemory(const AnalysisMetadata& metadata) const override;

protected:
  /// checkLayout of Statistic, then the rows along the slots (ScaledCentring::checkLayout).
  void checkLayout(const CTileTensor& data) const override;
  /// Adds one checked chunk's products; the output changes only when every pair succeeded.
  void addChunk(const CTileTensor& data) override;
  std::shared_ptr<StatisticOutput> getOutput() const override;

private:
  std::shared_ptr<HeatmapOutput> output;
  // plan is how each column is scaled, worked out at setMetadata.
  std::vector<ScaledCentring::Column> plan;
};

} // namespace orvane
