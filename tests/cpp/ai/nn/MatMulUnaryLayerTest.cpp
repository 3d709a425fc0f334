// The product of an encrypted input with a plain weight matrix: the three methods against the
// plain node, the column move of the transformer's matrix-vector product, its complex packings,
// the split input layout, backward against the plain node (and the refusal of a plain weight),
// the saved form, levels on the empty context and one product on the encrypted backend.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/MatMulLayerTestUtils.h"
#include "ai/nn/layers/he/MatMulUnaryLayer.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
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

// Entry p of the permutation names the original dim held by packed dim p, so a [1, N, K] input
// keeps K in packed dim 0, N in packed dim 1 and the leading dim in packed dim 2. An input [1, 2,
// 16] therefore has packed original sizes {16, 2, 1}.
const TensorDimensionMapping MMU_T = TensorDimensionMapping::createFromPerm({2, 1, 0});

// mmuRun initialises the product layer of mb, runs it on x (encrypted by the input's record) and
// returns the layer; out receives the output.
std::shared_ptr<MatMulUnaryLayer> mmuRun(MatMulBench& mb, const DoubleTensor& x, CTileTensor& out)
{
  const auto layer = std::dynamic_pointer_cast<MatMulUnaryLayer>(mb.bench.initLayer(1));
  EXPECT_NE(layer, nullptr);
  layer->forwardWrapper({mb.bench.encryptFor(0, x)}, out);
  // The output must be recorded for node 1 before the caller goes on, because mmuExpectPlain
  // decrypts it by that node's record.
  mb.bench.recordOutput(1, *layer, out);
  return layer;
}

// mmuExpectPlain checks out against the plain node's product of x.
void mmuExpectPlain(MatMulBench& mb, const DoubleTensor& x, const CTileTensor& out, double tolerance = 1e-9)
{
  // The reference comes from the node's own plain weight, so the bench must still hold its weight
  // values when this is called.
  const DoubleTensor expected = mb.node().tcComputeForwardPlain({x});
  EXPECT_LT(tensorMaxDiff(mb.bench.decryptFor(1, out), expected), tolerance);
}

// ---------------------------------------------------------------- multiply and sum

