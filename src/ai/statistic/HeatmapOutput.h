#pragma once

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
/// A column whose variance cannot be told from 0 (getZeroVarianceBound of mean 0; the output
/// holds no means) is constant: its correlations, with itself included, are NaN.
///
/// Saved body (class name "HeatmapOutput"): the column names (32-bit count, then the strings),
/// the number of tiles (uint64, at most 100000), then per tile in map order its row and col
/// (int32 each) and the tile as a complete saved CTile.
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
  /// Replaces the names and the tiles.
  void setContent(std::vector<std::string> names, CovarianceMap tiles);

  void saveImpl(std::ostream& out) const override;
  /// Reads the body into temporaries and, when it is complete and valid, takes it.
  /// @throws std::runtime_error for counts or lengths beyond the limits, an invalid column index
  ///         or truncated input; the tiles' load errors.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "HeatmapOutput"; }

private:
  std::vector<std::string> columnNames;
  CovarianceMap covarianceTiles;

  // validateColumnIndexOf checks index against a number of names.
  static void validateColumnIndexOf(int index, std::size_t numNames);
};

} // namespace orvane
