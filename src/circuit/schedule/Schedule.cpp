#include "circuit/schedule/Schedule.h"

#include "circuit/nodes/Node.h"
#include "hebase/utils/BinIoUtils.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::circuit {

namespace {

// Registers the loader of a saved schedule (no context) while the library loads.
const bool scheduleLoaderRegistered = Saveable::internalRegisterSaveableNoContext(
    "Schedule", [](const SaveableHeader& header, std::istream& stream) -> std::shared_ptr<Saveable> {
      auto res = std::make_shared<Schedule>();
      res->loadAfterLoadingHeader(stream, header);
      return res;
    });

void writeScheduleLists(std::ostream& stream, const std::vector<std::vector<uint64_t>>& lists, size_t numWorkers)
{
  for (size_t w = 0; w < numWorkers; ++w) {
    const std::vector<uint64_t> empty;
    const std::vector<uint64_t>& list = w < lists.size() ? lists[w] : empty;
    BinIoUtils::writeInt32(stream, static_cast<int32_t>(list.size()));
    for (uint64_t id : list)
      BinIoUtils::writeUint64(stream, id);
  }
}

bool scheduleHasPreRunLists(const std::vector<std::vector<uint64_t>>& lists)
{
  for (const auto& list : lists)
    if (!list.empty())
      return true;
  return false;
}

std::vector<std::vector<uint64_t>> readScheduleLists(std::istream& stream, size_t numWorkers, int numNodes)
{
  std::vector<std::vector<uint64_t>> res(numWorkers);
  for (auto& list : res) {
    const int32_t count = BinIoUtils::readInt32Checked(stream, 0, numNodes);
    list.resize(count);
    for (uint64_t& id : list)
      id = BinIoUtils::readUint64(stream);
  }
  return res;
}

} // namespace

Schedule::~Schedule() = default;

void Schedule::saveImpl(std::ostream& stream) const
{
  circuit.save(stream);
  const bool withPreRun = scheduleHasPreRunLists(preRunWorkerAssignments);
  if (withPreRun) {
    BinIoUtils::writeUint64(stream, FORM_MARKER);
    BinIoUtils::writeUint32(stream, FORM_WITH_PRE_RUN);
  }
  BinIoUtils::writeUint64(stream, workerMetadata.size());
  for (const WorkerMetadata& worker : workerMetadata)
    worker.save(stream);
  writeScheduleLists(stream, workerAssignments, workerMetadata.size());
  if (withPreRun)
    writeScheduleLists(stream, preRunWorkerAssignments, workerMetadata.size());
}

void Schedule::loadImpl(std::istream& stream)
{
  Circuit loadedCircuit;
  loadedCircuit.load(stream);
  // The plain form starts with the worker count; the form with pre-run lists with the marker and
  // its version. Nothing after the form is read.
  uint64_t numWorkers = BinIoUtils::readUint64(stream);
  const bool withPreRun = numWorkers == FORM_MARKER;
  if (withPreRun) {
    const uint32_t version = BinIoUtils::readUint32(stream);
    if (version != FORM_WITH_PRE_RUN)
      throw std::runtime_error("Unsupported saved form version " + std::to_string(version));
    numWorkers = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_WORKERS);
  } else if (numWorkers > MAX_LOADED_WORKERS) {
    throw std::runtime_error("The loaded value (" + std::to_string(numWorkers) +
                             ") is larger than the specified maximum (" + std::to_string(MAX_LOADED_WORKERS) + ").");
  }
  std::vector<WorkerMetadata> workers(numWorkers);
  for (WorkerMetadata& worker : workers)
    worker.load(stream);
  const int numNodes = loadedCircuit.getNumNodes();
  std::vector<std::vector<uint64_t>> lists = readScheduleLists(stream, numWorkers, numNodes);
  std::vector<std::vector<uint64_t>> preRunLists(numWorkers);
  if (withPreRun)
    preRunLists = readScheduleLists(stream, numWorkers, numNodes);
  circuit = std::move(loadedCircuit);
  workerMetadata = std::move(workers);
  workerAssignments = std::move(lists);
  preRunWorkerAssignments = std::move(preRunLists);
}

std::vector<std::vector<std::shared_ptr<Node>>>
Schedule::convertAssignmentsToPNode(const std::vector<std::vector<uint64_t>>& assignments) const
{
  std::vector<std::vector<std::shared_ptr<Node>>> res(assignments.size());
  for (size_t w = 0; w < assignments.size(); ++w) {
    res[w].reserve(assignments[w].size());
    for (uint64_t id : assignments[w])
      res[w].push_back(circuit.getNodeById(id));
  }
  return res;
}

std::vector<int> Schedule::getNumberOfAssignedNodes() const
{
  std::vector<int> res;
  res.reserve(workerAssignments.size());
  for (const auto& list : workerAssignments)
    res.push_back(static_cast<int>(list.size()));
  return res;
}

} // namespace orvane::circuit
