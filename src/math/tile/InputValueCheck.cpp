/*
 * Finds plain values that are not finite or too large for the context's integer part precision,
 * and builds the error text that says where such a value lies and what to change. validate takes
 * the bound and scans the tensor; only on a refusal does it find the largest magnitude, search for
 * precisions that would hold it and assemble the message. The functions keep no state between
 * calls. The advice travels as text fragments, so the leading space or punctuation of each must
 * fit the text it is appended to.
 */
#include "math/tile/InputValueCheck.h"

#include "hebase/HeContext.h"
#include "hebase/seal/RequirementUsability.h"
#include "math/tensor/DoubleTensor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvane {

double InputValueCheck::getBound(const HeContext& he)
{
  // With p = 10 the bound is 1024. An infinite bound still refuses NaN and infinities, since
  // neither compares less than infinity.
  const int p = he.getHeConfigRequirement().integerPartPrecision;
  return p < 0 ? std::numeric_limits<double>::infinity() : std::ldexp(1.0, p);
}

double InputValueCheck::getBoundAtChainIndex(const HeContext& he, int chainIndex)
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  if (req.integerPartPrecision < 0)
    return std::numeric_limits<double>::infinity();
  const int f = std::max(req.fractionalPartPrecision, 0);
  // With p = 10 and f = 40 this gives 2^8 = 256 at chain index 0 and 2^48 at chain index 1. A
  // negative chain index counts as 0, and so does a negative fractional precision.
  return std::ldexp(1.0, req.integerPartPrecision - 2 + std::max(chainIndex, 0) * f);
}

// Stops at the first refusal, which need not be the largest one; validate therefore calls
// getLargestMagnitude separately for its advice.
int InputValueCheck::findFirstRefused(const DoubleTensor& t, double bound)
{
  const int n = t.size();
  for (int pos = 0; pos < n; ++pos)
    if (!isEncodable(t.at(pos), bound))
      return pos;
  return -1;
}

std::string InputValueCheck::describeLocation(const std::vector<int>& shape, int pos, std::optional<int> sampleDim,
                                              int sampleOffset)
{
  const int samples = sampleDim.value_or(0);
  // Storage order: dimension 0 varies fastest.
  std::vector<int> feature;
  int sample = 0;
  // Peels one index off pos per dimension, fastest first. For shape [3,4] and pos 7, 7 % 3 = 1 is
  // the sample and 7 / 3 = 2 goes on to the next dimension, which gives feature 2.
  for (std::size_t d = 0; d < shape.size(); ++d) {
    // A size of zero or less counts as 1, which keeps the modulo and the division defined.
    const int size = shape[d] > 0 ? shape[d] : 1;
    const int index = pos % size;
    pos /= size;
    if (static_cast<int>(d) == samples)
      sample = index;
    else if (shape[d] > 1)
      feature.push_back(index);
  }
  std::string res = "sample " + std::to_string(sample + sampleOffset);
  if (feature.size() == 1)
    res += ", feature " + std::to_string(feature[0]);
  else if (feature.size() > 1) {
    res += ", feature [";
    for (std::size_t i = 0; i < feature.size(); ++i)
      res += (i ? "," : "") + std::to_string(feature[i]);
    res += "]";
  }
  return res;
}

std::string InputValueCheck::valueToString(double value)
{
  char buf[64];
  // to_chars writes no terminating null, so the string is built from the range up to r.ptr.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(value);
}

std::string InputValueCheck::describeRefusal(const std::string& who, const std::string& where, double value,
                                             double bound, std::optional<double> encoded,
                                             const std::string& precisionAdvice)
{
  std::string res = who + ": " + where + " holds " + valueToString(value);
  if (!std::isfinite(value))
    return res + ": only finite values can be encrypted; remove or replace the missing and infinite values";
  // A NaN in encoded compares unequal to everything, so it counts as changed and reaches the
  // non-finite text below.
  const bool changed = encoded.has_value() && !(*encoded == value);
  if (changed)
    res += ", encoded as " + valueToString(*encoded);
  if (changed && !std::isfinite(*encoded))
    return res + ": only finite values can be encrypted";
  // The bound is a power of two, so ilogb gives p back exactly. Under an infinite bound only
  // non-finite values are refused, and those have already returned above.
  const int p = std::ilogb(bound);
  return res + ", whose magnitude reaches the bound 2^" + std::to_string(p) + " = " + valueToString(bound) +
         " of the context's integer_part_precision (" + std::to_string(p) +
         "): encrypted, it would decrypt to garbage. Scale the data" +
         (!precisionAdvice.empty() ? precisionAdvice
          // No prime holds more than 60 bits: no precision holds such a value.
          : std::ilogb(std::fabs(value)) >= 60 ? " (no integer_part_precision holds a value this large)"
                                               : " or raise integer_part_precision");
}

