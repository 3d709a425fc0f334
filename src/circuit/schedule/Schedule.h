#pragma once

#include "circuit/graph/Circuit.h"
#include "circuit/schedule/WorkerMetadata.h"
#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::circuit {

class Node;

/// Schedule says which worker executes which node of a circuit, and in which order: its own deep
/// copy of the circuit, the workers, and per worker the ordered node ids of the regular runs and
/// of the pre-run (nodes that run once, before the first regular run, and keep their outputs).
///
/// Saved form ("Schedule", context id -1): the circuit as a complete saved object, the worker
/// count (at most MAX_LOADED_WORKERS), the workers, one regular list per worker (an int32 count
/// within 0 and the circuit's node count, then the ids). A schedule with a non-empty pre-run list
/// writes FORM_MARKER and the form version FORM_WITH_PRE_RUN (uint32) before the worker count,
/// and one pre-run list per worker, in the regular lists' form, after them; a form without the
/// marker loads with empty pre-run lists.
class Schedule : public Saveable
{
public:
  /// Largest worker count that loading accepts.
  static constexpr uint64_t MAX_LOADED_WORKERS = 1000;
  /// Stands where the plain form has its worker count (never a valid count): a form version
  /// follows.
  static constexpr uint64_t FORM_MARKER = UINT64_MAX;
  /// The form version whose pre-run lists follow the regular lists.
  static constexpr uint32_t FORM_WITH_PRE_RUN = 1;

  std::vector<WorkerMetadata> workerMetadata;
  std::vector<std::vector<uint64_t>> workerAssignments;
  std::vector<std::vector<uint64_t>> preRunWorkerAssignments;
  Circuit circuit;

  /// An empty schedule: no workers, an empty circuit.
  Schedule() = default;
  Schedule(const Schedule& src) = default;
  Schedule& operator=(const Schedule& src) = default;
  ~Schedule() override;

  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "Schedule"; }
  bool allowsStorage() const override { return false; }
  /// @throws the circuit's save errors (a circuit that was not flushed).
  void saveImpl(std::ostream& stream) const override;
  /// Reads a body into temporaries and takes it; nothing changes when it throws.
  /// @throws std::runtime_error for a worker count above MAX_LOADED_WORKERS or a list count
  ///         outside [0, node count] (the checked readers' messages); "Unsupported saved form
  ///         version <v>" after the marker; the circuit's load errors.
  void loadImpl(std::istream& stream) override;

  /// Returns per worker the nodes of the given lists of ids, from the circuit.
  /// @throws std::runtime_error "Could not find node with id <id>".
  std::vector<std::vector<std::shared_ptr<Node>>>
  convertAssignmentsToPNode(const std::vector<std::vector<uint64_t>>& assignments) const;
  /// Returns per worker the length of its regular list.
  std::vector<int> getNumberOfAssignedNodes() const;
};

} // namespace orvane::circuit
