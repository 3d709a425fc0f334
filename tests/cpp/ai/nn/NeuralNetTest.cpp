// The encrypted network's frame: members and defaults, the layer table, and the tile and memory
// accounting over its layers.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/WeightTestLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// StrayNode is a node of the unused type 1, for which no layer exists.
class StrayNode : public TcNode
{
public:
  // StrayNode adds no fields to its base, so copying the whole object is enough for a clone.
  std::shared_ptr<TcNode> cloneWithoutWeights() const override { return std::make_shared<StrayNode>(*this); }
  NodeType getType() const override { return static_cast<NodeType>(1); }
  std::string getTypeAsString() const override { return "Stray"; }
};

TEST(NeuralNetTest, ANewNetworkHasTheDefaults)
{
  const auto he = tileMockup(16);
  const NeuralNet net(*he);
  EXPECT_EQ(net.getClassNameImpl(), "NeuralNet");
  EXPECT_FALSE(net.isInitialized());
  // The three layer indices and both scales read -1 as long as the network has no layers, so 0
  // stays free to mean the first layer.
  EXPECT_EQ(net.getInputLayerIndex(), -1);
  EXPECT_EQ(net.getLeadingFirstLayerIndex(), -1);
  EXPECT_EQ(net.getOutputLayerIndex(), -1);
  EXPECT_EQ(net.getInputScale(), -1.0);
  EXPECT_EQ(net.getOutputScale(), -1.0);
  EXPECT_EQ(net.getDebugCompareTolerance(), 0.1);
  EXPECT_TRUE(net.getLayers().empty());
  EXPECT_EQ(net.getTensorCircuit().getNumNodes(), 0);
  EXPECT_EQ(net.getNeuralNetContext().getConfig(), NeuralNetConfig());
  // The links are made when the network is initialised.
  EXPECT_EQ(assertConditionOf([&] { net.getNeuralNetContext().getNeuralNet(); }), "neuralNet != NULL");
  // Profile and tile queries need an initialised network. Before that they throw a runtime_error
  // with the same text, whereas the missing network link above shows up as a failed assertion.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { net.getProfile(); }),
            "NeuralNet has not been initialized yet. Initialization is done by calling encode or encode_encrypt "
            "methods.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { net.getUsedTiles(); }),
            "NeuralNet has not been initialized yet. Initialization is done by calling encode or encode_encrypt "
            "methods.");
}

