// The reduce layers: sums and means over one axis against the plain nodes (keep-dims on and off,
// scales 1 and 2), the single clearing of unknown slots, an axis over two packed dimensions, the
// mean's gradient against the plain backward, the sum's refusal, and the saved form.

#include "ai/nn/ElementLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/ReduceMeanLayer.h"
#include "ai/nn/layers/he/ReduceSumLayer.h"
#include "ai/tc/nodes/ReduceMeanNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// ReduceBench is input -> reduce (sum or mean) over axis with the given input record.
struct ReduceBench
{
  LayerTestBench bench;
  ReduceBench(NodeType type, int axis, bool keepDims, const NnDataShape& inShape, const TTShape& shape,
              const TensorDimensionMapping& mapping, double scale = 1.0)
      : bench(tileMockup(16))
  {
    const int in = bench.addInput(inShape);
    bench.addNode(type, {in});
    bench.node<ReduceNode>(1).axis = axis;
    bench.node<ReduceNode>(1).keepDims = keepDims;
    bench.validatePlain();
    bench.setRecord(in, shape, mapping, bench.getHe().getTopChainIndex(), scale);
  }

  ReduceLayer& layer() { return dynamic_cast<ReduceLayer&>(*bench.getNet().getLayerSlots().at(1)); }
};

// An input [batch, 3, 4] packed as (d1 in tiles of 4, d2 in two tiles of 2, batch of 2).
const TTShape reduceShape = elShape({4, 2, 2}, {3, 4, 2});
const TensorDimensionMapping reduceMapping = TensorDimensionMapping::createFromPerm({1, 2, 0});
const NnDataShape reduceInShape({0, 3, 4}, true, false);

// An input [batch, 9] whose features lie over packed dimensions 0 and 1 (3 x 3, each in a tile of
// 4, so both have unused slots), the batch in two tiles of 1.
const TTShape reduceSplitShape = elShape({4, 4, 1}, {3, 3, 2});
const TensorDimensionMapping reduceSplitMapping =
    TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0, 1}}, 3);

struct ReduceCase
{
  NodeType type;
  int axis;
  bool keepDims;
  double scale;
  std::vector<int> reducedDims;
  std::vector<int> expectedPackedToOrig;
};

TEST(ReduceLayerTest, SumAndMeanAgainstThePlainNodes)
{
  const std::vector<ReduceCase> cases = {
      {REDUCE_SUM_NODE, 1, false, 1.0, {0}, {-1, 1, 0}},
      {REDUCE_SUM_NODE, 2, true, 2.0, {1}, {1, 2, 0}},
      {REDUCE_MEAN_NODE, 1, true, 1.0, {0}, {1, 2, 0}},
      {REDUCE_MEAN_NODE, 2, false, 2.0, {1}, {1, -1, 0}},
  };
  for (const ReduceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " axis " + std::to_string(c.axis) + " keep " + std::to_string(c.keepDims) +
                 " scale " + std::to_string(c.scale));
    ReduceBench rb(c.type, c.axis, c.keepDims, reduceInShape, reduceShape, reduceMapping, c.scale);
    const DoubleTensor x = countingTensor({2, 3, 4});
    const auto input = rb.bench.encryptFor(0, x);
    const auto outputs = rb.bench.run(*input);
    EXPECT_EQ(rb.layer().getReducedDims(), c.reducedDims);
    EXPECT_EQ(rb.layer().getReducedDimSize(), c.axis == 1 ? 3 : 4);
    EXPECT_EQ(rb.layer().getOutputLayout(), TensorDimensionMapping::createFromPerm(c.expectedPackedToOrig));
    EXPECT_FALSE(rb.layer().requiresClear());
    // Sums only: no chain index spent. The mean's division is in its output scale.
    EXPECT_EQ(outputs[1]->getChainIndex(), input->getChainIndex());
    const TcNode& node = rb.bench.getCircuit().getNode(1);
    EXPECT_EQ(node.getOutputScaleFactor(), c.type == REDUCE_MEAN_NODE ? c.scale * (c.axis == 1 ? 3 : 4) : c.scale);
    EXPECT_LT(tensorMaxDiff(rb.bench.decryptFor(1, *outputs[1]), rb.bench.runPlain(x)[1]), 1e-12);
  }
}

TEST(ReduceLayerTest, UnknownSlotsAreClearedOnceAndAnAxisOverTwoPackedDimsIsSummedOverBoth)
{
  for (bool unknown : {false, true}) {
    SCOPED_TRACE(unknown);
    ReduceBench rb(REDUCE_SUM_NODE, 1, true, NnDataShape({0, 9}, true, false), reduceSplitShape, reduceSplitMapping);
    const DoubleTensor x = countingTensor({2, 9});
    const auto input = rb.bench.encryptFor(0, x);
    if (unknown) {
      // Both reduced dimensions declare unknown unused slots, in the record and in the tensor.
      TTShape shape = reduceSplitShape;
      shape.getDim(0).setAreUnusedSlotsUnknown(true);
      shape.getDim(1).setAreUnusedSlotsUnknown(true);
      rb.bench.getCircuit().getNode(0).getOutputMetadata().ttShape = shape;
      input->internalChangeMetadata(shape);
    }
    const auto outputs = rb.bench.run(*input);
    EXPECT_EQ(rb.layer().getReducedDims(), (std::vector<int>{0, 1}));
    EXPECT_EQ(rb.layer().requiresClear(), unknown);
    // One clearing for both dimensions: one chain index.
    EXPECT_EQ(outputs[1]->getChainIndex(), input->getChainIndex() - (unknown ? 1 : 0));
    EXPECT_LT(tensorMaxDiff(rb.bench.decryptFor(1, *outputs[1]), rb.bench.runPlain(x)[1]), 1e-12);
  }
}

