/*
 * Fills, checks and serialises the record of plain-model settings. The JSON loaders narrow down
 * from file to stream to parsed document, and that last overload does the field-by-field work.
 * Both it and the binary loader change a copy of the record, check it, and move it over the
 * original at the end, so a throw on the way leaves the record as it was. One table of counts with
 * their bounds drives the check after a JSON load, the check after a binary load and the lookup of
 * bounds by name. The binary form carries no field names, so its writer and reader must keep the
 * same sequence of fields and widths.
 */
#include "ai/model/PlainModelHyperParams.h"

#include "ai/model/HyperParamsCountBounds.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

// Returns string literals, so the caller has nothing to free. These names differ from the texts a
// JSON document uses: SIGN is "SIGN" here and "sign" there.
const char* lrActivationName(LRActivationType activation)
{
  // There is no default label, so compilers that warn about unhandled enumerators can point here
  // when one is added.
  switch (activation) {
  case LRActivationType::SIGMOID_POLY_3: return "SIGMOID_POLY_3";
  case LRActivationType::SIGMOID_POLY_7: return "SIGMOID_POLY_7";
  case LRActivationType::SIGMOID_POLY_9: return "SIGMOID_POLY_9";
  case LRActivationType::SIGN: return "SIGN";
  case LRActivationType::NONE: return "NONE";
  }
  // Reached by a value outside the enumerators, which a cast from an integer can produce.
  return "unknown";
}

namespace {

// The JSON texts of the enumerations, case-sensitive.
const std::pair<const char*, LRActivationType> LR_ACTIVATION_TEXTS[] = {
    {"sigmoid_poly_3_approximation", LRActivationType::SIGMOID_POLY_3},
    {"sigmoid_poly_7_approximation", LRActivationType::SIGMOID_POLY_7},
    {"sigmoid_poly_9_approximation", LRActivationType::SIGMOID_POLY_9},
    {"sign", LRActivationType::SIGN},
    {"none", LRActivationType::NONE},
};

// "unknown" is a valid text with its own enumerator; a misspelt text is refused instead of falling
// back to it.
const std::pair<const char*, LRDistribution> LR_DISTRIBUTION_TEXTS[] = {
    {"unknown", LR_UNKNOWN_DISTRIBUTION},
    {"uniform", LR_UNIFORM_DISTRIBUTION},
    {"normal", LR_NORMAL_DISTRIBUTION},
};

// Finds the enumerator by a linear search with exact comparison: "sign" gives SIGN, while "Sign"
// matches no entry and throws. The array is taken by reference so that its length N is deduced and
// the loop covers a table of any size. The key serves the error message alone.
template <class E, std::size_t N>
E hyperParamsEnumOf(const std::pair<const char*, E> (&texts)[N], const std::string& key, const std::string& value)
{
  for (const auto& [text, e] : texts)
    if (value == text)
      return e;
  throw std::invalid_argument("Hyperparameters \"" + key + "\" attribute has an invalid value: " + value);
}

// This reader and its int and double siblings leave the field alone when the key is absent. Since
// load passes fields of a copy of the current record, a second document overlays the first instead
// of resetting it.
void hyperParamsReadBool(const JsonWrapper& jw, const char* key, bool& field)
{
  if (jw.doesKeyExist(key))
    field = jw.getBool(key);
}

void hyperParamsReadInt(const JsonWrapper& jw, const char* key, int& field)
{
  if (jw.doesKeyExist(key))
    field = jw.getInt(key);
}

void hyperParamsReadDouble(const JsonWrapper& jw, const char* key, double& field)
{
  if (jw.doesKeyExist(key))
    field = jw.getDouble(key);
}

// Appends the (minimum, maximum) pair of every element of the "featureRanges" array.
void hyperParamsReadFeatureRanges(const JsonWrapper& jw, std::vector<std::pair<double, double>>& ranges)
{
  if (!jw.doesKeyExist("featureRanges"))
    return;
  // The array is looked up from the document's root, like the other settings, and each element is
  // itself an array of numbers.
  const std::vector<JsonSubtree> elements = jw.getRoot().getArrayChild("featureRanges");
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::vector<double> numbers = elements[i].getDoubleArray("");
    // Checked before the indexing below. An element [0, 10] becomes the pair (0, 10), [5] is
    // refused, and numbers after the second are not used. The index in the message counts from 0.
    if (numbers.size() < 2)
      throw std::invalid_argument("Hyperparameters \"featureRanges\" element " + std::to_string(i) +
                                  " holds fewer than two numbers");
    ranges.emplace_back(numbers[0], numbers[1]);
  }
}

