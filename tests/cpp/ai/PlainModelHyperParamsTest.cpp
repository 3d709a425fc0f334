/*
 * Checks how a PlainModelHyperParams record is filled from JSON, saved to and loaded from its
 * binary form, and validated. Helpers turn a record into text, so a test compares whole records in
 * one expectation, and busyHyperParams supplies a record away from its defaults to show what a
 * load changes or leaves alone. The refusal tests give a loader a bad document or bad bytes,
 * expect an exception and compare the record's text with its former state. Byte offsets in the
 * binary tests are worked out by hand from field order and widths, so they must move together with
 * the saved layout.
 */
#include "ai/model/PlainModelHyperParams.h"
#include "common/ErrorText.h"
#include "hebase/utils/JsonWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace orvane;
using orvane::test::errorOf;

namespace {

// Loads the JSON text on top of `into`, which defaults to a fresh record. The parameter is a copy,
// so the caller gets the result only through the return value. Passing an earlier result back in
// shows what a second load does to fields that already hold values.
PlainModelHyperParams hyperParamsFromJson(const std::string& text, PlainModelHyperParams into = {})
{
  std::istringstream in(text);
  into.load(in);
  return into;
}

// Returns the binary form as a string, so tests can measure, patch or cut it. Saving does not
// check the values: the tests below rely on this to write records with a batch size of 0, counts
// beyond their bounds or a NaN, which loadBin must then refuse.
std::string hyperParamsBytes(const PlainModelHyperParams& h)
{
  std::ostringstream out;
  h.saveBin(out);
  return out.str();
}

// A record whose every field differs from its default.
PlainModelHyperParams busyHyperParams()
{
  PlainModelHyperParams h;
  // Neither loader sets debugMode: the JSON test switches it off in its expected record, and the
  // binary test expects it to stay false after a load.
  h.debugMode = true;
  h.verbose = h.trainable = h.initRandomWeights = true;
  h.minRandValue = -2;
  h.maxRandValue = 3;
  h.sparseRate = 0.25;
  h.fitHyperParams.fitBatchSize = 16;
  h.fitHyperParams.learningRate = 0.01;
  h.fitHyperParams.numberOfIterations = 5;
  h.fitHyperParams.numberOfEpochs = 6;
  h.numberOfFeatures = 12;
  h.modelSubclass = "resnet";
  h.logisticRegressionActivation = LRActivationType::SIGN;
  h.negateSigmoidInput = true;
  h.numberOfClasses = 4;
  h.useLinearRegressionEstimator = false;
  h.linearRegressionDistributionX = LR_NORMAL_DISTRIBUTION;
  h.linearRegressionMinX = -1;
  h.linearRegressionMaxX = 9;
  h.linearRegressionMeanX = 2;
  h.linearRegressionStdX = 0.5;
  h.inverseApproximationPrecision = 7;
  h.p = 3;
  h.d = 1;
  h.q = 2;
  h.numValuesUsedForPrediction = 20;
  h.numSamples = 100;
  h.mu = 0.1;
  h.phi = {0.5, -0.25};
  h.theta1 = 0.3;
  h.varw = 1.5;
  h.numCenters = 8;
  h.featuresScaleTarget = 250;
  h.featuresBinSize = 2;
  h.gRep = 5;
  h.fRep = 2;
  h.featureRanges = {{0, 1}, {-5, 5}};
  h.numberOfCachedNodes = 7;
  h.storeThresholds = h.roundBeforeStoringThresholds = true;
  h.modelSpecifiedFixedBatchSize = h.plainPolyActivationCoeffsInEncryptedNn = h.plainBatchNormInEncryptedNn = true;
  h.amlDelta = 0.75;
  h.amlIterations = 3;
  h.numAccounts = 40;
  return h;
}

// The fields of the binary form, as text (NaN prints as nan).
std::string binaryFieldsText(const PlainModelHyperParams& h)
{
  std::ostringstream out;
  // Comparing text instead of values lets NaN defaults match each other, since NaN never equals
  // NaN. An unset batch size prints as -99, a value no valid batch size can have, so unset and set
  // stay distinct. The stream keeps its default six significant digits, which is enough for the
  // values used here. A field added to the binary form has to be added here too, or the round-trip
  // test will not notice it.
  out << h.verbose << h.trainable << h.initRandomWeights << "," << h.minRandValue << "," << h.maxRandValue << ","
      << h.sparseRate << "," << h.fitHyperParams.fitBatchSize.value_or(-99) << "," << h.fitHyperParams.learningRate
      << "," << h.fitHyperParams.numberOfIterations << "," << h.fitHyperParams.numberOfEpochs << ","
      << h.numberOfFeatures << "," << h.modelSubclass << "," << static_cast<int>(h.logisticRegressionActivation)
      << h.negateSigmoidInput << "," << h.numberOfClasses << h.useLinearRegressionEstimator << ","
      << h.linearRegressionDistributionX << "," << h.linearRegressionMinX << "," << h.linearRegressionMaxX << ","
      << h.linearRegressionMeanX << "," << h.linearRegressionStdX << "," << h.inverseApproximationPrecision << ","
      << h.p << h.d << h.q << "," << h.numValuesUsedForPrediction << "," << h.numSamples << "," << h.mu << ",[";
  for (double v : h.phi)
    out << v << ",";
  out << "]," << h.theta1 << "," << h.varw << "," << h.numCenters << "," << h.featuresScaleTarget << ","
      << h.featuresBinSize << "," << h.gRep << "," << h.fRep << ",[";
  // Lists print each entry followed by a comma inside brackets, so the number of entries shows as
  // well as their values: the ranges of busyHyperParams give [0:1,-5:5,] and an empty list gives
  // [].
  for (const auto& [lo, hi] : h.featureRanges)
    out << lo << ":" << hi << ",";
  out << "]," << h.modelSpecifiedFixedBatchSize << h.plainPolyActivationCoeffsInEncryptedNn
      << h.plainBatchNormInEncryptedNn << "," << h.amlDelta << "," << h.amlIterations << "," << h.numAccounts;
  return out.str();
}

// Every field, the four outside the binary form included.
std::string allFieldsText(const PlainModelHyperParams& h)
{
  // The bools are promoted to int, so they print as 0 or 1. For busyHyperParams the part after the
  // bar is 1711: debugMode 1, seven cached nodes, then the two threshold flags. A default record
  // gives 01000, with ten cached nodes in the middle.
  return binaryFieldsText(h) + "|" + std::to_string(h.debugMode) + std::to_string(h.numberOfCachedNodes) +
         std::to_string(h.storeThresholds) + std::to_string(h.roundBeforeStoringThresholds);
}

// Size of the binary form after the feature-range count: three flags, two doubles, an int32.
constexpr std::size_t HYPER_PARAMS_TAIL_BYTES = 3 + 16 + 4;

} // namespace

