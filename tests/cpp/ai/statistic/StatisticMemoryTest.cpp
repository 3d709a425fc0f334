#include "StatisticTestUtils.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/StatisticMemoryCheck.h"
#include "ai/statistic/StatisticOutputs.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/MemoryRefusal.h"
#include "hebase/utils/MemoryUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <omp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::statistic_test {
namespace {

using nlohmann::json;

// liveCiphertexts returns the ciphertexts of a mockup context alive now, empty tiles included.
int64_t liveCiphertexts(const HeContext& he) { return dynamic_cast<const TrackingContext&>(he).getLiveCiphertexts(); }

// CountByChainIndex counts ciphertexts by chain index, as StatisticMemory does.
using CountByChainIndex = std::map<int, int64_t>;

// addTilesOf counts the non-empty tiles of t.
void addTilesOf(CountByChainIndex& counts, const CTileTensor& t)
{
  for (int i = 0; i < t.getNumTilesHeld(); ++i)
    if (!t.getTileByFlatIndex(i).isEmpty())
      ++counts[t.getTileByFlatIndex(i).getChainIndex()];
}

// heldBy counts the ciphertexts an output holds.
CountByChainIndex heldBy(const StatisticOutput& out)
{
  CountByChainIndex res;
  if (const auto* h = dynamic_cast<const HeatmapOutput*>(&out)) {
    for (const auto& item : h->getCovarianceTiles())
      ++res[item.second.getChainIndex()];
    for (const CTile& t : h->getColumns().getConstancyChecks())
      ++res[t.getChainIndex()];
  }
  if (const auto* s = dynamic_cast<const SimpleStatsOutput*>(&out))
    for (const auto* list : {&s->getSums(), &s->getVarianceTiles(), &s->getThirdMomentTiles(),
                             &s->getFourthMomentTiles(), &s->getColumns().getConstancyChecks()})
      for (const CTile& t : *list)
        if (!t.isEmpty())
          ++res[t.getChainIndex()];
  if (const auto* g = dynamic_cast<const HistogramOutput*>(&out))
    for (const HistogramBins& b : g->getHistograms())
      for (const CTileTensor* t : {&b.getBinLowerLimits(), &b.getBinUpperLimits(), &b.getBinCounts()})
        addTilesOf(res, *t);
  if (const auto* all = dynamic_cast<const StatisticOutputs*>(&out))
    for (const auto& o : all->getOutputs())
      for (const auto& [chainIndex, count] : heldBy(*o))
        res[chainIndex] += count;
  return res;
}

const json bounds = {{"lower_bounds", {{"age", 0}, {"delta", -110}, {"score", -10}}},
                     {"upper_bounds", {{"age", 90}, {"delta", -50}, {"score", 12}}}};

// MemoryCase is a calculator's configuration run over rows of the fixture in chunks on a mockup
// context of slots slots. Every chunk ends in a partial row tile: the histogram's estimate counts
// ceil(rows / slots) + chunks - 1 row tiles, all the chunks can take, which they then take.
struct MemoryCase
{
  std::string name;
  json config;
  int rows;
  int chunks;
  int slots;
};

std::vector<MemoryCase> memoryCases()
{
  json bins8 = bounds;
  bins8["bins"] = 8;
  json wide = bounds;
  wide["lower_bounds"]["age"] = -2000;
  wide["upper_bounds"]["age"] = 3000;
  return {
      {"heatmapOneTile", {{"heatmap", json::object()}}, 12, 1, 16},
      {"heatmapRowTilesInChunks", {{"heatmap", json::object()}}, 61, 3, 16},
      {"simpleStatsOneTile", {{"simpleStats", json::object()}}, 12, 1, 16},
      {"simpleStatsRowTilesInChunks", {{"simpleStats", json::object()}}, 61, 3, 16},
      {"histogramBounds", {{"histogram", bounds}}, 37, 1, 16},
      {"histogramBoundsChunks8Bins", {{"histogram", bins8}}, 61, 3, 16},
      {"histogramLimits", {{"histogram", json::object()}}, 37, 1, 16},
      // The bounds of age lie beyond the integer precision (2^10): its edges stay at the top.
      {"histogramWideBounds", {{"histogram", wide}}, 37, 1, 16},
      {"allThree", {{"heatmap", json::object()}, {"simpleStats", json::object()}, {"histogram", bounds}}, 61, 3, 16},
      {"allThreeOneTile",
       {{"heatmap", json::object()}, {"simpleStats", json::object()}, {"histogram", bounds}},
       37,
       2,
       64}};
}

// chunksOf encrypts the case's rows in its chunks on he.
std::vector<std::shared_ptr<AnalysisData>> chunksOf(const HeContext& he, const MemoryCase& c)
{
  const auto rows = fixtureRows(c.rows);
  std::vector<std::shared_ptr<AnalysisData>> res;
  for (int k = 0; k < c.chunks; ++k)
    res.push_back(encryptChunk(he, rows, k * c.rows / c.chunks, (k + 1) * c.rows / c.chunks));
  return res;
}

class StatisticMemoryCaseTest : public ::testing::TestWithParam<MemoryCase>
{};

// The estimate's held ciphertexts are those the outputs hold once every chunk is added, chain
// index by chain index; its held and working ones together cover the most ciphertexts alive at
// once from setMetadata to the last chunk, added as the README adds them (the AnalysisData itself,
// no copy of its values). The mockup counts empty tiles too, which take no
// memory: the simple statistics' empty moment lists and their copies in the first addData, 6 per
// column, are allowed for.
TEST_P(StatisticMemoryCaseTest, EstimateHoldsWhatTheRunHolds)
{
  const MemoryCase& c = GetParam();
  auto he = statMockup(c.slots, 24);
  const auto chunks = chunksOf(*he, c);
  const AnalysisMetadata md = mergedMetadata(*he, chunks);
  StatisticsCalculator calc(*he, c.config);
  const StatisticMemory estimate = calc.estimateMemory(md);

  const auto& tracking = dynamic_cast<const TrackingContext&>(*he);
  const int64_t before = liveCiphertexts(*he);
  tracking.resetPeakLiveCiphertexts();
  calc.setMetadata(md);
  for (const auto& chunk : chunks)
    calc.addData(*chunk);
  const auto out = calc.compute();
  EXPECT_EQ(heldBy(*out), estimate.getHeld());
  const int64_t emptyTiles = c.config.contains("simpleStats") ? 6 * md.getNumColumns() : 0;
  EXPECT_LE(tracking.getPeakLiveCiphertexts() - before,
            estimate.getHeldCount() + estimate.getWorkingCount() + emptyTiles);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatisticMemoryCaseTest, ::testing::ValuesIn(memoryCases()),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });

