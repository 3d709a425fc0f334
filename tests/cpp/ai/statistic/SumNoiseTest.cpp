#include "StatisticTestUtils.h"
#include "ai/statistic/ColMetadata.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/ScaledCentring.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/SumNoise.h"
#include "hebase/Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::statistic_test {
namespace {

// The columns of the measurement: prices (a = 20), rates of magnitude 0.05 (a = -4), values of
// both signs up to 2^19, and a spread of 1e-5 of the magnitude around 1000.
const std::vector<std::string>& noiseNames()
{
  static const std::vector<std::string> names = {"price", "rate", "wide", "narrow"};
  return names;
}

std::vector<std::vector<double>> noiseRows(int n)
{
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> g(0, 1);
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < n; ++r)
    rows.push_back(
        {std::round(1e5 + 8e5 * u(rng)), 0.05 + 0.01 * g(rng), std::ldexp(2 * u(rng) - 1, 19), 1000 + 0.01 * g(rng)});
  return rows;
}

// NoiseMeasure is the largest share of its bound that an error of a sum reached, per kind of sum,
// and the largest error of each kind.
struct NoiseMeasure
{
  double ratio[4] = {0, 0, 0, 0};
  double error[4] = {0, 0, 0, 0};
};

// measureNoise runs the simple statistics and the heat map over n rows in the chunks given on an
// insecure ring of the slots and fractional bits given, and compares each decrypted sum of squares,
// cubes, fourth powers and products of the scaled centred values with its exact value (long
// double, with the output's scale factors) and its bound (SumNoise).
NoiseMeasure measureNoise(int slots, int fractionalBits, int n, int chunks, bool print)
{
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, 4, fractionalBits, 20));
  const auto rows = noiseRows(n);
  std::vector<std::shared_ptr<AnalysisData>> parts;
  for (int k = 0; k < chunks; ++k) {
    std::ostringstream csv;
    csv.precision(17);
    csv << "price,rate,wide,narrow\n";
    for (int r = k * n / chunks; r < (k + 1) * n / chunks; ++r)
      csv << rows[r][0] << "," << rows[r][1] << "," << rows[r][2] << "," << rows[r][3] << "\n";
    auto data = std::make_shared<AnalysisData>(*he);
    data->encodeEncrypt(plainOfCsv(csv.str()));
    parts.push_back(data);
  }
  const AnalysisMetadata md = mergedMetadata(*he, parts);
  SimpleStats stats(*he);
  Heatmap heatmap(*he);
  stats.setMetadata(md);
  heatmap.setMetadata(md);
  for (const auto& p : parts) {
    stats.addData(*p);
    heatmap.addData(*p);
  }
  const auto statsOut = std::dynamic_pointer_cast<SimpleStatsOutput>(stats.compute());
  const auto heatOut = std::dynamic_pointer_cast<HeatmapOutput>(heatmap.compute());
  const MomentColumns& cols = statsOut->getColumns();
  const SumNoise noise = cols.getNoise();
  const Encoder encoder(*he);

  // The exact scaled centred values.
  const std::size_t m = noiseNames().size();
  std::vector<std::vector<long double>> d(m);
  std::vector<SumNoise::Column> c(m);
  for (std::size_t j = 0; j < m; ++j) {
    long double mean = 0;
    for (const auto& r : rows)
      mean += r[j];
    mean /= n;
    c[j].exponent = cols.getExponents()[j];
    const long double factor = cols.getFactors()[j];
    for (const auto& r : rows)
      d[j].push_back((r[j] - mean) * factor);
    c[j].shift = noise.getCentringShift(c[j].exponent, static_cast<double>(mean * factor));
    c[j].s2 = cols.decryptSum(encoder, statsOut->getVarianceTiles()[j]);
    c[j].s3 = cols.decryptSum(encoder, statsOut->getThirdMomentTiles()[j]);
    c[j].s4 = cols.decryptSum(encoder, statsOut->getFourthMomentTiles()[j]);
  }
  // The heat map scales at its own working chain index, by factors that differ in the last bits.
  const auto exact = [&](std::size_t j, std::size_t k, int power) {
    const long double rescale = power > 0 ? 1.0L
                                          : static_cast<long double>(heatOut->getColumns().getFactors()[j]) *
                                                heatOut->getColumns().getFactors()[k] / cols.getFactors()[j] /
                                                cols.getFactors()[k];
    long double s = 0;
    for (int r = 0; r < n; ++r)
      s += power == 0 ? d[j][r] * d[k][r] : std::pow(d[j][r], power);
    return static_cast<double>(s * rescale);
  };
  NoiseMeasure res;
  const auto record = [&](int kind, double got, double want, double bound, const std::string& what) {
    const double error = std::abs(got - want);
    res.ratio[kind] = std::max(res.ratio[kind], error / bound);
    res.error[kind] = std::max(res.error[kind], error);
    if (print)
      std::cout << "slots " << slots << " f " << fractionalBits << " rows " << n << " chunks " << chunks << " " << what
                << ": error " << error << " bound " << bound << " ratio " << error / bound << "\n";
  };
  for (std::size_t j = 0; j < m; ++j) {
    const std::string& name = noiseNames()[j];
    record(0, c[j].s2, exact(j, j, 2), noise.boundOfSquares(c[j]), name + " S2");
    record(1, c[j].s3, exact(j, j, 3), noise.boundOfCubes(c[j]), name + " S3");
    record(2, c[j].s4, exact(j, j, 4), noise.boundOfFourthPowers(c[j]), name + " S4");
    for (std::size_t k = j + 1; k < m; ++k)
      record(3, heatOut->getColumns().decryptSum(encoder, heatOut->getCovarianceTiles().at({j, k})), exact(j, k, 0),
             noise.boundOfProducts(c[j], c[k]), name + "*" + noiseNames()[k]);
  }
  return res;
}

