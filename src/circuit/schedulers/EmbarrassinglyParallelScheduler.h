#pragma once

#include "circuit/schedule/AbstractScheduler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace orvane::circuit {

class Circuit;
class Node;

/// EmbarrassinglyParallelScheduler spreads the marked blocks of independent work of a circuit
/// over the workers. Recording code marks such work with SchedulerHints' blocks named
/// SchedulerHints::EMBARRASSINGLY_PARALLEL ("embarrassingly parallel"); every such group is
/// split into its connected pieces (edges through nodes outside the group do not join them), and
/// each piece goes, whole, to one eligible worker: the pieces of a group are dealt round-robin,
/// starting anew with the first eligible worker for every group. Every node outside the pieces
/// runs on worker 0, and each worker runs its nodes in the circuit's topological order.
///
/// Eligible workers are all but the GPU worker of index 0; with fewer than two of them nothing
/// is spread. Every node's executing device is worker 0's device, whichever worker runs it.
///
/// Worker descriptions are only compared: the runner runs every worker's list on an ordinary
/// thread and our backends keep every tile in host memory, so a schedule that names a GPU worker
/// computes the same results on the CPU (the GPU worker is a simulated device worker).
///
/// A piece whose inputs from outside already carry executing devices (a circuit scheduled
/// before) prefers the worker of the device that fewest of them use, when that worker still has
/// a free turn in the group; the other pieces fill the remaining turns in order.
class EmbarrassinglyParallelScheduler : public AbstractScheduler
{
public:
  /// A connected piece of a group: its nodes, ordered by node identity.
  using Component = std::set<std::shared_ptr<Node>>;
  /// Pairs (worker index, number of inputs), fewest first, equal counts by worker index.
  using WorkerPreference = std::vector<std::pair<int, int>>;

  /// Chooses the worker of every node of the pieces of the marked groups of the schedule's
  /// circuit (forgetting the choices of earlier computations).
  /// @throws std::runtime_error "Node <id> appears in 2 embarrassingly parallel groups";
  ///         "EmbarrassinglyParallelScheduler: invalid worker"; the circuit's lookup error.
  void scheduleParallelBlocks(const Schedule& schedule);

  /// Returns the connected pieces of the group's nodes, by breadth-first search along the edges
  /// in both directions inside the group, ordered by their smallest node id.
  /// @throws std::runtime_error "Could not find node with id <id>".
  std::vector<Component> getConnectedComponents(const Circuit& circuit, const std::set<uint64_t>& nodeIds) const;

  /// Returns, for the piece's inputs from outside that have an executing device, the first worker
  /// of each such device with the number of inputs there; fewest first, ties by worker index.
  /// @throws std::runtime_error "EmbarrassinglyParallelScheduler: invalid worker" when no worker
  ///         has such a device.
  WorkerPreference findWorkerPreference(const Schedule& schedule, const Component& component) const;

  /// Records worker as the worker of every node of the piece.
  /// @throws std::runtime_error "Node <id> appears in 2 embarrassingly parallel groups" for a
  ///         node already recorded (the nodes before it stay recorded).
  void assignComponentToWorker(const Component& component, int worker);

  /// Returns the worker chosen for every node of the placed pieces of the last computation.
  const std::map<std::shared_ptr<Node>, int>& getNodeToWorker() const { return nodeToWorker; }

protected:
  /// Spreads the pieces, then lists every node in topological order on its worker (worker 0 for
  /// nodes outside the pieces), with worker 0's device as executing device.
  void computeSchedule(Schedule& schedule) override;

private:
  /// The worker of every node of a placed piece; emptied at the start of every computation, so
  /// no old circuit stays alive through it.
  std::map<std::shared_ptr<Node>, int> nodeToWorker;
};

} // namespace orvane::circuit
