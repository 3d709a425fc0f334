// Training the encrypted ARIMA model: the coefficients of the fixture series against the numpy
// moment estimator (exact inverses) and against the statsmodels fit, on the whole series and on a
// series shorter than half the slots; the short-series warning and refusals; levels, bootstraps and
// operation counts on the empty context.
#include "ArimaTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// expectArimaEstimate checks every trained coefficient against the estimator within `relative` of
// its magnitude.
void expectArimaEstimate(const ArimaPlain& trained, const ArimaEstimate& expected, double relative)
{
  const auto near = [&](double got, double want, const std::string& name) {
    EXPECT_NEAR(got, want, relative * std::fabs(want)) << name;
  };
  near(trained.getMu(), expected.mu, "mu");
  ASSERT_EQ(trained.getPhi().size(), expected.phi.size());
  for (std::size_t i = 0; i < expected.phi.size(); ++i)
    near(trained.getPhi()[i], expected.phi[i], "phi" + std::to_string(i + 1));
  near(trained.getTheta1(), expected.theta1, "theta1");
  near(trained.getErrorVariance(), expected.varw, "varw");
}

// arimaTrainingSeries returns the first n values of fixture series 1.
std::vector<double> arimaTrainingSeries(int n)
{
  const std::vector<double>& all = arimaFixture().at(0).values;
  return {all.begin(), all.begin() + n};
}

} // namespace

TEST(ArimaTrainingTest, FixtureSeriesMatchTheMomentEstimatorAndTheFittedModel)
{
  const auto he = arimaBootstrappableMockup(4096);
  for (const ArimaFixtureSeries& s : arimaFixture()) {
    SCOPED_TRACE("p=" + std::to_string(s.p) + " d=" + std::to_string(s.d));
    const auto trained = arimaTrain(*he, s.p, s.d, s.values);
    EXPECT_EQ(trained->getP(), s.p);
    EXPECT_EQ(trained->getD(), s.d);
    EXPECT_FALSE(trained->isFitMode());
    expectArimaEstimate(*trained, s.whole, 1e-3);
    // The estimator is a moment estimator: close to the maximum-likelihood fit, not equal.
    for (std::size_t i = 0; i < s.fittedPhi.size(); ++i)
      EXPECT_NEAR(trained->getPhi()[i], s.fittedPhi[i], 0.1) << i;
    EXPECT_NEAR(trained->getTheta1(), s.fittedTheta1, 0.1);
    if (s.fittedConstant) {
      double sumPhi = 0;
      for (double v : s.fittedPhi)
        sumPhi += v;
      EXPECT_NEAR(trained->getMu(), *s.fittedConstant * (1 - sumPhi), 0.1);
    }
  }
}

TEST(ArimaTrainingTest, SeriesShorterThanHalfTheSlots)
{
  // 1500 values in 4096 slots: every statistic must cover the whole series in every slot (the
  // residuals use the coefficients of every slot), and differencing must clear the value it
  // leaves after the series.
  const auto he = arimaBootstrappableMockup(4096);
  for (const ArimaFixtureSeries& s : arimaFixture()) {
    SCOPED_TRACE("p=" + std::to_string(s.p) + " d=" + std::to_string(s.d));
    const std::vector<double> prefix(s.values.begin(), s.values.begin() + s.shortPrefix.n);
    expectArimaEstimate(*arimaTrain(*he, s.p, s.d, prefix), s.shortPrefix, 1e-3);
  }
}

TEST(ArimaTrainingTest, RetrainingReplacesTheCoefficients)
{
  const ArimaFixtureSeries& s = arimaFixture().at(0);
  const auto he = arimaBootstrappableMockup(4096);
  const auto model = arimaModel(*he, *arimaPlain(arimaTrainingHyperParams(1, 0, 4096)));
  EXPECT_FALSE(model->isCoefsComputed());
  EXPECT_TRUE(model->getUsedTiles().empty());
  model->fit(*arimaEncryptSeries(*model, arimaFixture().at(1).values));
  model->fit(*arimaEncryptSeries(*model, s.values));
  expectArimaEstimate(dynamic_cast<const ArimaPlain&>(*model->decryptDecode()), s.whole, 1e-3);
  // mu, phi1, theta1 and the error variance.
  int tiles = 0;
  for (const auto& [ci, count] : model->getUsedTiles())
    tiles += count;
  EXPECT_EQ(tiles, 4);
}

