#include "StatisticTestUtils.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/utils/Saveable.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace orvane::statistic_test {
namespace {

using nlohmann::json;

// histogramOf runs a histogram configured by config over the chunks [0, cut) and [cut, 37) of
// the fixture (one chunk when cut is 37) and returns the decrypted output.
json histogramOf(const HeContext& he, const json& config, int cut)
{
  const auto rows = fixtureRows();
  std::vector<std::shared_ptr<AnalysisData>> chunks = {encryptChunk(he, rows, 0, cut)};
  if (cut < 37)
    chunks.push_back(encryptChunk(he, rows, cut, 37));
  Histogram h(he);
  h.init(config);
  h.setMetadata(mergedMetadata(he, chunks));
  for (const auto& c : chunks)
    h.addData(*c);
  return h.compute()->decryptDecode();
}

// expectHistogram compares a decrypted column with the counts of the fixture between edges.
void expectHistogram(const json& column, const std::vector<double>& values, const std::vector<double>& edges)
{
  const std::vector<double> counts = countsOf(values, edges);
  ASSERT_EQ(column.at("bins").size(), counts.size());
  for (std::size_t b = 0; b < counts.size(); ++b) {
    SCOPED_TRACE(b);
    const json& bin = column["bins"][b];
    EXPECT_DOUBLE_EQ(bin.at("samples").get<double>(), counts[b]);
    EXPECT_DOUBLE_EQ(bin.at("min").get<double>(), std::round(edges[b] * 100) / 100);
    EXPECT_DOUBLE_EQ(bin.at("max").get<double>(), std::round(edges[b + 1] * 100) / 100);
    EXPECT_TRUE(bin.at("samples").is_number_float());
  }
}

TEST(HistogramTest, OneChunkWithMetadataLimitsCountsEveryRow)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const json res = histogramOf(*he, json::object(), 37);
  ASSERT_TRUE(res.is_object());
  ASSERT_EQ(res.size(), 3U);
  for (std::size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(fixtureNames()[c]);
    const auto [min, max] = fixtureRanges()[c];
    const std::vector<double> values = columnOf(rows, c);
    expectHistogram(res.at(fixtureNames()[c]), values, binEdges(min, max, 5));
    // The extremes fall inside the outer bins, also for the all-negative column.
    double total = 0;
    for (const json& bin : res[fixtureNames()[c]]["bins"])
      total += bin["samples"].get<double>();
    EXPECT_EQ(total, 37);
  }
}

TEST(HistogramTest, TwoChunksWithBoundsGiveTheCountsOfOne)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  // Bounds at the histogram limits of the whole table give its edges.
  json config = {{"bins", 5}, {"grep", 3}, {"frep", 1}};
  for (std::size_t c = 0; c < 3; ++c) {
    config["lower_bounds"][fixtureNames()[c]] = ColMetadata::getHistogramLimit(fixtureRanges()[c].first, 0);
    config["upper_bounds"][fixtureNames()[c]] = ColMetadata::getHistogramLimit(fixtureRanges()[c].second, 1);
  }
  const json one = histogramOf(*he, json::object(), 37);
  // Chunks of 20 and 17 rows; of 5 and 32 rows (the stored counts widen); of 32 and 5 rows.
  for (int cut : {20, 5, 32}) {
    SCOPED_TRACE(cut);
    const json two = histogramOf(*he, config, cut);
    for (std::size_t c = 0; c < 3; ++c) {
      SCOPED_TRACE(fixtureNames()[c]);
      const auto [min, max] = fixtureRanges()[c];
      expectHistogram(two.at(fixtureNames()[c]), columnOf(rows, c), binEdges(min, max, 5));
    }
    // The same bins; the edge zones follow the scale of each (the bounds' or the metadata's).
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_EQ(two[fixtureNames()[c]]["bins"], one[fixtureNames()[c]]["bins"]);
  }
}

