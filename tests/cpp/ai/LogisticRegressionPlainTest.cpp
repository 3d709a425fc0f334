// The plain logistic-regression model: scikit-learn's models read from JSON and HDF5 against
// scikit-learn's own results, the initialisation rules and their refusals, the activations,
// gradient descent against numpy's steps, the input descriptions and the factory.

#include "H5TestFiles.h"
#include "LogisticRegressionTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/FileUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using Streams = PlainModel::Streams;

std::shared_ptr<std::istream> lrTextStream(const std::string& text)
{
  return std::make_shared<std::istringstream>(text);
}

// LrTempDir is a fresh directory for the HDF5 files a test writes.
class LrTempDir
{
public:
  LrTempDir() : root(FileUtils::createUniqueTempDir()) {}
  ~LrTempDir() { FileUtils::removeDir(root); }
  LrTempDir(const LrTempDir&) = delete;
  LrTempDir& operator=(const LrTempDir&) = delete;
  std::string path(const std::string& name) const { return root + "/" + name; }

private:
  std::string root;
};

// lrSigmoid is the logistic function.
double lrSigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

TEST(LogisticRegressionPlainTest, FixturesAgainstScikitLearn)
{
  const LrReference& ref = lrReference();
  const int n = ref.x.getDimSize(0);
  for (const std::string file : {"logistic_regression.json", "logistic_regression.h5"}) {
    SCOPED_TRACE(file);
    // The decision function, to the last bits.
    const auto linear = lrPlainFromFixture(file, lrHyperParams(LRActivationType::NONE));
    EXPECT_EQ(linear->getNumFeatures(), 5);
    EXPECT_EQ(linear->getWeights().getShape(), (std::vector<int>{5, 1, 1}));
    EXPECT_EQ(linear->getBias().getShape(), (std::vector<int>{1, 1, 1}));
    const DoubleTensor z = lrPlainPredict(*linear, ref.x);
    ASSERT_EQ(z.getShape(), (std::vector<int>{n, 1}));
    EXPECT_LT(lrMaxDiff(z, lrColumn(ref.decisionFunction)), 1e-12);

    // The sigmoid polynomials, within each one's largest error on |z| <= 7.5.
    const struct
    {
      LRActivationType activation;
      double tolerance;
    } sigmoids[] = {{LRActivationType::SIGMOID_POLY_3, 0.099},
                    {LRActivationType::SIGMOID_POLY_7, 0.023},
                    {LRActivationType::SIGMOID_POLY_9, 0.011}};
    for (const auto& row : sigmoids) {
      SCOPED_TRACE(static_cast<int>(row.activation));
      const DoubleTensor p = lrPlainPredict(*lrPlainFromFixture(file, lrHyperParams(row.activation)), ref.x);
      int compared = 0;
      for (int i = 0; i < n; ++i) {
        if (std::abs(ref.decisionFunction[i]) > 7.5)
          continue;
        ++compared;
        EXPECT_NEAR(p.at(i, 0), ref.probabilities[i], row.tolerance) << "sample " << i;
        // The reference probabilities are the sigmoid of the decision function.
        EXPECT_NEAR(ref.probabilities[i], lrSigmoid(ref.decisionFunction[i]), 1e-12);
      }
      EXPECT_EQ(compared, n);
    }

    // SIGN gives -1, 0 or 1: (1 + s) / 2 is the class.
    const DoubleTensor s = lrPlainPredict(*lrPlainFromFixture(file, lrHyperParams(LRActivationType::SIGN)), ref.x);
    for (int i = 0; i < n; ++i)
      EXPECT_EQ((1 + s.at(i, 0)) / 2, ref.labels[i]) << "sample " << i;
  }
  for (const std::string file : {"linear_regression.json", "linear_regression.h5"}) {
    SCOPED_TRACE(file);
    const auto linear = lrPlainFromFixture(file, lrHyperParams(LRActivationType::NONE));
    EXPECT_LT(lrMaxDiff(lrPlainPredict(*linear, ref.x), lrColumn(ref.linearPrediction)), 1e-12);
  }
}

