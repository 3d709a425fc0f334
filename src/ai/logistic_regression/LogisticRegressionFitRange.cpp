#include "ai/logistic_regression/LogisticRegressionFitRange.h"

#include "ai/io/InputShapeRefusal.h"
#include "ai/io/IntegerRange.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// LrPolynomial is a sigmoid polynomial: p(s) = Σ c_i (factor s)^i, on [-range, range].
struct LrPolynomial
{
  const std::vector<double>* coefficients;
  double factor;
  double range;
  const char* name;
};

std::optional<LrPolynomial> lrPolynomialOf(LRActivationType activation)
{
  switch (activation) {
  case LRActivationType::SIGMOID_POLY_3:
    return LrPolynomial{&FunctionEvaluator::sig3Coeffs, FunctionEvaluator::sig3Factor, 7.0, "degree-3"};
  case LRActivationType::SIGMOID_POLY_7:
    return LrPolynomial{&FunctionEvaluator::sig7Coeffs, FunctionEvaluator::sig7Factor, 7.7, "degree-7"};
  case LRActivationType::SIGMOID_POLY_9:
    return LrPolynomial{&FunctionEvaluator::sig9Coeffs, FunctionEvaluator::sig9Factor, 7.8, "degree-9"};
  default: return std::nullopt;
  }
}

double lrEvaluate(const LrPolynomial& poly, double s)
{
  const double z = poly.factor * s;
  double res = 0;
  for (std::size_t i = poly.coefficients->size(); i-- > 0;)
    res = res * z + (*poly.coefficients)[i];
  return res;
}

// LrFeatureScale is the mean and the standard deviation of every feature of samples x [samples,
// features], and the feature farthest from standardised: a mean beyond ±1, or a standard deviation
// above 2 or below 0.1, constant features aside (-1: none is).
struct LrFeatureScale
{
  std::vector<double> means;
  std::vector<double> deviations;
  int farthest = -1;
};

LrFeatureScale lrFeatureScale(const DoubleTensor& x)
{
  const int n = x.getDimSize(0);
  const int f = x.getDimSize(1);
  LrFeatureScale res;
  res.means.assign(f, 0.0);
  res.deviations.assign(f, 0.0);
  if (n < 2)
    return res;
  double worst = 0;
  for (int j = 0; j < f; ++j) {
    double mean = 0;
    for (int i = 0; i < n; ++i)
      mean += x.at(i, j);
    mean /= n;
    double square = 0;
    for (int i = 0; i < n; ++i)
      square += (x.at(i, j) - mean) * (x.at(i, j) - mean);
    const double deviation = std::sqrt(square / n);
    res.means[j] = mean;
    res.deviations[j] = deviation;
    if (!(deviation > 0) || !std::isfinite(deviation) || (std::abs(mean) <= 1 && deviation <= 2 && deviation >= 0.1))
      continue;
    const double off = std::max({std::abs(mean), deviation, 1 / deviation});
    if (off > worst) {
      worst = off;
      res.farthest = j;
    }
  }
  return res;
}

// lrStandardised is x with every feature standardised as scikit-learn's StandardScaler does it: its
// mean subtracted, divided by its standard deviation (constant features left at 0).
DoubleTensor lrStandardised(const DoubleTensor& x, const LrFeatureScale& scale)
{
  DoubleTensor res = x;
  for (int i = 0; i < x.getDimSize(0); ++i)
    for (int j = 0; j < x.getDimSize(1); ++j) {
      const double deviation = scale.deviations[j];
      res.at(i, j) = (x.at(i, j) - scale.means[j]) / (deviation > 0 ? deviation : 1.0);
    }
  return res;
}

// lrRoundDown writes a positive value rounded down to two significant digits, strictly below it.
double lrRoundDown(double value)
{
  const double below = value * (1 - 1e-9);
  const double unit = std::pow(10.0, std::floor(std::log10(below)) - 1);
  return std::floor(below / unit) * unit;
}

// LrLinearData is what a linear descent (activation NONE) runs on: the samples as rows with a
// trailing 1 (the bias), their labels, the batch size the encoder cuts, and the weights and bias the
// fit starts from.
struct LrLinearData
{
  int samples = 0;
  int width = 0;
  int batch = 1;
  long long batches = 0;
  std::vector<double> rows;
  std::vector<double> labels;
  std::vector<double> startWeights;
};

// lrDataShape returns the samples and features of x, refusing data that does not match the
// model's weights and labels.
std::pair<int, int> lrDataShape(const LogisticRegressionFitRange::Settings& settings, const DoubleTensor& x,
                                const std::vector<double>& y)
{
  const int n = x.order() == 2 ? x.getDimSize(0) : 0;
  const int f = x.order() == 2 ? x.getDimSize(1) : 0;
  if (static_cast<int>(settings.weights.size()) != f || static_cast<int>(y.size()) != n)
    throw std::invalid_argument("The training data holds " + std::to_string(n) + " samples of " + std::to_string(f) +
                                " features and " + std::to_string(y.size()) + " labels for " +
                                std::to_string(settings.weights.size()) + " weights");
  return {n, f};
}

LrLinearData lrLinearData(const LogisticRegressionFitRange::Settings& settings, const DoubleTensor& x,
                          const std::vector<double>& y, std::optional<int> batchSize)
{
  const std::pair<int, int> shape = lrDataShape(settings, x, y);
  const int n = shape.first;
  const int f = shape.second;
  LrLinearData res;
  res.samples = n;
  res.width = f + 1;
  res.batch = std::max(batchSize.value_or(n), 1);
  res.batches = n > 0 ? (n + res.batch - 1) / res.batch : 0;
  res.rows.assign(static_cast<std::size_t>(n) * res.width, 1.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < f; ++j)
      res.rows[static_cast<std::size_t>(i) * res.width + j] = x.at(i, j);
  res.labels = y;
  res.startWeights = settings.weights;
  res.startWeights.push_back(settings.bias);
  return res;
}

// LrDescentRun is a descent's largest values over `steps` steps at a learning rate, and the most
// steps it keeps inside (all of them when none leaves). A linear descent's (no polynomial) are inside
// while its values, times the margin, stay below the room the context holds; a sigmoid fit's while
// every score its polynomial evaluates, widened by how far the encrypted fit can be from this one,
// stays inside the polynomial's range: then sample is the sample of the first that leaves it.
struct LrDescentRun
{
  LogisticRegressionFitRange::LinearBound bound;
  long long stepsInside = 0;
  bool initialInside = true;
  int sample = -1;
};

