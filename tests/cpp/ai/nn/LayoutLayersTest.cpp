// The layout layers: squeeze and unsqueeze change the mapping only; reshape remaps against the
// plain reshape, takes the batch size from the tensor, and in the transformer mode with split
// dimensions swaps the split and head layouts; slice chooses between per-dimension slicing and
// one remap; ranges and element counts that do not fit are refused; the saved forms.

#include "ai/nn/ElementLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/ReshapeLayer.h"
#include "ai/nn/layers/he/SliceLayer.h"
#include "ai/nn/layers/he/SqueezeLayer.h"
#include "ai/nn/layers/he/UnsqueezeLayer.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/InternalFlags.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// LayoutBench is input -> one layout node, set by a callback before the plain validation.
struct LayoutBench
{
  // Built on a mockup of 16 slots, so the tile sizes each test passes in must multiply to 16, as
  // {2, 1, 8} and {4, 4} do. Tests change the circuit or the input's record through this member
  // after construction.
  LayerTestBench bench;
  LayoutBench(NodeType type, const NnDataShape& inShape, const std::function<void(TcNode&)>& setNode,
              const TTShape& shape, const TensorDimensionMapping& mapping, const std::string& mode = "regular")
      : bench(tileMockup(16), LayerBenchOptions{NONE, "", mode, true})
  {
    // In the fresh circuit the input becomes node 0 and the layout node becomes node 1. The tests
    // rely on these ids in encryptFor(0, ...), initLayer(1) and outputs[1].
    const int in = bench.addInput(inShape);
    setNode(bench.getCircuit().getNode(bench.addNode(type, {in})));
    bench.validatePlain();
    // Only the input gets its packed shape and mapping by hand. The layout of node 1 is left for
    // the layer to derive, which is what the tests then check.
    bench.setRecord(in, shape, mapping, bench.getHe().getTopChainIndex());
  }

  // Dereferences the slot of node i, so call it once bench.run or initLayer has put a layer there.
  // The default, 1, is the layout node under test.
  HeLayer& layer(int i = 1) { return *bench.getNet().getLayerSlots().at(i); }
};

// layoutSameCiphertexts returns whether two tensors hold the same shape and slots.
bool layoutSameCiphertexts(const HeContext& he, const CTileTensor& a, const CTileTensor& b)
{
  // The slots are compared after decryption with exact equality and no tolerance. The chain index
  // is compared as well, so a layer that used up a level would be told apart from one that passed
  // its input through, even with equal values.
  const TTEncoder enc(he);
  return a.getShape() == b.getShape() && a.getChainIndex() == b.getChainIndex() &&
         enc.decryptDecodeDouble(a).getFlattened() == enc.decryptDecodeDouble(b).getFlattened();
}

// SplitDimsFlag sets InternalFlags::transformerUseSplitDims for its lifetime.
struct SplitDimsFlag
{
  // Holds the value found on entry, not a fixed default, so nested or successive uses each put
  // back what was there before. It is read in the initialiser list, before the body overwrites the
  // flag.
  bool saved;
  explicit SplitDimsFlag(bool on) : saved(orvaneInternalFlags().transformerUseSplitDims)
  {
    orvaneInternalFlags().transformerUseSplitDims = on;
  }
  // Runs on early exit too, such as a failed ASSERT or an exception, so the process-wide flag does
  // not leak into later tests.
  ~SplitDimsFlag() { orvaneInternalFlags().transformerUseSplitDims = saved; }
};

// One row of the squeeze, unsqueeze and reshape tables. Sizes named "in" and axes follow the
// logical order of the tensor, while tileSizes and originalSizes follow the packed order. The two
// permutations connect them: entry p names the logical dimension held on packed dimension p, and
// -1 marks a packed dimension that holds none.
struct MappingCase
{
  std::string name;
  NodeType type;
  // A leading 0 stands for a batch size left open. The tests put 2 there before they build data.
  std::vector<int> inSizes;
  bool fixedBatch;
  // The squeezed or unsqueezed axes. The reshape table uses the same field for the whole new
  // shape, for example {0, 8}.
  std::vector<int> axes;
  std::vector<int> tileSizes;
  std::vector<int> originalSizes;
  std::vector<int> inPackedToOrig;
  std::vector<int> expectedPackedToOrig;
};