TEST(PlainModelHyperParamsTest, DefaultsAndAnEmptyDocument)
{
  const PlainModelHyperParams h = hyperParamsFromJson("{}");
  // An empty document must leave each printed field at its default. The numberOfClassesGiven flag
  // is not part of this text, so it needs the expectations of its own further down.
  EXPECT_EQ(allFieldsText(h), allFieldsText(PlainModelHyperParams()));
  EXPECT_EQ(h.logisticRegressionActivation, LRActivationType::SIGMOID_POLY_9);
  EXPECT_EQ(h.linearRegressionDistributionX, LR_UNIFORM_DISTRIBUTION);
  EXPECT_FALSE(h.fitHyperParams.fitBatchSize.has_value());
  EXPECT_EQ(h.fitHyperParams.numberOfEpochs, 1);
  EXPECT_EQ(h.fitHyperParams.numberOfIterations, 1);
  EXPECT_DOUBLE_EQ(h.fitHyperParams.learningRate, 0.1);
  EXPECT_DOUBLE_EQ(h.featuresScaleTarget, 500);
  // NaN marks these three as not set. They need isnan, because an equality check against NaN fails
  // even when both sides are NaN.
  EXPECT_TRUE(std::isnan(h.mu) && std::isnan(h.theta1) && std::isnan(h.varw));
  EXPECT_EQ(h.numberOfCachedNodes, 10);
  EXPECT_EQ(h.numberOfClasses, 2);
  EXPECT_FALSE(h.numberOfClassesGiven);
  EXPECT_EQ(h.numberOfFeatures, -1);
  // The key marks the count as given, even at the default's value.
  EXPECT_TRUE(hyperParamsFromJson(R"({"numberOfClasses": 2})").numberOfClassesGiven);
}

