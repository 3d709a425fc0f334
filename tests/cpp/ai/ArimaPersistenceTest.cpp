// Saving and loading the encrypted ARIMA model: round trips with encrypted, encoded and trained
// coefficients and without coefficients, every truncation, and crafted bodies (orders, lengths,
// tile kinds) that must be refused with the model left uninitialised.
#include "ArimaTestUtils.h"
#include "ai/model/ModelLoaders.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/EncryptedData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

std::string arimaSaved(const Saveable& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

void arimaLoadFrom(Saveable& obj, const std::string& bytes)
{
  std::istringstream in(bytes);
  obj.load(in);
}

// Returns obj's saved form without its check value, as the tests edit it.
std::string arimaContent(const Saveable& obj) { return savedContent(arimaSaved(obj)); }

// Loads obj from content sealed with its check value.
void arimaLoadContent(Saveable& obj, const std::string& content) { arimaLoadFrom(obj, sealedForm(content)); }

// arimaPatchInt32 returns bytes with the int32 at offset replaced.
std::string arimaPatchInt32(std::string bytes, std::size_t offset, int32_t value)
{
  std::memcpy(&bytes[offset], &value, sizeof(value));
  return bytes;
}

std::vector<double> arimaPersistedSeries(int n)
{
  const std::vector<double>& all = arimaFixture().at(0).values;
  return {all.begin(), all.begin() + n};
}

// ArimaPersisted is a model of each kind on one 16-slot bootstrappable mockup.
struct ArimaPersisted
{
  std::shared_ptr<HeContext> he = arimaBootstrappableMockup(16);
  std::shared_ptr<ArimaPlain> forecasting = arimaPlain(arimaHyperParams(2, 1, 7, 0.25, {0.5, -0.25}, 0.4, 0.9));
  std::shared_ptr<Arima> encrypted = arimaModel(*he, *forecasting, true);
  std::shared_ptr<Arima> encoded = arimaModel(*he, *forecasting, false);
  std::shared_ptr<Arima> untrained = arimaModel(*he, *arimaPlain(arimaTrainingHyperParams(1, 0, 16)));
  std::shared_ptr<Arima> trained = arimaModel(*he, *arimaPlain(arimaTrainingHyperParams(1, 0, 16)));

  ArimaPersisted() { trained->fit(*arimaEncryptSeries(*trained, arimaPersistedSeries(16))); }
};

// expectArimaUninitialised checks that a failed load left nothing behind.
void expectArimaUninitialised(const Arima& model)
{
  EXPECT_FALSE(model.isInitialized());
  EXPECT_FALSE(model.isCoefsComputed());
}

} // namespace

TEST(ArimaPersistenceTest, RoundTrips)
{
  const ArimaPersisted m;
  const std::vector<double> series = arimaPersistedSeries(9);
  for (const auto& [name, model] : {std::pair{"encrypted", m.encrypted}, std::pair{"encoded", m.encoded},
                                    std::pair{"untrained", m.untrained}, std::pair{"trained", m.trained}}) {
    SCOPED_TRACE(name);
    std::istringstream in(arimaSaved(*model));
    const auto loaded = std::dynamic_pointer_cast<Arima>(loadHeModel(*m.he, in));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getP(), model->getP());
    EXPECT_EQ(loaded->getD(), model->getD());
    EXPECT_EQ(loaded->getQ(), 1);
    EXPECT_EQ(loaded->getNumSamples(), model->getNumSamples());
    EXPECT_EQ(loaded->getNumValuesUsedForPrediction(), model->getNumValuesUsedForPrediction());
    EXPECT_EQ(loaded->isFitMode(), model->isFitMode());
    EXPECT_EQ(loaded->isCoefsComputed(), model->isCoefsComputed());
    EXPECT_EQ(loaded->getUsedTiles(), model->getUsedTiles());
    if (!model->isFitMode()) {
      EXPECT_EQ(arimaEncryptedForecast(*loaded, series), arimaEncryptedForecast(*model, series));
    }
  }
  // The trained coefficients come back whole.
  std::istringstream in(arimaSaved(*m.trained));
  const auto loaded = loadHeModel(*m.he, in);
  const auto before = std::dynamic_pointer_cast<ArimaPlain>(m.trained->decryptDecode());
  const auto after = std::dynamic_pointer_cast<ArimaPlain>(loaded->decryptDecode());
  EXPECT_EQ(after->getMu(), before->getMu());
  EXPECT_EQ(after->getPhi(), before->getPhi());
  EXPECT_EQ(after->getTheta1(), before->getTheta1());
  EXPECT_EQ(after->getErrorVariance(), before->getErrorVariance());
  // An untrained model has nothing to decrypt; an encoded one neither.
  std::istringstream untrainedIn(arimaSaved(*m.untrained));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loadHeModel(*m.he, untrainedIn)->decryptDecode(); }),
            "Arima.decrypt_decode: the model holds no encrypted coefficients: encrypt a plain model into it "
            "(encode_encrypt) or fit it first");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.encoded->decryptDecode(); }),
            "Arima.decrypt_decode: the model holds no encrypted coefficients: encrypt a plain model into it "
            "(encode_encrypt) or fit it first");
}

