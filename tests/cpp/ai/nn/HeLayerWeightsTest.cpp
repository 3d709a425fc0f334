// HeLayer weights: building them in each lazy mode, their lazy-load files, waking and sleeping,
// the chain index of a weight under automatic bootstrapping, the gradient-descent update,
// decryption into a plain node, and the tile and memory accounting.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/WeightTestLayer.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// weightValues returns the values of a weight (woken on a copy when it sleeps).
DoubleTensor weightsTestValues(const TileTensor& w)
{
  const TTEncoder encoder(w.getHeContext());
  if (w.isEncrypted()) {
    CTileTensor copy(dynamic_cast<const CTileTensor&>(w));
    copy.wakeup();
    return encoder.decryptDecodeDouble(copy);
  }
  PTileTensor copy(dynamic_cast<const PTileTensor&>(w));
  copy.wakeup();
  return encoder.decodeDouble(copy);
}

TEST(HeLayerWeightsTest, LazyLoadFileOfAWeight)
{
  WeightChainBench wb(tileMockup(16), {LAZY_LOADING, "/tmp/w"});
  const WeightTestLayer layer(wb.bench.getHe(), wb.bench.getNnContext(), 12, {"a"});
  EXPECT_EQ(layer.getWeightLazyLoadFile(0), "/tmp/w/layer_id_12_weight_id_0");
  EXPECT_EQ(layer.getWeightLazyLoadFile(3), "/tmp/w/layer_id_12_weight_id_3");
}

TEST(HeLayerWeightsTest, BuildWeightInEachLazyMode)
{
  struct Row
  {
    std::string name;
    LazyMode lazyMode;
    bool encrypted;
    bool sleepsAfterBuild;
    bool writesTheLayerFile;
  };
  const Row rows[] = {
      {"none, encrypted", NONE, true, false, false},
      {"none, plain", NONE, false, false, false},
      {"lazy encoding, plain", LAZY_ENCODING, false, true, false},
      {"lazy loading, encrypted", LAZY_LOADING, true, true, true},
      {"lazy loading, plain", LAZY_LOADING, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TileTempDir dir;
    WeightChainBench wb(tileMockup(16), {r.lazyMode, dir.getPath().string(), "regular", r.encrypted});
    const auto layer = wb.makeLayer(1, {"a"});
    const DoubleTensor values = wb.packed(WeightChainBench::values(1));
    layer->build(0, wb.shape, values, 7);
    const std::shared_ptr<TileTensor>& w = layer->getWeights()[0];
    EXPECT_EQ(w->isEncrypted(), r.encrypted);
    EXPECT_EQ(w->getLazyMode(), r.lazyMode);
    EXPECT_EQ(w->isSleeping(), r.sleepsAfterBuild);
    EXPECT_EQ(w->getChainIndex(), 7);
    EXPECT_EQ(std::filesystem::exists(layer->getWeightLazyLoadFile(0)), r.writesTheLayerFile);
    EXPECT_EQ(weightsTestValues(*w).getFlattened(), values.getFlattened());

    // The layer wakes the weight before use and puts it to sleep after.
    layer->wakeupWeights(w);
    EXPECT_FALSE(w->isSleeping());
    layer->sleepWeights(w);
    EXPECT_EQ(w->isSleeping(), r.sleepsAfterBuild);
    EXPECT_NO_THROW(layer->wakeupWeights(nullptr));
  }
}

TEST(HeLayerWeightsTest, ExtraLowMemoryLeavesWeightsAsleep)
{
  TileTempDir dir;
  WeightChainBench wb(tileMockup(16), {LAZY_LOADING, dir.getPath().string()});
  wb.bench.getNet().getNnContext().getConfig().setExtraLowMemory(true);
  const auto layer = wb.makeLayer(1, {"a"});
  layer->build(0, wb.shape, wb.packed(WeightChainBench::values(1)), 10);
  const std::shared_ptr<TileTensor>& w = layer->getWeights()[0];
  ASSERT_TRUE(w->isSleeping());
  layer->wakeupWeights(w);
  EXPECT_TRUE(w->isSleeping());
}

TEST(HeLayerWeightsTest, LazyLoadedLayerForwardsAgainAfterSaveAndLoad)
{
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted weight" : "plain weight");
    TileTempDir dir;
    WeightChainBench wb(tileMockup(16), {LAZY_LOADING, dir.getPath().string(), "regular", encrypted});
    const auto layer = wb.makeLayer(1, {"a"});
    const DoubleTensor w = WeightChainBench::values(100);
    layer->build(0, wb.shape, wb.packed(w), 10);
    const DoubleTensor x = WeightChainBench::values(1);
    const auto input = wb.bench.encryptFor(0, x);
    DoubleTensor expected = x;
    for (int k = 0; k < expected.size(); ++k)
      expected.at(k) += w.at(k);

    std::ostringstream saved;
    layer->save(saved);
    WeightTestLayer loaded(wb.bench.getHe(), wb.bench.getNnContext(), 1, {"a"});
    std::istringstream in(saved.str());
    loaded.load(in);
    const std::shared_ptr<TileTensor>& lw = loaded.getWeights()[0];
    // The loaded weight sleeps in the library's private file, never at a path from the bytes.
    EXPECT_TRUE(lw->isSleeping());
    EXPECT_TRUE(lw->getLazyLoadFile().empty());
    EXPECT_EQ(lw->getLazyWakeupFile().rfind(dir.getPath().string(), 0), 0u) << lw->getLazyWakeupFile();
    EXPECT_NE(lw->getLazyWakeupFile(), layer->getWeightLazyLoadFile(0));

    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      CTileTensor out(wb.bench.getHe());
      ASSERT_NO_THROW(loaded.forward({input}, out));
      EXPECT_EQ(tensorMaxDiff(wb.bench.decryptFor(1, out), expected), 0);
      EXPECT_TRUE(lw->isSleeping());
    }
  }
}

