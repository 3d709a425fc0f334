/*
 * Runs statistics over encrypted tables and holds their results, refusals and level needs to fixed
 * expectations. The usual path is a JSON config into StatisticsCalculator, setMetadata with the
 * metadata of an encrypted chunk, addData with its tiles, then compute and decryptDecode. That
 * order is a rule: addData before setMetadata is an error, and metadata with columns is taken
 * once. Much of the code gives wrong input at one step of this path and then shows that nothing of
 * it was kept. Error texts are compared as well as exception types, so rewording a message breaks
 * tests here.
 */
#include "StatisticTestUtils.h"
#include "ai/model/ModelLoaders.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/StatisticOutputs.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvane::statistic_test {
namespace {

using nlohmann::json;

// nlohmann::json keeps object keys sorted, so the order in which a config is written is lost:
// simpleStats before heatmap still gives heatmap first. Callers may index getStatistics() by that
// order. Null and an empty array both give a calculator with no statistics.
TEST(StatisticsCalculatorTest, StatisticsInKeyOrder)
{
  auto he = statMockup();
  const struct
  {
    json config;
    std::vector<std::string> types;
  } cases[] = {
      {json{{"simpleStats", json::object()}, {"heatmap", json::object()}}, {"heatmap", "simpleStats"}},
      {json{{"simpleStats", json::object()}, {"histogram", {{"bins", 10}}}, {"heatmap", json::object()}},
       {"heatmap", "histogram", "simpleStats"}},
      {json(nullptr), {}},
      {json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    const StatisticsCalculator calc(*he, c.config);
    std::vector<std::string> types;
    // compute() runs here with neither metadata nor data, so a statistic must be able to return an
    // output of its type while still empty.
    for (const auto& s : calc.getStatistics())
      types.push_back(s->compute()->getStatisticType());
    EXPECT_EQ(types, c.types);
  }
  const StatisticsCalculator calc(*he, json{{"histogram", {{"bins", 10}}}});
  // The reference form of dynamic_cast throws std::bad_cast when the statistic is of another
  // class, which fails the test. Of the three values below, bins comes from the config; 3 and 1
  // are the defaults for grep and frep, which the config leaves out.
  const auto& h = dynamic_cast<const Histogram&>(*calc.getStatistics().at(0));
  EXPECT_EQ(h.getNumBins(), 10);
  EXPECT_EQ(h.getGRep(), 3);
  EXPECT_EQ(h.getFRep(), 1);
}

TEST(StatisticsCalculatorTest, RefusesUnknownKeysAndBadSettings)
{
  auto he = statMockup();
  // The brace lists follow nlohmann's rule: a list of pairs that start with a string becomes an
  // object, and another list an array. So {1, 2} is already a list, while the list of pairs under
  // "histogram" needs json::array spelled out, or it would be read as the valid {"bins": 4}.
  const struct
  {
    json config;
    std::string text;
  } cases[] = {
      {json{{"Heatmap", json::object()}},
       "Statistic creation failed: Unknown statistic type Heatmap. The statistic types are \"heatmap\", "
       "\"histogram\" and \"simpleStats\""},
      {json{{"mean", 1}},
       "Statistic creation failed: Unknown statistic type mean. The statistic types are \"heatmap\", "
       "\"histogram\" and \"simpleStats\""},
      // A list or a plain value names no statistic: refused as a whole, with the form to give.
      {json::array({json::object()}), "Statistic creation failed: params holds [{}], an array; give a dict from "
                                      "statistic type (\"heatmap\", \"histogram\" or \"simpleStats\") to its "
                                      "parameters, e.g. {\"histogram\": {\"bins\": 10}}"},
      {json("heatmap"), "Statistic creation failed: params holds \"heatmap\", a string; give a dict"},
      // Counts are whole numbers: a fraction or a boolean would be truncated to another count.
      {json{{"histogram", {{"bins", 3.5}}}},
       "Statistic creation failed: the histogram parameter \"bins\" holds 3.5, which is not a whole number; give "
       "bins as a whole number, e.g. 10"},
      {json{{"histogram", {{"frep", true}}}}, "\"frep\" holds true, which is not a whole number"},
      {json{{"histogram", {{"bins", 4.0}, {"lower_bounds", {{"age", 2}}}, {"upper_bounds", {{"age", 1e-7}}}}}},
       "Histogram initialization failed: the \"lower_bounds\" value of column age (2) must be below its "
       "\"upper_bounds\" value (1e-07); give a lower bound below the upper bound"},
      {json{{"simpleStats", {{"confidence_level", 1}}}}, "while the given confidence_level is 1.000000."},
      {json{{"histogram", {{"bins", 0}}}}, "\"bins\" must be at least 1"},
      {json{{"histogram", {{"binz", 3}}}},
       "Statistic creation failed: histogram takes no parameter \"binz\"; its parameters are bins, frep, grep, "
       "lower_bounds, upper_bounds."},
      {json{{"heatmap", {{"bins", 3}}}}, "Statistic creation failed: heatmap takes no parameter \"bins\"; give it {}."},
      // Settings that are not a dict were taken as no settings: the defaults ran in place of what
      // was meant (a list of pairs, a bare count).
      {json{{"histogram", json::array({json::array({"bins", 4})})}},
       "Statistic creation failed: the histogram settings are [[\"bins\",4]], a list, where a dict of setting name "
       "to value is expected; give a dict such as {\"bins\": 4}, or {} for the default settings"},
      {json{{"histogram", 5}}, "the histogram settings are 5, a number, where a dict of setting name to value is "
                               "expected; give a dict such as {\"bins\": 4}"},
      {json{{"histogram", nullptr}}, "the histogram settings are None, where a dict of setting name to value is "
                                     "expected; give a dict such as {\"bins\": 4}, or {} for the default settings"},
      {json{{"heatmap", {1, 2}}}, "the heatmap settings are [1,2], a list, where a dict of setting name to value is "
                                  "expected; give {}: the heatmap takes no settings"},
      {json{{"simpleStats", "x"}},
       "the simpleStats settings are \"x\", a str, where a dict of setting name to value is "
       "expected; give a dict such as {\"confidence_level\": 0.95}, or {} for the "
       "default settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    // The constructor itself has to throw, since no metadata or data is ever given. Some expected
    // texts are whole messages and others a piece from the middle, so a piece is enough to match.
    expectError<std::invalid_argument>([&] { StatisticsCalculator(*he, c.config); }, c.text);
  }
  // These stand apart because the exception type differs: std::invalid_argument is not a
  // std::runtime_error. A count of 3.5 or true is an invalid argument, whereas a string, list or
  // null in place of a number, or bounds that are not a dict, raise a runtime error.
  const struct
  {
    json config;
    std::string text;
  } wrongKinds[] = {
      // Named in the caller's words, not the JSON library's ("type must be number, but is array").
      {json{{"histogram", {{"bins", "ten"}}}},
       "Statistic creation failed: the histogram parameter \"bins\" holds \"ten\", a str; give a whole number such "
       "as 4, without quotes"},
      {json{{"histogram", {{"bins", {4}}}}},
       "Statistic creation failed: the histogram parameter \"bins\" holds [4], a list; give a whole number such as 4"},
      {json{{"simpleStats", {{"confidence_level", nullptr}}}},
       "Statistic creation failed: the simpleStats parameter \"confidence_level\" holds None; give a number such as "
       "0.95"},
      {json{{"histogram", {{"lower_bounds", {{"age", "x"}}}}}},
       "Statistic creation failed: the histogram parameter \"lower_bounds\" of column \"age\" holds \"x\", a str; "
       "give a number such as 0, without quotes"},
      {json{{"histogram", {{"upper_bounds", 3}}}},
       "Statistic creation failed: the histogram parameter \"upper_bounds\" holds 3, a number, where a dict of "
       "column name to number is expected; give one, e.g. {\"age\": 0}, naming the columns of the data"},
      // A list's positions name no column: the refusal names the list in Python's words, not the
      // JSON library's ("type must be object, but is array").
      {json{{"histogram", {{"lower_bounds", {0, 1}}, {"upper_bounds", {5, 6}}}}},
       "Statistic creation failed: the histogram parameter \"lower_bounds\" holds [0,1], a list, where a dict of "
       "column name to number is expected; give one, e.g. {\"age\": 0}"},
      {json{{"histogram", {{"upper_bounds", "age"}}}},
       "Statistic creation failed: the histogram parameter \"upper_bounds\" holds \"age\", a str, where a dict of "
       "column name to number is expected"},
  };
  for (const auto& c : wrongKinds) {
    SCOPED_TRACE(c.config.dump());
    expectError<std::runtime_error>([&] { StatisticsCalculator(*he, c.config); }, c.text);
  }
}

TEST(StatisticsCalculatorTest, ComputeCollectsEveryOutput)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto data = encryptChunk(*he, rows, 0, 37);
  StatisticsCalculator calc(*he, json{{"simpleStats", json::object()}, {"heatmap", json::object()}});
  calc.setMetadata(data->getMetadata());
  calc.addData(data->getData());
  const auto out = calc.compute();
  // typeid compares the dynamic class exactly, so a class derived from StatisticOutputs would fail
  // here where a dynamic_cast would pass.
  EXPECT_EQ(typeid(*out), typeid(StatisticOutputs));
  EXPECT_EQ(out->getStatisticType(), "multiple_statistics");
  const json res = out->decryptDecode();
  EXPECT_EQ(res.size(), 2U);
  // Index 0 is the heat map and 1 the simple statistics, by key order. Each is computed a second
  // time and compared without tolerance, so compute() must leave the accumulated sums as they were
  // and repeat the same numbers.
  EXPECT_EQ(res.at("heatmap"), calc.getStatistics()[0]->compute()->decryptDecode());
  EXPECT_EQ(res.at("simpleStats"), calc.getStatistics()[1]->compute()->decryptDecode());

  // Saved and loaded through the typed loader, it keeps its class and content.
  std::stringstream buf;
  out->save(buf);
  const auto loaded = loadStatisticOutput(*he, buf);
  EXPECT_EQ(typeid(*loaded), typeid(StatisticOutputs));
  EXPECT_EQ(loaded->decryptDecode(), res);

  // An empty calculator takes every call; its output decrypts to null.
  StatisticsCalculator none(*he, json(nullptr));
  none.setMetadata(data->getMetadata());
  none.addData(data->getData());
  EXPECT_EQ(none.compute()->decryptDecode(), json(nullptr));
}

// The loader is given just a context and a stream, so the class has to be found from what was
// saved. The statistics are built directly, with default settings, to show that this does not
// depend on a StatisticsCalculator around them.
TEST(StatisticsCalculatorTest, LoadStatisticOutputReturnsTheSavedClass)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto data = encryptChunk(*he, rows, 0, 37);
  std::vector<std::shared_ptr<Statistic>> stats = {std::make_shared<Heatmap>(*he), std::make_shared<Histogram>(*he),
                                                   std::make_shared<SimpleStats>(*he)};
  for (const auto& s : stats) {
    s->setMetadata(data->getMetadata());
    s->addData(data->getData());
    const auto out = s->compute();
    SCOPED_TRACE(out->getClassNameImpl());
    std::stringstream buf;
    out->save(buf);
    const auto loaded = loadStatisticOutput(*he, buf);
    EXPECT_EQ(typeid(*loaded), typeid(*out));
    EXPECT_EQ(loaded->decryptDecode(), out->decryptDecode());
  }
  std::stringstream other;
  // A stream that holds another saveable class is well formed but of the wrong kind. The refusal
  // must name both what was found and what was expected.
  data->getMetadata().save(other);
  expectError<std::runtime_error>([&] { loadStatisticOutput(*he, other); },
                                  "Buffer holds saved analysis metadata (AnalysisMetadata), not a statistics "
                                  "output (StatisticOutput): load it into a new AnalysisMetadata object");
  expectError<std::runtime_error>([&] { loadStatisticOutputFromFile(*he, "/no/such/output.bin"); },
                                  "Failed to open file /no/such/output.bin: No such file or directory");
}

TEST(StatisticsCalculatorTest, NestedOutputsAreBounded)
{
  auto he = statMockup();
  // Outputs nested 17 deep: each holds the next.
  auto inner = std::make_shared<StatisticOutputs>(*he);
  // MAX_NESTING is 16, as the message below shows. The loop wraps the first output 16 times, which
  // makes 17 levels, one too many. After each pass inner names the new outermost output, so saving
  // inner saves the whole chain.
  for (int i = 0; i < StatisticOutputs::MAX_NESTING; ++i) {
    auto outer = std::make_shared<StatisticOutputs>(*he);
    outer->addOutput(inner);
    inner = outer;
  }
  std::stringstream buf;
  // Saving has no depth limit of its own: it must succeed at 17 levels so that the refusal comes
  // from loading.
  inner->save(buf);
  expectError<std::runtime_error>([&] { loadStatisticOutput(*he, buf); }, "Outputs nested deeper than 16 levels");
  // One level less loads.
  std::stringstream ok;
  // The single child of the outermost output is a chain of 16 levels, exactly the limit, so the
  // bound is inclusive.
  std::dynamic_pointer_cast<StatisticOutputs>(inner)->getOutputs().at(0)->save(ok);
  EXPECT_NO_THROW(loadStatisticOutput(*he, ok));
}

TEST(StatisticTest, SetMetadataOnceAndAddDataChecksFirst)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto data = encryptChunk(*he, rows, 0, 37);
  for (const std::string type : {"heatmap", "histogram", "simpleStats"}) {
    SCOPED_TRACE(type);
    // A calculator with no statistics serves just as a factory: create() makes a statistic by type
    // name without a config.
    const StatisticsCalculator factory(*he, json(nullptr));
    const std::shared_ptr<Statistic> s = factory.create(type);
    expectError<std::runtime_error>([&] { s->addData(data->getData()); },
                                    "Statistic.set_metadata() must be called before Statistic.add_data().");
    // Metadata without columns leaves the statistic empty.
    s->setMetadata(AnalysisMetadata(*he));
    // The empty metadata above did not use up the one permitted call, so this one is accepted and
    // the next is refused.
    s->setMetadata(data->getMetadata());
    expectError<std::runtime_error>([&] { s->setMetadata(data->getMetadata()); },
                                    "Statistic.set_metadata() may only be called once.");
    s->addData(data->getData());
    const json before = s->compute()->decryptDecode();

    // Chunks of the wrong shape or context: refused, the output unchanged.
    CTileTensor threeD(*he);
    // Each tensor breaks one rule and keeps the others as far as it can, so that the text shows
    // which check fired. The tile sizes all multiply to 16 (8*1*2, 8*2, 16*1). The second has the
    // right 3 columns but a tile size of 2 across them; the third has the right tiles but 2
    // columns.
    DoubleTensor values({4, 3, 2});
    TTEncoder(*he).encodeEncrypt(threeD, TTShape({8, 1, 2}), values);
    CTileTensor wide(*he);
    TTEncoder(*he).encodeEncrypt(wide, TTShape({8, 2}), DoubleTensor({4, 3}));
    CTileTensor twoColumns(*he);
    TTEncoder(*he).encodeEncrypt(twoColumns, TTShape({16, 1}), DoubleTensor({4, 2}));
    auto other = sameIdContext(*he);
    const auto foreign = encryptChunk(*other, rows, 0, 37);
    expectError<std::invalid_argument>([&] { s->addData(threeD); }, "Can't add data to statistic: 2D data is expected");
    expectError<std::invalid_argument>(
        [&] { s->addData(wide); },
        "Can't add data to statistic: the tile size of the second dimension is 2, expected to be 1");
    expectError<std::invalid_argument>([&] { s->addData(twoColumns); },
                                       "Can't add data to statistic: the data has 2 columns, while the metadata has 3");
    expectError<std::invalid_argument>([&] { s->addData(foreign->getData()); },
                                       "Can't add data to statistic: the data belongs to another context");
    // The heat map and the moments take rows along the slots in order only (the padding slots
    // known), as AnalysisData lays them out.
    if (type != "histogram") {
      // This layout passes the four checks above: two dimensions, tile size 1 across the columns,
      // 3 columns and the statistic's own context. Only the order of the rows is left to refuse
      // it. At 16 rows per tile, 37 rows need 3 tiles.
      TTShape interleavedShape({16, 1});
      interleavedShape.setOriginalSizes({37, 3});
      interleavedShape.getDim(0).setInterleaved(true);
      CTileTensor interleaved(*he);
      TTEncoder(*he).encodeEncrypt(interleaved, interleavedShape, DoubleTensor({37, 3}));
      expectError<std::invalid_argument>([&] { s->addData(interleaved); },
                                         "Can't add data to statistic: the rows must lie along the slots in order, "
                                         "one per slot, with known padding slots");
    }
    // By now the histogram has refused four chunks and the other types five. Equality with the
    // earlier result requires the checks to come before any tile is added to the sums.
    EXPECT_EQ(s->compute()->decryptDecode(), before);

    // Metadata of another context object is refused too, with the fix, and so is that of a context
    // of another id.
    const std::string otherContext =
        "set_metadata: the metadata belongs to another HeContext than the statistics' (the one the "
        "StatisticsCalculator was created with): encrypt the table with that HeContext (AnalysisData(he)."
        "encode_encrypt) and give its get_metadata()";
    // A new statistic is needed because s already has its metadata and would answer with the "only
    // be called once" error instead.
    const std::shared_ptr<Statistic> fresh = factory.create(type);
    expectError<std::invalid_argument>([&] { fresh->setMetadata(foreign->getMetadata()); }, otherContext);
    auto unrelated = statMockup();
    const auto unrelatedData = encryptChunk(*unrelated, rows, 0, 37);
    // If the ids were equal, the next check would not cover a context of another id. ASSERT ends
    // the test at this point instead of letting it pass for the wrong reason.
    ASSERT_NE(unrelated->getContextId(), he->getContextId());
    expectError<std::invalid_argument>([&] { fresh->setMetadata(unrelatedData->getMetadata()); }, otherContext);
    // Both refusals gave the context message and left the metadata empty, so a refused call does
    // not count as the one permitted.
    EXPECT_TRUE(fresh->getMetadata().isEmpty());
  }
}