// The counts of the record and their bounds (the fitting counts are FitHyperParams'); binary tells
// whether the binary form carries the field. The minimum is 0, or -1 where -1 means "not given": a
// negative count would make a model do nothing and report success.
struct HyperParamsCount
{
  // Spelling in a JSON document; loadBin's refusal shows this one.
  const char* key;
  // Spelling by which plainHyperParamsCountBounds looks the count up; validate's message shows it
  // beside the key.
  const char* name;
  // Pointer to member, which lets a single loop read any of the counts from whichever record it is
  // given.
  int PlainModelHyperParams::*field;
  int maximum;
  // False makes the check after loadBin skip the entry, because the value there comes from the
  // receiving record and not from the stream.
  bool binary;
  int minimum = 0;
  // The values the models use, where fewer than [minimum, maximum] (HyperParamsCountBounds::used).
  const char* used = "";
};

// The order of entries decides which refusal is reported when several counts are out of bounds:
// the first one. A new int count needs an entry here to be bounded, and its binary flag must agree
// with what saveBin and loadBin carry. amlIterations is a double, so it cannot be reached through
// the int member pointer and is checked separately.
const HyperParamsCount HYPER_PARAMS_COUNTS[] = {
    {"numberOfFeatures", "number_of_features", &PlainModelHyperParams::numberOfFeatures,
     PlainModelHyperParams::MAX_COUNT, true, -1},
    {"numberOfClasses", "number_of_classes", &PlainModelHyperParams::numberOfClasses, PlainModelHyperParams::MAX_COUNT,
     true},
    {"inverseApproximationPrecision", "inverse_approximation_precision",
     &PlainModelHyperParams::inverseApproximationPrecision, PlainModelHyperParams::MAX_REPETITIONS, true},
    // Only ARIMA reads the orders, and it refuses any other (ArimaPlain's settings check).
    {"p", "p", &PlainModelHyperParams::p, PlainModelHyperParams::MAX_COUNT, true, 0,
     "an int of 1 to 10, the orders p that ARIMA takes"},
    {"d", "d", &PlainModelHyperParams::d, PlainModelHyperParams::MAX_COUNT, true, 0,
     "0 or 1, the orders d that ARIMA takes"},
    {"q", "q", &PlainModelHyperParams::q, PlainModelHyperParams::MAX_COUNT, true, 0,
     "1, the only order q that ARIMA takes"},
    {"numValuesUsedForPrediction", "num_values_used_for_prediction", &PlainModelHyperParams::numValuesUsedForPrediction,
     PlainModelHyperParams::MAX_COUNT, true, -1},
    {"numSamples", "num_samples", &PlainModelHyperParams::numSamples, PlainModelHyperParams::MAX_COUNT, true, -1},
    {"numCenters", "num_centers", &PlainModelHyperParams::numCenters, PlainModelHyperParams::MAX_COUNT, true, -1},
    {"gRep", "grep", &PlainModelHyperParams::gRep, PlainModelHyperParams::MAX_REPETITIONS, true},
    {"fRep", "frep", &PlainModelHyperParams::fRep, PlainModelHyperParams::MAX_REPETITIONS, true},
    {"numberOfCachedNodes", "number_of_cached_nodes", &PlainModelHyperParams::numberOfCachedNodes,
     PlainModelHyperParams::MAX_COUNT, false},
    {"numAccounts", "num_accounts", &PlainModelHyperParams::numAccounts, PlainModelHyperParams::MAX_COUNT, true},
};

// HyperParamsRefusal is a count outside its bounds: its key, value and the bound it passes as
// texts, and whether that bound is the minimum.
struct HyperParamsRefusal
{
  std::string key;
  std::string name;
  std::string value;
  std::string bound;
  // Selects the wording "at least" or "at most" in validate, and "below the minimum" or "above the
  // maximum" in loadBin.
  bool below;
  // The values the models use, where fewer than the bounds (HyperParamsCount::used).
  std::string used = "";
};