TEST(HeLayerWeightsTest, AdjustedWeightChainIndexUnderAutomaticBootstrapping)
{
  struct Row
  {
    int chainIndex;
    bool strict;
    int expected;
  };
  // Bootstrapping from 3 to 10 gains 7.
  const Row rows[] = {{2, false, 9}, {3, false, 3},  {3, true, 10}, {4, false, 4},
                      {4, true, 4},  {-4, false, 3}, {-4, true, 10}};
  WeightChainBench automatic(tileBootstrappableMockup(16, 12, 10, 3, true));
  WeightChainBench manual(tileBootstrappableMockup(16, 12, 10, 3, false));
  const auto autoLayer = automatic.makeLayer(1, {});
  const auto manualLayer = manual.makeLayer(1, {});
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.chainIndex) + (r.strict ? " strict" : ""));
    EXPECT_EQ(autoLayer->getAdjustedWeightCi(r.chainIndex, r.strict), r.expected);
    EXPECT_EQ(manualLayer->getAdjustedWeightCi(r.chainIndex, r.strict), r.chainIndex);
  }
}

TEST(HeLayerWeightsTest, UpdateWeightsTakesAGradientStepAtTheWeightsChainIndex)
{
  struct Row
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    bool encrypted;
    int weightChainIndex;
    int gradientChainIndex;
    int bootstraps;
    LazyMode lazyMode = NONE;
  };
  const Row rows[] = {
      {"encrypted", tileMockup(16, 10), true, 5, 10, 0},
      {"plain", tileMockup(16, 10), false, 5, 10, 0},
      {"update below the weight", tileBootstrappableMockup(16, 10, 8, 3), true, 8, 8, 1},
      {"asleep between uses", tileMockup(16, 10), true, 5, 10, 0, LAZY_LOADING},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TileTempDir dir;
    auto tracking = std::dynamic_pointer_cast<TrackingContext>(r.he);
    WeightChainBench wb(r.he, {r.lazyMode, dir.getPath().string(), "regular", r.encrypted});
    const auto layer = wb.makeLayer(1, {"a", "b"});
    const DoubleTensor a = WeightChainBench::values(10);
    const DoubleTensor b = WeightChainBench::values(-3);
    layer->build(0, wb.shape, wb.packed(a), r.weightChainIndex);
    layer->build(1, wb.shape, wb.packed(b), r.weightChainIndex);
    const auto x = wb.bench.encryptFor(0, WeightChainBench::values(1));

    // Without backward nothing changes.
    const std::shared_ptr<TileTensor> before = layer->getWeights()[0];
    layer->updateWeights(0.5);
    EXPECT_EQ(layer->getWeights()[0], before);
    EXPECT_TRUE(layer->getGradients().empty());

    // Two backward passes accumulate g1 + g2 into every weight gradient.
    const DoubleTensor g1 = WeightChainBench::values(2);
    const DoubleTensor g2 = WeightChainBench::values(4);
    std::vector<std::shared_ptr<CTileTensor>> inputGradients;
    layer->backwardWrapper(*wb.bench.encryptFor(1, g1, r.gradientChainIndex), {x}, inputGradients);
    layer->backwardWrapper(*wb.bench.encryptFor(1, g2, r.gradientChainIndex), {x}, inputGradients);
    ASSERT_EQ(layer->getGradients().size(), 2u);

    tracking->startOperationCountTrack();
    layer->updateWeights(0.5);
    tracking->stopOperationCountTrack();
    EXPECT_EQ(tracking->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 2 * r.bootstraps);

    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      DoubleTensor expected = i == 0 ? a : b;
      for (const DoubleTensor* g : {&g1, &g2})
        for (int k = 0; k < expected.size(); ++k)
          expected.at(k) -= 0.5 * g->at(k);
      const std::shared_ptr<TileTensor>& w = layer->getWeights()[i];
      EXPECT_TRUE(w->isEncrypted());
      EXPECT_EQ(w->getChainIndex(), r.weightChainIndex);
      EXPECT_EQ(tensorMaxDiff(wb.bench.decryptFor(1, dynamic_cast<const CTileTensor&>(*w)), expected), 0);
      // Fresh zero gradients, distinct from the new weights.
      const std::shared_ptr<CTileTensor>& g = layer->getGradients().at(i);
      EXPECT_NE(static_cast<const TileTensor*>(g.get()), w.get());
      EXPECT_EQ(g->getChainIndex(), r.he->getTopChainIndex());
      EXPECT_EQ(tensorMaxDiff(wb.bench.decryptFor(1, *g), DoubleTensor({4, 4})), 0);
    }
  }
}

