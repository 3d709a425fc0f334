// The fully connected layer: the plan for features at packed dim 0 and 1, one and ten outputs,
// clearing and duplication, against the plain node; the empty context's levels and rotations;
// backward of one output against the plain node; the refusals and the saved form.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/tc/nodes/FcNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// FcCase: the packed dim of the features (the other of dims 0 and 1 is free, dim 2 the batch),
// the input's tile sizes, and whether its free dim has unknown unused slots.
struct FcCase
{
  int featureDim = 0;
  int outputs = 1;
  std::vector<int> tiles = {8, 4, 2};
  bool unknown = false;
  bool bias = true;
  int features = 8;
  int batch = 2;
};

// FcBench: input [batch, features] -> fully connected (node 1); input scale 2, output scale 3.
struct FcBench
{
  FcCase c;
  LayerTestBench bench;

  FcBench(std::shared_ptr<HeContext> he, const FcCase& cc, const LayerBenchOptions& options = {})
      : c(cc), bench(std::move(he), options)
  {
    bench.addInput(NnDataShape({0, c.features}, true, false));
    bench.addNode(FULLY_CONNECTED_NODE, {0});
    fc().outputSize = c.outputs;
    fc().hasBias = c.bias;
    bench.validatePlain();
    DoubleTensor w = countingTensor({c.features, c.outputs}, -7);
    w.multiplyScalar(0.1);
    fc().setPlainWeight(0, w);
    if (c.bias) {
      DoubleTensor b = countingTensor({c.outputs}, -2);
      b.multiplyScalar(0.5);
      fc().setPlainWeight(1, b);
    }
    fc().getOutputMetadata().scaleFactor = 3;
    bench.setRecord(0, inputShape(c.unknown), mapping(), bench.getHe().getTopChainIndex(), 2.0);
  }

  TTShape inputShape(bool unknown) const
  {
    TTShape s(c.tiles);
    const int freeDim = 1 - c.featureDim;
    s.getDim(c.featureDim).setOriginalSize(c.features);
    s.getDim(freeDim).setOriginalSize(1);
    s.getDim(2).setOriginalSize(c.batch);
    if (unknown)
      s.getDim(freeDim).setUnusedSlotsUnknown();
    return s;
  }

  // Returns x encrypted as the input record says; with unknown unused slots these hold 5.
  std::shared_ptr<CTileTensor> encryptInput(const DoubleTensor& x)
  {
    if (!c.unknown)
      return bench.encryptFor(0, x);
    bench.setRecord(0, inputShape(false), mapping(), bench.getHe().getTopChainIndex(), 2.0);
    auto res = bench.encryptFor(0, x);
    bench.setRecord(0, inputShape(true), mapping(), bench.getHe().getTopChainIndex(), 2.0);
    res->addScalar(5.0, false);
    res->addScalar(-5.0, true);
    return res;
  }

  TensorDimensionMapping mapping() const
  {
    return TensorDimensionMapping::createFromPerm(c.featureDim == 0 ? std::vector<int>{1, -1, 0}
                                                                    : std::vector<int>{-1, 1, 0});
  }
  FcNode& fc() { return bench.node<FcNode>(1); }
  std::shared_ptr<FcLayer> layer() { return std::dynamic_pointer_cast<FcLayer>(bench.getNet().getLayerSlots().at(1)); }
  DoubleTensor input() const
  {
    DoubleTensor x = countingTensor({c.batch, c.features}, -5);
    x.multiplyScalar(0.2);
    return x;
  }
};

// ---------------------------------------------------------------- forward

