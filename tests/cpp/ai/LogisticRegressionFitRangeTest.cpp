// The bound on a gradient-descent fit's scores: sound against a plain descent with the same
// polynomial (every sample, every step), not far above it, and the encoder's refusals, whose
// learning rate and epochs, applied once, are accepted; training data bounded as a whole, not
// call by call; a fit refusing data whose recorded bound does not cover its own settings.
#include "LogisticRegressionTestUtils.h"
#include "TestModels.h"
#include "ai/io/IntegerRange.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/logistic_regression/LogisticRegressionFitRange.h"
#include "ai/logistic_regression/LogisticRegressionIoEncoderImpl.h"
#include "ai/model/ModelLoaders.h"
#include "common/ErrorText.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Crc64.h"
#include "hebase/utils/MemoryRefusal.h"
#include "hebase/utils/Saveable.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// lrRangeSamples returns n samples of f features, spread by scale, and their classes.
void lrRangeSamples(int n, int f, double scale, DoubleTensor& x, std::vector<double>& y)
{
  x = DoubleTensor({n, f});
  y.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    double score = 0.3;
    for (int j = 0; j < f; ++j) {
      x.at(i, j) = scale * std::sin(1.3 * i + 0.7 * j + 0.2) + 0.2 * scale * std::cos(0.4 * i * j);
      score += (j % 2 == 0 ? 1.0 : -0.8) * x.at(i, j);
    }
    y[i] = score > 0 ? 1 : 0;
  }
}

// lrSigmoidPolynomial evaluates the activation's polynomial on a score, by its coefficients (the
// score itself without an activation).
double lrSigmoidPolynomial(LRActivationType activation, double s)
{
  if (activation == LRActivationType::NONE)
    return s;
  const std::vector<double>* c = &FunctionEvaluator::sig3Coeffs;
  double factor = FunctionEvaluator::sig3Factor;
  if (activation == LRActivationType::SIGMOID_POLY_7) {
    c = &FunctionEvaluator::sig7Coeffs;
    factor = FunctionEvaluator::sig7Factor;
  } else if (activation == LRActivationType::SIGMOID_POLY_9) {
    c = &FunctionEvaluator::sig9Coeffs;
    factor = FunctionEvaluator::sig9Factor;
  }
  double res = 0;
  double power = 1;
  for (double ci : *c) {
    res += ci * power;
    power *= factor * s;
  }
  return res;
}

// LrDescent is a plain mini-batch descent: the largest magnitude each sample's score takes before
// each step, the largest over the step's batch (the scores the fit computes), the largest weight or
// bias magnitude after any step, and the final weights and bias.
struct LrDescent
{
  std::vector<double> largest;
  std::vector<double> weights;
  double bias = 0;
  double largestWeight = 0;
  double largestComputed = 0;
};

LrDescent lrDescend(const LogisticRegressionFitRange::Settings& s, const DoubleTensor& x, const std::vector<double>& y,
                    int batch)
{
  const int n = x.getDimSize(0);
  const int f = x.getDimSize(1);
  LrDescent res{std::vector<double>(n, 0.0), s.weights, s.bias};
  const auto score = [&](int i) {
    double v = res.bias;
    for (int j = 0; j < f; ++j)
      v += x.at(i, j) * res.weights[j];
    return v;
  };
  const auto track = [&] {
    for (int i = 0; i < n; ++i)
      res.largest[i] = std::max(res.largest[i], std::abs(score(i)));
  };
  const auto trackWeights = [&] {
    res.largestWeight = std::max(res.largestWeight, std::abs(res.bias));
    for (double w : res.weights)
      res.largestWeight = std::max(res.largestWeight, std::abs(w));
  };
  trackWeights();
  for (int e = 0; e < s.epochs; ++e)
    for (int first = 0; first < n; first += batch) {
      track();
      const int last = std::min(first + batch, n);
      for (int k = first; k < last; ++k)
        res.largestComputed = std::max(res.largestComputed, std::abs(score(k)));
      std::vector<double> gw(f, 0.0);
      double gb = 0;
      for (int k = first; k < last; ++k) {
        const double d = lrSigmoidPolynomial(s.activation, score(k)) - y[k];
        for (int j = 0; j < f; ++j)
          gw[j] += x.at(k, j) * d;
        gb += d;
      }
      for (int j = 0; j < f; ++j)
        res.weights[j] -= s.learningRate * gw[j] / (last - first);
      res.bias -= s.learningRate * gb / (last - first);
      trackWeights();
    }
  return res;
}

// LrFit is a trainable 4-feature model that lrFitModel encrypts: its activation, its fit's
// settings (unset batch: the samples of a batch are not fixed), the value of each of its starting
// weights and the tiles of its profile.
struct LrFit
{
  LRActivationType activation = LRActivationType::SIGMOID_POLY_3;
  double rate = 0.1;
  int epochs = 1;
  std::optional<int> batch;
  int iterations = 1;
  double startWeight = 0;
  std::vector<int> tiles = {16, 1, 4};
};

// lrFitModel returns the model of the settings, starting from bias 0, encrypted on he for a fit by
// gradient descent (without activation too: the closed-form estimator, which only such a model
// reads, is off).
std::shared_ptr<LogisticRegression> lrFitModel(const HeContext& he, const LrFit& fit)
{
  PlainModelHyperParams hp = lrHyperParams(fit.activation);
  hp.trainable = true;
  if (fit.activation == LRActivationType::NONE)
    hp.useLinearRegressionEstimator = false;
  hp.fitHyperParams.learningRate = fit.rate;
  hp.fitHyperParams.numberOfEpochs = fit.epochs;
  hp.fitHyperParams.numberOfIterations = fit.iterations;
  if (fit.batch)
    hp.fitHyperParams.fitBatchSize = *fit.batch;
  const auto plain = lrPlainFromWeights(std::vector<double>(4, fit.startWeight), 0, hp);
  auto res = std::make_shared<LogisticRegression>(he);
  res->encodeEncrypt(*plain, lrProfile(he, fit.tiles, "FITMODE", 0, true));
  return res;
}

