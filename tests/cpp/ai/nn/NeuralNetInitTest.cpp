// The encrypted network's initialisation: refusals, the aborted simulation, a layout that no
// external size fits, an input consumer ahead of the convolution, and the default device kept
// by the GPU spreading.

#include "NeuralNetTestUtils.h"
#include "ai/model/HeModelAbort.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace orvane::test {
namespace {

// addConv adds a convolution of kernel k, stride s and one filter on producer p, output o x o.
std::shared_ptr<TcNode> addConv(TensorCircuit& tc, const std::shared_ptr<TcNode>& p, int k, int s, int o)
{
  auto conv = std::dynamic_pointer_cast<ConvolutionNode>(tc.addNode(CONV_2D_NODE, {p}));
  conv->kernelHeight = conv->kernelWidth = k;
  conv->strideHeight = conv->strideWidth = s;
  conv->numFilters = 1;
  conv->outputShape = freeShape({0, o, o, 1});
  return conv;
}

// plainFromCircuit returns a plain network of tc with random weights.
std::shared_ptr<NeuralNetPlain> plainFromCircuit(const TensorCircuit& tc)
{
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  auto res = std::make_shared<NeuralNetPlain>();
  res->initFromArch(hp, tc);
  return res;
}

// residualOfTwoStrides: an 8 x 8 image into a 2 x 2 stride-2 and a 5 x 5 stride-1 convolution,
// both 4 x 4, added. The two producers of the addition end with different external sizes.
std::shared_ptr<NeuralNetPlain> residualOfTwoStrides()
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 8, 8, 1}));
  const auto a = addConv(tc, in, 2, 2, 4);
  const auto b = addConv(tc, in, 5, 1, 4);
  tc.addNode(ADD_BINARY_NODE, {a, b});
  return plainFromCircuit(tc);
}

// nestedOf returns the exception nested in e, or null.
std::exception_ptr nestedOf(const std::exception& e)
{
  if (const auto* n = dynamic_cast<const std::nested_exception*>(&e))
    return n->nested_ptr();
  return nullptr;
}

TEST(NeuralNetInitTest, RefusalsLeaveTheNetworkEmpty)
{
  const auto he = tileMockup(256, 12);
  TileTempDir dir;
  struct Row
  {
    std::string name;
    std::function<void(NeuralNet&)> run;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"training in regular mode",
       [&](NeuralNet& net) {
         PlainModelHyperParams hp;
         hp.trainable = true;
         hp.fitHyperParams.fitBatchSize = 32;
         net.encodeEncrypt(*loadPlainNet({"plain_mlp.onnx"}, hp),
                           makeNetProfile(*he, {.modeName = "regular_3D", .tileSizes = {8, 1, 32}}));
       },
       "Neural network training currently supported only in transformer mode. Set hyper-param modelSubclass to "
       "'bert'"},
      {"extra low memory with lazy loading",
       [&](NeuralNet& net) {
         const auto plain = loadPlainNet({"plain_mlp.onnx"});
         plain->getNeuralNetConfig().setExtraLowMemory(true);
         net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = "regular_3D",
                                                        .tileSizes = {8, 1, 32},
                                                        .lazyMode = LAZY_LOADING,
                                                        .lazyLoadDir = (dir.getPath() / "w").string()}));
       },
       "Extra low memory only supported for lazy encoding"},
      {"a complete tile layout",
       [&](NeuralNet& net) {
         TTShape complete({8, 1, 32});
         complete.setOriginalSizes({4, 1, 32});
         net.encodeEncrypt(*loadPlainNet({"plain_mlp.onnx"}),
                           HeProfile::createForTest(he->getHeConfigRequirement(), complete, "regular_3D", 2, true,
                                                    false, NONE, he->getContextFileHeaderCode()));
       },
       "Tile layout should have incomplete dims"},
      {"an unknown subclass",
       [&](NeuralNet& net) {
         PlainModelHyperParams hp;
         hp.modelSubclass = "gpt";
         net.getModelModes(*loadPlainNet({"plain_mlp.onnx"}, hp));
       },
       "Unrecognized NN subclass: gpt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NeuralNet net(*he);
    try {
      row.run(net);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
    EXPECT_FALSE(net.isInitialized());
    EXPECT_TRUE(net.getLayers().empty());
  }
}

TEST(NeuralNetInitTest, AnAbortedSimulationIsNestedAndRaisesTheFlag)
{
  // The network context aborts at chain index 100: with the base chain index 149 the simulation
  // starts there, so the first layer reaches it.
  auto he = tileEmpty(256, 150);
  he->enableAbort();
  NeuralNet net(*he);
  try {
    net.encodeEncrypt(*loadPlainNet({"plain_mlp.onnx"}),
                      makeNetProfile(*he, {.modeName = "regular_3D", .tileSizes = {8, 1, 32}, .baseChainIndex = 149}));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Neural network internal simulation failed: ", 0), 0u) << e.what();
    EXPECT_THROW(std::rethrow_exception(nestedOf(e)), HeModelAbort);
  }
  EXPECT_TRUE(he->wasAbortFlagRaised());
  EXPECT_FALSE(net.isInitialized());
}