TEST(FcLayerTest, ForwardMatchesThePlainNodeByThePlan)
{
  struct Row
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    FcCase c;
    std::vector<int> perm;
    bool clears;
    bool duplicates;
    double tolerance;
  };
  const Row rows[] = {
      {"features at 0, one output", tileMockup(64), FcCase{0, 1, {8, 4, 2}}, {0, 1, 2}, false, false, 1e-9},
      {"features at 0, ten outputs", tileMockup(64), FcCase{0, 10, {4, 8, 2}}, {0, 1, 2}, false, true, 1e-9},
      {"features at 1, one output", tileMockup(64), FcCase{1, 1, {4, 8, 2}}, {1, 0, 2}, false, false, 1e-9},
      {"features at 1, ten outputs", tileMockup(64), FcCase{1, 10, {16, 2, 2}}, {1, 0, 2}, false, true, 1e-9},
      {"unknown unused slots, ten outputs",
       tileMockup(64),
       FcCase{0, 10, {4, 8, 2}, true},
       {0, 1, 2},
       true,
       true,
       1e-9},
      {"unknown unused slots, one output",
       tileMockup(64),
       FcCase{0, 1, {8, 4, 2}, true},
       {0, 1, 2},
       false,
       false,
       1e-9},
      {"no bias", tileMockup(64), FcCase{0, 10, {4, 8, 2}, false, false}, {0, 1, 2}, false, true, 1e-9},
      {"ten outputs on SEAL_CKKS", tileSeal(64, 3), FcCase{0, 10, {4, 8, 2}}, {0, 1, 2}, false, true, 1e-3},
      {"features at 1 on SEAL_CKKS", tileSeal(64, 3), FcCase{1, 10, {16, 2, 2}}, {1, 0, 2}, false, true, 1e-3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FcBench fb(r.he, r.c);
    const DoubleTensor x = fb.input();
    const auto out = fb.bench.run(*fb.encryptInput(x));
    const std::shared_ptr<FcLayer> layer = fb.layer();
    const int h = r.c.featureDim;
    const int o = 1 - h;
    EXPECT_EQ(layer->getDimSummedOver(), h);
    EXPECT_EQ(layer->getDimDuplicated(), o);
    EXPECT_EQ(layer->getInfo().permToApplyOnOther, r.perm);
    EXPECT_EQ(layer->getInfo().dimsToDupInOther, (std::vector<int>{2}));
    EXPECT_EQ(layer->requiresClear(), r.clears);
    EXPECT_EQ(layer->requiresDuplicate(), r.duplicates);
    EXPECT_EQ(layer->getInputSize(), r.c.features);
    EXPECT_EQ(layer->getOutputSize(), r.c.outputs);
    // The outputs on packed dim o, the batch stays on 2.
    EXPECT_EQ(layer->getOutputLayout(),
              TensorDimensionMapping::createFromPerm(o == 1 ? std::vector<int>{-1, 1, 0} : std::vector<int>{1, -1, 0}));

    const int top = r.he->getTopChainIndex();
    const int weightsAt = top - (r.clears ? 1 : 0);
    EXPECT_EQ(layer->getWeights().at(0)->getChainIndex(), weightsAt);
    if (r.c.bias)
      EXPECT_EQ(layer->getWeights().at(1)->getChainIndex(), weightsAt - 1);
    else
      EXPECT_EQ(layer->getWeights().at(1), nullptr);
    EXPECT_EQ(out[1]->getChainIndex(), weightsAt - 1);
    const DoubleTensor plain = fb.bench.runPlain(x)[1];
    EXPECT_LT(maxRelativeDiff(fb.bench.decryptFor(1, *out[1]), plain), r.tolerance);
  }
}

TEST(FcLayerTest, EmptyContextBuildsZeroWeightsAndCountsRotations)
{
  struct Row
  {
    std::string name;
    FcCase c;
    int rotations;
  };
  // Ten outputs: the input (2 tiles) is duplicated over a tile of 8 (3 rotations a tile), the
  // products summed over a tile of 4 (2 rotations on each of the 2 output tiles). One output: the
  // sum only (3 rotations over a tile of 8, 1 tile).
  const Row rows[] = {
      {"ten outputs", FcCase{0, 10, {4, 8, 2}}, 2 * 3 + 2 * 2},
      {"one output", FcCase{0, 1, {8, 4, 2}}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto he = tileEmpty(64);
    FcBench fb(he, r.c);
    fb.fc().clearPlainWeights();
    const auto input = fb.bench.encryptFor(0, DoubleTensor({2, 8}));
    he->startOperationCountTrack();
    const auto out = fb.bench.run(*input);
    he->stopOperationCountTrack();
    EXPECT_EQ(out[1]->getChainIndex(), he->getTopChainIndex() - 1);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), r.rotations);
    EXPECT_EQ(fb.layer()->getWeights().at(0)->getShape().getOriginalSizes(), (std::vector<int>{8, r.c.outputs, 1}));
  }
}

// ---------------------------------------------------------------- backward

