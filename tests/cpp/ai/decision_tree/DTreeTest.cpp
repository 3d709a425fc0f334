// The encrypted tree on the mockup and the empty context: predictions against the plain twin in
// each mapping mode, levels, the comparison cache, the single-tile forms and their refusals.

#include "DTreeTestUtils.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/profile/ModelMeasures.h"
#include "ai/profile/RunMemory.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/LoopIterationObserver.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

namespace orvane::test {

namespace {

// The fixture samples with the first one repeated at the end: 65 samples, three tiles of 32.
DoubleTensor fixtureSamples65()
{
  const DoubleTensor s = treeFixtureMatrix("samples.csv");
  DoubleTensor res({s.getDimSize(0) + 1, s.getDimSize(1)});
  for (int r = 0; r < res.getDimSize(0); ++r)
    for (int c = 0; c < s.getDimSize(1); ++c)
      res.at(r, c) = s.at(r % s.getDimSize(0), c);
  return res;
}

double worstDiff(const std::vector<double>& a, const std::vector<double>& b)
{
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// walkMapped is the plain walk over mapped features and mapped thresholds.
std::vector<double> walkMapped(const DTreePlain& plain, const DoubleTensor& samples)
{
  const DTreeFeaturesManager& m = *plain.getFeaturesManager();
  std::vector<double> res;
  for (int r = 0; r < samples.getDimSize(0); ++r) {
    int node = 0;
    while (plain.getLeftChildren()[node] >= 0) {
      const int f = plain.getSplitIndices()[node];
      const double t = m.mapThresholdValue(plain.getSplitConditions()[node], f);
      node =
          t > m.mapFeatureValue(samples.at(r, f), f) ? plain.getLeftChildren()[node] : plain.getRightChildren()[node];
    }
    res.push_back(plain.getSplitConditions()[node]);
  }
  return res;
}

// A temporary tree JSON file.
class TreeFile
{
public:
  explicit TreeFile(const std::string& json)
      : path(std::filesystem::temp_directory_path() /
             ("orvane_dtree_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".json"))
  {
    std::ofstream(path) << json;
  }
  ~TreeFile() { std::filesystem::remove(path); }
  TreeFile(const TreeFile&) = delete;
  TreeFile& operator=(const TreeFile&) = delete;
  std::string name() const { return path.string(); }

private:
  static inline int counter = 0;
  std::filesystem::path path;
};

CTile encryptSlots(const HeContext& he, const std::vector<double>& values)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, values, -1);
  return c;
}

std::vector<double> decrypted(const HeContext& he, const CTile& c, std::size_t n)
{
  std::vector<double> v = Encoder(he).decryptDecodeDouble(c);
  v.resize(n);
  return v;
}

} // namespace

TEST(DTreeTest, StoredThresholdsMatchThePlainTwin)
{
  const auto he = treeMockup(32, 20);
  const DoubleTensor samples = fixtureSamples65();
  const auto plain = plainTreeFromJson(treeFixtureText("tree_depth3.json"), storedThresholdsParams(3, 2));
  const std::vector<double> expected = plainTreePredict(*plain, samples);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted weights" : "plaintext weights");
    const auto model = encryptTree(*plain, *he, encrypted);
    EXPECT_LT(worstDiff(encryptedTreePredict(*model, samples), expected), 1e-4);
    EXPECT_EQ(model->getUsedFeatures(), (std::set<int>{1, 2, 5}));
    EXPECT_EQ(model->getAllNodes().size(), 7u);
    EXPECT_EQ(model->getLeaves().size(), 8u);
    EXPECT_EQ(model->getMaxDepth(), 3);
    // 8 leaf values and 7 thresholds, the model's memory.
    EXPECT_EQ(model->getUsedTiles(), (std::map<int32_t, int32_t>{{20, 15}}));
    EXPECT_EQ(model->getNumNodes(), 15);
    EXPECT_EQ(model->getNumFeatures(), 6);
  }
}

TEST(DTreeTest, DefaultRepetitionsKeepTheLabels)
{
  const auto he = treeMockup(32, 20);
  const DoubleTensor samples = treeFixtureMatrix("samples.csv");
  // gRep 3 and fRep 1 are the hyper-parameters' defaults.
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  const auto plain = plainTreeFromJson(treeFixtureText("tree_depth3.json"), hp);
  const std::vector<double> expected = plainTreePredict(*plain, samples);
  const std::vector<double> got = encryptedTreePredict(*encryptTree(*plain, *he), samples);
  int compared = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (std::abs(expected[i] - 0.5) >= 0.1) {
      ++compared;
      EXPECT_EQ(got[i] > 0.5, expected[i] > 0.5) << i;
    }
  EXPECT_GT(compared, 40);
}

TEST(DTreeTest, ScaleModeMatchesTheMappedWalk)
{
  const auto he = treeMockup(32, 20);
  const DoubleTensor samples = treeFixtureMatrix("samples.csv");
  PlainModelHyperParams hp;
  hp.featuresScaleTarget = 500;
  hp.featuresBinSize = 20;
  hp.gRep = 3;
  hp.fRep = 2;
  for (int f = 0; f < samples.getDimSize(1); ++f) {
    double lo = samples.at(0, f);
    double hi = lo;
    for (int r = 0; r < samples.getDimSize(0); ++r) {
      lo = std::min(lo, samples.at(r, f));
      hi = std::max(hi, samples.at(r, f));
    }
    hp.featureRanges.emplace_back(lo - 1, hi + 1);
  }
  const auto plain = plainTreeFromJson(treeFixtureText("tree_depth3.json"), hp);
  const std::vector<double> expected = walkMapped(*plain, samples);
  EXPECT_LT(worstDiff(encryptedTreePredict(*encryptTree(*plain, *he), samples), expected), 1e-3);
  // Rounding moves some samples: the mapped walk is the reference, not the plain one.
  EXPECT_NE(expected, plainTreePredict(*plain, samples));
}

TEST(DTreeTest, LevelsAreTheComparisonsPlusTheLeafPolynomial)
{
  const auto he = treeEmpty(32, 30);
  const DoubleTensor samples = treeFixtureMatrix("samples.csv");
  struct Row
  {
    const char* tree;
    int gRep;
    int fRep;
    int levels;
  };
  // Comparison: 3 (gRep + fRep) at bound 1; leaf polynomial: 3 at depth 3, 2 at depth 2. The trees
  // store one or two thresholds per feature, which (3, 1) and (2, 1) do not resolve within 1e-6:
  // they are raised to (3, 2) and (2, 2).
  const Row rows[] = {
      {"tree_depth3.json", 3, 2, 15 + 3}, {"tree_depth3.json", 3, 1, 15 + 3}, {"tree_depth2.json", 2, 1, 12 + 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.tree) + " " + std::to_string(r.gRep) + " " + std::to_string(r.fRep));
    const auto plain = plainTreeFromJson(treeFixtureText(r.tree), storedThresholdsParams(r.gRep, r.fRep));
    const auto model = encryptTree(*plain, *he);
    const ModelIoEncoder encoder(*model);
    EncryptedData inputs(*he);
    encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(samples)});
    EncryptedData outputs(*he);
    he->startOperationCountTrack();
    model->predict(outputs, inputs);
    EXPECT_EQ(outputs.getBatch(0).getItem(0)->getChainIndex(), model->getBaseChainIndex() - r.levels);
    EXPECT_EQ(he->getRunStats()->getMinChainIndex(), model->getBaseChainIndex() - r.levels);
  }
}

