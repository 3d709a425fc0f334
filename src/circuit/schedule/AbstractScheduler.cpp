/*
 * Turns a circuit into per-worker lists of node ids. The shared entry point prepares the schedule,
 * then hands it to a strategy that fills the lists: one puts the whole circuit on the first
 * worker, the other follows each node's recorded device. Both walk the nodes in topological order,
 * because a worker executes its list strictly in order and waits on a node whose inputs are
 * pending.
 */
#include "circuit/schedule/AbstractScheduler.h"

#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/Node.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace orvane::circuit {

AbstractScheduler::~AbstractScheduler() = default;

void AbstractScheduler::compute(Schedule& schedule, const Circuit& circuit,
                                const std::vector<WorkerMetadata>& workerMetadata)
{
  const TimerSection timer("AbstractScheduler::compute");
  always_assert(workerMetadata.size() > 0);
  schedule.circuit = circuit;
  if (!schedule.circuit.isEdgesBuilt())
    schedule.circuit.buildEdges();
  schedule.workerMetadata = workerMetadata;
  // One empty list per worker must exist before computeSchedule, which indexes them with at();
  // this also drops assignments left from an earlier use of the schedule.
  schedule.workerAssignments.assign(workerMetadata.size(), {});
  schedule.preRunWorkerAssignments.assign(workerMetadata.size(), {});
  computeSchedule(schedule);
}

void SingleThreadRecordedScheduler::computeSchedule(Schedule& schedule)
{
  const TimerSection timer("SingleThreadRecordedScheduler::computeSchedule");
  const std::vector<std::shared_ptr<Node>> order = schedule.circuit.getNodesInTopologicalOrder();
  std::vector<uint64_t>& list = schedule.workerAssignments.at(0);
  const WorkerMetadata& worker = schedule.workerMetadata.at(0);
  list.reserve(order.size());
  for (const std::shared_ptr<Node>& node : order) {
    list.push_back(node->getId());
    node->setExecutingDevice(worker.getDevice());
  }
}

void DevicePreservingRecordedScheduler::computeSchedule(Schedule& schedule)
{
  const TimerSection timer("DevicePreservingRecordedScheduler::computeSchedule");
  std::map<Device, size_t> workerOfDevice;
  // When workers share a device the last one wins: with workers 0 and 1 on the same device, its
  // nodes all go to worker 1 and worker 0 stays empty.
  for (size_t w = 0; w < schedule.workerMetadata.size(); ++w)
    workerOfDevice[schedule.workerMetadata[w].getDevice()] = w;
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodesInTopologicalOrder()) {
    const Device& device = node->getRecordedDevice();
    auto found = workerOfDevice.find(device);
    if (found == workerOfDevice.end())
      throw std::runtime_error(
          "There is no worker with device for node " + std::to_string(node->getId()) + "(" + node->getGateListName() +
          "). Required device: " + (device.first == DEVICE_CPU ? "CPU" : "GPU") + std::to_string(device.second));
    const size_t w = found->second;
    bool preRun = false;
    // Complex inputs moved to the pre-run execute once and keep their outputs across runs; other
    // SET nodes stay in the regular list.
    if (preRunComplexPlaintextInputs && std::strcmp(node->getGateListName(), "SET") == 0) {
      const auto& input = dynamic_cast<const InputPtxtNode&>(*node);
      preRun = input.getRawValues().type == LeveledRawValues::TYPE_COMPLEX;
    }
    (preRun ? schedule.preRunWorkerAssignments : schedule.workerAssignments).at(w).push_back(node->getId());
    node->setExecutingDevice(schedule.workerMetadata.at(w).getDevice());
  }
}

} // namespace orvane::circuit
