#include "circuit/schedule/WorkerMetadata.h"

#include "hebase/utils/BinIoUtils.h"

namespace orvane::circuit {

namespace {
constexpr std::streamoff WORKER_METADATA_BYTES = 16;
} // namespace

std::streamoff WorkerMetadata::save(std::ostream& stream) const
{
  BinIoUtils::writeInt32(stream, deviceType);
  BinIoUtils::writeInt32(stream, deviceId);
  BinIoUtils::writeInt64(stream, memoryLimit);
  return WORKER_METADATA_BYTES;
}

std::streamoff WorkerMetadata::load(std::istream& stream)
{
  const int32_t type = BinIoUtils::readInt32Checked(stream, DEVICE_CPU, DEVICE_GPU);
  const int32_t id = BinIoUtils::readInt32(stream);
  const int64_t limit = BinIoUtils::readInt64(stream);
  deviceType = static_cast<DeviceType>(type);
  deviceId = id;
  memoryLimit = limit;
  return WORKER_METADATA_BYTES;
}

} // namespace orvane::circuit
