/*
 * Supplies the shared part of a backend's bootstrapping: target checking, refusing defaults for
 * the optional operations, and moves between CPU and GPU. A caller brackets its work with
 * moveToGpuIfHybrid and switchBackFromGpuIfHybrid, handing the device returned by the first to the
 * second.
 */
#include "hebase/AbstractBootstrapEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"

#include <stdexcept>
#include <string>

namespace orvane {

AbstractBootstrapEvaluator::AbstractBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config)
    : he(he), config(config)
{}

AbstractBootstrapEvaluator::~AbstractBootstrapEvaluator() = default;

// The constructor does not call this, so a target of -1 stays in config until a derived class
// does.
void AbstractBootstrapEvaluator::resolveTargetChainIndex(const std::string& contextName)
{
  const int contextTarget = he.getChainIndexAfterBootstrapping();
  if (config.targetChainIndex == -1)
    config.targetChainIndex = contextTarget;
  else if (config.targetChainIndex != contextTarget)
    throw std::invalid_argument(
        "The given BootstrapConfig specifies a target chain index of " + std::to_string(config.targetChainIndex) +
        ", while the target chain index of the given " + contextName + " is " + std::to_string(contextTarget));
}

void AbstractBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  throw std::runtime_error("Bootstrapping two real ciphertexts at once is not implemented by this context");
}

void AbstractBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  throw std::runtime_error("Simulated bootstrapping is not implemented by this context");
}

std::optional<double> AbstractBootstrapEvaluator::getMaxError() const { return std::nullopt; }

Device AbstractBootstrapEvaluator::moveToGpuIfHybrid(CTile& c) const
{
  const Device prev = c.getCurrentDevice();
  if (he.getHybridDeviceUtilization() && prev.first == DEVICE_CPU) {
    const int numGpus = he.getNumDevicesOfType(DEVICE_GPU);
    // Without a GPU the tile stays on the CPU. Picking a device at random spreads tiles over the
    // GPUs.
    if (numGpus > 0)
      c.toDevice(DEVICE_GPU, MathUtils::randInt(0, numGpus - 1));
  }
  return prev;
}

void AbstractBootstrapEvaluator::switchBackFromGpuIfHybrid(CTile& c, const Device& device) const
{
  // Only the device type is compared, so a tile that began on a GPU and is still on one stays
  // where it is, whatever its device number.
  if (c.getCurrentDevice().first == device.first)
    return;
  always_assert(he.getHybridDeviceUtilization());
  c.toDevice(device.first, device.second);
}

} // namespace orvane
