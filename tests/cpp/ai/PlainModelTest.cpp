/*
 * Checks the life cycle of a plain model: initialising it once, the rules on fit and predict mode,
 * and the checks on inputs before fit or predict runs. TestLinearPlain serves where real weights
 * and predictions matter, while ShapedPlain lets a test pick the input shapes and count the
 * training rounds. Each model must be initialised before use, and a refused initialisation leaves
 * it uninitialised. Error texts are compared in full, so rewording a message in the library means
 * changing it here too.
 */
#include "TestModels.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// ShapedPlain is a plain model whose input descriptions the test sets.
class ShapedPlain : public PlainModel
{
public:
  // Returned as it stands by getInputsPlainTensorMetadata, so a test decides which shapes and
  // batch dimensions the base class checks against.
  std::vector<PlainTensorMetadata> metadata;
  int rounds = 0;

  std::string getClassName() const override { return "ShapedPlain"; }
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override { return metadata; }
  // The override is needed to make the class concrete. The tests here do not ask a ShapedPlain for
  // its encrypted counterpart, so null is enough.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override { return nullptr; }

protected:
  void doInit(const PlainModelHyperParams&, const Streams&, const std::vector<std::string>&) override {}
  // Hands the inputs back, so a predict call fails only if the base class refuses the inputs.
  Tensors predictImpl(const Tensors& inputs) const override { return inputs; }
  // Counts the rounds the base class asks for. A count of 0 after a refused fit shows that the
  // refusal came before training began.
  void fitImpl(const Tensors&) override { ++rounds; }
};

// The descriptions are in place before the model is initialised, and no files are passed because
// ShapedPlain has no content to read. Initialisation does not check the batch dimension, so the
// tests can build a model whose descriptions validateBatchDim later refuses.
std::shared_ptr<ShapedPlain> shapedPlain(const std::vector<PlainTensorMetadata>& metadata,
                                         const PlainModelHyperParams& hp = {})
{
  auto model = std::make_shared<ShapedPlain>();
  model->metadata = metadata;
  model->initFromFiles(hp, {});
  return model;
}

// Makes one tensor per shape. The tests using it look at shapes only, so the values do not matter.
PlainModel::Tensors plainTensors(const std::vector<std::vector<int>>& shapes)
{
  PlainModel::Tensors res;
  for (const auto& shape : shapes)
    res.push_back(std::make_shared<DoubleTensor>(shape));
  return res;
}

// With weights 1 and -1 and bias 2, the model predicts the first feature minus the second plus 2.
// The opposite signs make a swap of the two features visible in the result.
TestLinearContent plainContent()
{
  TestLinearContent content;
  content.weights = {1, -1};
  content.bias = 2;
  return content;
}

TEST(PlainModelTest, StateBeforeAndAfterInitialisation)
{
  TestLinearPlain fresh;
  EXPECT_FALSE(fresh.isInitialized());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.getHyperParams(); }),
            "TestLinearPlain has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.predict({}); }),
            "TestLinearPlain has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");

  const auto model = makeTestLinearPlain(plainContent());
  EXPECT_TRUE(model->isInitialized());
  EXPECT_FALSE(model->isFitMode());
  EXPECT_FALSE(model->isVerbose());
  // A model accepts initialisation once. A second one is refused instead of replacing the
  // settings, so new weights or settings need a new object.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->initCommon(PlainModelHyperParams()); }),
            "TestLinearPlain has already been initialized: a plain model is initialised once (PlainModel.create, "
            "init, init_from_files or a load); for other weights, make a new one with PlainModel.create");
  // Models without trained weights to compare refuse the call, even against themselves, and point
  // to comparing predictions instead.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->compareWeights(*model, false, 0); }),
            "PlainModel.compare_weights: this TestLinearPlain has no trained weights to compare; the "
            "anti-money-laundering and neural-network models do. Compare the predictions of the two models instead.");

  // The samples are generated again below to compute the expected value, which relies on
  // testSamples giving the same numbers for the same shape. Three samples of two features give one
  // column of three predictions.
  const auto y = plainPredict(*model, {testSamples(3, 2)});
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(y[0]->getShape(), (std::vector<int>{3, 1}));
  const DoubleTensor x = testSamples(3, 2);
  EXPECT_DOUBLE_EQ(y[0]->at(1, 0), x.at(1, 0) - x.at(1, 1) + 2);
}

