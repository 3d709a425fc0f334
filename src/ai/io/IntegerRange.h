#pragma once

#include <string>

namespace orvane {

class HeConfigRequirement;
class HeContext;

/// IntegerRange is what a context can hold of a value computed from encrypted inputs, and the
/// advice that brings a value a model can bound before encryption (an ARIMA forecast, a forest's
/// counters) back inside it. A ciphertext at chain index c lives modulo primes of p + f, c times
/// f and again p + f bits (p and f the integer and fractional part precisions) at the scale 2^f:
/// its values wrap around beyond 2^(p - 1 + c f), one bit holding the sign, and come back 2^(p +
/// c f) off with no error, in every slot of the ciphertext. At chain index 0, after the last
/// multiplication, that is 2^(p - 1): 512 for the default p = 10.
class IntegerRange
{
public:
  /// Returns the chain index at which a value computed at chainIndex by a leveled count lies at
  /// least: 0 below 0, and on a context that bootstraps automatically, its minimum chain index for
  /// bootstrapping (it bootstraps before going below).
  static int getLowestChainIndex(const HeContext& he, int chainIndex);

  /// Returns 2^(p - 1 + c f) for the context's integer and fractional part precisions p and f at
  /// chain index c (getLowestChainIndex of chainIndex), or infinity when the requirement leaves p
  /// unset.
  static double getRoom(const HeContext& he, int chainIndex);

  /// Returns the room at chainIndex (getLowestChainIndex of it) and what sets it, as describeBound.
  static std::string describeRoom(const HeContext& he, int chainIndex);

  /// Returns a bound of the values a context of req holds at chainIndex and what sets it, as every
  /// range refusal words it: "512, the largest value the context holds at chain index 0
  /// (integer_part_precision 10 sets it; each 1 added to integer_part_precision doubles it)"; above
  /// chain index 0 "integer_part_precision 10 and fractional_part_precision 40 set it".
  static std::string describeBound(double bound, int chainIndex, const HeConfigRequirement& req);

  /// Returns the smallest integer_part_precision whose room at the chain index exceeds value (the
  /// fractional part precision unchanged), at least the context's own.
  static int getPrecisionHolding(const HeContext& he, double value, int chainIndex = 0);

  /// Returns whether a profile at the context's security level can have the integer part
  /// precision: with a fractional part precision no larger than run requirements take by default
  /// (36 bits, or the context's own when smaller), at the context's slots or more.
  static bool isPrecisionAvailable(const HeContext& he, int precision);

  /// Returns the highest fractional part precision f, from `from` down to `lowest`, at which option
  /// offers req with the integer part precision `integer` (isConfigRequirementUsableAtSomeSlots:
  /// req's slots or more, its depth and security); 0 when none does.
  static int getFractionalHolding(const HeContext& option, HeConfigRequirement req, int integer, int from, int lowest);

  /// Returns the advice on precision that follows the advice to scale: ", or raise
  /// integer_part_precision to <precision>", or, when no profile at the context's security level has
  /// that precision, "; raising integer_part_precision would not do: no profile at <level>-bit
  /// security has the <precision> bits that would hold it".
  static std::string describePrecisionAdvice(const HeContext& he, int precision);

  /// Returns factor rounded down to one significant digit, strictly below it (0.0316 gives 0.03).
  static double roundDownFactor(double factor);
  /// Returns factor rounded up to one significant digit, strictly above it (2.83 gives 3).
  static double roundUpFactor(double factor);

  /// Returns value with six significant digits at most.
  static std::string figure(double value);
};

} // namespace orvane
