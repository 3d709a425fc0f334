#pragma once

#include "ai/statistic/ColumnSpread.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

#include <string>
#include <utility>
#include <vector>

namespace orvane {

/// SimpleStatsOutput is the encrypted result of SimpleStats: per column the mean (in every slot)
/// and three tiles whose slots add up to the sums of (x - mean)^k / (n - 1) for k = 2, 3, 4, with
/// the interval factor z / sqrt(n). It decrypts into {"confidence_interval": {name: [low, high]},
/// "kurtosis": {...}, "mean": {...}, "skewness": {...}, "std": {...}, "variance": {...}}; each
/// inner object is null without columns. The kurtosis is not the excess kurtosis. A column is
/// constant when its values are equal, which its spread (ColumnSpread, from the metadata) tells
/// exactly: variance and std 0, skewness and kurtosis NaN, the interval [mean, mean]. Every other
/// column gets its figures as computed; when its variance is not above the context's noise
/// (the bound getVarianceResolution gives for the metadata's rows
/// and chunks, fixed at setMetadata), the member "precision_notes" names it (precisionNote) and the bits it
/// needs. The member is absent when no column needs a note.
///
/// Saved body (class name "SimpleStatsOutput"): the interval factor (double), the column names
/// (32-bit count, then the strings), then the means, the second, third and fourth moments, each
/// as a count (uint64) followed by complete saved CTiles, one per column, then the spreads (a
/// count, uint64, followed by one ColumnSpread body per column) and the noise bound (double).
class SimpleStatsOutput : public StatisticOutput
{
public:
  /// An empty output on the context, its interval factor 0.
  explicit SimpleStatsOutput(const HeContext& he);
  ~SimpleStatsOutput() override;

  std::string getStatisticType() const override { return "simpleStats"; }
  /// @throws std::runtime_error "SimpleStatsOutput::decryptDecode() failed: no data has been
  ///         added" while the moments are empty; the decryption errors.
  nlohmann::json decryptDecode() const override;
  /// Returns (mean - sd * intervalFactor, mean + sd * intervalFactor).
  std::pair<double, double> getConfidenceInterval(double mean, double sd) const;

  double getIntervalFactor() const { return intervalFactor; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const std::vector<CTile>& getMeans() const { return means; }
  const std::vector<CTile>& getVarianceTiles() const { return varianceTiles; }
  const std::vector<CTile>& getThirdMomentTiles() const { return thirdMomentTiles; }
  const std::vector<CTile>& getFourthMomentTiles() const { return fourthMomentTiles; }
  const std::vector<ColumnSpread>& getSpreads() const { return spreads; }
  /// Returns the noise bound of the variances (getVarianceResolution).
  double getVarianceNoiseBound() const { return varianceNoiseBound; }
  /// Replaces the names, the interval factor, the means, the spreads and the noise bound, and
  /// empties the moments.
  void setColumns(std::vector<std::string> names, double factor, std::vector<CTile> meanTiles,
                  std::vector<ColumnSpread> columnSpreads, double noiseBound);
  /// Replaces the three moment lists (one tile per column each).
  void setMoments(std::vector<CTile> second, std::vector<CTile> third, std::vector<CTile> fourth);

  void saveImpl(std::ostream& out) const override;
  /// Reads the body into temporaries and, when it is complete and valid, takes it.
  /// @throws std::runtime_error for counts or lengths beyond the limits, a list that does not hold
  ///         one tile per column, or truncated input; the tiles' load errors.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "SimpleStatsOutput"; }

private:
  double intervalFactor = 0;
  std::vector<CTile> means;
  std::vector<CTile> varianceTiles;
  std::vector<CTile> thirdMomentTiles;
  std::vector<CTile> fourthMomentTiles;
  std::vector<ColumnSpread> spreads;
  double varianceNoiseBound = 0;
  std::vector<std::string> columnNames;
};

} // namespace orvane
