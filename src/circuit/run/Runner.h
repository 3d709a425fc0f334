#pragma once

#include "circuit/schedule/Schedule.h"
#include "hebase/utils/Printable.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
class HeContext;
class CTile;
class CTileTensor;
class TensorRepository;
} // namespace orvane

namespace orvane::circuit {

class CtxtCache;
class Node;
class Runner;

/// Worker is one thread's share of a run: its node list, executed strictly in order, waiting
/// while the next node's inputs are not ready.
class Worker : public Printable
{
public:
  /// Keeps the runner, a copy of the metadata and a reference to the node list.
  Worker(Runner* runner, const WorkerMetadata& metadata, const std::vector<std::shared_ptr<Node>>& nodes);
  ~Worker() override;

  /// Prints nothing.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The worker's loop, on its own thread. Never throws: a failing node hands its error to the
  /// runner, which stops the run.
  void start();

  const WorkerMetadata& getMetadata() const { return metadata; }

private:
  Runner* runner;
  WorkerMetadata metadata;
  const std::vector<std::shared_ptr<Node>>& nodes;

  // Waits up to one poll interval for the node's inputs; returns at once when they are ready.
  void waitForInputs(const Node& node);
};

/// Runner replays a scheduled circuit against a real context: its own copy of the schedule,
/// one thread per worker for every run plus a watchdog and a progress thread. The caller fills
/// the parameters once (fillUnlabeledData), runs the pre-run once (preRun), then per run stores
/// the inputs by label, calls run, reads the outputs by label and calls clearAfterRun.
///
/// A runner checks its schedule when built: every node of the circuit is listed exactly once
/// (barrier nodes may stand in no list), the inputs of listed nodes are listed, and the lists fit
/// one order of execution, so that no run can wait forever; every worker list has its worker,
/// and every listed node can execute: it has an executing device, and the nodes of the kinds the
/// runner knows take as many operands as their operation, each of the kind it takes (a
/// ciphertext, a plaintext, raw values, a bootstrap's two outputs), so that a schedule loaded
/// from hostile bytes is refused with the node's name rather than failing in a run. Parameters filled from the cache
/// and the pre-run's nodes keep their outputs across runs. A failing run (a node's error, a thread that cannot start,
/// the profiling time exceeded, the statistics file that cannot be written) stops every thread, re-arms the nodes and
/// throws on the caller's thread; the next run can follow once the inputs are stored again.
///
/// The runner deletes no file. While profilingTime is set it writes timeStatsFile (created
/// owner-only, never through a symbolic link nor into a file of another user; its directory is
/// created when missing).
///
/// One run at a time; everything but the run's threads happens on the caller's thread.
class Runner
{
public:
  /// Seconds after which the watchdog stops a run; empty by default. While set, every run
  /// writes its time statistics.
  static std::optional<int32_t> profilingTime;
  /// Path of the time statistics: the base temporary directory and "/circuit_time_stats.out",
  /// fixed while the library loads; empty writes them to standard output.
  static std::string timeStatsFile;

  /// Wait of a worker whose next node is not ready (cut short when another node completes).
  static constexpr std::chrono::milliseconds WORKER_POLL{1};
  /// Interval of the watchdog's checks.
  static constexpr std::chrono::milliseconds WATCHDOG_POLL{10};
  /// Interval of the progress reports (cut short when the run completes or stops).
  static constexpr std::chrono::seconds PROGRESS_POLL{1};

  /// Above 0, runs print their reports to standard output.
  int32_t verbosity = 0;

  /// A runner of a copy of the schedule.
  /// @throws std::invalid_argument for a schedule that cannot run (see the class comment);
  ///         the nodes' preparation errors.
  Runner(const HeContext& he, const Schedule& schedule);
  /// A runner of the circuit on one CPU worker (SingleThreadRecordedScheduler).
  /// @throws as above; the scheduler's errors.
  Runner(const HeContext& he, const Circuit& circuit);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  /// Makes the cache's ciphertext of every id it holds the output of the input node of that id,
  /// shared, and marks those nodes to keep their outputs across runs.
  /// @throws std::runtime_error "Expecting CTile but found something else"; std::invalid_argument
  ///         "..." for a node that is not an input ciphertext node;
  ///         the circuit's error for an unknown id.
  void fillUnlabeledData(const CtxtCache& cache);

