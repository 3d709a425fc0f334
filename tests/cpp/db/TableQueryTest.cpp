/*
 * Runs table queries (count, sum, sum of squares, average, standard deviation) on encrypted
 * columns and compares the decrypted results with the same figures computed from plain rows. A
 * test builds a table from CSV text, makes an encrypted compare value for a column, passes it with
 * a comparison type to a query, and hands the encrypted result to the matching post-processing
 * call. The compare value must come from the table's own context and have the bit count of the
 * column it is compared with. The remaining tests cover refusal messages, saving and loading, the
 * multiplication levels a query needs, and the rotation keys that one-slot results need.
 */
#include "DbTestUtils.h"
#include "common/SavedForms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::db_test {
namespace {

/// Plain answers of the five queries over the rows where col ct v holds.
struct PlainAnswers
{
  // Number of rows that meet the condition. It may stay 0, and then average() and stdDev() divide
  // 0.0 by 0 and give NaN, which expectValue takes as "the query must not give a finite value
  // either".
  int count = 0;
  double sum = 0;
  double sumSquares = 0;
  double average() const { return sum / count; }
  // Population deviation as the root of mean square minus squared mean. For 1, 2, 3 that is 14/3 -
  // 36/9 = 2/3, so about 0.816. The fabs keeps a difference that rounding pushes just below zero
  // from becoming NaN, and the factor 1.0 makes count * count a double product.
  double stdDev() const { return std::sqrt(std::fabs(sumSquares / count - sum * sum / (1.0 * count * count))); }
};

// Works the condition out on the plain rows in one pass, giving the reference for queries that
// never see plain data. The condition selects on col, while the sums are taken over score.
PlainAnswers plainAnswers(const std::vector<PlainRow>& rows, const std::string& col, ComparisonType ct, int v)
{
  PlainAnswers a;
  for (const PlainRow& r : rows) {
    // Any name other than "age" is read as delta, so a new bitwise column in the fixture needs its
    // own case here.
    if (!holds(col == "age" ? r.age : r.delta, ct, v))
      continue;
    ++a.count;
    a.sum += r.score;
    a.sumSquares += r.score * r.score;
  }
  return a;
}

/// Expects a query result equal to want (relative 1e-12 on the mockup), or both not finite.
void expectValue(double got, double want, const std::string& what)
{
  // With no matching row the reference is NaN, and EXPECT_NEAR cannot succeed against NaN, so only
  // non-finiteness is compared.
  if (!std::isfinite(want)) {
    EXPECT_FALSE(std::isfinite(got)) << what;
    return;
  }
  // The tolerance grows with the size of want but does not drop below 1e-12. A want of 500 allows
  // 5e-10, while a want of 0 still leaves room for rounding.
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

// Shared setup. GoogleTest builds a new fixture object for each test, so no test sees another's
// context. The members are initialised in declaration order and csv is made from rows, so rows has
// to stay above it.
class TableQueryTest : public ::testing::Test
{
protected:
  std::shared_ptr<HeContext> he = dbMockup();
  std::vector<PlainRow> rows = fixtureRows();
  std::string csv = fixtureCsv(rows);
};

// Crosses both result layouts, nine conditions and the comparison types of allComparisons(),
// checking the five queries against plainAnswers in each combination.
TEST_F(TableQueryTest, ConditionalQueriesOnTheMockupAreExact)
{
  struct Condition
  {
    std::string col;
    int value;
    bool isSigned;
    const char* kind;
  };
  // The values include both ends of each column's range: -128 and 127 for the 8-bit age, -32 and
  // 31 for the 6-bit delta. Negative values must set isSigned, or createCompareValue refuses them.
  // rows[5].delta sets it as well, which a signed range allows for either sign.
  const std::vector<Condition> conditions = {
      {"age", rows[0].age, false, "inside"}, {"age", -128, true, "minimum"},  {"age", 127, false, "maximum"},
      {"age", -5, true, "negative"},         {"delta", 3, false, "inside"},   {"delta", -32, true, "minimum"},
      {"delta", 31, false, "maximum"},       {"delta", -7, true, "negative"}, {"delta", rows[5].delta, true, "inside"},
  };
  for (bool oneSlotRes : {false, true}) {
    const auto t = tableFromCsv(*he, csv, oneSlotRes);
    for (const Condition& c : conditions) {
      // One compare value serves the whole inner loop, because it depends on the value and the
      // column but not on the comparison type.
      const Field value = t->createCompareValue(c.value, c.col, c.isSigned);
      for (ComparisonType ct : allComparisons()) {
        const std::string what = c.col + " " + ctName(ct) + " " + std::to_string(c.value) + " (" + c.kind +
                                 ") oneSlotRes " + std::to_string(oneSlotRes);
        SCOPED_TRACE(what);
        const PlainAnswers want = plainAnswers(rows, c.col, ct, c.value);
        const Field count = t->countQuery(c.col, value, ct);
        EXPECT_EQ(t->postProcessCountQuery(count), want.count);
        // The count is decrypted a second time as a sum, which is not rounded. This shows that the
        // encrypted count itself is exact, where the count's own post-processing could hide a
        // small error by rounding to an int.
        EXPECT_EQ(t->postProcessSumQuery(count), want.count) << "exact on the mockup";
        if (oneSlotRes) {
          // With oneSlotRes the total is already added up under encryption and repeated, so all 8
          // slots of the tile hold the full count rather than a share of it.
          EXPECT_EQ(dbDecrypt(count.getTiles()[0]), std::vector<double>(8, want.count));
        }
        expectValue(t->postProcessSumQuery(t->sumQuery("score", c.col, value, ct)), want.sum, "sum");
        expectValue(t->postProcessSumSquaresQuery(t->sumSquaresQuery("score", c.col, value, ct)), want.sumSquares,
                    "sum of squares");
        expectValue(t->postProcessAverageQuery(t->averageQuery("score", c.col, value, ct)), want.average(), "average");
        expectValue(t->postProcessStdDevQuery(t->standardDeviationQuery("score", c.col, value, ct)), want.stdDev(),
                    "standard deviation");
      }
    }
  }
}

// Checks the building blocks of the queries slot by slot: the 0/1 indicators of a condition, their
// masked form, and their product with a NUM column.
TEST_F(TableQueryTest, IndicatorsAndProducts)
{
  const auto t = tableFromCsv(*he, csv);
  const Field value = t->createCompareValue(-3, "delta", true);
  const auto ind = t->createIndicatorsForCol("delta", value, IS_SMALLER_EQUAL);
  const auto masked = t->createIndicatorsForCol("delta", value, IS_SMALLER_EQUAL, true);
  const auto prod = t->multIndicators("score", ind);
  // The 19 rows fill tiles of 8 slots, so there are 3 field rows (8 + 8 + 3) and 5 slots of
  // padding in the last one. These are ASSERTs because the loop below indexes up to element 2 of
  // both lists.
  ASSERT_EQ(ind.size(), 3U);
  ASSERT_EQ(prod.size(), 3U);
  // Walks the 24 slots of the three field rows. Row r lies in field row r / 8 at slot r % 8, so
  // row 18, the last real one, is slot 2 of field row 2.
  for (int r = 0; r < 24; ++r) {
    SCOPED_TRACE("slot " + std::to_string(r));
    // Evaluated first in the && below, so rows[r] is not read for the padding slots 19 to 23.
    const bool inTable = r < 19;
    // The padding holds 0, which is not <= -3.
    const bool want = inTable && rows[r].delta <= -3;
    EXPECT_EQ(dbDecrypt(ind[r / 8]->getTiles()[0])[r % 8], want ? 1 : 0);
    EXPECT_EQ(dbDecrypt(masked[r / 8]->getTiles()[0])[r % 8], want ? 1 : 0);
    EXPECT_EQ(dbDecrypt(prod[r / 8]->getTiles()[0])[r % 8], want ? rows[r].score : 0);
  }
  // The padding satisfies x >= -3: only the masked indicators leave it out.
  const auto geq = t->createIndicatorsForCol("delta", value, IS_GREATER_EQUAL);
  // Same condition, with the last argument asking for the mask of real records to be multiplied
  // in. The two lines below read slot 7 of field row 2, which is slot 23 overall and therefore
  // padding.
  const auto geqMasked = t->createIndicatorsForCol("delta", value, IS_GREATER_EQUAL, true);
  EXPECT_EQ(dbDecrypt(geq[2]->getTiles()[0])[7], 1);
  EXPECT_EQ(dbDecrypt(geqMasked[2]->getTiles()[0])[7], 0);
}

// Queries without a condition. The average and the deviation then come back as a pair of encrypted
// sums and a plain row count, since the number of rows needs no encrypted counting.
TEST_F(TableQueryTest, QueriesOverAllRows)
{
  double sum = 0, squares = 0;
  for (const PlainRow& r : rows) {
    sum += r.score;
    squares += r.score * r.score;
  }
  // Held as a double so that sum / n and n * n below are floating-point operations.
  const double n = rows.size();
  for (bool oneSlotRes : {false, true}) {
    SCOPED_TRACE("oneSlotRes " + std::to_string(oneSlotRes));
    const auto t = tableFromCsv(*he, csv, oneSlotRes);
    expectValue(t->postProcessSumQuery(t->sumQuery("score")), sum, "sum");
    expectValue(t->postProcessSumSquaresQuery(t->sumSquaresQuery("score")), squares, "sum of squares");
    const auto avg = t->averageQuery("score");
    // The plain count is the 19 records and not the 24 slots. Dividing by the slot count would
    // pull the average towards the zeros of the padding.
    EXPECT_EQ(avg.second, 19);
    expectValue(t->postProcessAverageQuery(avg), sum / n, "average");
    const auto sd = t->standardDeviationQuery("score");
    EXPECT_EQ(sd.second, 19);
    expectValue(t->postProcessStdDevQuery(sd), std::sqrt(std::fabs(squares / n - sum * sum / (n * n))), "std dev");
  }
  // The population deviation of 1, 2, 3.
  const auto small = tableFromCsv(*he, "v:NUM\n1\n2\n3\n");
  // Sum 6 and squares 14 over 3 rows give 14/3 - 4 = 2/3 under the root. A sample deviation would
  // divide by 2 and give 1.
  EXPECT_NEAR(small->postProcessStdDevQuery(small->standardDeviationQuery("v")), std::sqrt(2.0 / 3), 1e-12);
}

// With the last argument of tableFromCsv false, compare values are not complemented. Equality
// still gives the same answers as before, while the four order comparisons are refused.
TEST_F(TableQueryTest, WithoutTheInverseOptimisation)
{
  const auto t = tableFromCsv(*he, csv, false, false);
  // Compare values hold the plain bits; equality works.
  EXPECT_EQ(t->createCompareValue(5, 8).getTiles().size(), 8U);
  // Tile 0 is bit 0 of the value, repeated in the slots, and bit 0 of 5 (0101) is 1. The
  // complemented form checked in CompareValues holds 0 in that place.
  EXPECT_EQ(dbDecrypt(t->createCompareValue(5, 4).getTiles()[0])[3], 1);
  const Field value = t->createCompareValue(rows[0].age, "age");
  const PlainAnswers want = plainAnswers(rows, "age", IS_EQUAL, rows[0].age);
  EXPECT_EQ(t->postProcessCountQuery(t->countQuery("age", value, IS_EQUAL)), want.count);
  expectValue(t->postProcessAverageQuery(t->averageQuery("score", "age", value, IS_EQUAL)), want.average(), "average");
  expectValue(t->postProcessStdDevQuery(t->standardDeviationQuery("score", "age", value, IS_EQUAL)), want.stdDev(),
              "std dev");
  // Order comparisons are refused before any work (createIndicatorsForCol used to give wrong
  // indicators).
  EXPECT_EQ(test::errorOf<std::runtime_error>([&] { t->countQuery("age", value, IS_GREATER); }),
            "comparison is supported only with optimization");
  EXPECT_EQ(test::errorOf<std::runtime_error>([&] { t->createIndicatorsForCol("age", value, IS_SMALLER); }),
            "comparison is supported only with optimization");
  // The four order comparisons are spread over the four summing queries, one each. These refuse
  // with a slightly different text from the count and the indicators above, and both texts are
  // matched in full.
  for (const auto& query :
       std::vector<std::function<void()>>{[&] { t->sumQuery("score", "age", value, IS_GREATER); },
                                          [&] { t->sumSquaresQuery("score", "age", value, IS_GREATER_EQUAL); },
                                          [&] { t->averageQuery("score", "age", value, IS_SMALLER); },
                                          [&] { t->standardDeviationQuery("score", "age", value, IS_SMALLER_EQUAL); }})
    EXPECT_EQ(test::errorOf<std::runtime_error>(query), "Compare is supported only with optimization");
}

// Covers both ways to make a compare value: from an explicit bit count, and from a column name
// that supplies the bit count and restricts the column type.
TEST_F(TableQueryTest, CompareValues)
{
  const auto t = tableFromCsv(*he, csv);
  // Complemented bits of 5 and of -5.
  const Field five = t->createCompareValue(5, 8);
  // 5 is 00000101. Bit 0 is 1, so its complement fills tile 0 with 0, and bit 1 is 0, so tile 1 is
  // filled with 1.
  EXPECT_EQ(dbDecrypt(five.getTiles()[0]), std::vector<double>(8, 0));
  EXPECT_EQ(dbDecrypt(five.getTiles()[1]), std::vector<double>(8, 1));
  const Field minusFive = t->createCompareValue(-5, 8, true);
  EXPECT_EQ(dbDecrypt(minusFive.getTiles()[0]), std::vector<double>(8, 0)); // -5 = ...11111011
  // Bit 2 is the one 0 bit of -5 in two's complement, so tile 2 is the tile of ones. Tile 7
  // carries the sign bit, which is 1 and therefore complemented to 0.
  EXPECT_EQ(dbDecrypt(minusFive.getTiles()[2]), std::vector<double>(8, 1));
  EXPECT_EQ(dbDecrypt(minusFive.getTiles()[7]), std::vector<double>(8, 0));
  EXPECT_FALSE(minusFive.getMask());
  EXPECT_EQ(minusFive.getType(), HYBRID_BITWISE);
  // Each refusal names the value, the range and a fix; the fix it names (fixValue, fixBits,
  // fixSigned) is taken.
  struct Row
  {
    // Wider than int on purpose: the rows hold values such as 2^31 and 2^40, which must reach the
    // range check unchanged and be named in the message.
    std::int64_t value;
    int bits;
    bool isSigned;
    const char* text;
    std::int64_t fixValue;
    int fixBits;
    bool fixSigned;
  };
  // Shared ending for the two values just outside 32 bits. No larger bit length can be offered
  // there, so the advice is a value inside the range.
  const std::string bits32 = "(-2147483648..2147483647); give a value of 0..2147483647, or "
                             "-2147483648..2147483647 with is_signed=True (no bit_len up to 32 holds it)";
  const std::string over32 = "value_to_seek 2147483648 is outside the 32-bit range " + bits32;
  const std::string under32 = "value_to_seek -2147483649 is outside the 32-bit range " + bits32;
  const std::string far = "value_to_seek 1099511627776 is outside the 8-bit range (-128..127); give a value of "
                          "0..127, or -128..127 with is_signed=True (no bit_len up to 32 holds it)";
  // A negative value without isSigned used to be negated, so "x > -5" answered "x > 5".
  const std::vector<Row> refused = {
      {-5, 8, false,
       "value_to_seek -5 is negative, which needs is_signed=True: the 8-bit range is 0..127, or -128..127 with "
       "is_signed=True; give is_signed=True",
       -5, 8, true},
      {128, 8, false,
       "value_to_seek 128 is outside the 8-bit range (-128..127); give a value of 0..127, or -128..127 with "
       "is_signed=True, or bit_len 9 or more",
       128, 9, false},
      {-129, 8, true,
       "value_to_seek -129 is outside the 8-bit range (-128..127); give a value of 0..127, or "
       "-128..127 with is_signed=True, or bit_len 9 or more",
       -129, 9, true},
      {-129, 8, false, "or bit_len 9 or more with is_signed=True", -129, 9, true},
      {1, 1, false,
       "value_to_seek 1 is outside the 1-bit range (-1..0); give a value of 0..0, or -1..0 with is_signed=True, or "
       "bit_len 2 or more",
       1, 2, false},
      {std::int64_t{1} << 31, 32, false, over32.c_str(), 2147483647, 32, false},
      {-(std::int64_t{1} << 31) - 1, 32, true, under32.c_str(), -2147483648LL, 32, true},
      {std::int64_t{1} << 40, 8, false, far.c_str(), 127, 8, false},
      {1, 0, false, "the bit length 0 is outside 1..32; give bit_len from 1 to 32", 1, 32, false},
      {1, 33, false, "the bit length 33 is outside 1..32", 1, 32, false},
  };
  // Each row is used twice: the call must be refused with the row's text, and the call with the
  // suggested correction must succeed and give one tile per bit. For example, 1 does not fit 1
  // bit, whose two's complement range is -1..0, but it fits 2 bits.
  for (const Row& row : refused) {
    SCOPED_TRACE(row.text);
    expectError<std::invalid_argument>([&] { t->createCompareValue(row.value, row.bits, row.isSigned); }, row.text);
    EXPECT_EQ(t->createCompareValue(row.fixValue, row.fixBits, row.fixSigned).getTiles().size(),
              static_cast<std::size_t>(row.fixBits));
  }
  // The two ends of the 32-bit range are accepted, so the limits tested above are inclusive.
  EXPECT_EQ(t->createCompareValue(std::numeric_limits<int>::min(), 32, true).getTiles().size(), 32U);
  EXPECT_EQ(t->createCompareValue(std::numeric_limits<int>::max(), 32).getTiles().size(), 32U);
  // By column name: the column's bit count, and only a HYBRID_BITWISE column (a NUM column's 1-bit
  // compare value was refused by every query).
  EXPECT_EQ(t->createCompareValue(-3, "delta", true).getTiles().size(), 6U);
  // An unknown name is reported as std::out_of_range. The whole message is compared, including the
  // list of columns in CSV order and the names that would be accepted.
  EXPECT_EQ(test::errorOf<std::out_of_range>([&] { t->createCompareValue(1, "nope"); }),
            "map::at:  key not found: Table.create_compare_value: column_name 'nope' names no column of the table; "
            "its columns are id:NUM, age:HYBRID_BITWISE;8, score:NUM, delta:HYBRID_BITWISE;6. Give a HYBRID_BITWISE "
            "column: age, delta.");
  // A column that exists but has the wrong type raises the same exception type as an unknown one,
  // so a caller handles both in one place.
  EXPECT_EQ(test::errorOf<std::out_of_range>([&] { t->createCompareValue(0, "score"); }),
            "map::at:  key not found: Table.create_compare_value: column_name 'score' is a NUM column, while compare "
            "values are made for HYBRID_BITWISE columns, the only ones a condition compares. Give a HYBRID_BITWISE "
            "column: age, delta.");
  // By column: the column's ranges, unsigned and signed, each end of which is taken.
  struct ColumnRow
  {
    std::int64_t value;
    bool isSigned;
    const char* text; // followed by the ranges and tail
    // Text expected after the ranges. If it holds no characters, the loop puts the shared
    // "outside" phrase in front of the ranges; otherwise text already leads up to them.
    const char* tail;
  };
  // A 6-bit two's complement column holds -32..31, of which 0..31 can be given without is_signed.
  const std::string deltaRanges = "0..31, or -32..31 with is_signed=True";
  const char* const outside = "is outside the 6-bit range of column 'delta' (-32..31); give a value of ";
  for (const ColumnRow& row : std::vector<ColumnRow>{
           {40, false, "value_to_seek 40 ", ""},
           {-33, true, "value_to_seek -33 ", ""},
           {std::int64_t{1} << 31, false, "value_to_seek 2147483648 ", ""},
           {-32, false,
            "value_to_seek -32 is negative, which needs is_signed=True: the 6-bit range of column 'delta' is ",
            "; give is_signed=True"}}) {
    SCOPED_TRACE(row.text);
    const std::string text =
        test::errorOf<std::invalid_argument>([&] { t->createCompareValue(row.value, "delta", row.isSigned); });
    const std::string head = std::string(row.text) + (*row.tail == '\0' ? outside : "");
    EXPECT_EQ(text, "Table.create_compare_value: " + head + deltaRanges + row.tail);
  }
  // The inclusive ends of both ranges. 0 and 31 pass unsigned, while -32 and 31 pass signed, and
  // each value takes the column's 6 tiles.
  for (const auto& [value, isSigned] :
       std::vector<std::pair<int, bool>>{{0, false}, {31, false}, {-32, true}, {31, true}})
    EXPECT_EQ(t->createCompareValue(value, "delta", isSigned).getTiles().size(), 6U);
}

// Goes through the ways a query can be called wrongly and pins the exception type together with
// the start of the message. It then covers a table that has columns but no field rows, and results
// that do not fit their post-processing call.
TEST_F(TableQueryTest, QueryRefusals)
{
  const auto t = tableFromCsv(*he, csv);
  // A second context, kept alive for the whole test because the fields made from it below are used
  // until the end.
  auto other = dbMockup();
  const Field value = t->createCompareValue(3, "age");
  // Made with a bit count of 8 like the age column, so the context is the one thing that differs
  // and the refusal has to come from that check.
  const Field foreign = Table(*other).createCompareValue(3, 8);
  // Each refusal starts with its fixed text, then names the call, the argument and the fix.
  struct Row
  {
    const char* name;
    std::function<void()> query;
    // Expected beginning of the message. It is checked alone first, so a failure shows whether the
    // fixed text changed or just the detail that follows.
    std::string start;
    std::string rest;
  };
  const std::string columns = "names no column of the table; its columns are id:NUM, age:HYBRID_BITWISE;8, "
                              "score:NUM, delta:HYBRID_BITWISE;6. ";
  const std::string unknownNum = columns + "Give a NUM column: id, score.";
  const std::string unknownBitwise = columns + "Give a HYBRID_BITWISE column: age, delta.";
  const std::string bitwiseSum = "' is a HYBRID_BITWISE column, and a sum adds the values of a NUM column. Give a NUM "
                                 "column: id, score.";
  const std::string numCompared = "' is a NUM column, while a condition compares a HYBRID_BITWISE column with a "
                                  "compare value that create_compare_value made for it. Give a HYBRID_BITWISE "
                                  "column: age, delta.";
  // A real query result, used below as the wrong kind of compare value and as the wrong number of
  // results for post-processing.
  const Field count = t->countQuery("age", value, IS_EQUAL);
  // Unknown columns used to be read past the end of the map.
  const std::vector<Row> runtimeErrors = {
      {"sum of unknown", [&] { t->sumQuery("nope", "age", value, IS_EQUAL); },
       "no column with name nope: ", "Table.sum_query: field_to_sum 'nope' " + unknownNum},
      {"sum all of unknown", [&] { t->sumQuery("nope"); },
       "no column with name nope: ", "Table.sum_query: field_to_sum 'nope' " + unknownNum},
      {"squares of unknown", [&] { t->sumSquaresQuery("nope"); },
       "no column with name nope: ", "Table.sum_squares_query: sum_squares_field 'nope' " + unknownNum},
      {"average of unknown", [&] { t->averageQuery("nope"); },
       "no column with name nope: ", "Table.average_query: average_field 'nope' " + unknownNum},
      {"std dev of unknown", [&] { t->standardDeviationQuery("nope", "age", value, IS_EQUAL); },
       "no column with name nope: ", "Table.standard_deviation_query: std_dev_field 'nope' " + unknownNum},
      {"multIndicators on unknown", [&] { t->multIndicators("nope", {}); },
       "no column with name nope: ", "Table.mult_indicators: col_name 'nope' " + columns + "Give one of these names."},
      {"cell of unknown", [&] { t->getCellContent("nope", 0); },
       "no column with name nope: ", "Table.get_cell_content: col_name 'nope' " + columns + "Give one of these names."},
      // A bitwise column summed over one field row used to return its bit 0.
      {"sum of bitwise", [&] { t->sumQuery("age", "age", value, IS_EQUAL); },
       "We currently do not support bitwise addition: ", "Table.sum_query: field_to_sum 'age" + bitwiseSum},
      {"sum all of bitwise", [&] { t->sumQuery("delta"); },
       "We currently do not support bitwise addition: ", "Table.sum_query: field_to_sum 'delta" + bitwiseSum},
      {"std dev of bitwise", [&] { t->standardDeviationQuery("delta"); },
       "We currently do not support bitwise addition: ",
       "Table.standard_deviation_query: std_dev_field 'delta" + bitwiseSum},
      // The conditions' refusals are assertions in kind, worded for the caller.
      {"count of unknown", [&] { t->countQuery("nope", value, IS_EQUAL); },
       "column name does not exist in map: ", "Table.count_query: field_to_compare 'nope' " + unknownBitwise},
      {"indicators of unknown", [&] { t->createIndicatorsForCol("nope", value, IS_EQUAL); },
       "column name does not exist in map: ", "Table.create_indicators_for_col: col_name 'nope' " + unknownBitwise},
      {"count of a NUM column", [&] { t->countQuery("score", value, IS_EQUAL); }, "Incompatable Field types. ",
       "Table.count_query: field_to_compare 'score" + numCompared},
      {"count against a count", [&] { t->countQuery("age", count, IS_EQUAL); }, "Incompatable Field types. ",
       "Table.count_query: compare_value is an INDICATORS field, not a compare value, while a condition"},
      {"NUM column against a count", [&] { t->averageQuery("score", "id", count, IS_EQUAL); },
       "Only hybrid-bitwise comparison is supported. ",
       "Table.average_query: field_to_compare 'id' is a NUM column and compare_value an INDICATORS field"},
      {"indicators of another row count", [&] { t->multIndicators("score", {}); }, "Incompatible number of rows: ",
       "Table.mult_indicators: indicators holds 0 fields, while the table has 3 field rows; give the list that "
       "create_indicators_for_col of this table returned"},
  };
  for (const Row& row : runtimeErrors) {
    SCOPED_TRACE(row.name);
    const std::string msg = test::errorOf<std::runtime_error>(row.query);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 is a
    // prefix test. The message may go on after the expected text.
    EXPECT_EQ(msg.rfind(row.start, 0), 0U) << msg;
    EXPECT_EQ(msg.rfind(row.start + row.rest, 0), 0U) << msg;
  }
  // These calls appear in the table above under std::runtime_error; here they must also satisfy
  // the narrower assert_error.
  EXPECT_THROW(t->countQuery("nope", value, IS_EQUAL), assert_error);
  EXPECT_THROW(t->countQuery("score", value, IS_EQUAL), assert_error);
  EXPECT_THROW(t->multIndicators("score", {}), assert_error);
  // Arguments of the right kind but with unusable content are reported as std::invalid_argument,
  // in contrast to the runtime errors above.
  const std::vector<Row> valueErrors = {
      {"compare value of another bit count", [&] { t->countQuery("age", t->createCompareValue(3, 6), IS_GREATER); },
       "Table.count_query: ",
       "compare_value holds 6 bits and column 'age' 8; make it with create_compare_value(value, 'age'), which "
       "takes the column's bit count"},
      {"compare value of another context", [&] { t->countQuery("age", foreign, IS_EQUAL); }, "Table.count_query: ",
       "compare_value belongs to another context than the table's; make it with this table's create_compare_value"},
      {"empty indicators",
       [&] {
         // Three entries match the table's 3 field rows, so the call gets past the row count check
         // and reaches the check for empty indicators.
         t->multIndicators("score", {nullptr, nullptr, nullptr});
       },
       "Table.mult_indicators: ",
       "an indicator is empty: indicators[0] has no tiles; give the list that create_indicators_for_col returned"},
      {"indicators of another context",
       [&] {
         auto mine = t->createIndicatorsForCol("age", value, IS_EQUAL);
         // Replaces the middle indicator alone, so the expected index 1 shows that the check looks
         // past the first element and names the right one.
         mine[1] = std::make_shared<Field>(foreign);
         t->multIndicators("score", mine);
       },
       "Table.mult_indicators: ", "indicators[1] belongs to another context than the table's"},
  };
  for (const Row& row : valueErrors) {
    SCOPED_TRACE(row.name);
    const std::string msg = test::errorOf<std::invalid_argument>(row.query);
    EXPECT_EQ(msg.rfind(row.start + row.rest, 0), 0U) << msg;
  }

  // A table without field rows.
  Table empty(*he);
  // The columns are declared without adding records. That is enough for createCompareValue, which
  // needs just the column's type and bit count, but leaves the queries nothing to add up.
  empty.addEmptyColumn("v", NUM);
  empty.addEmptyBitwiseColumn("b", HYBRID_BITWISE, 8);
  const Field v8 = empty.createCompareValue(1, "b");
  for (const auto& query : std::vector<std::function<void()>>{
           [&] { empty.countQuery("b", v8, IS_EQUAL); }, [&] { empty.sumQuery("v"); },
           [&] { empty.sumSquaresQuery("v", "b", v8, IS_GREATER); }, [&] { empty.averageQuery("v"); },
           [&] { empty.standardDeviationQuery("v", "b", v8, IS_SMALLER); }})
    expectError<std::runtime_error>(query, "the table has no field rows to query; read it from a CSV file with "
                                           "records, or load a saved table that has some");
  // Each query names itself, the unconditional standard deviation too (it sums the column twice).
  EXPECT_EQ(test::errorOf<std::runtime_error>([&] {
              empty.standardDeviationQuery("v");
            }).rfind("Table.standard_deviation_query: the table has no field rows to query", 0),
            0U);
  // Building indicators is not refused on an empty table: the list has one entry per field row, so
  // it is simply empty.
  EXPECT_TRUE(empty.createIndicatorsForCol("b", v8, IS_EQUAL).empty());

  // Post-processing needs complete results.
  expectError<std::invalid_argument>([&] { t->postProcessAverageQuery(std::vector<Field>{count}); }, "needs 2 fields");
  // After a conditional deviation query the vector holds the sum, the squares and the count, so
  // two fields are too few.
  expectError<std::invalid_argument>(
      [&] {
        t->postProcessStdDevQuery(std::vector<Field>{count, count});
      },
      "needs 3 fields");
  // In the pair form the count is a plain int, so the vector should hold just the sum and the
  // squares. One field is refused here, although the count itself is given.
  expectError<std::invalid_argument>([&] { t->postProcessStdDevQuery(std::pair<std::vector<Field>, int>({count}, 3)); },
                                     "needs 2 fields");
  expectError<std::invalid_argument>([&] { t->postProcessSumQuery(Field(*he)); },
                                     "Table.post_process_sum_query: query_res has no tiles");
  // A field that no query returns used to be decrypted as a result: a compare value counted 0.
  const std::string noQuery = "), which no query returns; give the Field that ";
  expectError<std::invalid_argument>([&] { t->postProcessCountQuery(value); },
                                     "Table.post_process_count_query: query_res is a HYBRID_BITWISE field (a compare "
                                     "value or a bitwise cell" +
                                         noQuery + "count_query returned");
  // A count result carries a mask of its own. It is passed in place of the result to show that the
  // field type is checked before it is read as a sum.
  expectError<std::invalid_argument>([&] { t->postProcessSumQuery(*count.getMask()); },
                                     "Table.post_process_sum_query: query_res is a MASK field (a mask of records" +
                                         noQuery + "sum_query returned");
  expectError<std::invalid_argument>(
      [&] {
        t->postProcessAverageQuery(std::vector<Field>{count, value});
      },
      "Table.post_process_average_query: query_res[1] is a HYBRID_BITWISE field");
  // Given type NUM, which a result may have, so the refusal must come from the context check and
  // not from the type check.
  const Field foreignSum(*other, dbEncrypt(*other, {1, 2, 3}), nullptr, NUM);
  expectError<std::invalid_argument>([&] { t->postProcessCountQuery(foreignSum); },
                                     "Table.post_process_count_query: query_res belongs to another context than the "
                                     "table's; load its saved form into a Field of this table's context first");
}

// Feeds hand-made results to the post-processing calls to reach totals that the fixture rows do
// not produce: noisy counts, counts near zero and very large ones.
TEST_F(TableQueryTest, PostProcessing)
{
  const auto t = tableFromCsv(*he, csv);
  // Encrypts a stand-alone query result: x in the first slot and zeros after it, so that the total
  // over the slots is x.
  const auto sumOf = [&](double x) { return Field(*he, dbEncrypt(*he, {x, 0, 0}), nullptr, NUM); };
  struct Row
  {
    double total;
    int count;
  };
  // Counts are rounded to the nearest int, with halves going away from zero: 2.5 gives 3 and -2.5
  // gives -3, while 2.4999 gives 2. Noise of less than half a row therefore does not change a
  // count.
  for (const Row& row :
       std::vector<Row>{{2.9999, 3}, {-0.4, 0}, {2.5, 3}, {2.4999, 2}, {-2.5, -3}, {0.5, 1}, {-0.5, -1}}) {
    SCOPED_TRACE(row.total);
    EXPECT_EQ(t->postProcessCountQuery(sumOf(row.total)), row.count);
  }
  // 1e12 is above the largest 32-bit int, so the count must be refused instead of converted.
  expectError<std::runtime_error>([&] { t->postProcessCountQuery(sumOf(1e12)); }, "is not an int");
  // Zero matching rows: NaN, no error (the sum of no row, noise about 0, was divided by 0).
  const Field none = t->createCompareValue(-100, "age", true);
  // Relies on no fixture row having age -100; such a row would make the average finite.
  EXPECT_TRUE(std::isnan(t->postProcessAverageQuery(t->averageQuery("score", "age", none, IS_EQUAL))));
  EXPECT_TRUE(std::isnan(t->postProcessStdDevQuery(t->standardDeviationQuery("score", "age", none, IS_EQUAL))));
  // A plain division of 3 by 0 would give infinity. NaN is required whatever the sum and its sign,
  // so that "no rows" always looks the same to the caller.
  EXPECT_TRUE(std::isnan(t->postProcessAverageQuery(std::make_pair(sumOf(3), 0))));
  EXPECT_TRUE(std::isnan(t->postProcessAverageQuery(std::make_pair(sumOf(-1e-9), 0))));
  EXPECT_TRUE(std::isnan(t->postProcessStdDevQuery(std::make_pair(std::vector<Field>{sumOf(1e-9), sumOf(0)}, 0))));
  // Large counts: n * n is computed in doubles.
  std::vector<Field> big = {sumOf(100000.0 * 2), sumOf(100000.0 * 5), sumOf(100000)};
  // Sum 200000, squares 500000 and count 100000 give 5 - 2 * 2 = 1. Here n * n is 1e10, which
  // would not fit an int.
  EXPECT_NEAR(t->postProcessStdDevQuery(big), 1, 1e-12);
}

// Writes a table and reads it back in three ways: into an existing table, through the general
// loader, and into a table of another context, which must refuse it.
TEST_F(TableQueryTest, SaveAndLoad)
{
  for (bool oneSlotRes : {false, true}) {
    SCOPED_TRACE("oneSlotRes " + std::to_string(oneSlotRes));
    const auto t = tableFromCsv(*he, csv, oneSlotRes);
    std::stringstream saved;
    t->save(saved);
    const std::string bytes = saved.str();

    // A non-empty table is replaced, not merged.
    auto back = tableFromCsv(*he, "other:NUM,age:NUM\n1,2\n");
    std::istringstream in(bytes);
    // The target already has an "age" column of type NUM. After the load, age must be the saved
    // bitwise column, which the compare on delta and the name list below depend on.
    back->load(in);
    // The names come back sorted, not in the CSV order id, age, score, delta. "other" is gone,
    // which shows that the earlier columns were dropped.
    EXPECT_EQ(back->getColumnNames(), std::vector<std::string>({"age", "delta", "id", "score"}));
    EXPECT_EQ(back->getNumOfRows(), 19);
    EXPECT_EQ(back->getNumOfFieldRows(), 3);
    EXPECT_EQ(back->getOneSlotRes(), oneSlotRes);
    // Made by the loaded table, so the bit count of delta and the setting for compare values must
    // have survived the round trip for the answers below to be right.
    const Field value = back->createCompareValue(-7, "delta", true);
    const PlainAnswers want = plainAnswers(rows, "delta", IS_GREATER, -7);
    EXPECT_EQ(back->postProcessCountQuery(back->countQuery("delta", value, IS_GREATER)), want.count);
    expectValue(back->postProcessStdDevQuery(back->standardDeviationQuery("score", "delta", value, IS_GREATER)),
                want.stdDev(), "std dev after load");
    // The same answers as the table it came from, and the same bytes when saved again.
    const Field original = t->createCompareValue(-7, "delta", true);
    EXPECT_EQ(back->postProcessSumQuery(back->sumQuery("score", "delta", value, IS_GREATER)),
              t->postProcessSumQuery(t->sumQuery("score", "delta", original, IS_GREATER)));
    std::stringstream again;
    back->save(again);
    EXPECT_EQ(again.str().size(), bytes.size());

    // Through the loader registry.
    std::istringstream viaRegistry(bytes);
    // The loader picks the class from the saved form and returns a base pointer. The cast gives
    // null for any other class, and the ASSERT stops the test before a null pointer is used.
    auto loaded = std::dynamic_pointer_cast<Table>(Saveable::load(*he, viaRegistry));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getNumOfRows(), 19);

    // Another context is refused, and the table is left as it was.
    auto other = dbMockup();
    auto foreign = tableFromCsv(*other, "x:NUM\n1\n");
    std::istringstream in2(bytes);
    expectError<std::runtime_error>([&] { foreign->load(in2); }, "mismatching contexts");
    // The refusal must come before anything is replaced, so the table still has its one column x.
    EXPECT_EQ(foreign->getColumnNames(), std::vector<std::string>({"x"}));
  }
}

// Damages a small saved table, first by cutting it at each possible length and then by writing bad
// sizes into its body. Loading must throw in either case.
TEST_F(TableQueryTest, LoadRefusesCraftedBodies)
{
  const auto t = tableFromCsv(*he, "b:HYBRID_BITWISE;4,n:NUM\n1,2\n");
  std::stringstream saved;
  t->save(saved);
  const std::string full = saved.str();
  // Every truncation is refused and leaves the target unchanged.
  for (std::size_t len = 0; len < full.size(); ++len) {
    // A new target for every length, so that a change left by one failed load cannot be mistaken
    // for the result of another.
    auto target = tableFromCsv(*he, "x:NUM\n1\n");
    std::istringstream in(full.substr(0, len));
    EXPECT_THROW(target->load(in), std::exception) << "length " << len;
    ASSERT_EQ(target->getColumnNames(), std::vector<std::string>({"x"})) << "length " << len;
  }
  // Header, then the body: oneSlotRes, field rows, rows, columns.
  std::ostringstream header;
  // Writes the header alone to learn its length, which is where the body starts in the full form.
  // This keeps the offsets below independent of the header's size.
  t->saveHeader(header);
  const std::size_t bodyStart = header.str().size();
  struct Row
  {
    const char* name;
    // Counted from the start of the body: oneSlotRes takes byte 0, the field rows bytes 1 to 4,
    // the rows bytes 5 to 8, and the column count the 8 bytes from 9.
    std::size_t offset;
    std::string bytes;
    const char* text;
  };
  // Copies the number as it lies in memory, so the edited bytes have the byte order of the machine
  // that runs the test.
  const auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  // One field row of 8 slots can hold 1 to 8 rows, so 9 and 0 are the nearest wrong counts. The
  // limits of Table are exceeded by exactly one for the same reason.
  const std::vector<Row> rows = {
      {"negative field rows", 1, i32(-1), "The loaded value ("},
      {"too many field rows", 1, i32(Table::maxNumFieldRows + 1), "The loaded value ("},
      {"rows beyond the field rows", 5, i32(9), "9 rows do not fit 1 field rows"},
      {"no rows", 5, i32(0), "0 rows do not fit 1 field rows"},
      {"too many columns", 9, u64(Table::maxNumCols + 1), "The loaded value ("},
  };
  // The rows edit the content of the saved form and seal it with its check value again.
  const std::string content = test::savedContent(full);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bytes = content;
    // Overwrites as many bytes as it inserts, so the fields after the edited one keep their place.
    bytes.replace(bodyStart + row.offset, row.bytes.size(), row.bytes);
    Table target(*he);
    // Without a renewed check value the load could stop at the checksum, and the range checks
    // meant here would not be reached.
    std::istringstream in(test::sealedForm(bytes));
    expectError<std::runtime_error>([&] { target.load(in); }, row.text);
  }
}

