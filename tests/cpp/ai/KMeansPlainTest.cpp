// The plaintext k-means model: centroids from CSV, from a matrix and at random, nearest-centroid
// prediction with its tie rule, the refusals of initialisation and prediction, the factory and the
// committed fixture.
#include "AiTestUtils.h"
#include "KMeansTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// KMeansPlainExposed reaches the protected forward pass, which predict guards with the base's
// shape checks.
class KMeansPlainExposed : public KMeansPlain
{
public:
  using KMeansPlain::predictImpl;
};

// Each text gets a stream of its own, owned by the shared pointer, in the order given; init pairs
// them with file names by position. An empty list gives no streams, which is how the tests ask for
// random centroids.
PlainModel::Streams kmeansStreams(const std::vector<std::string>& texts)
{
  PlainModel::Streams res;
  for (const std::string& t : texts)
    res.push_back(std::make_shared<std::istringstream>(t));
  return res;
}

// Takes the single output of the model, of shape [1, samples], and flattens it to one label per
// sample in the order of the samples. Labels are doubles, so the tests compare them with double
// vectors.
std::vector<double> kmeansPredictFlat(const PlainModel& plain, const std::vector<std::vector<double>>& samples)
{
  return plainPredict(plain, {kmeansMatrix(samples)}).at(0)->getFlattened();
}

// A complete set of settings for random centroids. RandomCentroids uses it as it stands and
// repeats the range -2 to 3 and the rate 0.25 in its reference draw, so a change here must be made
// there too. InitRefusals starts from it and spoils one setting at a time.
PlainModelHyperParams kmeansRandomHyperParams(int features, int centers)
{
  PlainModelHyperParams hp;
  hp.numberOfFeatures = features;
  hp.numCenters = centers;
  hp.initRandomWeights = true;
  hp.minRandValue = -2;
  hp.maxRandValue = 3;
  hp.sparseRate = 0.25;
  return hp;
}

} // namespace

