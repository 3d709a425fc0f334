#pragma once

#include "ai/statistic/ScaledCentring.h"
#include "ai/statistic/Statistic.h"

#include <memory>
#include <vector>

namespace orvane {

class SimpleStatsOutput;

/// SimpleStats (type "simpleStats") yields per column the mean, the sample variance, the
/// standard deviation, the skewness, the kurtosis and a confidence interval of the mean. Under
/// encryption it centres each column on the merged metadata's mean and scales it by 2^-a
/// (ScaledCentring: a from the column's magnitude, so every centred value is below 2 and its
/// fourth power below 16, whatever the data), and adds up, slot by slot over the row tiles of
/// every chunk, the second, third and fourth powers. SimpleStatsOutput::decryptDecode finishes the
/// figures in the clear: it divides by n - 1 and undoes the scaling there, where neither can
/// overflow nor lose the small values to the noise.
///
/// Levels: the mean's two scalars (the centred values are two levels below the metadata), the
/// square, and the cube and fourth power: 4, and more only when the sums of fourth powers would
/// exceed what the lowest level holds (ScaledCentring::getHeadroomLevels: not at 20 integer bits
/// below 2^14 row tiles).
///
/// Holds: the output's m sums (the metadata's, for the means) and 3 m moment tiles, m the number
/// of columns; addData works on its chunk's scaled columns and their powers.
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
  ///         std::invalid_argument "SimpleStats initialization failed: \"confidence_level\"
  ///         parameter must be in the range (0, 1), while the given confidence_level is <c>." (six
  ///         decimals).
  void init(const nlohmann::json& config) override;
  /// checkSettings of Statistic, then at least 2 rows.
  /// @throws std::invalid_argument "set_metadata: at least 2 rows are needed ..." (requireTwoRows).
  void checkSettings(const AnalysisMetadata& metadata) const override;
  /// The checks of Statistic::setMetadata; then the output takes the names, the interval factor,
  /// the metadata's sums and what it needs to finish them (MomentColumns).
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// Returns 4 (the centring and scaling 2, the square, the fourth power), plus the levels that
  /// hold the sums of fourth powers (ScaledCentring::getHeadroomLevels).
  int getRequiredDepth(const AnalysisMetadata& metadata) const override;
  std::string describeRequiredDepth(const AnalysisMetadata& metadata) const override;
  /// Returns the sums and the three moment tiles per column (held) and, while a chunk is added,
  /// the larger of the centring (ScaledCentring::addWorkingMemory) and the powers: the centred
  /// columns, one column's powers and the new moment tiles (working).
  StatisticMemory estimateMemory(const AnalysisMetadata& metadata) const override;

  double getConfidenceLevel() const { return confidenceLevel; }

  /// Returns the two-sided normal quantile of a confidence level c: sqrt(2) erfinv(2p - 1) with
  /// p = (1 + c) / 2 (1.959964 for 0.95).
  static double getZValue(double confidenceLevel);
  /// Returns the standard normal quantile of p: sqrt(2) erfinv(2p - 1).
  static double inverseNormalCdf(double p);

protected:
  /// checkLayout of Statistic, then the rows along the slots (ScaledCentring::checkLayout).
  void checkLayout(const CTileTensor& data) const override;
  /// Adds one checked chunk's moments; the output changes only when every column succeeded.
  void addChunk(const CTileTensor& data) override;
  std::shared_ptr<StatisticOutput> getOutput() const override;

private:
  double confidenceLevel = 0.95;
  std::shared_ptr<SimpleStatsOutput> output;
  // plan is how each column is scaled, worked out at setMetadata.
  std::vector<ScaledCentring::Column> plan;
};

} // namespace orvane
