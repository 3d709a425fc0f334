#include "math/algorithms/LinearRegressionEstimator.h"

#include "hebase/CTile.h"
#include "hebase/CiphertextMemory.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/seal/RequirementUsability.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/LinearEquationsSolver.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/FunctionLevels.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/TTEncoder.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <iomanip>
#include <istream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// ---- The generator of simulated inputs ----

namespace {

constexpr uint64_t lrMinStdModulus = 2147483647; // 2^31 - 1
constexpr uint64_t lrMinStdMultiplier = 48271;
constexpr double lrMinStdRange = 2147483646.0; // the number of values a draw takes

// The relative error of the inverse at which an input leaves the range the estimator assumes.
constexpr double lrInverseTolerance = 1e-3;

// lrNumber prints a number for a message: six significant digits.
std::string lrNumber(double v)
{
  std::ostringstream out;
  out << std::setprecision(6) << v;
  return out.str();
}

// lrColumnMeans returns the mean of each column of x [m, p].
std::vector<double> lrColumnMeans(const DoubleTensor& x)
{
  const int m = x.getDimSize(0);
  const int p = x.getDimSize(1);
  std::vector<double> mean(p, 0.0);
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < m; ++k)
      mean[j] += x.at(k, j);
    mean[j] /= m;
  }
  return mean;
}

// lrLargestCentred returns the largest magnitude of x [m, p] less its columns' means, as encodeEncrypt
// encrypts it, and its storage position.
std::pair<double, int> lrLargestCentred(const DoubleTensor& x)
{
  const int m = x.getDimSize(0);
  const std::vector<double> mean = lrColumnMeans(x);
  double largest = 0;
  int pos = 0;
  for (int j = 0; j < x.getDimSize(1); ++j)
    for (int k = 0; k < m; ++k)
      if (const double v = std::fabs(x.at(k, j) - mean[j]); v > largest) {
        largest = v;
        pos = k + j * m;
      }
  return {largest, pos};
}

// lrCovarianceDeterminant returns the determinant of the population covariance matrix of the
// columns of x [m, p] (Gaussian elimination with partial pivoting) and the product of its
// diagonal, the features' variances, which bounds it.
std::pair<double, double> lrCovarianceDeterminant(const DoubleTensor& x)
{
  const int m = x.getDimSize(0);
  const int p = x.getDimSize(1);
  const std::vector<double> mean = lrColumnMeans(x);
  std::vector<std::vector<double>> a(p, std::vector<double>(p, 0.0));
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      for (int k = 0; k < m; ++k)
        a[i][j] += (x.at(k, i) - mean[i]) * (x.at(k, j) - mean[j]);
      a[i][j] /= m;
    }
  double variances = 1;
  for (int i = 0; i < p; ++i)
    variances *= a[i][i];
  double det = 1;
  for (int c = 0; c < p; ++c) {
    int pivot = c;
    for (int r = c + 1; r < p; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
        pivot = r;
    if (a[pivot][c] == 0)
      return {0, variances};
    if (pivot != c) {
      std::swap(a[pivot], a[c]);
      det = -det;
    }
    det *= a[c][c];
    for (int r = c + 1; r < p; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int j = c; j < p; ++j)
        a[r][j] -= f * a[c][j];
    }
  }
  return {det, variances};
}

// A determinant below this fraction of the product of the variances (the determinant of the
// features' correlation matrix) is zero but for rounding: far above double rounding (1e-16), far
// below any set of features the fit can tell apart.
constexpr double lrSingularCorrelation = 1e-10;

// What the encryption of the training data on several threads maps beyond its counted peak,
// differing from run to run (estimateEncodeEncryptMemory).
constexpr int64_t lrEncodeEncryptVariationBytes = int64_t{4} << 20;

// lrLoadError returns the refusal of a saved estimator whose fields contradict what it can hold.
std::runtime_error lrLoadError(const std::string& what)
{
  return std::runtime_error("The saved linear-regression estimator is damaged: " + what +
                            ". Give the bytes that save_to_buffer or save_to_file wrote, unchanged (an undamaged "
                            "copy).");
}

// lrLoadCoefficient reads a saved coefficient, a saved encrypted tile tensor holding one value
// [1, 1], into out.
void lrLoadCoefficient(std::istream& stream, CTileTensor& out, const std::string& name)
{
  const SaveableHeader header(stream);
  if (header.className != out.getClassNameImpl())
    throw std::runtime_error(SaveableHeader::describeUnexpectedPart(out.getClassNameImpl(), header.className));
  out.loadAfterLoadingHeader(stream, header);
  const TTShape& shape = out.getShape();
  if (!out.getIsPacked() || shape.getNumDims() != 2 || shape.getDim(0).getOriginalSize() != 1 ||
      shape.getDim(1).getOriginalSize() != 1)
    throw lrLoadError(name + " is not one encrypted value (shape [1, 1])");
}

} // namespace

LinearRegressionEstimator::MinStdRandom::MinStdRandom(int seed)
{
  int64_t s = static_cast<int64_t>(seed) % static_cast<int64_t>(lrMinStdModulus);
  if (s < 0)
    s += static_cast<int64_t>(lrMinStdModulus);
  state = s == 0 ? 1 : static_cast<uint64_t>(s);
}

uint32_t LinearRegressionEstimator::MinStdRandom::next()
{
  state = state * lrMinStdMultiplier % lrMinStdModulus;
  return static_cast<uint32_t>(state);
}

double LinearRegressionEstimator::MinStdRandom::uniform(double a, double b)
{
  const double u1 = static_cast<double>(next() - 1);
  const double u2 = static_cast<double>(next() - 1);
  double u = (u2 * lrMinStdRange + u1) / (lrMinStdRange * lrMinStdRange);
  // The largest pairs round to 1: keep the interval half-open.
  if (u >= 1.0)
    u = std::nextafter(1.0, 0.0);
  return u * (b - a) + a;
}

double LinearRegressionEstimator::NormalValues::next(MinStdRandom& random)
{
  double value;
  if (hasKept) {
    hasKept = false;
    value = kept;
  } else {
    double x, y, w;
    do {
      x = random.uniform(-1.0, 1.0);
      y = random.uniform(-1.0, 1.0);
      w = x * x + y * y;
    } while (w > 1.0 || w == 0.0);
    const double mult = std::sqrt(-2 * std::log(w) / w);
    value = x * mult;
    kept = y * mult;
    hasKept = true;
  }
  return value * stddev + mean;
}

DoubleTensor LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(double phi0, double phi1, double minX,
                                                                          double maxX, int samples, int seed)
{
  MinStdRandom random(seed);
  NormalValues noise(0, 1);
  DoubleTensor res({samples, 2});
  for (int i = 0; i < samples; ++i) {
    const double eps = noise.next(random);
    const double x = random.uniform(minX, maxX);
    res.at(i, 0) = x;
    res.at(i, 1) = eps + (phi1 * x + phi0);
  }
  return res;
}

DoubleTensor LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(double phi0, double phi1, double meanX,
                                                                         double stdX, int samples, int seed)
{
  MinStdRandom random(seed);
  NormalValues noise(0, 1);
  NormalValues xs(meanX, stdX);
  DoubleTensor res({samples, 2});
  for (int i = 0; i < samples; ++i) {
    const double eps = noise.next(random);
    const double x = xs.next(random);
    res.at(i, 0) = x;
    res.at(i, 1) = eps + (phi1 * x + phi0);
  }
  return res;
}

void LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(DoubleTensor& x, DoubleTensor& y,
                                                                   const std::vector<double>& phi, double meanX,
                                                                   double stdX, int samples, double noiseStd, int seed)
{
  if (phi.size() < 2)
    throw std::invalid_argument("Input simulation for LinearRegression failed: \"phi\" vector must be of size 2 or "
                                "more. The given vector is of size " +
                                std::to_string(phi.size()) + ".");
  const int p = static_cast<int>(phi.size()) - 1;
  MinStdRandom random(seed);
  NormalValues noise(0, noiseStd);
  NormalValues xs(meanX, stdX);
  DoubleTensor xRes({samples, p});
  DoubleTensor yRes({samples, 1});
  for (int s = 0; s < samples; ++s) {
    const double eps = noise.next(random);
    double sum = phi[0];
    for (int i = 1; i <= p; ++i) {
      const double v = xs.next(random);
      xRes.at(s, i - 1) = v;
      sum += phi[i] * v;
    }
    yRes.at(s, 0) = eps + sum;
  }
  x = std::move(xRes);
  y = std::move(yRes);
}

// ---- Construction and inputs ----

LinearRegressionEstimator::LinearRegressionEstimator(const HeContext& heVal) : he(heVal), phi0(heVal), phi1(heVal) {}

void LinearRegressionEstimator::setDistribution(LRDistribution value)
{
  // Checked with bounds that any kind holds: only the kind itself is refused here.
  const std::string refusal = describeDistributionRefusal(value, 0, 1, 0, 1, SETTER_NAMES);
  if (!refusal.empty())
    throw std::invalid_argument("LinearRegressionEstimator: " + refusal);
  distribution = value;
}

void LinearRegressionEstimator::setMinX(double value)
{
  if (!std::isfinite(value))
    throw std::invalid_argument("LinearRegressionEstimator: " +
                                describeDistributionRefusal(LR_UNIFORM_DISTRIBUTION, value, 1, 0, 1, SETTER_NAMES));
  minX = value;
}

void LinearRegressionEstimator::setMaxX(double value)
{
  if (!std::isfinite(value))
    throw std::invalid_argument("LinearRegressionEstimator: " +
                                describeDistributionRefusal(LR_UNIFORM_DISTRIBUTION, 0, value, 0, 1, SETTER_NAMES));
  maxX = value;
}

void LinearRegressionEstimator::setMeanX(double value)
{
  if (!std::isfinite(value))
    throw std::invalid_argument("LinearRegressionEstimator: " +
                                describeDistributionRefusal(LR_NORMAL_DISTRIBUTION, 0, 1, value, 1, SETTER_NAMES));
  meanX = value;
}

void LinearRegressionEstimator::setStdX(double value)
{
  if (!(value > 0) || !std::isfinite(value))
    throw std::invalid_argument("LinearRegressionEstimator: " +
                                describeDistributionRefusal(LR_NORMAL_DISTRIBUTION, 0, 1, 0, value, SETTER_NAMES));
  stdX = value;
}

void LinearRegressionEstimator::setInverseApproximationPrecision(int value)
{
  if (value < 0 || value > MAX_INVERSE_APPROXIMATION_PRECISION)
    throw std::invalid_argument("LinearRegressionEstimator: precision is " + std::to_string(value) +
                                "; give a precision of 0 to " + std::to_string(MAX_INVERSE_APPROXIMATION_PRECISION) +
                                " (5 by default; each unit costs the fit one level)");
  inverseApproximationPrecision = value;
}

void LinearRegressionEstimator::addInput(const std::shared_ptr<const CTileTensor>& input)
{
  const TTShape& s = input->getShape();
  if (s.getNumDims() != 2 || s.getDim(1).getOriginalSize() != 2 || s.getDim(1).getTileSize() != 1)
    s.reportError("expecting input tensor to be of shape [samples/slotCount, 2/1]", -1);
  inputs.push_back(input);
}

void LinearRegressionEstimator::validateInputShape(const CTileTensor& input) const
{
  const TTShape& s = input.getShape();
  if (s.getNumDims() != 2 || s.getDim(0).getTileSize() != he.slotCount() || s.getDim(1).getTileSize() != 1)
    s.reportError("LinearRegression fit expects 2 dimensional input with tile sizes [he.slotCount(), 1]", -1);
}

void LinearRegressionEstimator::validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& in) const
{
  if (in.size() != 2 && in.size() != 3)
    throw std::invalid_argument("LinearRegression fit failed. Two inputs (xTrain, yTrain) or three (with the "
                                "features' means, as encode_encrypt returns them) were expected. " +
                                std::to_string(in.size()) + " inputs are received.");
  validateInputShape(*in[0]);
  validateInputShape(*in[1]);
  const TTShape& xs = in[0]->getShape();
  const TTShape& ys = in[1]->getShape();
  if (in.size() == 3) {
    // One value per feature, in every slot of its tile: what encode_encrypt returns third.
    const TTShape& ms = in[2]->getShape();
    const int p = xs.getDim(1).getOriginalSize();
    std::ostringstream shape;
    ms.debugPrint("", VERBOSITY_REGULAR, shape);
    if (ms.getNumDims() != 2 || ms.getDim(0).getOriginalSize() != 1 || ms.getDim(0).getTileSize() != he.slotCount() ||
        !ms.getDim(0).isFullyDuplicated() || ms.getDim(1).getOriginalSize() != p || ms.getDim(1).getTileSize() != 1)
      throw std::invalid_argument(
          "LinearRegressionEstimator.fit_multiple_linear_regression: the third input, the features' means, is of "
          "shape " +
          shape.str() + ": expecting one value per feature of xTrain (" + std::to_string(p) +
          "), each in every slot of its own tile, as encode_encrypt returns it. Pass the three tensors encode_encrypt "
          "returned, in its order, or xTrain and yTrain alone for features fitted as they are");
  }
  if (ys.getDim(0).getOriginalSize() != xs.getDim(0).getOriginalSize())
    ys.reportError("LinearRegression fit failed due to unmatching number of samples between xTrain and yTrain. "
                   "xTrain has " +
                       std::to_string(xs.getDim(0).getOriginalSize()) + " samples, while yTrain has " +
                       std::to_string(ys.getDim(0).getOriginalSize()) + " smaples",
                   0);
  if (ys.getDim(1).getOriginalSize() != 1)
    ys.reportError("LinearRegression fit failed: the second dimension of yTrain must have an original size of 1.", 1);
}

// ---- The simple fit ----

std::pair<double, double> LinearRegressionEstimator::getInverseBounds(double m) const
{
  const double d = maxX - minX;
  switch (distribution) {
  case LR_UNIFORM_DISTRIBUTION: {
    // Sxx of m uniform values: mean m d^2 / 12, standard deviation sqrt(m d^4 / 180).
    const double e = m * d * d * 0.08333333333333333;
    const double s = 3 * std::sqrt(m * d * d * d * d * 0.005555555555555556);
    return {std::max(0.0, e - s), e + s};
  }
  case LR_NORMAL_DISTRIBUTION: {
    // Sxx of m normal values: sigma^2 chi-square with m - 1 degrees of freedom.
    const double var = stdX * stdX;
    const double mu = (m - 1) * var;
    const double t = std::sqrt(static_cast<double>(2 * static_cast<int64_t>(m) - 2)) * var;
    return {std::max(0.0, mu - 3 * t), mu + 3 * t};
  }
  default: return {0.0, m * (d / 2) * (d / 2)};
  }
}

const LinearRegressionEstimator::DistributionNames LinearRegressionEstimator::SETTER_NAMES = {
    "setDistribution", "setMinX", "setMaxX", "setMeanX", "setStdX"};
const LinearRegressionEstimator::DistributionNames LinearRegressionEstimator::HYPER_PARAMS_NAMES = {
    "linear_regression_distribution_x", "linear_regression_min_x", "linear_regression_max_x",
    "linear_regression_mean_x", "linear_regression_std_x"};

namespace {

// lrDescribeUnread returns why the settings of the other kind of distribution (first and second: the
// mean and the standard deviation beside a uniform or unknown distribution, the least and greatest x
// beside a normal one), which kind does not read, differ from their defaults (0 and 1), with the
// settings kind reads (ownFirst, ownSecond) and the fix: choose the other kind, where these settings
// state values as it reads them, or leave them at their defaults. Empty where both hold their
// defaults: given otherwise, they were silently unused and the fit assumed kind's settings.
std::string lrDescribeUnread(const std::string& kind, double first, double second, double ownFirst, double ownSecond,
                             const LinearRegressionEstimator::DistributionNames& names)
{
  const bool normal = kind == "normal";
  const std::string firstName = normal ? names.minX : names.meanX;
  const std::string secondName = normal ? names.maxX : names.stdX;
  // NaN differs from the default too.
  const bool firstSet = !(first == 0);
  const bool secondSet = !(second == 1);
  if (!firstSet && !secondSet)
    return "";
  const bool setters = names.minX == LinearRegressionEstimator::SETTER_NAMES.minX;
  std::string given;
  if (firstSet)
    given = firstName + " is " + lrNumber(first);
  if (secondSet)
    given += (given.empty() ? "" : " and ") + secondName + " is " + lrNumber(second);
  const std::string read = normal ? "its mean and standard deviation, " + names.meanX + " = " + lrNumber(ownFirst) +
                                        " and " + names.stdX + " = " + lrNumber(ownSecond)
                                  : "its least and greatest x, " + names.minX + " = " + lrNumber(ownFirst) + " and " +
                                        names.maxX + " = " + lrNumber(ownSecond);
  const bool both = firstSet && secondSet;
  const std::string defaults = both ? "0 and 1" : firstSet ? "0" : "1";
  const std::string unset =
      setters ? "leave " + std::string(both ? "them at their defaults, " : "it at its default, ") + defaults
              : "leave " + std::string(both ? "them" : "it") + " unset (" + defaults + " by default)";
  // The other kind is offered where these settings state values as it reads them.
  const LRDistribution other = normal ? LR_UNIFORM_DISTRIBUTION : LR_NORMAL_DISTRIBUTION;
  const bool valid =
      (normal ? LinearRegressionEstimator::describeDistributionRefusal(other, first, second, 0, 1, names)
              : LinearRegressionEstimator::describeDistributionRefusal(other, 0, 1, first, second, names))
          .empty();
  const std::string otherName = normal ? "LR_UNIFORM_DISTRIBUTION" : "LR_NORMAL_DISTRIBUTION";
  const std::string choose =
      (setters ? "call " + names.distribution + " with " + otherName
               : "set " + names.distribution + " to " + otherName) +
      (normal ? " to state x uniform on [" + lrNumber(first) + ", " + lrNumber(second) + "]"
              : " to state x normal of mean " + lrNumber(first) + " and standard deviation " + lrNumber(second)) +
      ", or ";
  return given + ", which the stated " + kind + " distribution of x does not read (it reads " + read +
         "): " + (valid ? choose : std::string()) + unset;
}

} // namespace