// The comparisons run as one parallel loop, each working down its levels: what one leaves in the
// engine's pool, by buffer size, is what one comparison alone adds of each size, far more than it
// holds at its peak, and every further thread of eight leaves that again (6 more for 7 nodes).
TEST(DTreeTest, FurtherThreadsComparisonsArePricedByTheBuffersOfEachLevel)
{
  const auto he = treeEmpty(64, 30);
  std::map<std::string, long long> sizes;
  for (int c = 0; c <= 30; ++c)
    sizes[RunStats::getSizeKey(RunStats::CTILE, c, 64)] = 100 + 1000 * (c + 1);
  he->setEstimatedMeasures(sizes);
  const DoubleTensor samples = treeFixtureMatrix("samples.csv");
  const auto plain = plainTreeFromJson(treeFixtureText("tree_depth3.json"), storedThresholdsParams(3, 2));
  const auto model = encryptTree(*plain, *he);
  const ModelIoEncoder encoder(*model);
  EncryptedData inputs(*he);
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(samples)});
  ASSERT_EQ(model->getAllNodes().size(), 7u);

  // One comparison alone, its result copied as a node keeps it, marked as an iteration of a loop of
  // its own size.
  const CTile x = inputs.getBatch(0).getItem(0)->getTileByFlatIndex(0);
  CTile kept(*he);
  he->resetPeakLiveCiphertexts();
  {
    const LoopIterationObserver::Iteration mark(*he, 100);
    const CTile compared = model->getEvaluator()->compare(x, *model->getAllNodes().front()->getThreshold());
    kept = compared;
  }
  const std::vector<std::pair<int, int64_t>> alone = he->getLoopIterationLevelledMemory(0);
  const std::vector<std::pair<int, int64_t>> alonePeak = he->getLoopIterationMemory(0);
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(alonePeak.size(), 1u);

  EncryptedData outputs(*he);
  he->resetPeakLiveCiphertexts();
  {
    const LoopIterationObserver::Scope observe(*he);
    model->predict(outputs, inputs);
  }
  ModelMeasures m;
  m.loopIterationMemory = he->getLoopIterationMemory(0);
  m.loopIterationLevelledMemory = he->getLoopIterationLevelledMemory(0);
  // The loops of the 7 comparisons and of the 8 leaves.
  ASSERT_EQ(m.loopIterationLevelledMemory.size(), 2u);
  EXPECT_EQ(m.loopIterationLevelledMemory[0].first, 7);
  EXPECT_EQ(m.loopIterationLevelledMemory[0].second, alone[0].second);
  EXPECT_EQ(m.loopIterationMemory[0], std::make_pair(7, alonePeak[0].second));
  EXPECT_GT(alone[0].second, 5 * alonePeak[0].second);
  EXPECT_EQ(RunMemory::getFurtherThreadsPooledMemory(m, 8), 6 * alone[0].second);
  EXPECT_EQ(RunMemory::getFurtherThreadsMemory(m, 8), 6 * alonePeak[0].second);
}

