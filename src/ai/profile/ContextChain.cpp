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

} // namespace orvane
