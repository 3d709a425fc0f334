/*
 * Keeps the chain index of a plaintext without values in the tracking base and reports accepted
 * changes to the context, whose traits decide whether the index can be set or seen.
 */
#include "hebase/mockup/EmptyPlaintext.h"

#include "hebase/mockup/EmptyContext.h"

#include <stdexcept>

namespace orvane {

EmptyPlaintext::EmptyPlaintext(const EmptyContext& he) : TrackingPlaintext(he), emptyContext(he) {}

EmptyPlaintext::EmptyPlaintext(const EmptyPlaintext& src) = default;

EmptyPlaintext::~EmptyPlaintext() = default;

std::shared_ptr<AbstractPlaintext> EmptyPlaintext::doClone() const { return std::make_shared<EmptyPlaintext>(*this); }

void EmptyPlaintext::setChainIndex(int ci)
{
  if (!emptyContext.getTraits().getSupportsExplicitChainIndices())
    return;
  if (ci < 0 || ci > emptyContext.getTopChainIndex())
    throw std::invalid_argument("Given chain index is out of range");
  const int abortAt = emptyContext.getChainIndexToAbort();
  // An abort index of -1 turns this check off. With an abort index of 2, setting 3 leaves the flag
  // down, while setting 2 or 1 raises it unless it is already up.
  if (abortAt != -1 && ci <= abortAt && !emptyContext.wasAbortFlagRaised())
    emptyContext.raiseAbortFlag();
  storeChainIndex(ci);
  emptyContext.addChainIndex(ci);
}

int EmptyPlaintext::getChainIndex() const
{
  return emptyContext.getTraits().getSupportsExplicitChainIndices() ? getStoredChainIndex() : -1;
}

int EmptyPlaintext::slotCount() const { return emptyContext.slotCount(); }

} // namespace orvane
