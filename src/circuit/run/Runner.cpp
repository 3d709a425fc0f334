/*
 * Turns a schedule into node lists that are ready to execute, and handles the data around a run.
 * Both constructors end in init, which builds missing edges, validates the worker lists, marks the
 * pre-run nodes as kept, prepares the nodes and then resolves ids to nodes. Inputs arrive by label
 * or from a cache, results leave by label, and the nodes' time stamps feed the statistics. The
 * nodes live in the schedule's circuit, and they carry state from one run to the next, so
 * clearAfterRun has to come between two runs.
 */
#include "circuit/run/Runner.h"

#include "circuit/cache/CtxtCache.h"
#include "circuit/nodes/BarrierNode.h"
#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/Node.h"
#include "circuit/nodes/NodeBases.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/schedule/AbstractScheduler.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/FileUtils.h"
#include "math/tile/CTileTensor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace orvane::circuit {

std::optional<int32_t> Runner::profilingTime;
// Static, so all runners share one path, and the base temporary folder is looked up once, during
// static initialisation. An empty path sends the statistics to standard output instead.
std::string Runner::timeStatsFile = getBaseTempDir() + "/circuit_time_stats.out";

namespace {

// A barrier node stands in no worker list: it is prepared and re-armed but never executed.
constexpr int RUNNER_BARRIER_CATEGORY = 6;

std::string runnerNodeName(const Node& node)
{
  return std::to_string(node.getId()) + " (" + node.getGateListName() + ")";
}

// Where a listed node runs: in which phase, on which worker, at which position.
struct RunnerSlot
{
  bool preRun = false;
  size_t worker = 0;
  size_t index = 0;
};

// Checks that the lists of one phase can all run to their ends: the graph of the dependencies
// between nodes of the phase and of the list orders has no cycle. Nodes of an earlier phase are
// complete and impose nothing.
void runnerCheckPhaseOrder(const Circuit& circuit, const std::vector<std::vector<uint64_t>>& lists,
                           const std::map<uint64_t, RunnerSlot>& slots, bool preRun)
{
  // For each node of the phase, waits counts the predecessors not yet completed, and next lists
  // the nodes to notify once it completes. Together they drive a topological sort (Kahn's
  // algorithm).
  std::map<uint64_t, int> waits;
  std::map<uint64_t, std::vector<uint64_t>> next;
  for (const auto& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      // Indexing creates the entry with count 0, so a node without predecessors is also in the
      // map. The final comparison with waits.size() depends on that.
      int& count = waits[list[i]];
      // A worker goes through its list in order, so each node also waits for the one before it,
      // even when no data passes between them.
      if (i > 0) {
        ++count;
        next[list[i - 1]].push_back(list[i]);
      }
      for (const std::shared_ptr<Node>& input : circuit.getNodeById(list[i])->getInputs()) {
        // The lookup relies on validateSchedule having already found a slot for the inputs of the
        // listed nodes. That check also refuses a pre-run node with a main-phase input, so an
        // input skipped here can only belong to the pre-run.
        if (slots.at(input->getId()).preRun != preRun)
          continue;
        // An input may also be the list predecessor, or occur twice. It is then counted twice and
        // stored twice in next, so the decrements below still bring the count to exactly 0.
        ++count;
        next[input->getId()].push_back(list[i]);
      }
    }
  }
  std::vector<uint64_t> ready;
  for (const auto& [id, count] : waits)
    if (count == 0)
      ready.push_back(id);
  size_t done = 0;
  // Suppose one list holds a then b, and a takes b as input. Then b waits for a through the list
  // and a waits for b through the data; both counts are 1, ready starts empty and done stays 0 of
  // 2, which reveals the cycle.
  while (!ready.empty()) {
    const uint64_t id = ready.back();
    ready.pop_back();
    ++done;
    for (uint64_t consumer : next[id])
      if (--waits[consumer] == 0)
        ready.push_back(consumer);
  }
  if (done == waits.size())
    return;
  // The node reported is the first stuck one in list order. It may merely depend on a cycle rather
  // than lie on it, so look for the cause among its predecessors too.
  for (const auto& list : lists)
    for (uint64_t id : list)
      if (waits[id] > 0)
        throw std::invalid_argument("The worker lists cannot all run to their ends: node " +
                                    runnerNodeName(*circuit.getNodeById(id)) +
                                    " waits for a node that its own list or another list places after it");
}

