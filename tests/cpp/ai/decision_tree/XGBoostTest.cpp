// The encrypted boosted trees on the mockup: the fixtures' scores against the plain twin, classes
// without trees, the output packing and chain indexes, the shared cache, storage-backed models
// against in-memory ones, and concurrent predictions.

#include "XGBoostTestUtils.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeNode.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "ai/model/ModelLoaders.h"
#include "ai/profile/HeRunRequirements.h"
#include "common/ErrorText.h"
#include "common/ResourcesDir.h"
#include "hebase/CTile.h"
#include "hebase/utils/FileStorage.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace orvane::test {
namespace {

// The fixtures' mockup flow: stored thresholds, gRep 3, fRep 2, on 32 slots (40 samples: two blocks).
class XGBoostTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    he = treeMockup(32, 24);
    samples = std::make_shared<DoubleTensor>(xgbFixtureMatrix("samples.csv"));
    for (const std::string name : {"binary", "multi"}) {
      auto plain = std::dynamic_pointer_cast<XGBoostPlain>(
          PlainModel::create(storedThresholdsParams(3, 2), {xgbFixture(name + ".json")}));
      plains[name] = plain;
      models[name] = xgbEncrypt(*plain, *he);
    }
  }
  static void TearDownTestSuite()
  {
    models.clear();
    plains.clear();
    samples.reset();
    he.reset();
  }

  static std::shared_ptr<HeContext> he;
  static std::shared_ptr<DoubleTensor> samples;
  static std::map<std::string, std::shared_ptr<XGBoostPlain>> plains;
  static std::map<std::string, std::shared_ptr<XGBoost>> models;
};

std::shared_ptr<HeContext> XGBoostTest::he;
std::shared_ptr<DoubleTensor> XGBoostTest::samples;
std::map<std::string, std::shared_ptr<XGBoostPlain>> XGBoostTest::plains;
std::map<std::string, std::shared_ptr<XGBoost>> XGBoostTest::models;

TEST_F(XGBoostTest, ScoresFollowThePlainTwin)
{
  for (const std::string name : {"binary", "multi"}) {
    SCOPED_TRACE(name);
    const XGBoostPlain& plain = *plains[name];
    const XGBoost& model = *models[name];
    const DoubleTensor expected = xgbPlainPredict(plain, *samples);
    const DoubleTensor got = xgbEncryptedPredict(model, ModelIoEncoder(model), *samples);
    ASSERT_EQ(got.getShape(), expected.getShape());
    const int classes = expected.getDimSize(1);
    for (int c = 0; c < classes; ++c) {
      const double tolerance = 1e-4 * static_cast<double>(plain.getTrees()[c].size());
      for (int r = 0; r < expected.getDimSize(0); ++r)
        ASSERT_NEAR(got.at(r, c), expected.at(r, c), tolerance) << "sample " << r << " class " << c;
    }
    for (int r = 0; r < expected.getDimSize(0); ++r) {
      if (classes == 1)
        EXPECT_EQ(got.at(r, 0) > 0, expected.at(r, 0) > 0) << r;
      else
        EXPECT_EQ(xgbArgmax(got, r), xgbArgmax(expected, r)) << r;
    }
    EXPECT_EQ(model.getNumClasses(), classes);
    EXPECT_EQ(model.getNumFeatures(), 5);
    EXPECT_EQ(model.getUsedFeatures(), plain.getUsedFeatures());
    EXPECT_EQ(model.getInputsPlainTensorMetadata().at(0).getShape(), (std::vector<int>{-1, 5}));
    EXPECT_FALSE(model.getUsedTiles().empty());
  }
}

