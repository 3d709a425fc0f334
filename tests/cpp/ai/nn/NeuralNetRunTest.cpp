// The encrypted network end to end: init and predict against the plain network in every
// admissible mode and lazy mode, the chain indexes the builder and the alignment recorded against
// a real run, and a saved and reloaded network, also one built with circuit optimisation.

#include "NeuralNetTestUtils.h"
#include "ai/model/ModelLoaders.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/utils/Graph.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane::test {
namespace {

// Two parameterised suites check encrypted inference by encoding a plain network from a fixture,
// predicting with both networks and comparing the results, then repeating the prediction after a
// save and load through a string stream. A case struct drives each suite, and its tile sizes also
// fix the slot count of the context and, for the MLP, the batch taken from the input fixture. The
// first suite additionally replays the circuit node by node to compare chain indexes. Encoding
// must come before that replay, because the replay reads the network's layers, circuit metadata
// and input encoder.
struct RunCase
{
  std::string name;
  std::string file;
  std::string context; // "mockup" or "seal"
  std::string mode;
  // The product of these sizes is the slot count, and the last one is also the MLP batch size.
  std::vector<int> tileSizes;
  LazyMode lazyMode = NONE;
  bool convInternalStride = false;
  // Bounds both the distance to the plain prediction and the distance between the predictions
  // before and after reloading.
  double tolerance = 1e-6;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RunCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::shared_ptr<HeContext> runContext(const RunCase& c)
{
  // The context must have as many slots as a tile has elements: {8, 1, 32} gives 256, and {8, 1,
  // 8} in the SEAL case gives 64.
  const int slots = [&] {
    int n = 1;
    for (int t : c.tileSizes)
      n *= t;
    return n;
  }();
  return c.context == "seal" ? tileSeal(slots, 5) : tileMockup(slots, 12);
}

DoubleTensor runInput(const RunCase& c)
{
  // The MLP input is cut along its first dimension to the last tile size, so {8, 1, 32} takes 32
  // samples and {8, 1, 8} takes 8. The CNN input does not depend on the tile sizes.
  if (c.file == "plain_mlp.onnx")
    return readFixtureTensor("plain_mlp_input.pb").getSlice(0, 0, c.tileSizes.back());
  return plainCnnInput();
}

// encryptedInputOf returns x encrypted by net's encoder.
std::shared_ptr<const CTileTensor> encryptedInputOf(const NeuralNet& net, const DoubleTensor& x)
{
  const ModelIoEncoder encoder(net);
  EncryptedData in(net.getHeContext());
  encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  return in.getFirstItem();
}

// expectRecordedChainIndexes runs the layers one by one, as prediction does, and compares each
// output's chain index with the one recorded in its node.
void expectRecordedChainIndexes(const NeuralNet& net, const DoubleTensor& x)
{
  const TensorCircuit& tc = net.getTensorCircuit();
  // Indexed by node id, not by position in the topological order; an entry stays null until its
  // node has been run.
  std::vector<std::shared_ptr<CTileTensor>> outputs(tc.getNumNodes());
  // Topological order guarantees that the outputs a node reads are filled before it runs.
  for (int node : tc.getGraph().getTopologicalOrder()) {
    if (node == net.getInputLayerIndex()) {
      // The encrypted input comes back as a pointer to const, so it is copied to allow its chain
      // index to be changed.
      outputs[node] = std::make_shared<CTileTensor>(*encryptedInputOf(net, x));
      // The layers must start from the network's base chain index, otherwise the later indexes
      // would be compared from a different starting level.
      outputs[node]->setChainIndex(net.getBaseChainIndex());
    } else {
      HeLayer::CTensors inputs;
      for (int p : tc.getGraph().getInboundNodes(node))
        inputs.push_back(outputs[p]);
      outputs[node] = std::make_shared<CTileTensor>(net.getHeContext());
      // Layers are looked up by node id, which relies on the network holding one layer per circuit
      // node; at() throws if the id is out of range.
      net.getLayers().at(node)->forwardWrapper(inputs, *outputs[node]);
    }
    EXPECT_EQ(outputs[node]->getChainIndex(), tc.getNode(node).getOutputMetadata().chainIndex)
        << tc.getNode(node).getTypeAndNameAsString();
  }
}

class NeuralNetRunTest : public ::testing::TestWithParam<RunCase>
{};

TEST_P(NeuralNetRunTest, PredictsAsThePlainNetworkAndReloads)
{
  const RunCase& c = GetParam();
  const auto plain = loadPlainNet({c.file});
  // The flag has to be set on the plain network before its modes are queried and before it is
  // encoded, since both take that network as input.
  plain->getNeuralNetConfig().setUseConvInternalStride(c.convInternalStride);
  const auto he = runContext(c);
  // Declared before both networks, so it is destroyed after them and outlives any use they make of
  // the weights directory.
  TileTempDir dir;
  const std::string lazyDir = (dir.getPath() / "weights").string();
  auto net = std::make_shared<NeuralNet>(*he);
  // A first call turns an exception into a test failure at this point; the second call keeps the
  // result.
  ASSERT_NO_THROW(net->getModelModes(*plain));
  const auto modes = net->getModelModes(*plain);
  // A mode missing from the admissible list ends the test here, before any encoding is tried.
  ASSERT_TRUE(std::ranges::any_of(modes, [&](const ModelMode& m) { return m.name == c.mode; }));
  // Lazy encoding keeps plaintext weights.
  const bool encrypted = c.lazyMode != LAZY_ENCODING;
  const HeProfile profile = makeNetProfile(*he, {.modeName = c.mode,
                                                 .tileSizes = c.tileSizes,
                                                 .lazyMode = c.lazyMode,
                                                 .lazyLoadDir = c.lazyMode == LAZY_LOADING ? lazyDir : "",
                                                 .encryptedModel = encrypted});
  if (encrypted)
    net->encodeEncrypt(*plain, profile);
  else
    net->encode(*plain, profile);
  ASSERT_TRUE(net->isInitialized());
  EXPECT_EQ(net->getLayers().size(), static_cast<std::size_t>(net->getTensorCircuit().getNumNodes()));

  const DoubleTensor x = runInput(c);
  const DoubleTensor expected = predictOne(*plain, x);
  const DoubleTensor actual = predictEncrypted(*net, x);
  EXPECT_LT(maxAbsDifference(actual, expected), c.tolerance);
  expectRecordedChainIndexes(*net, x);

  // Saved and loaded through the registry, the network predicts the same.
  std::stringstream saved;
  net->save(saved);
  // The registry returns a base pointer, so the cast gives null if another type was restored, and
  // the assertion below stops before it is dereferenced.
  const auto loaded = std::dynamic_pointer_cast<NeuralNet>(Saveable::load(*he, saved));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getInputLayerIndex(), net->getInputLayerIndex());
  EXPECT_EQ(loaded->getLeadingFirstLayerIndex(), net->getLeadingFirstLayerIndex());
  EXPECT_EQ(loaded->getOutputLayerIndex(), net->getOutputLayerIndex());
  EXPECT_EQ(loaded->getInputScale(), net->getInputScale());
  EXPECT_EQ(loaded->getOutputScale(), net->getOutputScale());
  EXPECT_EQ(loaded->getNeuralNetContext().getConfig(), net->getNeuralNetContext().getConfig());
  EXPECT_EQ(loaded->getDebugCompareTolerance(), 0.1);
  EXPECT_EQ(loaded->getPlainModelForDebug(), nullptr);
  // Must be an assertion that stops the test, because the loop below indexes both layer lists with
  // the same bound.
  ASSERT_EQ(loaded->getLayers().size(), net->getLayers().size());
  for (std::size_t i = 0; i < net->getLayers().size(); ++i)
    EXPECT_EQ(typeid(*loaded->getLayers()[i]), typeid(*net->getLayers()[i]));
  // The loaded circuit is linked to the loaded configuration.
  EXPECT_EQ(&loaded->getTensorCircuit().getNeuralNetConfig(), &loaded->getNeuralNetContext().getConfig());
  // Dropping the original first shows that the loaded network predicts without it.
  net.reset();
  // Compared with the earlier encrypted result, not the plain one, so with a tolerance of 1e-6 the
  // loaded network may be almost 2e-6 away from the plain prediction.
  EXPECT_LT(maxAbsDifference(predictEncrypted(*loaded, x), actual), c.tolerance);
}

// Fields are given in declaration order and omitted trailing ones keep their defaults. The CNN
// layouts all multiply to 1024 slots, for example 1 * 4 * 4 * 1 * 64.
const std::vector<RunCase> RUN_CASES = {
    {"mlp_regular", "plain_mlp.onnx", "mockup", "regular_3D", {8, 1, 32}},
    {"mlp_regular_lazy_loading", "plain_mlp.onnx", "mockup", "regular_3D", {8, 1, 32}, LAZY_LOADING},
    {"mlp_regular_lazy_encoding", "plain_mlp.onnx", "mockup", "regular_3D", {8, 1, 32}, LAZY_ENCODING},
    {"mlp_regular_seal", "plain_mlp.onnx", "seal", "regular_3D", {8, 1, 8}, NONE, false, 1e-3},
    {"cnn_regular", "plain_cnn.onnx", "mockup", "regular_5D", {1, 4, 4, 1, 64}},
    {"cnn_plan", "plain_cnn.onnx", "mockup", "conv_inter_ext_size_plan_5D", {1, 4, 4, 1, 64}},
    {"cnn_internal_stride_flattening",
     "plain_cnn.onnx",
     "mockup",
     "conv_internal_stride_flattening_5D",
     {4, 1, 4, 1, 64}},
    // One image row per tile: the rows' external size (16) pads beyond the image's 9 rows, and the
    // encoder must pack the input with that padding.
    {"cnn_internal_stride_flattening_row_tiles",
     "plain_cnn.onnx",
     "mockup",
     "conv_internal_stride_flattening_5D",
     {1, 4, 4, 1, 64}},
    {"cnn_internal_stride", "plain_cnn.onnx", "mockup", "conv_internal_stride_5D", {1, 4, 4, 1, 64}, NONE, true},
    {"cnn_regular_lazy_loading", "plain_cnn.onnx", "mockup", "regular_5D", {1, 4, 4, 1, 64}, LAZY_LOADING},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(NeuralNetRunTest, NeuralNetRunTest, ::testing::ValuesIn(RUN_CASES),
                         [](const auto& info) { return info.param.name; });

// A network built with circuit optimisation runs as the recorded circuit: saved and loaded through
// the typed loader, it predicts as before and as the plain network.
struct CircuitRoundTripCase
{
  std::string name;
  std::string file;
  std::string mode;
  std::vector<int> tileSizes;
  bool encryptedModel = true;
};

void PrintTo(const CircuitRoundTripCase& c, std::ostream* os) { *os << c.name; }

class NeuralNetCircuitRoundTripTest : public ::testing::TestWithParam<CircuitRoundTripCase>
{};

TEST_P(NeuralNetCircuitRoundTripTest, SavedCircuitNetworkLoadsAndPredictsTheSame)
{
  const CircuitRoundTripCase& c = GetParam();
  const auto plain = loadPlainNet({c.file});
  int slots = 1;
  for (int t : c.tileSizes)
    slots *= t;
  const auto he = tileMockup(slots, 12);
  // The size count minus one is the index of the last tile dimension, 2 for {8, 1, 32}.
  HeProfile profile = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape(c.tileSizes), c.mode,
                                               static_cast<int>(c.tileSizes.size()) - 1, c.encryptedModel, true, NONE,
                                               he->getContextFileHeaderCode());
  NeuralNet net(*he);
  if (c.encryptedModel)
    net.encodeEncrypt(*plain, profile);
  else
    net.encode(*plain, profile);
  // Without this stop the rest could pass on a network that was not built as a circuit.
  ASSERT_TRUE(net.getIsCircuitOptimization());

  // Built just to reuse runInput, which reads no fields but the file and the tile sizes.
  const RunCase input{.file = c.file, .tileSizes = c.tileSizes};
  const DoubleTensor x = runInput(input);
  const DoubleTensor expected = predictOne(*plain, x);
  const DoubleTensor before = predictEncrypted(net, x);
  EXPECT_LT(maxAbsDifference(before, expected), 1e-6);

  std::stringstream saved;
  net.save(saved);
  const std::shared_ptr<HeModel> loaded = loadHeModel(*he, saved);
  ASSERT_NE(std::dynamic_pointer_cast<NeuralNet>(loaded), nullptr);
  EXPECT_TRUE(loaded->getIsCircuitOptimization());
  // Exact equality is required here, unlike the tolerance used against the plain network. The
  // reference cast cannot throw, as the assertion above has already checked the type.
  EXPECT_EQ(maxAbsDifference(predictEncrypted(dynamic_cast<const NeuralNet&>(*loaded), x), before), 0.0);
  // Saved again, the loaded network gives the same bytes.
  std::stringstream again;
  loaded->save(again);
  // str() returns the whole buffer whatever the read position, so having loaded from the stream
  // does not shorten the expected bytes.
  EXPECT_EQ(again.str(), saved.str());
}

// The two cases differ only in whether the weights are encrypted, which selects encodeEncrypt or
// encode.
const std::vector<CircuitRoundTripCase> CIRCUIT_ROUND_TRIP_CASES = {
    {"mlp_encrypted_weights", "plain_mlp.onnx", "regular_3D", {8, 1, 32}, true},
    {"mlp_plain_weights", "plain_mlp.onnx", "regular_3D", {8, 1, 32}, false},
};

INSTANTIATE_TEST_SUITE_P(NeuralNetCircuitRoundTripTest, NeuralNetCircuitRoundTripTest,
                         ::testing::ValuesIn(CIRCUIT_ROUND_TRIP_CASES),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace orvane::test