TEST(LogisticRegressionFitRangeTest, BoundHoldsForEverySampleAndStep)
{
  DoubleTensor x;
  std::vector<double> y;
  lrRangeSamples(24, 5, 1.2, x, y);
  struct Row
  {
    LRActivationType activation;
    double rate;
    int epochs;
    int batch;
    std::vector<double> weights;
    double bias;
  };
  const std::vector<double> zero(5, 0.0);
  const std::vector<double> start = {0.3, -0.2, 0.1, 0.4, -0.3};
  const Row rows[] = {
      {LRActivationType::SIGMOID_POLY_3, 0.1, 1, 24, zero, 0},
      // One epoch of one batch: the polynomial sees only the starting scores, at any rate.
      {LRActivationType::SIGMOID_POLY_3, 50.0, 1, 24, start, 0.2},
      {LRActivationType::SIGMOID_POLY_7, 3.0, 2, 24, zero, 0},
      {LRActivationType::SIGMOID_POLY_3, 0.5, 3, 24, zero, 0},
      {LRActivationType::SIGMOID_POLY_3, 0.3, 4, 8, start, 0.2},
      {LRActivationType::SIGMOID_POLY_3, 2.0, 5, 24, zero, 0},
      {LRActivationType::SIGMOID_POLY_7, 0.5, 2, 6, start, -0.1},
      {LRActivationType::SIGMOID_POLY_9, 0.2, 3, 5, zero, 0},
      {LRActivationType::SIGMOID_POLY_9, 1.0, 6, 24, start, 0.5},
      // A negative rate moves the first step the other way: its sign counts.
      {LRActivationType::SIGMOID_POLY_3, -0.3, 1, 24, start, 0.2},
      {LRActivationType::SIGMOID_POLY_3, -0.2, 2, 8, start, -0.4},
  };
  for (const Row& row : rows) {
    const LogisticRegressionFitRange::Settings s{row.activation, row.rate, row.epochs, row.weights, row.bias};
    SCOPED_TRACE("activation " + std::to_string(static_cast<int>(row.activation)) + ", rate " +
                 std::to_string(row.rate) + ", epochs " + std::to_string(row.epochs) + ", batch " +
                 std::to_string(row.batch));
    const auto bound = LogisticRegressionFitRange::computeBound(s, x, y, row.batch);
    const LrDescent descent = lrDescend(s, x, y, row.batch);
    const double range = *LogisticRegressionFitRange::getScoreRange(row.activation);
    // The bound holds while it stays within the range; beyond it nothing is promised.
    const bool inside = *std::max_element(bound.scores.begin(), bound.scores.end()) < range;
    double actual = 0;
    double bounded = 0;
    for (int i = 0; i < 24; ++i) {
      if (inside) {
        EXPECT_LE(descent.largest[i], bound.scores[i] + 1e-9) << "sample " << i;
      }
      actual = std::max(actual, descent.largest[i]);
      bounded = std::max(bounded, bound.scores[i]);
    }
    if (inside) {
      EXPECT_LE(descent.largestWeight, bound.weights + 1e-9);
      EXPECT_LT(actual, range);
      // Sound yet near: at most a few times the scores the polynomial sees (those after the last
      // step, which it does not see, count no more).
      EXPECT_LE(bounded, 8 * actual);
    }
    // The learning rate and the epochs it names keep the bound inside.
    LogisticRegressionFitRange::Settings slower = s;
    slower.learningRate = bound.largestRate * (1 - 1e-9);
    const auto slowerBound = LogisticRegressionFitRange::computeBound(slower, x, y, row.batch);
    EXPECT_LT(*std::max_element(slowerBound.scores.begin(), slowerBound.scores.end()), range);
    LogisticRegressionFitRange::Settings fewer = s;
    fewer.epochs = bound.largestEpochs;
    const auto fewerBound = LogisticRegressionFitRange::computeBound(fewer, x, y, row.batch);
    EXPECT_LT(*std::max_element(fewerBound.scores.begin(), fewerBound.scores.end()), range);
    fewer.epochs = bound.largestEpochs + 1;
    const auto oneMore = LogisticRegressionFitRange::computeBound(fewer, x, y, row.batch);
    EXPECT_GE(*std::max_element(oneMore.scores.begin(), oneMore.scores.end()), range);
  }
}

TEST(LogisticRegressionFitRangeTest, TheEncoderRefusesAndItsAdviceIsAccepted)
{
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.5, x, labels);
  const DoubleTensor y = lrColumn(labels);
  const auto he = lrAutoBootstrapMockup(64, 12, 12, 2);
  const auto model = [&](double rate, int epochs, double startWeight) {
    return lrFitModel(*he, {.rate = rate, .epochs = epochs, .startWeight = startWeight});
  };
  // Accepted: training runs.
  const auto accepted = model(0.1, 1, 0);
  EXPECT_NO_THROW(accepted->fit(lrFitData(*accepted, x, y)));

  // At 8 the descent's second scores reach 11.2 (at 2 for 5 epochs, which the bound refused, they
  // stay within 4.9).
  const auto refused = model(8.0, 5, 0);
  const std::string refusal = errorOf<std::invalid_argument>([&] { lrFitData(*refused, x, y); });
  const std::string head = "ModelIoEncoder.encode_encrypt: with learning rate 8 and 5 epochs, the fit's scores x·w + "
                           "b can reach ";
  ASSERT_EQ(refusal.rfind(head, 0), 0u) << refusal;
  EXPECT_NE(refusal.find(", beyond 7, the range of the degree-3 sigmoid polynomial: there the polynomial is wildly "
                         "wrong and the weights diverge, unseen under encryption. Take a learning rate of at most "),
            std::string::npos)
      << refusal;
  // Each piece of advice, applied once, is accepted.
  const std::string rateText = refusal.substr(refusal.find("at most ") + 8);
  const double rate = std::stod(rateText.substr(0, rateText.find(' ')));
  const std::string epochsText = refusal.substr(refusal.find(", or at most ") + 13);
  const int epochs = std::stoi(epochsText.substr(0, epochsText.find(' ')));
  EXPECT_GT(rate, 0);
  EXPECT_GT(epochs, 0);
  EXPECT_NO_THROW(lrFitData(*model(rate, 5, 0), x, y));
  EXPECT_NO_THROW(lrFitData(*model(8.0, epochs, 0), x, y));
  EXPECT_THROW(lrFitData(*model(8.0, epochs + 1, 0), x, y), std::invalid_argument);

  // A saved encoder keeps the settings; the weights it starts from decide too.
  std::stringstream saved;
  ModelIoEncoder(*refused).save(saved);
  const auto loaded = loadIoEncoder(*he, saved);
  EncryptedData data(*he);
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] {
        loaded->encodeEncrypt(data, {std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
      }),
      refusal);
  // Initial weights beyond the range: the refusal names the settings of random starting weights
  // and a range r that keeps every score inside, and no narrower than needed (two digits).
  const std::string initial = errorOf<std::invalid_argument>([&] { lrFitData(*model(0.1, 1, 3), x, y); });
  EXPECT_EQ(initial.rfind("ModelIoEncoder.encode_encrypt: the initial weights give sample ", 0), 0u) << initial;
  const std::string named = "(init_random_weights = False in PlainModelHyperParams), or random ones with "
                            "min_rand_value = -";
  ASSERT_NE(initial.find(named), std::string::npos) << initial;
  const double r = std::stod(initial.substr(initial.find(named) + named.size()));
  EXPECT_NE(initial.find("and max_rand_value = " +
                         initial.substr(initial.find(named) + named.size(),
                                        initial.find(" and max") - (initial.find(named) + named.size()))),
            std::string::npos)
      << initial;
  double widest = 0;
  for (int i = 0; i < x.getDimSize(0); ++i) {
    double sum = 1;
    for (int j = 0; j < x.getDimSize(1); ++j)
      sum += std::abs(x.at(i, j));
    widest = std::max(widest, sum);
  }
  EXPECT_LT(r * widest, 7.0);
  EXPECT_GT(r * widest, 0.9 * 7.0);
  EXPECT_NO_THROW(lrFitData(*model(0.1, 1, r), x, y));
  EXPECT_NO_THROW(lrFitData(*model(0.1, 1, -r), x, y));
}