TEST(HistogramTest, BoundsGiveTheirEdgesAndScale)
{
  auto he = statMockup();
  Histogram h(*he);
  h.init(json{{"bins", 4}, {"lower_bounds", {{"age", 0}}}, {"upper_bounds", {{"age", 100}}}});
  AnalysisMetadata md(*he);
  md.init(plainOfCsv("age\n10\n40\n"));
  CTileTensor lower(*he), upper(*he);
  h.getHistogramBins(lower, upper, md, 0);
  const DoubleTensor lo = TTEncoder(*he).decryptDecodeDouble(lower);
  const DoubleTensor hi = TTEncoder(*he).decryptDecodeDouble(upper);
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(lo.at(0, j), 25.0 * j, 1e-9);
    EXPECT_NEAR(hi.at(0, j), 25.0 * (j + 1), 1e-9);
  }
  // The scale: the column's values, below 2^6, may lie beyond the bounds, so the differences are
  // scaled by about 1 / (64 + 100) rather than by the bounds' 1 / (105 - (-0.5)) (TheScaleKeeps...).
  CTileTensor one(*he);
  TTEncoder(*he).encodeEncrypt(one, ColMetadata::getLimitShape(he->slotCount()), 1.0);
  h.multiplyByScale(one, md, 0);
  EXPECT_NEAR(TTEncoder(*he).decryptDecodeDouble(one).at(0, 0), h.getBoundsScale(md, 0), 1e-12);
  EXPECT_NEAR(h.getBoundsScale(md, 0) * 164, 1, 0.01);

  // A bound in one map only is refused once the columns are known (it was left unused: the
  // metadata's limits gave the edges without a word).
  Histogram half(*he);
  half.init(json{{"lower_bounds", {{"age", 0}}}});
  expectError<std::invalid_argument>([&] { half.setMetadata(md); },
                                     "Histogram initialization failed: column age has a value in \"lower_bounds\" "
                                     "but none in \"upper_bounds\"; give both bounds for the column, or neither");
}

// A column's values, the bounds, and the scale of their differences when the bounds hold every
// value the column may take (below 2^e, e its magnitude exponent), or 0 when they may not.
struct ScaleCase
{
  std::string name;
  std::string csv;
  double lower, upper;
  double boundsScale;
};

class HistogramScaleTest : public ::testing::TestWithParam<ScaleCase>
{};

