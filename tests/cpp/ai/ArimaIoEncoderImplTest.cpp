// The client-side encoder of the ARIMA model: the series cut to the last
// numValuesUsedForPrediction values, the forecast read from its slot, fit mode, saving and loading.
#include "ArimaTestUtils.h"
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/ModelLoaders.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// arimaCounting returns the series 0, 1, ..., n - 1.
std::vector<double> arimaCounting(int n)
{
  std::vector<double> res(n);
  std::iota(res.begin(), res.end(), 0.0);
  return res;
}

std::shared_ptr<const DoubleTensor> arimaTensor(const std::vector<int>& shape, const std::vector<double>& values)
{
  auto t = std::make_shared<DoubleTensor>(shape);
  t->init(values);
  return t;
}

// ArimaEncoderModels is a forecasting model (c = 5) and a training model (10 values) on a mockup.
struct ArimaEncoderModels
{
  std::shared_ptr<HeContext> he = arimaBootstrappableMockup(16);
  std::shared_ptr<Arima> forecasting = arimaModel(*he, *arimaPlain(arimaHyperParams(1, 0, 5, 0, {0.5}, 0.2)));
  std::shared_ptr<Arima> training = arimaModel(*he, *arimaPlain(arimaTrainingHyperParams(1, 0, 10)));

  std::shared_ptr<ArimaIoEncoderImpl> forecastingImpl() const
  {
    return std::dynamic_pointer_cast<ArimaIoEncoderImpl>(forecasting->createIoEncoderImpl());
  }
};

} // namespace

TEST(ArimaIoEncoderImplTest, PredictionKeepsTheLastValues)
{
  const ArimaEncoderModels m;
  const auto impl = m.forecastingImpl();
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->getNumValuesUsedForPrediction(), 5);
  const ModelIoEncoder encoder(*m.forecasting);
  // 8 values keep 3 .. 7; 5 values are kept whole; [n] is taken as [n, 1].
  for (const auto& [shape, expectedFirst] : {std::pair{std::vector<int>{8, 1}, 3}, std::pair{std::vector<int>{5, 1}, 0},
                                             std::pair{std::vector<int>{8}, 3}}) {
    SCOPED_TRACE(shape.size() == 1 ? "flat" : std::to_string(shape[0]) + " values");
    const auto series = arimaTensor(shape, arimaCounting(shape[0]));
    const auto kept = impl->preprocess({series}, false);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->getShape(), (std::vector<int>{5, 1}));
    EncryptedData data(*m.he);
    encoder.encodeEncrypt(data, {series});
    const std::vector<double> slots = TTEncoder(*m.he).decryptDecodeDouble(*data.getBatch(0).getItem(0)).getFlattened();
    for (int t = 0; t < 5; ++t)
      EXPECT_EQ(slots.at(t), expectedFirst + t) << t;
  }
  EncryptedData data(*m.he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              encoder.encodeEncrypt(data, {arimaTensor({4, 1}, arimaCounting(4))});
            }),
            "ModelIoEncoder.encode_encrypt: Input has shape [4,1], but expecting at least 5 elements for prediction: "
            "give the last 5 (or more) values of the series as one column, shape [5, 1], or make the model with "
            "num_values_used_for_prediction at most 4");
  EXPECT_EQ(data.getNumBatches(), 0u);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              encoder.encodeEncrypt(data, {arimaTensor({8, 2}, arimaCounting(16))});
            }),
            "ModelIoEncoder.encode_encrypt: The input has shape [8,2] where the model expects the values of the "
            "series as one column [samples,1]: give the window as window.reshape(-1, 1), at least 5 values, shape "
            "[5, 1]");
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              impl->validateInputShapes({{8, 1}, {8, 1}});
            }),
            "The model requires 1 input(s), 2 input(s) given: a list of input arrays is expected, one "
            "per model input ([x] for a model of one input x)");

  // Called directly, preprocess asserts what the checks refuse.
  EXPECT_EQ(assertConditionOf([&] {
              impl->preprocess({arimaTensor({4, 1}, arimaCounting(4))}, false);
            }),
            "series.getDimSize(0) >= numValuesUsedForPrediction expecting input series with at least 5 values, as set "
            "by the hyper parameter 'numValuesUsedForPrediction'.");
  const auto series = arimaTensor({8, 1}, arimaCounting(8));
  EXPECT_EQ(assertConditionOf([&] {
              impl->preprocess({series, series}, false);
            }),
            "originals.size() == 1 expecting input series to be a single DoubleTensor vector");
}

TEST(ArimaIoEncoderImplTest, PostprocessReadsTheForecastSlot)
{
  const ArimaEncoderModels m;
  const auto impl = m.forecastingImpl();
  const auto outputs = impl->postprocess({arimaTensor({16, 1}, arimaCounting(16))});
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0]->getShape(), (std::vector<int>{1, 1}));
  EXPECT_EQ(outputs[0]->at(0, 0), 5.0);
  // An output without the forecast slot.
  EXPECT_EQ(errorOf<std::out_of_range>([&] {
              impl->postprocess({arimaTensor({5, 1}, arimaCounting(5))});
            }),
            "ModelIoEncoder.decrypt_decode_output: the forecast index 5 lies outside the output of 5 values");
  const auto out = arimaTensor({16, 1}, arimaCounting(16));
  EXPECT_EQ(assertConditionOf([&] { impl->postprocess({out, out}); }), "originals.size() == 1");

  // Through the model: a 1x1 forecast.
  const std::vector<double> values = {0.5, -0.25, 0.75, 0.125, 1.0, 0.5};
  const auto plain = arimaPlain(arimaHyperParams(1, 0, 5, 0, {0.5}, 0.2));
  EXPECT_NEAR(arimaEncryptedForecast(*m.forecasting, values),
              arimaPlainForecast(*plain, std::vector<double>(values.begin() + 1, values.end())), 1e-9);
}