TEST(LogisticRegressionFitRangeTest, AcceptedSettingsKeepEveryEvaluatedScoreInside)
{
  // Whatever accepts them, the bound or the descent itself, settings the check accepts keep every
  // score the polynomial evaluates inside its range in the plain descent, also from starting weights
  // 1e-4 off those the check was given (the encrypted ones' distance from them, many times over);
  // and the grid holds both accepted settings the bound alone refused and refused ones.
  DoubleTensor x;
  std::vector<double> y;
  lrRangeSamples(24, 5, 1.2, x, y);
  const std::vector<double> start = {0.3, -0.2, 0.1, 0.4, -0.3};
  int byDescent = 0;
  int refused = 0;
  for (const LRActivationType activation :
       {LRActivationType::SIGMOID_POLY_3, LRActivationType::SIGMOID_POLY_7, LRActivationType::SIGMOID_POLY_9})
    for (const double rate : {0.1, 0.5, 1.0, 2.0, 4.0, 8.0})
      for (const int epochs : {1, 2, 3, 5})
        for (const int batch : {24, 8, 5})
          for (const double bias : {0.0, 0.2}) {
            const std::vector<double> weights = bias == 0 ? std::vector<double>(5, 0.0) : start;
            LogisticRegressionFitRange::Settings s{activation, rate, epochs, weights, bias};
            s.iterations = (24 + batch - 1) / batch;
            s.features = 5;
            try {
              LogisticRegressionFitRange::validate(s, x, y, batch, "check");
            } catch (const std::invalid_argument&) {
              ++refused;
              continue;
            }
            const auto bound = LogisticRegressionFitRange::computeBound(s, x, y, batch);
            const double range = *LogisticRegressionFitRange::getScoreRange(activation);
            if (*std::ranges::max_element(bound.scores) >= range)
              ++byDescent;
            SCOPED_TRACE("activation " + std::to_string(static_cast<int>(activation)) + ", rate " +
                         std::to_string(rate) + ", epochs " + std::to_string(epochs) + ", batch " +
                         std::to_string(batch) + ", bias " + std::to_string(bias));
            for (const double off : {0.0, 1e-4, -1e-4}) {
              LogisticRegressionFitRange::Settings moved = s;
              for (std::size_t j = 0; j < moved.weights.size(); ++j)
                moved.weights[j] += j % 2 == 0 ? off : -off;
              moved.bias += off;
              EXPECT_LT(lrDescend(moved, x, y, batch).largestComputed, range) << "starting weights off by " << off;
            }
          }
  EXPECT_GT(byDescent, 20);
  EXPECT_GT(refused, 20);
}

TEST(LogisticRegressionFitRangeTest, SmallBatchesAreBoundedByTheDescentItself)
{
  // The bound takes every step at its worst, so it grows with the batches an epoch: on 16 samples in
  // 4 batches at learning rate 0.5 for 2 epochs it reached 18, where the descent with the same
  // polynomial stays within 2.8. Such settings are accepted now, by the descent computed in the clear
  // (with the encrypted fit's possible distance from it), and the fit is that descent; those whose
  // descent leaves the range are still refused, and the learning rate and epochs named fit.
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.5, x, labels);
  const DoubleTensor y = lrColumn(labels);
  const auto he = lrAutoBootstrapMockup(64, 12, 12, 2);
  const auto model = [&](LRActivationType activation, double rate, int epochs, int batch) {
    return lrFitModel(
        *he, {.activation = activation, .rate = rate, .epochs = epochs, .batch = batch, .iterations = 16 / batch});
  };
  struct Row
  {
    LRActivationType activation;
    double rate;
    int epochs;
    int batch;
  };
  const auto d3 = LRActivationType::SIGMOID_POLY_3;
  const auto d7 = LRActivationType::SIGMOID_POLY_7;
  const auto d9 = LRActivationType::SIGMOID_POLY_9;
  const auto fitsAsPlain = [&](const Row& row) {
    SCOPED_TRACE("rate " + std::to_string(row.rate) + ", epochs " + std::to_string(row.epochs) + ", batch " +
                 std::to_string(row.batch));
    const auto m = model(row.activation, row.rate, row.epochs, row.batch);
    EncryptedData data(*he);
    ASSERT_NO_THROW(data = lrFitData(*m, x, y));
    m->fit(data);
    const auto trained = std::dynamic_pointer_cast<LogisticRegressionPlain>(m->decryptDecode());
    const LogisticRegressionFitRange::Settings s{row.activation, row.rate, row.epochs, std::vector<double>(4, 0.0), 0};
    const LrDescent descent = lrDescend(s, x, labels, row.batch);
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(trained->getWeights().at(j), descent.weights[j], 1e-6 * std::max(1.0, descent.largestWeight))
          << "weight " << j;
    EXPECT_NEAR(trained->getBias().at(0), descent.bias, 1e-6 * std::max(1.0, descent.largestWeight));
  };
  // Accepted where the bound refused them: the descent's scores stay inside.
  for (const Row& row :
       {Row{d3, 0.5, 2, 4}, Row{d3, 2.0, 2, 4}, Row{d3, 2.0, 5, 16}, Row{d7, 1.0, 2, 4}, Row{d9, 0.5, 3, 8}}) {
    const LogisticRegressionFitRange::Settings s{row.activation, row.rate, row.epochs, std::vector<double>(4, 0.0), 0};
    const auto bound = LogisticRegressionFitRange::computeBound(s, x, labels, row.batch);
    EXPECT_GE(*std::ranges::max_element(bound.scores), *LogisticRegressionFitRange::getScoreRange(row.activation));
    fitsAsPlain(row);
  }
  // Still refused: at 3 the descent's scores reach 7.37 (the reach named adds how far the encrypted
  // fit's can be from them); the learning rate and the epochs named fit.
  const std::string refusal = errorOf<std::invalid_argument>([&] { lrFitData(*model(d3, 3.0, 2, 4), x, y); });
  const std::string head = "ModelIoEncoder.encode_encrypt: with learning rate 3 and 2 epochs, the fit's scores x·w + b "
                           "can reach ";
  ASSERT_EQ(refusal.rfind(head, 0), 0u) << refusal;
  EXPECT_GE(std::stod(refusal.substr(head.size())), 7.37) << refusal;
  const std::size_t at = refusal.find("Take a learning rate of at most ");
  ASSERT_NE(at, std::string::npos) << refusal;
  const double rate = std::stod(refusal.substr(at + 32));
  EXPECT_GT(rate, 2.0) << refusal;
  fitsAsPlain(Row{d3, rate, 2, 4});
  EXPECT_THROW(lrFitData(*model(d3, rate * 1.1, 2, 4), x, y), std::invalid_argument);
  const std::size_t most = refusal.find(", or at most 1 epoch at learning rate 3");
  EXPECT_NE(most, std::string::npos) << refusal;
  fitsAsPlain(Row{d3, 3.0, 1, 4});
}

TEST(LogisticRegressionFitRangeTest, ALinearDescentsValuesAreThePlainDescents)
{
  DoubleTensor x;
  std::vector<double> y;
  lrRangeSamples(24, 5, 1.2, x, y);
  for (double& v : y)
    v = 3 * v - 1;
  const std::vector<double> zero(5, 0.0);
  const std::vector<double> start = {0.3, -0.2, 0.1, 0.4, -0.3};
  struct Row
  {
    double rate;
    int epochs;
    int batch;
    std::vector<double> weights;
    double bias;
  };
  const Row rows[] = {{0.1, 1, 24, zero, 0},  {0.1, 4, 24, zero, 0},  {0.3, 3, 8, start, 0.2}, {1.0, 5, 24, zero, 0},
                      {2.0, 6, 6, start, -1}, {0.05, 20, 5, zero, 0}, {-0.2, 2, 8, start, 0.4}};
  for (const Row& row : rows) {
    const LogisticRegressionFitRange::Settings s{LRActivationType::NONE, row.rate, row.epochs, row.weights, row.bias};
    SCOPED_TRACE("rate " + std::to_string(row.rate) + ", epochs " + std::to_string(row.epochs) + ", batch " +
                 std::to_string(row.batch));
    const auto bound = LogisticRegressionFitRange::computeLinearBound(s, x, y, row.batch);
    const LrDescent descent = lrDescend(s, x, y, row.batch);
    EXPECT_NEAR(bound.scores, descent.largestComputed, 1e-9 * std::max(1.0, descent.largestComputed));
    EXPECT_NEAR(bound.weights, descent.largestWeight, 1e-9 * std::max(1.0, descent.largestWeight));
  }
}