TEST(HeLayerWeightsTest, GradientsNeedCompatibleUpdatesAndSkipAbsentWeights)
{
  WeightChainBench wb(tileMockup(16, 10));
  const auto layer = wb.makeLayer(1, {"a", "b"});
  layer->build(0, wb.shape, wb.packed(WeightChainBench::values(1)), 10);
  // An absent weight gets no gradient, and nothing can be added to it.
  layer->resetGradients();
  ASSERT_EQ(layer->getGradients().size(), 2u);
  EXPECT_NE(layer->getGradients()[0], nullptr);
  EXPECT_EQ(layer->getGradients()[1], nullptr);
  EXPECT_EQ(assertConditionOf([&] { layer->updateGradient(1, *layer->getGradients()[0]); }),
            "gradients.at(index) != nullptr");
  layer->build(1, wb.shape, wb.packed(WeightChainBench::values(1)), 10);
  layer->resetGradients();
  TTShape other({2, 8});
  other.getDim(0).setOriginalSize(2);
  other.getDim(1).setOriginalSize(8);
  CTileTensor update(wb.bench.getHe());
  TTEncoder(wb.bench.getHe()).encodeEncrypt(update, other, DoubleTensor({2, 8}));
  EXPECT_EQ(assertConditionOf([&] { layer->updateGradient(0, update); }),
            "update.getShape().isCompatible(gradients.at(index)->getShape(), ADDITIVE_ACTION_TYPE)");
  EXPECT_THROW(layer->updateGradient(2, update), std::out_of_range);
}