TEST(LogisticRegressionPlainTest, InitialisationRefusals)
{
  LrTempDir dir;
  const std::string validJson = R"({"coef_": [[1, 2, 3]], "intercept_": [0.5]})";
  writeH5DataSet(dir.path("tall.h5"), "weights", {3, 1}, H5Kind::FLOAT64, {1, 2, 3});
  writeH5DataSet(dir.path("tall.h5"), "bias", {1, 1}, H5Kind::FLOAT64, {0});
  writeH5DataSet(dir.path("wide_bias.h5"), "weights", {1, 3}, H5Kind::FLOAT64, {1, 2, 3});
  writeH5DataSet(dir.path("wide_bias.h5"), "bias", {1, 2}, H5Kind::FLOAT64, {0, 1});
  writeH5DataSet(dir.path("no_bias.h5"), "weights", {1, 3}, H5Kind::FLOAT64, {1, 2, 3});

  PlainModelHyperParams threeClasses;
  threeClasses.numberOfClasses = 3;
  PlainModelHyperParams fiveFeatures;
  fiveFeatures.numberOfFeatures = 5;
  PlainModelHyperParams randomWeights;
  randomWeights.initRandomWeights = true;
  PlainModelHyperParams trainableUnknownCount;
  trainableUnknownCount.trainable = true;

  const struct
  {
    std::string name;
    PlainModelHyperParams hp;
    std::vector<std::string> contents; // streams; empty with files
    std::vector<std::string> names;
    bool fromFiles;
    std::string error;
  } rows[] = {
      {"three classes",
       threeClasses,
       {validJson},
       {"m.json"},
       false,
       "PlainModel.create: unsupported number of classes. Only 2 classes supported. number_of_classes is set to 3, "
       "but this logistic-regression model classifies 2 classes from one row of weights (the one row of \"coef_\" "
       "in its file). Leave number_of_classes unset; for 3 classes, run one two-class model per class (row k of "
       "\"coef_\" and element k of \"intercept_\" in a file of their own) and take the class of the largest score"},
      // Weights read from a file or a stream draw nothing: the random-weight settings are refused.
      {"random weights with a stream",
       randomWeights,
       {validJson},
       {"m.json"},
       false,
       "PlainModel.create: init_random_weights is set to True, which this logistic-regression model does not read: "
       "its weights come from the file. Leave it unset, or give no file to start from random weights "
       "(init_random_weights True, with number_of_features)"},
      {"random weights with a file",
       randomWeights,
       {},
       {dir.path("m.json")},
       true,
       "PlainModel.create: init_random_weights is set to True, which this logistic-regression model does not read: "
       "its weights come from the file. Leave it unset, or give no file to start from random weights "
       "(init_random_weights True, with number_of_features)"},
      {"random weights without a count",
       randomWeights,
       {},
       {},
       false,
       "PlainModel.create: number_of_features must be set when init_random_weights is True"},
      {"trainable without a count",
       trainableUnknownCount,
       {},
       {},
       false,
       "PlainModel.create: number_of_features must be set when trainable is True and no initial weight "
       "file is given."},
      {"no stream",
       PlainModelHyperParams(),
       {},
       {},
       false,
       "PlainModel.create: no weights file given. This is only supported when trainable or init_random_weights "
       "is True."},
      {"two streams",
       PlainModelHyperParams(),
       {validJson, validJson},
       {"a.json", "b.json"},
       false,
       "PlainModel.create: at most one stream is expected. Recieved: 2"},
      {"a csv stream",
       PlainModelHyperParams(),
       {"1,2"},
       {"m.csv"},
       false,
       "Logistic regression initialization through stream is supported only from JSON or HDF5, .csv given"},
      {"a count the file contradicts",
       fiveFeatures,
       {R"({"coef_": [[1, 2, 3, 4]], "intercept_": [0]})"},
       {"m.json"},
       false,
       "Value loaded from json file, 4 contradicts previous setting of 5"},
      {"an empty coef_",
       PlainModelHyperParams(),
       {R"({"coef_": [], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\" holds an empty list, no row of weights: write the model's weights as "
       "\"coef_\": np.atleast_2d(m.coef_).tolist()"},
      {"an empty first row",
       PlainModelHyperParams(),
       {R"({"coef_": [[]], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: the first row of \"coef_\" holds no number: write the model's weights as "
       "\"coef_\": np.atleast_2d(m.coef_).tolist()"},
      // A flat coef_ is one row: its elements must be numbers, and an intercept must follow.
      {"an array inside a flat coef_",
       PlainModelHyperParams(),
       {R"({"coef_": [1, [2], 3], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\"[1] is not a finite number"},
      {"a flat coef_ without intercept",
       PlainModelHyperParams(),
       {R"({"coef_": [1, 2], "intercept_": []})"},
       {"m.json"},
       false,
       "PlainModel.create: \"intercept_\" holds an empty list, no number: write the model's intercept as "
       "\"intercept_\": np.atleast_1d(m.intercept_).tolist(), or \"intercept_\": [0] for a model fit without one"},
      // scikit-learn's file of three classes (iris, wine): one row and one intercept per class.
      {"three rows of coef_",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2], [3, 4], [5, 6]], "intercept_": [0, 1, 2]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\" holds 3 rows of weights: this model reads exactly one "
       "row of weights, the score of one class against the rest (scikit-learn writes one row for two classes). "
       "For 3 rows, run one model per row: write row i of \"coef_\" and element i of \"intercept_\" into a file "
       "of their own, predict with each model, and take the class of the highest score (the README's "
       "logistic-regression block shows how)"},
      // A flat coef_ with one intercept per class: scikit-learn's (3, 2) written as coef_.ravel().
      {"a flat coef_ of three classes",
       PlainModelHyperParams(),
       {R"({"coef_": [1, 2, 3, 4, 5, 6], "intercept_": [0, 1, 2]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\" holds 6 numbers in one flat list and \"intercept_\" 3: 3 rows of 2 "
       "weights flattened? Write coef_ with one row per intercept (coef_.tolist()); this model reads exactly one "
       "row of weights, the score of one class against the rest (scikit-learn writes one row for two classes). "
       "For 3 rows, run one model per row: write row i of \"coef_\" and element i of \"intercept_\" into a file "
       "of their own, predict with each model, and take the class of the highest score (the README's "
       "logistic-regression block shows how)"},
      {"two intercepts for one row",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2]], "intercept_": [0.5, 7]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"intercept_\" holds 2 values for the one row of \"coef_\": a two-class model has "
       "exactly one intercept. Write the intercept of this row alone (\"intercept_\": [b] or b)"},
      {"a text among the weights",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, "x", 3]], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\"[0][1] holds the text \"x\" where a number is expected: write the "
       "number without quotes (as json.dump writes m.coef_.tolist() and m.intercept_.tolist())"},
      {"an object among the weights",
       PlainModelHyperParams(),
       {R"({"coef_": [[{}, 2, 3]], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\"[0][0] holds a JSON object where a list of numbers or a number is expected "
       "(an object's keys give its values no order): write \"coef_\": [[w1, ..., wn]] in feature order "
       "(np.atleast_2d(m.coef_).tolist())"},
      {"an array among the weights",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2, [3]]], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\" holds lists nested 3 deep (as [[[...]]]) where one row of weights, "
       "[[w1, ..., wn]] or [w1, ..., wn], is expected: write \"coef_\": [[w1, ..., wn]] in feature order "
       "(np.atleast_2d(m.coef_).tolist())"},
      {"null and true among the weights",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, null, true]], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\"[0][1] holds null where a list of numbers or a number is expected: write "
       "\"coef_\": [[w1, ..., wn]] in feature order (np.atleast_2d(m.coef_).tolist())"},
      {"a weight beyond the doubles",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2, 1e999]], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\"[0][2] holds 1e999, which is not a finite number (it lies beyond the range of a "
       "double): write a finite number in its place; write the model's weights as \"coef_\": "
       "np.atleast_2d(m.coef_).tolist() and \"intercept_\": np.atleast_1d(m.intercept_).tolist()"},
      // Beyond a double where the row itself stands: the fix names the row, which holds when applied.
      {"the weights beyond the doubles",
       PlainModelHyperParams(),
       {R"({"coef_": 1e400, "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\" holds 1e400, a number beyond the range of a double, where one row of weights, "
       "[[w1, ..., wn]] or [w1, ..., wn], is expected: write \"coef_\": [[w1, ..., wn]] in feature order "
       "(np.atleast_2d(m.coef_).tolist())"},
      {"an object before the intercept",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2]], "intercept_": [{}, 2]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"intercept_\"[0] holds a JSON object where a list of numbers or a number is "
       "expected (an object's keys give its values no order): write \"intercept_\": [b] or b "
       "(np.atleast_1d(m.intercept_).tolist())"},
      // An object's values would be read in the order of its keys: refused wherever it lies.
      {"an object for intercept_",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2]], "intercept_": {"b": 7}})"},
       {"m.json"},
       false,
       "PlainModel.create: \"intercept_\" holds a JSON object where a list of numbers or a number is "
       "expected (an object's keys give its values no order): write \"intercept_\": [b] or b "
       "(np.atleast_1d(m.intercept_).tolist())"},
      {"an object for coef_",
       PlainModelHyperParams(),
       {R"({"coef_": {"w": [1, 2]}, "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\" holds a JSON object where a list of numbers or a number is expected "
       "(an object's keys give its values no order): write \"coef_\": [[w1, ..., wn]] in feature order "
       "(np.atleast_2d(m.coef_).tolist())"},
      {"a row of coef_ as an object",
       PlainModelHyperParams(),
       {R"({"coef_": [{"b": 2, "a": 1}], "intercept_": [0]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"coef_\"[0] holds a JSON object where a list of numbers or a number is expected "
       "(an object's keys give its values no order): write \"coef_\": [[w1, ..., wn]] in feature order "
       "(np.atleast_2d(m.coef_).tolist())"},
      // intercept_ nested as m.intercept_.reshape(1, 1).tolist() writes it, and deeper.
      {"intercept_ [[0.5]]",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2]], "intercept_": [[0.5]]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"intercept_\" holds lists nested 2 deep (as [[...]]) where a number or a flat "
       "list, b or [b], is expected: write \"intercept_\": [b] or b (np.atleast_1d(m.intercept_).tolist())"},
      {"intercept_ [[[[[[[[[0.5]]]]]]]]]",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2]], "intercept_": [[[[[[[[[0.5]]]]]]]]]})"},
       {"m.json"},
       false,
       "PlainModel.create: \"intercept_\" holds lists nested 8 or more deep (as [[[[[[[[...]]]]]]]]) where a "
       "number or a flat list, b or [b], is expected: write \"intercept_\": [b] or b "
       "(np.atleast_1d(m.intercept_).tolist())"},
      {"an empty intercept_",
       PlainModelHyperParams(),
       {R"({"coef_": [[1, 2]], "intercept_": []})"},
       {"m.json"},
       false,
       "PlainModel.create: \"intercept_\" holds an empty list, no number: write the model's intercept as "
       "\"intercept_\": np.atleast_1d(m.intercept_).tolist(), or \"intercept_\": [0] for a model fit without one"},
      {"weights (3, 1)",
       PlainModelHyperParams(),
       {},
       {dir.path("tall.h5")},
       true,
       dir.path("tall.h5") + ": Weights should have dimensions of (1, n)"},
      {"bias (1, 2)",
       PlainModelHyperParams(),
       {},
       {dir.path("wide_bias.h5")},
       true,
       dir.path("wide_bias.h5") + ": Bias should have dimensions of (1, 1)"},
      {"no bias data set",
       PlainModelHyperParams(),
       {},
       {dir.path("no_bias.h5")},
       true,
       "Reading HDF5 data failed, missing object under path: bias in file " + dir.path("no_bias.h5") +
           ": LogisticRegressionPlain reads its weights from the data sets \"weights\" (1 x the number of features) "
           "and \"bias\" (1 x 1) of an HDF5 file: give the file the logistic regression's weights were saved to"},
      {"two files",
       PlainModelHyperParams(),
       {},
       {dir.path("a.json"), dir.path("b.json")},
       true,
       dir.path("a.json") + " and " + dir.path("b.json") +
           ": PlainModel.create: at most one file is expected. Recieved: 2"},
      {"a text file",
       PlainModelHyperParams(),
       {},
       {"weights.txt"},
       true,
       "PlainModel.create: the provided file named weights.txt has a name with invalid file "
       "extension. Extension must either be .json or .h5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogisticRegressionPlain plain;
    if (row.fromFiles) {
      EXPECT_EQ(errorOf([&] { plain.initFromFiles(row.hp, row.names); }), row.error);
    } else {
      Streams streams;
      for (const std::string& c : row.contents)
        streams.push_back(lrTextStream(c));
      EXPECT_EQ(errorOf([&] { plain.init(row.hp, streams, row.names); }), row.error);
    }
    // A refused initialisation sets no weights and leaves the model uninitialised.
    EXPECT_FALSE(plain.isInitialized());
    EXPECT_EQ(plain.getWeights().size(), 0);
  }

  // The exception types.
  LogisticRegressionPlain plain;
  EXPECT_THROW(plain.init(threeClasses, {lrTextStream(validJson)}, {"m.json"}), std::invalid_argument);
  EXPECT_THROW(plain.init(PlainModelHyperParams(), {lrTextStream("1")}, {"m.csv"}), std::runtime_error);
  EXPECT_THROW(plain.init(PlainModelHyperParams(), {lrTextStream(R"({"coef_": []})")}, {"m.json"}),
               std::invalid_argument);
}

