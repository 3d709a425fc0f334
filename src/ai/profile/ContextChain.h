#pragma once

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <string>

namespace orvane {

/// The least fractional part precision that advice names below the one asked. Fewer fractional
/// bits let a ring hold more levels or wider values but round every level's result more, and the
/// comparisons and polynomials of a deep model pass each rescale's noise on, magnified by their
/// size: a deep tree's error doubles with each bit fewer, from about 1e-7 at 43 bits to 1.5e-3 to
/// 3.3e-3 at 29 for a depth-6 scikit-learn tree of 41 nodes (18 levels), and XGBoost margins near
/// 1e12 held with 19 fractional bits come back 2% to 4% off. No model states the least it needs,
/// and compile keeps the precision it is given (36 by default), so a lower precision is advised
/// down to this floor only: 20 bits above results near 1e-4, as the README advises asking.
inline constexpr int LEAST_ADVISED_FRACTIONAL_BITS = 33;

/// What the chain of a requirement that the context calls feasible cannot hold, which the
/// context's initialisation refuses: the scale against the last prime and against a fresh
/// encryption's noise, and the primes of each size (the "SEAL_CKKS" context's checks; empty for
/// the other contexts, which take every feasible requirement). With advise, the text ends with the
/// values that work.
std::string getContextChainRefusal(const HeContext& he, const HeConfigRequirement& req, bool advise);

/// Why the context refuses the requirement: the first bound it breaks (the modulus budget of the
/// security level, the ring sizes...) with the figures and the values that work, as initialisation
/// names them, or what its chain cannot hold, without advice; empty when it can initialise the
/// requirement, and for contexts that do not say.
std::string getContextRefusalText(const HeContext& he, const HeConfigRequirement& req);

/// Tells whether the context both calls the requirement feasible and can initialise it.
bool isConfigRequirementUsable(const HeContext& he, const HeConfigRequirement& req);

/// Tells whether the context offers the requirement, and can initialise it, at its slots or more,
/// its depth and security unchanged; a backend that cannot judge requirements offers it as far as
/// it knows.
bool isConfigRequirementUsableAtSomeSlots(const HeContext& he, HeConfigRequirement req);

/// For a chain of the depth that no ring of the context builds at the requirement's precisions and
/// security level: the changes of the run requirements at which the largest ring builds it
/// (usable), as the calls that make them, alsoCall (" and set_fixed_num_slots(16384)") added to
/// each ("call HeRunRequirements.set_fractional_part_precision(30) (16384 slots then hold depth 17
/// ...), or call HeRunRequirements.set_security_level(128) (...)"): the highest fractional part
/// precision below the requirement's that keeps the results about as precise (33 bits or more),
/// else the highest integer part precision below it; then the highest lower security level, with
/// such a fractional precision when it needs one. Empty when none does. The requirement's slots
/// and depth are ignored. leastIntegerBits, when above 0, is the least integer part precision that
/// holds the model's values (PlainModel::getLeastIntegerPartPrecision): no lower one is named, and
/// when it is above the requirement's, every change raises the integer precision to it as well
/// ("call HeRunRequirements.set_security_level(128) and set_integer_part_precision(14) ..."), held
/// at the depth with it.
std::string getDepthHoldingChange(const HeContext& he, HeConfigRequirement req, int depth,
                                  const std::string& alsoCall = "", int leastIntegerBits = 0);

} // namespace orvane