TEST_F(XGBoostTest, OneCacheForAllTrees)
{
  const XGBoost& model = *models["multi"];
  const XGBoostPlain& plain = *plains["multi"];
  // The cache holds one entry per code of the shared histogram; every tree is attached to it.
  EXPECT_EQ(model.getCache()->getEntries().size(), plain.getPlainHist()->getCodes().size());
  EXPECT_FALSE(model.getCache()->getEntries().empty());
  for (const auto& treesOfClass : model.getTrees())
    for (const auto& tree : treesOfClass) {
      EXPECT_EQ(tree->getCache(), model.getCache());
      EXPECT_EQ(tree->getFeaturesManager(), plain.getFeaturesManager());
    }
  // The memory estimate counts every tile once: leaf values, the thresholds the nodes own, and the
  // cache's thresholds in place of those of the nodes that share them.
  int nodes = 0;
  int coded = 0;
  for (const auto& treesOfClass : model.getTrees())
    for (const auto& tree : treesOfClass) {
      nodes += tree->getNumNodes();
      for (const auto& node : tree->getAllNodes())
        coded += !node->getCode().empty();
    }
  int tiles = 0;
  for (const auto& [chainIndex, count] : model.getUsedTiles())
    tiles += count;
  EXPECT_GT(coded, static_cast<int>(model.getCache()->getEntries().size()));
  EXPECT_EQ(tiles, nodes - coded + static_cast<int>(model.getCache()->getEntries().size()));
  // The evaluator is the features manager's, with the hyper-parameters' repetitions.
  const auto* evaluator = dynamic_cast<const DTreeDefaultEvaluator*>(model.getEvaluator().get());
  ASSERT_NE(evaluator, nullptr);
  EXPECT_EQ(evaluator->getGRep(), 3);
  EXPECT_EQ(evaluator->getFRep(), 2);

  // Without cached nodes the scores are the same: the cache only saves work.
  PlainModelHyperParams hp = storedThresholdsParams(3, 2);
  hp.numberOfCachedNodes = 0;
  const auto uncachedPlain =
      std::dynamic_pointer_cast<XGBoostPlain>(PlainModel::create(hp, {xgbFixture("multi.json")}));
  const auto uncached = xgbEncrypt(*uncachedPlain, *he);
  EXPECT_TRUE(uncached->getCache()->getEntries().empty());
  const DoubleTensor x = xgbRows({{0.1, 1, -1, 5, 0}, {-1, 2, -0.5, 7, 1}});
  EXPECT_EQ(xgbEncryptedPredict(*uncached, ModelIoEncoder(*uncached), x).getFlattened(),
            xgbEncryptedPredict(model, ModelIoEncoder(model), x).getFlattened());
  // Results are dropped after a prediction.
  for (const auto& [code, entry] : model.getCache()->getEntries())
    EXPECT_EQ(entry.result, nullptr) << code;
}