TEST(PlainModelHyperParamsTest, EveryKeySetsItsField)
{
  // The values mirror busyHyperParams one for one, so a key that is misspelled or wired to the
  // wrong field shows up as a difference in the text. The last key, unknownKey, belongs to no
  // field and shows that unknown keys are ignored instead of refused. When a JSON key is added,
  // extend this document and busyHyperParams together.
  const std::string text = R"({"verbose": true, "trainable": true, "initRandomWeights": true, "minRandValue": -2,
    "maxRandValue": 3, "sparseRate": 0.25, "fitBatchSize": 16, "learningRate": 0.01, "numberOfIterations": 5,
    "numberOfEpochs": 6, "numberOfFeatures": 12, "modelSubclass": "resnet", "logisticRegressionActivation": "sign",
    "negateSigmoidInput": true, "numberOfClasses": 4, "useLinearRegressionEstimator": false,
    "linearRegressionDistributionX": "normal", "linearRegressionMinX": -1, "linearRegressionMaxX": 9,
    "linearRegressionMeanX": 2, "linearRegressionStdX": 0.5, "inverseApproximationPrecision": 7, "p": 3, "d": 1,
    "q": 2, "numValuesUsedForPrediction": 20, "numSamples": 100, "mu": 0.1, "phi": [0.5, -0.25], "theta1": 0.3,
    "varw": 1.5, "numCenters": 8, "featuresScaleTarget": 250, "featuresBinSize": 2, "gRep": 5, "fRep": 2,
    "featureRanges": [[0, 1], [-5, 5]], "numberOfCachedNodes": 7, "storeThresholds": true,
    "roundBeforeStoringThresholds": true, "modelSpecifiedFixedBatchSize": true,
    "plainPolyActivationCoeffsInEncryptedNn": true, "plainBatchNormInEncryptedNn": true, "amlDelta": 0.75,
    "amlIterations": 3, "numAccounts": 40, "unknownKey": 1})";
  PlainModelHyperParams expected = busyHyperParams();
  // The document has no debugMode key, so the loaded record keeps the default false while
  // busyHyperParams has true.
  expected.debugMode = false;
  EXPECT_EQ(allFieldsText(hyperParamsFromJson(text)), allFieldsText(expected));
}

TEST(PlainModelHyperParamsTest, EnumerationTextsAreLowerCase)
{
  // The poly names end in _approximation in JSON though the enumerators do not. These texts are
  // part of the file format: changing one makes existing JSON documents fail with the invalid
  // value error checked below.
  const std::pair<const char*, LRActivationType> activations[] = {
      {"sigmoid_poly_3_approximation", LRActivationType::SIGMOID_POLY_3},
      {"sigmoid_poly_7_approximation", LRActivationType::SIGMOID_POLY_7},
      {"sigmoid_poly_9_approximation", LRActivationType::SIGMOID_POLY_9},
      {"sign", LRActivationType::SIGN},
      {"none", LRActivationType::NONE}};
  for (const auto& [text, value] : activations)
    EXPECT_EQ(hyperParamsFromJson(std::string("{\"logisticRegressionActivation\": \"") + text + "\"}")
                  .logisticRegressionActivation,
              value)
        << text;
  const std::pair<const char*, LRDistribution> distributions[] = {
      {"unknown", LR_UNKNOWN_DISTRIBUTION}, {"uniform", LR_UNIFORM_DISTRIBUTION}, {"normal", LR_NORMAL_DISTRIBUTION}};
  for (const auto& [text, value] : distributions)
    EXPECT_EQ(hyperParamsFromJson(std::string("{\"linearRegressionDistributionX\": \"") + text + "\", \"p\": 4}")
                  .linearRegressionDistributionX,
              value)
        << text;

  // Matching is case-sensitive. A wrong spelling is refused with the offending text quoted,
  // instead of falling back to the default activation or distribution.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { hyperParamsFromJson(R"({"logisticRegressionActivation": "SIGN"})"); }),
            "Hyperparameters \"logisticRegressionActivation\" attribute has an invalid value: SIGN");
  EXPECT_EQ(
      errorOf<std::invalid_argument>([] { hyperParamsFromJson(R"({"linearRegressionDistributionX": "Normal"})"); }),
      "Hyperparameters \"linearRegressionDistributionX\" attribute has an invalid value: Normal");
}

