// The product and difference with a constant of the network: broadcasting of the constant at
// encoding and of the input at run time against the plain nodes, weight scales, constant - input,
// the empty context, the product's gradients against the plain backward at scales 1 and not 1,
// the difference's refusals, and the saved forms.

#include "ai/nn/BinaryLayerTestUtils.h"
#include "ai/nn/ElementLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/MulUnaryLayer.h"
#include "ai/nn/layers/he/SubUnaryLayer.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/MulUnaryNode.h"
#include "ai/tc/nodes/SubUnaryNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensor.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// UnaryCase is one layer of type on an input of the given sizes (batch 0) and record, with a
// constant of weightShape; outScale only matters for the product.
struct UnaryCase
{
  std::string name;
  NodeType type;
  std::vector<int> inSizes;
  TTShape shape;
  TensorDimensionMapping mapping;
  std::vector<int> weightShape;
  double inScale = 1.0;
  double outScale = 1.0;
  bool weightIsLeft = false;
  bool garbage = false;
  std::vector<int> dupInStable = {};
  int levelsUsed = 0;
};

// UnaryBench is input -> the layer's node, whose constant counts from -2.
struct UnaryBench
{
  LayerTestBench bench;
  DoubleTensor constant;

  UnaryBench(std::shared_ptr<HeContext> he, const UnaryCase& c) : bench(std::move(he))
  {
    bench.getCircuit().setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    const int in = bench.addInput(NnDataShape(c.inSizes, true, false));
    TcNode& node = bench.getCircuit().getNode(bench.addNode(c.type, {in}));
    node.setPlainWeightShape(0, c.weightShape);
    constant = countingTensor(c.weightShape, -2);
    node.setPlainWeight(0, constant);
    if (c.type == SUB_UNARY_NODE)
      dynamic_cast<SubUnaryNode&>(node).weightIsLeft = c.weightIsLeft;
    bench.validatePlain();
    bench.setRecord(in, c.shape, c.mapping, bench.getHe().getTopChainIndex(), c.inScale);
    node.initScaleHandlingMembers();
    if (c.type == MUL_UNARY_NODE)
      node.getOutputMetadata().scaleFactor = c.outScale;
  }
};

// unaryLogical returns the logical sizes of an input with batch 2.
std::vector<int> unaryLogical(std::vector<int> sizes)
{
  sizes[0] = 2;
  return sizes;
}

// unaryEncrypt encrypts x by the input record; with garbage its unused slots hold 7 and are
// marked unknown, in the tensor and in the record.
std::shared_ptr<CTileTensor> unaryEncrypt(UnaryBench& ub, const DoubleTensor& x, bool garbage)
{
  if (!garbage)
    return ub.bench.encryptFor(0, x);
  DoubleTensor shifted = x;
  shifted.addScalar(-7);
  auto res = ub.bench.encryptFor(0, shifted);
  res->addScalar(7 * ub.bench.getCircuit().getNode(0).getOutputScaleFactor(), false);
  ub.bench.getCircuit().getNode(0).getOutputMetadata().ttShape = res->getShape();
  return res;
}

const TensorDimensionMapping unaryL3 = TensorDimensionMapping::createFromPerm({1, 2, 0});
const TensorDimensionMapping unaryL2 = TensorDimensionMapping::createFromPerm({1, 0});

std::vector<UnaryCase> unaryCases()
{
  const TTShape s3 = binLayout({4, 2, 2}, {3, 4, 2});
  const TTShape s2 = binLayout({8, 2}, {1, 2});
  return {
      // [4] on [B, 3, 4]: duplicated at encoding, nothing at run time.
      {"[B,3,4] * [4]", MUL_UNARY_NODE, {0, 3, 4}, s3, unaryL3, {4}, 1.0, 1.0, false, false, {}, 1},
      {"[B,3,4] * [4] scales 2 -> 6", MUL_UNARY_NODE, {0, 3, 4}, s3, unaryL3, {4}, 2.0, 6.0, false, false, {}, 1},
      // [B, 1] x [1, 5]: the input is cleared and duplicated at run time.
      {"[B,1] * [1,5]", MUL_UNARY_NODE, {0, 1}, s2, unaryL2, {1, 5}, 1.0, 1.0, false, true, {0}, 2},
      {"[B,3,4] - [4]", SUB_UNARY_NODE, {0, 3, 4}, s3, unaryL3, {4}, 2.0, 1.0, false, false, {}, 0},
      {"[4] - [B,3,4]", SUB_UNARY_NODE, {0, 3, 4}, s3, unaryL3, {4}, 0.5, 1.0, true, false, {}, 0},
      {"[1,5] - [B,1]", SUB_UNARY_NODE, {0, 1}, s2, unaryL2, {1, 5}, 1.0, 1.0, true, true, {0}, 1},
  };
}

