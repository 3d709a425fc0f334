// The plain network's initialisation: the accepted model files, the readers' wrapped failures,
// a failed initialisation that leaves nothing behind, the completion step's links and flags, the
// input descriptions and the plain-model factory.

#include "NeuralNetPlainTestUtils.h"
#include "ai/nn/network/NeuralNet.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// nestedMessage returns the message of the exception nested inside e, or "<none>".
std::string nestedMessage(const std::exception& e)
{
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return inner.what();
  }
  return "<none>";
}

// initFailure initialises a fresh model from streams and returns the error it throws.
std::string initFailure(NeuralNetPlain& model, const PlainModelHyperParams& hp, const std::vector<std::string>& texts,
                        const std::vector<std::string>& names)
{
  // The model belongs to the caller, who can look at what the failure left in it. texts and names
  // are parallel: stream i is known by names[i]. Catching std::exception lets one helper serve
  // every kind of failure.
  return errorOf<std::exception>([&] { model.init(hp, textStreamsOf(texts), names); });
}

TEST(NeuralNetPlainInitTest, AcceptedCombinationsOfFiles)
{
  const std::string none = "Neural network initialization takes at least one file/stream, none were given";
  const std::string singleJson = "Neural network initialization from a single JSON file is supported only while "
                                 "initializing random weights, by setting the hyperparameters initRandomWeights flag "
                                 "to true.";
  const std::string twoRandom = "Neural network initialization from two files: cannot initialize random weights, "
                                "Hyperparameters initRandomWeights flag was set to true";
  // The message quotes the names in the order given, so the helper takes both.
  auto twoExtensions = [](const std::string& a, const std::string& b) {
    return "Neural network initialization from two files: The provided files named " + a + " and " + b +
           " have names with invalid file extensions. Extensions must be .h5 and .json";
  };
  struct Row
  {
    std::vector<std::string> names;
    bool random;
    std::string expected; // empty: accepted
  };
  // Two files must come as ".h5" then ".json", since this check does not sort them. The
  // random-weights refusal precedes the extension check: two ".json" names give twoRandom when the
  // flag is set and the extension message when it is not. An ".onnx" file is accepted with either
  // flag value.
  const std::vector<Row> rows = {
      {{}, false, none},
      {{"a.json"}, false, singleJson},
      {{"a.json"}, true, ""},
      {{"a.onnx"}, false, ""},
      {{"a.onnx"}, true, ""},
      {{"w.h5"},
       false,
       "Neural network initialization from a single file: The provided file named w.h5 has a name with invalid file "
       "extension. Extension must either be .json or .onnx"},
      {{"w.h5", "a.json"}, false, ""},
      {{"a.json", "w.h5"}, false, twoExtensions("a.json", "w.h5")},
      {{"a.json", "b.json"}, false, twoExtensions("a.json", "b.json")},
      {{"w.h5", "a.json"}, true, twoRandom},
      {{"a.json", "b.json"}, true, twoRandom},
      {{"a.onnx", "b.onnx", "c.onnx"},
       false,
       "Neural network initialization takes no more than two files/streams, 3 were given"},
  };
  // One const model serves all rows, because validating the parameters changes nothing in it.
  const NeuralNetPlain model;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected.empty() ? "accepted" : row.expected);
    PlainModelHyperParams hp;
    hp.initRandomWeights = row.random;
    const std::string error = errorOf<std::runtime_error>([&] { model.validateInitParams(hp, row.names); });
    // An empty expectation is translated into the text errorOf returns when nothing is thrown.
    EXPECT_EQ(error, row.expected.empty() ? "<no exception>" : row.expected);
  }

  // Through the factory the base orders the two files, ".h5" first, whatever order they come in.
  for (const auto& files : {std::vector<std::string>{"seq_cnn.h5", "seq_cnn.json"},
                            std::vector<std::string>{"seq_cnn.json", "seq_cnn.h5"}}) {
    SCOPED_TRACE(files[0]);
    const std::vector<std::string> paths = {nnFixturePath(files[0]), nnFixturePath(files[1])};
    const auto model = PlainModel::create(PlainModelHyperParams(), paths);
    EXPECT_EQ(model->getClassName(), "NeuralNetPlain");
    // Streams carry no names of their own, so the paths are passed along to supply the extensions,
    // in the same order as the streams.
    const auto streamed = PlainModel::create(PlainModelHyperParams(), fileStreams(paths), paths);
    EXPECT_EQ(streamed->getClassName(), "NeuralNetPlain");
  }
  // The refusal comes before anything is read: the model stays empty.
  NeuralNetPlain refused;
  // Without random weights a lone JSON file is refused by its name, so the content "{}" is never
  // parsed.
  EXPECT_EQ(initFailure(refused, PlainModelHyperParams(), {"{}"}, {"a.json"}), singleJson);
  EXPECT_FALSE(refused.isInitialized());
  EXPECT_EQ(refused.getTensorCircuit().getNumNodes(), 0);
}