std::string LinearRegressionEstimator::describeDistributionRefusal(LRDistribution distribution, double minX,
                                                                   double maxX, double meanX, double stdX,
                                                                   const DistributionNames& names)
{
  // How the caller gives a setting a value: a setter is called with it, a hyper-parameter set to it.
  const bool setters = names.minX == SETTER_NAMES.minX;
  const auto give = [setters](const std::string& name, const std::string& what) {
    return setters ? "call " + name + " with " + what : "set " + name + " to " + what;
  };
  switch (distribution) {
  case LR_UNIFORM_DISTRIBUTION:
  case LR_UNKNOWN_DISTRIBUTION: {
    const std::string kind = distribution == LR_UNIFORM_DISTRIBUTION ? "uniform" : "unknown";
    const std::string fix = "; " + give(names.minX, "the least x the samples may take") + " and " + names.maxX +
                            (setters ? " with" : " to") + " the greatest (x.min() and x.max() of the training data)";
    if (!std::isfinite(minX))
      return names.minX + " is " + lrNumber(minX) + ": the stated " + kind +
             " distribution of x needs a finite least value" + fix;
    if (!std::isfinite(maxX))
      return names.maxX + " is " + lrNumber(maxX) + ": the stated " + kind +
             " distribution of x needs a finite greatest value" + fix;
    if (minX > maxX)
      return names.minX + " (" + lrNumber(minX) + ") is above " + names.maxX + " (" + lrNumber(maxX) +
             "): the stated " + kind + " distribution of x on [" + lrNumber(minX) + ", " + lrNumber(maxX) +
             "] holds no values" + fix + " (here, swapped)";
    if (!(minX < maxX))
      return names.minX + " and " + names.maxX + " are both " + lrNumber(minX) + ": the stated " + kind +
             " distribution of x has no spread, and the fit's slope divides by the spread of x" + fix +
             ", which differ where x varies";
    // The settings of a normal distribution, given beside this one, would be silently unused.
    return lrDescribeUnread(kind, meanX, stdX, minX, maxX, names);
  }
  case LR_NORMAL_DISTRIBUTION:
    if (!std::isfinite(meanX))
      return names.meanX + " is " + lrNumber(meanX) + ": the stated normal distribution of x needs a finite mean; " +
             give(names.meanX, "the mean of x (x.mean() of the training data)");
    if (!(stdX > 0) || !std::isfinite(stdX))
      return names.stdX + " is " + lrNumber(stdX) +
             ": the stated normal distribution of x needs a positive, finite standard deviation, as the fit's slope "
             "divides by the spread of x; " +
             give(names.stdX, "the standard deviation of x (x.std() of the training data)");
    return lrDescribeUnread("normal", minX, maxX, meanX, stdX, names);
  }
  return names.distribution + " is " + std::to_string(static_cast<int>(distribution)) + ", not a distribution of x; " +
         give(names.distribution, "LR_UNIFORM_DISTRIBUTION, LR_NORMAL_DISTRIBUTION or LR_UNKNOWN_DISTRIBUTION");
}

void LinearRegressionEstimator::validateDistribution() const
{
  const std::string refusal = describeDistributionRefusal(distribution, minX, maxX, meanX, stdX, SETTER_NAMES);
  if (!refusal.empty())
    throw std::invalid_argument("LinearRegressionEstimator: " + refusal);
}

namespace {

// lrAccurateRange returns where an inverse approximated within [lower, upper] at the precision k
// is accurate: its relative error at v is |1 - s v|^(2^k), s = 2 / (lower + upper), at most the
// tolerance within [(1 - r) / s, (1 + r) / s].
std::pair<double, double> lrAccurateRange(double lower, double upper, int precision)
{
  const double s = 2 / (lower + upper);
  const double r = std::pow(lrInverseTolerance, std::ldexp(1.0, -std::max(precision, 0)));
  return {(1 - r) / s, (1 + r) / s};
}

} // namespace

std::pair<double, double> LinearRegressionEstimator::getDeterminantRange() const
{
  // The solver inverts det^2 within its default bounds.
  return lrAccurateRange(LinearEquationsSolver::defaultLowerBound, LinearEquationsSolver::defaultUpperBound,
                         inverseApproximationPrecision);
}

std::string LinearRegressionEstimator::describePrecisionHolding(double det2, int numFeatures) const
{
  // The data is encrypted at the top chain index; a context that bootstraps or counts no levels
  // holds any precision.
  const bool levelsBound = FunctionLevels::isChecked(he);
  for (int k = inverseApproximationPrecision + 1; k <= MAX_INVERSE_APPROXIMATION_PRECISION; ++k) {
    const auto [lo, hi] =
        lrAccurateRange(LinearEquationsSolver::defaultLowerBound, LinearEquationsSolver::defaultUpperBound, k);
    if (!(det2 >= lo && det2 <= hi))
      continue;
    LinearRegressionEstimator probe(he);
    probe.setInverseApproximationPrecision(k);
    const int levels = probe.getMultipleFitLevels(numFeatures);
    if (levelsBound && levels > he.getTopChainIndex())
      return ". No inverse approximation precision within the context's " + std::to_string(he.getTopChainIndex()) +
             " levels holds it (" + std::to_string(k) + " would need " + std::to_string(levels) +
             " levels): scale the features as above";
    return ", or call LinearRegressionEstimator.set_inverse_approximation_precision(" + std::to_string(k) +
           "), whose inverse holds it (the fit then takes " + std::to_string(levels) + " levels)";
  }
  return ". No inverse approximation precision holds it: scale the features as above";
}

namespace {

// lrNoRequirement begins the text that no requirement at req's security level holds a fit.
std::string lrNoRequirement(const HeConfigRequirement& req)
{
  return req.securityLevel == 0 ? std::string("no insecure requirement")
                                : "no requirement at the " + std::to_string(req.securityLevel) + "-bit security level";
}

// lrSlotsCall names the slots a changed requirement needs, when more than the context's.
std::string lrSlotsCall(int slots, int asked)
{
  return slots == asked ? std::string() : " and num_slots " + std::to_string(slots);
}

// lrDeepestUsable returns the largest depth up to `below` - 1 that the context offers at the
// requirement's precisions and security at some slots, and those slots; {0, 0} when none does.
std::pair<int, int> lrDeepestUsable(const HeContext& he, HeConfigRequirement req, int below)
{
  for (int depth = below - 1; depth >= 1; --depth) {
    req.multiplicationDepth = depth;
    if (const int slots = getLeastUsableSlots(he, req); slots > 0)
      return {depth, slots};
  }
  return {0, 0};
}

} // namespace

std::string LinearRegressionEstimator::describeFitHolding(int needed, int numFeatures) const
{
  const HeConfigRequirement& asked = he.getHeConfigRequirement();
  const int depth = asked.multiplicationDepth;
  // The levels a depth leaves at the top chain index: the depth less what the context keeps.
  const int offset = depth - he.getTopChainIndex();
  const int holding = offset + needed;
  HeConfigRequirement req = asked;
  req.multiplicationDepth = holding;
  if (const int slots = getLeastUsableSlots(he, req); slots > 0)
    return "multiplication_depth " + std::to_string(holding) + lrSlotsCall(slots, asked.numSlots) +
           " holds this fit (this context's is " + std::to_string(depth) +
           "), its input encrypted again under that requirement";
  // Fewer fractional bits leave each level's prime smaller: the highest that holds the depth, down
  // to the floor below which the fit's results lose their accuracy.
  for (int bits = asked.fractionalPartPrecision - 1; bits >= LEAST_ADVISED_FRACTIONAL_BITS; --bits) {
    req.fractionalPartPrecision = bits;
    if (const int slots = getLeastUsableSlots(he, req); slots > 0)
      return "multiplication_depth " + std::to_string(holding) + " with fractional_part_precision " +
             std::to_string(bits) + lrSlotsCall(slots, asked.numSlots) + " holds this fit (this context's are " +
             std::to_string(depth) + " and " + std::to_string(asked.fractionalPartPrecision) +
             "; fewer fractional bits round the fit more: check it against a plain fit), its input encrypted again "
             "under that requirement";
  }
  // No requirement at this security holds the levels: the deepest that it offers, at the floor's
  // fractional bits when those are fewer than the context's, holds a smaller fit.
  HeConfigRequirement floor = asked;
  floor.fractionalPartPrecision = std::min(asked.fractionalPartPrecision, LEAST_ADVISED_FRACTIONAL_BITS);
  const auto [deepest, slots] = lrDeepestUsable(he, floor, holding);
  std::string res = lrNoRequirement(asked) + " with " + std::to_string(asked.integerPartPrecision) +
                    " integer bits and " + std::to_string(floor.fractionalPartPrecision) + " fractional bits" +
                    (asked.fractionalPartPrecision > floor.fractionalPartPrecision ? " or more" : "") + " holds its " +
                    std::to_string(holding) + " levels";
  const int levels = deepest - offset;
  if (deepest == 0)
    return res + ": fit in the clear";
  const std::string with = "multiplication_depth " + std::to_string(deepest) +
                           (floor.fractionalPartPrecision != asked.fractionalPartPrecision
                                ? " with fractional_part_precision " + std::to_string(floor.fractionalPartPrecision)
                                : std::string()) +
                           lrSlotsCall(slots, asked.numSlots) + " (the deepest it offers";
  std::vector<std::string> fixes;
  int features = numFeatures - 1;
  while (features > 1 && getMultipleFitLevels(features) > levels)
    --features;
  if (features >= 1 && getMultipleFitLevels(features) <= levels)
    fixes.push_back("fit at most " + std::to_string(features) + " feature" + (features == 1 ? "" : "s") + " at once");
  LinearRegressionEstimator probe(he);
  for (int k = inverseApproximationPrecision - 1; k >= 1; --k) {
    probe.setInverseApproximationPrecision(k);
    if (probe.getMultipleFitLevels(numFeatures) <= levels) {
      fixes.push_back("call set_inverse_approximation_precision(" + std::to_string(k) +
                      ") (its inverse is accurate on a narrower range of the features' determinant)");
      break;
    }
  }
  if (fixes.empty())
    return res + ", nor a fit of one feature at an inverse approximation precision of 1: fit in the clear";
  return res + ". Under " + with + "), " + (fixes.size() == 1 ? fixes[0] : fixes[0] + ", or " + fixes[1]);
}

void LinearRegressionEstimator::requireMultipleFitLevels(int chainIndex, int numFeatures) const
{
  FunctionLevels::require(
      he, chainIndex,
      "LinearRegressionEstimator.fit_multiple_linear_regression (" + std::to_string(numFeatures) +
          " features, inverse approximation precision " + std::to_string(inverseApproximationPrecision) + ")",
      [this, numFeatures] { return getMultipleFitLevels(numFeatures); }, FunctionLevels::Refresh::itself,
      [this, numFeatures](int needed) { return describeFitHolding(needed, numFeatures); });
}

namespace {

// lrTargetScaling returns the advice that scales targets of largest magnitude largest below the
// bound: "multiply y_train by <f> (...) and divide the weights and the intercept the fit returns by
// the same factor"; with another factor named before, "by <f> as well (...) ... by <f>".
std::string lrTargetScaling(double bound, double largest, bool besideAnother)
{
  const std::string factor = lrNumber(bound / 2 / largest);
  return "multiply y_train by " + factor + (besideAnother ? " as well" : "") +
         " (which brings its largest magnitude, " + lrNumber(largest) +
         ", to half the bound) and divide the weights and the intercept the fit returns by " +
         (besideAnother ? factor : "the same factor");
}

} // namespace

void LinearRegressionEstimator::validateTargets(const DoubleTensor& y) const
{
  const double bound = InputValueCheck::getBound(he);
  const int pos = InputValueCheck::findFirstRefused(y, bound);
  if (pos < 0)
    return;
  // The targets are not features: standardising the features leaves them where they are. Scaling
  // them scales the weights and the intercept by the same factor, and leaves the features' checks
  // as they are.
  const double largest = InputValueCheck::getLargestMagnitude(y);
  std::string advice = ": " + lrTargetScaling(bound, largest, false);
  // The values as the user gives them, from the magnitude printed to six digits.
  if (const auto precisions = InputValueCheck::findHoldingPrecisions(he, largest * (1 + 1e-5)); precisions.has_value())
    advice += ", or " + InputValueCheck::describePrecisionSetting(he, *precisions, largest,
                                                                  InputValueCheck::PrecisionSetter::CONFIG_REQUIREMENT);
  throw std::invalid_argument(InputValueCheck::describeRefusal(
      "LinearRegressionEstimator.encode_encrypt", "y_train, " + InputValueCheck::describeLocation(y.getShape(), pos),
      y.at(pos), bound, std::nullopt, advice));
}

