// The encrypted ARIMA forecast: equality with the plain twin on the mockup (d = 0 and 1, p = 1 to 3,
// encrypted and encoded coefficients) and within the noise on a small insecure "SEAL_CKKS" context;
// its operation counts and levels; the initialisation and input refusals.
#include "ArimaTestUtils.h"
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// arimaPredictSeries returns n values of a wandering series (distinct, of magnitude about 1).
std::vector<double> arimaPredictSeries(int n, double offset = 0)
{
  std::vector<double> res;
  for (int i = 0; i < n; ++i)
    res.push_back(offset + 0.4 * std::sin(0.9 * i) + 0.05 * i - 0.3 * std::cos(2.3 * i));
  return res;
}

// arimaPredictPlain returns a forecasting plain model of orders p, d with coefficients of size
// about 1 / p.
std::shared_ptr<ArimaPlain> arimaPredictPlain(int p, int d, int c, double theta1 = 0.4)
{
  std::vector<double> phi;
  for (int i = 0; i < p; ++i)
    phi.push_back((i % 2 == 0 ? 0.5 : -0.3) / (1 + i / 2));
  return arimaPlain(arimaHyperParams(p, d, c, 0.2, phi, theta1, 0.8));
}

// arimaOtherPlain returns a plain model of another kind.
std::shared_ptr<PlainModel> arimaOtherPlain()
{
  TestLinearContent content;
  content.weights = {1.0};
  return makeTestLinearPlain(content);
}

} // namespace

TEST(ArimaPredictTest, ForecastEqualsThePlainTwinOnTheMockup)
{
  // The encoder keeps the last c values; the plain twin forecasts from the series it is given.
  const auto he = testMockup(16, 14);
  const int c = 8;
  for (int d = 0; d <= 1; ++d)
    for (int p = 1; p <= 3; ++p)
      for (bool encrypted : {true, false}) {
        SCOPED_TRACE("d=" + std::to_string(d) + " p=" + std::to_string(p) + (encrypted ? " encrypted" : " encoded"));
        const auto plain = arimaPredictPlain(p, d, c);
        const auto model = arimaModel(*he, *plain, encrypted);
        const std::vector<double> series = arimaPredictSeries(13, 0.1 * p);
        const std::vector<double> last(series.end() - c, series.end());
        const double expected = arimaPlainForecast(*plain, last);
        EXPECT_NEAR(arimaEncryptedForecast(*model, series), expected, 1e-9);
        EXPECT_NEAR(arimaEncryptedForecast(*model, last), expected, 1e-9);
      }
}

TEST(ArimaPredictTest, ForecastWithinTheNoiseOnSeal)
{
  const auto he = testSeal(16, 10);
  const int c = 8;
  for (int d = 0; d <= 1; ++d)
    for (int p = 1; p <= 3; ++p) {
      SCOPED_TRACE("d=" + std::to_string(d) + " p=" + std::to_string(p));
      const auto plain = arimaPredictPlain(p, d, c);
      const auto model = arimaModel(*he, *plain);
      const std::vector<double> series = arimaPredictSeries(c, -0.2);
      EXPECT_NEAR(arimaEncryptedForecast(*model, series), arimaPlainForecast(*plain, series), 1e-3);
    }
}

TEST(ArimaPredictTest, OneRotationAndOneProductPerStep)
{
  // c values: the AR part takes p products over p + 1 masked lags; each of the c - d - p recursion
  // steps after the first takes one product (theta1) and one rotation (the errors). Levels: the
  // masks, the AR products and one per step, c - p + 2 (d = 1 masks the differences first and has
  // one value less). One more value adds exactly one step.
  struct Counts
  {
    int64_t products;
    int64_t rotations;
    int levels;
  };
  const auto run = [](int p, int d, int c) {
    const auto he = testEmpty(32, 30);
    const auto model = arimaModel(*he, *arimaPredictPlain(p, d, c));
    EncryptedData inputs(*he);
    model->createModelIoEncoder().encodeEncrypt(
        inputs, {std::make_shared<DoubleTensor>(arimaSeriesTensor(arimaPredictSeries(c)))});
    he->startOperationCountTrack();
    EncryptedData outputs(*he);
    model->predict(outputs, inputs);
    he->stopOperationCountTrack();
    const RunStats& stats = *he->getRunStats();
    EXPECT_EQ(outputs.getBatch(0).getItem(0)->getChainIndex(), stats.getMinChainIndex());
    return Counts{stats.getOperationCount(RunStats::MULTIPLY_RAW), stats.getOperationCount(RunStats::ROTATE),
                  stats.getMaxChainIndex() - stats.getMinChainIndex()};
  };
  for (int d = 0; d <= 1; ++d)
    for (int p : {1, 2, 3})
      for (int c : {8, 16}) {
        SCOPED_TRACE("c=" + std::to_string(c) + " p=" + std::to_string(p) + " d=" + std::to_string(d));
        const Counts counts = run(p, d, c);
        EXPECT_EQ(counts.products, c - d);
        EXPECT_EQ(counts.levels, c - p + 2);
        const Counts next = run(p, d, c + 1);
        EXPECT_EQ(next.products - counts.products, 1);
        EXPECT_EQ(next.rotations - counts.rotations, 1);
        EXPECT_EQ(next.levels - counts.levels, 1);
        // p = 1: the lags 1 and 2, one rotation per step, and for d = 1 the differencing and the
        // final move.
        if (p == 1) {
          EXPECT_EQ(counts.rotations, 2 + (c - d - 1) + 2 * d);
        }
      }
}

