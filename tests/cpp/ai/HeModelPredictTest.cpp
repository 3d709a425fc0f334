/*
 * Runs a small linear test model under homomorphic encryption and checks its decrypted predictions
 * against the plain model's on the same samples. Inputs reach the model in two ways: through the
 * model's own encoder, which splits samples into batches inside an EncryptedData, or as a single
 * tile tensor encrypted at a chosen chain index. The results are decrypted and reduced to one
 * worst difference, held against a tolerance. The refusal tests compare the whole error text, and
 * several also check that the last predicted batch size or the result container is untouched.
 */
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "common/ErrorText.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// The worst absolute difference between two tensors of the same shape.
double predictWorstDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  // A shape mismatch is recorded as a failure without stopping the function, so the loop below is
  // bounded by both lengths and compares only the common prefix. Empty tensors give 0.
  EXPECT_EQ(a.getShape(), b.getShape());
  const std::vector<double> va = a.getFlattened();
  const std::vector<double> vb = b.getFlattened();
  double worst = 0;
  for (std::size_t i = 0; i < va.size() && i < vb.size(); ++i)
    worst = std::max(worst, std::abs(va[i] - vb[i]));
  return worst;
}

// An encrypted input of the model's layout at a chain index.
std::shared_ptr<const CTileTensor> predictInputAt(const HeModel& model, const DoubleTensor& x, int chainIndex)
{
  auto c = std::make_shared<CTileTensor>(model.getHeContext());
  // The layout is that of the model's input 0, whichever input the tensor is later passed as. The
  // chain index comes from the caller, so a test can go below or above the one the model expects.
  TTEncoder(model.getHeContext()).encodeEncrypt(*c, model.getInputsHeTensorMetadata().at(0).ttShape, x, chainIndex);
  return c;
}

struct PredictRow
{
  std::string name;
  // Held by shared pointer because the model and both data containers are built from a reference
  // to it and need it for the whole row.
  std::shared_ptr<HeContext> he;
  int batchTile;
  // Chosen with batchTile so that their product equals the size given to the context: 4 * 4 = 16
  // for the mockup rows, 4 * 128 = 512 for the seal ones.
  int featureTile;
  bool encrypted;
  int numInputs;
  double scale;
  // Largest absolute difference accepted between decrypted and plain results; the seal rows allow
  // 1e-3 where the mockup rows allow 1e-9.
  double eps;
};

// Drives the full route of encode, encrypt, predict and decrypt with a sample count that does not
// divide by the batch size, so the last batch is partly filled all the way through.
TEST(HeModelPredictTest, TenSamplesInBatchesOfFourEqualPlainPredict)
{
  const std::vector<PredictRow> rows = {
      {"mockup", testMockup(16), 4, 4, false, 1, 1, 1e-9},
      {"mockup encrypted weights", testMockup(16), 4, 4, true, 1, 1, 1e-9},
      {"mockup two inputs scale 4", testMockup(16), 4, 4, false, 2, 4, 1e-9},
      {"seal", testSeal(512), 4, 128, false, 1, 1, 1e-3},
      {"seal encrypted weights", testSeal(512), 4, 128, true, 1, 1, 1e-3},
  };
  for (const PredictRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestLinearContent content;
    content.weights = {0.5, -1.25, 2.0, 0.75};
    content.bias = 0.3;
    content.numInputs = row.numInputs;
    content.scale = row.scale;
    const auto plain = makeTestLinearPlain(content);
    TestLinearHe model(*row.he);
    const HeProfile profile = testProfile(*row.he, row.batchTile, row.featureTile, "Default", row.encrypted);
    // The same flag was given to the profile above, so the profile and the call that loads the
    // weights agree on whether these are encrypted.
    if (row.encrypted)
      model.encodeEncrypt(*plain, profile);
    else
      model.encode(*plain, profile);

    std::vector<DoubleTensor> x;
    for (int i = 0; i < row.numInputs; ++i)
      x.push_back(testSamples(10, 4, 0.1 * i));
    ModelIoEncoder encoder = model.createModelIoEncoder();
    EncryptedData inputs(*row.he);
    ModelIoEncoder::Items items;
    for (const DoubleTensor& t : x)
      items.push_back(std::make_shared<DoubleTensor>(t));
    encoder.encodeEncrypt(inputs, items);
    // Fatal on failure, since the loops below index batches 0 to 2 directly.
    ASSERT_EQ(inputs.getNumBatches(), 3u);
    // Ten samples in batches of four: two full batches, then 10 - 8 = 2 left over. The original
    // size counts real samples, not the tile's 4 slots.
    const std::vector<int> expectedSizes = {4, 4, 2};
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t i = 0; i < inputs.getBatch(b).getNumItems(); ++i)
        EXPECT_EQ(inputs.getBatch(b).getItem(i)->getShape().getDim(0).getOriginalSize(), expectedSizes[b]);

    EncryptedData outputs(*row.he);
    model.predict(outputs, inputs);
    ASSERT_EQ(outputs.getNumBatches(), 3u);
    // The short batch must come out with 2 samples as well; otherwise the decoded result would not
    // have the 10 rows of the plain prediction.
    EXPECT_EQ(outputs.getBatch(2).getItem(0)->getShape().getDim(0).getOriginalSize(), 2);
    // The encoder that wrote the inputs also reads the outputs, joining the three batches into one
    // tensor that can be compared with the unbatched plain prediction.
    const std::shared_ptr<DoubleTensor> y = encoder.decryptDecodeOutput(outputs);
    const auto expected = plainPredict(*plain, x);
    EXPECT_LE(predictWorstDiff(*y, *expected.at(0)), row.eps);
  }
}

