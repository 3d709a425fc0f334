#pragma once

#include "circuit/schedule/AbstractScheduler.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace orvane::circuit {

class Node;

/// BuildMtileOnCpuScheduler serves one GPU worker helped by CPU workers. Every node runs on the
/// GPU worker except the building of MTiles: each "EXTRACT_MTILE" node goes to a CPU worker, the
/// CPU workers taking turns, and the "ENCODE" node of that MTile goes to the GPU worker at the
/// MTile's position. Each CPU worker has a track with a memory budget: at most mtileLimit MTiles
/// (its memory limit over the size of one MTile) may wait for their encoding. Whenever a track
/// reaches its limit, a "BARRIER" node is added to the circuit after that track's MTile, on the
/// track's worker: it waits for the encode node of an earlier MTile of the track (every
/// mtileQuota-th MTile is a checkpoint), so the worker builds no further MTile before that one
/// was encoded, and the track's count of MTiles in flight drops by mtileQuota. Every worker list
/// is a part of one topological order of the circuit with its barriers.
///
/// An "ENCODE" node that does not encode an MTile goes to the GPU worker at its own position.
///
/// The worker list must hold exactly one GPU worker and at least one CPU worker. No GPU exists
/// here: worker descriptions are only read, the runner runs every worker's list on an ordinary
/// thread and our backends keep every tile in host memory, so the GPU worker is a simulated
/// device worker and the schedule computes the same results on the CPU.
class BuildMtileOnCpuScheduler : public AbstractScheduler
{
public:
  /// The share of a track's MTile limit by which one barrier lowers its MTiles in flight.
  static constexpr double quotaFactor = 0.1;

  /// MtileTrack is the state of one CPU worker.
  struct MtileTrack
  {
    /// Index of the CPU worker in the schedule's workers.
    uint64_t workerId = 0;
    /// MTiles placed on the track so far.
    uint64_t mtilesBuilt = 0;
    /// MTiles counted as waiting for their encoding.
    uint64_t mtilesInFlight = 0;
    /// Ids of the encode nodes of every mtileQuota-th MTile, oldest first, not yet waited for.
    std::deque<uint64_t> checkpointEncodeIds;
    /// How many MTiles the worker's memory holds.
    uint64_t mtileLimit = 0;
    /// mtileLimit times quotaFactor, truncated.
    uint64_t mtileQuota = 0;
  };

  /// A scheduler for contexts of numSlots slots (an MTile takes 16 bytes per slot).
  explicit BuildMtileOnCpuScheduler(int numSlots);

  /// Finds the GPU worker and builds one track per CPU worker.
  /// @throws assert_error "type == DEVICE_CPU" for a worker of another device type; "numCpus > 0"
  ///         without CPU worker; "(numCpus + 1) == schedule.workerMetadata.size()" unless exactly
  ///         one worker is not a CPU worker.
  void initDevicesInfo(const Schedule& schedule);
  /// Computes each track's mtileLimit and mtileQuota and starts with the first track.
  /// @throws std::runtime_error "CPU memory size too low for the quota factor, MTile quota size is
  ///         zero" for a worker whose memory holds fewer than 10 MTiles.
  void initSchedulerConstants(const Schedule& schedule);
  /// Appends node's id to the worker's list and gives node the worker's device.
  /// @throws std::out_of_range for a worker index outside the schedule.
  void assignNodeToWorker(Schedule& schedule, const std::shared_ptr<Node>& node, unsigned long workerId) const;
  /// Returns the current track's worker for an MTile node, else the GPU worker.
  /// @throws std::out_of_range for an MTile node without tracks.
  uint64_t getAssignedWorkerId(bool isMtileNode) const;
  /// The track bookkeeping after the MTile node was placed: places its encode node on the GPU
  /// worker, adds a barrier when the track is full, and moves on to the next track.
  /// @throws assert_error "node->getConsumers().size() == 1" or
  ///         "string(encodeNode->getGateListName()) == \"ENCODE\"" for an MTile that is not
  ///         encoded by exactly one encode node.
  void handleMtileNode(Schedule& schedule, const std::shared_ptr<Node>& node);

  uint64_t getGpuWorkerId() const { return gpuWorkerId; }
  uint64_t getNumCpus() const { return numCpus; }
  uint64_t getCurrentTrack() const { return currentTrack; }
  const std::vector<MtileTrack>& getTracks() const { return tracks; }
  uint64_t getMtileSize() const { return mtileSize; }

protected:
  /// Places every node in topological order (encode nodes of MTiles with their MTile).
  /// @throws assert_error "schedule.workerAssignments.size() == schedule.workerMetadata.size()";
  ///         the errors above. What was placed before a failure stays.
  void computeSchedule(Schedule& schedule) override;

private:
  uint64_t gpuWorkerId = ~uint64_t{0};
  uint64_t numCpus = 0;
  uint64_t currentTrack = 0;
  std::vector<MtileTrack> tracks;
  uint64_t mtileSize;
};

} // namespace orvane::circuit