// The sign's input stays within its domain for every value the column may take and every edge:
// the polynomial neither diverges nor turns, which it does from about 1.06 on. The scale is the
// bounds' own whenever that holds (the ordinary case keeps its resolution).
TEST_P(HistogramScaleTest, TheScaleKeepsEveryValueWithinTheSignsDomain)
{
  const ScaleCase& c = GetParam();
  auto he = statMockup();
  AnalysisMetadata md(*he);
  md.init(plainOfCsv(c.csv));
  Histogram h(*he);
  h.init(json{{"bins", 2}, {"lower_bounds", {{"x", c.lower}}}, {"upper_bounds", {{"x", c.upper}}}});
  const double scale = h.getBoundsScale(md, 0);
  if (c.boundsScale > 0)
    EXPECT_DOUBLE_EQ(scale, c.boundsScale);
  else
    EXPECT_LT(scale, ColMetadata::getScaleForHistogram(c.lower, c.upper));
  // The comparisons' shifts at grep 3 and frep 1: about 0.009, at most a quarter of a bin.
  const double magnitude = std::ldexp(1.0, md.getMagnitudeExponent(0));
  const double largestShift = std::min(0.009, (c.upper - c.lower) / 2 * scale / 4);
  for (double x : {-magnitude, magnitude})
    for (double edge : {c.lower, (c.lower + c.upper) / 2, c.upper})
      for (double shift : {-largestShift, largestShift}) {
        const double input = (x - edge) * scale + shift;
        EXPECT_LE(std::abs(input), 1.0) << x << " " << edge;
        if (std::abs(x - edge) * scale > 0.05) {
          EXPECT_GT(FunctionEvaluator::signPolynomialValue(input, 3, 1) * (x - edge), 0) << x << " " << edge;
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Histogram, HistogramScaleTest,
                         ::testing::Values(
                             // |values| < 4: bounds [-4, 4] hold them, 1 / (4.2 - (-4.2)).
                             ScaleCase{"boundsHoldTheMagnitude", "x\n1\n-3\n", -4, 4, 1 / 8.4},
                             ScaleCase{"boundsWideAroundTheValues", "x\n10\n40\n", -100, 100, 1 / 210.0},
                             // |values| < 64 beyond [0, 100] on the lower side.
                             ScaleCase{"valuesMayLieBelow", "x\n10\n40\n", 0, 100, 0},
                             ScaleCase{"valuesMayLieOnBothSides", "x\n3\n-1000\n", -10, 10, 0},
                             ScaleCase{"negativeBounds", "x\n-80\n-60\n", -110, -50, 0}),
                         [](const auto& info) { return info.param.name; });

// Bounds far narrower than the column's magnitude: the differences are scaled down so far that
// the default sign cannot separate two bins; the refusal names the column, its magnitude, the
// bounds and the grep that separates them, which then counts as numpy does (1000 in no bin). The
// shift to 0 clips the values: shifted alone, 1000 would still be far beyond the bounds.
TEST(HistogramTest, BoundsFarNarrowerThanTheValuesAskForTheirGrep)
{
  auto he = statMockup(16, 18);
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv("x\n0\n5\n1000\n7\n"));
  const json config = {{"bins", 2}, {"lower_bounds", {{"x", 0}}}, {"upper_bounds", {{"x", 10}}}};
  Histogram coarse(*he);
  coarse.init(config);
  const std::string msg = test::errorOf<std::invalid_argument>([&] { coarse.setMetadata(data.getMetadata()); });
  for (const std::string part :
       {"Histogram: with \"grep\" 3 and \"frep\" 1, the sign approximation is too coarse for the 2 bins of column x: ",
        "Its values may reach 1024 (2^10, the metadata's bound of their magnitude), beyond its bounds [0, 10], so its "
        "differences with the edges are scaled by about 1 / 1034 rather than 1 / 11, which keeps such values out of "
        "the counts; set \"grep\" to 4 (each round costs 3 levels), or use at most 1 bin (\"bins\": 1), or widen the "
        "bounds to [-1024, 1024], or subtract 5 from the column's values and its bounds and clip the values to "
        "[-510, 510] before encryption (bounds [-5, 5]; the values clipped stay out of the counts)."})
    EXPECT_NE(msg.find(part), std::string::npos) << msg << "\nexpected: " << part;
  EXPECT_TRUE(coarse.getMetadata().isEmpty());

  json finer = config;
  finer["grep"] = 4;
  Histogram h(*he);
  h.init(finer);
  h.setMetadata(data.getMetadata());
  h.addData(data.getData());
  const json bins = h.compute()->decryptDecode().at("x").at("bins");
  EXPECT_EQ(bins[0]["samples"].get<double>(), 1);
  EXPECT_EQ(bins[1]["samples"].get<double>(), 2);

  // The shift followed as it reads, with the default grep: -5, 0 and 2 in the bins, 1000 clipped to
  // 510 in none.
  AnalysisData shifted(*he);
  shifted.encodeEncrypt(plainOfCsv("x\n-5\n0\n510\n2\n"));
  Histogram atZero(*he);
  atZero.init(json{{"bins", 2}, {"lower_bounds", {{"x", -5}}}, {"upper_bounds", {{"x", 5}}}});
  atZero.setMetadata(shifted.getMetadata());
  atZero.addData(shifted.getData());
  const json shiftedBins = atZero.compute()->decryptDecode().at("x").at("bins");
  EXPECT_EQ(shiftedBins[0]["samples"].get<double>(), 1);
  EXPECT_EQ(shiftedBins[1]["samples"].get<double>(), 2);
}

TEST(HistogramTest, InitReadsAndRefusesSettings)
{
  auto he = statMockup();
  Histogram h(*he);
  EXPECT_EQ(h.getNumBins(), 5);
  EXPECT_EQ(h.getGRep(), 3);
  EXPECT_EQ(h.getFRep(), 1);
  h.init(json{{"bins", 10.9}, {"frep", true}, {"lower_bounds", {{"a", -1.5}}}, {"upper_bounds", {1, 2}}});
  EXPECT_EQ(h.getNumBins(), 10);
  EXPECT_EQ(h.getFRep(), 1);
  EXPECT_EQ(h.getLowerBounds().at("a"), -1.5);
  EXPECT_EQ(h.getUpperBounds().at("1"), 2); // an array's keys are its indexes
  h.init(json(7));                          // not an object: only the bounds are cleared
  EXPECT_TRUE(h.getLowerBounds().empty());
  EXPECT_EQ(h.getNumBins(), 10);

  const struct
  {
    json config;
    std::string text;
  } invalid[] = {
      {{{"bins", 0}}, "Histogram initialization failed: \"bins\" must be at least 1, while the given bins is 0."},
      {{{"bins", -3}}, "\"bins\" must be at least 1"},
      {{{"grep", -1}},
       "\"grep\" and \"frep\" must not be negative nor both 0, while the given grep is -1 and frep is 10"},
      {{{"grep", 0}, {"frep", 0}}, "while the given grep is 0 and frep is 0."},
      {{{"bins", 1e20}},
       "more than a histogram can hold; with \"grep\" 3 and \"frep\" 10 the sign separates at most 120423 bins: give "
       "at most 120423"},
      {{{"bins", 4294967301LL}}, "\"bins\" is 4294967301, more than a histogram can hold"},
      {{{"lower_bounds", {{"a", 5}}}, {"upper_bounds", {{"a", 5}}}},
       "the \"lower_bounds\" value of column a (5) must be below its \"upper_bounds\" value (5); give a lower bound "
       "below the upper bound"},
  };
  h.init(json{{"frep", 10}});
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.config.dump());
    expectError<std::invalid_argument>([&] { h.init(c.config); }, c.text);
    // Nothing changed.
    EXPECT_EQ(h.getNumBins(), 10);
    EXPECT_EQ(h.getGRep(), 3);
    EXPECT_EQ(h.getFRep(), 10);
  }
  expectError<json::type_error>([&] { h.init(json{{"bins", "5"}}); }, "type must be number, but is string");
  expectError<json::type_error>(
      [&] {
        h.init(json{{"upper_bounds", {{"a", true}}}});
      },
      "type must be number, but is boolean");
}