TEST(StatisticsCalculatorTest, ARefusedChunkReachesNoStatistic)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  const auto data = encryptChunk(*he, rows, 0, 37);
  // The histogram would take values whose rows are interleaved; the heat map refuses them.
  StatisticsCalculator calc(*he, json{{"heatmap", json::object()}, {"histogram", json::object()}});
  calc.setMetadata(data->getMetadata());
  TTShape interleavedShape({16, 1});
  interleavedShape.setOriginalSizes({37, 3});
  interleavedShape.getDim(0).setInterleaved(true);
  CTileTensor interleaved(*he);
  TTEncoder(*he).encodeEncrypt(interleaved, interleavedShape, DoubleTensor({37, 3}));
  expectError<std::invalid_argument>([&] { calc.addData(interleaved); }, "the rows must lie along the slots in order");
  // Neither took it as the chunk: the chunk itself is then added to both.
  calc.addData(*data);
  const json res = calc.compute()->decryptDecode();
  double samples = 0;
  for (const json& bin : res.at("histogram").at("age").at("bins"))
    samples += bin.at("samples").get<double>();
  // The histogram puts each row of age in one bin, so the counts add up to the 37 rows of the
  // accepted chunk. Rows kept from the refused chunk would raise the total. The 9 heat map entries
  // are one for each pair of the 3 columns.
  EXPECT_EQ(samples, 37);
  EXPECT_EQ(res.at("heatmap").at("data").size(), 9U);
}

