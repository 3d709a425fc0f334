#include "math/algorithms/LinearRegressionEstimator.h"

#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/LinearEquationsSolver.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <stdexcept>
#include <string>

namespace orvane {

// ---- The generator of simulated inputs ----

namespace {

constexpr uint64_t lrMinStdModulus = 2147483647; // 2^31 - 1
constexpr uint64_t lrMinStdMultiplier = 48271;
constexpr double lrMinStdRange = 2147483646.0; // the number of values a draw takes

// lrLoadError returns the refusal of a saved body.
std::runtime_error lrLoadError(const std::string& what)
{
  return std::runtime_error("LinearRegressionEstimator::load - " + what);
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
  if (in.size() != 2)
    throw std::invalid_argument("LinearRegression fit failed. Exactly two inputs were expected. " +
                                std::to_string(in.size()) + " inputs are received.");
  validateInputShape(*in[0]);
  validateInputShape(*in[1]);
  const TTShape& xs = in[0]->getShape();
  const TTShape& ys = in[1]->getShape();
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

void LinearRegressionEstimator::fitSimpleLinearRegression()
{
  TimerSection timer("LinearRegressionEstimator::fit");
  always_assert(inputs.size() > 0);
  double m = 0;
  for (const auto& in : inputs)
    m += in->getShape().getDim(0).getOriginalSize();

  printByVerbosity("Computing total mean:", VERBOSITY_LOW);
  CTileTensor sum(he);
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing sum of data of tile-tensor " + std::to_string(j), VERBOSITY_LOW);
    CTileTensor s(*inputs[j]);
    s.sumOverDim(0);
    if (j == 0)
      sum = std::move(s);
    else
      sum.add(s);
  }
  CTileTensor mean(sum);
  mean.multiplyScalar(1.0 / m);
  const CTileTensor meanX = mean.getSlice(1, 0, 1);
  const CTileTensor meanY = mean.getSlice(1, 1, 1);
  printByVerbosity("Computed total mean", VERBOSITY_LOW);
  printByVerbosity("Computing phi1:", VERBOSITY_LOW);

  CTileTensor sxx(he);
  CTileTensor sxy(he);
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing residues of tile-tensor " + std::to_string(j), VERBOSITY_LOW);
    CTileTensor r(*inputs[j]);
    r.sub(mean);
    // Both roads leave r one chain index lower.
    if (r.getShape().containsUnknownUnusedSlots())
      r.clearUnknowns();
    else
      r.reduceChainIndex();
    CTileTensor rx = r.getSlice(1, 0, 1);
    CTileTensor ry = r.getSlice(1, 1, 1);
    ry.multiply(rx);
    ry.sumOverDim(0);
    rx.square();
    rx.sumOverDim(0);
    if (j == 0) {
      sxy = std::move(ry);
      sxx = std::move(rx);
    } else {
      sxy.add(ry);
      sxx.add(rx);
    }
  }
  const auto [lower, upper] = getInverseBounds(m);
  CTileTensor slope(sxx);
  TTFunctionEvaluator(he).inversePositive(slope, lower, upper, inverseApproximationPrecision);
  slope.multiply(sxy);
  CTileTensor intercept(slope);
  intercept.multiply(meanX);
  intercept.sub(meanY);
  intercept.negate();
  phi1 = std::move(slope);
  phi0 = std::move(intercept);
}

// ---- The multiple fit ----

void LinearRegressionEstimator::fitMultipleLinearRegression(const std::vector<std::shared_ptr<const CTileTensor>>& in)
{
  TimerSection timer("LinearRegressionEstimator::fitMultipleLinearRegression");
  validateInputs(in);
  const CTileTensor& x = *in[0];
  const CTileTensor& y = *in[1];
  const int m = x.getShape().getDim(0).getOriginalSize();
  const int p = x.getShape().getDim(1).getOriginalSize();
  const double invM = 1.0 / m;
  const int s = he.slotCount();

  CTileTensor ySum = y.getSumOverDim(0);
  const CTileTensor yCentred = y.getSub(ySum.getMultiplyScalar(invM));
  std::vector<CTileTensor> cols;
  std::vector<CTileTensor> centred;
  for (int i = 0; i < p; ++i) {
    cols.push_back(x.getSlice(1, i, 1));
    centred.push_back(cols[i].getSub(cols[i].getSumOverDim(0).getMultiplyScalar(invM)));
  }
  // A_ij = sum_k x_ki (x_kj - mean_j), b_i = sum_k x_ki (y_k - mean_y).
  std::vector<CTile> matrixTiles;
  std::vector<CTile> vectorTiles;
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      CTileTensor t = cols[i].getMultiply(centred[j]);
      t.sumOverDim(0);
      matrixTiles.push_back(t.getTileByFlatIndex(0));
    }
    CTileTensor t = cols[i].getMultiply(yCentred);
    t.sumOverDim(0);
    vectorTiles.push_back(t.getTileByFlatIndex(0));
  }
  TTShape aShape({1, 1, s});
  aShape.setOriginalSizes({p, p, 1});
  TTShape bShape({1, s});
  bShape.setOriginalSizes({p, 1});
  CTileTensor a = CTileTensor::internalCreateFromCTileVector(he, aShape, matrixTiles);
  CTileTensor b = CTileTensor::internalCreateFromCTileVector(he, bShape, vectorTiles);
  a.multiplyScalar(invM);
  b.multiplyScalar(invM);

  LinearEquationsSolver solver(he, a, b);
  solver.setVerbosity(verbosity);
  solver.setIterations(inverseApproximationPrecision);
  CTileTensor weights(he);
  solver.solve(weights);
  weights.debugPrint("weights", verbosity, std::cout);

  // The coefficients of this fit only, intercept first.
  std::vector<CTileTensor> res;
  res.emplace_back(he);
  for (int i = 0; i < p; ++i) {
    CTileTensor w = weights.getSlice(0, i, 1);
    w.clearUnknowns();
    w.duplicateOverDim(1);
    w.reorderDims({1, 0});
    res.push_back(std::move(w));
  }
  res[0] = std::move(ySum);
  for (int i = 0; i < p; ++i) {
    cols[i].sumOverDim(0);
    cols[i].multiply(res[i + 1]);
    res[0].sub(cols[i]);
  }
  res[0].multiplyScalar(invM);
  phis = std::move(res);
}

