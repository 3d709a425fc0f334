#include "StatisticTestUtils.h"
#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/ColMetadata.h"
#include "ai/statistic/ColumnSpread.h"
#include "common/ErrorText.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Saveable.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::statistic_test {
namespace {

// What follows a non-finite cell's refusal: the call and the fix.
const std::string FINITE_FIX = "; AnalysisDataPlain reads finite numbers only: remove the row or replace the value (a "
                               "missing one, for example, by its column's mean), then read the file again";

// decryptScalar returns slot 0 of a tile.
double decryptScalar(const CTile& t) { return Encoder(t.getHeContext()).decryptDecodeDouble(t).at(0); }

// decryptLimit returns the scalar of a limit tensor.
double decryptLimit(const CTileTensor& t) { return TTEncoder(t.getHeContext()).decryptDecodeDouble(t).at(0, 0); }

TEST(AnalysisDataPlainTest, ReadsHeaderQuotesAndDefaultNames)
{
  const AnalysisDataPlain withHeader = plainOfCsv("\"a\",b,\"c\"\n1,2,3\n4,5,6\n\n\n");
  EXPECT_EQ(withHeader.getColumnNames(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(withHeader.getNumRows(), 2); // blank lines may end the file
  EXPECT_EQ(withHeader.getData().at(1, 2), 6);
  EXPECT_EQ(withHeader.getColumnIndex("b"), 1);
  expectError<std::invalid_argument>([&] { withHeader.getColumnIndex("d"); },
                                     "This AnalysisDataPlain object doesn't contain column d");

  const AnalysisDataPlain noHeader = plainOfCsv("1,2,3\n4,5,6\n", false);
  EXPECT_EQ(noHeader.getColumnNames(), (std::vector<std::string>{"COL_0", "COL_1", "COL_2"}));
  EXPECT_EQ(noHeader.getNumRows(), 2);

  expectError<std::runtime_error>([] { AnalysisDataPlain("/no/such/file.csv"); },
                                  "Failed to open file /no/such/file.csv: No such file or directory");
}

TEST(AnalysisDataPlainTest, RefusesMalformedTables)
{
  const struct
  {
    std::string csv;
    std::string text;
  } cases[] = {
      // Lines are counted from the header, line 1.
      {"a,b\n1,2\n3\n", "Illegal CSV file: line 3 holds 1 cell, while the header (line 1) names 2 columns"},
      {"a,b\n", "Illegal CSV file: the file holds the header (line 1) and no row of values: add the rows of data "
                "under the header"},
      {"a,b\n1,x\n", "Illegal CSV file: line 2, column 2: the cell \"x\" is not a number"},
      // A blank line before a row used to end the table there, losing every row after it.
      {"a,b\n1,2\n3,4\n\n5,6\n", "Illegal CSV file: line 4 is blank; blank lines may only end the file"},
      {"a,b\n\n1,2\n", "Illegal CSV file: line 2 is blank; blank lines may only end the file"},
      // The header must name every column of the rows.
      {"a,b\n1,2,3\n", "Illegal CSV file: line 2 holds 3 cells, while the header (line 1) names 2 columns"},
      {"a,b,c\n1,2\n", "Illegal CSV file: line 2 holds 2 cells, while the header (line 1) names 3 columns"},
      // A ',' at the end of a line opens no cell; a row short by it says so. Two ',' in a row enclose
      // an empty cell, named as empty with its column.
      {"a,b\n1,\n", "Illegal CSV file: line 2 holds 1 cell, while the header (line 1) names 2 columns; a ',' at the "
                    "end of a line opens no cell: write the missing value (for example its column's mean) or "
                    "remove the row"},
      {"a,b,c\n1,,3\n", "Illegal CSV file: line 2, column 2 (\"b\"): the cell is empty; every cell must hold a "
                        "number: fill it in (a missing value, for example, with its column's mean) or remove the row"},
      // A non-finite cell would make every figure of its column NaN or infinite; it is named by
      // its line and column in the file, both counted from 1 (they were counted from 0 after the
      // header).
      {"a,b\n1,2\n3,nan\n", "Illegal CSV file: line 3, column 2: the value nan is not a finite number" + FINITE_FIX},
      {"a,b\ninf,2\n", "Illegal CSV file: line 2, column 1: the value inf is not a finite number" + FINITE_FIX},
      // A file without a header used to lose its first row to the column names.
      {"1,2\n3,4\n",
       "Illegal CSV file: the header line (line 1) holds only numbers (\"1\", ...), as a row of data does: the first "
       "line must name the columns. For a file without a header, add a first line naming the columns, or read the "
       "file without a header (with_header=False), which names them COL_0, COL_1 and so on"},
      // A name the saved analysis data cannot load back used to be encrypted and saved.
      {"a," + std::string(1025, 'n') + "\n1,2\n",
       "Illegal CSV file: line 1, column 2: the column name \"" + std::string(40, 'n') +
           "... (1025 bytes)\" is longer than 1024 bytes, the most a saved column name holds; shorten it"},
      // A cell is quoted cut short: a megabyte cell used to be echoed whole.
      {"a,b\n1,2\n3," + std::string(1000000, '4') + "x\n", "Illegal CSV file: line 3, column 2: the cell \"" +
                                                               std::string(40, '4') +
                                                               "... (1000001 bytes)\" is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    expectError<std::runtime_error>([&] { plainOfCsv(c.csv); }, c.text);
  }
  // A name of the longest saved length is read; the file of numbers reads without a header.
  EXPECT_EQ(plainOfCsv("a," + std::string(1024, 'n') + "\n1,2\n").getColumnNames()[1], std::string(1024, 'n'));
  EXPECT_EQ(plainOfCsv("1,2\n3,4\n", false).getNumRows(), 2);
}

TEST(ColMetadataTest, LimitsWidenOutwardForEverySign)
{
  const struct
  {
    double value;
    double lower;
    double upper;
  } cases[] = {
      {100, 95, 105}, {2, 1.9, 2.1}, {-10, -10.5, -9.5}, {-1, -1.05, -0.95}, {0, -0.5, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_DOUBLE_EQ(ColMetadata::getHistogramLimit(c.value, 0), c.lower);
    EXPECT_DOUBLE_EQ(ColMetadata::getHistogramLimit(c.value, 1), c.upper);
  }
  // A range of negative values keeps the scaled differences inside [-1, 1].
  EXPECT_DOUBLE_EQ(ColMetadata::getScaleForHistogram(-10, -1), 1 / (-0.95 - -10.5));
  EXPECT_DOUBLE_EQ(ColMetadata::getScaleForHistogram(0, 100), 1 / (105 - -0.5));
  expectError<std::invalid_argument>([] { ColMetadata::getHistogramLimit(1, 2); },
                                     "limitIndex must be 0 or 1, while a value of 2 is given.");
}

TEST(AnalysisMetadataTest, InitEncryptsSumsAndLimits)
{
  auto he = statMockup();
  AnalysisMetadata md(*he);
  md.init(plainOfCsv("pos,neg,zero\n10,-10,0\n40,-1,0\n25,-4,0\n"));
  EXPECT_EQ(md.getNumRows(), 3);
  EXPECT_EQ(md.getNumChunks(), 1);
  EXPECT_EQ(md.getColumnNames(), (std::vector<std::string>{"pos", "neg", "zero"}));
  const double expected[][4] = {{75, 9.5, 42, 1 / 32.5}, {-15, -10.5, -0.95, 1 / 9.55}, {0, -0.5, 0.5, 1}};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(decryptScalar(md.getSum(c)), expected[c][0], 1e-9);
    EXPECT_NEAR(decryptLimit(md.getHistogramLimit(c, 0)), expected[c][1], 1e-9);
    EXPECT_NEAR(decryptLimit(md.getHistogramLimit(c, 1)), expected[c][2], 1e-9);
    EXPECT_NEAR(decryptLimit(md.getScaleForHistogram(c)), expected[c][3], 1e-9);
    // Every slot holds the sum.
    for (double v : Encoder(*he).decryptDecodeDouble(md.getSum(c)))
      EXPECT_NEAR(v, expected[c][0], 1e-9);
  }
  expectError<std::out_of_range>([&] { md.getSum(3); }, "column 3");
}

TEST(AnalysisMetadataTest, RefusesColumnsOutsideTheTableInFull)
{
  auto he = statMockup();
  const AnalysisDataPlain plain = plainOfCsv("a,b,c\n1,2,3\n4,5,6\n");
  AnalysisMetadata md(*he);
  md.init(plain);
  const struct
  {
    std::function<void()> call;
    std::string text;
  } outOfRange[] = {
      {[&] { md.getSum(3); }, "AnalysisMetadata: column 3 is outside the 3 columns"},
      {[&] { md.getSpread(-1); }, "AnalysisMetadata: column -1 is outside the 3 columns"},
      {[&] { md.getColumnRun(2, 2); }, "AnalysisMetadata.getColumnRun: columns 2 to 3 asked of a metadata of 3"},
  };
  for (const auto& c : outOfRange)
    EXPECT_EQ(test::errorOf<std::out_of_range>(c.call), c.text);
  EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { ColMetadata(*he, plain, 3); }),
            "ColMetadata: column index 3 is outside the table's 3 columns");
}

TEST(AnalysisMetadataTest, AddMergesAndRefusesMismatches)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  AnalysisMetadata a(*he);
  a.init(plainOf(rows, 0, 20));
  AnalysisMetadata b(*he);
  b.init(plainOf(rows, 20, 37));

  AnalysisMetadata merged(*he);
  merged.add(a);
  EXPECT_EQ(merged.getNumChunks(), 1);
  EXPECT_EQ(merged.getNumRows(), 20);
  merged.add(b);
  EXPECT_EQ(merged.getNumChunks(), 2);
  EXPECT_EQ(merged.getNumRows(), 37);
  for (int c = 0; c < 3; ++c) {
    double sum = 0;
    for (double v : columnOf(rows, c))
      sum += v;
    EXPECT_NEAR(decryptScalar(merged.getSum(c)), sum, 1e-9);
    // The limits stay the first chunk's.
    EXPECT_NEAR(decryptLimit(merged.getHistogramLimit(c, 0)), decryptLimit(a.getHistogramLimit(c, 0)), 1e-12);
  }
  // Adding an empty object to itself does nothing; adding into an empty one copies, chunk count
  // included.
  AnalysisMetadata empty(*he);
  empty.add(empty);
  EXPECT_TRUE(empty.isEmpty());
  empty.add(merged);
  EXPECT_EQ(empty.getNumChunks(), 2);

  AnalysisMetadata reordered(*he);
  reordered.init(plainOfCsv("age,score,delta\n1,2,3\n4,5,6\n"));
  AnalysisMetadata fewer(*he);
  fewer.init(plainOfCsv("age,delta\n1,2\n"));
  auto other = sameIdContext(*he);
  AnalysisMetadata foreign(*other);
  foreign.init(plainOf(rows, 0, 5));
  const struct
  {
    const AnalysisMetadata* other;
    std::string text;
  } cases[] = {
      {&reordered, "The given AnalysisMetadata has different columns than this AnalysisMetadata. Column at index 1 of "
                   "this AnalysisMetadata is delta, while column at index 1 of the given AnalysisMetadata is score."},
      {&fewer, "The given AnalysisMetadata has different columns than this AnalysisMetadata. This AnalysisMetadata has "
               "3 columns, while the given AnalysisMetadata has 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectError<std::invalid_argument>([&] { merged.add(*c.other); }, c.text);
  }
  auto unrelated = statMockup();
  AnalysisMetadata otherId(*unrelated);
  expectError<std::invalid_argument>(
      [&] { merged.add(otherId); },
      "The context ID of the given other AnalysisMetadata (" + std::to_string(unrelated->getContextId()) +
          ") is different than the context ID of this (" + std::to_string(he->getContextId()) + ").");
  // Another context object of the same id: refused before any sum changes.
  ASSERT_EQ(other->getContextId(), he->getContextId());
  expectError<std::invalid_argument>([&] { merged.add(foreign); },
                                     "operand belongs to another context: make both with the same HeContext object "
                                     "(encrypt or encode the one with the context of the other)");
  AnalysisMetadata fresh(*he);
  expectError<std::invalid_argument>([&] { fresh.add(foreign); },
                                     "operand belongs to another context: make both with the same HeContext object "
                                     "(encrypt or encode the one with the context of the other)");
  EXPECT_TRUE(fresh.isEmpty());
  EXPECT_EQ(merged.getNumRows(), 37);
  EXPECT_NEAR(decryptScalar(merged.getSum(0)), decryptScalar(a.getSum(0)) + decryptScalar(b.getSum(0)), 1e-9);
}

TEST(AnalysisMetadataTest, SaveKeepsTheChunkCountAndLoadsBounded)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  AnalysisMetadata merged(*he);
  for (auto [first, last] : {std::pair{0, 20}, std::pair{20, 37}}) {
    AnalysisMetadata part(*he);
    part.init(plainOf(rows, first, last));
    merged.add(part);
  }
  std::stringstream buf;
  merged.save(buf);
  const std::string bytes = buf.str();
  std::istringstream in(bytes);
  const auto loaded = std::dynamic_pointer_cast<AnalysisMetadata>(Saveable::load(*he, in));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getNumChunks(), 2);
  EXPECT_EQ(loaded->getNumRows(), 37);
  EXPECT_EQ(loaded->getColumnNames(), fixtureNames());
  EXPECT_NEAR(decryptScalar(loaded->getSum(2)), decryptScalar(merged.getSum(2)), 1e-9);
  // The magnitude exponents: age up to 80, delta down to -100, score up to 10.
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(loaded->getMagnitudeExponent(c), (std::vector<int>{7, 7, 4})[c]);
  // The last column's exponent, just before the row and chunk counts and the two chunks (their
  // count, then an id and rows each), out of range.
  std::string crafted = bytes;
  for (int b = 0; b < 4; ++b)
    crafted[bytes.size() - 12 - 8 - 2 * 12 + b] = static_cast<char>((5000 >> (8 * b)) & 0xff);
  std::istringstream craftedIn(crafted);
  AnalysisMetadata refused(*he);
  EXPECT_THROW(refused.load(craftedIn), std::runtime_error);
  EXPECT_TRUE(refused.isEmpty());

