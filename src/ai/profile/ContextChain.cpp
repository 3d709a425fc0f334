#include "ai/profile/ContextChain.h"

#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/AssertError.h"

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
  // The bound is the text of the initialisation's refusal, which checks the bounds before it
  // makes anything: a fresh context refuses the requirement as the user's would.
  SealCkksContext fresh;
  try {
    fresh.init(req);
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    const std::string prefix = "Given configuration requirement is not feasible: ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  }
  always_assert_msg(false, "an infeasible requirement was initialised");
  return "";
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
