#include "hebase/mockup/TrackingPlaintext.h"

#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace orvane {

TrackingPlaintext::TrackingPlaintext(const TrackingContext& he) : AbstractPlaintext(he), trackingContext(he) {}

TrackingPlaintext::TrackingPlaintext(const TrackingPlaintext& src) = default;

TrackingPlaintext::~TrackingPlaintext() = default;

std::streamoff TrackingPlaintext::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, chainIndex);
  increaseOpCounter(RunStats::P_SAVE);
  return stream.tellp() - start;
}

std::streamoff TrackingPlaintext::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  chainIndex = BinIoUtils::readInt32(stream);
  increaseOpCounter(RunStats::P_LOAD);
  return stream.tellg() - start;
}

void TrackingPlaintext::toDevice(DeviceType type, int id)
{
  deviceType = type;
  deviceId = id;
}

void TrackingPlaintext::increaseOpCounter(RunStats::OperationType op) const
{
  trackingContext.increaseOpCounter(op, getChainIndex(), deviceType, 1);
}

} // namespace orvane
