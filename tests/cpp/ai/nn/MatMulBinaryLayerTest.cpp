// The product of two encrypted inputs: transformer mode (input 0 times input 1, with input 1 held
// transposed or not) and multiply-and-sum otherwise, against the plain node; backward in both
// branches against the plain node; the refusals and the consumed depth.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/MatMulLayerTestUtils.h"
#include "ai/nn/layers/he/MatMulBinaryLayer.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// Columns on packed dimension 0, rows on packed 1 and the batch on packed 2. The product is
// expected in this same layout, so it also serves as the expected output mapping.
const TensorDimensionMapping MMB_T = TensorDimensionMapping::createFromPerm({2, 1, 0});

// MmbBench: node 0 the input X0 [2, 4, 4], node 1 a producer of X1 [2, 4, 8] (a product with a
// plain weight, never run), node 2 X0 x X1. Tiles [4, 4, 2]; X0 held transposed ([2, 1, 0]),
// X1 held transposed too or, with x1Straight, not ([1, 2, 0]).
struct MmbBench
{
  LayerTestBench bench;

  MmbBench(std::shared_ptr<HeContext> he, const LayerBenchOptions& options, bool x1Straight)
      : bench(std::move(he), options)
  {
    bench.addInput(NnDataShape({2, 4, 4}, true, true));
    // Node 1 exists to give X1 a place in the circuit with the right shape: [2, 4, 4] times a
    // weight of [4, 8] is [2, 4, 8]. The tests encrypt X1 directly under this node's record.
    bench.addNode(MATMUL_UNARY_NODE, {0});
    bench.node<MatMulUnaryNode>(1).weightIsLeft = false;
    bench.getCircuit().getNode(1).setPlainWeightShape(0, {4, 8});
    bench.addNode(MATMUL_BINARY_NODE, {0, 1});
    bench.validatePlain();
    const int top = bench.getHe().getTopChainIndex();
    // Tiles of 4 x 4 x 2 fill the 32 slots of the mockup the tests pass in. X0 needs one tile. The
    // 8 columns of X1 need two: along packed dimension 0 when it is held transposed, along packed
    // 1 when it is held straight.
    bench.setRecord(0, mmLayout({4, 4, 2}, {4, 4, 2}), MMB_T, top);
    if (x1Straight)
      bench.setRecord(1, mmLayout({4, 4, 2}, {4, 8, 2}), TensorDimensionMapping::createFromPerm({1, 2, 0}), top);
    else
      bench.setRecord(1, mmLayout({4, 4, 2}, {8, 4, 2}), MMB_T, top);
    bench.getCircuit().getNode(2).initScaleHandlingMembers();
  }

  MatMulBinaryNode& node() { return bench.node<MatMulBinaryNode>(2); }
};

const DoubleTensor MMB_X0 = countingTensor({2, 4, 4}, -16);
const DoubleTensor MMB_X1 = countingTensor({2, 4, 8}, -30);

// Both ways of holding input 1 must give the same output layout, values and consumed depth. The
// straight one differs in that the layer has to reorder input 1 before multiplying.
TEST(MatMulBinaryLayerTest, TransformerProductMatchesThePlainNode)
{
  for (bool x1Straight : {false, true}) {
    SCOPED_TRACE(x1Straight ? "input 1 held straight: transposed first" : "both held transposed");
    MmbBench mb(tileMockup(32), mmTransformerOptions(), x1Straight);
    const auto layer = std::dynamic_pointer_cast<MatMulBinaryLayer>(mb.bench.initLayer(2));
    // The cast gives null when the circuit built a layer of another class. The assertion ends the
    // test before the pointer is used.
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getIndexOfOther(), 1);
    EXPECT_EQ(layer->getConsumedDepth(), 3);
    EXPECT_EQ(layer->shouldReorderDimsAndModifyTileLayoutOfOther(), x1Straight);
    CTileTensor out(mb.bench.getHe());
    layer->forwardWrapper({mb.bench.encryptFor(0, MMB_X0), mb.bench.encryptFor(1, MMB_X1)}, out);
    // The bench sets up records for nodes 0 and 1 only. The one for node 2 is taken from the layer
    // and its result before decryptFor addresses that node.
    mb.bench.recordOutput(2, *layer, out);
    EXPECT_EQ(layer->getOutputLayout(), MMB_T);
    EXPECT_LT(tensorMaxDiff(mb.bench.decryptFor(2, out), mb.node().tcComputeForwardPlain({MMB_X0, MMB_X1})), 1e-9);
  }
}

