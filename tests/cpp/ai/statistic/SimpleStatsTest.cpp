/*
 * Checks the simple statistics computed on encrypted columns (mean, variance, standard deviation,
 * skewness, kurtosis and confidence interval) against the same figures worked out in plain
 * doubles. The tests share one path: rows are encrypted as one or more chunks, a SimpleStats takes
 * the metadata of those chunks and then their data, and compute() returns an output whose
 * decryptDecode() gives JSON keyed by figure and then by column. The metadata comes before the
 * data, and compute() is refused while a chunk it describes has not been added. Besides the plain
 * figures, the cases cover refused settings, saving and loading, constant columns, and spreads so
 * small that the result carries a precision note.
 */
#include "StatisticTestUtils.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "hebase/utils/Saveable.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::statistic_test {
namespace {

using nlohmann::json;

// simpleStatsOf runs simple statistics configured by config over the chunks of rows split at
// the cuts.
json simpleStatsOf(const HeContext& he, const std::vector<std::vector<double>>& rows, const std::vector<int>& cuts,
                   const json& config = json::object())
{
  // Each cut is the end of a half-open row range and the start of the next, so {20, 37} gives rows
  // 0 to 19 and rows 20 to 36. The last cut has to equal the row count, or the remaining rows
  // would be in neither the metadata nor the data.
  std::vector<std::shared_ptr<AnalysisData>> chunks;
  int first = 0;
  for (int cut : cuts) {
    chunks.push_back(encryptChunk(he, rows, first, cut));
    first = cut;
  }
  SimpleStats s(he);
  s.init(config);
  // The merged metadata describes all the chunks at once, so it is set a single time, before the
  // loop adds their data.
  s.setMetadata(mergedMetadata(he, chunks));
  for (const auto& c : chunks)
    s.addData(*c);
  return s.compute()->decryptDecode();
}

TEST(SimpleStatsTest, MomentsOfOneAndSeveralChunks)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  // The same 37 rows are taken as one chunk, as 20 + 17 and as 16 + 16 + 5. The expected figures
  // don't depend on the cuts, so a chunk weighted wrongly in the merge would show up here.
  for (const std::vector<int>& cuts : {std::vector<int>{37}, {20, 37}, {16, 32, 37}}) {
    SCOPED_TRACE(cuts.size());
    const json res = simpleStatsOf(*he, rows, cuts);
    for (std::size_t c = 0; c < 3; ++c) {
      const std::string& k = fixtureNames()[c];
      SCOPED_TRACE(k);
      const std::vector<double> x = columnOf(rows, c);
      const double var = centredMoment(x, 2);
      const double sd = std::sqrt(var);
      EXPECT_NEAR(res.at("mean").at(k).get<double>(), meanOf(x), 1e-9);
      // The tolerance scales with the variance and the standard deviation, whose size follows the
      // column's units. Skewness and kurtosis have no units, so theirs is absolute.
      EXPECT_NEAR(res.at("variance").at(k).get<double>(), var, 1e-9 * var);
      EXPECT_NEAR(res.at("std").at(k).get<double>(), sd, 1e-9 * sd);
      EXPECT_NEAR(res.at("skewness").at(k).get<double>(), centredMoment(x, 3) / (sd * sd * sd), 1e-9);
      EXPECT_NEAR(res.at("kurtosis").at(k).get<double>(), centredMoment(x, 4) / (var * var), 1e-9);
      // No level is configured, so the default 0.95 applies, with its two-sided normal factor
      // 1.96. The divisor is the root of the total row count, 37, however the rows are split.
      const double half = 1.959963984540054 * sd / std::sqrt(37.0);
      EXPECT_NEAR(res.at("confidence_interval").at(k)[0].get<double>(), meanOf(x) - half, 1e-9);
      EXPECT_NEAR(res.at("confidence_interval").at(k)[1].get<double>(), meanOf(x) + half, 1e-9);
    }
  }
}

