// Every parallel scheduler on a few hundred seeded random circuits and worker lists: each node
// listed exactly once, the lists fit one topological order, every listed node has an executing
// device, the runner accepts the schedule, and HEFT's windows respect the inputs and never
// overlap on a worker.

#include "CircuitTestUtils.h"
#include "SchedulerTestUtils.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/run/Runner.h"
#include "circuit/schedulers/BuildMtileOnCpuScheduler.h"
#include "circuit/schedulers/EmbarrassinglyParallelScheduler.h"
#include "circuit/schedulers/HeftScheduler.h"
#include "hebase/mockup/RunStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using circuit::Circuit;
using circuit::Schedule;
using circuit::WorkerMetadata;

constexpr int PROP_SLOTS = 16;
constexpr int PROP_SEEDS = 300;

/// PropRandomCircuit records a random circuit: ciphertext inputs, plaintexts, MTiles with their
/// encodes, one- and two-operand operations on earlier results, some of them in numbered groups
/// of independent work.
struct PropRandomCircuit
{
  Circuit c;

  explicit PropRandomCircuit(std::mt19937& rng)
  {
    SchedCircuitBuilder b(c);
    std::vector<uint64_t> ctxts, ptxts;
    const int n = std::uniform_int_distribution<int>(1, 60)(rng);
    auto pick = [&](const std::vector<uint64_t>& from) {
      return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    std::vector<std::string> group;
    int groupLeft = 0, groupNumber = 0;
    uint64_t id = 1;
    for (int i = 0; i < n; ++i) {
      if (groupLeft == 0) {
        group.clear();
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
          group = {"embarrassingly parallel #" + std::to_string(++groupNumber)};
          groupLeft = std::uniform_int_distribution<int>(1, 12)(rng);
        }
      } else {
        --groupLeft;
      }
      const int ci = std::uniform_int_distribution<int>(0, 5)(rng);
      const int kind = ctxts.empty() ? 0 : std::uniform_int_distribution<int>(0, 7)(rng);
      switch (kind) {
      case 0:
        b.add(graphRead(id), group, ci);
        ctxts.push_back(id++);
        break;
      case 1:
        b.add(graphSet(id, {{1, 0}}), group, ci);
        ptxts.push_back(id++);
        break;
      case 2:
        b.add(std::make_shared<circuit::ExtractMTileNode>(id, 0, i), group, ci);
        b.add(std::make_shared<circuit::EncodeNode>(id + 1, id, ci), group, ci);
        ptxts.push_back(id + 1);
        id += 2;
        break;
      case 3:
        b.add(graphOp<circuit::NegNode>(id, {pick(ctxts)}), group, ci);
        ctxts.push_back(id++);
        break;
      case 4:
        b.add(graphOp<circuit::MulNode>(id, {pick(ctxts), pick(ctxts)}), group, ci);
        ctxts.push_back(id++);
        break;
      case 5:
        b.add(graphOp(id, {pick(ctxts), pick(ctxts)}), group, ci);
        ctxts.push_back(id++);
        break;
      default:
        if (ptxts.empty()) {
          b.add(graphOp<circuit::RotateNode>(id, {pick(ctxts)}), group, ci);
        } else {
          b.add(graphOp<circuit::MulPlainNode>(id, {pick(ctxts), pick(ptxts)}), group, ci);
        }
        ctxts.push_back(id++);
        break;
      }
    }
    b.finish();
  }
};

/// Returns random workers: up to two GPU workers and one to four CPU workers, in random order.
std::vector<WorkerMetadata> propWorkers(std::mt19937& rng)
{
  std::vector<WorkerMetadata> res;
  const int gpus = std::uniform_int_distribution<int>(0, 2)(rng);
  const int cpus = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < gpus; ++i)
    res.push_back({DEVICE_GPU, i, 1000});
  for (int i = 0; i < cpus; ++i)
    res.push_back({DEVICE_CPU, i, 1000});
  std::shuffle(res.begin(), res.end(), rng);
  return res;
}