TEST(LogisticRegressionPlainTest, AcceptedInitialisations)
{
  const std::string fourWeights = R"({"coef_": [[1, 2, 3, 4]], "intercept_": [0.5], "extra": 1})";
  for (int count : {-1, 4}) {
    SCOPED_TRACE(count);
    PlainModelHyperParams hp;
    hp.numberOfFeatures = count;
    LogisticRegressionPlain plain;
    plain.init(hp, {lrTextStream(fourWeights)}, {"dir.v2/model.json"});
    EXPECT_EQ(plain.getNumFeatures(), 4);
    EXPECT_EQ(plain.getWeights().getFlattened(), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(plain.getBias().getFlattened(), (std::vector<double>{0.5}));
  }
  // One row of weights as scikit-learn writes it, (1, n), or flat, (n,), as a user writes coef_[0]
  // or coef_.ravel() of a two-class model: the same model.
  // The intercept as a list of one or as a number alone (scikit-learn's LinearRegression.intercept_).
  for (const std::string coef : {"[[1.5, -2, 3]]", "[1.5, -2, 3]", "[[7]]", "[7]"}) {
    SCOPED_TRACE(coef);
    LogisticRegressionPlain plain;
    const std::string intercept = coef.size() % 2 == 0 ? "[0.25]" : "0.25";
    plain.init(PlainModelHyperParams(),
               {lrTextStream(R"({"coef_": )" + coef + R"(, "intercept_": )" + intercept + "}")}, {"m.json"});
    const std::vector<double> expected =
        coef.find('7') != std::string::npos ? std::vector<double>{7} : std::vector<double>{1.5, -2, 3};
    EXPECT_EQ(plain.getNumFeatures(), static_cast<int>(expected.size()));
    EXPECT_EQ(plain.getWeights().getShape(), (std::vector<int>{static_cast<int>(expected.size()), 1, 1}));
    EXPECT_EQ(plain.getWeights().getFlattened(), expected);
    EXPECT_EQ(plain.getBias().getFlattened(), (std::vector<double>{0.25}));
  }
  // Numbers written as JSON texts are refused by their place: a text is no number.
  {
    LogisticRegressionPlain plain;
    EXPECT_EQ(errorOf([&] {
                plain.init(PlainModelHyperParams(),
                           {lrTextStream(R"({"coef_": [[1, 2.5, -3e2]], "intercept_": ["2"]})")}, {"m.json"});
              }).rfind("PlainModel.create: \"intercept_\"[0] holds the text \"2\" where a number is expected", 0),
              0u);
  }
  // initFromFiles with one file takes the activation given, and refuses a number of classes other
  // than its 2, as a stream does.
  {
    PlainModelHyperParams hp;
    hp.logisticRegressionActivation = LRActivationType::SIGN;
    const auto plain = lrPlainFromFixture("logistic_regression.json", hp);
    EXPECT_EQ(plain->getActivation(), LRActivationType::SIGN);
    hp.numberOfClasses = 3;
    EXPECT_NE(errorOf([&] {
                lrPlainFromFixture("logistic_regression.json", hp);
              }).find("Only 2 classes supported. number_of_classes is set to 3"),
              std::string::npos);
  }
  // Trainable without a file: zero weights of the count given.
  {
    PlainModelHyperParams hp;
    hp.trainable = true;
    hp.numberOfFeatures = 3;
    LogisticRegressionPlain plain;
    plain.init(hp, {}, {});
    EXPECT_EQ(plain.getWeights().getShape(), (std::vector<int>{3, 1, 1}));
    EXPECT_EQ(plain.getWeights().getFlattened(), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(plain.getBias().getFlattened(), (std::vector<double>{0}));
    EXPECT_TRUE(plain.isFitMode());
  }
  // Random weights in [min, max), reproducible.
  {
    PlainModelHyperParams hp;
    hp.initRandomWeights = true;
    hp.numberOfFeatures = 6;
    hp.minRandValue = 2;
    hp.maxRandValue = 3;
    LogisticRegressionPlain a;
    LogisticRegressionPlain b;
    a.initFromFiles(hp, {});
    b.initFromFiles(hp, {});
    EXPECT_EQ(a.getWeights().getShape(), (std::vector<int>{6, 1, 1}));
    for (double v : a.getWeights().getFlattened()) {
      EXPECT_GE(v, 2);
      EXPECT_LT(v, 3);
    }
    EXPECT_EQ(a.getWeights().getFlattened(), b.getWeights().getFlattened());
  }
  // The settings come from the hyper-parameters: the closed-form fit of one feature, their one reader
  // (a predict model read them unused).
  {
    PlainModelHyperParams hp;
    hp.trainable = true;
    hp.numberOfFeatures = 1;
    hp.logisticRegressionActivation = LRActivationType::NONE;
    hp.linearRegressionDistributionX = LR_NORMAL_DISTRIBUTION;
    hp.linearRegressionMeanX = 0.5;
    hp.linearRegressionStdX = 3;
    hp.inverseApproximationPrecision = 9;
    LogisticRegressionPlain plain;
    plain.initFromFiles(hp, {});
    EXPECT_EQ(plain.getDistribution(), LR_NORMAL_DISTRIBUTION);
    EXPECT_EQ(plain.getMinX(), 0);
    EXPECT_EQ(plain.getMaxX(), 1);
    EXPECT_EQ(plain.getMeanX(), 0.5);
    EXPECT_EQ(plain.getStdX(), 3);
    EXPECT_EQ(plain.getInverseApproximationPrecision(), 9);
  }
  // initFromHdf5File on a fresh model initialises it with the default hyper-parameters.
  {
    LogisticRegressionPlain plain;
    plain.initFromHdf5File(lrFixturePath("logistic_regression.h5"));
    EXPECT_TRUE(plain.isInitialized());
    EXPECT_EQ(plain.getActivation(), LRActivationType::SIGMOID_POLY_9);
    EXPECT_EQ(plain.getNumFeatures(), 5);
  }
  // initFromTensor refuses other shapes and leaves the model as it was.
  {
    LogisticRegressionPlain plain;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                plain.initFromTensor(PlainModelHyperParams(), DoubleTensor({3, 2, 1}), 0);
              }),
              "Weights should have dimensions of (n, 1, 1)");
    EXPECT_FALSE(plain.isInitialized());
  }
}