// hyperParamsCountOutside returns the first count of h (of the binary form only, when binary)
// outside its bounds.
std::optional<HyperParamsRefusal> hyperParamsCountOutside(const PlainModelHyperParams& h, bool binary)
{
  // With gRep at 70 the loop returns key "gRep", name "grep", value "70", bound "64" and below
  // false. Both bounds are inclusive, so 64 itself passes.
  for (const HyperParamsCount& c : HYPER_PARAMS_COUNTS) {
    if (!c.binary && binary)
      continue;
    if (h.*c.field > c.maximum)
      return HyperParamsRefusal{c.key, c.name, std::to_string(h.*c.field), std::to_string(c.maximum), false, c.used};
    if (h.*c.field < c.minimum)
      return HyperParamsRefusal{c.key, c.name, std::to_string(h.*c.field), std::to_string(c.minimum), true, c.used};
  }
  // A stream prints 0.5 as "0.5", where std::to_string would give "0.500000".
  std::ostringstream value;
  value << h.amlIterations;
  // Written as a NaN test too: a NaN count would truncate to no defined number.
  if (!(h.amlIterations <= PlainModelHyperParams::MAX_AML_ITERATIONS))
    return HyperParamsRefusal{"amlIterations", "aml_iterations", value.str(),
                              std::to_string(static_cast<int>(PlainModelHyperParams::MAX_AML_ITERATIONS)), false};
  // NaN has already been returned above, so this comparison sees real numbers. A fraction within
  // the bounds, such as the default 0.5, passes.
  if (h.amlIterations < 0)
    return HyperParamsRefusal{"amlIterations", "aml_iterations", value.str(), "0", true};
  return std::nullopt;
}

} // namespace

// Matches the underscore name, not the JSON key: "num_samples" yields minimum -1 and maximum
// 16777216 (1 << 24), while "numSamples" yields nothing. The fitting counts and aml_iterations are
// not in the table, so they yield nothing as well.
std::optional<HyperParamsCountBounds> plainHyperParamsCountBounds(const std::string& name)
{
  for (const HyperParamsCount& c : HYPER_PARAMS_COUNTS)
    if (name == c.name)
      return HyperParamsCountBounds{c.minimum, c.maximum, c.used};
  return std::nullopt;
}

// Stops at the first refusal: the fitting settings, then the table's counts, then amlIterations,
// then a feature count of 0. That last case needs its own test because 0 lies inside the bounds
// [-1, MAX_COUNT].
void PlainModelHyperParams::validate() const
{
  fitHyperParams.validate();
  // Passing false includes the counts that the binary form leaves out. With numSamples at -2 the
  // text reads: must be at least -1 (-1: not given), -2 given: set it to -1 or more. For p, d and
  // q the narrower values the models use are added at the end.
  if (const auto outside = hyperParamsCountOutside(*this, false))
    throw std::invalid_argument("Hyperparameters " + outside->name + " (\"" + outside->key +
                                "\" in a JSON file) must be " + (outside->below ? "at least " : "at most ") +
                                outside->bound + (outside->below && outside->bound == "-1" ? " (-1: not given)" : "") +
                                ", " + outside->value + " given: set it to " + outside->bound +
                                (outside->below ? " or more" : " or less") +
                                (outside->used.empty() ? "" : "; the models use " + outside->used));
  // No model reads a sample of no feature: a logistic regression would fail deep in its weights.
  if (numberOfFeatures == 0)
    throw std::invalid_argument("Hyperparameters number_of_features (\"numberOfFeatures\" in a JSON file) is 0, "
                                "while a sample needs at least one feature: set it to 1 or more, or to -1 (not given) "
                                "for the model file to determine it");
}

// Opens the file in binary mode, so the bytes reach the parser untranslated, and with a limit on
// the size read. The stream is then passed to the overload below.
void PlainModelHyperParams::load(const std::string& fileName)
{
  FileInputStream in =
      FileUtils::openIfstream(fileName, std::ios::binary, std::ios::badbit | std::ios::failbit, SETTINGS_READ_LIMIT);
  load(in);
}

// Parsing finishes before any field is touched, so malformed JSON cannot leave a half-filled
// record.
void PlainModelHyperParams::load(std::istream& stream)
{
  JsonWrapper jw;
  jw.load(stream);
  load(jw);
}

