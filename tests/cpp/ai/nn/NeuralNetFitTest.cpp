// The encrypted network's training in the transformer mode: one step on the mockup against the
// plain network's step (a linear layer, a one-block attention network), labels the network
// already meets, a node without consumer, non-square matrix tiles, and the empty context's counts
// of a step against the mockup's.

#include "BootstrappingRequirement.h"
#include "NeuralNetTestUtils.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {
namespace {

// fitSettings: trainable, in the transformer subclass (the one training mode), n samples a batch.
PlainModelHyperParams fitSettings(int n)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.modelSubclass = "bert";
  hp.fitHyperParams.fitBatchSize = n;
  hp.fitHyperParams.learningRate = 0.05;
  return hp;
}

// fitEncrypted encrypts plain's weights into a network on he, trains it one batch on (x, y) and
// returns its decrypted weights.
std::shared_ptr<NeuralNetPlain> fitEncrypted(const HeContext& he, const NeuralNetPlain& plain, const DoubleTensor& x,
                                             const DoubleTensor& y, const std::vector<int>& tileSizes)
{
  NeuralNet net(he);
  net.encodeEncrypt(plain, makeNetProfile(he, {.modeName = ModelMode::TRANSFORMER_MODE, .tileSizes = tileSizes}));
  const ModelIoEncoder encoder(net);
  EncryptedData data(he);
  encoder.encodeEncrypt(data, {std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
  net.fit(data);
  return std::dynamic_pointer_cast<NeuralNetPlain>(net.decryptDecode());
}

// maxWeightDifference returns the largest absolute difference between the weights of two copies
// of one network.
double maxWeightDifference(const NeuralNetPlain& a, const NeuralNetPlain& b)
{
  double worst = 0;
  const TensorCircuit& ta = a.getTensorCircuit();
  for (int i = 0; i < ta.getNumNodes(); ++i) {
    const std::vector<DoubleTensor>& wa = ta.getNode(i).getPlainWeights();
    const std::vector<DoubleTensor>& wb = b.getTensorCircuit().getNode(i).getPlainWeights();
    for (std::size_t j = 0; j < wa.size(); ++j)
      worst = std::max(worst, maxAbsDifference(wa[j], wb.at(j)));
  }
  return worst;
}

// Training keeps the batch in a dimension of its own: the split transformer layout is off for
// the test's lifetime.
class NeuralNetFitTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    saved = orvaneInternalFlags().transformerUseSplitDims;
    orvaneInternalFlags().transformerUseSplitDims = false;
  }
  void TearDown() override { orvaneInternalFlags().transformerUseSplitDims = saved; }

private:
  bool saved = true;
};

// The labels have the output's [batch, sequence, hidden] shape and are packed as the output is;
// weight updates bootstrap, so the mockup is bootstrappable.
TEST_F(NeuralNetFitTest, OneStepEqualsThePlainNetwork)
{
  // Training runs in the transformer mode only, on [batch, sequence, hidden] inputs.
  const int n = 4;
  const auto he = tileBootstrappableMockup(256, 30, 30, 2);
  struct Net
  {
    std::string file;
    std::vector<int> inputShape;
  };
  const std::vector<Net> nets = {
      // A linear layer with a bias over the last axis.
      {"linear3d.onnx", {n, 4, 5}},
      // One attention block: query, key and value products, the key transposed, two products of
      // ciphertexts, the output projection and the residual addition.
      {"attention_block.onnx", {n, 4, 4}},
  };
  for (const Net& net : nets) {
    const DoubleTensor x = randomTensor(net.inputShape, 11);
    const DoubleTensor out = predictOne(*loadPlainNet({net.file}), x);
    struct Row
    {
      std::string name;
      DoubleTensor labels;
      bool moves; // whether the step changes the weights
    };
    const std::vector<Row> rows = {
        {"random labels", randomTensor(out.getShape(), 12), true},
        // The network's own outputs: out - s * labels is 0, so the weights stay.
        {"labels met", out, false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(net.file + ", " + row.name);
      const auto before = loadPlainNet({net.file}, fitSettings(n));
      const auto twin = loadPlainNet({net.file}, fitSettings(n));
      const auto trained = fitEncrypted(*he, *before, x, row.labels, {8, 8, n});
      ASSERT_NE(trained, nullptr);
      twin->fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(row.labels)});
      EXPECT_NO_THROW(trained->compareWeights(*twin, false, 1e-6));
      if (row.moves)
        EXPECT_GT(maxWeightDifference(*trained, *before), 1e-3);
      else
        EXPECT_LT(maxWeightDifference(*trained, *before), 1e-9);
    }
  }
}

