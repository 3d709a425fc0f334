#pragma once

#include "ai/statistic/ColumnSpread.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

/// HeatmapOutput is the encrypted result of a Heatmap: for every pair of columns (row <= col) a
/// tile whose slots add up to the pair's sample covariance. It decrypts into the Pearson
/// correlations, {"data": [{"col", "row", "value"}, ...]}: every pair in ascending (row, col)
/// order, a pair of distinct columns listed in both directions; "data" is null without columns.
/// A column is constant when its values are equal, which its spread (ColumnSpread, from the
/// metadata) tells exactly: its correlations, with itself included, are NaN (0 / 0). Every other
/// column gets its correlations as computed; when its variance is not above the context's noise
/// (the bound getVarianceResolution gives for the metadata's rows
/// and chunks, fixed at setMetadata), the member "precision_notes" names it (precisionNote) and the bits it
/// needs. The member is absent when no column needs a note.
///
/// Saved body (class name "HeatmapOutput"): the column names (32-bit count, then the strings),
/// the number of tiles (uint64, at most 100000), then per tile in map order its row and col
/// (int32 each) and the tile as a complete saved CTile; then the spreads (a count, uint64,
/// followed by one ColumnSpread body per column) and the noise bound (double).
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
  /// Returns the listing of correlations by (row, col), as decryptDecode gives it.
  /// @throws std::out_of_range for an index outside the column names.
  nlohmann::json correlationsToJson(const std::map<std::pair<int, int>, double>& correlations) const;
  /// @throws std::runtime_error "HeatmapOuput::loadImpl failed: invalid column index (<i>) has
  ///         been read from the given stream. Column indexes must be non-negative and smaller than
  ///         <n>." for an index outside the column names.
  void validateColumnIndex(int index) const;

  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const CovarianceMap& getCovarianceTiles() const { return covarianceTiles; }
  const std::vector<ColumnSpread>& getSpreads() const { return spreads; }
  /// Returns the noise bound of the variances (getVarianceResolution).
  double getVarianceNoiseBound() const { return varianceNoiseBound; }
  /// Replaces the names, the spreads (one per name), the noise bound and the tiles.
  void setContent(std::vector<std::string> names, std::vector<ColumnSpread> columnSpreads, double noiseBound,
                  CovarianceMap tiles);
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
  std::vector<ColumnSpread> spreads;
  double varianceNoiseBound = 0;

  // validateColumnIndexOf checks index against a number of names.
  static void validateColumnIndexOf(int index, std::size_t numNames);
};

} // namespace orvane
