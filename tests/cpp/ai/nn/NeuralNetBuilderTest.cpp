// The network builder: the external sizes the convolution modes require, the tile layout it
// adapts to them, the per-feature scale directions, the flatten rules and the interleaved marks.

#include "NeuralNetTestUtils.h"
#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/nn/network/NeuralNetBuilder.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace orvane::test {
namespace {

// BuilderNet builds a channels-last network node by node; every node is fed by the last one
// unless told otherwise.
class BuilderNet
{
public:
  TensorCircuit tc;
  int last = -1;

  explicit BuilderNet(const std::vector<int>& inputSizes)
  {
    last = addInputNode(tc, freeShape(inputSizes))->getIndex();
  }

  BuilderNet& conv(int kernel, int stride, int from = -1)
  {
    auto& n = add<ConvolutionNode>(CONV_2D_NODE, {from < 0 ? last : from});
    n.kernelHeight = n.kernelWidth = kernel;
    n.strideHeight = n.strideWidth = stride;
    n.numFilters = 1;
    return *this;
  }
  BuilderNet& pool(int kernel, int stride)
  {
    auto& n = add<AveragePoolingNode>(AVERAGE_POOLING_NODE, {last});
    n.kernelHeight = n.kernelWidth = kernel;
    n.strideHeight = n.strideWidth = stride;
    return *this;
  }
  BuilderNet& batchNorm()
  {
    add<BatchNormNode>(BATCH_NORM_NODE, {last}).axis = 3;
    return *this;
  }
  BuilderNet& square()
  {
    add<PolyNode>(POLY_NODE, {last}).activationType = PolyNode::squareActivation;
    return *this;
  }
  BuilderNet& flatten()
  {
    add<FlattenNode>(FLATTEN_NODE, {last});
    return *this;
  }
  BuilderNet& fc(int outputSize, int from = -1)
  {
    add<FcNode>(FULLY_CONNECTED_NODE, {from < 0 ? last : from}).outputSize = outputSize;
    return *this;
  }
  BuilderNet& addTo(int other)
  {
    add<TcNode>(ADD_BINARY_NODE, {other, last});
    return *this;
  }
  BuilderNet& validated()
  {
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    return *this;
  }

