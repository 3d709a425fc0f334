/*
 * Turns the noise of one slot operation into error bounds for decrypted sums, and those bounds
 * into advice text. The constructors fix the ring's size, the row tiles and the slot error.
 * getRowNoise and getCentringShift then give the per-value errors from which the bounds on
 * squares, cubes, fourth powers and products are built. A caller fills a Column with the shift and
 * the decrypted sums before asking for a bound, then passes the bound's ratio to its tolerance to
 * note, which picks between more fractional bits, a shift and a scaling. Nothing changes after
 * construction, so the remaining calls may come in any order.
 */
#include "ai/statistic/SumNoise.h"

#include "ai/statistic/ScaledCentring.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/SlotNoise.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace orvane {

SumNoise::SumNoise(const HeContext& he, int numRows, int numChunks)
    : SumNoise(he.slotCount(), StatisticOutput::getFractionalBits(he), numRows, numChunks,
               !he.getTraits().getIsMockup())
{
  // A delegating constructor cannot initialise members itself, so the pointer is set here. It is
  // not owned: the context has to outlive this object, because holdsFractionalBits and note read
  // it later.
  this->he = &he;
}

// Slots and rows are raised to at least 1, since both are divisors further down.
SumNoise::SumNoise(int slotsVal, int fractionalBitsVal, int numRowsVal, int numChunks, bool noisy)
    : slots(std::max(slotsVal, 1)), numRows(std::max(numRowsVal, 1)), fractionalBits(fractionalBitsVal)
{
  // With 1000 rows, 512 slots and 3 chunks this is 2 + 2 = 4 row tiles, though 2 would hold the
  // rows.
  rowTiles = (numRows + slots - 1) / slots + std::max(numChunks - 1, 0);
  occupiedSlots = std::min(slots, numRows);
  // Without noise slotNoise keeps its 0, which makes getRowNoise and getCentringShift return 0 and
  // so every bound built from them.
  if (noisy)
    slotNoise = SlotNoise::getDeviation(slots, fractionalBits);
}

// Independent errors add by variance, hence the root of the sum. Exponent 0 gives 2 sigma,
// exponent -2 about 4.4 sigma as the encryption's error is magnified, and a large positive
// exponent approaches 1.7 sigma.
double SumNoise::getRowNoise(int exponent) const
{
  // The encryption's error scaled by 2^-a; the scaling's, and the mean's two (its last scalar is
  // at most 1).
  return slotNoise * std::sqrt(std::ldexp(1.0, -2 * exponent) + 3);
}

double SumNoise::getCentringShift(int exponent, double scaledMean) const
{
  // The rounding below does not depend on slotNoise, so a context without noise needs this exit to
  // keep its bounds at 0.
  if (slotNoise == 0)
    return 0;
  // The mean's last scalar, about 2^(j - a) / n, is rounded to a whole number of 2^-f, half a unit
  // at most.
  const double scalar =
      std::ldexp(1.0, ScaledCentring::getSumExponent(fractionalBits, exponent, numRows) - exponent) / numRows;
  // The scalar's rounding error relative to the scalar is also the mean's relative error. For a
  // scalar of 0.5 and 20 fractional bits it is 2^-21 / 0.5 = 2^-20, so a scaled mean of 0.75
  // shifts by 0.75 2^-20.
  return std::abs(scaledMean) * 0.5 * std::ldexp(1.0, -fractionalBits) / scalar;
}

// Averaging independent slot errors divides their deviation by the root of the slots: with 1024
// slots and 100 rows the bound is 6 sigma / 32 / 100.
double SumNoise::boundOfMean() const
{
  // The encryption's error of every slot of the sum, averaged over the slots.
  return Z * slotNoise / std::sqrt(static_cast<double>(slots)) / numRows;
}