void LinearRegressionEstimator::validateFeatures(const DoubleTensor& x) const
{
  if (x.order() != 2 || x.getDimSize(0) < 1 || x.getDimSize(1) < 1)
    return;
  const int m = x.getDimSize(0);
  const int p = x.getDimSize(1);
  // p weights and the intercept: fewer samples leave the covariance matrix singular.
  if (m < p + 1)
    throw std::invalid_argument(
        "LinearRegressionEstimator.encode_encrypt: x_train holds " + std::to_string(m) + " sample" +
        (m == 1 ? "" : "s") + " of " + std::to_string(p) + " feature" + (p == 1 ? "" : "s") + ", too few to fit " +
        std::to_string(p) + " weight" + (p == 1 ? "" : "s") + " and the intercept: give at least " +
        std::to_string(p + 1) + " samples" +
        (m > 1 ? ", or at most " + std::to_string(m - 1) + " feature" + (m == 2 ? "" : "s") : std::string()));
  const auto [det, variances] = lrCovarianceDeterminant(x);
  const double det2 = det * det;
  const auto [lo, hi] = getDeterminantRange();
  // The values must also lie below the context's bound 2^p: the advice of either refusal keeps the
  // other check passing, so that it is accepted in one round.
  const double bound = InputValueCheck::getBound(he);
  const double largest = InputValueCheck::getLargestMagnitude(x);
  // What is encrypted is each feature less its mean, which reaches up to twice the largest value (a
  // value at the bound less a mean near minus the bound), and the means: the factors and precisions
  // named hold both the values and what is encrypted.
  const auto [centredLargest, centredPos] = lrLargestCentred(x);
  const double held = std::max(largest, centredLargest);
  const bool inRange = det2 >= lo && det2 <= hi;
  const std::string who = "LinearRegressionEstimator.encode_encrypt";
  if (inRange && InputValueCheck::isEncodable(held, bound))
    return;
  const std::string prefix = who + ": the features are outside the range the fit assumes: ";
  if (!inRange && (!(det2 > 0) || !std::isfinite(det2) || !(std::fabs(det) > lrSingularCorrelation * variances)))
    throw std::invalid_argument(prefix + "the determinant of their covariance matrix is " + lrNumber(det) +
                                (det == 0 ? "" : ", zero but for rounding") + ": no scaling brings it into [" +
                                lrNumber(lo) + ", " + lrNumber(hi) +
                                "]. Remove a feature that is constant or a combination of the others");
  // A context that cannot run the fit at all says so before the scaling: no scaling or precision
  // mends that.
  if (!inRange)
    requireMultipleFitLevels(he.getTopChainIndex(), p);
  // Multiplying the features by c multiplies det(C)^2 by c^(4p): the factors that keep it within
  // the range, and below them those that keep the values below the bound. The factor named lies
  // in the middle of both (on a log scale), so that it still does as printed.
  const double least = std::pow(lo / det2, 0.25 / p);
  const double most = std::min(std::pow(hi / det2, 0.25 / p), held > 0 ? bound / held : HUGE_VAL);
  const double middle = std::sqrt(least * most);
  const bool scalable = least < most && std::isfinite(middle);
  const std::string weights = " and multiply the weights the fit returns by the same factor";
  const auto precisionHolding = [&](double magnitude) -> std::string {
    // The values as the user scales them, from the factor printed to six digits.
    const auto precisions = InputValueCheck::findHoldingPrecisions(he, magnitude * (1 + 1e-5));
    return precisions.has_value()
               ? InputValueCheck::describePrecisionSetting(he, *precisions, magnitude,
                                                           InputValueCheck::PrecisionSetter::CONFIG_REQUIREMENT)
               : std::string();
  };
  if (inRange && !InputValueCheck::isEncodable(largest, bound)) {
    // The values alone: a factor that keeps det(C)^2 within the range, or a precision, which leaves it as it is.
    const int pos = InputValueCheck::findFirstRefused(x, bound);
    const double detR2 = det2 / (variances * variances);
    const std::string standardise =
        detR2 >= lo && detR2 <= hi ? "standardise the features (with scikit-learn's StandardScaler, for example, and "
                                     "fit the model on the features so transformed), or "
                                   : std::string();
    const std::string raise = precisionHolding(held);
    std::string advice;
    if (scalable)
      advice = ": multiply every feature by " + lrNumber(middle) + weights +
               " (which keeps the squared determinant of their covariance matrix, " + lrNumber(det2) + ", within [" +
               lrNumber(lo) + ", " + lrNumber(hi) + "], where the fit's inverse is accurate), or " + standardise +
               (raise.empty() ? "" : raise);
    else if (!raise.empty())
      advice = " or raise integer_part_precision: " + standardise + raise +
               " (scaling the features would take the squared determinant of their covariance matrix, " +
               lrNumber(det2) + ", out of [" + lrNumber(lo) + ", " + lrNumber(hi) +
               "], where the fit's inverse is accurate)";
    else
      advice = ": " + standardise +
               "subtract each feature's mean from it (which leaves their covariance matrix as it is): " +
               InputValueCheck::describeNoHoldingPrecision(he, largest) +
               ", and scaling the features would take the squared determinant of their covariance matrix out of [" +
               lrNumber(lo) + ", " + lrNumber(hi) + "]";
    // Trailing ", or " of an advice whose last option is missing.
    if (advice.size() >= 5 && advice.compare(advice.size() - 5, 5, ", or ") == 0)
      advice.resize(advice.size() - 5);
    throw std::invalid_argument(
        InputValueCheck::describeRefusal(who, "x_train, " + InputValueCheck::describeLocation(x.getShape(), pos),
                                         x.at(pos), bound, std::nullopt, advice));
  }
  if (inRange) {
    // The values lie below the bound, but not each less its feature's mean, which is what is encrypted.
    const int sample = centredPos % m;
    const int feature = centredPos / m;
    const double centred = x.at(sample, feature) - lrColumnMeans(x)[feature];
    const std::string outOfRange = "the squared determinant of their covariance matrix, " + lrNumber(det2) +
                                   (scalable ? ", within [" : ", out of [") + lrNumber(lo) + ", " + lrNumber(hi) +
                                   "], where the fit's inverse is accurate";
    const std::string raise = precisionHolding(centredLargest);
    std::string advice;
    if (scalable)
      advice = "Scale the data: multiply every feature by " + lrNumber(middle) + weights +
               " (which brings the largest of them less its mean, " + lrNumber(centredLargest) +
               ", below the bound, and keeps " + outOfRange + ")" + (raise.empty() ? "" : ", or " + raise);
    else if (!raise.empty())
      advice = "Raise integer_part_precision: " + raise +
               "; scaling the features to bring them below the bound "
               "would take " +
               outOfRange;
    else
      advice =
          "Fit fewer features or other samples: " + InputValueCheck::describeNoHoldingPrecision(he, centredLargest) +
          ", and scaling the features to bring them below the bound would take " + outOfRange;
    const int bits = std::ilogb(bound);
    throw std::invalid_argument(
        who + ": x_train, " + InputValueCheck::describeLocation(x.getShape(), centredPos) + " holds " +
        InputValueCheck::valueToString(x.at(sample, feature)) + ", which less its feature's mean, " +
        lrNumber(x.at(sample, feature) - centred) + ", is " + lrNumber(centred) +
        ": encode_encrypt encrypts each feature less its mean, "
        "and that magnitude reaches the bound 2^" +
        std::to_string(bits) + " = " + lrNumber(bound) + " of the context's integer_part_precision (" +
        std::to_string(bits) + "): encrypted, it would decrypt to garbage. " + advice);
  }
  const double factor = std::pow(5.0 / det2, 0.25 / p);
  const std::string head = prefix + "the squared determinant of their covariance matrix is " + lrNumber(det2) +
                           ", outside [" + lrNumber(lo) + ", " + lrNumber(hi) +
                           "], where the fit's inverse (precision " + std::to_string(inverseApproximationPrecision) +
                           ") is accurate to 1e-3. ";
  if (InputValueCheck::isEncodable(held, bound))
    throw std::invalid_argument(head + "Multiply every feature by " + lrNumber(factor) + " (which brings it to 5)" +
                                weights + describePrecisionHolding(det2, p));
  // Beyond the bound too: the inverse's precision alone would leave the values there.
  if (InputValueCheck::isEncodable(held * factor * (1 + 1e-5), bound))
    throw std::invalid_argument(head + "Multiply every feature by " + lrNumber(factor) +
                                " (which brings it to 5, and their values, up to magnitude " + lrNumber(held) +
                                ", below the context's bound 2^" + std::to_string(std::ilogb(bound)) + " = " +
                                lrNumber(bound) + ")" + weights);
  if (scalable)
    throw std::invalid_argument(head + "Multiply every feature by " + lrNumber(middle) + " (which brings it to " +
                                lrNumber(det2 * std::pow(middle, 4.0 * p)) + ", and their values, up to magnitude " +
                                lrNumber(held) + ", below the context's bound 2^" + std::to_string(std::ilogb(bound)) +
                                " = " + lrNumber(bound) + ")" + weights);
  const std::string raise = precisionHolding(held * factor);
  throw std::invalid_argument(
      head + "Multiply every feature by " + lrNumber(factor) + " (which brings it to 5)" + weights +
      (!raise.empty() ? ", and " + raise
                      : "; so scaled, their values reach magnitude " + lrNumber(held * factor) +
                            ", beyond the context's bound 2^" + std::to_string(std::ilogb(bound)) + ", and " +
                            InputValueCheck::describeNoHoldingPrecision(he, held * factor) +
                            ": subtract each feature's mean from it first (which leaves their covariance matrix as "
                            "it is)"));
}

std::pair<double, double> LinearRegressionEstimator::getSxxRange(double m) const
{
  // Sxx is inverted within the bounds of the distribution.
  const auto [lower, upper] = getInverseBounds(m);
  return lrAccurateRange(lower, upper, inverseApproximationPrecision);
}

std::string LinearRegressionEstimator::describeDistribution() const
{
  switch (distribution) {
  case LR_UNIFORM_DISTRIBUTION: return "uniform on [" + lrNumber(minX) + ", " + lrNumber(maxX) + "]";
  case LR_NORMAL_DISTRIBUTION: return "normal of mean " + lrNumber(meanX) + " and standard deviation " + lrNumber(stdX);
  default: return "of unknown distribution within [" + lrNumber(minX) + ", " + lrNumber(maxX) + "]";
  }
}

namespace {

// lrParse reads back a number as a message prints it.
double lrParse(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// lrStatement returns the settings that state a distribution, as the model's hyper-parameters set
// them.
std::string lrStatement(LRDistribution kind, double a, double b)
{
  const auto& names = LinearRegressionEstimator::HYPER_PARAMS_NAMES;
  if (kind == LR_NORMAL_DISTRIBUTION)
    return names.distribution + " = LR_NORMAL_DISTRIBUTION, " + names.meanX + " = " + lrNumber(a) + " and " +
           names.stdX + " = " + lrNumber(b);
  return names.distribution + " = " +
         (kind == LR_UNIFORM_DISTRIBUTION ? "LR_UNIFORM_DISTRIBUTION" : "LR_UNKNOWN_DISTRIBUTION") + ", " + names.minX +
         " = " + lrNumber(a) + " and " + names.maxX + " = " + lrNumber(b);
}

} // namespace

namespace {

// The error of the simple fit's slope against y's spread over x's that the encoder allows.
constexpr double lrSimpleNoiseTolerance = 1e-2;

// The weights of the parts of the simple fit's slope error (lrSimpleSlopeError), fitted to 1.5 times
// the worst of 20 runs of each setting measured.
constexpr double lrNoiseAveraged = 0.5;
constexpr double lrNoiseSummed = 2;
constexpr double lrRoundingSummed = 12;
constexpr double lrOwnRounding = 2.5;
constexpr double lrOwnRoundingBySlope = 3.2;

// The share of the magnitude where a result wraps around that the simple fit's coefficients may
// reach: the primes and scales lie slightly off their powers of two.
constexpr double lrSimpleWrapShare = 15.0 / 16;

// lrExact prints a factor or shift that advice names so that it reads back as the same number: the
// change is applied as written and the coefficients recovered with the same numbers.
std::string lrExact(double v)
{
  for (int digits = 6; digits < 17; ++digits) {
    std::ostringstream out;
    out << std::setprecision(digits) << v;
    if (lrParse(out.str()) == v)
      return out.str();
  }
  std::ostringstream out;
  out << std::setprecision(17) << v;
  return out.str();
}

// lrRoundShift returns the shift advice names for a mean: a whole number from magnitude 10 on (it
// reads better and shifts as well), else the mean as printed.
double lrRoundShift(double mean) { return std::fabs(mean) >= 10 ? std::round(mean) : lrParse(lrNumber(mean)); }

// LrSimpleSamples is what the simple fit's checks read of its samples.
struct LrSimpleSamples
{
  double m = 0;
  double meanX = 0;
  double meanY = 0;
  double sxx = 0;
  double sxy = 0;
  double syy = 0;
  double lowX = 0;
  double highX = 0;
  double lowY = 0;
  double highY = 0;
  // x's spread and the distance of its mean from the stated centre, as the fit scales them (times
  // the power of two c of the distribution stated for x). A change of the samples with the stated
  // distribution changed alike keeps both.
  double fitSpreadX = 1;
  double fitOffsetX = 0;

  double slope() const { return sxy / sxx; }
  double intercept() const { return meanY - slope() * meanX; }
  double spreadX() const { return std::sqrt(sxx / m); }
  double spreadY() const { return std::sqrt(syy / m); }
  double largestX() const { return std::max(std::fabs(lowX), std::fabs(highX)); }
  double largestY() const { return std::max(std::fabs(lowY), std::fabs(highY)); }
};

// lrSimpleSlopeError returns the simple fit's expected worst slope error against y's spread over
// x's, on a ring of S slots at f fractional bits, for samples s: m samples in T = ceil(m / S) tiles,
// E = T S - m slots of them empty, spreads sx and sy, least-squares slope b. A slot's noise,
// u = 2^-f (S + 16 sqrt(S)), is the encryption's and each rescale's rounding, which grow with the
// ring, and the encoding's, which grows with its square root and leads below about 256 slots. The
// slope's error has five parts:
// - y's and x's noise averaged over the samples, (4 + 2 |b|) u / sqrt(m), against sy;
// - y's noise in the empty slots, which the sums over every slot of the tile take in (the mean of y
//   that centres the residues; x's empty slots are masked first) and the fit takes back only in
//   part, 4 u sqrt(E) / m, against sy: it falls as 1 / m, not 1 / sqrt(m), and grows about as
//   S^1.5 (y = 2x + 1 of 2 samples of spread 1e-3 at 25 bits came back 0.019 of y's spread over x's
//   off on 256 slots, the median of 20 runs, 0.17 on 1024, 1.8 on 4096);
// - each product's and rescale's rounding, summed over the T S slots: 2^-f S (sqrt(T S) + 2), an
//   absolute error of Sxx and Sxy as the fit scales them, whatever the samples hold, over their
//   sums, m times x's spread as scaled (sx times the power of two of the stated distribution) squared,
//   times 1 + |b| + the scaled distance of x's mean from the stated centre: y = 1e-4 x of 2 samples
//   of spread 619 at 30 bits came back 0.05 off on 512 slots (the median), 0.11 on 1024, 0.28 on
//   2048, about S^1.3; with x's mean 200 from the stated centre, sx 300, 0.9e-3 at 36 bits;
// - the slope's own rounding after the inverse, u (2.5 + 3.2 |b|) (2^(15 - f) + 2^(14 - f) |b| on
//   8192 slots, as measured there before);
// - x's noise squared, which shrinks Sxx's inverse and so the slope (it does not average away).
// The last three are absolute errors of the slope, against sy / sx. The bound that held the first
// and the fourth alone, fitted on 1024 to 16384 slots for hundreds of samples with a slot's noise in
// proportion to the ring, let fits of a few samples come back up to 20 times further off than it
// said, on every ring, and more below 1024 slots. The weights are fitted to 1.5 times the worst of
// 20 runs of each of 816 settings: 16 to 2048 slots, 25 to 40 fractional bits, 2 to 2000 samples,
// x's spread from 1e-3 to 619, slopes from 1e-4 to 100, x's mean at and off the stated centre (the
// worst run within 0.66 of the bound); on 8192 slots the worst of 10 runs lies within 0.31 of it,
// on 1 to 8 slots within 0.14.
double lrSimpleSlopeError(int slots, int fractional, const LrSimpleSamples& s)
{
  const double ring = std::max(slots, 1);
  const double m = s.m;
  const double tiles = std::ceil(m / ring);
  const double empty = tiles * ring - m;
  const double rounding = std::exp2(-fractional);
  const double u = rounding * (ring + 16 * std::sqrt(ring));
  const double sx = s.spreadX();
  const double sy = s.spreadY();
  const double b = std::fabs(s.slope());
  const double averaged = lrNoiseAveraged * (4 + 2 * b) * u / (std::sqrt(m) * sy);
  const double summedNoise = lrNoiseSummed * 4 * u * std::sqrt(empty) / (m * sy);
  const double summedRounding = lrRoundingSummed * rounding * ring * (std::sqrt(tiles * ring) + 2) *
                                (1 + b + s.fitOffsetX) / (m * s.fitSpreadX * s.fitSpreadX);
  const double own = u * (lrOwnRounding + lrOwnRoundingBySlope * b);
  // A fresh value's noise is about u / sqrt(2); the shrinking takes its mean square, that of a
  // quarter of its largest.
  const double shrink = u * u / 2 / 16 / (sx * sx) * b;
  return averaged + summedNoise + (summedRounding + own + shrink) * sx / sy;
}

// LrSimpleChange is a change of the samples that advice names: the fit of x' = (x - shiftX) scaleX
// and y' = (y - shiftY) scaleY (positive scales) gives phi1' and phi0', whence phi1 = phi1' scaleX /
// scaleY and phi0 = shiftY + phi0' / scaleY - phi1 shiftX. With the stated distribution of x changed
// alike, x's spread and offset as the fit scales them stay (scaleX is a power of two).
struct LrSimpleChange
{
  double shiftX = 0;
  double scaleX = 1;
  double shiftY = 0;
  double scaleY = 1;