TEST(HistogramTest, MergedMetadataNeedsBoundsAlsoAfterALoad)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto a = encryptChunk(*he, rows, 0, 20);
  const auto b = encryptChunk(*he, rows, 20, 37);
  const AnalysisMetadata merged = mergedMetadata(*he, {a, b});
  std::stringstream buf;
  merged.save(buf);
  AnalysisMetadata loaded(*he);
  loaded.load(buf);
  ASSERT_EQ(loaded.getNumChunks(), 2);

  // Refused at setMetadata, before the depth: the bounds name what the chunks need.
  Histogram h(*he);
  h.init(json{{"lower_bounds", {{"age", 0}, {"delta", -200}}}, {"upper_bounds", {{"age", 100}, {"delta", 0}}}});
  const std::string text = "The lower and upper bounds on column score are not fully provided. Computing a histogram "
                           "on more than one chunk of data requires providing lower and upper bounds on all of the "
                           "histogram columns.";
  expectError<std::runtime_error>([&] { h.setMetadata(loaded); }, text);
  EXPECT_TRUE(h.getMetadata().isEmpty());
  CTileTensor t = a->getData();
  expectError<std::runtime_error>([&] { h.multiplyByScale(t, loaded, 2); },
                                  "lower and upper bounds on column scoreare not fully provided.");
}

TEST(HistogramTest, OutputSavesLoadsAndDecryptsLikeTheOriginal)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto data = encryptChunk(*he, rows, 0, 37);
  Histogram h(*he);
  h.init(json{{"bins", 3}});
  // Before the chunk there is no output to decrypt.
  h.setMetadata(data->getMetadata());
  expectError<std::runtime_error>([&] { h.compute(); }, "Can't compute the histogram: the metadata describes 1 chunk");
  h.addData(data->getData());
  std::stringstream buf;
  h.compute()->save(buf);
  const auto loaded = Saveable::load(*he, buf);
  ASSERT_TRUE(std::dynamic_pointer_cast<HistogramOutput>(loaded));
  EXPECT_EQ(std::dynamic_pointer_cast<HistogramOutput>(loaded)->decryptDecode(), h.compute()->decryptDecode());
  EXPECT_EQ(HistogramOutput(*he).decryptDecode(), json(nullptr));
}

