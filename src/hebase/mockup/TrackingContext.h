#pragma once

#include "hebase/HeContext.h"
#include "hebase/mockup/RunStats.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

/// TrackingContext is the abstract base of the simulation contexts (mockup and empty):
/// it counts operations, rotations and chain indexes into a RunStats while counting is
/// on, holds the estimated measures that price those counts, and can take over another
/// context's capability flags.
///
/// Counting is off until startOperationCountTrack. The counting calls are const and may
/// come from parallel loops; start, stop, resume, printStatsAndClear, setEstimatedMeasures
/// and imitateTraits belong to the driving thread, outside parallel regions.
class TrackingContext : public HeContext
{
public:
  ~TrackingContext() override;

  /// Starts counting into fresh statistics (replacing any earlier ones), with the rotation
  /// steps of the stored public functions.
  /// @throws std::runtime_error "HE context has not been initialized yet", or
  ///         "Unknown rotation policy <v>".
  void startOperationCountTrack();

  /// Stops counting; the statistics are kept.
  void stopOperationCountTrack();

  /// Resumes counting into the existing statistics. Without earlier statistics it starts
  /// fresh ones, as startOperationCountTrack.
  /// @throws std::runtime_error as startOperationCountTrack when no statistics exist yet.
  void resumeOperationCountTrack();

  /// Returns whether counting is on.
  bool isOperationCountTrackEnabled() const { return trackingEnabled.load(std::memory_order_relaxed); }

  /// Adds count to the statistics of an operation while counting is on.
  /// @throws std::out_of_range from RunStats for a chain index outside 0..100 (counting on).
  void increaseOpCounter(RunStats::OperationType op, int chainIndex, DeviceType device, int count) const;

  /// Counts a rotation by offset while counting is on.
  /// @throws std::runtime_error when the rotation steps cannot compose offset (counting on);
  ///         std::out_of_range for a chain index outside 0..100 (counting on).
  void increaseRotationCounter(int offset, int chainIndex, DeviceType device) const;

  /// Widens the statistics' chain-index range while counting is on.
  void addChainIndex(int chainIndex) const;

  /// Returns the statistics (empty before the first start).
  std::shared_ptr<RunStats> getRunStats() const { return runStats; }

  /// Prints the statistics ("Run stats" table) and resets them; without statistics prints
  /// how to enable counting.
  void printStatsAndClear(std::ostream& out = std::cout) const;

  /// Replaces the estimated measures with a copy of measures.
  void setEstimatedMeasures(const std::map<std::string, long long>& measures);
  /// Returns a copy of the estimated measures.
  std::map<std::string, long long> getEstimatedMeasures() const override;

  /// Copies every flag of traits, then clears recordsCircuit.
  virtual void imitateTraits(const HeTraits& traits);

  /// Returns 1 for every device type.
  int getNumDevicesOfType(DeviceType type) const override;

  /// Counts a ciphertext of this context made (+1) or gone (-1), keeping the peak.
  void countLiveCiphertexts(int delta) const;
  /// Returns the ciphertexts of this context alive now.
  int64_t getLiveCiphertexts() const { return liveCiphertexts.load(); }
  /// Returns the most ciphertexts alive at once since the last resetPeakLiveCiphertexts.
  int64_t getPeakLiveCiphertexts() const { return peakLiveCiphertexts.load(); }
  /// Restarts the peak from the ciphertexts alive now.
  void resetPeakLiveCiphertexts() const { peakLiveCiphertexts.store(liveCiphertexts.load()); }

protected:
  TrackingContext();

private:
  std::atomic<bool> trackingEnabled{false};
  mutable std::atomic<int64_t> liveCiphertexts{0};
  mutable std::atomic<int64_t> peakLiveCiphertexts{0};
  std::shared_ptr<RunStats> runStats;
  /// The rotation mapper of the last statistics started, and the slots and steps it was built for:
  /// successive steps of one run share it rather than building it again.
  std::shared_ptr<const RotateDependencyMapper> rotationMapper;
  int rotationMapperSlots = -1;
  std::vector<int> rotationMapperSteps;
  std::map<std::string, long long> estimatedMeasures;

  /// Returns the statistics to count into, or null while counting is off.
  RunStats* activeStats() const { return trackingEnabled.load(std::memory_order_relaxed) ? runStats.get() : nullptr; }
};

} // namespace orvane