TEST(SimpleStatsTest, OneTwoThreeFour)
{
  auto he = statMockup();
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv("x\n1\n2\n3\n4\n"));
  SimpleStats s(*he);
  s.init(json{{"confidence_level", 0.9}});
  s.setMetadata(data.getMetadata());
  s.addData(data.getData());
  const json r = s.compute()->decryptDecode();
  EXPECT_NEAR(r["mean"]["x"].get<double>(), 2.5, 1e-12);
  // The squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5 and are divided by n - 1 = 3, not
  // by 4.
  EXPECT_NEAR(r["variance"]["x"].get<double>(), 5.0 / 3, 1e-12);
  EXPECT_NEAR(r["std"]["x"].get<double>(), 1.2909944487358056, 1e-12);
  EXPECT_NEAR(r["skewness"]["x"].get<double>(), 0, 1e-12);
  // The fourth powers of the deviations add up to 10.25. Divided by n - 1 = 3 and then by the
  // squared variance 25/9, that is 1.23. Nothing is subtracted for the normal distribution's
  // kurtosis of 3.
  EXPECT_NEAR(r["kurtosis"]["x"].get<double>(), 1.23, 1e-12);
  // The final 2 is the root of the 4 rows. Half the width is about 1.062, so the interval runs
  // from about 1.438 to 3.562.
  const double half = 1.6448536269514722 * std::sqrt(5.0 / 3) / 2;
  EXPECT_NEAR(r["confidence_interval"]["x"][0].get<double>(), 2.5 - half, 1e-9);
  EXPECT_NEAR(r["confidence_interval"]["x"][1].get<double>(), 2.5 + half, 1e-9);
  // Members in key order.
  std::vector<std::string> keys;
  for (const auto& item : r.items())
    keys.push_back(item.key());
  // Comparing the whole list also shows that no other member, such as precision_notes, appears for
  // a well resolved column.
  EXPECT_EQ(keys, (std::vector<std::string>{"confidence_interval", "kurtosis", "mean", "skewness", "std", "variance"}));
}

TEST(SimpleStatsTest, ConfidenceLevelsAndQuantiles)
{
  // The factor is two-sided: level 0.95 leaves 0.025 in each tail, so it is the normal quantile at
  // 0.975, and level 0.9 gives the quantile at 0.95.
  EXPECT_NEAR(SimpleStats::getZValue(0.95), 1.959964, 1e-6);
  EXPECT_NEAR(SimpleStats::getZValue(0.9), 1.644854, 1e-6);
  EXPECT_NEAR(SimpleStats::inverseNormalCdf(0.5), 0, 1e-15);
  auto he = statMockup();
  SimpleStats s(*he);
  EXPECT_EQ(s.getConfidenceLevel(), 0.95);
  s.init(json{{"confidence_level", 0.5}});
  EXPECT_EQ(s.getConfidenceLevel(), 0.5);
  // Both ends of the range are refused as well as values beyond it. The message prints the level
  // through std::to_string, so with six decimals, as in 1.500000.
  for (double c : {0.0, 1.0, 1.5, -0.2}) {
    SCOPED_TRACE(c);
    expectError<std::invalid_argument>(
        [&] {
          s.init(json{{"confidence_level", c}});
        },
        "SimpleStats initialization failed: \"confidence_level\" parameter must be in the "
        "range (0, 1), while the given confidence_level is " +
            std::to_string(c) + ".");
  }
  // A refused init keeps the last accepted level and doesn't fall back to the default 0.95.
  EXPECT_EQ(s.getConfidenceLevel(), 0.5);
  expectError<json::type_error>(
      [&] {
        s.init(json{{"confidence_level", "high"}});
      },
      "type must be number, but is string");

  // The interval factor of 100 rows is z / 10.
  std::ostringstream csv;
  csv << "x\n";
  for (int i = 0; i < 100; ++i)
    csv << i % 7 << '\n';
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv(csv.str()));
  SimpleStats d(*he);
  d.setMetadata(data.getMetadata());
  // The metadata is set but its chunk is not added yet. The refusal leaves the object usable: the
  // same one computes once the chunk is added.
  expectError<std::runtime_error>([&] { d.compute(); },
                                  "Can't compute the simpleStats: the metadata describes 1 chunk");
  d.addData(data);
  // init was not called on this object, so the level is 0.95 and the factor is 1.959964 /
  // sqrt(100). The standard deviation is not part of it.
  EXPECT_NEAR(std::dynamic_pointer_cast<SimpleStatsOutput>(d.compute())->getIntervalFactor(), 0.1959964, 1e-7);
}

TEST(SimpleStatsTest, FewerThanTwoRowsAreRefused)
{
  auto he = statMockup();
  AnalysisData one(*he);
  one.encodeEncrypt(plainOfCsv("x\n5\n"));
  SimpleStats s(*he);
  expectError<std::invalid_argument>([&] { s.setMetadata(one.getMetadata()); },
                                     "set_metadata: at least 2 rows are needed for the simple statistics, while the "
                                     "metadata holds 1 row: encrypt a table of 2 rows or more "
                                     "(AnalysisData.encode_encrypt) and give its get_metadata(), or leave the simple "
                                     "statistics out of the statistics");
  // The refused metadata is not kept, so the object is still as it was before the call.
  EXPECT_TRUE(s.getMetadata().isEmpty());
}