TEST(NeuralNetPlainInitTest, ReaderFailuresAreWrappedAndLeaveNothingBehind)
{
  // The same model goes through every failure below and is initialised successfully at the end, so
  // each failure has to leave it fit for another attempt.
  NeuralNetPlain model;
  // A corrupt ONNX stream: the prefix, the parser's message, the parser's error nested inside.
  try {
    model.init(PlainModelHyperParams(), textStreamsOf({"not a model"}), {"m.onnx"});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Neural network architecture initialization from ONNX failed: " + nestedMessage(e));
    EXPECT_EQ(nestedMessage(e),
              "Failed to parse ONNX model: the protobuf message is truncated or damaged, not a whole ONNX model");
  }
  EXPECT_FALSE(model.isInitialized());
  // A failed initialisation must leave the model refusing to predict with the same message as one
  // that was never initialised.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.predict({std::make_shared<DoubleTensor>(plainCnnInput())}); }),
            "The neural-network model has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");

  // A good architecture with a corrupt weight file: wrapped, and the architecture read before it
  // is dropped, unlinked, so that nothing half-built survives.
  const std::string jsonText = readOnnxFile("seq_cnn.json");
  // The JSON text is valid, so the architecture is built first and the failure comes only from the
  // weights. That is the case where there is something to drop.
  const std::string error = initFailure(model, PlainModelHyperParams(), {"garbage", jsonText}, {"w.h5", "a.json"});
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message comes from the HDF5 reader and is left open.
  EXPECT_EQ(error.rfind("Neural network loading weights from HDF5 failed: ", 0), 0u) << error;
  EXPECT_FALSE(model.isInitialized());
  EXPECT_EQ(model.getTensorCircuit().getNumNodes(), 0);
  // Both directions of the link must be gone: the context no longer knows a circuit, and the
  // circuit no longer knows a configuration.
  EXPECT_EQ(assertConditionOf([&] { model.getNeuralNetContext().getTensorCircuit(); }), "tensorCircuit != NULL");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.getTensorCircuit().getNeuralNetConfig(); }),
            "NeuralNetConfig not set");

  // The weight step's own failure (a weight file of another network) passes unchanged.
  const std::string stepError =
      initFailure(model, PlainModelHyperParams(), {readOnnxFile("func_net.h5"), jsonText}, {"w.h5", "a.json"});
  EXPECT_EQ(stepError.find("Neural network"), std::string::npos) << stepError;
  EXPECT_EQ(model.getTensorCircuit().getNumNodes(), 0);

  // A corrupt JSON document.
  PlainModelHyperParams random;
  // Needed to reach the parser: without the flag a single JSON file is already refused by its
  // name.
  random.initRandomWeights = true;
  EXPECT_EQ(initFailure(model, random, {"{"}, {"a.json"})
                .rfind("Neural network architecture initialization from JSON failed: ", 0),
            0u);

  // The same model then initialises from a good file.
  model.init(PlainModelHyperParams(), fileStreams({nnFixturePath("plain_cnn.onnx")}), {"plain_cnn.onnx"});
  EXPECT_TRUE(model.isInitialized());
  // Matching the fixture's output shows that nothing from the four failed attempts has leaked into
  // the weights or the architecture.
  EXPECT_LE(worstRelativeDifference(predictOne(model, plainCnnInput()), readFixtureTensor("plain_cnn_output.pb")),
            1e-6);
}

