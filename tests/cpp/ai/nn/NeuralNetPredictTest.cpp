// The encrypted network's prediction: outputs released after their last consumer, the failing
// layer's message, the cost table, the debug comparisons, a saved network with its saved encoder,
// and every admissible mode on the empty context.

#include "NeuralNetTestUtils.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "common/AssertText.h"
#include "hebase/HeTraits.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/Graph.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace orvane::test {
namespace {

// PredictReleaseLog records, per layer run, which outputs seen by earlier runs are still held.
struct PredictReleaseLog
{
  // The producer of every input seen so far, with a weak hold on its output.
  std::map<int, std::weak_ptr<const CTileTensor>> seen;
  // Per run, in order: the node and the producers seen before it whose outputs are still held.
  std::vector<std::pair<int, std::set<int>>> held;
};

// PredictSpyLayer runs a layer and records in the log, before it does, which earlier inputs are
// still held; then it holds its own inputs weakly.
class PredictSpyLayer : public HeLayer
{
public:
  PredictSpyLayer(const HeContext& he, const NeuralNetContext& nnContext, int node, std::shared_ptr<HeLayer> inner,
                  std::vector<int> producers, PredictReleaseLog& log)
      : HeLayer(he, nnContext, node, {}), node(node), inner(std::move(inner)), producers(std::move(producers)), log(log)
  {}

  std::shared_ptr<HeLayer> shallowClone() const override { return std::make_shared<PredictSpyLayer>(*this); }
  void init(const TcNode&) override {}
  TensorDimensionMapping calculateOutputLayout(const TcNode&) const override { return TensorDimensionMapping(); }

  void forward(const CTensors& inputs, CTileTensor& output) const override
  {
    std::set<int> held;
    for (const auto& [producer, tensor] : log.seen)
      if (!tensor.expired())
        held.insert(producer);
    log.held.emplace_back(node, held);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      log.seen[producers.at(i)] = inputs[i];
    inner->forwardWrapper(inputs, output);
  }

private:
  int node;
  std::shared_ptr<HeLayer> inner;
  std::vector<int> producers;
  PredictReleaseLog& log;
};

// PredictProbe opens the network's prediction helpers to the tests.
class PredictProbe : public NeuralNet
{
public:
  using NeuralNet::clearRedundantCache;
  using NeuralNet::NeuralNet;
  using NeuralNet::predictImpl;

  // spyOnLayers puts a spy around every layer but the input's.
  void spyOnLayers(PredictReleaseLog& log)
  {
    for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
      if (i != inputLayerIndex)
        layers.at(i) = std::make_shared<PredictSpyLayer>(getHeContext(), nnContext, i, layers.at(i),
                                                         tensorCircuit.getGraph().getInboundNodes(i), log);
  }
};

// predictSlotsOf returns the slots of a tile layout.
int predictSlotsOf(const std::vector<int>& tileSizes)
{
  int n = 1;
  for (int t : tileSizes)
    n *= t;
  return n;
}

// predictFc adds a fully connected node of outputSize on p.
std::shared_ptr<TcNode> predictFc(TensorCircuit& tc, const std::shared_ptr<TcNode>& p, int outputSize)
{
  auto fc = tc.addNode(FULLY_CONNECTED_NODE, {p});
  std::dynamic_pointer_cast<FcNode>(fc)->outputSize = outputSize;
  return fc;
}

// predictSquare adds a square activation on p.
std::shared_ptr<TcNode> predictSquare(TensorCircuit& tc, const std::shared_ptr<TcNode>& p)
{
  auto sq = tc.addNode(POLY_NODE, {p});
  std::dynamic_pointer_cast<PolyNode>(sq)->activationType = PolyNode::squareActivation;
  return sq;
}

// predictPlainOf returns a plain network of tc with random weights.
std::shared_ptr<NeuralNetPlain> predictPlainOf(const TensorCircuit& tc, bool debug = false)
{
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  hp.debugMode = debug;
  auto res = std::make_shared<NeuralNetPlain>();
  res->initFromArch(hp, tc);
  return res;
}

// The chain: input 0, fully connected 1, square 2, fully connected 3.
std::shared_ptr<NeuralNetPlain> predictChain(bool debug = false)
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 4}));
  predictFc(tc, predictSquare(tc, predictFc(tc, in, 4)), 2);
  return predictPlainOf(tc, debug);
}