TEST(ArimaPredictTest, ModesTilesAndOutput)
{
  const auto he = testMockup(16, 14);
  const auto plain = arimaPredictPlain(2, 1, 9);
  const std::vector<ModelMode> modes = Arima(*he).getModelModes(*plain);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "Default");
  EXPECT_EQ(modes[0].tileDims, 2);
  EXPECT_EQ(modes[0].degenerateDims, std::vector<int>{1});
  EXPECT_FALSE(modes[0].hasInputsBatchDim());
  // The forecast takes the slot after the series.
  EXPECT_EQ(modes[0].minNumSlotsInTile, 10);
  EXPECT_EQ(Arima(*he).getModelModes(*arimaPlain(arimaTrainingHyperParams(1, 0, 40)))[0].minNumSlotsInTile, 40);
  EXPECT_THROW(Arima(*he).getModelModes(*arimaOtherPlain()), std::bad_cast);

  // mu, phi_1, phi_2, theta1 and the error variance at the base chain index; without the error
  // variance one tile less.
  for (bool encrypted : {true, false}) {
    const auto model = arimaModel(*he, *plain, encrypted);
    EXPECT_EQ(model->getUsedTiles(), (std::map<int32_t, int32_t>{{14, 5}}));
    EXPECT_EQ(model->getIsEncryptedMode(), encrypted);
    EXPECT_EQ(model->getMu() != nullptr, encrypted);
  }
  const auto noVarw = arimaModel(*he, *arimaPlain(arimaHyperParams(1, 0, 4, 0.1, {0.5}, 0.2)));
  EXPECT_EQ(noVarw->getUsedTiles(), (std::map<int32_t, int32_t>{{14, 3}}));

  // The output: one tile [16, 1], the forecast in slot c.
  const auto model = arimaModel(*he, *plain);
  const std::vector<double> series = arimaPredictSeries(9);
  TTShape shape({16, 1});
  shape.setOriginalSizes({9, 1});
  auto input = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncrypt(*input, shape, arimaSeriesTensor(series), 14);
  EncryptedData outputs(*he);
  model->predict(outputs, *arimaEncryptSeries(*model, series));
  ASSERT_EQ(outputs.getBatch(0).getNumItems(), 1u);
  const auto output = outputs.getBatch(0).getItem(0);
  EXPECT_EQ(output->getShape().getOriginalSizes(), (std::vector<int>{16, 1}));
  EXPECT_NEAR(TTEncoder(*he).decryptDecodeDouble(*output).at(9, 0), arimaPlainForecast(*plain, series), 1e-9);
  // The forecast tile straight from predict.
  CTile forecast(*he);
  model->predict(forecast, input->getTileByFlatIndex(0));
  EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(forecast).at(9), arimaPlainForecast(*plain, series), 1e-9);
}

TEST(ArimaPredictTest, InitialisationRefusals)
{
  const auto he = testMockup(16, 14);
  struct Row
  {
    std::string name;
    int p;
    int d;
    int c;
    std::string message;
  };
  const Row rows[] = {
      {"c above the slots", 1, 0, 17, "Arima prediction is supported only for time-series of size at most numSlots."},
      {"c equal to the slots", 1, 0, 16,
       "Arima prediction places the forecast in the slot after the time-series: numValuesUsedForPrediction must be "
       "below the number of slots (16)"},
      // A window of p + d values or fewer is refused by the plain model already, when it is made.
      {"c = p", 2, 0, 2,
       "num_values_used_for_prediction is 2, where the forecast needs at least p + d + 1 = 3 values (p = 2, d = 0): "
       "set num_values_used_for_prediction to 3 or more"},
      {"c = p + d", 2, 1, 3,
       "num_values_used_for_prediction is 3, where the forecast needs at least p + d + 1 = 4 values (p = 2, d = 1): "
       "set num_values_used_for_prediction to 4 or more"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arima model(*he);
    EXPECT_EQ(errorOf<std::exception>([&] { arimaModel(*he, *arimaPredictPlain(row.p, row.d, row.c)); }), row.message);
    EXPECT_EQ(errorOf<std::exception>(
                  [&] { model.encodeEncrypt(*arimaPredictPlain(row.p, row.d, row.c), arimaProfile(*he)); }),
              row.message);
    EXPECT_FALSE(model.isInitialized());
    EXPECT_FALSE(model.isCoefsComputed());
  }
  // The smallest c works: p + d + 1 values.
  EXPECT_NO_THROW(arimaModel(*he, *arimaPredictPlain(2, 1, 4)));
  Arima model(*he);
  EXPECT_THROW(model.encodeEncrypt(*arimaOtherPlain(), arimaProfile(*he)), std::bad_cast);
  const HeProfile lazy = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({16, 1}), "Default", -1, false,
                                                  false, LAZY_ENCODING, he->getContextFileHeaderCode());
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { model.encode(*arimaPredictPlain(1, 0, 4), lazy); }),
      "Arima takes no lazy mode (lazy encoding was asked): lazy encoding and lazy loading of the weights apply "
      "to neural networks only; set the lazy mode to NONE in the run requirements (set_lazy_mode(LazyMode.NONE))");
  EXPECT_FALSE(model.isInitialized());

  // A model bound to no context refuses every call that needs one, before changing anything.
  const std::string noContext = "Arima has no HE context: construct it on a context, or initialise it with a one-call "
                                "encode or encode_encrypt form, which creates one";
  Arima unbound;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { unbound.getHeContext(); }), noContext);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { unbound.encodeEncrypt(*arimaPredictPlain(1, 0, 4), arimaProfile(*he)); }),
            noContext);
  std::stringstream saved;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { unbound.save(saved); }), noContext);
  EXPECT_FALSE(unbound.isInitialized());
  EXPECT_FALSE(unbound.isCoefsComputed());
  EXPECT_EQ(unbound.getCreatedHeContext(), nullptr);
}

