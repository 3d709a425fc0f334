// Linear regression under encryption: the generator of simulated data against the standard
// engine and values computed independently, the bounds of the inverse, simple and multiple fits
// against plain least squares (mockup, and one SEAL tolerance check), the input checks, the plain
// helpers and the 44 bytes of saved settings with their refusals.

#include "LinAlgTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/CiphertextMemory.h"
#include "hebase/Encoder.h"
#include "hebase/utils/LoopIterationObserver.h"
#include "math/algorithms/LinearRegressionEstimator.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

using Lre = LinearRegressionEstimator;

// lrRows returns the rows of a [rows, cols] tensor.
std::vector<std::vector<double>> lrRows(const DoubleTensor& t)
{
  std::vector<std::vector<double>> res(t.getDimSize(0), std::vector<double>(t.getDimSize(1)));
  for (int i = 0; i < t.getDimSize(0); ++i)
    for (int j = 0; j < t.getDimSize(1); ++j)
      res[i][j] = t.at(i, j);
  return res;
}

// LrPlainFit is y = phi0 + phi1 x by least squares in the clear.
struct LrPlainFit
{
  double phi0;
  double phi1;
};

LrPlainFit lrPlainSimpleFit(const std::vector<std::vector<double>>& rows)
{
  double mx = 0;
  double my = 0;
  for (const auto& r : rows) {
    mx += r[0];
    my += r[1];
  }
  mx /= rows.size();
  my /= rows.size();
  double sxx = 0;
  double sxy = 0;
  for (const auto& r : rows) {
    sxx += (r[0] - mx) * (r[0] - mx);
    sxy += (r[0] - mx) * (r[1] - my);
  }
  const double phi1 = sxy / sxx;
  return {my - phi1 * mx, phi1};
}

// lrPlainMultipleFit returns intercept and weights of the least-squares fit of y on the columns
// of x: the centred normal equations solved by Gaussian elimination with partial pivoting.
std::vector<double> lrPlainMultipleFit(const std::vector<std::vector<double>>& x, const std::vector<double>& y)
{
  const int m = static_cast<int>(x.size());
  const int p = static_cast<int>(x[0].size());
  std::vector<double> mean(p, 0.0);
  double my = 0;
  for (int k = 0; k < m; ++k) {
    for (int i = 0; i < p; ++i)
      mean[i] += x[k][i] / m;
    my += y[k] / m;
  }
  std::vector<std::vector<double>> a(p, std::vector<double>(p + 1, 0.0));
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j)
      for (int k = 0; k < m; ++k)
        a[i][j] += (x[k][i] - mean[i]) * (x[k][j] - mean[j]);
    for (int k = 0; k < m; ++k)
      a[i][p] += (x[k][i] - mean[i]) * (y[k] - my);
  }
  for (int c = 0; c < p; ++c) {
    int pivot = c;
    for (int r = c + 1; r < p; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
        pivot = r;
    std::swap(a[c], a[pivot]);
    for (int r = 0; r < p; ++r)
      if (r != c) {
        const double f = a[r][c] / a[c][c];
        for (int j = c; j <= p; ++j)
          a[r][j] -= f * a[c][j];
      }
  }
  std::vector<double> res(p + 1);
  res[0] = my;
  for (int i = 0; i < p; ++i) {
    res[i + 1] = a[i][p] / a[i][i];
    res[0] -= res[i + 1] * mean[i];
  }
  return res;
}

// lrCanonical is a uniform real in [0, 1) as the standard library builds it from two draws.
double lrCanonical(std::minstd_rand& g) { return std::generate_canonical<double, 53>(g); }

// LrNormal is the polar method written out against the standard engine: the first value of a
// pair is returned, the second kept.
struct LrNormal
{
  double mean;
  double stddev;
  double kept = 0;
  bool hasKept = false;

  double next(std::minstd_rand& g)
  {
    double v;
    if (hasKept) {
      v = kept;
      hasKept = false;
    } else {
      double x, y, w;
      do {
        x = 2.0 * lrCanonical(g) - 1.0;
        y = 2.0 * lrCanonical(g) - 1.0;
        w = x * x + y * y;
      } while (w > 1.0 || w == 0.0);
      const double mult = std::sqrt(-2 * std::log(w) / w);
      v = x * mult;
      kept = y * mult;
      hasKept = true;
    }
    return v * stddev + mean;
  }
};

// lrMultipleData returns x [samples, p] and y [samples, 1] simulated with normal features.
std::pair<DoubleTensor, DoubleTensor> lrMultipleData(const std::vector<double>& phi, double stdX, int samples,
                                                     double noise, int seed)
{
  DoubleTensor x;
  DoubleTensor y;
  Lre::getSimulatedInputsNormalMultipleLR(x, y, phi, 0.5, stdX, samples, noise, seed);
  return {x, y};
}

std::vector<double> lrColumn(const DoubleTensor& y)
{
  std::vector<double> res(y.getDimSize(0));
  for (int k = 0; k < y.getDimSize(0); ++k)
    res[k] = y.at(k, 0);
  return res;
}

// lrBody returns the saved settings of an estimator.
std::string lrBody(const Lre& e)
{
  std::ostringstream out;
  EXPECT_EQ(e.saveSettings(out), 44);
  return out.str();
}

// lrSettings returns the saved settings of an estimator as text, to compare two estimators.
std::string lrSettings(const Lre& e)
{
  std::ostringstream out;
  out.precision(17);
  out << e.getVerbosity() << " " << e.getDistribution() << " " << e.getMinX() << " " << e.getMaxX() << " "
      << e.getMeanX() << " " << e.getStdX() << " " << e.getInverseApproximationPrecision();
  return out.str();
}

} // namespace

// ---------------------------------------------------------------- simulated data

TEST(LinearRegressionEstimatorTest, GeneratorMatchesTheStandardEngine)
{
  Lre::MinStdRandom one(1);
  EXPECT_EQ(one.next(), 48271u);
  EXPECT_EQ(one.next(), 182605794u);
  EXPECT_EQ(one.next(), 1291394886u);

  // Seeds are taken modulo 2^31 - 1, 0 standing for 1; the draws are those of std::minstd_rand,
  // and a uniform real is std::generate_canonical scaled to its interval.
  for (int seed : {0, 1, 2147483647, -1, 12345, -2147483647 - 1}) {
    Lre::MinStdRandom ours(seed);
    int64_t reduced = seed % 2147483647LL;
    if (reduced < 0)
      reduced += 2147483647;
    std::minstd_rand ref(static_cast<std::minstd_rand::result_type>(reduced));
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(ours.next(), ref()) << "seed " << seed << " draw " << i;
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(ours.uniform(-3.0, 5.0), lrCanonical(ref) * 8.0 - 3.0) << "seed " << seed << " draw " << i;
  }
  Lre::MinStdRandom zero(0);
  Lre::MinStdRandom big(2147483647);
  for (int i = 0; i < 10; ++i) {
    const uint32_t v = zero.next();
    EXPECT_EQ(big.next(), v);
  }

  // Normal values: a kept value per distribution object, one generator shared.
  Lre::MinStdRandom ours(5);
  std::minstd_rand ref(5);
  Lre::NormalValues a(0, 1);
  Lre::NormalValues b(10, 2);
  LrNormal refA{0, 1};
  LrNormal refB{10, 2};
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(a.next(ours), refA.next(ref)) << i;
    ASSERT_EQ(b.next(ours), refB.next(ref)) << i;
    ASSERT_EQ(b.next(ours), refB.next(ref)) << i;
  }
}

TEST(LinearRegressionEstimatorTest, SimulatedInputsAreBitExact)
{
  // Values computed apart from this library, from the recurrence, the two-draw uniform and the
  // polar method with integer arithmetic and the C library's log and sqrt.
  const auto uniform = lrRows(Lre::getSimulatedInputsUniformSimpleLR(1.5, -2, 0, 4, 3, 1));
  const std::vector<std::vector<double>> uniformExpected = {{2.974049806129059, -5.687835515917037},
                                                            {2.2415597126080242, -3.390591211953925},
                                                            {3.9803381932281012, -5.077874716540574}};
  EXPECT_EQ(uniform, uniformExpected);
  const auto normal = lrRows(Lre::getSimulatedInputsNormalSimpleLR(0.5, 2, 1, 3, 3, 7));
  const std::vector<std::vector<double>> normalExpected = {{-0.9662272524565356, -0.8994265891587876},
                                                           {4.266836431688853, 7.585498086358406},
                                                           {1.9425321014244432, 6.170227491934016}};
  EXPECT_EQ(normal, normalExpected);
  DoubleTensor x;
  DoubleTensor y;
  Lre::getSimulatedInputsNormalMultipleLR(x, y, {1, 2, -3}, 0.5, 2, 2, 0.1, 42);
  const std::vector<std::vector<double>> xExpected = {{-2.566580627513021, 0.909403201382023},
                                                      {0.26426503197369366, 0.4961801778780778}};
  EXPECT_EQ(lrRows(x), xExpected);
  EXPECT_EQ(lrColumn(y), (std::vector<double>{-6.649125291043653, -0.11563817353806946}));

  // Against the standard engine: the noise first, then x.
  std::minstd_rand ref(9);
  LrNormal eps{0, 1};
  const auto rows = lrRows(Lre::getSimulatedInputsUniformSimpleLR(0.25, 3, -1, 2, 40, 9));
  for (int i = 0; i < 40; ++i) {
    const double e = eps.next(ref);
    const double xv = lrCanonical(ref) * 3.0 - 1.0;
    ASSERT_EQ(rows[i][0], xv) << i;
    ASSERT_EQ(rows[i][1], e + (3 * xv + 0.25)) << i;
  }
  // Seed 0 equals seed 1.
  EXPECT_EQ(lrRows(Lre::getSimulatedInputsNormalSimpleLR(0, 1, 0, 1, 5, 0)),
            lrRows(Lre::getSimulatedInputsNormalSimpleLR(0, 1, 0, 1, 5, 1)));
}

TEST(LinearRegressionEstimatorTest, SimulatedMultipleInputs)
{
  EXPECT_EQ(errorOf<std::invalid_argument>([] { lrMultipleData({1}, 1, 4, 1, 1); }),
            "Input simulation for LinearRegression failed: \"phi\" vector must be of size 2 or more. The given "
            "vector is of size 1.");
  const auto [x, y] = lrMultipleData({1, 2}, 1, 6, 0.5, 3);
  EXPECT_EQ(x.getShape(), (std::vector<int>{6, 1}));
  EXPECT_EQ(y.getShape(), (std::vector<int>{6, 1}));
  // Without noise y is exactly the model.
  const auto [x3, y3] = lrMultipleData({-1, 2, 0.5, 3}, 2, 7, 0, 4);
  EXPECT_EQ(x3.getShape(), (std::vector<int>{7, 3}));
  for (int k = 0; k < 7; ++k)
    EXPECT_EQ(y3.at(k, 0), -1 + 2 * x3.at(k, 0) + 0.5 * x3.at(k, 1) + 3 * x3.at(k, 2)) << k;
}