TEST(LogisticRegressionFitRangeTest, ALinearDescentStaysInsideTheIntegerRange)
{
  // A linear model trained by gradient descent (activation NONE): the encoder refuses settings
  // whose scores or weights in the plain descent, 1.5 times them, reach 2^(p - 1) (512 at
  // integer_part_precision 10), where the encrypted values wrap around; every setting it accepts or
  // names fits as the plain descent does.
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.5, x, labels);
  for (double& v : labels)
    v = 4 * v - 2;
  const DoubleTensor y = lrColumn(labels);
  const auto context = [](int precision) {
    HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, precision);
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig bs;
    bs.targetChainIndex = 12;
    bs.minChainIndexForBootstrapping = 2;
    req.bootstrapConfig = bs;
    return HeContext::create("Mockup_Mockup", req);
  };
  const auto he = context(10);
  const auto model = [&](const HeContext& on, LRActivationType activation, double rate, int epochs) {
    return lrFitModel(on, {.activation = activation, .rate = rate, .epochs = epochs});
  };
  // fitsAsPlain: the data accepted, the fit's weights and bias those of the plain descent.
  const auto fitsAsPlain = [&](const HeContext& on, LRActivationType activation, double rate, int epochs,
                               const DoubleTensor& samples, const std::vector<double>& targets) {
    SCOPED_TRACE("rate " + std::to_string(rate) + ", epochs " + std::to_string(epochs));
    const auto m = model(on, activation, rate, epochs);
    EncryptedData data(on);
    ASSERT_NO_THROW(data = lrFitData(*m, samples, lrColumn(targets)));
    m->fit(data);
    const auto trained = std::dynamic_pointer_cast<LogisticRegressionPlain>(m->decryptDecode());
    const LogisticRegressionFitRange::Settings s{activation, rate, epochs, std::vector<double>(4, 0.0), 0};
    const LrDescent descent = lrDescend(s, samples, targets, samples.getDimSize(0));
    const double scale = std::max(1.0, descent.largestWeight);
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(trained->getWeights().at(j), descent.weights[j], 1e-7 * scale) << "weight " << j;
    EXPECT_NEAR(trained->getBias().at(0), descent.bias, 1e-7 * scale);
  };
  const auto number = [](const std::string& text, const std::string& before) {
    const std::size_t at = text.find(before);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + before.size()));
  };
  const std::string head = "ModelIoEncoder.encode_encrypt: with learning rate ";
  struct Row
  {
    double rate;
    int epochs;
  };
  // Outside: the settings refused; the learning rate, the epochs and the precision each names,
  // applied once, are accepted, and one epoch more is not.
  for (const Row& row : {Row{2.0, 5}, Row{1.0, 10}, Row{0.8, 20}}) {
    SCOPED_TRACE("outside: rate " + std::to_string(row.rate) + ", epochs " + std::to_string(row.epochs));
    const std::string refusal = errorOf<std::invalid_argument>(
        [&] { lrFitData(*model(*he, LRActivationType::NONE, row.rate, row.epochs), x, y); });
    ASSERT_EQ(refusal.rfind(head + IntegerRange::figure(row.rate) + " and " + std::to_string(row.epochs) +
                                " epochs, the linear fit's scores x·w + b can reach ",
                            0),
              0u)
        << refusal;
    EXPECT_NE(
        refusal.find(
            ", and 1.5 times that (a margin for the encryption's noise) reaches 512, the largest value the context "
            "holds at chain index 0 (integer_part_precision "
            "10 sets it; each 1 added to integer_part_precision doubles it): encrypted, they would wrap "
            "around and the fit return wrong weights with no error. Take a learning rate of at most "),
        std::string::npos)
        << refusal;
    const double rate = number(refusal, "Take a learning rate of at most ");
    ASSERT_GT(rate, 0);
    fitsAsPlain(*he, LRActivationType::NONE, rate, row.epochs, x, labels);
    // Just outside: the rate named is at most 10% below the largest the bound takes.
    EXPECT_THROW(lrFitData(*model(*he, LRActivationType::NONE, rate * 1.1, row.epochs), x, y), std::invalid_argument);
    if (refusal.find(", or at most ") != std::string::npos) {
      const int epochs = static_cast<int>(number(refusal, ", or at most "));
      fitsAsPlain(*he, LRActivationType::NONE, row.rate, epochs, x, labels);
      EXPECT_THROW(lrFitData(*model(*he, LRActivationType::NONE, row.rate, epochs + 1), x, y), std::invalid_argument);
    } else {
      EXPECT_NE(
          refusal.find(", and no epoch at learning rate " + IntegerRange::figure(row.rate) + " keeps them inside"),
          std::string::npos)
          << refusal;
    }
    const int precision = static_cast<int>(number(refusal, "or raise integer_part_precision to "));
    ASSERT_GT(precision, 10);
    const auto wider = context(precision);
    fitsAsPlain(*wider, LRActivationType::NONE, row.rate, row.epochs, x, labels);
    const auto narrower = context(precision - 1);
    EXPECT_THROW(lrFitData(*model(*narrower, LRActivationType::NONE, row.rate, row.epochs), x, y),
                 std::invalid_argument);
  }
  // Inside: accepted, and the fit is the plain descent's. At 0.6 for 8 epochs (the plain descent's
  // scores within 3.4) and 1 for 6 (within 40.4) a bound growing geometrically with the steps refused
  // them; at 0.6 the descent converges, and 40 epochs fit.
  for (const Row& row : {Row{0.1, 1}, Row{0.3, 2}, Row{0.05, 6}, Row{0.6, 8}, Row{1.0, 6}, Row{0.6, 40}})
    fitsAsPlain(*he, LRActivationType::NONE, row.rate, row.epochs, x, labels);

  // A sigmoid fit keeps its scores in the polynomial's range ([-7, 7]) while its bias can pass 4,
  // what integer_part_precision 3 holds: refused, and the learning rate and epochs it names fit as
  // the plain descent does.
  const auto small = context(3);
  DoubleTensor tiny = x;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j)
      tiny.at(i, j) *= 1e-3;
  std::vector<double> classes = labels;
  for (double& v : classes)
    v = v > 0 ? 1 : 0;
  const DoubleTensor c = lrColumn(classes);
  const std::string refusal = errorOf<std::invalid_argument>(
      [&] { lrFitData(*model(*small, LRActivationType::SIGMOID_POLY_3, 0.5, 10), tiny, c); });
  ASSERT_EQ(refusal.rfind(head + "0.5 and 10 epochs, the fit's weights and bias can reach ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find(", reaching 4, the largest value the context holds at chain index 0"), std::string::npos)
      << refusal;
  const double rate = number(refusal, "Take a learning rate of at most ");
  fitsAsPlain(*small, LRActivationType::SIGMOID_POLY_3, rate, 10, tiny, classes);
  const int epochs = static_cast<int>(number(refusal, ", or at most "));
  ASSERT_GT(epochs, 0);
  fitsAsPlain(*small, LRActivationType::SIGMOID_POLY_3, 0.5, epochs, tiny, classes);
  EXPECT_THROW(lrFitData(*model(*small, LRActivationType::SIGMOID_POLY_3, 0.5, epochs + 1), tiny, c),
               std::invalid_argument);
}

TEST(LogisticRegressionFitRangeTest, TrainingDataIsBoundedAsAWholeNotCallByCall)
{
  // 16 samples in 4 fit batches of 4. At learning rate 3 for 2 epochs the descent over all of them
  // reaches 7.37, beyond 7, while that of each quarter alone stays within 6.4: encrypted a quarter a
  // call into one container, the data passed the check call by call and the fit ran on all of it.
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.5, x, labels);
  const DoubleTensor y = lrColumn(labels);
  const auto he = lrAutoBootstrapMockup(64, 12, 12, 2);
  const auto model = [&](double rate, int epochs) {
    return lrFitModel(*he, {.rate = rate, .epochs = epochs, .batch = 4, .iterations = 4});
  };
  const auto items = [](const DoubleTensor& a, const DoubleTensor& b) {
    return ModelIoEncoder::Items{std::make_shared<const DoubleTensor>(a), std::make_shared<const DoubleTensor>(b)};
  };
  const LogisticRegressionFitRange::Settings fast{LRActivationType::SIGMOID_POLY_3, 3.0, 2, std::vector<double>(4, 0.0),
                                                  0};
  const LrDescent fastDescent = lrDescend(fast, x, labels, 4);
  ASSERT_GT(*std::ranges::max_element(fastDescent.largest), 7);

  const auto risky = model(3.0, 2);
  const ModelIoEncoder encoder(*risky);
  // All at once: refused.
  EncryptedData whole(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              encoder.encodeEncrypt(whole, items(x, y));
            }).rfind("ModelIoEncoder.encode_encrypt: with learning rate 3 and 2 epochs, the fit's scores", 0),
            0u);
  // A quarter a call: the first call already holds only one of the fit's 4 batches.
  EncryptedData quarters(*he);
  const std::string partial =
      errorOf<std::invalid_argument>([&] { encoder.encodeEncrypt(quarters, items(lrRows(x, 0, 4), lrRows(y, 0, 4))); });
  EXPECT_EQ(partial, "ModelIoEncoder.encode_encrypt: this call's 4 samples make 1 batch of fit_batch_size 4, and "
                     "the fit takes number_of_iterations = 4 batches an epoch: the bound on the fit's scores x·w + b "
                     "covers all its training data at once, so encrypt all of it in one call (4 batches, 13 to 16 "
                     "samples), or set number_of_iterations to 1");
  EXPECT_EQ(quarters.getNumBatches(), 0u);
  // A saved encoder keeps the fit's batches an epoch; one saved by an earlier build ("LRF1"), which
  // did not keep them, bounds nothing and refuses.
  std::stringstream savedEncoder;
  ModelIoEncoder(*risky).save(savedEncoder);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              loadIoEncoder(*he, savedEncoder)->encodeEncrypt(quarters, items(lrRows(x, 0, 4), lrRows(y, 0, 4)));
            }),
            partial);
  std::ostringstream implSaved;
  risky->getIoEncoderImpl()->saveImpl(implSaved);
  std::string earlier = implSaved.str();
  const std::size_t tag = earlier.find("LRF3");
  ASSERT_NE(tag, std::string::npos);
  earlier[tag + 3] = '1';
  // The tag, the activation, the known flag, the learning rate and the epochs come first; the
  // digest of the starting weights last.
  earlier.erase(earlier.size() - sizeof(uint64_t));
  earlier.erase(tag + 4 + 4 + 1 + 8 + 4, 4);
  LogisticRegressionIoEncoderImpl earlierImpl(*he);
  std::istringstream earlierIn(earlier);
  earlierImpl.loadImpl(earlierIn);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { earlierImpl.validateInputValues(items(x, y)); })
                .rfind("ModelIoEncoder.encode_encrypt: this encoder does not know the weights the fit starts from (it "
                       "was saved by an earlier build",
                       0),
            0u);

  // Safe settings: the whole data in one call is accepted and trains; a container that holds
  // batches already (an earlier call's, a loaded file's) is refused, whatever its settings.
  const auto safe = model(0.1, 1);
  const ModelIoEncoder safeEncoder(*safe);
  EncryptedData data(*he);
  safeEncoder.encodeEncrypt(data, items(x, y));
  ASSERT_EQ(data.getNumBatches(), 4u);
  std::stringstream saved;
  data.save(saved);
  const auto loaded = loadEncryptedData(*he, saved);
  const std::string held = "ModelIoEncoder.encode_encrypt: the EncryptedData given holds 4 batches already, whose "
                           "values this encoder cannot see (an earlier call's, a loaded file's or another encoder's): "
                           "the bound on the fit's scores x·w + b covers all its training data at once, so encrypt all "
                           "of it in one call into an empty EncryptedData";
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { safeEncoder.encodeEncrypt(data, items(x, y)); }), held);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { safeEncoder.encodeEncrypt(*loaded, items(x, y)); }), held);
  EXPECT_EQ(data.getNumBatches(), 4u);
  EXPECT_NO_THROW(safe->fit(data));

  // Training data encrypted elsewhere and re-packed: its values are out of the encoder's sight.
  GenericPackingConfig config;
  config.option = BATCH_PACKING;
  config.batchDim = 0;
  std::vector<std::shared_ptr<const CTileTensor>> generic;
  for (const DoubleTensor* t : {static_cast<const DoubleTensor*>(&x), &y}) {
    auto c = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncryptGenericPacking(*c, *t, config);
    generic.push_back(c);
  }
  EncryptedData repacked(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { safeEncoder.adjustGenericPackingInputs(repacked, generic); }),
            "ModelIoEncoder.adjust_generic_packing_inputs: the bound on the fit's scores x·w + b covers all its "
            "training data at once, from its values, which inputs encrypted elsewhere hide from this encoder: encrypt "
            "the training data with encode_encrypt, all of it in one call");
  EXPECT_EQ(repacked.getNumBatches(), 0u);
}