TEST(NeuralNetTest, LayerTableBuildsOneLayerPerNodeByType)
{
  // The bench supplies the context, the network context and the circuit that constructLayers
  // takes. Layer i must come from node i, and the layers come back constructed but not yet
  // initialised.
  LayerTestBench bench(tileMockup(16));
  const int in = bench.addInput(NnDataShape({0, 2, 2, 2}, true, false));
  bench.addNode(FLATTEN_NODE, {in});
  const std::vector<std::shared_ptr<HeLayer>> layers =
      NeuralNet::constructLayers(bench.getHe(), bench.getNnContext(), bench.getCircuit());
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_NE(std::dynamic_pointer_cast<InputLayer>(layers[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<FlattenLayer>(layers[1]), nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(layers[i]->getLayerIndex(), i);
    EXPECT_EQ(layers[i]->getType(), bench.getCircuit().getNode(i).getType());
    EXPECT_FALSE(layers[i]->isInitialized());
    // Comparing addresses shows that the layer refers to the bench's own context object and not to
    // a copy.
    EXPECT_EQ(&layers[i]->getHeContext(), &bench.getHe());
  }
  // Building from a type without a layer must throw. The message carries the numeric type, here
  // the 1 that StrayNode returns; index 2 would be the next one after the two layers above.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { NeuralNet::constructLayer(bench.getHe(), bench.getNnContext(), StrayNode(), 2); }),
            "Unknown or unsupported layer type 1");
}

TEST(NeuralNetTest, ThePlainTwinIsAnEmptyPlainNetwork)
{
  const auto he = tileMockup(16);
  NeuralNet net(*he);
  // The cast gives null if the model is of another kind, so the assertion has to stop the test
  // before twin is dereferenced.
  const auto twin = std::dynamic_pointer_cast<NeuralNetPlain>(net.getPlainModel());
  ASSERT_NE(twin, nullptr);
  EXPECT_FALSE(twin->isInitialized());
  EXPECT_EQ(twin->getTensorCircuit().getNumNodes(), 0);
}

TEST(NeuralNetTest, UsedTilesAreSummedOverTheLayers)
{
  WeightChainBench wb(tileMockup(16), {}, 3);
  LayerTestNet& net = wb.bench.getNet();
  wb.makeLayer(1, {});
  const auto a = wb.makeLayer(2, {"w", "v"});
  const auto b = wb.makeLayer(3, {"w"});
  // Layers whose weights are not built yet add no entry, so the map is empty rather than holding
  // zero counts.
  EXPECT_TRUE(net.getUsedTiles().empty());

  // Tiles of 4x4 over a 4x8 tensor make 1 x 2 = 2 tiles.
  TTShape two({4, 4});
  two.setOriginalSizes({4, 8});
  a->build(0, two, DoubleTensor({4, 8}), 3);
  a->build(1, wb.shape, DoubleTensor({4, 4}), 5);
  b->build(0, two, DoubleTensor({4, 8}), 3);
  // The last argument of build is the key under which tiles are counted. Key 3 collects two tiles
  // from a and two from b, giving 4; key 5 has the single 4x4 tile of a's second weight.
  EXPECT_EQ(net.getUsedTiles(), (std::map<int32_t, int32_t>{{3, 4}, {5, 1}}));
}

TEST(NeuralNetTest, MemoryEstimateInALazyModeAddsResidentBytesToTheLargestRunningLayer)
{
  // The directory is declared before the bench, so it is destroyed after it and outlives the
  // layers that were given its path.
  TileTempDir dir;
  WeightChainBench wb(tileEmpty(16), {LAZY_LOADING, dir.getPath().string()}, 3);
  // Each pair holds the bytes a layer needs while running, then the bytes it keeps resident. The
  // largest first value is 300 and the second values sum to 10 + 20 + 30 = 60, hence 360. Summing
  // the first values as well would give 660.
  const std::pair<int64_t, int64_t> estimates[] = {{100, 10}, {300, 20}, {200, 30}};
  for (int i = 1; i <= 3; ++i)
    wb.makeLayer(i, {})->fixedEstimate = estimates[i - 1];
  // The input layer's own estimate counts too: nothing without weights.
  EXPECT_EQ(wb.bench.getNet().getEstimatedModelMemoryUsageBytes(), 360);
}

TEST(NeuralNetTest, MemoryEstimateWithoutLazyModeIsTheModelsTiles)
{
  const auto he = tileEmpty(16);
  // The key ends in the 16 passed to tileEmpty and the 3 passed to build, so the measure applies
  // to the tiles built below. Two of them at 1000 bytes give 2000.
  he->setEstimatedMeasures({{"size.ctile.16.3", 1000}});
  WeightChainBench wb(he, {}, 1);
  TTShape two({4, 4});
  two.setOriginalSizes({4, 8});
  wb.makeLayer(1, {"w"})->build(0, two, DoubleTensor({4, 8}), 3);
  EXPECT_EQ(wb.bench.getNet().getEstimatedModelMemoryUsageBytes(), 2000);
}

// Plaintext weight tiles holding one value in every slot (dimensions of tile size 1 or fully
// duplicated, as in a batch-in-slots layout) are priced at the compact size where the measures
// have one; the others hold half a ciphertext tile in memory; encrypted ones stay ciphertexts of full
// size.
TEST(NeuralNetTest, MemoryEstimatePricesOneValueTilesCompact)
{
  TTShape two({4, 4});
  two.setOriginalSizes({4, 8});
  // Dimension 0 has tile size 1 and original size 3, which makes three tiles. Dimension 1 repeats
  // one value over its 16 slots, so every slot of a tile holds the same number.
  TTShape oneValue({1, 16});
  oneValue.getDim(0).setOriginalSize(3);
  oneValue.getDim(1).setOriginalSize(1).setFullyDuplicated();
  struct Row
  {
    bool encrypted;
    bool constantMeasured;
    int64_t expected;
  };
  // There are five tiles: two ordinary and three of one value. Plain and measured costs 2 * 2500 +
  // 3 * 10 = 5030, plain without the compact measure 5 * 2500 = 12500, and encrypted 5 * 5000 =
  // 25000.
  for (const Row& row : {Row{false, true, 2 * 2500 + 3 * 10}, Row{false, false, 5 * 2500}, Row{true, true, 5 * 5000}}) {
    SCOPED_TRACE(std::string(row.encrypted ? "encrypted" : "plain") + (row.constantMeasured ? ", measured" : ""));
    const auto he = tileEmpty(16);
    // The plain tile measure of 1000 enters none of the expected sums. A plain tile in memory is
    // priced at half the ciphertext measure, 5000 / 2 = 2500.
    std::map<std::string, long long> measures = {{"size.ptile.16.3", 1000}, {"size.ctile.16.3", 5000}};
    if (row.constantMeasured)
      measures["size.ptileConstant.16.3"] = 10;
    he->setEstimatedMeasures(measures);
    LayerBenchOptions options;
    options.encryptedParameters = row.encrypted;
    WeightChainBench wb(he, options, 1);
    const auto layer = wb.makeLayer(1, {"w", "v"});
    layer->build(0, two, DoubleTensor({4, 8}), 3);
    layer->build(1, oneValue, DoubleTensor({3, 1}), 3);
    // One-value tiles are part of the total as well, so this count is 5 in all three rows, and the
    // constant count below is a subset of it.
    EXPECT_EQ(wb.bench.getNet().getUsedTiles(), (std::map<int32_t, int32_t>{{3, 5}}));
    const std::map<int32_t, int32_t> constant = wb.bench.getNet().getUsedConstantTiles();
    // With encrypted weights the map may have no key 3, and at() would throw on an empty map, so
    // emptiness is tested first.
    EXPECT_EQ(constant.empty() ? 0 : constant.at(3), row.encrypted ? 0 : 3);
    EXPECT_EQ(wb.bench.getNet().getEstimatedModelMemoryUsageBytes(), row.expected);
  }
}

} // namespace
} // namespace orvane::test

