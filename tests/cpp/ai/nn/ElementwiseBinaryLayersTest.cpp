// The element-wise product and difference of two encrypted inputs: broadcasting in both operand
// orders against the plain nodes, the difference always input 0 - input 1, the other operand's
// factor applied by the difference only, depth, equal general layouts, gradients against the plain
// backward at scales 1 and not 1, the refusal after a reordered operand, a product on the
// encrypted backend, and the saved form.

#include "ai/nn/BinaryLayerTestUtils.h"
#include "ai/nn/ElementLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/MulBinaryLayer.h"
#include "ai/nn/layers/he/SubBinaryLayer.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// ElementwiseBench: node 0 the input [batch, 4] (or [batch, 2, 4]), node 1 a second producer of
// shape auxSizes (a reduce or an identity transpose, only its record matters), node 2 the layer's
// node fed by (0, 1), or (1, 0) when auxFirst. Records are set by hand.
struct ElementwiseBench
{
  LayerTestBench bench;
  bool auxFirst;
  std::shared_ptr<BinaryOpLayer> layer;

  ElementwiseBench(std::shared_ptr<HeContext> he, NodeType type, bool auxFirstVal, bool sameShape = false)
      : bench(std::move(he)), auxFirst(auxFirstVal)
  {
    const int in =
        bench.addInput(NnDataShape(sameShape ? std::vector<int>{0, 2, 4} : std::vector<int>{0, 4}, true, false));
    const int aux = bench.addNode(sameShape ? TRANSPOSE_NODE : REDUCE_SUM_NODE, {in});
    if (sameShape)
      bench.node<TransposeNode>(aux).perm = {0, 1, 2};
    else {
      bench.node<ReduceSumNode>(aux).axis = 1;
      bench.node<ReduceSumNode>(aux).keepDims = true;
    }
    bench.addNode(type, auxFirst ? std::vector<int>{aux, in} : std::vector<int>{in, aux});
    bench.validatePlain();
  }

  // Records both producers, derives the node's scales and initialises the layer.
  void init(const TTShape& inShape, const TensorDimensionMapping& inMap, double inScale, const TTShape& auxShape,
            const TensorDimensionMapping& auxMap, double auxScale)
  {
    const int top = bench.getHe().getTopChainIndex();
    bench.setRecord(0, inShape, inMap, top, inScale);
    bench.setRecord(1, auxShape, auxMap, top, auxScale);
    bench.getCircuit().getNode(2).initScaleHandlingMembers();
    bench.initLayer(0);
    layer = std::dynamic_pointer_cast<BinaryOpLayer>(bench.initLayer(2));
  }

  template <class T>
  std::vector<T> inOrder(const T& input, const T& produced) const
  {
    return auxFirst ? std::vector<T>{produced, input} : std::vector<T>{input, produced};
  }
  // Returns the node index of input i of the layer's node.
  int producerOf(int i) const { return (i == 0) == auxFirst ? 1 : 0; }
};

// [batch, 4] with the features on packed dimension 0, and its [batch, 1] sum held fully duplicated
// (as the sum over a first dimension leaves it) or once with garbage in the unused slots.
const TensorDimensionMapping ewMapping = TensorDimensionMapping::createFromPerm({1, 0});
const TTShape ewFull = binLayout({4, 4}, {4, 2});
const TTShape ewSumDup = binLayout({4, 4}, {1, 2}, {0});
const TTShape ewSumOnce = binLayout({4, 4}, {1, 2});

struct EwRow
{
  std::string name;
  NodeType type;
  bool auxFirst;
  bool auxDuplicated;
  double auxScale;
  int levelsUsed;
};

// ewEncryptAux encrypts y by the aux record; without duplication its unused slots get garbage 7.
std::shared_ptr<CTileTensor> ewEncryptAux(ElementwiseBench& eb, const DoubleTensor& y, bool duplicated)
{
  if (duplicated)
    return eb.bench.encryptFor(1, y);
  DoubleTensor shifted = y;
  shifted.addScalar(-7);
  auto res = eb.bench.encryptFor(1, shifted);
  res->addScalar(7 * eb.bench.getCircuit().getNode(1).getOutputScaleFactor(), false);
  // The producer's record says so, and the layer is initialised from it again.
  eb.bench.getCircuit().getNode(1).getOutputMetadata().ttShape = res->getShape();
  eb.layer = std::dynamic_pointer_cast<BinaryOpLayer>(eb.bench.initLayer(2));
  return res;
}