  int countParts() const
  {
    return static_cast<int>(shiftX != 0) + static_cast<int>(scaleX != 1) + static_cast<int>(shiftY != 0) +
           static_cast<int>(scaleY != 1);
  }
  LrSimpleSamples apply(const LrSimpleSamples& s) const
  {
    LrSimpleSamples res = s;
    res.meanX = (s.meanX - shiftX) * scaleX;
    res.meanY = (s.meanY - shiftY) * scaleY;
    res.sxx = s.sxx * scaleX * scaleX;
    res.sxy = s.sxy * scaleX * scaleY;
    res.syy = s.syy * scaleY * scaleY;
    res.lowX = (s.lowX - shiftX) * scaleX;
    res.highX = (s.highX - shiftX) * scaleX;
    res.lowY = (s.lowY - shiftY) * scaleY;
    res.highY = (s.highY - shiftY) * scaleY;
    return res;
  }
};

// LrSimpleLimits is what a context holds of the simple fit: values of magnitude below `values` (2^p),
// a slope below `slope` and an intercept below `intercept`, and the slope's error from the noise at
// its fractional bits on its slots.
struct LrSimpleLimits
{
  double values = 0;
  double slope = 0;
  double intercept = 0;
  int fractional = 0;
  int slots = 0;
};

// lrSimpleLimits returns the limits of a context of integer precision p whose fit leaves its results
// where they wrap around at magnitude wrap (2^p at chain index 0): the slope holds 15/16 of it, the
// intercept, whose last steps leave it half that room, 15/16 of half (y = 2x + c on [0, 1] came back
// right for c up to 0.45 2^p and wrapped from 0.55 2^p on, at p = 10, 11, 13 and 16, as did
// intercepts made by x's offset; slopes up to 0.9 2^p came back right).
LrSimpleLimits lrSimpleLimits(int p, double wrap, int fractional, int slots)
{
  return {std::ldexp(1.0, p), lrSimpleWrapShare * wrap, lrSimpleWrapShare * wrap / 2, fractional, slots};
}

enum class LrSimpleCause
{
  NONE,
  X_VALUE,
  Y_VALUE,
  SLOPE,
  INTERCEPT,
  NOISE
};

// lrSimpleCause returns the first check that samples fail under limits.
LrSimpleCause lrSimpleCause(const LrSimpleSamples& s, const LrSimpleLimits& limits)
{
  if (!(s.largestX() < limits.values))
    return LrSimpleCause::X_VALUE;
  if (!(s.largestY() < limits.values))
    return LrSimpleCause::Y_VALUE;
  if (!(std::fabs(s.slope()) < limits.slope))
    return LrSimpleCause::SLOPE;
  if (!(std::fabs(s.intercept()) < limits.intercept))
    return LrSimpleCause::INTERCEPT;
  if (s.syy > 0 && !(lrSimpleSlopeError(limits.slots, limits.fractional, s) <= lrSimpleNoiseTolerance))
    return LrSimpleCause::NOISE;
  return LrSimpleCause::NONE;
}

// lrFindChange returns the change of fewest parts whose samples pass every check under limits: x's
// and y's shifts by their means, x's scale that brings the slope to a quarter of the bound or x's
// spread near 1, y's scale that brings its spread near 1 (powers of two); among as many parts,
// shifts before scales and x before y. None where no such change passes.
std::optional<LrSimpleChange> lrFindChange(const LrSimpleSamples& s, const LrSimpleLimits& limits)
{
  const auto nearOne = [](double spread) { return std::exp2(-std::round(std::log2(spread))); };
  std::vector<double> shiftsX = {0};
  if (lrRoundShift(s.meanX) != 0)
    shiftsX.push_back(lrRoundShift(s.meanX));
  std::vector<double> shiftsY = {0};
  if (lrRoundShift(s.meanY) != 0)
    shiftsY.push_back(lrRoundShift(s.meanY));
  std::vector<double> scalesX = {1};
  if (std::fabs(s.slope()) >= limits.slope)
    scalesX.push_back(std::exp2(std::ceil(std::log2(4 * std::fabs(s.slope()) / limits.slope))));
  if (nearOne(s.spreadX()) != 1 && std::isfinite(nearOne(s.spreadX())))
    scalesX.push_back(nearOne(s.spreadX()));
  std::vector<double> scalesY = {1};
  if (s.syy > 0 && nearOne(s.spreadY()) != 1 && std::isfinite(nearOne(s.spreadY())))
    scalesY.push_back(nearOne(s.spreadY()));
  std::optional<LrSimpleChange> best;
  for (double scaleY : scalesY)
    for (double scaleX : scalesX)
      for (double shiftY : shiftsY)
        for (double shiftX : shiftsX) {
          const LrSimpleChange change{shiftX, scaleX, shiftY, scaleY};
          if (change.countParts() == 0 || (best.has_value() && change.countParts() >= best->countParts()))
            continue;
          if (lrSimpleCause(change.apply(s), limits) == LrSimpleCause::NONE)
            best = change;
        }
  return best;
}

// lrChangedVariable writes v' as change makes it of v: "x - 2000", "(y + 3) * 4".
std::string lrChangedVariable(const std::string& v, double shift, double scale)
{
  std::string res = v;
  if (shift != 0)
    res += (shift > 0 ? " - " : " + ") + lrExact(std::fabs(shift));
  if (scale != 1)
    res = (shift != 0 ? "(" + res + ")" : res) + " * " + lrExact(scale);
  return res;
}

// LrStated is a stated distribution of x: its kind and the two settings it reads, the least and the
// greatest x (uniform or unknown) or the mean and the standard deviation (normal).
struct LrStated
{
  LRDistribution kind = LR_UNIFORM_DISTRIBUTION;
  double a = 0;
  double b = 1;
};

LrStated lrStatedOf(const LinearRegressionEstimator& e)
{
  const bool normal = e.getDistribution() == LR_NORMAL_DISTRIBUTION;
  return {e.getDistribution(), normal ? e.getMeanX() : e.getMinX(), normal ? e.getStdX() : e.getMaxX()};
}

// lrState states st for x in probe, at inverse approximation precision k (a statement that holds
// values: the setters refuse the others).
void lrState(LinearRegressionEstimator& probe, const LrStated& st, int k)
{
  probe.setInverseApproximationPrecision(k);
  probe.setDistribution(st.kind);
  if (st.kind == LR_NORMAL_DISTRIBUTION) {
    probe.setMeanX(st.a);
    probe.setStdX(st.b);
  } else {
    probe.setMinX(st.a);
    probe.setMaxX(st.b);
  }
}

// lrHolds returns whether the accurate range of the simple fit's inverse at precision k, for m
// samples of x stated st, holds their Sxx; false for a statement that holds no values.
bool lrHolds(const HeContext& he, const LrStated& st, int k, double m, double sxx)
{
  const bool normal = st.kind == LR_NORMAL_DISTRIBUTION;
  if (k < 0 || k > LinearRegressionEstimator::MAX_INVERSE_APPROXIMATION_PRECISION ||
      !LinearRegressionEstimator::describeDistributionRefusal(st.kind, normal ? 0 : st.a, normal ? 1 : st.b,
                                                              normal ? st.a : 0, normal ? st.b : 1,
                                                              LinearRegressionEstimator::SETTER_NAMES)
           .empty())
    return false;
  LinearRegressionEstimator probe(he);
  lrState(probe, st, k);
  const auto [lo, hi] = probe.getSxxRange(m);
  return sxx >= lo && sxx <= hi;
}

// lrAsFitted returns the samples s with x's spread and offset as a fit of x stated so scales them
// (the centre and the scale of the estimator's stated distribution).
LrSimpleSamples lrAsFitted(LrSimpleSamples s, const LinearRegressionEstimator& stated)
{
  const double c = stated.getSimpleFitScale();
  s.fitSpreadX = c * s.spreadX();
  s.fitOffsetX = c * std::fabs(s.meanX - stated.getSimpleFitCentre());
  return s;
}

// LrStatementAdvice is a distribution advice states for x, as printed, and the words that bring it.
struct LrStatementAdvice
{
  LrStated stated;
  std::string intro;
};

// lrFindStatement returns a distribution whose accurate range at precision k holds the Sxx of the
// samples' x, as printed: first the stated kind with the samples' own extremes (or mean and
// standard deviation); else the normal distribution of their mean and standard deviation; else the
// normal distribution whose range of Sxx is centred on theirs (for a few samples its bounds are
// wide: two samples on [0, 1] give Sxx 0.5, above the range that uniform on [0, 1] gives two
// samples). None where none holds it.
std::optional<LrStatementAdvice> lrFindStatement(const HeContext& he, LRDistribution kind, int k,
                                                 const LrSimpleSamples& s)
{
  const auto printed = [](LRDistribution d, double a, double b) {
    return LrStated{d, lrParse(lrNumber(a)), lrParse(lrNumber(b))};
  };
  const bool normal = kind == LR_NORMAL_DISTRIBUTION;
  const LrStated own = printed(kind, normal ? s.meanX : s.lowX, normal ? s.spreadX() : s.highX);
  if (lrHolds(he, own, k, s.m, s.sxx))
    return LrStatementAdvice{own, "state the distribution these samples follow in the model's hyper-parameters: "};
  const LrStated moments = printed(LR_NORMAL_DISTRIBUTION, s.meanX, s.spreadX());
  if (!normal && lrHolds(he, moments, k, s.m, s.sxx))
    return LrStatementAdvice{moments, "state the distribution of these samples' mean and standard deviation in the "
                                      "model's hyper-parameters: "};
  LinearRegressionEstimator unit(he);
  unit.setDistribution(LR_NORMAL_DISTRIBUTION);
  const auto [uLo, uHi] = unit.getInverseBounds(s.m);
  const LrStated centred = printed(LR_NORMAL_DISTRIBUTION, s.meanX, std::sqrt(2 * s.sxx / (uLo + uHi)));
  if (lrHolds(he, centred, k, s.m, s.sxx))
    return LrStatementAdvice{centred, "state x normal in the model's hyper-parameters, with the standard deviation "
                                      "whose range of Sxx for " +
                                          lrNumber(s.m) + " samples is centred on theirs: "};
  return std::nullopt;
}

// lrLeastInverse returns the least inverse approximation precision above k whose accurate range
// holds Sxx of m samples of x stated st; none where none does.
std::optional<int> lrLeastInverse(const HeContext& he, const LrStated& st, int k, double m, double sxx)
{
  for (int precision = k + 1; precision <= LinearRegressionEstimator::MAX_INVERSE_APPROXIMATION_PRECISION; ++precision)
    if (lrHolds(he, st, precision, m, sxx))
      return precision;
  return std::nullopt;
}

// lrPredictLimits returns the limits of the context compile makes for the simple fit at the integer
// and fractional precisions given, taking levels: the current context's where nothing changes; else
// those of a requirement like the context's with these (its depth changed by the levels' difference
// and, where mayLower, its fractional precision lowered as compile lowers it to hold them, down to
// the floor advice names), whose results wrap around at 2^p, on the least ring that offers it (or
// the context's, if wider). None where the context's security offers no such requirement.
std::optional<LrSimpleLimits> lrPredictLimits(const HeContext& he, const std::optional<LrSimpleLimits>& current,
                                              int levelsNow, int integer, int fractional, int levels, bool mayLower)
{
  HeConfigRequirement req = he.getHeConfigRequirement();
  if (integer == req.integerPartPrecision && fractional == req.fractionalPartPrecision && levels == levelsNow)
    return current.value_or(LrSimpleLimits{});
  req.integerPartPrecision = integer;
  if (levels != levelsNow)
    req.multiplicationDepth += levels - he.getTopChainIndex();
  const int floor = mayLower ? std::min(fractional, LEAST_ADVISED_FRACTIONAL_BITS) : fractional;
  for (int bits = fractional; bits >= floor; --bits) {
    req.fractionalPartPrecision = bits;
    const int slots = getLeastUsableSlots(he, req);
    if (slots > 0)
      return lrSimpleLimits(integer, std::ldexp(1.0, integer), bits, std::max(slots, he.slotCount()));
  }
  return std::nullopt;
}

// LrRingBits is the fractional precision at which the fit at an inverse precision runs on this
// context's ring, and whether advice must name it for compile to take it.
struct LrRingBits
{
  int bits = 0;
  bool named = false;
};

// lrRingFractional returns the fractional precision at which the ring of this context (its slots,
// integer precision and security) holds the simple fit's levels at inverse precision `inverse` of x
// stated st: the context's own, unnamed, where the ring holds them at every fractional precision it
// holds the current fit at from the context's down (compile may have raised the user's precision
// to the context's, and keeps fixed slots and the user's precision while it searches the depth);
// else, named, the most at or below the context's that holds them, which compile keeps whether or
// not it raises the precision (none holds more levels). None where none does.
std::optional<LrRingBits> lrRingFractional(const HeContext& he, const LrStated& st, int inverse)
{
  LinearRegressionEstimator probe(he);
  lrState(probe, st, inverse);
  const HeConfigRequirement now = he.getHeConfigRequirement();
  const auto usable = [&](int depth, int bits) {
    HeConfigRequirement req = now;
    req.multiplicationDepth = depth;
    req.fractionalPartPrecision = bits;
    return bits > 0 && isConfigRequirementUsable(he, req);
  };
  const int deeper = now.multiplicationDepth + probe.getSimpleFitLevels() - he.getTopChainIndex();
  int low = now.fractionalPartPrecision;
  while (usable(now.multiplicationDepth, low - 1))
    --low;
  bool everywhere = true;
  for (int bits = low; bits <= now.fractionalPartPrecision && everywhere; ++bits)
    everywhere = usable(deeper, bits);
  if (everywhere)
    return LrRingBits{now.fractionalPartPrecision, false};
  for (int bits = now.fractionalPartPrecision; bits >= low; --bits)
    if (usable(deeper, bits))
      return LrRingBits{bits, true};
  return std::nullopt;
}

// LrSimplePlan is what the user sets for the simple fit as advice names it: the distribution stated
// for x as fitted, the inverse approximation precision, the change of the samples, and the
// context's precisions (mayLower where the user names no fractional precision, which compile may
// then lower to hold the fit's levels).
struct LrSimplePlan
{
  LrStated stated;
  int inverse = 5;
  LrSimpleChange change;
  int integer = 0;
  int fractional = 0;
  bool mayLower = true;
};

// LrSimpleCheck checks advice as the user applies it, once, on the samples as given: the encoder
// accepts the samples the plan makes, their Sxx within the accurate range of the distribution it
// states and, where the encoder checks the values (current, the context's limits), every value
// check on the context compile makes for it.
struct LrSimpleCheck
{
  const HeContext& he;
  const LrSimpleSamples& s;
  std::optional<LrSimpleLimits> current;
  int levelsNow = 0;

