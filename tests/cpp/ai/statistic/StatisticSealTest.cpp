#include "StatisticTestUtils.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticOutput.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::statistic_test {
namespace {

using nlohmann::json;

// One insecure CKKS ring of 32 slots deep enough for the histogram's indicators at grep 1,
// frep 1 (9 levels with bounds), shared by the tests of this file.
class StatisticSealTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { he = statSeal(32, 10); }
  static void TearDownTestSuite() { he.reset(); }
  static std::shared_ptr<HeContext> he;
};

std::shared_ptr<HeContext> StatisticSealTest::he;

TEST_F(StatisticSealTest, HeatmapAndSimpleStatsWithinTolerance)
{
  // 37 rows in two chunks of 20 and 17 rows: each ends in a partial row tile.
  const auto rows = fixtureRows();
  const auto a = encryptChunk(*he, rows, 0, 20);
  const auto b = encryptChunk(*he, rows, 20, 37);
  const AnalysisMetadata md = mergedMetadata(*he, {a, b});
  Heatmap heatmap(*he);
  SimpleStats simple(*he);
  for (Statistic* s : std::vector<Statistic*>{&heatmap, &simple}) {
    s->setMetadata(md);
    s->addData(a->getData());
    s->addData(b->getData());
  }
  const json corr = heatmap.compute()->decryptDecode();
  for (const json& e : corr.at("data")) {
    const auto r = std::find(fixtureNames().begin(), fixtureNames().end(), e["row"]) - fixtureNames().begin();
    const auto c = std::find(fixtureNames().begin(), fixtureNames().end(), e["col"]) - fixtureNames().begin();
    EXPECT_NEAR(e["value"].get<double>(), correlationOf(columnOf(rows, r), columnOf(rows, c)), 1e-3);
  }
  const json stats = simple.compute()->decryptDecode();
  for (std::size_t c = 0; c < 3; ++c) {
    const std::string& k = fixtureNames()[c];
    SCOPED_TRACE(k);
    const std::vector<double> x = columnOf(rows, c);
    const double var = centredMoment(x, 2);
    const double sd = std::sqrt(var);
    EXPECT_NEAR(stats["mean"][k].get<double>(), meanOf(x), 1e-3 * std::abs(meanOf(x)) + 1e-3);
    EXPECT_NEAR(stats["variance"][k].get<double>(), var, 1e-3 * var);
    EXPECT_NEAR(stats["skewness"][k].get<double>(), centredMoment(x, 3) / (sd * sd * sd), 1e-3);
    EXPECT_NEAR(stats["kurtosis"][k].get<double>(), centredMoment(x, 4) / (var * var), 1e-3);
  }
}

TEST_F(StatisticSealTest, HistogramWithinTolerance)
{
  // Values at the quarter points of two bins over the bounds [0, 4] (1 or 3), and of [-4, 0]
  // (-3 or -1): every scaled distance to an edge is about 0.21, where the sign of grep 1, frep 1
  // is within 0.01 of its limit. 40 rows: two row tiles, the second partial.
  std::ostringstream csv;
  csv << "x,y\n";
  std::vector<double> counts = {0, 0, 0, 0};
  for (int i = 0; i < 40; ++i) {
    const bool low = (i * 7) % 3 == 0;
    const bool high = (i * 5) % 4 != 1;
    csv << (low ? 1 : 3) << ',' << (high ? -1 : -3) << '\n';
    ++counts[low ? 0 : 1];
    ++counts[high ? 3 : 2];
  }
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv(csv.str()));
  Histogram h(*he);
  h.init(json{{"bins", 2},
              {"grep", 1},
              {"frep", 1},
              {"lower_bounds", {{"x", 0}, {"y", -4}}},
              {"upper_bounds", {{"x", 4}, {"y", 0}}}});
  h.setMetadata(data.getMetadata());
  h.addData(data.getData());
  const json res = h.compute()->decryptDecode();
  const json expected = {
      {"x",
       {{{"max", 2.0}, {"min", 0.0}, {"samples", counts[0]}}, {{"max", 4.0}, {"min", 2.0}, {"samples", counts[1]}}}},
      {"y",
       {{{"max", -2.0}, {"min", -4.0}, {"samples", counts[2]}},
        {{"max", 0.0}, {"min", -2.0}, {"samples", counts[3]}}}}};
  for (const char* column : {"x", "y"})
    EXPECT_EQ(res.at(column).at("bins"), expected.at(column)) << res.dump();
}

} // namespace
} // namespace orvane::statistic_test
