/*
 * Trains a small linear test model on encrypted mockup data and checks, through the counters that
 * model keeps, how fit divides its work. fitModel builds a trainable model with the wanted fitting
 * settings, and fitBatches encrypts samples and labels in the layout that model asks for, so the
 * model has to exist first. A run then goes batch by batch through fitImpl, closes a fit batch
 * when enough samples are gathered or the epoch is over, and finishes with one fitEnd. Runs
 * refused for their batch count or batch sizes take no step, while an aborted run stops part way.
 */
#include "TestModels.h"
#include "ai/model/HeModelAbort.h"
#include "common/ErrorText.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// NeuralNetNamedHe is the test twin under the name of the neural network, which fit does not hold
// to the number of iterations.
class NeuralNetNamedHe : public TestLinearHe
{
public:
  using TestLinearHe::TestLinearHe;
  // The name is the one thing that changes: with 5 iterations and 4 batches the twin is refused as
  // TestLinear but trains under this name.
  std::string getClassNameImpl() const override { return "NeuralNet"; }
};

// A fit-mode model with the fitting settings, on a mockup of 64 slots whose system batch size is 32.
template <class Model = TestLinearHe>
std::shared_ptr<Model> fitModel(const std::shared_ptr<HeContext>& he, std::optional<int> fitBatchSize,
                                int numberOfIterations, int numberOfEpochs = 1)
{
  PlainModelHyperParams hp;
  // Without this flag the model comes up in predict mode and refuses fit. A trainable model must
  // also have encrypted weights, hence encodeEncrypt and the encrypted profile below.
  hp.trainable = true;
  hp.fitHyperParams.fitBatchSize = fitBatchSize;
  hp.fitHyperParams.numberOfIterations = numberOfIterations;
  hp.fitHyperParams.numberOfEpochs = numberOfEpochs;
  TestLinearContent content;
  content.weights = {0.1, 0.2};
  auto model = std::make_shared<Model>(*he);
  // The tile is 32 samples by 2 features, which fills the 64 slots; two weights in the content
  // match the two features.
  model->encodeEncrypt(*makeTestLinearPlain(content, hp), testProfile(*he, 32, 2, "Default", true));
  return model;
}

// numBatches batches of 32 samples and their labels, encrypted for the model.
EncryptedData fitBatches(const HeModel& model, int numBatches)
{
  const HeContext& he = model.getHeContext();
  EncryptedData data(he);
  const TTEncoder encoder(he);
  for (int b = 0; b < numBatches; ++b) {
    EncryptedBatch batch(he);
    // The order matters: index i picks both the item and the model's metadata for it, so samples
    // come first and labels second. The batch number goes into both tensors, negated for the
    // labels.
    const std::vector<DoubleTensor> items = {testSamples(32, 2, b), testSamples(32, 1, -b)};
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Shape and chain index are read from the model's metadata, which is empty until the model
      // is initialised.
      auto c = std::make_shared<CTileTensor>(he);
      encoder.encodeEncrypt(*c, model.getInputsHeTensorMetadata().at(i).ttShape, items[i],
                            model.getInputsHeTensorMetadata().at(i).chainIndex);
      batch.addItem(c);
    }
    data.addBatch(batch);
  }
  return data;
}

TEST(HeModelFitTest, NumberOfBatchesAgainstIterations)
{
  const auto he = testMockup(64);
  const auto model = fitModel(he, 32, 5);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->fit(fitBatches(*model, 4)); }),
            "HeModel.fit: the training data is divided into 4 batches, while "
            "fit_hyper_params.number_of_iterations, the batches of one epoch, is 5. Give 160 samples (5 batches of "
            "fit_batch_size 32), or set number_of_iterations to 4 in the hyper-parameters the model is created with");
  // The count is compared before training starts, so not even the first four batches were used.
  EXPECT_EQ(model->getFitCalls(), 0);

  // The neural network is not held to it.
  const auto net = fitModel<NeuralNetNamedHe>(he, 32, 5);
  net->fit(fitBatches(*net, 4));
  EXPECT_EQ(net->getFitCalls(), 4);
}