TEST(MatMulUnaryLayerTest, MultiplyAndSumBroadcastsLeadingDims)
{
  struct Row
  {
    std::string name;
    std::vector<int> weightShape;
    bool weightIsLeft;
  };
  // The outputs are [2, 4, 5], [2, 4, 5] and [2, 5, 3]. In the last row the weight stands on the
  // left, so its 4 columns meet the input's dim 1 instead of its dim 2.
  const std::vector<Row> rows = {{"[2, 4, 3] x [3, 5]", {3, 5}, false},
                                 {"[2, 4, 3] x [2, 3, 5]: one matrix per sample", {2, 3, 5}, false},
                                 {"[5, 4] x [2, 4, 3]", {5, 4}, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The tile has 2 * 4 * 4 * 8 = 256 slots, the size of the mock context. Packed dim 3 holds no
    // input dim, hence its original size 1, and the input's dim of 3 leaves one slot of its tile
    // of 4 unused.
    MatMulBench mb(tileMockup(256), {}, {2, 4, 3}, mmWeight(r.weightShape), mmLayout({2, 4, 4, 8}, {2, 4, 3, 1}),
                   TensorDimensionMapping::createFromPerm({0, 1, 2, -1}), false, 1.0, r.weightIsLeft);
    const DoubleTensor x = countingTensor({2, 4, 3});
    CTileTensor out(mb.bench.getHe());
    const auto layer = mmuRun(mb, x, out);
    EXPECT_EQ(layer->getMatMulMethod(), MULTIPLY_AND_SUM);
    mmuExpectPlain(mb, x, out);
    // The weight decrypts back into the node's plain weight, by its mapping and scale.
    const std::shared_ptr<TcNode> dst = mb.node().cloneWithoutWeights();
    // The clone starts without weights, so the values compared below can come from nowhere but the
    // layer's encrypted weight.
    layer->decryptDecode(*dst);
    EXPECT_EQ(dst->getPlainWeights().at(0).getShape(), r.weightShape);
    EXPECT_LT(tensorMaxDiff(dst->getPlainWeights().at(0), mb.node().getPlainWeights().at(0)), 1e-9);
    EXPECT_EQ(out.getChainIndex(), mb.bench.getHe().getTopChainIndex() - 1);
  }
}

// ---------------------------------------------------------------- the column move

TEST(MatMulUnaryLayerTest, ColumnMoveOfTheMatrixVectorProduct)
{
  // Weight dim 1 in tiles of 16, the input's last dim (size 1) in a tile of 8.
  struct Row
  {
    int columns;
    std::vector<int> weightSizes;
    std::vector<int> dimsDuplicated;
  };
  // Columns that need several tiles of 16 move into the input's spare tile of 8, as far as it has
  // room. 64 columns are 4 tiles, so a factor 4 moves and one tile of 16 remains. 256 columns are
  // 16 tiles, but 8 is the limit, which leaves 32 columns in dim 1. 16 columns already fit one
  // tile, so nothing moves and dim 2 needs no duplication.
  const std::vector<Row> rows = {
      {256, {16, 32, 1, 8}, {2}}, {64, {16, 16, 1, 4}, {2}}, {32, {16, 16, 1, 2}, {2}}, {16, {16, 16, 1, 1}, {}}};
  const ComplexModeGuard guard(TRANSFORMER_COMPLEX_PACKED_NONE);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.columns);
    MatMulBench mb(tileMockup(128), mmTransformerOptions(), {1, 2, 16}, mmWeight({16, r.columns}),
                   mmLayout({16, 1, 8}, {16, 2, 1}), MMU_T);
    const DoubleTensor x = countingTensor({1, 2, 16}, -12);
    CTileTensor out(mb.bench.getHe());
    const auto layer = mmuRun(mb, x, out);
    EXPECT_EQ(layer->getMatMulMethod(), DIAGONALIZED_MAT_VEC);
    EXPECT_EQ(layer->getWeights().at(0)->getShape().getOriginalSizes(), r.weightSizes);
    EXPECT_EQ(layer->getDimsDuplicated(), r.dimsDuplicated);
    // After a move the columns are spread over weight dims 1 and 3, and the layer keeps no weight
    // layout. The unmoved weight of 16 columns keeps its single one.
    EXPECT_EQ(layer->getWeightLayouts().size(), r.dimsDuplicated.empty() ? 1u : 0u);
    mmuExpectPlain(mb, x, out);
  }
}

// The 8 columns fit the single tile of 8 in packed dim 0, so no column move takes place, and a
// general input mapping is then rejected while the layer initialises. The 32 columns used with the
// same input layout further down need 4 tiles and do move.
TEST(MatMulUnaryLayerTest, SplitLayoutWithoutAColumnMoveIsRefused)
{
  const ComplexModeGuard guard(TRANSFORMER_COMPLEX_PACKED_NONE);
  MatMulBench mb(tileMockup(32), mmTransformerOptions(), {1, 2, 16}, mmWeight({16, 8}), mmLayout({8, 2, 2}, {8, 2, 2}),
                 mmSplitMapping());
  // The text of the failed condition is compared, so rewording that assertion in the layer also
  // means changing it here.
  EXPECT_EQ(assertConditionOf([&] { mb.bench.initLayer(1); }), "!inputLayouts.at(0).isGeneralMapping()");
}

