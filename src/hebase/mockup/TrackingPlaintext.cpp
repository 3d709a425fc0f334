/*
 * Completes the live-buffer accounting of simulated plaintexts by reporting copies and
 * destruction, and serialises them as their chain index alone.
 */
#include "hebase/mockup/TrackingPlaintext.h"

#include "hebase/mockup/TrackingContext.h"

namespace orvane {

TrackingPlaintext::TrackingPlaintext(const TrackingContext& he) : TrackingObject(he) {}

TrackingPlaintext::TrackingPlaintext(const TrackingPlaintext& src) : TrackingObject(src)
{
  // The base copies the held level uncounted; this addition balances the destructor's removal.
  getTrackingContext().moveLivePlaintextLevel(-1, getHeldChainIndex());
}

TrackingPlaintext::~TrackingPlaintext() { getTrackingContext().moveLivePlaintextLevel(getHeldChainIndex(), -1); }

std::streamoff TrackingPlaintext::save(std::ostream& stream) const { return saveChainIndex(stream, RunStats::P_SAVE); }

std::streamoff TrackingPlaintext::load(std::istream& stream) { return loadChainIndex(stream, RunStats::P_LOAD); }

} // namespace orvane