// A statistic's configuration and the multiplication levels it needs, measured as the least
// depth on which it runs: 3 per sign round of the histogram, then 3 with bounds for every column
// and 5 otherwise.
struct DepthCase
{
  std::string name;
  json config;
  // Exact, not an upper estimate: the test requires failure at levels - 1 and success at levels. A
  // change that saves or costs a level must change this number.
  int levels;
  // The part of the message between its opening and the level count, which names the statistic
  // that sets the need.
  std::string says;
};

class StatisticDepthTest : public ::testing::TestWithParam<DepthCase>
{};

TEST_P(StatisticDepthTest, TooFewLevelsAreRefusedBeforeAnyWork)
{
  const DepthCase& c = GetParam();
  const auto rows = fixtureRows(20);
  const std::string levels = std::to_string(c.levels);
  const std::string below = std::to_string(c.levels - 1);
  {
    // A context one level short: refused at setMetadata, naming both.
    auto he = statMockup(16, c.levels - 1);
    const auto data = encryptChunk(*he, rows, 0, 20);
    StatisticsCalculator calc(*he, c.config);
    expectError<std::invalid_argument>([&] { calc.setMetadata(data->getMetadata()); },
                                       "Can't set the metadata: " + c.says + " " + levels + " multiplication levels");
    // The same call is made twice to match two parts of one message. That also shows that a
    // refusal for depth can be repeated and does not turn into the once-only error.
    expectError<std::invalid_argument>([&] { calc.setMetadata(data->getMetadata()); },
                                       "while the context's top chain index is " + below + " (at 16 slots)");
    // This matters most for the "calculator" case. At depth 3 the heat map, first in order, has
    // the levels it needs and the simple statistics, needing 4, do not. The heat map must still be
    // empty, so the calculator has to check every statistic before it gives metadata to one.
    EXPECT_TRUE(calc.getStatistics().front()->getMetadata().isEmpty());
  }
  // On a context of exactly that depth: data one level short are refused, data at its top run.
  auto he = statMockup(16, c.levels);
  AnalysisData low(*he);
  // The context is deep enough here and the metadata is accepted, so the refusal has to come from
  // the chain index of the data itself, which addData checks separately.
  low.encodeEncrypt(plainOf(rows, 0, 20), c.levels - 1);
  const auto data = encryptChunk(*he, rows, 0, 20);
  StatisticsCalculator calc(*he, c.config);
  calc.setMetadata(data->getMetadata());
  expectError<std::invalid_argument>([&] { calc.addData(low.getData()); }, "Can't add data to statistic: " + c.says +
                                                                               " " + levels + " multiplication levels");
  expectError<std::invalid_argument>([&] { calc.addData(low.getData()); },
                                     "while the data are at chain index " + below +
                                         " (the context's top chain index is " + levels + ", at 16 slots)");
  EXPECT_NO_THROW(calc.addData(data->getData()));
  EXPECT_NO_THROW(calc.compute()->decryptDecode());
}