TEST(LogisticRegressionPlainTest, ActivationsOnGivenCombinations)
{
  DoubleTensor x({3, 2});
  x.init({{3, 4}, {-4.5, 1}, {0, -0.25}});
  // z = (11.5, -2, 0); the rows give each activation's values.
  const struct
  {
    LRActivationType activation;
    std::vector<double> expected;
  } rows[] = {
      {LRActivationType::NONE, {11.5, -2, 0}},
      {LRActivationType::SIGN, {1, -1, 0}},
      {LRActivationType::SIGMOID_POLY_3,
       {0.5 + 1.20096 * 1.4375 - 0.81562 * std::pow(1.4375, 3), 0.5 + 1.20096 * -0.25 - 0.81562 * std::pow(-0.25, 3),
        0.5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.activation));
    const auto plain = lrPlainFromWeights({1, 2}, 0.5, lrHyperParams(row.activation));
    const DoubleTensor p = lrPlainPredict(*plain, x);
    ASSERT_EQ(p.getShape(), (std::vector<int>{3, 1}));
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(p.at(i, 0), row.expected[i], 1e-12) << i;
  }
  // An activation outside the enumeration.
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = static_cast<LRActivationType>(7);
  const auto bad = lrPlainFromWeights({1, 2}, 0.5, hp);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { lrPlainPredict(*bad, x); }), "Invalid activation function.");
}