TEST_F(XGBoostTest, ClassesWithoutTreesAndThePacking)
{
  const std::string a = xgbStumpJson(0, 0.5, 1.0, 2.0);
  const std::string b = xgbStumpJson(1, -1.0, 10.0, 20.0);
  const auto he8 = treeMockup(8, 24);
  struct Row
  {
    std::string name;
    std::string treeInfo;
    std::vector<std::vector<double>> samples;
  };
  const std::vector<Row> rows = {
      {"classes 0 and 2, three blocks",
       "[0, 2, 0]",
       {{0.25, 0}, {0.5, -2}, {0.75, -3}, {0, 0}, {1, 1}, {0.4, -1.5}, {0.6, 0.5}, {0.1, -0.1}, {0.9, -9}, {0, 0}}},
      {"one class, one full block", "[0, 0, 0]", std::vector<std::vector<double>>(8, {0.75, -2})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plain = xgbPlainFromJson(xgbDocJson({a, b, a}, row.treeInfo), storedThresholdsParams(3, 2));
    const auto model = xgbEncrypt(*plain, *he8);
    const DoubleTensor x = xgbRows(row.samples);
    const DoubleTensor expected = xgbPlainPredict(*plain, x);

    // One input tensor of several blocks: [n, classes] out, tiles [slots, 1], one chain index.
    const std::set<int> usedSet = plain->getUsedFeatures();
    const std::vector<int> used(usedSet.begin(), usedSet.end());
    DoubleTensor mapped({x.getDimSize(0), static_cast<int>(used.size())});
    for (int r = 0; r < x.getDimSize(0); ++r)
      for (std::size_t p = 0; p < used.size(); ++p)
        mapped.at(r, static_cast<int>(p)) = plain->getFeaturesManager()->mapFeatureValue(x.at(r, used[p]), used[p]);
    auto input = std::make_shared<CTileTensor>(*he8);
    TTEncoder(*he8).encodeEncrypt(*input, TTShape({8, 1}), mapped, model->getBaseChainIndex());
    const auto outputs = model->predict(HeModel::CTensors{input});
    ASSERT_EQ(outputs.size(), 1u);
    const TTShape& shape = outputs[0]->getShape();
    EXPECT_EQ(shape.getDim(0).getOriginalSize(), x.getDimSize(0));
    EXPECT_EQ(shape.getDim(1).getOriginalSize(), expected.getDimSize(1));
    EXPECT_EQ(shape.getDim(0).getTileSize(), 8);
    EXPECT_EQ(shape.getDim(1).getTileSize(), 1);
    const int tiles = shape.getNumUsedTiles();
    for (int t = 1; t < tiles; ++t)
      EXPECT_EQ(outputs[0]->getTileByFlatIndex(t).getChainIndex(), outputs[0]->getTileByFlatIndex(0).getChainIndex());

    const DoubleTensor got = TTEncoder(*he8).decryptDecodeDouble(*outputs[0]);
    ASSERT_EQ(got.getShape(), expected.getShape());
    for (int r = 0; r < x.getDimSize(0); ++r)
      for (int c = 0; c < expected.getDimSize(1); ++c)
        EXPECT_NEAR(got.at(r, c), expected.at(r, c), 1e-3) << r << ", " << c;
  }
}

TEST_F(XGBoostTest, StorageBackedModelsAgreeWithInMemoryOnes)
{
  const XGBoostPlain& plain = *plains["multi"];
  const XGBoost& inMemory = *models["multi"];
  const ModelIoEncoder encoder(inMemory);
  const DoubleTensor expected = xgbEncryptedPredict(inMemory, encoder, *samples);

  // Written to storage while encrypted: "header", one buffer per tree, "metadata" on flush.
  auto storage = std::make_shared<XgbMemStorage>();
  XGBoost writer(*he, nullptr);
  writer.attachOutputStorage(storage);
  EXPECT_EQ(storage->buffers.count("header"), 1u);
  writer.encodeEncrypt(plain, treeProfile(*he));
  EXPECT_TRUE(writer.getTrees().empty());
  EXPECT_TRUE(writer.getUsedTiles().empty());
  EXPECT_EQ(storage->mostOpen, 1);
  EXPECT_EQ(storage->buffers.count("metadata"), 0u);
  writer.flushToStorage();
  ASSERT_EQ(writer.getTreeBufferNames().size(), 24u);
  EXPECT_EQ(writer.getTreeBufferNames()[0], "tree-0-0");
  EXPECT_EQ(writer.getTreeBufferNames()[23], "tree-2-7");
  EXPECT_EQ(storage->buffers.size(), 26u);
  // The user's order of calls, named with the call and the fix (it was a logic_error naming XGBoost.predict).
  EXPECT_EQ(errorOf<std::runtime_error>([&] { writer.predict(std::vector<std::map<std::string, CTile>>()); }),
            "HeModel.predict: this model wrote its trees to its output storage (attach_output_storage) and holds "
            "none to predict with: attach that storage for input to a new model (attach_input_storage), load it and "
            "predict with that model");

  // Read back on another object: one tree at a time, every buffer once per block.
  XGBoost reader(*he, nullptr);
  reader.attachInputStorage(storage);
  EXPECT_TRUE(reader.getUsedTiles().empty());
  EXPECT_EQ(reader.getNumClasses(), 3);
  storage->reads.clear();
  storage->mostOpen = 0;
  EXPECT_EQ(xgbEncryptedPredict(reader, encoder, *samples).getFlattened(), expected.getFlattened());
  EXPECT_EQ(storage->mostOpen, 1);
  for (const std::string& name : writer.getTreeBufferNames())
    EXPECT_EQ(storage->reads[name], 2) << name;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { reader.createModelIoEncoder(); }),
            "creating ModelIoEncoder failed: This XGBoost model was loaded from a buffer. Creating a ModelIoEncoder "
            "is only supported for an XGBoost model initialized from plain files.");

  // The same through files.
  const XgbTempDir dir;
  auto files = std::make_shared<FileStorage>(dir / "model", true);
  XGBoost fileWriter(*he, nullptr);
  fileWriter.attachOutputStorage(files);
  fileWriter.encodeEncrypt(plain, treeProfile(*he));
  fileWriter.flushToStorage();
  XGBoost fileReader(*he, nullptr);
  fileReader.attachInputStorage(std::make_shared<FileStorage>(dir / "model", false));
  EXPECT_EQ(xgbEncryptedPredict(fileReader, encoder, *samples).getFlattened(), expected.getFlattened());

  // A storage cannot be attached to an initialised model, nor a saved stream made while attached.
  XGBoost initialised(*he, nullptr);
  initialised.encodeEncrypt(plain, treeProfile(*he));
  EXPECT_THROW(initialised.attachOutputStorage(std::make_shared<XgbMemStorage>()), std::runtime_error);
  std::ostringstream out;
  EXPECT_THROW(reader.save(out), std::runtime_error);
}

TEST_F(XGBoostTest, LoadedModelWithTheSavedEncoderReproducesThePredictions)
{
  const XGBoost& model = *models["multi"];
  const ModelIoEncoder encoder(model);
  const DoubleTensor before = xgbEncryptedPredict(model, encoder, *samples);
  std::stringstream modelBytes;
  model.save(modelBytes);
  std::stringstream encoderBytes;
  encoder.save(encoderBytes);

  const auto loaded = std::dynamic_pointer_cast<XGBoost>(loadHeModel(*he, modelBytes));
  ASSERT_NE(loaded, nullptr);
  const auto loadedEncoder = loadIoEncoder(*he, encoderBytes);
  EXPECT_EQ(xgbEncryptedPredict(*loaded, *loadedEncoder, *samples).getFlattened(), before.getFlattened());
  EXPECT_EQ(loaded->getFeaturesManager(), nullptr);
  EXPECT_THROW(loaded->createModelIoEncoder(), std::runtime_error);
  for (const auto& treesOfClass : loaded->getTrees())
    for (const auto& tree : treesOfClass)
      EXPECT_EQ(tree->getCache(), loaded->getCache());
}

