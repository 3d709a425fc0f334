#pragma once

#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/RunStats.h"

namespace orvane {

class TrackingContext;

/// TrackingPlaintext is the abstract base of the simulation backends' plaintexts: it
/// holds the stored chain index and the device, counts its operations into its
/// context's statistics, and saves and loads the chain index.
class TrackingPlaintext : public AbstractPlaintext
{
public:
  ~TrackingPlaintext() override;

  /// Writes the stored chain index (int32), then counts "pSave"; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads the stored chain index, then counts "pLoad"; returns the bytes read.
  std::streamoff load(std::istream& stream) override;

  /// Records the device; nothing moves and nothing is counted.
  void toDevice(DeviceType deviceType, int deviceId) override;
  Device getCurrentDevice() const override { return {deviceType, deviceId}; }

  /// Counts one op at the visible chain index and current device (while counting is on).
  void increaseOpCounter(RunStats::OperationType op) const;

  /// Returns the stored chain index, whether the context exposes chain indexes or not.
  int getStoredChainIndex() const { return chainIndex; }

  /// Returns the tracking context.
  const TrackingContext& getTrackingContext() const { return trackingContext; }

protected:
  explicit TrackingPlaintext(const TrackingContext& he);
  TrackingPlaintext(const TrackingPlaintext& src);

  int chainIndex = -1;
  DeviceType deviceType = DEVICE_CPU;
  int deviceId = 0;

private:
  const TrackingContext& trackingContext;
};

} // namespace orvane
