// Benchmarks of the parallel schedulers.
//   - Replay of a wide recorded program on an insecure "SEAL_CKKS" context of 8192 slots: 16
//     independent tiles, each squared, plus its products with six encrypted parameters, squared
//     again, inside one "embarrassingly parallel" block (eight products per tile); the runner's run time with "emb" and
//     "heft" schedules on 1, 2, 4 and 8 CPU workers, the speed-up over one worker, and for
//     "heft" the estimated run time (from the "SEAL_CKKS" cost file) next to the measured one.
//     For reference, the machine's ceiling: the same number of products by plain threads.
//   - Scheduling time (AbstractScheduler::compute: copy, edges and placement) of a synthetic
//     circuit of about 100000 nodes on 8 workers, with the single-thread scheduler as baseline.
// The cost file is found through ORVANE_RESOURCES_DIR (run with it set to the repository's
// resources folder). Figures depend on the machine's load: other programs on it share the cores.

#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/Node.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/run/Runner.h"
#include "circuit/schedule/AbstractScheduler.h"
#include "circuit/schedule/SchedulerHints.h"
#include "circuit/schedulers/EmbarrassinglyParallelScheduler.h"
#include "circuit/schedulers/HeftScheduler.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;

namespace {

constexpr int SCHED_SLOTS = 8192;
constexpr int SCHED_TILES = 16;
constexpr int SCHED_PRODUCTS = 6;

std::vector<WorkerMetadata> schedCpus(int n)
{
  std::vector<WorkerMetadata> res;
  for (int i = 0; i < n; ++i)
    res.push_back({DEVICE_CPU, i, 1000000000});
  return res;
}

DoubleTensor schedTensor(double a, double b)
{
  DoubleTensor t;
  t.init(std::vector<int>{SCHED_TILES, SCHED_SLOTS}, 0.0);
  for (int i = 0; i < SCHED_TILES; ++i)
    for (int j = 0; j < SCHED_SLOTS; ++j)
      t.at(i, j) = a + b * ((i * 31 + j) % 17) / 17.0;
  return t;
}

/// SchedWideProgram is the recorded wide program with its context, parameter cache and input.
struct SchedWideProgram
{
  std::shared_ptr<HeContext> he;
  Circuit circuit;
  std::unique_ptr<CtxtCacheMem> cache;
  std::unique_ptr<CTileTensor> input;
  TTShape shape{1, SCHED_SLOTS};

  SchedWideProgram()
  {
    he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(SCHED_SLOTS, 2, 40, 20));
    auto rec = std::make_shared<CircuitContext>();
    rec->imitate(*he);
    const TTEncoder enc(*rec);
    CTileTensor x(*rec);
    enc.encodeEncrypt(x, shape, schedTensor(0, 0));
    rec->labelCtxt(x, "input");
    std::vector<CTileTensor> weights;
    for (int k = 0; k < SCHED_PRODUCTS; ++k) {
      weights.emplace_back(*rec);
      enc.encodeEncrypt(weights.back(), shape, schedTensor(0.5 - 0.1 * k, 0.25));
    }
    SchedulerHints::startBlock(*rec, SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
    CTileTensor y(x);
    y.square();
    for (const CTileTensor& w : weights) {
      CTileTensor t(x);
      t.multiply(w);
      y.add(t);
    }
    y.square();
    SchedulerHints::endBlock(*rec, SchedulerHints::EMBARRASSINGLY_PARALLEL);
    rec->labelCtxt(y, "output");
    rec->flush();
    circuit = rec->getCircuit();
    cache = std::make_unique<CtxtCacheMem>(*he);
    circuit.saveUnlabeledInputs(cache.get(), true);
    circuit.reuseParams(true);
    cache->encrypt();
    input = std::make_unique<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*input, shape, schedTensor(0.1, 0.8));
  }
};

SchedWideProgram& schedWide()
{
  static SchedWideProgram program;
  return program;
}

/// Run time of one worker, by strategy, for the speed-up counters.
std::map<std::string, double>& schedOneWorkerSeconds()
{
  static std::map<std::string, double> res;
  return res;
}

