// Benchmarks of the circuit runner and the memory cache: the latency of a short run (how soon
// a run returns after its last node), the latency of one hop between two workers, a recorded
// program replayed on one worker against its direct evaluation at 8192 slots (plaintext
// encodings included on both sides; outside_nodes_ms is the part of a run spent outside the
// nodes), and the encryption of 256 parameters on 1 to 8 threads.

#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/run/Runner.h"
#include "circuit/schedule/AbstractScheduler.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <memory>
#include <thread>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;

namespace {

std::shared_ptr<HeContext> runnerBenchMockup()
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 6, 40, 10));
}

// READ 1 ("in") followed by a chain of NEG nodes up to id last, labelled "out".
void runnerBenchChain(Circuit& c, uint64_t last)
{
  c.addInputNode(1, -1, {DEVICE_CPU, 0}, {});
  for (uint64_t id = 2; id <= last; ++id) {
    auto neg = std::make_shared<NegNode>(id);
    neg->addInputId(id - 1);
    c.addNode(neg);
  }
  c.nextNodeId = static_cast<int32_t>(last + 1);
  c.setLabelCtxt("in", 1);
  c.setLabelCtxt("out", last);
  c.uniteNodeMaps();
  c.buildEdges();
}

// A run of a 10-node circuit on one worker: wall time per run and, as a counter, the time from
// the last node's end to the return of run.
void BM_RunnerShortRun(benchmark::State& state)
{
  auto he = runnerBenchMockup();
  Circuit c;
  runnerBenchChain(c, 9); // 9 nodes and the output node
  Runner runner(*he, c);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 1.0);
  double tailMicros = 0;
  for (auto _ : state) {
    runner.setByLabelCopy("in", x);
    runner.run();
    const int64_t returned = Node::Timestamps::now();
    int64_t lastEnd = 0;
    for (const auto& node : runner.getSchedule().circuit.getNodes())
      lastEnd = std::max(lastEnd, node->getTimestamps().finishedExecuting);
    tailMicros += static_cast<double>(returned - lastEnd) / 1000.0;
    runner.clearAfterRun();
  }
  state.counters["after_last_node_us"] = tailMicros / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunnerShortRun)->Name("nodes=10 / Runner / run (mockup)")->UseRealTime()->Unit(benchmark::kMicrosecond);

// A chain of 201 NEG nodes alternating between two workers: every node waits for the other
// worker's; time per hop.
void BM_RunnerPingPong(benchmark::State& state)
{
  constexpr uint64_t LAST = 202; // READ, 201 NEG nodes, OUTPUT 203
  auto he = runnerBenchMockup();
  Circuit c;
  runnerBenchChain(c, LAST);
  Schedule s;
  const WorkerMetadata cpu{DEVICE_CPU, 0, 1000000000};
  SingleThreadRecordedScheduler().compute(s, c, {cpu, cpu});
  std::vector<uint64_t> first, second;
  for (uint64_t id : s.workerAssignments[0])
    (id % 2 == 0 ? second : first).push_back(id);
  s.workerAssignments = {first, second};
  Runner runner(*he, s);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 1.0);
  double hopMicros = 0;
  for (auto _ : state) {
    runner.setByLabelCopy("in", x);
    runner.run();
    // From the end of the first NEG node to the end of the last: 200 hops between the workers.
    const auto& nodes = runner.getSchedule().circuit;
    hopMicros += static_cast<double>(nodes.getNodeById(LAST)->getTimestamps().finishedExecuting -
                                     nodes.getNodeById(2)->getTimestamps().finishedExecuting) /
                 1000.0 / static_cast<double>(LAST - 2);
    runner.clearAfterRun();
  }
  state.counters["per_hop_us"] = hopMicros / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunnerPingPong)
    ->Name("hops=201 / Runner / two-worker ping-pong (mockup)")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- replay against direct

constexpr int REPLAY_SLOTS = 8192;

DoubleTensor runnerBenchTensor(double a, double b)
{
  DoubleTensor t;
  t.init(std::vector<int>{128, 128}, 0.0);
  for (int i = 0; i < 128; ++i)
    for (int j = 0; j < 128; ++j)
      t.at(i, j) = a + b * ((i * 7 + j * 3) % 17) / 17.0;
  return t;
}

// x * w1 (a plaintext encoded every time) + x * w2 (an encrypted parameter), summed over
// dimension 0, squared; 128x128 in tiles of 64x128 (two tiles).
struct RunnerBenchProgram
{
  TTShape shape{64, 128};
  DoubleTensor w1 = runnerBenchTensor(0.1, 0.2);
  DoubleTensor w2 = runnerBenchTensor(-0.1, 0.1);