TEST_F(TableQueryTest, AFailingFieldRowFailsTheQuery)
{
  // Too shallow a chain for an 8-bit order comparison: the products fail inside the parallel
  // loop, and the error reaches the caller.
  auto shallow = dbMockup(8, 3);
  const auto t = tableFromCsv(*shallow, csv);
  const Field value = t->createCompareValue(10, "age");
  // An 8-bit order comparison takes 5 levels and the count's mask one more, which is 6 on a chain
  // of 3. Equality would need fewer but still not fit.
  EXPECT_THROW(t->countQuery("age", value, IS_GREATER), std::exception);
  EXPECT_THROW(t->createIndicatorsForCol("age", value, IS_SMALLER), std::exception);
  // The failed queries leave the table as it was.
  EXPECT_EQ(t->getNumOfRows(), 19);
}

// Reads the depth off the chain indices of the results. It needs no decryption, so the empty
// context is enough, and widths up to 32 bits stay cheap.
TEST(TableDepthTest, ComparisonDepthOnTheEmptyContext)
{
  // Levels consumed by one field row's indicator: equality (complemented), an order comparison,
  // and the count (masked indicator).
  struct Row
  {
    int bits;
    int equality;
    int order;
  };
  // For these powers of two, equality takes log2(bits) + 1 levels and an order comparison one
  // more: 8 bits give 3 + 1 = 4 and then 5.
  const std::vector<Row> rows = {{4, 3, 4}, {8, 4, 5}, {16, 5, 6}, {32, 6, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.bits) + " bits");
    auto he = dbEmpty(16, 20);
    Table t(*he);
    t.addEmptyBitwiseColumn("x", HYBRID_BITWISE, row.bits);
    t.addEmptyColumn("v", NUM);
    // One entry per column, in the order the columns were added. The bitwise column takes one
    // vector per bit and the NUM column a single one, each with a value for each of the 4 records.
    std::vector<std::vector<std::vector<double>>> batch(2);
    batch[0].assign(row.bits, std::vector<double>(4, 0));
    batch[1].assign(1, std::vector<double>(4, 1));
    t.encryptAndAddline(batch, 4);
    const Field value = t.createCompareValue(1, "x");
    // The compare value and the cells start at the top of the chain and a multiplication lowers
    // the index, so top minus the result's index is the number of levels used.
    const int top = he->getTopChainIndex();
    EXPECT_EQ(top - t.createIndicatorsForCol("x", value, IS_EQUAL)[0]->getTiles()[0].getChainIndex(), row.equality);
    EXPECT_EQ(top - t.createIndicatorsForCol("x", value, IS_GREATER)[0]->getTiles()[0].getChainIndex(), row.order);
    EXPECT_EQ(top - t.countQuery("x", value, IS_GREATER).getTiles()[0].getChainIndex(), row.order + 1);
    // The squared value multiplied by the indicator ends two levels below the comparison. For 32
    // bits that makes 7 for the indicator, 8 for the count and 9 here.
    EXPECT_EQ(top - t.sumSquaresQuery("v", "x", value, IS_GREATER).getTiles()[0].getChainIndex(), row.order + 2);
  }
}