// For "unsqueeze 0", (2, 3) becomes (1, 2, 3). The old dimensions 0 and 1 are renumbered 1 and 2,
// and the new dimension 0 goes on the free packed dimension 1, so {0, -1, 1} turns into {1, 0, 2}.
// For "squeeze 1" the reverse happens: packed dimension 0 held the dropped axis of size 1 and
// becomes -1, while logical 2 is renumbered 1.
TEST(LayoutLayersTest, SqueezeAndUnsqueezeChangeTheMappingOnly)
{
  const std::vector<MappingCase> cases = {
      {"unsqueeze 0", UNSQUEEZE_NODE, {2, 3}, true, {0}, {2, 1, 8}, {2, 1, 3}, {0, -1, 1}, {1, 0, 2}},
      {"unsqueeze 0 3", UNSQUEEZE_NODE, {2, 3}, true, {0, 3}, {2, 1, 1, 8}, {2, 1, 1, 3}, {0, -1, -1, 1}, {1, 0, 3, 2}},
      {"squeeze 1", SQUEEZE_NODE, {0, 1, 4}, false, {1}, {1, 4, 4}, {1, 4, 2}, {1, 2, 0}, {-1, 1, 0}},
  };
  // A bench is built anew for each row, so the output shape overwritten at the end of the body
  // does not reach the next row.
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutBench lb(
        c.type, NnDataShape(c.inSizes, true, c.fixedBatch),
        [&](TcNode& n) {
          if (c.type == SQUEEZE_NODE)
            dynamic_cast<SqueezeNode&>(n).axes = c.axes;
          else
            dynamic_cast<UnsqueezeNode&>(n).axes = c.axes;
        },
        elShape(c.tileSizes, c.originalSizes), TensorDimensionMapping::createFromPerm(c.inPackedToOrig));
    std::vector<int> logical = c.inSizes;
    // Two samples fill an open batch, matching the size 2 that every row gives the packed
    // dimension carrying the batch. For the fixed-batch rows this changes nothing.
    logical[0] = 2;
    const DoubleTensor x = countingTensor(logical);
    const auto input = lb.bench.encryptFor(0, x);
    const auto outputs = lb.bench.run(*input);
    EXPECT_EQ(lb.layer().getOutputLayout(), TensorDimensionMapping::createFromPerm(c.expectedPackedToOrig));
    // This is the proof that no data moved: the output must equal the input ciphertexts, not just
    // decrypt to the right tensor under the new mapping.
    EXPECT_TRUE(layoutSameCiphertexts(lb.bench.getHe(), *outputs[1], *input));
    EXPECT_EQ(tensorMaxDiff(lb.bench.decryptFor(1, *outputs[1]), lb.bench.runPlain(x)[1]), 0);

    // The result must have the node's order.
    lb.bench.getCircuit().getNode(1).outputShape = NnDataShape({2, 3, 4, 5, 6, 7}, true, true);
    // The rows give results of order 3, 4 and 2, so the order 6 set above disagrees with all of
    // them and initialising the layer again must stop on the check.
    EXPECT_EQ(assertConditionOf([&] { lb.bench.initLayer(1); }),
              "res.getOrigOrder() == layerSpec.outputShape.getOrder()");
  }
}