TEST(ElementwiseBinaryLayersTest, ForwardAndGradientsAgainstThePlainNodes)
{
  const std::vector<EwRow> rows = {
      {"[B,4] * [B,1]", MUL_BINARY_NODE, false, true, 1.0, 1},
      {"[B,1] * [B,4]", MUL_BINARY_NODE, true, true, 1.0, 1},
      {"[B,4] * [B,1] scales 2 and 0.5", MUL_BINARY_NODE, false, true, 0.5, 1},
      {"[B,4] * [B,1] garbage cleared", MUL_BINARY_NODE, false, false, 1.0, 2},
      {"[B,4] - [B,1]", SUB_BINARY_NODE, false, true, 1.0, 0},
      {"[B,1] - [B,4]", SUB_BINARY_NODE, true, true, 1.0, 0},
      {"[B,4] - [B,1] scales 2 and 0.5", SUB_BINARY_NODE, false, true, 0.5, 1},
      {"[B,1] - [B,4] garbage cleared", SUB_BINARY_NODE, true, false, 1.0, 1},
  };
  for (const EwRow& r : rows) {
    SCOPED_TRACE(r.name);
    ElementwiseBench eb(tileMockup(16), r.type, r.auxFirst);
    const double inScale = r.auxScale == 1.0 ? 1.0 : 2.0;
    eb.init(ewFull, ewMapping, inScale, r.auxDuplicated ? ewSumDup : ewSumOnce, ewMapping, r.auxScale);
    const auto& node = eb.bench.node<BinaryOpNode>(2);
    const DoubleTensor x = countingTensor({2, 4}, -3);
    const DoubleTensor y = countingTensor({2, 1}, 5);
    const auto ex = eb.bench.encryptFor(0, x);
    const auto ey = ewEncryptAux(eb, y, r.auxDuplicated);
    EXPECT_EQ(eb.layer->getIndexOfOther(), r.auxFirst ? 0 : 1);
    EXPECT_FALSE(eb.layer->shouldReorderDimsAndModifyTileLayoutOfOther());
    // Only the difference applies the other operand's factor.
    EXPECT_EQ(eb.layer->shouldExplicitlyMultOther(), r.type == SUB_BINARY_NODE && r.auxScale != 1.0);
    EXPECT_EQ(eb.layer->getConsumedDepth(), r.type == MUL_BINARY_NODE ? 1 : 0);
    EXPECT_EQ(node.getOutputScaleFactor(), r.type == MUL_BINARY_NODE ? inScale * r.auxScale : inScale);

    const auto inputs = eb.inOrder<std::shared_ptr<const CTileTensor>>(ex, ey);
    CTileTensor out(eb.bench.getHe());
    eb.layer->forwardWrapper(inputs, out);
    eb.bench.recordOutput(2, *eb.layer, out);
    const std::vector<DoubleTensor> plainInputs = eb.inOrder(x, y);
    EXPECT_LT(tensorMaxDiff(eb.bench.decryptFor(2, out), node.tcComputeForwardPlain(plainInputs)), 1e-9);
    EXPECT_EQ(out.getChainIndex(), eb.bench.getHe().getTopChainIndex() - r.levelsUsed);

    // Gradients: the broadcast input's is summed back and duplicated as that input was.
    const DoubleTensor g = countingTensor({2, 4}, 2);
    HeTensorMetadata& outRecord = eb.bench.getCircuit().getNode(2).getOutputMetadata();
    outRecord.ttShape = elKnownSlots(outRecord.ttShape);
    const auto eg = eb.bench.encryptFor(2, g);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    eb.layer->backward(*eg, inputs, grads);
    ASSERT_EQ(grads.size(), 2u);
    const std::vector<DoubleTensor> expected = node.tcComputeBackwardPlain(g, plainInputs);
    for (int i : {0, 1}) {
      SCOPED_TRACE(i);
      const DoubleTensor got = eb.bench.decryptFor(eb.producerOf(i), *grads[i]);
      EXPECT_LT(tensorMaxDiff(got, expected[i]), 1e-9);
      EXPECT_EQ(grads[i]->getShape().getOriginalSizes(), inputs[i]->getShape().getOriginalSizes());
      if (inputs[i]->getShape().getDim(0).isFullyDuplicated()) {
        EXPECT_TRUE(grads[i]->getShape().getDim(0).isFullyDuplicated());
      }
    }
  }
}

