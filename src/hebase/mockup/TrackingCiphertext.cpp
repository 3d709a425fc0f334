#include "hebase/mockup/TrackingCiphertext.h"

#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace orvane {

TrackingCiphertext::TrackingCiphertext(const TrackingContext& he) : AbstractCiphertext(he), trackingContext(he) {}

TrackingCiphertext::TrackingCiphertext(const TrackingCiphertext& src) = default;

TrackingCiphertext::~TrackingCiphertext() = default;

std::streamoff TrackingCiphertext::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, chainIndex);
  increaseOpCounter(RunStats::C_SAVE);
  return stream.tellp() - start;
}

std::streamoff TrackingCiphertext::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  chainIndex = BinIoUtils::readInt32(stream);
  increaseOpCounter(RunStats::C_LOAD);
  return stream.tellg() - start;
}

void TrackingCiphertext::toDevice(DeviceType type, int id)
{
  deviceType = type;
  deviceId = id;
}

void TrackingCiphertext::increaseOpCounter(RunStats::OperationType op) const
{
  trackingContext.increaseOpCounter(op, getChainIndex(), deviceType, 1);
}

void TrackingCiphertext::increaseRotationCounter(int offset) const
{
  trackingContext.increaseRotationCounter(offset, getChainIndex(), deviceType);
}

} // namespace orvane
