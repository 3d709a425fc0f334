// Benchmarks of the layout operations of TTRemapOps with 4096 slots (n = 8192), tiles [64, 64], on
// the empty context (counts per call: rotations, distinct rotation amounts, plaintext products,
// products by the imaginary unit, conjugations, chain indexes consumed) and on "SEAL_CKKS" (time):
// - concatenation along dimension 0 of [100, 64] and [200, 64] (unaligned: the second input, 4
//   tiles, is shifted by 36 positions) and of [128, 64] and [200, 64] (aligned: copies only);
// - the reorder [1, 0] of [256, 1] by the move road and by the permutator road;
// - complex packing of [512, 64] (8 tiles along dimension 0 into 4) and the unpacking back;
// - the split of [512, 1] (8 tiles along dimension 0) into [64, 8] and the merge back;
// - the change of interleaving of a convolution input, tiles [4, 4, 2, 128]: [28, 28] interleaved
//   over 7 x 7 tiles (a duplicated channel, 128 samples) moved to 8 x 8 tiles.
// The SEAL context holds rotation keys for exactly the amounts these workloads use (collected on
// the empty context), and the conjugation key.
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int LAYOUT_SLOTS = 4096;

TTShape layoutBenchShape(const std::vector<int>& sizes)
{
  TTShape s({64, 64});
  s.setOriginalSizes(sizes);
  return s;
}

CTileTensor layoutBenchTensor(const HeContext& he, const std::vector<int>& sizes)
{
  DoubleTensor values(sizes);
  std::vector<double> vals(values.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>(i % 997) / 997.0 - 0.5;
  values.init(vals);
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, layoutBenchShape(sizes), values, -1);
  return res;
}

// The workloads run timed (state given) or once to be counted (state null): then the counts of
// the context (an empty one) start right before the operation, and the chain indexes it consumed
// are returned. In-place operations work on copies.

// layoutBenchCountFromHere resets the counts of an empty context that is counting (an untimed
// warm-up on the empty context runs before any counting started: it has no counts yet).
void layoutBenchCountFromHere(const HeContext& he)
{
  const auto* empty = dynamic_cast<const EmptyContext*>(&he);
  if (empty != nullptr && empty->getRunStats())
    empty->getRunStats()->resetAll();
}

template <class Op>
int layoutBenchCall(const CTileTensor& src, benchmark::State* state, Op&& op)
{
  if (state == nullptr) {
    layoutBenchCountFromHere(src.getHeContext());
    return src.getChainIndex() - op(src).getChainIndex();
  }
  for (auto _ : *state)
    benchmark::DoNotOptimize(op(src));
  return 0;
}

// layoutBenchInPlace times op on a fresh copy of src per iteration (the copy is not timed).
int layoutBenchInPlace(const CTileTensor& src, benchmark::State* state, const std::function<void(CTileTensor&)>& op)
{
  if (state == nullptr) {
    CTileTensor t(src);
    layoutBenchCountFromHere(src.getHeContext());
    op(t);
    return src.getChainIndex() - t.getChainIndex();
  }
  for (auto _ : *state) {
    state->PauseTiming();
    CTileTensor t(src);
    state->ResumeTiming();
    op(t);
    benchmark::DoNotOptimize(&t);
  }
  return 0;
}

int runConcat(const HeContext& he, benchmark::State* state, bool aligned)
{
  const CTileTensor a = layoutBenchTensor(he, {aligned ? 128 : 100, 64});
  const CTileTensor b = layoutBenchTensor(he, {200, 64});
  return layoutBenchCall(a, state, [&](const CTileTensor& x) { return TTRemapOps::getConcatenate(x, b, 0); });
}

int runReorder(const HeContext& he, benchmark::State* state, bool alwaysUsePermutator)
{
  const TTShape layout({64, 64});
  return layoutBenchCall(layoutBenchTensor(he, {256, 1}), state, [&](const CTileTensor& x) {
    return TTRemapOps::getReorderDimsAndModifyTileLayout(x, {1, 0}, layout, 1, alwaysUsePermutator);
  });
}