// withDanglingProduct returns a network on [batch, 4, 5] inputs of two products of the input,
// random weights, hyper-parameters hp: node 1 ([5, 2]) feeds nothing, node 2 ([5, 3]) is the
// output. twin, when given, becomes a copy of it with the same weights.
std::shared_ptr<NeuralNetPlain> withDanglingProduct(const PlainModelHyperParams& hp, NeuralNetPlain* twin = nullptr)
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 4, 5}));
  for (int outputs : {2, 3}) {
    auto product = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {in}));
    product->weightIsLeft = false;
    product->setPlainWeightShape(0, {5, outputs});
  }
  PlainModelHyperParams random = hp;
  random.initRandomWeights = true;
  auto res = std::make_shared<NeuralNetPlain>();
  res->initFromArch(random, tc);
  if (twin != nullptr) {
    twin->initFromArch(random, tc);
    twin->assignNetwork(res->getNeuralNetConfig(), res->getTensorCircuit()).copyPlainWeights(res->getTensorCircuit());
  }
  return res;
}

// A node other than the output whose result feeds nothing gets no gradient: both networks skip
// it in the backward pass, and its weight stays.
TEST_F(NeuralNetFitTest, NodeWithoutConsumerIsSkipped)
{
  const int n = 4;
  const auto he = tileBootstrappableMockup(256, 30, 30, 2);
  NeuralNetPlain twin;
  const auto before = withDanglingProduct(fitSettings(n), &twin);
  const TensorCircuit& tc = before->getTensorCircuit();
  ASSERT_EQ(tc.getLastNodeIndex(), 2);
  ASSERT_TRUE(tc.getGraph().getOutboundNodes(1).empty());

  const DoubleTensor x = randomTensor({n, 4, 5}, 13);
  const DoubleTensor labels = randomTensor({n, 4, 3}, 14);
  const auto trained = fitEncrypted(*he, *before, x, labels, {8, 8, n});
  ASSERT_NE(trained, nullptr);
  twin.fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(labels)});
  EXPECT_NO_THROW(trained->compareWeights(twin, false, 1e-6));
  EXPECT_EQ(maxAbsDifference(trained->getTensorCircuit().getNode(1).getPlainWeights().at(0),
                             tc.getNode(1).getPlainWeights().at(0)),
            0);
  EXPECT_GT(maxAbsDifference(trained->getTensorCircuit().getNode(2).getPlainWeights().at(0),
                             tc.getNode(2).getPlainWeights().at(0)),
            1e-3);
}

// The transformer mode multiplies square matrix tiles: another layout is refused when the
// network initialises, for training and for prediction alike.
TEST_F(NeuralNetFitTest, NonSquareMatrixTilesRefused)
{
  const auto he = tileBootstrappableMockup(256, 30, 30, 2);
  PlainModelHyperParams predicting;
  predicting.modelSubclass = "bert";
  for (const auto& [name, hp] : {std::pair{"training", fitSettings(4)}, std::pair{"prediction", predicting}}) {
    SCOPED_TRACE(name);
    NeuralNet net(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                net.encodeEncrypt(
                    *loadPlainNet({"linear3d.onnx"}, hp),
                    makeNetProfile(*he, {.modeName = ModelMode::TRANSFORMER_MODE, .tileSizes = {8, 4, 8}}));
              }),
              "Mode transformer_3d multiplies square matrix tiles: the first two tile sizes must be equal, given ( 8 "
              "x 4 x 8 )");
    EXPECT_FALSE(net.isInitialized());
  }
}

