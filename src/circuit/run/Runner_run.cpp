#include "circuit/run/Runner.h"

#include "circuit/nodes/Node.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintUtils.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace orvane::circuit {

namespace {

// Switches the context's automatic bootstrapping off for a run and restores it: by restore on
// the normal path (which may throw), silently when the run fails.
class RunnerBootstrapFlagScope
{
public:
  explicit RunnerBootstrapFlagScope(const HeContext& he)
      : he(const_cast<HeContext&>(he)), remembered(he.getAutomaticBootstrapping())
  {
    this->he.setAutomaticBootstrapping(false);
  }
  ~RunnerBootstrapFlagScope()
  {
    if (restored)
      return;
    try {
      restore();
    } catch (...) {
      // The run's own error is the one the caller sees.
    }
  }
  RunnerBootstrapFlagScope(const RunnerBootstrapFlagScope&) = delete;
  RunnerBootstrapFlagScope& operator=(const RunnerBootstrapFlagScope&) = delete;

  /// Stores the remembered value through the context's setter.
  /// @throws std::runtime_error "This HeContext does not support bootstrapping.".
  void restore()
  {
    restored = true;
    he.setAutomaticBootstrapping(remembered);
  }

private:
  HeContext& he;
  bool remembered;
  bool restored = false;
};

int64_t runnerMicrosSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1000;
}

} // namespace

// ---------------------------------------------------------------- worker

Worker::Worker(Runner* runner, const WorkerMetadata& metadata, const std::vector<std::shared_ptr<Node>>& nodes)
    : runner(runner), metadata(metadata), nodes(nodes)
{}

Worker::~Worker() = default;

void Worker::debugPrint(const std::string& /*title*/, Verbosity /*verbosity*/, std::ostream& /*out*/) const {}

void Worker::waitForInputs(const Node& node)
{
  std::unique_lock<std::mutex> lock(runner->wakeMutex);
  ++runner->numIdleWorkers;
  // Checked again under the lock: a producer that completes from now on sees this worker idle
  // and wakes it.
  if (node.getNumPendingInputs() != 0 && !runner->stop) {
    const uint64_t epoch = runner->readyEpoch;
    runner->readyCv.wait_for(lock, Runner::WORKER_POLL,
                             [&] { return runner->readyEpoch != epoch || runner->stop.load(); });
  }
  --runner->numIdleWorkers;
}

void Worker::start()
{
  try {
    const OrvaneTimer timer("worker::start");
    size_t i = 0;
    while (i < nodes.size() && !runner->stop) {
      Node& node = *nodes[i];
      if (node.getNumPendingInputs() != 0) {
        waitForInputs(node);
        continue;
      }
      ++runner->numExecutingWorkers;
      node.getTimestamps().startedExecuting = Node::Timestamps::now();
      try {
        node.execute();
      } catch (...) {
        --runner->numExecutingWorkers;
        throw;
      }
      node.getTimestamps().finishedExecuting = Node::Timestamps::now();
      --runner->numExecutingWorkers;
      runner->nodeCompleted();
      ++i;
    }
  } catch (...) {
    runner->failRun(std::current_exception());
  }
}

// ---------------------------------------------------------------- run

void Runner::raiseStop()
{
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    stop = true;
  }
  readyCv.notify_all();
  controlCv.notify_all();
}

void Runner::failRun(std::exception_ptr error)
{
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!firstError)
      firstError = std::move(error);
  }
  raiseStop();
}

void Runner::nodeCompleted()
{
  const uint64_t computed = ++numComputedNodes;
  if (numIdleWorkers.load() > 0) {
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
      ++readyEpoch;
    }
    readyCv.notify_all();
  }
  if (computed == numNodesToRun) {
    // Taking the mutex orders this wake-up after the progress thread's check of the count.
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
    }
    controlCv.notify_all();
  }
}

void Runner::watchdogLoop()
{
  std::unique_lock<std::mutex> lock(wakeMutex);
  while (!stop) {
    controlCv.wait_for(lock, WATCHDOG_POLL, [&] { return stop.load(); });
    if (stop || !profilingTime.has_value())
      continue;
    const int64_t seconds = runnerMicrosSince(runStartTime) / 1000000;
    if (seconds > *profilingTime) {
      timedOut = true;
      lock.unlock();
      raiseStop();
      lock.lock();
    }
  }
}

