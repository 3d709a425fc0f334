/*
 * Runs a computation on a GPU for as long as the policy lives. Construction records the source
 * tensor's device and the context's default device, then moves both; the restore puts the
 * destination tensor and the default device back. Those two recorded devices are the only link
 * between the halves.
 */
#include "math/tile/HybridDevicePolicy.h"

#include "hebase/HeContext.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/CTileTensor.h"

#include <exception>
#include <iostream>

namespace orvane {

HybridDevicePolicy::HybridDevicePolicy(HeContext& heVal, CTileTensor& tensor)
    : HybridDevicePolicy(heVal, tensor, tensor)
{}

HybridDevicePolicy::HybridDevicePolicy(HeContext& heVal, CTileTensor& src, CTileTensor& dst)
    : he(heVal), srcTensor(src), dstTensor(dst)
{
  moveToGpu();
}

HybridDevicePolicy::~HybridDevicePolicy()
{
  // A destructor is noexcept by default, so an exception that left it would end the process.
  try {
    switchBackFromGpu();
  } catch (const std::exception& e) {
    std::cerr << "HybridDevicePolicy: restoring the devices failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "HybridDevicePolicy: restoring the devices failed" << std::endl;
  }
}

void HybridDevicePolicy::moveToGpu()
{
  // Recorded ahead of both early returns, so the restore has valid targets even when nothing
  // moves.
  origTensorDevice = srcTensor.getCurrentDevice();
  origDefaultDevice = he.getDefaultDevice();
  if (!he.getHybridDeviceUtilization())
    return;
  if (origTensorDevice.first != DEVICE_GPU) {
    const int numGpus = he.getNumDevicesOfType(DEVICE_GPU);
    if (numGpus <= 0) // no accelerator: the computation stays on the CPU
      return;
    srcTensor.toDevice(DEVICE_GPU, MathUtils::randInt(0, numGpus - 1));
  }
  const Device current = srcTensor.getCurrentDevice();
  if (current != origDefaultDevice)
    he.setDefaultDevice(current.first, current.second, false);
}

void HybridDevicePolicy::switchBackFromGpu()
{
  if (dstTensor.getCurrentDevice() != origTensorDevice)
    dstTensor.toDevice(origTensorDevice.first, origTensorDevice.second);
  if (he.getDefaultDevice() != origDefaultDevice)
    he.setDefaultDevice(origDefaultDevice.first, origDefaultDevice.second, true);
}

} // namespace orvane