// A query, its comparison and the multiplication levels it needs, measured as the least depth on
// which it runs on the mockup: the comparison's levels (leastComparisonDepth), then the mask or
// the product 1 and the squares 1 more.
struct QueryDepthCase
{
  // Selects the branch of runDepthQuery, so the spelling has to match the strings compared there.
  std::string query;
  int bits;
  ComparisonType ct;
  // The smallest depth on which the query runs. The test uses it as the depth that must work and
  // takes one less as the depth that must be refused.
  int levels;
};

class TableQueryDepthTest : public ::testing::TestWithParam<QueryDepthCase>
{};

// runDepthQuery runs the named query on the table with a compare value of 0.
void runDepthQuery(const Table& t, const std::string& query, ComparisonType ct)
{
  // 0 lies in the range of every column width, even that of a 1-bit column, which is -1..0.
  const Field value = t.createCompareValue(0, "x");
  // The results are dropped, since callers care just about whether the query throws. A name that
  // matches no branch, such as "standardDeviationOfAll", ends in the last else and runs the
  // deviation over all rows, so a misspelt name would not be reported.
  if (query == "count")
    t.countQuery("x", value, ct);
  else if (query == "sum")
    t.sumQuery("v", "x", value, ct);
  else if (query == "sumSquares")
    t.sumSquaresQuery("v", "x", value, ct);
  else if (query == "average")
    t.averageQuery("v", "x", value, ct);
  else if (query == "standardDeviation")
    t.standardDeviationQuery("v", "x", value, ct);
  else if (query == "indicatorsWithMask")
    t.createIndicatorsForCol("x", value, ct, true);
  else if (query == "indicators")
    t.createIndicatorsForCol("x", value, ct, false);
  else if (query == "sumSquaresOfAll")
    t.sumSquaresQuery("v");
  else
    t.standardDeviationQuery("v");
}