void Runner::printProgress(uint64_t computed) const
{
  std::cout << "Computed " << computed << " / " << numNodesToRun << " nodes. Workers: " << numExecutingWorkers.load()
            << " executing " << numIdleWorkers.load() << " idle." << std::endl;
  const int64_t elapsed = runnerMicrosSince(runStartTime);
  std::cout << "Elapsed time " << OrvaneTimer::getDurationAsString(elapsed, true) << std::endl;
  if (computed > 10) {
    const double estimate =
        std::floor(static_cast<double>(numNodesToRun) * (static_cast<double>(elapsed) / computed) + 0.5);
    std::cout << "Estimated total " << OrvaneTimer::getDurationAsString(static_cast<int64_t>(estimate), true)
              << std::endl;
  }
}

void Runner::progressLoop()
{
  while (!stop) {
    // One reading of the count for the report and the check: the last report of a completed
    // run shows every node computed.
    const uint64_t computed = numComputedNodes.load();
    if (verbosity > 0)
      printProgress(computed);
    if (computed == numNodesToRun) {
      raiseStop();
      break;
    }
    std::unique_lock<std::mutex> lock(wakeMutex);
    controlCv.wait_for(lock, PROGRESS_POLL, [&] { return stop.load() || numComputedNodes.load() == numNodesToRun; });
  }
}

void Runner::preRun()
{
  if (verbosity > 0)
    std::cout << "Starting circuit pre-run" << std::endl;
  runAssignments(preRunWorkerNodes);
  preRunDone = true;
}

void Runner::run()
{
  const TimerSection timer("Runner::run");
  bool hasPreRun = false;
  for (const auto& list : preRunWorkerNodes)
    hasPreRun = hasPreRun || !list.empty();
  if (hasPreRun && !preRunDone)
    throw std::logic_error("The schedule has a pre-run: call preRun first");
  if (verbosity > 0)
    std::cout << "Starting circuit run" << std::endl;
  runAssignments(workerNodes);
}

void Runner::runAssignments(const std::vector<std::vector<std::shared_ptr<Node>>>& lists)
{
  checkNodesRearmed(lists);
  RunnerBootstrapFlagScope bootstrapFlag(he);
  numNodesToRun = 0;
  for (const auto& list : lists)
    numNodesToRun += list.size();
  numComputedNodes = 0;
  numExecutingWorkers = 0;
  numIdleWorkers = 0;
  Node::Timestamps::startTime = Node::Timestamps::now();
  if (verbosity > 0)
    std::cout << "#Nodes on workers: " << vectorToString(schedule.getNumberOfAssignedNodes()) << std::endl;
  stop = false;
  timedOut = false;
  firstError = nullptr;
  readyEpoch = 0;
  runStartTime = std::chrono::steady_clock::now();

  // Start the threads; a failure to start one stops those already running.
  std::vector<std::thread> threads;
  threads.reserve(lists.size() + 2);
  try {
    workers.assign(lists.size(), nullptr);
    for (size_t i = 0; i < lists.size(); ++i) {
      workers[i] = std::make_shared<Worker>(this, schedule.workerMetadata.at(i), lists[i]);
      threads.emplace_back([worker = workers[i]] { worker->start(); });
    }
    threads.emplace_back([this] { watchdogLoop(); });
    threads.emplace_back([this] { progressLoop(); });
  } catch (...) {
    failRun(std::current_exception());
  }
  for (std::thread& thread : threads)
    thread.join();

  // Every thread has ended. Whatever fails from here on (a node's error, the statistics file, the
  // profiling time, restoring the flag) re-arms the nodes: a node left as this run left it would
  // count its inputs as ready again in the next run and wait for them for ever.
  try {
    if (firstError)
      std::rethrow_exception(firstError);
    if (verbosity > 0) {
      std::cout << "Completed execution of " << numNodesToRun << " outputs." << std::endl;
      outputTimeStatsPerOpType(std::cout);
    }
    if (profilingTime.has_value())
      writeTimeStats();
    if (timedOut)
      throw std::runtime_error("The run exceeded the profiling time of " + std::to_string(*profilingTime) +
                               " seconds: " + std::to_string(numComputedNodes.load()) + " of " +
                               std::to_string(numNodesToRun) + " nodes were executed");
    bootstrapFlag.restore();
  } catch (...) {
    clearAfterRun();
    throw;
  }
}

} // namespace orvane::circuit
