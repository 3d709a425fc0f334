#pragma once

#include "circuit/schedule/AbstractScheduler.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
class HeContext;
}

namespace orvane::circuit {

class Node;

/// HeftScheduler places every node of a circuit on the worker on which it would finish earliest
/// (heterogeneous earliest finish time with insertion into idle gaps). Nodes are placed one by one
/// in the circuit's topological order. For each worker, a node is ready when every input has
/// finished and, when the input ran on another device, has been moved ("toDevice" once between a
/// CPU and a GPU worker, twice between two GPU workers, nothing between CPU workers); it runs for
/// the context's estimated cost of its operations and goes into the worker's earliest idle
/// interval that holds it. Ties go to the lowest worker index. Each node's expected execution
/// window is recorded on it; CPU workers give their nodes the device (CPU, 0), GPU workers their
/// own GPU.
///
/// Times are in the unit of the context's estimated measures (microseconds), from 0 at the start
/// of the circuit. With verbosity above 0 the expected finish of the last node in topological
/// order (0 for a circuit without nodes) is printed as the estimated run time.
///
/// No GPU exists here: worker descriptions are only priced and compared, the runner runs every
/// worker's list on an ordinary thread and our backends keep every tile in host memory, so a
/// schedule that names a GPU worker computes the same results on the CPU. Pricing a GPU worker
/// needs "time_gpu" measures, which our "SEAL_CKKS" cost file does not hold: scheduling for a GPU
/// worker on that context fails with RunStats' missing-key error.
class HeftScheduler : public AbstractScheduler
{
public:
  /// Idle intervals (start, end) of one worker, by start; a node placed in one ends strictly
  /// before its end.
  using FreeIntervals = std::set<std::pair<int64_t, int64_t>>;

  /// Keeps context (which must outlive the scheduler) and verbosity, and copies the context's
  /// estimated measures.
  /// @throws the context's error when it has no estimates.
  HeftScheduler(const HeContext& context, Verbosity verbosity);

  /// Places node on the worker of earliest finish, records its worker in workerByNodeId, its
  /// window and executing device on it, appends its id to that worker's list and takes its
  /// window out of that worker's free intervals.
  /// @throws std::runtime_error "Unexpected error" without
  ///         workers; std::out_of_range for an input not placed yet; the pricing errors.
  void assignNodeToWorker(const std::shared_ptr<Node>& node, Schedule& schedule,
                          std::vector<FreeIntervals>& freeIntervals, std::map<uint64_t, int>& workerByNodeId) const;

  /// Returns the estimated run time of node on worker: the sum of the estimated times of the
  /// node's operations at the node's chain index (one more for the gates that rescale).
  /// @throws std::runtime_error "Unrecognized node gate
  ///         list name: <name>"; RunStats' missing-key error.
  int64_t getNodeEstimatedDuration(const std::shared_ptr<Node>& node, const WorkerMetadata& worker) const;

  /// Returns the estimated cost of moving node's output from sourceWorker to targetWorker: 0 for
  /// the same worker or two CPU workers, the "toDevice" estimate between a CPU and a GPU worker,
  /// twice that between two GPU workers.
  /// @throws RunStats' missing-key error.
  int64_t getEstimatedCommunicationDuration(const std::shared_ptr<Node>& node, const WorkerMetadata& sourceWorker,
                                            const WorkerMetadata& targetWorker) const;

protected:
  /// Places every node in topological order (fresh free intervals for every computation).
  /// @throws as assignNodeToWorker; nodes placed before a failure keep what they got.
  void computeSchedule(Schedule& schedule) override;

private:
  const HeContext& context;
  Verbosity verbosity;
  std::map<std::string, long long> measures;

  /// Returns the cost of moving a tile of that chain index between the two devices.
  int64_t moveDuration(int chainIndex, const Device& source, const Device& target) const;
};

} // namespace orvane::circuit
