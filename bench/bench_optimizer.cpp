// Benchmarks of the circuit optimiser passes on a synthetic recording of about 100000 nodes at
// 8192 slots: 5263 blocks of 19 nodes, each an input rotated by 1, 2, 3 and 5, two additions of
// the same rotations in both orders, two self-products, a product with a plaintext, an addition
// of zero, a "SET_CI", a rescale and a few operations that join the block's branches.
//   - each pass alone on a fresh copy of the recording (the copy is not timed);
//   - the five passes in the model layer's order;
//   - the merge pass's signature of one node;
//   - a recorded tile-tensor program (two equal products with a plaintext, a self-product, an
//     addition of zero, rotations by 1, 2 and 3 of each tile, the input lowered explicitly) on an
//     insecure SEAL_CKKS context of 8192 slots and depth 5: one replay on one CPU worker before
//     and after the five passes, with the output's chain index (levels saved) as a counter.
// Figures depend on the machine's load: other programs on it share cores and memory bandwidth.

#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/graph/Circuit.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/optimizer/CircuitOptimizerAddScalar0.h"
#include "circuit/optimizer/CircuitOptimizerMergeNodes.h"
#include "circuit/optimizer/CircuitOptimizerMoveSetCI.h"
#include "circuit/optimizer/CircuitOptimizerReplaceMulWithSqr.h"
#include "circuit/optimizer/CircuitOptimizerRotationDependency.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/run/Runner.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <functional>
#include <memory>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;