TEST(HeModelFitTest, FitBatchEndWhenTheFitBatchSizeIsReached)
{
  struct Row
  {
    std::string name;
    std::optional<int> fitBatchSize;
    int batches;
    int epochs;
    std::vector<int> endsBeforeEachCall; // fitBatchEnd calls made before each fitImpl call
    // Includes the end made after the last fitImpl call, so it can exceed the last entry of the
    // list by one.
    int totalEnds;
    std::string error;
  };
  // With 3 batches of 32, a fit batch size of 64 and two epochs, an epoch closes one fit batch
  // after its second batch and a partial one after its third. The calls therefore see 0, 0, 1,
  // then 2, 2, 3 ends, and the last close makes 4. With 48, the second batch would bring 32 to 64,
  // so fit refuses.
  const std::vector<Row> rows = {
      {"64 of 32", 64, 4, 1, {0, 0, 1, 1}, 2, ""},
      {"64 of 32, two epochs", 64, 2, 2, {0, 0, 1, 1}, 2, ""},
      {"96 of 32", 96, 4, 1, {0, 0, 0, 1}, 2, ""}, // after the third batch, and once more at the end
      {"32 of 32", 32, 3, 1, {0, 1, 2}, 3, ""},
      // Every epoch ends its partial last fit batch: the next epoch starts a new one.
      {"64 of 32, partial last, two epochs", 64, 3, 2, {0, 0, 1, 2, 2, 3}, 4, ""},
      {"96 of 32, partial last, three epochs", 96, 2, 3, {0, 0, 1, 1, 2, 2}, 3, ""},
      // Every batch size is checked before the first step: a refused fit takes no step.
      {"48 of 32",
       48,
       2,
       1,
       {},
       0,
       "HeModel.fit: expecting the fit batch size to be a multiple of the system batch size: the batches hold 32, "
       "32 samples, and batch 2 (32 samples) would bring a fit batch to 64 samples, above the fit batch size 48. "
       "Nothing was trained: give batches whose sizes fill every fit batch exactly"},
      {"48 of 32, many batches",
       48,
       14,
       3,
       {},
       0,
       "HeModel.fit: expecting the fit batch size to be a multiple of the system batch size: the batches hold 32, "
       "32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, ... (14 batches) samples, and batch 2 (32 samples) would bring a "
       "fit batch to 64 samples, above the fit batch size 48. Nothing was trained: give batches whose sizes fill "
       "every fit batch exactly"},
  };
  const auto he = testMockup(64);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The number of iterations is set to the number of batches, so the iteration check passes and
    // the sizes decide the outcome.
    const auto model = fitModel(he, row.fitBatchSize, row.batches, row.epochs);
    const std::string err = errorOf<std::runtime_error>([&] { model->fit(fitBatches(*model, row.batches)); });
    EXPECT_EQ(err, row.error.empty() ? "<no exception>" : row.error);
    EXPECT_EQ(model->getFitBatchEndsBeforeEachCall(), row.endsBeforeEachCall);
    EXPECT_EQ(model->getFitBatchEnds(), row.totalEnds);
    // fitEnd belongs to the run, not to the epoch: the rows with two or three epochs still expect
    // one.
    EXPECT_EQ(model->getFitEnds(), row.error.empty() ? 1 : 0);
  }
}

TEST(HeModelFitTest, WithoutFitBatchSizeEveryBatchEndsAFitBatch)
{
  const auto he = testMockup(64);
  // Three batches against one iteration would be refused under the other name, so this test needs
  // the neural network's name. Two epochs of 3 batches give 6 steps, and 6 ends as each batch
  // closes its own fit batch.
  const auto model = fitModel<NeuralNetNamedHe>(he, std::nullopt, 1, 2);
  model->fit(fitBatches(*model, 3));
  EXPECT_EQ(model->getFitCalls(), 6);
  EXPECT_EQ(model->getFitBatchEnds(), 6);
  EXPECT_EQ(model->getFitEnds(), 1);
}

TEST(HeModelFitTest, RaisedAbortFlagStopsTheRun)
{
  const auto he = testMockup(64);
  const auto model = fitModel(he, 32, 2);
  // Encrypted before the flag goes up, so the exception caught below can come from fit alone.
  const EncryptedData data = fitBatches(*model, 2);
  he->raiseAbortFlag();
  EXPECT_THROW(model->fit(data), HeModelAbort);
  // The flag was already up when fit began, yet one step is counted: the run stops before the
  // second batch and does not reach fitEnd.
  EXPECT_EQ(model->getFitCalls(), 1);
  EXPECT_EQ(model->getFitEnds(), 0);
}

TEST(HeModelFitTest, ModeContextAndCountChecks)
{
  const auto he = testMockup(64);
  // Predict mode refuses fit.
  TestLinearContent content;
  content.weights = {0.1, 0.2};
  TestLinearHe predictOnly(*he);
  predictOnly.encode(*makeTestLinearPlain(content), testProfile(*he, 32, 2));
  // Empty data is enough here, because the mode is refused before the batches matter.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { predictOnly.fit(EncryptedData(*he)); }),
            "TestLinear cannot perform fit-related operations at it is in predict mode. To initialize a model in fit "
            "mode, when creating a plain model, set the \"trainable\" flag to \"true\" in the PlainModelHyperParams "
            "object.");

  const auto model = fitModel(he, 32, 1);
  const auto other = testMockup(64);
  // This data holds no batches although one iteration is set, so the context error shows that the
  // context is compared before the count.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->fit(EncryptedData(*other)); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");

  // The list form: one step, no fitBatchEnd or fitEnd.
  const EncryptedData data = fitBatches(*model, 1);
  model->fit(data.getBatch(0).getItems());
  EXPECT_EQ(model->getFitCalls(), 1);
  EXPECT_EQ(model->getFitBatchEnds(), 0);
  EXPECT_EQ(model->getFitEnds(), 0);
  // Only the samples are passed. A model in fit mode has two inputs, so leaving out the labels is
  // an error here.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->fit(HeModel::CTensors{data.getFirstItem()}); }),
            "HeModel.fit: The model requires 2 input(s), 1 input(s) given: give the encrypted data that this "
            "model's encoder writes, ModelIoEncoder(model).encode_encrypt(data, [x, y]), the samples and their labels");
}

} // namespace
} // namespace orvane::test