TEST_F(XGBoostTest, ConcurrentPredictionsAreSerialised)
{
  const XGBoost& model = *models["multi"];
  const ModelIoEncoder encoder(model);
  const DoubleTensor expected = xgbEncryptedPredict(model, encoder, *samples);
  std::vector<DoubleTensor> got(3, DoubleTensor());
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { got[i] = xgbEncryptedPredict(model, encoder, *samples); });
  for (std::thread& t : threads)
    t.join();
  for (const DoubleTensor& g : got)
    EXPECT_EQ(g.getFlattened(), expected.getFlattened());
}

TEST(XGBoostModelTest, RefusalsBeforeAnyChange)
{
  const auto he = treeMockup(8, 24);
  const auto plain = xgbPlainFromJson(xgbDocJson({xgbStumpJson(0, 0.5, 1, 2)}, "[0]"), storedThresholdsParams(3, 2));
  // The profile's layout must be [slots, 1].
  XGBoost model(*he, nullptr);
  const HeProfile wide = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({4, 2}), "DEFAULT", 0, true,
                                                  false, NONE, he->getContextFileHeaderCode());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model.encodeEncrypt(*plain, wide); }),
            "a tile layout of [8, 1] is expected");
  EXPECT_FALSE(model.isInitialized());
  EXPECT_EQ(model.getCache(), nullptr);
  // Another plain model kind.
  EXPECT_THROW(
      model.encodeEncrypt(*plainTreeFromJson(depthTwoTreeJson(), storedThresholdsParams(3, 2)), treeProfile(*he)),
      std::bad_cast);
  EXPECT_FALSE(model.isInitialized());
  // Plain inputs of another order.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              model.validateInputTensor(DoubleTensor({2, 2, 2}));
            }),
            "Two dimensional input tensor is expected. The given tensor has 3 dimensions");
  // An encrypted input of another width, or of another context.
  model.encodeEncrypt(*plain, treeProfile(*he));
  const ModelIoEncoder encoder(model);
  EXPECT_THROW(xgbEncryptedPredict(
                   model,
                   ModelIoEncoder(*xgbEncrypt(
                       *xgbPlainFromJson(xgbDocJson({xgbStumpJson(0, 0.5, 1, 2), xgbStumpJson(1, 0.5, 1, 2)}, "[0, 0]"),
                                         storedThresholdsParams(3, 2)),
                       *he)),
                   xgbRows({{0, 0}})),
               std::invalid_argument);
  const auto other = treeMockup(8, 24);
  const auto foreign = xgbEncrypt(*plain, *other);
  EXPECT_THROW(xgbEncryptedPredict(model, ModelIoEncoder(*foreign), xgbRows({{0, 0}})), std::invalid_argument);
  const DoubleTensor scores = xgbEncryptedPredict(model, encoder, xgbRows({{0.25, 0}, {0.75, 0}}));
  EXPECT_NEAR(scores.at(0, 0), 1, 1e-3);
  EXPECT_NEAR(scores.at(1, 0), 2, 1e-3);
}

