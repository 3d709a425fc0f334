#include "ai/profile/ContextChain.h"

#include "hebase/seal/SealCkksContext.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

std::string getContextChainRefusal(const HeContext& he, const HeConfigRequirement& req, bool advise)
{
  const auto* seal = dynamic_cast<const SealCkksContext*>(&he);
  return seal == nullptr ? std::string() : seal->getChainRefusal(req, advise);
}

std::string getContextRefusalText(const HeContext& he, const HeConfigRequirement& req)
{
  const auto* seal = dynamic_cast<const SealCkksContext*>(&he);
  if (seal == nullptr)
    return "";
  if (he.isConfigRequirementFeasible(req))
    return seal->getChainRefusal(req, false);
  // The bound that the initialisation's refusal names, with the values that work.
  try {
    return seal->getFirstFailingBound(req, true);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

bool isConfigRequirementUsable(const HeContext& he, const HeConfigRequirement& req)
{
  return he.isConfigRequirementFeasible(req) && getContextChainRefusal(he, req, false).empty();
}

bool isConfigRequirementUsableAtSomeSlots(const HeContext& he, HeConfigRequirement req)
{
  int maxSlots = req.numSlots;
  try {
    maxSlots = std::max(maxSlots, he.getMaxSupportedNumSlots());
  } catch (const std::runtime_error&) {
    // A backend without a slot bound: the requirement's own slots only.
  }
  try {
    for (int slots = req.numSlots; slots > 0 && slots <= maxSlots; slots *= 2) {
      req.numSlots = slots;
      if (isConfigRequirementUsable(he, req))
        return true;
    }
  } catch (const std::runtime_error&) {
    // A backend that cannot judge requirements (the counting context): nothing speaks against it.
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
  return false;
}

namespace {

// Tells whether the context builds the requirement, a refusal of its values counting as no.
bool isUsableOrRefused(const HeContext& he, const HeConfigRequirement& req)
{
  try {
    return isConfigRequirementUsable(he, req);
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::runtime_error&) {
    return false;
  }
}

} // namespace

std::string getDepthHoldingChange(const HeContext& he, HeConfigRequirement req, int depth)
{
  int maxSlots = 0;
  try {
    maxSlots = he.getMaxSupportedNumSlots();
  } catch (const std::runtime_error&) {
    return "";
  }
  req.numSlots = maxSlots;
  req.multiplicationDepth = depth;
  const std::string holds = " (" + std::to_string(maxSlots) + " slots then hold depth " + std::to_string(depth);
  const std::string check = "; fewer bits round the results more: check them against the plain model)";
  HeConfigRequirement changed = req;
  for (int bits = req.fractionalPartPrecision - 1; bits >= 1; --bits) {
    changed.fractionalPartPrecision = bits;
    if (isUsableOrRefused(he, changed))
      return "call HeRunRequirements.set_fractional_part_precision(" + std::to_string(bits) + ")" + holds + check;
  }
  changed = req;
  for (int bits = req.integerPartPrecision - 1; bits >= 1; --bits) {
    changed.integerPartPrecision = bits;
    if (isUsableOrRefused(he, changed))
      return "call HeRunRequirements.set_integer_part_precision(" + std::to_string(bits) + ")" + holds +
             "; the model's values must then stay below 2^" + std::to_string(bits) + " in magnitude)";
  }
  changed = req;
  for (const int level : {192, 128}) {
    if (req.securityLevel <= level)
      continue;
    changed.securityLevel = level;
    if (isUsableOrRefused(he, changed))
      return "call HeRunRequirements.set_security_level(" + std::to_string(level) + ")" + holds + ")";
  }
  return "";
}

} // namespace orvane