// Copies of the metadata, a statistic's included, share its ciphertexts: a calculator of the
// three statistics takes no ciphertext for its metadata, only the simple statistics' copies of the
// sums.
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
  // The simple statistics' copies of the sums, one per column, their empty moment tiles (three
  // per column, no memory), and the heat map's and the moments' constancy checks, one per column
  // each, and nothing else; each statistic held a copy of the metadata's 7 ciphertexts per column
  // before.
  EXPECT_EQ(liveCiphertexts(*he) - created, 3 + 9 + 2 * 3);
}

// Merging into a copy leaves the metadata it was copied from, and its spreads, as they were: the
// shared ciphertexts are replaced, never changed in place.
TEST(StatisticMemoryTest, MergingIntoACopyLeavesTheOriginal)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto a = encryptChunk(*he, rows, 0, 20);
  const auto b = encryptChunk(*he, rows, 20, 37);
  const AnalysisMetadata original = a->getMetadata();
  AnalysisMetadata merged = original;
  merged.add(b->getMetadata());
  const Encoder encoder(*he);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    double first = 0;
    double all = 0;
    for (int r = 0; r < 37; ++r)
      (r < 20 ? first : all) += rows[r][c];
    all += first;
    EXPECT_NEAR(encoder.decryptDecodeDouble(original.getSum(c)).at(0), first, 1e-9);
    EXPECT_NEAR(encoder.decryptDecodeDouble(merged.getSum(c)).at(0), all, 1e-9);
    EXPECT_NEAR(encoder.decryptDecodeDouble(a->getMetadata().getSum(c)).at(0), first, 1e-9);
    EXPECT_EQ(original.getSpread(c).getNumChunks(), 1);
    EXPECT_EQ(merged.getSpread(c).getNumChunks(), 2);
  }
}