TEST(NeuralNetPlainInitTest, CompletionLinksTheCircuitAndSetsTheFlags)
{
  struct Row
  {
    std::string name;
    std::vector<std::string> files;
    bool trainable;
    // Differs between the two sources: the ONNX row expects false, the JSON and HDF5 row true. It
    // is a result of reading the model, not a parameter set by the test.
    bool channelsLast;
  };
  const std::vector<Row> rows = {
      {"onnx", {"plain_mlp.onnx"}, true, false},
      {"json and h5", {"seq_cnn.json", "seq_cnn.h5"}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainModelHyperParams hp;
    hp.trainable = row.trainable;
    // These two switches are set so that the checks below can find them in the circuit's own
    // configuration, where completion has to copy them.
    hp.plainPolyActivationCoeffsInEncryptedNn = true;
    hp.plainBatchNormInEncryptedNn = true;
    std::vector<std::string> paths;
    for (const std::string& f : row.files)
      paths.push_back(nnFixturePath(f));
    NeuralNetPlain model;
    model.initFromFiles(hp, paths);
    const TensorCircuit& tc = model.getTensorCircuit();
    // Addresses are compared because the links must lead to the model's own circuit and
    // configuration; an equal copy would go stale as soon as one side changed.
    EXPECT_EQ(&model.getNeuralNetContext().getTensorCircuit(), &tc);
    EXPECT_EQ(&tc.getNeuralNetConfig(), &model.getNeuralNetConfig());
    EXPECT_EQ(model.getNeuralNetConfig().getChannelsLast(), row.channelsLast);
    EXPECT_EQ(tc.getConfig().channelsLast, row.channelsLast);
    // The trainable parameter reappears as the fit mode, so the two rows cover both of its values.
    EXPECT_EQ(model.getNeuralNetConfig().getFitMode(), row.trainable);
    EXPECT_TRUE(tc.getConfig().plainPolyActivationCoeffsInEncryptedNn);
    EXPECT_TRUE(tc.getConfig().plainBatchNormInEncryptedNn);
    // Both flags must be set by the time initialisation returns: one for the architecture and one
    // for the plain weights.
    EXPECT_TRUE(tc.hasFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS}));
    // A second initialisation is the base's refusal.
    EXPECT_EQ(
        errorOf<std::runtime_error>([&] { model.initFromFiles(hp, paths); }),
        "The neural-network model has already been initialized: a plain model is initialised once (PlainModel.create, "
        "init, init_from_files or a load); for other weights, make a new one with PlainModel.create");
  }
  const auto he = tileMockup(16);
  NeuralNetPlain model;
  // The encrypted counterpart can be requested from a model that was never initialised, as nothing
  // is read from its circuit here.
  EXPECT_EQ(model.getEmptyHeModel(*he)->getClassNameImpl(), "NeuralNet");
}

TEST(NeuralNetPlainInitTest, RandomWeightsReplaceTheOnnxWeights)
{
  PlainModelHyperParams random;
  random.initRandomWeights = true;
  NeuralNetPlain fromFile;
  fromFile.initFromFiles(PlainModelHyperParams(), {nnFixturePath("plain_cnn.onnx")});
  NeuralNetPlain randomOnnx;
  // Same file as fromFile and only the flag differs, so any difference in weights comes from the
  // random initialisation.
  randomOnnx.initFromFiles(random, {nnFixturePath("plain_cnn.onnx")});
  // The architecture-only read plus random weights is the architecture object with random weights.
  NeuralNetPlain fromArch;
  fromArch.initFromArch(random, fromFile.getTensorCircuit());
  // The comparison throws on a mismatch. Passing with 0.0 means that two separate random
  // initialisations of one architecture give identical weights; the same call against fromFile
  // must fail even at 1e-3.
  EXPECT_NO_THROW(randomOnnx.compareWeights(fromArch, false, 0.0));
  EXPECT_ANY_THROW(randomOnnx.compareWeights(fromFile, false, 1e-3));
  // Checks through a prediction that the random weights are really in use: the output has to move
  // away from the one stored for the file's weights.
  EXPECT_GT(worstRelativeDifference(predictOne(randomOnnx, plainCnnInput()), readFixtureTensor("plain_cnn_output.pb")),
            1e-3);

  // The architecture object needs random weights; nothing changes when refused.
  NeuralNetPlain refused;
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { refused.initFromArch(PlainModelHyperParams(), fromFile.getTensorCircuit()); }),
      "Neural network initialization from architecture object must include initializing random weights, using "
      "Hyperparameters initRandomWeights flag");
  EXPECT_FALSE(refused.isInitialized());
  // An architecture that fails the completion step leaves the model empty and not initialised.
  EXPECT_ANY_THROW(refused.initFromArch(random, TensorCircuit()));
  EXPECT_FALSE(refused.isInitialized());
  EXPECT_EQ(refused.getTensorCircuit().getNumNodes(), 0);
  // The model that has just failed twice accepts a good architecture, which shows that neither
  // failure used up its single initialisation.
  refused.initFromArch(random, fromFile.getTensorCircuit());
  EXPECT_TRUE(refused.isInitialized());
}