TEST(LayoutLayersTest, UnsqueezeNeedsFreePackedDimensionsAndNodesOfItsClass)
{
  // Both packed dimensions are already taken by the mapping {0, 1}, so there is no room for new
  // ones. The two new axes plus the two existing dimensions make 4, against an input layout with 2
  // packed dimensions.
  LayoutBench lb(
      UNSQUEEZE_NODE, NnDataShape({2, 3}, true, true),
      [](TcNode& n) {
        dynamic_cast<UnsqueezeNode&>(n).axes = {0, 3};
      },
      elShape({2, 8}, {2, 3}), TensorDimensionMapping::createFromPerm({0, 1}));
  lb.bench.initLayer(0);
  EXPECT_EQ(assertConditionOf([&] { lb.bench.initLayer(1); }),
            "axes.size() + inputLayouts.at(0).getOrigOrder() <= inputLayouts.at(0).getOrder()");
  // Each layer class is pointed at a node of a foreign class. Casting a node reference with
  // dynamic_cast cannot yield null, so the mismatch surfaces as std::bad_cast.
  for (NodeType type : {SQUEEZE_NODE, UNSQUEEZE_NODE, RESHAPE_NODE, SLICE_NODE}) {
    SCOPED_TRACE(type);
    LayerTestBench bench(tileMockup(16));
    const int in = bench.addInput(NnDataShape({0, 3}, true, false));
    // A transpose with the identity permutation serves as the foreign node: it passes plain
    // validation and is none of the four classes under test.
    bench.addNode(TRANSPOSE_NODE, {in});
    bench.node<TransposeNode>(1).perm = {0, 1};
    bench.validatePlain();
    bench.setRecord(in, elShape({8, 2}, {3, 2}), TensorDimensionMapping::createFromPerm({1, 0}), 10);
    bench.initLayer(0);
    const HeContext& he = bench.getHe();
    const NeuralNetContext& nn = bench.getNnContext();
    switch (type) {
    // Reshape and slice find their node when constructed, squeeze and unsqueeze when initialised.
    case RESHAPE_NODE: EXPECT_THROW(ReshapeLayer(he, nn, 1), std::bad_cast); break;
    case SLICE_NODE: EXPECT_THROW(SliceLayer(he, nn, 1), std::bad_cast); break;
    case SQUEEZE_NODE: EXPECT_THROW(SqueezeLayer(he, nn, 1).init(bench.getCircuit().getNode(1)), std::bad_cast); break;
    // Of the four types in the loop only UNSQUEEZE_NODE gets here.
    default: EXPECT_THROW(UnsqueezeLayer(he, nn, 1).init(bench.getCircuit().getNode(1)), std::bad_cast); break;
    }
  }
}

// Unlike the squeeze test, this one does not compare ciphertexts with the input, since a reshape
// may move data. It checks the layout chosen and the values against the plain node. In "split
// fixed", the 8 features on packed dimension 0 become 2 there and 4 on packed dimension 2, which
// was free, so {1, 0, -1} turns into {1, 0, 2}.
TEST(LayoutLayersTest, ReshapeAgainstThePlainReshape)
{
  const std::vector<MappingCase> cases = {
      // (a, b) -> (a, b, 1): both stay in place, the new dimension takes the free packed one.
      {"append 1", RESHAPE_NODE, {0, 4}, false, {0, 4, 1}, {4, 4, 1}, {4, 2, 1}, {1, 0, -1}, {1, 0, 2}},
      // (a, 2, 4) -> (a, 8): the data moves; packed dimension 1 ends up carrying nothing.
      {"merge", RESHAPE_NODE, {0, 2, 4}, false, {0, 8}, {2, 4, 2}, {2, 4, 2}, {1, 2, 0}, {1, -1, 0}},
      // (a, 8) -> (a, 2, 4) with a fixed batch size.
      {"split fixed", RESHAPE_NODE, {2, 8}, true, {2, 2, 4}, {8, 2, 1}, {8, 2, 1}, {1, 0, -1}, {1, 0, 2}},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutBench lb(
        RESHAPE_NODE, NnDataShape(c.inSizes, true, c.fixedBatch),
        [&](TcNode& n) { dynamic_cast<ReshapeNode&>(n).newShape = NnDataShape(c.axes, true, c.fixedBatch); },
        elShape(c.tileSizes, c.originalSizes), TensorDimensionMapping::createFromPerm(c.inPackedToOrig));
    std::vector<int> logical = c.inSizes;
    logical[0] = 2;
    const DoubleTensor x = countingTensor(logical);
    // The input is encrypted in the layout recorded for node 0, then the whole circuit runs, so
    // the layer is initialised and executed along the same path as in a network.
    const auto outputs = lb.bench.run(*lb.bench.encryptFor(0, x));
    EXPECT_EQ(lb.layer().getOutputLayout(), TensorDimensionMapping::createFromPerm(c.expectedPackedToOrig));
    EXPECT_EQ(tensorMaxDiff(lb.bench.decryptFor(1, *outputs[1]), lb.bench.runPlain(x)[1]), 0);
  }
}