TEST(LogisticRegressionPlainTest, GradientDescentAgainstNumpy)
{
  const LrReference& ref = lrReference();
  PlainModelHyperParams hp = lrHyperParams(LRActivationType::SIGMOID_POLY_3);
  hp.trainable = true;
  hp.numberOfFeatures = 5;
  hp.fitHyperParams.learningRate = ref.learningRate;
  const auto stepOf = [&](std::size_t k) {
    DoubleTensor w({5, 1, 1});
    w.init(ref.stepWeights.at(k));
    return w;
  };

  // One epoch of three slices (16, 16 and 8 samples) takes the three steps.
  PlainModelHyperParams epoch = hp;
  epoch.fitHyperParams.fitBatchSize = ref.batchSize;
  epoch.fitHyperParams.numberOfIterations = 3;
  LogisticRegressionPlain model;
  model.init(epoch, {}, {});
  model.fit({std::make_shared<const DoubleTensor>(ref.x), std::make_shared<const DoubleTensor>(lrColumn(ref.y))});
  EXPECT_LT(lrMaxDiff(model.getWeights(), stepOf(2)), 1e-12);
  EXPECT_NEAR(model.getBias().at(0), ref.stepBias.at(2), 1e-12);

  // The first step alone: the first 16 samples as one batch.
  LogisticRegressionPlain first;
  first.init(hp, {}, {});
  const std::vector<double> firstLabels(ref.y.begin(), ref.y.begin() + ref.batchSize);
  first.fit({std::make_shared<const DoubleTensor>(lrRows(ref.x, 0, ref.batchSize)),
             std::make_shared<const DoubleTensor>(lrColumn(firstLabels))});
  EXPECT_LT(lrMaxDiff(first.getWeights(), stepOf(0)), 1e-12);
  EXPECT_NEAR(first.getBias().at(0), ref.stepBias.at(0), 1e-12);
}

