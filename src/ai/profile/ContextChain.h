#pragma once

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/seal/RequirementUsability.h"

#include <string>

namespace orvane {

/// Why the context refuses the requirement: the first bound it breaks (the modulus budget of the
/// security level, the ring sizes...) with the figures and the values that work, as initialisation
/// names them, or what its chain cannot hold, without advice; empty when it can initialise the
/// requirement, and for contexts that do not say.
std::string getContextRefusalText(const HeContext& he, const HeConfigRequirement& req);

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