TEST(PlainModelTest, ModeRulesOfTheRecord)
{
  struct Row
  {
    std::string name;
    bool trainable;
    std::optional<int> fitBatchSize;
    int epochs;
    int iterations;
    std::string error; // empty: accepted
  };
  // One epoch and one iteration are neutral values that pass in either mode, so each refused row
  // departs from them or from an unset batch size in a single respect. Several iterations need a
  // batch size because an iteration trains on one batch: 4 samples with 2 iterations is accepted,
  // while 2 iterations without a batch size is not.
  const std::vector<Row> rows = {
      {"predict defaults", false, std::nullopt, 1, 1, ""},
      {"fit batch size in predict mode", false, 8, 1, 1,
       "TestLinearPlain cannot be set with a fit batch size in non-fit mode (fit_hyper_params.fit_batch_size is set to "
       "8, while trainable is False): set trainable to True to train, or leave fit_hyper_params.fit_batch_size at its "
       "default"},
      {"epochs in predict mode", false, std::nullopt, 3, 1,
       "TestLinearPlain cannot be set with a number of epochs (other than 1) in non-fit mode "
       "(fit_hyper_params.number_of_epochs is set to 3, while trainable is False): set trainable to True to train, or "
       "leave fit_hyper_params.number_of_epochs at its default"},
      {"iterations in predict mode", false, std::nullopt, 1, 2,
       "TestLinearPlain cannot be set with a number of iterations (other than 1) in non-fit mode "
       "(fit_hyper_params.number_of_iterations is set to 2, while trainable is False): set trainable to True to "
       "train, or leave fit_hyper_params.number_of_iterations at its default"},
      {"iterations without fit batch size", true, std::nullopt, 1, 2,
       "TestLinearPlain cannot be set with a number of iterations (other than 1) if fit batch size is not set "
       "(fit_hyper_params.number_of_iterations is set to 2, while fit_hyper_params.fit_batch_size is not set): set "
       "fit_batch_size too"},
      {"iterations with fit batch size", true, 4, 2, 2, ""},
      {"fit batch size 0", true, 0, 1, 1,
       "TestLinearPlain cannot be set with a fit batch size below 1 (fit_hyper_params.fit_batch_size is set to 0): set "
       "it to 1 or more, or to None"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainModelHyperParams hp;
    hp.trainable = row.trainable;
    hp.fitHyperParams.fitBatchSize = row.fitBatchSize;
    hp.fitHyperParams.numberOfEpochs = row.epochs;
    hp.fitHyperParams.numberOfIterations = row.iterations;
    // A new model for each row, since a model that one row initialised would refuse the next row
    // for that reason alone.
    TestLinearPlain model;
    const std::string err = errorOf<std::runtime_error>(
        [&] { model.init(hp, {std::make_shared<std::istringstream>(plainContent().toJson())}, {"m.json"}); });
    // errorOf returns the text <no exception> when nothing is thrown, so one comparison covers the
    // accepted and the refused rows. The next check ties the state to the outcome: only an
    // accepted record leaves the model initialised.
    EXPECT_EQ(err, row.error.empty() ? "<no exception>" : row.error);
    EXPECT_EQ(model.isInitialized(), row.error.empty());
  }
}

TEST(PlainModelTest, FailedContentLeavesTheModelUninitialisedAndALaterInitSucceeds)
{
  PlainModelHyperParams hp;
  hp.verbose = true;
  TestLinearPlain model;
  // The JSON lacks its closing brace, so the settings are acceptable and the failure comes from
  // reading the content. The exact text is left open; what counts is that something is thrown.
  EXPECT_NE(errorOf<std::exception>(
                [&] { model.init(hp, {std::make_shared<std::istringstream>("{\"weights\": [1, 2]")}, {"m.json"}); }),
            "<no exception>");
  EXPECT_FALSE(model.isInitialized());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getHyperParams(); }),
            "TestLinearPlain has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");
  // The failed attempt must not use up the single initialisation: the same object now succeeds,
  // and verbose comes from the settings given this time.
  model.init(hp, {std::make_shared<std::istringstream>(plainContent().toJson())}, {"m.json"});
  EXPECT_TRUE(model.isVerbose());
}