TEST(LogisticRegressionPlainTest, EpochSlices)
{
  // 10 samples with batches of 3: slices of 3, 3, 3 and 1 samples, one step each.
  DoubleTensor x({10, 2});
  std::vector<double> labels;
  for (int i = 0; i < 10; ++i) {
    x.at(i, 0) = 0.1 * i - 0.4;
    x.at(i, 1) = 0.3 - 0.07 * i;
    labels.push_back(i % 3 == 0 ? 1 : 0);
  }
  const DoubleTensor y = lrColumn(labels);
  PlainModelHyperParams hp = lrHyperParams(LRActivationType::SIGMOID_POLY_3);
  hp.trainable = true;
  hp.numberOfFeatures = 2;
  hp.fitHyperParams.fitBatchSize = 3;
  hp.fitHyperParams.numberOfIterations = 4;
  hp.fitHyperParams.learningRate = 0.7;
  LogisticRegressionPlain model;
  model.init(hp, {}, {});
  model.fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});

  // The same steps written out.
  double w0 = 0;
  double w1 = 0;
  double b = 0;
  for (int start : {0, 3, 6, 9}) {
    const int k = start == 9 ? 1 : 3;
    double g0 = 0;
    double g1 = 0;
    double gb = 0;
    for (int i = start; i < start + k; ++i) {
      const double t = 0.125 * (x.at(i, 0) * w0 + x.at(i, 1) * w1 + b);
      const double d = 0.5 + 1.20096 * t - 0.81562 * t * t * t - labels[i];
      g0 += x.at(i, 0) * d;
      g1 += x.at(i, 1) * d;
      gb += d;
    }
    w0 -= 0.7 * g0 / k;
    w1 -= 0.7 * g1 / k;
    b -= 0.7 * gb / k;
  }
  EXPECT_NEAR(model.getWeights().at(0), w0, 1e-14);
  EXPECT_NEAR(model.getWeights().at(1), w1, 1e-14);
  EXPECT_NEAR(model.getBias().at(0), b, 1e-14);

  // Three iterations do not match four slices; nothing changes.
  PlainModelHyperParams three = hp;
  three.fitHyperParams.numberOfIterations = 3;
  LogisticRegressionPlain refused;
  refused.init(three, {}, {});
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              refused.fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
            }),
            "PlainModel.fit: the training data is divided into 4 batches, while fit_hyper_params.number_of_iterations, "
            "the batches of one epoch, is 3. Give 9 samples (3 batches of fit_batch_size 3), or set "
            "number_of_iterations to 4 in the hyper-parameters the model is created with");
  EXPECT_EQ(refused.getWeights().getFlattened(), (std::vector<double>{0, 0}));
  // Samples and labels in different numbers.
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] {
        refused.fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(lrRows(y, 0, 9))});
      }),
      "PlainModel.fit: the labels y (input 1) hold 9 values for the 10 samples of x: give one label per sample, y of "
      "shape [10, 1]");
  // Fitting needs fit mode.
  const auto predictOnly = lrPlainFromWeights({1, 2}, 0, lrHyperParams(LRActivationType::NONE));
  EXPECT_THROW(predictOnly->fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)}),
               std::runtime_error);
}

