// Saving and loading the encrypted logistic-regression model: a round trip in every mode, every
// truncation refused, and saved bodies whose fields contradict each other refused without a
// change to the model.

#include "LogisticRegressionTestUtils.h"
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/logistic_regression/LogisticRegressionIoEncoderImpl.h"
#include "ai/model/ModelLoaders.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/algorithms/LinearRegressionEstimator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

std::string lrSaved(const Saveable& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// Returns obj's saved form without its check value: as it is saved inside another object, and
// as the tests edit it (test::sealedForm makes such bytes loadable).
std::string lrPlain(const Saveable& obj) { return savedContent(lrSaved(obj)); }

std::string lrSavedBasic(const std::function<void(std::ostream&)>& save)
{
  std::ostringstream out;
  save(out);
  return out.str();
}

std::shared_ptr<LogisticRegression> lrLoaded(const HeContext& he, const std::string& bytes)
{
  std::istringstream in(bytes);
  auto res = std::dynamic_pointer_cast<LogisticRegression>(loadHeModel(he, in));
  if (res == nullptr)
    throw std::runtime_error("not a LogisticRegression");
  return res;
}

// LrSavedParts locates the model's own fields in its saved form: they start at fieldsStart, the
// weights at weightsStart and the bias at biasStart.
struct LrSavedParts
{
  std::size_t fieldsStart = 0;
  std::size_t weightsStart = 0;
  std::size_t biasStart = 0;
};

LrSavedParts lrLocate(const LogisticRegression& model, const std::string& saved)
{
  const std::size_t layout = lrSavedBasic([&](std::ostream& o) { model.getTileLayout().save(o); }).size();
  std::size_t estimator = 0;
  if (model.getLinearRegressionEstimator() != nullptr)
    estimator = LinearRegressionEstimator::SETTINGS_BYTES;
  std::size_t tensors = 0;
  std::size_t bias = 0;
  if (model.getWeights()->getIsPacked()) {
    bias = lrPlain(*model.getBias()).size();
    tensors = lrPlain(*model.getWeights()).size() + bias;
  }
  LrSavedParts parts;
  parts.fieldsStart = saved.size() - (4 + 1 + 4 + 4 + 4 + layout + estimator + 1 + tensors);
  parts.weightsStart = saved.size() - tensors;
  parts.biasStart = saved.size() - bias;
  return parts;
}

// lrPatchInt32 writes value at the offset.
std::string lrPatchInt32(std::string bytes, std::size_t offset, int32_t value)
{
  std::memcpy(&bytes[offset], &value, sizeof(value));
  return bytes;
}

// LrSavedModels builds a model of every mode on one bootstrappable mockup context.
struct LrSavedModels
{
  std::shared_ptr<HeContext> he = lrAutoBootstrapMockup(16, 12, 12, 2);
  DoubleTensor x = lrRows(lrReference().x, 0, 8);

  std::shared_ptr<LogisticRegression> predict(LRActivationType activation, bool encrypted, double scale = 1) const
  {
    const auto read = lrPlainFromFixture("logistic_regression.json", lrHyperParams(activation));
    std::vector<double> w = read->getWeights().getFlattened();
    for (double& v : w)
      v *= scale;
    return lrPredictModel(*he, *lrPlainFromWeights(w, read->getBias().at(0), lrHyperParams(activation)), 8, 2,
                          encrypted);
  }

  std::shared_ptr<LogisticRegression> gradientDescent(bool fitted, bool switched) const
  {
    PlainModelHyperParams hp = lrHyperParams(LRActivationType::SIGMOID_POLY_3);
    hp.trainable = true;
    hp.initRandomWeights = true;
    hp.numberOfFeatures = 5;
    LogisticRegressionPlain plain;
    plain.init(hp, {}, {});
    auto model = std::make_shared<LogisticRegression>(*he);
    model->encodeEncrypt(plain, lrProfile(*he, {8, 1, 2}, "FITMODE", 0, true));
    if (fitted)
      model->fit(
          lrFitData(*model, x, lrColumn(std::vector<double>(lrReference().y.begin(), lrReference().y.begin() + 8))));
    if (switched)
      model->switchToPredictMode();
    return model;
  }

  std::shared_ptr<LogisticRegression> estimator(bool fitted) const
  {
    PlainModelHyperParams hp = lrHyperParams(LRActivationType::NONE);
    hp.trainable = true;
    hp.numberOfFeatures = 1;
    hp.linearRegressionDistributionX = LR_NORMAL_DISTRIBUTION;
    hp.linearRegressionMeanX = 2;
    hp.linearRegressionStdX = 1;
    LogisticRegressionPlain plain;
    plain.init(hp, {}, {});
    auto model = std::make_shared<LogisticRegression>(*he);
    model->encodeEncrypt(plain, lrProfile(*he, {16, 1}, "FITMODE", 0, true));
    if (fitted)
      model->fit(lrFitData(*model, lrColumn({1, 2, 3}), lrColumn({3, 5, 7})));
    return model;
  }
};

TEST(LogisticRegressionPersistenceTest, RoundTripInEveryMode)
{
  const LrSavedModels models;
  const struct
  {
    std::string name;
    std::shared_ptr<LogisticRegression> model;
  } rows[] = {
      {"predict", models.predict(LRActivationType::SIGMOID_POLY_9, true)},
      {"predict, plaintext weights", models.predict(LRActivationType::SIGN, false)},
      {"gradient descent", models.gradientDescent(true, false)},
      {"switched to predict", models.gradientDescent(true, true)},
      {"estimator before fitEnd", models.estimator(false)},
      {"estimator after fitEnd", models.estimator(true)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LogisticRegression& model = *row.model;
    const std::string saved = lrSaved(model);
    const auto loaded = lrLoaded(*models.he, saved);
    EXPECT_EQ(loaded->getNumFeatures(), model.getNumFeatures());
    EXPECT_EQ(loaded->getNegateSigmoid(), model.getNegateSigmoid());
    EXPECT_EQ(loaded->getFeaturesDim(), model.getFeaturesDim());
    EXPECT_EQ(loaded->getBatchDim(), model.getBatchDim());
    EXPECT_EQ(loaded->getActivation(), model.getActivation());
    EXPECT_EQ(loaded->getTileLayout().getTileSizes(), model.getTileLayout().getTileSizes());
    EXPECT_EQ(loaded->isFitMode(), model.isFitMode());
    EXPECT_EQ(loaded->getMode().name, model.getMode().name);
    EXPECT_EQ(loaded->isLinearRegressionFitByEstimator(), model.isLinearRegressionFitByEstimator());
    EXPECT_EQ(loaded->getWeights()->getIsPacked(), model.getWeights()->getIsPacked());
    EXPECT_EQ(loaded->getWeights()->isEncrypted(), model.getWeights()->isEncrypted());
    // The same bytes again.
    EXPECT_EQ(lrSaved(*loaded), saved);
    if (model.isLinearRegressionFitByEstimator()) {
      ASSERT_NE(loaded->getLinearRegressionEstimator(), nullptr);
      EXPECT_EQ(loaded->getLinearRegressionEstimator()->getDistribution(), LR_NORMAL_DISTRIBUTION);
      EXPECT_EQ(loaded->getLinearRegressionEstimator()->getMeanX(), 2);
    } else {
      EXPECT_EQ(loaded->getLinearRegressionEstimator(), nullptr);
    }
    if (!model.isFitMode()) {
      EXPECT_LT(lrMaxDiff(lrEncryptedPredict(*loaded, models.x), lrEncryptedPredict(model, models.x)), 1e-12);
    }
    if (model.getWeights()->getIsPacked()) {
      const auto a = std::dynamic_pointer_cast<LogisticRegressionPlain>(loaded->decryptDecode());
      const auto b = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
      EXPECT_EQ(a->getWeights().getFlattened(), b->getWeights().getFlattened());
      EXPECT_EQ(a->getBias().getFlattened(), b->getBias().getFlattened());
    }
  }
}

// The client's encoder of an estimator fit keeps the estimator's settings, and with them its range
// check, through saving and loading; the encoders of other models carry none.
TEST(LogisticRegressionPersistenceTest, TheEncoderKeepsTheEstimatorRangeCheck)
{
  const LrSavedModels models;
  const auto estimator = models.estimator(false);
  const struct
  {
    std::shared_ptr<LogisticRegression> model;
    bool estimatorFit;
  } rows[] = {{models.predict(LRActivationType::NONE, true), false},
              {models.gradientDescent(false, false), false},
              {estimator, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.estimatorFit);
    const ModelIoEncoder encoder(*row.model);
    std::ostringstream out;
    encoder.save(out);
    std::istringstream in(out.str());
    const auto loaded = loadIoEncoder(*models.he, in);
    for (const ModelIoEncoder* e : {&encoder, static_cast<const ModelIoEncoder*>(loaded.get())}) {
      const auto impl = std::dynamic_pointer_cast<const LogisticRegressionIoEncoderImpl>(e->getImpl());
      ASSERT_NE(impl, nullptr);
      EXPECT_EQ(impl->isEstimatorFit(), row.estimatorFit);
    }
  }

  // x = 10, 20, 30 against the stated normal (2, 1): refused alike by both, 1, 2, 3 taken.
  const ModelIoEncoder encoder(*estimator);
  std::ostringstream out;
  encoder.save(out);
  std::istringstream in(out.str());
  const auto loaded = loadIoEncoder(*models.he, in);
  const auto encode = [&](const ModelIoEncoder& e, const std::vector<double>& x) {
    EncryptedData data(*models.he);
    e.encodeEncrypt(
        data, {std::make_shared<const DoubleTensor>(lrColumn(x)), std::make_shared<const DoubleTensor>(lrColumn(x))});
  };
  const std::string refusal = errorOf<std::invalid_argument>([&] { encode(encoder, {10, 20, 30}); });
  EXPECT_EQ(refusal.rfind("ModelIoEncoder.encode_encrypt: the samples are outside the range the fit assumes: their x "
                          "gives Sxx (the sum of squared deviations from the mean) 200 for 3 samples, outside [",
                          0),
            0u)
      << refusal;
  EXPECT_NE(refusal.find("for x stated normal of mean 2 and standard deviation 1 ("), std::string::npos) << refusal;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encode(*loaded, {10, 20, 30}); }), refusal);
  EXPECT_NO_THROW(encode(*loaded, {1, 2, 3}));

  // The implementation's own body ends with the flag and the estimator's 44 bytes: every truncation
  // is refused and leaves the encoder as it was.
  const auto impl = std::dynamic_pointer_cast<const LogisticRegressionIoEncoderImpl>(encoder.getImpl());
  const std::string implBytes = lrSaved(*impl);
  LogisticRegressionIoEncoderImpl target(*models.he);
  const std::string empty = lrSaved(target);
  for (std::size_t n = implBytes.size() - LinearRegressionEstimator::SETTINGS_BYTES - 1; n < implBytes.size(); ++n) {
    std::istringstream truncated(implBytes.substr(0, n));
    EXPECT_THROW(target.load(truncated), std::exception) << n;
    EXPECT_EQ(lrSaved(target), empty);
  }
  std::istringstream whole(implBytes);
  target.load(whole);
  EXPECT_TRUE(target.isEstimatorFit());
  EXPECT_EQ(lrSaved(target), implBytes);
}

