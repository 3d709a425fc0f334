#include "circuit/graph/Circuit.h"

#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/Node.h"
#include "circuit/values/TensorRepository.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::circuit {

namespace {

// Returns the position of id in ascending ids, or ids.size() when it is absent. A contiguous
// array of ids is searched with far fewer cache misses than the node map itself.
size_t circuitFindId(const std::vector<uint64_t>& ids, uint64_t id)
{
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  return it != ids.end() && *it == id ? static_cast<size_t>(it - ids.begin()) : ids.size();
}

// The ids that the calling thread reserved from one circuit's counter: [next, end), valid while
// key is that circuit's idReservationKey.
struct CircuitReservedIds
{
  uint64_t key = 0;
  int64_t next = 0;
  int64_t end = 0;
};

thread_local CircuitReservedIds circuitReservedIds;

std::atomic<uint64_t> circuitNextIdReservationKey{1};

} // namespace

// ---------------------------------------------------------------- construction

uint64_t Circuit::newIdReservationKey() { return circuitNextIdReservationKey.fetch_add(1, std::memory_order_relaxed); }

Circuit::Circuit()
    : tensorRepository(std::make_shared<TensorRepository>()), eras{std::make_shared<EraInfo>("prehistoric")}
{}

Circuit::Circuit(const Circuit& src) : Saveable(), nextNodeId(src.nextNodeId.load()), nodeById(cloneNodes(src.nodeById))
{
  cloneShards(nodeByIdWhenBuilding, src.nodeByIdWhenBuilding);
  assignShared(src);
  if (src.edgesBuilt)
    buildEdges();
}

Circuit::Circuit(Circuit&& src) noexcept : Saveable() { takeContent(src); }

Circuit& Circuit::operator=(const Circuit& src)
{
  if (this == &src)
    return *this;
  // Clone everything first: a failing clone leaves this circuit as it was.
  NodeMap united = cloneNodes(src.nodeById);
  Shards shards;
  cloneShards(shards, src.nodeByIdWhenBuilding);
  clearEdges();
  nextNodeId = src.nextNodeId.load();
  idReservationKey = newIdReservationKey();
  // The source's nodes replace all of this circuit's: a node of an id the source lacks would be
  // a stale node still consuming the new ones.
  nodeById = std::move(united);
  for (int k = 0; k < NUM_SHARDS; ++k)
    nodeByIdWhenBuilding[k] = std::move(shards[k]);
  assignShared(src);
  if (src.edgesBuilt)
    buildEdges();
  return *this;
}

Circuit& Circuit::operator=(Circuit&& src) noexcept
{
  if (this != &src)
    takeContent(src);
  return *this;
}

Circuit::~Circuit() { clearEdges(); }

Circuit::NodeMap Circuit::cloneNodes(const NodeMap& src)
{
  NodeMap res;
  for (const auto& [id, node] : src)
    res.emplace_hint(res.end(), id, node->clone());
  return res;
}

std::size_t Circuit::countRecordedNodes(const Shards& shards)
{
  std::size_t res = 0;
  for (const NodeMap& shard : shards)
    res += shard.size();
  return res;
}

void Circuit::cloneShards(Shards& dst, const Shards& src)
{
  if (countRecordedNodes(src) >= MIN_PARALLEL_NODES)
    MemoryUtils::requireRunThreads();
  parallelFor(NUM_SHARDS, [&](int k) { dst[k] = cloneNodes(src[k]); },
              {.parallel = countRecordedNodes(src) >= MIN_PARALLEL_NODES});
}

void Circuit::assignShared(const Circuit& src)
{
  unlabeledInputs = src.unlabeledInputs;
  nodeIdByLabel = src.nodeIdByLabel;
  tensorMetadata = src.tensorMetadata;
  nodeIdsByGroup = src.nodeIdsByGroup;
  configRequirement = src.configRequirement;
  tensorRepository = src.tensorRepository;
  eras = src.eras;
}

void Circuit::takeContent(Circuit& src) noexcept
{
  clearEdges();
  nextNodeId = src.nextNodeId.load();
  idReservationKey = newIdReservationKey();
  for (int k = 0; k < NUM_SHARDS; ++k)
    nodeByIdWhenBuilding[k] = std::exchange(src.nodeByIdWhenBuilding[k], {});
  nodeById = std::exchange(src.nodeById, {});
  unlabeledInputs = std::exchange(src.unlabeledInputs, {});
  nodeIdByLabel = std::exchange(src.nodeIdByLabel, {});
  tensorMetadata = std::exchange(src.tensorMetadata, {});
  nodeIdsByGroup = std::exchange(src.nodeIdsByGroup, {});
  configRequirement = std::move(src.configRequirement);
  tensorRepository = std::move(src.tensorRepository);
  eras = std::exchange(src.eras, {});
  // The moved nodes keep their edges: they are the same objects, linked as before.
  edgesBuilt = src.edgesBuilt.exchange(false);
}