// The margin kept between the descent's values and what the context holds: the encrypted fit is the
// descent computed here plus the encryption's noise, some millionths of the values or less at the
// scales a fit runs at, and the starting weights it decrypted, to 1e-5. A descent that does not grow
// keeps both at their level; one that grows multiplies them by the factor it multiplies its values by,
// so relative to them they stay as small. Half as much again as the values covers both many times.
constexpr double LR_LINEAR_MARGIN = 1.5;

// A sigmoid fit's scores stay in a range of a few units, where no factor is needed: the encrypted
// weights are taken to be within LR_SIGMOID_NOISE of max(1, their magnitude) of the plain ones at the
// start (the encoder's decrypted starting weights agree with them to 1e-5) and to add as much noise
// again on every step, ten times the millionths the encryption adds at the scales a fit runs at.
constexpr double LR_SIGMOID_NOISE = 1e-4;

// LrDeviation is what bounds how far a sigmoid fit's encrypted weights can be from the descent
// computed in the clear. While the scores of both lie in the range, where |p'| <= slope, a step on
// a batch B of m samples takes a difference δ of the weights and bias to at most
//   |δ_j| + (lr / m) Σ_{k in B} |x_kj| slope |x_k·δ| <= D (1 + lr slope c_B),  D = max_j |δ_j|,
// with c_B = max_j (1 / m) Σ_{k in B} |x_kj| a_k and a_k = Σ_j |x_kj| + 1 (x_kj = 1 for the bias),
// plus the step's noise; a score differs by at most a_k D.
struct LrDeviation
{
  double slope = 0;
  std::vector<double> reach;
  std::vector<double> growth;
};

LrDeviation lrDeviation(const LrPolynomial& poly, const std::vector<double>& rows, int samples, int width, int batch)
{
  LrDeviation res;
  // The derivative, factor Σ i c_i (factor s)^(i - 1), is smooth on the range: 20000 steps, then a
  // hundredth more, find its largest magnitude.
  constexpr int steps = 20000;
  const std::vector<double>& c = *poly.coefficients;
  for (int i = 0; i <= steps; ++i) {
    const double z = poly.factor * poly.range * (2.0 * i / steps - 1);
    double d = 0;
    for (std::size_t k = c.size(); k-- > 1;)
      d = d * z + static_cast<double>(k) * c[k];
    res.slope = std::max(res.slope, std::abs(poly.factor * d));
  }
  res.slope *= 1.01;
  res.reach.assign(samples, 0.0);
  for (int k = 0; k < samples; ++k)
    for (int j = 0; j < width; ++j)
      res.reach[k] += std::abs(rows[static_cast<std::size_t>(k) * width + j]);
  for (int first = 0; first < samples; first += batch) {
    const int last = std::min(first + batch, samples);
    double widest = 0;
    for (int j = 0; j < width; ++j) {
      double sum = 0;
      for (int k = first; k < last; ++k)
        sum += std::abs(rows[static_cast<std::size_t>(k) * width + j]) * res.reach[k];
      widest = std::max(widest, sum / (last - first));
    }
    res.growth.push_back(widest);
  }
  return res;
}

// lrDescentRun computes the fit's descent in the clear, step by step as the fit takes it: on the
// step's batch B of m samples, in the encoder's order, the scores s_k = x_k·w + b (the largest
// magnitude counts: the fit computes them before each step), then with the error e_k = p(s_k) - y_k
// of the polynomial p (s_k - y_k without one) w_j -= (lr / m) Σ_{k in B} x_kj e_k and b -= (lr / m)
// Σ_{k in B} e_k (the largest weight or bias magnitude after each step counts). A step costs m (f + 1)
// multiply-adds, the whole fit epochs n (f + 1). room is what the context holds for a linear descent,
// the polynomial's range for a sigmoid one (poly).
LrDescentRun lrDescentRun(const LrLinearData& data, const LrPolynomial* poly, double rate, long long steps, double room)
{
  LrDescentRun res;
  // A linear descent's check needs none of the deviation's terms.
  const LrDeviation deviation =
      poly != nullptr ? lrDeviation(*poly, data.rows, data.samples, data.width, data.batch) : LrDeviation();
  std::vector<double> w = data.startWeights;
  double weight = 0;
  for (double v : w)
    weight = std::max(weight, std::abs(v));
  double apart = poly != nullptr ? LR_SIGMOID_NOISE * std::max(1.0, weight) : 0;
  // inRange: a score the polynomial evaluates, and its sample's reach of the weights' difference.
  const auto inRange = [&](double s, int k) { return std::abs(s) + deviation.reach[k] * apart < room; };
  double score = 0;
  for (int i = 0; i < data.samples; ++i) {
    const double* xi = data.rows.data() + static_cast<std::size_t>(i) * data.width;
    double s = 0;
    for (int j = 0; j < data.width; ++j)
      s += xi[j] * w[j];
    score = std::max(score, std::abs(s));
    if (poly != nullptr && res.initialInside && !inRange(s, i)) {
      res.initialInside = false;
      res.sample = i;
    }
  }
  res.bound.initialScores = score;
  res.bound.initialWeights = weight;
  res.bound.weights = weight;
  if (poly == nullptr)
    res.initialInside = LR_LINEAR_MARGIN * score < room && LR_LINEAR_MARGIN * weight < room;
  if (!res.initialInside || data.batches == 0)
    return res;
  std::vector<double> errors(static_cast<std::size_t>(data.batch));
  std::vector<double> step(static_cast<std::size_t>(data.width));
  for (long long t = 0; t < steps; ++t) {
    const int b = static_cast<int>(t % data.batches);
    const int first = b * data.batch;
    const int last = std::min(first + data.batch, data.samples);
    for (int k = first; k < last; ++k) {
      const double* xk = data.rows.data() + static_cast<std::size_t>(k) * data.width;
      double s = 0;
      for (int j = 0; j < data.width; ++j)
        s += xk[j] * w[j];
      if (poly != nullptr && !inRange(s, k)) {
        // The reach named: the score and how far the encrypted one can be from it.
        res.bound.scores = std::abs(s) + deviation.reach[k] * apart;
        res.sample = k;
        return res;
      }
      res.bound.scores = std::max(res.bound.scores, std::abs(s));
      errors[k - first] = (poly != nullptr ? lrEvaluate(*poly, s) : s) - data.labels[k];
    }
    // The polynomial saw this step's scores inside: the fit may take the step.
    if (poly != nullptr)
      res.stepsInside = t + 1;
    // The fit scales the samples by lr / m, then sums their products with the errors.
    const double factor = (1.0 / (last - first)) * rate;
    std::fill(step.begin(), step.end(), 0.0);
    for (int k = first; k < last; ++k) {
      const double* xk = data.rows.data() + static_cast<std::size_t>(k) * data.width;
      for (int j = 0; j < data.width; ++j)
        step[j] += xk[j] * errors[k - first];
    }
    double largest = 0;
    for (int j = 0; j < data.width; ++j) {
      w[j] -= step[j] * factor;
      largest = std::max(largest, std::abs(w[j]));
    }
    res.bound.weights = std::max(res.bound.weights, largest);
    if (poly != nullptr) {
      apart = apart * (1 + std::abs(rate) * deviation.slope * deviation.growth[b]) +
              LR_SIGMOID_NOISE * std::max(1.0, largest);
      continue;
    }
    if (!(LR_LINEAR_MARGIN * res.bound.scores < room && LR_LINEAR_MARGIN * res.bound.weights < room))
      return res;
    res.stepsInside = t + 1;
  }
  return res;
}

