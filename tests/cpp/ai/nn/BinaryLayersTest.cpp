// The two-operand layers: addition with broadcasting and operand adaptation (remap, duplication,
// clearing, the other operand's factor), concatenation, their backward passes against the plain
// nodes, levels on the empty context, and their saved form.

#include "ai/nn/BinaryLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/BinaryOpLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/tc/nodes/AddBinaryNode.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// Tile dim i holds logical dim perm[i]: tile dim 0 holds dim 1, tile dim 1 holds dim 2 and tile
// dim 2 holds the batch. A [2, 4, 5] tensor therefore has original sizes {4, 5, 2} in the shapes
// recorded with this mapping.
const TensorDimensionMapping BLT_L3 = TensorDimensionMapping::createFromPerm({1, 2, 0});
// The same order with tile dim 2 left unmapped (-1), which moves the batch to tile dim 3. The
// shapes recorded with it give the unmapped dim original size 1.
const TensorDimensionMapping BLT_L4 = TensorDimensionMapping::createFromPerm({1, 2, -1, 0});

// AddRow is one addition: the layouts of both producers, the operand order, the other operand's
// factor (its record's scale is 1 / factor), and what the layer must do.
struct AddRow
{
  std::string name;
  // With 1 the producer gives [B, 1, 5], which the layer must broadcast over the four rows; with
  // -1 both operands have the same shape and no broadcast is needed.
  int reduceAxis;
  bool auxFirst;
  TTShape inShape;
  TensorDimensionMapping inMapping;
  TTShape auxShape;
  TensorDimensionMapping auxMapping;
  double factor;
  // Expected answer on whether the other operand is reordered into the input's layout. When it is
  // true, a factor other than 1 is not expected as a separate multiplication.
  bool remap;
  // Chain indices the output must lie below the top. Duplication alone is expected to cost 0;
  // clearing, a remap or a factor costs 1.
  int levelsUsed;
  // Whether the other operand's unused slots hold garbage, marked unknown.
  bool garbage = false;
};

// Each row changes one aspect of the other operand, except the last, which combines a remap with a
// factor. That row still expects one level and not two, so the factor has to travel with the
// remap's own multiplication.
std::vector<AddRow> bltAddRows()
{
  // Both layouts hold the whole [2, 4, 5] input in a single tile, and their slot counts agree with
  // the 128-slot context of the test: 4 * 16 * 2 = 4 * 8 * 2 * 2 = 128.
  const TTShape full3 = binLayout({4, 16, 2}, {4, 5, 2});
  const TTShape full4 = binLayout({4, 8, 2, 2}, {4, 5, 1, 2});
  // [B, 1, 5] laid out (unmapped, 5, 1, batch): after the remap its size-1 dim lands on packed 0,
  // which the other's own layout holds fully duplicated.
  const TTShape crossed = binLayout({4, 8, 2, 2}, {1, 5, 1, 2}, {0});
  // Logical dim 1 sits in tile dim 2 here but in tile dim 0 under BLT_L4, so the operands cannot
  // be added slot by slot until one of them is reordered.
  const TensorDimensionMapping crossedMapping = TensorDimensionMapping::createFromPerm({-1, 2, 1, 0});
  return {
      {"equal shapes", -1, false, full3, BLT_L3, full3, BLT_L3, 1.0, false, 0},
      {"[B, 4, 5] + [B, 1, 5]", 1, false, full3, BLT_L3, binLayout({4, 16, 2}, {1, 5, 2}), BLT_L3, 1.0, false, 0},
      {"[B, 1, 5] + [B, 4, 5]", 1, true, full3, BLT_L3, binLayout({4, 16, 2}, {1, 5, 2}), BLT_L3, 1.0, false, 0},
      {"unknown unused slots cleared first", 1, false, full3, BLT_L3, binLayout({4, 16, 2}, {1, 5, 2}), BLT_L3, 1.0,
       false, 1, true},
      {"different layouts: remap, then duplication", 1, false, full4, BLT_L4, crossed, crossedMapping, 1.0, true, 1},
      {"other factor 2 without remap", -1, false, full3, BLT_L3, full3, BLT_L3, 2.0, false, 1},
      {"other factor 2 with remap", 1, true, full4, BLT_L4, crossed, crossedMapping, 2.0, true, 1},
  };
}

