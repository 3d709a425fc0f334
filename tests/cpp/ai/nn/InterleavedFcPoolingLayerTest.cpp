// The interleaved fully connected and mean pooling layers against the plain nodes, their layouts,
// refusals and saved forms; a convolution -> pooling -> fully connected chain on the encrypted
// backend; the weights of the chain on the empty context.

#include "ai/nn/ImageLayerBench.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/tc/nodes/FcNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// InterleavedFcCase is one interleaved fully connected node on a 2-sample 3 x 3 x 2 image.
struct InterleavedFcCase
{
  const char* name;
  bool channelsLast;
  ImageLayout layout;
  int outputs;
  bool bias;
  bool tileFlatten;
  std::vector<std::optional<int>> outputLayout;
};

void PrintTo(const InterleavedFcCase& c, std::ostream* out) { *out << c.name; }

const std::vector<InterleavedFcCase> fcCases = {
    {"out10_bias", true, {{2, 2, 2, 16, 1}, {1, 2, 3, -1, 0}}, 10, true, false, {{}, {}, {}, 1, 0}},
    {"out1_no_bias", true, {{2, 2, 2, 16, 1}, {1, 2, 3, -1, 0}}, 1, false, false, {{}, {}, {}, 1, 0}},
    {"channels_first", false, {{2, 2, 2, 16, 1}, {2, 3, 1, -1, 0}}, 10, true, false, {{}, {}, {}, 1, 0}},
    {"flatten_dims_012", true, {{2, 2, 2, 16, 1}, {1, 2, 3, -1, 0}}, 10, true, true, {{}, 1, 0}},
    {"flatten_dims_123", true, {{16, 2, 2, 2, 1}, {-1, 1, 2, 3, 0}}, 10, true, true, {1, {}, 0}},
};

class FcForwardTest : public testing::TestWithParam<InterleavedFcCase>
{};

TEST_P(FcForwardTest, MatchesThePlainNode)
{
  const InterleavedFcCase& c = GetParam();
  const std::vector<int> dims = c.channelsLast ? std::vector<int>{0, 3, 3, 2} : std::vector<int>{0, 2, 3, 3};
  ImageLayerBench ib(tileMockup(128), {}, NnDataShape(dims, c.channelsLast, false), 2, c.layout);
  const int fc = ib.addFc(c.outputs, c.bias, c.tileFlatten);
  ib.finish();
  const DoubleTensor x = ib.image();
  const auto in = ib.bench.encryptFor(0, x);
  const auto out = ib.bench.run(*in);
  EXPECT_LT(tensorMaxDiff(ib.bench.decryptFor(fc, *out[fc]), ib.bench.runPlain(x)[fc]), 1e-9);

  const auto& layer = dynamic_cast<const InterleavedFcLayer&>(*ib.bench.getNet().getLayers().at(fc));
  EXPECT_EQ(layer.getOutputLayout(), TensorDimensionMapping(c.outputLayout));
  EXPECT_TRUE(layer.canOnlyOutputScaleAffectBootstrapVals());
  EXPECT_EQ(layer.getBiasTensor() != nullptr, c.bias);
  // One output needs neither clearing nor duplication: only the product's rescale costs a level.
  EXPECT_EQ(layer.requiresDuplicate(), c.outputs > 1);
  EXPECT_EQ(out[fc]->getChainIndex(), in->getChainIndex() - 1);
}

// expectDecryptsAsTheNode checks that layer decrypts into a copy of node, its weights zeroed, the
// node's weights and bias.
void expectDecryptsAsTheNode(const HeLayer& layer, const FcNode& node)
{
  FcNode dst = node;
  for (std::size_t i = 0; i < node.getPlainWeights().size(); ++i)
    dst.setPlainWeight(static_cast<int>(i), DoubleTensor(node.getPlainWeights()[i].getShape()));
  layer.decryptDecode(dst);
  ASSERT_EQ(dst.getPlainWeights().size(), node.getPlainWeights().size());
  for (std::size_t i = 0; i < node.getPlainWeights().size(); ++i) {
    EXPECT_EQ(dst.getPlainWeights()[i].getShape(), node.getPlainWeights()[i].getShape());
    EXPECT_LT(tensorMaxDiff(dst.getPlainWeights()[i], node.getPlainWeights()[i]), 1e-9);
  }
}