TEST(ArimaPredictTest, InputRefusals)
{
  const auto he = testMockup(16, 14);
  const auto model = arimaModel(*he, *arimaPredictPlain(1, 0, 5));
  const auto encrypt = [&](TTShape shape, const std::vector<int>& sizes) {
    shape.setOriginalSizes(sizes);
    int n = 1;
    for (int s : sizes)
      n *= s;
    DoubleTensor t(sizes);
    t.init(std::vector<double>(n, 0.5));
    auto res = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*res, shape, t, 14);
    return HeModel::CTensors{res};
  };
  TTShape unknown({16, 1});
  unknown.setOriginalSizes({5, 1});
  unknown.getDim(0).setUnusedSlotsUnknown();
  struct Row
  {
    std::string name;
    HeModel::CTensors inputs;
    std::string message;
  };
  const Row rows[] = {
      {"three dimensions", encrypt(TTShape({16, 1, 1}), {5, 1, 1}), "2D input tensor is expected."},
      {"first dimension", encrypt(TTShape({16, 1}), {6, 1}),
       "The first dimension of the given tensor has original size 6, while it should be 5 (set the expected number in "
       "the hyperparameters)"},
      {"second dimension", encrypt(TTShape({8, 2}), {5, 2}),
       "The first dimension of the given tensor has tile size 8, while it should be the number of slots 16"},
      {"interleaved series", encrypt(TTShape({8, 2}), {5, 1}),
       "The first dimension of the given tensor has tile size 8, while it should be the number of slots 16"},
  };
  testing::internal::CaptureStderr();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Bare tensors reach predict's shape checks only through verifyInput: predict refuses them for
    // the missing record of the window's range check first.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->verifyInput(row.inputs.at(0)->getShape()); }), row.message);
  }
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->verifyInput(unknown); }),
            "The first dimension of the given tensor has unknown values in its unused slots, while they should hold "
            "zeros");
  TTShape twoColumns({16, 1});
  twoColumns.setOriginalSizes({5, 2});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->verifyInput(twoColumns); }),
            "The second dimension of the given tensor has original size 2, while it should be 1");
  testing::internal::GetCapturedStderr();

  // Another context's input; predict in fit mode; a forecast without coefficients.
  const auto other = testMockup(16, 14);
  const auto otherModel = arimaModel(*other, *arimaPredictPlain(1, 0, 5));
  EncryptedData otherInputs(*other);
  otherModel->createModelIoEncoder().encodeEncrypt(
      otherInputs, {std::make_shared<DoubleTensor>(arimaSeriesTensor(arimaPredictSeries(5)))});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->predict(otherInputs.getBatch(0).getItems()); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  const auto bootstrapping = arimaBootstrappableMockup(16);
  const auto training = arimaModel(*bootstrapping, *arimaPlain(arimaTrainingHyperParams(1, 0, 8)));
  // A training series of two tiles.
  TTShape twoTiles({16, 1});
  twoTiles.setOriginalSizes({40, 1});
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { training->verifyInput(twoTiles); }),
            "The given tensor has 3 used tiles, while it is expected to have only one");
  testing::internal::GetCapturedStderr();
  CTile tile(*bootstrapping);
  CTile forecast(*bootstrapping);
  Encoder(*bootstrapping).encodeEncrypt(tile, 0.5);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { training->predict(forecast, tile); }),
            "Arima.predict: the model holds no coefficients: encrypt a plain model into it (encode_encrypt) or fit it "
            "first");
}