TEST(PlainModelHyperParamsTest, FitKeysAreReadAtTheTopLevelOnly)
{
  // The fit settings live in a nested struct in C++, but their JSON keys sit beside the others at
  // the top level, so fitBatchSize here lands in fitHyperParams.fitBatchSize.
  const PlainModelHyperParams top = hyperParamsFromJson(R"({"fitBatchSize": 16, "trainable": true})");
  EXPECT_EQ(top.fitHyperParams.fitBatchSize, 16);
  EXPECT_TRUE(top.trainable);
  // An object named fitHyperParams is treated like an unknown key: no error is raised, and the 16
  // and the 9 inside it are not read. The batch size stays unset and the epochs stay at their
  // default of 1.
  const PlainModelHyperParams nested =
      hyperParamsFromJson(R"({"fitHyperParams": {"fitBatchSize": 16, "numberOfEpochs": 9}})");
  EXPECT_FALSE(nested.fitHyperParams.fitBatchSize.has_value());
  EXPECT_EQ(nested.fitHyperParams.numberOfEpochs, 1);
}

TEST(PlainModelHyperParamsTest, FeatureRangesAreAppendedPhiIsReplaced)
{
  // The first range has three numbers. Only the first two are used, so [0, 1, 7] becomes the pair
  // 0 to 1. Extra numbers are tolerated, while fewer than two are refused, as the refusal test
  // shows.
  const std::string text = R"({"featureRanges": [[0, 1, 7], [2, 3]], "phi": [1, 2, 3]})";
  const PlainModelHyperParams once = hyperParamsFromJson(text);
  EXPECT_EQ(once.featureRanges, (std::vector<std::pair<double, double>>{{0, 1}, {2, 3}}));
  // Loading the same text into the first result tells the two lists apart: the two ranges become
  // four, in loading order, while phi still has its three values. Code that reuses a record for a
  // second load must clear featureRanges itself if it wants only the new ones.
  const PlainModelHyperParams twice = hyperParamsFromJson(text, once);
  EXPECT_EQ(twice.featureRanges, (std::vector<std::pair<double, double>>{{0, 1}, {2, 3}, {0, 1}, {2, 3}}));
  EXPECT_EQ(twice.phi, (std::vector<double>{1, 2, 3}));
}

TEST(PlainModelHyperParamsTest, JsonRefusalsChangeNothing)
{
  // One refused document, with the name shown on failure and the exact message expected. These are
  // errors of content in well-formed JSON, and they are reported as std::invalid_argument.
  struct Row
  {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each document sets fields before the one that fails; those used to keep their new values.
  const std::vector<Row> rows = {
      {"short feature range", R"({"verbose": true, "numberOfFeatures": 3, "featureRanges": [[0, 1], [2]]})",
       "Hyperparameters \"featureRanges\" element 1 holds fewer than two numbers"},
      {"number as a feature range", R"({"verbose": true, "featureRanges": [5]})",
       "Hyperparameters \"featureRanges\" element 0 holds fewer than two numbers"},
      {"bad activation", R"({"verbose": true, "learningRate": 2, "logisticRegressionActivation": "Sign"})",
       "Hyperparameters \"logisticRegressionActivation\" attribute has an invalid value: Sign"},
      {"fit batch size 0", R"({"verbose": true, "fitBatchSize": 0})",
       "Hyperparameters fit_hyper_params.fit_batch_size (\"fitBatchSize\" in a JSON file) must be positive (or None: "
       "not set), 0 given: set it to 1 or more, or to None"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainModelHyperParams h;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { h = hyperParamsFromJson(row.text, h); }), row.expected);
    EXPECT_EQ(allFieldsText(h), allFieldsText(PlainModelHyperParams()));
  }
  PlainModelHyperParams h;
  // A value of the wrong JSON kind, and text that is not valid JSON, give std::runtime_error
  // instead of std::invalid_argument. Here load is called on h itself, and verbose comes before
  // the failing key, so the comparison shows that a load which fails midway does not leave verbose
  // set.
  std::istringstream wrongKind(R"({"verbose": true, "numberOfClasses": "many"})");
  EXPECT_THROW(h.load(wrongKind), std::runtime_error);
  EXPECT_EQ(allFieldsText(h), allFieldsText(PlainModelHyperParams()));
  std::istringstream malformed(R"({"verbose": )");
  EXPECT_THROW(h.load(malformed), std::runtime_error);
  // A default-constructed JsonWrapper holds no document. Loading from it is an error, unlike
  // loading the empty document {}, which succeeds and changes nothing.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { h.load(JsonWrapper()); }), "This JsonWrapper object is not initialized");
}