void schedReplay(benchmark::State& state, const std::string& strategy)
{
  SchedWideProgram& p = schedWide();
  const int workers = static_cast<int>(state.range(0));
  Schedule schedule;
  std::shared_ptr<AbstractScheduler> scheduler;
  if (strategy == "emb") {
    scheduler = std::make_shared<EmbarrassinglyParallelScheduler>();
  } else {
    try {
      scheduler = std::make_shared<HeftScheduler>(*p.he, VERBOSITY_NONE);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  scheduler->compute(schedule, p.circuit, schedCpus(workers));
  int64_t estimate = 0;
  for (const auto& node : schedule.circuit.getNodes())
    estimate = std::max(estimate, node->getExpectedExecutionWindow().second);

  Runner runner(*p.he, schedule);
  runner.fillUnlabeledData(*p.cache);
  runner.preRun();
  double total = 0;
  for (auto _ : state) {
    runner.setByLabelCopy("input", *p.input);
    const auto start = std::chrono::steady_clock::now();
    runner.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
    runner.clearAfterRun();
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (workers == 1)
    schedOneWorkerSeconds()[strategy] = mean;
  auto base = schedOneWorkerSeconds().find(strategy);
  if (base != schedOneWorkerSeconds().end())
    state.counters["speedup"] = base->second / mean;
  if (strategy == "heft") {
    state.counters["estimated_ms"] = static_cast<double>(estimate) / 1000.0;
    state.counters["measured_over_estimate"] = mean * 1e6 / static_cast<double>(estimate);
  }
}

void BM_SchedReplayEmb(benchmark::State& state) { schedReplay(state, "emb"); }
void BM_SchedReplayHeft(benchmark::State& state) { schedReplay(state, "heft"); }
BENCHMARK(BM_SchedReplayEmb)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
/// The machine's own ceiling for the replay rows: the same number of ciphertext products (eight
/// per tile) computed by plain threads, without circuit or runner.
void BM_SchedDirectThreads(benchmark::State& state)
{
  SchedWideProgram& p = schedWide();
  const int threads = static_cast<int>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&p, t, threads] {
        for (int k = t; k < SCHED_TILES * (SCHED_PRODUCTS + 2); k += threads) {
          CTile c(p.input->getTileByFlatIndex(k % SCHED_TILES));
          c.multiply(p.input->getTileByFlatIndex((k + 1) % SCHED_TILES));
        }
      });
    for (std::thread& th : pool)
      th.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (threads == 1)
    schedOneWorkerSeconds()["direct"] = mean;
  state.counters["speedup"] = schedOneWorkerSeconds()["direct"] / mean;
}
BENCHMARK(BM_SchedDirectThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchedReplayHeft)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Scheduling time on a synthetic circuit ----

constexpr int SCHED_GROUPS = 1042;
constexpr int SCHED_PIECES = 16;

/// Returns the synthetic circuit: per group, 16 "READ" inputs outside the group and 16 pieces of
/// five operations inside it (NEG, SQ, ADD with the next piece's input, MUL with its own input,
/// ROTATE); about 100000 nodes. Made once.
const Circuit& schedSyntheticCircuit()
{
  static const Circuit circuit = [] {
    Circuit c;
    uint64_t id = 1;
    for (int g = 0; g < SCHED_GROUPS; ++g) {
      std::vector<uint64_t> reads;
      for (int k = 0; k < SCHED_PIECES; ++k) {
        auto read = std::make_shared<InputCtxtNode>(id);
        read->setChainIndex(6);
        c.addNode(read);
        reads.push_back(id++);
      }
      const std::string group = "embarrassingly parallel #" + std::to_string(g + 1);
      c.startGroup(group, false);
      for (int k = 0; k < SCHED_PIECES; ++k) {
        std::vector<std::shared_ptr<Node>> piece;
        piece.push_back(std::make_shared<NegNode>(id));
        piece.back()->addInputId(reads[k]);
        piece.push_back(std::make_shared<SquareNode>(id + 1));
        piece.back()->addInputId(id);
        piece.push_back(std::make_shared<AddNode>(id + 2));
        piece.back()->addInputId(id + 1);
        piece.back()->addInputId(reads[(k + 1) % SCHED_PIECES]);
        piece.push_back(std::make_shared<MulNode>(id + 3));
        piece.back()->addInputId(id + 2);
        piece.back()->addInputId(reads[k]);
        piece.push_back(std::make_shared<RotateNode>(id + 4));
        piece.back()->addInputId(id + 3);
        int ci = 6;
        for (const auto& n : piece) {
          n->setChainIndex(ci > 1 ? --ci : ci);
          c.addNode(n);
        }
        id += 5;
      }
      c.endGroup(group);
    }
    c.nextNodeId = static_cast<int32_t>(id);
    c.uniteNodeMaps();
    c.populateNodesToGroups();
    c.populateGroupsToNodes();
    c.buildEdges();
    return c;
  }();
  return circuit;
}

/// Returns an 8192-slot context whose cost table prices every operation at chain indexes 0 to 10.
std::shared_ptr<EmptyContext> schedPricedContext()
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(SCHED_SLOTS, 10, 40, 20));
  std::map<std::string, long long> m;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 10; ++ci)
      m[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci, SCHED_SLOTS, DEVICE_CPU)] =
          100 + 37 * op + 11 * ci;
  he->setEstimatedMeasures(m);
  return he;
}

void schedCompute(benchmark::State& state, AbstractScheduler& scheduler)
{
  const Circuit& c = schedSyntheticCircuit();
  const std::vector<WorkerMetadata> workers = schedCpus(8);
  for (auto _ : state) {
    Schedule s;
    scheduler.compute(s, c, workers);
    benchmark::DoNotOptimize(s.workerAssignments.data());
  }
  state.counters["nodes"] = c.getNumNodes();
  state.SetItemsProcessed(state.iterations() * c.getNumNodes());
}

void BM_SchedComputeSingleThread(benchmark::State& state)
{
  SingleThreadRecordedScheduler scheduler;
  schedCompute(state, scheduler);
}
void BM_SchedComputeEmb(benchmark::State& state)
{
  EmbarrassinglyParallelScheduler scheduler;
  schedCompute(state, scheduler);
}
void BM_SchedComputeHeft(benchmark::State& state)
{
  auto he = schedPricedContext();
  HeftScheduler scheduler(*he, VERBOSITY_NONE);
  schedCompute(state, scheduler);
}
BENCHMARK(BM_SchedComputeSingleThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchedComputeEmb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchedComputeHeft)->Unit(benchmark::kMillisecond);

} // namespace