TEST(ElementwiseUnaryLayersTest, ForwardAgainstThePlainNodes)
{
  for (const UnaryCase& c : unaryCases()) {
    SCOPED_TRACE(c.name);
    UnaryBench ub(tileMockup(16), c);
    const DoubleTensor x = countingTensor(unaryLogical(c.inSizes), -3);
    const auto input = unaryEncrypt(ub, x, c.garbage);
    ub.bench.initLayer(0);
    const std::shared_ptr<HeLayer> layer = ub.bench.initLayer(1);
    const double weightScale = c.type == MUL_UNARY_NODE ? c.outScale / c.inScale : c.inScale;
    EXPECT_EQ(layer->getWeightScales(), std::vector<double>{weightScale});
    EXPECT_EQ(layer->getWeightNames(), std::vector<std::string>{"Weights"});
    if (c.type == MUL_UNARY_NODE) {
      const auto& mul = dynamic_cast<const MulUnaryLayer&>(*layer);
      EXPECT_EQ(mul.getDimsDuplicated(), c.dupInStable);
      EXPECT_EQ(mul.requiresClear(), c.garbage);
      EXPECT_EQ(layer->getWeightLayouts().size(), 1u);
    } else {
      const auto& sub = dynamic_cast<const SubUnaryLayer&>(*layer);
      EXPECT_EQ(sub.getDimsDuplicated(), c.dupInStable);
      EXPECT_EQ(sub.requiresClear(), c.garbage);
      EXPECT_TRUE(layer->getWeightLayouts().empty());
    }
    // The constant is duplicated at encoding where the input is larger: its weight tensor has the
    // input's tile sizes.
    EXPECT_EQ(layer->getWeights()[0]->getShape().getTileSizes(), c.shape.getTileSizes());

    CTileTensor out(ub.bench.getHe());
    layer->forwardWrapper({input}, out);
    ub.bench.recordOutput(1, *layer, out);
    const DoubleTensor expected = ub.bench.getCircuit().getNode(1).tcComputeForwardPlain({x});
    EXPECT_LT(tensorMaxDiff(ub.bench.decryptFor(1, out), expected), 1e-9);
    EXPECT_EQ(out.getChainIndex(), ub.bench.getHe().getTopChainIndex() - c.levelsUsed);
  }
}

TEST(ElementwiseUnaryLayersTest, ProductGradientsAgainstThePlainBackward)
{
  for (const UnaryCase& c : unaryCases()) {
    if (c.type != MUL_UNARY_NODE)
      continue;
    SCOPED_TRACE(c.name);
    UnaryBench ub(tileBootstrappableMockup(16, 10, 10, 1), c);
    const DoubleTensor x = countingTensor(unaryLogical(c.inSizes), -3);
    const auto input = unaryEncrypt(ub, x, c.garbage);
    ub.bench.initLayer(0);
    const std::shared_ptr<HeLayer> layer = ub.bench.initLayer(1);
    CTileTensor out(ub.bench.getHe());
    layer->forward({input}, out);
    ub.bench.recordOutput(1, *layer, out);

    TcNode& node = ub.bench.getCircuit().getNode(1);
    const DoubleTensor g = countingTensor(node.outputShape.getDimSizesWithNonDegenerateBatchSize(), 1);
    HeTensorMetadata& outRecord = node.getOutputMetadata();
    outRecord.ttShape = elKnownSlots(outRecord.ttShape);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    layer->backwardWrapper(*ub.bench.encryptFor(1, g), {input}, grads);
    ASSERT_EQ(grads.size(), 1u);
    const std::vector<DoubleTensor> expected = node.tcComputeBackwardPlainWrapper(g, {x});
    EXPECT_LT(tensorMaxDiff(elExpandTo(ub.bench.decryptFor(0, *grads[0]), x.getShape()), expected[0]), 1e-9);
    const DoubleTensor weightGradient = TensorCircuitUtils::extractLogicalTensor(
        *layer->getGradients()[0], layer->getWeightLayouts()[0], layer->getWeightScales()[0]);
    EXPECT_LT(tensorMaxDiff(weightGradient, node.getPlainGradients()[0]), 1e-9);

    // One descent step on both sides (the weight is brought back to its chain index by a
    // bootstrap): the layer then multiplies by its new weight.
    layer->updateWeights(0.125);
    node.updatePlainWeights(0.125);
    CTileTensor stepped(ub.bench.getHe());
    layer->forward({input}, stepped);
    EXPECT_LT(tensorMaxDiff(ub.bench.decryptFor(1, stepped), node.tcComputeForwardPlain({x})), 1e-9);
  }
}