TEST(SimpleStatsTest, OutputSavesAndLoads)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto data = encryptChunk(*he, rows, 0, 37);
  SimpleStats s(*he);
  s.setMetadata(data->getMetadata());
  s.addData(data->getData());
  std::stringstream buf;
  s.compute()->save(buf);
  const std::string bytes = buf.str();
  std::istringstream in(bytes);
  const auto loaded = std::dynamic_pointer_cast<SimpleStatsOutput>(Saveable::load(*he, in));
  ASSERT_TRUE(loaded);
  // Exact equality needs every figure to be a number, since a NaN never equals itself; a constant
  // column would fail here even if it were saved correctly. It also relies on a second compute()
  // on the same object giving identical figures.
  EXPECT_EQ(loaded->decryptDecode(), s.compute()->decryptDecode());
  EXPECT_EQ(loaded->getIntervalFactor(),
            std::dynamic_pointer_cast<SimpleStatsOutput>(s.compute())->getIntervalFactor());
  // A truncated body leaves the target as it was.
  SimpleStatsOutput target(*he);
  std::istringstream part(bytes.substr(0, bytes.size() / 2));
  EXPECT_ANY_THROW(target.load(part));
  EXPECT_TRUE(target.getColumnNames().empty());
}

// Each case supplies the column's spread and whether it runs on SEAL, which together choose the
// branch and the tolerances below.
class SimpleStatsConstantColumnTest : public ::testing::TestWithParam<ConstantColumnCase>
{};

TEST_P(SimpleStatsConstantColumnTest, ConstantColumnsHaveZeroVarianceAndNoShape)
{
  // A constant column: variance and std 0, skewness and kurtosis 0 / 0 (NaN), never the finite
  // quotients of the noise left in its moments.
  const ConstantColumnCase& c = GetParam();
  // On a context of exactly the depth the moments need.
  const auto [he, data] = constantColumnData(c, 4);
  SimpleStats s(*he);
  s.setMetadata(data->getMetadata());
  s.addData(data->getData());
  const json res = s.compute()->decryptDecode();
  const std::vector<double> x = columnOf(constantColumnRows(c), 0);
  const double tol = c.seal ? 1e-3 : 1e-9;
  EXPECT_NEAR(res["mean"]["x"].get<double>(), meanOf(x), tol * (1 + std::abs(meanOf(x))));
  if (c.spread == 0) {
    // Compared exactly, not within a tolerance: noise left in the variance would otherwise give a
    // tiny standard deviation, and a finite skewness and kurtosis in place of NaN.
    EXPECT_EQ(res["variance"]["x"].get<double>(), 0);
    EXPECT_EQ(res["std"]["x"].get<double>(), 0);
    EXPECT_TRUE(std::isnan(res["skewness"]["x"].get<double>()));
    EXPECT_TRUE(std::isnan(res["kurtosis"]["x"].get<double>()));
    // With a standard deviation of exactly 0 the interval has no width, so both its ends equal the
    // computed mean to the last bit.
    EXPECT_EQ(res["confidence_interval"]["x"][0], res["mean"]["x"]);
    EXPECT_EQ(res["confidence_interval"]["x"][1], res["mean"]["x"]);
  } else {
    const double var = centredMoment(x, 2);
    EXPECT_NEAR(res["variance"]["x"].get<double>(), var, (c.seal ? 1e-2 : 1e-6) * var);
    EXPECT_NEAR(res["skewness"]["x"].get<double>(), centredMoment(x, 3) / std::pow(var, 1.5), c.seal ? 0.05 : 1e-6);
    EXPECT_NEAR(res["kurtosis"]["x"].get<double>(), centredMoment(x, 4) / (var * var), c.seal ? 0.05 : 1e-6);
  }
  // The varying column is untouched.
  const std::vector<double> y = columnOf(constantColumnRows(c), 1);
  EXPECT_NEAR(res["variance"]["y"].get<double>(), centredMoment(y, 2), c.seal ? 1e-3 : 1e-9);
}

INSTANTIATE_TEST_SUITE_P(SimpleStats, SimpleStatsConstantColumnTest, ::testing::ValuesIn(constantColumnCases()),
                         [](const auto& info) { return info.param.name; });

class SimpleStatsSpreadTest : public ::testing::TestWithParam<SpreadCase>
{};