TEST(LogisticRegressionFitRangeTest, ALinearDescentIsCheckedOnAllItsBatchesAtOnce)
{
  // The linear descent was checked call by call: breast cancer standardised in 2 batches of 285 at
  // learning rate 1 for 3 epochs, each half's own descent stays within 297 (1.5 times that below 512),
  // while the fit's over both reaches weights of 6.1e4, and the encrypted fit returned 976. A context
  // of an integer range takes all the descent's batches in one call, as the sigmoid fits do; one
  // without bounds nothing and takes them over several calls.
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.5, x, labels);
  const DoubleTensor y = lrColumn(labels);
  const auto context = [](int precision) {
    HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, precision);
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig bs;
    bs.targetChainIndex = 12;
    bs.minChainIndexForBootstrapping = 2;
    req.bootstrapConfig = bs;
    return HeContext::create("Mockup_Mockup", req);
  };
  const auto model = [&](const HeContext& he) {
    return lrFitModel(he,
                      {.activation = LRActivationType::NONE, .rate = 0.1, .epochs = 2, .batch = 8, .iterations = 2});
  };
  const auto items = [](const DoubleTensor& a, const DoubleTensor& b) {
    return ModelIoEncoder::Items{std::make_shared<const DoubleTensor>(a), std::make_shared<const DoubleTensor>(b)};
  };
  const auto bounded = context(10);
  const auto m = model(*bounded);
  const ModelIoEncoder encoder(*m);
  EncryptedData halves(*bounded);
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { encoder.encodeEncrypt(halves, items(lrRows(x, 0, 8), lrRows(y, 0, 8))); }),
      "ModelIoEncoder.encode_encrypt: this call's 8 samples make 1 batch of fit_batch_size 8, and the fit "
      "takes number_of_iterations = 2 batches an epoch: the bound on the fit's scores x·w + b covers all its "
      "training data at once, so encrypt all of it in one call (2 batches, 9 to 16 samples), or set "
      "number_of_iterations to 1");
  EXPECT_EQ(halves.getNumBatches(), 0u);
  EncryptedData whole(*bounded);
  encoder.encodeEncrypt(whole, items(x, y));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              encoder.encodeEncrypt(whole, items(x, y));
            }).rfind("ModelIoEncoder.encode_encrypt: the EncryptedData given holds 2 batches already", 0),
            0u);
  EXPECT_NO_THROW(m->fit(whole));

  const auto unbounded = context(-1);
  const auto free = model(*unbounded);
  EncryptedData calls(*unbounded);
  ModelIoEncoder(*free).encodeEncrypt(calls, items(lrRows(x, 0, 8), lrRows(y, 0, 8)));
  ModelIoEncoder(*free).encodeEncrypt(calls, items(lrRows(x, 8, 8), lrRows(y, 8, 8)));
  EXPECT_EQ(calls.getNumBatches(), 2u);
}