int runPack(const HeContext& he, benchmark::State* state)
{
  return layoutBenchInPlace(layoutBenchTensor(he, {512, 64}), state,
                            [](CTileTensor& t) { TTRemapOps::compressDimensionByComplexPacking(t, 0, false); });
}

int runUnpack(const HeContext& he, benchmark::State* state)
{
  CTileTensor packed = layoutBenchTensor(he, {512, 64});
  TTRemapOps::compressDimensionByComplexPacking(packed, 0, false);
  return layoutBenchInPlace(packed, state,
                            [](CTileTensor& t) { TTRemapOps::uncompressComplexPackedDimension(t, 0, false); });
}

int runSplit(const HeContext& he, benchmark::State* state)
{
  return layoutBenchInPlace(layoutBenchTensor(he, {512, 1}), state,
                            [](CTileTensor& t) { TTRemapOps::splitDimensionExcessLogical(t, 0, 1); });
}

int runMerge(const HeContext& he, benchmark::State* state)
{
  CTileTensor split = layoutBenchTensor(he, {512, 1});
  TTRemapOps::splitDimensionExcessLogical(split, 0, 1);
  return layoutBenchInPlace(split, state, [](CTileTensor& t) { TTRemapOps::specialMergeDimensions(t, 1, 0); });
}

int runModifyInterleaved(const HeContext& he, benchmark::State* state)
{
  TTShape shape({4, 4, 2, 128});
  shape.setOriginalSizes({28, 28, 1, 128});
  shape.getDim(0).setInterleaved(true);
  shape.getDim(1).setInterleaved(true);
  DoubleTensor values({28, 28, 1, 128});
  std::vector<double> vals(values.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>(i % 997) / 997.0 - 0.5;
  values.init(vals);
  CTileTensor src(he);
  TTEncoder(he).encodeEncrypt(src, shape, values, -1);
  src.duplicateOverDim(2);
  return layoutBenchCall(src, state, [](const CTileTensor& x) {
    return TTRemapOps::getModifyInterleavedDims(x, {8, 8, -1, -1}, 1);
  });
}

using LayoutWorkload = std::function<int(const HeContext&, benchmark::State*)>;

const std::vector<LayoutWorkload>& layoutWorkloads()
{
  static const std::vector<LayoutWorkload> all = {
      [](const HeContext& he, benchmark::State* s) { return runConcat(he, s, false); },
      [](const HeContext& he, benchmark::State* s) { return runConcat(he, s, true); },
      [](const HeContext& he, benchmark::State* s) { return runReorder(he, s, false); },
      [](const HeContext& he, benchmark::State* s) { return runReorder(he, s, true); },
      runPack,
      runUnpack,
      runSplit,
      runMerge,
      runModifyInterleaved,
  };
  return all;
}

HeConfigRequirement layoutBenchRequirement(const std::vector<int>& rotations)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(LAYOUT_SLOTS, 2, 40, 20);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = rotations;
  req.publicFunctions.conjugate = ConjugationSupport::TRUE;
  return req;
}

EmptyContext& layoutBenchEmpty()
{
  static const std::shared_ptr<EmptyContext> he = [] {
    std::vector<int> all(LAYOUT_SLOTS - 1);
    std::iota(all.begin(), all.end(), 1);
    auto res = std::make_shared<EmptyContext>();
    res->init(layoutBenchRequirement(all));
    return res;
  }();
  return *he;
}