  bool accepts(const LrSimplePlan& plan) const
  {
    if (!lrHolds(he, plan.stated, plan.inverse, s.m, plan.change.apply(s).sxx))
      return false;
    LinearRegressionEstimator probe(he);
    lrState(probe, plan.stated, plan.inverse);
    const LrSimpleSamples changed = lrAsFitted(plan.change.apply(s), probe);
    const auto limits = lrPredictLimits(he, current, levelsNow, plan.integer, plan.fractional,
                                        probe.getSimpleFitLevels(), plan.mayLower);
    return limits.has_value() && (!current.has_value() || lrSimpleCause(changed, *limits) == LrSimpleCause::NONE);
  }
};

// lrAlike returns the distribution stated, changed as change changes x, printed (or exact).
LrStated lrAlike(const LrStated& stated, const LrSimpleChange& change, bool exact)
{
  const auto print = [exact](double v) { return exact ? v : lrParse(lrNumber(v)); };
  const bool normal = stated.kind == LR_NORMAL_DISTRIBUTION;
  return {stated.kind, print((stated.a - change.shiftX) * change.scaleX),
          print(normal ? stated.b * change.scaleX : (stated.b - change.shiftX) * change.scaleX)};
}

// lrDescribeChange returns the advice to fit x' = (x - shiftX) scaleX and y' = (y - shiftY) scaleY
// in place of x and y (the parts that change them), with the stated distribution of x changed alike
// (exact: each number as it reads back the same), or, where statedAs is given, with x' stated so,
// and to recover the coefficients of the data as given.
std::string lrDescribeChange(const LrStated& stated, const LrSimpleChange& change, const std::string& statedAs,
                             bool exact)
{
  const bool changesX = change.shiftX != 0 || change.scaleX != 1;
  const bool changesY = change.shiftY != 0 || change.scaleY != 1;
  std::string fitted;
  if (changesX)
    fitted = "x' = " + lrChangedVariable("x", change.shiftX, change.scaleX);
  if (changesY)
    fitted += (fitted.empty() ? "" : " and ") + ("y' = " + lrChangedVariable("y", change.shiftY, change.scaleY));
  std::string res = "fit " + fitted + " in place of " + (changesX && changesY ? "x and y" : changesX ? "x" : "y");
  if (!statedAs.empty()) {
    res += ", with " + std::string(changesX ? "x'" : "x") + " stated in the model's hyper-parameters as " + statedAs;
  } else if (changesX) {
    const auto& names = LinearRegressionEstimator::HYPER_PARAMS_NAMES;
    const LrStated alike = lrAlike(stated, change, exact);
    const auto print = [exact](double v) { return exact ? lrExact(v) : lrNumber(v); };
    res += ", with the stated distribution of x changed alike (";
    if (stated.kind == LR_NORMAL_DISTRIBUTION)
      res += names.meanX + " = " + print(alike.a) +
             (change.scaleX != 1 ? ", " + names.stdX + " = " + print(alike.b) : std::string());
    else
      res += names.minX + " = " + print(alike.a) + ", " + names.maxX + " = " + print(alike.b);
    res += ")";
  }
  // phi1 = phi1' scaleX / scaleY; phi0 = shiftY + phi0' / scaleY - phi1 shiftX.
  const double slopeFactor = change.scaleX / change.scaleY;
  std::string intercept = (change.shiftY != 0 ? lrExact(change.shiftY) + " + " : std::string()) + "phi0'" +
                          (change.scaleY != 1 ? " * " + lrExact(1 / change.scaleY) : std::string());
  if (change.shiftX != 0)
    intercept += (change.shiftX > 0 ? " - phi1 * " : " + phi1 * ") + lrExact(std::fabs(change.shiftX));
  res += ", and recover the coefficients of the data as given from phi1' and phi0', those fitted: phi1 = phi1'" +
         (slopeFactor != 1 ? " * " + lrExact(slopeFactor) : std::string()) + " and phi0 = " + intercept;
  return res;
}

// lrDescribeCause returns what a value check refuses in the samples (xs, ys as given) under limits.
std::string lrDescribeCause(LrSimpleCause cause, const LrSimpleSamples& s, const LrSimpleLimits& limits,
                            const std::vector<double>& xs, const std::vector<double>& ys,
                            const std::optional<LrSimpleChange>& change)
{
  const double slope = s.slope();
  const double intercept = s.intercept();
  switch (cause) {
  case LrSimpleCause::X_VALUE:
  case LrSimpleCause::Y_VALUE: {
    const bool isX = cause == LrSimpleCause::X_VALUE;
    const std::vector<double>& values = isX ? xs : ys;
    std::size_t i = 0;
    while (i + 1 < values.size() && InputValueCheck::isEncodable(values[i], limits.values))
      ++i;
    const int p = std::ilogb(limits.values);
    return std::string(isX ? "x" : "y") + ", sample " + std::to_string(i) + ", holds " +
           InputValueCheck::valueToString(values[i]) + ", whose magnitude reaches the bound 2^" + std::to_string(p) +
           " = " + InputValueCheck::valueToString(limits.values) + " of the context's integer_part_precision (" +
           std::to_string(p) + "): encrypted, it would decrypt to garbage";
  }
  case LrSimpleCause::SLOPE:
  case LrSimpleCause::INTERCEPT: {
    const bool isSlope = cause == LrSimpleCause::SLOPE;
    const double bound = isSlope ? limits.slope : limits.intercept;
    std::string what = std::string("the fit's ") + (isSlope ? "slope" : "intercept") + " would be about " +
                       lrNumber(isSlope ? slope : intercept) + " by least squares on these samples (" +
                       (isSlope ? "intercept " : "slope ") + lrNumber(isSlope ? intercept : slope) + "), beyond " +
                       lrNumber(bound) + ", the largest " + (isSlope ? "slope" : "intercept") +
                       " this context holds after the fit (it wraps around at magnitude " +
                       lrNumber(bound / lrSimpleWrapShare) + ")";
    // The intercept is mean(y) - slope mean(x): the change that lowers it tells which part makes it.
    if (!isSlope && change.has_value() && (change->shiftX != 0) != (change->shiftY != 0))
      what += change->shiftY != 0 ? ", which comes from y's offset (the mean of y is " + lrNumber(s.meanY) + ")"
                                  : ", which comes from x's offset (the slope times the mean of x is " +
                                        lrNumber(slope) + " * " + lrNumber(s.meanX) + ")";
    return what;
  }
  default:
    return "the samples' spread is small against the encryption's rounding at " + std::to_string(limits.fractional) +
           " fractional bits: y's standard deviation " + lrNumber(s.spreadY()) + " over " + lrNumber(s.m) +
           " samples leaves the fitted slope " + lrNumber(slope) + " off by about " +
           lrNumber(lrSimpleSlopeError(limits.slots, limits.fractional, s)) + " of y's spread over x's (it allows " +
           lrNumber(lrSimpleNoiseTolerance) + ")";
  }
}

// lrLeastFractional returns the least fractional precision above the context's at which the slope's
// error from the noise falls within the tolerance on the ring that precision takes (a precision may
// need a wider ring, whose noise is larger: the 128-bit ring at 35 bits has 16384 slots, where 35
// was named from 8192), where the context's security offers it with the integer precision as it is.
std::optional<int> lrLeastFractional(const HeContext& he, const LrSimpleSamples& s, const LrSimpleLimits& current)
{
  HeConfigRequirement req = he.getHeConfigRequirement();
  const int fractional = current.fractional;
  for (int bits = fractional + 1; bits <= fractional + 40; ++bits) {
    if (!(lrSimpleSlopeError(current.slots, bits, s) <= lrSimpleNoiseTolerance))
      continue;
    req.fractionalPartPrecision = bits;
    const int ring = getLeastUsableSlots(he, req);
    if (ring <= 0)
      return std::nullopt;
    if (lrSimpleSlopeError(std::max(ring, current.slots), bits, s) <= lrSimpleNoiseTolerance)
      return bits;
  }
  return std::nullopt;
}

// lrPrecisionCalls names the calls that set the context's precisions to integer and fractional,
// those that change: "HeRunRequirements.set_integer_part_precision(<p>) and
// set_fractional_part_precision(<f>)".
std::string lrPrecisionCalls(const HeContext& he, int integer, int fractional)
{
  const HeConfigRequirement now = he.getHeConfigRequirement();
  std::string res;
  if (integer != now.integerPartPrecision)
    res = "HeRunRequirements.set_integer_part_precision(" + std::to_string(integer) + ")";
  if (fractional != now.fractionalPartPrecision)
    res += (res.empty() ? "HeRunRequirements." : " and ") + std::string("set_fractional_part_precision(") +
           std::to_string(fractional) + ")";
  return res;
}

std::string lrCapitalised(const std::string& text)
{
  return text.empty() ? text : std::string(1, static_cast<char>(std::toupper(text[0]))) + text.substr(1);
}

// lrExplicitDepth returns the multiplication depth at which a requirement like the context's holds
// the simple fit's levels at inverse precision `inverse` of x stated st: the context's own where
// its chain holds them already.
int lrExplicitDepth(const HeContext& he, const LrStated& st, int inverse)
{
  LinearRegressionEstimator probe(he);
  lrState(probe, st, inverse);
  const int depth = he.getHeConfigRequirement().multiplicationDepth;
  return depth + std::max(probe.getSimpleFitLevels() - he.getTopChainIndex(), 0);
}

// lrCompileHolds returns whether compile, raising the fractional precision asked (raisedFrom, -1:
// it does not) to the most the ring holds, finds a ring for the simple fit at inverse precision
// `inverse` by itself: where the precision asked holds its levels on a ring like the context's.
bool lrCompileHolds(const HeContext& he, const LrStated& st, int inverse, int raisedFrom)
{
  if (raisedFrom <= 0)
    return false;
  HeConfigRequirement req = he.getHeConfigRequirement();
  req.multiplicationDepth = lrExplicitDepth(he, st, inverse);
  req.fractionalPartPrecision = raisedFrom;
  return isConfigRequirementUsable(he, req);
}

// lrCheckSimple refuses the samples s of the simple fit (xs and ys as given) that a check refuses:
// their Sxx outside the accurate range of the distribution stated for x, then, where values is set
// (CKKS, with y), their values, coefficients and noise on the context. Each refusal names every
// cause the samples meet and advice that holds them all, each alternative checked as the user
// applies it once (LrSimpleCheck): a first refusal's advice once met a second refusal.
void lrCheckSimple(const LinearRegressionEstimator& est, const HeContext& he, const LrSimpleSamples& given, bool values,
                   const std::vector<double>& xs, const std::vector<double>& ys, const std::string& who,
                   const SimpleFitCompile& compiled)
{
  const InputValueCheck::PrecisionSetter setter = compiled.setter;
  const int chainIndex = compiled.chainIndex;
  // Beside an explicit requirement compile refuses the run requirements' precision setters: advice
  // names that requirement's fields, with the slots its ring needs.
  const bool explicitReq = setter == InputValueCheck::PrecisionSetter::EXPLICIT_REQUIREMENT;
  const LrStated stated = lrStatedOf(est);
  const int k = est.getInverseApproximationPrecision();
  const auto [lo, hi] = est.getSxxRange(given.m);
  // Written so that a NaN Sxx is refused too.
  const bool sxxHeld = given.sxx >= lo && given.sxx <= hi;
  // What mends Sxx: a statement of x's distribution, or a higher inverse precision, named only
  // where a requirement at the context's security holds the fit's levels at it (each unit costs a
  // level): compile then finds it.
  std::optional<LrStatementAdvice> statement;
  std::optional<int> inverse;
  if (!sxxHeld) {
    statement = lrFindStatement(he, stated.kind, k, given);
    inverse = lrLeastInverse(he, stated, k, given.m, given.sxx);
  }
  // The noise is weighed on x as the fit scales it: by the distribution stated, or, where that does
  // not hold the samples' Sxx, by the one advice states for them (x narrower than stated would
  // otherwise find the noise of a fit that cannot run, and no change of the samples that holds it).
  LinearRegressionEstimator asFitted(he);
  lrState(asFitted, !sxxHeld && statement.has_value() ? statement->stated : stated, k);
  const LrSimpleSamples s = lrAsFitted(given, asFitted);
  const HeConfigRequirement now = he.getHeConfigRequirement();
  std::optional<LrSimpleLimits> current;
  LrSimpleCause cause = LrSimpleCause::NONE;
  if (values) {
    // The inputs are encrypted below 2^p. The results land where the fit's levels leave them, and
    // wrap around at magnitude 2^(p + c f) at chain index c, 2^p at the last one (four times the
    // bound of values computed there, which keeps two bits of margin): a slope of 949 came back
    // right at p = 10; the intercept has half that room (lrSimpleLimits).
    // The samples are encrypted at chainIndex: a profile of an explicit requirement deeper than the
    // fit encrypts them at the fit's levels, so that its results land at chain index 0 (checked at
    // the top one, an intercept 2^11 off the true one was accepted there).
    const int top = he.getTopChainIndex();
    const int start = chainIndex < 0 ? top : std::min(chainIndex, top);
    const int last = std::max(start - est.getSimpleFitLevels(), 0);
    current = lrSimpleLimits(0, 4 * InputValueCheck::getBoundAtChainIndex(he, last), now.fractionalPartPrecision,
                             he.slotCount());
    current->values = InputValueCheck::getBound(he);
    cause = lrSimpleCause(s, *current);
  }
  if (sxxHeld && cause == LrSimpleCause::NONE)
    return;
  const LrSimpleCheck check{he, s, current, est.getSimpleFitLevels()};
  const LrSimplePlan asIs{stated, k, {}, now.integerPartPrecision, now.fractionalPartPrecision, true};

  // What mends the values: a change of the samples, or the context's precisions (the fractional
  // alone for the noise, as the integer precision sets the bounds).
  std::optional<LrSimpleChange> change;
  std::optional<InputValueCheck::HoldingPrecisions> precisions;
  std::string noPrecision;
  double largest = 0;
  if (cause != LrSimpleCause::NONE) {
    change = lrFindChange(s, *current);
    if (cause == LrSimpleCause::NOISE) {
      if (const auto bits = lrLeastFractional(he, s, *current))
        precisions = InputValueCheck::HoldingPrecisions{now.integerPartPrecision, *bits};
    } else {
      largest = std::max({s.largestX(), s.largestY(), std::fabs(s.slope()) / lrSimpleWrapShare,
                          2 * std::fabs(s.intercept()) / lrSimpleWrapShare});
      precisions = InputValueCheck::findHoldingPrecisions(he, largest);
      if (!precisions.has_value())
        noPrecision = "; " + InputValueCheck::describeNoHoldingPrecision(he, largest);
    }
  }
  const auto with = [&asIs](const std::function<void(LrSimplePlan&)>& set) {
    LrSimplePlan plan = asIs;
    set(plan);
    return plan;
  };

  const std::string sxxWhat =
      "the samples are outside the range the fit assumes: their x gives Sxx (the sum of squared deviations from the "
      "mean) " +
      lrNumber(s.sxx) + " for " + lrNumber(s.m) + " samples, outside [" + lrNumber(lo) + ", " + lrNumber(hi) +
      "], where the fit's inverse (precision " + std::to_string(k) + ") is accurate to 1e-3 for x stated " +
      est.describeDistribution() + " (their x lies in [" + lrNumber(s.lowX) + ", " + lrNumber(s.highX) + "], mean " +
      lrNumber(s.meanX) + ", standard deviation " + lrNumber(s.spreadX()) + ")";

  if (cause == LrSimpleCause::NONE) {
    if (statement.has_value() && !check.accepts(with([&](LrSimplePlan& p) { p.stated = statement->stated; })))
      statement.reset();
    // The inverse precision, with the fractional precision at which this ring holds its levels (or,
    // under an explicit requirement, the depth that requirement must give them).
    std::string ringChange;
    if (inverse.has_value() && explicitReq) {
      const int depth = lrExplicitDepth(he, stated, *inverse);
      if (depth != now.multiplicationDepth) {
        ringChange =
            InputValueCheck::describeExplicitChange(he, now.integerPartPrecision, now.fractionalPartPrecision, depth);
        if (ringChange.empty())
          inverse.reset();
      }
      if (inverse.has_value() && !check.accepts(with([&](LrSimplePlan& p) {
            p.inverse = *inverse;
            p.mayLower = false;
          })))
        inverse.reset();
    } else if (inverse.has_value()) {
      const std::optional<LrRingBits> ring = lrRingFractional(he, stated, *inverse);
      if (!ring.has_value() || !check.accepts(with([&](LrSimplePlan& p) {
            p.inverse = *inverse;
            p.fractional = ring->bits;
            p.mayLower = !ring->named;
          })))
        inverse.reset();
      else if (ring->named && !lrCompileHolds(he, stated, *inverse, compiled.raisedFrom))
        // Compile raising the precision asked lands there by itself: named only where it does not.
        ringChange = "call HeRunRequirements.set_fractional_part_precision(" + std::to_string(ring->bits) + ")";
    }
    std::string precision;
    if (inverse.has_value())
      precision = ", or set the model's inverse_approximation_precision to " + std::to_string(*inverse) +
                  " (PlainModelHyperParams), whose inverse holds it, and " +
                  (!ringChange.empty() ? ringChange + " before compile, whose ring then holds the fit's levels"
                                       : std::string("compile again"));
    throw std::invalid_argument(
        who + ": " + sxxWhat + ". " +
        (statement.has_value() ? lrCapitalised(statement->intro + lrStatement(statement->stated.kind,
                                                                              statement->stated.a, statement->stated.b))
                               : std::string("No stated distribution holds them at this precision")) +
        precision);
  }

  const std::string what = lrDescribeCause(cause, s, *current, xs, ys, change);
  if (sxxHeld) {
    // The change, with the stated distribution changed alike as printed (else exactly).
    bool exact = false;
    if (change.has_value() && !check.accepts(with([&](LrSimplePlan& p) {
          p.stated = lrAlike(stated, *change, false);
          p.change = *change;
        }))) {
      exact = true;
      if (!check.accepts(with([&](LrSimplePlan& p) {
            p.stated = lrAlike(stated, *change, true);
            p.change = *change;
          })))
        change.reset();
    }
    std::string precision = noPrecision;
    if (precisions.has_value() && check.accepts(with([&](LrSimplePlan& p) {
          p.integer = precisions->integer;
          p.fractional = precisions->fractional;
          p.mayLower = false;
        }))) {
      if (explicitReq)
        precision = ", or " + InputValueCheck::describeExplicitChange(he, precisions->integer, precisions->fractional);
      else if (cause == LrSimpleCause::NOISE)
        precision =
            ", or call HeRunRequirements.set_fractional_part_precision(" + std::to_string(precisions->fractional) + ")";
      else
        precision = ", or call HeRunRequirements.set_integer_part_precision(" + std::to_string(precisions->integer) +
                    ")" +
                    (precisions->fractional != now.fractionalPartPrecision
                         ? " and set_fractional_part_precision(" + std::to_string(precisions->fractional) + ") together"
                         : std::string());
      if (cause == LrSimpleCause::NOISE)
        precision += " before compile, which rounds it " +
                     lrNumber(std::exp2(precisions->fractional - now.fractionalPartPrecision)) + " times less";
      else
        precision += " before compile, which holds them";
    }
    std::string advice;
    if (change.has_value())
      advice = ". To hold it, " + lrDescribeChange(stated, *change, "", exact) + precision;
    else if (precision.rfind(", or ", 0) == 0)
      advice = ". To hold it, " + precision.substr(5);
    else
      advice = ". No shift or scale of x and y by their means and spreads holds it at this context" + precision;
    throw std::invalid_argument(who + ": " + what + advice);
  }

  // Both Sxx and the values: each alternative mends both at once. The samples changed, with x
  // as fitted stated anew; or the samples as they are, x's distribution stated (or the inverse
  // precision raised) and the precisions that hold the values.
  std::vector<std::string> routes;
  if (change.has_value()) {
    const LrSimpleSamples changed = change->apply(s);
    const auto restated = lrFindStatement(he, stated.kind, k, changed);
    if (restated.has_value() && check.accepts(with([&](LrSimplePlan& p) {
          p.stated = restated->stated;
          p.change = *change;
        })))
      routes.push_back(lrDescribeChange(
          stated, *change, lrStatement(restated->stated.kind, restated->stated.a, restated->stated.b), false));
  }
  if (precisions.has_value()) {
    const auto plan = [&](const LrStated& st, int precision) {
      return with([&](LrSimplePlan& p) {
        p.stated = st;
        p.inverse = precision;
        p.integer = precisions->integer;
        p.fractional = precisions->fractional;
        p.mayLower = false;
      });
    };
    const std::string calls =
        (explicitReq
             ? " and " + InputValueCheck::describeExplicitChange(he, precisions->integer, precisions->fractional)
             : " and call " + lrPrecisionCalls(he, precisions->integer, precisions->fractional)) +
        " before compile, which holds them";
    if (statement.has_value() && check.accepts(plan(statement->stated, k)))
      routes.push_back("state in the model's hyper-parameters " +
                       lrStatement(statement->stated.kind, statement->stated.a, statement->stated.b) + "," + calls);
    else if (inverse.has_value() && explicitReq) {
      // The explicit requirement gives the deeper fit its depth beside the precisions.
      const std::string change = InputValueCheck::describeExplicitChange(
          he, precisions->integer, precisions->fractional, lrExplicitDepth(he, stated, *inverse));
      if (!change.empty() && check.accepts(plan(stated, *inverse)))
        routes.push_back("set the model's inverse_approximation_precision to " + std::to_string(*inverse) +
                         " (PlainModelHyperParams), and " + change + " before compile, which holds them");
    } else if (inverse.has_value() && !lrRingFractional(he, stated, *inverse).value_or(LrRingBits{0, true}).named &&
               check.accepts(plan(stated, *inverse)))
      routes.push_back("set the model's inverse_approximation_precision to " + std::to_string(*inverse) +
                       " (PlainModelHyperParams)," + calls);
  }
  std::string advice;
  for (const std::string& route : routes)
    advice += (advice.empty() ? ". To hold both, " : "; or ") + route;
  if (advice.empty())
    advice = ". No shift or scale of x and y by their means and spreads, with a distribution stated for them, holds "
             "both at this context" +
             noPrecision;
  throw std::invalid_argument(who + ": " + sxxWhat + "; besides, " + what + advice);
}

// lrSamplesOf returns what the simple fit's checks read of x, and of y where it holds as many
// values.
LrSimpleSamples lrSamplesOf(const std::vector<double>& xs, const std::vector<double>& ys)
{
  LrSimpleSamples s;
  if (xs.empty())
    return s;
  const bool withY = ys.size() == xs.size();
  s.m = static_cast<double>(xs.size());
  s.lowX = s.highX = xs[0];
  if (withY)
    s.lowY = s.highY = ys[0];
  for (std::size_t i = 0; i < xs.size(); ++i) {
    s.meanX += xs[i];
    s.lowX = std::min(s.lowX, xs[i]);
    s.highX = std::max(s.highX, xs[i]);
    if (withY) {
      s.meanY += ys[i];
      s.lowY = std::min(s.lowY, ys[i]);
      s.highY = std::max(s.highY, ys[i]);
    }
  }
  s.meanX /= s.m;
  s.meanY /= s.m;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    s.sxx += (xs[i] - s.meanX) * (xs[i] - s.meanX);
    if (withY) {
      s.sxy += (xs[i] - s.meanX) * (ys[i] - s.meanY);
      s.syy += (ys[i] - s.meanY) * (ys[i] - s.meanY);
    }
  }
  return s;
}

// lrRequireSpread refuses samples of one x, lowest to highest over m samples.
void lrRequireSpread(double lowest, double highest, double m, const std::string& who)
{
  // No line is fitted through samples of one x, whatever is stated of x.
  if (lowest == highest)
    throw std::invalid_argument(
        who + ": the slope is undefined: " +
        (m == 1 ? "the one sample has x = " + lrNumber(lowest)
                : "every sample has the same x, " + lrNumber(lowest) + " (" + lrNumber(m) + " samples)") +
        ", and a slope needs x to vary (least squares divides by the spread of x, here 0). Give samples of at least "
        "two different x values; where x does not vary, the mean of y is the best constant prediction");
}

} // namespace