TEST(KMeansPlainTest, ExampleFromCsv)
{
  const auto plain = kmeansPlainFromCsv(kmeansExampleCsv);
  EXPECT_EQ(plain->getClassName(), "KMeansPlain");
  EXPECT_EQ(plain->getNumCentroids(), 3);
  EXPECT_EQ(plain->getNumFeatures(), 2);
  EXPECT_FALSE(plain->isFitMode());
  // The file has one centroid per line, but the model stores [features, centroids, 1]: 3 lines of
  // 2 values become {2, 3, 1}. The loop below therefore reads at(f, k, 0) against expected[k][f].
  ASSERT_EQ(plain->getCentroids().getShape(), (std::vector<int>{2, 3, 1}));
  const std::vector<std::vector<double>> expected = {{0, 0}, {10, 10}, {0, 10}};
  for (int k = 0; k < 3; ++k)
    for (int f = 0; f < 2; ++f)
      EXPECT_EQ(plain->getCentroids().at(f, k, 0), expected[k][f]) << k << "," << f;

  // (1, 9) is nearest to (0, 10); (5, 5) lies at 50 from all three and takes the first.
  const auto out = plainPredict(*plain, {kmeansMatrix({{1, 9}, {5, 5}})}).at(0);
  // The squared distances from (1, 9) are 82 to (0, 0), 82 to (10, 10) and 2 to (0, 10), hence
  // label 2. The output has one row with a column per sample.
  EXPECT_EQ(out->getShape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(out->getFlattened(), (std::vector<double>{2, 0}));
  const auto five = plainPredict(*plain, {kmeansMatrix({{10, 9}, {0, 9}, {1, 1}, {5, 5}, {9, 11}})}).at(0);
  EXPECT_EQ(five->getShape(), (std::vector<int>{1, 5}));
  // Each of the samples but the fourth is within a squared distance of 2 of its centroid: (10, 9)
  // and (9, 11) go to 1, (0, 9) to 2 and (1, 1) to 0. The fourth is the three-way tie again.
  EXPECT_EQ(five->getFlattened(), (std::vector<double>{1, 2, 0, 0, 1}));

  const std::vector<PlainTensorMetadata> metadata = plain->getInputsPlainTensorMetadata();
  ASSERT_EQ(metadata.size(), 1u);
  // The -1 stands at the batch dimension, index 0, and leaves the number of samples open, while
  // the 2 fixes the number of features.
  EXPECT_EQ(metadata[0].getShape(), (std::vector<int>{-1, 2}));
  EXPECT_EQ(metadata[0].getBatchDim(), 0);
  EXPECT_TRUE(metadata[0].getChannelsLast());
}

TEST(KMeansPlainTest, NearestCentroidAndTies)
{
  struct Row
  {
    std::string name;
    std::string csv;
    std::vector<double> sample;
    int expected;
  };
  // In the tie row, (0, 0) has squared distances 1, 18 and 1, and the lower index wins. In the
  // one-feature row, 2.4 has 1.96, 0.16 and 0.36, which gives index 1. The equal-centroids row
  // fails if a later centroid at the same distance replaces an earlier one.
  const std::vector<Row> rows = {
      {"nearest is last", "0,0\n4,4\n9,9\n", {8, 8}, 2},
      {"equal centroids keep the first", "1,1\n5,5\n5,5\n", {5, 5}, 1},
      {"tie between first and last", "-1,0\n3,3\n1,0\n", {0, 0}, 0},
      {"negative coordinates", "-5,-5\n5,5\n", {-4, -6}, 0},
      {"one centroid", "7,7\n", {-100, 100}, 0},
      {"one feature", "1\n2\n3\n", {2.4}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plain = kmeansPlainFromCsv(row.csv);
    const DoubleTensor x = kmeansMatrix({row.sample});
    // findClosest takes a matrix and the index of the sample in it, and returns an int. The
    // prediction below must give the same index as a double, so the two paths cannot drift apart.
    EXPECT_EQ(plain->findClosest(x, 0), row.expected);
    EXPECT_EQ(kmeansPredictFlat(*plain, {row.sample}), std::vector<double>{static_cast<double>(row.expected)});
  }
  // No centroids: no index.
  EXPECT_EQ(KMeansPlain().findClosest(kmeansMatrix({{1, 2}}), 0), -1);
}

TEST(KMeansPlainTest, SetCentroids)
{
  KMeansPlain plain;
  // The argument has one centroid per row, as in a CSV file, and the model turns it into its
  // stored [features, centroids, 1] layout. Comparing the flattened values with those read from
  // the CSV checks the order as well as the shape.
  plain.setCentroids(kmeansMatrix({{0, 0}, {10, 10}, {0, 10}}));
  EXPECT_TRUE(plain.isInitialized());
  EXPECT_FALSE(plain.isFitMode());
  EXPECT_EQ(plain.getCentroids().getShape(), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(plain.getCentroids().getFlattened(), kmeansPlainFromCsv(kmeansExampleCsv)->getCentroids().getFlattened());
  EXPECT_EQ(kmeansPredictFlat(plain, {{1, 9}, {5, 5}}), (std::vector<double>{2, 0}));

  // Refusals leave the model as it was.
  EXPECT_EQ(assertConditionOf([&] { plain.setCentroids(DoubleTensor({4})); }), "c.order() == 2");
  EXPECT_EQ(assertConditionOf([&] { plain.setCentroids(DoubleTensor({1, 2, 2})); }), "c.order() == 2");
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] {
        plain.setCentroids(kmeansMatrix({{1, 1}}));
      }),
      "The k-means model has already been initialized: a plain model is initialised once (PlainModel.create, init, "
      "init_from_files or a load); for other weights, make a new one with PlainModel.create");
  EXPECT_EQ(plain.getNumCentroids(), 3);
  EXPECT_EQ(kmeansPredictFlat(plain, {{1, 9}, {5, 5}}), (std::vector<double>{2, 0}));

  // The same bad argument on a model without centroids must leave it uninitialised, with both
  // counts still at -1 and not half set.
  KMeansPlain fresh;
  EXPECT_EQ(assertConditionOf([&] { fresh.setCentroids(DoubleTensor({3})); }), "c.order() == 2");
  EXPECT_FALSE(fresh.isInitialized());
  EXPECT_EQ(fresh.getNumCentroids(), -1);
  EXPECT_EQ(fresh.getNumFeatures(), -1);
}

