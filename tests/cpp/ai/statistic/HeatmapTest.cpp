#include "StatisticTestUtils.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "hebase/utils/BinIoUtils.h"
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

// heatmapOf runs a heat map over the chunks of the fixture split at the cuts.
json heatmapOf(const HeContext& he, const std::vector<std::vector<double>>& rows, const std::vector<int>& cuts)
{
  std::vector<std::shared_ptr<AnalysisData>> chunks;
  int first = 0;
  for (int cut : cuts) {
    chunks.push_back(encryptChunk(he, rows, first, cut));
    first = cut;
  }
  Heatmap h(he);
  h.setMetadata(mergedMetadata(he, chunks));
  for (const auto& c : chunks)
    h.addData(*c);
  return h.compute()->decryptDecode();
}

TEST(HeatmapTest, CorrelationsOfOneAndSeveralChunks)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  // 37 rows on 16 slots leave 11 padding slots in the last row tile of a single chunk.
  for (const std::vector<int>& cuts : {std::vector<int>{37}, {20, 37}, {5, 21, 37}}) {
    SCOPED_TRACE(cuts.size());
    const json res = heatmapOf(*he, rows, cuts);
    const json& data = res.at("data");
    ASSERT_EQ(data.size(), 9U);
    // Pairs in ascending (row, col) order, distinct pairs in both directions.
    const std::vector<std::pair<int, int>> order = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {2, 0},
                                                    {1, 1}, {1, 2}, {2, 1}, {2, 2}};
    for (std::size_t e = 0; e < order.size(); ++e) {
      const auto [r, c] = order[e];
      SCOPED_TRACE(e);
      EXPECT_EQ(data[e].at("row"), fixtureNames()[r]);
      EXPECT_EQ(data[e].at("col"), fixtureNames()[c]);
      EXPECT_NEAR(data[e].at("value").get<double>(), correlationOf(columnOf(rows, r), columnOf(rows, c)), 1e-9);
    }
  }
}

TEST(HeatmapTest, PerfectCorrelationListingAndEdgeCases)
{
  auto he = statMockup();
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv("a,b\n1,2\n2,4\n3,6.5\n"));
  Heatmap h(*he);
  h.setMetadata(data.getMetadata());
  h.addData(data.getData());
  const json res = h.compute()->decryptDecode();
  const double ab = correlationOf({1, 2, 3}, {2, 4, 6.5});
  const json expected = {{"data",
                          {{{"col", "a"}, {"row", "a"}, {"value", 1.0}},
                           {{"col", "b"}, {"row", "a"}, {"value", ab}},
                           {{"col", "a"}, {"row", "b"}, {"value", ab}},
                           {{"col", "b"}, {"row", "b"}, {"value", 1.0}}}}};
  ASSERT_EQ(res.at("data").size(), 4U);
  for (std::size_t e = 0; e < 4; ++e) {
    EXPECT_EQ(res["data"][e]["row"], expected["data"][e]["row"]);
    EXPECT_EQ(res["data"][e]["col"], expected["data"][e]["col"]);
    EXPECT_NEAR(res["data"][e]["value"].get<double>(), expected["data"][e]["value"].get<double>(), 1e-12);
  }
  // The same output object every time; before the chunk is added there is none, and an output
  // without its pairs lacks them.
  EXPECT_EQ(h.compute(), h.compute());
  Heatmap fresh(*he);
  fresh.setMetadata(data.getMetadata());
  expectError<std::runtime_error>([&] { fresh.compute(); },
                                  "Can't compute the heatmap: the metadata describes 1 chunk");
  HeatmapOutput empty(*he);
  std::stringstream buf;
  h.compute()->save(buf);
  empty.load(buf);
  empty.setTiles({});
  expectError<std::out_of_range>([&] { empty.decryptDecode(); }, "map::at:  key not found");
  EXPECT_EQ(HeatmapOutput(*he).decryptDecode(), json({{"data", nullptr}}));
}

TEST(HeatmapTest, FewerThanTwoRowsAreRefused)
{
  auto he = statMockup();
  AnalysisData one(*he);
  one.encodeEncrypt(plainOfCsv("a,b\n1,2\n"));
  Heatmap h(*he);
  expectError<std::invalid_argument>([&] { h.setMetadata(one.getMetadata()); },
                                     "set_metadata: at least 2 rows are needed for the heat map, while the metadata "
                                     "holds 1 row: encrypt a table of 2 rows or more (AnalysisData.encode_encrypt) "
                                     "and give its get_metadata(), or leave the heat map out of the statistics");
  EXPECT_TRUE(h.getMetadata().isEmpty());
}

