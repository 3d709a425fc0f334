#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class HeContext;

/// SumNoise bounds the error that a context's noise leaves in the decrypted sums of the heat map
/// and the simple statistics, and in the figures made of them, so that an output can name the
/// figures its ring cannot resolve.
///
/// The model: every encryption, and every operation that rescales, adds to each slot an
/// independent error of standard deviation sigma (SlotNoise, 0.34 slots 2^-f). A column scaled by 2^-a carries
/// the error of its encryption times 2^-a, and those of the scaling and of the centring: each
/// centred, scaled value d is off by eta of standard deviation sigma sqrt(4^-a + 3). A sum over n
/// rows then has the errors of its terms, for the squares 2 d eta + eta^2 and the product's own
/// error, which over K = (occupied slots) (row tiles) slot values add up to a normal error; the
/// bound is Z = 6 of its standard deviations plus its mean (n eta^2 for the squares). The centring
/// shift delta of a mean rounded to the scalars' precision adds n delta^2 to the squares, 3 delta
/// S2 to the cubes. Where the sixth powers are needed they are bounded by S4^1.5, as
/// sum |d|^6 <= (sum d^4)^(3/2). Everything is 0 on the mockup, whose values carry no noise.
///
/// The figures' bounds follow to first order (the variance's relative error e2 = bound / S2;
/// skewness sqrt(n - 1) B3 / S2^1.5 + 1.5 |g| e2; kurtosis relative B4 / S4 + 2 e2; a correlation
/// Bjk / sqrt(Sjj Skk) + |r| (ej + ek) / 2) and are compared with the tolerances below.
class SumNoise
{
public:
  /// The standard deviations a bound spans.
  static constexpr double Z = 6;

  /// The tolerances a figure keeps without a note: a mean relative 1e-5, a standard deviation
  /// relative 1e-3 (a variance 2e-3), a skewness 0.01 or 1% (the larger), a kurtosis relative
  /// 1%, a correlation 1e-3.
  static constexpr double MEAN_TOLERANCE = 1e-5;
  static constexpr double STD_TOLERANCE = 1e-3;
  static constexpr double SKEWNESS_TOLERANCE = 0.01;
  static constexpr double KURTOSIS_TOLERANCE = 0.01;
  static constexpr double CORRELATION_TOLERANCE = 1e-3;

  /// The noise of sums over numRows rows merged from numChunks chunks on the context (none on the
  /// mockup).
  SumNoise(const HeContext& he, int numRows, int numChunks);
  /// The noise of sums over numRows rows merged from numChunks chunks on a ring of slots slots and
  /// fractionalBits fractional bits (none when noisy is false).
  SumNoise(int slots, int fractionalBits, int numRows, int numChunks, bool noisy);

  /// Returns sigma, the error one operation leaves in a slot.
  double getSlotNoise() const { return slotNoise; }
  /// Returns the row tiles added into a slot: ceil(rows / slots) + chunks - 1 (each chunk may end
  /// in a partial tile).
  int getRowTiles() const { return rowTiles; }
  /// Returns the slots that hold a row in some row tile: min(slots, rows).
  int getOccupiedSlots() const { return occupiedSlots; }

  /// Returns the standard deviation of the error of a centred value scaled by 2^-exponent.
  double getRowNoise(int exponent) const;
  /// Returns the largest shift of the centred values of a column scaled by 2^-exponent whose mean,
  /// so scaled, is scaledMean: the precision of the mean's last scalar (ScaledCentring) times the
  /// mean.
  double getCentringShift(int exponent, double scaledMean) const;
  /// Returns the bound of the error of a mean (the decrypted sum's slots averaged, over n).
  double boundOfMean() const;

  /// SumNoise::Column is what the bounds of a column's sums need: its scale exponent, its centring
  /// shift (getCentringShift) and its decrypted sums of squares, cubes and fourth powers (the heat
  /// map has the squares only).
  struct Column
  {
    int exponent = 0;
    double shift = 0;
    double s2 = 0;
    double s3 = 0;
    double s4 = 0;
  };
  /// Returns the bound of the error of a column's sum of squares.
  double boundOfSquares(const Column& c) const;
  /// Returns the bound of the error of a column's sum of cubes.
  double boundOfCubes(const Column& c) const;
  /// Returns the bound of the error of a column's sum of fourth powers.
  double boundOfFourthPowers(const Column& c) const;
  /// Returns the bound of the error of the sum of products of two distinct columns.
  double boundOfProducts(const Column& j, const Column& k) const;

