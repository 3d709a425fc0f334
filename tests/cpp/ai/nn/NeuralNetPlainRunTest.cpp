// The plain network at work: prediction and training against torch, the weight comparison, the
// count of attention heads and the transformer layout the profile search takes from it.

#include "BootstrappablePricingContext.h"
#include "JsonTestUtils.h"
#include "NeuralNetPlainTestUtils.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/optimizer/HeProfileOptimizer.h"
#include "ai/profile/HeRunRequirements.h"
#include "ai/profile/ModelMode.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/InternalFlags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// countOf returns how often needle occurs in text.
int countOf(const std::string& text, const std::string& needle)
{
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa". The needles used below cannot overlap themselves, so for them this is the
  // plain number of printed messages.
  int n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// The MLP (4 -> 5, square, 5 -> 1) set up for training with the given batch size (unset: none).
PlainModelHyperParams mlpFitSettings(std::optional<int> batchSize, bool verbose = false)
{
  // Everything not set here keeps its default. The learning rate has to stay the one behind the
  // stored torch outputs, since the fit tests compare the trained network with them.
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.verbose = verbose;
  hp.fitHyperParams.fitBatchSize = batchSize;
  hp.fitHyperParams.learningRate = 0.05;
  return hp;
}

// Takes the first n samples of inputs and labels along dimension 0, in the order fit expects:
// inputs first, then labels. Both use the same n, so each sample keeps its label.
PlainModel::Tensors slicesOf(const DoubleTensor& x, const DoubleTensor& y, int n)
{
  return {std::make_shared<DoubleTensor>(x.getSlice(0, 0, n)), std::make_shared<DoubleTensor>(y.getSlice(0, 0, n))};
}

TEST(NeuralNetPlainRunTest, PredictionEqualsTheReference)
{
  struct Row
  {
    // An ONNX model is one file, while the Keras model needs two, its weights and its
    // architecture, which are passed to create together.
    std::vector<std::string> files;
    std::string input;
    std::string output;
  };
  const std::vector<Row> rows = {
      {{"plain_cnn.onnx"}, "plain_cnn_input.pb", "plain_cnn_output.pb"},
      {{"plain_mlp.onnx"}, "plain_mlp_input.pb", "plain_mlp_output.pb"},
      {{"seq_cnn.h5", "seq_cnn.json"}, "seq_cnn_input.pb", "seq_cnn_output.pb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.files.back());
    std::vector<std::string> paths;
    for (const std::string& f : row.files)
      paths.push_back(nnFixturePath(f));
    const auto model = PlainModel::create(PlainModelHyperParams(), paths);
    // The cast to a reference throws std::bad_cast if create returned another kind of model, so a
    // wrong choice of class fails here and not in a later comparison.
    const auto& net = dynamic_cast<const NeuralNetPlain&>(*model);
    // Must come before predict: the outputs of the nodes are read after the run.
    net.setSaveLayersOutputs(true);
    const PlainModel::Tensors out = model->predict({std::make_shared<DoubleTensor>(readFixtureTensor(row.input))});
    // One tensor: the last node's output, also kept among the outputs of every node.
    ASSERT_EQ(out.size(), 1u);
    // The tolerance is relative to each expected element, so small outputs are checked as strictly
    // as large ones. Differing shapes give 1e300 and fail as well.
    EXPECT_LE(worstRelativeDifference(*out[0], readFixtureTensor(row.output)), 1e-6);
    const TensorCircuit& tc = net.getTensorCircuit();
    ASSERT_EQ(net.getLayersOutputs().size(), static_cast<std::size_t>(tc.getNumNodes()));
    // The difference must be exactly 0, because the kept output and the returned one come from the
    // same run.
    EXPECT_EQ(maxAbsDiff(net.getLayersOutputs().at(tc.getGraph().getTopologicalOrder().back()), *out[0]), 0.0);
  }
}

// Each block trains a fresh network loaded from the same file, so that no block starts from
// weights another one has changed. The trained network is then judged by its predictions on all of
// x, not by its weights.
TEST(NeuralNetPlainRunTest, FitEqualsTorchSgd)
{
  const DoubleTensor x = readFixtureTensor("plain_mlp_input.pb");
  const DoubleTensor labels = readFixtureTensor("plain_mlp_labels.pb");
  const std::string mlp = nnFixturePath("plain_mlp.onnx");
  {
    // Batches of 32 over 100 samples: four updates, the last on 4 samples.
    SCOPED_TRACE("batches of 32");
    NeuralNetPlain model;
    model.initFromFiles(mlpFitSettings(32, true), {mlp});
    model.setSaveLayersOutputs(true);
    // The verbose setting makes fit print one set of messages per update, so counting them in the
    // captured text gives the number of updates: 100 samples are 32 + 32 + 32 + 4.
    testing::internal::CaptureStdout();
    model.fit({std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(labels)});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "Training pass\n"), 4);
    EXPECT_EQ(countOf(out, "Current loss: "), 4);
    EXPECT_EQ(countOf(out, "\n\n********** Updating plain weights using gradients **********\n\n"), 4);
    const int input = model.getTensorCircuit().getInputNodeIndex();
    // What is kept after fit belongs to the last update only, so the input node's output has the 4
    // leftover samples and not 32 or 100.
    EXPECT_EQ(model.getLayersOutputs().at(input).getDimSize(0), 4);
    EXPECT_EQ(model.getLayersInputsGradients().size(),
              static_cast<std::size_t>(model.getTensorCircuit().getNumNodes()));
    const int last = model.getTensorCircuit().getLastNodeIndex();
    // The last layer, 5 -> 1, has two weight tensors, and there is one gradient for each.
    EXPECT_EQ(model.getLayersWeightsGradients().at(last).size(), 2u);
    // The network was set up as trainable, so it is switched to prediction before its outputs are
    // compared.
    model.setPredictMode();
    EXPECT_LE(worstRelativeDifference(predictOne(model, x), readFixtureTensor("plain_mlp_fit32_output.pb")), 1e-6);
  }
  {
    // Without a batch size: one update per sample.
    SCOPED_TRACE("one sample per update");
    NeuralNetPlain model;
    model.initFromFiles(mlpFitSettings(std::nullopt), {mlp});
    // Three samples without a batch size make three updates, and the stored reference is the
    // result of those three.
    model.fit(slicesOf(x, labels, 3));
    model.setPredictMode();
    EXPECT_LE(worstRelativeDifference(predictOne(model, x), readFixtureTensor("plain_mlp_fit1_output.pb")), 1e-6);
  }
  {
    // Labels equal to the outputs: the loss is 0 and the weights stay.
    SCOPED_TRACE("perfect labels");
    NeuralNetPlain model;
    model.initFromFiles(mlpFitSettings(8, true), {mlp});
    const DoubleTensor y = readFixtureTensor("plain_mlp_output.pb");
    testing::internal::CaptureStdout();
    // Eight samples in a batch of 8 are a single update, hence the single loss line expected
    // below.
    model.fit(slicesOf(x, y, 8));
    const std::string out = testing::internal::GetCapturedStdout();
    // The line break is part of the text searched for, so a small loss such as 0.001 would not
    // match.
    EXPECT_EQ(countOf(out, "Current loss: 0\n"), 1) << out;
    model.setPredictMode();
    // The bound is far tighter than the 1e-6 used after real training: even a tiny weight change
    // would show.
    EXPECT_LE(worstRelativeDifference(predictOne(model, x), readFixtureTensor("plain_mlp_output.pb")), 1e-12);
  }
}