// On a small "SEAL_CKKS" ring the estimate prices what the outputs hold as the backend sizes it.
TEST(StatisticMemoryTest, PricesTheHeldCiphertextsOnARing)
{
  auto he = statSeal(32, 10);
  const auto rows = fixtureRows();
  const auto chunk = encryptChunk(*he, rows, 0, 37);
  // Bounds that hold every value the columns may take (below 2^7), which the coarse sign then
  // separates into two bins.
  json histogram = {{"bins", 2}, {"grep", 1}, {"frep", 1}};
  for (const char* name : {"age", "delta", "score"}) {
    histogram["lower_bounds"][name] = -128;
    histogram["upper_bounds"][name] = 128;
  }
  StatisticsCalculator calc(*he,
                            {{"heatmap", json::object()}, {"simpleStats", json::object()}, {"histogram", histogram}});
  const StatisticMemory estimate = calc.estimateMemory(chunk->getMetadata());
  calc.setMetadata(chunk->getMetadata());
  calc.addData(chunk->getData());
  const auto out = calc.compute();
  EXPECT_EQ(heldBy(*out), estimate.getHeld());

  // A ciphertext at chain index c: 2 polynomials of 64 coefficients over c + 1 primes.
  const CTile& sample = chunk->getMetadata().getSum(0);
  int64_t priced = 0;
  for (const auto& [chainIndex, count] : estimate.getHeld()) {
    EXPECT_EQ(StatisticMemory::getCiphertextBytes(sample, chainIndex), 2 * 64 * 8 * (chainIndex + 1));
    priced += count * StatisticMemory::getCiphertextBytes(sample, chainIndex);
  }
  const auto pricedOf = [&](const std::map<int, int64_t>& counts) {
    int64_t w = 0;
    for (const auto& [chainIndex, count] : counts)
      w += count * StatisticMemory::getCiphertextBytes(sample, chainIndex);
    return w;
  };
  EXPECT_EQ(estimate.getMappedBytes(sample) - priced, pricedOf(estimate.getWorking()));
  EXPECT_EQ(estimate.getBytes(sample) - estimate.getMappedBytes(sample), pricedOf(estimate.getPooled()));
}

