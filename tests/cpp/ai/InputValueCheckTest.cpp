// The check of the client's input values before encryption: every model family's encoder refuses
// a value that is not finite or whose magnitude reaches 2^p (p the context's integer part
// precision) on every backend alike, naming the input, the sample, the feature, the value and the
// bound; values just below the bound are encrypted. The linear-regression estimator's encoder
// refuses the same values.

#include "AmlTestUtils.h"
#include "ArimaTestUtils.h"
#include "KMeansTestUtils.h"
#include "LogisticRegressionTestUtils.h"
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "common/ErrorText.h"
#include "math/algorithms/LinearRegressionEstimator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const std::string who = "ModelIoEncoder.encode_encrypt: ";
const std::string nonFiniteTail =
    ": only finite values can be encrypted; remove or replace the missing and infinite values";
const std::string boundTail = ", whose magnitude reaches the bound 2^10 = 1024 of the context's integer_part_precision "
                              "(10): encrypted, it would decrypt to garbage. Scale the data or raise "
                              "integer_part_precision";
const std::string standardise = ": standardise the features (with scikit-learn's StandardScaler, for example, and fit "
                                "the model on the features so transformed), or ";

// runAdvice and configAdvice are what follows boundTail where the precision p holds every value
// given, up to the magnitude named: set through the run requirements, or the context's requirement.
std::string runAdvice(int p, const std::string& largest)
{
  return standardise + "call HeRunRequirements.set_integer_part_precision(" + std::to_string(p) +
         ") before compile (2^" + std::to_string(p) + " = " + InputValueCheck::valueToString(std::ldexp(1.0, p)) +
         " holds every value to encrypt, up to magnitude " + largest + ")";
}
std::string configAdvice(int p, const std::string& largest)
{
  return standardise +
         "create the context from a HeConfigRequirement with integer_part_precision=" + std::to_string(p) + " (2^" +
         std::to_string(p) + " = " + InputValueCheck::valueToString(std::ldexp(1.0, p)) +
         " holds every value to encrypt, up to magnitude " + largest + ")";
}

// ValueRow is one value put at the family's place: its text in a refusal, and whether it is
// refused for not being finite, for reaching the bound, or accepted.
struct ValueRow
{
  std::string name;
  double value;
  std::string text;
  enum
  {
    NON_FINITE,
    BEYOND,
    ACCEPTED
  } expect;
};

// The contexts below all hold 10 integer bits: the bound is 1024.
const std::vector<ValueRow> valueRows = {
    {"NaN", std::nan(""), "nan", ValueRow::NON_FINITE},
    {"plus infinity", inf, "inf", ValueRow::NON_FINITE},
    {"minus infinity", -inf, "-inf", ValueRow::NON_FINITE},
    {"exactly 2^p", 1024, "1024", ValueRow::BEYOND},
    {"exactly -2^p", -1024, "-1024", ValueRow::BEYOND},
    {"just below 2^p", std::nextafter(1024.0, 0.0), "", ValueRow::ACCEPTED},
    {"just above -2^p", -std::nextafter(1024.0, 0.0), "", ValueRow::ACCEPTED},
};

// FamilyEncoder is a family's model on a context, the client inputs with a value at one place,
// and how the refusal names that place.
struct FamilyEncoder
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<HeModel> model;
  std::function<ModelIoEncoder::Items(double)> inputsWith;
  std::string where;
  // The end of the refusal of a value at the bound, where the family names its own fix.
  std::string boundEnd = boundTail + runAdvice(11, "1024");
  // A family that refuses a value at the bound for what it computes from it (k-means: the squared
  // distances) gives this whole refusal after its name, in place of where, the value and boundEnd.
  std::string boundRefusal;
};

enum class ContextKind
{
  MOCKUP,
  EMPTY,
  SEAL
};

std::shared_ptr<HeContext> valueContext(ContextKind kind, int depth = 6)
{
  switch (kind) {
  case ContextKind::MOCKUP: return testMockup(16, depth);
  case ContextKind::EMPTY: return testEmpty(16, depth);
  case ContextKind::SEAL: return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 2, 30, 10));
  }
  return nullptr;
}

// valuesWith returns a tensor of the shape holding small distinct values, and v at the place.
std::shared_ptr<DoubleTensor> valuesWith(const std::vector<int>& shape, double v, const std::vector<int>& place)
{
  auto t = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < t->size(); ++k)
    t->at(k) = 0.01 * (k % 50);
  // The storage position of the place: dimension 0 varies fastest.
  int pos = 0;
  int step = 1;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    pos += place[d] * step;
    step *= shape[d];
  }
  t->at(pos) = v;
  return t;
}

