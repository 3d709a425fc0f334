#include "ai/arima/ArimaPlain.h"

#include "ai/arima/Arima.h"
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/NumberText.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// arimaPlainValidateOrders asserts the supported orders; the conditions name the orders as the
// model's fields do.
void arimaPlainValidateOrders(int p, int d, int q)
{
  always_assert(p > 0 && p <= 10);
  // A negative d would difference the series here but not under encryption: refused.
  always_assert(d >= 0);
  always_assert(d < 2);
  always_assert(q == 1);
}

// arimaPlainValidateWindow refuses a forecast window too short for the orders: the moving-average
// recursion starts from the error of value p of the differenced series, so the window holds at
// least p + d + 1 values.
void arimaPlainValidateWindow(int c, int p, int d)
{
  const int least = p + d + 1;
  if (c >= least)
    return;
  throw std::invalid_argument("num_values_used_for_prediction is " + std::to_string(c) + (c < 0 ? " (not given)" : "") +
                              ", where the forecast needs at least p + d + 1 = " + std::to_string(least) +
                              " values (p = " + std::to_string(p) + ", d = " + std::to_string(d) +
                              "): set num_values_used_for_prediction to " + std::to_string(least) + " or more");
}

// No context holds a magnitude of 2^60: the integer part of every context lies below the largest
// prime's 60 bits. A coefficient that large is a wrong setting, not a model.
constexpr double ARIMA_COEFFICIENT_LIMIT = 1152921504606846976.0; // 2^60

// arimaPlainRefuseCoefficient refuses a coefficient that is not finite or whose magnitude reaches
// ARIMA_COEFFICIENT_LIMIT, naming the setting, its value and the fix.
void arimaPlainRefuseCoefficient(const std::string& name, double value, const std::string& meaning)
{
  if (std::isfinite(value) && std::abs(value) < ARIMA_COEFFICIENT_LIMIT)
    return;
  throw std::invalid_argument("ARIMA: " + name + " (" + meaning + ") is " + formatNumber(value) +
                              ", but it must be a finite number of magnitude below 2^60 (no context holds more): "
                              "set " +
                              name + " to the value the fit gave");
}

// arimaPlainRefuseSettings refuses orders, window and coefficients a user set outside what the
// model supports, naming the setting, its value and the fix.
void arimaPlainRefuseSettings(const PlainModelHyperParams& hp)
{
  const auto refuse = [](const std::string& what) { throw std::invalid_argument("ARIMA: " + what); };
  // The orders name the hyper-parameter the user set, its value and the orders the model takes.
  if (hp.p < 1 || hp.p > 10)
    refuse("PlainModelHyperParams.p = " + std::to_string(hp.p) +
           " is not an order the model takes (the number of past values a forecast weighs): give p of 1 to 10");
  if (hp.d < 0 || hp.d > 1)
    refuse("PlainModelHyperParams.d = " + std::to_string(hp.d) +
           " is not an order the model takes (the number of differentiations): give d of 0 or 1");
  if (hp.q != 1)
    refuse("PlainModelHyperParams.q = " + std::to_string(hp.q) +
           " is not an order the model takes (only one past error is supported): give q = 1");
  // The window next: a default record lacks it before anything else.
  arimaPlainValidateWindow(hp.numValuesUsedForPrediction, hp.p, hp.d);
  if (hp.trainable) {
    if (hp.numSamples < 0)
      refuse("fitting needs num_samples, the number of values to fit on (num_samples is " +
             std::to_string(hp.numSamples) + "): set it");
    return;
  }
  if (std::isnan(hp.mu) || std::isnan(hp.theta1))
    refuse("mu and theta1 must be numbers (mu is " + formatNumber(hp.mu) + ", theta1 is " + formatNumber(hp.theta1) +
           "): set both");
  arimaPlainRefuseCoefficient("mu", hp.mu, "the mean of the series");
  arimaPlainRefuseCoefficient("theta1", hp.theta1, "the fitted moving-average coefficient");
  if (hp.phi.size() != static_cast<std::size_t>(hp.p))
    refuse("phi must hold p = " + std::to_string(hp.p) + " coefficients, " + std::to_string(hp.phi.size()) +
           " given: give one coefficient per past value");
  for (std::size_t i = 0; i < hp.phi.size(); ++i) {
    if (std::isnan(hp.phi[i]))
      refuse("phi[" + std::to_string(i) + "] is nan: set every coefficient of phi to a number");
    arimaPlainRefuseCoefficient("phi[" + std::to_string(i) + "]", hp.phi[i], "the fitted autoregressive coefficient");
  }
  // varw is optional (nan when not given); given, it is a variance.
  if (!std::isnan(hp.varw) && !(hp.varw >= 0 && std::isfinite(hp.varw)))
    refuse("varw, the variance of the errors, must be a finite number of 0 or more, " + formatNumber(hp.varw) +
           " given: set varw to the fitted error variance, or leave it unset");
}