// The layer is set up for a batch of 2 and then given a tensor that holds 1, which shows that the
// batch size is settled in forward, not at initialisation.
TEST(LayoutLayersTest, ReshapeTakesTheBatchSizeFromTheTensorAndRefusesAnotherElementCount)
{
  LayoutBench lb(
      RESHAPE_NODE, NnDataShape({0, 2, 4}, true, false),
      [](TcNode& n) {
        dynamic_cast<ReshapeNode&>(n).newShape = NnDataShape({0, 8}, true, false);
      },
      elShape({2, 4, 2}, {2, 4, 2}), TensorDimensionMapping::createFromPerm({1, 2, 0}));
  lb.bench.initLayer(0);
  HeLayer& layer = *lb.bench.initLayer(1);
  // One sample in the tiles of two: the node's batch would not fit the tensor.
  const DoubleTensor x = countingTensor({1, 2, 4});
  // Packed by hand because the record of node 0 describes two samples. The original sizes {2, 4,
  // 1} differ from the recorded {2, 4, 2} just in the last entry, the packed dimension that
  // carries the batch.
  const CTileTensor one = TensorCircuitUtils::packLogicalTensor(lb.bench.getHe(), x, elShape({2, 4, 2}, {2, 4, 1}),
                                                                layer.getInputLayouts()[0], 10);
  CTileTensor out(lb.bench.getHe());
  layer.forward({std::make_shared<CTileTensor>(one)}, out);
  const DoubleTensor expected = lb.bench.node<ReshapeNode>(1).tcComputeForwardPlain({x});
  // Pins the plain result to one sample before comparing, so that the comparison below really is
  // about a batch of 1.
  ASSERT_EQ(expected.getShape(), (std::vector<int>{1, 8}));
  EXPECT_EQ(tensorMaxDiff(TensorCircuitUtils::extractLogicalTensor(out, layer.getOutputLayout(), 1.0), expected), 0);

  // A new shape of another element count, past the node's checks, is refused by the remap.
  lb.bench.node<ReshapeNode>(1).newShape = NnDataShape({0, 16}, true, false);
  // The layer was initialised before the new shape was set, yet it reports 16, so forward reads
  // the node's shape at the time of the call. The open batch is filled with the tensor's 1, giving
  // [1,16], that is 16 elements against the 8 that are there.
  EXPECT_EQ(shapeErrorText([&] { layer.forward({std::make_shared<CTileTensor>(one)}, out); }),
            "Reshape must keep the same number of original slots, the destination original shape provided is [1,16]");
}

// The split layout of [batch, 1, 8]: batch on packed 1, the 8 features over packed 2 (high) and 0.
const TensorDimensionMapping layoutSplit = TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);

// Both layouts describe the same slots. Feature f of the 8 sits at f / 4 on packed dimension 2 and
// f % 4 on packed dimension 0. As [batch, 2, 4], these two numbers are the indices of logical 1
// and 2, hence the mapping {2, 0, 1}. Feature 6, for example, is element (1, 2) and stays where it
// is.
TEST(LayoutLayersTest, SplitDimsReshapeSwapsTheSplitAndHeadLayouts)
{
  // Set before the bench is built and held to the end of the test, so the failing initialisations
  // at the bottom see it as well.
  const SplitDimsFlag on(true);
  LayerTestBench bench(tileMockup(16), LayerBenchOptions{NONE, "", "transformer_3d", true});
  const int in = bench.addInput(NnDataShape({0, 1, 8}, true, false));
  const int split = bench.addNode(RESHAPE_NODE, {in});
  const int merge = bench.addNode(RESHAPE_NODE, {split});
  // A third reshape to the shape it already has, to cover the branch where nothing changes at all.
  const int same = bench.addNode(RESHAPE_NODE, {merge});
  bench.node<ReshapeNode>(split).newShape = NnDataShape({0, 2, 4}, true, false);
  bench.node<ReshapeNode>(merge).newShape = NnDataShape({0, 1, 8}, true, false);
  bench.node<ReshapeNode>(same).newShape = NnDataShape({0, 1, 8}, true, false);
  bench.validatePlain();
  bench.setRecord(in, elShape({4, 2, 2}, {4, 2, 2}), layoutSplit, 10);
  const DoubleTensor x = countingTensor({2, 1, 8});
  const auto input = bench.encryptFor(in, x);
  // Capture starts before the run and is closed by GetCapturedStdout after it. The verbosity is
  // raised in a scope of its own, so it is back to its former level for the rest of the test.
  testing::internal::CaptureStdout();
  std::vector<std::shared_ptr<CTileTensor>> outputs;
  {
    const ElVerbosity verbose(1);
    outputs = bench.run(*input);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::vector<DoubleTensor> plain = bench.runPlain(x);
  const auto& layers = bench.getNet().getLayerSlots();
  EXPECT_EQ(layers[split]->getOutputLayout(), TensorDimensionMapping({2, 0, 1}));
  EXPECT_EQ(layers[merge]->getOutputLayout(), layoutSplit);
  EXPECT_EQ(layers[same]->getOutputLayout(), layoutSplit);
  for (int i : {split, merge, same}) {
    SCOPED_TRACE(i);
    // All three reshapes are compared with the circuit's first input, so data must stay put over
    // the whole chain and not just from one node to the next.
    EXPECT_TRUE(layoutSameCiphertexts(bench.getHe(), *outputs[i], *input));
    EXPECT_EQ(tensorMaxDiff(bench.decryptFor(i, *outputs[i]), plain[i]), 0);
  }
  EXPECT_NE(printed.find("   Reshaping to [batch,2,4] (channels last: true)\n       NOP: metadata only\n"),
            std::string::npos);
  EXPECT_NE(printed.find("   Reshaping to [batch,1,8] (channels last: true)\n       NOP: no shape change\n"),
            std::string::npos);

  // From a layout other than the expected one, or with shapes of another order.
  bench.getCircuit().getNode(in).getOutputMetadata().tensorDimensionMapping =
      TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {0, 2}}, 3);
  // The layout set above uses the same packed dimensions for the features but with packed 0 as the
  // high part. Feature 6 would then lie at 3 on packed 0 and 0 on packed 2, so relabelling the
  // dimensions would give wrong elements. The layer therefore insists on the exact order.
  EXPECT_EQ(assertConditionOf([&] { bench.initLayer(split); }), "inputLayouts.at(0) == ex");
  // The opposite direction has its own precondition: merging starts from the head layout, so an
  // input already in the split layout is refused.
  bench.getCircuit().getNode(split).getOutputMetadata().tensorDimensionMapping = layoutSplit;
  EXPECT_EQ(assertConditionOf([&] { bench.initLayer(merge); }),
            "inputLayouts.at(0) == TensorDimensionMapping({2, 0, 1})");
  bench.node<ReshapeNode>(split).newShape = NnDataShape({0, 8}, true, false);
  // The input still has the unsuitable layout set earlier, yet the order of the new shape is what
  // gets reported, so that check comes before the layout check.
  EXPECT_EQ(assertConditionOf([&] { bench.initLayer(split); }), "spec.newShape.getOrder() == 3");
}