// Logistic regression (the base encoder): samples [6, 3] in batches of 4; the value in the second
// batch, so that its sample is counted over the batches.
FamilyEncoder logisticRegressionFamily(ContextKind kind)
{
  FamilyEncoder f;
  f.he = valueContext(kind);
  const auto plain = lrPlainFromWeights({0.5, -0.25, 0.125}, 0.1, lrHyperParams(LRActivationType::NONE));
  f.model = lrPredictModel(*f.he, *plain, 4, 4);
  f.inputsWith = [](double v) { return ModelIoEncoder::Items{valuesWith({6, 3}, v, {5, 2})}; };
  f.where = "input 0, sample 5, feature 2";
  return f;
}

// Anti-money laundering (the base encoder, fit mode): risk vectors [1, accounts, vectors], the
// vectors along dimension 2.
FamilyEncoder amlFamily(ContextKind kind)
{
  FamilyEncoder f;
  f.he = valueContext(kind);
  f.model = makeAml(*f.he, *makeAmlPlain(amlHyperParams(0.35, 1, 5), ""));
  f.inputsWith = [](double v) { return ModelIoEncoder::Items{valuesWith({1, 5, 3}, v, {0, 3, 2})}; };
  f.where = "input 0, sample 2, feature 3";
  return f;
}

// K-means: samples [5, 2], packed as [features, 1, samples] in batches of 2.
FamilyEncoder kmeansFamily(ContextKind kind)
{
  FamilyEncoder f;
  f.he = valueContext(kind);
  f.model = kmeansModel(*f.he, *kmeansPlainFromCsv(kmeansExampleCsv), kmeansProfile(*f.he, {2, 4, 2}));
  f.inputsWith = [](double v) { return ModelIoEncoder::Items{valuesWith({5, 2}, v, {3, 1})}; };
  f.where = "input 0, sample 3, feature 1";
  f.boundRefusal = "input 0, sample 3: it holds a value of magnitude 1024, which reaches the bound 2^10 = 1024 of the "
                   "context's integer_part_precision (10): encrypted, the labels would be garbage. To fit every sample "
                   "given, multiply the samples and the centroids by 0.9 or less (fit the k-means on samples scaled "
                   "so), or raise integer_part_precision to 11";
  return f;
}

// ARIMA: a series of 8 values of which the encoder keeps the last 5; the value at 6 is counted in
// the series as given.
FamilyEncoder arimaFamily(ContextKind kind)
{
  FamilyEncoder f;
  f.he = kind == ContextKind::EMPTY ? std::shared_ptr<HeContext>(arimaBootstrappableEmpty(16))
                                    : arimaBootstrappableMockup(16);
  f.model = arimaModel(*f.he, *arimaPlain(arimaHyperParams(1, 0, 5, 0, {0.5}, 0.2)));
  f.inputsWith = [](double v) { return ModelIoEncoder::Items{valuesWith({8, 1}, v, {6, 0})}; };
  f.where = "input 0, sample 6";
  // The window's check names the factor and the precision that hold the window and its forecast.
  f.boundEnd = ", whose magnitude reaches the bound 2^10 = 1024 of the context's integer_part_precision (10): "
               "encrypted, it would decrypt to garbage. To fit, multiply the series and mu by 0.9 or less (the "
               "forecast scales with them), or raise integer_part_precision to 11";
  return f;
}

struct FamilyParam
{
  std::string name;
  std::function<FamilyEncoder(ContextKind)> make;
  ContextKind kind;

  friend void PrintTo(const FamilyParam& p, std::ostream* out) { *out << p.name; }
};

class FamilyEncoderValues : public ::testing::TestWithParam<FamilyParam>
{};

