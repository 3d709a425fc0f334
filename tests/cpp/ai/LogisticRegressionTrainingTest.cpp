// The encrypted logistic-regression model in fit mode: gradient descent against the plain twin
// (mockup with automatic bootstrapping, small insecure "SEAL_CKKS"), the step factor, the
// linear-regression estimator, the switch to predict mode, and one table of refusals.

#include "LogisticRegressionTestUtils.h"
#include "TestModels.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvane::test {
namespace {

// LrOpenModel opens the steps that HeModel's flow calls, and the fit-mode flag, to the tests.
class LrOpenModel : public LogisticRegression
{
public:
  using LogisticRegression::fitImpl;
  using LogisticRegression::LogisticRegression;
  using LogisticRegression::predictImpl;
  // Sets the flag and nothing else: layout, metadata and weights stay those of predict mode. The
  // refusals table uses it to bring a model with plaintext weights as far as the encryption check
  // of fitImpl.
  void forceFitMode() { fitMode = true; }
};

// lrTrainingSamples returns n samples of f features in [-1, 1] and their classes.
void lrTrainingSamples(int n, int f, DoubleTensor& x, DoubleTensor& y)
{
  // Both outputs are replaced whole, so callers pass default-constructed tensors and whatever they
  // held is lost.
  x = DoubleTensor({n, f});
  y = DoubleTensor({n, 1});
  for (int i = 0; i < n; ++i) {
    // The class is the sign of a fixed linear score: 0.2 plus the features weighted 1, -1.5, 1,
    // -1.5 and so on. For i = 0 and f = 4 the features are about 0.296, 0.932, 0.863 and 0.141,
    // the score is about -0.25 and the class is 0. There is no random source, so every run trains
    // on the same data.
    double score = 0.2;
    for (int j = 0; j < f; ++j) {
      x.at(i, j) = std::sin(1.7 * i + 0.9 * j + 0.3);
      score += (j % 2 == 0 ? 1.0 : -1.5) * x.at(i, j);
    }
    y.at(i, 0) = score > 0 ? 1 : 0;
  }
}

// lrTrainable returns fit-mode hyper-parameters with random initial weights.
PlainModelHyperParams lrTrainable(LRActivationType activation, int features, double rate, int epochs)
{
  PlainModelHyperParams hp = lrHyperParams(activation);
  hp.trainable = true;
  // The weights come from the initialisation rather than from a file, so the feature count set
  // below is what fixes their number.
  hp.initRandomWeights = true;
  hp.numberOfFeatures = features;
  hp.fitHyperParams.learningRate = rate;
  hp.fitHyperParams.numberOfEpochs = epochs;
  return hp;
}

// Makes a plain model from hyper-parameters alone; the two empty arguments bring no stored
// weights. Several tests call it twice with equal hyper-parameters and compare the trained
// results, which holds only if both calls start from the same weights.
std::shared_ptr<LogisticRegressionPlain> lrFreshPlain(const PlainModelHyperParams& hp)
{
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->init(hp, {}, {});
  return plain;
}

// lrExpectSameModel compares two plain models' weights and biases.
void lrExpectSameModel(const LogisticRegressionPlain& got, const LogisticRegressionPlain& expected, double tolerance)
{
  // The shapes come first because lrMaxDiff compares in storage order and needs equal sizes. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.getWeights().getShape(), expected.getWeights().getShape());
  EXPECT_LT(lrMaxDiff(got.getWeights(), expected.getWeights()), tolerance);
  EXPECT_NEAR(got.getBias().at(0), expected.getBias().at(0), tolerance);
}

// Trains the same starting model twice, once encrypted and once in the clear, and expects equal
// weights and bias. It then takes the encrypted result apart by hand, to check that the internals
// rebuild the same model as decryptDecode does.
TEST(LogisticRegressionTrainingTest, GradientDescentOnMockupEqualsPlain)
{
  DoubleTensor x;
  DoubleTensor y;
  // 32 samples of 4 features fill one {32, 1, 4} tile, which takes all 128 slots of the context
  // below.
  lrTrainingSamples(32, 4, x, y);
  const PlainModelHyperParams hp = lrTrainable(LRActivationType::SIGMOID_POLY_3, 4, 0.5, 3);
  const auto plain = lrFreshPlain(hp);
  // A separate object from plain, because fit changes the model it is called on. plain stays
  // untrained, and the test later measures against it how far the weights moved.
  const auto twin = lrFreshPlain(hp);
  // Chain indexes 2 to 12: every step needs bootstrapping.
  const auto he = lrAutoBootstrapMockup(128, 12, 12, 2);
  LogisticRegression model(*he);
  // Fit mode puts the samples in dimension 0 and the features in dimension 2, the reverse of the
  // [features, 1, samples] layout of prediction.
  model.encodeEncrypt(*plain, lrProfile(*he, {32, 1, 4}, "FITMODE", 0, true));
  model.fit(lrFitData(model, x, y));
  twin->fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
  // decryptDecode returns the general plain model type. The pointer cast gives null on another
  // type, so the ASSERT below must come before the dereference.
  const auto trained = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_NE(trained, nullptr);
  lrExpectSameModel(*trained, *twin, 1e-9);
  EXPECT_EQ(trained->getActivation(), LRActivationType::SIGMOID_POLY_3);
  // The training moved the weights.
  EXPECT_GT(lrMaxDiff(trained->getWeights(), plain->getWeights()), 0.01);

  // The encrypted internals: one batch of weights and bias, decrypting to the same model.
  const std::shared_ptr<EncryptedData> internals = model.getEncryptedInternals();
  ASSERT_EQ(internals->getNumBatches(), 1u);
  const EncryptedBatch batch = internals->getBatch(0);
  // Item 0 holds the weights and item 1 the bias. getPlainModelFromDecodedInternals takes the
  // decoded tensors in this same order.
  ASSERT_EQ(batch.getNumItems(), 2u);
  const TTEncoder encoder(*he);
  const auto again = model.getPlainModelFromDecodedInternals(
      {std::make_shared<DoubleTensor>(encoder.decryptDecodeDouble(*batch.getItem(0))),
       std::make_shared<DoubleTensor>(encoder.decryptDecodeDouble(*batch.getItem(1)))});
  // A cast to a reference throws std::bad_cast on a wrong type instead of giving null, so no
  // separate check is needed here.
  lrExpectSameModel(dynamic_cast<const LogisticRegressionPlain&>(*again), *twin, 1e-9);
}

// Calls gradient directly on a case small enough to work out by hand, so that a wrong scale shows
// up as a number and not merely as a difference from the plain twin.
TEST(LogisticRegressionTrainingTest, StepFactorIsRateOverSamples)
{
  // One sample with x = 1 and p - y = 1 among 8: each step is the factor 0.1 / 8.
  const auto he = testMockup(16, 8);
  const auto plain = lrFreshPlain(lrTrainable(LRActivationType::SIGMOID_POLY_3, 2, 0.1, 1));
  LogisticRegression model(*he);
  model.encodeEncrypt(*plain, lrProfile(*he, {8, 1, 2}, "FITMODE", 0, true));
  DoubleTensor x({8, 2});
  // Only sample 0 has features set, so the other seven add nothing to the weight steps whatever
  // their error is.
  x.at(0, 0) = 1;
  x.at(0, 1) = 1;
  DoubleTensor y({8, 1});
  y.init(std::vector<double>(8, 1.0));
  // With predictions of 1 throughout, label 0 here makes p - y equal to 1 for sample 0, while the
  // labels of 1 make it 0 for the rest. The bias step therefore also gets a single contribution.
  y.at(0, 0) = 0;
  const EncryptedData data = lrFitData(model, x, y);
  const EncryptedBatch batch = data.getBatch(0);
  const TTEncoder encoder(*he);
  TTShape predictionShape({8, 1, 2});
  // The prediction has one column in a tile that is two features wide. The original size of 1
  // marks the second column as no data, while the tile sizes still match those of the samples.
  predictionShape.setOriginalSizes({8, 1, 1});
  CTileTensor p(*he);
  DoubleTensor ones({8, 1, 1});
  ones.init(std::vector<double>(8, 1.0));
  encoder.encodeEncrypt(p, predictionShape, ones, 6);
  // The rate is passed in and the results come back already scaled: each is 0.1 / 8 * 1 = 0.0125.
  // Dividing by anything but the 8 samples, or leaving the rate out, would miss the values checked
  // below.
  const auto [gW, gB] = model.gradient(*batch.getItem(0), p, *batch.getItem(1), 0.1);
  const DoubleTensor w = encoder.decryptDecodeDouble(gW);
  // The sum over samples reduces dimension 0 to size 1, leaving one step per feature.
  EXPECT_EQ(w.getShape(), (std::vector<int>{1, 1, 2}));
  EXPECT_NEAR(w.at(0), 0.0125, 1e-12);
  EXPECT_NEAR(w.at(1), 0.0125, 1e-12);
  EXPECT_NEAR(encoder.decryptDecodeDouble(gB).at(0), 0.0125, 1e-12);
}

// Fits three points that lie exactly on a line, then checks that the estimator takes its settings
// from the hyper-parameters for each kind of distribution.
TEST(LogisticRegressionTrainingTest, EstimatorFitsALine)
{
  // y = 2x + 1 on x = 1, 2, 3.
  PlainModelHyperParams hp = lrHyperParams(LRActivationType::NONE);
  hp.trainable = true;
  // Neither random weights nor a rate are set, as this fit computes slope and intercept directly.
  // The gradient-descent test with the same NONE activation has to turn
  // useLinearRegressionEstimator off to avoid this path.
  hp.numberOfFeatures = 1;
  hp.linearRegressionMinX = 1;
  hp.linearRegressionMaxX = 3;
  const auto plain = lrFreshPlain(hp);
  // This context does not bootstrap, so the whole fit, including the approximated inverse of Sxx,
  // has to finish within the depth of 40 asked for here.
  const auto he = testMockup(16, 40);
  LogisticRegression model(*he);
  // The estimator's layout has two dimensions, samples by one feature, where gradient descent uses
  // three. The 3 samples take up part of a tile of 16.
  model.encodeEncrypt(*plain, lrProfile(*he, {16, 1}, "FITMODE", 0, true));
  const LinearRegressionEstimator& estimator = *model.getLinearRegressionEstimator();
  // The hyper-parameters above set neither distribution nor precision, so uniform and 5 are what
  // lrHyperParams leaves in place; only the range 1 to 3 was given.
  EXPECT_EQ(estimator.getDistribution(), LR_UNIFORM_DISTRIBUTION);
  EXPECT_EQ(estimator.getMinX(), 1);
  EXPECT_EQ(estimator.getMaxX(), 3);
  EXPECT_EQ(estimator.getInverseApproximationPrecision(), 5);

  // By hand: the means are 2 and 5, Sxx = 1 + 0 + 1 = 2 and Sxy = 2 + 0 + 2 = 4, so the slope is 4
  // / 2 = 2 and the bias 5 - 2 * 2 = 1.
  model.fit(lrFitData(model, lrColumn({1, 2, 3}), lrColumn({3, 5, 7})));
  // The model reports weights and bias as packed after this fit, yet decryptDecode must give them
  // back separately, as the checks below read them.
  ASSERT_TRUE(model.isWeightsAndBiasPacked());
  const auto fitted = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_NE(fitted, nullptr);
  EXPECT_EQ(fitted->getWeights().getShape(), (std::vector<int>{1, 1, 1}));
  // Within the error of the encrypted inverse of Sxx = 2 (about 3e-8 in the slope at precision 5).
  EXPECT_NEAR(fitted->getWeights().at(0), 2, 1e-6);
  EXPECT_NEAR(fitted->getBias().at(0), 1, 1e-6);
  // x = 10 lies outside the stated range 1 to 3, which limits the fit and not the prediction. An
  // error in the slope is multiplied by x, up to ten times here, hence the wider tolerance.
  const DoubleTensor predicted = lrPlainPredict(*fitted, lrColumn({0, 4, 10}));
  EXPECT_LT(lrMaxDiff(predicted, lrColumn({1, 9, 21})), 1e-5);

  // The estimator's settings by distribution: those of the kind chosen, the others at their
  // defaults (given otherwise, PlainModel.create refuses them as unused).
  const struct
  {
    LRDistribution distribution;
    double minX, maxX, meanX, stdX;
  } rows[] = {{LR_UNKNOWN_DISTRIBUTION, -4, 4, 0, 1},
              {LR_UNIFORM_DISTRIBUTION, 2, 5, 0, 1},
              {LR_NORMAL_DISTRIBUTION, 0, 1, 3, 0.5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.distribution);
    // The copy still carries the range 1 to 3 from above, so all five distribution fields are
    // overwritten. Otherwise the normal row would keep a range that it does not use and be
    // refused.
    PlainModelHyperParams set = hp;
    set.linearRegressionDistributionX = row.distribution;
    set.linearRegressionMinX = row.minX;
    set.linearRegressionMaxX = row.maxX;
    set.linearRegressionMeanX = row.meanX;
    set.linearRegressionStdX = row.stdX;
    // Differs from the 5 seen above, so the check at the end of the loop shows that the value
    // reaches the estimator.
    set.inverseApproximationPrecision = 7;
    LogisticRegression other(*he);
    other.encodeEncrypt(*lrFreshPlain(set), lrProfile(*he, {16, 1}, "FITMODE", 0, true));
    const LinearRegressionEstimator& e = *other.getLinearRegressionEstimator();
    EXPECT_EQ(e.getDistribution(), row.distribution);
    EXPECT_EQ(e.getMinX(), row.minX);
    EXPECT_EQ(e.getMaxX(), row.maxX);
    EXPECT_EQ(e.getMeanX(), row.meanX);
    EXPECT_EQ(e.getStdX(), row.stdX);
    EXPECT_EQ(e.getInverseApproximationPrecision(), 7);
  }
}

// lrEstimatorFitUnchecked fits y = 2x + 1 on x with the model's estimator, encrypting the samples
// directly (past the client's range check), and returns the slope it decrypts to.
double lrEstimatorFitUnchecked(const HeContext& he, const PlainModelHyperParams& hp, const DoubleTensor& x)
{
  // Repeats the client's work by hand: it encodes x and y with the shapes and chain index that the
  // model's input metadata asks for, then calls fit. Skipping lrFitData is what lets samples
  // outside the stated range reach the fit.
  LogisticRegression model(he);
  model.encodeEncrypt(*lrFreshPlain(hp), lrProfile(he, {16, 1}, "FITMODE", 0, true));
  DoubleTensor y = x;
  y.multiplyScalar(2);
  y.addScalar(1);
  const TTEncoder encoder(he);
  EncryptedBatch batch(he);
  // The cast gives both pointers the same const type, without which the type of the braced list
  // could not be deduced.
  for (const DoubleTensor* t : {&x, static_cast<const DoubleTensor*>(&y)}) {
    // The number of items already in the batch serves as the index: 0 while x is encoded and 1 for
    // y. The order of the list above must therefore follow the order of the model's inputs.
    const HeTensorMetadata& m = model.getInputsHeTensorMetadata().at(batch.getNumItems());
    TTShape shape = m.ttShape;
    // The sizes in the metadata leave the batch dimension open; encoding needs the actual number
    // of samples.
    shape.setOriginalSizes({x.getDimSize(0), 1});
    auto c = std::make_shared<CTileTensor>(he);
    encoder.encodeEncrypt(*c, shape, *t, m.chainIndex);
    batch.addItem(c);
  }
  EncryptedData data(he);
  data.addBatch(batch);
  model.fit(data);
  // After an estimator fit, the first value of the weights tensor is the slope. The bias is not
  // read.
  return encoder.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(*model.getWeights())).at(0);
}

