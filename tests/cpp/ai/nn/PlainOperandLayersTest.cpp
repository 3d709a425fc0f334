// The layers with a plain operand: the plain addition (a bias and a weight larger than the input,
// the general-layout refusal) and batch normalisation (with and without its multiplication),
// against the plain nodes, with their levels, counts and saved form.

#include "ai/nn/BinaryLayerTestUtils.h"
#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/tc/nodes/AddUnaryNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// ---------------------------------------------------------------- plain addition

// BiasBench: input [B, 4, 5] laid out in that order (tiles [2, 4, 8]) -> plus a bias [5].
struct BiasBench
{
  LayerTestBench bench;
  DoubleTensor bias = countingTensor({5}, 10);

  explicit BiasBench(std::shared_ptr<HeContext> he, double scale = 1.0) : bench(std::move(he))
  {
    bench.addInput(NnDataShape({0, 4, 5}, true, false));
    bench.addNode(ADD_UNARY_NODE, {0});
    bench.getCircuit().getNode(1).setPlainWeightShape(0, {5});
    bench.validatePlain();
    bench.getCircuit().getNode(1).setPlainWeight(0, bias);
    bench.setRecord(0, binLayout({2, 4, 8}, {2, 4, 5}), TensorDimensionMapping::createFromPerm({0, 1, 2}),
                    bench.getHe().getTopChainIndex(), scale);
  }
};

TEST(PlainOperandLayersTest, BiasIsEncodedDuplicatedAndAddedWithoutTouchingTheInput)
{
  BiasBench bb(tileMockup(64), 2.0);
  const DoubleTensor x = countingTensor({2, 4, 5});
  const std::vector<std::shared_ptr<CTileTensor>> out = bb.bench.run(*bb.bench.encryptFor(0, x));
  const auto& layer = dynamic_cast<const AddUnaryLayer&>(*bb.bench.getNet().getLayerSlots().at(1));
  EXPECT_EQ(layer.getInfo().permToApplyOnOther, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(layer.getInfo().dimsToDupInOther, (std::vector<int>{0, 1}));
  EXPECT_TRUE(layer.getDimsDuplicated().empty());
  EXPECT_FALSE(layer.requiresClear());
  EXPECT_EQ(layer.getWeightLayouts().at(0), TensorDimensionMapping::createFromPerm({-1, -1, 0}));
  EXPECT_EQ(layer.getWeightScales(), (std::vector<double>{2.0}));
  const TileTensor& w = *layer.getWeights().at(0);
  EXPECT_TRUE(w.getShape().getDim(0).isFullyDuplicated());
  EXPECT_TRUE(w.getShape().getDim(1).isFullyDuplicated());
  EXPECT_EQ(w.getShape().getDim(2).getOriginalSize(), 5);
  EXPECT_EQ(w.getChainIndex(), bb.bench.getHe().getTopChainIndex());

  const std::vector<DoubleTensor> plain = bb.bench.runPlain(x);
  EXPECT_LT(tensorMaxDiff(bb.bench.decryptFor(1, *out[1]), plain[1]), 1e-9);
  EXPECT_EQ(out[1]->getChainIndex(), bb.bench.getHe().getTopChainIndex());
  EXPECT_EQ(out[1]->getShape().getOriginalSizes(), out[0]->getShape().getOriginalSizes());
  EXPECT_LT(tensorMaxDiff(bb.bench.decryptFor(0, *out[0]), x), 1e-9);
}

// bltGarbageInput returns y encrypted for node i's record with 7 in every unused slot, and
// records the resulting shape (unused slots unknown).
std::shared_ptr<CTileTensor> pltGarbageInput(LayerTestBench& bench, int i, const DoubleTensor& y,
                                             const TensorDimensionMapping& mapping)
{
  DoubleTensor shifted = y;
  shifted.addScalar(-7);
  auto res = bench.encryptFor(i, shifted);
  res->addScalar(7, false);
  bench.setRecord(i, res->getShape(), mapping, res->getChainIndex());
  return res;
}

TEST(PlainOperandLayersTest, InputSmallerThanTheWeightIsClearedAndDuplicated)
{
  for (bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "unknown unused slots" : "known unused slots");
    // [B, 4, 5] -> sum over dim 1 [B, 1, 5] -> + weight [4, 5].
    LayerTestBench bench(tileMockup(128));
    bench.addInput(NnDataShape({0, 4, 5}, true, false));
    const int sum = bench.addNode(REDUCE_SUM_NODE, {0});
    bench.node<ReduceSumNode>(sum).axis = 1;
    bench.node<ReduceSumNode>(sum).keepDims = true;
    const int add = bench.addNode(ADD_UNARY_NODE, {sum});
    bench.getCircuit().getNode(add).setPlainWeightShape(0, {4, 5});
    bench.validatePlain();
    const DoubleTensor w = countingTensor({4, 5}, -30);
    bench.getCircuit().getNode(add).setPlainWeight(0, w);
    const TensorDimensionMapping mapping = TensorDimensionMapping::createFromPerm({1, 2, 0});
    const int top = bench.getHe().getTopChainIndex();
    bench.setRecord(sum, binLayout({4, 16, 2}, {1, 5, 2}), mapping, top);
    const DoubleTensor y = countingTensor({2, 1, 5});
    const auto ey = garbage ? pltGarbageInput(bench, sum, y, mapping) : bench.encryptFor(sum, y);

    bench.getCircuit().getNode(add).initScaleHandlingMembers();
    const auto layer = std::dynamic_pointer_cast<AddUnaryLayer>(bench.initLayer(add));
    EXPECT_EQ(layer->getDimsDuplicated(), (std::vector<int>{0}));
    EXPECT_EQ(layer->requiresClear(), garbage);
    EXPECT_EQ(layer->getWeights().at(0)->getChainIndex(), top - (garbage ? 1 : 0));
    EXPECT_TRUE(layer->getWeights().at(0)->getShape().getDim(2).isFullyDuplicated());

    CTileTensor out(bench.getHe());
    layer->forwardWrapper({ey}, out);
    bench.recordOutput(add, *layer, out);
    const DoubleTensor expected = bench.node<AddUnaryNode>(add).tcComputeForwardPlain({y});
    EXPECT_EQ(expected.getShape(), (std::vector<int>{2, 4, 5}));
    EXPECT_LT(tensorMaxDiff(bench.decryptFor(add, out), expected), 1e-9);
    EXPECT_EQ(out.getChainIndex(), top - (garbage ? 1 : 0));
  }
}