// deduceInfo is static and gets the mapping as an argument, so these cases need no initialised
// layer and the mapping recorded in the bench plays no part.
TEST(MatMulUnaryLayerTest, OtherSplitLayoutsAreRefused)
{
  MatMulBench mb(tileMockup(32), mmTransformerOptions(), {1, 2, 16}, mmWeight({16, 32}), mmLayout({8, 2, 2}, {8, 2, 2}),
                 mmSplitMapping());
  const MatMulUnaryNode& node = mb.node();
  const auto general = [](const std::vector<std::vector<int>>& lists, int order) {
    return std::vector<TensorDimensionMapping>{TensorDimensionMapping::createOriginalToPackedGeneral(lists, order)};
  };
  // The lists are the accepted ones of mmSplitMapping; the order 4 is the sole departure.
  EXPECT_EQ(assertConditionOf([&] {
              MatMulUnaryLayer::deduceInfo(node, general({{}, {1}, {2, 0}}, 4), DIAGONALIZED_MAT_VEC);
            }),
            "inMapping.getOrder() == 3");
  // The order inside a list matters: K over packed dims {0, 2} is rejected although the same two
  // dims are used as in {2, 0}.
  EXPECT_EQ(assertConditionOf([&] {
              MatMulUnaryLayer::deduceInfo(node, general({{}, {1}, {0, 2}}, 3), DIAGONALIZED_MAT_VEC);
            }),
            "inMapping.origToPackedDims(2) == ex");
  // Here neither original dim 0 nor dim 1 has a packed dim. The accepted case below also leaves
  // dim 1 unmapped, but gives packed dim 1 to original dim 0.
  EXPECT_EQ(assertConditionOf([&] {
              MatMulUnaryLayer::deduceInfo(node, general({{}, {}, {2, 0}}, 3), DIAGONALIZED_MAT_VEC);
            }),
            "inMapping.origToPackedDims(1) == vector<DimInt>{1}");
  // Original dim 0 in packed dim 1 takes the layout [2, 0, 1].
  const BinaryOpInfo info = MatMulUnaryLayer::deduceInfo(node, general({{1}, {}, {2, 0}}, 3), DIAGONALIZED_MAT_VEC);
  // The output keeps the input's layout, with the result's columns split over packed dims 2 and 0
  // as K was.
  EXPECT_EQ(info.outputLayout, general({{1}, {}, {2, 0}}, 3).at(0));
}

// ---------------------------------------------------------------- complex packing and layouts

TEST(MatMulUnaryLayerTest, ComplexPackingsAndSplitLayoutGiveThePlainProduct)
{
  struct Layout
  {
    std::string name;
    std::vector<int> inShape;
    std::vector<int> weightShape;
    TTShape layout;
    TensorDimensionMapping mapping;
    int slots;
  };
  // Both layouts fill 32 slots. In the first, K = 16 takes two tiles of 8 and the trailing tile
  // size 1 leaves no room for moved columns. In the second, K = 16 is split as 8 * 2 inside one
  // tile, and the 32 columns make 4 tiles of 8, of which a factor 2 can move.
  const std::vector<Layout> layouts = {
      {"split dims off: [1, 4, 16] x [16, 16]", {1, 4, 16}, {16, 16}, mmLayout({8, 4, 1}, {16, 4, 1}), MMU_T, 32},
      {"split dims on, columns moved: [1, 2, 16] x [16, 32]",
       {1, 2, 16},
       {16, 32},
       mmLayout({8, 2, 2}, {8, 2, 2}),
       mmSplitMapping(),
       32},
  };
  for (const Layout& l : layouts) {
    for (TransformerComplexPackedMode mode : {TRANSFORMER_COMPLEX_PACKED_NONE, TRANSFORMER_COMPLEX_PACKED_OTHER_DIM,
                                              TRANSFORMER_COMPLEX_PACKED_COMMON_DIM}) {
      SCOPED_TRACE(l.name + ", complex mode " + std::to_string(mode));
      // Declared before the bench, the guard is destroyed after the bench and the layer, so the
      // mode holds from initialisation to decryption and is restored before the next pass of the
      // loop.
      const ComplexModeGuard guard(mode);
      MatMulBench mb(tileMockup(l.slots), mmTransformerOptions(), l.inShape, mmWeight(l.weightShape), l.layout,
                     l.mapping);
      const DoubleTensor x = countingTensor(l.inShape, -20);
      CTileTensor out(mb.bench.getHe());
      const auto layer = mmuRun(mb, x, out);
      // The common dim is weight dim 0, the rows summed against K; the other dim is weight dim 1,
      // the columns. Without complex packing the shape reports -1.
      EXPECT_EQ(layer->getWeights().at(0)->getShape().getComplexPackedDim(),
                mode == TRANSFORMER_COMPLEX_PACKED_NONE ? -1 : (mode == TRANSFORMER_COMPLEX_PACKED_COMMON_DIM ? 0 : 1));
      EXPECT_EQ(layer->getOutputLayout(), l.mapping);
      mmuExpectPlain(mb, x, out);
      // Complex packing stays inside the product: the output is an ordinary real tile tensor in
      // each mode, so the next layer needs no knowledge of it.
      EXPECT_EQ(out.getShape().getComplexPackedDim(), -1);
    }
  }
}