TEST_P(FamilyEncoderValues, RefusesNonFiniteAndOutOfRangeValuesNamingThem)
{
  const FamilyEncoder f = GetParam().make(GetParam().kind);
  const ModelIoEncoder encoder(*f.model);
  for (const ValueRow& row : valueRows) {
    SCOPED_TRACE(row.name);
    EncryptedData data(*f.he);
    const ModelIoEncoder::Items inputs = f.inputsWith(row.value);
    if (row.expect == ValueRow::ACCEPTED) {
      EXPECT_NO_THROW(encoder.encodeEncrypt(data, inputs));
      EXPECT_GE(data.getNumBatches(), 1u);
      continue;
    }
    const std::string tail = row.expect == ValueRow::NON_FINITE ? nonFiniteTail : f.boundEnd;
    const std::string expected = row.expect == ValueRow::BEYOND && !f.boundRefusal.empty()
                                     ? who + f.boundRefusal
                                     : who + f.where + " holds " + row.text + tail;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.encodeEncrypt(data, inputs); }), expected);
    EXPECT_EQ(data.getNumBatches(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FamilyEncoderValues,
    ::testing::Values(FamilyParam{"LogisticRegressionMockup", logisticRegressionFamily, ContextKind::MOCKUP},
                      FamilyParam{"LogisticRegressionEmpty", logisticRegressionFamily, ContextKind::EMPTY},
                      FamilyParam{"LogisticRegressionSeal", logisticRegressionFamily, ContextKind::SEAL},
                      FamilyParam{"AmlMockup", amlFamily, ContextKind::MOCKUP},
                      FamilyParam{"AmlEmpty", amlFamily, ContextKind::EMPTY},
                      FamilyParam{"KMeansMockup", kmeansFamily, ContextKind::MOCKUP},
                      FamilyParam{"KMeansEmpty", kmeansFamily, ContextKind::EMPTY},
                      FamilyParam{"KMeansSeal", kmeansFamily, ContextKind::SEAL},
                      FamilyParam{"ArimaMockup", arimaFamily, ContextKind::MOCKUP},
                      FamilyParam{"ArimaEmpty", arimaFamily, ContextKind::EMPTY}),
    [](const ::testing::TestParamInfo<FamilyParam>& info) { return info.param.name; });

// What is checked is the value encrypted: after the model's scale factor (4 here), the given value
// and what it became are both named.
TEST(InputValueCheckTest, TheBoundAppliesToTheScaledValue)
{
  const auto he = testMockup(16);
  TestLinearContent content;
  content.weights = {0.5, -0.25};
  content.scale = 4;
  auto model = std::make_shared<TestLinearHe>(*he);
  model->encode(*makeTestLinearPlain(content), testProfile(*he, 8, 2));
  const ModelIoEncoder encoder(*model);
  EncryptedData data(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              encoder.encodeEncrypt(data, {valuesWith({3, 2}, 256, {2, 0})});
            }),
            who + "input 0, sample 2, feature 0 holds 256, encoded as 1024" + boundTail + runAdvice(11, "1024"));
  EXPECT_NO_THROW(encoder.encodeEncrypt(data, {valuesWith({3, 2}, 255.75, {2, 0})}));
  const DoubleTensor decoded = TTEncoder(*he).decryptDecodeDouble(*data.getFirstItem());
  EXPECT_EQ(decoded.at(2, 0), 1023.0);
}

// The ARIMA encoder encrypts the last values of the series only: a value outside them is never
// encrypted, and passes.
TEST(InputValueCheckTest, ArimaChecksTheValuesItKeeps)
{
  const FamilyEncoder f = arimaFamily(ContextKind::MOCKUP);
  const ModelIoEncoder encoder(*f.model);
  EncryptedData data(*f.he);
  EXPECT_NO_THROW(encoder.encodeEncrypt(data, {valuesWith({8, 1}, std::nan(""), {1, 0})}));
  EXPECT_EQ(data.getNumBatches(), 1u);
  // A value beyond the bound before the window changes nothing: the window's own check (its values
  // and its forecast) decides, as for the window alone.
  for (const double v : {1.0, 1000.0, 2000.0}) {
    SCOPED_TRACE(v);
    const auto outcome = [&](double before) {
      auto series = std::make_shared<DoubleTensor>(std::vector<int>{8, 1});
      series->at(1, 0) = before;
      for (int t = 3; t < 8; ++t)
        series->at(t, 0) = v;
      EncryptedData into(*f.he);
      try {
        encoder.encodeEncrypt(into, {series});
        return std::string("accepted");
      } catch (const std::invalid_argument& e) {
        return std::string(e.what());
      }
    };
    EXPECT_EQ(outcome(5000), outcome(0));
    if (v == 2000.0) {
      EXPECT_EQ(outcome(0).rfind(who + "input 0, sample 3 holds 2000, whose magnitude reaches the bound", 0), 0u)
          << outcome(0);
    }
  }
}