TEST(LogisticRegressionFitRangeTest, FitRefusesDataNotBoundedForItsOwnSettings)
{
  // Data encrypted by the encoder of model A (learning rate 0.01, 1 epoch) carries the settings its
  // bound held for; a model B fitting on it with other settings is refused unless they are covered.
  // Learning rate 2 for 5 epochs drives these scores far beyond 7 (the encoder refuses it).
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.5, x, labels);
  const DoubleTensor y = lrColumn(labels);
  const auto he = lrAutoBootstrapMockup(64, 12, 12, 2);
  const auto model = [&](double rate, int epochs, double startWeight, LRActivationType activation) {
    return lrFitModel(*he, {.activation = activation, .rate = rate, .epochs = epochs, .startWeight = startWeight});
  };
  const auto d3 = LRActivationType::SIGMOID_POLY_3;
  const EncryptedData data = lrFitData(*model(0.01, 2, 0, d3), x, y);
  ASSERT_FALSE(data.getValuesRecord().empty());
  const LogisticRegressionFitRange::Settings a{d3, 0.01, 2, std::vector<double>(4, 0.0), 0};
  const auto bound = LogisticRegressionFitRange::computeBound(a, x, labels, std::nullopt);
  ASSERT_GT(bound.largestRate, 0.02);

  const std::string again = "encrypt the training data again with this model's encoder (ModelIoEncoder(model)."
                            "encode_encrypt, all of it in one call into an empty EncryptedData), which bounds the "
                            "fit's scores for this model's settings";
  const std::string beyond =
      "HeModel.fit: the training data's encoder bounded the fit's scores x·w + b for learning rate "
      "0.01 and 2 epochs, and this model takes learning rate ";
  struct Case
  {
    const char* name;
    double rate;
    int epochs;
    double startWeight;
    LRActivationType activation;
    std::string refusal; // empty: accepted
  };
  const std::vector<Case> cases = {
      {"same settings", 0.01, 2, 0, d3, ""},
      {"rate below the recorded largest", 0.5 * bound.largestRate, 2, 0, d3, ""},
      {"epochs up to the recorded most", 0.01, std::min(bound.largestEpochs, 3), 0, d3, ""},
      {"rate 2, 5 epochs", 2.0, 5, 0, d3, beyond + "2 and 5 epochs, where that bound does not keep them inside 7"},
      {"rate beyond the largest", 1.01 * bound.largestRate, 2, 0, d3, beyond},
      {"other activation", 0.01, 2, 0, LRActivationType::SIGMOID_POLY_7,
       "HeModel.fit: the training data's encoder bounded the fit's scores x·w + b for another activation, so its "
       "bound does "
       "not hold for this model: " +
           again},
      {"other starting weights", 0.01, 2, 0.1, d3,
       "HeModel.fit: the training data's encoder bounded the fit's scores x·w + b for other starting weights, so its "
       "bound "
       "does not hold for this model: " +
           again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = model(c.rate, c.epochs, c.startWeight, c.activation);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(b->fit(data));
      continue;
    }
    const std::string refusal = errorOf<std::invalid_argument>([&] { b->fit(data); });
    EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    // The weights are left as they were.
    EXPECT_EQ(b->getWeights()->getChainIndex(),
              model(c.rate, c.epochs, c.startWeight, c.activation)->getWeights()->getChainIndex());
  }
  // The refusal names the largest learning rate and the most epochs on this data; applied once,
  // each is accepted.
  const std::string named = errorOf<std::invalid_argument>([&] { model(2 * bound.largestRate, 2, 0, d3)->fit(data); });
  const std::string rateText = named.substr(named.find("take a learning rate of at most ") + 32);
  const double rate = std::stod(rateText.substr(0, rateText.find(' ')));
  EXPECT_GT(rate, 0.9 * bound.largestRate) << named;
  EXPECT_LT(rate, bound.largestRate) << named;
  EXPECT_NO_THROW(model(rate, 2, 0, d3)->fit(data));

  // The record survives saving; data saved without one (the form of earlier builds) loads, and its
  // fit is refused with the fix; so is data whose batches were added after encryption.
  std::stringstream saved;
  data.save(saved);
  const auto loaded = loadEncryptedData(*he, saved);
  EXPECT_EQ(loaded->getValuesRecord(), data.getValuesRecord());
  EXPECT_EQ(loaded->getNumBatches(), 1u);
  EXPECT_NO_THROW(model(0.01, 1, 0, d3)->fit(*loaded));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model(2.0, 5, 0, d3)->fit(*loaded); }).rfind(beyond, 0), 0u);
  EncryptedData bare = data;
  bare.setValuesRecord("");
  std::stringstream earlier;
  bare.save(earlier);
  const std::string noRecord =
      "HeModel.fit: the training data carries no record of the bound on the fit's scores x·w + b "
      "that its encoder checked (it was saved by an earlier build, encrypted by an encoder "
      "of another model or mode, or batches were added to it after encryption), so nothing "
      "shows that the fit keeps the scores inside 7, the range of its sigmoid polynomial: " +
      again;
  const auto old = loadEncryptedData(*he, earlier);
  EXPECT_EQ(old->getNumBatches(), 1u);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model(0.01, 1, 0, d3)->fit(*old); }), noRecord);
  EncryptedData added(*he);
  added.addEncryptedData(data);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model(0.01, 1, 0, d3)->fit(added); }), noRecord);
}