// ---------------------------------------------------------------- simple fit

TEST(LinearRegressionEstimatorTest, InverseBounds)
{
  auto he = linAlgEmpty(16, 4);
  Lre e(*he);
  struct Case
  {
    LRDistribution distribution;
    double minX, maxX, meanX, stdX, m;
    double lower, upper;
  };
  const double s12 = 3 * std::sqrt(12.0 / 180);
  const double t100 = std::sqrt(198.0) * 4;
  const Case cases[] = {
      {LR_UNIFORM_DISTRIBUTION, 0, 1, 0, 1, 12, 1 - s12, 1 + s12},
      {LR_UNIFORM_DISTRIBUTION, -1, 1, 0, 1, 1, 0, 4.0 / 12 + 3 * std::sqrt(16.0 / 180)},
      {LR_NORMAL_DISTRIBUTION, 0, 1, 5, 1, 3, 0, 8},
      {LR_NORMAL_DISTRIBUTION, 0, 1, 0, 2, 100, 396 - 3 * t100, 396 + 3 * t100},
      {LR_UNKNOWN_DISTRIBUTION, -1, 3, 0, 1, 10, 0, 40},
      {LR_UNKNOWN_DISTRIBUTION, 2, 2, 0, 1, 10, 0, 0},
  };
  for (const Case& c : cases) {
    e.setDistribution(c.distribution);
    e.setMinX(c.minX);
    e.setMaxX(c.maxX);
    e.setMeanX(c.meanX);
    e.setStdX(c.stdX);
    const auto [lower, upper] = e.getInverseBounds(c.m);
    EXPECT_NEAR(lower, c.lower, 1e-12) << c.distribution << " m=" << c.m;
    EXPECT_NEAR(upper, c.upper, 1e-12) << c.distribution << " m=" << c.m;
  }
  EXPECT_NEAR(cases[0].lower, 0.2254, 1e-4);
  EXPECT_NEAR(cases[0].upper, 1.7746, 1e-4);
}

TEST(LinearRegressionEstimatorTest, SimpleFitMatchesLeastSquares)
{
  struct Case
  {
    const char* name;
    LRDistribution distribution;
    std::vector<int> batchSizes;
  };
  const Case cases[] = {
      {"uniform, one full batch", LR_UNIFORM_DISTRIBUTION, {16}},
      {"uniform, three batches", LR_UNIFORM_DISTRIBUTION, {16, 10, 30}},
      {"normal, two batches", LR_NORMAL_DISTRIBUTION, {20, 12}},
      {"unknown, one batch", LR_UNKNOWN_DISTRIBUTION, {12}},
  };
  for (const Case& c : cases) {
    auto he = linAlgMockup(16, 24);
    Lre e(*he);
    e.setDistribution(c.distribution);
    e.setInverseApproximationPrecision(c.distribution == LR_UNIFORM_DISTRIBUTION ? 5 : 12);
    // Each kind is given the settings it reads alone: the others, left unused, would be refused.
    if (c.distribution == LR_NORMAL_DISTRIBUTION) {
      e.setMeanX(1);
      e.setStdX(0.5);
    } else {
      e.setMinX(-1);
      e.setMaxX(2);
    }
    std::vector<std::vector<double>> all;
    int seed = 3;
    for (int samples : c.batchSizes) {
      const DoubleTensor data = c.distribution == LR_NORMAL_DISTRIBUTION
                                    ? Lre::getSimulatedInputsNormalSimpleLR(0.7, -1.3, 1, 0.5, samples, seed++)
                                    : Lre::getSimulatedInputsUniformSimpleLR(0.7, -1.3, -1, 2, samples, seed++);
      e.addInput(std::make_shared<CTileTensor>(linAlgEncrypt(*he, {16, 1}, data)));
      for (const auto& r : lrRows(data))
        all.push_back(r);
    }
    e.fitSimpleLinearRegression();
    const LrPlainFit plain = lrPlainSimpleFit(all);
    const DoubleTensor phi0 = algDecrypt(e.getPhi0());
    const DoubleTensor phi1 = algDecrypt(e.getPhi1());
    EXPECT_EQ(e.getPhi1().getShape().getNumDims(), 2) << c.name;
    EXPECT_EQ(phi1.size(), 1) << c.name;
    EXPECT_NEAR(phi1.at(0), plain.phi1, 1e-6 * std::fabs(plain.phi1)) << c.name;
    EXPECT_NEAR(phi0.at(0), plain.phi0, 1e-6) << c.name;
    // Noise of standard deviation 1: the model within a loose margin.
    EXPECT_NEAR(phi1.at(0), -1.3, 1.5) << c.name;
  }
}

TEST(LinearRegressionEstimatorTest, SimpleFitRoadsEndAtOneChainIndex)
{
  // The residues of a partly filled tile have unknown unused slots, which a mask clears; those of
  // full tiles have none and lose a chain index instead: both end at the same chain index, so
  // batches of either kind add up.
  auto he = linAlgMockup(16, 24);
  const DoubleTensor full = Lre::getSimulatedInputsUniformSimpleLR(2, 0.5, 0, 1, 16, 11);
  const DoubleTensor partial = Lre::getSimulatedInputsUniformSimpleLR(2, 0.5, 0, 1, 10, 12);
  std::vector<int> chainIndexes;
  for (const DoubleTensor* data : {&full, &partial}) {
    Lre e(*he);
    e.addInput(std::make_shared<CTileTensor>(linAlgEncrypt(*he, {16, 1}, *data)));
    e.fitSimpleLinearRegression();
    EXPECT_NEAR(algDecrypt(e.getPhi1()).at(0), lrPlainSimpleFit(lrRows(*data)).phi1, 1e-6);
    chainIndexes.push_back(e.getPhi1().getChainIndex());
  }
  EXPECT_EQ(chainIndexes[0], chainIndexes[1]);
}

TEST(LinearRegressionEstimatorTest, SimpleFitRefusals)
{
  auto he = linAlgMockup(16, 24);
  Lre e(*he);
  EXPECT_EQ(assertConditionOf([&] { e.fitSimpleLinearRegression(); }), "inputs.size() > 0");
  const std::string msg = "expecting input tensor to be of shape [samples/slotCount, 2/1]";
  const CTileTensor threeDims = linAlgEncrypt(*he, {16, 1, 1}, DoubleTensor({4, 2, 1}));
  const CTileTensor threeCols = linAlgEncrypt(*he, {16, 1}, DoubleTensor({4, 3}));
  const CTileTensor wideTile = linAlgEncrypt(*he, {8, 2}, DoubleTensor({4, 2}));
  for (const CTileTensor* t : {&threeDims, &threeCols, &wideTile})
    EXPECT_EQ(linAlgShapeError([&] { e.addInput(std::make_shared<CTileTensor>(*t)); }), msg) << t->getShape();
  // A stated distribution that states no values: its inverse's range would be empty (an upper
  // bound of 0, which the inverse refused with a message of its own) or meaningless (a least x
  // above the greatest gave a negative width whose square looked fine). The texts named the fields
  // (minX, stdX) rather than the setters.
  const std::string fixRange = "; call setMinX with the least x the samples may take and setMaxX with the greatest "
                               "(x.min() and x.max() of the training data)";
  const struct
  {
    const char* name;
    LRDistribution distribution;
    double minX, maxX;
    int samples;
    std::string message;
  } cases[] = {
      {"unknown, equal bounds", LR_UNKNOWN_DISTRIBUTION, 1, 1, 8,
       "LinearRegressionEstimator: setMinX and setMaxX are both 1: the stated unknown distribution of x has no "
       "spread, and the fit's slope divides by the spread of x" +
           fixRange + ", which differ where x varies"},
      {"uniform, least above greatest", LR_UNIFORM_DISTRIBUTION, 2, -1, 8,
       "LinearRegressionEstimator: setMinX (2) is above setMaxX (-1): the stated uniform distribution of x on [2, "
       "-1] holds no values" +
           fixRange + " (here, swapped)"},
      {"normal, one sample", LR_NORMAL_DISTRIBUTION, 0, 1, 1,
       "LinearRegressionEstimator: the fit needs at least 2 samples, and was given 1 (the stated distribution of x "
       "bounds their sum of squared deviations from the mean by [0, 0]): add more samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lre flat(*he);
    flat.setDistribution(c.distribution);
    flat.setMinX(c.minX);
    flat.setMaxX(c.maxX);
    flat.addInput(std::make_shared<CTileTensor>(
        linAlgEncrypt(*he, {16, 1}, Lre::getSimulatedInputsUniformSimpleLR(0, 1, 0, 1, c.samples, 1))));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { flat.fitSimpleLinearRegression(); }), c.message);
    EXPECT_FALSE(flat.getPhi1().getIsPacked());
  }
}