std::optional<InputValueCheck::HoldingPrecisions> InputValueCheck::findHoldingPrecisions(const HeContext& he,
                                                                                         double largest)
{
  const double magnitude = std::fabs(largest);
  // No prime holds more than 60 bits: no precision holds such a value.
  if (!std::isfinite(magnitude) || std::ilogb(magnitude) >= 60)
    return std::nullopt;
  // For 1000, ilogb is 9 and p becomes 10 (1024); for exactly 1024, p becomes 11, because the
  // bound itself is refused. The floor of 1 covers small values and zero, whose ilogb is a huge
  // negative number.
  HoldingPrecisions res;
  // 2^p exceeds the value from p = ilogb(value) + 1 on.
  res.integer = std::max(std::ilogb(magnitude) + 1, 1);
  // The first prime holds the integer and the fractional part together: more integer bits may ask
  // for fewer fractional ones, down to those advice names at least.
  HeConfigRequirement candidate = he.getHeConfigRequirement();
  const int asked = candidate.fractionalPartPrecision;
  candidate.integerPartPrecision = res.integer;
  // Counts down from the context's own fractional precision, so the first usable pair gives up the
  // fewest fractional bits. If that precision is already below the advised floor, the loop tries
  // it once and goes no lower.
  for (int f = asked; f >= std::min(asked, LEAST_ADVISED_FRACTIONAL_BITS); --f) {
    candidate.fractionalPartPrecision = f;
    if (isConfigRequirementUsableAtSomeSlots(he, candidate)) {
      res.fractional = f;
      return res;
    }
  }
  return std::nullopt;
}

std::string InputValueCheck::describePrecisionSetting(const HeContext& he, const HoldingPrecisions& precisions,
                                                      double largest, PrecisionSetter setter)
{
  const std::string p = std::to_string(precisions.integer);
  const std::string f = std::to_string(precisions.fractional);
  // The fractional setting is named only when it has to change along with the integer one.
  const bool pair = precisions.fractional != he.getHeConfigRequirement().fractionalPartPrecision;
  std::string raise;
  if (setter == PrecisionSetter::RUN_REQUIREMENTS)
    raise = "call HeRunRequirements.set_integer_part_precision(" + p + ")" +
            (pair ? " and set_fractional_part_precision(" + f + ") together" : std::string()) + " before compile";
  else if (setter == PrecisionSetter::EXPLICIT_REQUIREMENT)
    raise = describeExplicitChange(he, precisions.integer, precisions.fractional) + " before compile";
  else
    raise = "create the context from a HeConfigRequirement with integer_part_precision=" + p +
            (pair ? " and fractional_part_precision=" + f : std::string());
  return raise + " (2^" + p + " = " + valueToString(std::ldexp(1.0, precisions.integer)) +
         " holds every value to encrypt, up to magnitude " + valueToString(std::fabs(largest)) + ")";
}

std::string InputValueCheck::describeExplicitChange(const HeContext& he, int integer, int fractional, int depth)
{
  return describeExplicitChange(he, he.getHeConfigRequirement(), integer, fractional, depth);
}