TEST(PlainModelTest, FitRounds)
{
  // Fit in predict mode fails before the inputs are looked at; predict in fit mode is allowed.
  const auto predictOnly = makeTestLinearPlain(plainContent());
  // A tensor of shape [1] does not match the model's inputs either, so getting the mode message
  // shows that the mode is checked before the shapes.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { predictOnly->fit(plainTensors({{1}})); }),
            "TestLinearPlain cannot perform fit-related operations at it is in predict mode. To create a model in fit "
            "mode, set the \"trainable\" flag to \"true\" in the PlainModelHyperParams object.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { predictOnly->validateFitMode(); }),
            errorOf<std::runtime_error>([&] { predictOnly->fit({}); }));

  struct Row
  {
    int epochs;
    int rounds;
  };
  // Zero epochs is a valid setting that trains nothing, which differs from a negative number,
  // refused further down.
  for (const Row& row : std::vector<Row>{{0, 0}, {1, 1}, {3, 3}}) {
    SCOPED_TRACE("epochs " + std::to_string(row.epochs));
    PlainModelHyperParams hp;
    hp.trainable = true;
    hp.fitHyperParams.numberOfEpochs = row.epochs;
    const auto model = shapedPlain({PlainTensorMetadata({-1, 2}, true, 0)}, hp);
    // The inputs are checked even for no round.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                model->fit(plainTensors({{4, 3}}));
              }),
              "PlainModel.fit: input 0: The input has shape [4,3] where the model expects [samples,2]: give each input "
              "the shape the model was built for (the same features, in the same order)");
    model->fit(plainTensors({{4, 2}}));
    // The refused fit just before added no round, so the count equals the number of epochs: with 3
    // epochs fitImpl ran three times. No batch size is set here, so each epoch is a single round
    // over the whole input.
    EXPECT_EQ(model->rounds, row.rounds);
    EXPECT_NO_THROW(model->predict(plainTensors({{4, 2}})));
    // predict itself works in fit mode, as the line before shows, so a model can be tried out
    // between rounds. validatePredictMode is the stricter check for callers that need a model
    // which is not being trained.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { model->validatePredictMode(); }),
              "ShapedPlain cannot perform predict-related operations at it is in fit mode. To create a model in "
              "predict mode, set the \"trainable\" flag to \"false\" in the PlainModelHyperParams object.");
  }

  // A negative number of epochs is refused before any round.
  PlainModelHyperParams negative;
  negative.trainable = true;
  // Initialisation accepts the record, so fit is the place that must refuse it. Without that
  // check, -1 epochs could pass for a training run that did nothing.
  negative.fitHyperParams.numberOfEpochs = -1;
  const auto model = shapedPlain({PlainTensorMetadata({-1, 2}, true, 0)}, negative);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              model->fit(plainTensors({{4, 2}}));
            }),
            "PlainModel.fit: the number of epochs must not be negative, -1 given");
  EXPECT_EQ(model->rounds, 0);

  // The linear scorer learns: three rounds bring it closer to the labels.
  PlainModelHyperParams train;
  train.trainable = true;
  train.fitHyperParams.numberOfEpochs = 3;
  train.fitHyperParams.learningRate = 0.5;
  TestLinearContent zero;
  // Weights and bias start at zero and the labels are all 1, so a bias above 0.5 after three
  // rounds can only come from training.
  zero.weights = {0, 0};
  const auto linear = makeTestLinearPlain(zero, train);
  const DoubleTensor x = testSamples(8, 2);
  auto labels = std::make_shared<DoubleTensor>(std::vector<int>{8, 1});
  for (int s = 0; s < 8; ++s)
    labels->at(s, 0) = 1.0;
  linear->fit({std::make_shared<DoubleTensor>(x), labels});
  EXPECT_EQ(linear->getFitCalls(), 3);
  EXPECT_GT(linear->getContent().bias, 0.5);
  // Switching the mode afterwards lets a trained model go on as a predict model without being
  // built again.
  linear->setPredictMode();
  EXPECT_FALSE(linear->isFitMode());
}

