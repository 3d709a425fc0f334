#include "circuit/schedulers/BuildMtileOnCpuScheduler.h"

#include "circuit/graph/Circuit.h"
#include "circuit/nodes/BarrierNode.h"
#include "circuit/nodes/Node.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::circuit {

namespace {

bool mtileSchedulerIsGate(const Node& node, const char* gate) { return std::strcmp(node.getGateListName(), gate) == 0; }

/// Returns whether node is the encode node of an MTile, which is placed with its MTile.
bool mtileSchedulerEncodesMtile(const Node& node)
{
  return mtileSchedulerIsGate(node, "ENCODE") && node.getInputs().size() == 1 &&
         mtileSchedulerIsGate(*node.getInputs()[0], "EXTRACT_MTILE");
}

} // namespace

BuildMtileOnCpuScheduler::BuildMtileOnCpuScheduler(int numSlots)
    : mtileSize(static_cast<uint64_t>(static_cast<int64_t>(numSlots) * 16))
{}

void BuildMtileOnCpuScheduler::computeSchedule(Schedule& schedule)
{
  const TimerSection timer("BuildMtileOnCpuScheduler::computeSchedule");
  always_assert(schedule.workerAssignments.size() == schedule.workerMetadata.size());
  initDevicesInfo(schedule);
  initSchedulerConstants(schedule);
  const std::vector<std::shared_ptr<Node>> order = schedule.circuit.getNodesInTopologicalOrder();
  for (const std::shared_ptr<Node>& node : order) {
    if (mtileSchedulerEncodesMtile(*node))
      continue;
    const bool isMtile = mtileSchedulerIsGate(*node, "EXTRACT_MTILE");
    assignNodeToWorker(schedule, node, getAssignedWorkerId(isMtile));
    if (isMtile)
      handleMtileNode(schedule, node);
  }
}

void BuildMtileOnCpuScheduler::initDevicesInfo(const Schedule& schedule)
{
  gpuWorkerId = ~uint64_t{0};
  numCpus = 0;
  tracks.clear();
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const DeviceType type = schedule.workerMetadata[i].deviceType;
    if (type == DEVICE_GPU) {
      gpuWorkerId = i;
      continue;
    }
    always_assert(type == DEVICE_CPU);
    MtileTrack track;
    track.workerId = i;
    tracks.push_back(track);
    ++numCpus;
  }
  always_assert(numCpus > 0);
  always_assert((numCpus + 1) == schedule.workerMetadata.size());
}

void BuildMtileOnCpuScheduler::initSchedulerConstants(const Schedule& schedule)
{
  currentTrack = 0;
  for (MtileTrack& track : tracks) {
    const WorkerMetadata& worker = schedule.workerMetadata.at(track.workerId);
    track.mtileLimit = static_cast<uint64_t>(worker.memoryLimit) / mtileSize;
    track.mtileQuota = static_cast<uint64_t>(static_cast<double>(track.mtileLimit) * quotaFactor);
    always_assert(track.mtileQuota <= track.mtileLimit);
    if (track.mtileQuota == 0)
      throw std::runtime_error("CPU memory size too low for the quota factor, MTile quota size is zero");
  }
}

void BuildMtileOnCpuScheduler::assignNodeToWorker(Schedule& schedule, const std::shared_ptr<Node>& node,
                                                  unsigned long workerId) const
{
  std::vector<uint64_t>& list = schedule.workerAssignments.at(workerId);
  const WorkerMetadata& worker = schedule.workerMetadata.at(workerId);
  list.push_back(node->getId());
  node->setExecutingDevice(worker.getDevice());
}

uint64_t BuildMtileOnCpuScheduler::getAssignedWorkerId(bool isMtileNode) const
{
  return isMtileNode ? tracks.at(currentTrack).workerId : gpuWorkerId;
}

void BuildMtileOnCpuScheduler::handleMtileNode(Schedule& schedule, const std::shared_ptr<Node>& node)
{
  using std::string;
  MtileTrack& track = tracks.at(currentTrack);
  ++track.mtilesBuilt;
  ++track.mtilesInFlight;
  always_assert(node->getConsumers().size() == 1);
  const std::shared_ptr<Node> encodeNode = node->getConsumers()[0];
  always_assert(string(encodeNode->getGateListName()) == "ENCODE");
  assignNodeToWorker(schedule, encodeNode, gpuWorkerId);
  if (track.mtilesBuilt % track.mtileQuota == 0)
    track.checkpointEncodeIds.push_back(encodeNode->getId());
  if (track.mtilesInFlight == track.mtileLimit) {
    const auto id = static_cast<uint64_t>(schedule.circuit.nextNodeId.fetch_add(1));
    auto barrier = std::make_shared<BarrierNode>(id);
    barrier->addInputId(track.checkpointEncodeIds.front());
    schedule.circuit.addNode(barrier);
    track.checkpointEncodeIds.pop_front();
    track.mtilesInFlight -= track.mtileQuota;
    // The track's worker waits at the barrier before it builds its next MTile: that is what
    // keeps the MTiles in flight within the worker's memory.
    assignNodeToWorker(schedule, barrier, track.workerId);
  }
  currentTrack = (currentTrack + 1) % numCpus;
}

} // namespace orvane::circuit
