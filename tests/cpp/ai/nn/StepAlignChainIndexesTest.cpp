// The chain-index alignment step: the simulation on a fresh empty context records every node's
// output layout, mapping and chain index (checked against a real run on the mockup), and the
// shift to the base chain index, refused before any change when the network is too deep.

#include "ai/nn/BinaryLayerTestUtils.h"
#include "ai/nn/ImageLayerBench.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/steps/StepAlignChainIndexes.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// AlignBench: input [B, 2, 2, 3] channels last, laid out (rows, cols, channels, batch) in tiles
// [2, 2, 4, batchTile], followed by a chain of batch normalisations along the channels, each
// multiplying by its factors (one chain index each).
struct AlignBench
{
  LayerTestBench bench;

  AlignBench(std::shared_ptr<HeContext> he, int numBn, int inputChainIndex, int batchTile = 2, bool fixedBatch = false)
      : bench(std::move(he))
  {
    bench.addInput(NnDataShape({fixedBatch ? 1 : 0, 2, 2, 3}, true, fixedBatch));
    for (int i = 0; i < numBn; ++i) {
      const int n = bench.addNode(BATCH_NORM_NODE, {i});
      bench.node<BatchNormNode>(n).axis = 3;
      bench.node<BatchNormNode>(n).epsilon = 0.5;
    }
    bench.validatePlain();
    for (int n = 1; n <= numBn; ++n) {
      BatchNormNode& bn = bench.node<BatchNormNode>(n);
      for (const auto& [name, vals] : {std::pair<std::string, std::vector<double>>{"means", {0.5, -1, 2}},
                                       {"vars", {1.5, 3.5, 0.5}},
                                       {"scales", {2, -0.5, 3}},
                                       {"biases", {1, 0.25, -2}}}) {
        DoubleTensor t;
        t.init({3}, vals);
        bn.setPlainWeight(bn.getWeightIndexByName(name), t);
      }
    }
    for (int n = 0; n <= numBn; ++n)
      bench.getCircuit().getNode(n).initScaleHandlingMembers();
    bench.setRecord(0, binLayout({2, 2, 4, batchTile}, {2, 2, 3, fixedBatch ? 1 : batchTile}),
                    TensorDimensionMapping::createFromPerm({1, 2, 3, 0}), inputChainIndex);
    if (fixedBatch)
      bench.getNet().setFixedBatchSizeForTest(1);
    else
      bench.getNet().getModeForTest().inputsBatchDim = 3;
  }

  void align(int baseChainIndex)
  {
    StepAlignChainIndexes(bench.getHe(), bench.getNnContext(), bench.getCircuit(),
                          bench.getCircuit().getConfig().modelMode, baseChainIndex);
  }

  int chainIndexOf(int n) { return bench.getCircuit().getNode(n).getOutputMetadata().chainIndex; }
};

// AlignVerbosity sets the network verbosity for its lifetime.
class AlignVerbosity
{
public:
  explicit AlignVerbosity(int level) : saved(NeuralNetConfig::verbosity) { NeuralNetConfig::verbosity = level; }
  ~AlignVerbosity() { NeuralNetConfig::verbosity = saved; }
  AlignVerbosity(const AlignVerbosity&) = delete;
  AlignVerbosity& operator=(const AlignVerbosity&) = delete;

private:
  int saved;
};

TEST(StepAlignChainIndexesTest, ShiftsToTheBaseChainIndexOrRefusesBeforeAnyChange)
{
  struct Row
  {
    std::string name;
    int base;
    std::string error;
  };
  // Seven levels consumed; the input is simulated at 100.
  const std::vector<Row> rows = {
      {"base 9: input at 9, last node at 2", 9, ""},
      {"base 7: last node at 0", 7, ""},
      {"base 6: too deep", 6, "Given NN expected to consume too much chain index: 7 needed, 6 allowed"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AlignBench ab(tileMockup(32, 10), 7, 100);
    if (!r.error.empty()) {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { ab.align(r.base); }), r.error);
      // Recorded by the simulation, not shifted.
      for (int n = 0; n <= 7; ++n)
        EXPECT_EQ(ab.chainIndexOf(n), 100 - n) << n;
      continue;
    }
    ab.align(r.base);
    for (int n = 0; n <= 7; ++n)
      EXPECT_EQ(ab.chainIndexOf(n), r.base - n) << n;
  }
}