// The setters of the stated distribution refuse what no distribution holds, naming the setter, the
// value and the fix, and change nothing: a NaN bound was kept and refused only by the fit, in a
// text that named the estimator's fields.
TEST(LinearRegressionEstimatorTest, DistributionSettersRefuseWhatHoldsNoValues)
{
  auto he = linAlgMockup(16, 1);
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::string fixRange = "; call setMinX with the least x the samples may take and setMaxX with the greatest "
                               "(x.min() and x.max() of the training data)";
  const std::string fixStd = "the stated normal distribution of x needs a positive, finite standard deviation, as "
                             "the fit's slope divides by the spread of x; call setStdX with the standard deviation "
                             "of x (x.std() of the training data)";
  const struct
  {
    const char* name;
    std::function<void(Lre&)> set;
    std::string message;
  } cases[] = {
      {"least x NaN", [&](Lre& e) { e.setMinX(nan); },
       "setMinX is nan: the stated uniform distribution of x needs a finite least value" + fixRange},
      {"greatest x infinite", [&](Lre& e) { e.setMaxX(inf); },
       "setMaxX is inf: the stated uniform distribution of x needs a finite greatest value" + fixRange},
      {"mean NaN", [&](Lre& e) { e.setMeanX(nan); },
       "setMeanX is nan: the stated normal distribution of x needs a finite mean; call setMeanX with the mean of x "
       "(x.mean() of the training data)"},
      {"standard deviation 0", [&](Lre& e) { e.setStdX(0); }, "setStdX is 0: " + fixStd},
      {"standard deviation -1", [&](Lre& e) { e.setStdX(-1); }, "setStdX is -1: " + fixStd},
      {"standard deviation NaN", [&](Lre& e) { e.setStdX(nan); }, "setStdX is nan: " + fixStd},
      {"standard deviation infinite", [&](Lre& e) { e.setStdX(inf); }, "setStdX is inf: " + fixStd},
      {"kind 7", [&](Lre& e) { e.setDistribution(static_cast<LRDistribution>(7)); },
       "setDistribution is 7, not a distribution of x; call setDistribution with LR_UNIFORM_DISTRIBUTION, "
       "LR_NORMAL_DISTRIBUTION or LR_UNKNOWN_DISTRIBUTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lre e(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.set(e); }), "LinearRegressionEstimator: " + c.message);
    EXPECT_EQ(e.getDistribution(), LR_UNIFORM_DISTRIBUTION);
    EXPECT_EQ(e.getMinX(), 0);
    EXPECT_EQ(e.getMaxX(), 1);
    EXPECT_EQ(e.getMeanX(), 0);
    EXPECT_EQ(e.getStdX(), 1);
  }
  // Each bound alone may cross the other while both are set: the fit checks them together.
  Lre e(*he);
  e.setMinX(5);
  e.setMaxX(6);
  EXPECT_NO_THROW(e.validateDistribution());
}

// Settings of the kind of distribution not chosen were silently unused: a mean and standard
// deviation beside the default uniform distribution, which the fit then took on [0, 1]. They are
// refused where the fit reads the distribution (in any order of the setters), naming them, what the
// chosen kind reads, and the fix; at their defaults they pass.
TEST(LinearRegressionEstimatorTest, SettingsOfTheKindNotChosenAreRefused)
{
  auto he = linAlgMockup(16, 1);
  const struct
  {
    const char* name;
    std::function<void(Lre&)> set;
    std::string message;
  } cases[] = {
      {"mean and standard deviation beside uniform",
       [](Lre& e) {
         e.setMeanX(3);
         e.setStdX(2);
       },
       "setMeanX is 3 and setStdX is 2, which the stated uniform distribution of x does not read (it reads its least "
       "and greatest x, setMinX = 0 and setMaxX = 1): call setDistribution with LR_NORMAL_DISTRIBUTION to state x "
       "normal of mean 3 and standard deviation 2, or leave them at their defaults, 0 and 1"},
      {"standard deviation beside unknown",
       [](Lre& e) {
         e.setDistribution(LR_UNKNOWN_DISTRIBUTION);
         e.setStdX(0.25);
       },
       "setStdX is 0.25, which the stated unknown distribution of x does not read (it reads its least and greatest "
       "x, setMinX = 0 and setMaxX = 1): call setDistribution with LR_NORMAL_DISTRIBUTION to state x normal of mean "
       "0 and standard deviation 0.25, or leave it at its default, 1"},
      {"bounds beside normal",
       [](Lre& e) {
         e.setMaxX(4);
         e.setMinX(-1);
         e.setDistribution(LR_NORMAL_DISTRIBUTION);
       },
       "setMinX is -1 and setMaxX is 4, which the stated normal distribution of x does not read (it reads its mean "
       "and standard deviation, setMeanX = 0 and setStdX = 1): call setDistribution with LR_UNIFORM_DISTRIBUTION to "
       "state x uniform on [-1, 4], or leave them at their defaults, 0 and 1"},
      {"swapped bounds beside normal",
       [](Lre& e) {
         e.setMinX(2);
         e.setDistribution(LR_NORMAL_DISTRIBUTION);
       },
       "setMinX is 2, which the stated normal distribution of x does not read (it reads its mean and standard "
       "deviation, setMeanX = 0 and setStdX = 1): leave it at its default, 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lre e(*he);
    c.set(e);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.validateDistribution(); }),
              "LinearRegressionEstimator: " + c.message);
  }
  Lre e(*he);
  e.setDistribution(LR_NORMAL_DISTRIBUTION);
  e.setMinX(0);
  e.setMaxX(1);
  EXPECT_NO_THROW(e.validateDistribution());
}

// ---------------------------------------------------------------- multiple fit

TEST(LinearRegressionEstimatorTest, MultipleFitMatchesLeastSquares)
{
  struct Case
  {
    std::vector<double> phi;
    int samples;
  };
  const Case cases[] = {
      {{0.5, 2}, 16},           // one feature: intercept and weight
      {{1, -2, 0.75}, 40},      // two features, the last tile partly used
      {{-0.5, 1, 0.5, -1}, 24}, // three features
      {{0.3, 1, -1}, 5},        // five samples: the sums add a window of 8 of the 16 slots
      {{0.3, 1, -1}, 3},        // three, a window of 4
  };
  for (const Case& c : cases) {
    auto he = linAlgMockup(16, 40);
    Lre e(*he);
    e.setInverseApproximationPrecision(13);
    const auto [x, y] = lrMultipleData(c.phi, 1, c.samples, 0.3, 17);
    std::vector<std::shared_ptr<const CTileTensor>> inputs;
    e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
    e.fitMultipleLinearRegression(inputs);
    const std::vector<double> got = e.decryptDecodePhi();
    const std::vector<double> expected = lrPlainMultipleFit(lrRows(x), lrColumn(y));
    ASSERT_EQ(got.size(), c.phi.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], expected[i], 1e-6 * std::max(1.0, std::fabs(expected[i]))) << c.samples << " phi" << i;
      // A few samples fit their noise too.
      if (c.samples >= 16)
        EXPECT_NEAR(got[i], c.phi[i], 0.5) << c.samples << " phi" << i;
    }
    // Every coefficient is a [1/s, 1/1] tensor holding its value in every slot, or, where the samples
    // fill part of one tile, in slot 0 with the others unknown.
    for (size_t i = 0; i < got.size(); ++i) {
      const CTileTensor& phi = e.getPhis()[i];
      EXPECT_EQ(phi.getShape().getDim(0).getTileSize(), 16);
      EXPECT_EQ(phi.getShape().getDim(1).getTileSize(), 1);
      EXPECT_EQ(phi.getShape().getDim(0).isFullyDuplicated(), c.samples >= 16) << c.samples << " phi" << i;
      EXPECT_EQ(phi.getShape().containsUnknownUnusedSlots(), c.samples < 16) << c.samples << " phi" << i;
    }
  }
}

// Both fits take the levels they count, no more: on a context of exactly that depth the fit
// matches least squares, and one level fewer is refused before any work (before, the multiple
// fit ran out of levels at its last step, "Given chain index is out of range ... CI= -1").
TEST(LinearRegressionEstimatorTest, FitsAskForTheLevelsTheyConsume)
{
  struct Case
  {
    std::vector<double> phi;
    int precision;
    int levels; // the known answer: features + precision + 9
  };
  const Case cases[] = {{{0.5, 2}, 5, 15}, {{1, -2, 0.75}, 7, 18}, {{-0.5, 1, 0.5, -1}, 9, 21}};
  for (const Case& c : cases) {
    const int p = static_cast<int>(c.phi.size()) - 1;
    EXPECT_EQ(Lre(*linAlgMockup(16, 4)).getMultipleFitLevels(p), p + 5 + 9) << "default precision";
    // One level short, the refusal names the depth that holds the fit, which is then applied.
    std::vector<int> depths = {c.levels - 1};
    for (std::size_t d = 0; d < depths.size(); ++d) {
      const int depth = depths[d];
      auto he = linAlgMockup(16, depth);
      Lre e(*he);
      e.setInverseApproximationPrecision(c.precision);
      EXPECT_EQ(e.getMultipleFitLevels(p), c.levels);
      // Features of variance 5^(1 / 2p): det(C)^2 near 5, in the range of every precision.
      const auto [x, y] = lrMultipleData(c.phi, std::pow(5, 0.25 / p), 64, 0.3, 17);
      std::vector<std::shared_ptr<const CTileTensor>> inputs;
      e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
      if (depth < c.levels) {
        const std::string error = errorOf<std::invalid_argument>([&] { e.fitMultipleLinearRegression(inputs); });
        EXPECT_EQ(error.rfind("LinearRegressionEstimator.fit_multiple_linear_regression (" + std::to_string(p) +
                                  " features, inverse approximation precision " + std::to_string(c.precision) +
                                  ") needs " + std::to_string(c.levels) + " levels, but its input is at chain index " +
                                  std::to_string(depth) + ": out of levels",
                              0),
                  0u)
            << error;
        const std::string call = "larger multiplication depth leaves more levels: multiplication_depth ";
        const std::size_t at = error.find(call);
        ASSERT_NE(at, std::string::npos) << error;
        const int named = std::stoi(error.substr(at + call.size()));
        EXPECT_EQ(error.substr(at + call.size()), std::to_string(c.levels) + " holds this fit (this context's is " +
                                                      std::to_string(depth) +
                                                      "), its input encrypted again under that requirement");
        depths.push_back(named);
        continue;
      }
      e.fitMultipleLinearRegression(inputs);
      const std::vector<double> got = e.decryptDecodePhi();
      const std::vector<double> expected = lrPlainMultipleFit(lrRows(x), lrColumn(y));
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-3 * std::max(1.0, std::fabs(expected[i]))) << depth << " phi" << i;
    }
  }
  const DoubleTensor data = Lre::getSimulatedInputsUniformSimpleLR(0.7, -1.3, 0, 1, 16, 5);
  for (int depth : {11, 10}) {
    auto he = linAlgMockup(16, depth);
    Lre e(*he);
    EXPECT_EQ(e.getSimpleFitLevels(), 11);
    e.addInput(std::make_shared<CTileTensor>(linAlgEncrypt(*he, {16, 1}, data)));
    if (depth < 11) {
      const std::string error = errorOf<std::invalid_argument>([&] { e.fitSimpleLinearRegression(); });
      EXPECT_EQ(error.rfind("The simple linear-regression fit (inverse approximation precision "
                            "5) needs 11 levels, but its input is at chain index 10",
                            0),
                0u)
          << error;
      continue;
    }
    e.fitSimpleLinearRegression();
    EXPECT_NEAR(algDecrypt(e.getPhi1()).at(0), lrPlainSimpleFit(lrRows(data)).phi1, 1e-6);
  }
}

