#include "ai/nn/network/DefaultDeviceGuard.h"

#include "hebase/HeContext.h"
#include "hebase/utils/InternalFlags.h"

namespace orvane {

// The context is held by const reference throughout the network; its default device is the one
// setting the network changes, and only for the guard's lifetime.
DefaultDeviceGuard::DefaultDeviceGuard(const HeContext& heVal, bool activeVal)
    : he(const_cast<HeContext&>(heVal)), active(activeVal), saved(heVal.getDefaultDevice()),
      savedHybrid(heVal.getHybridDeviceUtilization())
{}

DefaultDeviceGuard::~DefaultDeviceGuard()
{
  if (!active)
    return;
  try {
    he.setDefaultDevice(saved.first, saved.second, savedHybrid);
  } catch (...) {
    // The remembered setting was accepted before, so restoring it cannot be refused.
  }
}

void DefaultDeviceGuard::spread(int position, int count) const
{
  if (!active || count <= 0)
    return;
  const int numGpus = orvaneInternalFlags().numGpuDevices.load();
  he.setDefaultDevice(DEVICE_GPU, numGpus * position / count, false);
}

} // namespace orvane