// The model's estimator fit refuses on the client, as the standalone estimator does, exactly the
// samples whose fit it cannot compute: the slope of the fit past the check is off by more than
// 1e-3 where the encoder refuses (the stated U[0, 4] with x up to 30 gave 1.4e19, x in [0.2, 0.3]
// 0.045 instead of 2), and within it where the encoder accepts.
TEST(LogisticRegressionTrainingTest, EstimatorFitRefusesSamplesOutsideItsStatedRange)
{
  // spread returns 16 samples from a to b, evenly spaced.
  const auto spread = [](double a, double b) {
    // Both ends are included: i = 0 gives a and i = 15 gives b. For 0 to 30 the step is 2, the
    // mean 15 and Sxx = 4 * 340 = 1360, the figures quoted in the message checked at the end of
    // the test.
    std::vector<double> v(16);
    for (int i = 0; i < 16; ++i)
      v[i] = a + (b - a) * i / 15;
    return lrColumn(v);
  };
  // What decides a row is Sxx, here 340 * ((b - a) / 15)^2. For the stated uniform [0, 4] with 16
  // samples the accepted interval is about 4.14 to 38.5: x in [0, 4] gives 24.2 and passes, x up
  // to 30 gives 1360 and is too large, and x in [0.2, 0.3] gives 0.015 and is too small. A range
  // narrower than stated can thus be refused too, as the [-1, 1] row shows.
  const struct
  {
    std::string name;
    LRDistribution distribution;
    double minX, maxX, meanX, stdX;
    DoubleTensor x;
    bool refused;
  } rows[] = {
      {"uniform [0, 4], x in [0, 4]", LR_UNIFORM_DISTRIBUTION, 0, 4, 0, 1, spread(0, 4), false},
      {"uniform [0, 4], x up to 30", LR_UNIFORM_DISTRIBUTION, 0, 4, 0, 1, spread(0, 30), true},
      {"uniform [0, 4], x in [0.2, 0.3]", LR_UNIFORM_DISTRIBUTION, 0, 4, 0, 1, spread(0.2, 0.3), true},
      {"unknown [-4, 4], x in [-4, 4]", LR_UNKNOWN_DISTRIBUTION, -4, 4, 0, 1, spread(-4, 4), false},
      {"unknown [-4, 4], x in [-1, 1]", LR_UNKNOWN_DISTRIBUTION, -4, 4, 0, 1, spread(-1, 1), true},
      {"normal (5, 2), x of that spread", LR_NORMAL_DISTRIBUTION, 0, 1, 5, 2, spread(1.5, 8.5), false},
      {"normal (0, 1), x of ten times its spread", LR_NORMAL_DISTRIBUTION, 0, 1, 0, 1, spread(-17, 17), true},
  };
  const auto he = testMockup(16, 40);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The hyper-parameters are built anew for each row, so no field of an earlier distribution
    // carries over.
    PlainModelHyperParams hp = lrHyperParams(LRActivationType::NONE);
    hp.trainable = true;
    hp.numberOfFeatures = 1;
    hp.linearRegressionDistributionX = row.distribution;
    hp.linearRegressionMinX = row.minX;
    hp.linearRegressionMaxX = row.maxX;
    hp.linearRegressionMeanX = row.meanX;
    hp.linearRegressionStdX = row.stdX;
    LogisticRegression model(*he);
    model.encodeEncrypt(*lrFreshPlain(hp), lrProfile(*he, {16, 1}, "FITMODE", 0, true));
    DoubleTensor y = row.x;
    y.multiplyScalar(2);
    y.addScalar(1);

    // The same refusal as the standalone estimator of the same settings.
    const std::string expected = errorOf<std::invalid_argument>(
        [&] { model.getLinearRegressionEstimator()->validateSimpleInputs(row.x, "ModelIoEncoder.encode_encrypt"); });
    // rfind with position 0 equals 0 only if the text starts with the prefix. Where nothing is
    // thrown, errorOf returns "<no exception>", so accepted and refused rows share this one
    // comparison.
    EXPECT_EQ(expected.rfind("ModelIoEncoder.encode_encrypt: the samples are outside the range the fit assumes", 0) ==
                  0,
              row.refused)
        << expected;
    // The encoder must give the estimator's message word for word, which also proves that it
    // passes its own name and the same samples to the check.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { lrFitData(model, row.x, y); }),
              row.refused ? expected : "<no exception>");
    // The slope is Sxy times the approximated inverse, so a relative error of 1e-3 in the inverse
    // is 2e-3 on the true slope of 2. Comparing with the refused flag checks both directions: no
    // computable fit is refused and no failing one is let through.
    EXPECT_EQ(std::abs(lrEstimatorFitUnchecked(*he, hp, row.x) - 2) > 2e-3, row.refused);
  }

  // The message names the data, the stated range and what to do.
  PlainModelHyperParams hp = lrHyperParams(LRActivationType::NONE);
  hp.trainable = true;
  hp.numberOfFeatures = 1;
  hp.linearRegressionMaxX = 4;
  LogisticRegression model(*he);
  model.encodeEncrypt(*lrFreshPlain(hp), lrProfile(*he, {16, 1}, "FITMODE", 0, true));
  // y from 1 to 61 is 2x + 1 for x from 0 to 30. The standard deviation in the message divides by
  // the number of samples: sqrt(1360 / 16) = 9.21954.
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { lrFitData(model, spread(0, 30), spread(1, 61)); }),
      "ModelIoEncoder.encode_encrypt: the samples are outside the range the fit assumes: their x gives Sxx (the "
      "sum of squared deviations from the mean) 1360 for 16 samples, outside [4.14203, 38.5246], where the fit's "
      "inverse (precision 5) is accurate to 1e-3 for x stated uniform on [0, 4] (their x lies in [0, 30], mean 15, "
      "standard deviation 9.21954). State the distribution these samples follow in the model's hyper-parameters: "
      "linear_regression_distribution_x = LR_UNIFORM_DISTRIBUTION, linear_regression_min_x = 0 and "
      "linear_regression_max_x = 30");
}