// The mended faults: the record held the number of features and the starting weights in the clear,
// which a process without the secret key cannot compare (a 12-feature model fit 13-feature data,
// failing on a shape, and another model's data was fit from other starting weights). The record
// names both counts, and it holds a digest of the encrypted starting weights that the server compares.
TEST(LogisticRegressionFitRangeTest, RecordsAreComparedWithoutTheSecretKey)
{
  const auto d3 = LRActivationType::SIGMOID_POLY_3;
  LogisticRegressionFitRange::Settings recorded{d3, 0.1, 2, std::vector<double>(13, 0.0), 0};
  recorded.startDigest = 77;
  LogisticRegressionFitRange::Bound bound;
  bound.largestRate = 1;
  bound.largestEpochs = 4;
  const std::string record = LogisticRegressionFitRange::getRecord(recorded, bound);
  const std::string again = "encrypt the training data again with this model's encoder";
  const std::string features = "HeModel.fit: the training data's samples have 13 features, and this model takes 12 "
                               "(number_of_features): fit a model of 13 features, or encrypt samples of 12 features "
                               "with this model's encoder (ModelIoEncoder(model).encode_encrypt)";
  const std::string weights =
      "HeModel.fit: the training data's encoder bounded the fit's scores x·w + b for other starting "
      "weights (this model's encrypted weights and bias are not those of the model whose "
      "encoder encrypted the data), so its bound does not hold for this model: " +
      again;
  struct Case
  {
    const char* name;
    int features;
    uint64_t digest;
    bool knownWeights;
    std::string refusal; // a prefix; empty: accepted
  };
  const std::vector<Case> cases = {
      {"same model, no key", 13, 77, false, ""},
      {"same model, key", 13, 77, true, ""},
      {"digest unknown (a record or model of an earlier build)", 13, 0, false, ""},
      {"other model, no key", 13, 78, false, weights},
      {"other model, key (compared by value)", 13, 78, true, ""},
      {"12 features, no key", 12, 77, false, features},
      {"12 features, key", 12, 77, true, features},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogisticRegressionFitRange::Settings own = recorded;
    own.startDigest = c.digest;
    own.features = c.features;
    own.weights = c.knownWeights ? std::vector<double>(c.features, 0.0) : std::vector<double>{};
    const auto run = [&] { LogisticRegressionFitRange::validateRecord(record, own, c.knownWeights, "HeModel.fit"); };
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(run());
      continue;
    }
    const std::string refusal = errorOf<std::invalid_argument>(run);
    EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
  }
  // A record of an earlier build ("LRD1": no digest) is still read.
  std::string earlier = record.substr(0, record.size() - sizeof(uint64_t));
  earlier[0] = 'L', earlier[1] = 'R', earlier[2] = 'D', earlier[3] = '1';
  LogisticRegressionFitRange::Settings other = recorded;
  other.startDigest = 78;
  EXPECT_NO_THROW(LogisticRegressionFitRange::validateRecord(earlier, other, false, "fit"));

  // The digest: the same for a model and its saved and loaded copy (the server's), another for a
  // model of other starting weights; on the mockup and on "SEAL_CKKS", whose fresh ciphertexts are
  // saved in another form than loaded ones. It is the check of the saved forms of the weights and
  // the bias without their own check values, taken as they are written: at 2048 slots each form
  // spans several blocks of the check.
  const std::vector<std::pair<std::shared_ptr<HeContext>, std::vector<int>>> contexts = {
      {lrAutoBootstrapMockup(64, 12, 12, 2), {16, 1, 4}},
      {HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(64, 4, 40, 10)), {16, 1, 4}},
      {HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(2048, 4, 40, 10)), {2048, 1, 1}},
  };
  const auto savedFormsCheck = [](const LogisticRegression& m) {
    Crc64 crc;
    for (const auto& t : m.getEncryptedInternals()->getBatch(0).getItems()) {
      std::ostringstream out;
      t->save(out);
      const std::string bytes = out.str();
      crc.update(std::as_bytes(std::span<const char>(bytes.data(), bytes.size() - sizeof(uint64_t))));
    }
    return crc.value();
  };
  for (const auto& [he, tiles] : contexts) {
    SCOPED_TRACE(he->getSignature());
    const auto model = [&](double startWeight) {
      return lrFitModel(*he, {.activation = d3, .startWeight = startWeight, .tiles = tiles});
    };
    const auto a = model(0);
    std::stringstream saved;
    a->save(saved);
    const auto loaded = std::dynamic_pointer_cast<LogisticRegression>(loadHeModel(*he, saved));
    ASSERT_NE(loaded, nullptr);
    EXPECT_NE(a->getWeightsDigest(), 0u);
    EXPECT_EQ(loaded->getWeightsDigest(), a->getWeightsDigest());
    EXPECT_NE(model(0.1)->getWeightsDigest(), a->getWeightsDigest());
    EXPECT_EQ(a->getWeightsDigest(), savedFormsCheck(*a));
  }
}

// Running out of memory in a step of the fit is the fit's refusal, naming the call and the fix:
// also where the allocation failed in a save the fit makes for itself (the digest of the weights),
// which reported a failed save of an internal class ("CTileTensor: out of memory while saving").
TEST(LogisticRegressionFit, RunningOutOfMemoryIsTheFitsRefusal)
{
  // A saved object whose body cannot be allocated.
  class Hungry : public Saveable
  {
  public:
    int getContextId() const override { return 0; }
    std::string getClassNameImpl() const override { return "CTileTensor"; }
    void saveImpl(std::ostream&) const override { throw std::bad_alloc(); }
    void loadImpl(std::istream&) override {}
  };
  const auto refusalOf = [](const std::function<void()>& step) {
    try {
      LogisticRegression::runFitStep(step);
    } catch (const MemoryRefusal& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  EXPECT_EQ(refusalOf([] { throw std::bad_alloc(); }), LogisticRegression::FIT_OUT_OF_MEMORY);
  EXPECT_EQ(refusalOf([] {
              std::ostringstream out;
              Hungry().save(out);
            }),
            LogisticRegression::FIT_OUT_OF_MEMORY);
  const std::string& text = LogisticRegression::FIT_OUT_OF_MEMORY;
  EXPECT_EQ(text.rfind("HeModel.fit: out of memory", 0), 0u) << text;
  EXPECT_NE(text.find("To fit: compile the plain model under the limits the fit runs with"), std::string::npos);
  EXPECT_EQ(text.find("CTileTensor"), std::string::npos);
  // A refusal of its own, and every other error, pass unchanged.
  EXPECT_EQ(refusalOf([] { throw MemoryRefusal("the fit's own refusal"); }), "the fit's own refusal");
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [] { LogisticRegression::runFitStep([] { throw std::invalid_argument("refused"); }); }),
            "refused");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { LogisticRegression::runFitStep([] { std::throw_with_nested(std::runtime_error("failed")); }); }),
            "failed");
}

// The mended fault: a fit of more epochs than the model's levels last for passed every check and
// failed in the middle, naming an inner product. It is refused before the first step, naming the
// epochs that fit; those run to their end.
TEST(LogisticRegressionFitRangeTest, FitsBeyondTheLevelsAreRefusedUpFront)
{
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.0, x, labels);
  const DoubleTensor y = lrColumn(labels);
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 13, 40, 10));
  const auto model = [&](int epochs) { return lrFitModel(*he, {.rate = 0.01, .epochs = epochs}); };
  int fitted = 0;
  std::string refusal;
  for (int epochs = 1; epochs <= 8 && refusal.empty(); ++epochs) {
    SCOPED_TRACE(epochs);
    const auto m = model(epochs);
    const EncryptedData data = lrFitData(*m, x, y);
    const int before = m->getWeights()->getChainIndex();
    try {
      m->fit(data);
      fitted = epochs;
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
      EXPECT_EQ(m->getWeights()->getChainIndex(), before);
    }
  }
  ASSERT_GE(fitted, 1);
  const std::string expected = "HeModel.fit: " + std::to_string(fitted + 1) + " epochs of 1 batch take " +
                               std::to_string(fitted + 1) + " steps of gradient descent, each using ";
  EXPECT_EQ(refusal.rfind(expected, 0), 0u) << refusal;
  EXPECT_NE(refusal.find("Set fit_hyper_params.number_of_epochs to at most " + std::to_string(fitted) + ", or compile"),
            std::string::npos)
      << refusal;
}