// The diamond: input 0, fully connected 1 read by a square 2 and a fully connected 3, both added
// by 4, then fully connected 5.
std::shared_ptr<NeuralNetPlain> predictDiamond(bool debug = false)
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 4}));
  const auto a = predictFc(tc, in, 4);
  const auto sum = tc.addNode(ADD_BINARY_NODE, {predictSquare(tc, a), predictFc(tc, a, 4)});
  predictFc(tc, sum, 2);
  return predictPlainOf(tc, debug);
}

// predictMlpProfile is the layout of the small fully connected networks: 4 features, 16 samples.
HeProfile predictMlpProfile(const HeContext& he, LazyMode lazy = NONE, const std::string& dir = "")
{
  return makeNetProfile(he, {.modeName = "regular_3D", .tileSizes = {4, 1, 16}, .lazyMode = lazy, .lazyLoadDir = dir});
}

// VerbosityScope sets the network verbosity for its lifetime.
class VerbosityScope
{
public:
  explicit VerbosityScope(int level) : saved(NeuralNetConfig::verbosity) { NeuralNetConfig::verbosity = level; }
  ~VerbosityScope() { NeuralNetConfig::verbosity = saved; }
  VerbosityScope(const VerbosityScope&) = delete;
  VerbosityScope& operator=(const VerbosityScope&) = delete;

private:
  int saved;
};

TEST(NeuralNetPredictTest, OutputsAreReleasedAfterTheirLastConsumer)
{
  struct Row
  {
    std::string name;
    std::function<std::shared_ptr<NeuralNetPlain>()> plain;
    // Per layer run in topological order: the outputs seen by earlier runs still held then.
    std::vector<std::pair<int, std::set<int>>> held;
    // Per node in topological order: the outputs its bookkeeping releases.
    std::map<int, std::set<int>> released;
  };
  const std::vector<Row> rows = {
      {"chain", [] { return predictChain(); }, {{1, {}}, {2, {}}, {3, {}}}, {{0, {}}, {1, {0}}, {2, {1}}, {3, {2}}}},
      // The first fully connected output waits for its second consumer; the addition frees both
      // operands at once.
      {"diamond",
       [] { return predictDiamond(); },
       {{1, {}}, {2, {}}, {3, {1}}, {4, {}}, {5, {}}},
       {{0, {}}, {1, {0}}, {2, {}}, {3, {1}}, {4, {2, 3}}, {5, {4}}}},
  };
  const auto he = tileMockup(64, 12);
  const DoubleTensor x = randomTensor({5, 4}, 3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plain = row.plain();
    PredictProbe net(*he);
    net.encodeEncrypt(*plain, predictMlpProfile(*he));
    const TensorCircuit& tc = net.getTensorCircuit();
    const std::vector<int> order = tc.getGraph().getTopologicalOrder();
    ASSERT_EQ(order.size(), row.released.size());

    // The bookkeeping alone.
    std::vector<std::shared_ptr<CTileTensor>> outputs;
    std::vector<int> numConsumers;
    for (int i = 0; i < tc.getNumNodes(); ++i) {
      outputs.push_back(std::make_shared<CTileTensor>(*he));
      numConsumers.push_back(static_cast<int>(tc.getGraph().getOutboundNodes(i).size()));
    }
    for (int node : order) {
      std::set<int> held;
      for (int i = 0; i < tc.getNumNodes(); ++i)
        if (outputs[i] != nullptr)
          held.insert(i);
      net.clearRedundantCache(outputs, numConsumers, node);
      std::set<int> released;
      for (int i : held)
        if (outputs[i] == nullptr)
          released.insert(i);
      EXPECT_EQ(released, row.released.at(node)) << node;
    }
    // Only the output node's output is left.
    for (int i = 0; i < tc.getNumNodes(); ++i)
      EXPECT_EQ(outputs[i] != nullptr, i == net.getOutputLayerIndex()) << i;
    // A consumer run twice would release a producer it no longer holds.
    EXPECT_EQ(assertConditionOf([&] { net.clearRedundantCache(outputs, numConsumers, order.back()); }),
              "numConsumers[inNode] > 0");

    // A real prediction, watched from inside the layers; a producer with two consumers is still
    // there for the second one.
    const DoubleTensor expected = predictOne(*plain, x);
    EXPECT_LT(maxAbsDifference(predictEncrypted(net, x), expected), 1e-6);
    PredictReleaseLog log;
    net.spyOnLayers(log);
    EXPECT_LT(maxAbsDifference(predictEncrypted(net, x), expected), 1e-6);
    EXPECT_EQ(log.held, row.held);
  }
}

