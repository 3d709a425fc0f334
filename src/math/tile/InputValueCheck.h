#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class DoubleTensor;
class HeContext;
class HeConfigRequirement;

/// InputValueCheck refuses, on the client's side and before encryption, the plain values that an
/// encrypted computation cannot carry: values that are not finite (NaN, infinities), and values
/// whose magnitude reaches 2^p, p the context's integer part precision. Encrypted, such a value
/// wraps around the ciphertext modulus and decrypts to garbage (in every slot of its ciphertext,
/// not only its own) without any error; the client holds its inputs in the clear and can refuse
/// them instead. Every backend applies the same bound, the simulation backends included, so that
/// what passes on the mockup passes on "SEAL_CKKS".
///
/// The check covers the values that are encrypted, nothing that the computation makes of them:
/// products, sums and the powers inside a polynomial must stay within the same bound, and only
/// the caller can keep them there (by scaling the data or raising the precision).
///
/// One pass over the values, a comparison each. Refusals are std::invalid_argument texts that name
/// the caller, where the value lies (input, sample, feature), the value and the bound, and say
/// what to do.
class InputValueCheck
{
public:
  /// Returns 2^p for the context's integer part precision p, or infinity when its requirement
  /// leaves p unset (then only non-finite values are refused).
  static double getBound(const HeContext& he);

  /// Returns the largest magnitude a value computed at the chain index can take: 2^(p - 2 + c f),
  /// p and f the context's integer and fractional part precisions, c the chain index. The modulus
  /// at chain index c has about p + (c + 1) f bits and the scale f: one bit holds the sign and one
  /// is kept as margin (primes and scales lie slightly off their powers of two). At chain index 0,
  /// after the last multiplication, that is 2^(p - 2), a quarter of the inputs' bound. Infinity
  /// when the requirement leaves p unset.
  static double getBoundAtChainIndex(const HeContext& he, int chainIndex);

  /// Returns whether a value can be encrypted under the bound: finite, of magnitude below it.
  static bool isEncodable(double value, double bound) { return std::abs(value) < bound; }

  /// Returns the storage position of the first value of t that isEncodable refuses, or -1.
  static int findFirstRefused(const DoubleTensor& t, double bound);

  /// Returns where storage position pos of a tensor of the given shape lies, as "sample s,
  /// feature f": the sample is the index along sampleDim plus sampleOffset, the feature the
  /// indexes along the other dimensions of size above 1 ("feature [i,j]" for several, nothing
  /// when none is left). Without sampleDim, dimension 0 holds the samples.
  static std::string describeLocation(const std::vector<int>& shape, int pos, std::optional<int> sampleDim = {},
                                      int sampleOffset = 0);

  /// Returns the refusal text of a value: who + ": " + where + " holds " + the value, then, for
  /// a non-finite value, that only finite values can be encrypted, else (after the encoded value
  /// when given and different) the bound 2^p it reaches and what to do.
  /// @param encoded The value actually encrypted (after the model's scaling or mapping), if known.
  /// @param precisionAdvice What follows "Scale the data" for a value beyond the bound; empty gives
  ///        " or raise integer_part_precision". A caller that knows which precisions the context's
  ///        security offers names the one that holds the value, or says none does.
  static std::string describeRefusal(const std::string& who, const std::string& where, double value, double bound,
                                     std::optional<double> encoded = {}, const std::string& precisionAdvice = "");

  /// How a Python caller sets the integer part precision of the context its values go to: through
  /// the run requirements compile takes, through the requirement the context is created from, or,
  /// where compile took an explicit HE config requirement, through that requirement's fields.
  enum class PrecisionSetter
  {
    RUN_REQUIREMENTS,
    CONFIG_REQUIREMENT,
    EXPLICIT_REQUIREMENT
  };

  /// Returns the change of the explicit HE config requirement that gave he (compile refuses the
  /// run requirements' precision setters beside one) to integer and fractional part precisions
  /// and, where depth is not -1, that multiplication depth, with the fewest slots, at least he's, at
  /// which the context offers and can build it: "set fractional_part_precision = 28 and num_slots =
  /// 8192 in the explicit HE config requirement (set_explicit_he_config_requirement)", naming the
  /// fields that change; empty where nothing changes or no slot count holds it.
  static std::string describeExplicitChange(const HeContext& he, int integer, int fractional, int depth = -1);
  /// As describeExplicitChange, of the requirement now on the context option he (compile's
  /// profile, before any context is made).
  static std::string describeExplicitChange(const HeContext& he, const HeConfigRequirement& now, int integer,
                                            int fractional, int depth = -1);

  /// Returns the advice that follows "Scale the data" for values beyond the context's bound, for
  /// data such as raw features: " or raise integer_part_precision: standardise the features (...),
  /// or <how setter sets p> (2^p = <bound> holds every value to encrypt, ...)", p the least integer part
  /// precision that holds largest, the largest magnitude given (with the fractional part precision
  /// to set beside it where the context's leaves it no room, down to LEAST_ADVISED_FRACTIONAL_BITS).
  /// Where the context offers no such p at its security (at its slots or more, its depth
  /// unchanged), or no precision holds the value at all (2^60 or more), the advice says so and
  /// names the standardising alone.
  static std::string describeFeatureAdvice(const HeContext& he, double largest, PrecisionSetter setter);

  /// HoldingPrecisions is the integer part precision that holds a magnitude and the fractional part
  /// precision to set beside it.
  struct HoldingPrecisions
  {
    int integer = 0;
    int fractional = 0;
  };
  /// Returns the least integer part precision p that holds largest (2^p above its magnitude) on a
  /// context like he's, with the context's fractional part precision where its security offers
  /// that pair at its slots or more and its depth, else the largest fractional one below it, down
  /// to LEAST_ADVISED_FRACTIONAL_BITS, that it offers with p; none where no such pair is offered,
  /// or largest is not finite or reaches 2^60.
  static std::optional<HoldingPrecisions> findHoldingPrecisions(const HeContext& he, double largest);
  /// Returns how setter sets precisions (findHoldingPrecisions), and what they hold: "call
  /// HeRunRequirements.set_integer_part_precision(<p>) ... before compile", "create the context
  /// from a HeConfigRequirement with integer_part_precision=<p> ..." or describeExplicitChange's
  /// text and " before compile", then " (2^p = <bound> holds
  /// every value to encrypt, up to magnitude <largest>)".
  static std::string describePrecisionSetting(const HeContext& he, const HoldingPrecisions& precisions, double largest,
                                              PrecisionSetter setter);
  /// Returns why no precision holds largest where findHoldingPrecisions finds none: "no
  /// integer_part_precision holds a value this large", or "raising integer_part_precision would not
  /// do: no profile at <security> security has the <p> bits ...".
  static std::string describeNoHoldingPrecision(const HeContext& he, double largest);

  /// Returns the largest magnitude of the finite values of t; 0 when there are none.
  static double getLargestMagnitude(const DoubleTensor& t);

  /// Checks every value of t against the context's bound.
  /// @param who       The operation refusing, first in the text.
  /// @param prefix    Put before the location (for example "input 0, "); may be empty.
  /// @param sampleDim The dimension that holds the samples (dimension 0 when none).
  /// @throws std::invalid_argument describeRefusal's text for the first value refused, with
  ///         describeFeatureAdvice for a context created from a requirement.
  static void validate(const DoubleTensor& t, const HeContext& he, const std::string& who,
                       const std::string& prefix = "", std::optional<int> sampleDim = {});

  /// Returns the shortest text that reads back as the value ("114528", "0.1", "nan", "-inf").
  static std::string valueToString(double value);
};

} // namespace orvane
