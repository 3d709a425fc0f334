#pragma once

// Shared by the ARIMA tests: the committed training fixture (tests/fixtures/classical/arima, made by
// its generate.py), the contexts and profiles the models run on, and the road from a series to a
// trained or forecasting model.

#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/tensor/DoubleTensor.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

/// The moment estimator of one series, computed in numpy with exact inverses.
struct ArimaEstimate
{
  int n = 0;
  double mean = 0;
  std::vector<double> gamma;
  std::vector<double> phi;
  double mu = 0;
  double theta1 = 0;
  double varw = 0;
};

/// One fixture series: its orders, values, estimator on the whole series and on its first
/// shortLength values, and the statsmodels ARIMA(p, d, 1) fit of the whole series.
struct ArimaFixtureSeries
{
  int p = 1;
  int d = 0;
  std::vector<double> values;
  ArimaEstimate whole;
  ArimaEstimate shortPrefix;
  std::vector<double> fittedPhi;
  double fittedTheta1 = 0;
  /// The fitted constant (the series mean), d = 0 only.
  std::optional<double> fittedConstant;
};

/// Returns the two fixture series (p = 1, d = 0; p = 2, d = 1), read once.
/// @throws std::runtime_error when ORVANE_SOURCE_DIR is not set or a file is missing.
const std::vector<ArimaFixtureSeries>& arimaFixture();

/// The hyper-parameters of a plain model: forecasting from c values with the coefficients, or
/// (trainable) training on numSamples values.
PlainModelHyperParams arimaHyperParams(int p, int d, int c, double mu = 0, std::vector<double> phi = {},
                                       double theta1 = 0, double varw = std::nan(""));
PlainModelHyperParams arimaTrainingHyperParams(int p, int d, int numSamples, int c = 8);

/// Returns an initialised ArimaPlain.
std::shared_ptr<ArimaPlain> arimaPlain(const PlainModelHyperParams& hp);

/// A mockup of `slots` slots that bootstraps automatically from chain index 2 to 16 (depth 16).
std::shared_ptr<HeContext> arimaBootstrappableMockup(int slots);
/// An EmptyContext of `slots` slots that bootstraps automatically from chain index 2 to 16.
std::shared_ptr<EmptyContext> arimaBootstrappableEmpty(int slots);

/// The profile of the model's single mode on the context ([slots, 1] tiles).
HeProfile arimaProfile(const HeContext& he, bool encrypted = true);

/// Returns the model encoded (or encrypted) on the context from the plain model.
std::shared_ptr<Arima> arimaModel(const HeContext& he, const ArimaPlain& plain, bool encrypted = true);

/// Encrypts the series through the model's encoder ([n, 1]).
std::shared_ptr<EncryptedData> arimaEncryptSeries(const Arima& model, const std::vector<double>& values);

/// Trains a model of orders p, d on the series and returns the decrypted plain twin.
std::shared_ptr<ArimaPlain> arimaTrain(const HeContext& he, int p, int d, const std::vector<double>& values);

/// Returns the series as a tensor [n, 1].
DoubleTensor arimaSeriesTensor(const std::vector<double>& values);

/// Returns the forecast that the model (predict mode) makes for the series, through its encoder.
double arimaEncryptedForecast(const Arima& model, const std::vector<double>& values);
/// Returns the plain model's forecast for the series.
double arimaPlainForecast(const ArimaPlain& plain, const std::vector<double>& values);

} // namespace orvane::test
