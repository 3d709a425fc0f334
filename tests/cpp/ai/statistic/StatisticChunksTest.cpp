#include "StatisticTestUtils.h"
#include "ai/statistic/ColumnSpread.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "common/SavedForms.h"
#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::statistic_test {
namespace {

using json = nlohmann::json;

// The three statistics, the histogram with bounds so that several chunks may be added (two bins
// over every value the columns may take, below 2^7, which the coarsest sign separates).
json allStatistics()
{
  json histogram = {{"bins", 2}, {"grep", 1}, {"frep", 1}};
  for (const char* name : {"age", "delta", "score"}) {
    histogram["lower_bounds"][name] = -128;
    histogram["upper_bounds"][name] = 128;
  }
  return json{{"heatmap", json::object()}, {"simpleStats", json::object()}, {"histogram", histogram}};
}

// The chunks of the cases: a (rows 0 to 19), b (rows 20 to 36), c (rows 0 to 19 again, encrypted
// apart: another chunk of as many rows as a) and d (rows 17 to 36: another chunk of as many rows
// as a, of other values).
const std::map<char, std::pair<int, int>>& chunkRows()
{
  static const std::map<char, std::pair<int, int>> rows = {
      {'a', {0, 20}}, {'b', {20, 37}}, {'c', {0, 20}}, {'d', {17, 37}}};
  return rows;
}

// ChunkCase: the metadata a calculator is given (the chunks merged, in order) and the chunks added
// to it, each as its AnalysisData (lower case) or as its bare values (upper case); the step that
// refuses (-1: none, the result equals numpy's over the rows of the chunks added), and its message.
struct ChunkCase
{
  std::string name;
  std::string metadata;
  std::string added;
  int refusedAt;
  std::string message;
};

class StatisticChunksTest : public ::testing::TestWithParam<ChunkCase>
{};

TEST_P(StatisticChunksTest, ChunksMustBeThoseOfTheMetadata)
{
  // Before, each case but the two first gave figures other than numpy's with no error (over
  // chunks of 500 and 400 rows, a standard deviation of 6.8100 without the second chunk, 11.9843
  // with it twice, 9.3649 with the metadata of one and the data of the other, for 9.7468).
  const ChunkCase& c = GetParam();
  auto he = statMockup(16, 24);
  const auto rows = fixtureRows();
  std::map<char, std::shared_ptr<AnalysisData>> chunks;
  for (const auto& [k, range] : chunkRows())
    chunks[k] = encryptChunk(*he, rows, range.first, range.second);
  AnalysisMetadata md(*he);
  for (char k : c.metadata)
    md.add(chunks.at(k)->getMetadata());
  StatisticsCalculator calc(*he, allStatistics());
  calc.setMetadata(md);
  // Each step: an add, then the compute; the refused one says what differs and changes nothing.
  std::vector<std::function<void()>> steps;
  std::vector<std::vector<double>> addedRows;
  for (char k : c.added) {
    const char id = static_cast<char>(std::tolower(k));
    const auto [first, last] = chunkRows().at(id);
    addedRows.insert(addedRows.end(), rows.begin() + first, rows.begin() + last);
    steps.push_back([&, k, id] {
      if (k != id)
        calc.addData(chunks.at(id)->getData());
      else
        calc.addData(*chunks.at(id));
    });
  }
  std::shared_ptr<StatisticOutput> out;
  steps.push_back([&] { out = calc.compute(); });
  for (int s = 0; s < static_cast<int>(steps.size()); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    if (s != c.refusedAt) {
      steps[s]();
      continue;
    }
    const bool computing = s + 1 == static_cast<int>(steps.size());
    if (computing)
      expectError<std::runtime_error>(steps[s], c.message);
    else
      expectError<std::invalid_argument>(steps[s], c.message);
    return;
  }
  ASSERT_EQ(c.refusedAt, -1);
  const json res = out->decryptDecode();
  const std::vector<double> age = columnOf(addedRows, 0);
  EXPECT_NEAR(res["simpleStats"]["std"]["age"].get<double>(), std::sqrt(centredMoment(age, 2)), 1e-9);
  EXPECT_NEAR(res["heatmap"]["data"][1]["value"].get<double>(), correlationOf(age, columnOf(addedRows, 1)), 1e-9);
  double samples = 0;
  for (const auto& bin : res["histogram"]["age"]["bins"])
    samples += bin["samples"].get<double>();
  EXPECT_EQ(samples, static_cast<double>(addedRows.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, StatisticChunksTest,
    ::testing::Values(
        ChunkCase{"both", "ab", "ba", -1, ""}, ChunkCase{"bothBare", "ab", "AB", -1, ""},
        // Merged in another order than added; a and d of equal rows told by their ids, b's bare
        // values by its rows.
        ChunkCase{"threeMergedInAnotherOrder", "dba", "aBd", -1, ""},
        ChunkCase{"missing", "ab", "a", 1, "of which 1 chunk of 20 rows is added; missing: chunk "},
        ChunkCase{"missingBare", "ab", "B", 1, " of 20 rows. Add every chunk"},
        ChunkCase{"twice", "ab", "aab", 1, " of 20 rows is already added"},
        ChunkCase{"twiceBare", "ab", "AAB", 1, "no chunk of the metadata that is not added yet"},
        ChunkCase{"anotherChunksData", "ab", "cb", 0, "which the metadata does not hold"},
        ChunkCase{"metadataOfOneDataOfAnother", "a", "b", 0, "which the metadata does not hold"},
        ChunkCase{"metadataOfOneDataOfAnotherBare", "a", "B", 0, "the data hold 17 rows, while no"},
        // Two chunks of equal rows: bare values cannot tell them apart, so they are refused, even
        // once one of the two is added (before, a's values added twice were taken for a and d).
        ChunkCase{"equalRowsBare", "ad", "AA", 0, "2 chunks of the metadata hold 20 rows"},
        ChunkCase{"equalRowsBareAfterTheFirstById", "ad", "aA", 1, "2 chunks of the metadata hold 20 rows"},
        ChunkCase{"equalRowsBareBeforeTheSecondById", "ad", "Dd", 0, "2 chunks of the metadata hold 20 rows"}),
    [](const auto& info) { return info.param.name; });

TEST(StatisticChunksHistogramTest, ValuesBeyondTheMetadataLimitsAreRefusedNotCounted)
{
  // Bare values of another table with as many rows as the metadata's one chunk cannot be told from
  // that chunk's; their values beyond its limits leave the sign's range. Before, the histogram
  // counted them as inf and 3e214 rows.
  auto he = statMockup(16, 24);
  auto rows = fixtureRows();
  const auto a = encryptChunk(*he, rows, 0, 20);
  for (auto& r : rows)
    for (double& v : r)
      v *= 3;
  const auto other = encryptChunk(*he, rows, 0, 20);
  Histogram h(*he);
  h.init(json{{"bins", 3}});
  h.setMetadata(a->getMetadata());
  h.addData(other->getData());
  expectError<std::runtime_error>([&] { h.compute()->decryptDecode(); },
                                  "HistogramOutput.decrypt_decode() failed: a row of column age counts ");
  // The chunk itself counts every row.
  Histogram own(*he);
  own.init(json{{"bins", 3}});
  own.setMetadata(a->getMetadata());
  own.addData(a->getData());
  const json res = own.compute()->decryptDecode();
  double samples = 0;
  for (const auto& bin : res["age"]["bins"])
    samples += bin["samples"].get<double>();
  EXPECT_EQ(samples, 20);
}

TEST(StatisticChunksMetadataTest, AChunkMergesOnceAndTheCountsAreItsChunks)
{
  auto he = statMockup(16, 24);
  const auto rows = fixtureRows();
  const auto a = encryptChunk(*he, rows, 0, 20);
  const auto b = encryptChunk(*he, rows, 20, 37);
  AnalysisMetadata md(*he);
  md.add(a->getMetadata());
  md.add(b->getMetadata());
  ASSERT_EQ(md.getChunks().size(), 2u);
  EXPECT_EQ(md.getChunks()[0].id, a->getMetadata().getChunks().at(0).id);
  EXPECT_EQ(md.getChunks()[1].rows, 17);
  // Merged twice, a chunk's sums and rows would count twice; the refused merge changes nothing.
  for (const AnalysisMetadata* again : std::vector<const AnalysisMetadata*>{&a->getMetadata(), &md})
    expectError<std::invalid_argument>([&] { md.add(*again); }, " of 20 rows is already merged into this metadata");
  EXPECT_EQ(md.getNumRows(), 37);
  EXPECT_EQ(md.getNumChunks(), 2);

  // A saved metadata whose row count, chunk count or a chunk's rows was edited is refused.
  std::stringstream buf;
  md.save(buf);
  // The edits are made in the content, sealed with its check value again to load.
  const std::string bytes = test::savedContent(buf.str());
  // The tail: row count, chunk count (int32 each), the number of chunks (uint64), then per chunk
  // its id (uint64) and rows (int32).
  const std::size_t tail = bytes.size() - (4 + 4 + 8 + 2 * (8 + 4));
  struct Edit
  {
    std::size_t offset;
    int32_t value;
  };
  for (const Edit& e : {Edit{tail, 36}, Edit{tail + 4, 3}, Edit{tail + 16 + 8, 21}}) {
    std::string edited = bytes;
    std::memcpy(&edited[e.offset], &e.value, 4);
    std::istringstream in(test::sealedForm(edited));
    AnalysisMetadata loaded(*he);
    expectError<std::runtime_error>([&] { loaded.load(in); }, "are not those of its 2 chunks");
  }
  std::istringstream in(test::sealedForm(bytes));
  AnalysisMetadata loaded(*he);
  loaded.load(in);
  EXPECT_EQ(loaded.getChunks()[1].id, b->getMetadata().getChunks().at(0).id);
}

// Names before resources: every statistic checks what its settings name in the metadata (columns,
// bins, bounds, rows) before the depth of the context, and a calculator does so for all its
// statistics before any depth.
struct NamesCase
{
  std::string name;
  json config;
  int chunks;
  int rows;
  std::string message;
};

class StatisticNamesBeforeDepthTest : public ::testing::TestWithParam<NamesCase>
{};

TEST_P(StatisticNamesBeforeDepthTest, SettingsAreCheckedBeforeTheDepth)
{
  // Before, the first three gave "needs 17 levels" (or the heat map's 3) on this context of depth
  // 2, and the real fault only on a context rebuilt at that depth.
  const NamesCase& c = GetParam();
  auto he = statMockup(16, 2);
  const auto rows = fixtureRows();
  std::vector<std::shared_ptr<AnalysisData>> chunks;
  for (int k = 0; k < c.chunks; ++k)
    chunks.push_back(encryptChunk(*he, rows, k * c.rows / c.chunks, (k + 1) * c.rows / c.chunks));
  const AnalysisMetadata md = mergedMetadata(*he, chunks);
  StatisticsCalculator calc(*he, c.config);
  const std::string msg = test::errorOf<std::exception>([&] { calc.setMetadata(md); });
  EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  // Each statistic alone says the same of its own settings.
  for (const auto& s : calc.getStatistics()) {
    const std::string own = test::errorOf<std::exception>([&] { s->setMetadata(md); });
    if (own.find("multiplication levels") == std::string::npos) {
      EXPECT_EQ(own, msg);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statistics, StatisticNamesBeforeDepthTest,
    ::testing::Values(
        NamesCase{"histogramMisspeltColumn",
                  {{"histogram", {{"lower_bounds", {{"Age", 0}}}, {"upper_bounds", {{"Age", 100}}}}}},
                  1,
                  37,
                  "names the column Age, which the data do not have; the data's columns are age, delta, score."},
        NamesCase{"heatmapThenMisspeltHistogram",
                  {{"heatmap", json::object()},
                   {"histogram", {{"lower_bounds", {{"Age", 0}}}, {"upper_bounds", {{"Age", 100}}}}}},
                  1,
                  37,
                  "names the column Age"},
        NamesCase{"histogramOfChunksWithoutBounds",
                  {{"simpleStats", json::object()}, {"histogram", json::object()}},
                  2,
                  37,
                  "The lower and upper bounds on column age are not fully provided"},
        NamesCase{"histogramBinsTheSignCannotSeparate",
                  {{"histogram", {{"bins", 10}, {"grep", 1}, {"frep", 1}}}},
                  1,
                  37,
                  "the sign approximation is too coarse for the 10 bins of column age"},
        NamesCase{"heatmapOfOneRow",
                  {{"histogram", json::object()}, {"heatmap", json::object()}},
                  1,
                  1,
                  "at least 2 rows are needed for the heat map"},
        NamesCase{"simpleStatsOfOneRow",
                  {{"simpleStats", json::object()}},
                  1,
                  1,
                  "at least 2 rows are needed for the simple statistics"},
        // Nothing named wrong: the depth, as before.
        NamesCase{"heatmapDepth", {{"heatmap", json::object()}}, 1, 37, "the heat map needs 3 multiplication levels"},
        NamesCase{"allDepth", allStatistics(), 2, 37, "needs 3 multiplication levels"}),
    [](const auto& info) { return info.param.name; });

// The inverse of ColumnSpread::getFingerprint (splitmix64's finaliser after its increment).
uint64_t unmixFingerprint(uint64_t x)
{
  const auto unshift = [](uint64_t y, int s) {
    uint64_t r = y;
    for (int k = s; k < 64; k += s)
      r ^= y >> k;
    return r;
  };
  const auto inverse = [](uint64_t a) {
    uint64_t inv = a;
    for (int i = 0; i < 6; ++i)
      inv *= 2 - a * inv;
    return inv;
  };
  x = unshift(x, 31);
  x *= inverse(0x94D049BB133111EBULL);
  x = unshift(x, 27);
  x *= inverse(0xBF58476D1CE4E5B9ULL);
  x = unshift(x, 30);
  return x - 0x9E3779B97F4A7C15ULL;
}

// readMinimum reads a tile as a fingerprint (whole digits of ColumnSpread::getDigitBits bits,
// each averaged over its slots) and returns the value whose fingerprint that is.
double readMinimum(const Encoder& encoder, const CTile& tile)
{
  const std::vector<double> slots = encoder.decryptDecodeDouble(tile);
  const int bits = ColumnSpread::getDigitBits(static_cast<int>(slots.size()));
  const int digits = 64 / bits;
  uint64_t print = 0;
  for (int d = 0; d < digits && d < static_cast<int>(slots.size()); ++d) {
    double total = 0;
    int count = 0;
    for (std::size_t s = d; s < slots.size(); s += digits, ++count)
      total += slots[s];
    const double digit = std::clamp(std::round(total / count), 0.0, std::ldexp(1.0, bits) - 1);
    print |= static_cast<uint64_t>(digit) << (bits * d);
  }
  const uint64_t x = unmixFingerprint(print);
  double v = 0;
  std::memcpy(&v, &x, sizeof(v));
  return v;
}

TEST(ColumnSpreadCheckTest, TheKeyHolderSeesWhetherAColumnIsConstantAndNotItsMinimum)
{
  // A salary column of two chunks whose minimum is 31337.25 in the first. Before, the outputs
  // held each chunk's fingerprint, which the key holder read back into 31337.25; the metadata,
  // which the key holder never receives, still does (and so does its lower limit).
  for (const auto& he :
       {HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 4, 40, 20)), statSeal(32, 4)}) {
    const Encoder encoder(*he);
    const auto chunk = [&](double low, double high) {
      auto data = std::make_shared<AnalysisData>(*he);
      std::ostringstream csv;
      csv.precision(17);
      csv << "salary,x\n" << low << ",1\n" << high << ",2\n" << (low + high) / 2 << ",3\n";
      data->encodeEncrypt(plainOfCsv(csv.str()));
      return data;
    };
    const auto first = chunk(31337.25, 52000);
    EXPECT_EQ(readMinimum(encoder, *first->getMetadata().getSpread(0).getFingerprints().at(0)), 31337.25);
    for (double secondMin : {28000.5, 31337.25}) {
      SCOPED_TRACE(secondMin);
      const auto second = chunk(secondMin, 61000);
      const AnalysisMetadata md = mergedMetadata(*he, {first, second});
      SimpleStats stats(*he);
      stats.setMetadata(md);
      stats.addData(*first);
      stats.addData(*second);
      const auto out = std::dynamic_pointer_cast<SimpleStatsOutput>(stats.compute());
      const CTile& check = out->getColumns().getConstancyChecks().at(0);
      EXPECT_NE(readMinimum(encoder, check), 31337.25);
      EXPECT_FALSE(ColumnSpread::decryptIsConstant(encoder, check));
    }
  }
}

TEST(HeatmapClampTest, ACorrelationBeyondOneByNoMoreThanItsBoundIsOne)
{
  struct Row
  {
    double value;
    double bound;
    double expected;
  };
  for (const Row& r : {Row{1.0000000197, 1e-7, 1}, Row{-1.0000000197, 1e-7, -1}, Row{1.0000002, 1e-7, 1.0000002},
                       Row{0.99, 1e-7, 0.99}, Row{1 + 1e-13, 0, 1 + 1e-13}})
    EXPECT_EQ(HeatmapOutput::clampToLimit(r.value, 1, r.bound), r.expected) << r.value;
}

TEST(HeatmapClampTest, CollinearColumnsCorrelateAtOneWithoutNote)
{
  // Celsius and Fahrenheit, 500 rows: exactly collinear. Before, the ring's noise put their
  // correlation beyond 1 (up to 1.0000000036) in 3 runs of 10, each with a note asking for 41
  // fractional bits.
  std::mt19937 rng(11);
  std::normal_distribution<double> temperature(20, 8);
  for (int run = 0; run < 10; ++run) {
    auto he = statSeal(1024, 3);
    std::ostringstream csv;
    csv.precision(17);
    csv << "celsius,fahrenheit\n";
    for (int r = 0; r < 500; ++r) {
      const double celsius = std::round(100 * temperature(rng)) / 100;
      csv << celsius << "," << celsius * 1.8 + 32 << "\n";
    }
    AnalysisData data(*he);
    data.encodeEncrypt(plainOfCsv(csv.str()));
    Heatmap heatmap(*he);
    heatmap.setMetadata(data.getMetadata());
    heatmap.addData(data);
    const json res = heatmap.compute()->decryptDecode();
    EXPECT_FALSE(res.contains("precision_notes")) << res.dump();
    for (const auto& e : res["data"])
      EXPECT_LE(std::abs(e["value"].get<double>()), 1) << res.dump();
  }
}

} // namespace
} // namespace orvane::statistic_test