// Checks the stated number of levels from both sides: the query runs at exactly that depth, and
// one level less is refused with a message that gives the numbers.
TEST_P(TableQueryDepthTest, TooFewLevelsAreRefusedBeforeAnyWork)
{
  const QueryDepthCase& c = GetParam();
  // x takes just 0 and -1, the two values that fit even a 1-bit column, so the same records serve
  // all the widths.
  const std::string csv = "v:NUM,x:HYBRID_BITWISE;" + std::to_string(c.bits) + "\n1.5,0\n2,-1\n-3,0\n";
  {
    auto he = dbMockup(8, c.levels);
    EXPECT_NO_THROW(runDepthQuery(*tableFromCsv(*he, csv), c.query, c.ct));
  }
  auto he = dbMockup(8, c.levels - 1);
  const auto t = tableFromCsv(*he, csv);
  const std::string below = std::to_string(c.levels - 1);
  // The expected text stops at "level", so it matches both "1 multiplication level" and the
  // plural.
  expectError<std::invalid_argument>([&] { runDepthQuery(*t, c.query, c.ct); },
                                     ": the query needs " + std::to_string(c.levels) + " multiplication level");
  expectError<std::invalid_argument>([&] { runDepthQuery(*t, c.query, c.ct); },
                                     "while its operands are at chain index " + below +
                                         " (the context's top chain index is " + below +
                                         ", at 8 slots). Create the context with a multiplication depth of at least " +
                                         std::to_string(c.levels) + ".");
}