// predictNested returns the exception nested in e, or null.
std::exception_ptr predictNested(const std::exception& e)
{
  if (const auto* n = dynamic_cast<const std::nested_exception*>(&e))
    return n->nested_ptr();
  return nullptr;
}

TEST(NeuralNetPredictTest, AFailingLayerIsNamedByItsNodeIndex)
{
  // Lazily loaded weights whose files have gone: the first fully connected layer cannot wake its
  // weight.
  const auto he = tileMockup(64, 12);
  TileTempDir dir;
  const std::string lazyDir = (dir.getPath() / "weights").string();
  const auto plain = predictChain();
  PredictProbe net(*he);
  net.encodeEncrypt(*plain, predictMlpProfile(*he, LAZY_LOADING, lazyDir));
  const DoubleTensor x = randomTensor({5, 4}, 3);
  predictEncrypted(net, x);
  for (const auto& entry : std::filesystem::directory_iterator(lazyDir))
    if (entry.path().filename().string().rfind("layer_id_1_", 0) == 0)
      std::filesystem::remove(entry.path());
  try {
    predictEncrypted(net, x);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string prefix =
        "Neural network forward pass of 1 " + net.getLayers().at(1)->getTypeAndNameAsString() + " layer failed: ";
    const std::string msg = e.what();
    ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    const std::exception_ptr cause = predictNested(e);
    ASSERT_NE(cause, nullptr);
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& c) {
      EXPECT_EQ(msg.substr(prefix.size()), c.what());
    }
  }
  // Two inputs are refused before any layer runs.
  const ModelIoEncoder encoder(net);
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  EXPECT_EQ(assertConditionOf([&] { net.predictImpl({in.getFirstItem(), in.getFirstItem()}); }), "inputs.size() == 1");
}

// predictTrackingOf returns the tracking context he is.
TrackingContext& predictTrackingOf(HeContext& he) { return dynamic_cast<TrackingContext&>(he); }

// predictPricedOps returns the total price of the operations counted in stats, operation op
// costing op + 1 milliseconds.
int64_t predictPricedOps(const RunStats& stats)
{
  int64_t res = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    res += stats.getOperationCount(static_cast<RunStats::OperationType>(op)) * (op + 1);
  return res;
}