TEST(LayoutLayersTest, TransformerModeWithoutSplitDimsReshapesGenerally)
{
  // Turned off explicitly, so the result does not depend on the value the flag had before the
  // test.
  const SplitDimsFlag off(false);
  LayoutBench lb(
      RESHAPE_NODE, NnDataShape({0, 2, 4}, true, false),
      [](TcNode& n) {
        dynamic_cast<ReshapeNode&>(n).newShape = NnDataShape({0, 8}, true, false);
      },
      elShape({2, 4, 2}, {2, 4, 2}), TensorDimensionMapping::createFromPerm({1, 2, 0}), "transformer_3d");
  const DoubleTensor x = countingTensor({2, 2, 4});
  const auto input = lb.bench.encryptFor(0, x);
  const auto outputs = lb.bench.run(*input);
  EXPECT_EQ(lb.layer().getOutputLayout(), TensorDimensionMapping::createFromPerm({1, -1, 0}));
  // The shapes and mapping are those of the "merge" row, which needs a real remap. Differing
  // ciphertexts show that the metadata-only route was not taken although the mode is a transformer
  // one.
  EXPECT_FALSE(layoutSameCiphertexts(lb.bench.getHe(), *outputs[1], *input));
  EXPECT_EQ(tensorMaxDiff(lb.bench.decryptFor(1, *outputs[1]), lb.bench.runPlain(x)[1]), 0);
}

// The range is half-open, from start up to but not including end, on logical axis 1. The last
// field says which of the two slicing routes the layer should take.
struct SliceCase
{
  std::string name;
  bool interleaved;
  int start;
  int end;
  bool remap;
};

