/*
 * Holds the slow path of the level check: the inline comparison in require has already failed when
 * refuse runs, and refuse still lets untracked chain indexes through before it throws the built
 * text.
 */
#include "hebase/LevelCheck.h"

#include "hebase/HeContext.h"
#include "hebase/utils/CallName.h"

#include <stdexcept>

namespace orvane {

std::string LevelCheck::text(const HeContext& he, std::string_view operation, int needed, int chainIndex)
{
  std::string res = CallName::of(operation);
  res += " needs " + std::to_string(needed) + (needed == 1 ? " level" : " levels") +
         ", but its input is at chain index " + std::to_string(chainIndex);
  if (he.getBootstrappable())
    return res + ": out of levels. Nothing was changed; bootstrap the input first (bootstrap()), or let the context "
                 "bootstrap automatically (automatic_bootstrapping)";
  return res + ": out of levels, and this context cannot bootstrap. Nothing was changed; a requirement with a "
               "larger multiplication depth leaves more levels";
}

void LevelCheck::refuse(const HeContext& he, int chainIndex, int needed, std::string_view operation)
{
  // An unknown index of -1 is below a needed count of 1, so it does reach this point and must
  // return quietly; index 1 with 2 needed goes on to throw.
  if (chainIndex < 0 || !he.getTraits().getUsesChainIndices())
    return;
  throw std::invalid_argument(text(he, operation, needed, chainIndex));
}

} // namespace orvane
