#include "ai/profile/ContextChain.h"

#include "hebase/seal/SealCkksContext.h"

namespace orvane {

std::string getContextChainRefusal(const HeContext& he, const HeConfigRequirement& req, bool advise)
{
  const auto* seal = dynamic_cast<const SealCkksContext*>(&he);
  return seal == nullptr ? std::string() : seal->getChainRefusal(req, advise);
}

bool isConfigRequirementUsable(const HeContext& he, const HeConfigRequirement& req)
{
  return he.isConfigRequirementFeasible(req) && getContextChainRefusal(he, req, false).empty();
}

} // namespace orvane
