#pragma once

#include "circuit/schedule/Schedule.h"

#include <vector>

namespace orvane::circuit {

/// AbstractScheduler is the base of every scheduler: compute prepares a schedule (a copy of the
/// circuit with edges, the workers, one empty list per worker) and computeSchedule fills it.
/// Schedulers run on the caller's thread and keep no state between computations.
class AbstractScheduler
{
public:
  virtual ~AbstractScheduler();

  /// Fills schedule for circuit and the workers; replaces everything the schedule held. The
  /// caller's circuit is not changed: executing devices are set on the schedule's copy.
  /// @throws assert_error "workerMetadata.size() > 0" for no workers (nothing changed then);
  ///         the circuit's and the scheduler's errors.
  void compute(Schedule& schedule, const Circuit& circuit, const std::vector<WorkerMetadata>& workerMetadata);

protected:
  /// Fills the prepared schedule's lists and sets the executing devices of its circuit's nodes.
  virtual void computeSchedule(Schedule& schedule) = 0;
};

/// SingleThreadRecordedScheduler puts every node on worker 0, in the circuit's topological
/// order (recording order where the dependencies allow).
class SingleThreadRecordedScheduler : public AbstractScheduler
{
protected:
  void computeSchedule(Schedule& schedule) override;
};

/// DevicePreservingRecordedScheduler puts every node, in topological order, on the worker of the
/// device on which it was recorded (the last worker of a device when several share it). With
/// preRunComplexPlaintextInputs, plaintext inputs held as complex values go to the pre-run lists.
class DevicePreservingRecordedScheduler : public AbstractScheduler
{
public:
  explicit DevicePreservingRecordedScheduler(bool preRunComplexPlaintextInputs)
      : preRunComplexPlaintextInputs(preRunComplexPlaintextInputs)
  {}

protected:
  /// @throws std::runtime_error "There is no
  ///         worker with device for node <id>(<gate>). Required device: CPU<index>" (or GPU).
  void computeSchedule(Schedule& schedule) override;

private:
  bool preRunComplexPlaintextInputs;
};

} // namespace orvane::circuit