// Compares the encrypted and plain results after one, two and three epochs, so that a difference
// shows the epoch in which it first appears.
TEST(LogisticRegressionTrainingTest, PartialLastBatchTrainsEqualToPlainEpochByEpoch)
{
  // 10 samples in fit batches of 4: steps on 4, 4 and 2 samples in every epoch. Learning rate 0.3:
  // at 0.5 the scores of three epochs are bounded only by 8.96, beyond the polynomial's 7.
  DoubleTensor x;
  DoubleTensor y;
  lrTrainingSamples(10, 4, x, y);
  PlainModelHyperParams hp = lrTrainable(LRActivationType::SIGMOID_POLY_3, 4, 0.3, 1);
  hp.fitHyperParams.fitBatchSize = 4;
  // Matches the steps of one epoch: 10 samples in fit batches of 4 need 3 of them, the last only
  // partly filled.
  hp.fitHyperParams.numberOfIterations = 3;
  const auto start = lrFreshPlain(hp);
  const auto he = lrAutoBootstrapMockup(32, 12, 12, 2);
  for (int epochs = 1; epochs <= 3; ++epochs) {
    SCOPED_TRACE(epochs);
    PlainModelHyperParams run = hp;
    run.fitHyperParams.numberOfEpochs = epochs;
    // Each run starts again from the same weights with its own number of epochs; it does not
    // continue the previous run.
    const auto twin = lrPlainFromWeights(start->getWeights().getFlattened(), start->getBias().at(0), run);
    twin->fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
    // The twin has been trained by now, so encoding it would begin from its final weights. The
    // encrypted run needs an untouched copy of the start.
    const auto plain = lrPlainFromWeights(start->getWeights().getFlattened(), start->getBias().at(0), run);
    LogisticRegression model(*he);
    model.encodeEncrypt(*plain, lrProfile(*he, {8, 1, 4}, "FITMODE", 0, true));
    const EncryptedData data = lrFitData(model, x, y);
    // The client splits the samples by the fit batch size of 4 although the tile has room for 8.
    // Fewer batches would mean fewer steps than the twin takes.
    ASSERT_EQ(data.getNumBatches(), 3u);
    model.fit(data);
    lrExpectSameModel(dynamic_cast<const LogisticRegressionPlain&>(*model.decryptDecode()), *twin, 1e-9);
    EXPECT_GT(lrMaxDiff(twin->getWeights(), start->getWeights()), 0.01);
  }
}