// The widths that are not powers of two behave like the next power: equality on 5 bits takes 4
// levels as on 8, and on 9 bits 5 as on 16. A 16-bit deviation with an order comparison needs 6 +
// 2 = 8. The two "OfAll" cases compare nothing and need one level for the square; their comparison
// type just fills the field.
INSTANTIATE_TEST_SUITE_P(
    TableQuery, TableQueryDepthTest,
    ::testing::Values(QueryDepthCase{"count", 1, IS_EQUAL, 2}, QueryDepthCase{"count", 1, IS_GREATER, 3},
                      QueryDepthCase{"count", 2, IS_EQUAL, 3}, QueryDepthCase{"count", 2, IS_GREATER, 4},
                      QueryDepthCase{"count", 3, IS_EQUAL, 4}, QueryDepthCase{"count", 3, IS_GREATER, 4},
                      QueryDepthCase{"count", 5, IS_EQUAL, 5}, QueryDepthCase{"count", 9, IS_EQUAL, 6},
                      QueryDepthCase{"count", 16, IS_GREATER, 7}, QueryDepthCase{"count", 8, IS_SMALLER_EQUAL, 6},
                      QueryDepthCase{"sum", 4, IS_EQUAL, 4}, QueryDepthCase{"sum", 8, IS_GREATER, 6},
                      QueryDepthCase{"sumSquares", 4, IS_GREATER, 6}, QueryDepthCase{"sumSquares", 8, IS_EQUAL, 6},
                      QueryDepthCase{"average", 4, IS_GREATER, 5}, QueryDepthCase{"average", 9, IS_EQUAL, 6},
                      QueryDepthCase{"standardDeviation", 2, IS_GREATER, 5},
                      QueryDepthCase{"standardDeviation", 16, IS_SMALLER, 8},
                      QueryDepthCase{"indicatorsWithMask", 8, IS_GREATER_EQUAL, 6},
                      QueryDepthCase{"sumSquaresOfAll", 4, IS_EQUAL, 1},
                      QueryDepthCase{"standardDeviationOfAll", 4, IS_EQUAL, 1}),
    [](const auto& info) {
      // GoogleTest requires the names in a suite to be unique, so two cases may not share query,
      // width and comparison type.
      return info.param.query + std::to_string(info.param.bits) + "Bits" + ctName(info.param.ct);
    });

