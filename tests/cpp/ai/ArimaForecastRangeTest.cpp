// The ARIMA encoder's bound on the forecast: a window whose forecast computes a value beyond what
// the context holds where it is computed is refused before encryption, naming the value, the room
// and the fix. On a small "SEAL_CKKS" ring (integer_part_precision 10): just inside, the forecast
// decrypts right; beyond, encrypted without the check, it comes back 2^10 off; one level more
// holds it.
#include "ArimaTestUtils.h"
#include "TestModels.h"
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/model/ModelLoaders.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// arimaLevelSeries returns c values wobbling by 3 around level (d = 0), or rising by 5 a value to
// level (d = 1).
std::vector<double> arimaLevelSeries(int c, double level, int d)
{
  std::vector<double> res;
  for (int i = 0; i < c; ++i)
    res.push_back(d == 0 ? level + 3 * std::sin(1.3 * i) : level - 5.0 * (c - 1 - i));
  return res;
}

// arimaUncheckedForecast encrypts the window with the tile-tensor encoder at the model's input chain
// index (the model's encoder would refuse it), forecasts and decrypts the forecast's slot.
double arimaUncheckedForecast(const Arima& model, const std::vector<double>& window)
{
  const HeContext& he = model.getHeContext();
  TTShape shape({he.slotCount(), 1});
  shape.setOriginalSizes({static_cast<int>(window.size()), 1});
  auto x = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*x, shape, arimaSeriesTensor(window), model.getInputsHeTensorMetadata().at(0).chainIndex);
  // The tile form: every form of predict on tensors refuses a window that carries no record of the check.
  CTile tile(he);
  model.predict(tile, x->getTileByFlatIndex(0));
  TTShape outputShape({he.slotCount(), 1});
  outputShape.setOriginalSizes({he.slotCount(), 1});
  const auto forecast = std::make_shared<CTileTensor>(CTileTensor::createSingleTile(he, outputShape, tile));
  EncryptedData data(he);
  EncryptedBatch batch(he);
  batch.addItem(forecast);
  data.addBatch(batch);
  return model.createModelIoEncoder().decryptDecodeOutput(data)->at(0, 0);
}

const std::string arimaRefusal = "ModelIoEncoder.encode_encrypt: the forecast of this window computes ";

} // namespace

TEST(ArimaForecastRangeTest, NearAndBeyondTheRoomOnSeal)
{
  // AR(2) with phi (0.5, -0.2) and theta1 0: the one-step forecasts in the window's slots lie near
  // the level, slot 1 (one lag only) near 1.2 level, mu = 0.7 level in the slots after the window.
  // With depth c - p + 2 the forecast ends at chain index 0, which holds 2^(p - 1) = 512; one level
  // more holds 2^(9 + 40).
  const int p = 2;
  const int c = 8;
  struct Row
  {
    std::string name;
    int d;
    double level;
    int extraDepth;
    bool accepted;
  };
  const Row rows[] = {
      {"d = 0, forecasts near 400 (slot 1 near 480)", 0, 400, 0, true},
      {"d = 0, forecasts near 760 (mu 532)", 0, 760, 0, false},
      {"d = 0, near 760 one level higher", 0, 760, 1, true},
      {"d = 1, the last value 490", 1, 490, 0, true},
      {"d = 1, the last value 600", 1, 600, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double mu = row.d == 0 ? 0.7 * row.level : 0;
    const auto plain = arimaPlain(arimaHyperParams(p, row.d, c, mu, {0.5, -0.2}, 0.0));
    const int depth = c - p + 2 + row.extraDepth;
    const auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, depth, 40, 10));
    const auto model = arimaModel(*he, *plain);
    const std::vector<double> window = arimaLevelSeries(c, row.level, row.d);
    const double expected = arimaPlainForecast(*plain, window);
    if (row.accepted) {
      EXPECT_NEAR(arimaEncryptedForecast(*model, window), expected, 1e-3);
      continue;
    }
    const std::string refusal = errorOf<std::invalid_argument>([&] { arimaEncryptedForecast(*model, window); });
    EXPECT_EQ(refusal.rfind(arimaRefusal, 0), 0u) << refusal;
    EXPECT_NE(refusal.find("which reaches 512, the largest value the context holds"), std::string::npos) << refusal;
    // The refused window, encrypted anyway, wraps around (d = 0, where the slots after the window
    // hold 532 too).
    if (row.d == 0) {
      EXPECT_NEAR(std::abs(arimaUncheckedForecast(*model, window) - expected), 1024, 1);
    }
  }
}

