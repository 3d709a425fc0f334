#include "StatisticTestUtils.h"
#include "ai/statistic/Heatmap.h"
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
