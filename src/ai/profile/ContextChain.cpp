#include "ai/profile/ContextChain.h"

#include "hebase/seal/SealCkksContext.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace orvane {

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

namespace {

// The highest fractional precision below the requirement's, down to the floor, at which the
// context builds it; 0 when none does.
int highestHoldingFractional(const HeContext& he, HeConfigRequirement req)
{
  for (int bits = req.fractionalPartPrecision - 1; bits >= LEAST_ADVISED_FRACTIONAL_BITS; --bits) {
    req.fractionalPartPrecision = bits;
    if (isUsableOrRefused(he, req))
      return bits;
  }
  return 0;
}

} // namespace

std::string getDepthHoldingChange(const HeContext& he, HeConfigRequirement req, int depth, const std::string& alsoCall,
                                  int leastIntegerBits)
{
  int maxSlots = 0;
  try {
    maxSlots = he.getMaxSupportedNumSlots();
  } catch (const std::runtime_error&) {
    return "";
  }
  req.numSlots = maxSlots;
  req.multiplicationDepth = depth;
  // A model whose values need more integer bits than asked is refused at these anyway: every change
  // raises the integer precision to them too, and holds the depth with it.
  std::string raise;
  std::string values;
  if (leastIntegerBits > req.integerPartPrecision) {
    req.integerPartPrecision = leastIntegerBits;
    raise = " and set_integer_part_precision(" + std::to_string(leastIntegerBits) + ")";
    values = "; " + std::to_string(leastIntegerBits) + " integer bits hold the model's values";
  }
  const std::string holds =
      raise + alsoCall + " (" + std::to_string(maxSlots) + " slots then hold depth " + std::to_string(depth) + values;
  const std::string check = "; fewer bits round the results more: check them against the plain model)";
  std::vector<std::string> changes;
  if (const int bits = highestHoldingFractional(he, req); bits != 0) {
    changes.push_back("call HeRunRequirements.set_fractional_part_precision(" + std::to_string(bits) + ")" + holds +
                      check);
  } else {
    HeConfigRequirement changed = req;
    for (int bits = req.integerPartPrecision - 1; bits >= std::max(1, leastIntegerBits); --bits) {
      changed.integerPartPrecision = bits;
      if (isUsableOrRefused(he, changed)) {
        // A model that bounds its values names only a precision that holds them.
        const std::string bound = leastIntegerBits > 0 ? "; it holds the model's values)"
                                                       : "; the model's values must then stay below 2^" +
                                                             std::to_string(bits) + " in magnitude)";
        changes.push_back("call HeRunRequirements.set_integer_part_precision(" + std::to_string(bits) + ")" + alsoCall +
                          " (" + std::to_string(maxSlots) + " slots then hold depth " + std::to_string(depth) + bound);
        break;
      }
    }
  }
  // The highest lower security level that holds the depth, at the requirement's precisions or at a
  // fractional precision no lower than the floor, is the other way.
  for (const int level : {192, 128}) {
    if (req.securityLevel <= level)
      continue;
    HeConfigRequirement changed = req;
    changed.securityLevel = level;
    const std::string call = "call HeRunRequirements.set_security_level(" + std::to_string(level) + ")";
    if (isUsableOrRefused(he, changed)) {
      changes.push_back(call + holds + ")");
      break;
    }
    if (const int bits = highestHoldingFractional(he, changed); bits != 0) {
      changes.push_back(call + " and set_fractional_part_precision(" + std::to_string(bits) + ")" + holds + check);
      break;
    }
  }
  std::string text;
  for (const std::string& change : changes)
    text += (text.empty() ? "" : ", or ") + change;
  return text;
}

} // namespace orvane