TEST(LogisticRegressionPersistenceTest, EveryTruncationIsRefused)
{
  const LrSavedModels models;
  for (const auto& model : {models.predict(LRActivationType::NONE, true), models.estimator(false)}) {
    const std::string saved = lrSaved(*model);
    const LrSavedParts parts = lrLocate(*model, saved);
    // Every length inside the model's own fields; every 13th in the base body before them.
    for (std::size_t length = 0; length < saved.size(); length += length < parts.fieldsStart ? 13 : 1) {
      SCOPED_TRACE(length);
      EXPECT_THROW(lrLoaded(*models.he, saved.substr(0, length)), std::exception);
    }
  }
}

TEST(LogisticRegressionPersistenceTest, ContradictingFieldsAreRefused)
{
  const LrSavedModels models;
  const auto model = models.predict(LRActivationType::NONE, true);
  const std::string saved = lrPlain(*model);
  const LrSavedParts at = lrLocate(*model, saved);
  const std::size_t numFeaturesAt = at.fieldsStart;
  const std::size_t featuresDimAt = at.fieldsStart + 5;
  const std::size_t batchDimAt = at.fieldsStart + 9;
  const std::size_t activationAt = at.fieldsStart + 13;
  const std::size_t packedAt = at.weightsStart - 1;

  // Weights of four features, and plaintext weights, in place of the model's.
  const auto fourFeatures =
      lrPredictModel(*models.he, *lrPlainFromWeights({1, 2, 3, 4}, 0, lrHyperParams(LRActivationType::NONE)), 8, 2);
  const std::string fourSaved = lrPlain(*fourFeatures);
  const LrSavedParts fourAt = lrLocate(*fourFeatures, fourSaved);
  const auto plaintext = models.predict(LRActivationType::NONE, false);
  const std::string plaintextSaved = lrPlain(*plaintext);
  const LrSavedParts plaintextAt = lrLocate(*plaintext, plaintextSaved);
  const std::string withFourWeights = saved.substr(0, at.weightsStart) +
                                      fourSaved.substr(fourAt.weightsStart, fourAt.biasStart - fourAt.weightsStart) +
                                      saved.substr(at.biasStart);
  const std::string withPlaintextWeights =
      saved.substr(0, at.weightsStart) + plaintextSaved.substr(plaintextAt.weightsStart);
  const std::string withPlaintextBias = saved.substr(0, at.biasStart) + plaintextSaved.substr(plaintextAt.biasStart);
  const std::string withBiasTwice =
      saved.substr(0, at.weightsStart) + saved.substr(at.biasStart) + saved.substr(at.biasStart);
  std::string withoutWeights = saved.substr(0, at.weightsStart);
  withoutWeights[packedAt] = 0;

  const struct
  {
    std::string name;
    std::string bytes;
    std::string error;
  } rows[] = {
      // The activation is not known yet: the refusal names either kind. Past it, the model is named by
      // its activation (NONE: a linear regression; the texts said "logistic-regression" for it).
      {"activation 5", lrPatchInt32(saved, activationAt, 5),
       "The saved logistic-regression model (linear regression when its activation is NONE) cannot be loaded: unknown "
       "activation 5"},
      {"activation -1", lrPatchInt32(saved, activationAt, -1),
       "The saved logistic-regression model (linear regression when its activation is NONE) cannot be loaded: unknown "
       "activation -1"},
      {"the fit dimensions in predict mode", lrPatchInt32(lrPatchInt32(saved, featuresDimAt, 2), batchDimAt, 0),
       "The saved linear-regression model cannot be loaded: features dimension 2 and batch dimension 0 do not match "
       "the saved mode "
       "(expecting 0 and 2)"},
      {"dimensions outside the table", lrPatchInt32(saved, batchDimAt, 7),
       "The saved linear-regression model cannot be loaded: features dimension 0 and batch dimension 7 do not match "
       "the saved mode "
       "(expecting 0 and 2)"},
      {"no features", lrPatchInt32(saved, numFeaturesAt, 0),
       "The saved linear-regression model cannot be loaded: invalid number of features 0"},
      {"a feature count the inputs contradict", lrPatchInt32(saved, numFeaturesAt, 4),
       "The saved linear-regression model cannot be loaded: the saved input metadata do not describe 1 input(s) of 4 "
       "features"},
      {"weights of another feature count", withFourWeights,
       "The saved linear-regression model cannot be loaded: the saved weights hold 4 elements along dimension 0, "
       "expecting 5"},
      {"the bias as weights", withBiasTwice,
       "The saved linear-regression model cannot be loaded: the saved weights hold 1 elements along dimension 0, "
       "expecting 5"},
      {"plaintext weights in an encrypted model", withPlaintextWeights,
       "The saved linear-regression model cannot be loaded: the saved weights are not encrypted, contradicting the "
       "profile"},
      {"a plaintext bias", withPlaintextBias,
       "The saved linear-regression model cannot be loaded: one of the saved weights and bias is encrypted, the "
       "other is not"},
      {"no weights outside an estimator fit", withoutWeights,
       "The saved linear-regression model cannot be loaded: the saved model holds no weights"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { lrLoaded(*models.he, sealedForm(row.bytes)); }), row.error);
    // A model that fails to load stays empty.
    LogisticRegression target(*models.he);
    std::istringstream in(sealedForm(row.bytes));
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_FALSE(target.isInitialized());
    EXPECT_EQ(target.getNumFeatures(), 0);
    EXPECT_EQ(target.getWeights(), nullptr);
    EXPECT_EQ(target.getActivation(), LRActivationType::NONE);
  }

  // A model with an activation is named a logistic-regression model.
  const auto sigmoid = models.predict(LRActivationType::SIGMOID_POLY_9, true);
  const std::string sigmoidSaved = lrPlain(*sigmoid);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              lrLoaded(*models.he,
                       sealedForm(lrPatchInt32(sigmoidSaved, lrLocate(*sigmoid, sigmoidSaved).fieldsStart, 0)));
            }),
            "The saved logistic-regression model cannot be loaded: invalid number of features 0");

  // Another class where the weights belong.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              lrLoaded(*models.he, sealedForm(saved.substr(0, at.weightsStart) +
                                              lrPlain(*models.predict(LRActivationType::NONE, true))));
            })
                .rfind("Buffer holds a saved logistic-regression model (linear regression when its activation is "
                       "NONE) where a tile tensor (CTileTensor or PTileTensor) belongs inside a saved object"
                       ": the bytes are damaged, or were put together from other saved objects. Give the bytes that "
                       "save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).",
                       0),
            0u);
}

TEST(LogisticRegressionPersistenceTest, NegatedCombinationAfterLoading)
{
  const LrSavedModels models;
  const auto model = models.predict(LRActivationType::NONE, true);
  const std::string saved = lrPlain(*model);
  std::string negated = saved;
  negated[lrLocate(*model, saved).fieldsStart + 4] = 1;
  const auto loaded = lrLoaded(*models.he, sealedForm(negated));
  EXPECT_TRUE(loaded->getNegateSigmoid());
  DoubleTensor expected = lrEncryptedPredict(*model, models.x);
  expected.multiplyScalar(-1);
  EXPECT_LT(lrMaxDiff(lrEncryptedPredict(*loaded, models.x), expected), 1e-12);
}

} // namespace
} // namespace orvane::test