// The models written with gamma > 0 (pruned entries, single-leaf trees) on samples lying on float32
// thresholds or rounding to them, encrypted in the stored-thresholds mode: every label is the tool's
// and every margin within the comparisons' error of the tool's (committed reference outputs).
TEST(XGBoostGammaTest, EncryptedLabelsAreTheToolsOnEverySample)
{
  const auto he = treeMockup(64, 24);
  const DoubleTensor x = xgbFixtureMatrix("samples_gamma.csv");
  const struct
  {
    std::string name;
    bool encrypted;
  } rows[] = {{"gamma_binary", true}, {"gamma_multi", true}, {"leaf_multi", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plain = std::dynamic_pointer_cast<XGBoostPlain>(
        PlainModel::create(storedThresholdsParams(3, 2), {xgbFixture(row.name + ".json")}));
    const auto model = xgbEncrypt(*plain, *he, row.encrypted);
    const DoubleTensor got = xgbEncryptedPredict(*model, ModelIoEncoder(*model), x);
    const DoubleTensor margins = xgbFixtureMatrix("margins_" + row.name + ".csv");
    const DoubleTensor base = xgbFixtureMatrix("base_margin_" + row.name + ".csv");
    ASSERT_EQ(got.getShape(), margins.getShape());
    DoubleTensor shifted = got;
    for (int r = 0; r < x.getDimSize(0); ++r)
      for (int c = 0; c < got.getDimSize(1); ++c) {
        shifted.at(r, c) += base.at(c, 0);
        const double tolerance = 1e-4 * static_cast<double>(plain->getTrees()[c].size());
        EXPECT_NEAR(shifted.at(r, c), margins.at(r, c), tolerance) << "sample " << r << " class " << c;
      }
    for (int r = 0; r < x.getDimSize(0); ++r) {
      if (got.getDimSize(1) == 1)
        EXPECT_EQ(shifted.at(r, 0) > 0, margins.at(r, 0) > 0) << r;
      else
        EXPECT_EQ(xgbArgmax(shifted, r), xgbArgmax(margins, r)) << r;
    }
  }
}

// The client refuses what the passthrough and scale modes cannot compare, naming the feature and
// the range; the stored-thresholds mode maps NaN and infinities as the plain twin sends them.
TEST(XGBoostGammaTest, ClientRefusesValuesItsModeCannotCompare)
{
  const auto he = treeMockup(8, 24);
  const std::string doc = xgbDocJson({xgbStumpJson(0, 0.5, 1, 2), xgbStumpJson(1, -1.0, 10, 20)}, "[0, 0]");
  PlainModelHyperParams scaled;
  scaled.featureRanges = {{0, 1}, {-2, 2}};
  scaled.featuresScaleTarget = 500;
  scaled.featuresBinSize = 1;
  const std::string sample = "ModelIoEncoder.encode_encrypt: input 0, sample 1, feature ";
  const std::string passthrough0 = "is not a finite number within [-9.500000015, 10.49999999], the values within 10 "
                                   "of every threshold of the feature";
  const double nan = std::nan("");
  struct Row
  {
    std::string name;
    PlainModelHyperParams hp;
    std::vector<double> secondRow;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"passthrough NaN",
       {},
       {nan, 0},
       sample + "0: the value nan " + passthrough0 + "; impute missing values before encrypting"},
      // An infinity is refused with the mode that takes it.
      {"passthrough infinity",
       {},
       {HUGE_VAL, 0},
       sample + "0: the value inf " + passthrough0 + "; set store_thresholds = True, which takes any value"},
      // A finite value is out of range, not "not a finite number", and the refusal names the fix.
      {"passthrough far from the thresholds",
       {},
       {11, 0},
       sample + "0: the value 11 is out of range: without stored thresholds or feature ranges, a value must lie "
                "within 10 of every threshold of its feature, here within [-9.500000015, 10.49999999]; set "
                "store_thresholds = True, which takes any value"},
      {"passthrough second feature",
       {},
       {0, -12},
       sample + "1: the value -12 is out of range: without stored thresholds or feature ranges, a value must lie "
                "within 10 of every threshold of its feature, here within [-11.00000006, 8.99999994]; set "
                "store_thresholds = True, which takes any value"},
      {"scale NaN",
       scaled,
       {nan, 0},
       sample + "0: the value nan is not a number within the feature's range [0, 1]; impute missing values before "
                "encrypting"},
      {"scale minus infinity",
       scaled,
       {0, -HUGE_VAL},
       sample + "1: the value -inf is not a number within the feature's range [-2, 2]"},
      {"scale above the range",
       scaled,
       {1.5, 0},
       sample + "0: the value 1.5 is outside the feature's range [0, 1]: give feature_ranges that hold every value "
                "of the feature, or set store_thresholds = True"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto model = xgbEncrypt(*xgbPlainFromJson(doc, row.hp), *he);
    const ModelIoEncoder encoder(*model);
    EncryptedData inputs(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(xgbRows({{0, 0}, row.secondRow}))});
              }),
              row.message);
    // Values within the range are taken, at the ends too (where the comparison is least accurate;
    // a wrong leaf would be off by 1 or more).
    const DoubleTensor inRange =
        row.hp.featureRanges.empty() ? xgbRows({{10.4999, -11}, {-9.5, 8.9999}}) : xgbRows({{0, -2}, {1, 2}});
    const DoubleTensor expected = xgbPlainPredict(*xgbPlainFromJson(doc), inRange);
    const DoubleTensor got = xgbEncryptedPredict(*model, encoder, inRange);
    for (int r = 0; r < 2; ++r)
      EXPECT_NEAR(got.at(r, 0), expected.at(r, 0), 0.05) << r;
  }
  // More samples than one batch holds (8 slots): the refusal numbers its sample among all given.
  {
    const auto model = xgbEncrypt(*xgbPlainFromJson(doc), *he);
    std::vector<std::vector<double>> many(20, {0, 0});
    many[13] = {nan, 0};
    EncryptedData inputs(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                ModelIoEncoder(*model).encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(xgbRows(many))});
              }),
              "ModelIoEncoder.encode_encrypt: input 0, sample 13, feature 0: the value nan " + passthrough0 +
                  "; impute missing values before encrypting");
    EXPECT_EQ(inputs.getNumBatches(), 0u);
  }
  // Stored thresholds: NaN and +infinity go right, -infinity left, as in the plain twin.
  const auto plain = xgbPlainFromJson(doc, storedThresholdsParams(3, 2));
  const auto model = xgbEncrypt(*plain, *he);
  const DoubleTensor x = xgbRows({{nan, nan}, {HUGE_VAL, -HUGE_VAL}, {-HUGE_VAL, HUGE_VAL}, {0.5, -1}});
  const DoubleTensor expected = xgbPlainPredict(*plain, x);
  EXPECT_EQ(expected.getFlattened(), (std::vector<double>{22, 12, 21, 22}));
  const DoubleTensor got = xgbEncryptedPredict(*model, ModelIoEncoder(*model), x);
  for (int r = 0; r < 4; ++r)
    EXPECT_NEAR(got.at(r, 0), expected.at(r, 0), 1e-3) << r;
}