  // Loading into a non-empty object replaces its columns; a truncated body changes nothing.
  AnalysisMetadata target(*he);
  target.init(plainOfCsv("x\n1\n"));
  std::istringstream full(bytes);
  target.load(full);
  EXPECT_EQ(target.getNumColumns(), 3);
  AnalysisMetadata untouched(*he);
  untouched.init(plainOfCsv("x\n1\n"));
  for (std::size_t cut : {bytes.size() - 2, bytes.size() / 2, std::size_t(40)}) {
    SCOPED_TRACE(cut);
    std::istringstream part(bytes.substr(0, cut));
    EXPECT_ANY_THROW(untouched.load(part));
    EXPECT_EQ(untouched.getColumnNames(), std::vector<std::string>{"x"});
  }
}

TEST(ColMetadataTest, MagnitudeExponentBoundsEveryValueAndMergesToTheLargest)
{
  // The least e with |value| < 2^e.
  for (const auto& [value, e] : std::vector<std::pair<double, int>>{
           {0, 0}, {1, 1}, {0.75, 0}, {1023.5, 10}, {1024, 11}, {-3, 2}, {0.05, -4}, {9e5, 20}, {-1e-300, -996}}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ColMetadata::getMagnitudeExponent(value), e);
  }
  auto he = statMockup();
  AnalysisMetadata merged(*he);
  for (const char* csv : {"x,y\n0.5,-3\n0.25,1\n", "x,y\n-40,0\n2,0\n", "x,y\n1,0\n1,0\n"}) {
    AnalysisMetadata part(*he);
    part.init(plainOfCsv(csv));
    merged.add(part);
  }
  EXPECT_EQ(merged.getMagnitudeExponent(0), 6);
  EXPECT_EQ(merged.getMagnitudeExponent(1), 2);
}