// fit's inputs are the samples x and the labels y: labels that do not fit the samples are refused
// naming y, the shape given and the one expected for x's samples.
TEST(PlainModelTest, FitNamesTheLabelsShape)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  const struct
  {
    const char* name;
    // Here -1 stands for the number of samples. The expected shape in the message is this one with
    // x's sample count filled in: x is [4,2], so {-1, 3} becomes [4,3]. With a single output
    // column the plain list [4] is accepted as well as [4,1].
    std::vector<int> labels; // the model's labels shape
    std::vector<int> y;
    std::string message;
  } rows[] = {
      {"two columns",
       {-1, 1},
       {4, 2},
       "PlainModel.fit: y (input 1) has shape [4,2] where [4] or [4,1] is expected: give one label per sample of x (4 "
       "samples), as a list or one column"},
      {"one row",
       {-1, 1},
       {1, 4},
       "PlainModel.fit: y (input 1) has shape [1,4] where [4] or [4,1] is expected: give one label per sample of x (4 "
       "samples), as a list or one column (y.reshape(-1, 1) for labels given as one row)"},
      {"rows of the output's width",
       {-1, 3},
       {4, 2},
       "PlainModel.fit: y (input 1) has shape [4,2] where [4,3] is expected: give one row of labels per sample of x "
       "(4 samples), shaped as the model's output"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto model =
        shapedPlain({PlainTensorMetadata({-1, 2}, true, 0), PlainTensorMetadata(row.labels, true, 0)}, hp);
    // The samples match the model in each row, so only the labels can be the cause of the refusal.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->fit(plainTensors({{4, 2}, row.y})); }), row.message);
    EXPECT_EQ(model->rounds, 0);
  }
  // The samples are checked first, with their own text.
  const auto model = shapedPlain({PlainTensorMetadata({-1, 2}, true, 0), PlainTensorMetadata({-1, 1}, true, 0)}, hp);
  // Both inputs have a wrong shape here. The message about input 0 shows that x is checked before
  // y, which matters because the expected labels shape is derived from x's number of samples.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              model->fit(plainTensors({{4, 3}, {4, 2}}));
            }),
            "PlainModel.fit: input 0: The input has shape [4,3] where the model expects [samples,2]: give each input "
            "the shape the model was built for (the same features, in the same order)");
}

TEST(PlainModelTest, InputsAgainstTheirDescriptions)
{
  const auto model = shapedPlain({PlainTensorMetadata({-1, 28, 28}, true, 0), PlainTensorMetadata({-1, 3}, true, 0)});
  // The first input has an extra trailing dimension of size 1, [5,28,28,1] for a described
  // [samples,28,28]. It is accepted because it holds the same values in the same order.
  EXPECT_NO_THROW(model->predict(plainTensors({{5, 28, 28, 1}, {5, 3}})));
  // A wrong number of inputs gives std::runtime_error, while a wrong shape gives
  // std::invalid_argument. In the second case input 0 is right, so the message has to carry the
  // index 1.
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] {
        model->predict(plainTensors({{5, 28, 28}}));
      }),
      "PlainModel.predict: The model requires 2 input(s), 1 input(s) given: a list of input arrays is expected, one "
      "per model input ([x] for a model of one input x)");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              model->predict(plainTensors({{5, 28, 28}, {5, 4}}));
            }),
            "PlainModel.predict: input 1: The input has shape [5,4] where the model expects [samples,3]: give each "
            "input the shape the model was built for (the same features, in the same order)");
}