// The weights, packed along the image's rows, columns and channels, decrypt in the node's order.
TEST_P(FcForwardTest, DecryptsItsWeightsAsTheNode)
{
  const InterleavedFcCase& c = GetParam();
  const std::vector<int> dims = c.channelsLast ? std::vector<int>{0, 3, 3, 2} : std::vector<int>{0, 2, 3, 3};
  ImageLayerBench ib(tileMockup(128), {}, NnDataShape(dims, c.channelsLast, false), 2, c.layout);
  const int fc = ib.addFc(c.outputs, c.bias, c.tileFlatten);
  ib.finish();
  ib.bench.run(*ib.bench.encryptFor(0, ib.image()));
  expectDecryptsAsTheNode(*ib.bench.getNet().getLayers().at(fc), ib.bench.node<FcNode>(fc));
}

INSTANTIATE_TEST_SUITE_P(InterleavedFcLayerTest, FcForwardTest, testing::ValuesIn(fcCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterleavedFcLayerTest, RefusalsAndAssertions)
{
  {
    // Never the first layer.
    LayerTestBench bench(tileMockup(16));
    const int in = bench.addInput(NnDataShape({0, 4}, true, false));
    const int fc = bench.addNode(FULLY_CONNECTED_NODE, {in});
    bench.node<FcNode>(fc).outputSize = 2;
    bench.node<FcNode>(fc).interleaved = true;
    bench.validatePlain();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { bench.initLayer(fc); }),
              "Interleaved Fully-Connected layer cannot be a first layer of an NN");
  }
  {
    // A 4 x 4 x 3 image is not 50 inputs.
    ImageLayerBench ib(tileMockup(256), {}, NnDataShape({0, 4, 4, 3}, true, false), 1,
                       {{2, 2, 4, 8, 1}, {1, 2, 3, -1, 0}});
    const int fc = ib.addFc(4, true, false);
    ib.finish();
    ib.bench.node<FcNode>(fc).inputShapes[0] = NnDataShape({0, 50}, true, false);
    // The flatten passes its input through: its record is the input's.
    ib.bench.setRecord(1, ib.inputShape(), TensorDimensionMapping::createFromPerm(ib.layout.packedToOrig),
                       ib.bench.getHe().getTopChainIndex());
    ib.bench.initLayer(0);
    ib.bench.initLayer(1);
    ib.bench.getCircuit().getNode(fc).initScaleHandlingMembers();
    EXPECT_EQ(shapeErrorText([&] { ib.bench.initLayer(fc); }),
              "Interleaved FC input shape original sizes X*Y*C should equal 50 but equal 48");
  }
  for (bool tileFlatten : {true, false}) {
    // The image dimensions must be 0-2 or 1-3 to be flattened.
    SCOPED_TRACE(tileFlatten);
    ImageLayerBench ib(tileMockup(128), {}, NnDataShape({0, 3, 3, 2}, true, false), 1,
                       {{2, 16, 2, 2, 1}, {1, -1, 2, 3, 0}});
    const int fc = ib.addFc(4, true, tileFlatten);
    ib.finish();
    // The flatten passes its input through: its record is the input's.
    ib.bench.setRecord(1, ib.inputShape(), TensorDimensionMapping::createFromPerm(ib.layout.packedToOrig),
                       ib.bench.getHe().getTopChainIndex());
    ib.bench.initLayer(0);
    ib.bench.initLayer(1);
    ib.bench.getCircuit().getNode(fc).initScaleHandlingMembers();
    if (tileFlatten) {
      EXPECT_EQ(assertConditionOf([&] { ib.bench.initLayer(fc); }), "resDim == 0 || resDim == 3");
    } else {
      const auto layer = std::dynamic_pointer_cast<InterleavedFcLayer>(ib.bench.initLayer(fc));
      EXPECT_TRUE(layer->getFlattenedDims().empty());
      ib.bench.node<FcNode>(fc).performFlatten = true;
      EXPECT_EQ(assertConditionOf([&] { layer->getFlattenedDims(); }),
                "(res == vector{0, 1, 2}) || (res == vector{1, 2, 3})");
    }
  }
}