TEST(ArimaForecastRangeTest, RefusalNamesTheValueTheRoomAndTheFix)
{
  // p = 1, phi 0, theta1 0: every slot of every step computes mu; the last step is at chain index
  // 0 (depth c - p + 2 = 4).
  const auto he = testMockup(16, 4);
  const std::string tail = ", which reaches 512, the largest value the context holds at chain index 0 "
                           "(integer_part_precision 10 sets it; each 1 added to integer_part_precision doubles it): "
                           "encrypted, every slot would wrap around and the "
                           "forecast come back wrong. To fit, multiply the series and mu by ";
  struct Row
  {
    double mu;
    std::string message; // empty: accepted
  };
  const Row rows[] = {
      {511, ""},
      {600, arimaRefusal + "600 (the one-step forecast in slot 0, at chain index 0)" + tail +
                "0.8 or less (the forecast scales with them), or raise integer_part_precision to 11"},
      {-3000, arimaRefusal + "-3000 (the one-step forecast in slot 0, at chain index 0)" + tail +
                  "0.1 or less (the forecast scales with them), or raise integer_part_precision to 13"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mu);
    const auto model = arimaModel(*he, *arimaPlain(arimaHyperParams(1, 0, 3, row.mu, {0.0}, 0.0)));
    if (row.message.empty()) {
      EXPECT_NEAR(arimaEncryptedForecast(*model, {1, 2, 3}), row.mu, 1e-9);
      continue;
    }
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { arimaEncryptedForecast(*model, {1, 2, 3}); }), row.message);
    // A saved and loaded encoder keeps the coefficients and refuses alike.
    std::stringstream saved;
    model->createModelIoEncoder().save(saved);
    const auto loaded = loadIoEncoder(*he, saved);
    EncryptedData inputs(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                loaded->encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(arimaSeriesTensor({1, 2, 3}))});
              }),
              row.message);
  }
}

TEST(ArimaForecastRangeTest, PredictRefusesAWindowCheckedForAnotherModel)
{
  // AR(2) around 400: model A (mu 280) forecasts near 400; model B (mu 532, same orders, window and
  // context) would compute about 650, beyond 512, and its own encoder refuses the window. Encrypted
  // by A's encoder, the window must not reach B's forecast unchecked.
  const int c = 8;
  const auto he = testMockup(16, c);
  const auto plainA = arimaPlain(arimaHyperParams(2, 0, c, 280, {0.5, -0.2}, 0.0));
  const auto plainB = arimaPlain(arimaHyperParams(2, 0, c, 532, {0.5, -0.2}, 0.0));
  const auto a = arimaModel(*he, *plainA);
  const auto b = arimaModel(*he, *plainB);
  const std::vector<double> window = arimaLevelSeries(c, 400, 0);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { arimaEncryptedForecast(*b, window); }).rfind(arimaRefusal, 0), 0u);
  const auto byA = arimaEncryptSeries(*a, window);
  const std::string fix = "encrypt the window with this model's encoder (ModelIoEncoder(model).encode_encrypt)";

  // A window without a record (encrypted without an encoder, or a batch on its own) is refused too.
  EncryptedData bare(*he);
  bare.addBatch(byA->getBatch(0));
  EncryptedBatch batchOut(*he);
  struct Row
  {
    std::string name;
    std::function<void()> predict;
    std::string says;
  };
  EncryptedData out(*he);
  const Row rows[] = {
      {"B on A's window", [&] { b->predict(out, *byA); },
       "the window's encoder checked the forecast's range for "
       "other coefficients mu, phi and theta1 than this model's"},
      {"A on a window without a record", [&] { a->predict(out, bare); }, "the window carries no record"},
      {"A on one batch", [&] { a->predict(batchOut, byA->getBatch(0)); }, "the window carries no record"},
      // The mended fault: the list form forecast bare tensors unchecked.
      {"A on the list of tensors", [&] { a->predict(byA->getBatch(0).getItems()); }, "the window carries no record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string refusal = errorOf<std::invalid_argument>(row.predict);
    EXPECT_EQ(refusal.rfind("HeModel.predict: ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(row.says), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(fix), std::string::npos) << refusal;
    EXPECT_EQ(out.getNumBatches(), 0u);
  }

  // A, a saved and loaded A, and a window from A's saved and loaded encoder forecast as the plain model.
  const double expected = arimaPlainForecast(*plainA, window);
  std::stringstream savedModel;
  a->save(savedModel);
  const auto loadedA = std::dynamic_pointer_cast<Arima>(loadHeModel(*he, savedModel));
  ASSERT_NE(loadedA, nullptr);
  std::stringstream savedEncoder;
  a->createModelIoEncoder().save(savedEncoder);
  EncryptedData byLoadedEncoder(*he);
  loadIoEncoder(*he, savedEncoder)
      ->encodeEncrypt(byLoadedEncoder, {std::make_shared<DoubleTensor>(arimaSeriesTensor(window))});
  for (const auto& [model, data] : {std::pair{a, byA.get()}, std::pair{loadedA, &byLoadedEncoder}}) {
    EncryptedData res(*he);
    model->predict(res, *data);
    EXPECT_NEAR(a->createModelIoEncoder().decryptDecodeOutput(res)->at(0, 0), expected, 1e-6);
  }
}