TEST(LinearRegressionEstimatorTest, MultipleFitInputRange)
{
  // det(C)^2 of the features' covariance C must lie where the solver's inverse is accurate:
  // features of variance 1/442 (scikit-learn's scaled diabetes data) fitted to weights near 0;
  // they are refused, naming the factor that brings det(C)^2 to 5, and with it the fit agrees
  // with least squares.
  struct Case
  {
    const char* name;
    double stdX;
    int precision;
    bool refused;
  };
  const Case cases[] = {
      {"diabetes scale, precision 5", std::sqrt(1.0 / 442), 5, true},
      {"diabetes scale, precision 13", std::sqrt(1.0 / 442), 13, true},
      {"variance 0.5, precision 5", std::sqrt(0.5), 5, true},
      {"variance 4, precision 13", 2, 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto he = linAlgMockup(16, 40);
    Lre e(*he);
    e.setInverseApproximationPrecision(c.precision);
    const auto [lo, hi] = e.getDeterminantRange();
    const auto [x, y] = lrMultipleData({1.52, 7.77, 3.78}, c.stdX, 40, 0.05, 9);
    std::vector<std::shared_ptr<const CTileTensor>> inputs;
    const std::string error = errorOf<std::invalid_argument>([&] {
      e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
    });
    ASSERT_EQ(
        error.rfind("LinearRegressionEstimator.encode_encrypt: the features are outside the range the fit assumes: the "
                    "squared determinant of their covariance matrix is ",
                    0),
        0u)
        << error;
    EXPECT_NE(error.find("where the fit's inverse (precision " + std::to_string(c.precision) + ") is accurate to 1e-3"),
              std::string::npos)
        << error;
    EXPECT_TRUE(inputs.empty());

    // The factor the message names, applied to every feature, brings the fit into its range.
    const std::size_t at = error.find("Multiply every feature by ") + 26;
    const double factor = std::stod(error.substr(at));
    DoubleTensor scaled = x;
    for (int k = 0; k < x.getDimSize(0); ++k)
      for (int i = 0; i < x.getDimSize(1); ++i)
        scaled.at(k, i) *= factor;
    e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(scaled), std::make_shared<DoubleTensor>(y)});
    e.fitMultipleLinearRegression(inputs);
    std::vector<double> got = e.decryptDecodePhi();
    for (std::size_t i = 1; i < got.size(); ++i)
      got[i] *= factor;
    const std::vector<double> expected = lrPlainMultipleFit(lrRows(x), lrColumn(y));
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[i], 2e-3 * std::max(1.0, std::fabs(expected[i]))) << "phi" << i;
    EXPECT_LT(lo, 5);
    EXPECT_GT(hi, 5);
  }
  // The ranges of the default precision and of 13.
  auto he = linAlgMockup(16, 8);
  Lre e(*he);
  EXPECT_NEAR(e.getDeterminantRange().first, 0.97, 0.01);
  EXPECT_NEAR(e.getDeterminantRange().second, 9.03, 0.01);
  e.setInverseApproximationPrecision(13);
  EXPECT_NEAR(e.getDeterminantRange().first, 0.0042, 1e-4);
  EXPECT_NEAR(e.getDeterminantRange().second, 9.996, 1e-3);
}

// Features the fit cannot weigh: fewer samples than the weights and the intercept are refused by
// their counts, and features that are a combination of the others, whether their determinant is 0
// or only rounding, by that cause; neither names a scaling factor, which could not help.
TEST(LinearRegressionEstimatorTest, FeaturesNoScalingFitsAreRefusedByTheirCause)
{
  struct Case
  {
    const char* name;
    int samples;
    int features;
    bool combined;       // the last feature is a combination of the others
    std::string message; // its start
  };
  const std::string head = "LinearRegressionEstimator.encode_encrypt: ";
  const std::string combination = head + "the features are outside the range the fit assumes: the determinant of "
                                         "their covariance matrix is ";
  const Case cases[] = {
      {"one sample, one feature", 1, 1, false,
       head + "x_train holds 1 sample of 1 feature, too few to fit 1 weight and the intercept: give at least 2 "
              "samples"},
      {"one sample, three features", 1, 3, false,
       head + "x_train holds 1 sample of 3 features, too few to fit 3 weights and the intercept: give at least 4 "
              "samples"},
      {"two samples, two features", 2, 2, false,
       head + "x_train holds 2 samples of 2 features, too few to fit 2 weights and the intercept: give at least 3 "
              "samples, or at most 1 feature"},
      {"three samples, three features", 3, 3, false,
       head + "x_train holds 3 samples of 3 features, too few to fit 3 weights and the intercept: give at least 4 "
              "samples, or at most 2 features"},
      {"four samples, four features", 4, 4, false,
       head + "x_train holds 4 samples of 4 features, too few to fit 4 weights and the intercept: give at least 5 "
              "samples, or at most 3 features"},
      {"a combination, singular to rounding", 8, 4, true, combination},
  };
  auto he = linAlgMockup(16, 8);
  const Lre e(*he);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> phi(c.features + 1, 1.0);
    auto [x, y] = lrMultipleData(phi, 0.7, c.samples, 0.1, 11);
    if (c.combined)
      for (int k = 0; k < c.samples; ++k)
        x.at(k, c.features - 1) = 0.37 * x.at(k, 0) + 0.61 * x.at(k, 1) - 1.13 * x.at(k, 2);
    std::vector<std::shared_ptr<const CTileTensor>> out;
    const std::string error = errorOf<std::invalid_argument>([&] {
      e.encodeEncrypt(out, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
    });
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(error.find("Multiply"), std::string::npos) << error;
    if (c.combined) {
      EXPECT_NE(error.find(", zero but for rounding: no scaling brings it into ["), std::string::npos) << error;
      EXPECT_NE(error.find("Remove a feature that is constant or a combination of the others"), std::string::npos)
          << error;
    } else {
      EXPECT_EQ(error, c.message);
    }
    EXPECT_TRUE(out.empty());
  }
  // One sample more than the weights is enough to be judged by the determinant: a factor is named,
  // on a context whose levels hold the fit; on one too shallow for it, that comes first.
  const auto [x, y] = lrMultipleData({0.2, 1, 1}, 0.3, 3, 0.1, 2);
  const auto deep = linAlgMockup(16, 40);
  const Lre fits(*deep);
  std::vector<std::shared_ptr<const CTileTensor>> out;
  const std::string error = errorOf<std::invalid_argument>([&] {
    fits.encodeEncrypt(out, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
  });
  EXPECT_NE(error.find("Multiply every feature by "), std::string::npos) << error;
  const std::string shallow = errorOf<std::invalid_argument>([&] {
    e.encodeEncrypt(out, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
  });
  EXPECT_EQ(shallow.rfind("LinearRegressionEstimator.fit_multiple_linear_regression (2 features, inverse "
                          "approximation precision 5) needs 16 levels, but its input is at chain index 8",
                          0),
            0u)
      << shallow;
}

TEST(LinearRegressionEstimatorTest, SecondMultipleFitReplacesTheFirst)
{
  auto he = linAlgMockup(16, 40);
  Lre e(*he);
  e.setInverseApproximationPrecision(13);
  for (int seed : {1, 2}) {
    const auto [x, y] = lrMultipleData({seed * 3.0, -1, 2}, 1, 20, 0.3, seed);
    std::vector<std::shared_ptr<const CTileTensor>> inputs;
    e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
    e.fitMultipleLinearRegression(inputs);
    const std::vector<double> got = e.decryptDecodePhi();
    const std::vector<double> expected = lrPlainMultipleFit(lrRows(x), lrColumn(y));
    ASSERT_EQ(got.size(), 3u) << seed;
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-6 * std::max(1.0, std::fabs(expected[i]))) << "fit " << seed << " phi" << i;
  }
}

// encodeEncrypt encrypts the features centred and returns their means, encrypted, beside the targets;
// the fit adds them back into the intercept: the coefficients are those of the features as given, for
// each of several encrypted sets, fitted by the estimator that encrypted them or by another on the same
// context, after the tensors were saved and loaded (the means travel with the data; before, they stayed
// in the encrypting estimator's memory, and another fitted the intercept of the centred features).
// Features encrypted otherwise are fitted as they are. The known answer is plain least squares on the
// features as given.
TEST(LinearRegressionEstimatorTest, CentredFeaturesGiveTheInterceptOfTheFeaturesAsGiven)
{
  auto he = linAlgMockup(16, 40);
  Lre e(*he);
  e.setInverseApproximationPrecision(13);
  struct Data
  {
    DoubleTensor x;
    DoubleTensor y;
    std::vector<std::shared_ptr<const CTileTensor>> encrypted;
  };
  std::vector<Data> sets;
  for (const double offset : {300.0, -40.0, 0.0}) {
    auto [x, y] = lrMultipleData({2, -1, 0.5}, 1, 20, 0.3, 5);
    for (int k = 0; k < x.getDimSize(0); ++k) {
      x.at(k, 0) += offset;
      x.at(k, 1) -= offset / 2;
    }
    sets.push_back({x, y, {}});
    e.encodeEncrypt(sets.back().encrypted, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
    ASSERT_EQ(sets.back().encrypted.size(), 3u);
  }
  const auto expectFit = [](const Lre& fitted, const Data& d, const std::string& what) {
    const std::vector<double> got = fitted.decryptDecodePhi();
    const std::vector<double> expected = lrPlainMultipleFit(lrRows(d.x), lrColumn(d.y));
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-6 * std::max(1.0, std::fabs(expected[i])))
          << what << ", mean " << d.x.at(0, 0) << " phi" << i;
  };
  // The first set is fitted after the others were encrypted.
  for (const Data& d : sets) {
    e.fitMultipleLinearRegression(d.encrypted);
    expectFit(e, d, "the encrypting estimator");
  }
  // Saved, loaded and fitted by another estimator.
  for (const Data& d : sets) {
    std::vector<std::shared_ptr<const CTileTensor>> loaded;
    for (const auto& t : d.encrypted) {
      std::stringstream bytes;
      t->save(bytes);
      auto copy = std::make_shared<CTileTensor>(*he);
      copy->load(bytes);
      loaded.push_back(std::move(copy));
    }
    Lre other(*he);
    other.setInverseApproximationPrecision(13);
    other.fitMultipleLinearRegression(loaded);
    expectFit(other, d, "another estimator, on the tensors loaded");
  }
  // Encrypted as given, without the estimator: nothing is added back.
  const Data& d = sets[0];
  const std::vector<std::shared_ptr<const CTileTensor>> direct = {
      std::make_shared<const CTileTensor>(linAlgEncrypt(*he, {16, 1}, d.x)),
      std::make_shared<const CTileTensor>(linAlgEncrypt(*he, {16, 1}, d.y))};
  e.fitMultipleLinearRegression(direct);
  expectFit(e, d, "as given");
}

// The sums of a fit whose samples fill part of one tile add only the window of slots that holds
// them: what lies beyond (on CKKS, the rounding of every product in every slot) does not reach the
// coefficients. Here the slots beyond the window of 8 hold 1000 on the mockup, which computes
// exactly: the coefficients are plain least squares'. Before, every sum took them in.
TEST(LinearRegressionEstimatorTest, SlotsBeyondTheSamplesDoNotReachTheCoefficients)
{
  auto he = linAlgMockup(16, 40);
  Lre e(*he);
  e.setInverseApproximationPrecision(13);
  const auto [x, y] = lrMultipleData({0.5, -1, 2}, 1, 6, 0.3, 3);
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
  std::vector<double> beyond(16, 0.0);
  for (int k = 8; k < 16; ++k)
    beyond[k] = 1000;
  CTile filled(*he);
  Encoder(*he).encodeEncrypt(filled, beyond, inputs[0]->getChainIndex());
  std::vector<std::shared_ptr<const CTileTensor>> noisy;
  for (const auto& t : {inputs[0], inputs[1]}) {
    std::vector<CTile> tiles;
    for (int i = 0; i < t->getNumTilesHeld(); ++i) {
      tiles.push_back(t->getTileByFlatIndex(i));
      tiles.back().add(filled);
    }
    noisy.push_back(
        std::make_shared<const CTileTensor>(CTileTensor::internalCreateFromCTileVector(*he, t->getShape(), tiles)));
  }
  // The features' means as encodeEncrypt returned them.
  e.fitMultipleLinearRegression({noisy[0], noisy[1], inputs[2]});
  const std::vector<double> got = e.decryptDecodePhi();
  const std::vector<double> expected = lrPlainMultipleFit(lrRows(x), lrColumn(y));
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-6 * std::max(1.0, std::fabs(expected[i]))) << "phi" << i;
}