TEST(NeuralNetPlainRunTest, NodesThatDoNotReachTheLossAreSkippedInTraining)
{
  // "side" consumes the input and feeds nothing; it comes before the output in topological order.
  const bool f = true;
  // The nodes are numbered in the order of the layers: x is 0, side is 1, h is 2 and out is 3. The
  // checks below use these numbers.
  const std::string doc =
      jsonModel("Functional",
                {jsonLayer("InputLayer", "x", R"("batch_input_shape": [null, 4])", {}, f),
                 jsonLayer("Dense", "side", jsonDense(2), {"x"}, f), jsonLayer("Dense", "h", jsonDense(3), {"x"}, f),
                 jsonLayer("Dense", "out", jsonDense(1), {"h"}, f)});
  PlainModelHyperParams hp = mlpFitSettings(4);
  // Only the architecture is given, with no weights file, so the weights have to be generated.
  hp.initRandomWeights = true;
  NeuralNetPlain model;
  model.init(hp, textStreamsOf({doc}), {"net.json"});
  const TensorCircuit& tc = model.getTensorCircuit();
  // Guards the fixed node numbers: if the circuit were numbered otherwise, the test would stop
  // here and not compare the wrong layers.
  ASSERT_EQ(tc.getLastNodeIndex(), 3);
  // These are copies, taken before fit. A reference into the circuit would follow the training and
  // make the comparison meaningless.
  const std::vector<DoubleTensor> sideBefore = tc.getNode(1).getPlainWeights();
  const std::vector<DoubleTensor> outBefore = tc.getNode(3).getPlainWeights();
  const DoubleTensor x = randomTensor({4, 4}, 3);
  const DoubleTensor y = randomTensor({4, 1}, 4);
  model.fit({std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
  // The circuit must still be the same object after fit, because the checks below read the trained
  // weights through the reference taken before it.
  EXPECT_EQ(&tc, &model.getTensorCircuit());
  for (std::size_t i = 0; i < sideBefore.size(); ++i)
    EXPECT_EQ(maxAbsDiff(tc.getNode(1).getPlainWeights()[i], sideBefore[i]), 0.0);
  // The counterpart of the check above: training did change the output layer, so the unchanged
  // side layer is not just the result of a fit that did nothing.
  EXPECT_GT(maxAbsDiff(tc.getNode(3).getPlainWeights()[0], outBefore[0]), 0.0);
}

TEST(NeuralNetPlainRunTest, CompareWeights)
{
  NeuralNetPlain cnn;
  cnn.initFromFiles(PlainModelHyperParams(), {nnFixturePath("plain_cnn.onnx")});
  testing::internal::CaptureStdout();
  // Comparing a network with itself must give a difference of exactly 0 for every weight tensor.
  cnn.compareWeights(cnn, true, 0.0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Layer Convolution"), std::string::npos) << out;
  EXPECT_NE(out.find(" weight tensor #0 diff: 0\n"), std::string::npos) << out;
  // Takes the text from the last "Average" to the end, so the summary must also be the last thing
  // printed.
  EXPECT_EQ(out.substr(out.rfind("Average")), "Average mse for 4 weight tensors: 0\n");

  NeuralNetPlain mlp;
  mlp.initFromFiles(PlainModelHyperParams(), {nnFixturePath("plain_mlp.onnx")});
  // Networks of other architectures are refused naming what differs, not on an internal assertion.
  try {
    cnn.compareWeights(mlp, false, 0.0);
    ADD_FAILURE() << "a network of other layers was compared";
  } catch (const std::invalid_argument& e) {
    // Calling rfind with position 0 tests for a prefix: it returns 0 only if the message starts
    // with this text, and whatever follows is left open.
    EXPECT_EQ(std::string(e.what()).rfind("PlainModel.compare_weights: this network has 5 layers and the other 3, "
                                          "so their weights do not correspond",
                                          0),
              0u)
        << e.what();
  }
  try {
    cnn.compareWeights(LogisticRegressionPlain(), false, 0.0);
    ADD_FAILURE() << "another kind of model was compared";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("not a neural-network model"), std::string::npos) << e.what();
  }
}

// headsNet is an initialised network of an input [batch, 16, 64] followed by reshapes to shapes,
// or an image [batch, 4, 16, 16] flattened when there are none.
std::unique_ptr<NeuralNetPlain> headsNet(const std::vector<std::vector<int>>& shapes)
{
  TensorCircuit tc;
  // A size of 0 stands for the batch dimension, which messages print as "batch". One sample has 16
  // * 64 = 1024 elements, and the reshapes given by the tests keep that number, for example 8 *
  // 128.
  std::shared_ptr<TcNode> last = addInputNode(tc, shapes.empty() ? freeShape({0, 4, 16, 16}) : freeShape({0, 16, 64}));
  for (const std::vector<int>& s : shapes) {
    last = tc.addNode(RESHAPE_NODE, {last});
    // The target shape is set on the node after it was added, and before initFromArch takes the
    // circuit.
    dynamic_cast<ReshapeNode&>(*last).newShape = freeShape(s);
  }
  if (shapes.empty())
    tc.addNode(FLATTEN_NODE, {last});
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  auto model = std::make_unique<NeuralNetPlain>();
  model->initFromArch(hp, tc);
  return model;
}

TEST(NeuralNetPlainRunTest, AttentionHeads)
{
  // Shared by the message for a wrong order only. The message for a missing reshape ends almost
  // alike but has no comma, so it is written out in its row.
  const std::string tail = " This model is either not a transformer, or an unsupported transformer type.";
  struct Row
  {
    std::string name;
    std::vector<std::vector<int>> shapes;
    std::string expected; // a number of heads, or the message
  };
  // The heads are the middle size of the first reshape to [batch, heads, rest] whose middle size
  // is not 1. A reshape of order 4 met first is an error, even though the one after it would give
  // 8.
  const std::vector<Row> rows = {
      {"eight heads", {{0, 8, 128}}, "8"},
      {"a single head is skipped", {{0, 1, 1024}, {0, 4, 256}}, "4"},
      {"order 4 first",
       {{0, 2, 16, 32}, {0, 8, 128}},
       "Expecting reshape to shapes of order 3. Got shape [batch,2,16,32] (channels last: true)." + tail},
      {"no reshape",
       {},
       "Failed to find the reshape node that defines the number of attention heads. This model is either not a "
       "transformer or an unsupported transformer type."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto model = headsNet(row.shapes);
    std::string got;
    try {
      // A count and an error message both end up in one string, so a row that throws when a number
      // is expected shows the message in the failure.
      got = std::to_string(model->getNumTransformerAttentionHeads());
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.expected);
  }
}

// HeadsProbe is a plain network whose encrypted twin refuses to be made: the profile search's
// first simulation then ends the search, after the layout was chosen.
class HeadsProbe : public NeuralNetPlain
{
public:
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext&) const override
  {
    throw std::logic_error("no encrypted twin");
  }
};

TEST(NeuralNetPlainRunTest, TransformerSearchTakesTheLayoutOfTheHeads)
{
  // The layouts expected below hold with this flag on, so the test stops at once if the default
  // changes.
  ASSERT_TRUE(orvaneInternalFlags().transformerUseSplitDims);
  ModelMode mode;
  mode.name = ModelMode::TRANSFORMER_MODE;
  mode.tileDims = 3;
  mode.inputsBatchDim = 0;
  mode.outputsBatchDim = 0;
  HeRunRequirements req;
  req.setHeContextOptions({std::make_shared<test_support::BootstrappablePricingContext>()});
  req.setNotSecure();

  for (int heads : {8, 4}) {
    SCOPED_TRACE(heads);
    TensorCircuit tc;
    std::shared_ptr<TcNode> last = addInputNode(tc, freeShape({0, 16, 64}));
    last = tc.addNode(RESHAPE_NODE, {last});
    // The last size keeps the 1024 elements of a sample: 128 for 8 heads and 256 for 4.
    dynamic_cast<ReshapeNode&>(*last).newShape = freeShape({0, heads, 1024 / heads});
    PlainModelHyperParams hp;
    hp.initRandomWeights = true;
    HeadsProbe plain;
    plain.initFromArch(hp, tc);
    const HeProfileOptimizer optimizer(plain, req);
    std::ostringstream out;
    if (heads == 8) {
      // Reaching the probe's exception shows that the search got past the choice of a layout and
      // on to its first simulation.
      EXPECT_EQ(errorOf<std::logic_error>([&] { optimizer.searchProfilesForMode(mode, true, out); }),
                "no encrypted twin");
      // The text was written before the exception, so the stream still holds it: the count of
      // heads is directly followed by the first shape tried.
      EXPECT_NE(out.str().find("Found 8 attention heads\nTrying shape: "), std::string::npos) << out.str();
      // With 8 heads, 32768 / 8 = 4096 = 64 * 64, so the tile splits into two equal sides of 64
      // and one dimension for the heads.
      EXPECT_EQ(HeProfileOptimizer::getTransformerSplitDimsLayout(8).tileLayoutToString(), "( 64 x 64 x 8 )");
    } else {
      // 32768 / 4 = 8192 is not a square.
      EXPECT_EQ(assertConditionOf([&] { optimizer.searchProfilesForMode(mode, false, out); }),
                "rt * rt * heads == slots");
    }
  }
}

} // namespace
} // namespace orvane::test