// ---------------------------------------------------------------- recording

int Circuit::shardOf(uint64_t id) { return static_cast<int>(((id - 1) / ID_BLOCK) % NUM_SHARDS); }

uint64_t Circuit::takeNodeId(uint64_t above)
{
  if (omp_get_num_threads() <= 1)
    return static_cast<uint64_t>(static_cast<int64_t>(nextNodeId.fetch_add(1)));
  CircuitReservedIds& reserved = circuitReservedIds;
  // A reservation above the counter was dropped by storing a lower value into the counter. A
  // reservation kept from an earlier parallel region may lie below ids taken since (by other
  // threads, or outside the region): it is dropped as soon as it cannot give an id above the
  // inputs', and a new block starts at the counter, above every id handed out.
  if (reserved.key != idReservationKey || reserved.next == reserved.end ||
      reserved.next <= static_cast<int64_t>(above) || reserved.end > nextNodeId.load(std::memory_order_relaxed)) {
    // Reserve up to the end of the counter's block, so that the ids share one recording map.
    int32_t first = nextNodeId.load(std::memory_order_relaxed);
    int64_t count = 1;
    do {
      const int64_t blockEnd = (static_cast<int64_t>(first) - 1) / ID_BLOCK * ID_BLOCK + ID_BLOCK + 1;
      // Next to the counter's largest value, or where the counter is not positive, one id (the
      // counter wraps as fetch_add(1) would).
      count = first <= 0 || blockEnd > INT32_MAX ? 1 : blockEnd - first;
    } while (!nextNodeId.compare_exchange_weak(
        first, static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(count)),
        std::memory_order_relaxed));
    reserved = {idReservationKey, first, first + count};
  }
  return static_cast<uint64_t>(reserved.next++);
}

std::shared_ptr<Node> Circuit::addNode(const std::shared_ptr<Node>& node)
{
  const uint64_t id = node->getId();
  if (edgesBuilt) {
    // Find every input first, so that an unknown one changes nothing.
    std::vector<std::shared_ptr<Node>> inputs;
    inputs.reserve(node->getInputIds().size());
    for (uint64_t inputId : node->getInputIds())
      inputs.push_back(getNodeById(inputId));
    std::lock_guard<std::mutex> lock(circuitMutex);
    // A node that is not stored is not wired into the graph. The circuit mutex also guards the
    // inputs' consumer lists, which other threads recording after a flush extend as well.
    if (nodeById.emplace(id, node).second) {
      for (const std::string& group : node->getGroups())
        nodeIdsByGroup[group].insert(id);
      linkInputs(node, inputs);
    }
    return node;
  }

  if (!node->getGroups().empty())
    throw std::runtime_error("Edges are not built but a node already has groups set.");
  node->setEra(static_cast<int32_t>(eras.size()) - 1);
  const int k = shardOf(id);
  std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[k]);
  if (!openGroups.empty())
    node->setGroups(std::vector<std::string>(openGroups.begin(), openGroups.end()));
  // Ids grow over time: the end is the usual place, found without walking the tree.
  nodeByIdWhenBuilding[k].emplace_hint(nodeByIdWhenBuilding[k].end(), id, node);
  return node;
}

std::shared_ptr<Node> Circuit::addInputNode(uint64_t id, int32_t chainIndex, const Device& device,
                                            const std::vector<std::complex<double>>& rawValues)
{
  auto node = std::make_shared<InputCtxtNode>(id);
  node->setChainIndex(chainIndex);
  node->setRecordedDevice(device);
  addNode(node);
  std::lock_guard<std::mutex> lock(circuitMutex);
  setUnlabeledInput(id, rawValues, chainIndex);
  return node;
}

void Circuit::uniteNodeMaps()
{
  for (int i = 0; i < NUM_SHARDS; ++i) {
    std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[i]);
    NodeMap& shard = nodeByIdWhenBuilding[i];
    for (auto it = shard.begin(); it != shard.end();) {
      if (nodeById.emplace(it->first, it->second).second)
        it = shard.erase(it);
      else
        ++it;
    }
    always_assert(nodeByIdWhenBuilding[i].size() == 0);
  }
}

// ---------------------------------------------------------------- edges

void Circuit::linkInputs(const std::shared_ptr<Node>& node, const std::vector<std::shared_ptr<Node>>& inputs)
{
  for (const std::shared_ptr<Node>& input : inputs) {
    node->addInputNode(input);
    input->addConsumer(node);
  }
}