TEST(StepAlignChainIndexesTest, AutomaticBootstrappingShiftsNothing)
{
  const auto he = tileBootstrappableMockup(32, 10, 8, 1, true);
  AlignBench ab(he, 3, 10);
  ab.align(10);
  for (int n = 0; n <= 3; ++n)
    EXPECT_EQ(ab.chainIndexOf(n), 10 - n) << n;

  // The input must sit at the base chain index (a record changed after the simulation).
  AlignBench off(he, 3, 10);
  StepAlignChainIndexes step(*he, off.bench.getNnContext(), off.bench.getCircuit(),
                             off.bench.getCircuit().getConfig().modelMode, 10);
  off.bench.getCircuit().getNode(0).getOutputMetadata().chainIndex = 12;
  EXPECT_EQ(assertConditionOf([&] { step.alignChainIndexesToBase(); }), "offset == 0");
  EXPECT_EQ(off.chainIndexOf(3), 7);
  off.bench.getCircuit().getNode(0).getOutputMetadata().chainIndex = 9;
  EXPECT_EQ(assertConditionOf([&] { step.alignChainIndexesToBase(); }), "offset >= 0");
}

TEST(StepAlignChainIndexesTest, RecordsWhatARealRunProduces)
{
  // The bench's run on the mockup records layouts, mappings and chain indexes as the builder's
  // dry run does; the simulation on the empty context must agree with it.
  const auto he = tileMockup(32, 10);
  AlignBench ab(he, 3, 100);
  ab.align(he->getTopChainIndex());
  std::vector<HeTensorMetadata> simulated;
  for (int n = 0; n <= 3; ++n)
    simulated.push_back(ab.bench.getCircuit().getNode(n).getOutputMetadata());

  AlignBench real(he, 3, he->getTopChainIndex());
  DoubleTensor x;
  x.init({2, 2, 2, 3}, 0.5);
  const auto out = real.bench.run(*real.bench.encryptFor(0, x));
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const HeTensorMetadata& r = real.bench.getCircuit().getNode(n).getOutputMetadata();
    EXPECT_EQ(simulated[n].chainIndex, r.chainIndex);
    EXPECT_EQ(simulated[n].chainIndex, he->getTopChainIndex() - n);
    EXPECT_EQ(simulated[n].tensorDimensionMapping, r.tensorDimensionMapping);
    EXPECT_EQ(simulated[n].ttShape.getTileSizes(), r.ttShape.getTileSizes());
    EXPECT_EQ(simulated[n].ttShape.getOriginalSizes(), r.ttShape.getOriginalSizes());
  }
}

TEST(StepAlignChainIndexesTest, SimulatedInputByBatchDimensionAndFixedBatchSize)
{
  // With a batch dimension and no fixed batch size the input fills the tile along it.
  AlignBench filled(tileMockup(64, 10), 2, 100, 4);
  filled.align(5);
  EXPECT_EQ(filled.bench.getCircuit().getNode(1).getOutputMetadata().ttShape.getOriginalSizes(),
            (std::vector<int>{2, 2, 3, 4}));
  // A fixed batch size takes its place.
  AlignBench fixed(tileMockup(64, 10), 2, 100, 4);
  fixed.bench.getNet().setFixedBatchSizeForTest(3);
  fixed.align(5);
  EXPECT_EQ(fixed.bench.getCircuit().getNode(2).getOutputMetadata().ttShape.getOriginalSizes(),
            (std::vector<int>{2, 2, 3, 3}));

  // Without a batch dimension the network must take single samples.
  AlignBench single(tileMockup(64, 10), 2, 100, 4, true);
  single.align(5);
  EXPECT_EQ(single.chainIndexOf(2), 3);
  EXPECT_EQ(single.bench.getCircuit().getNode(2).getOutputMetadata().ttShape.getOriginalSizes(),
            (std::vector<int>{2, 2, 3, 1}));
  AlignBench unset(tileMockup(64, 10), 2, 100, 4, true);
  unset.bench.getNet().setFixedBatchSizeForTest(std::nullopt);
  EXPECT_EQ(assertConditionOf([&] { unset.align(5); }), "nn.getFixedBatchSizeRequirement().has_value()");
  AlignBench two(tileMockup(64, 10), 2, 100, 4, true);
  two.bench.getNet().setFixedBatchSizeForTest(2);
  EXPECT_EQ(assertConditionOf([&] { two.align(5); }), "*nn.getFixedBatchSizeRequirement() == 1");
}