TEST(LayoutLayersTest, SliceRemapsOnlyForAMisalignedStartOfANonInterleavedDimension)
{
  const std::vector<SliceCase> cases = {
      {"start 3 of tile 4", false, 3, 7, true},
      {"aligned start 4", false, 4, 8, false},
      {"aligned start 0, short", false, 0, 3, false},
      {"interleaved start 3", true, 3, 7, false},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The 8 features lie on packed dimension 0 in two tiles of 4. The range [3, 7) starts in the
    // last slot of the first tile and must be remapped, while [4, 8) starts on a tile boundary.
    TTShape shape = elShape({4, 4}, {8, 2});
    if (c.interleaved)
      shape.getDim(0).setInterleaved(true);
    LayoutBench lb(
        SLICE_NODE, NnDataShape({0, 8}, true, false),
        [&](TcNode& n) {
          auto& s = dynamic_cast<SliceNode&>(n);
          s.axes = {1};
          s.starts = {c.start};
          s.ends = {c.end};
        },
        shape, TensorDimensionMapping::createFromPerm({1, 0}));
    const DoubleTensor x = countingTensor({2, 8});
    const auto input = lb.bench.encryptFor(0, x);
    const auto outputs = lb.bench.run(*input);
    EXPECT_EQ(lb.layer().getOutputLayout(), TensorDimensionMapping::createFromPerm({1, 0}));
    EXPECT_EQ(tensorMaxDiff(lb.bench.decryptFor(1, *outputs[1]), lb.bench.runPlain(x)[1]), 0);
    // The plain comparison above cannot tell the two routes apart, so the expected one is called
    // directly and its ciphertexts compared. Note the differing arguments: the remap takes start
    // and end, getSlice takes start and depth, so [3, 7) is passed as 3 and 4.
    const CTileTensor direct =
        c.remap ? TTRemapOps::getSlice(*input, {c.start}, {c.end}, {0}) : input->getSlice(0, c.start, c.end - c.start);
    EXPECT_TRUE(layoutSameCiphertexts(lb.bench.getHe(), *outputs[1], direct));
  }
}

// The axes are listed out of order to check that each range follows its own axis. Axis 2 lies on
// packed dimension 1 and is cut to [0, 2); axis 1 lies on packed dimension 0 and is cut to [2, 3).
// Both starts are multiples of the tile size 2, so no remap is needed.
TEST(LayoutLayersTest, SliceOverTwoAxesAlignedSlicesPerDimension)
{
  LayoutBench lb(
      SLICE_NODE, NnDataShape({0, 4, 4}, true, false),
      [](TcNode& n) {
        auto& s = dynamic_cast<SliceNode&>(n);
        s.axes = {2, 1};
        s.starts = {0, 2};
        s.ends = {2, 3};
      },
      elShape({2, 2, 4}, {4, 4, 2}), TensorDimensionMapping::createFromPerm({1, 2, 0}));
  const DoubleTensor x = countingTensor({2, 4, 4});
  const auto input = lb.bench.encryptFor(0, x);
  const auto outputs = lb.bench.run(*input);
  EXPECT_EQ(tensorMaxDiff(lb.bench.decryptFor(1, *outputs[1]), lb.bench.runPlain(x)[1]), 0);
  EXPECT_TRUE(layoutSameCiphertexts(lb.bench.getHe(), *outputs[1], input->getSlice(1, 0, 2).getSlice(0, 2, 1)));
}