TEST(NeuralNetInitTest, ALayoutWithoutExternalSizesThrowsOutsideTheSimulation)
{
  const auto plain = residualOfTwoStrides();
  const HeContext* seen = nullptr;
  // On the profile search's empty context the model stays uninitialised without error.
  {
    const auto he = tileEmpty(1024, 12);
    NeuralNet net(*he);
    net.encodeEncrypt(*plain,
                      makeNetProfile(*he, {.modeName = "conv_inter_ext_size_plan_5D", .tileSizes = {1, 4, 4, 1, 64}}));
    EXPECT_FALSE(net.isInitialized());
    seen = he.get();
  }
  ASSERT_NE(seen, nullptr);
  // Elsewhere the unusable model is refused, and a later init in another mode succeeds.
  const auto he = tileMockup(1024, 12);
  NeuralNet net(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = "conv_inter_ext_size_plan_5D",
                                                             .tileSizes = {1, 4, 4, 1, 64}}));
            }),
            "No tile layout of mode conv_inter_ext_size_plan_5D meets the external sizes the network's convolutions "
            "require");
  EXPECT_FALSE(net.isInitialized());
  EXPECT_TRUE(net.getLayers().empty());
  net.encodeEncrypt(*loadPlainNet({"plain_cnn.onnx"}),
                    makeNetProfile(*he, {.modeName = "regular_5D", .tileSizes = {1, 4, 4, 1, 64}}));
  EXPECT_TRUE(net.isInitialized());
}

TEST(NeuralNetInitTest, AnInputConsumerAheadOfTheConvolutionRunsOnTheInput)
{
  // The square reads the input before the convolution, the leading first node, in the
  // topological order.
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 4, 4, 1}));
  const auto square = tc.addNode(POLY_NODE, {in});
  std::dynamic_pointer_cast<PolyNode>(square)->activationType = PolyNode::squareActivation;
  const auto conv = addConv(tc, in, 1, 1, 4);
  tc.addNode(ADD_BINARY_NODE, {square, conv});
  const auto plain = plainFromCircuit(tc);
  ASSERT_LT(tc.getGraph().getTopologicalOrder().at(1), 2);

  const auto he = tileMockup(1024, 12);
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = "regular_5D", .tileSizes = {1, 4, 4, 1, 64}}));
  ASSERT_EQ(net.getLeadingFirstLayerIndex(), 2);
  const DoubleTensor x = randomTensor({3, 4, 4, 1}, 7);
  EXPECT_LT(maxAbsDifference(predictEncrypted(net, x), predictOne(*plain, x)), 1e-6);
}

TEST(NeuralNetInitTest, GpuSpreadingKeepsResultsAndRestoresTheDevice)
{
  const auto plain = loadPlainNet({"plain_mlp.onnx"}, [] {
    PlainModelHyperParams hp;
    hp.debugMode = true;
    return hp;
  }());
  const auto he = tileSeal(64, 5);
  NeuralNet net(*he);
  net.encodeEncrypt(
      *plain, makeNetProfile(*he, {.modeName = "regular_3D", .tileSizes = {8, 1, 8}, .schedulingStrategy = "gpu_mem"}));
  EXPECT_EQ(he->getDefaultDevice(), Device(DEVICE_CPU, 0));
  const DoubleTensor x = readFixtureTensor("plain_mlp_input.pb").getSlice(0, 0, 8);
  EXPECT_LT(maxAbsDifference(predictEncrypted(net, x), predictOne(*plain, x)), 1e-3);
  EXPECT_EQ(he->getDefaultDevice(), Device(DEVICE_CPU, 0));

  // A failure inside the layer loop (here the debug comparison) leaves the device as it was.
  std::vector<DoubleTensor> wrong;
  for (int i = 0; i < net.getTensorCircuit().getNumNodes(); ++i)
    wrong.push_back(DoubleTensor({8, 1}));
  net.setExpectedForwardLayersOutputs(wrong);
  EXPECT_THROW(predictEncrypted(net, x), std::exception);
  EXPECT_EQ(he->getDefaultDevice(), Device(DEVICE_CPU, 0));
}

} // namespace
} // namespace orvane::test

namespace orvane::test {
namespace {

TEST(NeuralNetInitTest, ImageToColumnsIsOfferedToChannelsLastNetworksOnly)
{
  // The example network (torch, channels first) admits the image-to-column architecture, yet its
  // fully connected weights read the convolution's output in channel-major order.
  const std::string root = std::getenv("ORVANE_SOURCE_DIR");
  const auto plain = PlainModel::create(PlainModelHyperParams(), {root + "/examples/encrypted_cnn/cnn.onnx"});
  const auto he = tileMockup(4096, 12);
  std::vector<std::string> names;
  for (const ModelMode& m : NeuralNet(*he).getModelModes(*plain))
    names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"regular_5D", "conv_inter_ext_size_plan_5D",
                                             "conv_internal_stride_flattening_5D"}));
}

} // namespace
} // namespace orvane::test