TEST(NeuralNetPredictTest, VerbosityTwoPricesEveryLayerOnAMockup)
{
  const auto he = tileMockup(64, 12);
  // Operation op costs op + 1 ms (the measures are in microseconds) at every chain index.
  std::map<std::string, long long> measures;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= he->getTopChainIndex(); ++ci)
      measures[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci, 64)] = (op + 1) * 1000LL;
  predictTrackingOf(*he).setEstimatedMeasures(measures);
  const auto plain = predictDiamond();
  PredictProbe net(*he);
  net.encodeEncrypt(*plain, predictMlpProfile(*he));
  const DoubleTensor x = randomTensor({5, 4}, 3);

  // The reference: every layer run on its own, as prediction runs them, its operations priced.
  const TensorCircuit& tc = net.getTensorCircuit();
  const ModelIoEncoder encoder(net);
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  std::vector<std::shared_ptr<CTileTensor>> outputs(tc.getNumNodes());
  std::vector<int64_t> perLayer;
  std::map<std::string, int64_t> perType;
  for (int node : tc.getGraph().getTopologicalOrder()) {
    if (node == net.getInputLayerIndex()) {
      outputs[node] = std::make_shared<CTileTensor>(*in.getFirstItem());
      outputs[node]->setChainIndex(net.getBaseChainIndex());
      continue;
    }
    HeLayer::CTensors inputs;
    for (int p : tc.getGraph().getInboundNodes(node))
      inputs.push_back(outputs[p]);
    outputs[node] = std::make_shared<CTileTensor>(*he);
    predictTrackingOf(*he).startOperationCountTrack();
    net.getLayers().at(node)->forwardWrapper(inputs, *outputs[node]);
    predictTrackingOf(*he).stopOperationCountTrack();
    perLayer.push_back(predictPricedOps(*predictTrackingOf(*he).getRunStats()));
    perType[TcNode::convertTypeToString(tc.getNode(node).getType())] += perLayer.back();
  }

  std::string printed;
  {
    const VerbosityScope verbosity(2);
    testing::internal::CaptureStdout();
    try {
      net.predictImpl({in.getFirstItem()});
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    printed = testing::internal::GetCapturedStdout();
  }
  std::vector<int64_t> printedPerLayer;
  std::map<std::string, int64_t> printedPerType;
  double percentages = 0;
  std::istringstream lines(printed);
  const std::regex layerLine(R"(Estimated time \(ms, excluding bootstrap\): (\d+))");
  const std::regex typeLine(R"((\w+): (\d+) \(([0-9.e+-]+)%\))");
  bool inTable = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, layerLine))
      printedPerLayer.push_back(std::stoll(m[1]));
    else if (line == "Estimated times (ms) per layer type:")
      inTable = true;
    else if (inTable && std::regex_match(line, m, typeLine)) {
      printedPerType[m[1]] = std::stoll(m[2]);
      percentages += std::stod(m[3]);
    }
    EXPECT_EQ(line.find("Bootstrap time"), std::string::npos);
    EXPECT_EQ(line.find("Estimated bootstrap time"), std::string::npos);
  }
  ASSERT_TRUE(inTable) << printed;
  ASSERT_EQ(perLayer.size(), 5u);
  EXPECT_GT(*std::min_element(perLayer.begin(), perLayer.end()), 0);
  EXPECT_EQ(printedPerLayer, perLayer);
  EXPECT_EQ(printedPerType, perType);
  EXPECT_NEAR(percentages, 100.0, 1e-3);

  // At verbosity 0 nothing is printed.
  testing::internal::CaptureStdout();
  net.predictImpl({in.getFirstItem()});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// predictShifted returns t with shift added to every element.
DoubleTensor predictShifted(const DoubleTensor& t, double shift)
{
  std::vector<double> vals = t.getFlattened(false);
  for (double& v : vals)
    v += shift;
  return rowMajor(t.getShape(), vals);
}