TEST(BinaryLayersTest, AddMatchesThePlainNode)
{
  // The records and the node's factor are in place before initLayer, which receives only the node
  // id and so has to find the layouts there. The tensors are encrypted under the same records,
  // which keeps what the layer expects and what it gets in step.
  for (const AddRow& r : bltAddRows()) {
    SCOPED_TRACE(r.name);
    BinaryBench bb(tileMockup(128), ADD_BINARY_NODE, r.reduceAxis, r.auxFirst);
    bb.bench.validatePlain();
    const int top = bb.bench.getHe().getTopChainIndex();
    bb.bench.setRecord(bb.in, r.inShape, r.inMapping, top);
    // The scale and the node's factor are set as a pair: a factor of 2 goes with a recorded scale
    // of 0.5, so that their product is 1 and both operands meet at the same scale.
    bb.bench.setRecord(bb.aux, r.auxShape, r.auxMapping, top, 1.0 / r.factor);
    bb.bench.node<BinaryOpNode>(bb.op).otherMultFactor = r.factor;

    const DoubleTensor x = countingTensor({2, 4, 5});
    // The shape is read from the producer because it depends on the row: [2, 4, 5] for reduceAxis
    // -1 and [2, 1, 5] for 1. The second argument 100 sets its values apart from those of x, so a
    // dropped or doubled operand shows in the sum.
    const DoubleTensor y =
        countingTensor(bb.bench.getCircuit().getNode(bb.aux).outputShape.getDimSizesWithNonDegenerateBatchSize(), 100);
    const auto ex = bb.bench.encryptFor(bb.in, x);
    auto ey = bb.bench.encryptFor(bb.aux, y);
    if (r.garbage) {
      // 7 in every slot, used or not, then taken off the used ones: the unused slots hold 7.
      DoubleTensor shifted = y;
      shifted.addScalar(-7);
      ey = bb.bench.encryptFor(bb.aux, shifted);
      ey->addScalar(7, false);
      // Dim 0 has original size 1 in a tile of 4, so three of its four positions are unused.
      // Duplication by rotating and adding would mix their 7s into the values, which is why the
      // layer has to clear them first.
      ASSERT_TRUE(ey->getShape().getDim(0).getAreUnusedSlotsUnknown());
      // The record is renewed because initLayer sees records and not tensors. With the earlier
      // record the layer would take the unused slots for zeros and plan no clearing.
      bb.bench.setRecord(bb.aux, ey->getShape(), r.auxMapping, top);
    }

    const auto layer = std::dynamic_pointer_cast<BinaryOpLayer>(bb.bench.initLayer(bb.op));
    ASSERT_NE(layer, nullptr);
    // The producer is the operand to be adapted in either order, even in the row where both have
    // equal shapes and layouts. The index follows its place among the node's inputs.
    EXPECT_EQ(layer->getIndexOfOther(), r.auxFirst ? 0 : 1);
    EXPECT_EQ(layer->shouldReorderDimsAndModifyTileLayoutOfOther(), r.remap);
    // A separate multiplication is expected only when no remap takes place, since a remap can
    // carry the factor at no further level. For the last row this is false although its factor is
    // 2.
    EXPECT_EQ(layer->shouldExplicitlyMultOther(), !r.remap && r.factor != 1.0);
    // The other operand is adapted to the input, so the sum keeps the input's mapping even when
    // the two arrive in different ones.
    EXPECT_EQ(layer->getOutputLayout(), r.inMapping);
    // Both operands are decrypted before the run so that the checks at the end can show that
    // remapping, clearing and scaling did not write into the caller's tensors.
    const std::vector<double> exBefore = TTEncoder(bb.bench.getHe()).decryptDecodeDouble(*ex).getFlattened();
    const std::vector<double> eyBefore = TTEncoder(bb.bench.getHe()).decryptDecodeDouble(*ey).getFlattened();
    CTileTensor out(bb.bench.getHe());
    layer->forwardWrapper(bb.inOrder<std::shared_ptr<const CTileTensor>>(ex, ey), out);
    // The output is recorded under the op node before decryptFor is called with that node's id,
    // since the layout of the result is known only from the layer.
    bb.bench.recordOutput(bb.op, *layer, out);

    const DoubleTensor expected = bb.bench.node<AddBinaryNode>(bb.op).tcComputeForwardPlain(bb.inOrder(x, y));
    EXPECT_LT(tensorMaxDiff(bb.bench.decryptFor(bb.op, out), expected), 1e-9);
    EXPECT_EQ(out.getChainIndex(), top - r.levelsUsed);
    // The size-1 dim of the other operand must not survive in the result: {4, 5, 2} plus {1, 5, 2}
    // gives {4, 5, 2}.
    EXPECT_EQ(out.getShape().getOriginalSizes(), r.inShape.getOriginalSizes());
    // The caller's tensors are untouched.
    EXPECT_EQ(TTEncoder(bb.bench.getHe()).decryptDecodeDouble(*ex).getFlattened(), exBefore);
    EXPECT_EQ(TTEncoder(bb.bench.getHe()).decryptDecodeDouble(*ey).getFlattened(), eyBefore);
  }
}