TEST(HeatmapTest, OutputSavesAndRefusesBadIndexes)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto data = encryptChunk(*he, rows, 0, 37);
  Heatmap h(*he);
  h.setMetadata(data->getMetadata());
  h.addData(data->getData());
  std::stringstream buf;
  h.compute()->save(buf);
  const auto loaded = std::dynamic_pointer_cast<HeatmapOutput>(Saveable::load(*he, buf));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->decryptDecode(), h.compute()->decryptDecode());

  // A body naming column 5 of 3.
  std::stringstream body;
  BinIoUtils::writeStringVector(body, {"a", "b", "c"});
  BinIoUtils::writeSizeT(body, 1);
  BinIoUtils::writeInt32(body, 0);
  BinIoUtils::writeInt32(body, 5);
  HeatmapOutput target(*he);
  expectError<std::runtime_error>([&] { target.loadImpl(body); },
                                  "Invalid column index (5) has been read from the "
                                  "given stream. Column indexes must be non-negative and smaller than 3.");
  EXPECT_TRUE(target.getColumnNames().empty());
}

class HeatmapConstantColumnTest : public ::testing::TestWithParam<ConstantColumnCase>
{};

TEST_P(HeatmapConstantColumnTest, ConstantColumnsHaveNoCorrelations)
{
  // A constant column's correlations are 0 / 0: NaN, never the finite quotients of noise.
  const ConstantColumnCase& c = GetParam();
  // On a context of exactly the depth the heat map need.
  const auto [he, data] = constantColumnData(c, 3);
  Heatmap h(*he);
  h.setMetadata(data->getMetadata());
  h.addData(data->getData());
  const json res = h.compute()->decryptDecode();
  const auto rows = constantColumnRows(c);
  const std::vector<double> x = columnOf(rows, 0);
  const std::vector<double> y = columnOf(rows, 1);
  ASSERT_EQ(res.at("data").size(), 4U);
  for (const json& e : res["data"]) {
    SCOPED_TRACE(e.dump());
    const double v = e.at("value").get<double>();
    if (e["row"] == "y" && e["col"] == "y")
      EXPECT_NEAR(v, 1, 1e-6);
    else if (c.spread == 0)
      EXPECT_TRUE(std::isnan(v));
    else
      EXPECT_NEAR(v, e["row"] == e["col"] ? 1.0 : correlationOf(x, y), c.seal ? 1e-2 : 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Heatmap, HeatmapConstantColumnTest, ::testing::ValuesIn(constantColumnCases()),
                         [](const auto& info) { return info.param.name; });

class HeatmapSpreadTest : public ::testing::TestWithParam<SpreadCase>
{};

TEST_P(HeatmapSpreadTest, ASmallSpreadKeepsItsCorrelations)
{
  // Only a column whose values are equal has undefined (NaN) correlations; any other keeps them
  // as computed (numpy's to 1e-9 on the mockup), with a note where the ring's noise may be all
  // they show.
  const SpreadCase& c = GetParam();
  const auto [he, chunks] = spreadData(c, 3);
  Heatmap h(*he);
  h.setMetadata(mergedMetadata(*he, chunks));
  for (const auto& d : chunks)
    h.addData(*d);
  const json res = h.compute()->decryptDecode();
  const auto rows = spreadRows(c);
  const double r = preciseCorrelation(columnOf(rows, 0), columnOf(rows, 1));
  ASSERT_EQ(res.at("data").size(), 4U);
  for (const json& e : res["data"]) {
    SCOPED_TRACE(e.dump());
    const double v = e.at("value").get<double>();
    const bool withX = e["row"] == "x" || e["col"] == "x";
    if (!withX) {
      EXPECT_NEAR(v, 1, c.seal ? 1e-6 : 1e-12);
    } else if (c.spread == 0) {
      EXPECT_TRUE(std::isnan(v));
    } else if (!c.seal) {
      EXPECT_NEAR(v, e["row"] == e["col"] ? 1.0 : r, 1e-9);
    } else if (!c.correlationNote) {
      EXPECT_NEAR(v, e["row"] == e["col"] ? 1.0 : r, 1e-3);
    }
  }
  EXPECT_EQ(res.contains("precision_notes"), c.correlationNote) << res.dump();
  if (c.correlationNote) {
    // Both columns of the pair are named.
    for (const auto& [self, other] : {std::make_pair("x", "y"), std::make_pair("y", "x")}) {
      const std::string note = res.at("precision_notes").at(self).get<std::string>();
      EXPECT_EQ(note.find(std::string("column ") + self + ": its correlation with "), 0U) << note;
      EXPECT_NE(note.find(std::string("correlation with ") + other + " "), std::string::npos) << note;
      EXPECT_NE(note.find("fractional bits; resolving it needs"), std::string::npos) << note;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heatmap, HeatmapSpreadTest, ::testing::ValuesIn(spreadCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace orvane::statistic_test