TEST(LogisticRegressionTrainingTest, BatchSizesThatDoNotFillTheFitBatchesLeaveTheWeights)
{
  // Batches of mixed sizes in fit batches of 4 (the fit batch size, 64 in the field, scaled down):
  // a batch that would overflow the fit batch another began is refused before any step, in every
  // position, and the weights stay those the fit started from. The client's encoder takes all the
  // training data in one call, so the batches are encrypted past it, as data from elsewhere.
  DoubleTensor x;
  DoubleTensor y;
  lrTrainingSamples(10, 4, x, y);
  PlainModelHyperParams hp = lrTrainable(LRActivationType::SIGMOID_POLY_3, 4, 0.5, 2);
  hp.fitHyperParams.fitBatchSize = 4;
  hp.fitHyperParams.numberOfIterations = 3;
  const auto start = lrFreshPlain(hp);
  const auto he = lrAutoBootstrapMockup(32, 12, 12, 2);
  const struct
  {
    // Both rows add up to the 10 samples, so only the order differs. In 2, 4, 4 the second batch
    // brings a fit batch from 2 to 6; in 4, 2, 4 the first batch fills one exactly, the 2 begins
    // another and the third overflows it.
    std::vector<int> sizes;
    std::string refusal;
  } rows[] = {
      {{2, 4, 4}, "the batches hold 2, 4, 4 samples, and batch 2 (4 samples) would bring a fit batch to 6 samples"},
      {{4, 2, 4}, "the batches hold 4, 2, 4 samples, and batch 3 (4 samples) would bring a fit batch to 6 samples"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refusal);
    LogisticRegression model(*he);
    model.encodeEncrypt(*start, lrProfile(*he, {8, 1, 4}, "FITMODE", 0, true));
    EncryptedData data(*he);
    // Row of x and y where the next batch begins. It advances by the size of each batch, so the
    // batches cover the samples in order and without overlap.
    int first = 0;
    const auto encoder = model.getIoEncoderImpl();
    for (int size : row.sizes) {
      const ModelIoEncoderImpl::Items batch = {std::make_shared<const DoubleTensor>(lrRows(x, first, size)),
                                               std::make_shared<const DoubleTensor>(lrRows(y, first, size))};
      // Each batch goes through preprocessing and encryption by itself, which keeps the sizes of
      // the row; lrFitData would choose the split itself.
      data.addBatch(encoder->encodeEncryptBatch(encoder->preprocess(batch, false)));
      first += size;
    }
    EXPECT_EQ(errorOf<std::runtime_error>([&] { model.fit(data); }),
              "HeModel.fit: expecting the fit batch size to be a multiple of the system batch size: " + row.refusal +
                  ", above the fit batch size 4. Nothing was trained: give batches whose sizes fill every fit batch "
                  "exactly");
    // The starting weights are the expected result here, not a twin's. A single step taken before
    // the refusal would show up in this comparison.
    lrExpectSameModel(dynamic_cast<const LogisticRegressionPlain&>(*model.decryptDecode()), *start, 1e-9);
  }
}