double SumNoise::boundOfSquares(const Column& c) const
{
  const double eta = getRowNoise(c.exponent);
  // Counts slot values rather than rows, since unfilled slots of a tile carry noise too. 1000 rows
  // in 4 tiles of 512 slots count as 2048.
  const double k = static_cast<double>(occupiedSlots) * rowTiles;
  // Noise can push a decrypted sum of squares that is nearly 0 below it, and the root below would
  // then be NaN.
  const double s2 = std::max(c.s2, 0.0);
  // 2 d eta + eta^2 per value, and the squaring's own error per slot.
  const double var = 4 * eta * eta * s2 + 2 * k * std::pow(eta, 4) + k * slotNoise * slotNoise;
  // The mean of eta^2 is not 0, so it adds up over the k values instead of averaging out; it
  // stands outside the root, as does the shift's n delta^2.
  return Z * std::sqrt(var) + k * eta * eta + numRows * c.shift * c.shift;
}

// The factors 18 and 15 come from the variances of eta^2 and eta^3 for a normal error, 2 eta^4 and
// 15 eta^6. The mean of 3 d eta^2 needs no term, because centred values sum to about 0.
double SumNoise::boundOfCubes(const Column& c) const
{
  const double eta = getRowNoise(c.exponent);
  const double k = static_cast<double>(occupiedSlots) * rowTiles;
  const double s2 = std::max(c.s2, 0.0);
  const double s4 = std::max(c.s4, 0.0);
  // 3 d^2 eta + 3 d eta^2 per value, the squares' error times d, the product's own error.
  const double var = 9 * eta * eta * s4 + 18 * std::pow(eta, 4) * s2 + slotNoise * slotNoise * s2 +
                     15 * k * std::pow(eta, 6) + k * slotNoise * slotNoise;
  return Z * std::sqrt(var) + 3 * c.shift * s2 + numRows * std::pow(c.shift, 3);
}

// For a normal error eta^4 has mean 3 eta^4 and variance 96 eta^8, which give the last term of the
// bias and the factor 96. The cubes' sum may have either sign, so its absolute value enters the
// bound.
double SumNoise::boundOfFourthPowers(const Column& c) const
{
  const double eta = getRowNoise(c.exponent);
  const double k = static_cast<double>(occupiedSlots) * rowTiles;
  const double s2 = std::max(c.s2, 0.0);
  const double s4 = std::max(c.s4, 0.0);
  // 4 d^3 eta (sum d^6 <= s4^1.5) + 6 d^2 eta^2 per value, the squares' error times 2 d^2, the
  // product's own error.
  const double var = 16 * eta * eta * std::pow(s4, 1.5) + 72 * std::pow(eta, 4) * s4 + 4 * slotNoise * slotNoise * s4 +
                     96 * k * std::pow(eta, 8) + k * slotNoise * slotNoise;
  const double bias = 6 * eta * eta * s2 + 3 * k * std::pow(eta, 4);
  return Z * std::sqrt(var) + bias + 4 * c.shift * std::abs(c.s3) + 6 * c.shift * c.shift * s2;
}

// Valid for two distinct columns only: their errors are independent, so the product of the errors
// has mean 0 and no bias is added. A column with itself belongs in boundOfSquares, which has that
// term.
double SumNoise::boundOfProducts(const Column& j, const Column& k) const
{
  const double ej = getRowNoise(j.exponent);
  const double ek = getRowNoise(k.exponent);
  const double values = static_cast<double>(occupiedSlots) * rowTiles;
  const double var = ej * ej * std::max(k.s2, 0.0) + ek * ek * std::max(j.s2, 0.0) + values * ej * ej * ek * ek +
                     values * slotNoise * slotNoise;
  return Z * std::sqrt(var) + numRows * j.shift * k.shift;
}

// A ratio of 10 needs ceil(3.32) = 4 more bits, so 20 become 24. A ratio that is not finite or not
// positive, or one of 2 or less, still asks for one more bit.
int SumNoise::neededFractionalBits(double ratio) const
{
  // Every error term shrinks at least as fast as 2^-f.
  const double bits = std::isfinite(ratio) && ratio > 0 ? std::ceil(std::log2(ratio)) : 1;
  return fractionalBits + static_cast<int>(std::max(bits, 1.0));
}

bool SumNoise::holdsFractionalBits(int bits) const
{
  if (he == nullptr)
    return true;
  HeConfigRequirement req = he->getHeConfigRequirement();
  // Only the precision changes in this copy, so the question is whether the same context could
  // exist with more fractional bits.
  req.fractionalPartPrecision = bits;
  try {
    return he->isConfigRequirementFeasible(req);
  } catch (const std::exception&) {
    // A requirement the context cannot tell about is not named.
    return false;
  }
}

