#include "ai/profile/ContextChain.h"

#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/AssertError.h"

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

} // namespace orvane