TEST(DTreeTest, SharedComparisonsAreComputedOncePerBatch)
{
  const auto he = treeMockup(16, 20);
  // Feature 1 against 0.5 at the root and at its right child.
  const std::string json = R"({"n_features_": 2, "tree_": {"node_count": 7, "max_depth": 2,
    "nodes": [[1, 4, 1, 0.5], [2, 3, 0, 0.25], [-1, -1, -2, -2], [-1, -1, -2, -2], [5, 6, 1, 0.5],
              [-1, -1, -2, -2], [-1, -1, -2, -2]],
    "values": [[[1, 1]], [[1, 1]], [[9, 1]], [[8, 2]], [[1, 1]], [[7, 3]], [[6, 4]]]}})";
  const PlainModelHyperParams hp = storedThresholdsParams(3, 2);
  const auto plain = plainTreeFromJson(json, hp);
  auto hist = std::make_shared<DTreePlainHist>();
  plain->addPlainHistogram(hist);
  hist->calcTop(10);
  auto model = std::make_shared<DTree>(*he);
  auto cache = std::make_shared<DTreeCache>(*he, std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 3, 2));
  model->setCache(cache);
  model->encodeEncrypt(*plain, treeProfile(*he));
  EXPECT_EQ(cache->getEntries().size(), 1u);

  DoubleTensor x({16, 2});
  for (int r = 0; r < 16; ++r) {
    x.at(r, 0) = r % 2 == 0 ? 0.1 : 0.4;
    x.at(r, 1) = r % 4 < 2 ? 0.2 : 0.9;
  }
  const std::vector<double> expected = plainTreePredict(*plain, x);
  const auto stats = [&] {
    testing::internal::CaptureStdout();
    model->printPredictStats();
    const std::string text = testing::internal::GetCapturedStdout();
    return text.substr(0, text.find('\n'));
  };
  EXPECT_LT(worstDiff(encryptedTreePredict(*model, x), expected), 1e-4);
  EXPECT_EQ(stats(), "Leaves: 4, nodes=3 cached=2 calculated=1");
  // The owner clears the results between batches: the comparison runs again.
  cache->clearResults();
  EXPECT_LT(worstDiff(encryptedTreePredict(*model, x), expected), 1e-4);
  EXPECT_EQ(stats(), "Leaves: 4, nodes=3 cached=2 calculated=1");
  testing::internal::CaptureStdout();
  model->printPredictStats();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\nLast predict time: "), std::string::npos);

  // Codes without a cache to answer them are refused before the comparisons.
  model->setCache(nullptr);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { encryptedTreePredict(*model, x); }),
            "Decision tree: node of code N0 shares a cached comparison, but no comparison cache is attached");
  model->setCache(std::make_shared<DTreeCache>(*he, std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 3, 2)));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encryptedTreePredict(*model, x); }),
            "Internal error: entryCode N0 does not exist");
}