// NaN is caught first because a stream may write its sign, which would make the text vary.
std::string SumNoise::format(double value)
{
  if (std::isnan(value))
    return "nan";
  std::ostringstream out;
  out.precision(3);
  out << value;
  return out.str();
}

// The sign is turned into the verb so that no text reads "subtract -2.5": a shift of -2.5 gives
// "add 2.5 to".
std::string SumNoise::describeSubtraction(double shift, const std::string& what)
{
  return shift < 0 ? "add " + formatExact(-shift) + " to " + what : "subtract " + formatExact(shift) + " from " + what;
}

std::string SumNoise::describeAddition(double shift, const std::string& what)
{
  return describeSubtraction(-shift, what);
}

std::string SumNoise::formatExact(double value)
{
  // NaN never compares equal to what is read back, so it must not reach the loop.
  if (!std::isfinite(value))
    return format(value);
  std::ostringstream out;
  // 0.1234 fails at three digits (0.123) and stops at four. max_digits10 digits are enough for any
  // finite double to read back unchanged, so the loop ends with an exact text.
  for (int digits = 3; digits <= std::numeric_limits<double>::max_digits10; ++digits) {
    out.str("");
    out.precision(digits);
    out << value;
    if (std::strtod(out.str().c_str(), nullptr) == value)
      break;
  }
  return out.str();
}

// Rounds through text, so the result is the very double a reader gets from typing the printed
// digits: 1234.56 at three digits becomes 1230.
double SumNoise::roundToDigits(double value, int digits)
{
  if (!std::isfinite(value))
    return value;
  std::ostringstream out;
  out.precision(digits);
  out << value;
  // strtod, as stod refuses a subnormal result.
  return std::strtod(out.str().c_str(), nullptr);
}

std::string SumNoise::describe(const std::string& figure, double value, double bound)
{
  return describe(figure, format(value), bound);
}

std::string SumNoise::describe(const std::string& figure, const std::string& value, double bound)
{
  std::ostringstream out;
  out.precision(3);
  out << figure << " " << value;
  if (std::isfinite(bound))
    out << " (off by up to " << format(bound) << ")";
  else
    out << " (not resolved)";
  return out.str();
}

// Prefers the shortest shift that works, as a user has to type it. A mean of 1234.56 is tried as
// 1230, 1235, 1234.6 and 1234.56, and the search then ends, since more digits would repeat the
// last value.
std::optional<double> SumNoise::findShift(double mean, const std::function<bool(double shift)>& resolves)
{
  if (!std::isfinite(mean))
    return std::nullopt;
  for (int digits = 3; digits <= std::numeric_limits<double>::max_digits10; ++digits) {
    const double shift = roundToDigits(mean, digits);
    if (resolves(shift))
      return shift;
    // A shift at the mean's own precision is the last one to try.
    if (shift == mean)
      break;
  }
  return std::nullopt;
}

// frexp gives the e with magnitude in [2^(e-1), 2^e), so values scaled by 2^-e stay below 1 unless
// the upper limit cuts e: 5 gives 3, and exactly 4 gives 3 as well. A magnitude of 0 gives 0.
int SumNoise::getScaleExponentOf(double magnitude) const
{
  int e = 0;
  std::frexp(magnitude, &e);
  return std::clamp(e, -fractionalBits, fractionalBits);
}

// Compares variances, so the limit is 1/1024: a scaled deviation of 0.02 has variance 0.0004 and
// is narrow. NaN is not.
bool SumNoise::isNarrow(double scaledVariance) { return scaledVariance < 1.0 / (32 * 32); }

int SumNoise::getScaleUpPower(double largest)
{
  // Written as a negation so that NaN is refused along with 0 and negative values.
  if (!(largest > 0) || !std::isfinite(largest))
    return 0;
  // log10 may round either way: the least k with 10^k largest >= 1 (10^k in two factors, as it
  // exceeds a double's range for the smallest values).
  const auto scaled = [largest](int k) { return largest * std::pow(10.0, k / 2) * std::pow(10.0, k - k / 2); };
  // The logarithm is only a first guess that the two loops correct by a step where rounding
  // missed. For 0.03 the guess is ceil(1.52) = 2, and 0.03 times 100 is 3.
  int k = static_cast<int>(std::ceil(-std::log10(largest)));
  while (scaled(k - 1) >= 1)
    --k;
  while (scaled(k) < 1)
    ++k;
  return k;
}