// The mended fault: with the sign as activation the encrypted fit counted no levels (its count read
// the activation as a sigmoid polynomial), so a fit beyond them failed in the middle. A step by the
// sign uses 20 levels (17 for the sign, then x·w, the cleared slots and the gradient), as the
// plain model's compile refusal counts them; a step by a sigmoid polynomial its own.
TEST(LogisticRegressionFitRangeTest, EveryActivationCountsTheLevelsOfAFitStep)
{
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.0, x, labels);
  const DoubleTensor y = lrColumn(labels);
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 13, 40, 10));
  const struct
  {
    LRActivationType activation;
    int perStep;
  } rows[] = {{LRActivationType::SIGN, 20}, {LRActivationType::SIGMOID_POLY_3, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.activation));
    EXPECT_EQ(LogisticRegression::countFitStepLevels(row.activation), row.perStep);
    const auto m = lrFitModel(*he, {.activation = row.activation, .rate = 0.01, .epochs = 8});
    const EncryptedData data = lrFitData(*m, x, y);
    const std::string refusal = errorOf<std::invalid_argument>([&] { m->fit(data); });
    EXPECT_EQ(refusal.rfind("HeModel.fit: 8 epochs of 1 batch take 8 steps of gradient descent, each using " +
                                std::to_string(row.perStep) + " levels",
                            0),
              0u)
        << refusal;
  }
  // The count is what a step takes: a context of exactly 20 levels runs one step by the sign to its end.
  const auto exact = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 20, 40, 10));
  const auto m = lrFitModel(*exact, {.activation = LRActivationType::SIGN, .rate = 0.01});
  const EncryptedData data = lrFitData(*m, x, y);
  m->fit(data);
  EXPECT_GE(m->getWeights()->getChainIndex(), 0);
}

// The mended fault: the refusals' advice on epochs named what the range allows (74 epochs on wine
// at 128-bit) where the model's levels last for fewer, so applying it got the levels refusal. Both
// the encoder's and the fit's advice name no more epochs than the levels last for, and applied once,
// the fit's runs to its end.
TEST(LogisticRegressionFitRangeTest, EpochsAdviceStaysWithinTheLevels)
{
  DoubleTensor x;
  std::vector<double> labels;
  lrRangeSamples(16, 4, 1.0, x, labels);
  const DoubleTensor y = lrColumn(labels);
  const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 13, 40, 10));
  const auto d3 = LRActivationType::SIGMOID_POLY_3;
  const auto model = [&](double rate, int epochs) { return lrFitModel(*he, {.rate = rate, .epochs = epochs}); };
  const LogisticRegressionFitRange::Settings a{d3, 0.01, 1, std::vector<double>(4, 0.0), 0};
  const auto bound = LogisticRegressionFitRange::computeBound(a, x, labels, std::nullopt);
  const std::optional<int> levelEpochs = model(0.01, 1)->getFitRangeSettings()->levelEpochs;
  ASSERT_TRUE(levelEpochs.has_value());
  // The case needs the range to allow more epochs than the levels.
  ASSERT_GT(bound.largestEpochs, *levelEpochs);
  const auto advisedEpochs = [](const std::string& text, const std::string& before) {
    const std::size_t at = text.find(before);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + before.size()));
  };
  const std::string note = "this model's levels last for " + std::to_string(*levelEpochs);

  const EncryptedData data = lrFitData(*model(0.01, 1), x, y);
  const std::string fitRefusal = errorOf<std::invalid_argument>([&] { model(2 * bound.largestRate, 1)->fit(data); });
  const int fitEpochs = advisedEpochs(fitRefusal, ", or at most ");
  EXPECT_EQ(fitEpochs, *levelEpochs) << fitRefusal;
  EXPECT_NE(fitRefusal.find(note), std::string::npos) << fitRefusal;
  EXPECT_NO_THROW(model(0.01, fitEpochs)->fit(data));

  // The encoder refuses epochs beyond those the range allows at the model's learning rate: on
  // samples spread by 1.5 at learning rate 3 the descent's 19th scores leave it.
  DoubleTensor wider;
  std::vector<double> widerLabels;
  lrRangeSamples(16, 4, 1.5, wider, widerLabels);
  const auto b = model(3.0, 19);
  const std::string encoderRefusal =
      errorOf<std::invalid_argument>([&] { lrFitData(*b, wider, lrColumn(widerLabels)); });
  EXPECT_EQ(advisedEpochs(encoderRefusal, ", or at most "), *levelEpochs) << encoderRefusal;
  EXPECT_NE(encoderRefusal.find(note), std::string::npos) << encoderRefusal;
}

// The mended fault: a fit without activation reported no levels, so one beyond them failed in the
// middle, and counting 3 a step (x·w, the scores' unknown slots cleared, the gradient) refused fits
// that run: where the features lie one to a tile and the samples fill their tiles, the scores hold
// no unknown slots and a step takes 2 levels. The count follows the batches' shapes: a context of
// exactly two epochs' levels runs two epochs to chain index 0, one epoch leaves the weights that
// many levels lower, and a third epoch is refused up front naming the costliest step.
TEST(LogisticRegressionFitRangeTest, AFitWithoutActivationCountsTheLevelsOfItsBatchesShapes)
{
  const struct
  {
    int samples;
    std::vector<int> layout;
    int batches;
    int perStep;  // the costliest step
    int perEpoch; // the levels of an epoch
  } rows[] = {
      {16, {16, 4, 1}, 1, 2, 2}, // features one to a tile, the batch full: no slot to clear
      {16, {16, 1, 4}, 1, 3, 3}, // the features side by side leave unknown slots in the scores
      {16, {64, 1, 1}, 1, 3, 3}, // a batch that fills a quarter of its tile
      {24, {16, 4, 1}, 2, 3, 5}, // a full batch (2), then the 8 samples left (3)
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.layout[0] * 100 + row.layout[2] * 10 + row.batches);
    DoubleTensor x;
    std::vector<double> labels;
    lrRangeSamples(row.samples, 4, 1.0, x, labels);
    const DoubleTensor y = lrColumn(labels);
    const int depth = 2 * row.perEpoch;
    const auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, depth, 40, 10));
    const auto model = [&](int epochs) {
      return lrFitModel(*he, {.activation = LRActivationType::NONE,
                              .rate = 0.01,
                              .epochs = epochs,
                              .batch = row.batches > 1 ? std::optional<int>(16) : std::nullopt,
                              .iterations = row.batches,
                              .tiles = row.layout});
    };
    for (int epochs : {1, 2}) {
      SCOPED_TRACE(epochs);
      const auto m = model(epochs);
      m->fit(lrFitData(*m, x, y));
      EXPECT_EQ(m->getWeights()->getChainIndex(), depth - epochs * row.perEpoch);
    }
    const auto m = model(3);
    const EncryptedData data = lrFitData(*m, x, y);
    const std::string refusal = errorOf<std::invalid_argument>([&] { m->fit(data); });
    const std::string batches = row.batches == 1 ? "1 batch" : std::to_string(row.batches) + " batches";
    EXPECT_EQ(refusal.rfind("HeModel.fit: 3 epochs of " + batches + " take " + std::to_string(3 * row.batches) +
                                " steps of gradient descent, each using " + std::to_string(row.perStep) +
                                " levels (chain indexes), and the fit starts at chain index " + std::to_string(depth) +
                                " on a context that cannot bootstrap: its levels last for " +
                                std::to_string(2 * row.batches) +
                                " steps. Set fit_hyper_params.number_of_epochs "
                                "to at most 2, or compile",
                            0),
              0u)
        << refusal;
    EXPECT_EQ(m->getWeights()->getChainIndex(), depth);
  }
}

} // namespace
} // namespace orvane::test