TEST(FcLayerTest, BackwardOfOneOutputMatchesThePlainNode)
{
  FcBench fb(tileMockup(64, 12), FcCase{0, 1, {8, 4, 2}});
  const DoubleTensor x = fb.input();
  const auto out = fb.bench.run(*fb.bench.encryptFor(0, x));
  DoubleTensor g = countingTensor({2, 1}, -1);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  fb.layer()->backwardWrapper(*fb.bench.encryptFor(1, g, fb.bench.getHe().getTopChainIndex()), {out[0]}, grads);
  ASSERT_EQ(grads.size(), 1u);

  fb.fc().resetPlainGradients();
  const std::vector<DoubleTensor> expected = fb.fc().tcComputeBackwardPlain(g, {x});
  EXPECT_LT(maxRelativeDiff(fb.bench.decryptFor(0, *grads[0]), expected[0]), 1e-9);

  // The weight gradient at the weights' scale (3 / 2), the bias gradient at the output scale.
  const TTEncoder encoder(fb.bench.getHe());
  DoubleTensor weightGradient = encoder.decryptDecodeDouble(*fb.layer()->getGradients().at(0));
  weightGradient.reshapeLastOrder({8, 1});
  DoubleTensor expectedWeights = fb.fc().getPlainGradients().at(0);
  expectedWeights.multiplyScalar(1.5);
  EXPECT_LT(maxRelativeDiff(weightGradient, expectedWeights), 1e-9);
  DoubleTensor biasGradient = encoder.decryptDecodeDouble(*fb.layer()->getGradients().at(1));
  biasGradient.reshapeLastOrder({1});
  DoubleTensor expectedBias = fb.fc().getPlainGradients().at(1);
  expectedBias.multiplyScalar(3);
  EXPECT_LT(maxRelativeDiff(biasGradient, expectedBias), 1e-9);
}

// Without a bias the layer has no bias gradient; backward and a training step match the plain
// node, and the bias stays absent.
TEST(FcLayerTest, BackwardAndUpdateWithoutBiasMatchThePlainNode)
{
  // The update lands below the weights' chain index: it is bootstrapped back up.
  FcBench fb(tileBootstrappableMockup(64, 12, 12, 2), FcCase{0, 1, {8, 4, 2}, false, false});
  const DoubleTensor x = fb.input();
  const auto out = fb.bench.run(*fb.bench.encryptFor(0, x));
  const DoubleTensor g = countingTensor({2, 1}, -1);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  fb.layer()->backwardWrapper(*fb.bench.encryptFor(1, g, fb.bench.getHe().getTopChainIndex()), {out[0]}, grads);
  ASSERT_EQ(grads.size(), 1u);

  fb.fc().resetPlainGradients();
  const std::vector<DoubleTensor> expected = fb.fc().tcComputeBackwardPlain(g, {x});
  EXPECT_LT(maxRelativeDiff(fb.bench.decryptFor(0, *grads[0]), expected[0]), 1e-9);
  ASSERT_EQ(fb.layer()->getGradients().size(), 2u);
  EXPECT_EQ(fb.layer()->getGradients().at(1), nullptr);
  const TTEncoder encoder(fb.bench.getHe());
  DoubleTensor weightGradient = encoder.decryptDecodeDouble(*fb.layer()->getGradients().at(0));
  weightGradient.reshapeLastOrder({8, 1});
  DoubleTensor expectedWeights = fb.fc().getPlainGradients().at(0);
  expectedWeights.multiplyScalar(1.5);
  EXPECT_LT(maxRelativeDiff(weightGradient, expectedWeights), 1e-9);

  // One step on both sides: the updated layer computes what the updated plain node computes.
  fb.layer()->updateWeights(0.25);
  fb.fc().updatePlainWeights(0.25);
  EXPECT_EQ(fb.layer()->getWeights().at(1), nullptr);
  EXPECT_EQ(fb.layer()->getGradients().at(1), nullptr);
  CTileTensor again(fb.bench.getHe());
  fb.layer()->forward({out[0]}, again);
  EXPECT_LT(maxRelativeDiff(fb.bench.decryptFor(1, again), fb.bench.runPlain(x)[1]), 1e-9);
}

