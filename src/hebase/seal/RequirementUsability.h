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
/// values that work; with fixedDepth, of the arguments other than the multiplication depth (that
/// of a model's run, which its user sets no depth for).
std::string getContextChainRefusal(const HeContext& he, const HeConfigRequirement& req, bool advise,
                                   bool fixedDepth = false);

/// Tells whether the context both calls the requirement feasible and can initialise it.
bool isConfigRequirementUsable(const HeContext& he, const HeConfigRequirement& req);

/// Returns the fewest slots, from the requirement's and doubling up to the most the context
/// supports, at which the context offers the requirement and can initialise it, its depth and
/// security unchanged; 0 when none does. A backend that cannot judge requirements offers it at the
/// requirement's slots as far as it knows.
int getLeastUsableSlots(const HeContext& he, HeConfigRequirement req);

/// Tells whether the context offers the requirement, and can initialise it, at its slots or more,
/// its depth and security unchanged (getLeastUsableSlots is above 0).
bool isConfigRequirementUsableAtSomeSlots(const HeContext& he, HeConfigRequirement req);

} // namespace orvane
