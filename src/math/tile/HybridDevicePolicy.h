#pragma once

#include "hebase/utils/DeviceType.h"

namespace orvane {

class HeContext;
class CTileTensor;

/// HybridDevicePolicy runs one computation on encrypted tile tensors on a GPU when the context is
/// in hybrid mode (default device the CPU, single heavy computations sent to accelerators). Its
/// constructor moves the source tensor to a randomly chosen GPU and makes that GPU the context's
/// default device (hybrid mode off meanwhile), so that every ciphertext created during the
/// computation lands there too; switchBackFromGpu() or the destructor moves the destination tensor
/// back to the source's original device and restores the context's default device with hybrid
/// mode on. Without hybrid mode, or when the context reports no GPU, nothing moves.
///
/// Every step compares before acting, so switchBackFromGpu() followed by destruction restores
/// once. The policy owns nothing: the context and both tensors must outlive it. It changes the
/// context's default device, shared by every user of the context: use it on one thread while no
/// other computation uses that context.
class HybridDevicePolicy
{
public:
  /// Moves tensor to a GPU (see the class comment); tensor also comes back at the end.
  /// @throws std::runtime_error "This tile tensor has not been packed" (nothing has moved).
  HybridDevicePolicy(HeContext& he, CTileTensor& tensor);
  /// Moves src to a GPU; dst comes back to src's original device at the end.
  /// @throws std::runtime_error "This tile tensor has not been packed" for src (nothing has moved).
  HybridDevicePolicy(HeContext& he, CTileTensor& src, CTileTensor& dst);
  /// Restores as switchBackFromGpu(); never throws: a failure is reported on standard error.
  ~HybridDevicePolicy();

  HybridDevicePolicy(const HybridDevicePolicy&) = delete;
  HybridDevicePolicy& operator=(const HybridDevicePolicy&) = delete;

  /// Records the original devices and, in hybrid mode with at least one GPU, moves the source
  /// tensor to a random GPU (unless it is on a GPU already) and makes its device the default one.
  void moveToGpu();
  /// Moves the destination tensor to the source's original device and restores the default
  /// device with hybrid mode on, each only when it differs.
  void switchBackFromGpu();

private:
  HeContext& he;
  CTileTensor& srcTensor;
  CTileTensor& dstTensor;
  Device origTensorDevice{DEVICE_CPU, 0};
  Device origDefaultDevice{DEVICE_CPU, 0};
};

} // namespace orvane