TEST(KMeansPlainTest, RandomCentroids)
{
  const PlainModelHyperParams hp = kmeansRandomHyperParams(3, 5);
  // num_centers is k-means' alone: random logistic-regression weights, which took these settings too,
  // refuse it, and the factory makes k-means.
  const auto created = PlainModel::create(hp);
  // The hyperparameters come without any file, so the factory has to choose the class from the
  // settings alone.
  EXPECT_NE(std::dynamic_pointer_cast<KMeansPlain>(created), nullptr);
  const auto a = std::make_shared<KMeansPlain>();
  a->init(hp, {}, {});
  auto* plain = a.get();
  EXPECT_EQ(plain->getNumFeatures(), 3);
  EXPECT_EQ(plain->getNumCentroids(), 5);
  ASSERT_EQ(plain->getCentroids().getShape(), (std::vector<int>{3, 5, 1}));
  DoubleTensor reference({3, 5, 1});
  // The model's centroids are compared with a separate draw of the same shape and arguments, which
  // works only while initRandom gives the same values for the same call. A change in the order or
  // number of draws would break the equality.
  reference.initRandom(-2, 3, 0.25);
  EXPECT_EQ(plain->getCentroids().getFlattened(), reference.getFlattened());
  // The range is half open: the minimum may occur and the maximum may not.
  for (double v : plain->getCentroids().getFlattened()) {
    EXPECT_GE(v, -2);
    EXPECT_LT(v, 3);
  }
  // Unlike setCentroids, a new random draw is accepted on an initialised model and replaces its
  // centroids. Zero lies outside 10 to 11, so with a rate of 0 a zero among the values would fail
  // the loop.
  plain->initRandomWeights(10, 11, 0);
  for (double v : plain->getCentroids().getFlattened()) {
    EXPECT_GE(v, 10);
    EXPECT_LT(v, 11);
  }
  // A minimum above the maximum is refused before the centroids are touched: the first value still
  // comes from the draw between 10 and 11.
  EXPECT_EQ(assertConditionOf([&] { plain->initRandomWeights(1, 0, 0); }), "min <= max");
  EXPECT_GE(plain->getCentroids().at(0, 0, 0), 10);
}

