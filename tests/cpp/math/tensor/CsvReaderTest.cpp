#include "common/EndlessFiles.h"
#include "common/ErrorText.h"
#include "common/HangGuard.h"
#include "hebase/utils/FileUtils.h"
#include "math/tensor/CsvReader.h"
#include "math/tensor/TextIoUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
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
    reader.checkColumnNames(names);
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
        // A file without a header used to lose its first row to the column names.
        HeaderCase{"numbers",
                   "1,2.5, -3\n4,5,6\n",
                   {},
                   "Illegal CSV file: the header line (line 1) holds only numbers (\"1\", ...), as a row of data "
                   "does: the first line must name the columns. For a file without a header, add a first line "
                   "naming the columns."},
        HeaderCase{"oneNumber",
                   "\xEF\xBB\xBF\"7\"\r\n",
                   {},
                   "Illegal CSV file: the header line (line 1) holds only numbers (\"7\"), as a row of data does: the "
                   "first line must name the columns. For a file without a header, add a first line naming the "
                   "columns."},
        HeaderCase{"someNumbers", "x,2,3\n", {"x", "2", "3"}, ""},
        HeaderCase{"longNameTwice",
                   std::string(1000000, 'n') + "," + std::string(1000000, 'n') + "\n",
                   {},
                   "Illegal CSV file: line 1: the header names the column \"" + std::string(40, 'n') +
                       "... (1000000 bytes)\" twice (columns 1 and 2)"},
        HeaderCase{"emptyLine", "\r\n1,2\n", {}, "Illegal CSV file: the header line (line 1) is empty"},
        HeaderCase{"twice",
                   "a,b,a\n",
                   {},
                   "Illegal CSV file: line 1: the header names the column \"a\" twice (columns 1 and 3)"},
        HeaderCase{"twiceOnceQuoted",
                   "a,\"a\"\n",
                   {},
                   "Illegal CSV file: line 1: the header names the column \"a\" twice (columns 1 and 2)"},
        HeaderCase{"latin1",
                   "a,gr\xF6\xDF"
                   "e\n",
                   {},
                   "Illegal CSV file: line 1, column 2: the column name \"gr\\xf6\\xdfe\" is not valid UTF-8"},
        HeaderCase{"overlong",
                   "\xC0\xAF\n",
                   {},
                   "Illegal CSV file: line 1, column 1: the column name \"\\xc0\\xaf\" is not valid UTF-8"},
        HeaderCase{"surrogate",
                   "\xED\xA0\x80\n",
                   {},
                   "Illegal CSV file: line 1, column 1: the column name \"\\xed\\xa0\\x80\" is not valid UTF-8"},
        HeaderCase{"truncated",
                   "a,b\xE2\x82\n",
                   {},
                   "Illegal CSV file: line 1, column 2: the column name \"b\\xe2\\x82\" is not valid UTF-8"},
        HeaderCase{"beyondUnicode",
                   "\xF4\x90\x80\x80\n",
                   {},
                   "Illegal CSV file: line 1, column 1: the column name \"\\xf4\\x90\\x80\\x80\" is not valid "
                   "UTF-8"},
        // A control character in a name would cut (a NUL) or garble every message and printout
        // naming the column: "x\0" used to be read as a column of that name.
        HeaderCase{"nul",
                   std::string("a,x\0,b\n", 7),
                   {},
                   "Illegal CSV file: line 1, column 2: the column name \"x\\x00\" holds a control character; "
                   "remove it"},
        HeaderCase{"tab",
                   "a\tb,c\n",
                   {},
                   "Illegal CSV file: line 1, column 1: the column name \"a\\x09b\" holds a control character; "
                   "remove it"},
        HeaderCase{"escape",
                   "a,\x1B[2J\n",
                   {},
                   "Illegal CSV file: line 1, column 2: the column name \"\\x1b[2J\" holds a control character; "
                   "remove it"},
        HeaderCase{"delete",
                   "a\x7F\n",
                   {},
                   "Illegal CSV file: line 1, column 1: the column name \"a\\x7f\" holds a control character; "
                   "remove it"},
        HeaderCase{"c1Control",
                   "\xC2\x85x\n",
                   {},
                   "Illegal CSV file: line 1, column 1: the column name \"\\xc2\\x85x\" holds a control character; "
                   "remove it"},
        HeaderCase{"noBreakSpace",
                   "a\xC2\xA0"
                   "b\n",
                   {"a\xC2\xA0"
                    "b"},
                   ""}),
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

