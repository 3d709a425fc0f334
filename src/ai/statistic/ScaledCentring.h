#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

class AnalysisMetadata;
class CTileTensor;
class HeContext;
class StatisticMemory;

/// ScaledCentring centres the columns of an encrypted chunk on their means and scales each by a
/// power of two, 2^-a, so that the products of the heat map and the powers of the simple
/// statistics stay within what the context holds at the level where they are computed, and far
/// above its noise, whatever the magnitude of the data: with a the column's magnitude exponent e
/// (every |value| below 2^e, from the metadata), every centred value lies below 2 in magnitude,
/// its fourth power below 16. The key holder undoes the scaling after decryption.
///
/// The values are x P (one scalar product at the working chain index w, the same for every chunk)
/// minus the mean P: the column sum times 2^-j, then times P / (n 2^-j) in the slots of the
/// chunk's rows and 0 in the others (j = a + ceil(log2 n), at most f, so that both scalars keep
/// about f bits), so that the padding slots of a partial row tile stay 0 and the products need no
/// further clearing. P is 2^-a as the backend encodes it at w (getScaleFactor: rounded to the
/// scale of that level, 2^(a - f - 1) relative at most), and the mean's last scalar is computed
/// from the first's encoded value, so that the centring stays exact to the scalars' last bit and
/// the key holder undoes P itself. w is one below the levels the statistic needs (the data is
/// brought down to it), so the heat map's products land at chain index 0 and the fourth powers
/// too, whatever the context's depth.
///
/// a is e limited to [-f, f] (f the fractional bits): 2^-a times the scale 2^f stays a whole
/// number. Above f (only with more integer than fractional bits) the values exceed 2, and the
/// depth takes the levels that hold them (getHeadroomLevels).
class ScaledCentring
{
public:
  /// Returns the exponent a by which a column of magnitude exponent e is scaled: e limited to
  /// [-f, f].
  static int getScaleExponent(const HeContext& he, int magnitudeExponent);
  /// Returns the exponent j by which the column sum of numRows rows is first scaled:
  /// min(a + ceil(log2 numRows), f), f the fractional bits.
  static int getSumExponent(int fractionalBits, int scaleExponent, int numRows);
  /// Returns the value a scalar takes once the backend encodes it at a chain index (the mockup,
  /// and a backend that does not decode, keep it as it is).
  static double getEncodedScalar(const HeContext& he, double value, int chainIndex);
  /// Returns P, the factor by which the centred values of a column scaled by 2^-a are multiplied:
  /// 2^-a as encoded at the working chain index.
  static double getScaleFactor(const HeContext& he, int scaleExponent, int workingChainIndex);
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
  /// ScaledCentring::Column is how one column is scaled: its exponent a, its factor P (2^-a as
  /// encoded at the working chain index), the scalar 2^-j that first scales its sum and the mean's
  /// last scalar P / (n 2^-j as encoded). Worked out once per metadata (getPlan).
  struct Column
  {
    int exponent = 0;
    double factor = 1;
    double sumScalar = 1;
    double meanScalar = 1;
  };
  /// Returns the scaling of every column of the metadata at the working chain index.
  static std::vector<Column> getPlan(const AnalysisMetadata& metadata, int workingChainIndex);
  /// Returns, for every column of a chunk (laid out as checkLayout takes it, at the working chain
  /// index or above), its values centred on the metadata's means and multiplied by the column's
  /// factor, with zeros in the padding slots, one level below the working chain index.
  static std::vector<CTileTensor> getColumns(const AnalysisMetadata& metadata, const std::vector<Column>& plan,
                                             const CTileTensor& data, int workingChainIndex);
  /// Counts as working in memory what getColumns takes for a chunk of rowTiles row tiles
  /// encrypted at the top chain index: the centred columns, one below the working chain index, and
  /// while one column is centred, its values at the top, its sum and its mean tiles.
  static void addWorkingMemory(StatisticMemory& memory, const AnalysisMetadata& metadata, int workingChainIndex,
                               int64_t rowTiles);
};

} // namespace orvane