// With every set, delta and score get bounds as well as age, so no column is left to the limits of
// the data. This is what changes the closing cost from 5 levels to 3.
json depthBounds(int g, int f, bool every, int bins = 5, double ageLower = 0, double ageUpper = 100)
{
  json config = {{"grep", g}, {"frep", f}, {"bins", bins}};
  config["lower_bounds"]["age"] = ageLower;
  config["upper_bounds"]["age"] = ageUpper;
  if (every)
    for (const char* name : {"delta", "score"}) {
      config["lower_bounds"][name] = -200;
      config["upper_bounds"][name] = 200;
    }
  return json{{"histogram", config}};
}

// The histogram counts follow from grep plus frep rounds at 3 levels each. Grep 3 and frep 1 cost
// 12, then 3 with all bounds gives 15 and 5 otherwise gives 17, which the default settings also
// need. One round of each with all bounds is 6 + 3 = 9, and two fine rounds with bounds for age
// alone are 6 + 5 = 11.
INSTANTIATE_TEST_SUITE_P(
    Statistic, StatisticDepthTest,
    ::testing::Values(DepthCase{"heatmap", json{{"heatmap", json::object()}}, 3, "the heat map needs"},
                      DepthCase{"simpleStats", json{{"simpleStats", json::object()}}, 4, "the simple statistics need"},
                      DepthCase{"histogramOfTheLimits", json{{"histogram", json::object()}}, 17, "the histogram needs"},
                      DepthCase{"histogramOfBounds", depthBounds(3, 1, true), 15, "the histogram needs"},
                      DepthCase{"histogramOfSomeBounds", depthBounds(3, 1, false), 17, "the histogram needs"},
                      // Two bins, which the coarse sign separates with the values of age (below 2^7)
                      // possibly beyond its bounds.
                      DepthCase{"histogramCoarse", depthBounds(1, 1, true, 2), 9, "the histogram needs"},
                      // Fine rounds alone separate two bins, not five, between bounds that hold
                      // every value of age (below 2^7).
                      DepthCase{"histogramFineOnly", depthBounds(0, 2, false, 2, -128, 128), 11, "the histogram needs"},
                      // The calculator needs its deepest statistic.
                      DepthCase{"calculator", json{{"heatmap", json::object()}, {"simpleStats", json::object()}}, 4,
                                "the simple statistics need"}),
    [](const auto& info) { return info.param.name; });

