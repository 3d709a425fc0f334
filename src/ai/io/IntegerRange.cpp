/*
 * Works out how large a value a context's ciphertexts can hold at a chain index, and words the
 * advice given when a value does not fit. The power of two in getRoom is the base: the describe
 * functions print it and getPrecisionHolding inverts it to find the precision a value needs. Chain
 * indexes pass through getLowestChainIndex first, so the figures and the advice agree on the
 * level. The functions keep no state and read their settings from the requirement they are given
 * or from the context's own.
 */
#include "ai/io/IntegerRange.h"

#include "ai/profile/ContextChain.h"
#include "ai/profile/HeRunRequirements.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace orvane {

int IntegerRange::getLowestChainIndex(const HeContext& he, int chainIndex)
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  // A context that bootstraps automatically keeps every ciphertext at or above its minimum.
  if (req.automaticBootstrapping && req.bootstrapConfig.has_value())
    chainIndex = std::max(chainIndex, req.bootstrapConfig->minChainIndexForBootstrapping);
  return std::max(chainIndex, 0);
}

double IntegerRange::getRoom(const HeContext& he, int chainIndex)
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  if (req.integerPartPrecision < 0)
    return std::numeric_limits<double>::infinity();
  // An unset (negative) f counts as 0, so a higher chain index never shrinks the room. With p = 10
  // and f = 40, chain index 0 gives 2^9 = 512 and chain index 1 gives 2^49.
  const int f = std::max(req.fractionalPartPrecision, 0);
  return std::ldexp(1.0, req.integerPartPrecision - 1 + getLowestChainIndex(he, chainIndex) * f);
}

std::string IntegerRange::describeRoom(const HeContext& he, int chainIndex)
{
  const int c = getLowestChainIndex(he, chainIndex);
  // getRoom raises c again, which changes nothing: c is already at the minimum or above.
  return describeBound(getRoom(he, c), c, he.getHeConfigRequirement());
}

std::string IntegerRange::describeBound(double bound, int chainIndex, const HeConfigRequirement& req)
{
  // The fractional part precision sets the bound only above chain index 0.
  const std::string integer = "integer_part_precision " + std::to_string(req.integerPartPrecision);
  const std::string settings = chainIndex > 0 ? integer + " and fractional_part_precision " +
                                                    std::to_string(req.fractionalPartPrecision) + " set it"
                                              : integer + " sets it";
  return figure(bound) + ", the largest value the context holds at chain index " + std::to_string(chainIndex) + " (" +
         settings + "; each 1 added to integer_part_precision doubles it)";
}

int IntegerRange::getPrecisionHolding(const HeContext& he, double value, int chainIndex)
{
  // 2^(p - 1 + c f) > value from p = floor(log2 value) + 2 - c f on.
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  // Below 1 a precision of 1 is enough, as its room is 2^0 = 1 even at chain index 0. The negated
  // comparison sends NaN here too, before the logarithm.
  if (!(value >= 1))
    return std::max(req.integerPartPrecision, 1);
  const int byLevel = getLowestChainIndex(he, chainIndex) * std::max(req.fractionalPartPrecision, 0);
  // The room must exceed the value strictly: at chain index 0, 511 gives 8 + 2 = 10 (room 512),
  // while 512 gives 9 + 2 = 11 (room 1024).
  return std::max(req.integerPartPrecision, static_cast<int>(std::floor(std::log2(value))) + 2 - byLevel);
}

bool IntegerRange::isPrecisionAvailable(const HeContext& he, int precision)
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  HeConfigRequirement candidate = req;
  candidate.integerPartPrecision = precision;
  // Run requirements ask for 36 fractional bits unless told otherwise, and raise them only where they fit.
  candidate.fractionalPartPrecision =
      std::min(req.fractionalPartPrecision, HeRunRequirements().getFractionalPartPrecision());
  return isConfigRequirementUsableAtSomeSlots(he, candidate);
}

int IntegerRange::getFractionalHolding(const HeContext& option, HeConfigRequirement req, int integer, int from,
                                       int lowest)
{
  req.integerPartPrecision = integer;
  // Going downwards makes the first usable f the highest. When from is below lowest, nothing is
  // tried and the result is 0.
  for (int f = from; f >= lowest; --f) {
    req.fractionalPartPrecision = f;
    if (isConfigRequirementUsableAtSomeSlots(option, req))
      return f;
  }
  return 0;
}

std::string IntegerRange::describePrecisionAdvice(const HeContext& he, int precision)
{
  if (isPrecisionAvailable(he, precision))
    return ", or raise integer_part_precision to " + std::to_string(precision);
  const int level = he.getHeConfigRequirement().securityLevel;
  return "; raising integer_part_precision would not do: no profile at " +
         (level > 0 ? std::to_string(level) + "-bit" : std::string("this")) + " security has the " +
         std::to_string(precision) + " bits that would hold it";
}

double IntegerRange::roundDownFactor(double factor)
{
  // Strictly below the factor that would just reach the bound.
  const double below = factor * (1 - 1e-9);
  // The unit is the power of ten of the leading digit, so factor must be positive. An exact 0.03
  // drops to 0.02, because below is already under 0.03.
  const double unit = std::pow(10.0, std::floor(std::log10(below)));
  return std::floor(below / unit) * unit;
}

double IntegerRange::roundUpFactor(double factor)
{
  // Strictly above the factor that would just resolve the values.
  const double above = factor * (1 + 1e-9);
  const double unit = std::pow(10.0, std::floor(std::log10(above)));
  // An exact 3 becomes 4, and 9.5 carries over to 10.
  return std::ceil(above / unit) * unit;
}

std::string IntegerRange::figure(double value)
{
  std::ostringstream out;
  // The default float format drops trailing zeros and turns to an exponent for large values: 512
  // stays "512", 2^49 becomes "5.6295e+14".
  out << std::setprecision(6) << value;
  return out.str();
}

} // namespace orvane