TEST(StepAlignChainIndexesTest, InputIsMadeBeforeItsFirstConsumerRuns)
{
  // Input [B, 4, 4, 2] (height and width interleaved) feeds an activation (node 1) and, later in
  // the topological order, the leading first node, an interleaved convolution (node 2). The
  // activation must receive the network input, not an empty tensor.
  const auto he = tileMockup(32, 10);
  const auto makeNet = [&](int inputChainIndex) {
    auto ib = std::make_unique<ImageLayerBench>(he, LayerBenchOptions{}, NnDataShape({0, 4, 4, 2}, true, false), 1,
                                                ImageLayout{{2, 2, 2, 4, 1}, {1, 2, 3, -1, 0}});
    const int act = ib->bench.addNode(POLY_NODE, {0});
    ib->bench.node<PolyNode>(act).activationType = "poly";
    ib->bench.node<PolyNode>(act).coeffs = {0.5, 0.25, 1};
    ib->last = 0;
    ib->addConv({3, 1, {1, 1, 1, 1}, 2, 1, true});
    ib->finish(inputChainIndex);
    // As the builder records it: the layout in which the convolution takes its input, duplicated
    // along the filters' dimension.
    ib->bench.getCircuit().getNode(0).getOutputMetadata().ttShape.getDim(3).setFullyDuplicated();
    ib->bench.getNet().getModeForTest().inputsBatchDim = 4;
    TensorCircuit& tc = ib->bench.getCircuit();
    for (int i = 0; i < tc.getNumNodes(); ++i)
      tc.getNode(i).initScaleHandlingMembers();
    return ib;
  };
  const auto simulated = makeNet(100);
  ASSERT_EQ(simulated->bench.getCircuit().getLeadingFirstNodeIndex(), 2);
  ASSERT_EQ(simulated->bench.getCircuit().getGraph().getTopologicalOrder(), (std::vector<int>{0, 1, 2}));
  StepAlignChainIndexes(*he, simulated->bench.getNnContext(), simulated->bench.getCircuit(), "regular",
                        he->getTopChainIndex());

  // The same records as a real run on the mockup from the top chain index.
  const auto real = makeNet(he->getTopChainIndex());
  real->bench.run(*real->bench.encryptFor(0, real->image()));
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const HeTensorMetadata& s = simulated->bench.getCircuit().getNode(n).getOutputMetadata();
    const HeTensorMetadata& r = real->bench.getCircuit().getNode(n).getOutputMetadata();
    EXPECT_EQ(s.chainIndex, r.chainIndex);
    EXPECT_LT(s.chainIndex, he->getTopChainIndex());
    EXPECT_EQ(s.tensorDimensionMapping, r.tensorDimensionMapping);
    EXPECT_EQ(s.ttShape.getTileSizes(), r.ttShape.getTileSizes());
    EXPECT_EQ(s.ttShape.getOriginalSizes(), r.ttShape.getOriginalSizes());
  }
}

TEST(StepAlignChainIndexesTest, TracesCleanSetupOnceAtVerbosityThree)
{
  for (int level : {2, 3}) {
    SCOPED_TRACE(level);
    AlignBench ab(tileMockup(32, 10), 2, 100);
    const AlignVerbosity verbosity(level);
    testing::internal::CaptureStdout();
    ab.align(5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, level == 3 ? "Clean setup layers\n" : "");
  }
}

} // namespace
} // namespace orvane::test
