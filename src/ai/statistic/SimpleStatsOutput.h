#pragma once

#include "ai/statistic/MomentColumns.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class Encoder;

/// SimpleStatsOutput is the encrypted result of SimpleStats: per column the metadata's sum (in
/// every slot) and three tiles whose slots add up to the sums S2, S3, S4 of d^2, d^3 and d^4, d
/// the centred values scaled by 2^-a (ScaledCentring), with the interval factor z / sqrt(n) and
/// what finishes the sums (MomentColumns). It decrypts into {"confidence_interval": {name: [low,
/// high]}, "kurtosis": {...}, "mean": {...}, "skewness": {...}, "std": {...}, "variance": {...}}:
/// the mean is the sum's slots averaged, over n; the variance 4^a S2 / (n - 1), the skewness
/// sqrt(n - 1) S3 / S2^1.5 and the kurtosis (n - 1) S4 / S2^2 (not the excess kurtosis); each inner
/// object is null without columns. A column is constant when its values are equal, which its
/// masked constancy check (ColumnSpread::getConstancyCheck) tells exactly: variance and std 0,
/// skewness and kurtosis NaN, the interval [mean, mean].
///
/// Every other column gets its figures as computed, except those whose error bound is not finite
/// (the noise leaves them unresolved), which read NaN; the member "precision_notes" names a
/// column with each figure ("mean", "variance", "std", "skewness", "kurtosis",
/// "confidence_interval") whose error bound on the context (SumNoise) exceeds its tolerance, or
/// whose value is impossible by more than its bound (a variance not above 0, a kurtosis below
/// (n - 1) / n + skewness^2; a kurtosis below that by no more is given at it), with the bound and
/// the fractional bits that would resolve it: "column x: its variance 2.5e-13 (off by up
/// to 3e-12), std ... are within the noise of the context's 40 fractional bits; resolving it needs
/// at least 52 fractional bits". A column narrow beside its mean is told the shift by its mean
/// that a trial resolves (findShift). The member is absent when no column needs a note.
///
/// Saved body (class name "SimpleStatsOutput"): the interval factor (double), the column names
/// (32-bit count, then the strings), then the sums, the second, third and fourth moments, each as
/// a count (uint64) followed by complete saved CTiles, one per column, then the MomentColumns
/// body.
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
  /// As decryptDecode, putting into shifts (by column name) the shift each note names.
  nlohmann::json decryptDecode(std::map<std::string, double>& shifts) const;
  /// Returns (mean - sd * intervalFactor, mean + sd * intervalFactor).
  std::pair<double, double> getConfidenceInterval(double mean, double sd) const;

  double getIntervalFactor() const { return intervalFactor; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  /// Returns the columns' encrypted sums, from which the means are decrypted.
  const std::vector<CTile>& getSums() const { return sums; }
  const std::vector<CTile>& getVarianceTiles() const { return varianceTiles; }
  const std::vector<CTile>& getThirdMomentTiles() const { return thirdMomentTiles; }
  const std::vector<CTile>& getFourthMomentTiles() const { return fourthMomentTiles; }
  const MomentColumns& getColumns() const { return columns; }
  /// Replaces the names, the interval factor, the sums and the columns, and empties the moments.
  void setColumns(std::vector<std::string> names, double factor, std::vector<CTile> sumTiles,
                  MomentColumns momentColumns);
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
  std::vector<CTile> sums;
  std::vector<CTile> varianceTiles;
  std::vector<CTile> thirdMomentTiles;
  std::vector<CTile> fourthMomentTiles;
  MomentColumns columns;
  std::vector<std::string> columnNames;

  // Assessment is what a column's decrypted sums give: its figures, the notes on those the noise
  // may put beyond their tolerances (or that are impossible), and the largest finite ratio of a
  // noted figure's bound to its tolerance.
  struct Assessment
  {
    double variance = 0;
    double sd = 0;
    double skewness = 0;
    double kurtosis = 0;
    std::pair<double, double> interval;
    std::vector<std::string> items;
    double ratio = 0;
  };
  // assess returns the figures of a column of the given sums, mean and factor, and their notes.
  Assessment assess(const SumNoise& noise, SumNoise::Column c, double mean, double factor) const;
  // findShift returns the mean to the fewest significant digits, three at least, by which a
  // column of the given sums, mean and factor, its values shifted before encryption, gets no note
  // in a trial of its figures at the scale exponent the shifted values take at most, or nothing
  // when none does.
  std::optional<double> findShift(const SumNoise& noise, SumNoise::Column c, double mean, double factor) const;
  // decryptColumn writes the figures of column i into res, and its note when it needs one; the
  // shift the note names into shifts.
  void decryptColumn(const Encoder& encoder, std::size_t i, nlohmann::json& res,
                     std::map<std::string, double>& shifts) const;
};

} // namespace orvane