// What a node's output holds, as its class tells (UNKNOWN: a class the runner does not know).
enum class RunnerTileKind
{
  CIPHERTEXT,
  PLAINTEXT,
  MTILE,
  TWO_CIPHERTEXTS,
  NOTHING,
  UNKNOWN
};

const char* runnerKindName(RunnerTileKind kind)
{
  switch (kind) {
  case RunnerTileKind::CIPHERTEXT: return "a ciphertext";
  case RunnerTileKind::PLAINTEXT: return "a plaintext";
  case RunnerTileKind::MTILE: return "a tile of raw values";
  case RunnerTileKind::TWO_CIPHERTEXTS: return "two ciphertexts";
  case RunnerTileKind::NOTHING: return "nothing";
  default: return "an unknown kind of tile";
  }
}

// True for classes derived from T as well, so a single test of a base such as UnaryNode covers the
// operations built on it.
template <class T>
bool runnerIs(const Node& node)
{
  return dynamic_cast<const T*>(&node) != nullptr;
}

RunnerTileKind runnerOutputKind(const Node& node)
{
  if (runnerIs<InputCtxtNode>(node) || runnerIs<UnaryNode>(node) || runnerIs<BinaryCtxtNode>(node) ||
      runnerIs<BinaryPtxtNode>(node) || runnerIs<SelectorNode>(node))
    return RunnerTileKind::CIPHERTEXT;
  if (runnerIs<InputPtxtNode>(node) || runnerIs<EncodeNode>(node))
    return RunnerTileKind::PLAINTEXT;
  if (runnerIs<ExtractMTileNode>(node))
    return RunnerTileKind::MTILE;
  if (runnerIs<BootstrapRealNode>(node))
    return RunnerTileKind::TWO_CIPHERTEXTS;
  if (runnerIs<BarrierNode>(node))
    return RunnerTileKind::NOTHING;
  // A new node class outside the families above ends up here. The operand check lets UNKNOWN
  // through, so its consumers are accepted without a check of kind.
  return RunnerTileKind::UNKNOWN;
}

// Returns the operands a node's class takes, in order; nullopt for a class that takes any.
std::optional<std::vector<RunnerTileKind>> runnerOperandKinds(const Node& node)
{
  using K = RunnerTileKind;
  if (runnerIs<UnaryNode>(node))
    return std::vector<K>{K::CIPHERTEXT};
  if (runnerIs<BinaryCtxtNode>(node) || runnerIs<BootstrapRealNode>(node))
    return std::vector<K>{K::CIPHERTEXT, K::CIPHERTEXT};
  // The order matters: the ciphertext is operand 0 and the plaintext operand 1, and
  // runnerCheckNode compares position by position.
  if (runnerIs<BinaryPtxtNode>(node))
    return std::vector<K>{K::CIPHERTEXT, K::PLAINTEXT};
  if (runnerIs<EncodeNode>(node))
    return std::vector<K>{K::MTILE};
  if (runnerIs<SelectorNode>(node))
    return std::vector<K>{K::TWO_CIPHERTEXTS};
  // An empty list demands that the node has no operands at all, whereas the nullopt below switches
  // the operand check off.
  if (runnerIs<InputCtxtNode>(node) || runnerIs<InputPtxtNode>(node) || runnerIs<ExtractMTileNode>(node))
    return std::vector<K>{};
  return std::nullopt;
}