TEST(DTreeTest, PredictStatsWithoutCache)
{
  const auto he = treeMockup(16, 20);
  const auto plain = plainTreeFromJson(depthTwoTreeJson(), storedThresholdsParams(3, 2));
  const auto model = encryptTree(*plain, *he);
  DoubleTensor x({2, 2});
  encryptedTreePredict(*model, x);
  testing::internal::CaptureStdout();
  model->printPredictStats();
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.substr(0, text.find('\n')), "Leaves: 4, nodes=3 cached=0 calculated=0");
}

TEST(DTreeTest, DepthTwoScoresAndOneSplitTree)
{
  const auto he = treeMockup(16, 20);
  const DTreeDefaultEvaluator evaluator(*he, 1.0, 3, 2);
  // Depth two: the scores of the four leaves for a sample going left-left (x0 < 0.5, x1 < 0.25).
  const TreeFile file(depthTwoTreeJson());
  DTree tree(*he);
  tree.initFromJsonFile(file.name());
  const std::map<std::string, CTile> inputs = {{"x0", encryptSlots(*he, {0.2, 0.9})},
                                               {"x1", encryptSlots(*he, {0.1, 0.9})}};
  tree.doComparisons(inputs, evaluator);
  const std::map<int, CTile> scores = tree.classify(inputs, evaluator);
  ASSERT_EQ(scores.size(), 4u);
  // Sample 0 goes left-left, sample 1 right-right.
  const std::vector<std::vector<double>> expectedScores = {{0, 2}, {1, 1}, {1, 1}, {2, 0}};
  for (const auto& [leaf, score] : scores) {
    SCOPED_TRACE(leaf);
    const std::vector<double> got = decrypted(*he, score, 2);
    EXPECT_NEAR(got[0], expectedScores[leaf][0], 1e-4);
    EXPECT_NEAR(got[1], expectedScores[leaf][1], 1e-4);
  }
  // The leaf values are read from the file (w1 / (w0 + w1)), not -1.
  CTile out(*he);
  tree.predict(out, inputs, std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 3, 2));
  const std::vector<double> got = decrypted(*he, out, 2);
  EXPECT_NEAR(got[0], 0.1, 1e-4);
  EXPECT_NEAR(got[1], 0.4, 1e-4);
  // Without an evaluator of its own, the list form refuses.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tree.predict(std::vector<std::map<std::string, CTile>>{inputs}); }),
            "Decision tree: no node evaluator is set");
  EXPECT_THROW(tree.predict(out, inputs, nullptr), std::invalid_argument);

  // One split at t = 0.5 with leaves 0.25 (left) and 0.75: x < t, x > t and x = t.
  const TreeFile oneSplit(R"({"n_features_": 1, "tree_": {"node_count": 3, "max_depth": 1,
    "nodes": [[1, 2, 0, 0.5], [-1, -1, -2, -2], [-1, -1, -2, -2]], "values": [[[1, 1]], [[3, 1]], [[1, 3]]]}})");
  DTree split(*he);
  split.initFromJsonFile(oneSplit.name());
  split.predict(out, {{"x0", encryptSlots(*he, {0.2, 0.8, 0.5})}}, std::make_shared<DTreeDefaultEvaluator>(evaluator));
  const std::vector<double> three = decrypted(*he, out, 3);
  EXPECT_NEAR(three[0], 0.25, 1e-4);
  EXPECT_NEAR(three[1], 0.75, 1e-4);
  EXPECT_NEAR(three[2], 0.5, 1e-9);
  // A missing variable is refused before any comparison.
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] {
        split.predict(out, {{"x3", encryptSlots(*he, {0.2})}}, std::make_shared<DTreeDefaultEvaluator>(evaluator));
      }),
      "DTree: Classification failed because value of the variable: x0 is not found in the given input.");
}

