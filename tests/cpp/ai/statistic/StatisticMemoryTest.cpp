#include "StatisticTestUtils.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/mockup/TrackingContext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace orvane::statistic_test {
namespace {

using nlohmann::json;

// liveCiphertexts returns the ciphertexts of a mockup context alive now, empty tiles included.
int64_t liveCiphertexts(const HeContext& he) { return dynamic_cast<const TrackingContext&>(he).getLiveCiphertexts(); }

// Copies of the metadata, a statistic's included, share its ciphertexts: a calculator of the
// three statistics takes no ciphertext for its metadata, only the simple statistics' means.
TEST(StatisticMemoryTest, MetadataCopiesShareTheirCiphertexts)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto a = encryptChunk(*he, rows, 0, 20);
  const auto b = encryptChunk(*he, rows, 20, 37);
  const AnalysisMetadata merged = mergedMetadata(*he, {a, b});
  const int64_t before = liveCiphertexts(*he);
  const AnalysisMetadata copy = merged;
  EXPECT_EQ(liveCiphertexts(*he), before);

  StatisticsCalculator calc(*he, json{{"heatmap", json::object()},
                                      {"simpleStats", json::object()},
                                      {"histogram",
                                       {{"lower_bounds", {{"age", 0}, {"delta", -110}, {"score", -10}}},
                                        {"upper_bounds", {{"age", 90}, {"delta", -50}, {"score", 12}}}}}});
  const int64_t created = liveCiphertexts(*he);
  calc.setMetadata(copy);
  // The simple statistics' means, one per column, and their empty moment tiles (three per column,
  // no memory), and nothing else; each statistic held a copy of the metadata's 7 ciphertexts per
  // column before, and the heat map's and the moments' outputs copies of the spreads.
  EXPECT_EQ(liveCiphertexts(*he) - created, 3 + 9);
}

} // namespace
} // namespace orvane::statistic_test

namespace orvane::statistic_test {
namespace {

std::map<int, int64_t> tilesOf(const CTileTensor& t)
{
  std::map<int, int64_t> res;
  for (int i = 0; i < t.getNumTilesHeld(); ++i)
    if (!t.getTileByFlatIndex(i).isEmpty())
      ++res[t.getTileByFlatIndex(i).getChainIndex()];
  return res;
}

void addTiles(std::map<int, int64_t>& into, const std::map<int, int64_t>& from)
{
  for (const auto& [c, n] : from)
    into[c] += n;
}

std::map<int, int64_t> heldBy(const StatisticOutput& out)
{
  std::map<int, int64_t> res;
  if (const auto* h = dynamic_cast<const HeatmapOutput*>(&out))
    for (const auto& item : h->getCovarianceTiles())
      ++res[item.second.getChainIndex()];
  if (const auto* s = dynamic_cast<const SimpleStatsOutput*>(&out))
    for (const auto* list : {&s->getMeans(), &s->getVarianceTiles(), &s->getThirdMomentTiles(), &s->getFourthMomentTiles()})
      for (const CTile& t : *list)
        if (!t.isEmpty())
          ++res[t.getChainIndex()];
  if (const auto* g = dynamic_cast<const HistogramOutput*>(&out))
    for (const HistogramBins& b : g->getHistograms())
      for (const auto* t : {&b.getBinLowerLimits(), &b.getBinUpperLimits(), &b.getBinCounts()})
        addTiles(res, tilesOf(*t));
  return res;
}

std::string show(const std::map<int, int64_t>& m)
{
  std::string s;
  for (const auto& [c, n] : m)
    s += std::to_string(c) + ":" + std::to_string(n) + " ";
  return s;
}

TEST(StatisticMemoryTest, Explore)
{
  for (int chunks : {1, 3})
    for (const char* type : {"heatmap", "simpleStats", "histogram", "histogramNoBounds"}) {
      auto he = statMockup(16, 24);
      const auto rows = fixtureRows(61);
      std::vector<std::shared_ptr<AnalysisData>> data;
      for (int c = 0; c < chunks; ++c)
        data.push_back(encryptChunk(*he, rows, c * 61 / chunks, (c + 1) * 61 / chunks));
      const AnalysisMetadata md = mergedMetadata(*he, data);
      json cfg = std::string(type) == "histogramNoBounds" ? json{{"histogram", json::object()}} : json{{type, {{"lower_bounds", {{"age", 0}, {"delta", -110}, {"score", -10}}}, {"upper_bounds", {{"age", 90}, {"delta", -50}, {"score", 12}}}}}};
      if (std::string(type) == "histogramNoBounds" && chunks > 1)
        continue;
      StatisticsCalculator calc(*he, cfg);
      auto& st = *calc.getStatistics().at(0);
      const StatisticMemory est = st.estimateMemory(md);
      auto& tc = dynamic_cast<const TrackingContext&>(*he);
      const int64_t before = tc.getLiveCiphertexts();
      st.setMetadata(md);
      const int64_t afterMd = tc.getLiveCiphertexts();
      tc.resetPeakLiveCiphertexts();
      for (const auto& d : data)
        st.addData(d->getData());
      const int64_t after = tc.getLiveCiphertexts();
      std::cout << type << " chunks " << chunks << " est held " << show(est.getHeld()) << " real " << show(heldBy(*st.compute()))
                << "\n   est working " << show(est.getWorking()) << " (" << est.getWorkingCount() << ") live md " << afterMd - before
                << " after " << after - before << " peak-before " << tc.getPeakLiveCiphertexts() - before << std::endl;
    }
}

} // namespace
} // namespace orvane::statistic_test
