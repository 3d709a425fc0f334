/*
 * Turns a lazy mode or device into fixed text, falling back to "none" or "CPU" for other values.
 */
#include "ai/profile/ProfileText.h"

namespace orvane {

std::string lazyModeDescription(LazyMode mode)
{
  switch (mode) {
  case LAZY_ENCODING: return "lazy encoding";
  case LAZY_LOADING: return "lazy loading";
  default: return "none";
  }
}

std::string deviceDescription(DeviceType device) { return device == DEVICE_GPU ? "GPU" : "CPU"; }

} // namespace orvane