// lrLinearRun is the linear descent's run (activation NONE) against room.
LrDescentRun lrLinearRun(const LrLinearData& data, double rate, long long steps, double room)
{
  return lrDescentRun(data, nullptr, rate, steps, room);
}

// The tag of a fit's values record, "LRD2" in its bytes ("LRD1" of earlier builds, without the
// digest of the starting weights); the most weights a record may hold.
constexpr int32_t LR_DATA_RECORD_TAG = 0x3244524c;
constexpr int32_t LR_DATA_RECORD_TAG_NO_DIGEST = 0x3144524c;
constexpr int32_t LR_DATA_RECORD_MAX_WEIGHTS = 1 << 24;

// LrDataRecord is a parsed values record.
struct LrDataRecord
{
  LogisticRegressionFitRange::Settings settings;
  double largestRate = 0;
  int largestEpochs = 0;
};

// lrReadRecord parses a values record; nothing for an empty, foreign or damaged one.
std::optional<LrDataRecord> lrReadRecord(const std::string& record)
{
  if (record.size() < sizeof(int32_t))
    return std::nullopt;
  std::istringstream in(record);
  try {
    const int32_t tag = BinIoUtils::readInt32(in);
    if (tag != LR_DATA_RECORD_TAG && tag != LR_DATA_RECORD_TAG_NO_DIGEST)
      return std::nullopt;
    const std::size_t digestBytes = tag == LR_DATA_RECORD_TAG ? sizeof(uint64_t) : 0;
    LrDataRecord res;
    const int32_t a = BinIoUtils::readInt32(in);
    if (a < 0 || a > static_cast<int32_t>(LRActivationType::NONE))
      return std::nullopt;
    res.settings.activation = static_cast<LRActivationType>(a);
    res.settings.iterations = BinIoUtils::readInt32(in);
    res.settings.learningRate = BinIoUtils::readDouble(in);
    res.settings.epochs = BinIoUtils::readInt32(in);
    res.largestRate = BinIoUtils::readDouble(in);
    res.largestEpochs = BinIoUtils::readInt32(in);
    const int32_t n = BinIoUtils::readInt32(in);
    if (!in || n < 0 || n > LR_DATA_RECORD_MAX_WEIGHTS ||
        record.size() !=
            6 * sizeof(int32_t) + 2 * sizeof(double) + (static_cast<std::size_t>(n) + 1) * sizeof(double) + digestBytes)
      return std::nullopt;
    res.settings.weights.resize(n);
    for (double& w : res.settings.weights)
      w = BinIoUtils::readDouble(in);
    res.settings.bias = BinIoUtils::readDouble(in);
    res.settings.features = n;
    if (digestBytes > 0)
      res.settings.startDigest = static_cast<uint64_t>(BinIoUtils::readSizeT(in));
    if (!in)
      return std::nullopt;
    return res;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// lrSameWeights returns whether two starting weights and biases agree to 1e-5 (decryption noise).
bool lrSameWeights(const LogisticRegressionFitRange::Settings& a, const LogisticRegressionFitRange::Settings& b)
{
  if (a.weights.size() != b.weights.size())
    return false;
  const auto near = [](double u, double v) { return std::abs(u - v) <= 1e-5 * std::max(1.0, std::abs(u)); };
  for (std::size_t j = 0; j < a.weights.size(); ++j)
    if (!near(a.weights[j], b.weights[j]))
      return false;
  return near(a.bias, b.bias);
}

// lrEpochsWithinLevels returns the epochs advised in place of `epochs`: no more than the model's
// levels last for.
int lrEpochsWithinLevels(int epochs, const LogisticRegressionFitRange::Settings& settings)
{
  return settings.levelEpochs.has_value() ? std::min(epochs, *settings.levelEpochs) : epochs;
}

// lrLevelsNote says, after epochs advice capped by the levels, why it names fewer than the range allows.
std::string lrLevelsNote(int epochs, const LogisticRegressionFitRange::Settings& settings)
{
  if (lrEpochsWithinLevels(epochs, settings) == epochs)
    return "";
  return " (the range allows " +
         (epochs >= std::numeric_limits<int>::max() ? std::string("any number") : std::to_string(epochs)) +
         ", and this model's levels last for " + std::to_string(*settings.levelEpochs) +
         "; more need a profile compiled for them)";
}

} // namespace

std::optional<double> LogisticRegressionFitRange::getScoreRange(LRActivationType activation)
{
  const std::optional<LrPolynomial> poly = lrPolynomialOf(activation);
  if (!poly.has_value())
    return std::nullopt;
  return poly->range;
}

std::pair<double, double> LogisticRegressionFitRange::getPolynomialRange(LRActivationType activation)
{
  const std::optional<LrPolynomial> poly = lrPolynomialOf(activation);
  if (!poly.has_value())
    throw std::invalid_argument("The activation is no sigmoid polynomial: train with one of the sigmoid activations");
  // The polynomials are smooth on their range: 20000 steps, then a margin above their change in
  // one step, find the extremes.
  constexpr int steps = 20000;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (int i = 0; i <= steps; ++i) {
    const double v = lrEvaluate(*poly, poly->range * (2.0 * i / steps - 1));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {lo - 1e-6, hi + 1e-6};
}

LogisticRegressionFitRange::Bound LogisticRegressionFitRange::computeBound(const Settings& settings,
                                                                           const DoubleTensor& x,
                                                                           const std::vector<double>& y,
                                                                           std::optional<int> batchSize)
{
  const std::optional<double> scoreRange = getScoreRange(settings.activation);
  if (!scoreRange.has_value())
    throw std::invalid_argument("The activation is no sigmoid polynomial: train with one of the sigmoid activations");
  const std::pair<int, int> shape = lrDataShape(settings, x, y);
  const int n = shape.first;
  const int f = shape.second;
  const auto [pmin, pmax] = getPolynomialRange(settings.activation);
  // Rows with a trailing 1 (the bias), sample after sample.
  const int width = f + 1;
  std::vector<double> rows(static_cast<std::size_t>(n) * width, 1.0);
  const std::optional<LrPolynomial> poly = lrPolynomialOf(settings.activation);
  // Per sample: the score the fit starts from, the error p - y of the first step, and e, the largest
  // error of any later step while the scores stay in the range.
  std::vector<double> start(n);
  std::vector<double> startError(n);
  std::vector<double> step(n);
  Bound res;
  res.scores.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    double s = settings.bias;
    for (int j = 0; j < f; ++j) {
      rows[static_cast<std::size_t>(i) * width + j] = x.at(i, j);
      s += x.at(i, j) * settings.weights[j];
    }
    start[i] = s;
    startError[i] = lrEvaluate(*poly, s) - y[i];
    res.initialScores.push_back(std::abs(s));
    res.scores[i] = std::abs(s);
    step[i] = std::max(pmax - y[i], y[i] - pmin);
  }
  const int batch = std::max(batchSize.value_or(n), 1);
  const int batches = n > 0 ? (n + batch - 1) / batch : 0;
  // Per sample i: growth, Σ over the batches of one epoch of (1 / |B|) Σ_{k in B} |x_i·x_k + 1| e_k;
  // firstGrowth and lastGrowth, that sum over the first and over the last batch alone; firstStep,
  // the first step's exact change per unit of learning rate, -(1 / |B|) Σ_{k in B} (x_i·x_k + 1)(p(s_k)
  // - y_k), from the scores the fit starts from.
  std::vector<double> growth(n, 0.0);
  std::vector<double> firstGrowth(n, 0.0);
  std::vector<double> lastGrowth(n, 0.0);
  std::vector<double> firstStep(n, 0.0);
  if (n > 64)
    MemoryUtils::requireRunThreads();
  parallelFor(n,
              [&](int i) {
                const double* xi = rows.data() + static_cast<std::size_t>(i) * width;
                double total = 0;
                for (int first = 0; first < n; first += batch) {
                  const int last = std::min(first + batch, n);
                  double sum = 0;
                  double exact = 0;
                  for (int k = first; k < last; ++k) {
                    const double* xk = rows.data() + static_cast<std::size_t>(k) * width;
                    double dot = 0;
                    for (int j = 0; j < width; ++j)
                      dot += xi[j] * xk[j];
                    sum += std::abs(dot) * step[k];
                    if (first == 0)
                      exact -= dot * startError[k];
                  }
                  total += sum / (last - first);
                  if (first == 0) {
                    firstGrowth[i] = sum / (last - first);
                    firstStep[i] = exact / (last - first);
                  }
                  if (last == n)
                    lastGrowth[i] = sum / (last - first);
                }
                growth[i] = total;
              },
              {.parallel = n > 64});
  // The weights: an epoch moves each by at most lr Σ_B max_j (1 / |B|) Σ_{k in B} |x_kj| e_k.
  for (int first = 0; first < n; first += batch) {
    const int last = std::min(first + batch, n);
    double widest = 0;
    for (int j = 0; j < width; ++j) {
      double sum = 0;
      for (int k = first; k < last; ++k)
        sum += std::abs(rows[static_cast<std::size_t>(k) * width + j]) * step[k];
      widest = std::max(widest, sum / (last - first));
    }
    res.weightGrowth += widest;
  }
  res.initialWeights = std::abs(settings.bias);
  for (double w : settings.weights)
    res.initialWeights = std::max(res.initialWeights, std::abs(w));
  // The polynomial sees the scores before each of the fit's T = E batches steps, not those after
  // the last: the bound of sample i covers the first T - 1 steps,
  //   |s0_i + lr firstStep_i| + lr (E growth_i - firstGrowth_i - lastGrowth_i)   (T >= 2),
  // the first step exact, the others at their worst; it grows with lr and with E. One step (T = 1)
  // sees only the starting scores. The first step moves the scores by rate times firstStep, its
  // sign included; the later ones by at most |rate| times their worst.
  const double rate = settings.learningRate;
  const double lr = std::abs(rate);
  const int epochs = std::max(settings.epochs, 0);
  const double range = *scoreRange;
  const long long steps = static_cast<long long>(epochs) * batches;
  res.weights = res.initialWeights + lr * epochs * res.weightGrowth;
  res.largestRate = std::numeric_limits<double>::infinity();
  double fewestEpochs = std::numeric_limits<double>::infinity();
  bool initialInside = true;
  for (int i = 0; i < n; ++i) {
    const double rest = epochs * growth[i] - firstGrowth[i] - lastGrowth[i];
    if (steps >= 2)
      res.scores[i] = std::max(res.initialScores[i], std::abs(start[i] + rate * firstStep[i]) + lr * rest);
    if (res.sample < 0 || res.scores[i] > res.scores[res.sample])
      res.sample = i;
    if (res.initialScores[i] >= range) {
      res.largestRate = 0;
      fewestEpochs = 0;
      initialInside = false;
      continue;
    }
    // |s0 + r a| + r b < R holds while both s0 + r (a + b) < R and -s0 + r (b - a) < R.
    if (steps >= 2) {
      const double b = rest;
      if (firstStep[i] + b > 0)
        res.largestRate = std::min(res.largestRate, (range - start[i]) / (firstStep[i] + b));
      if (b - firstStep[i] > 0)
        res.largestRate = std::min(res.largestRate, (range + start[i]) / (b - firstStep[i]));
    }
    // E epochs see E batches - 1 steps: with one batch an epoch, the first epoch only the starting
    // scores, so at least one epoch fits.
    if (lr > 0 && growth[i] > 0)
      fewestEpochs = std::min(
          fewestEpochs, (range - std::abs(start[i] + rate * firstStep[i]) + lr * (firstGrowth[i] + lastGrowth[i])) /
                            (lr * growth[i]));
  }
  // The largest whole number of epochs strictly inside: with T = 1 (one epoch of one batch) the
  // starting scores alone, inside unless they are not.
  int most = std::isfinite(fewestEpochs) ? std::max(static_cast<int>(std::ceil(fewestEpochs)) - 1, 0)
                                         : std::numeric_limits<int>::max();
  if (batches == 1 && initialInside)
    most = std::max(most, 1);
  res.largestEpochs = most;
  return res;
}

LogisticRegressionFitRange::LinearBound LogisticRegressionFitRange::computeLinearBound(const Settings& settings,
                                                                                       const DoubleTensor& x,
                                                                                       const std::vector<double>& y,
                                                                                       std::optional<int> batchSize)
{
  const LrLinearData data = lrLinearData(settings, x, y, batchSize);
  return lrLinearRun(data, settings.learningRate, static_cast<long long>(std::max(settings.epochs, 0)) * data.batches,
                     std::numeric_limits<double>::infinity())
      .bound;
}

void LogisticRegressionFitRange::validateLearningRate(double rate, const std::string& who)
{
  if (std::isfinite(rate) && rate >= 0)
    return;
  throw std::invalid_argument(who + ": the learning rate (fit_hyper_params.learning_rate) is " +
                              IntegerRange::figure(rate) +
                              ": gradient descent takes a finite learning rate of 0 or more (a negative one climbs "
                              "the loss and diverges). Set a positive one, such as the default 0.1");
}

void LogisticRegressionFitRange::validateBatches(const Settings& settings, int numSamples, std::optional<int> batchSize,
                                                 const std::string& who)
{
  const int size = batchSize.has_value() ? std::max(*batchSize, 1) : std::max(numSamples, 1);
  const int batches = batchSize.has_value() ? (numSamples + size - 1) / size : 1;
  if (batches == settings.iterations)
    return;
  const auto count = [](long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const std::string cut = batchSize.has_value() ? " of fit_batch_size " + std::to_string(size) : "";
  const std::string span = batchSize.has_value()
                               ? std::to_string(static_cast<long long>(settings.iterations - 1) * size + 1) + " to " +
                                     std::to_string(static_cast<long long>(settings.iterations) * size) + " samples"
                               : "all samples in one batch";
  throw std::invalid_argument(
      who + ": this call's " + count(numSamples, "sample", "samples") + " make " + count(batches, "batch", "batches") +
      cut + ", and the fit takes number_of_iterations = " + std::to_string(settings.iterations) +
      " batches an epoch: the bound on the fit's scores x·w + b covers all its training data at once, so encrypt all "
      "of it in one call (" +
      count(settings.iterations, "batch", "batches") + ", " + span + "), or set number_of_iterations to " +
      std::to_string(batches));
}

void LogisticRegressionFitRange::validateLabels(LRActivationType activation, const std::vector<double>& y,
                                                const std::string& who, const std::string& input)
{
  if (!lrPolynomialOf(activation).has_value())
    return;
  // Labels a rounding away from 0 or 1 (1 + 1e-12 from arithmetic on them) fit as those do.
  constexpr double slack = 1e-9;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (!(y[i] >= -slack && y[i] <= 1 + slack))
      throw std::invalid_argument(who + ": the labels " + input + " hold " + InputValueCheck::valueToString(y[i]) +
                                  " at sample " + std::to_string(i) +
                                  ": logistic regression fits the probability of the positive class, so its labels "
                                  "are 1 for that class and 0 for the other (or a probability between); recode "
                                  "them, for example y = (y == positive_class).astype(float)");
}

namespace {

// LrSigmoidCheck is whether a sigmoid fit keeps every score its polynomial evaluates inside the
// range, by the bound (computeBound) or, where that is not, by the descent computed in the clear
// (lrDescentRun); and, when neither does, the reach and sample to name and the largest learning
// rate (for the epochs given) and the most epochs (at the learning rate given) that either keeps
// inside.
struct LrSigmoidCheck
{
  LogisticRegressionFitRange::Bound bound;
  bool inside = false;
  double reach = 0;
  int sample = -1;
  double largestRate = 0;
  int largestEpochs = 0;
};

LrSigmoidCheck lrSigmoidCheck(const LogisticRegressionFitRange::Settings& settings, const DoubleTensor& x,
                              const std::vector<double>& y, std::optional<int> batchSize)
{
  LrSigmoidCheck res;
  res.bound = LogisticRegressionFitRange::computeBound(settings, x, y, batchSize);
  const LrPolynomial poly = *lrPolynomialOf(settings.activation);
  const auto boundInside = [&](const LogisticRegressionFitRange::Bound& b) {
    return b.sample < 0 || b.scores[b.sample] < poly.range;
  };
  res.inside = boundInside(res.bound);
  if (res.inside)
    return res;
  // The bound takes every step at its worst, and grows with the steps an epoch: the descent itself,
  // with the same polynomial, evaluates scores well inside where it does not (one epoch of 4 batches
  // at learning rate 0.1 on the standardised breast-cancer data: within 5.75, where the bound reached
  // 12.7).
  const LrLinearData data = lrLinearData(settings, x, y, batchSize);
  const long long steps = static_cast<long long>(std::max(settings.epochs, 0)) * data.batches;
  const LrDescentRun run = lrDescentRun(data, &poly, settings.learningRate, steps, poly.range);
  res.inside = run.initialInside && run.stepsInside >= steps;
  if (res.inside)
    return res;
  res.reach = res.bound.scores[res.bound.sample];
  res.sample = res.bound.sample;
  if (run.sample >= 0 && run.initialInside) {
    // Named: the largest score of the whole plain fit, where it stays finite; else the first outside.
    res.reach = run.bound.scores;
    res.sample = run.sample;
    const LrDescentRun whole =
        lrDescentRun(data, &poly, settings.learningRate, steps, std::numeric_limits<double>::infinity());
    if (whole.sample < 0 && std::isfinite(whole.bound.scores) && whole.bound.scores > res.reach)
      res.reach = whole.bound.scores;
  }
  // The most epochs: E epochs evaluate the scores of their E batches steps.
  res.largestEpochs = std::max(res.bound.largestEpochs,
                               static_cast<int>(std::min<long long>(run.stepsInside / std::max(data.batches, 1LL),
                                                                    std::numeric_limits<int>::max())));
  // The largest learning rate: the bound's, or by bisection on the descent (at 0 the scores stay the
  // starting ones); the one named, rounded down to two digits, is checked by both.
  // The descent first: it costs the steps' products, the bound every pair of samples'.
  const auto accepted = [&](double rate) {
    LogisticRegressionFitRange::Settings at = settings;
    at.learningRate = rate;
    return lrDescentRun(data, &poly, rate, steps, poly.range).stepsInside >= steps ||
           boundInside(LogisticRegressionFitRange::computeBound(at, x, y, batchSize));
  };
  const auto descended = [&](double rate) {
    return lrDescentRun(data, &poly, rate, steps, poly.range).stepsInside >= steps;
  };
  double lo = 0;
  double hi = settings.learningRate;
  if (run.initialInside)
    for (int i = 0; i < 40 && hi - lo > 1e-6 * hi; ++i) {
      const double mid = (lo + hi) / 2;
      (descended(mid) ? lo : hi) = mid;
    }
  const double largest = std::max(res.bound.largestRate, lo);
  double rate = largest > 0 && std::isfinite(largest) ? lrRoundDown(largest) : largest;
  for (int i = 0; i < 64 && rate > 0 && std::isfinite(rate) && !accepted(rate); ++i)
    rate = lrRoundDown(rate / 2);
  res.largestRate = rate;
  return res;
}

// standardisingAdvice is, for samples x far from standardised (lrFeatureScale), the advice to
// standardise them first, naming the feature farthest off and the settings the standardised samples
// fit: the current ones where they keep their scores inside range, else the learning rate and epochs
// that do. Empty where the samples are near standardised, or where the starting weights alone take
// the standardised samples' scores out of range (no learning rate keeps them inside then).
std::string standardisingAdvice(const LogisticRegressionFitRange::Settings& settings, const DoubleTensor& x,
                                const std::vector<double>& y, std::optional<int> batchSize, double range)
{
  const LrFeatureScale scale = lrFeatureScale(x);
  if (scale.farthest < 0)
    return "";
  const LrSigmoidCheck check = lrSigmoidCheck(settings, lrStandardised(x, scale), y, batchSize);
  const auto initial = std::max_element(check.bound.initialScores.begin(), check.bound.initialScores.end());
  if (initial != check.bound.initialScores.end() && *initial >= range)
    return "";
  const int j = scale.farthest;
  const std::string head =
      " The features are far from standardised (feature " + std::to_string(j) + " has mean " +
      IntegerRange::figure(scale.means[j]) + " and standard deviation " + IntegerRange::figure(scale.deviations[j]) +
      "): standardise every feature first (subtract its mean and divide by its standard deviation, for example "
      "with scikit-learn's StandardScaler().fit_transform(x), and transform the samples to predict alike), then "
      "encrypt the training data again. ";
  const std::string rate = IntegerRange::figure(settings.learningRate);
  const std::string epochs = std::to_string(settings.epochs) + " epoch" + (settings.epochs == 1 ? "" : "s");
  if (check.inside)
    return head + "Standardised, the data fits your current learning rate " + rate + " and " + epochs + ".";
  const int mostEpochs = lrEpochsWithinLevels(check.largestEpochs, settings);
  return head + "Standardised, the data needs a learning rate of at most " + IntegerRange::figure(check.largestRate) +
         " for " + epochs +
         (mostEpochs == 0 ? std::string()
                          : ", or at most " + std::to_string(mostEpochs) + " epoch" + (mostEpochs == 1 ? "" : "s") +
                                " at learning rate " + rate) +
         ".";
}

// lrIntegerRoom is what the context holds at chain index 0, where the fit's last weights lie:
// 2^(p - 1) for its integer_part_precision p (infinity when unset). A context that bootstraps
// holds no more: bootstrapping takes its ciphertexts from there.
double lrIntegerRoom(const HeContext& he)
{
  const int p = he.getHeConfigRequirement().integerPartPrecision;
  return p < 0 ? std::numeric_limits<double>::infinity() : std::ldexp(1.0, p - 1);
}

// lrPrecisionAdvice is the advice to raise integer_part_precision to the precision whose room
// 2^(p - 1) exceeds value, with the fractional part precision to set beside it where the context's
// leaves no profile that precision (as the targets refusal names them), or why no profile at the
// context's security would do.
std::string lrPrecisionAdvice(const HeContext& he, double value)
{
  const std::optional<InputValueCheck::HoldingPrecisions> precisions =
      std::isfinite(value) ? InputValueCheck::findHoldingPrecisions(he, 2 * std::max(value, 1.0)) : std::nullopt;
  if (precisions.has_value()) {
    const int fractional = he.getHeConfigRequirement().fractionalPartPrecision;
    return ", or raise integer_part_precision to " + std::to_string(precisions->integer) +
           (precisions->fractional != fractional
                ? " and lower fractional_part_precision to " + std::to_string(precisions->fractional) + " together"
                : std::string());
  }
  // 2^(p - 1) > value from p = floor(log2 value) + 2; beyond every double, more than any ring holds.
  const double bits = std::isfinite(value) && value >= 1 ? std::floor(std::log2(value)) + 2 : 1024;
  return IntegerRange::describePrecisionAdvice(he, static_cast<int>(std::min(bits, 1024.0)));
}

std::string lrEpochs(long long e) { return std::to_string(e) + (e == 1 ? " epoch" : " epochs"); }

// validateLinearDescent refuses a linear descent (activation NONE) whose scores or weights, 1.5
// times them kept for the encryption's noise, reach what the context holds (lrLinearRun).
void validateLinearDescent(const LogisticRegressionFitRange::Settings& settings, const DoubleTensor& x,
                           const std::vector<double>& y, std::optional<int> batchSize, const std::string& who,
                           const HeContext& he)
{
  const double room = lrIntegerRoom(he);
  if (!std::isfinite(room))
    return;
  const LrLinearData data = lrLinearData(settings, x, y, batchSize);
  const long long batches = data.batches;
  const long long steps = static_cast<long long>(std::max(settings.epochs, 0)) * batches;
  const LrDescentRun run = lrLinearRun(data, settings.learningRate, steps, room);
  const std::string margin = ", and 1.5 times that (a margin for the encryption's noise) reaches ";
  if (run.initialInside && run.stepsInside >= steps)
    return;
  const std::string bound = IntegerRange::describeBound(room, 0, he.getHeConfigRequirement());
  if (!run.initialInside)
    throw std::invalid_argument(
        who + ": the initial weights give scores x·w + b of magnitude up to " +
        IntegerRange::figure(run.bound.initialScores) + " and weights and bias of magnitude up to " +
        IntegerRange::figure(run.bound.initialWeights) + margin + bound +
        ": encrypted, the fit's values would wrap around and its weights come back wrong with no error. Start from "
        "smaller initial weights: zero (init_random_weights = False in PlainModelHyperParams), or random ones "
        "nearer 0 (min_rand_value and max_rand_value), or scale the features down" +
        lrPrecisionAdvice(he, LR_LINEAR_MARGIN * std::max(run.bound.initialScores, run.bound.initialWeights)));
  // The largest learning rate for these epochs, by bisection on the same descent (at 0 the values
  // stay the initial ones, inside); the one named, rounded down to two digits, is checked.
  const auto accepted = [&](double rate) { return lrLinearRun(data, rate, steps, room).stepsInside >= steps; };
  double lo = 0;
  double hi = settings.learningRate;
  for (int i = 0; i < 40 && hi - lo > 1e-6 * hi; ++i) {
    const double mid = (lo + hi) / 2;
    (accepted(mid) ? lo : hi) = mid;
  }
  double rate = lo > 0 ? lrRoundDown(lo) : 0;
  for (int i = 0; i < 64 && rate > 0 && !accepted(rate); ++i)
    rate = lrRoundDown(rate / 2);
  const int most = lrEpochsWithinLevels(
      static_cast<int>(std::min<long long>(run.stepsInside / std::max(batches, 1LL), std::numeric_limits<int>::max())),
      settings);
  const std::string lr = IntegerRange::figure(settings.learningRate);
  const std::string epochsAdvice = most == 0 ? ", and no epoch at learning rate " + lr + " keeps them inside"
                                             : ", or at most " + lrEpochs(most) + " at learning rate " + lr;
  // The whole fit's values, to name the precision that holds them.
  const LogisticRegressionFitRange::LinearBound whole =
      lrLinearRun(data, settings.learningRate, steps, std::numeric_limits<double>::infinity()).bound;
  throw std::invalid_argument(
      who + ": with learning rate " + lr + " and " + lrEpochs(settings.epochs) +
      ", the linear fit's scores x·w + b can reach " + IntegerRange::figure(whole.scores) +
      " and its weights and bias " + IntegerRange::figure(whole.weights) + margin + bound +
      ": encrypted, they would wrap around and the fit return wrong weights with no error. Take a learning rate of "
      "at most " +
      IntegerRange::figure(rate) + " for " + lrEpochs(settings.epochs) + epochsAdvice +
      lrPrecisionAdvice(he, LR_LINEAR_MARGIN * std::max(whole.scores, whole.weights)));
}

// validateSigmoidWeights refuses a sigmoid fit whose weights can reach what the context holds,
// while its scores stay in the polynomial's range.
void validateSigmoidWeights(const LogisticRegressionFitRange::Settings& settings,
                            const LogisticRegressionFitRange::Bound& bound, const std::string& who, const HeContext& he)
{
  const double room = lrIntegerRoom(he);
  if (!(bound.weights >= room))
    return;
  const std::string text = IntegerRange::describeBound(room, 0, he.getHeConfigRequirement());
  const std::string lr = IntegerRange::figure(settings.learningRate);
  std::string advice = " Start from smaller initial weights";
  if (bound.initialWeights < room && bound.weightGrowth > 0) {
    const double left = room - bound.initialWeights;
    const double rate = lrRoundDown(left / (std::max(settings.epochs, 1) * bound.weightGrowth));
    const double fewest = left / (std::abs(settings.learningRate) * bound.weightGrowth);
    const int most =
        lrEpochsWithinLevels(std::max(static_cast<int>(std::min(std::ceil(fewest), 2147483647.0)) - 1, 0), settings);
    advice = " Take a learning rate of at most " + IntegerRange::figure(rate) + " for " + lrEpochs(settings.epochs) +
             (most == 0 ? ", and no epoch at learning rate " + lr + " keeps them inside"
                        : ", or at most " + lrEpochs(most) + " at learning rate " + lr);
  }
  throw std::invalid_argument(who + ": with learning rate " + lr + " and " + lrEpochs(settings.epochs) +
                              ", the fit's weights and bias can reach " + IntegerRange::figure(bound.weights) +
                              ", reaching " + text +
                              ": encrypted, they would wrap around and come back wrong with no error." + advice +
                              lrPrecisionAdvice(he, bound.weights));
}

} // namespace

void LogisticRegressionFitRange::validate(const Settings& settings, const DoubleTensor& x, const std::vector<double>& y,
                                          std::optional<int> batchSize, const std::string& who, const HeContext* he)
{
  validateLearningRate(settings.learningRate, who);
  const std::optional<LrPolynomial> poly = lrPolynomialOf(settings.activation);
  const bool linear = settings.activation == LRActivationType::NONE && he != nullptr;
  if (!poly.has_value() && !linear)
    return;
  // The counts first, named as the caller gives them: x of [samples, features], y of one label a sample.
  const int w = static_cast<int>(settings.weights.size());
  InputShapeRefusal::requireRowsOfFeatures(who, "x (input 0)", x.getShape(), w);
  const int n = x.order() == 2 ? x.getDimSize(0) : 0;
  const int f = x.order() == 2 ? x.getDimSize(1) : 0;
  if (f != w)
    throw std::invalid_argument(who + ": the samples x have " + std::to_string(f) + " features, and the model takes " +
                                std::to_string(w) + " (number_of_features): give x of " + std::to_string(w) +
                                " columns, or set number_of_features to " + std::to_string(f));
  if (static_cast<int>(y.size()) != n)
    throw std::invalid_argument(who + ": the labels y hold " + std::to_string(y.size()) + " values for the " +
                                std::to_string(n) + " samples of x: give one label per sample, y of shape [" +
                                std::to_string(n) + ", 1]");
  if (linear) {
    // The descent covers all the fit's batches at once, on a context that bounds it.
    if (he->getHeConfigRequirement().integerPartPrecision >= 0)
      validateBatches(settings, n, batchSize, who);
    validateLinearDescent(settings, x, y, batchSize, who, *he);
    return;
  }
  validateLabels(settings.activation, y, who, "y (input 1)");
  validateBatches(settings, n, batchSize, who);
  const LrSigmoidCheck check = lrSigmoidCheck(settings, x, y, batchSize);
  const Bound& bound = check.bound;
  if (check.inside) {
    if (he != nullptr)
      validateSigmoidWeights(settings, bound, who, *he);
    return;
  }
  const std::string range = IntegerRange::figure(poly->range);
  const std::string polynomial = "the " + std::string(poly->name) + " sigmoid polynomial";
  const std::string settingsText = "learning rate " + IntegerRange::figure(settings.learningRate) + " and " +
                                   std::to_string(settings.epochs) + " epoch" + (settings.epochs == 1 ? "" : "s");
  const auto initial = std::max_element(bound.initialScores.begin(), bound.initialScores.end());
  if (*initial >= poly->range) {
    // Weights and bias within ±r give every sample a score of at most r (Σ_j |x_ij| + 1).
    double widest = 1;
    for (int i = 0; i < x.getDimSize(0); ++i) {
      double sum = 1;
      for (int j = 0; j < x.getDimSize(1); ++j)
        sum += std::abs(x.at(i, j));
      widest = std::max(widest, sum);
    }
    const std::string r = IntegerRange::figure(lrRoundDown(poly->range / widest));
    throw std::invalid_argument(
        who + ": the initial weights give sample " + std::to_string(initial - bound.initialScores.begin()) +
        " a score x·w + b of magnitude " + IntegerRange::figure(*initial) + ", beyond " + range + ", the range of " +
        polynomial +
        ": there the polynomial is wildly wrong and the fit diverges. Start from smaller initial weights: zero "
        "(init_random_weights = False in PlainModelHyperParams), or random ones with min_rand_value = -" +
        r + " and max_rand_value = " + r + " (weights and bias within ±" + r +
        " keep every score of this data inside), or scale the features down");
  }
  const std::string standardise = standardisingAdvice(settings, x, y, batchSize, poly->range);
  const int mostEpochs = lrEpochsWithinLevels(check.largestEpochs, settings);
  // With one batch an epoch the first epoch sees only the starting scores: some epoch fits then.
  const std::string epochsText =
      mostEpochs == 0
          ? "no epoch at learning rate " + IntegerRange::figure(settings.learningRate) + " keeps it inside"
          : "at most " + std::to_string(mostEpochs) + " epoch" + (mostEpochs == 1 ? "" : "s") + " at learning rate " +
                IntegerRange::figure(settings.learningRate) + lrLevelsNote(check.largestEpochs, settings);
  throw std::invalid_argument(
      who + ": with " + settingsText + ", the fit's scores x·w + b can reach " + IntegerRange::figure(check.reach) +
      " (sample " + std::to_string(check.sample) + "), beyond " + range + ", the range of " + polynomial +
      ": there the polynomial is wildly wrong and the weights diverge, unseen under encryption." + standardise +
      (standardise.empty() ? " Take"
                           : " On the raw data as it is, the settings that keep the scores inside move the weights "
                             "too little to learn: take") +
      " a learning rate of at most " + IntegerRange::figure(check.largestRate) + " for " +
      std::to_string(settings.epochs) + " epoch" + (settings.epochs == 1 ? "" : "s") + ", or " + epochsText +
      " (or scale the features down)");
}

std::optional<double> LogisticRegressionFitRange::getStandardisedRate(const Settings& settings, const DoubleTensor& x,
                                                                      const std::vector<double>& y,
                                                                      std::optional<int> batchSize)
{
  const LrFeatureScale scale = lrFeatureScale(x);
  if (scale.farthest < 0)
    return std::nullopt;
  const LrSigmoidCheck check = lrSigmoidCheck(settings, lrStandardised(x, scale), y, batchSize);
  return check.inside ? settings.learningRate : check.largestRate;
}

std::string LogisticRegressionFitRange::getRecord(const Settings& settings, const Bound& bound)
{
  std::ostringstream out;
  BinIoUtils::writeInt32(out, LR_DATA_RECORD_TAG);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(settings.activation));
  BinIoUtils::writeInt32(out, settings.iterations);
  BinIoUtils::writeDouble(out, settings.learningRate);
  BinIoUtils::writeInt32(out, settings.epochs);
  BinIoUtils::writeDouble(out, bound.largestRate);
  BinIoUtils::writeInt32(out, bound.largestEpochs);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(settings.weights.size()));
  for (double w : settings.weights)
    BinIoUtils::writeDouble(out, w);
  BinIoUtils::writeDouble(out, settings.bias);
  BinIoUtils::writeSizeT(out, settings.startDigest);
  return out.str();
}