TEST(InterleavedFcLayerTest, SavedFormAndShallowClone)
{
  ImageLayerBench ib(tileMockup(128), {}, NnDataShape({0, 3, 3, 2}, true, false), 2,
                     {{2, 2, 2, 16, 1}, {1, 2, 3, -1, 0}});
  const int fc = ib.addFc(10, true, false);
  ib.finish();
  const auto out = ib.bench.run(*ib.bench.encryptFor(0, ib.image()));
  const HeLayer& layer = *ib.bench.getNet().getLayers().at(fc);
  std::stringstream bytes;
  layer.save(bytes);
  const std::shared_ptr<HeLayer> loaded = ib.bench.construct(fc);
  loaded->load(bytes);
  std::stringstream again;
  loaded->save(again);
  EXPECT_TRUE(again.str() == bytes.str());
  CTileTensor res(ib.bench.getHe());
  loaded->forward({out[1]}, res);
  EXPECT_EQ(ib.bench.decryptFor(fc, res).getFlattened(), ib.bench.decryptFor(fc, *out[fc]).getFlattened());
  expectDecryptsAsTheNode(*loaded, ib.bench.node<FcNode>(fc));

  // A body whose rows dim (the third integer of the nine that end it) repeats the columns dim is
  // refused, the layer unchanged.
  std::string body = bytes.str();
  const std::size_t rowsAt = body.size() - 7 * 4;
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(rowsAt) + 4, 4,
              body.begin() + static_cast<std::ptrdiff_t>(rowsAt));
  std::stringstream corrupt(body);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->load(corrupt); }),
            "Invalid interleaved fully connected layer: its rows, columns, channels, batch and output dims must be "
            "distinct dims of its 5-dim input");
  std::stringstream unchanged;
  loaded->save(unchanged);
  EXPECT_TRUE(unchanged.str() == bytes.str());

  // A shallow clone has no weights and refuses to run.
  const std::shared_ptr<HeLayer> clone = layer.shallowClone();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { clone->forward({out[1]}, res); }),
            "Layer weights have not been initialized yet");
}

// PoolCase is one average pooling of a 1-sample image of 2 channels in the default mode.
struct PoolCase
{
  const char* name;
  int size;
  int kernel, stride;
  Padding2d padding;
  bool remapped;
};

TEST(InterleavedMeanPoolingLayerTest, WindowSumsMatchThePlainAverage)
{
  const std::vector<PoolCase> rows = {
      {"external_size_2", 4, 2, 2, {}, false},  // 2 tiles per dimension: a multiple of the stride
      {"odd_external_size", 5, 2, 2, {}, true}, // 3 tiles re-packed to 4
      {"stride1_physical_padding", 5, 3, 1, {1, 1, 1, 1}, false},
  };
  for (const PoolCase& r : rows) {
    SCOPED_TRACE(r.name);
    ImageLayerBench ib(tileMockup(32), {}, NnDataShape({0, r.size, r.size, 2}, true, false), 1,
                       {{2, 2, 2, 4, 1}, {1, 2, 3, -1, 0}});
    const int pool = ib.addPool(r.kernel, r.stride, r.padding);
    ib.finish();
    const DoubleTensor x = ib.image();
    const auto out = ib.bench.run(*ib.bench.encryptFor(0, x));
    EXPECT_LT(tensorMaxDiff(ib.bench.decryptFor(pool, *out[pool]), ib.bench.runPlain(x)[pool]), 1e-9);
    const auto& layer = dynamic_cast<const InterleavedMeanPoolingLayer&>(*ib.bench.getNet().getLayers().at(pool));
    EXPECT_EQ(!layer.getConvInfo().modifiedExternalSizes.empty(), r.remapped);
    EXPECT_EQ(layer.isPhysicalPadding(), !r.padding.allZero());
    // Without internal strides the output keeps the input mapping.
    EXPECT_EQ(layer.getOutputLayout(), TensorDimensionMapping::createFromPerm({1, 2, 3, -1, 0}));

    std::stringstream bytes;
    layer.save(bytes);
    const std::shared_ptr<HeLayer> loaded = ib.bench.construct(pool);
    loaded->load(bytes);
    std::stringstream again;
    loaded->save(again);
    EXPECT_TRUE(again.str() == bytes.str());
    CTileTensor res(ib.bench.getHe());
    loaded->shallowClone()->forward({out[0]}, res);
    EXPECT_EQ(ib.bench.decryptFor(pool, res).getFlattened(), ib.bench.decryptFor(pool, *out[pool]).getFlattened());
  }
}