TEST(ElementwiseBinaryLayersTest, BackwardRefusedWhenForwardReordersTheOtherOperand)
{
  for (NodeType type : {MUL_BINARY_NODE, SUB_BINARY_NODE}) {
    SCOPED_TRACE(type);
    ElementwiseBench eb(tileMockup(16), type, false);
    // The sum laid out (batch, features): its dimensions must be swapped onto the input's.
    eb.init(ewFull, ewMapping, 1.0, binLayout({4, 4}, {2, 1}), TensorDimensionMapping::createFromPerm({0, 1}), 1.0);
    ASSERT_TRUE(eb.layer->shouldReorderDimsAndModifyTileLayoutOfOther());
    const auto ex = eb.bench.encryptFor(0, countingTensor({2, 4}));
    const auto ey = eb.bench.encryptFor(1, countingTensor({2, 1}));
    CTileTensor out(eb.bench.getHe());
    eb.layer->forward({ex, ey}, out);
    eb.bench.recordOutput(2, *eb.layer, out);
    EXPECT_LT(tensorMaxDiff(eb.bench.decryptFor(2, out), eb.bench.node<BinaryOpNode>(2).tcComputeForwardPlain(
                                                             {countingTensor({2, 4}), countingTensor({2, 1})})),
              1e-9);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    EXPECT_EQ(assertConditionOf([&] {
                eb.layer->backward(out, {ex, ey}, grads);
              }),
              "!shouldReorderDimsAndModifyTileLayoutOfOther()");
    EXPECT_TRUE(grads.empty());
  }
}

TEST(ElementwiseBinaryLayersTest, EqualGeneralLayoutsUseTheGeneralizedPlan)
{
  const TensorDimensionMapping general = TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);
  const TTShape shape = binLayout({4, 2, 2}, {4, 2, 2});
  for (NodeType type : {MUL_BINARY_NODE, SUB_BINARY_NODE}) {
    SCOPED_TRACE(type);
    ElementwiseBench eb(tileMockup(16), type, false, true);
    eb.bench.getCircuit().getNode(0).inputShapes = {NnDataShape({0, 1, 8}, true, false)};
    eb.bench.getCircuit().getNode(0).outputShape = NnDataShape({0, 1, 8}, true, false);
    eb.bench.validatePlain();
    eb.init(shape, general, 1.0, shape, general, 1.0);
    EXPECT_EQ(eb.layer->getOutputLayout(), general);
    const DoubleTensor x = countingTensor({2, 1, 8});
    const DoubleTensor y = countingTensor({2, 1, 8}, 3);
    CTileTensor out(eb.bench.getHe());
    eb.layer->forward({eb.bench.encryptFor(0, x), eb.bench.encryptFor(1, y)}, out);
    eb.bench.recordOutput(2, *eb.layer, out);
    EXPECT_LT(tensorMaxDiff(eb.bench.decryptFor(2, out), eb.bench.node<BinaryOpNode>(2).tcComputeForwardPlain({x, y})),
              1e-9);
    // Unequal general layouts are refused.
    eb.bench.getCircuit().getNode(1).getOutputMetadata().tensorDimensionMapping =
        TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {0, 2}}, 3);
    EXPECT_EQ(assertConditionOf([&] { eb.bench.initLayer(2); }),
              "inputLayouts.at(1 - indexOfOther) == inputLayouts.at(indexOfOther)");
  }
}

TEST(ElementwiseBinaryLayersTest, BroadcastProductOnTheEncryptedBackend)
{
  ElementwiseBench eb(tileSeal(16), MUL_BINARY_NODE, false);
  eb.init(ewFull, ewMapping, 1.0, ewSumDup, ewMapping, 1.0);
  DoubleTensor x = countingTensor({2, 4}, -3);
  x.multiplyScalar(0.25);
  DoubleTensor y = countingTensor({2, 1}, 1);
  y.multiplyScalar(0.5);
  CTileTensor out(eb.bench.getHe());
  eb.layer->forward({eb.bench.encryptFor(0, x), eb.bench.encryptFor(1, y)}, out);
  eb.bench.recordOutput(2, *eb.layer, out);
  EXPECT_LT(tensorMaxDiff(eb.bench.decryptFor(2, out), eb.bench.node<BinaryOpNode>(2).tcComputeForwardPlain({x, y})),
            1e-4);
}

TEST(ElementwiseBinaryLayersTest, SavedFormIsTheBinaryBaseForm)
{
  for (NodeType type : {MUL_BINARY_NODE, SUB_BINARY_NODE}) {
    SCOPED_TRACE(type);
    ElementwiseBench eb(tileMockup(16), type, true);
    eb.init(ewFull, ewMapping, 1.0, ewSumDup, ewMapping, 1.0);
    const std::string bytes = elBytes(*eb.layer);
    const auto loaded = std::dynamic_pointer_cast<BinaryOpLayer>(elLoad(eb.bench, 2, bytes));
    EXPECT_EQ(loaded->getType(), type);
    EXPECT_EQ(loaded->getIndexOfOther(), 0);
    EXPECT_EQ(loaded->getInfo().permToApplyOnOther, eb.layer->getInfo().permToApplyOnOther);
    EXPECT_EQ(loaded->getConsumedDepth(), type == MUL_BINARY_NODE ? 1 : 0);
    EXPECT_EQ(elBytes(*loaded), bytes);
  }
}

} // namespace
} // namespace orvane::test
