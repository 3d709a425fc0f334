/*
 * Keeps the context's live totals in step with each ciphertext's lifetime and passes saving,
 * loading and rotation counts on to the shared base and the context.
 */
#include "hebase/mockup/TrackingCiphertext.h"

#include "hebase/mockup/TrackingContext.h"

namespace orvane {

TrackingCiphertext::TrackingCiphertext(const TrackingContext& he) : TrackingObject(he) { he.countLiveCiphertexts(1); }

TrackingCiphertext::TrackingCiphertext(const TrackingCiphertext& src) : TrackingObject(src)
{
  holdStoredChainIndex();
  getTrackingContext().countLiveCiphertexts(1);
  // Index -1 stands for holding nothing, so the copy enters as a whole new buffer, and the
  // destructor's opposite move takes the held amount out again.
  getTrackingContext().moveLiveCiphertextLevel(-1, getHeldPolys(), getHeldChainIndex(), getHeldPolys());
}

TrackingCiphertext::~TrackingCiphertext()
{
  getTrackingContext().moveLiveCiphertextLevel(getHeldChainIndex(), getHeldPolys(), -1, getHeldPolys());
  getTrackingContext().countLiveCiphertexts(-1);
}

std::streamoff TrackingCiphertext::save(std::ostream& stream) const { return saveChainIndex(stream, RunStats::C_SAVE); }

std::streamoff TrackingCiphertext::load(std::istream& stream) { return loadChainIndex(stream, RunStats::C_LOAD); }

void TrackingCiphertext::increaseRotationCounter(int offset) const
{
  getTrackingContext().increaseRotationCounter(offset, getChainIndex(), deviceType);
}

} // namespace orvane