TEST(NeuralNetPredictTest, DebugComparisonsWithinTheToleranceLeaveTheResult)
{
  const auto he = tileMockup(64, 12);
  const auto plain = predictDiamond(true);
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, predictMlpProfile(*he));
  // A full batch of 16 samples, and 5 samples in a batch padded to 16.
  for (const int samples : {16, 5}) {
    SCOPED_TRACE(samples);
    const DoubleTensor x = randomTensor({samples, 4}, 3);
    net.setExpectedForwardLayersOutputs({});
    net.setPlainModelForDebug(nullptr);
    const DoubleTensor plainResult = predictEncrypted(net, x);
    plain->setSaveLayersOutputs(true);
    predictOne(*plain, x);
    const std::vector<DoubleTensor> layerOutputs = plain->getLayersOutputs();
    ASSERT_EQ(layerOutputs.size(), static_cast<std::size_t>(net.getTensorCircuit().getNumNodes()));

    struct Row
    {
      double shift;
      bool passes;
    };
    for (const Row row : {Row{0.0, true}, Row{0.09, true}, Row{-0.09, true}, Row{0.11, false}}) {
      SCOPED_TRACE(row.shift);
      std::vector<DoubleTensor> expected;
      for (const DoubleTensor& t : layerOutputs)
        expected.push_back(predictShifted(t, row.shift));
      net.setExpectedForwardLayersOutputs(expected);
      if (row.passes) {
        DoubleTensor result;
        EXPECT_NO_THROW(result = predictEncrypted(net, x));
        EXPECT_EQ(maxAbsDifference(result, plainResult), 0.0);
      } else
        EXPECT_NE(errorOf<std::runtime_error>([&] {
                    predictEncrypted(net, x);
                  }).find("The FHE output is too far from the expected output"),
                  std::string::npos);
    }
    net.setExpectedForwardLayersOutputs({});
    // The plain network run layer by layer on the decrypted inputs agrees too.
    net.setPlainModelForDebug(plain);
    DoubleTensor result;
    EXPECT_NO_THROW(result = predictEncrypted(net, x));
    EXPECT_EQ(maxAbsDifference(result, plainResult), 0.0);
  }
}

TEST(NeuralNetPredictTest, ASavedNetworkAndItsSavedEncoderPredictAsTheOriginals)
{
  struct Row
  {
    std::string name;
    std::string file;
    std::string mode;
    std::vector<int> tileSizes;
    LazyMode lazyMode = NONE;
  };
  const std::vector<Row> rows = {
      {"mlp", "plain_mlp.onnx", "regular_3D", {8, 1, 32}},
      // The encoder pads the image rows to the external size the mode requires.
      {"cnn internal stride flattening", "plain_cnn.onnx", "conv_internal_stride_flattening_5D", {1, 4, 4, 1, 16}},
      {"cnn lazy loading", "plain_cnn.onnx", "regular_5D", {1, 4, 4, 1, 16}, LAZY_LOADING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto he = tileMockup(predictSlotsOf(row.tileSizes), 12);
    TileTempDir dir;
    const auto plain = loadPlainNet({row.file});
    const DoubleTensor x =
        row.file == "plain_mlp.onnx" ? readFixtureTensor("plain_mlp_input.pb").getSlice(0, 0, 8) : plainCnnInput();
    std::stringstream savedNet;
    std::stringstream savedEncoder;
    DoubleTensor expected;
    {
      NeuralNet net(*he);
      net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = row.mode,
                                                     .tileSizes = row.tileSizes,
                                                     .lazyMode = row.lazyMode,
                                                     .lazyLoadDir = (dir.getPath() / "w").string()}));
      const ModelIoEncoder encoder(net);
      EncryptedData in(*he);
      encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
      EncryptedData out(*he);
      net.predict(out, in);
      expected = *encoder.decryptDecodeOutput(out);
      ASSERT_LT(maxAbsDifference(expected, predictOne(*plain, x)), 1e-6);
      net.save(savedNet);
      encoder.save(savedEncoder);
    }
    // Both come back from their bytes alone, the originals gone.
    const auto net = std::dynamic_pointer_cast<NeuralNet>(Saveable::load(*he, savedNet));
    ASSERT_NE(net, nullptr);
    ModelIoEncoder encoder(*he);
    encoder.load(savedEncoder);
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
    EncryptedData out(*he);
    net->predict(out, in);
    EXPECT_EQ(maxAbsDifference(*encoder.decryptDecodeOutput(out), expected), 0.0);
  }
}

// predictModesTransformer is a "bert" network of one sample of 4 tokens of 8 features: a product
// with a weight, a square and another product.
std::shared_ptr<NeuralNetPlain> predictModesTransformer()
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> last = addInputNode(tc, fixedShape({1, 4, 8}));
  for (int i = 0; i < 2; ++i) {
    if (i > 0)
      last = predictSquare(tc, last);
    last = tc.addNode(MATMUL_UNARY_NODE, {last});
    dynamic_cast<MatMulUnaryNode&>(*last).weightIsLeft = false;
    last->setPlainWeightShape(0, {8, 8});
  }
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  hp.modelSubclass = "bert";
  hp.modelSpecifiedFixedBatchSize = true;
  auto res = std::make_shared<NeuralNetPlain>();
  res->initFromArch(hp, tc);
  return res;
}