// The linear-regression estimator checks both of its inputs: xTrain [4, 2] holds the value at
// sample 3, feature 1 (with a = 1/256 on samples 0 and 1 of feature 0, det(C)^2 = (3 a^2 v^2 / 32)^2,
// about 2.25 for values near 1024: inside the rule's range), yTrain [4, 1] at sample 2. A feature
// beyond the bound is refused with the advice that keeps det(C)^2 within the range too (the
// features are uncorrelated, so standardising keeps it at 1): the factor named, applied once, is
// accepted.
TEST(InputValueCheckTest, LinearRegressionEstimatorChecksBothInputs)
{
  const std::string estimatorWho = "LinearRegressionEstimator.encode_encrypt: ";
  for (const ContextKind kind : {ContextKind::MOCKUP, ContextKind::EMPTY}) {
    const auto he = valueContext(kind);
    const LinearRegressionEstimator estimator(*he);
    for (const ValueRow& row : valueRows)
      for (const bool inX : {true, false}) {
        SCOPED_TRACE(row.name + (inX ? " in xTrain" : " in yTrain"));
        auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 2});
        x->at(0, 0) = 1.0 / 256;
        x->at(1, 0) = -1.0 / 256;
        x->at(3, 1) = inX ? row.value : 1000;
        const auto y = valuesWith({4, 1}, inX ? 0.5 : row.value, {2, 0});
        std::vector<std::shared_ptr<const CTileTensor>> out;
        if (row.expect != ValueRow::ACCEPTED) {
          const std::string where = inX ? "x_train, sample 3, feature 1" : "y_train, sample 2";
          const std::string featureTail =
              boundTail.substr(0, boundTail.find(" or raise")) +
              ": multiply every feature by 0.948826 and multiply the weights the fit returns by the same factor "
              "(which keeps the squared determinant of their covariance matrix, 2.25, within [0.970886, 9.03011], "
              "where the fit's inverse is accurate), or " +
              configAdvice(11, "1024").substr(2);
          // Targets are scaled, not standardised: the weights and the intercept scale with them.
          const std::string targetTail =
              boundTail.substr(0, boundTail.find(" or raise")) +
              ": multiply y_train by 0.5 (which brings its largest magnitude, 1024, to half the bound) and divide "
              "the weights and the intercept the fit returns by the same factor, or " +
              configAdvice(11, "1024").substr(standardise.size());
          const std::string tail = row.expect == ValueRow::NON_FINITE ? nonFiniteTail : inX ? featureTail : targetTail;
          EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                      estimator.encodeEncrypt(out, {x, y});
                    }),
                    estimatorWho + where + " holds " + row.text + tail);
          EXPECT_TRUE(out.empty());
          if (inX && row.expect == ValueRow::BEYOND) {
            auto scaled = std::make_shared<DoubleTensor>(*x);
            for (int i = 0; i < scaled->size(); ++i)
              scaled->at(i) *= 0.948826;
            estimator.encodeEncrypt(out, {scaled, y});
            EXPECT_EQ(out.size(), 3u);
            out.clear();
          }
          continue;
        }
        estimator.encodeEncrypt(out, {x, y});
        ASSERT_EQ(out.size(), 3u);
        // The features are encrypted centred: feature 1 holds the value and three zeros.
        if (kind == ContextKind::MOCKUP) {
          EXPECT_EQ(inX ? TTEncoder(*he).decryptDecodeDouble(*out[0]).at(3, 1)
                        : TTEncoder(*he).decryptDecodeDouble(*out[1]).at(2, 0),
                    inX ? row.value - row.value / 4 : row.value);
        }
      }
  }
}

// Random inputs of simulations and the context's own requirement: a context whose integer part
// precision is unset refuses only non-finite values.
TEST(InputValueCheckTest, BoundOfTheContext)
{
  EXPECT_EQ(InputValueCheck::getBound(*testMockup(16)), 1024.0);
  EXPECT_EQ(InputValueCheck::getBound(*HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 2, 30, 20))),
            1048576.0);
  EXPECT_TRUE(InputValueCheck::isEncodable(1e300, inf));
  EXPECT_FALSE(InputValueCheck::isEncodable(inf, inf));
  EXPECT_FALSE(InputValueCheck::isEncodable(std::nan(""), inf));
}