TEST(PlainModelTest, BatchDimensionAgainstTheBatchSizeSettings)
{
  struct Row
  {
    std::string name;
    std::vector<PlainTensorMetadata> metadata;
    bool fixed;
    std::optional<int> fitBatchSize;
    // The batch size the model insists on, or nothing if any size will do. For the shape [5,28,28]
    // with the fixed flag on it is 5.
    std::optional<int> requirement;
    std::string error; // empty: validateBatchDim passes
  };
  // The three descriptions cover the possible cases: an open batch dimension marked -1, a batch
  // dimension fixed at 5, and no batch dimension at all. The flag must agree with the shape: on
  // for the fixed 5, off for -1. Without a batch dimension, neither the flag nor a fit batch size
  // makes sense.
  const PlainTensorMetadata dynamic({-1, 28, 28}, true, 0);
  const PlainTensorMetadata five({5, 28, 28}, true, 0);
  const PlainTensorMetadata noBatch({28, 28});
  const std::vector<Row> rows = {
      {"dynamic, flag off", {dynamic}, false, std::nullopt, std::nullopt, ""},
      {"dynamic, flag on",
       {dynamic},
       true,
       std::nullopt,
       std::nullopt,
       "ShapedPlain defines input shape of [-1,28,28] with dimension of size -1 marking a dynamic batch dimension, "
       "cannot set model-specified fixed batch size"},
      {"five, flag on", {five}, true, std::nullopt, 5, ""},
      {"five, flag off",
       {five},
       false,
       std::nullopt,
       std::nullopt,
       "ShapedPlain defines a dynamic batch dimension 0 but the input shape [5,28,28] specifies a specific size for "
       "this dimension. Should be -1"},
      {"no batch dimension, fit batch size",
       {noBatch},
       false,
       8,
       std::nullopt,
       "ShapedPlain cannot be set with a fit batch size, no batch dimension exists for the model"},
      {"no batch dimension, flag on",
       {noBatch},
       true,
       std::nullopt,
       std::nullopt,
       "ShapedPlain cannot be set with a fixed batch size, no batch dimension exists for the model"},
      {"no batch dimension", {noBatch}, false, std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainModelHyperParams hp;
    hp.modelSpecifiedFixedBatchSize = row.fixed;
    // A fit batch size is refused in predict mode at initialisation. Turning trainable on along
    // with it lets the model be built, so the error comes from validateBatchDim, the method under
    // test.
    hp.trainable = row.fitBatchSize.has_value();
    hp.fitHyperParams.fitBatchSize = row.fitBatchSize;
    const auto model = shapedPlain(row.metadata, hp);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { model->validateBatchDim(); }),
              row.error.empty() ? "<no exception>" : row.error);
    // getRequirementForFixedBatchSize applies the same rules: where validateBatchDim refuses, it
    // throws the same text instead of returning a size drawn from settings that contradict the
    // shape.
    if (row.error.empty())
      EXPECT_EQ(model->getRequirementForFixedBatchSize(), row.requirement);
    else
      EXPECT_EQ(errorOf<std::runtime_error>([&] { model->getRequirementForFixedBatchSize(); }), row.error);
  }

  // Inputs that disagree on the batch dimension.
  const auto mixed = shapedPlain({dynamic, noBatch});
  // A model has one batch dimension shared by its inputs, so each description is compared with the
  // first. The mismatch is caught by an assertion, and the test compares the text of the condition
  // instead of a message.
  EXPECT_EQ(assertConditionOf([&] { mixed->getInputsBatchDim(); }),
            "metadata.at(i).getBatchDim() == metadata.at(0).getBatchDim()");
}

TEST(PlainModelTest, DebugPrint)
{
  const auto model = makeTestLinearPlain(plainContent());
  std::ostringstream none;
  // At VERBOSITY_NONE the stream must stay empty, with not even a title or a line break written.
  model->debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  model->debugPrint("", VERBOSITY_REGULAR, out);
  // The mode and the settings that set it, in the Python module's words (it printed
  // "Plain Model\tinitialized=true\n\tfitMode=false\n\tverbose=false").
  EXPECT_EQ(out.str(), "Plain model in predict mode (trainable=False, verbose=False)\n");
  std::ostringstream titled;
  makeTestLinearPlain(plainContent())->debugPrint("m", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(), "Plain model m: in predict mode (trainable=False, verbose=False)\n");
  // An uninitialised model is refused before anything is printed.
  TestLinearPlain fresh;
  std::ostringstream partial;
  // The state check comes before the first write, so a caller's log does not end up with a title
  // and no content after it.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.debugPrint("m", VERBOSITY_REGULAR, partial); }),
            "TestLinearPlain has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");
  EXPECT_EQ(partial.str(), "");
}

} // namespace
} // namespace orvane::test
