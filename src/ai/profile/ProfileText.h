#pragma once

#include "hebase/utils/DeviceType.h"
#include "math/tile/TileTensor.h"

#include <string>

namespace orvane {

/// Returns how the printouts of run requirements and profiles name a lazy mode: "lazy encoding",
/// "lazy loading" or "none".
std::string lazyModeDescription(LazyMode mode);

/// Returns how the printouts of run requirements and profiles name a device: "GPU" or "CPU".
std::string deviceDescription(DeviceType device);

} // namespace orvane