// The freed ciphertexts that the engine's pool keeps while the work runs stay resident, but the
// pool gives them back when a mapping fails: they need room under the available memory and the
// cgroups, not under the address-space and data limits. A refusal names the figure of the room that
// refuses, and the pooled ones only where they count.
TEST(StatisticMemoryTest, PooledCiphertextsNeedResidentRoomOnly)
{
  auto he = statSeal(2048, 10);
  CTile sample(*he);
  Encoder(*he).encodeEncrypt(sample, 0.0);
  StatisticMemory memory("the work", "Do less");
  memory.addHeld(10, 10);
  memory.addWorking(10, 10);
  memory.addPooled(100, 10);
  const int64_t one = StatisticMemory::getCiphertextBytes(sample, 10);
  ASSERT_GT(one, 0);
  EXPECT_EQ(memory.getMappedBytes(sample), 20 * one);
  EXPECT_EQ(memory.getBytes(sample), 120 * one);
  const int64_t mapped = (20 * one + (1 << 20) - 1) >> 20;
  const int64_t all = (120 * one + (1 << 20) - 1) >> 20;

  const UsableMemory addressSpace{mapped, "the address-space limit", -1, "", mapped, "the address-space limit"};
  EXPECT_TRUE(memory.fitsIn(sample, addressSpace));
  EXPECT_EQ(memory.getBytesFor(sample, addressSpace), 20 * one);
  const UsableMemory available{mapped, "the available memory", mapped, "the available memory", -1, ""};
  EXPECT_FALSE(memory.fitsIn(sample, available));
  EXPECT_TRUE(memory.fitsIn(sample, UsableMemory{all, "the available memory", all, "the available memory", -1, ""}));
  // Both: the resident room must hold every part, the mapped one the held and working parts.
  EXPECT_TRUE(memory.fitsIn(sample, UsableMemory{mapped, "the address-space limit", all, "the available memory", mapped,
                                                 "the address-space limit"}));
  EXPECT_FALSE(memory.fitsIn(sample, UsableMemory{mapped - 1, "the address-space limit", all, "the available memory",
                                                  mapped - 1, "the address-space limit"}));
  EXPECT_FALSE(memory.fitsIn(sample, UsableMemory{mapped, "the address-space limit", all - 1, "the available memory",
                                                  mapped, "the address-space limit"}));
  // Room the caller adds to the usable mebibytes counts for both kinds.
  EXPECT_TRUE(memory.fitsIn(sample, UsableMemory{mapped, "the address-space limit", all - 1, "the available memory",
                                                 mapped - 1, "the address-space limit"}));
  EXPECT_FALSE(memory.fitsIn(sample, UsableMemory{mapped, "the address-space limit", all - 2, "the available memory",
                                                  mapped - 1, "the address-space limit"}));
  // With neither kind told, the usable mebibytes hold every part.
  EXPECT_FALSE(memory.fitsIn(sample, UsableMemory{mapped, "a test limit"}));
  EXPECT_TRUE(memory.fitsIn(sample, UsableMemory{all, "a test limit"}));

  const UsableMemory tightMapped{mapped - 1, "the address-space limit", all, "the available memory",
                                 mapped - 1, "the address-space limit"};
  const std::string byMapping = test::errorOf<MemoryRefusal>([&] { memory.requireFits(sample, tightMapped, "work"); });
  EXPECT_NE(byMapping.find("Can't work: the work would take about " + MemoryUtils::formatMebibytes(20 * one) +
                           " (10 ciphertexts held, up to 10 more at once while a chunk is added, "),
            std::string::npos)
      << byMapping;
  EXPECT_NE(byMapping.find(" of address space this process may still map (the address-space limit). Do less."),
            std::string::npos)
      << byMapping;
  const UsableMemory tightResident{mapped, "the address-space limit", all - 1, "the available memory",
                                   mapped, "the address-space limit"};
  const std::string byResident =
      test::errorOf<MemoryRefusal>([&] { memory.requireFits(sample, tightResident, "work"); });
  EXPECT_NE(byResident.find("would take about " + MemoryUtils::formatMebibytes(120 * one) +
                            " (10 ciphertexts held, up to 10 more at once while a chunk is added and up to 100 freed "
                            "ones that the engine's pool keeps for reuse, "),
            std::string::npos)
      << byResident;
  EXPECT_NE(byResident.find("more than the " + MemoryUtils::formatMebibytes((all - 1) << 20) +
                            " of memory this process may still keep resident (the available memory). Do less."),
            std::string::npos)
      << byResident;
}

