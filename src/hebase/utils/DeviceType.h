#pragma once

#include <cstdint>
#include <utility>

namespace orvane {

/// DeviceType names the kind of device on which a ciphertext or plaintext lives.
enum DeviceType : int32_t
{
  DEVICE_CPU = 0,
  DEVICE_GPU = 1,
};

/// A device: its type and its index among the devices of that type.
using Device = std::pair<DeviceType, int>;

} // namespace orvane
