/*
 * Checks how CSV text becomes cells, numbers and matrices, how matrices are written back, and the
 * exact wording of the refusals. Tables of cases feed string streams to the line parser and the
 * matrix reader; good cases compare values and bad ones compare the text of the exception. Line
 * and column numbers in those texts count from 1, and a skipped header counts as a line. The
 * stream state matters as well: one call reads one line, and a test checks where the stream stands
 * after a failure. The file tests work in a temporary directory that is removed at the end of
 * their scope.
 */
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/TextIoUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using orvane::DoubleTensor;
using orvane::TextIoUtils;
using orvane::test::errorOf;

namespace {

// A fresh directory removed with its contents at scope exit.
class ScratchDir
{
public:
  ScratchDir()
  {
    // mkdtemp overwrites the six trailing X characters in place, so the template has to live in a
    // writable string and end with them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_csv_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  // Builds a path and creates nothing, so a test can also ask for the name of a file that is
  // missing.
  std::string file(const std::string& name) const { return (path / name).string(); }

private:
  std::filesystem::path path;
};

// Takes the number of columns from the first row, so rows must hold at least one row.
DoubleTensor matrix(const std::vector<std::vector<double>>& rows)
{
  DoubleTensor t({static_cast<int>(rows.size()), static_cast<int>(rows.front().size())});
  t.init(rows);
  return t;
}

// Nested vectors let a test compare all elements, and both sizes, with one exact EXPECT_EQ. The
// tensor must be of order 2, since dimensions 0 and 1 are read.
std::vector<std::vector<double>> rowsOf(const DoubleTensor& t)
{
  std::vector<std::vector<double>> res(t.getDimSize(0), std::vector<double>(t.getDimSize(1)));
  for (int r = 0; r < t.getDimSize(0); ++r)
    for (int c = 0; c < t.getDimSize(1); ++c)
      res[r][c] = t.at(r, c);
  return res;
}

} // namespace

// The name becomes the suffix of the generated test name, so it has to be unique in its table and
// made of letters, digits or underscores.
struct SplitCase
{
  const char* name;
  std::string line;
  char delimiter;
  std::vector<std::string> cells;
};

class CsvSplitTest : public ::testing::TestWithParam<SplitCase>
{};

TEST_P(CsvSplitTest, Cells)
{
  std::istringstream in(GetParam().line);
  // The old content shows that the parser replaces the vector instead of appending to it. In the
  // emptyLine case the result must be empty even though a cell was there before.
  std::vector<std::string> cells{"stale"};
  EXPECT_TRUE(TextIoUtils::parseCsvLine(cells, in, GetParam().delimiter));
  EXPECT_EQ(cells, GetParam().cells);
}

// Splitting comes before quotes are removed, so "x,y" in quotes gives two cells. One quote is then
// taken from each end, which turns ""a"" into "a" with its quotes and a lone quote into an empty
// cell. An empty cell counts at the start or in the middle, but a final delimiter opens none. The
// byte-order mark stands in a literal of its own because a following a would be read as another
// digit of the hex escape.
INSTANTIATE_TEST_SUITE_P(TextIoUtils, CsvSplitTest,
                         ::testing::Values(SplitCase{"quotedAndEmpty", "a,\"b\",,c\n", ',', {"a", "b", "", "c"}},
                                           SplitCase{"quotesDoNotProtect", "\"x,y\"\n", ',', {"x", "y"}},
                                           SplitCase{"trailingDelimiter", "1,2,\n", ',', {"1", "2"}},
                                           SplitCase{"emptyLine", "\n", ',', {}},
                                           SplitCase{"noFinalNewline", "p;q", ';', {"p", "q"}},
                                           SplitCase{"noTrim", " a , b\n", ',', {" a ", " b"}},
                                           // A CR LF line end and a byte-order mark are no part of a cell
                                           // (they used to name a column "b\r" or "\ufeffa").
                                           SplitCase{"crlfLineEnd", "a,b\r\n", ',', {"a", "b"}},
                                           SplitCase{"byteOrderMark",
                                                     "\xEF\xBB\xBF"
                                                     "a,b\n",
                                                     ',',
                                                     {"a", "b"}},
                                           SplitCase{"innerCarriageReturnStays", "a\r,b\n", ',', {"a\r", "b"}},
                                           SplitCase{"oneQuoteEachEnd", "\"\"a\"\",\"\n", ',', {"\"a\"", ""}},
                                           SplitCase{"leadingDelimiter", ",a\n", ',', {"", "a"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextIoUtilsTest, ParseCsvLineReturnsFalseAtEnd)
{
  // Three lines: a, an empty one, and b without a newline. The empty line returns true with no
  // cells, so a caller must use the return value, not an empty vector, to detect the end.
  std::istringstream in("a\n\nb");
  std::vector<std::string> cells;
  EXPECT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_TRUE(cells.empty());
  EXPECT_TRUE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_FALSE(TextIoUtils::parseCsvLine(cells, in, ','));
  EXPECT_TRUE(cells.empty());
}

TEST(TextIoUtilsTest, ParseDoublesAndInts)
{
  // Number cells accept blanks around them, a leading plus and surrounding quotes, while text
  // cells keep their blanks. Both lines come from one stream, so the second call also shows that
  // the first one stopped after its own newline.
  std::istringstream in("1.5, 2 ,-3e2,+4,\"5\"\n 7\t,-8,+9\r\n");
  std::vector<double> d;
  EXPECT_TRUE(TextIoUtils::parseCsvLine(d, in, ','));
  EXPECT_EQ(d, (std::vector<double>{1.5, 2, -300, 4, 5}));
  std::vector<int> i;
  EXPECT_TRUE(TextIoUtils::parseCsvLine(i, in, ','));
  EXPECT_EQ(i, (std::vector<int>{7, -8, 9}));
  EXPECT_FALSE(TextIoUtils::parseCsvLine(i, in, ','));
}

// asInt picks the overload under test. keptCells is the number of values left in the output vector
// when the refusal is thrown.
struct BadCellCase
{
  const char* name;
  std::string line;
  bool asInt;
  std::string messageStart;
  std::size_t keptCells;
};

class CsvBadCellTest : public ::testing::TestWithParam<BadCellCase>
{};

TEST_P(CsvBadCellTest, Refused)
{
  const auto& c = GetParam();
  std::istringstream in(c.line);
  std::string text;
  std::size_t kept = 0;
  // The vectors are declared outside the lambdas so that their contents can still be counted after
  // the exception has left the parser.
  if (c.asInt) {
    std::vector<int> vals;
    text = errorOf([&] { TextIoUtils::parseCsvLine(vals, in, ','); });
    kept = vals.size();
  } else {
    std::vector<double> vals;
    text = errorOf([&] { TextIoUtils::parseCsvLine(vals, in, ','); });
    kept = vals.size();
  }
  // The whole text, but a double's range that names its largest value.
  EXPECT_EQ(text.rfind(c.messageStart, 0), 0u) << text;
  // The exempt case is found by its name, so renaming it would make the full comparison apply to
  // it too.
  if (std::string(c.name) != "doubleOutOfRange")
    EXPECT_EQ(text, c.messageStart);
  // Values converted before the bad cell stay in the vector: "4,x" leaves one, and
  // "1,2,3000000000" leaves two.
  EXPECT_EQ(kept, c.keptCells);
}

// A cell is a number and nothing else: "2abc" used to read as 2, "1;10" as 1, "7x" as 7. The refusal
// reads as a matrix cell's does (the line and column, the cell, what it should hold and the fix); it
// began "parseCsvLine(vector<int>, istream, delimiter) failed: Can't parse ...".
const std::string NUMBER_FIX = ": write one number in it (such as 1.5 or -3e2)";
const std::string INTEGER_FIX = ": write one whole number in it, in base 10 (such as 42 or -7)";
// The hint about the separator appears for cells such as "1;10" that look split by another
// character, but not for "1 2" or "2abc". "5.0" is refused as an integer although its value is
// whole, and 3000000000 is refused because it exceeds 2147483647. Columns count from 1, so the
// empty cell in "1,,2" is column 2.
INSTANTIATE_TEST_SUITE_P(
    TextIoUtils, CsvBadCellTest,
    ::testing::Values(
        BadCellCase{"doubleNotANumber", "1.5,abc\n", false,
                    "Illegal CSV file: line 1, column 2: the cell \"abc\" is not a number" + NUMBER_FIX, 1},
        BadCellCase{"doubleTrailingText", "1.5,2abc\n", false,
                    "Illegal CSV file: line 1, column 2: the cell \"2abc\" is not a number" + NUMBER_FIX, 1},
        BadCellCase{"doubleSemicolons", "1;10\n", false,
                    "Illegal CSV file: line 1, column 1: the cell \"1;10\" is not a number (cells are separated by "
                    "',')" +
                        NUMBER_FIX,
                    0},
        BadCellCase{"doubleInnerBlank", "1 2\n", false,
                    "Illegal CSV file: line 1, column 1: the cell \"1 2\" is not a number" + NUMBER_FIX, 0},
        BadCellCase{"doubleTwoSigns", "+-1\n", false,
                    "Illegal CSV file: line 1, column 1: the cell \"+-1\" is not a number" + NUMBER_FIX, 0},
        BadCellCase{"doubleEmptyCell", "1,,2\n", false,
                    "Illegal CSV file: line 1, column 2: the cell \"\" is not a number" + NUMBER_FIX, 1},
        BadCellCase{"doubleOutOfRange", "1e999\n", false,
                    "Illegal CSV file: line 1, column 1: the cell \"1e999\" is out of range: a number here is read as "
                    "a double",
                    0},
        BadCellCase{"intNotANumber", "4,x\n", true,
                    "Illegal CSV file: line 1, column 2: the cell \"x\" is not an integer" + INTEGER_FIX, 1},
        BadCellCase{"intTrailingText", "4,7x\n", true,
                    "Illegal CSV file: line 1, column 2: the cell \"7x\" is not an integer" + INTEGER_FIX, 1},
        BadCellCase{"intFraction", "5.0\n", true,
                    "Illegal CSV file: line 1, column 1: the cell \"5.0\" is not an integer" + INTEGER_FIX, 0},
        BadCellCase{"intSemicolons", "4;5\n", true,
                    "Illegal CSV file: line 1, column 1: the cell \"4;5\" is not an integer (cells are separated by "
                    "',')" +
                        INTEGER_FIX,
                    0},
        BadCellCase{"intOutOfRange", "1,2,3000000000\n", true,
                    "Illegal CSV file: line 1, column 3: the cell \"3000000000\" is out of range: an integer here "
                    "holds -2147483648 to 2147483647; give one in that range",
                    2}),
    [](const auto& info) { return std::string(info.param.name); });

// With skipHeader set, the first line is passed over without being read as numbers, so it may hold
// text.
struct MatrixCase
{
  const char* name;
  std::string text;
  bool skipHeader;
  std::vector<std::vector<double>> rows;
};

class CsvMatrixTest : public ::testing::TestWithParam<MatrixCase>
{};

TEST_P(CsvMatrixTest, Reads)
{
  std::istringstream in(GetParam().text);
  const DoubleTensor t = TextIoUtils::readMatrixFromCsvStream(in, GetParam().skipHeader);
  // rowsOf reads dimensions 0 and 1, so the test must stop here if the order is not 2.
  ASSERT_EQ(t.order(), 2);
  EXPECT_EQ(rowsOf(t), GetParam().rows);
}

// Lines of spaces or tabs are accepted after the last row, and the last row itself needs no
// newline. A byte-order mark is dropped whether a header or a row of numbers follows it. Comparing
// -4e-1 with -0.4 exactly works because both spellings give the same double.
INSTANTIATE_TEST_SUITE_P(
    TextIoUtils, CsvMatrixTest,
    ::testing::Values(MatrixCase{"trailingBlankLines", "1,2\n3,4\n\n \n\t\n", false, {{1, 2}, {3, 4}}},
                      MatrixCase{"crlfWithTrailingBlankLine", "1,2\r\n3,4\r\n\r\n", false, {{1, 2}, {3, 4}}},
                      MatrixCase{"header", "a,b,c\n1,2,3\n", true, {{1, 2, 3}}},
                      MatrixCase{"oneColumn", "1\n2\n3", false, {{1}, {2}, {3}}},
                      MatrixCase{"quotedNumbers", "\"1\",\"2.5\"\r\n", false, {{1, 2.5}}},
                      // As spreadsheet tools write them: a byte-order mark and CR LF line ends.
                      MatrixCase{"byteOrderMarkAndCrlf",
                                 "\xEF\xBB\xBF"
                                 "1,2\r\n3,4\r\n",
                                 false,
                                 {{1, 2}, {3, 4}}},
                      MatrixCase{"byteOrderMarkBeforeHeader",
                                 "\xEF\xBB\xBF"
                                 "a,b\r\n1,2\r\n",
                                 true,
                                 {{1, 2}}},
                      MatrixCase{"blanksAroundNumbers", " 1 ,\t2\t\n+3, -4e-1\n", false, {{1, 2}, {3, -0.4}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is compared as a whole, so a change to the reader's wording has to be made in this
// table too.
struct BadMatrixCase
{
  const char* name;
  std::string text;
  bool skipHeader;
  const char* message;
};

class CsvBadMatrixTest : public ::testing::TestWithParam<BadMatrixCase>
{};

TEST_P(CsvBadMatrixTest, Refused)
{
  std::istringstream in(GetParam().text);
  EXPECT_EQ(errorOf([&] { TextIoUtils::readMatrixFromCsvStream(in, GetParam().skipHeader); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    TextIoUtils, CsvBadMatrixTest,
    ::testing::Values(
        BadMatrixCase{"raggedRow", "1,2\n3\n", false,
                      "Illegal CSV file: all rows must have the same number of columns: line 2 holds 1 values, line 1 "
                      "holds 2; give every row as many values as the first"},
        BadMatrixCase{"raggedRowAfterHeader", "a,b\n1,2\n3,4\n5,6,7\n", true,
                      "Illegal CSV file: all rows must have the same number of columns: line 4 holds 3 values, line 2 "
                      "holds 2; give every row as many values as the first"},
        BadMatrixCase{"blankLineBeforeRow", "1,2\n3,4\n\n5,6\n", false,
                      "Illegal CSV file: line 3 is blank; blank lines may only end the file"},
        BadMatrixCase{"whiteSpaceLineBeforeRow", "a,b\n1,2\n \r\n\n5,6\n", true,
                      "Illegal CSV file: line 3 is blank; blank lines may only end the file"},
        // A cell that is not a number is named by line and column; it used to be read up to its
        // first character that is no part of a number.
        BadMatrixCase{"notANumber", "1,2\n3,x\n", false,
                      "Illegal CSV file: line 2, column 2: the cell \"x\" is not a number"},
        // A ',' at the end of a line opens no cell: the short row names it.
        BadMatrixCase{"trailingDelimiter", "1,2\n3,\n", false,
                      "Illegal CSV file: all rows must have the same number of columns: line 2 holds 1 values, line 1 "
                      "holds 2; a ',' at the end of a line opens no cell: write the missing value (for example its "
                      "column's mean) or remove the row"},
        // A row too long is not helped by a value written before its final ','.
        BadMatrixCase{"trailingDelimiterAfterTooMany", "1,2\n3,4,5,\n", false,
                      "Illegal CSV file: all rows must have the same number of columns: line 2 holds 3 values, line 1 "
                      "holds 2; give every row as many values as the first"},
        BadMatrixCase{"blankCell", "1, \t,3\n", false,
                      "Illegal CSV file: line 1, column 2: the cell is empty; every cell must hold a number: fill it "
                      "in (a missing value, for example, with its column's mean) or remove the row"},
        BadMatrixCase{"trailingText", "1,2\n3,2abc\n", false,
                      "Illegal CSV file: line 2, column 2: the cell \"2abc\" is not a number"},
        BadMatrixCase{"semicolons", "1;10\n2;20\n", false,
                      "Illegal CSV file: line 1, column 1: the cell \"1;10\" is not a number (cells are separated by "
                      "',')"},
        BadMatrixCase{
            "tabs", "a\tb\n1\t10\n", true,
            "Illegal CSV file: line 2, column 1: the cell \"1\\x0910\" is not a number (cells are separated by "
            "',')"},
        BadMatrixCase{
            "outOfRange", "1,1e999\n", false,
            "Illegal CSV file: line 1, column 2: the cell \"1e999\" is out of range: a number here is read as a "
            "double, which holds magnitudes up to 1.7976931348623157e+308; scale the column down (write it "
            "in a larger unit)"},
        BadMatrixCase{"byteOrderMarkInside",
                      "1,2\n\xEF\xBB\xBF"
                      "3,4\n",
                      false,
                      "Illegal CSV file: line 2, column 1: the cell \"\xEF\xBB\xBF"
                      "3\" is not a number"},
        BadMatrixCase{"empty", "", false,
                      "Illegal CSV file: could not read any row, file must start with a valid row of values"},
        BadMatrixCase{"headerOnly", "a,b\n", true,
                      "Illegal CSV file: could not read any row, file must start with a valid row of values"},
        BadMatrixCase{"onlyBlankLines", "\n \n", false,
                      "Illegal CSV file: could not read any row, file must start with a valid row of values"},
        BadMatrixCase{"startsWithEmptyLine", "\n1,2\n", false,
                      "Illegal CSV file: line 1 is blank; blank lines may only end the file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextIoUtilsTest, MatrixLineNumbersStartWhereTheCallerSays)
{
  // A caller that read the header itself counts the data from line 2.
  std::istringstream in("1,2\n\n3,4\n");
  EXPECT_EQ(errorOf([&] { TextIoUtils::readMatrixFromCsvStream(in, false, 2); }),
            "Illegal CSV file: line 3 is blank; blank lines may only end the file");
}

// A cell refused by parseCsvLine is named by its line (as the caller counts it) and column, and
// quoted with its control characters escaped (a NUL used to end the message).
TEST(TextIoUtilsTest, ParseCsvLineNamesTheLineAndColumn)
{
  // The length 8 is given because the string holds a NUL; without it the text would end after the
  // x. It counts the characters from 4 to the newline and must change with the literal.
  std::istringstream in(std::string("4,2,x\0y\n", 8));
  std::vector<int> vals;
  EXPECT_EQ(errorOf([&] { TextIoUtils::parseCsvLine(vals, in, ',', 7); }),
            "Illegal CSV file: line 7, column 3: the cell \"x\\x00y\" is not an integer: write one whole number in "
            "it, in base 10 (such as 42 or -7)");
  // A line of another delimiter names no separator.
  std::istringstream semicolons("4;2,5\n");
  // With ';' as delimiter the comma belongs to the cell, so "2,5" is one cell in column 2. No line
  // number is passed here, and counting starts at 1.
  EXPECT_EQ(errorOf([&] { TextIoUtils::parseCsvLine(vals, semicolons, ';'); }),
            "Illegal CSV file: line 1, column 2: the cell \"2,5\" is not an integer: write one whole number in it, in "
            "base 10 (such as 42 or -7)");
}

// The line with the bad cell has been taken from the stream completely, so a caller that catches
// the error finds the next row, not the rest of the failing one.
TEST(TextIoUtilsTest, ConversionFailureInMatrixLeavesStreamAfterFailingLine)
{
  std::istringstream in("1,2\n3,x\n5,6\n");
  EXPECT_THROW(TextIoUtils::readMatrixFromCsvStream(in, false), std::runtime_error);
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "5,6");
}

TEST(TextIoUtilsTest, WriteUsesStreamFormatting)
{
  // A fresh stream prints six significant digits, so 0.1234567 is shortened to 0.123457. The
  // writer leaves precision to the caller, and a value with more digits survives only if the
  // caller raises it, as the second half does with 17.
  std::ostringstream out;
  TextIoUtils::writeMatrixToCsv(matrix({{1, 2.5}, {3, 0.1234567}}), out);
  EXPECT_EQ(out.str(), "1,2.5\n3,0.123457\n");

  std::ostringstream precise;
  precise.precision(17);
  TextIoUtils::writeMatrixToCsv(matrix({{0.1, 2}}), precise);
  EXPECT_EQ(precise.str(), "0.10000000000000001,2\n");
}

TEST(TextIoUtilsTest, WriteRefusesOtherOrders)
{
  // A tensor of order 1 has no rows and columns to write. The search begins at the colon because
  // other text precedes the assertion in the message.
  std::ostringstream out;
  const std::string text = errorOf([&] { TextIoUtils::writeMatrixToCsv(DoubleTensor({4}), out); });
  EXPECT_NE(text.find(": Assertion failed: dt.order() == 2"), std::string::npos) << text;
}

TEST(TextIoUtilsTest, CsvMatrixStreamRoundTrip)
{
  // These values need no more than six significant digits, so the text form loses nothing and the
  // matrix read back can be compared exactly.
  const DoubleTensor t = matrix({{1, -2, 3.25}, {4e-3, 5, 6}});
  auto stream = TextIoUtils::getCsvMatrixStream(t);
  EXPECT_EQ(stream->str(), "1,-2,3.25\n0.004,5,6\n");
  // Calling str() above did not move the read position, so the stream is still read from its first
  // row.
  EXPECT_EQ(rowsOf(TextIoUtils::readMatrixFromCsvStream(*stream, false)), rowsOf(t));
}

TEST(TextIoUtilsTest, FileRoundTripReplacesExistingFile)
{
  ScratchDir dir;
  const std::string path = dir.file("m.csv");
  {
    // The old file is larger than the new matrix, so rows left over from it would show in the
    // result. The inner block closes the stream, which puts the old text on disk before the file
    // is written again.
    std::ofstream old(path);
    old << "9,9,9\n9,9,9\n9,9,9\n9,9,9\n";
  }
  const DoubleTensor t = matrix({{1, 2}, {3, 4}});
  TextIoUtils::writeMatrixToCsv(t, path);
  EXPECT_EQ(rowsOf(TextIoUtils::readMatrixFromCsvFile(path, false)), rowsOf(t));

  // A missing file and a missing parent directory give the same system reason, once for reading
  // and once for writing. The path is part of the expected text, so it is built from the scratch
  // directory.
  const std::string missing = dir.file("missing.csv");
  EXPECT_EQ(errorOf([&] { TextIoUtils::readMatrixFromCsvFile(missing, false); }),
            "Failed to open file " + missing + ": No such file or directory");
  const std::string badDir = dir.file("no/such/dir.csv");
  EXPECT_EQ(errorOf([&] { TextIoUtils::writeMatrixToCsv(t, badDir); }),
            "Failed to open file " + badDir + ": No such file or directory");
}

TEST(TextIoUtilsTest, RemoveWhiteSpaces)
{
  // Holds the six standard white-space characters, with blanks at both ends, so removal is checked
  // inside the text as well as around it.
  std::string s = " a\tb\nc\vd\fe\rf g ";
  TextIoUtils::removeWhiteSpaces(s);
  EXPECT_EQ(s, "abcdefg");
}

TEST(TextIoUtilsTest, ReadNextNonWhiteSpace)
{
  std::istringstream in(" \n\t {rest");
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in, '{'), '{');
  // Getting r here shows that the brace was taken from the stream and not just looked at.
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in), 'r');

  std::istringstream bad(" x");
  EXPECT_EQ(errorOf([&] { TextIoUtils::readNextNonWhiteSpace(bad, '{'); }),
            "Read failed. '{' charecter was expected. Got: 'x'.");

  // Reaching the end is no error when no character was asked for: the end-of-file value comes back
  // cast to char. With an expected character, as below, the same situation throws.
  std::istringstream empty("  ");
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(empty), static_cast<char>(std::char_traits<char>::eof()));
  std::istringstream empty2("");
  // Just the start of the message is compared, since the rest would quote the character that was
  // not there.
  EXPECT_EQ(errorOf([&] { TextIoUtils::readNextNonWhiteSpace(empty2, '}'); }).rfind("Read failed. '}'", 0), 0u);
}