TEST(ColumnSpreadTest, TellsAConstantColumnExactlyAndLoadsBounded)
{
  // Chunks constant at one value merge into a constant column; any difference, however small,
  // or a chunk whose values differ, does not: exactly, on the mockup and on a ring whose noise is
  // far above the differences (16384 slots' a hundred times that of these 32).
  struct Row
  {
    std::vector<std::pair<double, double>> chunks;
    bool constant;
  };
  for (const auto& he : {statMockup(), HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(32, 2, 30, 20))}) {
    const Encoder encoder(*he);
    for (const Row& row : std::vector<Row>{{{{5, 5}}, true},
                                           {{{5, 5 + 1e-12}}, false},
                                           {{{5, 5}, {5, 5}, {5, 5}}, true},
                                           {{{5, 5}, {5 + 1e-12, 5 + 1e-12}}, false},
                                           {{{5, 5}, {5 + 1e-7, 5 + 1e-7}, {5 + 2e-6, 5 + 2e-6}}, false},
                                           {{{-3.3, -3.3}, {-3.3, 7}}, false},
                                           {{{0, 0}, {-0.0, -0.0}}, true},
                                           {{{1e300, 1e300}, {1e300, 1e300}}, true}}) {
      ColumnSpread merged(*he);
      for (const auto& [min, max] : row.chunks)
        merged.add(ColumnSpread(*he, min, max));
      EXPECT_EQ(merged.getNumChunks(), static_cast<int>(row.chunks.size()));
      EXPECT_EQ(ColumnSpread::decryptIsConstant(encoder, merged.getConstancyCheck()), row.constant);
    }
  }
  auto he = statMockup();
  const Encoder encoder(*he);
  EXPECT_THROW(ColumnSpread(*he).getConstancyCheck(), std::logic_error);

  // The body: the flags (a saved tile), the count of fingerprints (uint64), the fingerprints.
  ColumnSpread two(*he, 1, 1);
  two.add(ColumnSpread(*he, 2, 2));
  std::stringstream buf;
  two.save(buf);
  const std::string bytes = buf.str();
  const std::size_t tileBytes = (bytes.size() - 8) / 3;
  ColumnSpread loaded(*he);
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_EQ(loaded.getNumChunks(), 2);
  EXPECT_FALSE(ColumnSpread::decryptIsConstant(encoder, loaded.getConstancyCheck()));
  for (const auto& [count, text] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "A spread holds no chunk"}, {100001, "is larger than the specified maximum (100000)"}}) {
    std::string crafted = bytes;
    for (int b = 0; b < 8; ++b)
      crafted[tileBytes + b] = static_cast<char>((count >> (8 * b)) & 0xff);
    std::istringstream craftedIn(crafted);
    ColumnSpread target(*he, 7, 7);
    expectError<std::runtime_error>([&] { target.load(craftedIn); }, text);
    EXPECT_EQ(target.getNumChunks(), 1);
  }
}