// Trains in fit mode, converts the same encrypted weights to the predict layout and predicts with
// them, without decrypting and encoding the model again.
TEST(LogisticRegressionTrainingTest, SwitchToPredictModeThenPredict)
{
  DoubleTensor x;
  DoubleTensor y;
  lrTrainingSamples(32, 4, x, y);
  const auto he = lrAutoBootstrapMockup(128, 12, 12, 2);
  for (LRActivationType activation : {LRActivationType::SIGMOID_POLY_3, LRActivationType::NONE}) {
    SCOPED_TRACE(static_cast<int>(activation));
    PlainModelHyperParams hp = lrTrainable(activation, 4, 0.25, 2);
    // With the NONE activation the estimator would otherwise do the fit, and a model fitted that
    // way refuses to switch. Turning it off makes both activations train by gradient descent.
    hp.useLinearRegressionEstimator = false;
    LogisticRegression model(*he);
    model.encodeEncrypt(*lrFreshPlain(hp), lrProfile(*he, {32, 1, 4}, "FITMODE", 0, true));
    model.fit(lrFitData(model, x, y));
    // Decrypted before the switch, so it is an independent reference for the predictions and for
    // the weights after the conversion.
    const auto twin = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());

    model.switchToPredictMode();
    EXPECT_FALSE(model.isFitMode());
    EXPECT_EQ(model.getMode().name, "DEFAULT");
    EXPECT_EQ(model.getMode().inputsBatchDim, 2);
    EXPECT_EQ(model.getMode().outputsBatchDim, 2);
    // Samples and features trade places: the batch dimension moves from 0 to 2 and the features
    // dimension from 2 to 0. Labels are no longer an input, which leaves one entry in the metadata
    // below.
    EXPECT_EQ(model.getFeaturesDim(), 0);
    EXPECT_EQ(model.getBatchDim(), 2);
    ASSERT_EQ(model.getInputsHeTensorMetadata().size(), 1u);
    ASSERT_EQ(model.getOutputsHeTensorMetadata().size(), 1u);
    ASSERT_EQ(model.getInputsPlainTensorMetadata().size(), 1u);
    // -1 stands for any number of samples; the 4 features are fixed.
    EXPECT_EQ(model.getInputsPlainTensorMetadata()[0].getShape(), (std::vector<int>{-1, 4}));
    EXPECT_EQ(model.getWeights()->getShape().getOriginalSizes(), (std::vector<int>{4, 1, 1}));
    // The weights have size 1 along the samples. Being repeated over the whole tile there, one
    // weight tile applies to each sample in a tile of inputs.
    EXPECT_TRUE(model.getWeights()->getShape().getDim(2).isFullyDuplicated());

    const DoubleTensor got = lrEncryptedPredict(model, x);
    EXPECT_LT(lrMaxDiff(got, lrPlainPredict(*twin, x)), 1e-9);
    // Still the same model after the switch.
    lrExpectSameModel(dynamic_cast<const LogisticRegressionPlain&>(*model.decryptDecode()), *twin, 1e-12);
  }
}