TEST(PlainModelHyperParamsTest, LoadsAFile)
{
  // The process id in the name keeps test processes that run at the same time from overwriting or
  // deleting each other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("orvane_hyper_params_" + std::to_string(getpid()) + ".json");
  {
    // The inner block ends the stream's lifetime, which flushes and closes the file. Without it,
    // load could read a file whose text is still in the stream's buffer.
    std::ofstream out(path);
    out << R"({"numCenters": 5, "phi": [1.5]})";
  }
  PlainModelHyperParams h;
  h.load(path.string());
  // The file is removed before the expectations, so a failing one leaves nothing behind. The
  // removal also sets up the last check, where loading the same path must report the missing file
  // with the path and the system's reason.
  std::filesystem::remove(path);
  EXPECT_EQ(h.numCenters, 5);
  EXPECT_EQ(h.phi, (std::vector<double>{1.5}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { h.load(path.string()); }),
            "Failed to open file " + path.string() + ": No such file or directory");
}

TEST(PlainModelHyperParamsTest, BinaryRoundTripLeavesOutFourFields)
{
  const PlainModelHyperParams busy = busyHyperParams();
  PlainModelHyperParams fresh;
  std::istringstream in(hyperParamsBytes(busy));
  fresh.loadBin(in);
  // The load must consume exactly what the save wrote. Bytes left over would mean the two sides
  // disagree about the layout, and would shift whatever follows the record in a larger stream.
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
  // Only the binary fields are compared, because allFieldsText would differ in the part after the
  // bar: 1711 in the saved record against 01000 in the fresh one.
  EXPECT_EQ(binaryFieldsText(fresh), binaryFieldsText(busy));
  // debugMode, numberOfCachedNodes (7 -> 10), storeThresholds (true -> false) and the rounding flag stay.
  EXPECT_FALSE(fresh.debugMode);
  EXPECT_EQ(fresh.numberOfCachedNodes, 10);
  EXPECT_FALSE(fresh.storeThresholds);
  EXPECT_FALSE(fresh.roundBeforeStoringThresholds);

  // The receiving record's feature ranges are kept and the loaded ones appended; phi is replaced.
  PlainModelHyperParams holding;
  // Both lists start out filled, and phi with three values where the saved one has two, so
  // appending, replacing and overwriting in place would each give a different result. The binary
  // loader treats the lists just as the JSON loader does.
  holding.featureRanges = {{9, 10}};
  holding.phi = {7, 7, 7};
  std::istringstream again(hyperParamsBytes(busy));
  holding.loadBin(again);
  EXPECT_EQ(holding.featureRanges, (std::vector<std::pair<double, double>>{{9, 10}, {0, 1}, {-5, 5}}));
  EXPECT_EQ(holding.phi, busy.phi);
}

TEST(PlainModelHyperParamsTest, UnsetFitBatchSizeWritesOnlyItsFlag)
{
  PlainModelHyperParams unset;
  PlainModelHyperParams set;
  set.fitHyperParams.fitBatchSize = 32;
  // The flag is written in both cases and the int32 value only when the batch size is set, which
  // accounts for the four bytes. Offsets of fields after the batch size therefore depend on
  // whether it is set.
  EXPECT_EQ(hyperParamsBytes(set).size(), hyperParamsBytes(unset).size() + 4);

  PlainModelHyperParams fresh;
  std::istringstream in(hyperParamsBytes(unset));
  fresh.loadBin(in);
  EXPECT_FALSE(fresh.fitHyperParams.fitBatchSize.has_value());
  PlainModelHyperParams holding;
  holding.fitHyperParams.fitBatchSize = 8;
  std::istringstream again(hyperParamsBytes(unset));
  holding.loadBin(again);
  // An unset batch size in the stream means no value to assign, not a request to clear. The
  // receiving record keeps its 8, so load into a fresh record when an unset batch size has to come
  // through as unset.
  EXPECT_EQ(holding.fitHyperParams.fitBatchSize, 8);
}