// The estimate of a calculator: the statistics' held ciphertexts add up, the largest working set
// counts.
TEST(StatisticMemoryTest, CalculatorAddsHeldAndKeepsTheLargestWorkingSet)
{
  auto he = statMockup(16, 24);
  const auto rows = fixtureRows();
  const auto chunk = encryptChunk(*he, rows, 0, 37);
  const AnalysisMetadata& md = chunk->getMetadata();
  const StatisticsCalculator calc(
      *he, {{"heatmap", json::object()}, {"simpleStats", json::object()}, {"histogram", bounds}});
  const StatisticMemory all = calc.estimateMemory(md);
  CountByChainIndex held;
  int64_t largestWorking = 0;
  for (const auto& statistic : calc.getStatistics()) {
    const StatisticMemory one = statistic->estimateMemory(md);
    for (const auto& [chainIndex, count] : one.getHeld())
      held[chainIndex] += count;
    largestWorking = std::max(largestWorking, one.getWorkingCount());
  }
  EXPECT_EQ(all.getHeld(), held);
  EXPECT_EQ(all.getWorkingCount(), largestWorking);
}

// A statistic, and a calculator, refuse metadata whose estimate exceeds what the process may take,
// naming the figure, the limit and how to shrink it; an unknown limit or an unpriced backend (the
// mockup) passes.
TEST(StatisticMemoryTest, RefusesMetadataBeyondTheUsableMemory)
{
  // On one thread: the advice below is that of the statistics and columns (fewer threads, which
  // lower the working set, are advised by StatisticMemoryCheck's own test).
  const int savedThreads = omp_get_max_threads();
  omp_set_num_threads(1);
  struct RestoreThreads
  {
    int threads;
    ~RestoreThreads() { omp_set_num_threads(threads); }
  } restore{savedThreads};
  auto he = statSeal(2048, 10);
  std::ostringstream csv;
  csv << "a,b,c\n";
  for (int r = 0; r < 20; ++r)
    csv << r % 7 << "," << (r * 3) % 5 << "," << r << "\n";
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv(csv.str()));
  const AnalysisMetadata& md = data.getMetadata();
  const CTile& sample = md.getSum(0);
  const json histogram = {{"bins", 2}, {"grep", 1}, {"frep", 1}};
  const StatisticsCalculator calc(
      *he, {{"heatmap", json::object()}, {"simpleStats", json::object()}, {"histogram", histogram}});

  const UsableMemory none{0, "a test limit of 0 MiB"};
  for (const auto& statistic : calc.getStatistics()) {
    SCOPED_TRACE(statistic->compute()->getStatisticType());
    const StatisticMemory estimate = statistic->estimateMemory(md);
    const std::string msg = test::errorOf<MemoryRefusal>([&] { statistic->checkMemory(md, none); });
    // The advice names the most columns at a time that fit where the metadata's columns left out
    // give the room for them (a column's metadata holds more than its heat map or moments).
    // A statistic's own advice where not one column fits (the histogram's: bins, or memory) replaces it.
    std::string advice = statistic->getAdviceWhereNoColumnFits(md, none);
    const bool namesOneColumn = msg.find("Run at most 1 column at a time") != std::string::npos;
    if (advice.empty()) {
      advice = estimate.getAdvice();
      const std::string fewer = "fewer columns at a time";
      const std::size_t at = advice.find(fewer);
      ASSERT_NE(at, std::string::npos) << advice;
      advice.replace(at, fewer.size(), namesOneColumn ? "at most 1 column at a time" : fewer);
    } else {
      EXPECT_EQ(statistic->compute()->getStatisticType(), "histogram");
      EXPECT_NE(advice.find("give the process more memory (about "), std::string::npos) << advice;
    }
    // The histogram's sign leaves freed ciphertexts to the engine's pool, resident where no mapping
    // limit is told.
    int64_t pooledCount = 0;
    for (const auto& item : estimate.getPooled())
      pooledCount += item.second;
    const std::string pooled = pooledCount > 0 ? " and up to " + std::to_string(pooledCount) +
                                                     " freed ones that the engine's pool keeps for reuse"
                                               : "";
    for (const std::string& part :
         {"Can't set the metadata: " + estimate.getWhat() + " would take about ",
          " MiB (" + std::to_string(estimate.getHeldCount()) + " ciphertexts held, up to " +
              std::to_string(estimate.getWorkingCount()) + " more at once while a chunk is added" + pooled +
              ", 0.69 MiB each at "
              "the top chain index 10 of 2048 slots), more than the 0 MiB this process may "
              "still take (a test limit of 0 MiB). " +
              advice + "."})
      EXPECT_NE(msg.find(part), std::string::npos) << msg << "\nexpected: " << part;
    // One column at a time fits exactly where its estimate fits in the room the other two leave.
    const int64_t freed = StatisticMemoryCheck::getMetadataBytes(md, 3) - StatisticMemoryCheck::getMetadataBytes(md, 1);
    bool oneFits = true;
    for (int c = 0; c < 3; ++c)
      oneFits =
          oneFits && statistic->estimateMemory(md.getColumnRun(c, 1)).fitsIn(sample, UsableMemory{freed >> 20, ""});
    EXPECT_EQ(namesOneColumn, oneFits) << msg;
    EXPECT_NO_THROW(statistic->checkMemory(md, UsableMemory{-1, ""}));
    EXPECT_NO_THROW(statistic->checkMemory(md, UsableMemory{1 << 20, "a large limit"}));
  }

  // A limit that each statistic fits alone, but not all three together.
  const int64_t total = calc.estimateMemory(md).getBytes(sample);
  int64_t largest = 0;
  for (const auto& statistic : calc.getStatistics())
    largest = std::max(largest, statistic->estimateMemory(md).getBytes(sample));
  const int64_t between = (largest + total) / 2 / (1 << 20);
  ASSERT_GT(between * (1 << 20), largest);
  ASSERT_LT(between * (1 << 20), total);
  const UsableMemory limit{between, "a test limit"};
  for (const auto& statistic : calc.getStatistics())
    EXPECT_NO_THROW(statistic->checkMemory(md, limit));
  expectError<MemoryRefusal>([&] { calc.checkMemory(md, limit); },
                             "Can't set the metadata: the statistics heatmap, histogram and simpleStats of 3 "
                             "columns would take about ");
  expectError<MemoryRefusal>([&] { calc.checkMemory(md, limit); },
                             "Run the statistics one at a time, each on a context sized for it (multiplication "
                             "levels: heatmap 3, histogram 11, simpleStats 4;");

  // Below the largest alone, one at a time would not do, and the refusal says so, naming that
  // statistic and its own advice; a calculator of one statistic gives that statistic's refusal.
  const UsableMemory small{largest / (1 << 20) - 1, "a test limit"};
  const std::string alone = test::errorOf<MemoryRefusal>([&] { calc.checkMemory(md, small); });
  EXPECT_EQ(alone.find("Run the statistics one at a time"), std::string::npos) << alone;
  EXPECT_NE(alone.find(". Running the statistics one at a time would not do: the histogram of 3 columns and 2 bins "
                       "alone would take about "),
            std::string::npos)
      << alone;
  EXPECT_TRUE(std::regex_search(
      alone, std::regex(", more than this process may still take. To shrink it, run "
                        "(fewer columns|at most 1 column|at most [0-9]+ columns) at a time or use fewer bins")))
      << alone;
  const StatisticsCalculator one(*he, {{"simpleStats", json::object()}});
  const std::string single = test::errorOf<MemoryRefusal>([&] { one.checkMemory(md, none); });
  EXPECT_EQ(single.find("one at a time"), std::string::npos) << single;
  EXPECT_NE(single.find("Can't set the metadata: the simple statistics of 3 columns would take about "),
            std::string::npos)
      << single;

  // The room names the limit that gave it: what may stay resident or what may be mapped.
  const UsableMemory mapped{0, "the address-space limit", 100, "the available memory", 0, "the address-space limit"};
  const UsableMemory resident{0, "the available memory", 0, "the available memory", 100, "the address-space limit"};
  EXPECT_NE(test::errorOf<MemoryRefusal>([&] {
              one.checkMemory(md, mapped);
            }).find("more than the 0 MiB of address space this process may still map (the address-space limit). "),
            std::string::npos);
  EXPECT_NE(test::errorOf<MemoryRefusal>([&] {
              one.checkMemory(md, resident);
            }).find("more than the 0 MiB of memory this process may still keep resident (the available memory). "),
            std::string::npos);

  auto mockup = statMockup(16, 24);
  const auto chunk = encryptChunk(*mockup, fixtureRows(), 0, 37);
  EXPECT_EQ(Heatmap(*mockup).estimateMemory(chunk->getMetadata()).getBytes(chunk->getMetadata().getSum(0)), -1);
  EXPECT_NO_THROW(Heatmap(*mockup).checkMemory(chunk->getMetadata(), none));
}