// arimaPlainRefuseFiles refuses model files, naming them: the model takes everything from the
// hyper-parameters.
void arimaPlainRefuseFiles(const std::vector<std::string>& files, std::size_t numStreams)
{
  if (files.empty() && numStreams == 0)
    return;
  std::string given;
  for (const std::string& f : files)
    given += (given.empty() ? "" : ", ") + f;
  if (given.empty())
    given = std::to_string(numStreams) + " stream(s)";
  throw std::invalid_argument("The ARIMA model reads no model file, given " + given +
                              ": it takes its orders and coefficients from the hyper-parameters alone; pass no files");
}

} // namespace

ArimaPlain::~ArimaPlain() = default;

void ArimaPlain::doInitFromFiles(const PlainModelHyperParams& hyperParams, const std::vector<std::string>& files)
{
  // Refused before any file is opened: a missing file or a directory is no better a model file.
  arimaPlainRefuseFiles(files, 0);
  PlainModel::doInitFromFiles(hyperParams, files);
}

void ArimaPlain::validateParams() const { arimaPlainValidateOrders(p, d, q); }

void ArimaPlain::doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                        const std::vector<std::string>& files)
{
  arimaPlainRefuseFiles(files, streams.size());
  arimaPlainRefuseSettings(hyperParams);

  // Read into a copy: a refused record leaves the model as it was.
  ArimaPlain read;
  read.p = hyperParams.p;
  read.d = hyperParams.d;
  read.q = hyperParams.q;
  read.numValuesUsedForPrediction = hyperParams.numValuesUsedForPrediction;
  if (hyperParams.trainable) {
    read.numSamples = hyperParams.numSamples;
  } else {
    read.mu = hyperParams.mu;
    read.phi = hyperParams.phi;
    read.theta1 = hyperParams.theta1;
    read.varw = hyperParams.varw;
  }
  p = read.p;
  d = read.d;
  q = read.q;
  numValuesUsedForPrediction = read.numValuesUsedForPrediction;
  numSamples = read.numSamples;
  mu = read.mu;
  phi = std::move(read.phi);
  theta1 = read.theta1;
  varw = read.varw;
}

std::vector<PlainTensorMetadata> ArimaPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  const int length = isFitMode() ? numSamples : numValuesUsedForPrediction;
  return {PlainTensorMetadata({length, 1}, true)};
}

std::shared_ptr<HeModel> ArimaPlain::getEmptyHeModel(const HeContext& he) const { return std::make_shared<Arima>(he); }

void ArimaPlain::validateInputs(const Tensors& inputs) const
{
  validateInit();
  if (isFitMode()) {
    PlainModel::validateInputs(inputs);
    return;
  }
  const std::string who = "PlainModel.predict: ";
  try {
    ModelIoEncoder::validateNumInputs(static_cast<int32_t>(inputs.size()), 1);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(who + e.what());
  }
  try {
    ArimaIoEncoderImpl::validateWindowShape(inputs[0]->getShape(), getInputsPlainTensorMetadata().at(0).getShape(),
                                            numValuesUsedForPrediction, p + d + 1);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(who + e.what());
  }
}