// A predict-mode test model initialised on the context with a layout {batchTile, 4 / ...}.
std::shared_ptr<TestLinearHe> predictModel(const HeContext& he, int batchTile, int featureTile,
                                           const TestLinearContent& content, const PlainModelHyperParams& hp = {})
{
  auto model = std::make_shared<TestLinearHe>(he);
  // The weights are loaded unencrypted. The plain model is a temporary that is gone after this
  // statement, while the returned model goes on to predict.
  model->encode(*makeTestLinearPlain(content, hp), testProfile(he, batchTile, featureTile));
  return model;
}

TestLinearContent predictContent()
{
  TestLinearContent content;
  // Four weights, to match the 4 features per sample that the tests pass to testSamples.
  content.weights = {1.5, -0.5, 0.25, 2.0};
  content.bias = -0.2;
  return content;
}

// Three samples go into a batch tile of 16, so the batch dimension has to grow for the computation
// and shrink again in the output.
TEST(HeModelPredictTest, PartlyFilledBatchIsWidenedToTheTileAndNarrowedBack)
{
  const auto he = testMockup(64);
  const TestLinearContent content = predictContent();
  const auto model = predictModel(*he, 16, 4, content);
  const DoubleTensor x = testSamples(3, 4);
  const auto input = predictInputAt(*model, x, model->getBaseChainIndex());

  const auto outputs = model->predict({input});
  EXPECT_EQ(model->getLastPredictBatchSize(), 16); // the model computed on whole tiles
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0]->getShape().getDim(0).getOriginalSize(), 3);
  EXPECT_EQ(input->getShape().getDim(0).getOriginalSize(), 3); // the caller's tensor is unchanged
  const DoubleTensor y = TTEncoder(*he).decryptDecodeDouble(*outputs[0]);
  EXPECT_LE(predictWorstDiff(y, *plainPredict(*makeTestLinearPlain(content), {x}).at(0)), 1e-9);
}

// The plain model fixes its batch size at 4 while the profile has a batch tile of 8, and both the
// encoder and predict must follow the 4.
TEST(HeModelPredictTest, ModelFixedBatchSizeIsNotReinterpreted)
{
  const auto he = testMockup(16);
  TestLinearContent content = predictContent();
  content.batchSize = 4;
  PlainModelHyperParams hp;
  hp.modelSpecifiedFixedBatchSize = true;
  const auto model = predictModel(*he, 8, 2, content, hp);
  ModelIoEncoder encoder = model->createModelIoEncoder();
  EncryptedData inputs(*he);
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(testSamples(8, 4))});
  // Eight samples at 4 per batch give 2 batches; following the tile of 8 would give just 1.
  ASSERT_EQ(inputs.getNumBatches(), 2u); // the fixed batch size wins over the system batch size 8
  EncryptedData outputs(*he);
  model->predict(outputs, inputs);
  EXPECT_EQ(model->getLastPredictBatchSize(), 4);
  EXPECT_LE(predictWorstDiff(*encoder.decryptDecodeOutput(outputs),
                             *plainPredict(*makeTestLinearPlain(content, hp), {testSamples(8, 4)}).at(0)),
            1e-9);
}

