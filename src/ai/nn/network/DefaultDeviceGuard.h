#pragma once

#include "hebase/utils/DeviceType.h"

namespace orvane {

class HeContext;

/// DefaultDeviceGuard spreads a network's layers over the GPU devices for the duration of one
/// operation: when active, spread sets the context's default device to the GPU of a node's share,
/// and the destructor puts back the device and hybrid flag the context had, also when a layer
/// throws, so that no other user of the context keeps the changed setting.
///
/// The default device is a setting of the shared context; the network changes it only inside
/// this guard's lifetime, on its own thread.
class DefaultDeviceGuard
{
public:
  /// Remembers he's default device when active; an inactive guard does nothing.
  DefaultDeviceGuard(const HeContext& he, bool active);
  /// Restores the remembered device (active guards only).
  ~DefaultDeviceGuard();
  DefaultDeviceGuard(const DefaultDeviceGuard&) = delete;
  DefaultDeviceGuard& operator=(const DefaultDeviceGuard&) = delete;

  bool isActive() const { return active; }

  /// Sets the default device to GPU numGpuDevices * position / count (integer division), not
  /// hybrid; nothing when inactive.
  void spread(int position, int count) const;

private:
  HeContext& he;
  bool active;
  Device saved;
  bool savedHybrid = false;
};

} // namespace orvane
