#include "StatisticTestUtils.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/SimpleStats.h"
#include "hebase/mockup/MockupContext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::statistic_test {
namespace {

using nlohmann::json;

// A table of columns that the encoder accepts, from house prices and counts to values next to the
// integer bound and columns of small magnitude, in one or several row tiles and chunks.
struct RangeCase
{
  std::string name;
  // "houses", "bounds" or "small" (rangeRows).
  std::string dataset;
  int slots;
  int rows;
  int chunks;
  int integerBits;
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

// rangeNames returns the column names of a data set.
std::vector<std::string> rangeNames(const std::string& dataset)
{
  if (dataset == "houses")
    return {"price", "area", "rooms", "population"};
  if (dataset == "bounds")
    return {"wide", "skewed", "narrow"};
  return {"smoothness", "smoothness_error", "rate"};
}

// rangeRows returns the seeded rows of a case. Row 0 holds each column's largest magnitude.
std::vector<std::vector<double>> rangeRows(const RangeCase& c)
{
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> g(0, 1);
  const double top = std::ldexp(1.0, c.integerBits) - 1;
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < c.rows; ++r) {
    if (c.dataset == "houses") {
      const double population = std::min(std::round(std::exp(6.5 + 1.3 * g(rng))), 35682.0);
      rows.push_back({std::round(1e5 + 8e5 * u(rng)), std::round(400 + 3600 * u(rng)) / 10, std::floor(1 + 8 * u(rng)),
                      r == 0 ? 35682.0 : std::max(population, 3.0)});
      if (r == 0)
        rows[0][0] = 9e5;
    } else if (c.dataset == "bounds") {
      const double v = u(rng);
      rows.push_back({r == 0 ? -top : std::round(top * (2 * u(rng) - 1)),
                      r == 0 ? top : std::round(top * v * v * v * v), top * (1 - u(rng) / 1024)});
    } else {
      rows.push_back({0.05 + 0.11 * u(rng), std::exp(-5 + 0.6 * g(rng)), 0.05 + 0.001 * g(rng)});
    }
  }
  return rows;
}

// rangeContext returns a mockup of the case's bits and the depth given.
std::shared_ptr<MockupContext> rangeContext(const RangeCase& c, int depth)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(c.slots, depth, 40, c.integerBits));
  return he;
}

// rangeChunks encrypts the rows of a case in its chunks.
std::vector<std::shared_ptr<AnalysisData>> rangeChunks(const HeContext& he, const RangeCase& c,
                                                       const std::vector<std::vector<double>>& rows)
{
  std::vector<std::shared_ptr<AnalysisData>> chunks;
  const std::vector<std::string> names = rangeNames(c.dataset);
  for (int k = 0; k < c.chunks; ++k) {
    std::ostringstream csv;
    csv.precision(17);
    for (std::size_t j = 0; j < names.size(); ++j)
      csv << (j ? "," : "") << names[j];
    csv << "\n";
    for (int r = k * c.rows / c.chunks; r < (k + 1) * c.rows / c.chunks; ++r) {
      for (std::size_t j = 0; j < names.size(); ++j)
        csv << (j ? "," : "") << rows[r][j];
      csv << "\n";
    }
    auto data = std::make_shared<AnalysisData>(he);
    data->encodeEncrypt(plainOfCsv(csv.str()));
    chunks.push_back(data);
  }
  return chunks;
}

// rangeRun runs a statistic over the case on a mockup of exactly the depth it asks for, with every
// chain index limited to what a CKKS context of these bits holds there: 2^(i + c f - 2) at chain
// index c (its lowest prime has f + i bits, the others f), and returns the decrypted result with
// the largest share of a limit that a value reached.
template <class S>
std::pair<json, double> rangeRun(const RangeCase& c, const std::vector<std::vector<double>>& rows)
{
  // The depth asked for follows from the metadata, which needs a context first.
  auto probe = rangeContext(c, 30);
  S probeStatistic(*probe);
  const int depth = probeStatistic.getRequiredDepth(mergedMetadata(*probe, rangeChunks(*probe, c, rows)));
  auto he = rangeContext(c, depth);
  std::vector<double> limits;
  for (int ci = 0; ci <= depth; ++ci)
    limits.push_back(std::ldexp(1.0, c.integerBits + 40 * ci - 2));
  const auto chunks = rangeChunks(*he, c, rows);
  S statistic(*he);
  he->setMaxAllowedValues(limits);
  statistic.setMetadata(mergedMetadata(*he, chunks));
  for (const auto& d : chunks)
    statistic.addData(*d);
  const double ratio = he->getHighestSeenToMaxRatio();
  return {statistic.compute()->decryptDecode(), ratio};
}

class StatisticRangeTest : public ::testing::TestWithParam<RangeCase>
{};