TEST(TableDepthTest, EveryQueryRunsOnTheDepthItsRuleNamesForEveryWidth)
{
  // For every width a column may have, equality and an order comparison, with and without
  // one_slot_res: each query runs on the mockup at the depth it names (the comparison's least
  // working depth, measured by hand, plus its own levels) and is refused, before any work, on
  // one level less.
  struct Query
  {
    std::string name;
    // Levels the query adds to those of the comparison: 0 for bare indicators, 1 for the mask or
    // the product, and 2 where a square is taken as well.
    int extra;
  };
  const std::vector<Query> queries = {{"count", 1},
                                      {"sum", 1},
                                      {"sumSquares", 2},
                                      {"average", 1},
                                      {"standardDeviation", 2},
                                      {"indicatorsWithMask", 1},
                                      {"indicators", 0}};
  // Contexts are kept by depth and shared by all widths, since the same few depths come up again
  // and again. They are declared outside the loops so that they outlive the tables built on them.
  std::map<int, std::shared_ptr<HeContext>> mockups;
  const auto mockup = [&](int depth) -> const HeContext& {
    auto& he = mockups[depth];
    if (!he)
      he = dbMockup(8, depth);
    return *he;
  };
  for (int bits = 1; bits <= Table::maxBitLength; ++bits) {
    const std::string csv = "v:NUM,x:HYBRID_BITWISE;" + std::to_string(bits) + "\n1.5,0\n2,-1\n-3,0\n";
    for (ComparisonType ct : {IS_EQUAL, IS_SMALLER}) {
      for (bool oneSlotRes : {false, true}) {
        // Tables are kept by depth too, but just for one combination of width, comparison and
        // result layout, because the CSV text and the layout change with the loops.
        std::map<int, std::unique_ptr<Table>> tables;
        const auto table = [&](int depth) -> const Table& {
          auto& t = tables[depth];
          if (!t)
            t = tableFromCsv(mockup(depth), csv, oneSlotRes);
          return *t;
        };
        for (const Query& q : queries) {
          // Example: equality on 1 bit takes 1 level, so the count is expected to need 2 and the
          // sum of squares 3.
          const int levels = leastComparisonDepth(bits, ct) + q.extra;
          SCOPED_TRACE(q.name + ", " + std::to_string(bits) + " bits, " + ctName(ct) +
                       (oneSlotRes ? ", one_slot_res" : "") + ", depth " + std::to_string(levels));
          EXPECT_NO_THROW(runDepthQuery(table(levels), q.name, ct));
          // At 1 level the depth below would be 0, so the refusal is not tried there. This happens
          // for plain indicators of a 1-bit equality.
          if (levels > 1) {
            expectError<std::invalid_argument>([&] { runDepthQuery(table(levels - 1), q.name, ct); },
                                               ": the query needs " + std::to_string(levels) + " multiplication level");
          }
        }
      }
    }
  }
}