// The encrypted table's estimate holds what encodeEncrypt keeps: the values at their chain index
// and the metadata's six ciphertexts per column at the top.
TEST(StatisticMemoryTest, AnalysisDataEstimateHoldsWhatEncryptionKeeps)
{
  auto he = statMockup(16, 24);
  const auto rows = fixtureRows();
  for (int chainIndex : {-1, 20}) {
    SCOPED_TRACE(chainIndex);
    const int64_t before = liveCiphertexts(*he);
    {
      AnalysisData data(*he);
      data.encodeEncrypt(plainOf(rows, 0, 37), chainIndex);
      const StatisticMemory estimate = AnalysisData::estimateMemory(*he, 37, 3, chainIndex);
      EXPECT_EQ(liveCiphertexts(*he) - before, estimate.getHeldCount());
      CountByChainIndex expected{{24, 3 * 6}};
      expected[chainIndex < 0 ? 24 : chainIndex] += 3 * 3;
      EXPECT_EQ(estimate.getHeld(), expected);
    }
  }
}

} // namespace
// Where fewer threads fit, the refusal names the most that do; where fewer columns fit, the most
// columns at a time: each, applied once, fits by the same estimate.
TEST(StatisticMemoryTest, AdviceNamesTheThreadsAndColumnsThatFit)
{
  const int savedThreads = omp_get_max_threads();
  struct RestoreThreads
  {
    int threads;
    ~RestoreThreads() { omp_set_num_threads(threads); }
  } restore{savedThreads};
  omp_set_num_threads(4);
  auto he = statSeal(2048, 10);
  std::ostringstream csv;
  csv << "a,b,c,d,e,f\n";
  for (int r = 0; r < 20; ++r)
    csv << r % 7 << "," << (r * 3) % 5 << "," << r << "," << r % 3 << "," << (r * 7) % 11 << "," << r % 2 << "\n";
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv(csv.str()));
  const AnalysisMetadata& md = data.getMetadata();
  const CTile& sample = md.getSum(0);
  const StatisticsCalculator calc(*he, {{"heatmap", json::object()}});
  const auto mib = [&](const AnalysisMetadata& m) { return calc.estimateMemory(m).getBytes(sample) / (1 << 20); };
  const std::string action = "set the metadata";
  // Columns: a room between the estimates of 3 and of 6 columns.
  const int64_t room = (mib(md.getColumnRun(0, 3)) + mib(md)) / 2;
  const UsableMemory tight{room, "a test limit"};
  const std::string msg = test::errorOf<MemoryRefusal>([&] { calc.checkMemory(md, tight); });
  std::smatch found;
  ASSERT_TRUE(std::regex_search(msg, found, std::regex("Run at most ([0-9]+) columns at a time"))) << msg;
  const int columns = std::stoi(found[1]);
  EXPECT_TRUE(columns >= 3 && columns < 6) << msg;
  // Each run fits in the room with what the metadata's columns left out of it give.
  const auto roomOf = [&](int count) {
    return UsableMemory{
        room +
            ((StatisticMemoryCheck::getMetadataBytes(md, 6) - StatisticMemoryCheck::getMetadataBytes(md, count)) >> 20),
        "a test limit"};
  };
  for (int first = 0; first < 6; first += columns)
    EXPECT_TRUE(
        calc.estimateMemory(md.getColumnRun(first, std::min(columns, 6 - first))).fitsIn(sample, roomOf(columns)));
  EXPECT_FALSE(calc.estimateMemory(md.getColumnRun(0, columns + 1)).fitsIn(sample, roomOf(columns + 1)));
  // Threads: a mapped room of one thread that leaves two threads' stacks and arenas besides, and the
  // MiB that a fresh reading of what is mapped may add.
  UsableMemory mapped;
  mapped.oneThreadMappedMebibytes =
      mib(md) + 2 * MemoryUtils::getThreadMebibytes(orvane::MemoryLimit::ADDRESS_SPACE) + 2;
  mapped.mappedMebibytes = mapped.mebibytes = 0;
  mapped.mappedSource = mapped.source = "a test address-space limit";
  const std::string threads = test::errorOf<MemoryRefusal>([&] { calc.checkMemory(md, mapped); });
  EXPECT_NE(threads.find("Run with at most 3 threads (OMP_NUM_THREADS=3), or give the process more memory."),
            std::string::npos)
      << threads;
  // The advice applied: a run of 3 threads reads the room that 3 threads leave.
  const UsableMemory three = MemoryUtils::getUsableMemoryForThreads(mapped, 3);
  omp_set_num_threads(3);
  EXPECT_NO_THROW(calc.checkMemory(md, three));
}