TEST(InputValueCheckTest, LocationsAndTexts)
{
  struct Row
  {
    std::vector<int> shape;
    std::vector<int> place;
    std::optional<int> sampleDim;
    int offset;
    std::string where;
  };
  const std::vector<Row> rows = {
      {{5, 3}, {4, 2}, 0, 0, "sample 4, feature 2"},
      {{5, 3}, {4, 2}, 0, 8, "sample 12, feature 2"},                // counted from the batch's first
      {{8, 1}, {6, 0}, std::nullopt, 0, "sample 6"},                 // dimension 0 by default
      {{1, 5, 3}, {0, 3, 2}, 2, 0, "sample 2, feature 3"},           // dimensions of size 1 are not named
      {{2, 4, 4, 1}, {1, 3, 2, 0}, 0, 0, "sample 1, feature [3,2]"}, // an image
      {{2, 3}, {1, 2}, 4, 0, "sample 0, feature [1,2]"},             // a batch dimension beyond the shape
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    int pos = 0;
    int step = 1;
    for (std::size_t d = 0; d < row.shape.size(); ++d) {
      pos += row.place[d] * step;
      step *= row.shape[d];
    }
    EXPECT_EQ(InputValueCheck::describeLocation(row.shape, pos, row.sampleDim, row.offset), row.where);
  }
  EXPECT_EQ(InputValueCheck::valueToString(114528), "114528");
  EXPECT_EQ(InputValueCheck::valueToString(0.1), "0.1");
  EXPECT_EQ(InputValueCheck::valueToString(-inf), "-inf");

  // The one-call form names the caller and the prefix.
  const auto he = testMockup(16);
  DoubleTensor t({2, 2});
  t.at(1, 1) = std::nan("");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { InputValueCheck::validate(t, *he, "Caller", "input 1, "); }),
            "Caller: input 1, sample 1, feature 1 holds nan" + nonFiniteTail);
  t.at(1, 1) = -2000;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { InputValueCheck::validate(t, *he, "Caller"); }),
            "Caller: sample 1, feature 1 holds -2000" + boundTail + configAdvice(11, "2000"));
  t.at(1, 1) = 1000;
  EXPECT_NO_THROW(InputValueCheck::validate(t, *he, "Caller"));
}

// The fix a refusal of raw features names: standardising, or the least integer part precision that
// holds the largest magnitude given (wine's proline reaches 1680, breast cancer's worst area 4254),
// set as the caller sets it. Where the context's fractional part precision leaves that precision no
// room in the first prime (p + f at most 60), the pair to set together; where no profile at the
// context's security has it beside 33 fractional bits or more, or no precision holds the value, the
// standardising alone.
TEST(InputValueCheckTest, FeatureAdviceNamesTheFixAndThePrecision)
{
  using Setter = InputValueCheck::PrecisionSetter;
  const auto insecure = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 2, 30, 10));
  const auto secure = HeContext::create("SEAL_CKKS", HeConfigRequirement(4096, 1, 50, 10, 128));
  const std::string scaler = "standardise the features (with scikit-learn's StandardScaler, for example, and fit the "
                             "model on the features so transformed)";
  const struct
  {
    std::string name;
    const HeContext& he;
    double largest;
    Setter setter;
    std::string advice;
  } rows[] = {
      {"wine, run requirements", *insecure, 1680, Setter::RUN_REQUIREMENTS, ""},
      {"breast cancer, context requirement", *insecure, -4254, Setter::CONFIG_REQUIREMENT, ""},
      {"breast cancer, 128-bit, f = 50", *secure, 4254, Setter::RUN_REQUIREMENTS,
       " or raise integer_part_precision: " + scaler +
           ", or call HeRunRequirements.set_integer_part_precision(13) and set_fractional_part_precision(47) "
           "together before compile (2^13 = 8192 holds every value to encrypt, up to magnitude 4254)"},
      {"breast cancer, 128-bit, f = 50, context requirement", *secure, 4254, Setter::CONFIG_REQUIREMENT,
       " or raise integer_part_precision: " + scaler +
           ", or create the context from a HeConfigRequirement with integer_part_precision=13 and "
           "fractional_part_precision=47 (2^13 = 8192 holds every value to encrypt, up to magnitude 4254)"},
      {"3e9, 128-bit", *secure, 3e9, Setter::RUN_REQUIREMENTS,
       ": " + scaler +
           "; raising integer_part_precision would not do: no profile at 128-bit security has the 32 bits that "
           "would hold them beside 33 fractional bits or more"},
      {"1e20", *insecure, 1e20, Setter::CONFIG_REQUIREMENT,
       " (no integer_part_precision holds a value this large): " + scaler},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected = row.advice;
    if (expected.empty())
      expected = " or raise integer_part_precision" +
                 (row.setter == Setter::RUN_REQUIREMENTS ? runAdvice(11, "1680") : configAdvice(13, "4254"));
    EXPECT_EQ(InputValueCheck::describeFeatureAdvice(row.he, row.largest, row.setter), expected);
  }
}

} // namespace
} // namespace orvane::test