// The inner edges are rounded to six significant digits of the largest and 1e-3 of a bin's width:
// those of a column of 1e-5 are told apart (two decimals made them all 0), and -0.125, 0 and 0.125
// keep their digits. The bounds' own ends print as given, the very doubles (1/3 once printed as
// 0.333333, 3.3e-7 off it, then as 0.333333333333).
TEST(HistogramTest, DecryptionRoundsEdgesToSixSignificantDigits)
{
  auto he = statMockup();
  struct Case
  {
    double bound;
    std::string csv;
    std::vector<double> edges;
  };
  for (const Case& c : {Case{0.125, "x\n-0.06\n0.07\n0.08\n", {-0.125, -0.0625, 0, 0.0625, 0.125}},
                        Case{1e-5, "x\n-6e-6\n7e-6\n8e-6\n", {-1e-5, -5e-6, 0, 5e-6, 1e-5}},
                        Case{1.0 / 3, "x\n-0.2\n0.1\n0.3\n", {-1.0 / 3, -0.166667, 0, 0.166667, 1.0 / 3}}}) {
    Histogram h(*he);
    h.init(json{{"bins", 4}, {"lower_bounds", {{"x", -c.bound}}}, {"upper_bounds", {{"x", c.bound}}}});
    AnalysisData data(*he);
    data.encodeEncrypt(plainOfCsv(c.csv));
    h.setMetadata(data.getMetadata());
    h.addData(data.getData());
    const json bins = h.compute()->decryptDecode().at("x").at("bins");
    ASSERT_EQ(bins.size(), 4U);
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(bins[b]["min"].get<double>(), c.edges[b]) << c.bound << " bin " << b;
      EXPECT_EQ(bins[b]["max"].get<double>(), c.edges[b + 1]) << c.bound << " bin " << b;
    }
  }
}

// histogramEdgeCounts counts as numpy does: [e_j, e_j+1) for every bin but the last, which is
// closed; a value within 1e-9 of an edge counts as on it (the edges are computed in floating
// point).
std::vector<double> histogramEdgeCounts(const std::vector<double>& values, const std::vector<double>& edges)
{
  const double tol = 1e-9;
  const std::size_t numBins = edges.size() - 1;
  std::vector<double> counts(numBins, 0);
  for (double v : values) {
    if (v < edges.front() - tol || v > edges.back() + tol)
      continue;
    std::size_t b = 0;
    while (b + 1 < numBins && v >= edges[b + 1] - tol)
      ++b;
    ++counts[b];
  }
  return counts;
}

struct EdgeCase
{
  std::string name;
  std::vector<double> values;
  int bins;
  // Configured bounds, or none (the metadata's limits).
  bool bounded;
  double lower, upper;
  int gRep, fRep;
};

class HistogramEdgeTest : public ::testing::TestWithParam<EdgeCase>
{};

TEST_P(HistogramEdgeTest, EveryValueInRangeIsInExactlyOneBin)
{
  // On a context of exactly the depth the histogram needs: 3 per sign round, then 3 with bounds
  // and 5 with the metadata's limits.
  const EdgeCase& c = GetParam();
  auto he = statMockup(16, 3 * (c.gRep + c.fRep) + (c.bounded ? 3 : 5));
  std::ostringstream csv;
  csv.precision(17);
  csv << "x\n";
  for (double v : c.values)
    csv << v << "\n";
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv(csv.str()));
  json config = {{"bins", c.bins}, {"grep", c.gRep}, {"frep", c.fRep}};
  if (c.bounded) {
    config["lower_bounds"]["x"] = c.lower;
    config["upper_bounds"]["x"] = c.upper;
  }
  Histogram h(*he);
  h.init(config);
  h.setMetadata(data.getMetadata());
  h.addData(data.getData());
  const json res = h.compute()->decryptDecode();

  std::vector<double> edges;
  if (c.bounded) {
    for (int j = 0; j <= c.bins; ++j)
      edges.push_back(c.lower + (c.upper - c.lower) * j / c.bins);
  } else {
    const auto [min, max] = std::minmax_element(c.values.begin(), c.values.end());
    edges = binEdges(*min, *max, c.bins);
  }
  const std::vector<double> expected = histogramEdgeCounts(c.values, edges);
  std::vector<double> got;
  for (const json& bin : res.at("x").at("bins"))
    got.push_back(bin.at("samples").get<double>());
  EXPECT_EQ(got, expected);
  double inRange = 0;
  for (double n : expected)
    inRange += n;
  double total = 0;
  for (double n : got)
    total += n;
  EXPECT_EQ(total, inRange);
}

// Settings and bounds of a column whose anchor, far beyond the bounds, sets its magnitude, so that
// values beyond the bounds reach the end bins.
struct EndZoneCase
{
  std::string name;
  int gRep, fRep, bins;
  double lower, upper;
  double anchor;
};

class HistogramEndZoneTest : public ::testing::TestWithParam<EndZoneCase>
{};