TEST(PlainModelHyperParamsTest, BinaryRefusalsChangeNothing)
{
  const std::string bytes = hyperParamsBytes(PlainModelHyperParams());
  // The default record has no feature ranges, so its 8-byte range count sits directly before the
  // tail. Counting back from the end avoids adding up the width of each field in front of it.
  const std::size_t rangesAt = bytes.size() - HYPER_PARAMS_TAIL_BYTES - 8;
  // Three flags, three doubles, the fitting settings (17 bytes, batch size unset), an int32 and an
  // empty string come before the activation.
  const std::size_t activationAt = 3 + 24 + 17 + 4 + 5;
  // Overwrites the value's own bytes at the given offset in a copy of the saved form, keeping its
  // length. The argument's type decides how many bytes are replaced, hence the explicit uint64_t
  // and int32_t: a plain 100001 would be an int and patch only half of the 8-byte count.
  const auto patched = [&](std::size_t at, const auto& value) {
    std::string res = bytes;
    res.replace(at, sizeof(value), std::string(reinterpret_cast<const char*>(&value), sizeof(value)));
    return res;
  };
  PlainModelHyperParams zeroBatch;
  // A batch size of 0 is stored as set, flag and value both, so the loader meets the number itself
  // and has to refuse it.
  zeroBatch.fitHyperParams.fitBatchSize = 0;

  struct Row
  {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The two range counts test the bound just past its limit of 100000 and far beyond it, where 1
  // shifted by 62 is 4611686018427387904. A count must be refused before it is used to reserve
  // memory or to loop.
  const std::vector<Row> rows = {
      {"feature range count above the bound", patched(rangesAt, uint64_t(100001)),
       "The loaded value (100001) is larger than the specified maximum "
       "(100000)."},
      {"huge feature range count", patched(rangesAt, uint64_t(1) << 62),
       "The loaded value (4611686018427387904) is larger than the specified "
       "maximum (100000)."},
      {"stored fit batch size 0", hyperParamsBytes(zeroBatch),
       "The saved fit hyper-parameters cannot be loaded: the stored fit batch size 0 is not positive"},
      {"unknown activation", patched(activationAt, int32_t(5)),
       "The saved hyper-parameters cannot be loaded: unknown logistic regression activation 5"},
  };
  // The target starts from the busy record, not from defaults. The patched bytes hold mainly
  // default values, so a field copied into the target before the failure would show up as a
  // difference.
  const PlainModelHyperParams original = busyHyperParams();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainModelHyperParams target = original;
    std::istringstream in(row.bytes);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.loadBin(in); }), row.expected);
    EXPECT_EQ(allFieldsText(target), allFieldsText(original));
  }
  // A form cut inside the feature ranges: the pairs read so far are not appended.
  PlainModelHyperParams target = original;
  const std::string withRanges = hyperParamsBytes(busyHyperParams());
  // The cut removes the 23 tail bytes and four more, half of the last double. The first pair, 0 to
  // 1, can then be read in full and the second, -5 to 5, cannot, so the loader fails with one good
  // pair in hand and still must not append it.
  std::istringstream cut(withRanges.substr(0, withRanges.size() - HYPER_PARAMS_TAIL_BYTES - 4));
  EXPECT_THROW(target.loadBin(cut), std::runtime_error);
  EXPECT_EQ(allFieldsText(target), allFieldsText(original));
}