// A table's refusal names the most columns at a time with which the work after it fits too, in
// that work's words; where that work does not fit even with one column, those with which the table
// alone fits, in the table's.
TEST(StatisticMemoryTest, TableAdviceLeavesRoomForWhatFollows)
{
  const int savedThreads = omp_get_max_threads();
  struct RestoreThreads
  {
    int threads;
    ~RestoreThreads() { omp_set_num_threads(threads); }
  } restore{savedThreads};
  omp_set_num_threads(1);
  auto he = statSeal(2048, 10);
  CTile sample(*he);
  Encoder(*he).encodeEncrypt(sample, 0.0);
  const int top = he->getTopChainIndex();
  // The table holds 10 ciphertexts per column, the work after it 15 more.
  const auto table = [&](int columns) {
    StatisticMemory res("the table", "Encrypt fewer columns at a time, or give the process more memory");
    res.addHeld(10 * static_cast<int64_t>(columns), top);
    return res;
  };
  const auto withFollowing = [&](int count, const UsableMemory& room) {
    StatisticMemory res = table(count);
    res.addHeld(15 * static_cast<int64_t>(count), top);
    return res.fitsIn(sample, room);
  };
  // A room of about 40 columns of the table alone.
  const UsableMemory room{table(40).getBytes(sample) >> 20, "a test limit"};
  int alone = 0;
  int both = 0;
  for (int c = 1; c < 60; ++c) {
    alone = table(c).fitsIn(sample, room) ? c : alone;
    both = withFollowing(c, room) ? c : both;
  }
  ASSERT_TRUE(both >= 1 && both < alone && alone < 60) << both << " " << alone;
  const auto adviceOf = [&](const StatisticMemoryCheck::RunsFit& thenFits) {
    return test::errorOf<MemoryRefusal>([&] {
      StatisticMemoryCheck::requireColumns(table, 60, sample, room, "encrypt the table", thenFits,
                                           "Encrypt fewer columns at a time, with what follows");
    });
  };
  const std::string withRoom = adviceOf(withFollowing);
  EXPECT_NE(withRoom.find("Encrypt at most " + std::to_string(both) + " columns at a time, with what follows."),
            std::string::npos)
      << withRoom;
  const std::string tableAlone = adviceOf([](int, const UsableMemory&) { return false; });
  EXPECT_NE(tableAlone.find("Encrypt at most " + std::to_string(alone) +
                            " columns at a time, or give the process more memory."),
            std::string::npos)
      << tableAlone;
  EXPECT_EQ(adviceOf(nullptr), tableAlone);
}

} // namespace orvane::statistic_test
