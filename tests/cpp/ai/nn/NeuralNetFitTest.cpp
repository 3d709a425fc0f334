// The encrypted network's training on the mockup: one step against the plain network's step,
// labels the network already meets.

#include "NeuralNetTestUtils.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>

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
  // Training runs in the transformer mode only, on [batch, sequence, hidden] inputs: the fixture
  // of a linear layer over the last axis of such inputs.
  const int n = 4;
  const DoubleTensor x = randomTensor({n, 4, 5}, 11);
  const auto he = tileBootstrappableMockup(256, 12, 12, 2);
  const DoubleTensor out = predictOne(*loadPlainNet({"linear3d.onnx"}), x);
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
    SCOPED_TRACE(row.name);
    const auto before = loadPlainNet({"linear3d.onnx"}, fitSettings(n));
    const auto twin = loadPlainNet({"linear3d.onnx"}, fitSettings(n));
    const auto trained = fitEncrypted(*he, *before, x, row.labels, {8, 8, n});
    ASSERT_NE(trained, nullptr);
    twin->fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(row.labels)});
    EXPECT_NO_THROW(trained->compareWeights(*twin, false, 1e-6));
    if (row.moves)
      EXPECT_ANY_THROW(trained->compareWeights(*before, false, 1e-6));
    else
      EXPECT_NO_THROW(trained->compareWeights(*before, false, 1e-9));
  }
}

} // namespace
} // namespace orvane::test