TEST(HeLayerWeightsTest, DecryptDecodeWritesTheLogicalWeightsIntoThePlainNode)
{
  WeightChainBench wb(tileMockup(16, 10));
  const auto layer = wb.makeLayer(1, {"weights", "bias"});
  const DoubleTensor w = WeightChainBench::values(1);
  DoubleTensor scaled = w;
  scaled.multiplyScalar(2);
  layer->build(0, wb.shape, wb.packed(scaled), 10);
  const std::shared_ptr<TcNode> dst = wb.bench.getCircuit().getNode(1).cloneWithoutWeights();
  ASSERT_EQ(dst->getWeightNames().size(), 2u);

  // A layer without the mapping and scale of every slot is refused with the fix, before anything
  // is decrypted.
  const std::string refusal = "Cannot decrypt the weights of layer Fully_Connected: the encrypted network holds "
                              "them only in the packed form its own computation uses";
  const auto refusedWith = [](const HeLayer& l, TcNode& node) {
    try {
      l.decryptDecode(node);
    } catch (const assert_error& e) {
      return std::string("assertion: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("<no exception>");
  };
  EXPECT_EQ(refusedWith(*layer, *dst).rfind(refusal, 0), 0u) << refusedWith(*layer, *dst);
  EXPECT_NE(refusedWith(*layer, *dst).find("Take this layer's weights from the model files"), std::string::npos);
  layer->setWeightRecords({wb.mapping}, {2.0});
  EXPECT_EQ(refusedWith(*layer, *dst).rfind(refusal, 0), 0u) << refusedWith(*layer, *dst);
  layer->setWeightRecords({wb.mapping, wb.mapping}, {2.0, 1.0});
  layer->decryptDecode(*dst);
  EXPECT_EQ(dst->getPlainWeightShapes()[0], (std::vector<int>{4, 4}));
  EXPECT_EQ(tensorMaxDiff(dst->getPlainWeights()[0], w), 0);

  // A node may name fewer weights than the layer has slots when the extra slots are absent; a
  // present weight beyond the node's names is refused, as is a node naming more than the slots.
  const auto three = wb.makeLayer(1, {"a", "b", "c"});
  three->build(0, wb.shape, wb.packed(scaled), 10);
  three->setWeightRecords({wb.mapping, wb.mapping, wb.mapping}, {2.0, 1.0, 1.0});
  dst->setPlainWeight(0, DoubleTensor());
  ASSERT_NO_THROW(three->decryptDecode(*dst));
  EXPECT_EQ(tensorMaxDiff(dst->getPlainWeights()[0], w), 0);
  three->build(2, wb.shape, wb.packed(scaled), 10);
  EXPECT_EQ(refusedWith(*three, *dst).rfind(refusal, 0), 0u) << refusedWith(*three, *dst);
  WeightTestLayer one(wb.bench.getHe(), wb.bench.getNnContext(), 1, {"a"});
  EXPECT_EQ(refusedWith(one, *dst).rfind(refusal, 0), 0u) << refusedWith(one, *dst);
}

TEST(HeLayerWeightsTest, UsedTilesPerChainIndex)
{
  WeightChainBench wb(tileMockup(16, 10));
  const auto layer = wb.makeLayer(1, {"a", "b", "c", "absent"});
  TTShape wide({4, 4});
  wide.getDim(0).setOriginalSize(4);
  wide.getDim(1).setOriginalSize(24);
  layer->build(0, wide, DoubleTensor({4, 24}), 3);
  layer->build(1, wb.shape, DoubleTensor({4, 4}), 5);
  layer->build(2, wb.shape, DoubleTensor({4, 4}), 3);
  EXPECT_EQ(layer->getUsedTiles(), (std::map<int, int>{{3, 7}, {5, 1}}));
  WeightTestLayer none(wb.bench.getHe(), wb.bench.getNnContext(), 1, {});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { none.getUsedTiles(); }), "Layer has not been initialized yet");
}