std::string ArimaPlain::getModelDepthAdvice(int maxDepth, const DeepestRing& deepest, int consumed) const
{
  (void)deepest;
  (void)consumed;
  // Fit mode trains on a bootstrappable context: its depth is not the window's.
  if (isFitMode())
    return "";
  const int c = numValuesUsedForPrediction;
  std::string res = "The forecast's window of " + std::to_string(c) +
                    " values (num_values_used_for_prediction) costs c - p + 2 = " + std::to_string(c - p + 2) +
                    " levels (p = " + std::to_string(p) + "): ";
  // The shortest window the model takes, p + d + 1 values, costs d + 3 levels.
  const int least = p + d + 1;
  const int leastLevels = least - p + 2;
  const int longest = maxDepth + p - 2;
  if (longest >= least)
    return res + "set num_values_used_for_prediction to at most " + std::to_string(longest) + ".";
  res += "this ring holds " + std::to_string(std::max(maxDepth, 0)) + " levels, fewer than the " +
         std::to_string(leastLevels) +
         " of the shortest window this model takes (p + d + 1 = " + std::to_string(least) +
         " values), so it cannot hold this model";
  // The requirement the user gave fixes the ring.
  if (deepest.numSlots < 0)
    return res + ": give a requirement of at least " + std::to_string(leastLevels) +
           " levels (multiplication_depth), on a ring large enough to build them.";
  const std::string ring = "the ring of " + std::to_string(deepest.numSlots) + " slots";
  if (deepest.depth < leastLevels)
    return res + ", nor does any other: " + ring + ", the largest, holds " +
           std::to_string(std::max(deepest.depth, 0)) +
           " levels. Lower the fractional precision (set_fractional_part_precision) so that the rings hold more "
           "levels, or forecast in the clear.";
  return res + ". A larger ring holds it: " + ring + " (depth " + std::to_string(deepest.depth) +
         ") holds windows of up to " + std::to_string(deepest.depth + p - 2) + " values" +
         (deepest.choose.empty() ? "; its reason names the window that fits there."
                                 : "; call " + deepest.choose + " to fit there.");
}

double ArimaPlain::predictByAr(const std::vector<double>& x, int index) const
{
  always_assert((index >= p) && (index <= static_cast<int>(x.size())));
  double res = mu;
  for (int i = 1; i <= p; ++i)
    res += phi.at(i - 1) * x[index - i];
  return res;
}

PlainModel::Tensors ArimaPlain::predictImpl(const Tensors& inputs) const
{
  // A model created for training holds no coefficients to forecast with.
  if (phi.size() != static_cast<std::size_t>(p))
    throw std::runtime_error(
        "PlainModel.predict: the ARIMA model holds no coefficients: it was created in fit mode; call fit first, "
        "or create it with trainable False and the coefficients");
  const std::vector<double> s = inputs.at(0)->getFlattened();
  std::vector<double> x;
  if (d != 0) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
      x.push_back(s[i + 1] - s[i]);
  } else {
    x = s;
  }
  const int n = static_cast<int>(x.size());
  // The window was checked at init (c >= p + d + 1) and the series holds at least c values.
  always_assert(n >= numValuesUsedForPrediction - d && n > p);

  // The one-step errors from index p on, each forecast with the previous error.
  double err = x[p] - predictByAr(x, p);
  for (int t = p + 1; t < n; ++t)
    err = x[t] - (predictByAr(x, t) + theta1 * err);
  double forecast = predictByAr(x, n) + theta1 * err;
  if (d == 1)
    forecast += s.back();
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  res->at(0, 0) = forecast;
  return {res};
}

void ArimaPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, getKindName(), title);
  out << std::endl;
  out << "mu     = " << mu << std::endl;
  for (std::size_t i = 0; i < phi.size(); ++i)
    out << "phi" << i + 1 << "   = " << phi[i] << std::endl;
  out << "theta1 = " << theta1 << std::endl;
  if (!std::isnan(varw))
    out << "varw   = " << varw << std::endl;
}

} // namespace orvane