// Runs one step under real CKKS encryption without bootstrapping, then shows what remains possible
// once the levels are spent: a second fit and the switch are refused, while a newly encrypted
// model trains on the same data.
TEST(LogisticRegressionTrainingTest, SmallSealContext)
{
  DoubleTensor x;
  DoubleTensor y;
  lrTrainingSamples(16, 4, x, y);
  const PlainModelHyperParams hp = lrTrainable(LRActivationType::SIGMOID_POLY_3, 4, 0.5, 1);
  // 64 slots hold one {16, 1, 4} tile with all 16 samples.
  const auto he = testSeal(64, 7);
  LogisticRegression model(*he);
  const HeProfile profile = lrProfile(*he, {16, 1, 4}, "FITMODE", 0, true);
  model.encodeEncrypt(*lrFreshPlain(hp), profile);
  EXPECT_FALSE(model.getCanSwitchBetweenPredictFitModes());
  const auto data = lrFitData(model, x, y);
  model.fit(data);
  const auto twin = lrFreshPlain(hp);
  twin->fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
  // CKKS results are approximate, so the tolerance is far wider than the 1e-9 used on the mockup.
  lrExpectSameModel(dynamic_cast<const LogisticRegressionPlain&>(*model.decryptDecode()), *twin, 1e-3);

  // A second fit of the trained model is refused before any step, naming the fix; the fix, a newly
  // encrypted model, fits the same data again.
  const int left = model.getWeights()->getChainIndex();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model.fit(data); }),
            "HeModel.fit: this model was fit already: its weights are at chain index " + std::to_string(left) +
                ", where the fit left them, below the chain index " + std::to_string(profile.getBaseChainIndex()) +
                " that a fit starts from, and this context cannot bootstrap, so a second fit runs out of levels "
                "whatever the context's depth. Fit a newly encrypted model instead (model = "
                "plain.get_empty_he_model(he), then model.encode_encrypt(plain, profile)); to train longer, set "
                "fit_hyper_params.number_of_epochs before compile");
  // An unchanged chain index shows that the refused fit consumed no level of the weights.
  EXPECT_EQ(model.getWeights()->getChainIndex(), left);
  LogisticRegression again(*he);
  again.encodeEncrypt(*lrFreshPlain(hp), profile);
  again.fit(data);
  lrExpectSameModel(dynamic_cast<const LogisticRegressionPlain&>(*again.decryptDecode()), *twin, 1e-3);

  // The switch needs a context that bootstraps; the model stays in fit mode.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.switchToPredictMode(); }),
            "LogisticRegression.switch_to_predict_mode: unable to switch between fit and predict mode (this model was "
            "not set up for "
            "training on a bootstrappable context: train it with fit on such a context, or create it in predict "
            "mode)");
  // The failed switch must not leave the model half converted: flag, features dimension and the
  // two inputs, samples and labels, are all still those of fit mode.
  EXPECT_TRUE(model.isFitMode());
  EXPECT_EQ(model.getFeaturesDim(), 2);
  EXPECT_EQ(model.getInputsHeTensorMetadata().size(), 2u);
}