  /// Place copies of the inputs under the label (see Circuit).
  void setByLabelCopy(const std::string& label, const CTileTensor& tensor);
  void setByLabelCopy(const std::string& label, const CTile& tile);
  /// Read the labelled outputs (see Circuit).
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;

  /// Runs the pre-run lists once; their nodes keep their outputs for every run.
  /// @throws as run.
  void preRun();
  /// Runs the regular lists once. A run that fails has re-armed every node (as clearAfterRun).
  /// @throws std::logic_error "The schedule has a pre-run: call preRun first"
  ///         before a non-empty pre-run has completed; std::logic_error "Node <id> (<gate>) still
  ///         holds the previous run: call clearAfterRun before the next run" (nothing runs); std::runtime_error "The
  ///         run exceeded the profiling time of <s> seconds: <k> of <n> nodes were executed" after the statistics are
  ///         written; the first error of a node or of a thread start; "This HeContext does not support bootstrapping."
  ///         when restoring automatic bootstrapping.
  void run();
  /// Re-arms every node for the next run; nodes that keep their outputs are left as they are.
  void clearAfterRun();

  /// Writes "Time statistics per operation type:" and one line per gate name with the total
  /// execution microseconds of its nodes in the latest run.
  void outputTimeStatsPerOpType(std::ostream& out) const;
  /// Writes the node profiling CSV: the header, then one line per node in ascending id order.
  void outputTimeStats(std::ostream& out) const;

  const HeContext& getHeContext() const { return he; }
  const TensorRepository* getTensorRepository() const;
  /// Returns the schedule that the runner runs (its own copy).
  const Schedule& getSchedule() const { return schedule; }
  /// Returns the workers of the latest run.
  const std::vector<std::shared_ptr<Worker>>& getWorkers() const { return workers; }

private:
  friend class Worker;

  const HeContext& he;
  Schedule schedule;
  std::vector<std::vector<std::shared_ptr<Node>>> workerNodes;
  std::vector<std::vector<std::shared_ptr<Node>>> preRunWorkerNodes;
  std::vector<std::shared_ptr<Worker>> workers;
  std::atomic<bool> stop{false};
  uint64_t numNodesToRun = 0;
  std::atomic<uint64_t> numComputedNodes{0};
  std::atomic<uint64_t> numExecutingWorkers{0};
  std::atomic<uint64_t> numIdleWorkers{0};
  std::chrono::steady_clock::time_point runStartTime{};
  bool preRunDone = false;

  // Wake-ups of a run: workers waiting for inputs wait on readyCv (a completed node wakes them),
  // the watchdog and the progress thread on controlCv (stop or completion wakes them).
  std::mutex wakeMutex;
  std::condition_variable readyCv;
  std::condition_variable controlCv;
  uint64_t readyEpoch = 0;
  // The first error of the current run and whether the watchdog stopped it.
  std::mutex errorMutex;
  std::exception_ptr firstError;
  std::atomic<bool> timedOut{false};

  void init();
  /// Refuses a schedule that could wait forever or hold a node that cannot execute (see the
  /// class comment).
  void validateSchedule() const;
  /// Refuses lists holding a node that the previous run left and clearAfterRun did not re-arm:
  /// it would count its inputs as ready twice and wait for ever.
  void checkNodesRearmed(const std::vector<std::vector<std::shared_ptr<Node>>>& lists) const;
  void runAssignments(const std::vector<std::vector<std::shared_ptr<Node>>>& lists);
  void watchdogLoop();
  void progressLoop();
  void printProgress(uint64_t computed) const;
  void writeTimeStats() const;

  // Called by the threads of a run.
  void raiseStop();
  void failRun(std::exception_ptr error);
  void nodeCompleted();
};

} // namespace orvane::circuit