TEST_P(SimpleStatsSpreadTest, ASmallSpreadKeepsItsFigures)
{
  // Only a column whose values are equal is constant; any other keeps its figures as computed
  // (numpy's to 1e-9 on the mockup), with a note where the ring's noise may be all they show.
  const SpreadCase& c = GetParam();
  const auto [he, chunks] = spreadData(c, 4);
  SimpleStats s(*he);
  s.setMetadata(mergedMetadata(*he, chunks));
  for (const auto& d : chunks)
    s.addData(*d);
  const json res = s.compute()->decryptDecode();
  const std::vector<double> x = columnOf(spreadRows(c), 0);
  const double var = preciseMoment(x, 2);
  const double got = res.at("variance").at("x").get<double>();
  // Three kinds of case follow: equal values, a spread on the mockup held to tight tolerances, and
  // a spread on SEAL. A SEAL case whose note names the variance enters none of them, as its
  // figures may be mostly noise; only its note is checked.
  if (c.spread == 0) {
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(std::isnan(res["skewness"]["x"].get<double>()));
    EXPECT_TRUE(std::isnan(res["kurtosis"]["x"].get<double>()));
  } else if (!c.seal) {
    const double sd = std::sqrt(var);
    EXPECT_NEAR(got, var, 1e-9 * var);
    EXPECT_NEAR(res["std"]["x"].get<double>(), sd, 1e-9 * sd);
    // The mean comes from the column sum the data owner adds in doubles (off by up to
    // |mean| n 2^-53), which moves the skewness by up to 3 times that over sd.
    const double meanError = std::abs(c.mean) * c.rows * std::ldexp(1.0, -53);
    const double skew = preciseMoment(x, 3) / (sd * sd * sd);
    const double kurt = preciseMoment(x, 4) / (var * var);
    // A mean off by d moves the third moment by about 3 d var; divided by sd^3 that is 3 d / sd,
    // which grows as the spread shrinks. The 1 + |skew| keeps the tolerance above zero for a
    // symmetric column.
    EXPECT_NEAR(res["skewness"]["x"].get<double>(), skew, 1e-9 * (1 + std::abs(skew)) + 3 * meanError / sd);
    EXPECT_NEAR(res["kurtosis"]["x"].get<double>(), kurt, 1e-9 * kurt);
    const double half = SimpleStats::getZValue(0.95) * sd / std::sqrt(static_cast<double>(c.rows));
    // The width is compared, not the ends, so an error in the mean cancels out. What remains is
    // the rounding of each end to a double near the mean, which the term in 2^-52 allows for.
    EXPECT_NEAR(res["confidence_interval"]["x"][1].get<double>() - res["confidence_interval"]["x"][0].get<double>(),
                2 * half, 1e-9 * half + 4 * std::abs(c.mean) * std::ldexp(1.0, -52));
  } else if (c.statsNote != "variance") {
    // The variance resolved; any figure the note does not name within its tolerance.
    EXPECT_NEAR(got, var, 2e-3 * var);
    // With no note expected the member may be absent, and at() would throw. The empty text names
    // no figure, so both skewness and kurtosis are then checked.
    const std::string note = c.statsNote.empty() ? "" : res.at("precision_notes").at("x").get<std::string>();
    const double sd = std::sqrt(var);
    const double skew = preciseMoment(x, 3) / (sd * sd * sd);
    if (note.find("skewness") == std::string::npos) {
      // The floor of 0.01 serves skewness near 0, where a relative tolerance would vanish: a
      // skewness of 0.2 may be off by 0.01, one of 5 by 0.05.
      EXPECT_NEAR(res["skewness"]["x"].get<double>(), skew, std::max(0.01, 0.01 * std::abs(skew)));
    }
    const double kurt = preciseMoment(x, 4) / (var * var);
    if (note.find("kurtosis") == std::string::npos) {
      EXPECT_NEAR(res["kurtosis"]["x"].get<double>(), kurt, 0.01 * kurt);
    }
  }
  // Within the noise: the figures as computed, never a constant's in silence (a sum of all the
  // slots of a tile is a whole multiple of slots 2^-f, so a variance within the noise may be 0),
  // and the note says what would resolve them.
  if (!c.statsNote.empty()) {
    const std::string note = res.at("precision_notes").at("x").get<std::string>();
    EXPECT_EQ(note.find("column x: its "), 0U) << note;
    EXPECT_NE(note.find(c.statsNote), std::string::npos) << note;
    EXPECT_NE(
        note.find("of the context's " + std::to_string(c.fractionalBits) + " fractional bits; resolving it needs"),
        std::string::npos)
        << note;
  }
  // A note only on x, and only where one is expected; the varying column keeps its figures.
  EXPECT_EQ(res.contains("precision_notes"), !c.statsNote.empty()) << res.dump();
  // The guard is needed because res is const, and operator[] on a const json must not be given a
  // missing key.
  if (res.contains("precision_notes")) {
    EXPECT_EQ(res["precision_notes"].size(), 1U) << res.dump();
  }
  const std::vector<double> y = columnOf(spreadRows(c), 1);
  EXPECT_NEAR(res["variance"]["y"].get<double>(), preciseMoment(y, 2), c.seal ? 1e-3 : 1e-9);
}

INSTANTIATE_TEST_SUITE_P(SimpleStats, SimpleStatsSpreadTest, ::testing::ValuesIn(spreadCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace orvane::statistic_test