// Both contexts lead to an expected input chain index of 3, so an input at 2 is one too low in
// either case, with or without bootstrapping.
TEST(HeModelPredictTest, InputsBelowTheExpectedChainIndexAreRefused)
{
  const std::vector<std::pair<std::string, std::shared_ptr<HeContext>>> contexts = {
      {"regular", testMockup(16, 3)},
      {"bootstrappable", testBootstrappableMockup(16, 12, 9, 3)},
  };
  for (const auto& [name, he] : contexts) {
    SCOPED_TRACE(name);
    const auto model = predictModel(*he, 4, 4, predictContent());
    // The error text below quotes this 3, so the test stops here if the model expects another
    // index.
    ASSERT_EQ(model->getInputsHeTensorMetadata().at(0).chainIndex, 3);
    const auto input = predictInputAt(*model, testSamples(4, 4), 2);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->predict({input}); }),
              "HeModel.predict: input 0 is at chain index 2, below the 3 this model starts from: it was computed "
              "on already (another predict's output, for example), or encrypted for another model; give predict "
              "inputs freshly encrypted with this model's encoder, ModelIoEncoder(model).encode_encrypt");
    // The value is still -1, which shows that the refusal came before a batch size was recorded.
    EXPECT_EQ(model->getLastPredictBatchSize(), -1);
  }
}

TEST(HeModelPredictTest, BootstrappableContextBootstrapsOrLowersInputsToTheIndexAfterBootstrapping)
{
  // Inputs are expected at the minimal chain index for bootstrapping (3); the model computes from
  // the chain index after bootstrapping (9), and its product consumes one.
  const auto he = testBootstrappableMockup(16, 12, 9, 3);
  const TestLinearContent content = predictContent();
  const auto model = predictModel(*he, 4, 4, content);
  const DoubleTensor x = testSamples(4, 4);
  const auto expected = plainPredict(*makeTestLinearPlain(content), {x}).at(0);
  // Indexes 3 and 5 lie below 9 and need bootstrapping, 9 is already there, and 12 has to be
  // lowered.
  for (int ci : {3, 5, 9, 12}) {
    SCOPED_TRACE("input at chain index " + std::to_string(ci));
    const auto input = predictInputAt(*model, x, ci);
    const auto outputs = model->predict({input});
    // Each start gives 9 - 1 = 8. Computing straight from the input's own index would instead give
    // 2 from an input at 3, or 11 from one at 12.
    EXPECT_EQ(outputs.at(0)->getChainIndex(), 8);
    EXPECT_EQ(input->getChainIndex(), ci); // the caller's tensor keeps its chain index
    EXPECT_LE(predictWorstDiff(TTEncoder(*he).decryptDecodeDouble(*outputs[0]), *expected), 1e-9);
  }
}

TEST(HeModelPredictTest, InputsOfAnotherContextAreRefusedBeforeAnyWork)
{
  const auto he = testMockup(16);
  // Made with the same arguments as the first one, so only the identity of the context object can
  // tell the two apart.
  const auto other = testMockup(16);
  const auto model = predictModel(*he, 4, 4, predictContent());
  const auto otherModel = predictModel(*other, 4, 4, predictContent());
  const auto foreign = predictInputAt(*otherModel, testSamples(4, 4), otherModel->getBaseChainIndex());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->predict({foreign}); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  EXPECT_EQ(model->getLastPredictBatchSize(), -1);

  // The same check through the container overload: first foreign inputs with a result of the
  // model's own context, then the reverse.
  EncryptedData foreignData(*other);
  EncryptedBatch batch(*other);
  batch.addItem(foreign);
  foreignData.addBatch(batch);
  EncryptedData res(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->predict(res, foreignData); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  EncryptedData foreignRes(*other);
  // Left without batches, so the refusal can only come from the result's context and must not
  // depend on there being something to predict.
  EncryptedData own(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->predict(foreignRes, own); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  // The refused call must not leave a partial result behind.
  EXPECT_EQ(res.getNumBatches(), 0u);
}

TEST(HeModelPredictTest, PredictAppendsToTheResultAndChecksTheInputCount)
{
  const auto he = testMockup(16);
  const auto model = predictModel(*he, 4, 4, predictContent());
  ModelIoEncoder encoder = model->createModelIoEncoder();
  EncryptedData inputs(*he);
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(testSamples(6, 4))});
  EncryptedData outputs(*he);
  model->predict(outputs, inputs);
  model->predict(outputs, inputs);
  // Six samples in batches of 4 make 2 batches, and the second call adds its 2 after the first
  // call's instead of replacing them.
  EXPECT_EQ(outputs.getNumBatches(), 4u);

  // Passing one tensor twice keeps context, chain index and sample count consistent, leaving the
  // number of inputs as the only thing wrong.
  const auto input = inputs.getFirstItem();
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              model->predict({input, input});
            }),
            "HeModel.predict: The model requires 1 input(s), 2 input(s) given: give the encrypted data that this "
            "model's encoder writes, ModelIoEncoder(model).encode_encrypt(data, [x])");
}