TEST(KMeansPlainTest, InitRefusals)
{
  struct Row
  {
    std::string name;
    PlainModelHyperParams hp;
    std::vector<std::string> texts;
    // File names, matched to the texts by position. The extension matters: the same centroid text
    // is refused under a .json name.
    std::vector<std::string> names;
    // The whole message: of a setting refused (invalid_argument) or of another error.
    std::string expected;
    // Chooses the exception type: std::invalid_argument when a setting is at fault,
    // std::runtime_error otherwise. The two share no base below std::exception, so a handler for
    // one does not catch the other.
    bool setting;
  };
  PlainModelHyperParams trainable = kmeansRandomHyperParams(2, 2);
  trainable.trainable = true;
  // Both ways of lacking a size are tried: -1 for the features here and 0 for the centroids below.
  // Random centroids need at least 1 of each.
  PlainModelHyperParams noFeatures = kmeansRandomHyperParams(-1, 2);
  PlainModelHyperParams noCenters = kmeansRandomHyperParams(2, 0);
  PlainModelHyperParams notRandom = kmeansRandomHyperParams(2, 2);
  notRandom.initRandomWeights = false;
  // These settings change one field from the defaults, so the refusal can be traced to that field.
  // The messages for the size rows show the other size still at -1.
  PlainModelHyperParams centers;
  centers.numCenters = 4;
  PlainModelHyperParams features;
  features.numberOfFeatures = 2;
  PlainModelHyperParams random;
  random.initRandomWeights = true;
  PlainModelHyperParams sparse;
  sparse.sparseRate = 0.5;
  // The size messages have three parts: the rule, the values found in brackets, and what to do
  // about it. The rows supply the middle part, so each one shows that the actual settings are
  // reported.
  const std::string randomSizes = "k-means without a centroid file makes random centroids, which needs "
                                  "number_of_features and num_centers of 1 or more and init_random_weights True ";
  const std::string randomFix = ": set them, or give a CSV file of centroids";
  const std::string fileSizes = "k-means takes its sizes from the centroid file ";
  const std::string fileFix = ": leave number_of_features and num_centers at -1 and init_random_weights False, or give "
                              "no file to make random centroids";
  const std::string fromFile = "its centroids come from the file. Leave it unset, or give no file to draw random "
                               "centroids (init_random_weights True, with number_of_features and num_centers)";
  // The rows fall into three groups: settings without a file, a wrong number or kind of files, and
  // a CSV file with settings or contents that do not fit. An empty expected text, as in the last
  // row, leaves the wording open and checks just the exception type.
  const std::vector<Row> rows = {
      {"trainable",
       trainable,
       {},
       {},
       "A k-means model does not train: set trainable to False to read a trained model",
       false},
      {"random without features",
       noFeatures,
       {},
       {},
       randomSizes + "(number_of_features is -1, num_centers is 2, init_random_weights is True)" + randomFix,
       true},
      {"random without centers",
       noCenters,
       {},
       {},
       randomSizes + "(number_of_features is 2, num_centers is 0, init_random_weights is True)" + randomFix,
       true},
      {"sizes without random",
       notRandom,
       {},
       {},
       randomSizes + "(number_of_features is 2, num_centers is 2, init_random_weights is False)" + randomFix,
       true},
      {"two streams",
       {},
       {kmeansExampleCsv, kmeansExampleCsv},
       {"a.csv", "b.csv"},
       "k-means reads its centroids from one CSV file, 2 were given: give one file",
       false},
      {"json",
       {},
       {kmeansExampleCsv},
       {"c.json"},
       "k-means reads its centroids from a CSV file, a .json file was given",
       false},
      {"csv with numCenters",
       centers,
       {kmeansExampleCsv},
       {"c.csv"},
       fileSizes + "(number_of_features is -1, num_centers is 4, init_random_weights is False)" + fileFix,
       true},
      {"csv with numberOfFeatures",
       features,
       {kmeansExampleCsv},
       {"c.csv"},
       fileSizes + "(number_of_features is 2, num_centers is -1, init_random_weights is False)" + fileFix,
       true},
      // The centroids of a file draw nothing: the random-weight settings are refused.
      {"csv with random weights",
       random,
       {kmeansExampleCsv},
       {"c.csv"},
       "PlainModel.create: init_random_weights is set to True, which this k-means model does not read: " + fromFile,
       true},
      {"csv with a sparse rate",
       sparse,
       {kmeansExampleCsv},
       {"c.csv"},
       "PlainModel.create: sparse_rate is set to 0.5, which this k-means model does not read: " + fromFile,
       true},
      {"ragged csv",
       {},
       {"1,2\n3\n"},
       {"c.csv"},
       "Illegal CSV file: all rows must have the same number of columns: line 2 holds 1 values, line 1 holds 2; give "
       "every row as many values as the first",
       false},
      {"bad number", {}, {"1,x\n"}, {"c.csv"}, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KMeansPlain plain;
    // The call is wrapped so that one of three checks can run it, depending on the row. Each check
    // runs it once, and the model is new for each row, so no earlier attempt affects the outcome.
    const auto call = [&] { plain.init(row.hp, kmeansStreams(row.texts), row.names); };
    if (row.setting)
      EXPECT_EQ(errorOf<std::invalid_argument>(call), row.expected);
    else if (row.expected.empty())
      EXPECT_THROW(call(), std::runtime_error);
    else
      EXPECT_EQ(errorOf<std::runtime_error>(call), row.expected);
    // Whatever the reason for the refusal, the model must stay uninitialised with its count at -1.
    EXPECT_FALSE(plain.isInitialized());
    EXPECT_EQ(plain.getNumCentroids(), -1);
  }
}

TEST(KMeansPlainTest, CentroidFileLinesAndValues)
{
  // Each row: a centroid file, and the number of centroids it gives or the whole refusal.
  const struct
  {
    std::string name;
    std::string text;
    // The value is -1 for a refused file, which is also the count of a model that was never
    // initialised, so one comparison serves both outcomes.
    int numCentroids;
    std::string error;
  } rows[] = {
      {"trailing blank lines", "0,0\n10,10\n\n\n", 2, ""},
      {"crlf", "0,0\r\n10,10\r\n\r\n", 2, ""},
      {"blank line before a centroid", "0,0\n\n10,10\n", -1,
       "Illegal CSV file: line 2 is blank; blank lines may only end the file"},
      {"blank first line", "\n0,0\n", -1, "Illegal CSV file: line 1 is blank; blank lines may only end the file"},
      {"nan", "0,0\n1,nan\n", -1,
       "The k-means model's centroids must be finite numbers: line 2, column 2 of the centroid file holds nan "
       "(centroid 1, feature 1)"},
      {"infinity", "-inf,0\n", -1,
       "The k-means model's centroids must be finite numbers: line 1, column 1 of the centroid file holds -inf "
       "(centroid 0, feature 0)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KMeansPlain plain;
    std::string error;
    // The message is caught by hand so that success leaves an empty string, which is what the
    // accepted rows hold; errorOf would return "<no exception>" instead.
    try {
      plain.init({}, kmeansStreams({row.text}), {"c.csv"});
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(plain.getNumCentroids(), row.numCentroids);
    EXPECT_EQ(plain.isInitialized(), row.error.empty());
  }

  // A matrix with a NaN is refused the same way, and leaves the model uninitialised.
  KMeansPlain plain;
  DoubleTensor c({2, 2});
  c.init(std::vector<double>{0, 1, 2, 3});
  // The matrix is indexed [centroid, feature], the reverse of the stored layout, so this is
  // centroid 1, feature 0, as the message says. There is no file here, so the message names no
  // line or column.
  c.at(1, 0) = std::nan("");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { plain.setCentroids(c); }),
            "The k-means model's centroids must be finite numbers: centroid 1, feature 0 holds nan");
  EXPECT_FALSE(plain.isInitialized());
}

TEST(KMeansPlainTest, PredictRefusals)
{
  // The exposed class lets the test call predictImpl directly and so reach the model's own shape
  // check, which predict would otherwise forestall with the base's check.
  auto plain = std::make_shared<KMeansPlainExposed>();
  plain->init({}, kmeansStreams({kmeansExampleCsv}), {"c.csv"});
  const auto tensor = [](const std::vector<int>& shape) { return std::make_shared<DoubleTensor>(shape); };

  // A 3-dimensional input whose extra dimension is 1 passes the base's shape check.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              plain->predict({tensor({5, 2, 1})});
            }),
            "PlainModel.predict: input 0 has shape [5,2,1] where [samples, 2] is expected: give the samples as rows "
            "of features (x.reshape(len(x), -1))");
  // The same [5, 3] input is tried by both routes. Called directly, the forward pass gives the
  // k-means message; through predict, the base refuses first with its general wording. Both checks
  // are needed, since each route has to refuse.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              plain->predictImpl({tensor({5, 3})});
            }),
            "PlainModel.predict: the k-means model takes samples of shape [batch, 2], one row of 2 features a sample; "
            "input 0 has shape [5,3]");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              plain->predict({tensor({5, 3})});
            }),
            "PlainModel.predict: input 0: The input has shape [5,3] where the model expects [samples,2]: give each "
            "input the shape the model was built for (the same features, in the same order)");
  // An empty input list is reported as std::out_of_range, not as a shape error, when it reaches
  // the forward pass directly.
  EXPECT_THROW(plain->predictImpl({}), std::out_of_range);
  // The input has a valid shape, so the refusal is of fitting itself, in line with the refusal of
  // trainable in InitRefusals.
  EXPECT_THROW(plain->fit({tensor({5, 2})}), std::runtime_error);
  // Without centroids there is no feature count to compare with, so the state is what must be
  // reported. The type is std::runtime_error, unlike the shape refusals above.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              KMeansPlain().predict({tensor({5, 2})});
            }),
            "The k-means model has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");
}

