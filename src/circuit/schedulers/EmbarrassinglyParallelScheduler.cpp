#include "circuit/schedulers/EmbarrassinglyParallelScheduler.h"

#include "circuit/graph/Circuit.h"
#include "circuit/nodes/Node.h"
#include "circuit/schedule/SchedulerHints.h"
#include "hebase/TimerSection.h"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

namespace orvane::circuit {

void EmbarrassinglyParallelScheduler::computeSchedule(Schedule& schedule)
{
  const TimerSection timer("EmbarrassinglyParallelScheduler::computeSchedule");
  scheduleParallelBlocks(schedule);
  const std::vector<std::shared_ptr<Node>> order = schedule.circuit.getNodesInTopologicalOrder();
  const Device firstDevice = schedule.workerMetadata.at(0).getDevice();
  for (const std::shared_ptr<Node>& node : order) {
    auto found = nodeToWorker.find(node);
    const int worker = found == nodeToWorker.end() ? 0 : found->second;
    node->setExecutingDevice(firstDevice);
    schedule.workerAssignments.at(worker).push_back(node->getId());
  }
}

void EmbarrassinglyParallelScheduler::scheduleParallelBlocks(const Schedule& schedule)
{
  nodeToWorker.clear();
  std::vector<int> eligible;
  for (size_t w = 0; w < schedule.workerMetadata.size(); ++w)
    if (schedule.workerMetadata[w].getDevice() != Device{DEVICE_GPU, 0})
      eligible.push_back(static_cast<int>(w));
  if (eligible.size() < 2)
    return;

  const std::map<std::string, std::set<uint64_t>> groups = schedule.circuit.getNodeIdsByGroup();
  for (const auto& [name, ids] : groups) {
    if (!SchedulerHints::isBlock(name, SchedulerHints::EMBARRASSINGLY_PARALLEL))
      continue;
    const std::vector<Component> components = getConnectedComponents(schedule.circuit, ids);
    std::vector<int> freeWorkers;
    while (freeWorkers.size() < components.size())
      freeWorkers.insert(freeWorkers.end(), eligible.begin(), eligible.end());

    // Preference pass: a piece goes to the first preferred worker that still has a turn.
    std::vector<bool> placed(components.size(), false);
    for (size_t c = 0; c < components.size(); ++c) {
      for (const auto& [worker, count] : findWorkerPreference(schedule, components[c])) {
        auto turn = std::find(freeWorkers.begin(), freeWorkers.end(), worker);
        if (turn == freeWorkers.end())
          continue;
        assignComponentToWorker(components[c], worker);
        freeWorkers.erase(turn);
        placed[c] = true;
        break;
      }
    }
    // Fill pass: every piece left takes the next free turn.
    for (size_t c = 0; c < components.size(); ++c) {
      if (placed[c])
        continue;
      const int worker = freeWorkers.at(0);
      freeWorkers.erase(freeWorkers.begin());
      assignComponentToWorker(components[c], worker);
    }
  }
}

std::vector<EmbarrassinglyParallelScheduler::Component>
EmbarrassinglyParallelScheduler::getConnectedComponents(const Circuit& circuit, const std::set<uint64_t>& nodeIds) const
{
  std::map<uint64_t, std::shared_ptr<Node>> groupNodes;
  Component inGroup;
  for (uint64_t id : nodeIds) {
    std::shared_ptr<Node> node = circuit.getNodeById(id);
    inGroup.insert(node);
    groupNodes.emplace(id, std::move(node));
  }
  Component visited;
  std::vector<Component> res;
  for (const auto& [id, start] : groupNodes) {
    if (visited.count(start) != 0)
      continue;
    Component component;
    std::deque<std::shared_ptr<Node>> queue{start};
    while (!queue.empty()) {
      std::shared_ptr<Node> node = std::move(queue.front());
      queue.pop_front();
      if (!visited.insert(node).second)
        continue;
      component.insert(node);
      for (const auto* neighbours : {&node->getConsumers(), &node->getInputs()})
        for (const std::shared_ptr<Node>& next : *neighbours)
          if (visited.count(next) == 0 && inGroup.count(next) != 0)
            queue.push_back(next);
    }
    res.push_back(std::move(component));
  }
  return res;
}

EmbarrassinglyParallelScheduler::WorkerPreference
EmbarrassinglyParallelScheduler::findWorkerPreference(const Schedule& schedule, const Component& component) const
{
  Component externalInputs;
  for (const std::shared_ptr<Node>& node : component)
    for (const std::shared_ptr<Node>& input : node->getInputs())
      if (component.count(input) == 0)
        externalInputs.insert(input);

  std::map<int, int> countByWorker;
  for (const std::shared_ptr<Node>& input : externalInputs) {
    const std::optional<Device>& device = input->getExecutingDevice();
    if (!device)
      continue;
    const auto& workers = schedule.workerMetadata;
    auto match =
        std::find_if(workers.begin(), workers.end(), [&](const WorkerMetadata& w) { return w.getDevice() == *device; });
    if (match == workers.end())
      throw std::runtime_error("EmbarrassinglyParallelScheduler: invalid worker");
    ++countByWorker[static_cast<int>(match - workers.begin())];
  }
  WorkerPreference res(countByWorker.begin(), countByWorker.end());
  std::stable_sort(res.begin(), res.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return res;
}

void EmbarrassinglyParallelScheduler::assignComponentToWorker(const Component& component, int worker)
{
  for (const std::shared_ptr<Node>& node : component)
    if (!nodeToWorker.emplace(node, worker).second)
      throw std::runtime_error("Node " + std::to_string(node->getId()) +
                               " appears in 2 embarrassingly parallel groups");
}

} // namespace orvane::circuit