void LinearRegressionEstimator::validateSimpleInputs(const DoubleTensor& x, const std::string& who,
                                                     const SimpleFitCompile& compiled) const
{
  validateDistribution();
  const std::vector<double> xs = x.getFlattened();
  if (xs.empty())
    return;
  const LrSimpleSamples s = lrSamplesOf(xs, {});
  lrRequireSpread(s.lowX, s.highX, s.m, who);
  lrCheckSimple(*this, he, s, false, xs, {}, who, compiled);
}

void LinearRegressionEstimator::validateSimpleInputs(const DoubleTensor& x, const DoubleTensor& y,
                                                     const std::string& who, const SimpleFitCompile& compiled) const
{
  validateDistribution();
  const std::vector<double> xs = x.getFlattened();
  const std::vector<double> ys = y.getFlattened();
  if (xs.empty())
    return;
  const LrSimpleSamples s = lrSamplesOf(xs, ys);
  lrRequireSpread(s.lowX, s.highX, s.m, who);
  // Contexts that compute exactly (or count only) hold any coefficient; values that are not finite
  // are refused with their place by the encoder's own check.
  const bool values = he.getSchemeName() == CKKS_SCHEME_NAME && xs.size() >= 2 && xs.size() == ys.size() && s.sxx > 0 &&
                      std::isfinite(s.sxy) && std::isfinite(s.syy) && std::isfinite(s.meanX) && std::isfinite(s.meanY);
  lrCheckSimple(*this, he, s, values, xs, ys, who, compiled);
}

void LinearRegressionEstimator::fitSimpleLinearRegression()
{
  TimerSection timer("LinearRegressionEstimator::fit");
  always_assert(inputs.size() > 0);
  validateDistribution();
  double m = 0;
  int chainIndex = inputs[0]->getChainIndex();
  for (const auto& in : inputs) {
    m += in->getShape().getDim(0).getOriginalSize();
    chainIndex = std::min(chainIndex, in->getChainIndex());
  }
  FunctionLevels::require(he, chainIndex,
                          "The simple linear-regression fit (inverse approximation precision " +
                              std::to_string(inverseApproximationPrecision) + ")",
                          [this] { return getSimpleFitLevels(); });

  // x is shifted by the centre of its stated distribution (a plaintext addition, no level) and
  // multiplied by the power of two c that brings its stated spread near 1 (multiplyScalar's mask: c
  // in the slots that hold samples, 0 in the others), so that its sums add the samples alone. The
  // mean of x summed over every slot of the tile took in the empty slots' encryption noise: on 8192
  // slots at 25 fractional bits about 2^(21.5 - f) / m, 2e-4 for 200 samples, 0.7 of the spread of
  // x on [0, 1e-3], which shrank Sxx and the slope. The mask leaves in the empty slots only the
  // rounding of its rescale, against x c near 1 whatever the range of x (a mask of c / m would leave
  // it against x c / m: the slope on [0, 1e-3] came back 1e22).
  //
  // Sxx and Sxy are then taken from x c as it comes, c^2 Sxx = sum (x c)^2 - (sum x c)^2 / m and
  // c^2 Sxy = sum (x c) r - (sum x c) mean(r), r the residues c (y - mean(y)): as many levels as
  // residues of x centred by its mean, which a second mask would have had to clear. x c is centred
  // near 0, so the sums are near the differences. The mean of y that centres r is summed over every
  // slot (one level): its error shifts r by a constant, which the second term takes back, and it
  // keeps r small, so that the rounding left in the empty slots of x c (about 2^(20 - f) summed at
  // 8192 slots) does not meet mean(y) c in the second term (2.0 of 136 for y = 2x + 1 on [0, 1e-3]).
  const double centre = getSimpleFitCentre();
  const double c = getSimpleFitScale();
  printByVerbosity("Computing sums:", VERBOSITY_LOW);
  const auto addSum = [](CTileTensor& total, CTileTensor t, bool first) {
    t.sumOverDim(0);
    if (first)
      total = std::move(t);
    else
      total.add(t);
  };
  std::vector<CTileTensor> xs;
  std::vector<CTileTensor> ys;
  CTileTensor sumX(he);
  CTileTensor sumY(he);
  CTileTensor sxx(he);
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing sums of tile-tensor " + std::to_string(j), VERBOSITY_LOW);
    CTileTensor x = inputs[j]->getSlice(1, 0, 1);
    if (centre != 0)
      x.addScalar(-centre, true);
    x.multiplyScalar(c);
    CTileTensor y = inputs[j]->getSlice(1, 1, 1);
    addSum(sxx, x.getSquare(), j == 0);
    addSum(sumX, x, j == 0);
    addSum(sumY, y, j == 0);
    xs.push_back(std::move(x));
    ys.push_back(std::move(y));
  }
  CTileTensor meanY(sumY);
  meanY.multiplyScalar(1 / m);
  CTileTensor sxy(he);
  CTileTensor sumR(he);
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    CTileTensor r(ys[j]);
    r.sub(meanY);
    r.multiplyScalar(c);
    addSum(sxy, r.getMultiply(xs[j]), j == 0);
    addSum(sumR, r, j == 0);
  }
  xs.clear();
  ys.clear();
  // Sxx and Sxy end at one chain index, where s below is encoded with one rounding, which cancels in
  // the slope (a chain index apart, s's two roundings put 80000 samples at 23 bits 0.6% off).
  CTileTensor meanX(sumX);
  meanX.multiplyScalar(1 / m);
  sxx.sub(meanX.getMultiply(sumX));
  sxy.sub(meanX.getMultiply(sumR));
  printByVerbosity("Computed sums", VERBOSITY_LOW);
  printByVerbosity("Computing phi1:", VERBOSITY_LOW);
  const auto [lower, upper] = getInverseBounds(m);
  if (!(upper > 0))
    throw std::invalid_argument("LinearRegressionEstimator: the fit needs at least 2 samples, and was given " +
                                lrNumber(m) +
                                " (the stated distribution of x bounds their sum of squared deviations "
                                "from the mean by [" +
                                lrNumber(lower) + ", " + lrNumber(upper) + "]): add more samples");
  // The inverse is taken of s c^2 Sxx, near 1 (s = 2 / (c^2 (lower + upper)), as the inverse would
  // scale it), and multiplied by s c^2 Sxy: 1 / Sxx itself would carry the absolute rounding of its
  // last rescale, which Sxy multiplies back. Both products share the rounding of s, which cancels
  // in the slope; with x's spread near 1, s is about 1 / m, far above the rounding of a scalar.
  const double s = 2 / (c * c * (lower + upper));
  CTileTensor slope(sxx);
  slope.multiplyScalar(s);
  TTFunctionEvaluator(he).inversePositive(slope, 0, 2, inverseApproximationPrecision);
  CTileTensor scaledSxy(sxy);
  scaledSxy.multiplyScalar(s);
  slope.multiply(scaledSxy);
  // phi0 = mean(y) - phi1 mean(x), with the centre given back to the mean of x. Each mean divides
  // its sum in two factors near 1 / sqrt(m c) (a power of two, then the rest), two levels that the
  // slope's leave free: 1 / m in one scalar rounds by up to m 2^-(f + 1) of itself (0.5% of mean(y)
  // for 80000 samples at 23 fractional bits), each factor by sqrt(m) 2^-(f + 1).
  const auto mean = [](CTileTensor sum, double count) {
    const double root = std::ldexp(1.0, -static_cast<int>(std::floor(std::log2(count) / 2)));
    sum.multiplyScalar(root);
    sum.multiplyScalar(1 / (count * root));
    return sum;
  };
  CTileTensor interceptMeanX = mean(sumX, c * m);
  if (centre != 0)
    interceptMeanX.addScalar(centre, true);
  CTileTensor intercept(slope);
  intercept.multiply(interceptMeanX);
  intercept.sub(mean(sumY, m));
  intercept.negate();
  phi1 = std::move(slope);
  phi0 = std::move(intercept);
}

double LinearRegressionEstimator::getSimpleFitCentre() const
{
  switch (distribution) {
  case LR_NORMAL_DISTRIBUTION: return meanX;
  default: return minX / 2 + maxX / 2;
  }
}

double LinearRegressionEstimator::getSimpleFitScale() const
{
  const double spread = distribution == LR_NORMAL_DISTRIBUTION ? stdX : maxX / 2 - minX / 2;
  // 2^-e with spread = a 2^e, a in [1, 2): exact in any encoding, and c spread in [1, 2).
  if (!(spread > 0) || !std::isfinite(spread))
    return 1;
  return std::ldexp(1.0, -std::ilogb(spread));
}

int LinearRegressionEstimator::countInverseLevels() const
{
  // The bounds only scale the input (one level, whatever they are): the solver's serve both fits.
  const int precision = inverseApproximationPrecision;
  return FunctionLevels::countTileLevels([precision](const FunctionEvaluator& fe, CTile& x) {
    fe.inversePositive(x, LinearEquationsSolver::defaultLowerBound, LinearEquationsSolver::defaultUpperBound,
                       precision);
  });
}

int LinearRegressionEstimator::getSimpleFitLevels() const
{
  // x c (the mask that zeroes its empty slots) and the mean of y, the residues of y times c, their
  // products and the products of the means with the sums, s Sxx, its inverse (within the bounds 0
  // and 2, which scale by 1), the slope (its product with s Sxy) and the intercept (the slope times
  // the mean of x).
  const int precision = inverseApproximationPrecision;
  const int inverse = FunctionLevels::countTileLevels(
      [precision](const FunctionEvaluator& fe, CTile& x) { fe.inversePositive(x, 0, 2, precision); });
  return 4 + inverse + 2;
}

int LinearRegressionEstimator::getMultipleFitLevels(int numFeatures) const
{
  // The normal equations: the means (1 / m), the products and 1 / m again. The solver: the
  // determinant (one level per row after the first), its square, the inverse, then 1 / det and
  // the solutions. The intercept: the weights' products with the sums of the features, and 1 / m.
  return 3 + (numFeatures - 1) + 1 + countInverseLevels() + 2 + 2;
}

// ---- The multiple fit ----

CiphertextMemory LinearRegressionEstimator::estimateMultipleFitMemory(int numFeatures, int64_t tilesPerColumn,
                                                                      int chainIndex)
{
  const int64_t p = numFeatures;
  const int64_t r = tilesPerColumn;
  // Counted on the empty context, the most ciphertexts alive at once (1 to 10 features, 1 to 120
  // tiles per column), all priced at the input's chain index though most are lower: the columns of
  // x and their centred copies, y centred and y's sum are held from the normal equations to the
  // end, (2 p + 1) r + 1. On top of them either the normal equations' products and sums, r + p^2 +
  // p + 1, which lead from about 2^p / 2 tiles per column on; or the solver's matrix and
  // right-hand side tiles with their tensors and copies, the matrix with a column replaced, the
  // determinant, its inverse and the solutions, 3 p^2 + 3 p + 6, with the 2^p - p - 1 minors the
  // determinants keep (the subsets of 2 to p columns, 1013 at 10 features).
  const int64_t minors = p >= 62 ? INT64_MAX / 4 : (int64_t{1} << p) - p - 1;
  const int64_t held = (2 * p + 1) * r + 1;
  const int64_t products = r + p * p + p + 1;
  const int64_t solver = minors + 3 * p * p + 3 * p + 6;
  // The loops over a column's tiles run min(r, threads) iterations at once, each adding one
  // ciphertext at its peak, which the count on one thread holds; the loops over the matrix's p^2
  // tiles (scaled in place) add none, and the determinants run on the calling thread.
  const int64_t furtherThreads = CiphertextMemory::getThreadsInFlight(r) - int64_t{1};
  CiphertextMemory res("the fit of " + std::to_string(p) + " feature" + (p == 1 ? "" : "s"), "",
                       products + furtherThreads > solver ? "while the normal equations are formed"
                                                          : "while the determinants are expanded");
  res.addHeld(held, chainIndex);
  res.addWorking(std::max(products + furtherThreads, solver), chainIndex);
  // The engine's pool keeps freed ciphertexts of each level the fit works through, and its own
  // temporaries there: resident, but given back when a mapping fails. The resident limits keep a
  // count that bounds the peak resident memory measured on one thread (insecure SEAL contexts of
  // 1024 slots, chain index 20: 59 ciphertexts at 2 features, 177 at 5, 1239 at 10), 6 p r + 4 r +
  // 3 p^2 + 2 p with the minors and 32 temporaries; each further thread of the loops over a
  // column's tiles leaves up to 8 blocks of the sizes it worked at (4.5 to 7.2 ciphertexts at the
  // input's chain index, counted on the empty context).
  const int64_t residentBound = 6 * p * r + 4 * r + 3 * p * p + 2 * p + minors + 32;
  res.addPooled(std::max<int64_t>(0, residentBound - held - std::max(products, solver)) + 8 * furtherThreads,
                chainIndex);
  return res;
}

void LinearRegressionEstimator::requireMultipleFitMemory(const CTileTensor& x, int numFeatures) const
{
  const int64_t r = x.getShape().getDim(0).getExternalSize();
  const int chainIndex = x.getChainIndex();
  const CTile& sample = x.getTileByFlatIndex(0);
  const UsableMemory usable = MemoryUtils::getUsableMemory();
  CiphertextMemory estimate = estimateMultipleFitMemory(numFeatures, r, chainIndex);
  if (estimate.fitsIn(sample, usable))
    return;
  const auto fitsWith = [&](int features, int64_t tiles, const UsableMemory& room) {
    return estimateMultipleFitMemory(features, tiles, chainIndex).fitsIn(sample, room);
  };
  // The fit needs the levels it has, and fewer slots make more tiles of rows: fewer threads (each
  // works on a tile of a column at once, with its stack and arena), fewer samples (fewer tiles of
  // rows), fewer features or more memory lower what it needs against what the process may use.
  // Each fix named fits alone.
  std::vector<std::string> fixes;
  const int runThreads = std::max(omp_get_max_threads(), 1);
  const int threads = MemoryUtils::getMostThreadsThatFit(
      usable, [&](const UsableMemory& room) { return fitsWith(numFeatures, r, room); });
  if (threads >= 1 && threads < runThreads)
    fixes.push_back("run with at most " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                    " (OMP_NUM_THREADS=" + std::to_string(threads) + ")");
  const int64_t perTile = x.getShape().getDim(0).getTileSize();
  const int64_t fewerSamples =
      static_cast<int64_t>(largestFitting(0, static_cast<int>(std::min<int64_t>(r, INT32_MAX)),
                                          [&](int tiles) { return fitsWith(numFeatures, tiles, usable); })) *
      perTile;
  // The fit needs more samples than features.
  if (fewerSamples > numFeatures)
    fixes.push_back("fit at most " + std::to_string(fewerSamples) +
                    " samples (encrypt fewer with encode_encrypt: each column takes a ciphertext per " +
                    std::to_string(perTile) + " samples)");
  int fewer = numFeatures - 1;
  while (fewer >= 1 && !fitsWith(fewer, r, usable))
    --fewer;
  if (fewer >= 1)
    fixes.push_back("fit at most " + std::to_string(fewer) + " feature" + (fewer == 1 ? "" : "s") + " at once");
  const int64_t more =
      MemoryUtils::getMebibytesShort(usable, [&](const UsableMemory& room) { return fitsWith(numFeatures, r, room); });
  std::string advice;
  for (const std::string& fix : fixes)
    advice += fix + ", ";
  advice += std::string(fixes.empty() ? "" : "or ") + "give the process " +
            (more > 0 ? "about " + MemoryUtils::formatMebibytes(more << 20) + " more memory" : "more memory");
  advice[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(advice[0])));
  estimate.setAdvice(advice);
  estimate.requireFits(sample, usable, "fit the linear regression");
}

