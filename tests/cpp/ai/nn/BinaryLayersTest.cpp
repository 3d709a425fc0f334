// The two-operand layers: addition with broadcasting and operand adaptation (remap, duplication,
// clearing, the other operand's factor), concatenation, their backward passes against the plain
// nodes, levels on the empty context, and their saved form.

#include "ai/nn/BinaryLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/BinaryOpLayer.h"
#include "ai/tc/nodes/AddBinaryNode.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

const TensorDimensionMapping BLT_L3 = TensorDimensionMapping::createFromPerm({1, 2, 0});
const TensorDimensionMapping BLT_L4 = TensorDimensionMapping::createFromPerm({1, 2, -1, 0});

// AddRow is one addition: the layouts of both producers, the operand order, the other operand's
// factor (its record's scale is 1 / factor), and what the layer must do.
struct AddRow
{
  std::string name;
  int reduceAxis;
  bool auxFirst;
  TTShape inShape;
  TensorDimensionMapping inMapping;
  TTShape auxShape;
  TensorDimensionMapping auxMapping;
  double factor;
  bool remap;
  int levelsUsed;
  // Whether the other operand's unused slots hold garbage, marked unknown.
  bool garbage = false;
};

std::vector<AddRow> bltAddRows()
{
  const TTShape full3 = binLayout({4, 16, 2}, {4, 5, 2});
  const TTShape full4 = binLayout({4, 8, 2, 2}, {4, 5, 1, 2});
  // [B, 1, 5] laid out (unmapped, 5, 1, batch): after the remap its size-1 dim lands on packed 0,
  // which the other's own layout holds fully duplicated.
  const TTShape crossed = binLayout({4, 8, 2, 2}, {1, 5, 1, 2}, {0});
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
  for (const AddRow& r : bltAddRows()) {
    SCOPED_TRACE(r.name);
    BinaryBench bb(tileMockup(128), ADD_BINARY_NODE, r.reduceAxis, r.auxFirst);
    bb.bench.validatePlain();
    const int top = bb.bench.getHe().getTopChainIndex();
    bb.bench.setRecord(bb.in, r.inShape, r.inMapping, top);
    bb.bench.setRecord(bb.aux, r.auxShape, r.auxMapping, top, 1.0 / r.factor);
    bb.bench.node<BinaryOpNode>(bb.op).otherMultFactor = r.factor;

    const DoubleTensor x = countingTensor({2, 4, 5});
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
      ASSERT_TRUE(ey->getShape().getDim(0).getAreUnusedSlotsUnknown());
      bb.bench.setRecord(bb.aux, ey->getShape(), r.auxMapping, top);
    }

    const auto layer = std::dynamic_pointer_cast<BinaryOpLayer>(bb.bench.initLayer(bb.op));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getIndexOfOther(), r.auxFirst ? 0 : 1);
    EXPECT_EQ(layer->shouldReorderDimsAndModifyTileLayoutOfOther(), r.remap);
    EXPECT_EQ(layer->shouldExplicitlyMultOther(), !r.remap && r.factor != 1.0);
    EXPECT_EQ(layer->getOutputLayout(), r.inMapping);
    const std::vector<double> exBefore = TTEncoder(bb.bench.getHe()).decryptDecodeDouble(*ex).getFlattened();
    const std::vector<double> eyBefore = TTEncoder(bb.bench.getHe()).decryptDecodeDouble(*ey).getFlattened();
    CTileTensor out(bb.bench.getHe());
    layer->forwardWrapper(bb.inOrder<std::shared_ptr<const CTileTensor>>(ex, ey), out);
    bb.bench.recordOutput(bb.op, *layer, out);

    const DoubleTensor expected = bb.bench.node<AddBinaryNode>(bb.op).tcComputeForwardPlain(bb.inOrder(x, y));
    EXPECT_LT(tensorMaxDiff(bb.bench.decryptFor(bb.op, out), expected), 1e-9);
    EXPECT_EQ(out.getChainIndex(), top - r.levelsUsed);
    EXPECT_EQ(out.getShape().getOriginalSizes(), r.inShape.getOriginalSizes());
    // The caller's tensors are untouched.
    EXPECT_EQ(TTEncoder(bb.bench.getHe()).decryptDecodeDouble(*ex).getFlattened(), exBefore);
    EXPECT_EQ(TTEncoder(bb.bench.getHe()).decryptDecodeDouble(*ey).getFlattened(), eyBefore);
  }
}

} // namespace
} // namespace orvane::test