// The profile search prices training on the empty context: a step there counts every operation,
// at every chain index, as the mockup's real step does.
TEST_F(NeuralNetFitTest, EmptyContextCountsTheStepAsTheMockupRuns)
{
  const int n = 4;
  const HeConfigRequirement req =
      test_support::withBootstrapping(HeConfigRequirement::insecure(256, 30, 40, 10), 30, 2);
  auto empty = std::make_shared<EmptyContext>();
  empty->init(req);
  const std::vector<std::shared_ptr<TrackingContext>> contexts = {
      std::dynamic_pointer_cast<TrackingContext>(HeContext::create("Mockup_Mockup", req)), empty};
  const DoubleTensor x = randomTensor({n, 4, 4}, 15);
  const DoubleTensor labels = randomTensor({n, 4, 4}, 16);
  std::vector<std::shared_ptr<RunStats>> stats;
  for (const auto& he : contexts) {
    NeuralNet net(*he);
    net.encodeEncrypt(*loadPlainNet({"attention_block.onnx"}, fitSettings(n)),
                      makeNetProfile(*he, {.modeName = ModelMode::TRANSFORMER_MODE, .tileSizes = {8, 8, n}}));
    const ModelIoEncoder encoder(net);
    EncryptedData data(*he);
    encoder.encodeEncrypt(data,
                          {std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(labels)});
    he->startOperationCountTrack();
    net.fit(data);
    he->stopOperationCountTrack();
    stats.push_back(he->getRunStats());
  }
  EXPECT_GT(stats[0]->getOperationCount(RunStats::MULTIPLY_RAW), 0);
  EXPECT_GT(stats[0]->getOperationCount(RunStats::BOOTSTRAP), 0);
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= req.multiplicationDepth; ++ci) {
      const auto type = static_cast<RunStats::OperationType>(op);
      EXPECT_EQ(stats[1]->getOperationCount(type, ci), stats[0]->getOperationCount(type, ci))
          << "operation " << op << " at chain index " << ci;
    }
}

// A profile whose depth covers the forward pass but leaves the output at chain index 0 cannot
// take the loss gradient's multiplication: the step is named, with the engine's error nested.
TEST_F(NeuralNetFitTest, LossGradientFailureNamesTheStepAndTheTooSmallDepth)
{
  const int n = 4;
  const auto he = tileMockup(256, 12);
  NeuralNet net(*he);
  net.encodeEncrypt(*loadPlainNet({"attention_block.onnx"}, fitSettings(n)),
                    makeNetProfile(*he, {.modeName = ModelMode::TRANSFORMER_MODE, .tileSizes = {8, 8, n}}));
  const ModelIoEncoder encoder(net);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {std::make_shared<const DoubleTensor>(randomTensor({n, 4, 4}, 15)),
                               std::make_shared<const DoubleTensor>(randomTensor({n, 4, 4}, 16))});
  try {
    net.fit(data);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string cause =
        "CTileTensor.multiply_scalar needs 1 level, but its input is at chain index 0: out of levels, and this "
        "context cannot bootstrap. Nothing was changed; a requirement with a larger multiplication depth leaves "
        "more levels";
    EXPECT_EQ(std::string(e.what()),
              "Neural network loss gradient failed (the network's output reaches it at chain index 0, with no "
              "multiplication left: the profile's multiplication depth is too small for training): " +
                  cause);
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { nested->rethrow_nested(); }), cause);
  }
}

} // namespace
} // namespace orvane::test
