#include "DbTestUtils.h"
#include "common/EndlessFiles.h"
#include "common/HangGuard.h"
#include "hebase/utils/FileUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvane::db_test {
namespace {

/// Returns the values of a column's first field row: one per row for NUM, the n-bit integers for
/// HYBRID_BITWISE.
std::vector<double> columnValues(const Table& t, const std::string& col)
{
  const std::vector<CTile>& tiles = t.getCellContent(col, 0);
  std::vector<double> res(t.getNumOfRows());
  for (int r = 0; r < t.getNumOfRows(); ++r) {
    if (t.getField(col, 0).getType() == NUM) {
      res[r] = dbDecrypt(tiles[0])[r];
      continue;
    }
    int64_t v = 0;
    for (std::size_t b = 0; b < tiles.size(); ++b)
      if (dbDecrypt(tiles[b])[r] == 1)
        v |= int64_t{1} << b;
    res[r] = static_cast<double>(v >= (int64_t{1} << (tiles.size() - 1)) ? v - (int64_t{1} << tiles.size()) : v);
  }
  return res;
}

struct DialectCase
{
  const char* name;
  std::string csv;
  std::map<std::string, std::vector<double>> columns; // read as the author meant, when error is empty
  std::string error;
};

class TableCsvDialectTest : public ::testing::TestWithParam<DialectCase>
{};

// CSV files as spreadsheet tools write them read as their author meant, and every cell is a
// number and nothing else. Each case failed before: a CR LF header was refused ("NUM\r"), a
// byte-order mark named the first column "\ufeffn", quotes made the type "NUM\"", "2abc" read as
// 2 and "1;10" as 1, a column named twice failed an internal assertion, a name that is not UTF-8
// was accepted and an empty input gave an empty table.
TEST_P(TableCsvDialectTest, ReadOrRefused)
{
  const DialectCase& c = GetParam();
  auto he = dbMockup();
  std::unique_ptr<Table> t;
  const std::string error = test::errorOf([&] { t = tableFromCsv(*he, c.csv); });
  if (!c.error.empty()) {
    EXPECT_EQ(error, c.error);
    return;
  }
  ASSERT_EQ(error, "<no exception>");
  std::vector<std::string> names;
  for (const auto& [name, values] : c.columns) {
    names.push_back(name);
    EXPECT_EQ(columnValues(*t, name), values) << name;
  }
  std::vector<std::string> read = t->getColumnNames();
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, names);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TableCsvDialectTest,
    ::testing::Values(
        DialectCase{"crlf", "n:NUM,b:HYBRID_BITWISE;4\r\n1.5,3\r\n2,-1\r\n\r\n", {{"n", {1.5, 2}}, {"b", {3, -1}}}, ""},
        DialectCase{"byteOrderMark", "\xEF\xBB\xBFn:NUM,b:HYBRID_BITWISE;4\n1,2\n", {{"n", {1}}, {"b", {2}}}, ""},
        DialectCase{"quoted", "\"n:NUM\",\"b:HYBRID_BITWISE;4\"\n\"2.5\",\"-3\"\n", {{"n", {2.5}}, {"b", {-3}}}, ""},
        DialectCase{"blanksAroundNumbers", "n:NUM\n 2.5 \n", {{"n", {2.5}}}, ""},
        DialectCase{"trailingText",
                    "n:NUM\n1\n2abc\n",
                    {},
                    "Illegal CSV file: line 3, column 1: the cell \"2abc\" is not a number"},
        DialectCase{"semicolons",
                    "n:NUM\n1;10\n",
                    {},
                    "Illegal CSV file: line 2, column 1: the cell \"1;10\" is not a number (cells are separated by "
                    "',')"},
        DialectCase{"semicolonHeader",
                    "a:NUM;b:NUM\n1;10\n",
                    {},
                    "Illegal CSV file: line 1, column 1: the header cell \"a:NUM;b:NUM\" has an unsupported column "
                    "format, \"NUM;b:NUM\"; declare each column as \"name:NUM\" or \"name:HYBRID_BITWISE;<bits>\""},
        DialectCase{"twice",
                    "x:NUM,y:NUM,x:HYBRID_BITWISE;4\n1,2,3\n",
                    {},
                    "Illegal CSV file: line 1: the header names the column \"x\" twice (columns 1 and 3)"},
        DialectCase{"notUtf8",
                    "a:NUM,gr\xF6\xDF"
                    "e:NUM\n1,2\n",
                    {},
                    "Illegal CSV file: line 1, column 2: the column name \"gr\\xf6\\xdfe\" is not valid UTF-8"},
        DialectCase{"empty", "", {}, "Illegal CSV file: the header line is missing (the input is empty)"},
        DialectCase{"emptyHeader", "\n1\n", {}, "Illegal CSV file: the header line (line 1) is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// A table file that cannot be read, or has no end, is refused with its path: a failing read used
// to end the file (a header that could not be read gave an empty table reporting success), and
// the table reader read a 32 GiB sparse file for 27 s to return an empty table.
TEST(TableCsvDialectTest, UnreadableFilesAreRefused)
{
  auto he = dbMockup();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvane_table_csv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const std::string kind : test::ENDLESS_FILE_KINDS) {
    SCOPED_TRACE(kind);
    const std::string path = (dir / (kind + ".csv")).string();
    test::makeEndlessFile(kind, path);
    EXPECT_EQ(test::errorOfWithoutHang(path,
                                       [&] {
                                         FileInputStream in =
                                             FileUtils::openIfstream(path, std::ios::in, {}, DATA_READ_LIMIT);
                                         Table t(*he, in);
                                       }),
              "Failed to read file " + path + ": " +
                  test::endlessFileReason(kind, "the 16 GiB a CSV data file may hold"));
  }
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace orvane::db_test