void Circuit::buildEdges() const
{
  TimerSection timer("Circuit::buildEdges");
  if (edgesBuilt)
    clearEdges();
  try {
    // Edges are built on one thread while nothing records: the united map is read directly,
    // and an input still in a recording map is found by getNodeById.
    std::vector<uint64_t> ids;
    std::vector<const std::shared_ptr<Node>*> nodes;
    ids.reserve(nodeById.size());
    nodes.reserve(nodeById.size());
    for (const auto& [id, node] : nodeById) {
      ids.push_back(id);
      nodes.push_back(&node);
    }
    for (const std::shared_ptr<Node>* node : nodes) {
      for (uint64_t inputId : (*node)->getInputIds()) {
        const size_t pos = circuitFindId(ids, inputId);
        const std::shared_ptr<Node> input = pos < ids.size() ? *nodes[pos] : getNodeById(inputId);
        (*node)->addInputNode(input);
        input->addConsumer(*node);
      }
    }
  } catch (...) {
    // A later build must not meet the edges linked so far.
    clearEdges();
    throw;
  }
  edgesBuilt = true;
}

void Circuit::clearEdges() const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  for (const auto& [id, node] : nodeById)
    node->clearEdges();
  // The recording maps are read without their mutexes only to decide on threads: nothing
  // records while edges are cleared.
  if (countRecordedNodes(nodeByIdWhenBuilding) >= MIN_PARALLEL_NODES)
    MemoryUtils::requireRunThreads();
  parallelFor(NUM_SHARDS,
              [&](int k) {
                std::lock_guard<std::mutex> shardLock(nodeByIdWhenBuildingMutexes[k]);
                for (const auto& [id, node] : nodeByIdWhenBuilding[k])
                  node->clearEdges();
              },
              {.parallel = countRecordedNodes(nodeByIdWhenBuilding) >= MIN_PARALLEL_NODES});
  edgesBuilt = false;
}

// ---------------------------------------------------------------- lookup

std::shared_ptr<Node> Circuit::getNodeById(uint64_t id) const
{
  {
    std::lock_guard<std::mutex> lock(circuitMutex);
    const auto it = nodeById.find(id);
    if (it != nodeById.end())
      return it->second;
  }
  {
    const int k = shardOf(id);
    std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[k]);
    const auto it = nodeByIdWhenBuilding[k].find(id);
    if (it != nodeByIdWhenBuilding[k].end())
      return it->second;
  }
  throw std::runtime_error("Could not find node with id " + std::to_string(id));
}

bool Circuit::hasNodeWithOutputId(uint64_t id) const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  return nodeById.count(id) != 0;
}

int Circuit::getNumNodes() const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  return static_cast<int>(nodeById.size());
}

std::vector<std::shared_ptr<Node>> Circuit::getNodes() const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  std::vector<std::shared_ptr<Node>> res;
  res.reserve(nodeById.size());
  for (const auto& [id, node] : nodeById)
    res.push_back(node);
  return res;
}

std::vector<std::shared_ptr<Node>> Circuit::getNodesInTopologicalOrder() const
{
  if (!edgesBuilt)
    throw std::runtime_error("Expecting edges to be built when calling getNodesInTopologicalOrder");
  const std::vector<std::shared_ptr<Node>> all = getNodes();

  // Ready nodes by (execution index, order of becoming ready): a min-heap gives the smallest
  // index first and, among equal ones, the earliest ready.
  struct Ready
  {
    int32_t key;
    uint64_t seq;
    const std::shared_ptr<Node>* node;
    bool operator>(const Ready& o) const { return key != o.key ? key > o.key : seq > o.seq; }
  };
  std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready;
  uint64_t seq = 0;
  // The pending inputs are counted here, not in the nodes: a node's own counter belongs to runs.
  std::vector<uint64_t> ids(all.size());
  std::vector<int32_t> pending(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    ids[i] = all[i]->getId();
    pending[i] = static_cast<int32_t>(all[i]->getInputIds().size());
    if (pending[i] == 0)
      ready.push({all[i]->getExecutionIndex(), seq++, &all[i]});
  }

  std::vector<std::shared_ptr<Node>> res;
  res.reserve(all.size());
  while (!ready.empty()) {
    const std::shared_ptr<Node>& node = *ready.top().node;
    ready.pop();
    res.push_back(node);
    for (const std::shared_ptr<Node>& consumer : node->getConsumers()) {
      const size_t pos = circuitFindId(ids, consumer->getId());
      if (pos < ids.size() && all[pos] == consumer && --pending[pos] == 0)
        ready.push({consumer->getExecutionIndex(), seq++, &consumer});
    }
  }
  if (res.size() < all.size())
    throw std::runtime_error("Not all nodes were ordered. Most probably the circuit contains a circle.");
  return res;
}

} // namespace orvane::circuit