// Each row of the table runs one action and compares the type of its exception and, where the text
// is fixed, the message. Rows that could fail midway also check in a catch block that the model
// was left unchanged, then rethrow for the comparison.
TEST(LogisticRegressionTrainingTest, Refusals)
{
  // This context bootstraps, so the switching rows that use it are refused for their own reason.
  // noBootstrap serves the row about the missing ability, and other supplies an operand from a
  // foreign context.
  const auto he = lrAutoBootstrapMockup(128, 12, 12, 2);
  const auto other = testMockup(128, 12);
  const auto noBootstrap = testMockup(128, 12);
  const auto predictPlain =
      lrPlainFromFixture("logistic_regression.json", lrHyperParams(LRActivationType::SIGMOID_POLY_3));
  const PlainModelHyperParams gdHp = lrTrainable(LRActivationType::SIGMOID_POLY_3, 4, 0.5, 1);
  PlainModelHyperParams estHp = lrHyperParams(LRActivationType::NONE);
  estHp.trainable = true;
  estHp.numberOfFeatures = 1;
  // Builds a new model on each call, because some rows change the mode of theirs.
  const auto gdModel = [&] {
    auto m = std::make_shared<LrOpenModel>(*he);
    m->encodeEncrypt(*lrFreshPlain(gdHp), lrProfile(*he, {32, 1, 4}, "FITMODE", 0, true));
    return m;
  };
  const auto predictModel = [&](bool encrypted) {
    auto m = std::make_shared<LrOpenModel>(*he);
    const HeProfile profile = lrProfile(*he, {8, 1, 16}, "DEFAULT", 2, encrypted);
    if (encrypted)
      m->encodeEncrypt(*predictPlain, profile);
    else
      m->encode(*predictPlain, profile);
    return m;
  };
  // Encrypts a tensor in the layout of the model's first input, but on the context given. Passing
  // another context yields an operand that is right in every respect except its owner.
  const auto encryptedSamples = [&](const LogisticRegression& m, const HeContext& on) {
    const TTEncoder encoder(on);
    auto c = std::make_shared<CTileTensor>(on);
    TTShape shape = m.getInputsHeTensorMetadata()[0].ttShape;
    // In predict mode the open batch dimension appears as -1. With the {8, 1, 16} layout it
    // becomes 16, and the tensor fills exactly one tile along the samples.
    std::vector<int> sizes = shape.getOriginalSizes();
    // A batch dimension of any size takes one tile's samples.
    for (int d = 0; d < shape.getNumDims(); ++d)
      if (sizes[d] < 0)
        sizes[d] = shape.getDim(d).getTileSize();
    shape.setOriginalSizes(sizes);
    encoder.encodeEncrypt(*c, shape, DoubleTensor(sizes), 2);
    return c;
  };
  // Original sizes belong to a particular tensor, while a profile's layout must leave them open.
  // Setting them here produces the complete shape that the model refuses.
  TTShape complete({8, 1, 16});
  complete.setOriginalSizes({5, 1, 16});

  const struct
  {
    std::string name;
    // Stored and run later by the loop, so building the table throws nothing.
    std::function<void()> action;
    std::string error;
    // The exception type's name, or "assert" for an assertion (compared by its condition).
    std::string kind;
  } rows[] = {
      {"a 2-dimensional predict layout",
       [&] {
         LogisticRegression(*he).encodeEncrypt(*predictPlain, lrProfile(*he, {8, 16}, "DEFAULT", 1, true));
       },
       "A 3-dimensional shape is expected, while the received shape has 2 dimensions. The tile layout of the HE "
       "profile does not fit LogisticRegression in mode DEFAULT: the profile was compiled for another model; give the "
       "profile that HeModel.compile returned for this plain model",
       "invalid_argument"},
      {"a 3-dimensional estimator layout",
       [&] {
         LogisticRegression(*he).encodeEncrypt(*lrFreshPlain(estHp), lrProfile(*he, {32, 1, 4}, "FITMODE", 0, true));
       },
       "A 2-dimensional shape is expected, while the received shape has 3 dimensions. The tile layout of the HE "
       "profile does not fit LogisticRegression in mode FITMODE: the profile was compiled for another model; give the "
       "profile that HeModel.compile returned for this plain model",
       "invalid_argument"},
      {"a complete layout",
       [&] {
         LogisticRegression(*he).encodeEncrypt(
             *predictPlain, HeProfile::createForTest(he->getHeConfigRequirement(), complete, "DEFAULT", 2, true, false,
                                                     NONE, he->getContextFileHeaderCode()));
       },
       "Tile layout is expected to be incomplete", "invalid_argument"},
      {"weights (3, 2, 1)",
       [&] {
         LogisticRegression(*he).initWeights(DoubleTensor({3, 2, 1}));
       },
       "Weights should have dimensions of (n, 1, 1)", "invalid_argument"},
      {"bias (1, 1)",
       [&] {
         LogisticRegression(*he).initBias(DoubleTensor({1, 1}));
       },
       "Bias should have dimensions of (1, 1, 1)", "invalid_argument"},
      {"another plain model",
       [&] {
         TestLinearContent content;
         content.weights = {1.0};
         // The model is valid but of another class, so the failure is a cast to the
         // logistic-regression type.
         LogisticRegression(*he).encodeEncrypt(*makeTestLinearPlain(content),
                                               lrProfile(*he, {8, 1, 16}, "DEFAULT", 2, true));
       },
       "", "bad_cast"},
      {"a lazy profile",
       [&] {
         HeProfile lazy = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({8, 1, 16}), "DEFAULT", 2,
                                                   false, false, LAZY_ENCODING, he->getContextFileHeaderCode());
         LogisticRegression(*he).encode(*predictPlain, lazy);
       },
       "LogisticRegression takes no lazy mode (lazy encoding was asked): lazy encoding and lazy loading of the weights "
       "apply to neural networks only; set the lazy mode to NONE in the run requirements "
       "(set_lazy_mode(LazyMode.NONE))",
       "invalid_argument"},
      {"a training step without labels",
       [&] {
         const auto m = gdModel();
         // Calls the step itself, past fit, with samples but no labels.
         m->fitImpl({encryptedSamples(*m, *he)});
       },
       "inputs.size() == 2", "assert"},
      {"a prediction of two inputs",
       [&] {
         const auto m = predictModel(true);
         m->predictImpl({encryptedSamples(*m, *he), encryptedSamples(*m, *he)});
       },
       "inputs.size() == 1", "assert"},
      {"training plaintext weights",
       [&] {
         const auto m = predictModel(false);
         // Two inputs are passed as well, so the assertion on their number holds and the check for
         // encrypted weights is the one that refuses.
         m->forceFitMode();
         const std::shared_ptr<const TileTensor> before = m->getWeights();
         try {
           m->fitImpl({encryptedSamples(*m, *he), encryptedSamples(*m, *he)});
         } catch (...) {
           // Refused before any change.
           EXPECT_EQ(m->getWeights(), before);
           throw;
         }
       },
       "HeModel.fit: the model's weights are not encrypted: a model encoded with plaintext weights "
       "cannot be trained. Encode it with encrypted weights (encode_encrypt).",
       "runtime_error"},
      // Refused when the plain model is made, naming the hyper-parameters as Python sets them (the
      // estimator's refusal, inside compile's search, named its own fields).
      {"an estimator fit on an empty range of x",
       [&] {
         // Equal ends give a distribution without spread. lrFreshPlain throws while the arguments
         // are still being made, so encodeEncrypt is not entered.
         PlainModelHyperParams flat = estHp;
         flat.linearRegressionMinX = 2;
         flat.linearRegressionMaxX = 2;
         LogisticRegression(*he).encodeEncrypt(*lrFreshPlain(flat), lrProfile(*he, {128, 1}, "FITMODE", 0, true));
       },
       "PlainModel.create: linear_regression_min_x and linear_regression_max_x are both 2: the stated uniform "
       "distribution of x has no spread, and the fit's slope divides by the spread of x; set linear_regression_min_x "
       "to the least x the samples may take and linear_regression_max_x to the greatest (x.min() and x.max() of the "
       "training data), which differ where x varies",
       "invalid_argument"},
      {"switching without bootstrapping",
       [&] {
         LogisticRegression m(*noBootstrap);
         m.encodeEncrypt(*lrFreshPlain(gdHp), lrProfile(*noBootstrap, {32, 1, 4}, "FITMODE", 0, true));
         m.switchToPredictMode();
       },
       "LogisticRegression.switch_to_predict_mode: unable to switch between fit and predict mode ", "runtime_error"},
      {"switching twice",
       [&] {
         const auto m = gdModel();
         m->switchToPredictMode();
         // Taken after the first, successful switch. The same pointer and sizes after the second
         // call show that the weights were not converted again.
         const std::shared_ptr<const TileTensor> switched = m->getWeights();
         try {
           m->switchToPredictMode();
         } catch (...) {
           EXPECT_EQ(m->getWeights(), switched);
           EXPECT_EQ(m->getWeights()->getShape().getOriginalSizes(), (std::vector<int>{4, 1, 1}));
           throw;
         }
       },
       "LogisticRegression cannot perform fit-related operations at it is in predict mode.", "runtime_error"},
      {"switching a predict-mode model", [&] { predictModel(true)->switchToPredictMode(); },
       "LogisticRegression cannot perform fit-related operations at it is in predict mode.", "runtime_error"},
      {"switching an estimator fit",
       [&] {
         LogisticRegression m(*he);
         m.encodeEncrypt(*lrFreshPlain(estHp), lrProfile(*he, {128, 1}, "FITMODE", 0, true));
         try {
           m.switchToPredictMode();
         } catch (...) {
           EXPECT_TRUE(m.isFitMode());
           // In the two-dimensional estimator layout the features are dimension 1, not 2 as in
           // gradient descent.
           EXPECT_EQ(m.getFeaturesDim(), 1);
           EXPECT_EQ(m.getMode().name, "FITMODE");
           EXPECT_EQ(m.getInputsHeTensorMetadata().size(), 2u);
           throw;
         }
       },
       "LogisticRegression.switch_to_predict_mode: a linear regression fitted by the estimator cannot switch to "
       "predict mode; decrypt it "
       "with decryptDecode and encode the plain model instead",
       "logic_error"},
      {"internals in predict mode", [&] { predictModel(true)->getEncryptedInternals(); },
       "LogisticRegression cannot perform fit-related operations at it is in predict mode.", "runtime_error"},
      {"an input of another context",
       [&] {
         const auto m = predictModel(true);
         m->predict({encryptedSamples(*m, *other)});
       },
       "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with "
       "the context of the other)",
       "invalid_argument"},
      {"one decoded internal",
       [&] {
         // Only the weights are given; the bias expected at position 1 is missing.
         gdModel()->getPlainModelFromDecodedInternals({std::make_shared<DoubleTensor>(DoubleTensor({1, 1, 4}))});
       },
       "", "out_of_range"},
      {"a model without context", [] { LogisticRegression().getUsedTiles(); },
       "LogisticRegression has not been initialized yet. Initialization is done by calling encode or encode_encrypt "
       "methods.",
       "runtime_error"},
      {"an uninitialised model", [&] { LogisticRegression(*he).switchToPredictMode(); },
       "LogisticRegression has not been initialized yet. Initialization is done by calling encode or encode_encrypt "
       "methods.",
       "runtime_error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.kind == "assert") {
      // assertConditionOf returns the text of the failed condition, which has to match the source
      // expression exactly.
      EXPECT_EQ(assertConditionOf(row.action), row.error);
    } else if (row.kind == "invalid_argument") {
      EXPECT_EQ(errorOf<std::invalid_argument>(row.action), row.error);
    } else if (row.kind == "out_of_range") {
      // Here and for bad_cast only the type is checked, since the message comes from the standard
      // library and differs between implementations.
      EXPECT_THROW(row.action(), std::out_of_range);
    } else if (row.kind == "bad_cast") {
      EXPECT_THROW(row.action(), std::bad_cast);
    } else if (row.kind == "logic_error") {
      EXPECT_EQ(errorOf<std::logic_error>(row.action), row.error);
    } else {
      const std::string msg = errorOf<std::runtime_error>(row.action);
      // Only the beginning is compared, which lets a row leave out the tail of a long message; the
      // full text is printed on failure. A message shorter than the expected one still fails.
      EXPECT_EQ(msg.substr(0, row.error.size()), row.error) << msg;
    }
  }
}

} // namespace
} // namespace orvane::test