// A histogram setting and the column it names that the data do not have.
struct MisnamedCase
{
  std::string name;
  json config;
  std::string says;
};

class HistogramMisnamedColumnTest : public ::testing::TestWithParam<MisnamedCase>
{};

TEST_P(HistogramMisnamedColumnTest, SettingsNameColumnsOfTheData)
{
  const MisnamedCase& c = GetParam();
  auto he = statMockup();
  const auto data = encryptChunk(*he, fixtureRows(), 0, 37);
  const std::string expected = c.says + ", which the data do not have; the data's columns are age, delta, score.";
  // Configured first: refused at setMetadata, by the calculator before any statistic takes it.
  StatisticsCalculator calc(*he, json{{"heatmap", json::object()}, {"histogram", c.config}});
  // The constructor accepted the wrong name, because the columns are not known until metadata
  // arrives. The heat map precedes the histogram and has no objection to this metadata, yet it
  // must stay empty too.
  expectError<std::invalid_argument>([&] { calc.setMetadata(data->getMetadata()); }, expected);
  for (const auto& s : calc.getStatistics())
    EXPECT_TRUE(s->getMetadata().isEmpty());
  // Configured after the metadata: refused at init, the settings unchanged.
  Histogram h(*he);
  // With the metadata already set, init has the columns to compare with and must check the names
  // before it stores a bound.
  h.setMetadata(data->getMetadata());
  expectError<std::invalid_argument>([&] { h.init(c.config); }, expected);
  EXPECT_TRUE(h.getLowerBounds().empty());
  EXPECT_TRUE(h.getUpperBounds().empty());
}