// Refuses a listed node that could not execute: no executing device, or operands that its
// operation cannot take (their number, their kinds, the output a selector picks).
void runnerCheckNode(const Node& node)
{
  if (!node.getExecutingDevice().has_value())
    throw std::invalid_argument("Node " + runnerNodeName(node) + " has no executing device");
  const std::optional<std::vector<RunnerTileKind>> needs = runnerOperandKinds(node);
  if (!needs)
    return;
  const std::vector<std::shared_ptr<Node>>& inputs = node.getInputs();
  // The counts are compared first because the loop below indexes needs with positions taken from
  // inputs.
  if (inputs.size() != needs->size())
    throw std::invalid_argument("Node " + runnerNodeName(node) + " takes " + std::to_string(inputs.size()) +
                                " operands, its operation takes " + std::to_string(needs->size()));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const RunnerTileKind has = runnerOutputKind(*inputs[i]);
    if (has != (*needs)[i] && has != RunnerTileKind::UNKNOWN)
      throw std::invalid_argument("Node " + runnerNodeName(node) + " takes node " + runnerNodeName(*inputs[i]) + ", " +
                                  runnerKindName(has) + ", as operand " + std::to_string(i) +
                                  ", where its operation takes " + runnerKindName((*needs)[i]));
  }
  if (const auto* selector = dynamic_cast<const SelectorNode*>(&node)) {
    // The checks above left a selector with exactly one input, so inputs[0] exists for the message
    // below.
    const int32_t at = selector->getOutputIndex();
    if (at < 0 || at >= 2)
      throw std::invalid_argument("Node " + runnerNodeName(node) + " selects output " + std::to_string(at) +
                                  " of node " + runnerNodeName(*inputs[0]) + ", which has outputs 0 and 1");
  }
}

// Creates the statistics file for writing, owner-only, refusing a symbolic link at the path and a
// file of another user (the base temporary folder may be shared, as /tmp is); emptied only then.
int runnerOpenStatsFile(const std::string& path)
{
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A failure to create the folder is not reported here; the open below then fails and names the
  // path.
  if (!parent.empty())
    std::filesystem::create_directories(parent, ec);
  // O_TRUNC is absent because it would empty an existing file before its owner is known. The mode
  // 0600 takes effect only when the call creates the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + path);
  struct stat st
  {};
  // The descriptor is examined rather than the path, so the answer concerns the very file that was
  // opened. If fstat fails, regular is false and the owner field is not consulted.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_uid != ::geteuid()) {
    ::close(fd);
    throw std::runtime_error("Failed to open file " + path + ": it belongs to another user (uid " +
                             std::to_string(st.st_uid) + "); set Runner::timeStatsFile to a file of your own");
  }
  // An existing file keeps its old mode through open, so fchmod narrows it to the owner before
  // anything is written. Truncation comes last, once the checks have passed.
  if (!regular || ::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    throw std::runtime_error("Failed to open file " + path);
  }
  return fd;
}

} // namespace

Runner::Runner(const HeContext& he, const Schedule& schedule) : he(he), schedule(schedule)
{
  const TimerSection timer("Runner::Runner(schedule)");
  init();
}

Runner::Runner(const HeContext& he, const Circuit& circuit) : he(he)
{
  const TimerSection timer("Runner::Runner(circuit)");
  SingleThreadRecordedScheduler scheduler;
  // The member schedule starts out empty and is filled here for a single CPU worker. This has to
  // happen before init, which reads the circuit and the lists from it.
  scheduler.compute(schedule, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1000000000)});
  init();
}

Runner::~Runner() = default;

void Runner::init()
{
  const TimerSection timer("Runner::init");
  Circuit& circuit = schedule.circuit;
  // Validation reads each node's inputs, so the edges must exist before it starts.
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
  // Validation comes before the nodes are marked or prepared, so a refused schedule throws with
  // none of them armed.
  validateSchedule();
  // The pre-run's nodes run once: their outputs stay for every run, like parameters.
  for (const auto& list : schedule.preRunWorkerAssignments)
    for (uint64_t id : list)
      circuit.getNodeById(id)->setReuseParams(true);
  const RunResources resources{&he, circuit.getTensorRepository().get()};
  for (const std::shared_ptr<Node>& node : circuit.getNodes())
    node->prepareForCircuitRun(resources);
  // The ids are resolved only after validation has shown that each one belongs to a node of the
  // circuit.
  workerNodes = schedule.convertAssignmentsToPNode(schedule.workerAssignments);
  preRunWorkerNodes = schedule.convertAssignmentsToPNode(schedule.preRunWorkerAssignments);
  preRunDone = false;
}

