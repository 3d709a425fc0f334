// Benchmarks of the circuit nodes and their values: compression, packing and signature of raw
// values; the run protocol's cost per node on the empty context (an ADD node's execute against a
// bare CTile::add); the cutting of MTiles from the tensor repository with and without cached slot
// tables; and BOOTSTRAPREAL on the mockup with its evaluator made once per prepare.

#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/values/LeveledRawValues.h"
#include "circuit/values/TensorRepository.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeTraits.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <memory>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;

namespace {

// The length equals 64 blocks of 512 values, which is the layout pack8dup64 is benchmarked on;
// benchRepeatingValues has 512 built in, so changing this changes the number of blocks and not
// their size.
constexpr int RAW_SLOTS = 32768;

// 32768 real values made of 64 blocks, each an 8-value pattern repeated 64 times.
std::vector<double> benchRepeatingValues()
{
  std::vector<double> vals(RAW_SLOTS);
  // The integer division picks the block and the remainder the place in its 8-value pattern. For k
  // = 1027 that is block 2, place 3, so the value is 0.02 + 0.3 = 0.32, the same as at k = 1035.
  for (int k = 0; k < RAW_SLOTS; ++k)
    vals[k] = 0.01 * (k / 512) + 0.1 * (k % 8);
  return vals;
}

// Gives fractional seconds, the unit SetIterationTime takes, whatever unit the row is displayed
// in.
double secondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------- raw values

void BM_RawValuesCompress(benchmark::State& state)
{
  const std::vector<double> real = benchRepeatingValues();
  // Building the complex vector from real iterators leaves each imaginary part zero, so compress
  // works on complex input that holds nothing but real values.
  const LeveledRawValues source(std::vector<std::complex<double>>(real.begin(), real.end()), 3);
  for (auto _ : state) {
    state.PauseTiming();
    // compress changes the object it is called on, so each iteration needs its own uncompressed
    // copy, made while the timer is paused.
    LeveledRawValues rv(source);
    state.ResumeTiming();
    rv.compress();
    benchmark::DoNotOptimize(rv.doubleVals.data());
  }
  state.SetItemsProcessed(state.iterations() * RAW_SLOTS);
}
BENCHMARK(BM_RawValuesCompress)->Name("slots=32768 / LeveledRawValues / Compress")->Unit(benchmark::kMicrosecond);

void BM_RawValuesPack(benchmark::State& state)
{
  LeveledRawValues source;
  // The values are written straight into doubleVals and not through a constructor, so type has to
  // be set by hand to match them.
  source.type = LeveledRawValues::TYPE_REAL;
  source.doubleVals = benchRepeatingValues();
  for (auto _ : state) {
    state.PauseTiming();
    LeveledRawValues rv(source);
    state.ResumeTiming();
    rv.pack8dup64();
    benchmark::DoNotOptimize(rv.doubleVals.data());
  }
  state.SetItemsProcessed(state.iterations() * RAW_SLOTS);
}
BENCHMARK(BM_RawValuesPack)->Name("slots=32768 / LeveledRawValues / Pack8dup64")->Unit(benchmark::kMicrosecond);

void BM_RawValuesUnpack(benchmark::State& state)
{
  // Packing happens once, before the loop. Unlike the compress and pack rows there is no copy per
  // iteration: the same packed object is unpacked again and again, and nothing is paused.
  LeveledRawValues rv;
  rv.type = LeveledRawValues::TYPE_REAL;
  rv.doubleVals = benchRepeatingValues();
  rv.pack8dup64();
  for (auto _ : state)
    benchmark::DoNotOptimize(rv.unpack8dup64());
  state.SetItemsProcessed(state.iterations() * RAW_SLOTS);
}
BENCHMARK(BM_RawValuesUnpack)->Name("slots=32768 / LeveledRawValues / Unpack8dup64")->Unit(benchmark::kMicrosecond);

void BM_RawValuesSignature(benchmark::State& state)
{
  // Times the static overload, which takes a plain vector, over the full 32768 unpacked values.
  const std::vector<double> vals = benchRepeatingValues();
  for (auto _ : state)
    benchmark::DoNotOptimize(LeveledRawValues::getSignature(vals));
  state.SetItemsProcessed(state.iterations() * RAW_SLOTS);
}
BENCHMARK(BM_RawValuesSignature)->Name("slots=32768 / LeveledRawValues / Signature")->Unit(benchmark::kMicrosecond);

void BM_RawValuesPackedSignature(benchmark::State& state)
{
  // Times the member overload on the packed object, to be compared with the row above. No item
  // count is set, so this row reports time alone.
  LeveledRawValues rv;
  rv.type = LeveledRawValues::TYPE_REAL;
  rv.doubleVals = benchRepeatingValues();
  rv.pack8dup64();
  for (auto _ : state)
    benchmark::DoNotOptimize(rv.getSignature());
}
BENCHMARK(BM_RawValuesPackedSignature)
    ->Name("slots=32768 / LeveledRawValues / SignatureOfPacked")
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- protocol overhead

std::shared_ptr<EmptyContext> benchEmpty(int slots)
{
  auto he = std::make_shared<EmptyContext>();
  // Takes slots, while the row names give n, which is twice as many: 16384 slots appear as
  // n=32768.
  he->init(HeConfigRequirement::insecure(slots, 10, 40, 10));
  return he;
}

void BM_BareCTileAdd(benchmark::State& state)
{
  auto he = benchEmpty(16384);
  CTile a(*he), b(*he);
  Encoder enc(*he);
  enc.encodeEncrypt(a, std::vector<double>{}, -1);
  enc.encodeEncrypt(b, std::vector<double>{}, -1);
  for (auto _ : state) {
    // The clock is read around the single add, just as in BM_AddNodeExecute, so both rows carry
    // the same clock overhead and their difference is what the node protocol costs.
    const auto start = std::chrono::steady_clock::now();
    a.add(b);
    state.SetIterationTime(secondsSince(start));
  }
}
// With UseManualTime the row reports what SetIterationTime was given, so an iteration that skipped
// that call would break the figure.
BENCHMARK(BM_BareCTileAdd)->Name("n=32768 / Empty / CTileAdd")->UseManualTime()->Unit(benchmark::kNanosecond);

// x ("READ", last consumer: its own tile is taken) + y ("READ", read in place) -> ADD. Only the
// ADD node's execute is timed; resetting the nodes between iterations is not.
void BM_AddNodeExecute(benchmark::State& state)
{
  auto he = benchEmpty(16384);
  Encoder enc(*he);
  auto tx = std::make_shared<CTile>(*he);
  auto ty = std::make_shared<CTile>(*he);
  enc.encodeEncrypt(*tx, std::vector<double>{}, -1);
  enc.encodeEncrypt(*ty, std::vector<double>{}, -1);
  auto x = std::make_shared<InputCtxtNode>(1);
  auto y = std::make_shared<InputCtxtNode>(2);
  auto add = std::make_shared<AddNode>(3);
  // Each edge is entered three times: as an input id (1 and 2, matching the ids x and y were made
  // with), as an input node, and as a consumer on the other side. Keep the three in step and in
  // the same input order.
  add->addInputId(1);
  add->addInputId(2);
  add->addInputNode(x);
  add->addInputNode(y);
  x->addConsumer(add);
  y->addConsumer(add);
  const std::vector<std::shared_ptr<Node>> nodes{x, y, add};
  for (const auto& n : nodes) {
    n->setExecutingDevice(Device(DEVICE_CPU, 0));
    // Device and preparation are set once, outside the loop, so they are not part of the measured
    // cost. The second field is null because no node in this graph reads from a tensor repository.
    n->prepareForCircuitRun({he.get(), nullptr});
  }
  for (auto _ : state) {
    // The outputs were cleared at the end of the previous iteration, so they are set again here.
    // The same two tiles are handed in each time, which keeps encryption out of the loop.
    x->initOutput(tx);
    y->initOutput(ty);
    x->execute();
    y->execute();
    // The clock starts after both inputs have executed, since ADD reads what they put out.
    const auto start = std::chrono::steady_clock::now();
    add->execute();
    state.SetIterationTime(secondsSince(start));
    for (const auto& n : nodes)
      n->clearAfterCircuitRun();
  }
  // The inputs and their consumer refer to each other, so the graph is taken apart before the
  // local pointers go; owning pointers in both directions would otherwise keep the nodes alive.
  for (const auto& n : nodes)
    n->clearEdges();
}
BENCHMARK(BM_AddNodeExecute)->Name("n=32768 / Empty / AddNodeExecute")->UseManualTime()->Unit(benchmark::kNanosecond);

// ---------------------------------------------------------------- MTile extraction

std::shared_ptr<MockupContext> benchMockup(int slots, bool bootstrappable = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 8, 40, 10);
  if (bootstrappable) {
    // BM_BootstrapRealNodeExecute encrypts its inputs at chain index 1, the minimum set here, so
    // change the two together.
    req.bootstrappable = true;
    BootstrapConfig bs;
    bs.targetChainIndex = 5;
    bs.minChainIndexForBootstrapping = 1;
    req.bootstrapConfig = bs;
  }
  // The cast gives null if the factory returns another context type. The derived type is needed
  // because imitateTraits is called on it below.
  auto he = std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
  if (bootstrappable) {
    // This is a copy, so setting the flag on it has no effect on the context until imitateTraits
    // hands it back.
    HeTraits traits = he->getTraits();
    traits.setSupportsBootstrapReal(true);
    he->imitateTraits(traits);
  }
  return he;
}