// GeneratedLine is an input of a first line, then count bytes of fill, then the rest, made as it
// is read: a test input of gigabytes holds no memory. It counts the bytes handed out.
class GeneratedLine : public std::streambuf
{
public:
  GeneratedLine(std::string first, uint64_t count, char fill, std::string rest)
      : first(std::move(first)), count(count), fill(fill), rest(std::move(rest)), chunk(1 << 16, fill)
  {}
  uint64_t handedOut() const { return handed - static_cast<uint64_t>(egptr() - gptr()); }

protected:
  int_type underflow() override
  {
    if (part == 0 && !first.empty()) {
      part = 1;
      return hand(first.data(), first.size());
    }
    part = std::max(part, 1);
    if (part == 1 && count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, chunk.size()));
      count -= n;
      return hand(chunk.data(), n);
    }
    if (part == 1) {
      part = 2;
      if (!rest.empty())
        return hand(rest.data(), rest.size());
    }
    return traits_type::eof();
  }

private:
  int_type hand(char* data, std::size_t n)
  {
    setg(data, data, data + n);
    handed += n;
    return traits_type::to_int_type(*data);
  }

  std::string first;
  uint64_t count;
  char fill;
  std::string rest;
  std::string chunk;
  int part = 0;
  uint64_t handed = 0;
};

// Every CSV reader reads its lines here: a line or a cell beyond its bound is refused, naming
// it, as soon as the bound is passed; the reader holds and reads no more of it (a line of 2 GiB
// of NUL bytes used to be read whole, then fail for memory).
TEST(CsvReaderTest, LinesAndCellsAreBounded)
{
  const uint64_t maxLine = CsvReader::maxLineBytes;
  const std::string lineRefusal = "Illegal CSV file: line 2 is longer than 64 MiB (67108864 bytes), the most a line "
                                  "may hold";
  struct Row
  {
    const char* name;
    uint64_t count;
    char fill;
    std::string rest;
    std::string error; // empty: read, with count bytes on line 2
  };
  const std::vector<Row> rows = {
      {"at the bound, CR LF", maxLine, ',', "\r\nnext\n", ""},
      {"one byte more", maxLine + 1, ',', "\r\nnext\n", lineRefusal},
      {"2 GiB of NUL bytes", uint64_t{2} << 30, '\0', "\n", lineRefusal},
      {"a cell at the bound", CsvReader::maxCellBytes, '7', ",8\n", ""},
      {"a cell beyond the bound", CsvReader::maxCellBytes + 1, '7', ",8\n",
       "Illegal CSV file: line 2, column 2: the cell \"" + std::string(40, '7') +
           "... (1048577 bytes)\" is longer than 1 MiB (1048576 bytes), the most a cell may hold"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The cells of the cell rows start after "x,"; the line rows are empty cells.
    const bool cellRow = row.fill == '7';
    GeneratedLine input(cellRow ? "x\nx," : "x\n", row.count, row.fill, row.rest);
    std::istream in(&input);
    CsvReader reader(in);
    std::string line;
    ASSERT_TRUE(reader.readLine(line));
    const std::string error = errorOf([&] { reader.readLine(line); });
    if (row.error.empty()) {
      EXPECT_EQ(error, "<no exception>");
      EXPECT_EQ(line.size(), row.count + (cellRow ? 4 : 0));
      EXPECT_EQ(reader.lineNumber(), 2);
    } else {
      EXPECT_EQ(error, row.error);
      // A line is read no further than one byte past the bound (which may be a CR) and the next
      // one; a cell's line is read whole.
      EXPECT_LE(input.handedOut(), cellRow ? 4 + row.count + row.rest.size() : 2 + maxLine + 2);
    }
  }
}

// The matrix reader (k-means centroids, AML transfers) refuses a line beyond the bound in a file
// of 1 GiB of NUL bytes (sparse), naming it.
TEST(CsvReaderTest, MatrixFilesBoundTheirLines)
{
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvane_csv_bound_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "endless.csv").string();
  {
    std::ofstream out(path);
    out << "1,2\n";
  }
  std::filesystem::resize_file(path, uint64_t{1} << 30);
  EXPECT_EQ(errorOf([&] { orvane::TextIoUtils::readMatrixFromCsvFile(path, false); }),
            path + ": Illegal CSV file: line 2 is longer than 64 MiB (67108864 bytes), the most a line may hold");
  std::filesystem::remove_all(dir);
}