namespace {

constexpr int OPT_BLOCKS = 5263;
constexpr int OPT_SLOTS = 8192;

// Returns the synthetic recording, flushed (edges built). Made once.
const Circuit& optRecording()
{
  static const Circuit circuit = [] {
    Circuit c;
    HeConfigRequirement req;
    req.numSlots = OPT_SLOTS;
    c.setConfigRequirement(req);
    uint64_t id = 1;
    const auto add = [&](std::shared_ptr<Node> node, const std::vector<uint64_t>& inputs, int ci) {
      for (uint64_t in : inputs)
        node->addInputId(in);
      node->setChainIndex(ci);
      c.addNode(node);
      return id++;
    };
    const auto param = [&](auto node, uint64_t input, auto value, int ci) {
      node->setParam(value);
      return add(node, {input}, ci);
    };
    for (int b = 0; b < OPT_BLOCKS; ++b) {
      const uint64_t r = add(std::make_shared<InputCtxtNode>(id), {}, 8);
      const uint64_t r1 = param(std::make_shared<RotateNode>(id), r, 1, 8);
      const uint64_t r2 = param(std::make_shared<RotateNode>(id), r, 2, 8);
      const uint64_t r3 = param(std::make_shared<RotateNode>(id), r, 3, 8);
      const uint64_t r5 = param(std::make_shared<RotateNode>(id), r, 5, 8);
      const uint64_t a = add(std::make_shared<AddNode>(id), {r1, r2}, 8);
      const uint64_t a2 = add(std::make_shared<AddNode>(id), {r2, r1}, 8);
      const uint64_t m = add(std::make_shared<MulNode>(id), {a, a}, 7);
      const uint64_t m2 = add(std::make_shared<MulNode>(id), {a2, a2}, 7);
      const std::vector<std::complex<double>> vals = {{0.5 + b, 0}, {0.25, 0}, {0.125, 0}, {2.0, 0}};
      const uint64_t s = add(std::make_shared<InputPtxtNode>(id, LeveledRawValues(vals, 8)), {}, 8);
      const uint64_t p = add(std::make_shared<MulPlainNode>(id), {m, s}, 6);
      const uint64_t z = param(std::make_shared<AddScalarIntNode>(id), p, 0, 6);
      const uint64_t sc = param(std::make_shared<SetCINode>(id), z, 5, 5);
      const uint64_t n = add(std::make_shared<NegNode>(id), {sc}, 5);
      const uint64_t rs = add(std::make_shared<RescNode>(id), {n}, 4);
      const uint64_t x = add(std::make_shared<AddNode>(id), {rs, m2}, 4);
      const uint64_t rr = add(std::make_shared<AddNode>(id), {r3, r5}, 8);
      const uint64_t y = add(std::make_shared<MulNode>(id), {x, rr}, 3);
      add(std::make_shared<OutputNode>(id), {y}, 3);
    }
    c.nextNodeId = static_cast<int32_t>(id);
    c.uniteNodeMaps();
    c.buildEdges();
    return c;
  }();
  return circuit;
}

// Times pass.optimize on fresh copies of the recording.
void optRunPass(benchmark::State& state, const std::function<std::unique_ptr<CircuitOptimizer>()>& make)
{
  const Circuit& base = optRecording();
  for (auto _ : state) {
    state.PauseTiming();
    Circuit c(base);
    std::unique_ptr<CircuitOptimizer> pass = make();
    state.ResumeTiming();
    pass->optimize(c);
    state.PauseTiming();
    state.counters["nodes_after"] = c.getNumNodes();
    {
      // Releasing the copy is not part of the pass.
      Circuit released(std::move(c));
    }
    state.ResumeTiming();
  }
  state.counters["nodes_before"] = base.getNumNodes();
}

std::unique_ptr<CircuitOptimizer> optMoveSetCI() { return std::make_unique<CircuitOptimizerMoveSetCI>(0, 0); }
std::unique_ptr<CircuitOptimizer> optMerge() { return std::make_unique<CircuitOptimizerMergeNodes>(0, false); }
std::unique_ptr<CircuitOptimizer> optRotation() { return std::make_unique<CircuitOptimizerRotationDependency>(0); }
std::unique_ptr<CircuitOptimizer> optSquare() { return std::make_unique<CircuitOptimizerReplaceMulWithSqr>(0); }
std::unique_ptr<CircuitOptimizer> optAddZero() { return std::make_unique<CircuitOptimizerAddScalar0>(0); }

void BM_OptMoveSetCI(benchmark::State& state) { optRunPass(state, optMoveSetCI); }
void BM_OptMerge(benchmark::State& state) { optRunPass(state, optMerge); }
void BM_OptMergeByContent(benchmark::State& state)
{
  optRunPass(state, [] { return std::make_unique<CircuitOptimizerMergeNodes>(0, true); });
}
void BM_OptRotation(benchmark::State& state) { optRunPass(state, optRotation); }
void BM_OptSquare(benchmark::State& state) { optRunPass(state, optSquare); }
void BM_OptAddZero(benchmark::State& state) { optRunPass(state, optAddZero); }

// The five passes in order, each timed on the output of the ones before it.
void BM_OptAllFive(benchmark::State& state)
{
  const Circuit& base = optRecording();
  for (auto _ : state) {
    state.PauseTiming();
    Circuit c(base);
    state.ResumeTiming();
    for (const auto& make : {optMoveSetCI, optMerge, optRotation, optSquare, optAddZero})
      make()->optimize(c);
    state.PauseTiming();
    state.counters["nodes_after"] = c.getNumNodes();
    {
      Circuit released(std::move(c));
    }
    state.ResumeTiming();
  }
  state.counters["nodes_before"] = base.getNumNodes();
}

// The merge pass's signature of every node of the recording, per node.
void BM_OptMergeSignature(benchmark::State& state)
{
  const Circuit& base = optRecording();
  const std::vector<std::shared_ptr<Node>> nodes = base.getNodes();
  const CircuitOptimizerMergeNodes pass(0, state.range(0) != 0);
  for (auto _ : state)
    for (const std::shared_ptr<Node>& node : nodes)
      benchmark::DoNotOptimize(pass.getNodeSignature(node, base));
  state.counters["per_node"] = benchmark::Counter(
      static_cast<double>(nodes.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------- replay of a recorded program

constexpr int OPT_REPLAY_SLOTS = 8192;

TTShape optReplayShape()
{
  TTShape shape({64, 128});
  shape.setOriginalSizes({64, 256});
  return shape;
}

DoubleTensor optReplayTensor(double base)
{
  DoubleTensor t;
  t.init({64, 256}, 0.0);
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 256; ++j)
      t.at(i, j) = base + 0.001 * i - 0.0005 * j;
  return t;
}

CTileTensor optReplayProgram(const HeContext& he, const CTileTensor& x)
{
  PTileTensor w(he);
  TTEncoder(he).encode(w, optReplayShape(), optReplayTensor(-0.4));
  CTileTensor a = x;
  a.multiplyPlain(w);
  CTileTensor a2 = x;
  a2.multiplyPlain(w);
  CTileTensor s = x;
  s.multiply(x);
  a.add(a2);
  a.add(s);
  a.addScalar(0.0, false);
  for (int i = 0; i < a.getShape().getNumUsedTiles(); ++i) {
    CTile& t = dynamic_cast<CTile&>(a.getTileByFlatIndexImpl(i));
    CTile r1 = t;
    r1.rotate(1);
    CTile r2 = t;
    r2.rotate(2);
    CTile r3 = t;
    r3.rotate(3);
    t.add(r1);
    t.add(r2);
    t.add(r3);
  }
  CTileTensor low = x;
  low.setChainIndex(a.getChainIndex());
  a.add(low);
  return a;
}

// OptReplay holds the real context, the recorded program and its optimised copy. Made once.
struct OptReplay
{
  std::shared_ptr<HeContext> he;
  Circuit recorded;
  Circuit optimised;

  OptReplay()
  {
    HeConfigRequirement req = HeConfigRequirement::insecure(OPT_REPLAY_SLOTS, 5, 40, 20);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1, 2, 3};
    he = HeContext::create("SEAL_CKKS", req);
    CircuitContext rec;
    rec.imitate(*he);
    CTileTensor x(rec);
    TTEncoder(rec).encodeEncrypt(x, optReplayShape(), optReplayTensor(0.3));
    rec.labelCtxt(x, "input");
    rec.labelCtxt(optReplayProgram(rec, x), "output");
    rec.flush();
    recorded = rec.getCircuit();
    optimised = recorded;
    for (const auto& make : {optMoveSetCI, optMerge, optRotation, optSquare, optAddZero})
      make()->optimize(optimised);
  }
};

const OptReplay& optReplay()
{
  static const OptReplay replay;
  return replay;
}

// One replay per iteration of the recorded (0) or the optimised (1) circuit.
void BM_OptReplay(benchmark::State& state)
{
  const OptReplay& replay = optReplay();
  Circuit c(state.range(0) == 0 ? replay.recorded : replay.optimised);
  CtxtCacheMem cache(*replay.he);
  c.saveUnlabeledInputs(&cache, true);
  c.reuseParams(true);
  cache.encrypt();
  Runner runner(*replay.he, c);
  runner.fillUnlabeledData(cache);
  runner.preRun();
  CTileTensor input(*replay.he);
  TTEncoder(*replay.he).encodeEncrypt(input, optReplayShape(), optReplayTensor(0.3));
  // One run before timing: the first one pays for lazily made tables and keys.
  runner.setByLabelCopy("input", input);
  runner.run();
  runner.clearAfterRun();
  int outputChainIndex = -1;
  for (auto _ : state) {
    runner.setByLabelCopy("input", input);
    runner.run();
    state.PauseTiming();
    CTileTensor out(*replay.he);
    runner.getCTileTensorByLabel("output", out);
    outputChainIndex = out.getChainIndex();
    runner.clearAfterRun();
    state.ResumeTiming();
  }
  state.counters["output_ci"] = outputChainIndex;
  state.counters["nodes"] = c.getNumNodes();
}

} // namespace

BENCHMARK(BM_OptMoveSetCI)->Name("nodes=1e5 / CircuitOptimizerMoveSetCI")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptMerge)
    ->Name("nodes=1e5 / CircuitOptimizerMergeNodes / by ids")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptMergeByContent)
    ->Name("nodes=1e5 / CircuitOptimizerMergeNodes / by content")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptRotation)
    ->Name("nodes=1e5 / CircuitOptimizerRotationDependency")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptSquare)
    ->Name("nodes=1e5 / CircuitOptimizerReplaceMulWithSqr")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptAddZero)->Name("nodes=1e5 / CircuitOptimizerAddScalar0")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptAllFive)->Name("nodes=1e5 / five passes in order")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptMergeSignature)
    ->Name("nodes=1e5 / CircuitOptimizerMergeNodes / getNodeSignature")
    ->ArgName("byContent")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptReplay)
    ->Name("slots=8192 / depth=5 / SEAL_CKKS / Runner::run")
    ->ArgName("optimised")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