TEST(LinearRegressionEstimatorTest, MultipleFitRefusals)
{
  auto he = linAlgMockup(16, 8);
  const Lre e(*he);
  const auto enc = [&](const std::vector<int>& tiles, const std::vector<int>& sizes) {
    return std::make_shared<const CTileTensor>(linAlgEncrypt(*he, tiles, DoubleTensor(sizes)));
  };
  const auto x = enc({16, 1}, {20, 2});
  const auto y = enc({16, 1}, {20, 1});
  for (size_t n : {0u, 1u, 4u}) {
    const std::vector<std::shared_ptr<const CTileTensor>> in(n, x);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.validateInputs(in); }),
              "LinearRegression fit failed. Two inputs (xTrain, yTrain) or three (with the features' means, as "
              "encode_encrypt returns them) were expected. " +
                  std::to_string(n) + " inputs are received.");
  }
  // The features' means: one value per feature, in every slot of its tile. Anything else is refused
  // with its shape, before any work.
  const auto duplicated = [&](int features) {
    TTShape shape({16, 1});
    shape.setOriginalSizes({1, features});
    shape.getDim(0).setFullyDuplicated();
    auto res = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*res, shape, DoubleTensor({1, features}));
    return std::shared_ptr<const CTileTensor>(res);
  };
  e.validateInputs({x, y, duplicated(2)});
  const std::string meansMsg = "LinearRegressionEstimator.fit_multiple_linear_regression: the third input, the "
                               "features' means, is of shape ";
  const std::string meansFix = ": expecting one value per feature of xTrain (2), each in every slot of its own "
                               "tile, as encode_encrypt returns it. Pass the three tensors encode_encrypt returned, "
                               "in its order, or xTrain and yTrain alone for features fitted as they are";
  for (const auto& [means, shape] :
       {std::pair{duplicated(3), std::string("[*/16, 3]")}, std::pair{duplicated(1), std::string("[*/16, 1]")},
        std::pair{x, std::string("[20/16, 2]")}, std::pair{enc({16, 1}, {1, 2}), std::string("[1/16, 2]")}}) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.validateInputs({x, y, means}); }), meansMsg + shape + meansFix);
    Lre fit(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                fit.fitMultipleLinearRegression({x, y, means});
              }),
              meansMsg + shape + meansFix);
  }
  struct Case
  {
    std::shared_ptr<const CTileTensor> x;
    std::shared_ptr<const CTileTensor> y;
    std::string message;
  };
  const std::string shapeMsg = "LinearRegression fit expects 2 dimensional input with tile sizes [he.slotCount(), 1]";
  const Case cases[] = {
      {enc({16, 1, 1}, {20, 2, 1}), y, shapeMsg},
      {enc({8, 2}, {20, 2}), y, shapeMsg},
      {x, enc({8, 2}, {20, 1}), shapeMsg},
      {x, enc({16}, {20}), shapeMsg},
      {x, enc({16, 1}, {19, 1}),
       "LinearRegression fit failed due to unmatching number of samples between xTrain and yTrain. xTrain has 20 "
       "samples, while yTrain has 19 smaples"},
      {x, enc({16, 1}, {20, 2}),
       "LinearRegression fit failed: the second dimension of yTrain must have an original size of 1."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linAlgShapeError([&] {
                e.validateInputs({c.x, c.y});
              }),
              c.message)
        << c.x->getShape() << " " << c.y->getShape();
    Lre fit(*he);
    EXPECT_EQ(linAlgShapeError([&] { fit.fitMultipleLinearRegression({c.x, c.y}); }), c.message);
  }
  e.validateInputs({x, y});
}

TEST(LinearRegressionEstimatorTest, PlainHelpers)
{
  auto he = linAlgMockup(16, 8);
  Lre e(*he);
  // Features of standard deviation 1 lie in the range of precision 13.
  e.setInverseApproximationPrecision(13);
  const auto [x, y] = lrMultipleData({1, 2, 3}, 1, 20, 0.1, 5);
  const auto xp = std::make_shared<DoubleTensor>(x);
  const auto yp = std::make_shared<DoubleTensor>(y);
  std::vector<std::shared_ptr<const CTileTensor>> out(3);
  for (size_t n : {1u, 3u}) {
    const std::vector<std::shared_ptr<const DoubleTensor>> in(n, xp);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.encodeEncrypt(out, in); }),
              "LinearRegressionEstimator.encode_encrypt: Expecting two inputs, but " + std::to_string(n) +
                  " were received; pass the list [x_train, y_train]");
  }
  EXPECT_EQ(out.size(), 3u);
  e.encodeEncrypt(out, {xp, yp});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->getShape().getDim(0).getTileSize(), 16);
  EXPECT_EQ(out[0]->getShape().getDim(1).getTileSize(), 1);
  EXPECT_EQ(out[0]->getChainIndex(), he->getTopChainIndex());
  // The features are encrypted centred (the fit adds their means back into the intercept); the
  // targets as given.
  // targets as given; the features' means third, one tile per feature holding its mean in every slot.
  DoubleTensor centred = x;
  std::vector<double> means(x.getDimSize(1), 0.0);
  for (int j = 0; j < x.getDimSize(1); ++j) {
    for (int k = 0; k < x.getDimSize(0); ++k)
      means[j] += x.at(k, j) / x.getDimSize(0);
    for (int k = 0; k < x.getDimSize(0); ++k)
      centred.at(k, j) -= means[j];
  }
  EXPECT_LT(tensorMaxDiff(algDecrypt(*out[0]), centred), 1e-12);
  EXPECT_EQ(tensorMaxDiff(algDecrypt(*out[1]), y), 0);
  EXPECT_EQ(out[2]->getChainIndex(), he->getTopChainIndex());
  ASSERT_EQ(out[2]->getNumTilesHeld(), 2);
  for (int j = 0; j < 2; ++j) {
    const std::vector<double> slots = Encoder(*he).decryptDecodeDouble(out[2]->getTileByFlatIndex(j));
    ASSERT_EQ(slots.size(), 16u);
    for (double v : slots)
      EXPECT_NEAR(v, means[j], 1e-12) << "feature " << j;
  }
  e.validateInputs(out);
  CTileTensor packed(*he);
  Lre::packDoubleTensor(packed, x);
  EXPECT_EQ(packed.getShape(), out[0]->getShape());
  EXPECT_EQ(tensorMaxDiff(algDecrypt(packed), x), 0);
  // No fit yet: no coefficients.
  EXPECT_TRUE(e.decryptDecodePhi().empty());
}

TEST(LinearRegressionEstimatorTest, Printing)
{
  auto he = linAlgMockup(16, 24);
  Lre e(*he);
  testing::internal::CaptureStdout();
  e.printByVerbosity("hidden", VERBOSITY_LOW);
  e.setVerbosity(VERBOSITY_LOW);
  e.printByVerbosity("shown", VERBOSITY_LOW);
  e.printByVerbosity("hidden too", VERBOSITY_REGULAR);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");

  std::ostringstream none;
  e.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  // Before a fit the coefficients are empty tensors.
  std::ostringstream before;
  e.debugPrint("t", VERBOSITY_REGULAR, before);
  EXPECT_NE(before.str().find("phi1="), std::string::npos);
  e.setVerbosity(VERBOSITY_NONE);
  e.addInput(std::make_shared<CTileTensor>(
      linAlgEncrypt(*he, {16, 1}, Lre::getSimulatedInputsUniformSimpleLR(0, 1, 0, 1, 16, 1))));
  e.fitSimpleLinearRegression();
  std::ostringstream out;
  e.debugPrint("t", VERBOSITY_REGULAR, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("LinearRegressionEstimator"), std::string::npos) << text;
  EXPECT_NE(text.find("\nphi0="), std::string::npos) << text;
  EXPECT_NE(text.find("\nphi1="), std::string::npos) << text;
  EXPECT_LT(text.find("phi0="), text.find("phi1="));
}

// ---------------------------------------------------------------- saved settings

TEST(LinearRegressionEstimatorTest, SavedSettingsRoundTrip)
{
  auto he = linAlgEmpty(16, 4);
  Lre e(*he);
  // The defaults, in the saved order.
  std::string body = lrBody(e);
  ASSERT_EQ(body.size(), 44u);
  int32_t i32;
  double d;
  std::memcpy(&i32, body.data(), 4);
  EXPECT_EQ(i32, VERBOSITY_NONE);
  std::memcpy(&i32, body.data() + 4, 4);
  EXPECT_EQ(i32, LR_UNIFORM_DISTRIBUTION);
  const double defaults[] = {0.0, 1.0, 0.0, 1.0};
  for (int k = 0; k < 4; ++k) {
    std::memcpy(&d, body.data() + 8 + 8 * k, 8);
    EXPECT_EQ(d, defaults[k]) << k;
  }
  std::memcpy(&i32, body.data() + 40, 4);
  EXPECT_EQ(i32, 5);

  e.setVerbosity(VERBOSITY_DETAILED);
  e.setDistribution(LR_NORMAL_DISTRIBUTION);
  e.setMinX(-2.5);
  e.setMaxX(7.25);
  e.setMeanX(0.1);
  e.setStdX(3.3);
  e.setInverseApproximationPrecision(11);
  body = lrBody(e);
  std::istringstream in(body + "next");
  Lre loaded(*he);
  EXPECT_EQ(loaded.loadSettings(in), 44);
  EXPECT_EQ(in.tellg(), 44);
  EXPECT_EQ(lrSettings(loaded), lrSettings(e));
  EXPECT_EQ(lrBody(loaded), body);
}