TEST(LayoutLayersTest, SliceRefusesComplexPackingAndRangesPastTheAxis)
{
  // Features of size 6 in two tiles of 4: slots 6 and 7 lie past the axis but inside the tiles.
  const TensorDimensionMapping mapping = TensorDimensionMapping::createFromPerm({1, 0});
  // The message also shows which route refused the range. Starts 4 and 0 are aligned and fail in
  // getSlice, which names the largest depth left, 6 - 4 = 2 for the first. Start 3 is misaligned
  // and fails in the remap.
  struct RangeCase
  {
    std::vector<int> range;
    std::string message;
  };
  for (const RangeCase& c : std::vector<RangeCase>{
           {{4, 8},
            "CTileTensor.get_slice: slice_depth 4 from start_index 4 runs past dim 0 of size 6; give a slice_depth of "
            "at "
            "most 2"},
           {{3, 7}, "Illegal range [3, 7) for dimension 0 of original size 6"},
           {{0, 7},
            "CTileTensor.get_slice: slice_depth 7 from start_index 0 runs past dim 0 of size 6; give a slice_depth of "
            "at "
            "most 6"},
       }) {
    const std::vector<int>& range = c.range;
    SCOPED_TRACE(range[0]);
    LayoutBench lb(
        SLICE_NODE, NnDataShape({0, 6}, true, false),
        [&](TcNode& n) {
          auto& s = dynamic_cast<SliceNode&>(n);
          s.axes = {1};
          s.starts = {range[0]};
          s.ends = {range[1]};
        },
        elShape({4, 4}, {6, 2}), mapping);
    const auto input = lb.bench.encryptFor(0, countingTensor({2, 6}));
    lb.bench.initLayer(0);
    HeLayer& layer = *lb.bench.initLayer(1);
    CTileTensor out(lb.bench.getHe());
    // Building the bench and initialising the layer both accept these ranges; the refusal comes
    // when forward meets the tensor.
    EXPECT_EQ(shapeErrorText([&] { layer.forward({input}, out); }), c.message);
  }

  LayoutBench lb(
      SLICE_NODE, NnDataShape({0, 8}, true, false),
      [](TcNode& n) {
        auto& s = dynamic_cast<SliceNode&>(n);
        s.axes = {1};
        s.starts = {0};
        s.ends = {4};
      },
      elShape({4, 4}, {8, 2}), mapping);
  TTShape complexShape = elShape({4, 4}, {8, 2});
  // Packed dimension 0 carries the sliced axis. The range [0, 4) is aligned and within the 8
  // features, so complex packing is the only reason left to refuse.
  complexShape.getDim(0).setIsComplexPacked(true);
  // The record is replaced before encrypting and before initialising, so that the tensor and the
  // layer agree on the complex-packed shape.
  lb.bench.getCircuit().getNode(0).getOutputMetadata().ttShape = complexShape;
  const auto input = lb.bench.encryptFor(0, countingTensor({2, 8}));
  lb.bench.initLayer(0);
  HeLayer& layer = *lb.bench.initLayer(1);
  CTileTensor out(lb.bench.getHe());
  EXPECT_EQ(shapeErrorText([&] { layer.forward({input}, out); }),
            "Operation SliceLayer is not applicable to complex packed dimension");
}

TEST(LayoutLayersTest, SavedFormsAreTheBaseForm)
{
  LayoutBench lb(
      SLICE_NODE, NnDataShape({0, 8}, true, false),
      [](TcNode& n) {
        auto& s = dynamic_cast<SliceNode&>(n);
        s.axes = {1};
        s.starts = {4};
        s.ends = {8};
      },
      elShape({4, 4}, {8, 2}), TensorDimensionMapping::createFromPerm({1, 0}));
  // The slice leaves (batch, 4). Reshape and unsqueeze each append a dimension of size 1 to it,
  // and squeeze removes the one that reshape added.
  const int reshape = lb.bench.addNode(RESHAPE_NODE, {1});
  lb.bench.node<ReshapeNode>(reshape).newShape = NnDataShape({0, 4, 1}, true, false);
  const int unsqueeze = lb.bench.addNode(UNSQUEEZE_NODE, {1});
  lb.bench.node<UnsqueezeNode>(unsqueeze).axes = {2};
  const int squeeze = lb.bench.addNode(SQUEEZE_NODE, {reshape});
  lb.bench.node<SqueezeNode>(squeeze).axes = {2};
  // Validated again because these nodes were added after the validation in the LayoutBench
  // constructor.
  lb.bench.validatePlain();
  // A third packed dimension of size 1 is added to the input and left free by the -1 in the
  // mapping. With the original two, unsqueeze would need 1 + 2 packed dimensions and be refused.
  lb.bench.getCircuit().getNode(0).getOutputMetadata().ttShape = elShape({4, 4, 1}, {8, 2, 1});
  lb.bench.getCircuit().getNode(0).getOutputMetadata().tensorDimensionMapping =
      TensorDimensionMapping::createFromPerm({1, 0, -1});
  const auto outputs = lb.bench.run(*lb.bench.encryptFor(0, countingTensor({2, 8})));
  for (int i : {1, reshape, unsqueeze, squeeze}) {
    SCOPED_TRACE(i);
    const std::string bytes = elBytes(lb.layer(i));
    // The size is asserted first because size() - 8 is unsigned: on a shorter string it would wrap
    // around and substr would throw.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string(8, '\0'));
    const std::shared_ptr<HeLayer> loaded = elLoad(lb.bench, i, bytes);
    EXPECT_EQ(loaded->getType(), lb.layer(i).getType());
    EXPECT_EQ(loaded->getOutputLayout(), lb.layer(i).getOutputLayout());
    EXPECT_EQ(elBytes(*loaded), bytes);
    // The clone is taken from the loaded layer, so this covers loading, cloning and saving in a
    // row.
    EXPECT_EQ(elBytes(*loaded->shallowClone()), bytes);
  }
}

} // namespace
} // namespace orvane::test