// The tensors keep their natural order on packed dimensions 0 to 2, and a fourth one of tile size
// 4 carries no logical dimension. The product [2, 4, 4] times [2, 4, 3] is [2, 4, 3] and uses a
// depth of 1, against 3 in the transformer mode.
TEST(MatMulBinaryLayerTest, MultiplyAndSumOutsideTheTransformerMode)
{
  LayerTestBench bench(tileMockup(128));
  bench.addInput(NnDataShape({2, 4, 3}, true, true));
  bench.addNode(MATMUL_UNARY_NODE, {0});
  bench.node<MatMulUnaryNode>(1).weightIsLeft = false;
  bench.getCircuit().getNode(1).setPlainWeightShape(0, {3, 4});
  // Y [2, 4, 4] (node 1) times X [2, 4, 3] (node 0).
  bench.addNode(MATMUL_BINARY_NODE, {1, 0});
  bench.validatePlain();
  const int top = bench.getHe().getTopChainIndex();
  const TensorDimensionMapping m = TensorDimensionMapping::createFromPerm({0, 1, 2, -1});
  bench.setRecord(0, mmLayout({2, 4, 4, 4}, {2, 4, 3, 1}), m, top);
  bench.setRecord(1, mmLayout({2, 4, 4, 4}, {2, 4, 4, 1}), m, top);
  bench.getCircuit().getNode(2).initScaleHandlingMembers();
  const auto layer = std::dynamic_pointer_cast<MatMulBinaryLayer>(bench.initLayer(2));
  EXPECT_EQ(layer->getConsumedDepth(), 1);
  const DoubleTensor x = countingTensor({2, 4, 3});
  const DoubleTensor y = countingTensor({2, 4, 4}, -10);
  CTileTensor out(bench.getHe());
  // The node was added with inputs {1, 0}, so Y comes first here and in the plain call. Matrix
  // products do not commute, and swapping them would not even fit: 3 columns against 4 rows.
  layer->forwardWrapper({bench.encryptFor(1, y), bench.encryptFor(0, x)}, out);
  bench.recordOutput(2, *layer, out);
  const DoubleTensor expected = bench.node<MatMulBinaryNode>(2).tcComputeForwardPlain({y, x});
  EXPECT_LT(tensorMaxDiff(bench.decryptFor(2, out), expected), 1e-9);

  // No training outside the transformer mode.
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_EQ(assertConditionOf([&] {
              layer->backward(out, {bench.encryptFor(1, y), bench.encryptFor(0, x)}, grads);
            }),
            "getMode() == ModelMode::TRANSFORMER_MODE");
}

// For a product X0 x X1 with output gradient g, the gradient of X0 is g times X1 transposed, [4,
// 8] x [8, 4] = [4, 4] per sample, and that of X1 is X0 transposed times g, [4, 4] x [4, 8] = [4,
// 8].
TEST(MatMulBinaryLayerTest, BackwardMatchesThePlainNodeInBothBranches)
{
  for (bool x1Straight : {false, true}) {
    SCOPED_TRACE(x1Straight ? "input 1 held straight" : "both held transposed");
    MmbBench mb(tileMockup(32), mmTransformerOptions(), x1Straight);
    const std::shared_ptr<HeLayer> layer = mb.bench.initLayer(2);
    const HeLayer::CTensors inputs = {mb.bench.encryptFor(0, MMB_X0), mb.bench.encryptFor(1, MMB_X1)};
    CTileTensor out(mb.bench.getHe());
    layer->forwardWrapper(inputs, out);
    // Needed before the gradient can be encrypted: g has the shape of the product and is packed
    // under node 2's record.
    mb.bench.recordOutput(2, *layer, out);
    const DoubleTensor g = countingTensor({2, 4, 8}, -20);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    layer->backwardWrapper(*mb.bench.encryptFor(2, g), inputs, grads);
    const std::vector<DoubleTensor> expected = mb.node().tcComputeBackwardPlain(g, {MMB_X0, MMB_X1});
    ASSERT_EQ(grads.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      // Each gradient is decrypted under the record of its own input, so it must come back in the
      // layout that input is held in, including the straight one of input 1.
      EXPECT_LT(tensorMaxDiff(mb.bench.decryptFor(i, *grads[i]), expected[i]), 1e-9);
    }
  }
}

TEST(MatMulBinaryLayerTest, Refusals)
{
  MmbBench mb(tileMockup(32), mmTransformerOptions(), false);
  const auto layer = std::dynamic_pointer_cast<MatMulBinaryLayer>(mb.bench.initLayer(2));
  CTileTensor t(mb.bench.getHe());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->performBinaryOp(t, t, 0); }), "not supported yet");
  const TcNode& node = mb.bench.getCircuit().getNode(2);
  // The second layout has order 2 where the first has 3. With a single layout, below, the failure
  // is std::out_of_range instead of this message.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              layer->deduceInfo(node, {MMB_T, TensorDimensionMapping::createFromPerm({1, 0})});
            }),
            "Mismatching orders in matMulBinary");
  EXPECT_THROW(layer->deduceInfo(node, {MMB_T}), std::out_of_range);
}

} // namespace
} // namespace orvane::test