TEST_P(StatisticRangeTest, NoValueLeavesTheContextAndTheFiguresAreExact)
{
  const RangeCase& c = GetParam();
  const auto rows = rangeRows(c);
  const std::vector<std::string> names = rangeNames(c.dataset);

  const auto [stats, statsRatio] = rangeRun<SimpleStats>(c, rows);
  EXPECT_LT(statsRatio, 1) << "a value of the moments left the context's range";
  for (std::size_t j = 0; j < names.size(); ++j) {
    const std::string& k = names[j];
    SCOPED_TRACE(k);
    const std::vector<double> x = columnOf(rows, j);
    const double var = preciseMoment(x, 2);
    const double sd = std::sqrt(var);
    const double skew = preciseMoment(x, 3) / (var * sd);
    const double kurt = preciseMoment(x, 4) / (var * var);
    EXPECT_NEAR(stats["mean"][k].get<double>(), meanOf(x), 1e-12 * std::abs(meanOf(x)));
    EXPECT_NEAR(stats["variance"][k].get<double>(), var, 1e-9 * var);
    EXPECT_NEAR(stats["std"][k].get<double>(), sd, 1e-9 * sd);
    EXPECT_NEAR(stats["skewness"][k].get<double>(), skew, 1e-9 * (1 + std::abs(skew)));
    EXPECT_NEAR(stats["kurtosis"][k].get<double>(), kurt, 1e-9 * kurt);
  }
  EXPECT_FALSE(stats.contains("precision_notes")) << stats.dump();

  const auto [corr, corrRatio] = rangeRun<Heatmap>(c, rows);
  EXPECT_LT(corrRatio, 1) << "a value of the heat map left the context's range";
  for (const json& e : corr.at("data")) {
    const auto r = std::find(names.begin(), names.end(), e["row"]) - names.begin();
    const auto k = std::find(names.begin(), names.end(), e["col"]) - names.begin();
    EXPECT_NEAR(e["value"].get<double>(), preciseCorrelation(columnOf(rows, r), columnOf(rows, k)), 1e-9) << e.dump();
  }
  EXPECT_FALSE(corr.contains("precision_notes")) << corr.dump();
}

// Prices of 1e5 to 9e5, areas, rooms and population counts up to 35,682; values up to the input
// bound 2^i - 1 (i 20 as the README's set-up, 10, and 4, where the sums of fourth powers need a
// level more); columns of magnitude 0.0017 to 0.16.
INSTANTIATE_TEST_SUITE_P(Statistic, StatisticRangeTest,
                         ::testing::Values(RangeCase{"housesOneTile", "houses", 256, 200, 1, 20},
                                           RangeCase{"housesRowTilesAndChunks", "houses", 16, 200, 3, 20},
                                           RangeCase{"inputBound20", "bounds", 64, 100, 1, 20},
                                           RangeCase{"inputBound20InChunks", "bounds", 16, 100, 2, 20},
                                           RangeCase{"inputBound10", "bounds", 64, 100, 1, 10},
                                           RangeCase{"inputBound4", "bounds", 64, 100, 1, 4},
                                           RangeCase{"smallMagnitudes", "small", 64, 100, 1, 20},
                                           RangeCase{"smallMagnitudesInChunks", "small", 16, 100, 3, 10}),
                         [](const auto& info) { return info.param.name; });

TEST(StatisticRangeTest, FewIntegerBitsAskForTheLevelsThatHoldTheSums)
{
  // At 4 integer bits the lowest level holds values below 2^2: the fourth powers of centred
  // values (below 16) need one level more, the products (below 4) of one row tile none, of two
  // one; at 20 neither does, up to 2^14 and 2^16 row tiles.
  const RangeCase c{"", "bounds", 128, 100, 1, 4};
  auto he = rangeContext(c, 4);
  const AnalysisMetadata md = mergedMetadata(*he, rangeChunks(*he, c, rangeRows(c)));
  EXPECT_EQ(Heatmap(*he).getRequiredDepth(md), 3);
  SimpleStats s(*he);
  EXPECT_EQ(s.getRequiredDepth(md), 5);
  expectError<std::invalid_argument>([&] { s.setMetadata(md); },
                                     "Can't set the metadata: the simple statistics need 5 multiplication levels (4, "
                                     "and 1 more that hold the sums of fourth powers), while the context's top chain "
                                     "index is 4 (at 128 slots).");
  const RangeCase twoTiles{"", "bounds", 64, 100, 1, 4};
  auto he64 = rangeContext(twoTiles, 4);
  EXPECT_EQ(Heatmap(*he64).getRequiredDepth(mergedMetadata(*he64, rangeChunks(*he64, twoTiles, rangeRows(twoTiles)))),
            4);
  const RangeCase wide{"", "bounds", 16, 100, 1, 20};
  auto he20 = rangeContext(wide, 4);
  const AnalysisMetadata md20 = mergedMetadata(*he20, rangeChunks(*he20, wide, rangeRows(wide)));
  EXPECT_EQ(SimpleStats(*he20).getRequiredDepth(md20), 4);
  EXPECT_EQ(Heatmap(*he20).getRequiredDepth(md20), 3);
}

} // namespace
} // namespace orvane::statistic_test