/// Returns a 16-slot empty context with random CPU and GPU prices of every operation.
std::shared_ptr<EmptyContext> propPricedContext(std::mt19937& rng)
{
  auto he = circuitEmpty(PROP_SLOTS);
  std::map<std::string, long long> m;
  std::uniform_int_distribution<int> price(0, 50);
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 6; ++ci)
      for (DeviceType d : {DEVICE_CPU, DEVICE_GPU})
        m[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci, PROP_SLOTS, d)] = price(rng);
  he->setEstimatedMeasures(m);
  return he;
}

/// Checks what every schedule must satisfy; the runner's own validation accepts it.
void propCheck(const HeContext& he, const Schedule& s, const std::string& what)
{
  SCOPED_TRACE(what);
  EXPECT_EQ(schedCheckLists(s), "");
  EXPECT_EQ(errorOf([&] { circuit::Runner runner(he, s); }), "<no exception>");
  for (const auto& list : s.workerAssignments)
    for (uint64_t id : list)
      EXPECT_TRUE(s.circuit.getNodeById(id)->getExecutingDevice().has_value()) << id;
  EXPECT_EQ(s.preRunWorkerAssignments, std::vector<std::vector<uint64_t>>(s.workerMetadata.size()));
}

TEST(SchedulersPropertyTest, RandomCircuitsAndWorkers)
{
  auto mockup = circuitMockup(PROP_SLOTS);
  int barriers = 0, spread = 0;
  for (int seed = 0; seed < PROP_SEEDS; ++seed) {
    std::mt19937 rng(seed);
    const PropRandomCircuit rc(rng);
    const std::string tag = "seed " + std::to_string(seed);

    const std::vector<WorkerMetadata> workers = propWorkers(rng);
    Schedule emb;
    circuit::EmbarrassinglyParallelScheduler().compute(emb, rc.c, workers);
    propCheck(*mockup, emb, tag + " emb");
    spread += std::count_if(emb.workerAssignments.begin() + 1, emb.workerAssignments.end(),
                            [](const auto& l) { return !l.empty(); });

    auto he = propPricedContext(rng);
    Schedule heft;
    circuit::HeftScheduler(*he, VERBOSITY_NONE).compute(heft, rc.c, workers);
    propCheck(*mockup, heft, tag + " heft");
    // Windows: after every input, and disjoint on each worker.
    std::vector<std::vector<std::pair<int64_t, int64_t>>> busy(workers.size());
    for (size_t w = 0; w < workers.size(); ++w)
      for (uint64_t id : heft.workerAssignments[w]) {
        const auto node = heft.circuit.getNodeById(id);
        const auto window = node->getExpectedExecutionWindow();
        for (const auto& input : node->getInputs())
          EXPECT_GE(window.first, input->getExpectedExecutionWindow().second) << tag << " node " << id;
        if (window.second > window.first)
          busy[w].push_back(window);
      }
    for (auto& windows : busy) {
      std::sort(windows.begin(), windows.end());
      for (size_t i = 1; i < windows.size(); ++i)
        EXPECT_LE(windows[i - 1].second, windows[i].first) << tag << " overlapping windows";
    }

    std::vector<WorkerMetadata> mtileWorkers{{DEVICE_GPU, 0, 1000}};
    const int cpus = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < cpus; ++i)
      mtileWorkers.push_back({DEVICE_CPU, i, std::uniform_int_distribution<int64_t>(10, 14)(rng) * PROP_SLOTS * 16});
    std::shuffle(mtileWorkers.begin(), mtileWorkers.end(), rng);
    Schedule mtile;
    circuit::BuildMtileOnCpuScheduler(PROP_SLOTS).compute(mtile, rc.c, mtileWorkers);
    propCheck(*mockup, mtile, tag + " mtiles_on_cpu");
    barriers += mtile.circuit.getNumNodes() - rc.c.getNumNodes();
  }
  // The random circuits do exercise the barriers and the spreading.
  EXPECT_GT(barriers, 0);
  EXPECT_GT(spread, 0);
}

} // namespace
} // namespace orvane::test