// Names are matched with case, so "Age" is not age. In the first two cases one side is right,
// which shows that both dicts are checked. When weight is missing from the data but present in
// both, lower_bounds is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Histogram, HistogramMisnamedColumnTest,
    ::testing::Values(MisnamedCase{"misspeltLower",
                                   json{{"lower_bounds", {{"agee", 0}}}, {"upper_bounds", {{"age", 100}}}},
                                   "Histogram: \"lower_bounds\" names the column agee"},
                      MisnamedCase{"misspeltUpper",
                                   json{{"lower_bounds", {{"age", 0}}}, {"upper_bounds", {{"Age", 100}}}},
                                   "Histogram: \"upper_bounds\" names the column Age"},
                      MisnamedCase{"bothMissing",
                                   json{{"lower_bounds", {{"age", 0}, {"weight", 1}}},
                                        {"upper_bounds", {{"age", 100}, {"weight", 2}}}},
                                   "Histogram: \"lower_bounds\" names the column weight"}),
    [](const auto& info) { return info.param.name; });

// A histogram configured directly reads an array's members under their indexes, which name no
// column of the data; the calculator refuses arrays when created (RefusesUnknownKeysAndBadSettings).
TEST(HistogramMisnamedColumnTest, BoundsAsAnArrayNameColumnsByIndex)
{
  auto he = statMockup();
  const auto data = encryptChunk(*he, fixtureRows(), 0, 37);
  Histogram h(*he);
  h.setMetadata(data->getMetadata());
  expectError<std::invalid_argument>(
      [&] {
        // Both brace lists hold plain numbers, so they become JSON arrays. Their members go by "0"
        // and "1", and the first of these in lower_bounds is the name reported.
        h.init(json{{"lower_bounds", {0, 1}}, {"upper_bounds", {5, 6}}});
      },
      "Histogram: \"lower_bounds\" names the column 0, which the data do not have");
  EXPECT_TRUE(h.getLowerBounds().empty());
}

} // namespace
} // namespace orvane::statistic_test