void Runner::validateSchedule() const
{
  const Circuit& circuit = schedule.circuit;
  for (bool preRun : {false, true}) {
    // Fewer lists than described workers are accepted; one list more would have no worker
    // description to go with it.
    const size_t lists = (preRun ? schedule.preRunWorkerAssignments : schedule.workerAssignments).size();
    if (lists > schedule.workerMetadata.size())
      throw std::invalid_argument("The schedule has " + std::to_string(lists) + (preRun ? " pre-run" : "") +
                                  " worker lists but describes " + std::to_string(schedule.workerMetadata.size()) +
                                  " workers");
  }
  // One map serves both phases, so a node listed once in the pre-run and once in the main run is
  // caught as a duplicate too.
  std::map<uint64_t, RunnerSlot> slots;
  for (bool preRun : {true, false}) {
    const auto& lists = preRun ? schedule.preRunWorkerAssignments : schedule.workerAssignments;
    for (size_t w = 0; w < lists.size(); ++w) {
      for (size_t i = 0; i < lists[w].size(); ++i) {
        const uint64_t id = lists[w][i];
        if (!circuit.hasNodeWithOutputId(id))
          throw std::invalid_argument("The schedule lists node " + std::to_string(id) +
                                      ", which the circuit does not hold");
        // emplace leaves an existing entry alone and returns false for it, so one call both stores
        // the slot and detects the repetition.
        if (!slots.emplace(id, RunnerSlot{preRun, w, i}).second)
          throw std::invalid_argument("Node " + runnerNodeName(*circuit.getNodeById(id)) +
                                      " is listed more than once in the schedule");
      }
    }
  }
  for (const std::shared_ptr<Node>& node : circuit.getNodes()) {
    auto slot = slots.find(node->getId());
    if (slot == slots.end()) {
      // Only barriers may be missing from the lists. A barrier that is listed goes through the
      // same checks as other nodes.
      if (node->getNodeCategory() == RUNNER_BARRIER_CATEGORY)
        continue;
      throw std::invalid_argument("Node " + runnerNodeName(*node) + " stands in no worker list");
    }
    runnerCheckNode(*node);
    for (const std::shared_ptr<Node>& input : node->getInputs()) {
      auto inputSlot = slots.find(input->getId());
      // This also refuses a listed node that takes an unlisted barrier as input, since a barrier
      // without a slot is never executed.
      if (inputSlot == slots.end())
        throw std::invalid_argument("Node " + runnerNodeName(*node) + " takes node " + runnerNodeName(*input) +
                                    ", which no worker executes");
      // The opposite direction is allowed: a main-phase node may take a pre-run node, whose output
      // is kept for later runs.
      if (slot->second.preRun && !inputSlot->second.preRun)
        throw std::invalid_argument("Pre-run node " + runnerNodeName(*node) + " takes node " + runnerNodeName(*input) +
                                    ", which runs only after the pre-run");
    }
  }
  // The order checks come last because they look up the slots of inputs without testing for a
  // missing one.
  runnerCheckPhaseOrder(circuit, schedule.preRunWorkerAssignments, slots, true);
  runnerCheckPhaseOrder(circuit, schedule.workerAssignments, slots, false);
}

void Runner::checkNodesRearmed(const std::vector<std::vector<std::shared_ptr<Node>>>& lists) const
{
  // Nodes with reusable parameters are exempt, because they hold their output across runs on
  // purpose and need not be waiting.
  for (const auto& list : lists)
    for (const std::shared_ptr<Node>& node : list)
      if (!node->getReuseParams() && node->getState() != NODE_STATE_WAITING)
        throw std::logic_error("Node " + runnerNodeName(*node) +
                               " still holds the previous run: call clearAfterRun before the next run");
}