// Returns the rotation amounts (in [1, slots)) that the workloads use, run once on the empty context.
std::vector<int> layoutBenchRotations()
{
  EmptyContext& he = layoutBenchEmpty();
  he.startOperationCountTrack();
  std::set<int> amounts;
  for (const auto& workload : layoutWorkloads()) {
    workload(he, nullptr); // counts from the operation on
    for (int r : he.getRunStats()->getRotations())
      amounts.insert(((r % LAYOUT_SLOTS) + LAYOUT_SLOTS) % LAYOUT_SLOTS);
  }
  he.stopOperationCountTrack();
  amounts.erase(0);
  return std::vector<int>(amounts.begin(), amounts.end());
}

const HeContext& layoutBenchSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", layoutBenchRequirement(layoutBenchRotations()));
  return *he;
}

// Runs workload i timed on the chosen context and reports its counts on the empty context.
void layoutBenchRun(benchmark::State& state, int i)
{
  const int seal = static_cast<int>(state.range(0));
  const auto& workload = layoutWorkloads().at(i);
  const HeContext& timed = seal ? layoutBenchSeal() : static_cast<const HeContext&>(layoutBenchEmpty());
  workload(timed, nullptr); // warm-up: the first use of a rotation key prepares its tables
  workload(timed, &state);

  EmptyContext& he = layoutBenchEmpty();
  he.startOperationCountTrack();
  const int levels = workload(he, nullptr);
  he.stopOperationCountTrack();
  const RunStats& stats = *he.getRunStats();
  state.counters["rotations"] = static_cast<double>(stats.getOperationCount(RunStats::ROTATE));
  state.counters["rotationAmounts"] = static_cast<double>(stats.getRotations().size());
  state.counters["plainProducts"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
  state.counters["imaginaryUnit"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_IMAGINARY_UNIT));
  state.counters["conjugations"] = static_cast<double>(stats.getOperationCount(RunStats::CONJUGATE));
  state.counters["levels"] = static_cast<double>(levels);
}

void layoutBenchRows(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"seal"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK_CAPTURE(layoutBenchRun, concatUnaligned, 0)
    ->Name("slots=4096 / TTRemapOps / ConcatenateUnaligned[100,64]+[200,64]")
    ->Apply(layoutBenchRows);
BENCHMARK_CAPTURE(layoutBenchRun, concatAligned, 1)
    ->Name("slots=4096 / TTRemapOps / ConcatenateAligned[128,64]+[200,64]")
    ->Apply(layoutBenchRows);
BENCHMARK_CAPTURE(layoutBenchRun, reorderMove, 2)
    ->Name("slots=4096 / TTRemapOps / Reorder[256,1]To[1,256]MoveRoad")
    ->Apply(layoutBenchRows);
BENCHMARK_CAPTURE(layoutBenchRun, reorderPermutator, 3)
    ->Name("slots=4096 / TTRemapOps / Reorder[256,1]To[1,256]PermutatorRoad")
    ->Apply(layoutBenchRows);
BENCHMARK_CAPTURE(layoutBenchRun, pack, 4)
    ->Name("slots=4096 / TTRemapOps / ComplexPack[512,64]8TilesTo4")
    ->Apply(layoutBenchRows);
BENCHMARK_CAPTURE(layoutBenchRun, unpack, 5)
    ->Name("slots=4096 / TTRemapOps / ComplexUnpack4TilesTo8")
    ->Apply(layoutBenchRows);
BENCHMARK_CAPTURE(layoutBenchRun, split, 6)
    ->Name("slots=4096 / TTRemapOps / SplitExcess[512,1]To[64,8]")
    ->Apply(layoutBenchRows);
BENCHMARK_CAPTURE(layoutBenchRun, merge, 7)
    ->Name("slots=4096 / TTRemapOps / Merge[64,8]To[512,1]")
    ->Apply(layoutBenchRows);
BENCHMARK_CAPTURE(layoutBenchRun, modifyInterleaved, 8)
    ->Name("slots=4096 / TTRemapOps / ModifyInterleaved[28~7,28~7,*2,128]To[28~8,28~8,*2,128]")
    ->Apply(layoutBenchRows);