// A sample holding a NaN is nearest to no centroid and one holding an infinity equally far from
// all: both are refused, naming the sample and the feature, rather than given a label. Large
// finite values are not the plain model's concern.
TEST(KMeansPlainTest, NonFiniteSamplesAreRefused)
{
  auto plain = std::make_shared<KMeansPlainExposed>();
  plain->init({}, kmeansStreams({kmeansExampleCsv}), {"c.csv"});
  // The three non-finite values need separate rows, because a comparison with nan is false in
  // either direction while the infinities do compare. The message must also print each value by
  // its own name.
  const struct
  {
    double value;
    std::string refusal; // empty: predicted
  } rows[] = {
      {std::nan(""), "PlainModel.predict: input 0, sample 2, feature 1 holds nan: k-means assigns finite samples only; "
                     "remove or replace the missing and infinite values"},
      {std::numeric_limits<double>::infinity(),
       "PlainModel.predict: input 0, sample 2, feature 1 holds inf: k-means assigns finite samples only; "
       "remove or replace the missing and infinite values"},
      {-std::numeric_limits<double>::infinity(),
       "PlainModel.predict: input 0, sample 2, feature 1 holds -inf: k-means assigns finite samples only; "
       "remove or replace the missing and infinite values"},
      {1e300, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // The bad value goes into the third of four samples, in the second feature, so the message has
    // to say sample 2, feature 1. A check that looked at the first sample or feature alone would
    // miss it.
    DoubleTensor x = kmeansMatrix({{1, 9}, {5, 5}, {0, 0}, {10, 10}});
    x.at(2, 1) = row.value;
    const auto in = std::make_shared<DoubleTensor>(x);
    // For 1e300 the test asks only that nothing is thrown. Its square is beyond the largest
    // double, about 1.8e308, so a squared distance overflows to infinity, and that must not be
    // mistaken for a non-finite sample.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { plain->predict({in}); }),
              row.refusal.empty() ? "<no exception>" : row.refusal);
  }
}

