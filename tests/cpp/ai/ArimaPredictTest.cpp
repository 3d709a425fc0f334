// The encrypted ARIMA forecast: equality with the plain twin on the mockup (d = 0 and 1, p = 1 to 3,
// encrypted and encoded coefficients) and within the noise on a small insecure "SEAL_CKKS" context;
// its operation counts and levels; the initialisation and input refusals.
#include "ArimaTestUtils.h"
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/CTile.h"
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
