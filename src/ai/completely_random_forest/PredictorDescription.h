#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <random>
#include <set>
#include <utility>

namespace orvane {

/// PredictorDescription describes one predictor of the completely random forest: the columns of
/// the one-hot samples tensor that represent its values and whether it is ordinal (its columns in
/// ascending order are the order of its values) or categorical. It also draws the random
/// partitions of its columns that split a tree node.
class PredictorDescription
{
public:
  /// Largest number of columns that load accepts.
  static constexpr std::size_t MAX_LOADED_COLUMNS = 100000;

  /// 0: a categorical predictor; any other value: an ordinal predictor.
  int32_t isOrdinal = 0;
  /// The column indexes that represent the predictor's values.
  std::set<int> columns;

  PredictorDescription() = default;
  PredictorDescription(int32_t isOrdinal, std::set<int> columns);

  /// Returns getOrdinalPartition for an ordinal predictor, getCategoricalPartition otherwise.
  std::pair<std::set<int>, std::set<int>> getRandomPartition(std::mt19937& generator) const;

  /// Sends each column, in ascending order, to the second set when MathUtils::randInt(0, 1)
  /// gives 1 and to the first set otherwise, and draws again from scratch until both sets are
  /// non-empty.
  /// @throws std::logic_error for fewer than two columns, which can never be split so.
  std::pair<std::set<int>, std::set<int>> getCategoricalPartition(std::mt19937& generator) const;

  /// Draws k = MathUtils::randInt(1, number of columns - 1); the k smallest columns form the
  /// first set, the others the second.
  /// @throws std::logic_error for fewer than two columns.
  std::pair<std::set<int>, std::set<int>> getOrdinalPartition(std::mt19937& generator) const;

  /// Writes the kind (32-bit), the number of columns (64-bit) and each column (32-bit, ascending).
  void save(std::ostream& stream) const;

  /// Reads the form written by save into a temporary, then takes it.
  /// @throws std::runtime_error for more than MAX_LOADED_COLUMNS columns (readSizeTChecked), for
  ///         columns that are not strictly ascending, or on a truncated stream; nothing changes.
  void load(std::istream& stream);

  bool operator==(const PredictorDescription& other) const = default;
};

} // namespace orvane