// In debug mode (expected weight gradients set) backward compares the weight gradients with the
// plain node's through the weights' layouts and scales, outside the transformer mode too; a wrong
// expectation is reported. The same layouts bring the weights back to the plain node.
TEST(FcLayerTest, DebugBackwardComparesWeightGradientsWithThePlainNode)
{
  struct Row
  {
    const char* name;
    FcCase c;
  };
  const std::vector<Row> rows = {
      {"bias", FcCase{0, 1, {8, 4, 2}}},
      {"no_bias", FcCase{0, 1, {8, 4, 2}, false, false}},
  };
  for (const Row& r : rows) {
    for (bool wrong : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (wrong ? " wrong" : ""));
      FcBench fb(tileMockup(64, 12), r.c);
      const DoubleTensor x = fb.input();
      const auto out = fb.bench.run(*fb.bench.encryptFor(0, x));
      const DoubleTensor g = countingTensor({2, 1}, -1);
      fb.fc().resetPlainGradients();
      fb.fc().tcComputeBackwardPlain(g, {x});
      std::vector<DoubleTensor> expected = fb.fc().getPlainGradients();
      if (wrong) {
        expected.at(0).multiplyScalar(-2);
        expected.at(0).addScalar(1);
      }
      fb.layer()->setExpectedWeightsGradients(expected);
      std::vector<std::shared_ptr<CTileTensor>> grads;
      const auto backward = [&] {
        fb.layer()->backwardWrapper(*fb.bench.encryptFor(1, g, fb.bench.getHe().getTopChainIndex()), {out[0]}, grads);
      };
      if (wrong) {
        EXPECT_EQ(errorOf<std::runtime_error>(backward), "The FHE output is too far from the expected output");
        continue;
      }
      ASSERT_NO_THROW(backward());
      ASSERT_EQ(grads.size(), 1u);

      // Decryption gives back every weight the node has (without a bias: its one weight).
      const std::vector<DoubleTensor> plainWeights = fb.fc().getPlainWeights();
      ASSERT_EQ(plainWeights.size(), r.c.bias ? 2u : 1u);
      for (std::size_t i = 0; i < plainWeights.size(); ++i)
        fb.fc().setPlainWeight(static_cast<int>(i), DoubleTensor(plainWeights.at(i).getShape()));
      ASSERT_NO_THROW(fb.layer()->decryptDecode(fb.fc()));
      ASSERT_EQ(fb.fc().getPlainWeights().size(), plainWeights.size());
      for (std::size_t i = 0; i < plainWeights.size(); ++i)
        EXPECT_LT(maxRelativeDiff(fb.fc().getPlainWeights().at(i), plainWeights.at(i)), 1e-9);
    }
  }
}

TEST(FcLayerTest, RefusesBackwardOfMoreOutputsAndFlatLayouts)
{
  FcBench fb(tileMockup(64, 12), FcCase{0, 10, {4, 8, 2}});
  const auto out = fb.bench.run(*fb.bench.encryptFor(0, fb.input()));
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_EQ(assertConditionOf([&] { fb.layer()->backwardWrapper(*out[1], {out[0]}, grads); }),
            "weights->getShape().getOriginalSizes().at(dim) == 1");

  FcBench flat(tileMockup(64), FcCase{});
  TTShape s({8, 8});
  s.setOriginalSizes({8, 2});
  flat.bench.setRecord(0, s, TensorDimensionMapping::createFromPerm({1, 0}), flat.bench.getHe().getTopChainIndex());
  flat.bench.initLayer(0);
  EXPECT_EQ(assertConditionOf([&] { flat.bench.initLayer(1); }), "inputLayout.getOrder() >= 3");
  EXPECT_THROW(FcLayer(flat.bench.getHe(), flat.bench.getNnContext(), 0), std::bad_cast);
}

// ---------------------------------------------------------------- saved form

TEST(FcLayerTest, SavedAndReloadedLayerKeepsThePlanAndGivesTheSameOutput)
{
  for (const FcCase& c : {FcCase{0, 10, {4, 8, 2}}, FcCase{1, 1, {4, 8, 2}}}) {
    SCOPED_TRACE(c.featureDim);
    FcBench fb(tileMockup(64), c);
    const auto out = fb.bench.run(*fb.bench.encryptFor(0, fb.input()));
    std::ostringstream saved;
    fb.layer()->save(saved);
    const auto loaded = std::dynamic_pointer_cast<FcLayer>(fb.bench.construct(1));
    std::istringstream in(saved.str());
    loaded->load(in);
    EXPECT_EQ(loaded->getInfo(), fb.layer()->getInfo());
    EXPECT_EQ(loaded->getInputSize(), 8);
    EXPECT_EQ(loaded->getOutputSize(), c.outputs);
    CTileTensor again(fb.bench.getHe());
    loaded->forward({out[0]}, again);
    EXPECT_EQ(tensorMaxDiff(fb.bench.decryptFor(1, again), fb.bench.decryptFor(1, *out[1])), 0);

    // A truncated body leaves the layer as it was.
    const auto truncated = std::dynamic_pointer_cast<FcLayer>(fb.bench.construct(1));
    std::istringstream cut(saved.str().substr(0, saved.str().size() - 2));
    EXPECT_THROW(truncated->load(cut), std::runtime_error);
    EXPECT_FALSE(truncated->isInitialized());
    EXPECT_EQ(truncated->getOutputSize(), -1);
  }
}

} // namespace
} // namespace orvane::test