namespace orvane::test {
namespace {

TEST(NeuralNetTest, RegularLayoutsOfTheInput)
{
  struct Row
  {
    std::vector<int> sizes;
    bool channelsLast;
    int tileOrder;
    std::vector<int> packedToOriginal;
  };
  // Position in the list is the tile dimension, the value is the input dimension it holds, and -1
  // marks a tile dimension that holds none. Input dimension 0 is the batch and goes last. Both
  // image rows end up with channels first, then the two image dimensions: {3, 1, 2} for channels
  // last and {1, 2, 3} for channels first.
  const std::vector<Row> rows = {
      {{0, 4}, true, 2, {1, 0}},
      {{0, 4}, true, 3, {1, -1, 0}},
      {{0, 3, 5}, true, 3, {1, 2, 0}},
      {{0, 8, 8, 3}, true, 5, {3, 1, 2, -1, 0}},
      {{0, 3, 8, 8}, false, 5, {1, 2, 3, -1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tileOrder);
    const NnDataShape shape(row.sizes, row.channelsLast, false);
    EXPECT_EQ(NeuralNet::getRegularLayout(row.tileOrder, shape),
              TensorDimensionMapping::createFromPerm(row.packedToOriginal));
    // The mode must find the batch where the layout put it, in the last tile dimension, for
    // example 4 for a tile of 5 dimensions.
    EXPECT_EQ(NeuralNet::buildMode(row.tileOrder, "regular", NeuralNet::getRegularLayout(row.tileOrder, shape))
                  .getInputsBatchDim(),
              row.tileOrder - 1);
  }
  // Here the channels, input dimension 3, sit between the two image dimensions, while the regular
  // layout of the same shape puts them in front.
  EXPECT_EQ(NeuralNet::getConvInternalStrideFlatteningLayout(5, NnDataShape({0, 8, 8, 3}, true, false)),
            TensorDimensionMapping::createFromPerm({1, 3, 2, -1, 0}));
  // The input has three dimensions including the batch, so two tile dimensions cannot hold it and
  // the call must throw instead of dropping one.
  const NnDataShape three({0, 3, 5}, true, false);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { NeuralNet::getRegularLayout(2, three); }),
            "Cannot pack input shape " + three.toString(VERBOSITY_REGULAR) + " into a tile with 2 dimensions");
}

} // namespace
} // namespace orvane::test
