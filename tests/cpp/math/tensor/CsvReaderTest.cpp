#include "common/EndlessFiles.h"
#include "common/ErrorText.h"
#include "common/HangGuard.h"
#include "hebase/utils/FileUtils.h"
#include "math/tensor/CsvReader.h"
#include "math/tensor/TextIoUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using orvane::CsvReader;
using orvane::test::errorOf;

namespace {

struct HeaderCase
{
  const char* name;
  std::string text;
  std::vector<std::string> names; // the names read, when error is empty
  std::string error;
};

class CsvHeaderTest : public ::testing::TestWithParam<HeaderCase>
{};

// The header as its writer meant it, or refused with the name and position: a byte-order mark
// used to name the first column "\ufeffx", a CR LF line end the last "y\r", a column named twice
// hid the first, and a name that is not UTF-8 failed only when Python decoded it.
TEST_P(CsvHeaderTest, NamesOrRefusal)
{
  const HeaderCase& c = GetParam();
  std::istringstream in(c.text);
  CsvReader reader(in);
  std::vector<std::string> names;
  const std::string error = errorOf([&] {
    names = reader.readHeader();
    CsvReader::checkColumnNames(names);
  });
  if (c.error.empty()) {
    EXPECT_EQ(error, "<no exception>");
    EXPECT_EQ(names, c.names);
  } else {
    EXPECT_EQ(error, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CsvReader, CsvHeaderTest,
    ::testing::Values(
        HeaderCase{"plain", "x,y\n1,2\n", {"x", "y"}, ""},
        HeaderCase{"byteOrderMarkAndCrlf", "\xEF\xBB\xBFx,y\r\n1,2\r\n", {"x", "y"}, ""},
        HeaderCase{"quoted", "\"x\",\"y\"\n", {"x", "y"}, ""},
        HeaderCase{"utf8Names",
                   "gr\xC3\xB6\xC3\x9F"
                   "e,\xE2\x82\xAC,\xF0\x9F\x98\x80\n",
                   {"gr\xC3\xB6\xC3\x9F"
                    "e",
                    "\xE2\x82\xAC", "\xF0\x9F\x98\x80"},
                   ""},
        HeaderCase{"missing", "", {}, "Illegal CSV file: the header line is missing (the input is empty)"},
        HeaderCase{"emptyLine", "\r\n1,2\n", {}, "Illegal CSV file: the header line (line 1) is empty"},
        HeaderCase{
            "twice", "a,b,a\n", {}, "Illegal CSV file: the header names the column \"a\" twice (columns 1 and 3)"},
        HeaderCase{"twiceOnceQuoted",
                   "a,\"a\"\n",
                   {},
                   "Illegal CSV file: the header names the column \"a\" twice (columns 1 and 2)"},
        HeaderCase{"latin1",
                   "a,gr\xF6\xDF"
                   "e\n",
                   {},
                   "Illegal CSV file: the name of column 2 is not valid UTF-8: \"gr\\xf6\\xdfe\""},
        HeaderCase{
            "overlong", "\xC0\xAF\n", {}, "Illegal CSV file: the name of column 1 is not valid UTF-8: \"\\xc0\\xaf\""},
        HeaderCase{"surrogate",
                   "\xED\xA0\x80\n",
                   {},
                   "Illegal CSV file: the name of column 1 is not valid UTF-8: \"\\xed\\xa0\\x80\""},
        HeaderCase{"truncated",
                   "a,b\xE2\x82\n",
                   {},
                   "Illegal CSV file: the name of column 2 is not valid UTF-8: \"b\\xe2\\x82\""},
        HeaderCase{"beyondUnicode",
                   "\xF4\x90\x80\x80\n",
                   {},
                   "Illegal CSV file: the name of column 1 is not valid UTF-8: \"\\xf4\\x90\\x80\\x80\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines are counted from the number the caller gives; only the input's first line may start
// with a byte-order mark, and a CR is dropped only before the LF.
TEST(CsvReaderTest, LinesAndTheirEnds)
{
  std::istringstream in("\xEF\xBB\xBF"
                        "a\r\n\xEF\xBB\xBF"
                        "b\r\nc\rd\n\ne");
  CsvReader reader(in, ',', 5);
  EXPECT_EQ(reader.lineNumber(), 4);
  const std::vector<std::string> expected = {"a",
                                             "\xEF\xBB\xBF"
                                             "b",
                                             "c\rd", "", "e"};
  std::vector<std::string> lines;
  std::string line;
  while (reader.readLine(line))
    lines.push_back(line);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(reader.lineNumber(), 9);
}

TEST(CsvReaderTest, NumbersAndNothingElse)
{
  const struct
  {
    const char* cell;
    double value; // NaN: refused
    const char* reason;
  } rows[] = {
      {"2", 2, ""},
      {" -2.5e1\t", -25, ""},
      {"+.5", 0.5, ""},
      {"5.", 5, ""},
      {"2abc", 0, "not a number"},
      {"1;10", 0, "not a number"},
      {"", 0, "not a number"},
      {" ", 0, "not a number"},
      {"+", 0, "not a number"},
      {"++1", 0, "not a number"},
      {"1e", 0, "not a number"},
      {"0x10", 0, "not a number"},
      {"1e999", 0, "out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cell);
    if (*row.reason == '\0')
      EXPECT_EQ(CsvReader::parseDouble(row.cell), row.value);
    else
      EXPECT_EQ(errorOf([&] { CsvReader::parseDouble(row.cell); }), row.reason);
  }
  EXPECT_EQ(CsvReader::parseInt(" +17 "), 17);
  EXPECT_EQ(CsvReader::parseInt("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(errorOf([&] { CsvReader::parseInt("2147483648"); }), "out of range");
  EXPECT_EQ(errorOf([&] { CsvReader::parseInt("1.0"); }), "not an integer");
}

// A file read through the CSV reader fails loudly: a failing read used to end the file (the rows
// after it silently lost), and a link to a procfs file was read on and on.
TEST(CsvReaderTest, FileErrorsAreNotTheEndOfTheFile)
{
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvane_csv_reader_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const std::string kind : orvane::test::ENDLESS_FILE_KINDS) {
    SCOPED_TRACE(kind);
    const std::string path = (dir / (kind + ".csv")).string();
    orvane::test::makeEndlessFile(kind, path);
    EXPECT_EQ(orvane::test::errorOfWithoutHang(path, [&] { orvane::TextIoUtils::readMatrixFromCsvFile(path, false); }),
              "Failed to read file " + path + ": " +
                  orvane::test::endlessFileReason(kind, "the 16 GiB a CSV data file may hold"));
  }
  std::filesystem::remove_all(dir);
}

} // namespace