// Encrypted arithmetic is approximate, so the tolerance is 1e-3 here against 1e-9 on the mock
// context. Dividing the input by 32 keeps the products small beside that absolute bound.
TEST(MatMulUnaryLayerTest, MatrixVectorProductOnTheEncryptedBackend)
{
  const ComplexModeGuard guard(TRANSFORMER_COMPLEX_PACKED_COMMON_DIM);
  MatMulBench mb(tileSeal(32, 3), mmTransformerOptions(), {1, 4, 16}, mmWeight({16, 16}),
                 mmLayout({8, 4, 1}, {16, 4, 1}), MMU_T);
  DoubleTensor x = countingTensor({1, 4, 16}, -32);
  x.multiplyScalar(1.0 / 32);
  CTileTensor out(mb.bench.getHe());
  mmuRun(mb, x, out);
  mmuExpectPlain(mb, x, out, 1e-3);
}

// ---------------------------------------------------------------- matrix-matrix product

TEST(MatMulUnaryLayerTest, MatrixMatrixProductOfTraining)
{
  // The fit flag, set by the bench before the layer initialises, goes with the matrix-matrix
  // method; the transformer benches without it get the matrix-vector one. The input [2, 4, 8]
  // times [8, 4] gives [2, 4, 4].
  MatMulBench mb(tileMockup(32), mmTransformerOptions(), {2, 4, 8}, mmWeight({8, 4}), mmLayout({4, 4, 2}, {8, 4, 2}),
                 MMU_T, true);
  const DoubleTensor x = countingTensor({2, 4, 8}, -30);
  CTileTensor out(mb.bench.getHe());
  const auto layer = mmuRun(mb, x, out);
  EXPECT_EQ(layer->getMatMulMethod(), DIAGONALIZED_MAT_MAT);
  EXPECT_TRUE(layer->getWeights().at(0)->isEncrypted());
  // The weight lies transposed: its columns in packed dim 0, its rows in packed dim 1, and packed
  // dim 2, which holds the input's samples, unmapped.
  EXPECT_EQ(layer->getWeightLayouts().at(0), TensorDimensionMapping::createFromPerm({1, 0, -1}));
  mmuExpectPlain(mb, x, out);
  // Three chain indexes for a product of ciphertexts.
  EXPECT_EQ(out.getChainIndex(), mb.bench.getHe().getTopChainIndex() - 3);
}

// ---------------------------------------------------------------- backward

// mmuBackward runs forward and backward of a matrix-matrix bench on x with output gradient g;
// returns the input gradients (the weight gradient is the layer's).
std::vector<std::shared_ptr<CTileTensor>> mmuBackward(MatMulBench& mb, HeLayer& layer, const DoubleTensor& x,
                                                      const DoubleTensor& g)
{
  // The same encrypted input serves both passes, since backward takes it again to form the weight
  // gradient.
  const auto ex = mb.bench.encryptFor(0, x);
  CTileTensor out(mb.bench.getHe());
  layer.forwardWrapper({ex}, out);
  mb.bench.recordOutput(1, layer, out);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // The output gradient is encrypted by node 1's record, so recordOutput has to come first. The
  // layer must already be initialised by the caller.
  layer.backwardWrapper(*mb.bench.encryptFor(1, g), {ex}, grads);
  return grads;
}