TEST(HeLayerWeightsTest, MemoryEstimatesPriceTheWeightsByTheEmptyContextsMeasures)
{
  struct Row
  {
    std::string name;
    LazyMode lazyMode;
    bool encrypted;
    std::pair<int64_t, int64_t> largest, summed, alwaysAwake;
  };
  // Weights of 2 and 6 tiles of 1000 bytes (ciphertexts) or 500 bytes (plaintexts); lazy encoding
  // keeps 8 bytes per original slot (4 x 8 and 4 x 24).
  const Row rows[] = {
      {"lazy loading", LAZY_LOADING, true, {6000, 0}, {8000, 0}, {0, 8000}},
      {"lazy encoding", LAZY_ENCODING, false, {3000, 1024}, {4000, 1024}, {0, 4000}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TileTempDir dir;
    const auto he = tileEmpty(16, 10);
    he->setEstimatedMeasures({{"size.ctile.16.5", 1000}, {"size.ptile.16.5", 500}});
    WeightChainBench wb(he, {r.lazyMode, dir.getPath().string(), "regular", r.encrypted});
    const auto layer = wb.makeLayer(1, {"a", "b", "absent"});
    for (int i = 0; i < 2; ++i) {
      TTShape s({4, 4});
      s.getDim(0).setOriginalSize(4);
      s.getDim(1).setOriginalSize(i == 0 ? 8 : 24);
      layer->build(i, s, DoubleTensor({4, i == 0 ? 8 : 24}), 5);
    }
    EXPECT_EQ(layer->getEstimatedMemoryUsageBytes(), r.largest);
    EXPECT_EQ(layer->getEstimatedMemoryUsageBytesForList(layer->getWeights(), false), r.largest);
    EXPECT_EQ(layer->getEstimatedMemoryUsageBytesForList(layer->getWeights(), true), r.summed);
    EXPECT_EQ(layer->getEstimatedMemoryUsageBytesAlwaysAwakeLayer(), r.alwaysAwake);
  }

  // Only meaningful in a lazy mode, and only on the empty context.
  WeightChainBench none(tileEmpty(16, 10));
  const auto plain = none.makeLayer(1, {});
  EXPECT_EQ(assertConditionOf([&] { plain->getEstimatedMemoryUsageBytes(); }),
            "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE");
  WeightChainBench mockup(tileMockup(16), {LAZY_ENCODING, "", "regular", false});
  const auto onMockup = mockup.makeLayer(1, {});
  EXPECT_THROW(onMockup->getEstimatedMemoryUsageBytesForList({}, true), std::bad_cast);
}

TEST(HeLayerWeightsTest, ForcedCpuEncodingBuildsTheSameWeight)
{
  WeightChainBench wb(tileMockup(16, 10));
  const auto layer = wb.makeLayer(1, {"a"});
  const DoubleTensor values = wb.packed(WeightChainBench::values(1));
  orvaneInternalFlags().forceCpuEncoding = true;
  layer->build(0, wb.shape, values, 9);
  orvaneInternalFlags().forceCpuEncoding = false;
  EXPECT_EQ(layer->getWeights()[0]->getCurrentDevice().first, DEVICE_CPU);
  EXPECT_EQ(weightsTestValues(*layer->getWeights()[0]).getFlattened(), values.getFlattened());
}

} // namespace
} // namespace orvane::test