// An ensemble whose feature 0 carries 151 distinct thresholds (8 trees of depth 6): stored
// thresholds lie 0.5 / 152 from the mapped values, which gRep 3 and fRep 2 do not resolve; the
// repetitions are raised to (4, 2) and every margin is the tool's.
TEST(XGBoostStoredThresholdsTest, ManyThresholdsPerFeatureAreResolved)
{
  const auto he = treeMockup(64, 24);
  const DoubleTensor x = xgbFixtureMatrix("samples_many.csv");
  const auto plain = std::dynamic_pointer_cast<XGBoostPlain>(
      PlainModel::create(storedThresholdsParams(3, 2), {xgbFixture("many_thresholds.json")}));
  EXPECT_EQ(plain->getFeaturesManager()->getNumUniqueThresholds(0), 151);
  const auto model = xgbEncrypt(*plain, *he);
  const auto evaluator = std::dynamic_pointer_cast<const DTreeDefaultEvaluator>(model->getEvaluator());
  ASSERT_NE(evaluator, nullptr);
  EXPECT_EQ(std::make_pair(evaluator->getGRep(), evaluator->getFRep()), std::make_pair(4, 2));
  const DoubleTensor got = xgbEncryptedPredict(*model, ModelIoEncoder(*model), x);
  const DoubleTensor margins = xgbFixtureMatrix("margins_many_thresholds.csv");
  const double base = xgbFixtureMatrix("base_margin_many_thresholds.csv").at(0, 0);
  const DoubleTensor expected = xgbPlainPredict(*plain, x);
  for (int r = 0; r < x.getDimSize(0); ++r) {
    // Leaves of 0.3 at most, off by 1e-6 per comparison: a wrong leaf is off by far more.
    EXPECT_NEAR(got.at(r, 0), expected.at(r, 0), 1e-3) << r;
    EXPECT_NEAR(got.at(r, 0) + base, margins.at(r, 0), 1e-3) << r;
  }

  // Compiled, the profile's depth holds the raised comparison: 3 (4 + 2) levels, and 3 for the
  // leaf polynomial of depth 6.
  const ResourcesDir resources(repositoryResourcesDir());
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setNotSecure();
  const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->getHeConfigRequirement().multiplicationDepth, 18 + 3);

  // A model-memory limit below the estimate: refused, with the estimate and the ways to shrink the
  // model, the comparison levels the thresholds cost among them.
  HeRunRequirements small = req;
  small.setMaxModelMemory(1000000);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(HeModel::compile(*plain, small).has_value());
  const std::string printed = testing::internal::GetCapturedStdout();
  for (const std::string part :
       {"The estimated model memory, ", " MiB, exceeds its limit of 0.95 MiB.\n",
        // The counts that the advice lowers, those of the fixture's JSON: 8 trees of 49 to 71 nodes.
        "To lower the estimated model memory: fewer trees or a smaller depth (every node of every tree keeps a "
        "ciphertext; the model has 8 trees of depth up to 6, 440 nodes in all); fewer distinct thresholds "
        "(round_before_storing_thresholds with feature_ranges): the stored "
        "thresholds raise grep and frep to 4 and 2 here, 3 levels each, and every level enlarges every ciphertext; ",
        // The model's own change is priced like the requirements' changes.
        // The model's own change says what it costs in accuracy.
        "; or store_thresholds off, which costs accuracy: values then meet the thresholds unmapped, and with grep 3 "
        "and frep 2 a comparison of a value within about 0.04 of a threshold is blurred (by up to 0.5), so a "
        "prediction can be off by a good part of a leaf value (estimated "})
    EXPECT_NE(printed.find(part), std::string::npos) << part << "\n" << printed;
  // The trees take every slot whatever the batch: a smaller batch would keep the estimate.
  EXPECT_EQ(printed.find("optimize for a batch size"), std::string::npos) << printed;
}

