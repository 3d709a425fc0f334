#pragma once

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <vector>

namespace orvane {

/// AbstractMessage is the interface of an unencoded message: a vector of slot values
/// not yet encoded.
class AbstractMessage : public Printable
{
public:
  ~AbstractMessage() override = default;

  /// Prints the title and, when the context supports GPUs, the current device.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override = 0;

  /// Replaces the stored values.
  virtual void set(const std::vector<std::complex<double>>& vals) = 0;

  /// Returns the number of stored values.
  virtual int slotCount() const = 0;

  /// Moves the message to a device.
  virtual void toDevice(DeviceType deviceType, int deviceId) = 0;

  /// Returns the device of the message (the base reports DEVICE_CPU, 0).
  virtual Device getCurrentDevice() const { return {DEVICE_CPU, 0}; }
};

} // namespace orvane
