#pragma once

#include "ai/statistic/ColumnSpread.h"
#include "ai/statistic/ScaledCentring.h"
#include "ai/statistic/SumNoise.h"
#include "hebase/CTile.h"

#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

namespace orvane {

class AnalysisMetadata;
class Encoder;
class HeContext;

/// MomentColumns is what the outputs of the heat map and the simple statistics keep of the
/// metadata to finish their sums after decryption: per column the masked constancy check of its
/// spread (ColumnSpread::getConstancyCheck, which tells a constant column and nothing more), the
/// exponent a and the factor P (2^-a as encoded) by which ScaledCentring scaled its centred
/// values, and the row and chunk counts. A decrypted sum adds the slots that hold a row in some
/// row tile (the first min(slots, rows)); the others hold only noise. The noise of the sums is
/// SumNoise's for these counts on the output's context.
///
/// Saved without header: the number of checks (uint64) and each check (a saved CTile), the number
/// of columns again (uint64) and per column its exponent (int32) and factor (double), the row
/// count and the chunk count (int32 each).
class MomentColumns
{
public:
  /// No columns, on the context.
  explicit MomentColumns(const HeContext& he);
  /// The columns of the metadata, scaled as plan says (ScaledCentring::getPlan), each with a
  /// fresh constancy check.
  static MomentColumns fromMetadata(const AnalysisMetadata& metadata, const std::vector<ScaledCentring::Column>& plan);

  int getNumColumns() const { return static_cast<int>(exponents.size()); }
  int getNumRows() const { return numRows; }
  int getNumChunks() const { return numChunks; }
  /// Returns the columns' masked constancy checks.
  const std::vector<CTile>& getConstancyChecks() const { return checks; }
  const std::vector<int>& getExponents() const { return exponents; }
  /// Returns the factors P by which the columns' centred values were multiplied.
  const std::vector<double>& getFactors() const { return factors; }
  /// Returns the noise model of the sums.
  SumNoise getNoise() const { return SumNoise(*he, numRows, numChunks); }

  /// Returns the sum of the slots of a decrypted sum tile that hold a row.
  double decryptSum(const Encoder& encoder, const CTile& tile) const;
  /// Returns the mean of a column from its encrypted sum (every slot holds it): the slots
  /// averaged, over the row count.
  double decryptMean(const Encoder& encoder, const CTile& sum) const;
  /// Returns whether a column is constant (ColumnSpread::decryptIsConstant of its check).
  /// @throws std::out_of_range for a column outside the list.
  bool decryptIsConstant(const Encoder& encoder, int column) const;

  /// Writes the body.
  void save(std::ostream& out) const;
  /// Reads a body of numColumns columns into a temporary and, when it is complete and valid, takes
  /// it.
  /// @throws std::runtime_error "<who>: <n> constancy checks for <m> columns" (or scales); "<who>: the
  ///         scale factor of column <i> is not 2^-a"; "<who>: <r> rows do not fit <c> chunks";
  ///         a value out of range, truncated input; the tiles' load errors.
  void load(std::istream& in, std::size_t numColumns, const std::string& who);

private:
  const HeContext* he;
  std::vector<CTile> checks;
  std::vector<int> exponents;
  std::vector<double> factors;
  int numRows = 0;
  int numChunks = 1;
};

} // namespace orvane