// Every count of the record, with its bounds: a value above the maximum or below the minimum (a
// negative count: -1 where -1 means "not given") is refused by both loaders and by validate,
// naming the bound, and leaves the record unchanged; the bounds themselves load.
TEST(PlainModelHyperParamsTest, CountsOutsideTheirBoundsAreRefusedAtLoad)
{
  using H = PlainModelHyperParams;
  struct Row
  {
    const char* key;
    // Takes a double for each field, so int fields, the optional batch size and the double
    // amlIterations share one signature and one loop.
    std::function<void(H&, double)> set;
    double minimum;
    double maximum;
    const char* binaryLoader; // nullptr: the binary form does not carry the field
  };
  // Builds a setter from a pointer to an int member. The pointer is captured by value because the
  // setter outlives this call. Members of the nested fit struct cannot be named this way, and
  // amlIterations is a double, so those rows write their own lambda.
  const auto intField = [](int H::*field) { return [field](H& h, double v) { h.*field = static_cast<int>(v); }; };
  const char* plain = "The saved hyper-parameters cannot be loaded:";
  const char* fit = "The saved fit hyper-parameters cannot be loaded:";
  const std::vector<Row> rows = {
      {"numberOfEpochs", [](H& h, double v) { h.fitHyperParams.numberOfEpochs = static_cast<int>(v); }, 0,
       FitHyperParams::MAX_EPOCHS, fit},
      {"numberOfIterations", [](H& h, double v) { h.fitHyperParams.numberOfIterations = static_cast<int>(v); }, 0,
       FitHyperParams::MAX_ITERATIONS, fit},
      {"fitBatchSize", [](H& h, double v) { h.fitHyperParams.fitBatchSize = static_cast<int>(v); }, 1,
       FitHyperParams::MAX_FIT_BATCH_SIZE, fit},
      {"numberOfFeatures", intField(&H::numberOfFeatures), -1, H::MAX_COUNT, plain},
      {"numberOfClasses", intField(&H::numberOfClasses), 0, H::MAX_COUNT, plain},
      {"inverseApproximationPrecision", intField(&H::inverseApproximationPrecision), 0, H::MAX_REPETITIONS, plain},
      {"p", intField(&H::p), 0, H::MAX_COUNT, plain},
      {"d", intField(&H::d), 0, H::MAX_COUNT, plain},
      {"q", intField(&H::q), 0, H::MAX_COUNT, plain},
      {"numValuesUsedForPrediction", intField(&H::numValuesUsedForPrediction), -1, H::MAX_COUNT, plain},
      {"numSamples", intField(&H::numSamples), -1, H::MAX_COUNT, plain},
      {"numCenters", intField(&H::numCenters), -1, H::MAX_COUNT, plain},
      {"gRep", intField(&H::gRep), 0, H::MAX_REPETITIONS, plain},
      {"fRep", intField(&H::fRep), 0, H::MAX_REPETITIONS, plain},
      {"numberOfCachedNodes", intField(&H::numberOfCachedNodes), 0, H::MAX_COUNT, nullptr},
      {"numAccounts", intField(&H::numAccounts), 0, H::MAX_COUNT, plain},
      {"amlIterations", [](H& h, double v) { h.amlIterations = v; }, 0, H::MAX_AML_ITERATIONS, plain},
  };
  const H original = busyHyperParams();
  // Goes through int64_t because to_string of a double prints decimals: the bound 100000 would
  // read 100000.000000 and match no message.
  const auto number = [](double v) { return std::to_string(static_cast<int64_t>(v)); };
  for (const Row& row : rows) {
    for (const bool below : {false, true}) {
      SCOPED_TRACE(std::string(row.key) + (below ? " below" : " above"));
      const double bound = below ? row.minimum : row.maximum;
      // One step past the bound. For numberOfEpochs the pairs are 10000 and 10001 above, and 0 and
      // -1 below; for numberOfFeatures the lower pair is -1 and -2.
      const double outside = below ? row.minimum - 1 : row.maximum + 1;
      // The positive fit batch size keeps its own message.
      const bool batchBelow = below && std::string(row.key) == "fitBatchSize";
      // Every count is named as Python sets it, with its JSON key.
      const std::map<std::string, std::string> pythonNames = {
          {"numberOfEpochs", "fit_hyper_params.number_of_epochs"},
          {"numberOfIterations", "fit_hyper_params.number_of_iterations"},
          {"fitBatchSize", "fit_hyper_params.fit_batch_size"},
          {"numberOfFeatures", "number_of_features"},
          {"numberOfClasses", "number_of_classes"},
          {"inverseApproximationPrecision", "inverse_approximation_precision"},
          {"p", "p"},
          {"d", "d"},
          {"q", "q"},
          {"numValuesUsedForPrediction", "num_values_used_for_prediction"},
          {"numSamples", "num_samples"},
          {"numCenters", "num_centers"},
          {"gRep", "grep"},
          {"fRep", "frep"},
          {"numberOfCachedNodes", "number_of_cached_nodes"},
          {"numAccounts", "num_accounts"},
          {"amlIterations", "aml_iterations"}};
      // The lookup with at throws for a key that is not in the map, so a new row in the table
      // needs a Python name here as well. An example of the result: number_of_features
      // ("numberOfFeatures" in a JSON file).
      const std::string named = pythonNames.at(row.key) + " (\"" + std::string(row.key) + "\" in a JSON file)";
      // The ARIMA orders: the record takes far more than the model, and the refusal says what it takes.
      const std::map<std::string, std::string> used = {
          {"p", "; the models use an int of 1 to 10, the orders p that ARIMA takes"},
          {"d", "; the models use 0 or 1, the orders d that ARIMA takes"},
          {"q", "; the models use 1, the only order q that ARIMA takes"}};
      const std::string usedText = used.count(row.key) != 0 ? used.at(row.key) : "";
      // Load and validate share this text. For numberOfFeatures set to -2 it ends in: must be at
      // least -1 (-1: not given), -2 given: set it to -1 or more. The note in brackets appears
      // only where the minimum is -1, since there -1 is a permitted marker and not a count.
      const std::string jsonError =
          batchBelow ? "Hyperparameters fit_hyper_params.fit_batch_size (\"fitBatchSize\" in a JSON file) must be "
                       "positive (or None: not set), 0 given: set it to 1 or more, or to None"
                     : "Hyperparameters " + named + " must be " + (below ? "at least " : "at most ") + number(bound) +
                           (below && bound == -1 ? " (-1: not given)" : "") + ", " + number(outside) +
                           " given: set it to " + number(bound) + (below ? " or more" : " or less") + usedText;
      // JSON: the bound loads, one beyond it is refused.
      EXPECT_NO_THROW(hyperParamsFromJson("{\"" + std::string(row.key) + "\": " + number(bound) + "}"));
      H target = original;
      EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  std::istringstream in("{\"" + std::string(row.key) + "\": " + number(outside) + "}");
                  target.load(in);
                }),
                jsonError);
      EXPECT_EQ(allFieldsText(target), allFieldsText(original));
      // validate: the same refusal of a record set field by field.
      H set = original;
      // Setting the field directly bypasses the loaders, so validate is the only check left for a
      // record built in code. The same record is then put back to the bound, which shows that the
      // one field was the sole reason for the refusal.
      row.set(set, outside);
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { set.validate(); }), jsonError);
      row.set(set, bound);
      EXPECT_NO_THROW(set.validate());
      if (row.binaryLoader == nullptr)
        continue;
      // Binary: a saved record holding the bound loads, one holding a value beyond it is refused.
      H atBound;
      // Starts from a default record, so the field under test is the only one away from its
      // default and a refusal cannot come from another field.
      row.set(atBound, bound);
      std::istringstream good(hyperParamsBytes(atBound));
      H loaded;
      EXPECT_NO_THROW(loaded.loadBin(good));
      H beyond;
      row.set(beyond, outside);
      std::istringstream bad(hyperParamsBytes(beyond));
      // The binary loader names the field by its JSON key and throws std::runtime_error, where
      // JSON and validate use the Python name and std::invalid_argument. The prefix tells whether
      // the fit settings or the main record refused it.
      const std::string binaryError =
          batchBelow ? "The saved fit hyper-parameters cannot be loaded: the stored fit batch size 0 is not positive"
                     : std::string(row.binaryLoader) + " the stored " + row.key + " " + number(outside) + " is " +
                           (below ? "below the minimum " : "above the maximum ") + number(bound);
      EXPECT_EQ(errorOf<std::runtime_error>([&] { target.loadBin(bad); }), binaryError);
      EXPECT_EQ(allFieldsText(target), allFieldsText(original));
    }
  }
  // A fractional number of AML iterations below 0 is negative too.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { hyperParamsFromJson(R"({"amlIterations": -0.5})"); }),
            "Hyperparameters aml_iterations (\"amlIterations\" in a JSON file) must be at least 0, -0.5 given: set "
            "it to 0 or more");
}