void PlainModelHyperParams::load(const JsonWrapper& jw)
{
  // Refuses a wrapper that holds no document before any key is looked up.
  jw.assertInitialized();
  // Starts from the current values, not the defaults, so settings made earlier survive where the
  // document has no key for them.
  PlainModelHyperParams h = *this;
  hyperParamsReadBool(jw, "verbose", h.verbose);
  hyperParamsReadBool(jw, "trainable", h.trainable);
  hyperParamsReadBool(jw, "initRandomWeights", h.initRandomWeights);
  hyperParamsReadDouble(jw, "minRandValue", h.minRandValue);
  hyperParamsReadDouble(jw, "maxRandValue", h.maxRandValue);
  hyperParamsReadDouble(jw, "sparseRate", h.sparseRate);
  // Receives the whole document, since the fitting keys sit beside the others at the top level.
  h.fitHyperParams.load(jw);
  hyperParamsReadInt(jw, "numberOfFeatures", h.numberOfFeatures);
  if (jw.doesKeyExist("modelSubclass"))
    h.modelSubclass = jw.getString("modelSubclass");
  if (jw.doesKeyExist("logisticRegressionActivation"))
    h.logisticRegressionActivation = hyperParamsEnumOf(LR_ACTIVATION_TEXTS, "logisticRegressionActivation",
                                                       jw.getString("logisticRegressionActivation"));
  hyperParamsReadBool(jw, "negateSigmoidInput", h.negateSigmoidInput);
  hyperParamsReadInt(jw, "numberOfClasses", h.numberOfClasses);
  // The flag accumulates: once set, a later document without the key does not clear it. The value
  // alone could not tell, as 2 is also the default.
  h.numberOfClassesGiven = h.numberOfClassesGiven || jw.doesKeyExist("numberOfClasses");
  hyperParamsReadBool(jw, "useLinearRegressionEstimator", h.useLinearRegressionEstimator);
  if (jw.doesKeyExist("linearRegressionDistributionX"))
    h.linearRegressionDistributionX = hyperParamsEnumOf(LR_DISTRIBUTION_TEXTS, "linearRegressionDistributionX",
                                                        jw.getString("linearRegressionDistributionX"));
  hyperParamsReadDouble(jw, "linearRegressionMinX", h.linearRegressionMinX);
  hyperParamsReadDouble(jw, "linearRegressionMaxX", h.linearRegressionMaxX);
  hyperParamsReadDouble(jw, "linearRegressionMeanX", h.linearRegressionMeanX);
  hyperParamsReadDouble(jw, "linearRegressionStdX", h.linearRegressionStdX);
  hyperParamsReadInt(jw, "inverseApproximationPrecision", h.inverseApproximationPrecision);
  hyperParamsReadInt(jw, "p", h.p);
  hyperParamsReadInt(jw, "d", h.d);
  hyperParamsReadInt(jw, "q", h.q);
  hyperParamsReadInt(jw, "numValuesUsedForPrediction", h.numValuesUsedForPrediction);
  hyperParamsReadInt(jw, "numSamples", h.numSamples);
  hyperParamsReadDouble(jw, "mu", h.mu);
  if (jw.doesKeyExist("phi"))
    h.phi = jw.getRoot().getDoubleArray("phi");
  hyperParamsReadDouble(jw, "theta1", h.theta1);
  hyperParamsReadDouble(jw, "varw", h.varw);
  hyperParamsReadInt(jw, "numCenters", h.numCenters);
  hyperParamsReadDouble(jw, "featuresScaleTarget", h.featuresScaleTarget);
  hyperParamsReadInt(jw, "featuresBinSize", h.featuresBinSize);
  // Appends to the ranges copied from the current record, unlike phi above, which is replaced.
  // Loading a document with 3 ranges into a record that holds 2 gives 5.
  hyperParamsReadFeatureRanges(jw, h.featureRanges);
  hyperParamsReadInt(jw, "gRep", h.gRep);
  hyperParamsReadInt(jw, "fRep", h.fRep);
  hyperParamsReadInt(jw, "numberOfCachedNodes", h.numberOfCachedNodes);
  hyperParamsReadBool(jw, "storeThresholds", h.storeThresholds);
  hyperParamsReadBool(jw, "roundBeforeStoringThresholds", h.roundBeforeStoringThresholds);
  hyperParamsReadBool(jw, "modelSpecifiedFixedBatchSize", h.modelSpecifiedFixedBatchSize);
  hyperParamsReadBool(jw, "plainPolyActivationCoeffsInEncryptedNn", h.plainPolyActivationCoeffsInEncryptedNn);
  hyperParamsReadBool(jw, "plainBatchNormInEncryptedNn", h.plainBatchNormInEncryptedNn);
  hyperParamsReadDouble(jw, "amlDelta", h.amlDelta);
  hyperParamsReadDouble(jw, "amlIterations", h.amlIterations);
  hyperParamsReadInt(jw, "numAccounts", h.numAccounts);
  // Checks the merged record, so a count set by code before the load is refused here too, even if
  // the document does not mention it.
  h.validate();
  *this = std::move(h);
}