struct NoiseCase
{
  std::string name;
  int slots;
  int fractionalBits;
  int rows;
  int chunks;
};

class SumNoiseTest : public ::testing::TestWithParam<NoiseCase>
{};

TEST_P(SumNoiseTest, MeasuredErrorsStayWithinTheBounds)
{
  // Every error of a sum within its bound, and the bounds of each kind of sum within 100 times
  // the largest error of that kind: a bound that tells a figure the ring cannot resolve from
  // one it can.
  const NoiseCase& c = GetParam();
  const NoiseMeasure res = measureNoise(c.slots, c.fractionalBits, c.rows, c.chunks, false);
  const char* kinds[] = {"squares", "cubes", "fourth powers", "products"};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(kinds[k]);
    EXPECT_LE(res.ratio[k], 1);
    EXPECT_GE(res.ratio[k], 1.0 / 100);
  }
}

// 1024 slots at f = 30, 35, 40, in one row tile and in five (three chunks).
INSTANTIATE_TEST_SUITE_P(SumNoise, SumNoiseTest,
                         ::testing::Values(NoiseCase{"slots1024f30", 1024, 30, 600, 1},
                                           NoiseCase{"slots1024f35", 1024, 35, 600, 1},
                                           NoiseCase{"slots1024f40", 1024, 40, 600, 1},
                                           NoiseCase{"slots1024f30ThreeChunks", 1024, 30, 2500, 3}),
                         [](const auto& info) { return info.param.name; });

// RecordedNoise is a measurement at 16384 slots (DISABLED_MeasureAt16384Slots, "SEAL_CKKS"
// insecure, depth 4): the errors of the 18 sums in the order measureNoise prints them (per column
// S2, S3, S4, then its products with the later columns).
struct RecordedNoise
{
  int fractionalBits;
  int chunks;
  std::vector<double> errors;
};