// A value outside the range counts in an end bin within the stated end zone and in no bin beyond
// it, on either side. The zone was the end bin's own reach: the small shares of the row's other
// bins, which the decryption's rounding adds to it, counted values up to 1.1 times as far.
TEST_P(HistogramEndZoneTest, ValuesBeyondTheEndZoneCountInNoBin)
{
  const EndZoneCase& c = GetParam();
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 3 * (c.gRep + c.fRep) + 3, 40, 20));
  const json config = {{"bins", c.bins},
                       {"grep", c.gRep},
                       {"frep", c.fRep},
                       {"lower_bounds", {{"x", c.lower}}},
                       {"upper_bounds", {{"x", c.upper}}}};
  Histogram h(*he);
  h.init(config);
  std::ostringstream anchorCsv;
  anchorCsv.precision(17);
  anchorCsv << "x\n" << c.anchor << "\n";
  AnalysisMetadata md(*he);
  md.init(plainOfCsv(anchorCsv.str()));
  h.setMetadata(md);
  const HistogramZone zone = h.getEdgeZone(md, 0);
  const double ends = zone.ends * zone.units;
  const double magnitude = std::ldexp(1.0, md.getMagnitudeExponent(0));

  std::ostringstream csv;
  csv.precision(17);
  csv << "x\n" << c.anchor << "\n";
  int within = 0;
  for (double f : {0.5, 0.8, 1.0001, 1.01, 1.05, 1.1, 1.2, 1.5, 2.0, 3.0})
    for (double v : {c.upper + f * ends, c.lower - f * ends})
      if (std::abs(v) < magnitude) {
        csv << v << "\n";
        within += f < 1 ? 1 : 0;
      }
  ASSERT_GT(std::abs(c.anchor - c.upper), 3 * ends);
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv(csv.str()));
  ASSERT_EQ(data.getMetadata().getMagnitudeExponent(0), md.getMagnitudeExponent(0));
  Histogram run(*he);
  run.init(config);
  run.setMetadata(data.getMetadata());
  run.addData(data.getData());
  const json res = run.compute()->decryptDecode().at("x");
  EXPECT_DOUBLE_EQ(res.at("edge_zone").at("ends").get<double>(), ends);
  double total = 0;
  for (const json& bin : res.at("bins"))
    total += bin.at("samples").get<double>();
  // The values within the zone count (it is no wider than what the comparisons count) in their
  // end bins, those beyond it in none.
  EXPECT_EQ(total, within) << ends;
  if (c.bins > 1) {
    EXPECT_EQ(res.at("bins").front().at("samples").get<double>() + res.at("bins").back().at("samples").get<double>(),
              within);
  }
}

INSTANTIATE_TEST_SUITE_P(Histogram, HistogramEndZoneTest,
                         ::testing::Values(
                             // Wine's alcohol less 13 (below 2): values 1.1 times the old zone beyond counted.
                             EndZoneCase{"fortyBins", 3, 1, 40, -0.995, 1.005, -1.97},
                             // Breast cancer's mean area (below 2^12).
                             EndZoneCase{"tenBins", 3, 1, 10, 396.56, 915.06, 2501},
                             EndZoneCase{"fiveBins", 3, 1, 5, 396.56, 915.06, 2501},
                             EndZoneCase{"oneBin", 2, 1, 1, 0, 10, 60}, EndZoneCase{"finerSign", 4, 1, 20, 11, 15, 2},
                             EndZoneCase{"twoFineRounds", 3, 2, 8, -3, 3, 7.9}),
                         [](const auto& info) { return info.param.name; });

TEST(HistogramTest, RowsOnOneEdgeThatShareASlotCountInTheBinAbove)
{
  // 32 rows on 16 slots, all on the inner edge 2: two row tiles, so each slot holds two of them.
  // Every row is rounded on its own, so all count in the bin above the edge, as numpy counts them.
  auto he = statMockup();
  std::string csv = "x\n";
  for (int r = 0; r < 32; ++r)
    csv += "2\n";
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv(csv));
  Histogram h(*he);
  h.init(json{{"bins", 4}, {"lower_bounds", {{"x", 0}}}, {"upper_bounds", {{"x", 4}}}});
  h.setMetadata(data.getMetadata());
  h.addData(data.getData());
  const json bins = h.compute()->decryptDecode().at("x").at("bins");
  EXPECT_EQ(bins[0]["samples"].get<double>(), 0);
  EXPECT_EQ(bins[1]["samples"].get<double>(), 0);
  EXPECT_EQ(bins[2]["samples"].get<double>(), 32);
  EXPECT_EQ(bins[3]["samples"].get<double>(), 0);
}