TEST(NeuralNetPlainInitTest, InputDescriptions)
{
  struct Row
  {
    std::string name;
    std::string file;
    bool trainable;
    bool fixedBatch;
    // One shape per expected input, batch first. -1 marks a batch size left open, and a fit row
    // has a second entry for the labels.
    std::vector<std::vector<int>> shapes;
  };
  // With a fixed batch the model's own size replaces the -1: seq_cnn gives {2, 2, 8, 8} and its
  // labels {2, 5}. For linear3d the labels keep all three dimensions of the output, {-1, 4, 3},
  // and are not reduced to one row per sample.
  const std::vector<Row> rows = {
      {"predict", "plain_cnn.onnx", false, false, {{-1, 1, 9, 9}}},
      {"fit", "plain_mlp.onnx", true, false, {{-1, 4}, {-1, 1}}},
      {"fixed batch, predict", "seq_cnn.onnx", false, true, {{2, 2, 8, 8}}},
      // The labels take the output's shape.
      {"fixed batch, fit", "seq_cnn.onnx", true, true, {{2, 2, 8, 8}, {2, 5}}},
      {"fit, [batch, sequence, hidden] output", "linear3d.onnx", true, false, {{-1, 4, 5}, {-1, 4, 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainModelHyperParams hp;
    hp.trainable = row.trainable;
    hp.modelSpecifiedFixedBatchSize = row.fixedBatch;
    NeuralNetPlain model;
    model.initFromFiles(hp, {nnFixturePath(row.file)});
    const std::vector<PlainTensorMetadata> metadata = model.getInputsPlainTensorMetadata();
    // Fatal, because the loop indexes row.shapes by the position in metadata.
    ASSERT_EQ(metadata.size(), row.shapes.size());
    for (std::size_t i = 0; i < metadata.size(); ++i) {
      EXPECT_EQ(metadata[i].getShape(), row.shapes[i]);
      // True in every row, although each model here comes from ONNX, so this is not the
      // channelsLast value of the network's configuration, which the completion test expects to be
      // false for plain_mlp.
      EXPECT_TRUE(metadata[i].getChannelsLast());
      EXPECT_EQ(metadata[i].getBatchDim(), 0);
    }
    EXPECT_EQ(model.getInputsBatchDim(), 0);
  }
  const NeuralNetPlain empty;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { empty.getInputsPlainTensorMetadata(); }),
            "The neural-network model has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { empty.getInputsBatchDim(); }),
            "The neural-network model has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");
}

TEST(NeuralNetPlainInitTest, TheFactoryListsThePlainNetworkInItsPlace)
{
  std::vector<std::string> names;
  for (const auto& type : PlainModel::getAllModelTypes())
    names.push_back(type->getClassName());
  // Gives a name's position in the list, or names.size() if it is absent. The lambda refers to
  // names, which must be filled before it is called.
  const auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  // Presence is checked first and fatally, since the order checks below mean little for a network
  // that is not in the list.
  ASSERT_LT(at("NeuralNetPlain"), static_cast<long>(names.size()));
  EXPECT_LT(at("KMeansPlain"), at("NeuralNetPlain"));
  EXPECT_LT(at("NeuralNetPlain"), at("LogisticRegressionPlain"));
  // An ONNX file is a plain network and nothing else.
  const auto model = PlainModel::create(PlainModelHyperParams(), {nnFixturePath("plain_mlp.onnx")});
  EXPECT_EQ(model->getClassName(), "NeuralNetPlain");
  EXPECT_TRUE(model->isInitialized());
}

} // namespace
} // namespace orvane::test