// Shows that rotation keys matter just for the one-slot layout, and that their absence is reported
// by the query and not when the table is built.
TEST(TableRotationTest, OneSlotResultsNeedTheSlotSumsRotations)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  req.publicFunctions.rotate = NO_ROTATIONS;
  auto he = HeContext::create("Mockup_Mockup", req);
  const std::string csv = "v:NUM,x:HYBRID_BITWISE;4\n1.5,0\n2,-1\n";
  const auto spread = tableFromCsv(*he, csv, false);
  // In the spread layout the field rows are added slot by slot and the slots are summed after
  // decryption, so no rotation is needed.
  EXPECT_NO_THROW(spread->sumQuery("v"));
  const auto oneSlot = tableFromCsv(*he, csv, true);
  const Field value = oneSlot->createCompareValue(0, "x");
  for (const auto& query : std::vector<std::function<void()>>{[&] { oneSlot->sumQuery("v"); },
                                                              [&] { oneSlot->countQuery("x", value, IS_EQUAL); }})
    expectError<std::invalid_argument>(query, "one_slot_res sums the result over the 8 slots by rotations of every "
                                              "power of two below it, while the context has no keys for them");
}

TEST(TableRotationTest, OneSlotResultsComposeTheSlotSumsRotationsOutOfCustomSteps)
{
  // The slot sum of 8 slots rotates by 1, 2 and 4: steps that compose them serve it without
  // listing them; steps that cannot compose one are refused.
  struct Case
  {
    std::string backend;
    // Rotations of 8 slots add up modulo 8. Step 3 used three times gives 9, which is 1, and -1
    // used seven times also gives 1, so either one reaches all rotations. Even steps such as 2 and
    // 6 never give an odd one.
    std::vector<int> steps;
    bool composes;
    // CKKS results are approximate, so the SEAL cases get a margin. The mockup must match exactly,
    // and a refused case does not use the value.
    double tolerance;
  };
  const std::vector<Case> cases = {{"Mockup_Mockup", {1, 3}, true, 0},  {"SEAL_CKKS", {1, 3}, true, 1e-3},
                                   {"SEAL_CKKS", {3}, true, 1e-3},      {"SEAL_CKKS", {-1}, true, 1e-3},
                                   {"Mockup_Mockup", {2, 4}, false, 0}, {"SEAL_CKKS", {2, 6}, false, 0}};
  // 11 records fill one tile of 8 and part of a second. They add up to 16.5; the four rows where x
  // is 0 give 1.5 + 4 + 0.5 - 3 = 3. The decimals are exact in binary, which a tolerance of 0
  // depends on.
  const std::vector<double> vs = {1.5, 2, -0.25, 4, 3.5, -1, 0.5, 2.25, 6, -3, 1};
  // Includes 7 and -8, the two ends of the 4-bit range.
  const std::vector<int> xs = {0, -1, 3, 0, 7, -8, 0, 5, 2, 0, -3};
  std::ostringstream csv;
  csv << "v:NUM,x:HYBRID_BITWISE;4\n";
  double sum = 0, sumWhereZero = 0;
  int zeros = 0;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    csv << vs[i] << ',' << xs[i] << '\n';
    sum += vs[i];
    if (xs[i] == 0) {
      ++zeros;
      sumWhereZero += vs[i];
    }
  }
  for (const Case& c : cases) {
    std::string stepsText;
    for (int step : c.steps)
      stepsText += " " + std::to_string(step);
    SCOPED_TRACE(c.backend + " steps" + stepsText);
    HeConfigRequirement req = HeConfigRequirement::insecure(8, 5, 40, c.backend == "SEAL_CKKS" ? 20 : 10);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = c.steps;
    auto he = HeContext::create(c.backend, req);
    const auto t = tableFromCsv(*he, csv.str(), true);
    const Field value = t->createCompareValue(0, "x");
    if (!c.composes) {
      // Building the table and the compare value above still works without usable steps; the query
      // is the first call that needs the rotations.
      expectError<std::invalid_argument>([&] { t->countQuery("x", value, IS_EQUAL); },
                                         "one_slot_res sums the result over the 8 slots by rotations of every power "
                                         "of two below it, while the context has no keys for them");
      continue;
    }
    const Field total = t->sumQuery("v");
    // Goes through the slots one by one, because a missing or wrong rotation could leave the right
    // total in some slots and a partial sum in others.
    for (double slot : dbDecrypt(total.getTiles()[0]))
      EXPECT_NEAR(slot, sum, c.tolerance);
    // Compared exactly on both backends, since the count is rounded to an int after decryption.
    EXPECT_EQ(t->postProcessCountQuery(t->countQuery("x", value, IS_EQUAL)), zeros);
    EXPECT_NEAR(t->postProcessSumQuery(t->sumQuery("v", "x", value, IS_EQUAL)), sumWhereZero, c.tolerance);
  }
}

} // namespace
} // namespace orvane::db_test