TEST(LogisticRegressionPlainTest, DescriptionsAndTwin)
{
  PlainModelHyperParams fit = lrHyperParams(LRActivationType::NONE);
  fit.trainable = true;
  fit.numberOfFeatures = 1;
  LogisticRegressionPlain estimator;
  estimator.init(fit, {}, {});
  const std::vector<PlainTensorMetadata> fitInputs = estimator.getInputsPlainTensorMetadata();
  ASSERT_EQ(fitInputs.size(), 2u);
  EXPECT_EQ(fitInputs[0].getShape(), (std::vector<int>{-1, 1}));
  EXPECT_EQ(fitInputs[1].getShape(), (std::vector<int>{-1, 1}));
  for (const PlainTensorMetadata& m : fitInputs) {
    EXPECT_TRUE(m.getChannelsLast());
    EXPECT_EQ(m.getBatchDim(), 0);
  }
  EXPECT_TRUE(estimator.isLinearRegressionFitByEstimator());
  // Without the estimator setting, or with another activation, or in predict mode: gradient
  // descent or no fit.
  PlainModelHyperParams noEstimator = fit;
  noEstimator.useLinearRegressionEstimator = false;
  LogisticRegressionPlain gd;
  gd.init(noEstimator, {}, {});
  EXPECT_FALSE(gd.isLinearRegressionFitByEstimator());
  PlainModelHyperParams sigmoid = fit;
  sigmoid.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  LogisticRegressionPlain gdSigmoid;
  gdSigmoid.init(sigmoid, {}, {});
  EXPECT_FALSE(gdSigmoid.isLinearRegressionFitByEstimator());

  const auto predict = lrPlainFromFixture("logistic_regression.json", lrHyperParams(LRActivationType::NONE));
  EXPECT_FALSE(predict->isLinearRegressionFitByEstimator());
  const std::vector<PlainTensorMetadata> inputs = predict->getInputsPlainTensorMetadata();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].getShape(), (std::vector<int>{-1, 5}));
  EXPECT_EQ(predict->getClassName(), "LogisticRegressionPlain");

  // The empty twin.
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 4, 40, 10));
  const std::shared_ptr<HeModel> twin = predict->getEmptyHeModel(*he);
  ASSERT_NE(std::dynamic_pointer_cast<LogisticRegression>(twin), nullptr);
  EXPECT_FALSE(twin->isInitialized());

  // The print.
  std::ostringstream out;
  PlainModelHyperParams printed = lrHyperParams(LRActivationType::SIGMOID_POLY_7);
  lrPlainFromWeights({1.5, -2}, 0.25, printed)->debugPrint("t", VERBOSITY_REGULAR, out);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("logistic-regression model t:\n", 0), 0u) << text;
  // The settings by their Python names, apart, the activation by name (it printed
  // "numFeatures=2activation=1 numIterations=1 ...").
  // A predict model names no training settings.
  EXPECT_NE(text.find("number_of_features=2, activation=SIGMOID_POLY_7\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("learning_rate"), std::string::npos) << text;
  EXPECT_NE(text.find("Weights:"), std::string::npos);
  EXPECT_NE(text.find("Bias: "), std::string::npos);
  std::ostringstream none;
  lrPlainFromWeights({1}, 0, printed)->debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(LogisticRegressionPlainTest, FactoryPicksThisModelForTheFixtures)
{
  for (const std::string file :
       {"logistic_regression.json", "logistic_regression.h5", "linear_regression.json", "linear_regression.h5"}) {
    SCOPED_TRACE(file);
    const std::shared_ptr<PlainModel> fromFiles = PlainModel::create(PlainModelHyperParams(), {lrFixturePath(file)});
    ASSERT_NE(std::dynamic_pointer_cast<LogisticRegressionPlain>(fromFiles), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<LogisticRegressionPlain>(fromFiles)->getNumFeatures(), 5);

    std::ifstream in(lrFixturePath(file), std::ios_base::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::shared_ptr<PlainModel> fromStream =
        PlainModel::create(PlainModelHyperParams(), {lrTextStream(content)}, {file});
    EXPECT_NE(std::dynamic_pointer_cast<LogisticRegressionPlain>(fromStream), nullptr);
  }
  bool found = false;
  for (const auto& prototype : PlainModel::getAllModelTypes())
    found = found || std::dynamic_pointer_cast<LogisticRegressionPlain>(prototype) != nullptr;
  EXPECT_TRUE(found);
}

} // namespace
} // namespace orvane::test