// ---------------------------------------------------------------- concatenation

// bltConcatBench returns a bench of [B, 4, 5] and [B, 4, 1] concatenated along the last axis, both
// recorded in the layout (4, 5, batch) of the given tile sizes.
std::unique_ptr<BinaryBench> bltConcatBench(std::shared_ptr<HeContext> he, bool auxFirst, const TTShape& tiles)
{
  auto bb = std::make_unique<BinaryBench>(std::move(he), CONCAT_NODE, 2, auxFirst);
  // Axis 2 is the last logical dim, held by tile dim 1 under BLT_L3. Summing over that axis leaves
  // the producer with size 1 there, so the output has 5 + 1 = 6 columns.
  bb->bench.node<ConcatNode>(bb->op).axis = 2;
  bb->bench.validatePlain();
  const int top = bb->bench.getHe().getTopChainIndex();
  // Only the tile sizes are taken from the argument. The original sizes are set here for each
  // operand, so callers can pass a bare shape.
  bb->bench.setRecord(bb->in, binLayout(tiles.getTileSizes(), {4, 5, 2}), BLT_L3, top);
  bb->bench.setRecord(bb->aux, binLayout(tiles.getTileSizes(), {4, 1, 2}), BLT_L3, top);
  return bb;
}

// bltRun runs the op layer of bb on the encrypted x (input) and y (producer), records its output,
// and returns the output.
CTileTensor bltRun(BinaryBench& bb, HeLayer& layer, const DoubleTensor& x, const DoubleTensor& y)
{
  CTileTensor out(bb.bench.getHe());
  layer.forwardWrapper(
      bb.inOrder<std::shared_ptr<const CTileTensor>>(bb.bench.encryptFor(bb.in, x), bb.bench.encryptFor(bb.aux, y)),
      out);
  // The record is made here so that callers can decrypt the returned tensor under bb.op directly.
  bb.bench.recordOutput(bb.op, layer, out);
  return out;
}

TEST(BinaryLayersTest, ConcatPutsInputZeroFirstAndMatchesThePlainNode)
{
  for (bool auxFirst : {false, true}) {
    // With tile size 1 in the concatenation dim, columns lie in separate tiles and none has to
    // move within a tile. With 16 the result fits one tile, so the second operand must shift: by 5
    // slots when the larger comes first, by 1 when the smaller does.
    for (const TTShape& tiles : {TTShape({4, 1, 2}), TTShape({4, 16, 2})}) {
      SCOPED_TRACE(std::string(auxFirst ? "smaller input 0" : "larger input 0") + ", tiles " + tiles.toString());
      // The context is sized from the layout: 4 * 1 * 2 = 8 slots in the first case and 4 * 16 * 2
      // = 128 in the second.
      auto bb = bltConcatBench(tileMockup(tiles.getNumSlotsInTile()), auxFirst, tiles);
      const auto layer = std::dynamic_pointer_cast<ConcatLayer>(bb->bench.initLayer(bb->op));
      ASSERT_NE(layer, nullptr);
      // This is a tile dim and not the node's axis: logical axis 2 is found in tile dim 1 under
      // BLT_L3.
      EXPECT_EQ(layer->getConcatDim(), 1);
      EXPECT_EQ(layer->getConsumedDepth(), 1);
      const DoubleTensor x = countingTensor({2, 4, 5});
      const DoubleTensor y = countingTensor({2, 4, 1}, 100);
      const CTileTensor out = bltRun(*bb, *layer, x, y);
      const DoubleTensor expected = bb->bench.node<ConcatNode>(bb->op).tcComputeForwardPlain(bb->inOrder(x, y));
      EXPECT_EQ(expected.getShape(), (std::vector<int>{2, 4, 6}));
      EXPECT_LT(tensorMaxDiff(bb->bench.decryptFor(bb->op, out), expected), 1e-9);
      // The declared depth is an upper bound, so the check accepts a run that uses fewer levels.
      EXPECT_GE(out.getChainIndex(), bb->bench.getHe().getTopChainIndex() - layer->getConsumedDepth());
    }
  }
}