TEST(MatMulUnaryLayerTest, BackwardMatchesThePlainNode)
{
  for (double inputScale : {1.0, 2.0}) {
    SCOPED_TRACE(inputScale);
    MatMulBench mb(tileMockup(32), mmTransformerOptions(), {2, 4, 8}, mmWeight({8, 4}), mmLayout({4, 4, 2}, {8, 4, 2}),
                   MMU_T, true, inputScale);
    const auto layer = std::dynamic_pointer_cast<MatMulUnaryLayer>(mb.bench.initLayer(1));
    // The weight takes the inverse of the input's scale, so that the product has scale 1: an input
    // scale of 2 gives 0.5, and 2 * 0.5 = 1. Both values are exact in binary, which allows
    // comparison by equality.
    EXPECT_EQ(layer->getWeightScales(), (std::vector<double>{1 / inputScale}));
    const DoubleTensor x = countingTensor({2, 4, 8}, -30);
    const DoubleTensor g = countingTensor({2, 4, 4}, -15);
    const std::vector<std::shared_ptr<CTileTensor>> grads = mmuBackward(mb, *layer, x, g);

    // Cleared first, so that the plain gradient compared below belongs to this pass alone.
    mb.node().resetPlainGradients();
    const std::vector<DoubleTensor> expected = mb.node().tcComputeBackwardPlain(g, {x});
    ASSERT_EQ(grads.size(), 1u);
    EXPECT_LT(tensorMaxDiff(mb.bench.decryptFor(0, *grads[0]), expected[0]), 1e-9);
    // The weight gradient has the layout and scale of the weight itself, so both are needed to
    // turn it back into an [8, 4] matrix.
    const DoubleTensor weightGradient = TensorCircuitUtils::extractLogicalTensor(
        *layer->getGradients().at(0), layer->getWeightLayouts().at(0), layer->getWeightScales().at(0));
    EXPECT_LT(tensorMaxDiff(weightGradient, mb.node().getPlainGradients().at(0)), 1e-9);
  }
}

TEST(MatMulUnaryLayerTest, BackwardRefusals)
{
  // The matrix-vector product does not train.
  {
    const ComplexModeGuard guard(TRANSFORMER_COMPLEX_PACKED_NONE);
    MatMulBench mb(tileMockup(32), mmTransformerOptions(), {1, 4, 16}, mmWeight({16, 16}),
                   mmLayout({8, 4, 1}, {16, 4, 1}), MMU_T);
    const auto layer = mb.bench.initLayer(1);
    // Forward runs through for this method; the condition fails once backward is reached.
    EXPECT_EQ(assertConditionOf([&] {
                mmuBackward(mb, *layer, countingTensor({1, 4, 16}), DoubleTensor({1, 4, 16}));
              }),
              "matMulMethod == DIAGONALIZED_MAT_MAT");
  }
  // A plain weight cannot train: a training network refuses it when the layer initialises.
  MatMulBench mb(tileMockup(32), mmTransformerOptions(true), {2, 4, 8}, mmWeight({8, 4}),
                 mmLayout({4, 4, 2}, {8, 4, 2}), MMU_T, true);
  // The refusal comes from initLayer, before any input is encrypted. The expected text includes
  // the node's generated name, which ends in its index 1.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { mb.bench.initLayer(1); }),
            "Matrix_Multiplication_Unary (Matrix_Multiplication_Unary_1_orvane_autonamed): training needs "
            "encrypted weights, this layer's weight is plain");
}

// ---------------------------------------------------------------- saved form and levels