// chainBench builds convolution (3 x 3, padding 1, 2 filters) -> 2 x 2 pooling -> fully connected
// (3 outputs) on a 4 x 4 x 2 image, its input recorded at chainIndex (-1: the top).
std::unique_ptr<ImageLayerBench> chainBench(std::shared_ptr<HeContext> he, int batch, int chainIndex = -1)
{
  auto ib =
      std::make_unique<ImageLayerBench>(std::move(he), LayerBenchOptions{}, NnDataShape({0, 4, 4, 2}, true, false),
                                        batch, ImageLayout{{2, 2, 4, 4, 1}, {1, 2, 3, -1, 0}});
  ib->addConv({3, 1, {1, 1, 1, 1}, 2, 1, true});
  ib->addPool(2, 2);
  ib->addFc(3, true, false);
  ib->finish(chainIndex);
  return ib;
}

TEST(InterleavedLayersChainTest, ConvolutionPoolingFullyConnectedOnTheEncryptedBackend)
{
  auto ib = chainBench(tileSeal(64, 6), 2);
  const DoubleTensor x = ib->image();
  const auto out = ib->bench.run(*ib->bench.encryptFor(0, x));
  const std::vector<DoubleTensor> plain = ib->bench.runPlain(x);
  for (int node : {1, 2, 4}) {
    SCOPED_TRACE(node);
    const DoubleTensor res = ib->bench.decryptFor(node, *out[node]);
    double scale = 0;
    for (double v : plain[node].getFlattened())
      scale = std::max(scale, std::fabs(v));
    EXPECT_LT(tensorMaxDiff(res, plain[node]), 1e-3 * scale);
  }
}

TEST(InterleavedLayersChainTest, EmptyContextReadsNoWeightsAndCountsTheSameTiles)
{
  auto exact = chainBench(tileMockup(64), 1);
  exact->bench.run(*exact->bench.encryptFor(0, exact->image()));
  auto empty = chainBench(tileEmpty(64), 1);
  for (int i = 0; i < empty->bench.getCircuit().getNumNodes(); ++i)
    empty->bench.getCircuit().getNode(i).clearPlainWeights();
  const auto out = empty->bench.run(*empty->bench.encryptFor(0, empty->image()));
  for (int node : {1, 2, 4}) {
    SCOPED_TRACE(node);
    const HeLayer& a = *exact->bench.getNet().getLayers().at(node);
    const HeLayer& b = *empty->bench.getNet().getLayers().at(node);
    EXPECT_EQ(a.getUsedTiles(), b.getUsedTiles());
    EXPECT_EQ(a.getOutputLayout(), b.getOutputLayout());
  }
  EXPECT_EQ(out[4]->getShape(), exact->bench.getNet().getLayers().at(4)->getOutputShape());
}

TEST(InterleavedLayersChainTest, ATruncatedBodyLeavesEveryLayerAsItWas)
{
  // Two runs of the chain one chain index apart: the same layers with different saved bodies.
  const std::shared_ptr<HeContext> he = tileMockup(64);
  auto target = chainBench(he, 1);
  target->bench.run(*target->bench.encryptFor(0, target->image()));
  auto other = chainBench(he, 1, he->getTopChainIndex() - 1);
  other->bench.run(*other->bench.encryptFor(0, other->image(), he->getTopChainIndex() - 1));
  for (int node : {1, 2, 4}) {
    SCOPED_TRACE(node);
    HeLayer& layer = *target->bench.getNet().getLayers().at(node);
    std::stringstream before;
    layer.save(before);
    // The body as a loaded layer saves it (a freshly built one's filters save their lazy-load
    // paths, a loaded one's do not).
    std::stringstream first;
    other->bench.getNet().getLayers().at(node)->save(first);
    const std::shared_ptr<HeLayer> reloaded = other->bench.construct(node);
    reloaded->load(first);
    std::stringstream body;
    reloaded->save(body);
    ASSERT_FALSE(body.str() == before.str());

    // Cut inside the layer's own fields, after the base body: nothing of it is taken.
    for (std::size_t cut : {1, 3}) {
      SCOPED_TRACE(cut);
      std::stringstream truncated(body.str().substr(0, body.str().size() - cut));
      EXPECT_THROW(layer.load(truncated), std::runtime_error);
      std::stringstream after;
      layer.save(after);
      EXPECT_TRUE(after.str() == before.str());
    }
    // The whole body is taken.
    layer.load(body);
    std::stringstream loaded;
    layer.save(loaded);
    EXPECT_TRUE(loaded.str() == body.str());
  }
}

} // namespace
} // namespace orvane::test