void Runner::fillUnlabeledData(const CtxtCache& cache)
{
  const TimerSection timer("Runner::fillUnlabeledData");
  for (uint64_t id : cache.getCtxtIdsInMemory()) {
    std::shared_ptr<Tile> tile;
    cache.getById(tile, id);
    std::shared_ptr<CTile> ctile = std::dynamic_pointer_cast<CTile>(tile);
    // The cast gives null both for a tile of another class and for an empty pointer, so either
    // ends in this error.
    if (!ctile)
      throw std::runtime_error("Expecting CTile but found something else");
    const std::shared_ptr<Node> node = schedule.circuit.getNodeById(id);
    auto* input = dynamic_cast<InputCtxtNode*>(node.get());
    if (input == nullptr)
      throw std::invalid_argument("The cache holds id " + std::to_string(id) + ", but node " + runnerNodeName(*node) +
                                  " is not an input ciphertext (READ)");
    // Inputs are filled one at a time. If a later id is refused, the ones before it keep their new
    // tiles.
    input->initOutput(ctile);
    // The parameters stay for every run: the first clearAfterRun must not release them.
    node->setReuseParams(true);
  }
}

void Runner::setByLabelCopy(const std::string& label, const CTileTensor& tensor)
{
  schedule.circuit.setByLabelCopy(label, tensor);
}

void Runner::setByLabelCopy(const std::string& label, const CTile& tile)
{
  schedule.circuit.setByLabelCopy(label, tile);
}

void Runner::getCTileTensorByLabel(const std::string& label, CTileTensor& out) const
{
  schedule.circuit.getCTileTensorByLabel(label, out);
}

std::shared_ptr<CTile> Runner::getCTileByLabel(const std::string& label) const
{
  return schedule.circuit.getCTileByLabel(label);
}

void Runner::clearAfterRun()
{
  // This covers all nodes of the circuit, not just the listed ones, so barriers are reset as well.
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes())
    node->clearAfterCircuitRun();
}

const TensorRepository* Runner::getTensorRepository() const { return schedule.circuit.getTensorRepository().get(); }

void Runner::outputTimeStatsPerOpType(std::ostream& out) const
{
  std::map<std::string, uint64_t> totals;
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes()) {
    const Node::Timestamps& stamps = node->getTimestamps();
    // The division happens per node, before summing, and drops the remainder: durations of 1500
    // and 1700 add 1 + 1 = 2, not 3. Many short operations can therefore add up to 0.
    totals[node->getGateListName()] +=
        static_cast<uint64_t>((stamps.finishedExecuting - stamps.startedExecuting) / 1000);
  }
  out << "Time statistics per operation type:" << std::endl;
  for (const auto& [name, total] : totals)
    out << name << " " << total << std::endl;
}

void Runner::outputTimeStats(std::ostream& out) const
{
  out << Node::getProfilingCsvHeader() << std::endl;
  for (const std::shared_ptr<Node>& node : schedule.circuit.getNodes())
    out << node->getProfilingCsvData() << std::endl;
}

void Runner::writeTimeStats() const
{
  if (timeStatsFile.empty()) {
    outputTimeStats(std::cout);
    return;
  }
  // The whole text is built in memory before the file is opened, so an error while formatting
  // leaves the previous statistics in place.
  std::ostringstream text;
  outputTimeStats(text);
  const std::string bytes = text.str();
  const int fd = runnerOpenStatsFile(timeStatsFile);
  size_t written = 0;
  while (written < bytes.size()) {
    // write may accept fewer bytes than asked. If 4096 of 10000 bytes are taken, the next round
    // starts at offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    // A result of 0 counts as a failure as well; retrying it could loop forever without progress.
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("Failed to write file " + timeStatsFile);
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as written.
  if (::close(fd) != 0)
    throw std::runtime_error("Failed to write file " + timeStatsFile);
}

} // namespace orvane::circuit