TEST(SumNoiseTest, TheBoundsHoldTheErrorsMeasuredAt16384Slots)
{
  // The bounds of the formula for 16384 slots, from the exact sums, against the errors measured
  // there: each within its bound, the bounds of each kind within 100 times the largest error.
  const std::vector<RecordedNoise> recorded = {
      {30,
       1,
       {0.000137908, 0.00019383, 6.10129e-05, 6.76771e-05, 0.000316454, 0.00013036, 6.49485e-05, 3.20483e-05,
        5.30273e-05, 0.00115424, 7.88544e-05, 0.000464723, 0.000143719, 0.000807851, 5.06738e-05, 1.87028e-05,
        0.000262514, 0.000103365}},
      {30,
       3,
       {0.0012895, 0.00135963, 0.00186529, 0.00500613, 0.000114819, 0.000818546, 0.00303014, 0.000297885, 0.000321181,
        0.00119361, 0.00119973, 0.000782028, 0.000558318, 0.00169131, 7.56052e-05, 6.30914e-05, 0.00105381,
        0.000320724}},
      {35,
       1,
       {6.76651e-07, 5.45731e-06, 7.97443e-07, 8.14166e-07, 1.17266e-05, 3.7229e-06, 8.21281e-06, 6.06832e-06,
        5.48336e-06, 1.47297e-05, 5.85722e-06, 6.29191e-06, 1.10263e-05, 9.31847e-06, 3.97979e-06, 5.8342e-07,
        4.002e-06, 3.86418e-06}},
      {35,
       3,
       {4.44404e-05, 5.09717e-06, 4.39138e-05, 7.16606e-05, 6.15321e-05, 1.21971e-05, 3.3323e-05, 1.91676e-05,
        8.97122e-06, 6.7599e-05, 1.74869e-05, 0.00013502, 5.33806e-05, 0.000152794, 5.29624e-05, 1.66549e-05,
        1.43054e-05, 1.47823e-05}},
      {40,
       1,
       {1.2934e-07, 1.77357e-07, 2.46636e-08, 6.88409e-07, 2.35102e-07, 1.25542e-07, 1.55933e-07, 1.92959e-07,
        6.31425e-08, 2.60764e-07, 3.75919e-08, 5.06805e-07, 2.54041e-07, 9.75875e-07, 2.2759e-08, 1.08324e-07,
        1.95334e-08, 3.77009e-08}},
      {40,
       3,
       {1.69056e-06, 1.16755e-06, 6.28834e-07, 2.93536e-07, 1.23629e-06, 4.4769e-07, 1.40378e-06, 1.69031e-06,
        5.73605e-07, 5.28345e-08, 3.79227e-07, 2.50938e-06, 2.64505e-06, 1.19237e-06, 1.57981e-06, 1.52546e-06,
        4.91739e-07, 1.10269e-06}}};
  for (const RecordedNoise& rec : recorded) {
    SCOPED_TRACE("f " + std::to_string(rec.fractionalBits) + ", chunks " + std::to_string(rec.chunks));
    const int n = rec.chunks == 1 ? 600 : 20000;
    const auto rows = noiseRows(n);
    const SumNoise noise(16384, rec.fractionalBits, n, rec.chunks, true);
    const std::size_t m = noiseNames().size();
    std::vector<std::vector<long double>> d(m);
    std::vector<SumNoise::Column> c(m);
    for (std::size_t j = 0; j < m; ++j) {
      long double mean = 0;
      double largest = 0;
      for (const auto& r : rows) {
        mean += r[j];
        largest = std::max(largest, std::abs(r[j]));
      }
      mean /= n;
      c[j].exponent = std::clamp(ColMetadata::getMagnitudeExponent(largest), -rec.fractionalBits, rec.fractionalBits);
      for (const auto& r : rows)
        d[j].push_back(std::ldexp(r[j] - mean, -c[j].exponent));
      c[j].shift = noise.getCentringShift(c[j].exponent, std::ldexp(static_cast<double>(mean), -c[j].exponent));
      for (int power : {2, 3, 4}) {
        long double total = 0;
        for (long double v : d[j])
          total += std::pow(v, power);
        (power == 2 ? c[j].s2 : power == 3 ? c[j].s3 : c[j].s4) = static_cast<double>(total);
      }
    }
    double ratio[4] = {0, 0, 0, 0};
    std::size_t e = 0;
    const auto check = [&](int kind, double bound) {
      const double error = rec.errors.at(e++);
      EXPECT_LE(error, bound) << "sum " << e - 1;
      ratio[kind] = std::max(ratio[kind], error / bound);
    };
    for (std::size_t j = 0; j < m; ++j) {
      check(0, noise.boundOfSquares(c[j]));
      check(1, noise.boundOfCubes(c[j]));
      check(2, noise.boundOfFourthPowers(c[j]));
      for (std::size_t k = j + 1; k < m; ++k)
        check(3, noise.boundOfProducts(c[j], c[k]));
    }
    for (double r : ratio)
      EXPECT_GE(r, 1.0 / 100);
  }
}