TEST(PlainOperandLayersTest, WeightOfThreeDimsUnderAGeneralLayoutIsRefused)
{
  LayerTestBench bench(tileMockup(64));
  bench.addInput(NnDataShape({0, 4, 8}, true, false));
  bench.addNode(ADD_UNARY_NODE, {0});
  bench.getCircuit().getNode(1).setPlainWeightShape(0, {1, 4, 8});
  bench.validatePlain();
  bench.getCircuit().getNode(1).setPlainWeight(0, countingTensor({1, 4, 8}));
  bench.setRecord(0, binLayout({2, 4, 8}, {2, 4, 4}),
                  TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3),
                  bench.getHe().getTopChainIndex());
  const std::shared_ptr<HeLayer> layer = bench.construct(1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->init(bench.getCircuit().getNode(1)); }),
            "Add_Unary (Add_Unary_1_orvane_autonamed): a weight of 3 dims has no tile layout under the general "
            "input layout plainToPacked: [[], [1], [2,0]] (packedOrder=3) packedToPlain=2,1,2,");
  EXPECT_FALSE(layer->isInitialized());
  EXPECT_EQ(layer->getWeights().at(0), nullptr);
}

TEST(PlainOperandLayersTest, AddUnaryOnTheEmptyContextAndBackward)
{
  // On the empty context the weight is a zero tensor of the declared shape; only levels count.
  const auto he = tileEmpty(64);
  BiasBench bb(he);
  bb.bench.getCircuit().getNode(1).clearPlainWeights();
  he->startOperationCountTrack();
  const auto out = bb.bench.run(*bb.bench.encryptFor(0, DoubleTensor({2, 4, 5})));
  he->stopOperationCountTrack();
  EXPECT_EQ(out[1]->getChainIndex(), he->getTopChainIndex());
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), 0);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 0);

  // Backward against the plain node: the weight gradient sums the output gradient over the
  // broadcast dims, the input gradient is the output gradient.
  BiasBench mb(tileMockup(64));
  const DoubleTensor x = countingTensor({2, 4, 5});
  const auto outputs = mb.bench.run(*mb.bench.encryptFor(0, x));
  const std::shared_ptr<HeLayer> layer = mb.bench.getNet().getLayerSlots().at(1);
  const DoubleTensor g = countingTensor({2, 4, 5}, -3);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  layer->backwardWrapper(*mb.bench.encryptFor(1, g), {outputs[0]}, grads);
  TcNode& node = mb.bench.getCircuit().getNode(1);
  node.resetPlainGradients();
  const std::vector<DoubleTensor> expected = node.tcComputeBackwardPlain(g, {x});
  ASSERT_EQ(grads.size(), 1u);
  EXPECT_LT(tensorMaxDiff(mb.bench.decryptFor(1, *grads[0]), expected[0]), 1e-9);
  DoubleTensor weightGradient =
      TensorCircuitUtils::extractLogicalTensor(*layer->getGradients().at(0), layer->getWeightLayouts().at(0), 1.0);
  EXPECT_LT(tensorMaxDiff(weightGradient, node.getPlainGradients().at(0)), 1e-9);
  // A weight scale other than the output scale is refused.
  node.getOutputMetadata().scaleFactor = 3;
  EXPECT_EQ(assertConditionOf([&] { layer->backward(*mb.bench.encryptFor(1, g), {outputs[0]}, grads); }),
            "getTcNode().getInputScaleFactor() == getTcNode().getOutputScaleFactor()");
}

