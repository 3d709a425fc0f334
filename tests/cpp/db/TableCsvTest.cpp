#include "DbTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::db_test {
namespace {

/// Returns the decrypted mask of field row i.
std::vector<double> maskOf(const Table& t, int i)
{
  const auto& mask = t.getField(t.getColumnNames().front(), i).getMask();
  EXPECT_TRUE(mask);
  return dbDecrypt(mask->getTiles().at(0));
}

/// Returns the integer of an n-bit two's complement column at field row i, slot s.
int bitwiseValue(const Table& t, const std::string& col, int i, int s)
{
  const std::vector<CTile>& tiles = t.getCellContent(col, i);
  uint32_t v = 0;
  for (std::size_t b = 0; b < tiles.size(); ++b)
    if (dbDecrypt(tiles[b])[s] == 1)
      v |= 1U << b;
  const int n = static_cast<int>(tiles.size());
  return n < 32 && (v >> (n - 1)) & 1U ? static_cast<int>(v) - (1 << n) : static_cast<int>(v);
}

TEST(TableCsvTest, FixtureLayout)
{
  auto he = dbMockup();
  const std::vector<PlainRow> rows = fixtureRows();
  const auto t = tableFromCsv(*he, fixtureCsv(rows));
  EXPECT_EQ(t->getNumOfRows(), 19);
  EXPECT_EQ(t->getNumOfFieldRows(), 3);
  EXPECT_EQ(t->getColumnNames(), std::vector<std::string>({"id", "age", "score", "delta"}));
  EXPECT_EQ(t->getCellContent("age", 0).size(), 8U);
  EXPECT_EQ(t->getCellContent("delta", 2).size(), 6U);
  EXPECT_EQ(t->getCellContent("score", 1).size(), 1U);
  EXPECT_EQ(maskOf(*t, 0), std::vector<double>(8, 1));
  EXPECT_EQ(maskOf(*t, 2), std::vector<double>({1, 1, 1, 0, 0, 0, 0, 0}));
  // Every column of a field row shares the batch's mask.
  EXPECT_EQ(t->getField("age", 2).getMask(), t->getField("score", 2).getMask());
  for (int r = 0; r < 19; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(dbDecrypt(t->getCellContent("score", r / 8)[0])[r % 8], rows[r].score);
    EXPECT_EQ(bitwiseValue(*t, "age", r / 8, r % 8), rows[r].age);
    EXPECT_EQ(bitwiseValue(*t, "delta", r / 8, r % 8), rows[r].delta);
  }
  // Padding slots hold 0.
  EXPECT_EQ(dbDecrypt(t->getCellContent("score", 2)[0])[5], 0);
}

TEST(TableCsvTest, BatchBoundaries)
{
  auto he = dbMockup();
  struct Row
  {
    int lines;
    int fieldRows;
    std::vector<double> lastMask;
  };
  const std::vector<Row> rows = {
      {3, 1, {1, 1, 1, 0, 0, 0, 0, 0}},
      {8, 1, std::vector<double>(8, 1)},
      {9, 2, {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.lines) + " lines");
    std::string csv = "id:NUM,age:HYBRID_BITWISE;8\n";
    for (int i = 0; i < row.lines; ++i)
      csv += std::to_string(i) + "," + std::to_string(i % 100) + "\n";
    const auto t = tableFromCsv(*he, csv);
    EXPECT_EQ(t->getNumOfRows(), row.lines);
    EXPECT_EQ(t->getNumOfFieldRows(), row.fieldRows);
    if (row.fieldRows > 0) {
      EXPECT_EQ(maskOf(*t, row.fieldRows - 1), row.lastMask);
    }
  }
  // No header line is refused (it used to give a table without columns that reported success), and
  // so is a header without rows (it gave a table whose every query refused).
  const std::string headerOnly = "Illegal CSV file: the file holds the header (line 1) and no row of values: add the "
                                 "rows of data under the header";
  for (const auto& [csv, text] : std::vector<std::pair<std::string, std::string>>{
           {"", "Illegal CSV file: the header line is missing (the input is empty)"},
           {"id:NUM,age:HYBRID_BITWISE;8\n", headerOnly},
           {"id:NUM\r\n\r\n\n", headerOnly}}) {
    SCOPED_TRACE(csv);
    expectError<std::runtime_error>([&] { tableFromCsv(*he, csv); }, text);
  }
}

TEST(TableCsvTest, HeaderRefusals)
{
  auto he = dbMockup();
  struct Row
  {
    std::string header;
    std::string condition; // empty: not an assertion
    std::string text;
  };
  const std::vector<Row> rows = {
      // The header's refusals name the line and the column and quote the cell, as every CSV
      // refusal does; the last two were assertions that named a source file.
      {"x:INT", "",
       "Illegal CSV file: line 1, column 1: the header cell \"x:INT\" has an unsupported column format, \"INT\"; "
       "declare each column as \"name:NUM\" or \"name:HYBRID_BITWISE;<bits>\""},
      {"id:NUM,x", "",
       "Illegal CSV file: line 1, column 2: the header cell \"x\" names no type; declare each column as "
       "\"name:NUM\" or \"name:HYBRID_BITWISE;<bits>\""},
      {"x:HYBRID_BITWISE8", "",
       "Illegal CSV file: line 1, column 1: the header cell \"x:HYBRID_BITWISE8\" gives no bit length; declare a "
       "bitwise column as \"name:HYBRID_BITWISE;<bits>\""},
      {"1,2", "",
       "Illegal CSV file: the header line (line 1) holds only numbers (\"1\", ...), as a row of data does: the first "
       "line must name the columns. For a file without a header, add a first line that names the columns: declare "
       "each column as \"name:NUM\" or \"name:HYBRID_BITWISE;<bits>\"."},
      // A header naming a column twice is refused with the name and both positions.
      {"x:NUM,x:NUM", "", "Illegal CSV file: line 1: the header names the column \"x\" twice (columns 1 and 2)"},
      {"x:HYBRID_BITWISE;4,x:NUM", "",
       "Illegal CSV file: line 1: the header names the column \"x\" twice (columns 1 and 2)"},
      // A name holding a control character is refused, shown escaped: "x\0" was a column name.
      {std::string("x\0:NUM", 6), "",
       "Illegal CSV file: line 1, column 1: the column name \"x\\x00\" holds a control character; remove it"},
      // A name beyond the longest is refused at its place in the header.
      {"n:NUM," + std::string(10241, 'x') + ":NUM", "",
       "Illegal CSV file: line 1, column 2: the column name xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx... (10241 "
       "bytes) is longer than 10240 bytes; give a shorter name"},
      {"n:NUM,x:HYBRID_BITWISE;0", "",
       "Illegal CSV file: line 1, column 2: the bit length 0 of column x is outside 1..32"},
      {"x:HYBRID_BITWISE;0", "", "the bit length 0 of column x is outside 1..32"},
      {"x:HYBRID_BITWISE;33", "", "the bit length 33 of column x is outside 1..32"},
      {"x:HYBRID_BITWISE;-4", "", "the bit length -4 of column x is outside 1..32"},
      {"x:HYBRID_BITWISE;bits", "", "the bit length 'bits' of column x is not a number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    const auto read = [&] { tableFromCsv(*he, row.header + "\n1\n"); };
    if (row.condition.empty())
      expectError<std::exception>(read, row.text);
    else
      expectAssert(read, row.condition, row.text);
    EXPECT_EQ(test::errorOf(read).find(".cpp"), std::string::npos);
  }
  // A refused header adds no column to an existing table.
  Table t(*he);
  t.addEmptyColumn("a", NUM);
  EXPECT_ANY_THROW(t.buildColumnNamesAndTypes({"b:NUM", "c:BAD"}));
  EXPECT_EQ(t.getColumnNames(), std::vector<std::string>({"a"}));
  t.buildColumnNamesAndTypes({"b:NUM", "c:HYBRID_BITWISE;3 bits"});
  EXPECT_EQ(t.getColumnNames(), std::vector<std::string>({"a", "b", "c"}));
  EXPECT_EQ(t.createCompareValue(1, "c").getTiles().size(), 3U);
}

TEST(TableCsvTest, DataLineRefusals)
{
  // Each used to be accepted: an empty line counted as a row, a row with too few or too many cells
  // corrupted the batch, and a value too wide for its column was cut (17 in 4 bits became 1).
  auto he = dbMockup();
  const std::string header = "n:NUM,b:HYBRID_BITWISE;4\n";
  struct Row
  {
    std::string data;
    std::string condition;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"1,2\n\n3,4\n", "", "Illegal CSV file: line 3 is blank; blank lines may only end the file"},
      {"1,2\n3\n", "", "Illegal CSV file: line 3 holds 1 cells, while the header (line 1) declares 2 columns"},
      {"1,2,5\n", "", "Illegal CSV file: line 2 holds 3 cells, while the header (line 1) declares 2 columns"},
      {"1,17\n", "", "Illegal CSV file: line 2, column 2: the value 17 is outside the 4-bit range -8..7"},
      {"1,8\n", "", "Illegal CSV file: line 2, column 2: the value 8 is outside the 4-bit range -8..7"},
      {"1,2\n1,-9\n", "", "Illegal CSV file: line 3, column 2: the value -9 is outside the 4-bit range -8..7"},
      {"1,99999999999999999999\n", "", "outside the 4-bit range"},
      // A bitwise cell that is no integer is refused as any other cell, naming line and column
      // (from 1) and quoting the cell; this was an assertion that named a source file.
      {"1,5.0\n", "",
       "Illegal CSV file: line 2, column 2: the cell \"5.0\" is not an integer, which the HYBRID_BITWISE column b "
       "holds (digits with an optional sign, without blanks or a fraction)"},
      {"1,2\n1,3.7\n", "", "Illegal CSV file: line 3, column 2: the cell \"3.7\" is not an integer"},
      {"1, 5\n", "", "Illegal CSV file: line 2, column 2: the cell \" 5\" is not an integer"},
      {"1,\"x\n", "", "Illegal CSV file: line 2, column 2: the cell \"x\" is not an integer"},
      // A cell is quoted cut short: a megabyte cell used to be echoed whole.
      {"1," + std::string(1000000, '1') + "\n", "",
       "Illegal CSV file: line 2, column 2: the value " + std::string(40, '1') +
           "... (1000000 bytes) is outside the 4-bit range -8..7"},
      {std::string(1000000, 'x') + ",1\n", "",
       "Illegal CSV file: line 2, column 1: the cell \"" + std::string(40, 'x') +
           "... (1000000 bytes)\" is not a number"},
      {"1,\n", "", "Illegal CSV file: line 2 holds 1 cells"},
      {"x,1\n", "", "Illegal CSV file: line 2, column 1: the cell \"x\" is not a number"},
      {",1\n", "", "Illegal CSV file: line 2, column 1: the cell \"\" is not a number"},
      {"1e999,1\n", "", "Illegal CSV file: line 2, column 1: the cell \"1e999\" is out of range"},
      // A cell's control characters are shown escaped: a NUL cut the message short.
      {std::string("1,2\na\0b\x1B[2J,1\n", 14), "",
       "Illegal CSV file: line 3, column 1: the cell \"a\\x00b\\x1b[2J\" is not a number"},
      // A NaN or an infinity would turn every sum over its column into NaN.
      {"1,1\nnan,1\n", "", "Illegal CSV file: line 3, column 1: the cell \"nan\" is not a finite number"},
      {"NAN,1\n", "", "Illegal CSV file: line 2, column 1: the cell \"NAN\" is not a finite number"},
      {"inf,1\n", "", "Illegal CSV file: line 2, column 1: the cell \"inf\" is not a finite number"},
      {"-Infinity,1\n", "", "Illegal CSV file: line 2, column 1: the cell \"-Infinity\" is not a finite number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    const auto read = [&] { tableFromCsv(*he, header + row.data); };
    if (row.condition.empty())
      expectError<std::invalid_argument>(read, row.text);
    else
      expectAssert(read, row.condition, row.text);
  }
  // A batch given directly is held to the same rule, naming the column and the row.
  Table direct(*he);
  direct.addEmptyColumn("n", NUM);
  expectError<std::invalid_argument>(
      [&] {
        direct.encryptAndAddline({{{1.0, std::numeric_limits<double>::infinity()}}}, 2);
      },
      "Table.encrypt_and_addline: the value of column n, row 1 of the batch is not a finite number");
  EXPECT_EQ(direct.getNumOfRows(), 0);
  // Range ends and signs are accepted; trailing blank lines end the data.
  const auto t = tableFromCsv(*he, header + "1,-8\n2,7\n3,+5\n4,-1\n5,-3\n\n\n");
  EXPECT_EQ(t->getNumOfRows(), 5);
  EXPECT_EQ(bitwiseValue(*t, "b", 0, 0), -8);
  EXPECT_EQ(bitwiseValue(*t, "b", 0, 1), 7);
  EXPECT_EQ(bitwiseValue(*t, "b", 0, 2), 5);
  EXPECT_EQ(bitwiseValue(*t, "b", 0, 3), -1);
  // A 32-bit column takes the whole int range.
  const auto wide = tableFromCsv(*he, "w:HYBRID_BITWISE;32\n-2147483648\n2147483647\n");
  EXPECT_EQ(bitwiseValue(*wide, "w", 0, 0), -2147483647 - 1);
  EXPECT_EQ(bitwiseValue(*wide, "w", 0, 1), 2147483647);
  expectError<std::invalid_argument>([&] { tableFromCsv(*he, "w:HYBRID_BITWISE;32\n2147483648\n"); },
                                     "outside the 32-bit range");
}

TEST(TableCsvTest, CellHelpers)
{
  struct IntRow
  {
    const char* text;
    bool isInt;
  };
  for (const IntRow& row : std::vector<IntRow>{
           {"+5", true}, {"-1", true}, {"0", true}, {"5.0", false}, {" 5", false}, {"", false}, {"5 ", false}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Table::isInt(row.text), row.isInt);
  }
  EXPECT_EQ(Table::createBitwiseVector(-1, 4), std::vector<double>({1, 1, 1, 1}));
  EXPECT_EQ(Table::createBitwiseVector(5, 4), std::vector<double>({1, 0, 1, 0}));
  EXPECT_EQ(Table::createBitwiseVector(-2, 4), std::vector<double>({0, 1, 1, 1}));
  EXPECT_THROW(Table::createBitwiseVector(1, 0), std::invalid_argument);
  EXPECT_THROW(Table::createBitwiseVector(1, 33), std::invalid_argument);

  struct SplitRow
  {
    const char* line;
    std::vector<std::string> cells;
  };
  for (const SplitRow& row : std::vector<SplitRow>{
           {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {",", {""}}, {"", {}}, {" a , b\r", {" a ", " b\r"}}}) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(Table::breakCSVLine(row.line), row.cells);
  }

  auto he = dbMockup();
  const auto t = tableFromCsv(*he, "n:NUM,b:HYBRID_BITWISE;4\n1,2\n");
  EXPECT_EQ(t->stringToVector("n", " 2.5"), std::vector<double>({2.5}));
  EXPECT_EQ(t->stringToVector("b", "-2"), std::vector<double>({0, 1, 1, 1}));
  expectError<std::runtime_error>([&] { t->stringToVector("z", "1"); }, "no column with name z");
  expectError<std::invalid_argument>([&] { t->stringToVector("b", "17"); },
                                     "outside the 4-bit range -8..7 (column 'b')");
}

TEST(TableCsvTest, ColumnsAndRows)
{
  auto he = dbMockup();
  auto other = dbMockup();
  auto t = tableFromCsv(*he, "n:NUM,b:HYBRID_BITWISE;4\n1,2\n");
  expectAssert([&] { t->addEmptyColumn("z", NUM); }, "numOfFieldRows == 0",
               "Can't add empty column if the table is not empty");
  // addEmptyBitwiseColumn makes the checks of addEmptyColumn and bounds the bit length.
  expectAssert([&] { t->addEmptyBitwiseColumn("z", HYBRID_BITWISE, 4); }, "numOfFieldRows == 0",
               "Can't add empty column if the table is not empty");
  Table empty(*he);
  expectAssert([&] { empty.addEmptyBitwiseColumn("z", NUM, 4); }, "type == HYBRID_BITWISE",
               "method supports HYBRID_BITWISE only");
  expectError<std::invalid_argument>([&] { empty.addEmptyBitwiseColumn("z", HYBRID_BITWISE, 40); },
                                     "the bit length 40 of column z is outside 1..32");
  empty.addEmptyBitwiseColumn("z", HYBRID_BITWISE, 3);
  // A table of columns and no records (a CSV file can no longer give one).
  expectError<std::out_of_range>([&] { empty.getCellContent("z", 0); },
                                 "row_num 0 is outside the table's field rows, as it has none");
  expectAssert([&] { empty.addEmptyBitwiseColumn("z", HYBRID_BITWISE, 3); },
               "colNameToCol.find(colName) == colNameToCol.end()", "column name already exists in map");
  expectAssert([&] { empty.addEmptyColumn("z", NUM); }, "colNameToCol.find(colName) == colNameToCol.end()",
               "column name already exists in map");
  expectError<std::invalid_argument>([&] { empty.addEmptyColumn(std::string(10241, 'x'), NUM); }, "longer than");

  // getCellContent.
  expectError<std::runtime_error>([&] { t->getCellContent("q", 0); }, "no column with name q");
  expectError<std::out_of_range>([&] { t->getCellContent("n", 1); }, "vector");
  expectError<std::out_of_range>([&] { t->getCellContent("n", -1); }, "vector");

  // addFieldRow.
  const Field num(*he, dbEncrypt(*he, {4}), nullptr, NUM);
  const Field bits = bitwiseField(*he, {3}, 4);
  expectAssert([&] { t->addFieldRow({num}, 1); }, "listOfColumns.size() == fieldRowToAdd.size()",
               "Incompatible number of columns");
  expectError<std::invalid_argument>([&] { t->addFieldRow({num, bits}, 0); }, "the number of rows 0 is outside 1..8");
  expectError<std::invalid_argument>(
      [&] {
        t->addFieldRow({num, bitwiseField(*he, {3}, 5)}, 1);
      },
      "column b has 4 bits, the field 5 tiles");
  expectError<std::invalid_argument>(
      [&] {
        t->addFieldRow({Field(*other, dbEncrypt(*other, {1}), nullptr, NUM), bits}, 1);
      },
      "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with "
      "the context of the other)");
  EXPECT_EQ(t->getNumOfFieldRows(), 1) << "refused rows change nothing";
  t->addFieldRow({num, bits}, -1);
  EXPECT_EQ(t->getNumOfFieldRows(), 2);
  EXPECT_EQ(t->getNumOfRows(), 9);

  // encryptAndAddline checks its batch.
  expectAssert([&] { t->encryptAndAddline({{{1}}}, 1); }, "batch.size() == listOfColumns.size()",
               "Something is wrong with the size of the vector");
  expectError<std::invalid_argument>(
      [&] {
        t->encryptAndAddline({{{1}}, {{0}, {1}}}, 1);
      },
      "column b needs 4 value lists, got 2");
  expectError<std::invalid_argument>(
      [&] {
        t->encryptAndAddline({{{1, 2}}, {{0}, {1}, {0}, {0}}}, 2);
      },
      "a value list of column b holds 1 values, not 2");
  t->encryptAndAddline({{{6, 7}}, {{0, 1}, {1, 1}, {0, 1}, {0, 1}}}, 2);
  EXPECT_EQ(t->getNumOfRows(), 11);
  EXPECT_EQ(bitwiseValue(*t, "b", 2, 1), -1);

  // addColumn: rows must match; a new name gets a bit length, so the table saves.
  expectAssert([&] { t->addColumn("c", {num}, NUM); }, "colValues.size() == numOfFieldRows",
               "Incompatible number of rows");
  t->addColumn("c", {num, num, num}, NUM);
  t->addColumn("d", {bits, bits, bits}, HYBRID_BITWISE);
  EXPECT_EQ(t->getColumnNames(), std::vector<std::string>({"n", "b", "c", "d"}));
  EXPECT_EQ(t->createCompareValue(1, "d").getTiles().size(), 4U);
  std::stringstream saved;
  t->save(saved);
  Table back(*he);
  back.load(saved);
  EXPECT_EQ(back.getColumnNames(), std::vector<std::string>({"b", "c", "d", "n"}));
  // Replacing keeps the column's place; its bit length follows the new fields.
  t->addColumn("b", {bitwiseField(*he, {1}, 6), bitwiseField(*he, {1}, 6), bitwiseField(*he, {1}, 6)}, HYBRID_BITWISE);
  EXPECT_EQ(t->getColumnNames().at(1), "b");
  EXPECT_EQ(t->createCompareValue(1, "b").getTiles().size(), 6U);
  expectError<std::invalid_argument>([&] { t->addColumn("e", {num, bits, num}, NUM); }, "unequal tile counts");
}

} // namespace
} // namespace orvane::db_test
