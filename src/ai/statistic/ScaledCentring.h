#pragma once

#include <vector>

namespace orvane {

class AnalysisMetadata;
class CTileTensor;
class HeContext;

/// ScaledCentring centres the columns of an encrypted chunk on their means and scales each by a
/// power of two, 2^-a, so that the products of the heat map and the powers of the simple
/// statistics stay within what the context holds at the level where they are computed, and far
/// above its noise, whatever the magnitude of the data: with a the column's magnitude exponent e
/// (every |value| below 2^e, from the metadata), every centred value lies below 2 in magnitude,
/// its fourth power below 16. The key holder undoes the scaling after decryption.
///
/// The values are x 2^-a (one exact scalar product) minus the mean 2^-a: the column sum times
/// 2^-j, then times 2^(j - a) / n in the slots of the chunk's rows and 0 in the others (j = a +
/// ceil(log2 n), at most f, so that both scalars keep f bits), so that the padding slots of a
/// partial row tile stay 0 and the products need no further clearing. The values are at two
/// levels below the metadata's chain index and one below the data's: the heat map's products at
/// three, the fourth powers at four.
///
/// a is e limited to [-f, f] (f the fractional bits): 2^-a times the scale 2^f stays a whole
/// number, encoded exactly. Above f (only with more integer than fractional bits) the values
/// exceed 2, and the depth takes the levels that hold them (getHeadroomLevels).
class ScaledCentring
{
public:
  /// Returns the exponent a by which a column of magnitude exponent e is scaled: e limited to
  /// [-f, f].
  static int getScaleExponent(const HeContext& he, int magnitudeExponent);
  /// Returns the exponent j by which the column sum of numRows rows is first scaled:
  /// min(a + ceil(log2 numRows), f).
  static int getSumExponent(const HeContext& he, int scaleExponent, int numRows);
  /// Returns the last scalar of the mean, 2^(j - a) / numRows.
  static double getMeanScalar(const HeContext& he, int scaleExponent, int numRows);
  /// Returns the levels beyond those its operations take that a statistic needs so that its sums
  /// of powers up to power stay within what the context holds: the least c with (row tiles)
  /// 2^((e - a + 1) power) <= 2^(i + c f - 2) for every column (i the integer bits, the lowest
  /// prime f + i bits), 0 when the context has no integer precision.
  static int getHeadroomLevels(const AnalysisMetadata& metadata, int power);
  /// Refuses a chunk whose rows do not lie along the slots in order, one per slot, with zeros in
  /// the padding slots, as AnalysisData::encodeEncrypt lays them out.
  /// @throws std::invalid_argument (reported) "Can't add data to statistic: the rows must lie
  ///         along the slots in order, one per slot, with known padding slots, as
  ///         AnalysisData::encodeEncrypt encrypts them"
  static void checkLayout(const CTileTensor& data);
  /// Returns, for every column of a chunk (laid out as checkLayout takes it), its values centred
  /// on the metadata's means and scaled by 2^-a, with zeros in the padding slots.
  static std::vector<CTileTensor> getColumns(const AnalysisMetadata& metadata, const CTileTensor& data);
};

} // namespace orvane