// Any change to the order, type or number of these writes must be mirrored in loadBin, and it
// makes data already saved unreadable or misread, because nothing in the stream marks where a
// field starts.
void PlainModelHyperParams::saveBin(std::ostream& out) const
{
  BinIoUtils::writeBool(out, verbose);
  BinIoUtils::writeBool(out, trainable);
  BinIoUtils::writeBool(out, initRandomWeights);
  BinIoUtils::writeDouble(out, minRandValue);
  BinIoUtils::writeDouble(out, maxRandValue);
  BinIoUtils::writeDouble(out, sparseRate);
  fitHyperParams.saveBin(out);
  BinIoUtils::writeInt32(out, numberOfFeatures);
  BinIoUtils::writeString(out, modelSubclass);
  // The enumerator's number is what gets stored, so renumbering LRActivationType would change the
  // meaning of saved data.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(logisticRegressionActivation));
  BinIoUtils::writeBool(out, negateSigmoidInput);
  BinIoUtils::writeInt32(out, numberOfClasses);
  BinIoUtils::writeBool(out, useLinearRegressionEstimator);
  BinIoUtils::writeInt32(out, linearRegressionDistributionX);
  for (double v : {linearRegressionMinX, linearRegressionMaxX, linearRegressionMeanX, linearRegressionStdX})
    BinIoUtils::writeDouble(out, v);
  // Six consecutive integers; loadBin walks a list of pointers in this same order.
  for (int v : {inverseApproximationPrecision, p, d, q, numValuesUsedForPrediction, numSamples})
    BinIoUtils::writeInt32(out, v);
  BinIoUtils::writeDouble(out, mu);
  BinIoUtils::writeDoubleVector(out, phi);
  BinIoUtils::writeDouble(out, theta1);
  BinIoUtils::writeDouble(out, varw);
  BinIoUtils::writeInt32(out, numCenters);
  BinIoUtils::writeDouble(out, featuresScaleTarget);
  BinIoUtils::writeInt32(out, featuresBinSize);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
  // The count goes first so that the reader knows how many pairs follow. An empty list is written
  // as 0 with no pairs.
  BinIoUtils::writeSizeT(out, featureRanges.size());
  for (const auto& [lo, hi] : featureRanges) {
    BinIoUtils::writeDouble(out, lo);
    BinIoUtils::writeDouble(out, hi);
  }
  BinIoUtils::writeBool(out, modelSpecifiedFixedBatchSize);
  BinIoUtils::writeBool(out, plainPolyActivationCoeffsInEncryptedNn);
  BinIoUtils::writeBool(out, plainBatchNormInEncryptedNn);
  BinIoUtils::writeDouble(out, amlDelta);
  BinIoUtils::writeDouble(out, amlIterations);
  BinIoUtils::writeInt32(out, numAccounts);
}