// predictModeLayout returns the tile sizes the tests use for mode.
std::vector<int> predictModeLayout(const ModelMode& mode)
{
  if (mode.name == ModelMode::TRANSFORMER_MODE)
    return {4, 4, 2};
  if (mode.name == "conv_image_to_col")
    return {4, 4, 16};
  if (mode.tileDims == 3)
    return {8, 1, 32};
  if (mode.name.rfind("conv_internal_stride_flattening", 0) == 0)
    return {4, 1, 4, 1, 16};
  return {1, 4, 4, 1, 16};
}

// expectEveryModePredicts runs the network of an ONNX fixture in every admissible mode on the
// mockup and compares its output with torch's, saved beside it as <reference>_input/_output.pb.
void expectEveryModePredicts(const std::string& file, const std::string& reference)
{
  const auto plain = loadPlainNet({file});
  const DoubleTensor x = readFixtureTensor(reference + "_input.pb");
  const DoubleTensor expected = readFixtureTensor(reference + "_output.pb");
  std::vector<ModelMode> modes;
  ASSERT_NO_THROW(modes = NeuralNet().getModelModes(*plain));
  ASSERT_FALSE(modes.empty());
  for (const ModelMode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::vector<int> tileSizes = predictModeLayout(mode);
    const auto he = tileMockup(predictSlotsOf(tileSizes), 12);
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = mode.name, .tileSizes = tileSizes}));
    const ModelIoEncoder encoder(net);
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
    EncryptedData out(*he);
    net.predict(out, in);
    const auto y = encoder.decryptDecodeOutput(out);
    ASSERT_EQ(y->getShape(), expected.getShape());
    EXPECT_LT(maxAbsDifference(*y, expected), 1e-9);
  }
}

// A torch MLP that starts with nn.Flatten() on images [N, 1, 8, 8]: the flatten, fed by the network
// input, expects the shape the input is encoded in. Every admissible mode predicts as torch did.
TEST(NeuralNetPredictTest, AFlattenFedByTheInputPredictsAsTorch)
{
  expectEveryModePredicts("flatten_mlp.onnx", "flatten_mlp");
}

// An MLP whose first layer makes the input [batch, features] as torch users write it:
// x.view(x.size(0), -1), x.view(-1, n), torch.reshape or torch.flatten(x, 1) of images [N, 1, 6, 6],
// exported at opsets 11, 13 and 17 with a dynamic or a fixed batch, and the view and the flatten of
// inputs of 2, 3 and 5 dimensions. Every admissible mode predicts as torch did.
TEST(NeuralNetPredictTest, AViewOfTheInputPredictsAsTorchInEveryMode)
{
  std::vector<std::pair<std::string, std::string>> rows; // file, reference
  for (const std::string kind : {"view", "viewn", "reshape", "flatten"})
    for (const std::string opset : {"11", "13", "17"})
      for (const std::string batch : {"dyn", "fixed"})
        rows.emplace_back("input_" + kind + "_" + opset + "_" + batch, "input_views");
  for (const std::string order : {"2", "3", "5"})
    for (const std::string kind : {"view", "flatten"})
      rows.emplace_back("input_" + kind + "_" + order + "d", "input_views_" + order + "d");
  for (const auto& [file, reference] : rows) {
    SCOPED_TRACE(file);
    expectEveryModePredicts(file + ".onnx", reference);
  }
}