TEST(KMeansPlainTest, FactoryPicksKMeansForCentroidCsv)
{
  const std::vector<std::shared_ptr<PlainModel>> types = PlainModel::getAllModelTypes();
  std::vector<std::string> names;
  for (const auto& t : types)
    names.push_back(t->getClassName());
  // The factory's list must name the class exactly once; a missing entry would keep the factory
  // from offering it, and a second would be a duplicate registration.
  EXPECT_EQ(std::count(names.begin(), names.end(), "KMeansPlain"), 1);

  const auto fromStream = PlainModel::create({}, kmeansStreams({kmeansExampleCsv}), {"centroids.csv"});
  ASSERT_NE(std::dynamic_pointer_cast<KMeansPlain>(fromStream), nullptr);
  EXPECT_EQ(kmeansPredictFlat(*fromStream, {{1, 9}, {5, 5}}), (std::vector<double>{2, 0}));

  const KMeansFixture fixture = kmeansFixture();
  // This overload takes file paths instead of streams and names. The vector is spelled out so that
  // the call cannot be read as one of the other overloads.
  const auto fromFile = PlainModel::create({}, std::vector<std::string>{fixture.centroidsFile});
  ASSERT_NE(std::dynamic_pointer_cast<KMeansPlain>(fromFile), nullptr);

  // With sizes next to the file, k-means refuses and says why: num_centers marks it, so its reason
  // is the answer.
  PlainModelHyperParams centers;
  centers.numCenters = 4;
  // The factory reports the refusal as std::runtime_error, whereas init called directly throws
  // std::invalid_argument for the same settings, so code that catches one type has to know which
  // entry point it uses.
  const std::string msg = errorOf<std::runtime_error>(
      [&] { PlainModel::create(centers, kmeansStreams({kmeansExampleCsv}), {"centroids.csv"}); });
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The rest of the message is left open, and the whole text is printed on failure.
  EXPECT_EQ(msg.rfind("k-means takes its sizes from the centroid file (number_of_features is -1, num_centers is 4, "
                      "init_random_weights is False): leave number_of_features and num_centers at -1",
                      0),
            0u)
      << msg;
  EXPECT_EQ(msg.find("Assertion failed"), std::string::npos);
}