TEST(ReduceLayerTest, MeanGradientAgainstThePlainBackward)
{
  for (const ReduceCase& c : std::vector<ReduceCase>{{REDUCE_MEAN_NODE, 1, false, 1.0, {0}, {}},
                                                     {REDUCE_MEAN_NODE, 2, true, 1.0, {1}, {}},
                                                     {REDUCE_MEAN_NODE, 2, false, 0.5, {1}, {}}}) {
    SCOPED_TRACE("axis " + std::to_string(c.axis) + " keep " + std::to_string(c.keepDims) + " scale " +
                 std::to_string(c.scale));
    ReduceBench rb(c.type, c.axis, c.keepDims, reduceInShape, reduceShape, reduceMapping, c.scale);
    const DoubleTensor x = countingTensor({2, 3, 4});
    const auto input = rb.bench.encryptFor(0, x);
    const auto outputs = rb.bench.run(*input);
    const DoubleTensor g = rb.bench.runPlain(x)[1];
    TTShape& outShape = rb.bench.getCircuit().getNode(1).getOutputMetadata().ttShape;
    outShape = elKnownSlots(outShape);
    const auto gradient = rb.bench.encryptFor(1, g);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    rb.layer().backward(*gradient, {input}, grads);
    ASSERT_EQ(grads.size(), 1u);
    const DoubleTensor expected = rb.bench.node<ReduceMeanNode>(1).tcComputeBackwardPlain(g, {x})[0];
    EXPECT_LT(tensorMaxDiff(elExpandTo(rb.bench.decryptFor(0, *grads[0]), expected.getShape()), expected), 1e-12);
  }
}

TEST(ReduceLayerTest, RefusalsOfBackward)
{
  {
    ReduceBench rb(REDUCE_SUM_NODE, 1, false, reduceInShape, reduceShape, reduceMapping);
    const auto input = rb.bench.encryptFor(0, countingTensor({2, 3, 4}));
    const auto outputs = rb.bench.run(*input);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { rb.layer().backward(*outputs[1], {input}, grads); }),
              "Not implemented.");
    EXPECT_TRUE(grads.empty());
  }
  {
    // A mean over an axis spread over two packed dimensions has no inverse here.
    ReduceBench rb(REDUCE_MEAN_NODE, 1, true, NnDataShape({0, 9}, true, false), reduceSplitShape, reduceSplitMapping);
    const auto input = rb.bench.encryptFor(0, countingTensor({2, 9}));
    const auto outputs = rb.bench.run(*input);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    EXPECT_EQ(assertConditionOf([&] { rb.layer().backward(*outputs[1], {input}, grads); }), "reducedDims.size() == 1");
  }
}

TEST(ReduceLayerTest, NodeMustBeAReduceNode)
{
  LayerTestBench bench(tileMockup(16));
  const int in = bench.addInput(reduceInShape);
  bench.addNode(SQUEEZE_NODE, {in});
  bench.validatePlain();
  bench.setRecord(in, reduceShape, reduceMapping, bench.getHe().getTopChainIndex());
  bench.initLayer(0);
  ReduceSumLayer layer(bench.getHe(), bench.getNnContext(), 1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer.requiresClear(); }), "Layer has not been initialized yet");
  EXPECT_THROW(layer.init(bench.getCircuit().getNode(1)), std::bad_cast);
}

TEST(ReduceLayerTest, SavedFormKeepsTheReducedDimsAndBoundsTheirCount)
{
  ReduceBench rb(REDUCE_MEAN_NODE, 1, true, NnDataShape({0, 9}, true, false), reduceSplitShape, reduceSplitMapping);
  rb.bench.initLayer(0);
  const std::shared_ptr<HeLayer> layer = rb.bench.initLayer(1);
  const std::string bytes = elBytes(*layer);
  const std::shared_ptr<HeLayer> loaded = elLoad(rb.bench, 1, bytes);
  const auto& r = dynamic_cast<const ReduceLayer&>(*loaded);
  EXPECT_EQ(loaded->getType(), REDUCE_MEAN_NODE);
  EXPECT_EQ(r.getReducedDims(), (std::vector<int>{0, 1}));
  EXPECT_EQ(r.getReducedDimSize(), 9);
  EXPECT_EQ(elBytes(*loaded), bytes);
  EXPECT_EQ(elBytes(*loaded->shallowClone()), bytes);

  // The count sits before two dimensions and the size: 4 + 8 + 4 closing bytes.
  for (int32_t count : {100001, -3}) {
    SCOPED_TRACE(count);
    std::string bad = bytes;
    elPatchInt32(bad, bytes.size() - 16, count);
    EXPECT_THROW(elLoad(rb.bench, 1, bad), std::runtime_error);
  }
  EXPECT_THROW(elLoad(rb.bench, 1, bytes.substr(0, bytes.size() - 1)), std::runtime_error);
  // A failed load leaves the layer as it was: a renamed layer's form, cut in its size.
  rb.bench.getCircuit().getNode(1).setName("renamed");
  const std::string renamed = elBytes(*rb.bench.initLayer(1));
  std::istringstream truncated(renamed.substr(0, renamed.size() - 1));
  EXPECT_THROW(loaded->load(truncated), std::runtime_error);
  EXPECT_EQ(elBytes(*loaded), bytes);
}

} // namespace
} // namespace orvane::test