TEST(NeuralNetPredictTest, EveryAdmissibleModeRunsOnTheEmptyContextAsOnAComputingOne)
{
  struct Row
  {
    std::string name;
    std::function<std::shared_ptr<NeuralNetPlain>()> plain;
    std::vector<int> inputSizes;
  };
  const std::vector<Row> rows = {
      {"mlp", [] { return loadPlainNet({"plain_mlp.onnx"}); }, {8, 4}},
      {"cnn",
       [] {
         auto res = loadPlainNet({"plain_cnn.onnx"});
         res->getNeuralNetConfig().setUseConvInternalStride(true);
         return res;
       },
       {2, 1, 9, 9}},
      {"channels-last cnn", [] { return smallChannelsLastCnn(); }, {3, 8, 8, 1}},
      {"transformer", [] { return predictModesTransformer(); }, {1, 4, 8}},
  };
  std::vector<std::string> visited;
  const HeTraits sealTraits = tileSeal(16, 2)->getTraits();
  for (const Row& row : rows) {
    const auto plain = row.plain();
    const DoubleTensor x = randomTensor(row.inputSizes, 5);
    for (const ModelMode& mode : NeuralNet().getModelModes(*plain)) {
      SCOPED_TRACE(row.name + " " + mode.name);
      visited.push_back(row.name + " " + mode.name);
      const std::vector<int> tileSizes = predictModeLayout(mode);
      const int slots = predictSlotsOf(tileSizes);
      // Two empty contexts, one imitating a "SEAL_CKKS" context and one imitating the mockup,
      // and the mockup, which computes.
      const auto mockup = tileMockup(slots, 12);
      std::map<std::string, std::shared_ptr<HeContext>> contexts = {{"mockup", mockup}};
      for (const auto& [kind, traits] :
           {std::pair{"empty as engine", sealTraits}, {"empty as mockup", mockup->getTraits()}}) {
        auto empty = std::make_shared<EmptyContext>();
        empty->imitateTraits(traits);
        empty->init(HeConfigRequirement::insecure(slots, 12, 40, 10));
        contexts[kind] = empty;
      }

      std::map<std::string, std::vector<int64_t>> counts;
      std::map<std::string, int> outputChainIndexes;
      for (const auto& [kind, he] : contexts) {
        SCOPED_TRACE(kind);
        NeuralNet net(*he);
        net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = mode.name, .tileSizes = tileSizes}));
        ASSERT_TRUE(net.isInitialized());
        const ModelIoEncoder encoder(net);
        EncryptedData in(*he);
        encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
        EncryptedData out(*he);
        predictTrackingOf(*he).startOperationCountTrack();
        // The layers check every input's chain index against the recorded one.
        ASSERT_NO_THROW(net.predict(out, in));
        predictTrackingOf(*he).stopOperationCountTrack();
        // The mockup does not count conjugations (the empty context does).
        for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
          if (op != RunStats::CONJUGATE)
            counts[kind].push_back(
                predictTrackingOf(*he).getRunStats()->getOperationCount(static_cast<RunStats::OperationType>(op)));
        outputChainIndexes[kind] = out.getFirstItem()->getChainIndex();
        EXPECT_EQ(outputChainIndexes[kind],
                  net.getTensorCircuit().getNode(net.getOutputLayerIndex()).getOutputMetadata().chainIndex);
        if (he == mockup) {
          EXPECT_LT(maxAbsDifference(*encoder.decryptDecodeOutput(out), predictOne(*plain, x)), 1e-6);
        }
      }
      // The simulation counts what the computing run does.
      EXPECT_EQ(counts["empty as mockup"], counts["mockup"]);
      EXPECT_EQ(outputChainIndexes["empty as mockup"], outputChainIndexes["mockup"]);
    }
  }
  EXPECT_EQ(visited,
            (std::vector<std::string>{"mlp regular_3D", "cnn regular_5D", "cnn conv_inter_ext_size_plan_5D",
                                      "cnn conv_internal_stride_flattening_5D", "cnn conv_internal_stride_5D",
                                      "channels-last cnn regular_5D", "channels-last cnn conv_inter_ext_size_plan_5D",
                                      "channels-last cnn conv_internal_stride_flattening_5D",
                                      "channels-last cnn conv_image_to_col", "transformer transformer_3d"}));
}

} // namespace
} // namespace orvane::test