// ---- Plain helpers ----

void LinearRegressionEstimator::encodeEncrypt(std::vector<std::shared_ptr<const CTileTensor>>& out,
                                              const std::vector<std::shared_ptr<const DoubleTensor>>& in) const
{
  if (in.size() != 2)
    throw std::invalid_argument("encodeEncrypt failed: Expecting two inputs, but " + std::to_string(in.size()) +
                                " were received");
  const TTShape shape({he.slotCount(), 1});
  const TTEncoder encoder(he, NONE);
  std::vector<std::shared_ptr<const CTileTensor>> res;
  for (const auto& t : in) {
    auto c = std::make_shared<CTileTensor>(he);
    encoder.encodeEncrypt(*c, shape, *t);
    res.push_back(std::move(c));
  }
  out = std::move(res);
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

std::streamoff LinearRegressionEstimator::save(std::ostream& stream) const
{
  BinIoUtils::writeInt32(stream, verbosity);
  BinIoUtils::writeInt32(stream, distribution);
  BinIoUtils::writeDouble(stream, minX);
  BinIoUtils::writeDouble(stream, maxX);
  BinIoUtils::writeDouble(stream, meanX);
  BinIoUtils::writeDouble(stream, stdX);
  BinIoUtils::writeInt32(stream, inverseApproximationPrecision);
  return SAVED_BYTES;
}

std::streamoff LinearRegressionEstimator::load(std::istream& stream)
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
    throw lrLoadError("minX, maxX, meanX and stdX must be finite");
  if (precision < 0)
    throw lrLoadError("negative inverse approximation precision: " + std::to_string(precision));
  verbosity = static_cast<Verbosity>(v);
  distribution = static_cast<LRDistribution>(d);
  minX = lo;
  maxX = hi;
  meanX = mean;
  stdX = sd;
  inverseApproximationPrecision = precision;
  return SAVED_BYTES;
}

} // namespace orvane