// A 96 x 300 matrix in tiles of 16 x (slots / 16): 6 x ceil(300 / (slots / 16)) tiles; each
// iteration cuts the next tile.
void BM_ExtractMTile(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  const bool cached = state.range(1) != 0;
  auto he = benchMockup(slots);
  // The flag is process-wide and is on just until the tensor has been added. Extraction itself
  // runs with it off in both variants, so the rows differ by what was set up in between.
  orvaneInternalFlags().useTileMappingRepository = cached;
  TensorRepository repo;
  TTShape shape({16, slots / 16});
  shape.setOriginalSizes({96, 300});
  DoubleTensor t({96, 300});
  std::vector<double> vals(t.size());
  for (size_t k = 0; k < vals.size(); ++k)
    vals[k] = 0.001 * k;
  t.init(vals);
  repo.add(1, t, shape);
  orvaneInternalFlags().useTileMappingRepository = false;
  // With 4096 slots the tiles are 16 x 256, giving 6 x 2 = 12; with 16384 they are 16 x 1024,
  // giving 6 x 1 = 6.
  const int numTiles = shape.getNumUsedTiles();
  std::vector<std::shared_ptr<ExtractMTileNode>> nodes;
  for (int i = 0; i < numTiles; ++i) {
    // Node ids start at 1 and tile indices at 0. The middle argument is the key the tensor was
    // added to the repository under.
    nodes.push_back(std::make_shared<ExtractMTileNode>(i + 1, 1, i));
    nodes.back()->setExecutingDevice(Device(DEVICE_CPU, 0));
    nodes.back()->prepareForCircuitRun({he.get(), &repo});
  }
  int i = 0;
  for (auto _ : state) {
    ExtractMTileNode& n = *nodes[i];
    n.execute();
    state.PauseTiming();
    // Clearing lets the node run again when the index wraps round, for example from 11 back to 0
    // with 12 tiles.
    n.clearAfterCircuitRun();
    i = (i + 1) % numTiles;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtractMTile)
    ->Name("Mockup / ExtractMTile (slots, slot table)")
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Args({16384, 0})
    ->Args({16384, 1})
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- bootstrapping two tiles

void BM_BootstrapRealNodeExecute(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  auto he = benchMockup(slots, true);
  Encoder enc(*he);
  auto a = std::make_shared<InputCtxtNode>(1);
  auto b = std::make_shared<InputCtxtNode>(2);
  auto bsr = std::make_shared<BootstrapRealNode>(3);
  bsr->addInputId(1);
  bsr->addInputId(2);
  bsr->addInputNode(a);
  bsr->addInputNode(b);
  a->addConsumer(bsr);
  b->addConsumer(bsr);
  const std::vector<std::shared_ptr<Node>> nodes{a, b, bsr};
  for (const auto& n : nodes) {
    n->setExecutingDevice(Device(DEVICE_CPU, 0));
    n->prepareForCircuitRun({he.get(), nullptr}); // the evaluator is made here, once
  }
  const std::vector<double> vals(slots, 0.5);
  for (auto _ : state) {
    state.PauseTiming();
    // Unlike the ADD row, this one encrypts new tiles in each iteration, untimed, so each
    // bootstrap starts from chain index 1.
    auto ta = std::make_shared<CTile>(*he);
    auto tb = std::make_shared<CTile>(*he);
    enc.encodeEncrypt(*ta, vals, 1);
    enc.encodeEncrypt(*tb, vals, 1);
    a->initOutput(ta);
    b->initOutput(tb);
    a->execute();
    b->execute();
    state.ResumeTiming();
    bsr->execute();
    state.PauseTiming();
    for (const auto& n : nodes)
      n->clearAfterCircuitRun();
    // The timer has to be running again at the end of the body, because the next iteration begins
    // by pausing it.
    state.ResumeTiming();
  }
  for (const auto& n : nodes)
    n->clearEdges();
}
BENCHMARK(BM_BootstrapRealNodeExecute)
    ->Name("Mockup / BootstrapRealNodeExecute (slots)")
    ->Arg(4096)
    ->Arg(16384)
    ->Unit(benchmark::kMicrosecond);

// What each execution would pay if the node made its evaluator itself.
void BM_BootstrapEvaluatorConstruction(benchmark::State& state)
{
  auto he = benchMockup(16384, true);
  // The temporary is destroyed within the same statement, so the figure includes its destruction.
  // It gets a default BootstrapConfig, not the one benchMockup put into the requirement.
  for (auto _ : state)
    benchmark::DoNotOptimize(BootstrapEvaluator(*he, BootstrapConfig()));
}
BENCHMARK(BM_BootstrapEvaluatorConstruction)
    ->Name("Mockup / BootstrapEvaluatorConstruction")
    ->Unit(benchmark::kMicrosecond);

} // namespace