  // plain returns the plain network of the circuit with random weights; batch normalisation
  // keeps plain constants, so that it initiates per-feature scales.
  std::shared_ptr<NeuralNetPlain> plain(bool verbose = false) const
  {
    PlainModelHyperParams hp;
    hp.initRandomWeights = true;
    hp.plainBatchNormInEncryptedNn = true;
    hp.verbose = verbose;
    auto res = std::make_shared<NeuralNetPlain>();
    res->initFromArch(hp, tc);
    return res;
  }

private:
  template <class T>
  T& add(NodeType type, const std::vector<int>& from)
  {
    std::vector<std::shared_ptr<TcNode>> inputs;
    for (int i : from)
      inputs.push_back(tc.getNodePtr(i));
    const std::shared_ptr<TcNode> n = tc.addNode(type, inputs);
    last = n->getIndex();
    return dynamic_cast<T&>(*n);
  }
};

// builderSlots returns the slots of a tile layout.
int builderSlots(const std::vector<int>& tileSizes)
{
  int n = 1;
  for (int t : tileSizes)
    n *= t;
  return n;
}

// builderNetOn returns a network of plain initialised in mode with the tile layout on he.
std::shared_ptr<NeuralNet> builderNetOn(const HeContext& he, const NeuralNetPlain& plain, const std::string& mode,
                                        const std::vector<int>& tileSizes)
{
  auto net = std::make_shared<NeuralNet>(he);
  net->encodeEncrypt(plain, makeNetProfile(he, {.modeName = mode, .tileSizes = tileSizes}));
  return net;
}

// ---------------------------------------------------------------- external sizes

TEST(NeuralNetBuilderTest, RequiredExternalSizes)
{
  struct Row
  {
    std::string name;
    std::function<BuilderNet()> make;
    std::string mode;
    int tileSize;
    std::optional<int> expected;
    // The circuit cannot run in a regular mode: the builder gets it beside a network of a chain
    // that shares its leading first node (the plan reads the network's leading node only).
    bool standIn = false;
  };
  const std::string stride = "conv_internal_stride_5D";
  const std::string plan = "conv_inter_ext_size_plan_5D";
  const std::vector<Row> rows = {
      // 32 rows in tiles of 4: 8 tiles, a power of two.
      {"stride 32 / 4",
       [] {
         return BuilderNet({0, 32, 32, 1}).conv(2, 2).flatten().fc(2);
       },
       stride, 4, 8},
      // 28 rows in tiles of 8: 4 tiles.
      {"stride 28 / 8",
       [] {
         return BuilderNet({0, 28, 28, 1}).conv(2, 2).flatten().fc(2);
       },
       stride, 8, 4},
      // 20 rows in tiles of 4: 5 tiles, rounded up to 8.
      {"stride 20 / 4",
       [] {
         return BuilderNet({0, 20, 20, 1}).conv(2, 2).flatten().fc(2);
       },
       stride, 4, 8},
      // A 3 x 3 stride-2 convolution (15 rows out): 4 tiles, halved to 2 by the stride.
      {"plan 32 / 8",
       [] {
         return BuilderNet({0, 32, 32, 1}).conv(3, 2).flatten().fc(2);
       },
       plan, 8, 4},
      // Two 2 x 2 stride-2 layers (12 then 6 rows): 6 tiles, 3 after the first, which the second
      // cannot halve: the input needs 8 tiles (the least multiple of 4 above 6).
      {"plan 24 / 4",
       [] {
         return BuilderNet({0, 24, 24, 1}).conv(2, 2).pool(2, 2).flatten().fc(2);
       },
       plan, 4, 8},
      // A stride-2 and a stride-1 convolution added: their producers end with other triples.
      {"plan unequal producers",
       [] {
         BuilderNet b({0, 8, 8, 1});
         b.conv(2, 2);
         const int a = b.last;
         b.conv(5, 1, 0).addTo(a).flatten().fc(2);
         return b;
       },
       plan, 4, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuilderNet b = row.make();
    const auto plain = row.standIn ? BuilderNet({0, 8, 8, 1}).conv(2, 2).flatten().fc(2).plain() : b.plain();
    const auto he = tileEmpty(builderSlots({1, row.tileSize, row.tileSize, 1, 16}), 12);
    const auto net = builderNetOn(*he, *plain, "regular_5D", {1, row.tileSize, row.tileSize, 1, 16});
    ASSERT_TRUE(net->isInitialized());
    TensorCircuit tc(row.standIn ? b.validated().tc : net->getTensorCircuit());
    ASSERT_EQ(tc.getLeadingFirstNodeIndex(), net->getLeadingFirstLayerIndex());
    const NeuralNetBuilder builder(*net, tc, TTShape({1, row.tileSize, row.tileSize, 1, 16}));
    EXPECT_EQ(builder.calculateRequiredExternalSize(row.mode, row.tileSize, true), row.expected);
    EXPECT_EQ(builder.calculateRequiredExternalSize(row.mode, row.tileSize, false), row.expected);
  }
}

TEST(NeuralNetBuilderTest, TheTileLayoutIsAdaptedToTheMode)
{
  struct Row
  {
    std::string name;
    std::function<std::shared_ptr<NeuralNetPlain>()> plain;
    std::string mode;
    std::vector<int> tileSizes;
    // Per dimension: whether it ends interleaved, and its external size (-1: none set).
    std::vector<bool> interleaved;
    std::vector<int> externalSizes;
  };
  const auto cnn = [](int size) {
    return [=] { return BuilderNet({0, size, size, 1}).conv(2, 2).flatten().fc(2).plain(); };
  };
  const std::vector<Row> rows = {
      // No convolution or pooling: unchanged, the interleaved first dimension included.
      {"no convolution",
       [] { return loadPlainNet({"plain_mlp.onnx"}); },
       "regular_3D",
       {8, 1, 32},
       {true, false, false},
       {-1, -1, -1}},
      {"image to column", cnn(8), "conv_image_to_col", {4, 4, 16}, {true, false, false}, {-1, -1, -1}},
      // A regular mode interleaves every dimension and sets no external size.
      {"regular", cnn(8), "regular_5D", {1, 4, 4, 1, 16}, {true, true, true, true, true}, {-1, -1, -1, -1, -1}},
      // Height and width (packed 1 and 2) get the external sizes: 32 rows in tiles of 4.
      {"internal stride",
       cnn(32),
       "conv_internal_stride_5D",
       {1, 4, 4, 1, 16},
       {true, true, true, true, true},
       {-1, 8, 8, -1, -1}},
      // The flattening mode packs height, channels and width in packed 0, 1 and 2, and interleaves
      // only height and width.
      {"internal stride flattening",
       cnn(32),
       "conv_internal_stride_flattening_5D",
       {4, 1, 4, 1, 16},
       {true, false, true, false, false},
       {8, -1, 8, -1, -1}},
      {"plan",
       [] {
         return BuilderNet({0, 24, 24, 1}).conv(2, 2).pool(2, 2).flatten().fc(2).plain();
       },
       "conv_inter_ext_size_plan_5D",
       {1, 4, 4, 1, 16},
       {true, true, true, true, true},
       {-1, 8, 8, -1, -1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto he = tileEmpty(builderSlots(row.tileSizes), 12);
    const auto plain = row.plain();
    plain->getNeuralNetConfig().setUseConvInternalStride(true);
    const auto net = builderNetOn(*he, *plain, row.mode, row.tileSizes);
    ASSERT_TRUE(net->isInitialized());
    TTShape layout(row.tileSizes);
    layout.getDim(0).setInterleaved(true);
    TensorCircuit tc(net->getTensorCircuit());
    const NeuralNetBuilder builder(*net, tc, layout);
    const std::optional<TTShape> adapted = builder.getTileLayoutWithRequiredExternalSizes();
    ASSERT_TRUE(adapted.has_value());
    for (std::size_t d = 0; d < row.tileSizes.size(); ++d) {
      SCOPED_TRACE(d);
      EXPECT_EQ(adapted->getDim(static_cast<int>(d)).getTileSize(), row.tileSizes[d]);
      EXPECT_TRUE(adapted->getDim(static_cast<int>(d)).isIncomplete());
      EXPECT_EQ(adapted->getDim(static_cast<int>(d)).isInterleaved(), row.interleaved[d]);
      EXPECT_EQ(adapted->getDim(static_cast<int>(d)).getExternalSize(), row.externalSizes[d]);
    }
    // The interleaved marks: every convolution, except in the image-to-column mode.
    for (int i = 0; i < tc.getNumNodes(); ++i)
      if (const auto* conv = dynamic_cast<const ConvolutionNode*>(&tc.getNode(i))) {
        EXPECT_EQ(conv->interleaved, row.mode != "conv_image_to_col");
      }
  }
}

// ---------------------------------------------------------------- per-feature scales

TEST(NeuralNetBuilderTest, PerFeatureScaleDirectionsAndTheirResults)
{
  const std::string note = "NOTE: a layer that requires per-feature scales exists in a location that does not allow "
                           "scales propagation. This will result in explicit multiplication that consumes chain index.";
  struct Row
  {
    std::string name;
    std::function<BuilderNet()> make;
    PerFeatureScalesPropagation expected;
  };
  const std::vector<Row> rows = {
      {"followed by a convolution",
       [] {
         return BuilderNet({0, 8, 8, 2}).batchNorm().conv(2, 2).flatten().fc(2);
       },
       FORWARD_PROPAGATION},
      {"through a pooling into a convolution",
       [] {
         return BuilderNet({0, 8, 8, 2}).batchNorm().pool(2, 2).conv(2, 2).flatten().fc(2);
       },
       FORWARD_PROPAGATION},
      // The addition's other operand comes from a convolution of its own.
      {"fed by a convolution, followed by an addition",
       [] {
         BuilderNet b({0, 8, 8, 2});
         const int other = b.conv(2, 2).last;
         return b.conv(2, 2, 0).batchNorm().addTo(other).flatten().fc(2);
       },
       BACKWARD_PROPAGATION},
      {"fed by a pooling of a convolution, followed by an addition",
       [] {
         BuilderNet b({0, 8, 8, 2});
         const int other = b.conv(3, 2).last;
         return b.conv(2, 1, 0).pool(2, 2).batchNorm().addTo(other).flatten().fc(2);
       },
       BACKWARD_PROPAGATION},
      // The convolution's output also reaches the addition unscaled: nothing may absorb the
      // scales there.
      {"fed by a convolution that the addition also reads",
       [] {
         BuilderNet b({0, 8, 8, 2});
         const int conv = b.conv(2, 2).last;
         return b.batchNorm().addTo(conv).flatten().fc(2);
       },
       NO_PROPAGATION},
      {"fed by a pooling that the addition also reads",
       [] {
         BuilderNet b({0, 8, 8, 2});
         const int pool = b.conv(2, 1).pool(2, 2).last;
         return b.batchNorm().addTo(pool).flatten().fc(2);
       },
       NO_PROPAGATION},
      {"between activations",
       [] {
         return BuilderNet({0, 8, 8, 2}).square().batchNorm().square().flatten().fc(2);
       },
       NO_PROPAGATION},
  };
  const DoubleTensor x = randomTensor({2, 8, 8, 2}, 11);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plain = row.make().plain(true);
    const auto he = tileMockup(256, 12);
    testing::internal::CaptureStdout();
    std::shared_ptr<NeuralNet> net;
    try {
      net = builderNetOn(*he, *plain, "regular_5D", {1, 4, 4, 1, 16});
    } catch (const std::exception& e) {
      testing::internal::GetCapturedStdout();
      ADD_FAILURE() << e.what();
      continue;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(net->isInitialized());
    const TensorCircuit& tc = net->getTensorCircuit();
    int found = 0;
    for (int i = 0; i < tc.getNumNodes(); ++i) {
      const TcNode& node = tc.getNode(i);
      if (node.getType() == BATCH_NORM_NODE) {
        EXPECT_EQ(node.perFeatureScalesPropagation, row.expected);
        ++found;
      } else {
        EXPECT_EQ(node.perFeatureScalesPropagation, NO_PROPAGATION) << i;
      }
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(printed.find(note) != std::string::npos, row.expected == NO_PROPAGATION) << printed;
    // Wherever the scales went, the network computes what the plain one does.
    EXPECT_LT(maxAbsDifference(predictEncrypted(*net, x), predictOne(*plain, x)), 1e-6);
  }
}

// ---------------------------------------------------------------- flattening and interleaving

TEST(NeuralNetBuilderTest, FlattenRulesAndInterleavedMarks)
{
  // Node indexes below: 0 the input, then one per added node.
  struct Row
  {
    std::string name;
    std::function<BuilderNet()> make;
    std::string mode;
    int node;
    bool flattenByFlatten;
    // The fully connected node that a flatten marks interleaved (-1: none).
    int interleavedFc;
  };
  const std::vector<Row> rows = {
      {"image flatten into a fully connected node",
       [] {
         return BuilderNet({0, 8, 8, 1}).conv(2, 2).flatten().fc(2);
       },
       "regular_5D", 2, false, 3},
      {"image flatten with another consumer",
       [] {
         BuilderNet b({0, 8, 8, 1});
         const int flatten = b.conv(2, 2).flatten().last;
         b.fc(2).last = flatten;
         return b.square();
       },
       "regular_5D", 2, true, -1},
      {"image flatten without consumer",
       [] {
         return BuilderNet({0, 8, 8, 1}).conv(2, 2).flatten();
       },
       "regular_5D", 2, true, -1},
      {"image to column, after the convolution",
       [] {
         return BuilderNet({0, 8, 8, 1}).conv(2, 2).flatten().fc(2);
       },
       "conv_image_to_col", 2, false, -1},
      {"image to column, after an activation",
       [] {
         return BuilderNet({0, 8, 8, 1}).conv(2, 2).square().flatten().fc(2);
       },
       "conv_image_to_col", 3, true, -1},
      {"not a flatten",
       [] {
         return BuilderNet({0, 8, 8, 1}).conv(2, 2).flatten().fc(2);
       },
       "regular_5D", 1, false, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuilderNet b = row.make().validated();
    EXPECT_EQ(NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(b.tc, row.mode, row.node),
              row.flattenByFlatten);
    const TensorDimensionMapping anyLayout = TensorDimensionMapping::createFromPerm({3, 1, 2, -1, 0});
    EXPECT_EQ(NeuralNetBuilder::shouldPerformFlatten(b.tc, row.mode, row.node, anyLayout), row.flattenByFlatten);
    NeuralNetBuilder::markInterleavedNodes(b.tc, row.mode);
    for (int i = 0; i < b.tc.getNumNodes(); ++i) {
      if (const auto* fc = dynamic_cast<const FcNode*>(&b.tc.getNode(i))) {
        EXPECT_EQ(fc->interleaved, i == row.interleavedFc) << i;
      }
      if (const auto* conv = dynamic_cast<const ConvolutionNode*>(&b.tc.getNode(i))) {
        EXPECT_EQ(conv->interleaved, row.mode != "conv_image_to_col") << i;
      }
    }
  }
}

TEST(NeuralNetBuilderTest, TileFlatteningByAFullyConnectedNode)
{
  // conv (1), flatten (2), fully connected (3), square (4), fully connected (5): node 3 reads an
  // image layout.
  const auto chain = [] { return BuilderNet({0, 8, 8, 1}).conv(2, 2).flatten().fc(4).square().fc(2).validated(); };
  struct Row
  {
    std::string name;
    std::function<BuilderNet()> make;
    int node;
    std::vector<int> layout;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"first unmapped packed dimension 3", chain, 3, {3, 1, 2, -1, 0}, true},
      {"first unmapped packed dimension 0", chain, 3, {-1, 1, 2, 3, 0}, true},
      {"the last node itself", chain, 5, {3, 1, 2, -1, 0}, true},
      {"first unmapped packed dimension 1", chain, 3, {3, -1, 2, 1, 0}, false},
      {"four packed dimensions", chain, 3, {3, 1, 2, 0}, false},
      {"not a fully connected node", chain, 4, {3, 1, 2, -1, 0}, false},
      {"a node after it with two producers",
       [] {
         BuilderNet b({0, 8, 8, 1});
         const int fc = b.conv(2, 2).flatten().fc(4).last;
         return b.square().addTo(fc).fc(2).validated();
       },
       3,
       {3, 1, 2, -1, 0},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BuilderNet b = row.make();
    const TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm(row.layout);
    EXPECT_EQ(NeuralNetBuilder::shouldPerformTileFlatteningByFc(b.tc, row.node, layout), row.expected);
    EXPECT_EQ(NeuralNetBuilder::shouldPerformFlatten(b.tc, "regular_5D", row.node, layout), row.expected);
  }
  // A three-dimensional input layout never flattens tiles.
  const BuilderNet flat = BuilderNet({0, 4}).fc(4).square().fc(2).validated();
  EXPECT_FALSE(NeuralNetBuilder::shouldPerformTileFlatteningByFc(flat.tc, 1,
                                                                 TensorDimensionMapping::createFromPerm({1, -1, 0})));
}

} // namespace
} // namespace orvane::test