TEST(LinearRegressionEstimatorTest, HostileSavedSettingsAreRefused)
{
  auto he = linAlgEmpty(16, 4);
  Lre source(*he);
  source.setDistribution(LR_UNKNOWN_DISTRIBUTION);
  source.setMinX(3);
  const std::string good = lrBody(source);
  const auto patch = [&](size_t at, const void* bytes, size_t n) {
    std::string b = good;
    std::memcpy(b.data() + at, bytes, n);
    return b;
  };
  const int32_t badVerbosity = 5;
  const int32_t negativeVerbosity = -1;
  const int32_t badDistribution = 3;
  const int32_t negativePrecision = -2;
  const double nan = std::nan("");
  const double inf = INFINITY;
  const std::string finite = "the bounds, mean and standard deviation of the distribution of x must be finite";
  struct Case
  {
    std::string body;
    std::string message;
  };
  std::vector<Case> cases = {
      {patch(0, &badVerbosity, 4), "verbosity out of range: 5"},
      {patch(0, &negativeVerbosity, 4), "verbosity out of range: -1"},
      {patch(4, &badDistribution, 4), "distribution out of range: 3"},
      {patch(8, &nan, 8), finite},
      {patch(16, &inf, 8), finite},
      {patch(32, &nan, 8), finite},
      {patch(40, &negativePrecision, 4), "negative inverse approximation precision: -2"},
  };
  for (size_t n = 0; n < good.size(); ++n)
    cases.push_back({good.substr(0, n), ""});
  for (const Case& c : cases) {
    Lre target(*he);
    target.setMeanX(42);
    const std::string before = lrSettings(target);
    std::istringstream in(c.body);
    // A body that ends early is refused by the readers.
    const std::string expected = c.message.empty() ? "Input stream is corrupt. Unexpected end of stream: the saved "
                                                     "data is truncated or damaged; give an undamaged copy."
                                                   : "The saved linear-regression estimator is damaged: " + c.message +
                                                         ". Give the bytes that save_to_buffer or save_to_file "
                                                         "wrote, unchanged (an undamaged copy).";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.loadSettings(in); }), expected) << c.body.size();
    EXPECT_EQ(lrSettings(target), before) << c.message;
  }
}

// ---------------------------------------------------------------- SEAL

TEST(LinearRegressionEstimatorTest, SealTolerance)
{
  auto he = linAlgSeal(16, 12);
  Lre e(*he);
  const DoubleTensor data = Lre::getSimulatedInputsUniformSimpleLR(0.5, 1.5, 0, 1, 16, 21);
  e.addInput(std::make_shared<CTileTensor>(linAlgEncrypt(*he, {16, 1}, data)));
  e.fitSimpleLinearRegression();
  const LrPlainFit plain = lrPlainSimpleFit(lrRows(data));
  EXPECT_NEAR(algDecrypt(e.getPhi1()).at(0), plain.phi1, 1e-3);
  EXPECT_NEAR(algDecrypt(e.getPhi0()).at(0), plain.phi0, 1e-3);
}

// The slope is Sxy / Sxx. The inverse of Sxx was scaled back to near 1 / Sxx (1.5e-4 for 5000
// samples on [0, 4]) before its product with Sxy, under the rounding of a rescale that leaves an
// absolute error near 1e-5 at 25 fractional bits, which Sxy (near 2 Sxx) multiplied back: slopes
// of 2.13 for 1.97 (5000 samples on [0, 4]) and 44.6 for 2.00 (8000 on [-30, 30]), the intercepts
// off by 0.015 from 500 samples on. Now within 2e-4 and 5e-4. The known answer is plain least
// squares; uniform x, stated as drawn.
TEST(LinearRegressionEstimatorTest, SealFewFractionalBitsFitManySamples)
{
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(2048, 12, 25, 24));
  struct Case
  {
    int samples;
    double minX;
    double maxX;
  };
  const Case cases[] = {{50, 0, 4}, {500, 0, 4}, {5000, 0, 4}, {8000, -30, 30}};
  for (const Case& c : cases) {
    // 50 samples average the encryption's noise over few values: their intercept came back up to
    // 0.0023 off in 1 of about 20 runs, where the faults this table shows put it 0.015 off.
    const double tolerance = c.samples < 500 ? 5e-3 : 2e-3;
    Lre e(*he);
    e.setMinX(c.minX);
    e.setMaxX(c.maxX);
    const DoubleTensor data = Lre::getSimulatedInputsUniformSimpleLR(1, 2, c.minX, c.maxX, c.samples, 23);
    e.addInput(std::make_shared<CTileTensor>(linAlgEncrypt(*he, {2048, 1}, data)));
    e.fitSimpleLinearRegression();
    const LrPlainFit plain = lrPlainSimpleFit(lrRows(data));
    EXPECT_NEAR(algDecrypt(e.getPhi1()).at(0), plain.phi1, tolerance * std::fabs(plain.phi1))
        << c.samples << " samples on [" << c.minX << ", " << c.maxX << "]";
    EXPECT_NEAR(algDecrypt(e.getPhi0()).at(0), plain.phi0, tolerance * std::max(1.0, std::fabs(plain.phi0)))
        << c.samples << " samples on [" << c.minX << ", " << c.maxX << "]";
  }
}

// The simple fit inverted s Sxx with Sxx as x gave it: on [0, 1e-3] its noise reached Sxx itself
// (slopes near 1e11), on [-1000, 1000] s (near 1e-9) rounded to 0 at 25 bits (slope near 0), and
// for many samples the mean's 1 / m rounded by m 2^-(f + 1) of itself, a shift of every residue
// that a large mean of x turned into a wrong slope and intercept. Now x is centred on its stated
// range and its residues scaled near 1 by a power of two. The known answer is plain least squares;
// the tolerance eight times the rounding the encryption leaves (2^(13 - f) of the slope, 2^(10 - f)
// on each value averaged over the samples, and on the mean of x that the intercept multiplies by
// the slope: 0.06 for a slope of 2000 at 25 bits).
TEST(LinearRegressionEstimatorTest, SealSimpleFitHoldsRangesFarFromOne)
{
  const int fractional = 25;
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(2048, 12, fractional, 24));
  struct Case
  {
    int samples;
    double minX;
    double maxX;
    double phi0;
    double phi1;
  };
  const Case cases[] = {
      {2000, 0, 1e-3, 1, 2000}, {2000, -1000, 1000, 3, -0.5}, {2000, 1000, 1001, -5, 0.01}, {6000, -2, 2, 100, 2}};
  for (const Case& c : cases) {
    Lre e(*he);
    e.setMinX(c.minX);
    e.setMaxX(c.maxX);
    const DoubleTensor data = Lre::getSimulatedInputsUniformSimpleLR(c.phi0, c.phi1, c.minX, c.maxX, c.samples, 29);
    e.addInput(std::make_shared<CTileTensor>(linAlgEncrypt(*he, {2048, 1}, data)));
    e.fitSimpleLinearRegression();
    const auto rows = lrRows(data);
    const LrPlainFit plain = lrPlainSimpleFit(rows);
    double mx = 0;
    for (const auto& r : rows)
      mx += r[0];
    mx /= c.samples;
    double sxx = 0;
    for (const auto& r : rows)
      sxx += (r[0] - mx) * (r[0] - mx);
    const double slopeTol = 8 * (std::ldexp(std::fabs(plain.phi1), 13 - fractional) +
                                 std::ldexp(std::hypot(1.0, plain.phi1), 10 - fractional) / std::sqrt(sxx));
    const double interceptTol =
        8 * std::ldexp(std::fabs(plain.phi0) + std::fabs(plain.phi1) * (c.maxX - c.minX) + 1, 11 - fractional) +
        8 * std::ldexp(std::fabs(plain.phi1), 10 - fractional) + slopeTol * std::fabs(mx);
    EXPECT_NEAR(algDecrypt(e.getPhi1()).at(0), plain.phi1, slopeTol)
        << c.samples << " samples on [" << c.minX << ", " << c.maxX << "]";
    EXPECT_NEAR(algDecrypt(e.getPhi0()).at(0), plain.phi0, interceptTol)
        << c.samples << " samples on [" << c.minX << ", " << c.maxX << "]";
  }
}

