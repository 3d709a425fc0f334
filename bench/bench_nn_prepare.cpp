// Preparing a network for encrypted execution, as the profile search does once per candidate
// layout: the scale-handling step and the chain-index alignment step (a full simulated run on a
// fresh empty context) of a 10-layer CNN at 16384 slots, the model context itself an
// EmptyContext. Time per run, and the growth of the peak resident set during one run (counter
// "peakGrowthKB"; VmHWM reset before it).
//
// The network: input 28 x 28 x 1 (128 samples) -> conv 5 x 5 stride 2 (5 filters) -> square ->
// pool 2 x 2 -> conv 3 x 3 padding 1 (5 filters) -> square -> pool 2 x 2 -> conv 3 x 3 padding 1
// (4 filters) -> square -> flatten -> fully connected (10 outputs).

#include "ai/nn/ImageLayerBench.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/steps/StepAlignChainIndexes.h"
#include "ai/nn/steps/StepScaleHandling.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/EmptyContext.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace orvane;

constexpr int PREPARE_SLOTS = 16384;
constexpr int PREPARE_DEPTH = 40;

// prepareSquare adds a square activation fed by the bench's last node.
void prepareSquare(test::ImageLayerBench& ib)
{
  ib.last = ib.bench.addNode(POLY_NODE, {ib.last});
  ib.bench.node<PolyNode>(ib.last).activationType = "square";
}

// prepareCnn builds the 10-layer CNN on an EmptyContext model context, its input recorded at the
// simulation's chain index 100 and every node's scales initialised.
std::unique_ptr<test::ImageLayerBench> prepareCnn()
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(PREPARE_SLOTS, PREPARE_DEPTH, 40, 20));
  test::LayerBenchOptions options;
  options.encryptedParameters = false;
  auto ib = std::make_unique<test::ImageLayerBench>(he, options, NnDataShape({0, 28, 28, 1}, true, false), 128,
                                                    test::ImageLayout{{4, 4, 1, 8, 128}, {1, 2, 3, -1, 0}});
  ib->addConv({5, 2, {}, 5, 1, true});
  prepareSquare(*ib);
  ib->addPool(2, 2);
  ib->addConv({3, 1, {1, 1, 1, 1}, 5, 1, true});
  prepareSquare(*ib);
  ib->addPool(2, 2);
  ib->addConv({3, 1, {1, 1, 1, 1}, 4, 1, true});
  prepareSquare(*ib);
  ib->addFc(10, true, false);
  ib->finish(100);
  // As the builder records it: the layout in which the first convolution takes its input.
  ib->bench.getCircuit().getNode(0).getOutputMetadata().ttShape.getDim(3).setFullyDuplicated();
  ib->bench.getNet().getModeForTest().inputsBatchDim = 4;
  TensorCircuit& tc = ib->bench.getCircuit();
  for (int i : tc.getGraph().getTopologicalOrder())
    tc.getNode(i).initScaleHandlingMembers();
  return ib;
}

// preparePeakKb returns the peak resident set (VmHWM) in kB.
int64_t preparePeakKb()
{
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoll(line.substr(6));
  return -1;
}

// prepareOnce runs both steps on the network, its input record back at the simulation's 100.
void prepareOnce(test::ImageLayerBench& ib)
{
  TensorCircuit& tc = ib.bench.getCircuit();
  tc.getNode(0).getOutputMetadata().chainIndex = 100;
  StepScaleHandling scales(tc);
  StepAlignChainIndexes(ib.bench.getHe(), ib.bench.getNnContext(), tc, tc.getConfig().modelMode, PREPARE_DEPTH);
}

void BM_PrepareCnn(benchmark::State& state)
{
  const std::unique_ptr<test::ImageLayerBench> ib = prepareCnn();
  // One run outside the timing: the peak resident set it adds.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = preparePeakKb();
  prepareOnce(*ib);
  state.counters["peakGrowthKB"] = static_cast<double>(preparePeakKb() - before);
  const TensorCircuit& tc = ib->bench.getCircuit();
  state.counters["levels"] =
      tc.getNode(0).getOutputMetadata().chainIndex - tc.getNode(tc.getLastNodeIndex()).getOutputMetadata().chainIndex;
  state.counters["nodes"] = tc.getNumNodes();
  for (auto _ : state)
    prepareOnce(*ib);
}

} // namespace

BENCHMARK(BM_PrepareCnn)
    ->Name("slots=16384 / EmptyContext / ScaleHandlingAndAlignment10LayerCnn")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