// One changed byte in the saved number of epochs (1 becomes 16777217) no longer makes a fit run
// for days: the load is refused. The same for a NaN number of AML iterations.
TEST(PlainModelHyperParamsTest, AChangedByteInASavedCountIsRefused)
{
  std::string bytes = hyperParamsBytes(PlainModelHyperParams());
  // Three flags and three doubles, then numberOfIterations and numberOfEpochs (int32 each).
  const std::size_t epochsAt = 3 + 24 + 4;
  // Guards the hand-computed offset 31: the default number of epochs is 1, and its lowest byte
  // comes first. If the layout changes, the test stops here instead of patching some other field.
  ASSERT_EQ(bytes[epochsAt], 1);
  // The fourth byte of the int32 counts in units of 16777216, so setting it to 1 turns the stored
  // 1 into 16777217.
  bytes[epochsAt + 3] = 1;
  PlainModelHyperParams target;
  std::istringstream in(bytes);
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { target.loadBin(in); }),
      "The saved fit hyper-parameters cannot be loaded: the stored numberOfEpochs 16777217 is above the maximum 10000");
  EXPECT_EQ(target.fitHyperParams.numberOfEpochs, 1);

  PlainModelHyperParams nanIterations;
  // NaN compares false with both bounds, so a check written only as less than the minimum or
  // greater than the maximum would let it through. The loader has to catch it, and reports it as
  // above the maximum.
  nanIterations.amlIterations = std::nan("");
  std::istringstream nanIn(hyperParamsBytes(nanIterations));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.loadBin(nanIn); }),
            "The saved hyper-parameters cannot be loaded: the stored amlIterations nan is above the maximum 100000");
}
