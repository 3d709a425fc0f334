#pragma once

#include "ai/statistic/Statistic.h"

#include <memory>

namespace orvane {

class SimpleStatsOutput;

/// SimpleStats (type "simpleStats") yields per column the mean, the sample variance, the
/// standard deviation, the skewness, the kurtosis and a confidence interval of the mean. Under
/// encryption it takes the means from the merged metadata's sums and adds up, slot by slot over
/// the row tiles of every chunk, the second, third and fourth powers of the centred values
/// divided by n - 1; the padding slots of a partial last row tile are cleared first.
/// SimpleStatsOutput::decryptDecode finishes the figures in the clear.
///
/// Configuration (init, a JSON object): "confidence_level", strictly between 0 and 1 (default
/// 0.95); the interval factor z / sqrt(n) is fixed at setMetadata.
class SimpleStats : public Statistic
{
public:
  explicit SimpleStats(const HeContext& he);
  ~SimpleStats() override;

  /// Reads "confidence_level" from an object; other values change nothing.
  /// @throws nlohmann::json::type_error 302 for a value that is not a number;
  ///         std::invalid_argument "SimpleStats initialization failed: \"confidence_leve\" parameter
  ///         must be in the range (0, 1), while the given confidence_level is <c>." (six decimals).
  void init(const nlohmann::json& config) override;
  /// checkMetadata of Statistic, then at least 2 rows.
  /// @throws std::invalid_argument "SimpleStats::setMetadata() failed: at least 2 rows are needed,
  ///         while the metadata holds <n>."
  void checkMetadata(const AnalysisMetadata& metadata) const override;
  /// The checks of Statistic::setMetadata; then the output takes the names, the interval factor
  /// and the means (sum / n, computed in parallel over the columns).
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// Adds one chunk's moments; the output changes only when every column succeeded.
  void addData(const CTileTensor& data) override;
  /// Returns 4: the centring, the scaling by 1 / (n - 1) and the powers up to the fourth.
  int getRequiredDepth(const AnalysisMetadata& metadata) const override;
  std::string describeRequiredDepth(const AnalysisMetadata& metadata) const override;
  /// Returns the means and the three moment tiles per column (held) and, while a chunk is added,
  /// the means' tensor, the centred data, one column's powers and the new moment tiles (working).
  StatisticMemory estimateMemory(const AnalysisMetadata& metadata) const override;
  /// Returns the output (shared, not a copy).
  std::shared_ptr<StatisticOutput> compute() const override;

  double getConfidenceLevel() const { return confidenceLevel; }

  /// Returns the two-sided normal quantile of a confidence level c: sqrt(2) erfinv(2p - 1) with
  /// p = (1 + c) / 2 (1.959964 for 0.95).
  static double getZValue(double confidenceLevel);
  /// Returns the standard normal quantile of p: sqrt(2) erfinv(2p - 1).
  static double inverseNormalCdf(double p);

private:
  double confidenceLevel = 0.95;
  std::shared_ptr<SimpleStatsOutput> output;
};

} // namespace orvane