TEST(ArimaTrainingTest, ShortSeriesWarningAndRefusals)
{
  const auto he = arimaBootstrappableMockup(64);
  const std::string warning = "WARNING: The input series is too short (30 elements) and does not contain enough "
                              "elements to give statistical significance for the estimated model coefficients, which "
                              "would require at least 31 elements (preferably more).\n";
  // The fixture is read before any capture: a failure to read it must not leave one open.
  const std::vector<double> values = arimaTrainingSeries(31);
  const auto train = [&](int n) {
    const auto model = arimaModel(*he, *arimaPlain(arimaTrainingHyperParams(1, 0, n)));
    model->fit(*arimaEncryptSeries(*model, {values.begin(), values.begin() + n}));
    return model;
  };
  testing::internal::CaptureStdout();
  train(30);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
  testing::internal::CaptureStdout();
  const auto model = train(31);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const auto before = std::dynamic_pointer_cast<ArimaPlain>(model->decryptDecode());

  // One training step on p values: refused by the shape check; on p + 1 values: too few for the
  // lag-2 statistics. The trained coefficients stay.
  const auto series = [&](int n) {
    TTShape shape({64, 1});
    shape.setOriginalSizes({n, 1});
    auto t = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*t, shape, arimaSeriesTensor({values.begin(), values.begin() + n}),
                                 model->getInputsHeTensorMetadata().at(0).chainIndex);
    return HeModel::CTensors{t};
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->fit(series(1)); }),
            "input series too short. Need at least p+1=2 elements. Preferably at least 31 for statistical "
            "significance.");
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(assertConditionOf([&] { model->fit(series(2)); }), "numAveragedVals > 0");
  testing::internal::GetCapturedStdout();
  const auto after = std::dynamic_pointer_cast<ArimaPlain>(model->decryptDecode());
  EXPECT_EQ(after->getMu(), before->getMu());
  EXPECT_EQ(after->getPhi(), before->getPhi());
  EXPECT_EQ(after->getTheta1(), before->getTheta1());
}

TEST(ArimaTrainingTest, InitialisationRefusals)
{
  const auto he = arimaBootstrappableMockup(64);
  // A series longer than the slots, and training without encryption (refused by the model base).
  Arima tooLong(*he);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { tooLong.encodeEncrypt(*arimaPlain(arimaTrainingHyperParams(1, 0, 65)), arimaProfile(*he)); }),
            "Arima training is supported only for time-series of size at most numSlots.");
  EXPECT_FALSE(tooLong.isInitialized());
  Arima encoded(*he);
  EXPECT_NE(errorOf<std::runtime_error>([&] {
              encoded.encode(*arimaPlain(arimaTrainingHyperParams(1, 0, 64)), arimaProfile(*he, false));
            }).find("Trainable mode is supported only if the model is in encrypted mode"),
            std::string::npos);
  // A series of another context.
  const auto model = arimaModel(*he, *arimaPlain(arimaTrainingHyperParams(1, 0, 64)));
  const auto other = arimaBootstrappableMockup(64);
  const auto otherModel = arimaModel(*other, *arimaPlain(arimaTrainingHyperParams(1, 0, 64)));
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { model->fit(*arimaEncryptSeries(*otherModel, arimaTrainingSeries(64))); }),
      "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with "
      "the context of the other)");
  EXPECT_FALSE(model->isCoefsComputed());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model->decryptDecode(); }),
            "Arima.decrypt_decode: the model holds no encrypted coefficients: encrypt a plain model into it "
            "(encode_encrypt) or fit it first");
}

TEST(ArimaTrainingTest, LevelsBootstrapsAndCountsOnTheEmptyContext)
{
  // Levels on a deep chain without bootstrapping: p = 1 takes the mean (1), the covariances (3),
  // 1 / gamma1 (12) and the product (1), mu (1), the residuals (2), VARY (2), 1 / VARY (12),
  // CORY (1), theta1 (3), and the error variance (1 / theta1^2: 13, and the products); p = 2 takes
  // the solver's p + 17 in place of 13 for phi. With automatic bootstrapping from 2 to 16 every
  // tile that reaches chain index 2 is bootstrapped before its next product.
  struct Row
  {
    int p;
    int levels;
    int bootstraps;
    int products;
    int rotations;
  };
  const Row rows[] = {{1, 50, 7, 40, 137}, {2, 56, 10, 55, 177}};
  for (const Row& row : rows) {
    SCOPED_TRACE("p=" + std::to_string(row.p));
    auto deep = std::make_shared<EmptyContext>();
    deep->init(HeConfigRequirement::insecure(4096, 95, 40, 10));
    const auto bootstrapping = arimaBootstrappableEmpty(4096);
    for (const auto& he : {deep, bootstrapping}) {
      const auto model = arimaModel(*he, *arimaPlain(arimaTrainingHyperParams(row.p, 0, 4096)));
      const auto data = arimaEncryptSeries(*model, std::vector<double>(4096, 0.0));
      he->startOperationCountTrack();
      model->fit(*data);
      he->stopOperationCountTrack();
      const RunStats& stats = *he->getRunStats();
      EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW), row.products);
      // (p + 1) prefixes and suffixes, one rotation for the lag-1 residual products, and 12 per sum.
      EXPECT_EQ(stats.getOperationCount(RunStats::ROTATE), row.rotations);
      if (he == deep) {
        EXPECT_EQ(stats.getMaxChainIndex() - stats.getMinChainIndex(), row.levels);
        EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP), 0);
      } else {
        EXPECT_EQ(stats.getMinChainIndex(), 2);
        EXPECT_EQ(stats.getOperationCount(RunStats::BOOTSTRAP), row.bootstraps);
      }
    }
  }
}
