/*
 * Assigns circuit nodes to workers by estimated finish time and records the outcome in the
 * schedule and on the nodes. computeSchedule walks the nodes in topological order and hands two
 * working tables, the idle intervals per worker and the chosen worker per node id, from one
 * assignNodeToWorker call to the next. That method takes the ready time from the windows stored on
 * the inputs plus a transfer estimate, adds the node's own estimate and books the best interval.
 * An input therefore needs its worker and window before a node that uses it is placed.
 */
#include "circuit/schedulers/HeftScheduler.h"

#include "circuit/nodes/Node.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/OrvaneTimer.h"

#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvane::circuit {

namespace {

// Serves as the open end of a worker's last idle interval and as the initial best finish. A fit
// must end strictly before its interval does, so the first fit found is below this value and
// replaces it.
constexpr int64_t HEFT_NEVER = std::numeric_limits<int64_t>::max();

/// HeftGateCost is what one gate costs: the operations it performs, priced at the node's chain
/// index or, for the gates that rescale, at the chain index before the rescale (one more).
struct HeftGateCost
{
  // The times are summed, so the order of the operations does not matter, and an empty list prices
  // the gate at 0.
  std::vector<RunStats::OperationType> ops;
  bool plusOne = false;
};

/// Returns the cost rule of every gate except "TO_DEVICE", which costs a move.
const std::map<std::string_view, HeftGateCost>& heftGateCosts()
{
  using R = RunStats;
  // Built once, on the first call. The keys view string literals, which live as long as the
  // program, and a lookup compares characters rather than pointers.
  static const std::map<std::string_view, HeftGateCost> costs = {
      {"READ", {}},
      {"SET_CI", {}},
      {"SELECTOR", {}},
      {"EXTRACT_MTILE", {}},
      {"OUTPUT", {}},
      {"BARRIER", {}},
      {"SET", {{R::ENCODE}}},
      {"ENCODE", {{R::ENCODE}}},
      {"ADD", {{R::ADD_RAW}}},
      {"ADD_RAW", {{R::ADD_RAW}}},
      {"SUB", {{R::SUB_RAW}}},
      {"SUB_RAW", {{R::SUB_RAW}}},
      {"MUL", {{R::MULTIPLY_RAW, R::RELINEARIZE, R::RESCALE_RAW}, true}},
      {"MUL_RAW", {{R::MULTIPLY_RAW}}},
      {"PADD", {{R::ADD_PLAIN_RAW}}},
      {"PADD_RAW", {{R::ADD_PLAIN_RAW}}},
      {"ADD_SCALAR_INT", {{R::ADD_PLAIN_RAW}}},
      {"ADD_SCALAR_DOUBLE", {{R::ADD_PLAIN_RAW}}},
      {"ADD_SCALAR_COMPLEX", {{R::ADD_PLAIN_RAW}}},
      {"PSUB", {{R::SUB_PLAIN_RAW}}},
      {"PSUB_RAW", {{R::SUB_PLAIN_RAW}}},
      {"PMUL", {{R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, true}},
      {"PMUL_RAW", {{R::MULTIPLY_PLAIN_RAW}}},
      {"MUL_SCALAR_INT", {{R::MULTIPLY_PLAIN_RAW}}},
      {"MUL_SCALAR_DOUBLE", {{R::MULTIPLY_PLAIN_RAW}}},
      {"MUL_SCALAR_COMPLEX", {{R::MULTIPLY_PLAIN_RAW}}},
      {"SQ", {{R::SQUARE_RAW, R::RELINEARIZE, R::RESCALE_RAW}, true}},
      {"SQ_RAW", {{R::SQUARE_RAW}}},
      {"RELIN", {{R::RELINEARIZE}}},
      {"RESC", {{R::RESCALE_RAW}, true}},
      {"RESC_RAW", {{R::RESCALE_RAW}, true}},
      {"NEG", {{R::NEGATE}}},
      {"CONJ", {{R::CONJUGATE}}},
      {"CONJ_RAW", {{R::CONJUGATE}}},
      // What the backends do: the conjugate added, then halved by a plaintext product.
      {"NULLIFY_IMAGINARY_PART", {{R::CONJUGATE, R::ADD_RAW, R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, true}},
      {"MUL_IMAGINARY_UNIT", {{R::MULTIPLY_IMAGINARY_UNIT}}},
      {"BOOTSTRAP", {{R::BOOTSTRAP}}},
      {"BOOTSTRAPREAL", {{R::BOOTSTRAP_REAL}}},
      {"ROTATE", {{R::ROTATE}}},
  };
  return costs;
}

} // namespace

HeftScheduler::HeftScheduler(const HeContext& context, Verbosity verbosity)
    : context(context), verbosity(verbosity), measures(context.getEstimatedMeasures())
{}

void HeftScheduler::computeSchedule(Schedule& schedule)
{
  const TimerSection timer("HeftScheduler::computeSchedule");
  const std::vector<std::shared_ptr<Node>> order = schedule.circuit.getNodesInTopologicalOrder();
  // Each worker starts with one interval covering all time from 0, so a node can be appended after
  // everything already placed there.
  std::vector<FreeIntervals> freeIntervals(schedule.workerMetadata.size(), FreeIntervals{{0, HEFT_NEVER}});
  std::map<uint64_t, int> workerByNodeId;
  for (const std::shared_ptr<Node>& node : order)
    assignNodeToWorker(node, schedule, freeIntervals, workerByNodeId);
  if (verbosity > 0) {
    // Window times are in microseconds and the division drops the remainder: 2500 is shown as 2
    // ms.
    const int64_t t = order.empty() ? 0 : order.back()->getExpectedExecutionWindow().second;
    std::cout << "HeftScheduler estimated circuit runtime: " << OrvaneTimer::getDurationAsString(t, true) << " ("
              << t / 1000 << " ms)" << std::endl;
  }
}

void HeftScheduler::assignNodeToWorker(const std::shared_ptr<Node>& node, Schedule& schedule,
                                       std::vector<FreeIntervals>& freeIntervals,
                                       std::map<uint64_t, int>& workerByNodeId) const
{
  if (freeIntervals.empty())
    throw std::runtime_error("Unexpected error");
  int64_t bestFinish = HEFT_NEVER;
  int chosen = -1;
  FreeIntervals::const_iterator chosenInterval;
  int64_t chosenStart = 0;
  // Every CPU worker prices a node alike, every GPU worker too (a move excepted, which depends
  // on the GPU): price once per device type.
  const bool samePricePerType = std::strcmp(node->getGateListName(), "TO_DEVICE") != 0;
  std::optional<int64_t> durationByType[2];

  for (size_t w = 0; w < freeIntervals.size(); ++w) {
    const WorkerMetadata& worker = schedule.workerMetadata.at(w);
    // A node without inputs keeps 0 and can start as soon as the worker has room.
    int64_t ready = 0;
    for (const std::shared_ptr<Node>& input : node->getInputs()) {
      const WorkerMetadata& source = schedule.workerMetadata.at(workerByNodeId.at(input->getId()));
      ready = std::max(ready, input->getExpectedExecutionWindow().second +
                                  getEstimatedCommunicationDuration(input, source, worker));
    }
    // A reference into the array, so a price computed for one worker is found again by later
    // workers of the same device type.
    std::optional<int64_t>& cached = durationByType[worker.deviceType == DEVICE_GPU ? 1 : 0];
    if (!cached || !samePricePerType)
      cached = getNodeEstimatedDuration(node, worker);
    const int64_t duration = *cached;

    // Intervals are disjoint, so their ends ascend with their starts: the first that ends at or
    // after the ready time is the one holding it or the first one after it.
    const FreeIntervals& intervals = freeIntervals[w];
    // The pair sorts after every interval that starts at or before ready, so this finds the first
    // one starting later. With intervals (100, 250) and (300, HEFT_NEVER) and ready 120 it finds
    // the second; the first ends at 250, after 120, so the search steps back to it.
    auto it = intervals.upper_bound({ready, HEFT_NEVER});
    if (it != intervals.begin() && std::prev(it)->second >= ready)
      --it;
    for (; it != intervals.end(); ++it) {
      const int64_t start = std::max(it->first, ready);
      const int64_t finish = start + duration;
      // The strict comparison leaves a non-empty remainder behind the node, which is put back as
      // an idle interval below.
      if (finish < it->second) {
        // Being strict as well, this keeps the earlier worker on equal finishes.
        if (finish < bestFinish) {
          bestFinish = finish;
          chosen = static_cast<int>(w);
          chosenInterval = it;
          chosenStart = start;
        }
        // Later intervals of this worker start later, so they cannot give an earlier finish.
        break;
      }
    }
  }
  if (chosen < 0)
    throw std::runtime_error("Unexpected error");

  workerByNodeId[node->getId()] = chosen;
  FreeIntervals& intervals = freeIntervals[chosen];
  // Copies both bounds before the erase invalidates the iterator. The iterator is still valid here
  // because no interval set changes during the search.
  const auto [s, e] = *chosenInterval;
  intervals.erase(chosenInterval);
  // The booked window splits the interval. Taking 120 to 150 out of (100, 250) leaves (150, 250)
  // and (100, 120); when the node starts at the interval's own start, only the rear part remains.
  intervals.emplace(bestFinish, e);
  if (chosenStart != s)
    intervals.emplace(s, chosenStart);
  // Ids are appended in placement order, so a node that fills an earlier gap still follows nodes
  // with later start times.
  schedule.workerAssignments.at(chosen).push_back(node->getId());
  const WorkerMetadata& worker = schedule.workerMetadata.at(chosen);
  node->setExecutingDevice(worker.deviceType == DEVICE_GPU ? Device{DEVICE_GPU, worker.deviceId}
                                                           : Device{worker.deviceType, 0});
  // Nodes placed later read the end of this window to compute their ready time.
  node->setExpectedExecutionWindow({chosenStart, bestFinish});
}

int64_t HeftScheduler::getNodeEstimatedDuration(const std::shared_ptr<Node>& node, const WorkerMetadata& worker) const
{
  const char* gate = node->getGateListName();
  if (std::strcmp(gate, "TO_DEVICE") == 0) {
    // The tile is moved from the worker's device to the node's target device.
    const Device own = worker.deviceType == DEVICE_GPU ? Device{DEVICE_GPU, worker.deviceId} : Device{DEVICE_CPU, 0};
    // The cast is to a reference, so a node that bears this gate name but is not a ToDeviceNode
    // raises std::bad_cast.
    return moveDuration(node->getChainIndex(), own, dynamic_cast<const ToDeviceNode&>(*node).getParam());
  }
  const auto& costs = heftGateCosts();
  auto found = costs.find(gate);
  if (found == costs.end())
    throw std::runtime_error(std::string("Unrecognized node gate list name: ") + gate);
  // The raised index applies to every operation of the gate: a "MUL" node at chain index 3 has its
  // multiplication, relinearization and rescale all priced at 4.
  const int chainIndex = node->getChainIndex() + (found->second.plusOne ? 1 : 0);
  const int slots = context.slotCount();
  int64_t res = 0;
  for (RunStats::OperationType op : found->second.ops)
    res += RunStats::getOperationTime(measures, op, chainIndex, slots, worker.deviceType);
  return res;
}

int64_t HeftScheduler::getEstimatedCommunicationDuration(const std::shared_ptr<Node>& node,
                                                         const WorkerMetadata& sourceWorker,
                                                         const WorkerMetadata& targetWorker) const
{
  if (sourceWorker == targetWorker || (sourceWorker.deviceType == DEVICE_CPU && targetWorker.deviceType == DEVICE_CPU))
    return 0;
  // The transfer is priced with the GPU measure even when one end is a CPU, at the chain index of
  // the node whose output moves. With an estimate of 40, CPU to GPU costs 40 and one GPU worker to
  // another 80.
  const int64_t t =
      RunStats::getOperationTime(measures, RunStats::TO_DEVICE, node->getChainIndex(), context.slotCount(), DEVICE_GPU);
  return sourceWorker.deviceType == targetWorker.deviceType ? 2 * t : t;
}

// Applies the same rule as getEstimatedCommunicationDuration, but to devices, because the target
// of a "TO_DEVICE" node is a device and not a worker.
int64_t HeftScheduler::moveDuration(int chainIndex, const Device& source, const Device& target) const
{
  if (source == target || (source.first == DEVICE_CPU && target.first == DEVICE_CPU))
    return 0;
  const int64_t t =
      RunStats::getOperationTime(measures, RunStats::TO_DEVICE, chainIndex, context.slotCount(), DEVICE_GPU);
  return source.first == target.first ? 2 * t : t;
}

} // namespace orvane::circuit