TEST(HistogramTest, SettingsTooCoarseForTheirBinsAreRefused)
{
  // Integer ages 0 to 100 in 10 bins between 0 and 100: grep 1 and frep 1 put a value on an edge
  // partly into both bins (200 random ages: two counts off by one), grep 2 and frep 1 do not. No
  // shift of the column is named: at the bounds' own scale grep 1 is still too coarse for 10 bins.
  auto he = statMockup(256, 12);
  std::string csv = "age\n";
  for (int r = 0; r <= 100; ++r)
    csv += std::to_string(r) + "\n";
  AnalysisData data(*he);
  data.encodeEncrypt(plainOfCsv(csv));
  const auto config = [](int g) {
    return json{
        {"bins", 10}, {"grep", g}, {"frep", 1}, {"lower_bounds", {{"age", 0}}}, {"upper_bounds", {{"age", 100}}}};
  };
  const std::string refusal =
      "Histogram: with \"grep\" 1 and \"frep\" 1, the sign approximation is too coarse for the "
      "10 bins of column age: a value on an edge would be split between two bins and could be "
      "counted in neither or both. Its values may reach 128 (2^7, the metadata's bound of their "
      "magnitude), beyond its bounds [0, 100], so its differences with the edges are scaled by "
      "about 1 / 228 rather than 1 / 105.5, which keeps such values out of the counts; set "
      "\"grep\" to 2 (each round costs 3 levels), or use at most 2 bins (\"bins\": 2).";
  Histogram coarse(*he);
  coarse.init(config(1));
  expectError<std::invalid_argument>([&] { coarse.setMetadata(data.getMetadata()); }, refusal);

  Histogram h(*he);
  h.init(config(2));
  h.setMetadata(data.getMetadata());
  // Once the metadata is set, coarser settings are refused too and the others stay.
  expectError<std::invalid_argument>([&] { h.init(config(1)); }, refusal);
  EXPECT_EQ(h.getGRep(), 2);
  EXPECT_EQ(h.getLowerBounds().at("age"), 0);
  h.addData(data.getData());
  const json res = h.compute()->decryptDecode();
  std::vector<double> got;
  for (const json& bin : res.at("age").at("bins"))
    got.push_back(bin.at("samples").get<double>());
  // numpy: 10 in each bin, 11 in the last (100 counts in it).
  std::vector<double> expected(10, 10);
  expected.back() = 11;
  EXPECT_EQ(got, expected);
}

// A case of integer data on integer edges, in chunks and row tiles: "age" holds integers 0 to
// 100 between the bounds 0 and 100, "t" integers -20 to 20 between -20 and 20, 10 bins each, so
// that every multiple of 10 (of 4) lies on an edge.
struct PiecesCase
{
  std::string name;
  bool seal;
  int slots;
  int rows;
  int chunks;
  int gRep, fRep;
};

class HistogramPiecesTest : public ::testing::TestWithParam<PiecesCase>
{};

TEST_P(HistogramPiecesTest, EveryCountIsNumpysInAnyNumberOfPieces)
{
  const PiecesCase& c = GetParam();
  const int depth = 3 * (c.gRep + c.fRep) + 3;
  auto he = c.seal ? statSeal(c.slots, depth) : statMockup(c.slots, depth);
  std::vector<double> age;
  std::vector<double> t;
  for (int r = 0; r < c.rows; ++r) {
    age.push_back((r * 37 + 11) % 101);
    t.push_back((r * 13) % 41 - 20);
  }
  std::vector<std::shared_ptr<AnalysisData>> chunks;
  for (int k = 0; k < c.chunks; ++k) {
    std::ostringstream csv;
    csv << "age,t\n";
    for (int r = k * c.rows / c.chunks; r < (k + 1) * c.rows / c.chunks; ++r)
      csv << age[r] << "," << t[r] << "\n";
    auto data = std::make_shared<AnalysisData>(*he);
    data->encodeEncrypt(plainOfCsv(csv.str()));
    chunks.push_back(data);
  }
  StatisticsCalculator calc(*he, json{{"histogram",
                                       {{"bins", 10},
                                        {"grep", c.gRep},
                                        {"frep", c.fRep},
                                        {"lower_bounds", {{"age", 0}, {"t", -20}}},
                                        {"upper_bounds", {{"age", 100}, {"t", 20}}}}}});
  calc.setMetadata(mergedMetadata(*he, chunks));
  for (const auto& d : chunks)
    calc.addData(*d);
  const json res = calc.compute()->decryptDecode().at("histogram");
  for (const auto& [name, values, lo, hi] : {std::tuple{"age", age, 0.0, 100.0}, std::tuple{"t", t, -20.0, 20.0}}) {
    SCOPED_TRACE(name);
    std::vector<double> edges;
    for (int j = 0; j <= 10; ++j)
      edges.push_back(lo + (hi - lo) * j / 10);
    std::vector<double> got;
    for (const json& bin : res.at(name).at("bins"))
      got.push_back(bin.at("samples").get<double>());
    EXPECT_EQ(got, histogramEdgeCounts(values, edges));
  }
}