TEST(ArimaPersistenceTest, EveryTruncationIsRefused)
{
  const ArimaPersisted m;
  for (const auto& model : {m.encoded, m.trained}) {
    const std::string bytes = arimaSaved(*model);
    Arima target(*m.he);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_ANY_THROW(arimaLoadFrom(target, bytes.substr(0, n))) << n;
      if (target.isInitialized() || target.isCoefsComputed())
        FAIL() << "a load of " << n << " bytes left a model behind";
    }
    // The same object then loads the whole body.
    arimaLoadFrom(target, bytes);
    EXPECT_EQ(target.getUsedTiles(), model->getUsedTiles());
  }
}

TEST(ArimaPersistenceTest, CraftedBodiesAreRefused)
{
  const ArimaPersisted m;
  // Without coefficients the body ends with p, d, q, false, numSamples and c (21 bytes).
  const std::string untrained = arimaContent(*m.untrained);
  const std::size_t ordersAt = untrained.size() - 21;
  // With coefficients it ends with numSamples and c.
  const std::string encrypted = arimaContent(*m.encrypted);
  struct Row
  {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const Row rows[] = {
      {"p = 11", arimaPatchInt32(untrained, ordersAt, 11), "p > 0 && p <= 10"},
      {"p = 0", arimaPatchInt32(untrained, ordersAt, 0), "p > 0 && p <= 10"},
      {"d = -1", arimaPatchInt32(untrained, ordersAt + 4, -1), "d >= 0"},
      {"d = 2", arimaPatchInt32(untrained, ordersAt + 4, 2), "d < 2"},
      {"q = 0", arimaPatchInt32(untrained, ordersAt + 8, 0), "q == 1"},
      {"numSamples = -1", arimaPatchInt32(untrained, untrained.size() - 8, -1), ""},
      {"c = -1", arimaPatchInt32(encrypted, encrypted.size() - 4, -1), ""},
      {"c = slots", arimaPatchInt32(encrypted, encrypted.size() - 4, 16),
       "The saved ARIMA model cannot be loaded: it cannot forecast: Arima prediction places the forecast in the slot "
       "after the "
       "time-series: numValuesUsedForPrediction must be below the number of slots (16)"},
      {"c = p + d", arimaPatchInt32(encrypted, encrypted.size() - 4, 3),
       "The saved ARIMA model cannot be loaded: it cannot forecast: Arima prediction needs more than p+d=3 values "
       "(numValuesUsedForPrediction is 3)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arima target(*m.he);
    const std::string error = errorOf<std::exception>([&] { arimaLoadContent(target, row.bytes); });
    EXPECT_NE(error, "<no exception>");
    if (!row.message.empty()) {
      EXPECT_NE(error.find(row.message), std::string::npos) << error;
    }
    expectArimaUninitialised(target);
  }

  // A ciphertext where the encoded model keeps plaintexts.
  const std::string encoded = arimaContent(*m.encoded);
  PTile ptile(*m.he);
  Encoder(*m.he).encode(ptile, 0.5);
  // Behind the base body: p, d, q, true, mu, phi_1, phi_2, theta1, true, varw, numSamples, c.
  const std::size_t baseEnd = encoded.size() - (12 + 1 + 5 * arimaContent(ptile).size() + 1 + 8);
  CTile ctile(*m.he);
  Encoder(*m.he).encodeEncrypt(ctile, 0.5);
  std::string crafted = encoded.substr(0, baseEnd + 13) + arimaContent(ctile);
  Arima target(*m.he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { arimaLoadContent(target, crafted); }),
            "Buffer holds a saved ciphertext (CTile) where a plaintext tile (PTile) belongs inside a saved object"
            ": the bytes are damaged, or were put together from other saved objects. Give the bytes that "
            "save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).");
  expectArimaUninitialised(target);
  // The same prefix with the plaintext loads further (and stops at the end of the bytes).
  EXPECT_ANY_THROW(arimaLoadContent(target, encoded.substr(0, baseEnd + 13) + arimaContent(ptile)));
  arimaLoadContent(target, encoded);
  EXPECT_EQ(target.getUsedTiles(), m.encoded->getUsedTiles());
}
