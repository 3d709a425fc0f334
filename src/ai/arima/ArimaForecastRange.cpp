#include "ai/arima/ArimaForecastRange.h"

#include "ai/io/IntegerRange.h"
#include "hebase/HeContext.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

namespace orvane {

namespace {

// ForecastReach records, over every value the forecast computes, the one nearest its room (the
// largest ratio), the smallest factor that would fit them all and the precision that holds them.
class ForecastReach
{
public:
  explicit ForecastReach(const HeContext& heVal) : he(heVal) {}

  // record takes every slot of a vector computed at the chain index.
  void record(const std::vector<double>& values, int chainIndex, const char* what)
  {
    const double room = IntegerRange::getRoom(he, chainIndex);
    for (std::size_t t = 0; t < values.size(); ++t) {
      const double v = std::abs(values[t]);
      if (v == 0)
        continue;
      const double ratio = v / room;
      if (ratio > worstRatio) {
        worstRatio = ratio;
        worstValue = values[t];
        worstSlot = static_cast<int>(t);
        worstChainIndex = chainIndex;
        worstWhat = what;
      }
      precision = std::max(precision, IntegerRange::getPrecisionHolding(he, v, chainIndex));
    }
  }

  bool fits() const { return worstRatio < 1; }

  const HeContext& he;
  double worstRatio = 0;
  double worstValue = 0;
  int worstSlot = -1;
  int worstChainIndex = 0;
  const char* worstWhat = "";
  int precision = 0;
};

// The values record's form: the settings in words, so that a refusal can name what differs.
constexpr const char* ARIMA_RECORD_FORMAT = "arima-window d=%d p=%d c=%d chain=%d digest=%016" PRIx64;

// arimaReadRecord parses a values record; nothing for another model's or none.
std::optional<ArimaForecastRange::CheckedFor> arimaReadRecord(const std::string& record)
{
  ArimaForecastRange::CheckedFor res;
  if (std::sscanf(record.c_str(), "arima-window d=%d p=%d c=%d chain=%d digest=%16" SCNx64, &res.d, &res.p, &res.c,
                  &res.chainIndex, &res.coefficientsDigest) != 5)
    return std::nullopt;
  return res;
}

// shiftedRight returns v moved one slot up, the last slot coming round to slot 0 (a rotation by -1).
std::vector<double> shiftedRight(const std::vector<double>& v)
{
  std::vector<double> res(v.size());
  for (std::size_t t = 0; t < v.size(); ++t)
    res[(t + 1) % v.size()] = v[t];
  return res;
}

} // namespace

void ArimaForecastRange::validateWindow(const HeContext& he, const Coefficients& coefficients,
                                        const std::vector<double>& window, int inputChainIndex, const std::string& who,
                                        int firstSample)
{
  const int n = he.slotCount();
  const int p = static_cast<int>(coefficients.phi.size());
  const int d = coefficients.d;
  const int length = static_cast<int>(window.size());
  if (p < 1 || d < 0 || d > 1 || length - d <= p || length >= n)
    throw std::invalid_argument(who + ": the window of " + std::to_string(length) +
                                " values does not fit the forecast's orders");
  ForecastReach reach(he);
  std::vector<double> x(n, 0.0);
  std::copy(window.begin(), window.end(), x.begin());
  int ci = inputChainIndex;

  // The differences (d = 1): x_{t+1} - x_t in every slot, then the last one and those after cleared.
  std::vector<double> y = x;
  int c = length;
  if (d == 1) {
    for (int t = 0; t < n; ++t)
      y[t] = x[(t + 1) % n] - x[t];
    reach.record(y, ci, "difference of the series");
    for (int t = c - 1; t < n; ++t)
      y[t] = 0;
    --c;
    --ci;
  }

  // The AR part: the lagged copies one level lower, their products with phi one more.
  const int arChainIndex = ci - 2;
  std::vector<double> ar(n, 0.0);
  for (int i = 1; i <= p; ++i) {
    std::vector<double> term(n, 0.0);
    for (int t = i; t <= c; ++t)
      term[t] = coefficients.phi[i - 1] * y[t - i];
    reach.record(term, arChainIndex, "AR term phi_i x_(t-i)");
    for (int t = 0; t < n; ++t)
      ar[t] += term[t];
    if (i > 1)
      reach.record(ar, arChainIndex, "partial sum of the AR terms");
  }
  for (double& v : ar)
    v += coefficients.mu;
  reach.record(ar, arChainIndex, "AR part mu + sum phi_i x_(t-i)");

  // The moving-average recursion: one level per step.
  const int steps = c - p + 1;
  std::vector<double> res = ar;
  std::vector<double> e;
  int stepChainIndex = arChainIndex;
  for (int step = 0; step < steps; ++step, --stepChainIndex) {
    res = ar;
    if (!e.empty()) {
      for (double& v : e)
        v *= coefficients.theta1;
      reach.record(e, stepChainIndex, "product of theta1 and the one-step error");
      for (int t = 0; t < n; ++t)
        res[t] += e[t];
      reach.record(res, stepChainIndex, "one-step forecast");
    }
    if (step + 1 < steps) {
      e.assign(n, 0.0);
      for (int t = 0; t < n; ++t)
        e[t] = y[t] - res[t];
      reach.record(e, stepChainIndex, "one-step error");
      e = shiftedRight(e);
    }
  }
  const int outputChainIndex = stepChainIndex + 1;
  if (d == 1) {
    for (int t = 0; t < n; ++t)
      res[t] += x[t];
    reach.record(res, outputChainIndex, "forecast plus the last value");
  }
  // The window itself, against the bound of what can be encrypted (2^p): a factor has to bring it
  // inside too, and the precision to hold it.
  const double bound = InputValueCheck::getBound(he);
  double inputRatio = 0;
  int firstRefused = -1;
  int inputPrecision = 0;
  for (int t = 0; t < length; ++t) {
    const double v = std::abs(window[t]);
    inputRatio = std::max(inputRatio, v / bound);
    if (!InputValueCheck::isEncodable(v, bound)) {
      inputPrecision = std::max(inputPrecision, std::ilogb(v) + 1);
      if (firstRefused < 0)
        firstRefused = t;
    }
  }
  if (reach.fits() && firstRefused < 0)
    return;
  const std::string advice =
      "To fit, multiply the series and mu by " +
      IntegerRange::figure(IntegerRange::roundDownFactor(1 / std::max(reach.worstRatio, inputRatio))) +
      " or less (the forecast scales with them)" +
      IntegerRange::describePrecisionAdvice(he, std::max(reach.precision, inputPrecision));
  // The first value refused is named, as the encoder's value check names it; the fix holds them all.
  if (firstRefused >= 0) {
    const int p = std::ilogb(bound);
    throw std::invalid_argument(who + ": input 0, sample " + std::to_string(firstSample + firstRefused) + " holds " +
                                InputValueCheck::valueToString(window[firstRefused]) +
                                ", whose magnitude reaches the bound 2^" + std::to_string(p) + " = " +
                                InputValueCheck::valueToString(bound) + " of the context's integer_part_precision (" +
                                std::to_string(p) + "): encrypted, it would decrypt to garbage. " + advice);
  }

  // Until the last rotation (d = 1) the forecast lies in the slot of the window's last difference.
  const int forecastSlot = length - d;
  std::string where = "the " + std::string(reach.worstWhat) + " in slot " + std::to_string(reach.worstSlot);
  if (reach.worstSlot > forecastSlot)
    where += " (after the window: those slots run the same recursion on zeros)";
  else if (reach.worstSlot == forecastSlot)
    where += " (the forecast's slot)";
  throw std::invalid_argument(who + ": the forecast of this window computes " + IntegerRange::figure(reach.worstValue) +
                              " (" + where + ", at chain index " +
                              std::to_string(IntegerRange::getLowestChainIndex(he, reach.worstChainIndex)) +
                              "), which reaches " + IntegerRange::describeRoom(he, reach.worstChainIndex) +
                              ": encrypted, every slot would wrap around and the forecast come back wrong. " + advice);
}

std::string ArimaForecastRange::getRecord(const CheckedFor& checkedFor)
{
  char text[160];
  std::snprintf(text, sizeof(text), ARIMA_RECORD_FORMAT, checkedFor.d, checkedFor.p, checkedFor.c,
                checkedFor.chainIndex, checkedFor.coefficientsDigest);
  return text;
}

void ArimaForecastRange::validateRecord(const std::string& record, const CheckedFor& model, const std::string& who)
{
  const std::string fix = "encrypt the window with this model's encoder (ModelIoEncoder(model).encode_encrypt), "
                          "which checks that its forecast fits the context for this model's coefficients";
  const std::optional<CheckedFor> was = arimaReadRecord(record);
  if (!was.has_value())
    throw std::invalid_argument(who +
                                ": the window carries no record of the forecast's range check (it was "
                                "encrypted by another model's encoder, without an encoder, or saved by an "
                                "earlier build), so nothing shows that this model's forecast of it fits the "
                                "context; a forecast beyond it comes back wrong with no error: " +
                                fix);
  std::string differs;
  const auto named = [](const char* name, int v, int own) {
    return std::string(name) + " = " + std::to_string(v) + " (this model's is " + std::to_string(own) + ")";
  };
  if (was->d != model.d)
    differs = named("d", was->d, model.d);
  else if (was->p != model.p)
    differs = named("p", was->p, model.p);
  else if (was->c != model.c)
    differs = named("num_values_used_for_prediction", was->c, model.c);
  else if (was->chainIndex != model.chainIndex)
    differs = named("the input chain index", was->chainIndex, model.chainIndex);
  else if (was->coefficientsDigest != model.coefficientsDigest)
    differs = "other coefficients mu, phi and theta1 than this model's";
  if (differs.empty())
    return;
  throw std::invalid_argument(who + ": the window's encoder checked the forecast's range for " + differs +
                              ", so its check does not hold for this model and the forecast could wrap around "
                              "with no error: " +
                              fix);
}

} // namespace orvane
