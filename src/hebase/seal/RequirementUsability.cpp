/*
 * Decides whether a context can run a requirement by joining its feasibility check with the SEAL
 * chain check, and searches doubled slot counts for the first that passes both.
 */
#include "hebase/seal/RequirementUsability.h"

#include "hebase/seal/SealCkksContext.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

std::string getContextChainRefusal(const HeContext& he, const HeConfigRequirement& req, bool advise, bool fixedDepth)
{
  const auto* seal = dynamic_cast<const SealCkksContext*>(&he);
  return seal == nullptr ? std::string() : seal->getChainRefusal(req, advise, fixedDepth);
}

bool isConfigRequirementUsable(const HeContext& he, const HeConfigRequirement& req)
{
  return he.isConfigRequirementFeasible(req) && getContextChainRefusal(he, req, false).empty();
}

int getLeastUsableSlots(const HeContext& he, HeConfigRequirement req)
{
  const int asked = req.numSlots;
  // Starting from asked keeps the requested size in the search even when it exceeds the context's
  // bound or no bound is available.
  int maxSlots = asked;
  try {
    maxSlots = std::max(maxSlots, he.getMaxSupportedNumSlots());
  } catch (const std::runtime_error&) {
    // A backend without a slot bound: the requirement's own slots only.
  }
  try {
    // Asking for 4096 with a bound of 16384 tries 4096, 8192 and 16384; requiring slots above 0
    // keeps a zero from doubling forever.
    for (int slots = asked; slots > 0 && slots <= maxSlots; slots *= 2) {
      req.numSlots = slots;
      if (isConfigRequirementUsable(he, req))
        return slots;
    }
  } catch (const std::runtime_error&) {
    // A backend that cannot judge requirements (the counting context): nothing speaks against it.
    return asked;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  return 0;
}

bool isConfigRequirementUsableAtSomeSlots(const HeContext& he, HeConfigRequirement req)
{
  return getLeastUsableSlots(he, req) > 0;
}

} // namespace orvane