// The fit's results lie at the chain index its levels leave, where a coefficient of magnitude
// 2^p (p the integer part precision) wraps around: y = 2x - 1990 on [1000, 1001] came back with
// its intercept 2048 off at 10 integer bits. And every value is encrypted with a rounding of about
// 2^(10 - f), which y = 2x + 1 on [0, 1e-3] drowns at 25 bits in 100 samples. The refusals name
// what holds them; the mockup, exact, accepts both.
TEST(LinearRegressionEstimatorTest, SimpleInputsWithTargetsRefuseWhatTheContextCannotHold)
{
  const int levels = Lre(*linAlgMockup(16, 1)).getSimpleFitLevels();
  auto seal = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(2048, levels, 25, 10));
  auto mockup = linAlgMockup(2048, levels);
  const auto line = [](double lo, double hi, double slope, double intercept) {
    DoubleTensor x({100, 1});
    DoubleTensor y({100, 1});
    for (int i = 0; i < 100; ++i) {
      x.at(i, 0) = lo + (hi - lo) * i / 99;
      y.at(i, 0) = slope * x.at(i, 0) + intercept;
    }
    return std::make_pair(x, y);
  };
  const auto [farX, farY] = line(1000, 1001, 2, -1990);
  Lre far(*seal);
  far.setMinX(1000);
  far.setMaxX(1001);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { far.validateSimpleInputs(farX, farY, "who"); }),
            "who: the fit's intercept would be about -1990 by least squares on these samples (slope 2), beyond 480, "
            "the largest intercept this context holds after the fit (it wraps around at magnitude 512), which comes "
            "from x's offset (the slope times the mean of x is 2 * 1000.5). To hold it, fit x' = x - 1001 in place of "
            "x, with the stated distribution of x changed alike (linear_regression_min_x = -1, "
            "linear_regression_max_x = 0), and recover the coefficients of the data as given from phi1' and phi0', "
            "those fitted: phi1 = phi1' and phi0 = phi0' - phi1 * 1001, or call "
            "HeRunRequirements.set_integer_part_precision(13) before compile, which holds them");
  // The same intercept made by y's offset: shifting x would leave it; shifting y takes it away.
  const auto [offsetX, offsetY] = line(0, 1, 2, 1000);
  Lre offset(*seal);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { offset.validateSimpleInputs(offsetX, offsetY, "who"); }),
            "who: the fit's intercept would be about 1000 by least squares on these samples (slope 2), beyond 480, "
            "the largest intercept this context holds after the fit (it wraps around at magnitude 512), which comes "
            "from y's offset (the mean of y is 1001). To hold it, fit y' = y - 1001 in place of y, and recover the "
            "coefficients of the data as given from phi1' and phi0', those fitted: phi1 = phi1' and phi0 = 1001 + "
            "phi0', or call HeRunRequirements.set_integer_part_precision(12) before compile, which holds them");
  // Samples of one x give no slope, whatever the context.
  DoubleTensor sameX({100, 1});
  for (int i = 0; i < 100; ++i)
    sameX.at(i, 0) = 0.5;
  for (const HeContext* context :
       {static_cast<const HeContext*>(seal.get()), static_cast<const HeContext*>(mockup.get())})
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { Lre(*context).validateSimpleInputs(sameX, offsetY, "who"); }),
        "who: the slope is undefined: every sample has the same x, 0.5 (100 samples), and a slope needs x to vary "
        "(least squares divides by the spread of x, here 0). Give samples of at least two different x values; "
        "where x does not vary, the mean of y is the best constant prediction");
  const auto [nearX, nearY] = line(0, 1e-3, 2, 1);
  Lre narrow(*seal);
  narrow.setMaxX(1e-3);
  const std::string text = errorOf<std::invalid_argument>([&] { narrow.validateSimpleInputs(nearX, nearY, "who"); });
  EXPECT_EQ(text.rfind("who: the samples' spread is small against the encryption's rounding at 25 fractional "
                       "bits: y's standard deviation ",
                       0),
            0u)
      << text;
  Lre exactFar(*mockup);
  exactFar.setMinX(1000);
  exactFar.setMaxX(1001);
  EXPECT_NO_THROW(exactFar.validateSimpleInputs(farX, farY, "who"));
  Lre exactNarrow(*mockup);
  exactNarrow.setMaxX(1e-3);
  EXPECT_NO_THROW(exactNarrow.validateSimpleInputs(nearX, nearY, "who"));
}

// The encoder's bound of the slope's error from the noise was fitted on 1024 to 16384 slots for
// hundreds of samples: below 1024 slots, and for a few samples on any ring, fits came back up to 20
// times further off than it said (y = 1e-4 x of 2 samples of spread 619 at 30 bits, 0.009 to 0.114
// of y's spread over x's off on 512 slots, where the encoder allows 0.01). On the rings a user's own
// context may take below those compile picks, each fit the encoder accepts comes back within the
// limit against plain least squares on every run, and each it refuses names a fractional precision
// that, applied once on the same ring, is accepted and fits within it.
TEST(LinearRegressionEstimatorTest, SealSmallRingFitsWithinTheNoiseLimitOrNameAPrecisionThatIs)
{
  struct Case
  {
    int slots;
    int samples;
    int fractional;
    double spread;
    double slope;
    bool accepted;
  };
  const Case cases[] = {{256, 2, 30, 619, 1e-4, false}, {256, 20, 36, 619, 1e-4, true},
                        {256, 5, 30, 1e-3, 2, true},    {128, 5, 25, 1e-3, 2, false},
                        {128, 2, 30, 0.5, 3, true},     {128, 200, 25, 619, 1e-4, false},
                        {16, 2, 30, 619, 1e-4, true},   {16, 20, 23, 1, 2, true}};
  const int levels = Lre(*linAlgMockup(16, 1)).getSimpleFitLevels();
  for (const Case& c : cases) {
    // x half below 0 and half above, each off by up to 30%, moved and scaled to mean 0 and standard
    // deviation spread exactly; y = slope x + 0.3.
    std::mt19937 gen(c.samples);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::vector<double> u(c.samples);
    for (int i = 0; i < c.samples; ++i)
      u[i] = i < 2 ? 2 * i - 1 : (i % 2 == 0 ? -1 : 1) * (1 + jitter(gen));
    double mean = 0;
    for (double v : u)
      mean += v / c.samples;
    double sd = 0;
    for (double v : u)
      sd += (v - mean) * (v - mean) / c.samples;
    sd = std::sqrt(sd);
    DoubleTensor x({c.samples, 1});
    DoubleTensor y({c.samples, 1});
    DoubleTensor data({c.samples, 2});
    for (int i = 0; i < c.samples; ++i) {
      x.at(i, 0) = data.at(i, 0) = (u[i] - mean) / sd * c.spread;
      y.at(i, 0) = data.at(i, 1) = c.slope * x.at(i, 0) + 0.3;
    }
    const LrPlainFit plain = lrPlainSimpleFit(lrRows(data));
    // y's spread over x's is the slope's.
    const double limit = 1e-2 * std::fabs(plain.phi1);
    const std::string row = std::to_string(c.slots) + " slots, " + std::to_string(c.samples) + " samples, " +
                            std::to_string(c.fractional) + " bits, spread " + std::to_string(c.spread);
    const auto fitsWithin = [&](int fractional) {
      auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(c.slots, levels, fractional, 10));
      Lre e(*he);
      e.setDistribution(LR_NORMAL_DISTRIBUTION);
      e.setMeanX(0);
      e.setStdX(c.spread);
      EXPECT_NO_THROW(e.validateSimpleInputs(x, y, "who")) << row << ", at " << fractional << " bits";
      for (int run = 0; run < 3; ++run) {
        Lre fit(*he);
        fit.setDistribution(LR_NORMAL_DISTRIBUTION);
        fit.setMeanX(0);
        fit.setStdX(c.spread);
        fit.addInput(std::make_shared<CTileTensor>(linAlgEncrypt(*he, {c.slots, 1}, data)));
        fit.fitSimpleLinearRegression();
        EXPECT_NEAR(algDecrypt(fit.getPhi1()).at(0), plain.phi1, limit) << row << ", at " << fractional << " bits";
      }
    };
    auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(c.slots, levels, c.fractional, 10));
    Lre e(*he);
    e.setDistribution(LR_NORMAL_DISTRIBUTION);
    e.setMeanX(0);
    e.setStdX(c.spread);
    std::string text;
    try {
      e.validateSimpleInputs(x, y, "who");
    } catch (const std::invalid_argument& refused) {
      text = refused.what();
    }
    EXPECT_EQ(text.empty(), c.accepted) << row << ": " << text;
    if (text.empty()) {
      fitsWithin(c.fractional);
      continue;
    }
    EXPECT_EQ(text.rfind("who: the samples' spread is small against the encryption's rounding", 0), 0u) << text;
    std::smatch named;
    ASSERT_TRUE(std::regex_search(text, named, std::regex(R"(set_fractional_part_precision\((\d+)\))"))) << text;
    fitsWithin(std::stoi(named[1]));
  }
}

// The fit sums its products over all the samples, then divides by their count. That division was
// made on the system gathered from those sums, where it multiplied all slots but the first by a
// mask of zeros whose rounding, times the sums held in every slot (near 6700 for 5000 samples), put
// the matrix 25% off at 8192 slots and 25 fractional bits; the weights were then masked to one slot
// and summed over the slots again, which added every other slot's noise. The coefficients came back
// off by up to 21 for 5000 samples of 3 features at 8192 slots (3.9 for 2), 0.22 at 4096 (the ring
// here), the mockup exact. The known answer is plain least squares; the features scaled by the
// factor the range refusal names.
TEST(LinearRegressionEstimatorTest, SealWideRingFitsManySamples)
{
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(4096, 14, 25, 10));
  const struct
  {
    int samples;
    int features;
  } cases[] = {{5000, 3}, {5000, 2}, {1000, 1}};
  for (const auto& c : cases) {
    std::vector<double> phi = {0.5};
    for (int i = 1; i <= c.features; ++i)
      phi.push_back(i);
    auto [x, y] = lrMultipleData(phi, 1, c.samples, 0.01, 7);
    Lre e(*he);
    e.setInverseApproximationPrecision(1);
    std::vector<std::shared_ptr<const CTileTensor>> inputs;
    const std::string refusal = errorOf<std::invalid_argument>([&] {
      e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
    });
    const std::string call = "Multiply every feature by ";
    const double factor =
        refusal.find(call) == std::string::npos ? 1 : std::stod(refusal.substr(refusal.find(call) + call.size()));
    DoubleTensor scaled = x;
    for (int k = 0; k < c.samples; ++k)
      for (int i = 0; i < c.features; ++i)
        scaled.at(k, i) *= factor;
    e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(scaled), std::make_shared<DoubleTensor>(y)});
    e.fitMultipleLinearRegression(inputs);
    std::vector<double> got = e.decryptDecodePhi();
    const std::vector<double> expected = lrPlainMultipleFit(lrRows(x), lrColumn(y));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
      // 25 fractional bits leave the intercept of 5000 samples about 2.5e-3 off now and then (once in
      // a CI run); the fault put it 0.22 off.
      EXPECT_NEAR(got[i] * (i == 0 ? 1 : factor), expected[i], 5e-3 * std::max(1.0, std::fabs(expected[i])))
          << c.samples << " samples, " << c.features << " features, phi" << i;
  }
}

// The fit formed its sums of products from the features as given, centred under encryption: a mean
// M large against the spread S left the coefficients off by about 1e4 (M / S)^2 2^-f at f fractional
// bits (7.8 at M / S = 100 and 25 bits, 1e19 at 300), and encodeEncrypt refused such features. Now
// it encrypts them centred and the fit adds the means back into the intercept. The known answer is
// plain least squares on the features as given; the features scaled by the factor of the range.
TEST(LinearRegressionEstimatorTest, SealFeaturesOfLargeMeanFitAsCentred)
{
  struct Case
  {
    double mean; // against a spread of 1
    int fractional;
    int integer; // holds the values, the targets and the intercept
  };
  const Case cases[] = {{100, 25, 12}, {1000, 25, 14}, {1000, 30, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mean " + std::to_string(c.mean) + ", " + std::to_string(c.fractional) + " fractional bits");
    auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(1024, 16, c.fractional, c.integer));
    auto [x, y] = lrMultipleData({0.5, 1.5, -1}, 1, 2000, 0.1, 13);
    // lrMultipleData's features have mean 0.5; the targets move with the intercept.
    const double factor = std::pow(5.0, 0.125);
    for (int k = 0; k < x.getDimSize(0); ++k) {
      y.at(k, 0) += 0.5 * (c.mean - 0.5) * factor;
      for (int i = 0; i < 2; ++i)
        x.at(k, i) = (x.at(k, i) + c.mean - 0.5) * factor;
    }
    Lre e(*he);
    std::vector<std::shared_ptr<const CTileTensor>> inputs;
    e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
    e.fitMultipleLinearRegression(inputs);
    const std::vector<double> got = e.decryptDecodePhi();
    const std::vector<double> expected = lrPlainMultipleFit(lrRows(x), lrColumn(y));
    ASSERT_EQ(got.size(), 3u);
    // The intercept carries the weights' rounding times the means.
    for (int i = 1; i < 3; ++i)
      EXPECT_NEAR(got[i], expected[i], 2e-3 * std::max(1.0, std::fabs(expected[i]))) << "phi" << i;
    EXPECT_NEAR(got[0], expected[0], 2e-3 * c.mean * factor) << "phi0";
  }
}