TEST(ArimaIoEncoderImplTest, FitModePassesTheSeries)
{
  const ArimaEncoderModels m;
  const auto impl = m.training->createIoEncoderImpl();
  ASSERT_NE(std::dynamic_pointer_cast<ArimaIoEncoderImpl>(impl), nullptr);
  const auto series = arimaTensor({10, 1}, arimaCounting(10));
  const auto passed = impl->preprocess({series}, false);
  EXPECT_EQ(passed.at(0), series);
  const auto flat = impl->preprocess({arimaTensor({10}, arimaCounting(10))}, false);
  EXPECT_EQ(flat.at(0)->getShape(), (std::vector<int>{10, 1}));
  EXPECT_EQ(flat.at(0)->getFlattened(), arimaCounting(10));
  // The base checks the length against numSamples.
  EXPECT_NO_THROW(impl->validateInputShapes({{10, 1}}));
  EXPECT_ANY_THROW(impl->validateInputShapes({{11, 1}}));
}

TEST(ArimaIoEncoderImplTest, SaveAndLoad)
{
  const ArimaEncoderModels m;
  const ModelIoEncoder encoder(*m.forecasting);
  std::ostringstream out;
  encoder.save(out);
  const std::string bytes = out.str();
  std::istringstream in(bytes);
  const auto loaded = loadIoEncoder(*m.he, in);
  const auto impl = std::dynamic_pointer_cast<ArimaIoEncoderImpl>(loaded->getImpl());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->getNumValuesUsedForPrediction(), 5);
  EXPECT_EQ(impl->postprocess({arimaTensor({16, 1}, arimaCounting(16))}).at(0)->at(0, 0), 5.0);

  // The implementation's own body: c, then the coefficients (tag, d, p, mu, phi_1 and theta1: 36
  // bytes), then what the window check is recorded for (tag, d, p, c, chain index and the digest:
  // 28 bytes). A forecast slot outside the tile, or a negative c, is refused and nothing changes;
  // so is every truncation but the forms of earlier builds, which end after c (no coefficients)
  // or after the coefficients (windows encrypted without a record).
  std::ostringstream implOut;
  m.forecastingImpl()->save(implOut);
  // The edits and cuts are made in the content, sealed with its check value again to load.
  const std::string implBytes = test::savedContent(implOut.str());
  const std::size_t cEnd = implBytes.size() - 36 - 28;
  const std::size_t coefficientsEnd = cEnd + 36;
  ArimaIoEncoderImpl target(*m.he);
  std::ostringstream emptyOut;
  target.save(emptyOut);
  for (int32_t c : {16, 100, -1}) {
    SCOPED_TRACE(c);
    std::string crafted = implBytes;
    std::memcpy(&crafted[cEnd - 4], &c, 4);
    std::istringstream craftedIn(test::sealedForm(crafted));
    EXPECT_ANY_THROW(target.load(craftedIn));
    std::ostringstream after;
    target.save(after);
    EXPECT_EQ(after.str(), emptyOut.str());
  }
  for (std::size_t n = 0; n < implBytes.size(); ++n) {
    if (n == cEnd || n == coefficientsEnd)
      continue;
    std::istringstream truncated(test::sealedForm(implBytes.substr(0, n)));
    EXPECT_ANY_THROW(target.load(truncated)) << n;
  }
  std::ostringstream after;
  target.save(after);
  EXPECT_EQ(after.str(), emptyOut.str());
  ArimaIoEncoderImpl earlier(*m.he);
  std::istringstream earlierIn(test::sealedForm(implBytes.substr(0, cEnd)));
  earlier.load(earlierIn);
  EXPECT_EQ(earlier.getNumValuesUsedForPrediction(), 5);
  EXPECT_FALSE(earlier.getCoefficients().has_value());
  ArimaIoEncoderImpl unrecorded(*m.he);
  std::istringstream unrecordedIn(test::sealedForm(implBytes.substr(0, coefficientsEnd)));
  unrecorded.load(unrecordedIn);
  EXPECT_TRUE(unrecorded.getCoefficients().has_value());
  EXPECT_FALSE(unrecorded.getCheckedFor().has_value());
  std::istringstream whole(test::sealedForm(implBytes));
  target.load(whole);
  ASSERT_TRUE(target.getCoefficients().has_value());
  EXPECT_EQ(target.getCoefficients()->phi, std::vector<double>{0.5});
  EXPECT_EQ(target.getCoefficients()->theta1, 0.2);
  ASSERT_TRUE(target.getCheckedFor().has_value());
  EXPECT_EQ(target.getCheckedFor()->c, 5);
  EXPECT_EQ(target.getCheckedFor()->coefficientsDigest, m.forecasting->getWindowCheckSettings().coefficientsDigest);
  EXPECT_EQ(target.getNumValuesUsedForPrediction(), 5);
}