// The encrypted tree reads its file with the plain tree's checks: a value of another JSON type is
// refused with the plain reader's text (and the path), not read as its number or skipped.
TEST(DTreeTest, FileReadWithThePlainReadersTypeChecks)
{
  const auto he = treeMockup(16, 8);
  const std::string leaf = "[-1, -1, -2, -2]";
  const auto tree = [&](const std::string& threshold, const std::string& weight) {
    return R"({"n_features_": 1, "tree_": {"node_count": 3, "max_depth": 1, "nodes": [[1, 2, 0, )" + threshold + "], " +
           leaf + ", " + leaf + R"(], "values": [[[1, )" + weight + "]], [[3, 1]], [[1, 3]]]}}";
  };
  const struct
  {
    const char* name;
    std::string json;
  } rows[] = {
      {"threshold a text", tree("\"0.5\"", "1")},
      {"threshold null", tree("null", "1")},
      {"threshold a list", tree("[0.5]", "1")},
      {"class weight true", tree("0.5", "true")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string plainText = errorOf<std::invalid_argument>([&] {
      DTreePlain().init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(row.json)}, {"tree.json"});
    });
    // The reader names no class: PlainModel.create gives its texts under the class's heading.
    ASSERT_EQ(plainText.rfind("\"", 0), 0u) << plainText;
    const TreeFile file(row.json);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { DTree(*he).initFromJsonFile(file.name()); }),
              file.name() + ": " + plainText);
  }
}

TEST(DTreeTest, OneNodeTree)
{
  const auto he = treeMockup(16, 8);
  const TreeFile file(R"({"n_features_": 3, "tree_": {"node_count": 1, "max_depth": 0,
    "nodes": [[-1, -1, -2, -2]], "values": [[[1, 4]]]}})");
  DTree tree(*he);
  tree.initFromJsonFile(file.name());
  EXPECT_TRUE(tree.getAllNodes().empty());
  EXPECT_TRUE(tree.getLeaves().empty());
  EXPECT_EQ(tree.getMaxDepth(), 0);
  CTile out(*he);
  tree.predict(out, {}, std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 3, 1));
  EXPECT_NEAR(decrypted(*he, out, 1)[0], 0.8, 1e-12);
  EXPECT_EQ(tree.classify({}, DTreeDefaultEvaluator(*he, 1.0, 3, 1)).size(), 1u);

  // Through the model flow such a tree takes no input: refused clearly.
  const auto plain = plainTreeFromJson(R"({"n_features_": 3, "tree_": {"node_count": 1, "max_depth": 0,
    "nodes": [[-1, -1, -2, -2]], "values": [[[1, 4]]]}})");
  auto model = std::dynamic_pointer_cast<DTree>(plain->getEmptyHeModel(*he));
  EXPECT_THROW(model->encodeEncrypt(*plain, treeProfile(*he)), std::invalid_argument);
  EXPECT_FALSE(model->isInitialized());
}