// The exponent only tells that the largest value lies in [2^(a-1), 2^a), so the power is taken
// from the lower end. For a = -5 and 20 fractional bits, 2^-6 needs power 2, the new exponent is
// -5 + ceil(6.64) = 2, and factor is 100 / 2^7 = 0.78.
std::optional<SumNoise::ScaleUp> SumNoise::getScaleUp(int exponent, int fractionalBits)
{
  // At -f the column may be smaller still (scaled by 2^f at most): its largest value is not known.
  if (exponent >= 0 || exponent <= -fractionalBits)
    return std::nullopt;
  ScaleUp res;
  res.power = getScaleUpPower(std::ldexp(1.0, exponent - 1));
  res.exponent = std::min(exponent + static_cast<int>(std::ceil(res.power * std::log2(10.0))), fractionalBits);
  res.factor = std::pow(10.0, res.power) * std::ldexp(1.0, exponent - res.exponent);
  return res;
}

// The variance goes with the square of the scale, hence twice the power in its divisor.
std::string SumNoise::describeScaleUp(int power)
{
  const std::string by = "1e" + std::to_string(power);
  return "multiply its values by " + by + " before encryption, then divide its mean, std and confidence interval by " +
         by + " and its variance by 1e" + std::to_string(2 * power) +
         " (skewness, kurtosis and correlations stay as they are)";
}

// The steps are undone in reverse order: the shift is in the column's original units, so the mean
// is divided first and the shift added after. The variance only needs the division.
std::string SumNoise::describeShiftAndScaleUp(double shift, int power)
{
  const std::string by = "1e" + std::to_string(power);
  return describeSubtraction(shift, "its values") + " and multiply its values by " + by +
         " before encryption, then divide its mean, std and confidence interval by " + by + " and " +
         describeAddition(shift, "its mean and confidence interval") + ", and divide its variance by 1e" +
         std::to_string(2 * power) + " (skewness, kurtosis and correlations stay as they are)";
}

std::string SumNoise::describeShift(double shift)
{
  return describeSubtraction(shift, "its values") + " before encryption, then " +
         describeAddition(shift, "its mean and confidence interval") +
         " (variance, std, skewness, kurtosis and correlations stay as they are)";
}

// A correlation does not change under a shift, so unlike describeShift this names no step to undo
// afterwards.
std::string SumNoise::describeCorrelationShift(double shift)
{
  return describeSubtraction(shift, "its values") + " before encryption (its correlations stay as they are)";
}

const std::string SumNoise::UNNAMED_CORRELATION_SHIFT =
    "the column's values shifted nearer 0 before encryption: subtract their mean, the \"mean\" the simple "
    "statistics (\"simpleStats\") give of the same table, from them (run beside the heat map in one "
    "StatisticsCalculator, the simple statistics let this note name the shift where one resolves the column)";

std::string SumNoise::describeCorrelationScaleUp(int power)
{
  return "multiply its values by 1e" + std::to_string(power) + " before encryption (its correlations stay as they are)";
}

std::string SumNoise::describeCorrelationShiftAndScaleUp(double shift, int power)
{
  return describeSubtraction(shift, "its values") + " and multiply its values by 1e" + std::to_string(power) +
         " before encryption (its correlations stay as they are)";
}