// ---------------------------------------------------------------- batch normalisation

// BnBench: input [B, 2, 2, 3] channels last laid out (rows, cols, channels, batch) in tiles
// [2, 2, 4, 2], normalised along the channels.
struct BnBench
{
  LayerTestBench bench;
  DoubleTensor means{3}, vars{3}, scales{3}, biases{3};

  BnBench(std::shared_ptr<HeContext> he, bool identity, PerFeatureScalesPropagation propagation, double scale = 1.0)
      : bench(std::move(he), LayerBenchOptions{NONE, "", "regular", propagation == NO_PROPAGATION})
  {
    bench.addInput(NnDataShape({0, 2, 2, 3}, true, false));
    bench.addNode(BATCH_NORM_NODE, {0});
    BatchNormNode& bn = bench.node<BatchNormNode>(1);
    bn.axis = 3;
    bn.epsilon = identity ? 0 : 0.5;
    bench.validatePlain();
    means.init({3}, identity ? std::vector<double>{0, 0, 0} : std::vector<double>{0.5, -1, 2});
    vars.init({3}, identity ? std::vector<double>{1, 1, 1} : std::vector<double>{1.5, 3.5, 0.5});
    scales.init({3}, identity ? std::vector<double>{1, 1, 1} : std::vector<double>{2, -0.5, 3});
    biases.init({3}, identity ? std::vector<double>{0, 0, 0} : std::vector<double>{1, 0.25, -2});
    for (const auto& [name, t] : {std::pair<std::string, DoubleTensor*>{"means", &means},
                                  {"vars", &vars},
                                  {"scales", &scales},
                                  {"biases", &biases}})
      bn.setPlainWeight(bn.getWeightIndexByName(name), *t);
    bn.perFeatureScalesPropagation = propagation;
    bench.setRecord(0, binLayout({2, 2, 4, 2}, {2, 2, 3, 2}), TensorDimensionMapping::createFromPerm({1, 2, 3, 0}),
                    bench.getHe().getTopChainIndex(), scale);
  }
};

TEST(PlainOperandLayersTest, BatchNormMatchesThePlainNode)
{
  struct Row
  {
    std::string name;
    bool identity;
    PerFeatureScalesPropagation propagation;
    int levels;
  };
  const std::vector<Row> rows = {{"identity parameters", true, NO_PROPAGATION, 1},
                                 {"random parameters, multiplied here", false, NO_PROPAGATION, 1},
                                 {"random parameters, factors propagated forward", false, FORWARD_PROPAGATION, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BnBench bb(tileMockup(32), r.identity, r.propagation, 2.0);
    const DoubleTensor x = countingTensor({2, 2, 2, 3}, -5);
    const auto out = bb.bench.run(*bb.bench.encryptFor(0, x));
    const auto& layer = dynamic_cast<const BatchNormLayer&>(*bb.bench.getNet().getLayerSlots().at(1));
    EXPECT_EQ(layer.getNumFeatures(), 3);
    EXPECT_EQ(layer.getOutputLayout(), layer.getInputLayouts().at(0));
    EXPECT_EQ(layer.getWeights().at(0) != nullptr, r.propagation == NO_PROPAGATION);
    const int top = bb.bench.getHe().getTopChainIndex();
    EXPECT_EQ(out[1]->getChainIndex(), top - r.levels);
    EXPECT_EQ(layer.getWeights().at(1)->getChainIndex(), top - r.levels);

    DoubleTensor result = bb.bench.decryptFor(1, *out[1]);
    // Forward propagation leaves the factors m in the output's per-feature scales.
    if (r.propagation == FORWARD_PROPAGATION)
      result.multiplyScalarsDimWise(3, bb.bench.node<BatchNormNode>(1).calcPlainMultFactor());
    const std::vector<DoubleTensor> plain = bb.bench.runPlain(x);
    EXPECT_LT(tensorMaxDiff(result, plain[1]), 1e-9);
    if (r.identity) {
      EXPECT_LT(tensorMaxDiff(result, x), 1e-9);
    }
  }
}

TEST(PlainOperandLayersTest, BatchNormAddsTheInputScaleAndCountsOnTheEmptyContext)
{
  // valsToAdd carries the input scale: with zero means, a = biases x s.
  BnBench bb(tileMockup(32), false, FORWARD_PROPAGATION, 4.0);
  bb.means.init({3}, 0.0);
  BatchNormNode& bn = bb.bench.node<BatchNormNode>(1);
  bn.setPlainWeight(bn.getWeightIndexByName("means"), bb.means);
  bn.perFeatureScalesPropagation = NO_PROPAGATION;
  bb.bench.getCircuit().getConfig().isEncryptedMode = false;
  bn.initScaleHandlingMembers();
  const auto layer = std::dynamic_pointer_cast<BatchNormLayer>(bb.bench.initLayer(1));
  const DoubleTensor a = TensorCircuitUtils::extractLogicalTensor(
      *layer->getWeights().at(1), TensorDimensionMapping::createFromPerm({0, 1, 2, 3}), 1.0);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(a.at(0, 0, i, 0), bb.biases.at(i) * 4.0, 1e-12) << i;

  for (PerFeatureScalesPropagation propagation : {NO_PROPAGATION, FORWARD_PROPAGATION}) {
    SCOPED_TRACE(propagation);
    const auto he = tileEmpty(32);
    BnBench eb(he, false, propagation);
    he->startOperationCountTrack();
    const auto out = eb.bench.run(*eb.bench.encryptFor(0, DoubleTensor({2, 2, 2, 3})));
    he->stopOperationCountTrack();
    const bool mult = propagation == NO_PROPAGATION;
    EXPECT_EQ(out[1]->getChainIndex(), he->getTopChainIndex() - (mult ? 1 : 0));
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW) +
                  he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW),
              mult ? 1 : 0);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), 0);
  }
}