TEST(ElementwiseUnaryLayersTest, DifferenceRefusesTrainingAndGeneralLayouts)
{
  const UnaryCase c = unaryCases()[3];
  UnaryBench ub(tileMockup(16), c);
  const auto input = ub.bench.encryptFor(0, countingTensor({2, 3, 4}));
  ub.bench.initLayer(0);
  const std::shared_ptr<HeLayer> layer = ub.bench.initLayer(1);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->backwardWrapper(*input, {input}, grads); }),
            "HeLayer::backward method not implemented");

  ub.bench.getCircuit().getNode(0).getOutputMetadata().tensorDimensionMapping =
      TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0}, {1}}, 3);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { ub.bench.initLayer(1); }), "not implemented for generalized");
  EXPECT_THROW(SubUnaryLayer(ub.bench.getHe(), ub.bench.getNnContext(), 0), std::bad_cast);
  EXPECT_THROW(MulUnaryLayer(ub.bench.getHe(), ub.bench.getNnContext(), 1), std::bad_cast);
}

TEST(ElementwiseUnaryLayersTest, EmptyContextEncodesZerosOfTheDeclaredShapeWithoutPlainWeights)
{
  for (const UnaryCase& c : unaryCases()) {
    SCOPED_TRACE(c.name);
    UnaryBench ub(tileEmpty(16), c);
    ub.bench.getCircuit().getNode(1).setPlainWeight(0, DoubleTensor());
    ub.bench.initLayer(0);
    const std::shared_ptr<HeLayer> layer = ub.bench.initLayer(1);
    ASSERT_NE(layer->getWeights()[0], nullptr);
    EXPECT_EQ(layer->getWeights()[0]->getShape().getTileSizes(), c.shape.getTileSizes());
  }
}

TEST(ElementwiseUnaryLayersTest, SavedFormKeepsThePlanAndTheWeight)
{
  for (const UnaryCase& c : unaryCases()) {
    SCOPED_TRACE(c.name);
    UnaryBench ub(tileMockup(16), c);
    const DoubleTensor x = countingTensor(unaryLogical(c.inSizes), -3);
    const auto input = unaryEncrypt(ub, x, c.garbage);
    ub.bench.initLayer(0);
    const std::shared_ptr<HeLayer> layer = ub.bench.initLayer(1);
    const std::string bytes = elBytes(*layer);
    const std::shared_ptr<HeLayer> loaded = elLoad(ub.bench, 1, bytes);
    EXPECT_EQ(elBytes(*loaded), bytes);
    CTileTensor a(ub.bench.getHe());
    CTileTensor b(ub.bench.getHe());
    layer->forward({input}, a);
    loaded->forward({input}, b);
    EXPECT_EQ(TensorCircuitUtils::extractLogicalTensor(a, layer->getOutputLayout(), 1.0).getFlattened(),
              TensorCircuitUtils::extractLogicalTensor(b, loaded->getOutputLayout(), 1.0).getFlattened());
    // A truncated form leaves the layer as it was.
    EXPECT_THROW(elLoad(ub.bench, 1, bytes.substr(0, bytes.size() - 3)), std::runtime_error);
    std::istringstream truncated(bytes.substr(0, bytes.size() - 3));
    EXPECT_THROW(loaded->load(truncated), std::runtime_error);
    EXPECT_EQ(elBytes(*loaded), bytes);
  }
}

} // namespace
} // namespace orvane::test