TEST(BinaryLayersTest, ConcatRefusals)
{
  auto bb = bltConcatBench(tileMockup(8), false, TTShape({4, 1, 2}));
  // The layer is constructed but not initialised, so its concatenation dim is still -1 and the
  // operation must stop before it touches the two empty tensors.
  ConcatLayer layer(bb->bench.getHe(), bb->bench.getNnContext(), bb->op);
  CTileTensor t(bb->bench.getHe());
  EXPECT_EQ(assertConditionOf([&] { layer.performBinaryOp(t, t, 1); }), "concatDim != -1");
  // Inputs of different orders.
  bb->bench.setRecord(bb->aux, binLayout({4, 1, 2}, {4, 1, 2}), TensorDimensionMapping::createFromPerm({1, -1, 0}),
                      bb->bench.getHe().getTopChainIndex());
  // The second mapping leaves tile dim 1 unmapped where the first holds logical dim 2. The
  // producer has size 1 there, so its data would still fit, but the concatenation needs both
  // operands to name the same dim. The layouts go straight to deduceInfo, without a full init.
  const std::vector<TensorDimensionMapping> layouts = {BLT_L3, TensorDimensionMapping::createFromPerm({1, -1, 0})};
  EXPECT_EQ(assertConditionOf([&] { layer.deduceInfo(bb->bench.getCircuit().getNode(bb->op), layouts); }),
            "otherLayout.getOrigOrder() == stableLayout.getOrigOrder()");
}

// ---------------------------------------------------------------- backward

TEST(BinaryLayersTest, BackwardMatchesThePlainNodes)
{
  struct Row
  {
    std::string name;
    NodeType type;
    bool auxFirst;
  };
  const std::vector<Row> rows = {{"add [B, 4, 5] + [B, 1, 5]", ADD_BINARY_NODE, false},
                                 {"add [B, 1, 5] + [B, 4, 5]", ADD_BINARY_NODE, true},
                                 {"concat, larger input 0", CONCAT_NODE, false},
                                 {"concat, smaller input 0", CONCAT_NODE, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool isAdd = r.type == ADD_BINARY_NODE;
    std::unique_ptr<BinaryBench> bb;
    if (isAdd) {
      bb = std::make_unique<BinaryBench>(tileMockup(8), ADD_BINARY_NODE, 1, r.auxFirst);
      bb->bench.validatePlain();
      const int top = bb->bench.getHe().getTopChainIndex();
      bb->bench.setRecord(bb->in, binLayout({4, 1, 2}, {4, 5, 2}), BLT_L3, top);
      // Dim 0 is recorded as already duplicated, so one value per column serves all four rows. Its
      // gradient must still come back in the producer's own shape [2, 1, 5], gathered from the
      // four rows that used it.
      bb->bench.setRecord(bb->aux, binLayout({4, 1, 2}, {1, 5, 2}, {0}), BLT_L3, top);
    } else {
      bb = bltConcatBench(tileMockup(8), r.auxFirst, TTShape({4, 1, 2}));
    }
    TcNode& node = bb->bench.getCircuit().getNode(bb->op);
    // Backward compares the node's input scale factors with its output scale factor, so these are
    // set up before the layer is built. The tests that run only forward do not need this call.
    node.initScaleHandlingMembers();
    const std::shared_ptr<HeLayer> layer = bb->bench.initLayer(bb->op);
    const DoubleTensor x = countingTensor({2, 4, 5});
    const DoubleTensor y = countingTensor(
        node.getInputNodes().at(r.auxFirst ? 0 : 1)->outputShape.getDimSizesWithNonDegenerateBatchSize(), 100);
    const auto ex = bb->bench.encryptFor(bb->in, x);
    const auto ey = bb->bench.encryptFor(bb->aux, y);
    CTileTensor out(bb->bench.getHe());
    layer->forwardWrapper(bb->inOrder<std::shared_ptr<const CTileTensor>>(ex, ey), out);
    // This has to come before the gradient is encrypted, because encryptFor(bb->op, g) relies on
    // the output's layout.
    bb->bench.recordOutput(bb->op, *layer, out);

    const DoubleTensor g = countingTensor(node.outputShape.getDimSizesWithNonDegenerateBatchSize(), -20);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    layer->backwardWrapper(*bb->bench.encryptFor(bb->op, g), bb->inOrder<std::shared_ptr<const CTileTensor>>(ex, ey),
                           grads);
    const std::vector<DoubleTensor> expected = node.tcComputeBackwardPlain(g, bb->inOrder(x, y));
    ASSERT_EQ(grads.size(), 2u);
    // Gradients come in node order while the records belong to producers. With auxFirst this list
    // is {1, 0}, so grads[0] is decrypted in the layout of node 1.
    const std::vector<int> producers = bb->inOrder(bb->in, bb->aux);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(tensorMaxDiff(bb->bench.decryptFor(producers[i], *grads[i]), expected[i]), 1e-9);
    }

    // A scale that differs from the output's is refused.
    node.getOutputMetadata().scaleFactor = 2;
    const std::string condition = assertConditionOf([&] {
      layer->backward(*bb->bench.encryptFor(bb->op, g), bb->inOrder<std::shared_ptr<const CTileTensor>>(ex, ey), grads);
    });
    // Addition checks the inputs by index and concatenation checks input 0, hence the two
    // condition texts.
    EXPECT_EQ(condition, isAdd ? "getTcNode().getInputScaleFactors().at(i) == getTcNode().getOutputScaleFactor()"
                               : "getTcNode().getInputScaleFactors().at(0) == getTcNode().getOutputScaleFactor()");
  }
}