TEST(KMeansPlainTest, FixtureLabels)
{
  const KMeansFixture fixture = kmeansFixture();
  const auto plain = kmeansPlainFromCsv(fixture.centroidsCsv);
  EXPECT_EQ(plain->getNumCentroids(), 4);
  EXPECT_EQ(plain->getNumFeatures(), 3);
  const std::vector<double> got = kmeansPredictFlat(*plain, fixture.samples);
  // The labels are stored apart from the model and converted to double for the comparison. The
  // persistence tests hold the encrypted model to the same labels, so both models answer to one
  // reference.
  EXPECT_EQ(got, std::vector<double>(fixture.labels.begin(), fixture.labels.end()));
}

TEST(KMeansPlainTest, DebugPrintAndTwin)
{
  const auto plain = kmeansPlainFromCsv(kmeansExampleCsv);
  std::ostringstream none;
  plain->debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  plain->debugPrint("model", VERBOSITY_REGULAR, out);
  const std::vector<std::string> lines = linesOf(out.str());
  // One heading, three centroids, the mode line and the two shape lines make 1 + 3 + 1 + 2 = 7.
  // The index of the second to last line is therefore 5, directly after the mode line.
  ASSERT_EQ(lines.size(), 7u);
  // One centroid per row, under the model's kind (it printed "KMeansPlain model:" and the centroids
  // one per column, inside a tensor's print).
  EXPECT_EQ(lines[0], "model: k-means model of 3 centroids of 2 features:");
  EXPECT_EQ(lines[1], "0 0");
  EXPECT_EQ(lines[2], "10 10");
  EXPECT_EQ(lines[3], "0 10");
  EXPECT_EQ(lines[4], "Plain model in predict mode (trainable=False, verbose=False)");
  EXPECT_EQ(lines[lines.size() - 2], "Expecting input of shape [batch,2]");
  EXPECT_EQ(lines.back(), "Returning output of shape [1,batch], where the i'th element is the index of the closest "
                          "centroid of the i'th sample");
  std::ostringstream uninitialised;
  // Printing needs the centroids, so an uninitialised model refuses it with the same message as
  // predict.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { KMeansPlain().debugPrint("", VERBOSITY_REGULAR, uninitialised); }),
            "The k-means model has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");

  auto he = testMockup();
  // The twin is the encrypted counterpart of the plain model, bound to the given context but still
  // without centroids; it has to be initialised before use. Comparing addresses checks that it
  // refers to this very context and not to a copy.
  const std::shared_ptr<HeModel> twin = plain->getEmptyHeModel(*he);
  ASSERT_NE(std::dynamic_pointer_cast<KMeans>(twin), nullptr);
  EXPECT_FALSE(twin->isInitialized());
  EXPECT_EQ(&twin->getHeContext(), he.get());
}

} // namespace orvane::test