TEST(HeModelPredictTest, PredictInFitModeIsRefused)
{
  const auto he = testMockup(16);
  PlainModelHyperParams hp;
  hp.trainable = true;
  TestLinearHe model(*he);
  model.encodeEncrypt(*makeTestLinearPlain(predictContent(), hp), testProfile(*he, 4, 4, "Default", true));
  // The list is empty although this model takes one input, so getting the fit mode message shows
  // that the mode is checked before the input count.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.predict(HeModel::CTensors{}); }),
            "TestLinear cannot perform predict-related operations at it is in fit mode. To initialize a model in "
            "predict mode, when creating a plain model, set the \"trainable\" flag to \"false\" in the "
            "PlainModelHyperParams object.");
}

// Both inputs fit the batch tile of 4 and would be acceptable alone; only the comparison of 4
// samples with 3 can refuse them.
TEST(HeModelPredictTest, TwoInputsWithDifferentSampleCountsAreRefused)
{
  const auto he = testMockup(16);
  TestLinearContent content = predictContent();
  content.numInputs = 2;
  const auto model = predictModel(*he, 4, 4, content);
  const auto a = predictInputAt(*model, testSamples(4, 4), model->getBaseChainIndex());
  const auto b = predictInputAt(*model, testSamples(3, 4), model->getBaseChainIndex());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              model->predict({a, b});
            }),
            "The inputs hold different numbers of samples: input 0 holds 4, input 1 holds 3: give every input the "
            "same samples, encrypted together with this model's encoder, ModelIoEncoder(model).encode_encrypt");
}

TEST(HeModelPredictTest, ModelKeepsItsContextAliveAndPrintingDecryptsNothing)
{
  std::shared_ptr<EmptyContext> he = testEmpty(16);
  // Kept only to compare addresses after the test gives up its own pointer; it does not own the
  // context.
  const HeContext* raw = he.get();
  auto model = std::make_shared<TestLinearHe>(*he);
  model->encode(*makeTestLinearPlain(predictContent()), testProfile(*he, 4, 4));
  // Counting starts after the model is encoded, so the count read below covers the printing alone.
  he->startOperationCountTrack();
  const std::shared_ptr<RunStats> stats = he->getRunStats();
  for (Verbosity v : {VERBOSITY_REGULAR, VERBOSITY_DETAILED, VERBOSITY_EXTRA_DETAILED})
    model->toString(v);
  EXPECT_EQ(stats->getOperationCount(RunStats::DECRYPT), 0);

  // The caller drops its context: the model still runs on it.
  he.reset();
  // From here on the context is reached only through the model, which must therefore share
  // ownership of it.
  EXPECT_EQ(&model->getHeContext(), raw);
  EncryptedData inputs(model->getHeContext());
  model->createModelIoEncoder().encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(testSamples(4, 4))});
  EncryptedData outputs(model->getHeContext());
  model->predict(outputs, inputs);
  EXPECT_EQ(outputs.getNumBatches(), 1u);
}

TEST(HeModelPredictTest, DepthKnobConsumesChainIndexes)
{
  const auto he = testMockup(16, 6);
  for (int extra : {0, 2}) {
    SCOPED_TRACE("extra depth " + std::to_string(extra));
    TestLinearContent content = predictContent();
    content.extraDepth = extra;
    const auto model = predictModel(*he, 4, 4, content);
    const DoubleTensor x = testSamples(4, 4);
    const auto outputs = model->predict({predictInputAt(*model, x, 6)});
    // The input starts at 6 and the product takes one index, giving 5; with an extra depth of 2
    // the output ends at 3. The values must still match the plain model in both cases.
    EXPECT_EQ(outputs.at(0)->getChainIndex(), 5 - extra);
    EXPECT_LE(predictWorstDiff(TTEncoder(*he).decryptDecodeDouble(*outputs[0]),
                               *plainPredict(*makeTestLinearPlain(content), {x}).at(0)),
              1e-9);
  }
}

} // namespace
} // namespace orvane::test