// ---------------------------------------------------------------- saved form and counts

TEST(BinaryLayersTest, SavedAndReloadedLayersGiveTheSameResult)
{
  for (NodeType type : {ADD_BINARY_NODE, CONCAT_NODE}) {
    SCOPED_TRACE(type);
    auto bb = type == CONCAT_NODE ? bltConcatBench(tileMockup(8), true, TTShape({4, 1, 2}))
                                  : std::make_unique<BinaryBench>(tileMockup(8), ADD_BINARY_NODE, 1, true);
    // The concatenation bench has already been validated and recorded by its helper; the addition
    // bench still needs both.
    if (type == ADD_BINARY_NODE) {
      bb->bench.validatePlain();
      const int top = bb->bench.getHe().getTopChainIndex();
      bb->bench.setRecord(bb->in, binLayout({4, 1, 2}, {4, 5, 2}), BLT_L3, top);
      bb->bench.setRecord(bb->aux, binLayout({4, 1, 2}, {1, 5, 2}), BLT_L3, top);
    }
    const std::shared_ptr<HeLayer> layer = bb->bench.initLayer(bb->op);
    std::stringstream saved;
    const std::streamoff written = layer->save(saved);
    EXPECT_EQ(written, static_cast<std::streamoff>(saved.str().size()));
    // The new layer is constructed but not initialised, so whatever it needs to run has to come
    // from the stream. The byte count returned by load must equal the one returned by save.
    const std::shared_ptr<HeLayer> loaded = bb->bench.construct(bb->op);
    EXPECT_EQ(loaded->load(saved), written);
    // These are references, so loadedOp also shows the state of the layer after the failed load
    // below. A cast to the wrong type would throw and end the test.
    const auto& loadedOp = dynamic_cast<const BinaryOpLayer&>(*loaded);
    const auto& op = dynamic_cast<const BinaryOpLayer&>(*layer);
    EXPECT_EQ(loadedOp.getIndexOfOther(), op.getIndexOfOther());
    EXPECT_EQ(loadedOp.getInfo(), op.getInfo());

    const DoubleTensor x = countingTensor({2, 4, 5});
    const DoubleTensor y = countingTensor(
        bb->bench.getCircuit().getNode(bb->aux).outputShape.getDimSizesWithNonDegenerateBatchSize(), 100);
    const DoubleTensor a = bb->bench.decryptFor(bb->op, bltRun(*bb, *layer, x, y));
    const DoubleTensor b = bb->bench.decryptFor(bb->op, bltRun(*bb, *loaded, x, y));
    // No tolerance is used: the two layers must carry out the same operations on the same values.
    EXPECT_EQ(tensorMaxDiff(a, b), 0);

    // A truncated form leaves the layer as it was.
    const std::string bytes = saved.str();
    std::istringstream cut(bytes.substr(0, bytes.size() - 2));
    EXPECT_THROW(loaded->load(cut), std::runtime_error);
    EXPECT_EQ(loadedOp.getInfo(), op.getInfo());
  }
}