std::string InputValueCheck::describeExplicitChange(const HeContext& he, const HeConfigRequirement& now, int integer,
                                                    int fractional, int depth)
{
  HeConfigRequirement req = now;
  req.integerPartPrecision = integer;
  req.fractionalPartPrecision = fractional;
  if (depth != -1)
    req.multiplicationDepth = depth;
  // The slot count is looked up for the changed requirement, so it can exceed the present one; it
  // then appears in the text as one more field to set.
  const int slots = getLeastUsableSlots(he, req);
  if (slots <= 0)
    return "";
  std::vector<std::string> fields;
  // Adds only the fields that differ, so an unchanged requirement leaves the list empty and yields
  // an empty text.
  const auto name = [&fields](const char* field, int value, int was) {
    if (value != was)
      fields.push_back(std::string(field) + " = " + std::to_string(value));
  };
  name("integer_part_precision", integer, now.integerPartPrecision);
  name("fractional_part_precision", fractional, now.fractionalPartPrecision);
  name("multiplication_depth", req.multiplicationDepth, now.multiplicationDepth);
  name("num_slots", slots, now.numSlots);
  if (fields.empty())
    return "";
  std::string list;
  // Three fields a, b and c are joined as "a, b and c", two as "a and b".
  for (std::size_t i = 0; i < fields.size(); ++i)
    list += (i == 0 ? "" : i + 1 == fields.size() ? " and " : ", ") + fields[i];
  return "set " + list + " in the explicit HE config requirement (set_explicit_he_config_requirement)";
}

std::string InputValueCheck::describeNoHoldingPrecision(const HeContext& he, double largest)
{
  const double magnitude = std::fabs(largest);
  if (std::ilogb(magnitude) >= 60)
    return "no integer_part_precision holds a value this large";
  const int level = he.getHeConfigRequirement().securityLevel;
  // The same floor at which the search in findHoldingPrecisions stops, so the text states the
  // limit that was really tried.
  const int least = std::min(he.getHeConfigRequirement().fractionalPartPrecision, LEAST_ADVISED_FRACTIONAL_BITS);
  return "raising integer_part_precision would not do: no profile at " +
         (level > 0 ? std::to_string(level) + "-bit" : std::string("this")) + " security has the " +
         std::to_string(std::max(std::ilogb(magnitude) + 1, 1)) + " bits that would hold them beside " +
         std::to_string(least) + " fractional bits or more";
}

std::string InputValueCheck::describeFeatureAdvice(const HeContext& he, double largest, PrecisionSetter setter)
{
  const std::string standardise = "standardise the features (with scikit-learn's StandardScaler, for example, and "
                                  "fit the model on the features so transformed)";
  // An empty result makes describeRefusal fall back on its own ending.
  const double magnitude = std::fabs(largest);
  if (!std::isfinite(magnitude))
    return "";
  // Tested before the search because findHoldingPrecisions returns nothing for this case too, and
  // the two cases are worded differently.
  if (std::ilogb(magnitude) >= 60)
    return " (" + describeNoHoldingPrecision(he, largest) + "): " + standardise;
  const std::optional<HoldingPrecisions> precisions = findHoldingPrecisions(he, largest);
  if (!precisions.has_value())
    return ": " + standardise + "; " + describeNoHoldingPrecision(he, largest);
  return " or raise integer_part_precision: " + standardise + ", or " +
         describePrecisionSetting(he, *precisions, largest, setter);
}

double InputValueCheck::getLargestMagnitude(const DoubleTensor& t)
{
  // Infinities and NaN are skipped, so one of them cannot hide the scale of the other values.
  double res = 0;
  for (int pos = 0; pos < t.size(); ++pos)
    if (std::isfinite(t.at(pos)))
      res = std::max(res, std::fabs(t.at(pos)));
  return res;
}

void InputValueCheck::validate(const DoubleTensor& t, const HeContext& he, const std::string& who,
                               const std::string& prefix, std::optional<int> sampleDim)
{
  // The advice is sized by the largest finite value of the whole tensor, not by the refused one;
  // otherwise a caller who followed it could be refused again at a later, larger value. When the
  // refused value is not finite, describeRefusal returns before it uses the advice.
  const double bound = getBound(he);
  const int pos = findFirstRefused(t, bound);
  if (pos >= 0)
    throw std::invalid_argument(
        describeRefusal(who, prefix + describeLocation(t.getShape(), pos, sampleDim), t.at(pos), bound, std::nullopt,
                        describeFeatureAdvice(he, getLargestMagnitude(t), PrecisionSetter::CONFIG_REQUIREMENT)));
}

} // namespace orvane
