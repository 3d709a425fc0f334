// Benchmarks of the simulation backends: contention of run-statistics counting across
// threads, the throughput of whole simulated runs on the empty and mockup contexts, and
// simulated bootstrapping.

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/HeUtils.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

using namespace orvane;

namespace {

constexpr int SIM_SLOTS = 8192;

// The reference design the sharded counters replace: one table under one mutex.
class MutexCounters
{
public:
  void increase(int op, int chainIndex, int device, int count)
  {
    std::lock_guard<std::mutex> lock(mutex);
    counters[(device * RunStats::NUM_OPERATION_TYPES + op) * 101 + chainIndex] += count;
  }

private:
  std::mutex mutex;
  std::vector<int64_t> counters = std::vector<int64_t>(2 * RunStats::NUM_OPERATION_TYPES * 101);
};

std::unique_ptr<RunStats> sharedStats;
std::unique_ptr<MutexCounters> sharedMutexCounters;

// Each thread counts operations spread over a few types and chain indexes, as tile loops do.
void BM_RunStatsCounting(benchmark::State& state)
{
  if (state.thread_index() == 0)
    sharedStats = std::make_unique<RunStats>(SIM_SLOTS, HeUtils::getPowerOf2Rotations(SIM_SLOTS));
  int i = 0;
  for (auto _ : state) {
    sharedStats->increaseOpCounter(static_cast<RunStats::OperationType>(5 + (i & 7)), 10 + (i & 3), DEVICE_CPU, 1);
    sharedStats->addChainIndex(10 + (i & 3));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunStatsCounting)
    ->Name("n=8192 / Simulation / RunStatsCountSharded")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_MutexCounting(benchmark::State& state)
{
  if (state.thread_index() == 0)
    sharedMutexCounters = std::make_unique<MutexCounters>();
  int i = 0;
  for (auto _ : state) {
    sharedMutexCounters->increase(5 + (i & 7), 10 + (i & 3), DEVICE_CPU, 1);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexCounting)->Name("n=8192 / Simulation / RunStatsCountOneMutex")->Threads(1)->Threads(8)->UseRealTime();

void BM_RunStatsRotation(benchmark::State& state)
{
  if (state.thread_index() == 0)
    sharedStats = std::make_unique<RunStats>(SIM_SLOTS, HeUtils::getPowerOf2Rotations(SIM_SLOTS));
  int i = 0;
  for (auto _ : state) {
    sharedStats->increaseRotationCounter(1 + (i & 63), 10, DEVICE_CPU);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunStatsRotation)->Name("n=8192 / Simulation / RunStatsRotation")->Threads(1)->Threads(8)->UseRealTime();

void BM_RunStatsCreate(benchmark::State& state)
{
  const std::vector<int> steps = HeUtils::getPowerOf2Rotations(SIM_SLOTS);
  for (auto _ : state) {
    RunStats rs(SIM_SLOTS, steps);
    rs.increaseOpCounter(RunStats::ADD_RAW, 1, DEVICE_CPU, 1);
    benchmark::DoNotOptimize(rs.getOperationCount(RunStats::ADD_RAW));
  }
}
BENCHMARK(BM_RunStatsCreate)->Name("n=8192 / Simulation / RunStatsCreateAndRead");

HeConfigRequirement simulationRequirement(int depth) { return HeConfigRequirement::insecure(SIM_SLOTS, depth, 40, 10); }

// One "layer" of a simulated model on one ciphertext: a plaintext product, a ciphertext
// product, two rotations and additions. 1 + 1 + 2 + 2 = 6 tile operations (plus the
// relinearisations and rescales inside the products).
void simulatedLayer(CTile& c, const CTile& other, const PTile& weights)
{
  c.multiplyPlain(weights);
  CTile copy(c);
  copy.rotate(1);
  c.add(copy);
  copy.rotate(4);
  c.add(copy);
  c.multiplyRaw(other);
  c.relinearize();
  c.rescale();
}

constexpr int OPS_PER_LAYER = 6;

// The empty context that all threads of the tile benchmarks share, counting on.
EmptyContext& sharedEmptyContext()
{
  static const std::shared_ptr<EmptyContext> he = [] {
    auto res = std::make_shared<EmptyContext>();
    res->init(simulationRequirement(100));
    res->startOperationCountTrack();
    return res;
  }();
  return *he;
}

// Whole simulated models through the tile front on one shared empty context: each
// benchmark thread runs models of 40 layers on its own tiles, from the top of the chain.
void BM_EmptyContextTileOps(benchmark::State& state)
{
  const EmptyContext& he = sharedEmptyContext();
  const int depth = he.getTopChainIndex();
  Encoder enc(he);
  CTile c(he), other(he);
  PTile w(he);
  int64_t layers = 0;
  for (auto _ : state) {
    enc.encodeEncrypt(c, 1.0, depth);
    for (int l = 0; l < 40; ++l) {
      enc.encodeEncrypt(other, 1.0, c.getChainIndex());
      enc.encode(w, 1.0, c.getChainIndex());
      simulatedLayer(c, other, w);
    }
    layers += 40;
  }
  state.counters["tileOps/s"] =
      benchmark::Counter(static_cast<double>(layers * OPS_PER_LAYER), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmptyContextTileOps)
    ->Name("n=8192 / Simulation / EmptyContextTileOps")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// Creating and dropping backend ciphertexts of one shared context from many threads.
void BM_EmptyContextCreateCipher(benchmark::State& state)
{
  const EmptyContext& he = sharedEmptyContext();
  for (auto _ : state)
    benchmark::DoNotOptimize(he.createAbstractCipher());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyContextCreateCipher)
    ->Name("n=8192 / Simulation / EmptyContextCreateCipher")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The bare backend loop: operations on empty ciphertexts without the tile front.
void BM_EmptyContextBackendOps(benchmark::State& state)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(simulationRequirement(100));
  if (state.range(0) != 0)
    he->startOperationCountTrack();
  auto enc = he->getEncoder();
  auto c = he->createAbstractCipher();
  auto other = he->createAbstractCipher();
  enc->encodeEncrypt(*c, 1.0, 100);
  enc->encodeEncrypt(*other, 1.0, 100);
  int64_t ops = 0;
  for (auto _ : state) {
    c->add(*other);
    c->multiplyRaw(*other);
    c->rotate(3);
    c->negate();
    ops += 4;
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmptyContextBackendOps)
    ->Name("n=8192 / Simulation / EmptyContextBackendOps")
    ->ArgName("counting")
    ->Arg(0)
    ->Arg(1);

// The same simulated layers on the mockup context, which computes every slot value.
void BM_MockupContextTileOps(benchmark::State& state)
{
  const int depth = 100;
  auto he = std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", simulationRequirement(depth)));
  he->startOperationCountTrack();
  Encoder enc(*he);
  CTile c(*he), other(*he);
  PTile w(*he);
  int64_t layers = 0;
  for (auto _ : state) {
    enc.encodeEncrypt(c, 1.0, depth);
    for (int l = 0; l < 10; ++l) {
      enc.encodeEncrypt(other, 1.0, c.getChainIndex());
      enc.encode(w, 1.0, c.getChainIndex());
      simulatedLayer(c, other, w);
    }
    layers += 10;
  }
  state.counters["tileOps/s"] =
      benchmark::Counter(static_cast<double>(layers * OPS_PER_LAYER), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MockupContextTileOps)->Name("n=8192 / Simulation / MockupContextTileOps")->UseRealTime();

// ---------------------------------------------------------------- simulated bootstrapping

constexpr int BS_SLOTS = 16384;

HeConfigRequirement bootstrappableRequirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(BS_SLOTS, 20, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig(); // bootstraps to chain index 4
  return req;
}

// Bootstrappable empty and mockup contexts that all threads of the bootstrap benchmarks
// share, counting on (the mockup also tracks the largest value seen at bootstrapping).
EmptyContext& sharedBootstrappableEmptyContext()
{
  static const std::shared_ptr<EmptyContext> he = [] {
    auto res = std::make_shared<EmptyContext>();
    res->init(bootstrappableRequirement());
    res->startOperationCountTrack();
    return res;
  }();
  return *he;
}

MockupContext& sharedBootstrappableMockupContext()
{
  static const std::shared_ptr<MockupContext> he = [] {
    auto res =
        std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", bootstrappableRequirement()));
    res->setMaxAllowedBsValue(100);
    res->startOperationCountTrack();
    return res;
  }();
  return *he;
}

// Each thread bootstraps its own tile again and again through the tile front (the tile stays
// at the target chain index, so no set-up is repeated).
void bootstrapLoop(benchmark::State& state, const HeContext& he)
{
  Encoder enc(he);
  CTile c(he);
  std::vector<double> vals(BS_SLOTS);
  for (int i = 0; i < BS_SLOTS; ++i)
    vals[i] = (i % 7) - 3.0;
  enc.encodeEncrypt(c, vals, 1);
  for (auto _ : state)
    c.bootstrap();
  state.counters["bootstraps/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EmptyContextBootstrap(benchmark::State& state) { bootstrapLoop(state, sharedBootstrappableEmptyContext()); }
BENCHMARK(BM_EmptyContextBootstrap)
    ->Name("n=16384 / Simulation / EmptyContextBootstrap")
    ->Threads(1)
    ->ThreadPerCpu()
    ->UseRealTime();

void BM_MockupContextBootstrap(benchmark::State& state) { bootstrapLoop(state, sharedBootstrappableMockupContext()); }
BENCHMARK(BM_MockupContextBootstrap)
    ->Name("n=16384 / Simulation / MockupContextBootstrap")
    ->Threads(1)
    ->ThreadPerCpu()
    ->UseRealTime();

// The yardstick of the empty-context bootstrap: a tile product (multiply, relinearise,
// rescale) on the same context. Every 16 products the tile is encrypted afresh at the top of
// the chain; that encryption is part of the measured time (1/16 of an encryption per product).
void BM_EmptyContextMultiply(benchmark::State& state)
{
  const EmptyContext& he = sharedBootstrappableEmptyContext();
  const int top = he.getTopChainIndex();
  Encoder enc(he);
  CTile c(he), other(he);
  enc.encodeEncrypt(other, 1.0, top);
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      enc.encodeEncrypt(c, 1.0, top);
      left = 16;
    }
    c.multiply(other);
    --left;
  }
  state.counters["multiplies/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmptyContextMultiply)
    ->Name("n=16384 / Simulation / EmptyContextMultiply")
    ->Threads(1)
    ->ThreadPerCpu()
    ->UseRealTime();

} // namespace
