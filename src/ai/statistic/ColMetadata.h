#pragma once

#include "ai/statistic/ColumnSpread.h"
#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"
#include "math/tile/CTileTensor.h"

#include <iostream>
#include <string>

namespace orvane {

class AnalysisDataPlain;
class HeContext;
class TTShape;

/// ColMetadata is the encrypted metadata of one data column, worked out in the clear before
/// encryption: the column's sum, and the lower limit, upper limit and scale of its histogram.
/// The sum is a tile holding it in every slot; each of the three histogram values is a tile
/// tensor of one tile (tile sizes [slot count, 1], original sizes [1, 1], dimension 0
/// duplicated slot-count times) holding its scalar in every slot, so that it broadcasts over the
/// rows of a data column.
///
/// The limits widen the column's range [min, max] outward by 5% of each end's magnitude (by 0.5
/// for an end at 0), so that the extremes fall strictly inside the outer bins and every scaled
/// difference stays inside [-1, 1], the input range of the sign approximation.
///
/// Its spread (ColumnSpread) tells the key holder, exactly, whether the column is constant.
///
/// Its magnitude exponent e, in the clear, is the least whole number with every |value| below
/// 2^e (0 for a column of zeros): the heat map and the simple statistics scale the column's
/// centred values by 2^-e, so that their powers stay within what the context holds and well
/// above its noise, and undo the scaling after decryption. Merging keeps the largest exponent.
/// It shows whoever holds the metadata the power of two of the column's largest magnitude.
///
/// Owned by value by AnalysisMetadata. Saved without header: the column index (int32), then the
/// sum (a saved CTile), the lower limit, upper limit and scale (saved CTileTensors), the spread
/// (its bare body) and the magnitude exponent (int32).
class ColMetadata : public Printable
{
public:
  /// Computes and encrypts the metadata of column columnIndex of data at the top chain index.
  /// @throws std::invalid_argument for a column index outside the table or a table without rows.
  ColMetadata(const HeContext& he, const AnalysisDataPlain& data, int columnIndex);
  /// An empty tile and empty tile tensors, to be loaded.
  explicit ColMetadata(const HeContext& he);
  ~ColMetadata() override;
  ColMetadata(const ColMetadata& src);
  ColMetadata(ColMetadata&& src) noexcept;
  ColMetadata& operator=(const ColMetadata& src);
  ColMetadata& operator=(ColMetadata&& src);

  /// Returns a copy with the column index and magnitude exponent and empty tiles: what the
  /// statistics' memory estimates read, with no ciphertext copied.
  ColMetadata getClearCopy() const;
  /// Returns the clear part of the metadata of column columnIndex of data (getClearCopy), found
  /// without encrypting anything: what the statistics' estimates read before the table is encrypted.
  /// @throws std::invalid_argument as the constructor of a table's column.
  static ColMetadata getClearOf(const HeContext& he, const AnalysisDataPlain& data, int columnIndex);

  int getColumnIndex() const { return columnIndex; }
  /// Returns the encrypted column sum.
  const CTile& getSum() const { return sum; }
  /// Returns the lower (0) or upper (1) histogram limit.
  /// @throws std::invalid_argument as verifyLimitIndex.
  const CTileTensor& getHistogramLimit(int limitIndex) const;
  /// Returns the encrypted 1 / (upper limit - lower limit).
  const CTileTensor& getScaleForHistogram() const { return scaleForHistogram; }
  /// Returns the spread, which tells whether the column is constant.
  const ColumnSpread& getSpread() const { return spread; }
  /// Returns the least e with every |value| of the column below 2^e.
  int getMagnitudeExponent() const { return magnitudeExponent; }

  /// The range of a magnitude exponent: that of a finite double's.
  static constexpr int MIN_MAGNITUDE_EXPONENT = -1074;
  static constexpr int MAX_MAGNITUDE_EXPONENT = 1024;
  /// Returns the least e with |value| below 2^e for a finite value (0 for 0).
  static int getMagnitudeExponent(double value);

  /// Returns the histogram limit of a plain value: for limit index 0 (a lower limit)
  /// value - 0.05 |value|, or -0.5 for a value of 0; for limit index 1 (an upper limit)
  /// value + 0.05 |value|, or 0.5 for a value of 0.
  /// @throws std::invalid_argument as verifyLimitIndex.
  static double getHistogramLimit(double value, int limitIndex);
  /// Returns 1 / (getHistogramLimit(max, 1) - getHistogramLimit(min, 0)).
  static double getScaleForHistogram(double min, double max);
  /// @throws std::invalid_argument "limitIndex must be 0 or 1, while a value of <i> is given."
  static void verifyLimitIndex(int limitIndex);
  /// Returns the layout of the three histogram tensors on a context of slots slots.
  static TTShape getLimitShape(int slots);

  /// Adds the other column's sum and spread into these and keeps the larger magnitude exponent;
  /// the limits and the scale stay. Nothing changes when it throws.
  /// @throws std::invalid_argument "The column index of the given other
  ///         ColMetadata (<i>) is different than the column index of this ColMetadta<j>.";
  ///         "operand belongs to another context"; ColumnSpread::add's errors.
  void add(const ColMetadata& other);

  /// Writes the body.
  std::streamoff save(std::ostream& out) const;
  /// Reads a body into a temporary on he and, when it is complete and valid, takes it.
  /// @throws std::runtime_error for a truncated stream, tensors of another layout or a magnitude
  ///         exponent out of range; the saved objects' header errors.
  std::streamoff load(const HeContext& he, std::istream& in);

  /// Prints the title and the sum (nothing at VERBOSITY_NONE).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext* he;
  int columnIndex = -1;
  CTile sum;
  CTileTensor lowerLimit;
  CTileTensor upperLimit;
  CTileTensor scaleForHistogram;
  ColumnSpread spread;
  int magnitudeExponent = 0;

  // readColumn sets the sum, least and largest value of column columnIndex of data, refusing a
  // column outside the table or a table without rows.
  void readColumn(const AnalysisDataPlain& data, double& total, double& min, double& max) const;
};

} // namespace orvane