INSTANTIATE_TEST_SUITE_P(Histogram, HistogramPiecesTest,
                         ::testing::Values(
                             // Six row tiles of 16 slots in one, two and three chunks.
                             PiecesCase{"mockupSixRowTiles", false, 16, 96, 1, 3, 1},
                             PiecesCase{"mockupTwoChunks", false, 16, 96, 2, 3, 1},
                             PiecesCase{"mockupThreeChunks", false, 16, 96, 3, 3, 1},
                             // 2,048 rows at 1,024 slots.
                             PiecesCase{"mockupTwoRowTilesOf1024", false, 1024, 2048, 1, 3, 1},
                             PiecesCase{"sealThreeRowTiles", true, 32, 70, 1, 3, 1},
                             PiecesCase{"sealThreeChunks", true, 32, 96, 3, 3, 1}),
                         [](const auto& info) { return info.param.name; });

// edgesThenMidpoints returns onEdges values running through the edges 0, 1, 2, 3, 4, then
// inside values running through the midpoints 0.5, 1.5, 2.5, 3.5.
std::vector<double> edgesThenMidpoints(int onEdges, int inside)
{
  std::vector<double> res;
  for (int i = 0; i < onEdges; ++i)
    res.push_back(i % 5);
  for (int i = 0; i < inside; ++i)
    res.push_back(i % 4 + 0.5);
  return res;
}

INSTANTIATE_TEST_SUITE_P(
    Histogram, HistogramEdgeTest,
    ::testing::Values(
        // 0, 0.5, ..., 4 between bounds 0 and 4: every inner edge, both bounds and the midpoints.
        EdgeCase{"innerEdgesAndBounds", {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4}, 4, true, 0, 4, 3, 1},
        // Three row tiles on 16 slots: 16 values on the edges 0..4, then 29 between them; each
        // slot adds one value on an edge to two inside a bin.
        EdgeCase{"edgesAmongThreeRowTiles", edgesThenMidpoints(16, 29), 4, true, 0, 4, 3, 1},
        // Values outside the bounds (within the margin of their scale) are in no bin.
        EdgeCase{"outsideTheBounds", {-0.2, 0, 2, 4, 4.2, 2, 1}, 2, true, 0, 4, 3, 1},
        // The metadata's limits of [10, 20] are 9.5 and 21: inner edges 11.8, 14.1, 16.4, 18.7.
        EdgeCase{"innerEdgesOfTheLimits", {10, 11.8, 12, 14.1, 16.4, 16.4, 18.7, 20, 15}, 5, false, 0, 0, 3, 1},
        // A coarse sign approximation keeps the edges too. Bounds that hold the values' magnitude
        // (2^3) on both sides leave the bins wide enough for it.
        EdgeCase{"coarseSign", {-4, -3, -2, 0, 0, 2, 3, 4}, 2, true, -4, 4, 1, 1},
        // Values far beyond either bound, up to twice the range away, are in no bin, as numpy
        // leaves them out; the others count in theirs.
        EdgeCase{"farBeyondBothBounds", {-13, -3, 0, 2.5, 5, 7.5, 10, 12.5, 25, 4}, 2, true, 0, 10, 3, 1},
        EdgeCase{"farBeyondNegativeBounds", {-400, -125, -110, -80, -50, -36, 300, -60}, 2, true, -110, -50, 3, 1},
        EdgeCase{"fineSign", {0, 1, 2, 2, 3, 4, 1.25, 2.75}, 8, true, 0, 4, 2, 2}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace orvane::statistic_test