// Reads the fields in saveBin's order. Refusals raised here are std::runtime_error, whereas
// validate throws std::invalid_argument for settings given by a user.
void PlainModelHyperParams::loadBin(std::istream& in)
{
  // The copy also carries over the fields that the stream does not hold, such as debugMode and
  // numberOfCachedNodes.
  PlainModelHyperParams h = *this;
  h.verbose = BinIoUtils::readBool(in);
  h.trainable = BinIoUtils::readBool(in);
  h.initRandomWeights = BinIoUtils::readBool(in);
  h.minRandValue = BinIoUtils::readDouble(in);
  h.maxRandValue = BinIoUtils::readDouble(in);
  h.sparseRate = BinIoUtils::readDouble(in);
  h.fitHyperParams.loadBin(in);
  h.numberOfFeatures = BinIoUtils::readInt32(in);
  // The length limit keeps a corrupt length from asking for a huge string.
  h.modelSubclass = BinIoUtils::readString(in, MAX_MODEL_SUBCLASS_LENGTH);
  const int32_t activation = BinIoUtils::readInt32(in);
  // Tested as an integer before the cast, so no value outside the enumerators enters the record: 4
  // is NONE and 5 is refused. The test relies on the enumerators being contiguous and on NONE
  // being the last, so one added after it needs this bound moved.
  if (activation < static_cast<int32_t>(LRActivationType::SIGMOID_POLY_3) ||
      activation > static_cast<int32_t>(LRActivationType::NONE))
    throw std::runtime_error("The saved hyper-parameters cannot be loaded: unknown logistic regression activation " +
                             std::to_string(activation));
  h.logisticRegressionActivation = static_cast<LRActivationType>(activation);
  h.negateSigmoidInput = BinIoUtils::readBool(in);
  h.numberOfClasses = BinIoUtils::readInt32(in);
  h.useLinearRegressionEstimator = BinIoUtils::readBool(in);
  const int32_t distribution = BinIoUtils::readInt32(in);
  // The same kind of range test, resting on the unknown distribution having the lowest number and
  // the normal one the highest.
  if (distribution < LR_UNKNOWN_DISTRIBUTION || distribution > LR_NORMAL_DISTRIBUTION)
    throw std::runtime_error("The saved hyper-parameters cannot be loaded: unknown linear regression distribution " +
                             std::to_string(distribution));
  h.linearRegressionDistributionX = static_cast<LRDistribution>(distribution);
  // The pointers must stay in the order minimum, maximum, mean, deviation used by saveBin; a swap
  // would exchange values without any error.
  for (double* v :
       {&h.linearRegressionMinX, &h.linearRegressionMaxX, &h.linearRegressionMeanX, &h.linearRegressionStdX})
    *v = BinIoUtils::readDouble(in);
  for (int* v : {&h.inverseApproximationPrecision, &h.p, &h.d, &h.q, &h.numValuesUsedForPrediction, &h.numSamples})
    *v = BinIoUtils::readInt32(in);
  h.mu = BinIoUtils::readDouble(in);
  h.phi = BinIoUtils::readDoubleVector(in, MAX_PHI_COUNT);
  h.theta1 = BinIoUtils::readDouble(in);
  h.varw = BinIoUtils::readDouble(in);
  h.numCenters = BinIoUtils::readInt32(in);
  h.featuresScaleTarget = BinIoUtils::readDouble(in);
  h.featuresBinSize = BinIoUtils::readInt32(in);
  h.gRep = BinIoUtils::readInt32(in);
  h.fRep = BinIoUtils::readInt32(in);
  // Bounded before anything is allocated; each pair is read before it is appended.
  const std::size_t numRanges = BinIoUtils::readSizeTChecked(in, MAX_FEATURE_RANGES);
  for (std::size_t i = 0; i < numRanges; ++i) {
    // Two separate statements fix the order of the reads. As arguments of one call they could be
    // evaluated in either order, which would swap minimum and maximum.
    const double lo = BinIoUtils::readDouble(in);
    const double hi = BinIoUtils::readDouble(in);
    // A freshly made record ends up with exactly the saved ranges, while one that already holds
    // some keeps them in front.
    h.featureRanges.emplace_back(lo, hi);
  }
  h.modelSpecifiedFixedBatchSize = BinIoUtils::readBool(in);
  h.plainPolyActivationCoeffsInEncryptedNn = BinIoUtils::readBool(in);
  h.plainBatchNormInEncryptedNn = BinIoUtils::readBool(in);
  h.amlDelta = BinIoUtils::readDouble(in);
  h.amlIterations = BinIoUtils::readDouble(in);
  h.numAccounts = BinIoUtils::readInt32(in);
  // Runs once all fields are read and before the copy is taken over. Passing true skips
  // numberOfCachedNodes, which did not come from this stream. A stored gRep of 70 is reported as
  // above the maximum 64.
  if (const auto outside = hyperParamsCountOutside(h, true))
    throw std::runtime_error("The saved hyper-parameters cannot be loaded: the stored " + outside->key + " " +
                             outside->value + " is " + (outside->below ? "below the minimum " : "above the maximum ") +
                             outside->bound);
  *this = std::move(h);
}

} // namespace orvane
