#pragma once

#include "ai/statistic/MomentColumns.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/SumNoise.h"
#include "hebase/CTile.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

/// HeatmapOutput is the encrypted result of a Heatmap: for every pair of columns (row <= col) a
/// tile whose slots add up to the sum Sjk of the products of the centred values scaled by 2^-a
/// (ScaledCentring), with what finishes the sums (MomentColumns). It decrypts into the Pearson
/// correlations Sjk / sqrt(Sjj Skk) (the scaling and n - 1 cancel), {"data": [{"col", "row",
/// "value"}, ...]}: every pair in ascending (row, col) order, a pair of distinct columns listed in
/// both directions, each column with itself 1; "data" is null without columns. A column is
/// constant when its values are equal, which its masked constancy check
/// (ColumnSpread::getConstancyCheck) tells exactly: its correlations, with itself included, are
/// NaN (0 / 0).
///
/// Every other pair gets its correlation as computed, except one beyond +-1 by no more than its
/// error bound (exactly collinear columns), which is put at +-1, and one whose error bound is not
/// finite (the noise leaves it unresolved), which reads NaN. The member "precision_notes"
/// names both columns of a pair whose error bound on the context (SumNoise) exceeds 1e-3, or whose
/// value is impossible (beyond +-1 by more than its bound, or a column's sum of squares not above
/// 0), with the bound and the fractional bits that would resolve it: "column x: its correlation with y 0.53 (off by up
/// to 0.02) is within the noise of the context's 30 fractional bits; resolving it needs at least 35 fractional bits".
/// The member is absent when no column needs a note.
///
/// Saved body (class name "HeatmapOutput"): the column names (32-bit count, then the strings),
/// the number of tiles (uint64, at most 100000), then per tile in map order its row and col
/// (int32 each) and the tile as a complete saved CTile; then the MomentColumns body.
class HeatmapOutput : public StatisticOutput
{
public:
  using CovarianceMap = std::map<std::pair<int, int>, CTile>;

  /// The most tiles a load accepts.
  static constexpr std::size_t MAX_TILES = 100000;

  /// An empty output on the context.
  explicit HeatmapOutput(const HeContext& he);
  ~HeatmapOutput() override;

  std::string getStatisticType() const override { return "heatmap"; }
  /// @throws std::out_of_range "map::at:  key not found" for a pair without tile (before any
  ///         data was added); the decryption errors.
  nlohmann::json decryptDecode() const override;
  /// As decryptDecode, knowing the means of the columns (by name; the simple statistics' "mean" of
  /// the same table) and the shifts the simple statistics' notes name: the note on a column narrow
  /// beside its mean names the shift of the simple statistics where a trial of it resolves the
  /// column's noted correlations, or where the noise leaves the column's spread or a partner's
  /// unknown; otherwise its mean to the fewest digits that resolve them (the mean as it reads where
  /// the spread is unknown), or no shift where none does. Without a column's mean, its note names
  /// the steps that give the shift (SumNoise::UNNAMED_CORRELATION_SHIFT). A column whose noted
  /// correlations are with such columns is told their shifts (SumNoise::describePartnerShifts),
  /// and its own advice only for the rest.
  nlohmann::json decryptDecode(const std::map<std::string, double>& means,
                               const std::map<std::string, double>& shifts) const;
  /// Returns the listing of correlations by (row, col), as decryptDecode gives it.
  /// @throws std::out_of_range for an index outside the column names.
  nlohmann::json correlationsToJson(const std::map<std::pair<int, int>, double>& correlations) const;
  /// Returns value, or +-limit for a value beyond +-limit by no more than bound.
  static double clampToLimit(double value, double limit, double bound);
  /// @throws std::runtime_error "Invalid column index (<i>) has
  ///         been read from the given stream. Column indexes must be non-negative and smaller than
  ///         <n>." for an index outside the column names.
  void validateColumnIndex(int index) const;

  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const CovarianceMap& getCovarianceTiles() const { return covarianceTiles; }
  const MomentColumns& getColumns() const { return columns; }
  /// Replaces the names, the columns (one per name) and the tiles.
  void setContent(std::vector<std::string> names, MomentColumns momentColumns, CovarianceMap tiles);
  /// Replaces the tiles.
  void setTiles(CovarianceMap tiles);

  void saveImpl(std::ostream& out) const override;
  /// Reads the body into temporaries and, when it is complete and valid, takes it.
  /// @throws std::runtime_error for counts or lengths beyond the limits, an invalid column index
  ///         or truncated input; the tiles' load errors.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "HeatmapOutput"; }

private:
  std::vector<std::string> columnNames;
  CovarianceMap covarianceTiles;
  MomentColumns columns;

  // precisionNotes returns the notes on the pairs whose correlation the noise may put beyond its
  // tolerance, or that are impossible, under both columns (null when there are none); it puts a
  // correlation beyond +-1 by no more than its bound at the limit.
  nlohmann::json precisionNotes(const std::map<std::pair<int, int>, double>& sums,
                                std::map<std::pair<int, int>, double>& corr, const std::vector<bool>& constant,
                                const std::map<std::string, double>& means,
                                const std::map<std::string, double>& shifts) const;
  // findShift returns the mean of column j to the fewest digits, three at least, by which its
  // values shifted before encryption resolve its correlations with partners, or nothing; the mean
  // as it reads where the noise leaves its spread or a partner unknown. A named shift (the simple
  // statistics') is taken where that trial accepts it or cannot be made. cols and relative hold the
  // partners as their own notes leave them (a column too small for the fractional bits scaled up).
  std::optional<double> findShift(const SumNoise& noise, const std::vector<SumNoise::Column>& cols,
                                  const std::vector<double>& relative,
                                  const std::map<std::pair<int, int>, double>& corr, int j,
                                  const std::vector<int>& partners, double mean, std::optional<double> named) const;
  // validateColumnIndexOf checks index against a number of names.
  static void validateColumnIndexOf(int index, std::size_t numNames);
};

} // namespace orvane