  CTileTensor apply(const HeContext& he, const CTileTensor& x, const CTileTensor& we) const
  {
    PTileTensor wp(he);
    TTEncoder(he).encode(wp, shape, w1);
    CTileTensor a(x);
    a.multiplyPlain(wp);
    CTileTensor b(x);
    b.multiply(we);
    a.add(b);
    a.sumOverDim(0);
    a.square();
    return a;
  }
};

struct RunnerBenchReplay
{
  std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(REPLAY_SLOTS, 3, 40, 20));
  RunnerBenchProgram program;
  CTileTensor x{*he};
  CTileTensor we{*he};
  std::unique_ptr<CtxtCacheMem> cache;
  std::unique_ptr<Runner> runner;

  RunnerBenchReplay()
  {
    const TTEncoder enc(*he);
    enc.encodeEncrypt(x, program.shape, runnerBenchTensor(0.3, 0.5));
    enc.encodeEncrypt(we, program.shape, program.w2);
    auto rec = std::make_shared<CircuitContext>();
    rec->imitate(*he);
    CTileTensor rx(*rec);
    CTileTensor rwe(*rec);
    TTEncoder(*rec).encodeEncrypt(rx, program.shape, runnerBenchTensor(0, 0));
    TTEncoder(*rec).encodeEncrypt(rwe, program.shape, program.w2);
    rec->labelCtxt(rx, "input");
    rec->labelCtxt(program.apply(*rec, rx, rwe), "output");
    rec->flush();
    Circuit c = rec->getCircuit();
    cache = std::make_unique<CtxtCacheMem>(*he);
    c.saveUnlabeledInputs(cache.get(), true);
    cache->encrypt();
    runner = std::make_unique<Runner>(*he, c);
    runner->fillUnlabeledData(*cache);
    runner->preRun();
  }
};

RunnerBenchReplay& runnerBenchReplay()
{
  static RunnerBenchReplay fixture;
  return fixture;
}

void BM_RunnerDirect(benchmark::State& state)
{
  RunnerBenchReplay& f = runnerBenchReplay();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(f.program.apply(*f.he, f.x, f.we));
  omp_set_num_threads(threads);
}
BENCHMARK(BM_RunnerDirect)
    ->Name("n=8192 / CKKS / program / direct evaluation (1 thread)")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same on a new thread per evaluation, as the runner starts its workers per run: the price
// of a new thread (cold caches, the engine's per-thread scratch buffers) without the runner.
void BM_RunnerDirectFreshThread(benchmark::State& state)
{
  RunnerBenchReplay& f = runnerBenchReplay();
  for (auto _ : state) {
    std::thread t([&] {
      omp_set_num_threads(1);
      benchmark::DoNotOptimize(f.program.apply(*f.he, f.x, f.we));
    });
    t.join();
  }
}
BENCHMARK(BM_RunnerDirectFreshThread)
    ->Name("n=8192 / CKKS / program / direct evaluation on a new thread")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RunnerReplay(benchmark::State& state)
{
  RunnerBenchReplay& f = runnerBenchReplay();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  double outsideNodes = 0; // wall time of run not spent inside a node, in nanoseconds
  for (auto _ : state) {
    f.runner->setByLabelCopy("input", f.x);
    const int64_t start = Node::Timestamps::now();
    f.runner->run();
    outsideNodes += static_cast<double>(Node::Timestamps::now() - start);
    for (const auto& node : f.runner->getSchedule().circuit.getNodes())
      outsideNodes -=
          static_cast<double>(node->getTimestamps().finishedExecuting - node->getTimestamps().startedExecuting);
    CTileTensor out(*f.he);
    f.runner->getCTileTensorByLabel("output", out);
    benchmark::DoNotOptimize(out);
    f.runner->clearAfterRun();
  }
  state.counters["outside_nodes_ms"] = outsideNodes / 1e6 / static_cast<double>(state.iterations());
  omp_set_num_threads(threads);
}
BENCHMARK(BM_RunnerReplay)
    ->Name("n=8192 / CKKS / program / runner replay (1 worker)")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- cache

void BM_CacheEncrypt(benchmark::State& state)
{
  std::vector<std::complex<double>> vals(REPLAY_SLOTS);
  for (int i = 0; i < REPLAY_SLOTS; ++i)
    vals[i] = {0.001 * i, 0};
  // One context for every row, warmed up by a first encryption on every thread.
  static const std::shared_ptr<HeContext> he = [&vals] {
    auto res = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(REPLAY_SLOTS, 3, 40, 20));
    CtxtCacheMem warm(*res);
    for (uint64_t id = 1; id <= 64; ++id)
      warm.setById(id, vals, -1);
    warm.encrypt();
    return res;
  }();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    CtxtCacheMem cache(*he);
    for (uint64_t id = 1; id <= 256; ++id)
      cache.setById(id, vals, -1);
    state.ResumeTiming();
    cache.encrypt();
  }
  omp_set_num_threads(threads);
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_CacheEncrypt)
    ->Name("n=8192 / tiles=256 / CtxtCacheMem / encrypt")
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