TEST(MatMulUnaryLayerTest, SavedAndReloadedLayerGivesTheSameResult)
{
  const ComplexModeGuard guard(TRANSFORMER_COMPLEX_PACKED_NONE);
  // 64 columns over tiles of 16 force a move by a factor 4, so the saved layer holds a weight
  // whose shape differs from the node's.
  MatMulBench mb(tileMockup(128), mmTransformerOptions(), {1, 2, 16}, mmWeight({16, 64}),
                 mmLayout({16, 1, 8}, {16, 2, 1}), MMU_T);
  const DoubleTensor x = countingTensor({1, 2, 16});
  CTileTensor out(mb.bench.getHe());
  const auto layer = mmuRun(mb, x, out);
  std::stringstream saved;
  const std::streamoff written = layer->save(saved);
  EXPECT_EQ(written, static_cast<std::streamoff>(saved.str().size()));
  // construct builds the layer without initialising it, so the plan, the method and the weight
  // used below all come from load.
  const auto loaded = std::dynamic_pointer_cast<MatMulUnaryLayer>(mb.bench.construct(1));
  EXPECT_EQ(loaded->load(saved), written);
  EXPECT_EQ(loaded->getMatMulMethod(), DIAGONALIZED_MAT_VEC);
  // The plan saved is the one after the column move.
  EXPECT_EQ(loaded->getInfo(), layer->getInfo());
  EXPECT_EQ(loaded->getDimsDuplicated(), (std::vector<int>{2}));
  CTileTensor again(mb.bench.getHe());
  loaded->forwardWrapper({mb.bench.encryptFor(0, x)}, again);
  // The mock context repeats the computation exactly, so the difference must be 0 and not merely
  // small.
  EXPECT_EQ(tensorMaxDiff(mb.bench.decryptFor(1, again), mb.bench.decryptFor(1, out)), 0);

  // A method outside the three is refused and leaves the layer as it was.
  std::string bytes = saved.str();
  // The method is the last four-byte integer of the saved form, lowest byte first. Setting the
  // byte 4 from the end to 7, with the other three zero, reads back as method 7. str() still
  // returns the whole buffer although load has consumed it.
  bytes[bytes.size() - 4] = 7;
  std::istringstream bad(bytes);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->load(bad); }), "Invalid matrix multiplication method 7");
  // The failed load hit a layer that was already loaded; its former method must survive.
  EXPECT_EQ(loaded->getMatMulMethod(), DIAGONALIZED_MAT_VEC);
}

// The empty context tracks chain indexes without slot values, so the input is just a shape and no
// result is compared with the plain node.
TEST(MatMulUnaryLayerTest, LevelsOnTheEmptyContextWithoutWeightValues)
{
  struct Row
  {
    std::string name;
    LayerBenchOptions options;
    bool fit;
    std::vector<int> inShape;
    std::vector<int> weightShape;
    TTShape layout;
    TensorDimensionMapping mapping;
    int levels;
  };
  const std::vector<Row> rows = {
      {"multiply and sum",
       {},
       false,
       {2, 4, 3},
       {3, 5},
       mmLayout({2, 4, 4, 8}, {2, 4, 3, 1}),
       TensorDimensionMapping::createFromPerm({0, 1, 2, -1}),
       1},
      {"matrix-vector", mmTransformerOptions(), false, {1, 4, 16}, {16, 16}, mmLayout({8, 4, 1}, {16, 4, 1}), MMU_T, 1},
      {"matrix-matrix", mmTransformerOptions(), true, {2, 4, 8}, {8, 4}, mmLayout({4, 4, 2}, {8, 4, 2}), MMU_T, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The context must have as many slots as a tile: 2 * 4 * 4 * 8 = 256 for the first row, and 32
    // for the other two.
    const int slots = r.layout.getNumSlotsInTile();
    MatMulBench mb(tileEmpty(slots), r.options, r.inShape, mmWeight(r.weightShape), r.layout, r.mapping, r.fit);
    // Cleared confidential weights: the empty context reads none.
    mb.node().setPlainWeight(0, DoubleTensor());
    CTileTensor out(mb.bench.getHe());
    mmuRun(mb, DoubleTensor(r.inShape), out);
    EXPECT_EQ(out.getChainIndex(), mb.bench.getHe().getTopChainIndex() - r.levels);
  }
}

} // namespace
} // namespace orvane::test