void LinearRegressionEstimator::fitMultipleLinearRegression(const std::vector<std::shared_ptr<const CTileTensor>>& in)
{
  TimerSection timer("LinearRegressionEstimator::fitMultipleLinearRegression");
  validateInputs(in);
  const CTileTensor& x = *in[0];
  const CTileTensor& y = *in[1];
  const int m = x.getShape().getDim(0).getOriginalSize();
  const int p = x.getShape().getDim(1).getOriginalSize();
  // The features' means, when given, at the chain index of the sums they are added to.
  const CTileTensor* means = in.size() == 3 ? in[2].get() : nullptr;
  requireMultipleFitLevels(
      std::min({x.getChainIndex(), y.getChainIndex(), means != nullptr ? means->getChainIndex() : x.getChainIndex()}),
      p);
  requireMultipleFitMemory(x, p);
  const double invM = 1.0 / m;
  const int s = he.slotCount();
  // The samples fill the slots of a tile, or, one tile to a column, only its first m. The sums that
  // give the coefficients add only the window of slots that holds them: every slot carries the
  // noise of the encryption and the rounding of each product's rescale, and the empty slots of a
  // wide ring would add theirs to every sum, whatever the samples. Slot 0 then holds each sum, the
  // others partial sums. (The samples' own noise stays: at 8192 slots and 25 fractional bits, about
  // 1e-3 a slot, which 7 samples of a covariance of condition 30 leave 0.6% to 14% off.)
  const int window = x.getShape().getDim(0).getExternalSize() == 1
                         ? static_cast<int>(std::min<uint64_t>(MathUtils::roundUpToPowerOf2(m), s))
                         : s;
  // Sums t's samples in place: its tiles, then the window of slots; the tile holds the sum in slot 0.
  const auto sumSamples = [window](CTileTensor& t) {
    t.sumTilesOverDim(0);
    t.sumOrDuplicateOverDim(0, window, false);
  };

  // The means that centre the data are taken over all the slots, so that they fill every slot of the
  // samples. Their rounding moves the centred features and targets by a constant, whose products
  // with the features sum to that constant times the features' sum: nothing for the centred
  // features that encodeEncrypt makes, however large the features' means.
  CTileTensor ySum = y.getSumOverDim(0);
  const CTileTensor yCentred = y.getSub(ySum.getMultiplyScalar(invM));
  if (window < s) {
    ySum = y;
    sumSamples(ySum);
  }
  std::vector<CTileTensor> cols;
  std::vector<CTileTensor> centred;
  for (int i = 0; i < p; ++i) {
    cols.push_back(x.getSlice(1, i, 1));
    centred.push_back(cols[i].getSub(cols[i].getSumOverDim(0).getMultiplyScalar(invM)));
  }
  // A_ij = sum_k x_ki (x_kj - mean_j) / m, b_i = sum_k x_ki (y_k - mean_y) / m, each sum divided on
  // its own tile, every slot alike: a tensor's division would multiply by a mask of zeros in the
  // slots it does not use, whose rounding times the sums (near 6700 for 5000 samples) put the system
  // 25% off at 8192 slots and 25 fractional bits.
  std::vector<CTile> matrixTiles;
  std::vector<CTile> vectorTiles;
  const auto addSystemTile = [&](std::vector<CTile>& tiles, CTileTensor t) {
    sumSamples(t);
    tiles.push_back(t.getTileByFlatIndex(0));
    tiles.back().multiplyScalar(invM);
  };
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j)
      addSystemTile(matrixTiles, cols[i].getMultiply(centred[j]));
    addSystemTile(vectorTiles, cols[i].getMultiply(yCentred));
  }
  TTShape aShape({1, 1, s});
  aShape.setOriginalSizes({p, p, 1});
  TTShape bShape({1, s});
  bShape.setOriginalSizes({p, 1});
  if (window < s) {
    aShape.getDim(2).setUnusedSlotsUnknown();
    bShape.getDim(1).setUnusedSlotsUnknown();
  }
  CTileTensor a = CTileTensor::internalCreateFromCTileVector(he, aShape, matrixTiles);
  CTileTensor b = CTileTensor::internalCreateFromCTileVector(he, bShape, vectorTiles);

  LinearEquationsSolver solver(he, a, b);
  solver.setVerbosity(verbosity);
  solver.setIterations(inverseApproximationPrecision);
  CTileTensor weights(he);
  solver.solve(weights);
  weights.debugPrint("weights", verbosity, std::cout);

  // The coefficients of this fit only, intercept first, each a tile taken whole: the system is
  // solved slot by slot, so the solution holds each weight where the sums held theirs (in every
  // slot when the samples fill the tiles, else in slot 0). Clearing the other slots and summing
  // again would add every other slot's noise to the weight: 0.038 on weights near 0.87 at 8192
  // slots and 25 fractional bits.
  //
  // The intercept, sum_k (y_k - sum_i w_i (x_ki + mean_i)) / m, with the means given beside the
  // features that encodeEncrypt centred (none for features taken as they are): m mean_i enters the
  // feature's sum before its product with the weight, which the intercept takes anyway. The means'
  // tiles are multiplied by the integer m and brought to the sum's chain index, so recovering the
  // intercept of the features as given costs no level.
  TTShape phiShape({s, 1});
  phiShape.setOriginalSizes({1, 1});
  if (window < s)
    phiShape.getDim(0).setUnusedSlotsUnknown();
  else
    phiShape.getDim(0).setFullyDuplicated();
  std::vector<CTileTensor> res;
  res.emplace_back(he);
  for (int i = 0; i < p; ++i)
    res.push_back(CTileTensor::internalCreateFromCTileVector(he, phiShape, {weights.getTileByFlatIndex(i)}));
  CTile intercept = ySum.getTileByFlatIndex(0);
  ySum = CTileTensor(he);
  for (int i = 0; i < p; ++i) {
    sumSamples(cols[i]);
    CTile featureSum = cols[i].getTileByFlatIndex(0);
    cols[i] = CTileTensor(he);
    if (means != nullptr) {
      CTile sum = means->getTileByFlatIndex(i);
      sum.multiplyScalar(m);
      // Means saved at a lower chain index than the features (within the fit's levels, checked
      // above) bring the sum down instead.
      const int chainIndex = std::min(sum.getChainIndex(), featureSum.getChainIndex());
      sum.setChainIndex(chainIndex);
      featureSum.setChainIndex(chainIndex);
      featureSum.add(sum);
    }
    featureSum.multiply(res[i + 1].getTileByFlatIndex(0));
    intercept.sub(featureSum);
  }
  intercept.multiplyScalar(invM);
  res[0] = CTileTensor::internalCreateFromCTileVector(he, phiShape, {intercept});
  phis = std::move(res);
}

// ---- Plain helpers ----

namespace {

// lrLeastSquares returns the least-squares intercept and weights of y [m, 1] on x [m, p] (the
// normal equations of the centred data, by Gaussian elimination with partial pivoting); empty for
// a singular covariance matrix.
std::vector<double> lrLeastSquares(const DoubleTensor& x, const DoubleTensor& y)
{
  const int m = x.getDimSize(0);
  const int p = x.getDimSize(1);
  const std::vector<double> mean = lrColumnMeans(x);
  const double meanY = lrColumnMeans(y)[0];
  // a = [C | c], C the covariance matrix, c the features' covariances with y.
  std::vector<std::vector<double>> a(p, std::vector<double>(p + 1, 0.0));
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j <= p; ++j)
      for (int k = 0; k < m; ++k)
        a[i][j] += (x.at(k, i) - mean[i]) * (j < p ? x.at(k, j) - mean[j] : y.at(k, 0) - meanY);
  }
  for (int c = 0; c < p; ++c) {
    int pivot = c;
    for (int r = c + 1; r < p; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
        pivot = r;
    if (!(std::fabs(a[pivot][c]) > 0))
      return {};
    std::swap(a[pivot], a[c]);
    for (int r = c + 1; r < p; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int j = c; j <= p; ++j)
        a[r][j] -= f * a[c][j];
    }
  }
  std::vector<double> res(p + 1, 0.0);
  res[0] = meanY;
  for (int i = p - 1; i >= 0; --i) {
    double v = a[i][p];
    for (int j = i + 1; j < p; ++j)
      v -= a[i][j] * res[j + 1];
    res[i + 1] = v / a[i][i];
    res[0] -= res[i + 1] * mean[i];
  }
  return res;
}

} // namespace

void LinearRegressionEstimator::validateFitValues(const DoubleTensor& x, const DoubleTensor& y) const
{
  // Contexts that compute exactly (or count only) hold any value; a context that refreshes its
  // ciphertexts leaves the fit's results at no chain index known here.
  if (he.getSchemeName() != CKKS_SCHEME_NAME || !FunctionLevels::isChecked(he))
    return;
  const int m = x.getDimSize(0);
  const int p = x.getDimSize(1);
  // The data is encrypted at the top chain index; a context that lacks the fit's levels is refused
  // by the fit itself.
  const int last = he.getTopChainIndex() - getMultipleFitLevels(p);
  if (last < 0)
    return;
  const std::vector<double> phi = lrLeastSquares(x, y);
  if (phi.empty())
    return;
  // A ciphertext at chain index c holds values below 2^(q - 1 + c f) (q and f the integer and
  // fractional part precisions), twice the bound of values computed there, and wraps around beyond:
  // 4 integer bits, features of mean 26, fitted at exactly the fit's levels, gave the intercept 28 as
  // -4.03 (the intercept 15 right). Every value counts in every slot: the fit's sums fill the slots.
  //
  // What the fit forms from the data: the centred features' sums of products (Sxx, Sxy) at the top
  // chain index less 2, where 13 levels or more above the last hold any sum of encodable values; the
  // intercept's terms, m times each mean times its weight and m times the intercept, one level above
  // the last (from about 2^(f - 1) samples on); the coefficients at the last.
  struct FitValue
  {
    std::string name;
    double value;
    int chainIndex;
  };
  std::vector<FitValue> values;
  values.push_back({"the fit's intercept", phi[0], last});
  for (int i = 1; i <= p; ++i)
    values.push_back({"the fit's weight of feature " + std::to_string(i - 1), phi[i], last});
  const std::vector<double> mean = lrColumnMeans(x);
  const std::string samples = std::to_string(m) + " (the samples)";
  values.push_back({samples + " times the intercept, which the fit forms for it", m * phi[0], last + 1});
  for (int i = 1; i <= p; ++i)
    values.push_back({samples + " times feature " + std::to_string(i - 1) +
                          "'s mean times its weight, which the fit forms for the intercept",
                      m * mean[i - 1] * phi[i], last + 1});
  const auto limitAt = [&](int chainIndex) {
    return lrSimpleWrapShare * 2 * InputValueCheck::getBoundAtChainIndex(he, chainIndex);
  };
  // Every value scales with the targets: the largest power of two below the factors that bring each
  // to its limit.
  double factor = HUGE_VAL;
  const FitValue* refused = nullptr;
  for (const FitValue& v : values) {
    const double limit = limitAt(v.chainIndex);
    factor = std::min(factor, limit / std::fabs(v.value));
    if (refused == nullptr && !(std::fabs(v.value) < limit))
      refused = &v;
  }
  if (refused == nullptr)
    return;
  const double limit = limitAt(refused->chainIndex);
  // The least integer part precision that holds it where the fit leaves it, at the fractional
  // precision that comes with it.
  const int fractional = he.getHeConfigRequirement().fractionalPartPrecision;
  const auto holding = [&](int f) {
    return InputValueCheck::findHoldingPrecisions(he,
                                                  2 * std::fabs(refused->value) * (1 + 1e-5) /
                                                      (lrSimpleWrapShare * std::ldexp(1.0, refused->chainIndex * f)));
  };
  auto precisions = holding(fractional);
  if (precisions.has_value() && precisions->fractional != fractional && refused->chainIndex > 0)
    precisions = holding(precisions->fractional);
  std::string raise;
  if (precisions.has_value())
    raise = ", or create the context from a HeConfigRequirement with integer_part_precision=" +
            std::to_string(precisions->integer) +
            (precisions->fractional != fractional
                 ? " and fractional_part_precision=" + std::to_string(precisions->fractional)
                 : std::string()) +
            ", which holds it";
  const double scale = std::exp2(std::ceil(std::log2(factor)) - 1);
  throw std::invalid_argument(
      "LinearRegressionEstimator.encode_encrypt: " + refused->name + " would be about " + lrNumber(refused->value) +
      " by least squares on these samples, beyond " + lrNumber(limit) +
      ", the largest value this context holds where the fit forms it (its values there wrap around at magnitude " +
      lrNumber(limit / lrSimpleWrapShare) + "). Multiply y_train by " + lrNumber(scale) + " (which brings it to " +
      lrNumber(refused->value * scale) +
      ") and divide the weights and the intercept the fit returns by the same factor" + raise);
}

void LinearRegressionEstimator::encodeEncrypt(std::vector<std::shared_ptr<const CTileTensor>>& out,
                                              const std::vector<std::shared_ptr<const DoubleTensor>>& in) const
{
  if (in.size() != 2)
    throw std::invalid_argument("LinearRegressionEstimator.encode_encrypt: Expecting two inputs, but " +
                                std::to_string(in.size()) + " were received; pass the list [x_train, y_train]");
  // x as [samples, features] and y as one column: numpy's 1-D arrays are refused by name.
  const DoubleTensor& x = *in[0];
  const DoubleTensor& y = *in[1];
  const std::string who = "LinearRegressionEstimator.encode_encrypt: ";
  if (x.order() != 2)
    throw std::invalid_argument(
        who + "x_train has shape " + x.getShapeAsString() + ": expecting [samples, features] (" +
        (x.order() > 2 ? "x.reshape(len(x), -1), one row per sample" : "x.reshape(-1, 1) for one feature") + ")");
  if (y.order() != 2 || y.getDimSize(1) != 1) {
    // Several columns are several targets: reshaping them would make more samples.
    const bool columns = y.order() == 2 && y.getDimSize(1) > 1 && y.getDimSize(0) == x.getDimSize(0);
    throw std::invalid_argument(
        who + "y_train has shape " + y.getShapeAsString() + ": expecting the targets as one column [samples, 1] (" +
        (columns ? "the estimator fits one target: give its column, y[:, [k]]" : "y.reshape(-1, 1)") + ")");
  }
  if (y.getDimSize(0) != x.getDimSize(0))
    throw std::invalid_argument(who + "x_train holds " + std::to_string(x.getDimSize(0)) + " samples and y_train " +
                                std::to_string(y.getDimSize(0)) + ": one target per sample");
  // Values that are not finite first, so that a NaN is named rather than its determinant, and
  // those no precision holds (2^60 or more: no prime has more bits). The features beyond the
  // context's bound below that are refused with their range: the advice holds both.
  for (const auto& [t, name] : {std::pair{&x, "x_train, "}, std::pair{&y, "y_train, "}})
    if (const int pos = InputValueCheck::findFirstRefused(*t, std::ldexp(1.0, 60)); pos >= 0)
      throw std::invalid_argument(InputValueCheck::describeRefusal(
          "LinearRegressionEstimator.encode_encrypt", name + InputValueCheck::describeLocation(t->getShape(), pos),
          t->at(pos), InputValueCheck::getBound(he), std::nullopt,
          InputValueCheck::describeFeatureAdvice(he, InputValueCheck::getLargestMagnitude(*t),
                                                 InputValueCheck::PrecisionSetter::CONFIG_REQUIREMENT)));
  // Targets beyond the bound are named with the features' refusal, so that its advice, applied once,
  // passes both checks: scaling y_train scales the weights and the intercept, whatever the features'
  // fix (a factor leaves the targets where they are; a precision named for the features' values may
  // not hold the targets).
  try {
    validateFeatures(x);
  } catch (const std::invalid_argument& refusal) {
    const double bound = InputValueCheck::getBound(he);
    const int pos = InputValueCheck::findFirstRefused(y, bound);
    if (pos < 0)
      throw;
    throw std::invalid_argument(std::string(refusal.what()) + ". Besides, y_train, " +
                                InputValueCheck::describeLocation(y.getShape(), pos) + " holds " +
                                InputValueCheck::valueToString(y.at(pos)) + ", beyond the context's bound 2^" +
                                std::to_string(std::ilogb(bound)) + " = " + lrNumber(bound) + ": " +
                                lrTargetScaling(bound, InputValueCheck::getLargestMagnitude(y), true));
  }
  validateTargets(y);
  validateFitValues(x, y);
  requireEncodeEncryptMemory(x.getDimSize(0), x.getDimSize(1));
  const TTShape shape({he.slotCount(), 1});
  const TTEncoder encoder(he, NONE);
  // The features are encrypted centred: the fit's sums of products then hold the spread of the
  // features alone, whatever their means, which the fit adds back into the intercept.
  const std::vector<double> means = lrColumnMeans(x);
  std::vector<std::shared_ptr<const CTileTensor>> res;
  {
    DoubleTensor centred(x);
    for (int k = 0; k < x.getDimSize(0); ++k)
      for (int j = 0; j < x.getDimSize(1); ++j)
        centred.at(k, j) -= means[j];
    auto c = std::make_shared<CTileTensor>(he);
    encoder.encodeEncrypt(*c, shape, centred);
    res.push_back(std::move(c));
  }
  auto c = std::make_shared<CTileTensor>(he);
  encoder.encodeEncrypt(*c, shape, y);
  res.push_back(std::move(c));
  // The means travel with the data, encrypted: one tile per feature, its mean in every slot, which the
  // fit adds to the feature's sum.
  DoubleTensor meanValues({1, x.getDimSize(1)});
  for (int j = 0; j < x.getDimSize(1); ++j)
    meanValues.at(0, j) = means[j];
  TTShape meanShape({he.slotCount(), 1});
  meanShape.setOriginalSizes({1, x.getDimSize(1)});
  meanShape.getDim(0).setFullyDuplicated();
  auto encryptedMeans = std::make_shared<CTileTensor>(he);
  encoder.encodeEncrypt(*encryptedMeans, meanShape, meanValues);
  res.push_back(std::move(encryptedMeans));
  out = std::move(res);
}