// A reader of a file names the file in its own refusals, so that a reader whose caller adds
// nothing (the record-linkage records, the sorting networks) names it too; another input does not.
TEST(CsvReaderTest, RefusalsOfAFileNameIt)
{
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvane_csv_source_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "names.csv").string();
  {
    std::ofstream out(path);
    out << "a,b,a\n";
  }
  orvane::FileInputStream file =
      orvane::FileUtils::openIfstream(path, std::ios::in, std::ios::badbit, orvane::DATA_READ_LIMIT);
  CsvReader fromFile(file);
  EXPECT_EQ(fromFile.getSource(), path);
  EXPECT_EQ(fromFile.refusalStart(), path + ": Illegal CSV file: ");
  EXPECT_EQ(errorOf([&] { fromFile.checkColumnNames(fromFile.readHeader()); }),
            path + ": Illegal CSV file: line 1: the header names the column \"a\" twice (columns 1 and 3)");
  std::istringstream text("a,b\n");
  CsvReader fromText(text);
  EXPECT_EQ(fromText.getSource(), "");
  EXPECT_EQ(fromText.refusalStart(), "Illegal CSV file: ");
  std::filesystem::remove_all(dir);
}

// A message quotes a cell or a line cut short, whole UTF-8 characters only, other bytes as \xNN.
TEST(CsvReaderTest, ExcerptsAreShort)
{
  const std::string forty(40, 'c');
  EXPECT_EQ(CsvReader::excerpt(""), "");
  EXPECT_EQ(CsvReader::excerpt(forty), forty);
  EXPECT_EQ(CsvReader::excerpt(forty + "d"), forty + "... (41 bytes)");
  // A euro sign (3 bytes) across the cut is left out whole.
  EXPECT_EQ(CsvReader::excerpt(std::string(38, 'c') + "\xE2\x82\xAC" + forty), std::string(38, 'c') + "... (81 bytes)");
  EXPECT_EQ(CsvReader::excerpt("a\xFF"), "a\\xff");
  // Control characters as their bytes, a backslash doubled: a NUL no longer ends the message, and
  // no escape sequence reaches a terminal.
  EXPECT_EQ(CsvReader::excerpt(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(CsvReader::excerpt("\x1B[2J\t\r\n\x7F"), "\\x1b[2J\\x09\\x0d\\x0a\\x7f");
  EXPECT_EQ(CsvReader::excerpt("\xC2\x9B"
                               "1m \xC2\xA0\xC3\xA9"),
            "\\xc2\\x9b"
            "1m \xC2\xA0\xC3\xA9");
  EXPECT_EQ(CsvReader::excerpt("C:\\x41"), "C:\\\\x41");
  EXPECT_EQ(CsvReader::excerpt(forty + std::string("\0", 1)), forty + "... (41 bytes)");
  const std::string megabyte(1000000, '9');
  EXPECT_EQ(CsvReader::cellRefusal(megabyte + "x", "not a number"),
            "the cell \"" + std::string(40, '9') + "... (1000001 bytes)\" is not a number");
}

TEST(CsvReaderTest, NumbersAndNothingElse)
{
  const char* const DOUBLE_RANGE = "out of range: a number here is read as a double, which holds magnitudes up to "
                                   "1.7976931348623157e+308; scale the column down (write it in a larger unit)";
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
      // Beyond a double: refused with the range; below its smallest magnitude: 0, as numpy reads it.
      {"1e999", 0, DOUBLE_RANGE},
      {"-1e400", 0, DOUBLE_RANGE},
      {"123456789e301", 0, DOUBLE_RANGE},
      {"1e-400", 0, ""},
      {"0.000001e-320", 0, ""},
      {"-1e-400", -0.0, ""},
      {"100000000000000000000e-330", 1e-310, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cell);
    if (*row.reason == '\0') {
      EXPECT_EQ(CsvReader::parseDouble(row.cell), row.value);
      EXPECT_EQ(std::signbit(CsvReader::parseDouble(row.cell)), std::signbit(row.value));
    } else
      EXPECT_EQ(errorOf([&] { CsvReader::parseDouble(row.cell); }), row.reason);
  }
  EXPECT_EQ(CsvReader::parseInt(" +17 "), 17);
  EXPECT_EQ(CsvReader::parseInt("-2147483648"), -2147483647 - 1);
  for (const char* cell : {"2147483648", "-2147483649", "99999999999999999999"})
    EXPECT_EQ(errorOf([&] { CsvReader::parseInt(cell); }),
              "out of range: an integer here holds -2147483648 to 2147483647; give one in that range");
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
