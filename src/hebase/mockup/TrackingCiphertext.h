#pragma once

#include "hebase/AbstractCiphertext.h"
#include "hebase/mockup/RunStats.h"

namespace orvane {

class TrackingContext;

/// TrackingCiphertext is the abstract base of the simulation backends' ciphertexts: it
/// holds the stored chain index and the device, counts its operations into its
/// context's statistics, and saves and loads the chain index. Subclasses interpret the
/// stored chain index through getChainIndex and setChainIndex.
class TrackingCiphertext : public AbstractCiphertext
{
public:
  ~TrackingCiphertext() override;

  /// Writes the stored chain index (int32), then counts "cSave"; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the stored chain index, then counts "cLoad"; returns the bytes read.
  std::streamoff load(std::istream& stream) override;

  /// Records the device; nothing moves and nothing is counted.
  void toDevice(DeviceType deviceType, int deviceId) override;
  Device getCurrentDevice() const override { return {deviceType, deviceId}; }

  /// Counts one op at the visible chain index and current device (while counting is on).
  void increaseOpCounter(RunStats::OperationType op) const;
  /// Counts a rotation by offset at the visible chain index and current device.
  void increaseRotationCounter(int offset) const;

  /// Returns the stored chain index, whether the context exposes chain indexes or not.
  int getStoredChainIndex() const { return chainIndex; }
  /// Writes the stored chain index directly, with no range check and no side effect
  /// (bootstrap evaluators set the chain index a bootstrapping produces).
  void setStoredChainIndex(int ci) { chainIndex = ci; }

  /// Returns the tracking context.
  const TrackingContext& getTrackingContext() const { return trackingContext; }

protected:
  explicit TrackingCiphertext(const TrackingContext& he);
  TrackingCiphertext(const TrackingCiphertext& src);

  int chainIndex = -1;
  DeviceType deviceType = DEVICE_CPU;
  int deviceId = 0;

private:
  const TrackingContext& trackingContext;
};

} // namespace orvane