CiphertextMemory LinearRegressionEstimator::estimateEncodeEncryptMemory(int numSamples, int numFeatures,
                                                                        const CTile& sample)
{
  const int slots = sample.getHeContext().slotCount();
  const int chainIndex = sample.getChainIndex();
  const int64_t rowTiles = (static_cast<int64_t>(std::max(numSamples, 1)) + slots - 1) / slots;
  const int64_t xTiles = rowTiles * std::max(numFeatures, 1);
  CiphertextMemory res("x_train of " + std::to_string(numSamples) + " samples and " + std::to_string(numFeatures) +
                           " feature" + (numFeatures == 1 ? "" : "s") + " with y_train",
                       "", "while they are encrypted");
  // x's, y's, and one per feature for the features' means.
  res.addHeld(xTiles + rowTiles + std::max(numFeatures, 1), chainIndex);
  // Each is encoded whole, then encrypted: x's plaintexts, one polynomial each, live beside x's
  // ciphertexts (before y's are made); y's beside both.
  res.addWorking(std::max((xTiles + 1) / 2 - rowTiles, (rowTiles + 1) / 2), chainIndex);
  // x is encoded from a centred copy, freed once x is encrypted; counted as held, beyond its time.
  res.addHeldBytes(static_cast<int64_t>(std::max(numSamples, 0)) * std::max(numFeatures, 0) *
                   static_cast<int64_t>(sizeof(double)));
  // Each thread keeps its work buffers until it ends: the encoder's (the slots' real and imaginary
  // parts, the coefficients as doubles and as integers, the tile's values: about five polynomials
  // over one prime) and the encryption's (three polynomials at the level above, chain index + 2
  // primes).
  //
  // Besides, on several threads what the run maps beyond its counted peak varies from run to run
  // (which thread grows its allocator heap for which buffer, and when): 15360 samples of 4 features
  // on 3 threads under the data-segment limit (1024 slots, chain index 20) were refused below a room
  // of 80 MiB and completed 30 times of 30 at 80, 80.5 and 81, but failed with MemoryError mid-way in
  // 1 to 2 runs of 30 to 45 at each of 81.5, 82 and 82.5 (and at 83 in other repeats, where the
  // refusal ended at 80.5): up to 2.5 MiB above the room the estimate was checked in, which itself
  // moves by up to a MiB from run to run, found in steps of half a MiB. lrEncodeEncryptVariationBytes
  // keeps the sum, 4 MiB: the refusal then ended at 84 MiB, and 84, 84.5 and 85 completed 30 runs of
  // 30 each (83 to 85 had completed 30 to 75 runs of as many before). On one thread, 24 runs at each
  // room from the refusal's edge (61 MiB) to 68 all completed: no such margin there.
  const int64_t polyBytes = CiphertextMemory::getCiphertextBytes(sample, 0) / 2;
  if (polyBytes > 0) {
    const int64_t threads = CiphertextMemory::getThreadsInFlight(xTiles);
    const int64_t variation = threads > 1 ? lrEncodeEncryptVariationBytes : 0;
    res.addWorkBufferBytes((threads * 5 + (threads - 1) * 3 * (chainIndex + 2)) * polyBytes + variation,
                           "the work buffers of the encoding's and the encryption's threads" +
                               (variation > 0 ? ", with " + MemoryUtils::formatMebibytes(variation) +
                                                    " for what their allocations map beyond them from run to run"
                                              : std::string()));
  }
  return res;
}

namespace {

// lrRequireMemoryFor refuses what estimateFor(samples, features) prices for numSamples samples of
// numFeatures features where it does not fit in usable, as action, with the advice that fits: fewer
// threads, fewer samples or features, or both on one thread.
void lrRequireMemoryFor(const UsableMemory& usable, const CTile& sample, int numSamples, int numFeatures,
                        const std::string& action, const std::function<CiphertextMemory(int, int)>& estimateFor)
{
  CiphertextMemory estimate = estimateFor(numSamples, numFeatures);
  if (estimate.fitsIn(sample, usable))
    return;
  // Fewer threads map fewer stacks, arenas and work buffers; fewer samples make fewer ciphertexts
  // per column, in steps of a ciphertext's slots; fewer features fewer columns. Fewer slots or less
  // depth would not hold the fit that follows.
  const int runThreads = std::max(omp_get_max_threads(), 1);
  const int threads = MemoryUtils::getMostThreadsThatFit(
      usable, [&](const UsableMemory& room) { return estimateFor(numSamples, numFeatures).fitsIn(sample, room); });
  const int slots = sample.getHeContext().slotCount();
  const int rowTiles = static_cast<int>((static_cast<int64_t>(numSamples) + slots - 1) / slots);
  // The samples and the features that fit in a room, as advice; empty when neither does.
  const auto smallerData = [&](const UsableMemory& room) {
    const int64_t fewerSamples =
        static_cast<int64_t>(largestFitting(
            0, rowTiles, [&](int count) { return estimateFor(count * slots, numFeatures).fitsIn(sample, room); })) *
        slots;
    const int fewerFeatures =
        largestFitting(0, numFeatures, [&](int count) { return estimateFor(numSamples, count).fitsIn(sample, room); });
    std::vector<std::string> fixes;
    // The fit needs more samples than features.
    if (fewerSamples > numFeatures)
      fixes.push_back("at most " + std::to_string(fewerSamples) + " samples (each column takes a ciphertext per " +
                      std::to_string(slots) + " samples)");
    if (fewerFeatures >= 1)
      fixes.push_back("at most " + std::to_string(fewerFeatures) + " feature" + (fewerFeatures == 1 ? "" : "s"));
    return fixes.empty() ? std::string()
                         : "give encode_encrypt " + fixes[0] + (fixes.size() > 1 ? " or " + fixes[1] : std::string());
  };
  // The memory more that the run's threads need for all the data at once.
  const int64_t more = MemoryUtils::getMebibytesShort(
      usable, [&](const UsableMemory& room) { return estimateFor(numSamples, numFeatures).fitsIn(sample, room); });
  const std::string moreFigure = more > 0 ? "about " + MemoryUtils::formatMebibytes(more << 20) + " " : "";
  const std::string smaller = smallerData(usable);
  std::string advice;
  if (threads >= 1 && threads < runThreads) {
    advice = MemoryUtils::getFewerThreadsAdvice(threads) +
             (more > 0 ? " (" + moreFigure + "more with " + std::to_string(runThreads) + " threads)" : "");
    if (!smaller.empty())
      advice += ". With " + std::to_string(runThreads) + " threads: " + smaller;
  } else if (!smaller.empty()) {
    advice = smaller + ", or give the process " + moreFigure + "more memory";
    advice[0] = 'G';
  } else {
    // Neither fewer threads nor less data alone: both together may fit, on one thread. The estimate
    // counts the threads in flight, so it is taken with one; the run's count comes back after.
    std::string onOne;
    if (runThreads > 1)
      MemoryUtils::estimateForThreads(usable, 1, [&](const UsableMemory& oneRoom) { onOne = smallerData(oneRoom); });
    advice = (onOne.empty() ? std::string("Give the process ")
                            : "Run with one thread (OMP_NUM_THREADS=1) and " + onOne + ", or give the process ") +
             moreFigure + "more memory";
  }
  estimate.setAdvice(advice);
  estimate.requireFits(sample, usable, action);
}

} // namespace

void LinearRegressionEstimator::requireEncodeEncryptMemory(int numSamples, int numFeatures) const
{
  // A ciphertext of the context at the chain index the data takes prices the estimate, before
  // anything of the data is encoded.
  CTile sample(he);
  Encoder(he).encodeEncrypt(sample, 0.0);
  const UsableMemory usable = MemoryUtils::getUsableMemory();
  const int slots = he.slotCount();
  const int chainIndex = sample.getChainIndex();
  // The fit that follows runs on the data encrypted here, beside it: an encryption accepted where
  // the fit would then be refused would be of no use. A fit that the context cannot run (too few
  // levels, refused by its own check before it allocates; or no rotation keys) is not priced.
  const bool levelsChecked = FunctionLevels::isChecked(he, FunctionLevels::Refresh::itself);
  const bool rotates = he.getHeConfigRequirement().publicFunctions.rotate != NO_ROTATIONS;
  const auto fitRuns = [&](int features) {
    return rotates && (!levelsChecked || getMultipleFitLevels(features) <= chainIndex);
  };
  const auto estimateFor = [&](int samples, int features) {
    CiphertextMemory encryption = estimateEncodeEncryptMemory(samples, features, sample);
    if (!fitRuns(features))
      return encryption;
    const int64_t rowTiles = (static_cast<int64_t>(std::max(samples, 1)) + slots - 1) / slots;
    const CiphertextMemory fit = estimateMultipleFitMemory(features, rowTiles, chainIndex);
    CiphertextMemory res(encryption.getWhat() + ", then " + fit.getWhat() + " on them", "",
                         "while the fit's determinants are expanded");
    res.addSequential(encryption);
    res.addSequential(fit);
    return res;
  };
  lrRequireMemoryFor(usable, sample, numSamples, numFeatures,
                     fitRuns(numFeatures) ? "encrypt the training data for the fit that follows"
                                          : "encrypt the training data",
                     estimateFor);
}

std::vector<double> LinearRegressionEstimator::decryptDecodePhi() const
{
  const TTEncoder encoder(he, NONE);
  std::vector<double> res;
  for (const CTileTensor& phi : phis)
    res.push_back(encoder.decryptDecodeDouble(phi).at(0));
  return res;
}

void LinearRegressionEstimator::packDoubleTensor(CTileTensor& out, const DoubleTensor& in)
{
  const HeContext& ctx = out.getHeContext();
  TTEncoder(ctx, NONE).encodeEncrypt(out, TTShape({ctx.slotCount(), 1}), in);
}

void LinearRegressionEstimator::printByVerbosity(const std::string& message, Verbosity level) const
{
  if (verbosity >= level)
    std::cout << message << std::endl;
}

// ---- Printing and persistence ----

void LinearRegressionEstimator::debugPrint(const std::string& title, Verbosity verbosityVal, std::ostream& out) const
{
  if (verbosityVal == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearRegressionEstimator", title);
  out << std::endl;
  out << "phi0=";
  phi0.debugPrint("", verbosityVal, out);
  out << std::endl;
  out << "phi1=";
  phi1.debugPrint("", verbosityVal, out);
  out << std::endl;
}

std::streamoff LinearRegressionEstimator::saveSettings(std::ostream& stream) const
{
  BinIoUtils::writeInt32(stream, verbosity);
  BinIoUtils::writeInt32(stream, distribution);
  BinIoUtils::writeDouble(stream, minX);
  BinIoUtils::writeDouble(stream, maxX);
  BinIoUtils::writeDouble(stream, meanX);
  BinIoUtils::writeDouble(stream, stdX);
  BinIoUtils::writeInt32(stream, inverseApproximationPrecision);
  return SETTINGS_BYTES;
}

std::streamoff LinearRegressionEstimator::loadSettings(std::istream& stream)
{
  const int32_t v = BinIoUtils::readInt32(stream);
  const int32_t d = BinIoUtils::readInt32(stream);
  const double lo = BinIoUtils::readDouble(stream);
  const double hi = BinIoUtils::readDouble(stream);
  const double mean = BinIoUtils::readDouble(stream);
  const double sd = BinIoUtils::readDouble(stream);
  const int32_t precision = BinIoUtils::readInt32(stream);
  if (v < static_cast<int32_t>(VERBOSITY_NONE) || v > static_cast<int32_t>(VERBOSITY_EXTRA_DETAILED))
    throw lrLoadError("verbosity out of range: " + std::to_string(v));
  if (d < LR_UNKNOWN_DISTRIBUTION || d > LR_NORMAL_DISTRIBUTION)
    throw lrLoadError("distribution out of range: " + std::to_string(d));
  if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(mean) || !std::isfinite(sd))
    throw lrLoadError("the bounds, mean and standard deviation of the distribution of x must be finite");
  if (precision < 0)
    throw lrLoadError("negative inverse approximation precision: " + std::to_string(precision));
  verbosity = static_cast<Verbosity>(v);
  distribution = static_cast<LRDistribution>(d);
  minX = lo;
  maxX = hi;
  meanX = mean;
  stdX = sd;
  inverseApproximationPrecision = precision;
  return SETTINGS_BYTES;
}

int LinearRegressionEstimator::getContextId() const { return he.getContextId(); }

void LinearRegressionEstimator::saveImpl(std::ostream& stream) const
{
  saveSettings(stream);
  const bool simpleFit = phi0.getIsPacked() && phi1.getIsPacked();
  BinIoUtils::writeBool(stream, simpleFit);
  if (simpleFit) {
    phi0.save(stream);
    phi1.save(stream);
  }
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(phis.size()));
  for (const CTileTensor& phi : phis)
    phi.save(stream);
}

void LinearRegressionEstimator::loadImpl(std::istream& stream)
{
  // The header was read and checked against this estimator, its context included.
  LinearRegressionEstimator loaded(he);
  loaded.readFields(stream, SaveableHeader(getClassNameImpl(), getContextId()));
  takeFields(loaded);
}

void LinearRegressionEstimator::readFields(std::istream& stream, const SaveableHeader& header)
{
  loadSettings(stream);
  // Coefficients decrypt under the keys of the context they were computed on alone.
  const auto requireContext = [&] {
    if (header.contextId != getContextId())
      header.reportContextIdError(getContextId());
  };
  if (BinIoUtils::readBool(stream)) {
    requireContext();
    lrLoadCoefficient(stream, phi0, "phi0");
    lrLoadCoefficient(stream, phi1, "phi1");
  }
  const int32_t count = BinIoUtils::readInt32(stream);
  if (count < 0 || count == 1 || count > MAX_SAVED_COEFFICIENTS)
    throw lrLoadError("it holds " + std::to_string(count) + " coefficients of a multiple fit, where a fit has 2 to " +
                      std::to_string(MAX_SAVED_COEFFICIENTS) + " (or none before it)");
  if (count > 0)
    requireContext();
  for (int32_t i = 0; i < count; ++i) {
    phis.emplace_back(he);
    lrLoadCoefficient(stream, phis.back(), i == 0 ? "the intercept" : "weight " + std::to_string(i));
  }
}

void LinearRegressionEstimator::takeFields(LinearRegressionEstimator& from)
{
  verbosity = from.verbosity;
  distribution = from.distribution;
  minX = from.minX;
  maxX = from.maxX;
  meanX = from.meanX;
  stdX = from.stdX;
  inverseApproximationPrecision = from.inverseApproximationPrecision;
  phi0 = std::move(from.phi0);
  phi1 = std::move(from.phi1);
  phis = std::move(from.phis);
}

std::streamoff LinearRegressionEstimator::load(std::istream& stream)
{
  const std::string name = getClassNameImpl();
  const std::string earlier = describeEarlierForm(stream);
  if (!earlier.empty())
    throw std::runtime_error(name +
                             ": the saved form has no check value: it was saved by an earlier release of this library, "
                             "which saved the settings alone (" +
                             earlier + "); make the estimator again with these settings and save it with this release");
  const std::streampos start = stream.tellg();
  // Kept only once the whole form is read: the form refuses bytes left after the body.
  LinearRegressionEstimator loaded(he);
  CheckedForm::read(stream, name, [&](std::istream& in) {
    const SaveableHeader header(in);
    if (header.className != name)
      header.reportClassNameError(name);
    loaded.readFields(in, header);
  });
  takeFields(loaded);
  markPopulated();
  return stream.tellg() - start;
}

std::string LinearRegressionEstimator::describeEarlierForm(std::istream& stream) const
{
  // An earlier release wrote the 44 bytes of settings alone; a saved form is longer, and starts
  // with its magic, which is no verbosity.
  std::streambuf* buf = stream.rdbuf();
  const std::streampos at = stream.tellg();
  if (buf == nullptr || at == std::streampos(-1) || CheckedForm::isContent(stream))
    return "";
  std::string head(SETTINGS_BYTES + 1, '\0');
  const std::streamsize got = buf->sgetn(head.data(), static_cast<std::streamsize>(head.size()));
  buf->pubseekpos(at, std::ios_base::in);
  if (got != SETTINGS_BYTES)
    return "";
  LinearRegressionEstimator settings(he);
  std::istringstream in(head.substr(0, SETTINGS_BYTES));
  try {
    settings.loadSettings(in);
  } catch (const std::runtime_error&) {
    return "";
  }
  return "inverse approximation precision " + std::to_string(settings.inverseApproximationPrecision) + ", x stated " +
         settings.describeDistribution();
}

} // namespace orvane
