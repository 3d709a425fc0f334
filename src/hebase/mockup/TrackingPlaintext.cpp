#include "hebase/mockup/TrackingPlaintext.h"

namespace orvane {

TrackingPlaintext::TrackingPlaintext(const TrackingContext& he) : TrackingObject(he) {}

TrackingPlaintext::TrackingPlaintext(const TrackingPlaintext& src) = default;

TrackingPlaintext::~TrackingPlaintext() = default;

std::streamoff TrackingPlaintext::save(std::ostream& stream) const { return saveChainIndex(stream, RunStats::P_SAVE); }

std::streamoff TrackingPlaintext::load(std::istream& stream) { return loadChainIndex(stream, RunStats::P_LOAD); }

} // namespace orvane