TEST(LinearRegressionEstimatorTest, SealNamedRequirementHoldsTheFit)
{
  // An insecure requirement is bounded by the modulus of the largest ring at 128 bits: the change
  // the level refusal names (the depth, fewer fractional bits, a lower inverse precision) is
  // offered there, and applied once the fit matches least squares.
  struct Case
  {
    int features;
    int precision;
    std::string named; // the known answer, after "leaves more levels: "
    int depth;
    int fractional;
    int appliedPrecision;
  };
  const Case cases[] = {
      {2, 5, "multiplication_depth 16 holds this fit (this context's is 15)", 16, 40, 5},
      {2, 13, "multiplication_depth 24 with fractional_part_precision 36 holds this fit", 24, 36, 13},
      {9, 5, "multiplication_depth 23 with fractional_part_precision 38 holds this fit", 23, 38, 5},
      {2, 20,
       "no insecure requirement with 12 integer bits and 33 fractional bits or more holds its 31 levels. Under "
       "multiplication_depth 26 with fractional_part_precision 33 (the deepest it offers), call "
       "set_inverse_approximation_precision(15)",
       26, 33, 15},
  };
  for (const Case& c : cases) {
    std::vector<double> phi(c.features + 1);
    for (int i = 0; i <= c.features; ++i)
      phi[i] = (i % 2 == 0 ? 1.0 : -0.5) * (1 + 0.25 * i);
    const auto [x, y] = lrMultipleData(phi, std::pow(5, 0.25 / c.features), 256, 0.3, 23);
    const auto fit = [&](int depth, int fractional, int precision) {
      auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(256, depth, fractional, 12));
      Lre e(*he);
      e.setInverseApproximationPrecision(precision);
      std::vector<std::shared_ptr<const CTileTensor>> inputs;
      e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
      e.fitMultipleLinearRegression(inputs);
      return e.decryptDecodePhi();
    };
    const std::string error = errorOf<std::invalid_argument>([&] { fit(15, 40, c.precision); });
    const std::string lead = "leaves more levels: ";
    ASSERT_NE(error.find(lead), std::string::npos) << error;
    EXPECT_EQ(error.substr(error.find(lead) + lead.size(), c.named.size()), c.named) << error;
    const std::vector<double> got = fit(c.depth, c.fractional, c.appliedPrecision);
    const std::vector<double> expected = lrPlainMultipleFit(lrRows(x), lrColumn(y));
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-3 * std::max(1.0, std::fabs(expected[i]))) << c.named << " phi" << i;
  }
}

// lrFitEstimateOn returns the multiple fit's estimate with threads OpenMP threads.
CiphertextMemory lrFitEstimateOn(int threads, int features, int64_t rowTiles, int chainIndex)
{
  const int previous = omp_get_max_threads();
  omp_set_num_threads(threads);
  CiphertextMemory res = Lre::estimateMultipleFitMemory(features, rowTiles, chainIndex);
  omp_set_num_threads(previous);
  return res;
}

// The estimate's held and working ciphertexts bound the most the multiple fit holds at once beside
// its inputs, counted on the empty context, to within 2; its parallel loops marked iteration by
// iteration, only the loops over a column's tiles add to what is alive (one ciphertext an
// iteration), and further threads add that for each iteration that runs beside the first. On 8
// threads the fit of 2 features on one tile a column was priced for 121 working ciphertexts against
// 31 on one thread, 30 a thread for the matrix's 4 tiles, where the run held 29 at most.
TEST(LinearRegressionEstimatorTest, MultipleFitMemoryCountsWhatTheFitHolds)
{
  const struct
  {
    int features;
    int rowTiles;
    bool columnsLead;
  } cases[] = {{1, 1, false}, {1, 30, true}, {2, 1, false}, {2, 3, false}, {2, 60, true}, {3, 1, false},
               {3, 40, true}, {4, 2, false}, {6, 1, false}, {8, 3, false}, {10, 1, false}};
  const int slots = 64;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.features) + " features, " + std::to_string(k.rowTiles) + " tiles a column");
    const int depth = Lre(*linAlgEmpty(slots, 40)).getMultipleFitLevels(k.features) + 2;
    auto he = linAlgEmpty(slots, depth);
    std::map<std::string, long long> sizes;
    for (int c = 0; c <= depth; ++c)
      sizes[RunStats::getSizeKey(RunStats::CTILE, c, slots)] = 1000 * (c + 1);
    he->setEstimatedMeasures(sizes);
    const auto [x, y] = lrMultipleData(std::vector<double>(k.features + 1, 1.0), std::pow(5, 0.25 / k.features),
                                       k.rowTiles * slots - 3, 0.3, 23);
    Lre e(*he);
    std::vector<std::shared_ptr<const CTileTensor>> inputs;
    e.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
    const int c = inputs[0]->getChainIndex();
    const int64_t inputsAlive = he->getLiveCiphertexts();
    he->resetPeakLiveCiphertexts();
    {
      const LoopIterationObserver::Scope observe(*he);
      e.fitMultipleLinearRegression(inputs);
    }
    const int64_t peak = he->getPeakLiveCiphertexts() - inputsAlive;
    const CiphertextMemory one = lrFitEstimateOn(1, k.features, k.rowTiles, c);
    const int64_t counted = one.getHeldCount() + one.getWorkingCount();
    EXPECT_GE(counted, peak);
    EXPECT_LE(counted, peak + 2);
    EXPECT_EQ(one.getHeld().begin()->first, c);
    // What one iteration of each loop added at its peak, in ciphertexts at the input's chain index.
    int64_t perIteration = 0;
    for (const auto& [iterations, bytes] : he->getLoopIterationMemory(0)) {
      const int64_t added = (bytes + 1000 * (c + 1) - 1) / (1000 * (c + 1));
      EXPECT_LE(added, iterations == k.rowTiles ? 1 : 0) << "a loop of " << iterations << " iterations";
      if (iterations == k.rowTiles)
        perIteration = std::max(perIteration, added);
    }
    // Further threads add what their iterations add beside the first's, where the column loops lead
    // (long columns): never a thread's worth of the solver's, which runs on one.
    for (int threads : {3, 8}) {
      const CiphertextMemory many = lrFitEstimateOn(threads, k.features, k.rowTiles, c);
      const int64_t beside = (std::min(k.rowTiles, threads) - 1) * perIteration;
      const int64_t added = many.getHeldCount() + many.getWorkingCount() - counted;
      EXPECT_GE(added, k.columnsLead ? beside : 0) << threads << " threads";
      EXPECT_LE(added, beside) << threads << " threads";
    }
  }
  // The resident limits keep what bounded the peak resident memory measured on one thread, the
  // engine's pool's kept blocks with it (insecure SEAL contexts of 1024 slots, in ciphertexts at the
  // input's chain index 20).
  for (const auto& [features, measured] : {std::pair{2, 59}, std::pair{5, 177}, std::pair{10, 1239}}) {
    const CiphertextMemory m = lrFitEstimateOn(1, features, 1, 20);
    int64_t pooled = 0;
    for (const auto& item : m.getPooled())
      pooled += item.second;
    EXPECT_GE(m.getHeldCount() + m.getWorkingCount() + pooled, measured) << features;
  }
}

TEST(LinearRegressionEstimatorTest, EncodeEncryptMemoryBound)
{
  // Known answers at 256 slots: r = ceil(m / 256) ciphertexts per column, r (p + 1) held, and p for the
  // features' means; working,
  // x's r p plaintexts of one polynomial beside x's ciphertexts, or y's r beside both, counted as
  // max(ceil(r p / 2) - r, ceil(r / 2)) ciphertexts; the work buffers five polynomials over one prime
  // per thread (the encoder's) and three over chain index + 2 primes per thread but the calling one
  // (the encryption's), and on several threads 4 MiB for what the allocations map beyond them from run to run; the
  // centred copy of x the features are encoded from, 8 bytes a value. Measured
  // under RLIMIT_AS at 1024 slots and chain index 20, 5000 samples of 8 features (r = 5, 60 ciphertexts at once: 39.4
  // MiB) completed from a room of 40 MiB as read on.
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(256, 4, 40, 12));
  CTile sample(*he);
  Encoder(*he).encodeEncrypt(sample, 0.0);
  const int c = he->getTopChainIndex();
  const int64_t perCiphertext = CiphertextMemory::getCiphertextBytes(sample, c);
  const int64_t perPoly = CiphertextMemory::getCiphertextBytes(sample, 0) / 2;
  const struct
  {
    int samples;
    int features;
    int64_t held;
    int64_t working;
  } cases[] = {{256, 1, 3, 1}, {1000, 3, 19, 2}, {5000, 8, 188, 60}, {257, 12, 38, 10}};
  for (const auto& k : cases) {
    const CiphertextMemory m = Lre::estimateEncodeEncryptMemory(k.samples, k.features, sample);
    EXPECT_EQ(m.getHeldCount(), k.held) << k.samples << " x " << k.features;
    EXPECT_EQ(m.getWorkingCount(), k.working) << k.samples << " x " << k.features;
    EXPECT_EQ(m.getHeld().begin()->first, c);
    const int64_t data = k.held - k.features;
    const int64_t threads = CiphertextMemory::getThreadsInFlight(data - data / (k.features + 1));
    EXPECT_EQ(m.getMappedBytes(sample) - (k.held + k.working) * perCiphertext,
              (5 * threads + 3 * (threads - 1) * (c + 2)) * perPoly + (threads > 1 ? int64_t{4} << 20 : 0) +
                  int64_t{8} * k.samples * k.features)
        << k.samples << " x " << k.features;
  }
}