// A model the tool trained with missing values: a NaN of a feature whose nodes all send it one way
// is encrypted so that every comparison sends it that way (the tool's margins); a NaN of a feature
// whose nodes disagree is refused by the client, naming the sample and the feature.
TEST(XGBoostMissingValuesTest, EncryptedModelFollowsTheDirectionsOrRefuses)
{
  const auto he = treeMockup(32, 24);
  const DoubleTensor x = xgbFixtureMatrix("samples_missing.csv");
  const DoubleTensor margins = xgbFixtureMatrix("margins_missing.csv");
  const double base = xgbFixtureMatrix("base_margin_missing.csv").at(0, 0);
  const std::vector<double> routes = xgbFixtureMatrix("missing_routes.csv").getFlattened();
  const auto plain = std::dynamic_pointer_cast<XGBoostPlain>(
      PlainModel::create(storedThresholdsParams(3, 2), {xgbFixture("missing.json")}));
  const auto model = xgbEncrypt(*plain, *he);
  const ModelIoEncoder encoder(*model);
  std::vector<std::vector<double>> followed;
  std::vector<int> followedRows;
  int refused = 0;
  for (int r = 0; r < x.getDimSize(0); ++r) {
    std::vector<double> row;
    int disagreeing = -1;
    for (int f = 0; f < x.getDimSize(1); ++f) {
      row.push_back(x.at(r, f));
      if (std::isnan(x.at(r, f)) && routes[f] == static_cast<double>(DTreeFeaturesManager::NAN_REFUSED) &&
          disagreeing == -1)
        disagreeing = f;
    }
    if (disagreeing == -1) {
      followed.push_back(row);
      followedRows.push_back(r);
      continue;
    }
    ++refused;
    EncryptedData inputs(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(xgbRows({row}))}); }),
              "ModelIoEncoder.encode_encrypt: input 0, sample 0, feature " + std::to_string(disagreeing) +
                  ": a missing value (NaN) cannot be encrypted: the trees send it left at some nodes of this feature "
                  "and right at others; impute missing values before encrypting")
        << "sample " << r;
  }
  EXPECT_EQ(refused, 14);
  ASSERT_EQ(followed.size(), 26u);
  const DoubleTensor got = xgbEncryptedPredict(*model, encoder, xgbRows(followed));
  for (std::size_t i = 0; i < followed.size(); ++i)
    EXPECT_NEAR(got.at(static_cast<int>(i), 0) + base, margins.at(followedRows[i], 0), 1e-3)
        << "sample " << followedRows[i];
}

} // namespace
} // namespace orvane::test

namespace orvane::test {
namespace {

// TreeLevelsRow builds a tree model of one kind on a context; the plain twin predicts the reference.
struct TreeLevelsRow
{
  std::string name;
  std::shared_ptr<PlainModel> plain;
  DoubleTensor samples;
  double tolerance; // the comparisons' approximation
};

std::shared_ptr<HeModel> treeLevelsModel(const TreeLevelsRow& row, const HeContext& he)
{
  std::shared_ptr<HeModel> model = row.plain->getEmptyHeModel(he);
  model->encodeEncrypt(*row.plain, treeProfile(he, true));
  return model;
}

} // namespace

// A profile built by hand may leave enough levels for the comparisons (raised for the stored
// thresholds) but not for the leaves' polynomial: the model refuses it when it is built, naming the
// levels needed, the count a prediction on the empty context consumes; with those levels it predicts
// as its plain twin.
TEST(TreeLevelsTest, HandBuiltProfileWithTooFewLevelsIsRefusedAtInit)
{
  const std::vector<TreeLevelsRow> rows = {
      {"decision tree, stored thresholds", plainTreeFromJson(depthTwoTreeJson(), storedThresholdsParams(1, 1)),
       xgbRows({{0.1, 0.1}, {0.1, 0.9}, {0.9, 0.1}, {0.9, 0.9}}), 1e-4},
      {"decision tree, values as given", plainTreeFromJson(depthTwoTreeJson()),
       xgbRows({{0.1, 0.1}, {0.1, 0.9}, {0.9, 0.1}, {0.9, 0.9}}), 1e-2},
      {"boosted trees, stored thresholds",
       std::dynamic_pointer_cast<PlainModel>(
           PlainModel::create(storedThresholdsParams(3, 2), {xgbFixture("binary.json")})),
       xgbFixtureMatrix("samples.csv"), 1e-3},
  };
  for (const TreeLevelsRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The levels a prediction consumes, counted on the empty context.
    const auto empty = treeEmpty(32, 60);
    const std::shared_ptr<HeModel> counted = treeLevelsModel(row, *empty);
    EncryptedData inputs(*empty);
    ModelIoEncoder(*counted).encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(row.samples)});
    EncryptedData outputs(*empty);
    counted->predict(outputs, inputs);
    const int needed = 60 - outputs.getBatch(0).getItem(0)->getChainIndex();