// Only chain indices and operation counts are checked here, so the tensors are created without
// setting values.
TEST(BinaryLayersTest, LevelsAndRotationsOnTheEmptyContext)
{
  // Add: no level; the other [B, 1, 5] duplicated over a tile of 4: log2(4) rotations.
  {
    const auto he = tileEmpty(128);
    BinaryBench bb(he, ADD_BINARY_NODE, 1, false);
    bb.bench.validatePlain();
    const int top = he->getTopChainIndex();
    bb.bench.setRecord(bb.in, binLayout({4, 16, 2}, {4, 5, 2}), BLT_L3, top);
    bb.bench.setRecord(bb.aux, binLayout({4, 16, 2}, {1, 5, 2}), BLT_L3, top);
    const std::shared_ptr<HeLayer> layer = bb.bench.initLayer(bb.op);
    const auto ex = bb.bench.encryptFor(bb.in, DoubleTensor({2, 4, 5}));
    const auto ey = bb.bench.encryptFor(bb.aux, DoubleTensor({2, 1, 5}));
    CTileTensor out(*he);
    // Tracking starts after encryption and stops right after forward, so the counts belong to the
    // layer alone. Each operand fills one tile, which makes them the cost of a single tile.
    he->startOperationCountTrack();
    layer->forward({ex, ey}, out);
    he->stopOperationCountTrack();
    EXPECT_EQ(out.getChainIndex(), top);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), 2);
    // No multiplication is expected because the unused slots are not marked unknown and the factor
    // is left alone, so there is nothing to clear or scale.
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 0);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 0);
  }
  // Concat: within its declared depth.
  {
    const auto he = tileEmpty(128);
    auto bb = bltConcatBench(he, false, TTShape({4, 16, 2}));
    const std::shared_ptr<HeLayer> layer = bb->bench.initLayer(bb->op);
    CTileTensor out(*he);
    layer->forward(
        {bb->bench.encryptFor(bb->in, DoubleTensor({2, 4, 5})), bb->bench.encryptFor(bb->aux, DoubleTensor({2, 4, 1}))},
        out);
    EXPECT_GE(out.getChainIndex(), he->getTopChainIndex() - 1);
  }
}

TEST(BinaryLayersTest, AddOnTheEncryptedBackend)
{
  BinaryBench bb(tileSeal(64), ADD_BINARY_NODE, 1, true);
  bb.bench.validatePlain();
  const int top = bb.bench.getHe().getTopChainIndex();
  bb.bench.setRecord(bb.in, binLayout({4, 8, 2}, {4, 5, 2}), BLT_L3, top);
  // The scale of 0.5 is undone by the factor of 2 set below. The layouts agree, so this runs the
  // explicit multiplication together with a duplication on real ciphertexts.
  bb.bench.setRecord(bb.aux, binLayout({4, 8, 2}, {1, 5, 2}), BLT_L3, top, 0.5);
  bb.bench.node<BinaryOpNode>(bb.op).otherMultFactor = 2;
  const std::shared_ptr<HeLayer> layer = bb.bench.initLayer(bb.op);
  DoubleTensor x = countingTensor({2, 4, 5});
  // The 40 values reach 40 * 0.05 = 2 in size, and the tolerance below is 1e-3 times that size
  // because CKKS results are approximate.
  x.multiplyScalar(0.05);
  DoubleTensor y = countingTensor({2, 1, 5});
  y.multiplyScalar(-0.1);
  const CTileTensor out = bltRun(bb, *layer, x, y);
  const DoubleTensor expected = bb.bench.node<AddBinaryNode>(bb.op).tcComputeForwardPlain(bb.inOrder(x, y));
  EXPECT_LT(tensorMaxDiff(bb.bench.decryptFor(bb.op, out), expected), 1e-3 * 2.0);
}

} // namespace
} // namespace orvane::test