TEST(DTreeTest, InputsAndLayoutChecks)
{
  const auto he = treeMockup(16, 20);
  // Features 2 and 7: tile column 0 is "x2", column 1 "x7".
  const auto plain = plainTreeFromJson(R"({"n_features_": 8, "tree_": {"node_count": 3, "max_depth": 1,
    "nodes": [[1, 2, 7, 0.5], [-1, -1, -2, -2], [-1, -1, -2, -2]], "values": [[[1, 1]], [[3, 1]], [[1, 3]]]}})");
  const auto onlyTwo = plainTreeFromJson(R"({"n_features_": 8, "tree_": {"node_count": 5, "max_depth": 2,
    "nodes": [[1, 2, 7, 0.5], [-1, -1, -2, -2], [3, 4, 2, 0.5], [-1, -1, -2, -2], [-1, -1, -2, -2]],
    "values": [[[1, 1]], [[3, 1]], [[1, 1]], [[1, 3]], [[1, 1]]]}})");
  const auto model = encryptTree(*onlyTwo, *he);
  DoubleTensor cols({3, 2});
  for (int r = 0; r < 3; ++r) {
    cols.at(r, 0) = 10 + r;
    cols.at(r, 1) = 20 + r;
  }
  CTileTensor input(*he);
  TTShape shape({16, 1});
  TTEncoder(*he).encodeEncrypt(input, shape, cols);
  std::vector<std::map<std::string, CTile>> maps;
  model->parseInput(maps, input);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(decrypted(*he, maps[0].at("x2"), 3), (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(decrypted(*he, maps[0].at("x7"), 3), (std::vector<double>{20, 21, 22}));

  // Layouts other than [slots, 1].
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->validateTileLayout(TTShape({16})); }),
            "a 2-dimensional tile layout is expected");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              model->validateTileLayout(TTShape({8, 2}));
            }),
            "a tile layout of [16, 1] is expected");
  auto fresh = std::dynamic_pointer_cast<DTree>(plain->getEmptyHeModel(*he));
  const HeProfile wrong = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({8, 2}), "DEFAULT", 0, true,
                                                   false, NONE, he->getContextFileHeaderCode());
  EXPECT_THROW(fresh->encodeEncrypt(*plain, wrong), std::invalid_argument);
  EXPECT_FALSE(fresh->isInitialized());

  // An input of another number of features.
  CTileTensor three(*he);
  TTEncoder(*he).encodeEncrypt(three, shape, DoubleTensor({3, 3}));
  EXPECT_THROW(model->parseInput(maps, three), std::invalid_argument);

  // The encoder: used features ascending, mapped.
  const auto impl = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(model->createIoEncoderImpl());
  ASSERT_TRUE(impl);
  EXPECT_EQ(impl->getUsedFeatures(), (std::set<int>{2, 7}));
  EXPECT_EQ(impl->getFeaturesManager(), onlyTwo->getFeaturesManager());
  const ModelMode mode = model->getModelModes(*plain).at(0);
  EXPECT_EQ(mode.name, "DEFAULT");
  EXPECT_EQ(mode.tileDims, 2);
  EXPECT_EQ(mode.inputsBatchDim, 0);
  EXPECT_EQ(mode.outputsBatchDim, 0);
  EXPECT_EQ(mode.degenerateDims, (std::vector<int>{1}));
  EXPECT_NE(std::dynamic_pointer_cast<DTreePlain>(model->getPlainModel()), nullptr);
  std::ostringstream text;
  model->debugPrint("", VERBOSITY_REGULAR, text);
  EXPECT_EQ(text.str(), "DTree\n5 nodes.\n3 leaves.\nmax depth = 2\n2 used features.\n"
                        "Expecting input of shape [batch,2].\n");
}

TEST(DTreeTest, ConcurrentPredictionsDoNotMixTheirResults)
{
  const auto he = treeMockup(16, 20);
  const auto plain = plainTreeFromJson(depthTwoTreeJson(), storedThresholdsParams(3, 2));
  const auto model = encryptTree(*plain, *he);
  const std::vector<double> expected[2] = {{0.1, 0.2, 0.3, 0.4}, {0.4, 0.3, 0.2, 0.1}};
  // Mapped inputs of the four leaves: x0 below or above rank 1 of {0.5}, x1 among {0.25, 0.75}.
  const auto mapped = [&](int leaf) {
    const DTreeFeaturesManager& m = *plain->getFeaturesManager();
    const double x0 = leaf < 2 ? 0.2 : 0.9;
    const double x1 = leaf == 0 ? 0.1 : leaf == 1 ? 0.5 : leaf == 2 ? 0.5 : 0.9;
    return std::make_pair(m.mapFeatureValue(x0, 0), m.mapFeatureValue(x1, 1));
  };
  std::vector<double> got[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&, t] {
      std::vector<double> x0;
      std::vector<double> x1;
      for (int i = 0; i < 4; ++i) {
        const int leaf = t == 0 ? i : 3 - i;
        x0.push_back(mapped(leaf).first);
        x1.push_back(mapped(leaf).second);
      }
      for (int round = 0; round < 3; ++round) {
        CTile out(*he);
        model->predict(out, {{"x0", encryptSlots(*he, x0)}, {"x1", encryptSlots(*he, x1)}}, model->getEvaluator());
        got[t] = decrypted(*he, out, 4);
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_LT(worstDiff(got[0], expected[0]), 1e-4);
  EXPECT_LT(worstDiff(got[1], expected[1]), 1e-4);
}

} // namespace orvane::test