TEST(PlainOperandLayersTest, SavedAndReloadedLayersGiveTheSameResult)
{
  for (NodeType type : {ADD_UNARY_NODE, BATCH_NORM_NODE}) {
    SCOPED_TRACE(type);
    std::unique_ptr<BiasBench> ab;
    std::unique_ptr<BnBench> nb;
    LayerTestBench* bench = nullptr;
    DoubleTensor x;
    if (type == ADD_UNARY_NODE) {
      ab = std::make_unique<BiasBench>(tileMockup(64), 2.0);
      bench = &ab->bench;
      x = countingTensor({2, 4, 5});
    } else {
      nb = std::make_unique<BnBench>(tileMockup(32), false, NO_PROPAGATION);
      bench = &nb->bench;
      x = countingTensor({2, 2, 2, 3});
    }
    const auto input = bench->encryptFor(0, x);
    const auto outputs = bench->run(*input);
    const std::shared_ptr<HeLayer> layer = bench->getNet().getLayerSlots().at(1);
    std::stringstream saved;
    const std::streamoff written = layer->save(saved);
    const std::shared_ptr<HeLayer> loaded = bench->construct(1);
    EXPECT_EQ(loaded->load(saved), written);
    CTileTensor again(bench->getHe());
    loaded->forward({outputs[0]}, again);
    EXPECT_EQ(tensorMaxDiff(bench->decryptFor(1, again), bench->decryptFor(1, *outputs[1])), 0);
    std::stringstream resaved;
    loaded->save(resaved);
    EXPECT_EQ(resaved.str(), saved.str());
    // A truncated form leaves the loaded layer unchanged.
    const std::string bytes = saved.str();
    std::istringstream cut(bytes.substr(0, bytes.size() - 1));
    EXPECT_THROW(loaded->load(cut), std::runtime_error);
    std::stringstream unchanged;
    loaded->save(unchanged);
    EXPECT_EQ(unchanged.str(), bytes);
  }
}

TEST(PlainOperandLayersTest, OnTheEncryptedBackend)
{
  BnBench bb(tileSeal(32), false, NO_PROPAGATION);
  DoubleTensor x = countingTensor({2, 2, 2, 3}, -12);
  x.multiplyScalar(0.1);
  const auto out = bb.bench.run(*bb.bench.encryptFor(0, x));
  const std::vector<DoubleTensor> plain = bb.bench.runPlain(x);
  EXPECT_LT(tensorMaxDiff(bb.bench.decryptFor(1, *out[1]), plain[1]), 1e-3 * 4);

  BiasBench ab(tileSeal(64));
  DoubleTensor y = countingTensor({2, 4, 5});
  y.multiplyScalar(0.05);
  ab.bench.getCircuit().getNode(1).setPlainWeight(0, countingTensor({5}, -0.2));
  const auto sum = ab.bench.run(*ab.bench.encryptFor(0, y));
  EXPECT_LT(tensorMaxDiff(ab.bench.decryptFor(1, *sum[1]), ab.bench.runPlain(y)[1]), 1e-3 * 4);
}

} // namespace
} // namespace orvane::test