    // The comparison's share, from the refusal of a profile of one level.
    const std::string who = row.name.rfind("decision", 0) == 0 ? "Decision tree" : "XGBoost";
    const std::string one = errorOf<std::invalid_argument>([&] { treeLevelsModel(row, *treeMockup(32, 1)); });
    ASSERT_EQ(one.rfind(who + ": the model needs " + std::to_string(needed) + " levels: ", 0), 0u) << one;
    const int comparison = std::stoi(one.substr(one.find("levels: ") + 8));
    ASSERT_LT(comparison, needed);
    for (int depth : {comparison - 1, comparison, needed - 1}) {
      SCOPED_TRACE(depth);
      auto he = treeMockup(32, depth);
      const std::string error = errorOf<std::invalid_argument>([&] { treeLevelsModel(row, *he); });
      EXPECT_EQ(error.rfind(who + ": the model needs " + std::to_string(needed) +
                                " levels: " + std::to_string(comparison) + " for a comparison (grep ",
                            0),
                0u)
          << error;
      EXPECT_NE(error.find("), but the profile starts it at chain index " + std::to_string(depth) +
                           ", so a prediction would run out of levels. Give the profile a multiplication depth and a "
                           "base chain index of " +
                           std::to_string(needed) + " or more"),
                std::string::npos)
          << error;
    }
    auto he = treeMockup(32, needed);
    const std::shared_ptr<HeModel> model = treeLevelsModel(row, *he);
    const DoubleTensor expected = xgbPlainPredict(*row.plain, row.samples);
    const std::vector<double> got = encryptedTreePredict(*model, row.samples);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(expected.size()));
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected.at(static_cast<int>(i)), row.tolerance) << i;
  }
}

} // namespace orvane::test

namespace orvane::test {

// Without stored thresholds or feature ranges the values meet the thresholds unmapped, within a
// bound of 10: a threshold beyond it fails on every profile, so compile refuses the model before
// any search with that one reason and its fix, and a model built on a profile made by hand refuses
// it as well.
TEST(TreeRawThresholdsTest, ThresholdBeyondTheBoundIsTheOneReasonOfCompile)
{
  const std::string bound = ", beyond the bound of 10: without stored thresholds or feature ranges the encrypted "
                            "comparison takes thresholds within [-10, 10] only; set store_thresholds = True, which "
                            "takes any threshold and value";
  struct Row
  {
    std::string name;
    std::shared_ptr<PlainModel> plain;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"decision tree", plainTreeFromJson(R"({"n_features_": 2, "tree_": {"node_count": 5, "max_depth": 2,
         "nodes": [[1, 4, 0, 0.5], [2, 3, 1, 16.11], [-1, -1, -2, -2], [-1, -1, -2, -2], [-1, -1, -2, -2]],
         "values": [[[5, 5]], [[4, 1]], [[3, 0]], [[1, 1]], [[1, 4]]]}})"),
       "Decision tree: feature 1 has the threshold 16.11" + bound},
      {"boosted trees",
       xgbPlainFromJson(xgbDocJson({xgbStumpJson(0, 0.5, 1, 2), xgbStumpJson(1, -12.5, 1, 2)}, "[0, 0]")),
       "XGBoost: feature 1 has the threshold -12.50000048" + bound},
  };
  const ResourcesDir resources(repositoryResourcesDir());
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setNotSecure();
  req.optimizeForBatchSize(16);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::internal::CaptureStdout();
    const std::optional<HeProfile> profile = HeModel::compile(*row.plain, req);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(profile.has_value());
    EXPECT_EQ(printed, "Couldn't find any feasible HE profile: " + row.reason + "\n");

    const auto he = treeMockup(32, 24);
    const std::shared_ptr<HeModel> model = row.plain->getEmptyHeModel(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->encodeEncrypt(*row.plain, treeProfile(*he)); }), row.reason);
    EXPECT_FALSE(model->isInitialized());
  }
}

} // namespace orvane::test