  /// Returns the fractional bits at which an error bound, over the tolerance by ratio, falls below
  /// it: every error term shrinks with 2^-f.
  int neededFractionalBits(double ratio) const;
  /// Returns whether a context as this one's (its slots, depth, integer bits and security) holds
  /// fractionalBits fractional bits; true without a context (the bits are then named unchecked).
  bool holdsFractionalBits(int fractionalBits) const;
  /// Returns a value to three significant digits ("nan" for any NaN).
  static std::string format(double value);
  /// Returns a value to the fewest significant digits, three at least, that read back as it.
  static std::string formatExact(double value);
  /// Returns the step that moves what by -shift, as formatExact writes it: "subtract <shift> from
  /// <what>", or "add <-shift> to <what>" for a shift below 0.
  static std::string describeSubtraction(double shift, const std::string& what);
  /// Returns the step that moves what back by +shift: "add <shift> to <what>", or "subtract
  /// <-shift> from <what>" for a shift below 0.
  static std::string describeAddition(double shift, const std::string& what);
  /// Returns value rounded to digits significant digits (as format writes three).
  static double roundToDigits(double value, int digits);
  /// Returns "<figure> <value> (off by up to <bound>)", to three significant digits, or "<figure>
  /// <value> (not resolved)" for a bound that is not finite.
  static std::string describe(const std::string& figure, double value, double bound);
  /// As describe, for a value already written (format).
  static std::string describe(const std::string& figure, const std::string& value, double bound);
  /// Returns the note of a column on figures described by describe, the largest finite bound of
  /// which is ratio times its tolerance: "column <c>: its <item>, <item> and <item> are within the
  /// noise of the context's f fractional bits; resolving it needs at least F fractional bits"
  /// ("is" for one item; "more than f" when no figure has a finite bound, ratio 0), and, for a
  /// column whose spread is small beside its magnitude (narrow), ", or the column's values
  /// shifted nearer 0 before encryption". For a column too small for the fractional bits, whose
  /// scaling up by 10^scaleUp helps, what resolving it needs is "its values, too small for that
  /// precision, scaled up: <describeScaleUp>", then "; scaled so, at least F fractional bits" for a
  /// ratio left beside it (ratio the bound's over the tolerance once scaled, 0 when the scaling is
  /// all it needs or that cannot be told, when the shift is not named either).
  /// A column also narrow beside its mean (shift given, its mean to three significant digits) is
  /// told to have it subtracted first: "its values, too small for that precision and narrow beside
  /// their mean, shifted and scaled up: <describeShiftAndScaleUp>". Without the scaling, a narrow
  /// column with a shift is told "subtract <shift> from its values before encryption, then add
  /// <shift> to its mean and confidence interval ..." (describeShift) in place of "shifted nearer
  /// 0". Fractional bits that no context of this one's integer bits and security holds
  /// (holdsFractionalBits) are not named: where the shift is, it alone; otherwise "more fractional
  /// bits than a context of its <i> integer bits holds".
  /// For the correlations of the heat map (Figures::CORRELATIONS), a shift is told as
  /// describeCorrelationShift, a scaling as describeCorrelationScaleUp (or
  /// describeCorrelationShiftAndScaleUp), and a narrow column without one is told the steps that give it:
  /// "the column's values shifted nearer 0 before encryption: subtract their mean, ..."
  /// (UNNAMED_CORRELATION_SHIFT).
  enum class Figures
  {
    MOMENTS,
    CORRELATIONS
  };
  std::string note(const std::string& column, const std::vector<std::string>& items, double ratio, bool narrow,
                   std::optional<int> scaleUp = {}, std::optional<double> shift = {},
                   Figures figures = Figures::MOMENTS) const;
  /// Returns "subtract <shift> from its values before encryption (its correlations stay as they
  /// are)".
  static std::string describeCorrelationShift(double shift);
  /// Returns "multiply its values by 1e<k> before encryption (its correlations stay as they are)".
  static std::string describeCorrelationScaleUp(int power);
  /// Returns "subtract <shift> from its values and multiply its values by 1e<k> before encryption
  /// (its correlations stay as they are)".
  static std::string describeCorrelationShiftAndScaleUp(double shift, int power);
  /// PartnerShift is another column whose shift resolves a column's correlations with it: its name
  /// and the shift its note names (none where its note names the steps that give it).
  struct PartnerShift
  {
    std::string column;
    std::optional<double> shift;
  };
  /// Returns "the values of column <c> shifted nearer 0 before encryption, as its note says:
  /// subtract <shift> from them" (for a shift not named, "subtract their mean, the "mean" the simple
  /// statistics ("simpleStats") give of the same table, from them"); for several columns, "the
  /// values of columns <a> and <b> shifted nearer 0 before encryption, as their notes say: subtract
  /// <shift a> from those of <a> and <shift b> from those of <b>".
  static std::string describePartnerShifts(const std::vector<PartnerShift>& partners);
  /// Returns the note of a column on correlations that only the shifts of the other columns
  /// resolve: as note, its resolution describePartnerShifts.
  std::string partnerNote(const std::string& column, const std::vector<std::string>& items,
                          const std::vector<PartnerShift>& partners) const;
  /// The heat map's advice to a narrow column whose mean it does not know.
  static const std::string UNNAMED_CORRELATION_SHIFT;
  /// Returns the mean to the fewest significant digits, three at least, by which a column's values
  /// shifted before encryption resolve what resolves tells of that shift, or nothing when none does.
  static std::optional<double> findShift(double mean, const std::function<bool(double shift)>& resolves);
  /// Returns the scale exponent of a column whose every |value| is below magnitude (ScaledCentring:
  /// the magnitude's exponent limited to the fractional bits either way).
  int getScaleExponentOf(double magnitude) const;
  /// Returns whether a column's spread is small beside its magnitude: its standard deviation,
  /// scaled by 2^-a, below 1/32 (the centred values then use a few bits of those the scaling
  /// provides; shifted nearer 0, the column gets a smaller a).
  static bool isNarrow(double scaledVariance);
  /// Returns k, the least power of ten by which a column whose largest magnitude is largest (> 0)
  /// is scaled up so that it reaches 1: 10^k largest lies in [1, 10).
  static int getScaleUpPower(double largest);
  /// Returns the advice for a column too small for the fractional bits: "multiply its values by
  /// 1e<k> before encryption, then divide its mean, std and confidence interval by 1e<k> and its
  /// variance by 1e<2k> (skewness, kurtosis and correlations stay)".
  static std::string describeScaleUp(int power);
  /// Returns the advice for a column too small for the fractional bits and narrow beside its mean:
  /// "subtract <shift> from its values and multiply its values by 1e<k> before encryption, then
  /// divide its mean, std and confidence interval by 1e<k> and add <shift> to its mean and
  /// confidence interval, and divide its variance by 1e<2k> (skewness, kurtosis and correlations
  /// stay as they are)".
  static std::string describeShiftAndScaleUp(double shift, int power);
  /// Returns the advice for a column narrow beside its mean: "subtract <shift> from its values
  /// before encryption, then add <shift> to its mean and confidence interval (variance, std,
  /// skewness, kurtosis and correlations stay as they are)".
  static std::string describeShift(double shift);
  /// ScaleUp is how a column of scale exponent a below 1 (a < 0, within the fractional bits) would
  /// be scaled up before encryption: by 10^power, to the exponent up at most, its scaled, centred
  /// values so multiplied by factor = 10^power 2^(a - up).
  struct ScaleUp
  {
    int power = 0;
    int exponent = 0;
    double factor = 1;
  };
  /// Returns the scaling up of a column of scale exponent a (getScaleUpPower of 2^(a - 1), its
  /// values then in [1, 20)), nothing for a of 0 or more or at the fractional bits' limit.
  static std::optional<ScaleUp> getScaleUp(int exponent, int fractionalBits);

private:
  // notePrefix returns "column <c>: its <items> are within the noise of the context's f fractional
  // bits; resolving it needs ".
  std::string notePrefix(const std::string& column, const std::vector<std::string>& items) const;

  // The context the noise is of (null for the constructor without one).
  const HeContext* he = nullptr;
  int slots;
  int numRows;
  int fractionalBits;
  double slotNoise = 0;
  int rowTiles = 0;
  int occupiedSlots = 0;
};

} // namespace orvane