void LogisticRegressionFitRange::validateRecord(const std::string& record, const Settings& settings, bool knownWeights,
                                                const std::string& who)
{
  const std::optional<LrPolynomial> poly = lrPolynomialOf(settings.activation);
  if (!poly.has_value())
    return;
  const std::string again = "encrypt the training data again with this model's encoder "
                            "(ModelIoEncoder(model).encode_encrypt, all of it in one call into an empty "
                            "EncryptedData), which bounds the fit's scores for this model's settings";
  const std::optional<LrDataRecord> rec = lrReadRecord(record);
  if (!rec.has_value())
    throw std::invalid_argument(
        who +
        ": the training data carries no record of the bound on the fit's scores x·w + b that its encoder "
        "checked (it was saved by an earlier build, encrypted by an encoder of another model or mode, or "
        "batches were added to it after encryption), so nothing shows that the fit keeps the scores inside " +
        IntegerRange::figure(poly->range) + ", the range of its sigmoid polynomial: " + again);
  const Settings& was = rec->settings;
  const auto epochsText = [](long long e) { return std::to_string(e) + (e == 1 ? " epoch" : " epochs"); };
  const int features = knownWeights ? static_cast<int>(settings.weights.size()) : settings.features;
  if (features > 0 && was.features != features)
    throw std::invalid_argument(who + ": the training data's samples have " + std::to_string(was.features) +
                                " features, and this model takes " + std::to_string(features) +
                                " (number_of_features): fit a model of " + std::to_string(was.features) +
                                " features, or encrypt samples of " + std::to_string(features) +
                                " features with this model's encoder (ModelIoEncoder(model).encode_encrypt)");
  std::string differs;
  if (was.activation != settings.activation)
    differs = "another activation";
  else if (was.iterations != settings.iterations)
    differs = std::to_string(was.iterations) +
              " batches an epoch (this model takes number_of_iterations = " + std::to_string(settings.iterations) + ")";
  else if (knownWeights && !lrSameWeights(was, settings))
    differs = "other starting weights";
  else if (!knownWeights && was.startDigest != 0 && settings.startDigest != 0 &&
           was.startDigest != settings.startDigest)
    differs = "other starting weights (this model's encrypted weights and bias are not those of the model whose "
              "encoder encrypted the data)";
  if (!differs.empty())
    throw std::invalid_argument(who + ": the training data's encoder bounded the fit's scores x·w + b for " + differs +
                                ", so its bound does not hold for this model: " + again);
  const double rate = settings.learningRate;
  // The settings checked, and fewer epochs of them (the same steps' first ones), are covered whether
  // the bound or the descent itself kept them inside; other learning rates by the bound.
  const bool covered = (rate == was.learningRate && settings.epochs <= was.epochs) ||
                       (settings.epochs <= was.epochs && rate < rec->largestRate) ||
                       (rate <= was.learningRate && settings.epochs <= rec->largestEpochs);
  if (covered)
    return;
  const std::string largestRate =
      !std::isfinite(rec->largestRate) ? "any learning rate"
      : rec->largestRate <= 0          ? "a learning rate of 0"
                              : "a learning rate of at most " + IntegerRange::figure(lrRoundDown(rec->largestRate));
  const int most = lrEpochsWithinLevels(rec->largestEpochs, settings);
  const std::string mostEpochs = (most >= std::numeric_limits<int>::max() ? "any number of epochs" : epochsText(most)) +
                                 lrLevelsNote(rec->largestEpochs, settings);
  const int recorded = lrEpochsWithinLevels(was.epochs, settings);
  throw std::invalid_argument(
      who + ": the training data's encoder bounded the fit's scores x·w + b for learning rate " +
      IntegerRange::figure(was.learningRate) + " and " + epochsText(was.epochs) +
      ", and this model takes learning rate " + IntegerRange::figure(rate) + " and " + epochsText(settings.epochs) +
      ", where that bound does not keep them inside " + IntegerRange::figure(poly->range) +
      ", the range of its sigmoid polynomial. On this data take " + largestRate + " for at most " +
      epochsText(recorded) + ", or at most " + mostEpochs + " at a learning rate of at most " +
      IntegerRange::figure(was.learningRate) + "; or " + again + " (it refuses settings that leave the range)");
}

} // namespace orvane