// Expects at least one partner; an empty list would leave the sentence without column names.
std::string SumNoise::describePartnerShifts(const std::vector<PartnerShift>& partners)
{
  // Ends in a comma because the sentence for one column continues with "from them"; the list for
  // several columns cuts that comma off.
  const std::string mean = "their mean, the \"mean\" the simple statistics (\"simpleStats\") give of the same table,";
  std::ostringstream out;
  // Joins the items as "a and b" or "a, b and c", once for the names and once for the steps, so
  // both follow the same order.
  const auto list = [&](const auto& item) {
    for (std::size_t i = 0; i < partners.size(); ++i)
      out << (i == 0 ? "" : i + 1 == partners.size() ? " and " : ", ") << item(partners[i]);
  };
  if (partners.size() == 1) {
    const PartnerShift& p = partners.front();
    out << "the values of column " << p.column << " shifted nearer 0 before encryption, as its note says: "
        << (p.shift ? describeSubtraction(*p.shift, "them") : "subtract " + mean + " from them");
    return out.str();
  }
  out << "the values of columns ";
  list([](const PartnerShift& p) { return p.column; });
  out << " shifted nearer 0 before encryption, as their notes say: ";
  list([&](const PartnerShift& p) {
    const std::string those = "those of " + p.column;
    return p.shift ? describeSubtraction(*p.shift, those)
                   : "subtract " + mean.substr(0, mean.size() - 1) + " from " + those;
  });
  return out.str();
}

// Ends with "needs " and a space, so callers append the remedy directly.
std::string SumNoise::notePrefix(const std::string& column, const std::vector<std::string>& items) const
{
  std::ostringstream out;
  out << "column " << column << ": its ";
  for (std::size_t i = 0; i < items.size(); ++i)
    out << (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") << items[i];
  out << (items.size() == 1 ? " is" : " are") << " within the noise of the context's " << fractionalBits
      << " fractional bits; resolving it needs ";
  return out.str();
}

std::string SumNoise::partnerNote(const std::string& column, const std::vector<std::string>& items,
                                  const std::vector<PartnerShift>& partners) const
{
  return notePrefix(column, items) + describePartnerShifts(partners);
}

// The remedies are tried in order: shift with scaling, scaling alone, shift alone where more bits
// cannot be had, and otherwise fractional bits, with a shift as the alternative for a narrow
// column. For ratio 10 at 20 bits, a narrow column with shift 1230 reads "at least 24 fractional
// bits, or subtract 1230 from its values ...".
std::string SumNoise::note(const std::string& column, const std::vector<std::string>& items, double ratio, bool narrow,
                           std::optional<int> scaleUp, std::optional<double> shift, Figures figures) const
{
  const bool correlations = figures == Figures::CORRELATIONS;
  const auto shiftText = [&](double s) { return correlations ? describeCorrelationShift(s) : describeShift(s); };
  std::ostringstream out;
  out << notePrefix(column, items);
  if (scaleUp && shift) {
    // Shifted by its mean and scaled up, the column is resolved as far as its sums can tell.
    out << "its values, too small for that precision and narrow beside their mean, shifted and scaled up: "
        << (correlations ? describeCorrelationShiftAndScaleUp(*shift, *scaleUp)
                         : describeShiftAndScaleUp(*shift, *scaleUp));
    return out.str();
  }
  // Fractional bits are named only where a context of these integer bits and security holds them.
  const bool bounded = std::isfinite(ratio) && ratio > 0;
  // Without a usable ratio, one bit more is probed, just to learn whether a context with any more
  // precision is to be had.
  const int needed = bounded ? neededFractionalBits(ratio) : fractionalBits + 1;
  const bool held = holdsFractionalBits(needed);
  if (scaleUp) {
    out << "its values, too small for that precision, scaled up: "
        << (correlations ? describeCorrelationScaleUp(*scaleUp) : describeScaleUp(*scaleUp));
    if (bounded && held)
      out << "; scaled so, at least " << needed << " fractional bits";
  } else if (shift && !held) {
    out << "its values, narrow beside their mean, shifted nearer 0: " << shiftText(*shift);
    return out.str();
  } else if (!held) {
    // The context is not null here: holdsFractionalBits returns true without one, so this branch
    // is not reached then.
    out << "more fractional bits than a context of its " << he->getHeConfigRequirement().integerPartPrecision
        << " integer bits holds";
  } else if (bounded)
    out << "at least " << needed << " fractional bits";
  else
    out << "more than " << fractionalBits << " fractional bits";
  // Scaled up to resolve all it can, a column needs no shift besides.
  if (narrow && !(scaleUp && !bounded))
    out << ", or "
        << (shift && !scaleUp ? shiftText(*shift)
            : correlations    ? UNNAMED_CORRELATION_SHIFT
                              : "the column's values shifted nearer 0 before encryption");
  return out.str();
}

} // namespace orvane
