#pragma once

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/SaveableBasic.h"

#include <cstdint>

namespace orvane::circuit {

/// WorkerMetadata describes one worker of a run: the device its thread executes on and the
/// memory it may use (RAM for a CPU worker, device memory for a GPU worker).
///
/// Saved form: deviceType (int32), deviceId (int32), memoryLimit (int64); 16 bytes.
class WorkerMetadata : public SaveableBasic
{
public:
  DeviceType deviceType = DEVICE_CPU;
  int32_t deviceId = 0;
  int64_t memoryLimit = 0;

  /// A worker to be filled by load.
  WorkerMetadata() = default;
  WorkerMetadata(DeviceType deviceType, int32_t deviceId, int64_t memoryLimit)
      : deviceType(deviceType), deviceId(deviceId), memoryLimit(memoryLimit)
  {}

  /// Writes the three fields; returns 16.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the three fields; returns 16. Nothing changes when it throws.
  /// @throws std::runtime_error "..." for a device type
  ///         other than DEVICE_CPU and DEVICE_GPU; the stream's errors when it ends early.
  std::streamoff load(std::istream& stream) override;

  /// Returns the worker's device.
  Device getDevice() const { return {deviceType, deviceId}; }

  bool operator==(const WorkerMetadata& other) const
  {
    return deviceType == other.deviceType && deviceId == other.deviceId && memoryLimit == other.memoryLimit;
  }
  bool operator!=(const WorkerMetadata& other) const { return !(*this == other); }
};

} // namespace orvane::circuit