// A shift is the mean to the fewest significant digits, three at least, that a trial accepts, and
// is written back as it reads: a shift of 1.235e+05 once printed as 1.24e+05.
TEST(SumNoiseTest, AShiftIsTheFewestDigitsOfTheMeanThatResolve)
{
  struct Case
  {
    double mean;
    double within; // the trial accepts a shift this close to the mean
    double shift;  // or nothing, for 0
    const char* written;
  };
  const Case cases[] = {{123456.789, 500, 123000, "1.23e+05"}, {123456.789, 50, 123500, "1.235e+05"},
                        {123456.789, 1, 123457, "123457"},     {-0.0123456, 1e-8, -0.0123456, "-0.0123456"},
                        {99999.99, 0.1, 1e5, "1e+05"},         {1.0 / 3, 0, 0, ""}};
  for (const Case& c : cases) {
    const std::optional<double> shift =
        SumNoise::findShift(c.mean, [&](double s) { return std::abs(c.mean - s) < c.within; });
    if (c.shift == 0) {
      EXPECT_FALSE(shift.has_value()) << c.mean;
      continue;
    }
    ASSERT_TRUE(shift.has_value()) << c.mean;
    EXPECT_EQ(*shift, c.shift) << c.mean;
    EXPECT_EQ(SumNoise::formatExact(*shift), c.written);
    // A shift below 0 is told as the addition it is, not as the subtraction of a negative number.
    const std::string step = *shift < 0 ? "add " + SumNoise::formatExact(-*shift) + " to its values"
                                        : "subtract " + std::string(c.written) + " from its values";
    EXPECT_EQ(SumNoise::describeShift(*shift).rfind(step, 0), 0U) << SumNoise::describeShift(*shift);
    EXPECT_EQ(SumNoise::describeShift(*shift).find(" -"), std::string::npos) << SumNoise::describeShift(*shift);
  }
  EXPECT_EQ(SumNoise::formatExact(1e-310), "1e-310");
  EXPECT_EQ(SumNoise::roundToDigits(1.23456e-310, 3), 1.23e-310);
}

// Prints the measurement at 16384 slots (a few seconds and some 2 GB each): run by hand with
// --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_MeasureAt16384Slots*'.
TEST(SumNoiseTest, DISABLED_MeasureAt16384Slots)
{
  for (int f : {30, 35, 40})
    for (int chunks : {1, 3}) {
      const NoiseMeasure res = measureNoise(16384, f, chunks == 1 ? 600 : 20000, chunks, true);
      std::cout << "f " << f << " chunks " << chunks << ": largest error / bound " << res.ratio[0] << " "
                << res.ratio[1] << " " << res.ratio[2] << " " << res.ratio[3] << "\n";
    }
}

} // namespace
} // namespace orvane::statistic_test