TEST(ColumnSpreadTest, RefusedMergesChangeNothing)
{
  auto he = statMockup();
  const Encoder encoder(*he);
  // Merged into itself until the next merge would pass MAX_CHUNKS.
  ColumnSpread big(*he, 5, 5);
  while (2 * big.getNumChunks() <= ColumnSpread::MAX_CHUNKS)
    big.add(big);
  const int chunks = big.getNumChunks();
  EXPECT_GT(2 * chunks, ColumnSpread::MAX_CHUNKS);
  EXPECT_TRUE(ColumnSpread::decryptIsConstant(encoder, big.getConstancyCheck()));
  expectError<std::invalid_argument>([&] { big.add(big); }, "A column may merge at most 100000 chunks");
  auto other = sameIdContext(*he);
  expectError<std::invalid_argument>([&] { big.add(ColumnSpread(*other, 1, 2)); },
                                     "operand belongs to another context: make both with the same HeContext object "
                                     "(encrypt or encode the one with the context of the other)");
  EXPECT_EQ(big.getNumChunks(), chunks);
  EXPECT_TRUE(ColumnSpread::decryptIsConstant(encoder, big.getConstancyCheck()));
}

TEST(AnalysisDataTest, EncodeEncryptPacksRowsAlongSlots)
{
  auto he = statMockup();
  const auto rows = fixtureRows();
  AnalysisData data(*he);
  EXPECT_TRUE(data.getColumnNames().empty());
  data.encodeEncrypt(plainOf(rows, 0, 37));
  EXPECT_EQ(data.getColumnNames(), fixtureNames());
  EXPECT_EQ(data.getMetadata().getColumnNames(), fixtureNames());
  EXPECT_EQ(data.getData().getShape().getExternalSizes(), (std::vector<int>{3, 3}));
  const DoubleTensor values = TTEncoder(*he).decryptDecodeDouble(data.getData());
  for (int r = 0; r < 37; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(values.at(r, c), rows[r][c], 1e-9);

  std::stringstream buf;
  data.save(buf);
  AnalysisData loaded(*he);
  loaded.load(buf);
  EXPECT_EQ(loaded.getColumnNames(), fixtureNames());
  EXPECT_EQ(loaded.getMetadata().getNumRows(), 37);
  EXPECT_EQ(loaded.getData().getShape(), data.getData().getShape());

  // An object saved before any encryption loads as an empty one.
  std::stringstream emptyBuf;
  AnalysisData(*he).save(emptyBuf);
  AnalysisData emptyLoaded(*he);
  emptyLoaded.load(emptyBuf);
  EXPECT_TRUE(emptyLoaded.getMetadata().isEmpty());
}

// The table's values are checked before anything is encrypted, on every backend alike: a value
// whose magnitude reaches 2^p (p the context's integer part precision, 10 here) is refused naming
// its sample and column, one just below is encrypted. Non-finite values are refused by the reader
// already.
TEST(AnalysisDataTest, RefusesValuesThatCannotBeEncrypted)
{
  const std::string beyond = ", whose magnitude reaches the bound 2^10 = 1024 of the context's integer_part_precision "
                             "(10): encrypted, it would decrypt to garbage. Scale the data, or raise "
                             "integer_part_precision to 11";
  std::map<std::string, std::shared_ptr<HeContext>> contexts = {
      {"mockup", statMockup()},
      {"SEAL_CKKS", HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 2, 30, 10))}};
  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(16, 24, 40, 10));
  contexts["empty"] = empty;
  const struct
  {
    std::string cell;
    std::string refusal; // empty: accepted
  } rows[] = {
      {"nan", "Illegal CSV file: line 3, column 2: the value nan is not a finite number" + FINITE_FIX},
      {"inf", "Illegal CSV file: line 3, column 2: the value inf is not a finite number" + FINITE_FIX},
      {"-inf", "Illegal CSV file: line 3, column 2: the value -inf is not a finite number" + FINITE_FIX},
      {"1024", "AnalysisData.encode_encrypt: sample 1, column \"delta\" holds 1024" + beyond},
      {"-1024", "AnalysisData.encode_encrypt: sample 1, column \"delta\" holds -1024" + beyond},
      {"1023.9999999999999", ""},
      {"-1023.9999999999999", ""},
  };
  for (const auto& [kind, he] : contexts) {
    for (const auto& row : rows) {
      SCOPED_TRACE(kind + " " + row.cell);
      AnalysisData data(*he);
      const std::string err =
          test::errorOf([&] { data.encodeEncrypt(plainOfCsv("age,delta\n1,2\n3," + row.cell + "\n")); });
      EXPECT_EQ(err, row.refusal.empty() ? "<no exception>" : row.refusal);
      EXPECT_EQ(data.getMetadata().isEmpty(), !row.refusal.empty());
    }
  }
}

} // namespace
} // namespace orvane::statistic_test
