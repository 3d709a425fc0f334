/*
 * Turns CSV text into cells, numbers or matrices, writes matrices back, and scans streams past
 * white space. The matrix readers funnel into one loop that takes lines from a CsvReader, splits
 * and converts them, and collects rows until the input ends; the tensor is built only after the
 * last line has passed. Refusals carry the line, and the column where one cell is at fault, so the
 * reader's line count must stay in step with the input. The file variants wrap the stream
 * variants, adding the file's name to errors or the replacement of the old file.
 */
#include "math/tensor/TextIoUtils.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/AtomicFileWriter.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "math/tensor/CsvReader.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace orvane {

namespace {

// Compares with fixed characters, so the result does not depend on the locale and a negative char
// value is harmless, unlike with std::isspace.
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// parseAndConvert splits a line and converts each cell, appending to vals; the first failure is
// refused as a matrix cell is (CsvReader::cellRefusal, with the line and the column, the file
// first), then the fix: what the cell should hold (fix), unless the conversion's own reason (a
// number beyond the type's range) names it.
template <class T, class Convert>
bool parseAndConvert(std::vector<T>& vals, std::istream& in, char delimiter, int lineNumber, const std::string& fix,
                     Convert convert)
{
  // Cleared before reading, so the vector is empty, not stale, when the input has ended and false
  // is returned.
  vals.clear();
  std::vector<std::string> cells;
  CsvReader reader(in, delimiter, lineNumber);
  if (!reader.readCells(cells))
    return false;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    try {
      vals.push_back(convert(cells[c]));
    } catch (const std::out_of_range& e) {
      throw std::runtime_error(reader.refusalStart() + "line " + std::to_string(lineNumber) + ", column " +
                               std::to_string(c + 1) + ": " + CsvReader::cellRefusal(cells[c], e.what()));
    } catch (const std::exception& e) {
      // The separators the refusal names are ','; a line of another delimiter names none.
      const std::string cell = delimiter == ',' ? CsvReader::cellRefusal(cells[c], e.what())
                                                : "the cell \"" + CsvReader::excerpt(cells[c]) + "\" is " + e.what();
      throw std::runtime_error(reader.refusalStart() + "line " + std::to_string(lineNumber) + ", column " +
                               std::to_string(c + 1) + ": " + cell + fix);
    }
  }
  return true;
}

} // namespace

bool TextIoUtils::parseCsvLine(std::vector<std::string>& cells, std::istream& in, char delimiter, int lineNumber)
{
  return CsvReader(in, delimiter, lineNumber).readCells(cells);
}

bool TextIoUtils::parseCsvLine(std::vector<double>& vals, std::istream& in, char delimiter, int lineNumber)
{
  // The fix text starts with its own ": " because it is appended directly to the description of
  // the cell.
  return parseAndConvert(vals, in, delimiter, lineNumber, ": write one number in it (such as 1.5 or -3e2)",
                         [](const std::string& cell) { return CsvReader::parseDouble(cell); });
}

bool TextIoUtils::parseCsvLine(std::vector<int>& vals, std::istream& in, char delimiter, int lineNumber)
{
  return parseAndConvert(vals, in, delimiter, lineNumber,
                         ": write one whole number in it, in base 10 (such as 42 or -7)",
                         [](const std::string& cell) { return CsvReader::parseInt(cell); });
}

DoubleTensor TextIoUtils::readMatrixFromCsvStream(std::istream& in, bool skipHeader, int firstLineNumber,
                                                  const CellCheck& check)
{
  CsvReader reader(in, ',', firstLineNumber);
  std::string header;
  // The header is read through the same reader as the rows. The result is ignored: an input
  // without lines is refused later for having no row.
  if (skipHeader)
    reader.readLine(header);
  return readMatrixFromCsv(reader, {}, check);
}

DoubleTensor TextIoUtils::readMatrixFromCsv(CsvReader& reader, const std::vector<std::string>& columnNames,
                                            const CellCheck& check)
{
  // Taken before any row is read, while the reader's last line is still the header; later messages
  // quote this number.
  const int headerLine = reader.lineNumber();
  std::vector<std::vector<double>> rows;
  int firstRowLine = 0;
  int firstBlankLine = 0;
  std::string line;
  while (reader.readLine(line)) {
    const int lineNo = reader.lineNumber();
    // Blank lines (nothing but white space) may only end the data: one before a row would
    // silently cut the rows after it off.
    if (std::all_of(line.begin(), line.end(), isWhiteSpace)) {
      if (firstBlankLine == 0)
        firstBlankLine = lineNo;
      continue;
    }
    if (firstBlankLine != 0)
      throw std::runtime_error(reader.refusalStart() + "line " + std::to_string(firstBlankLine) +
                               " is blank; blank lines may only end the file");
    // A ',' at the end of a line opens no cell (a trailing delimiter is allowed): a row whose count
    // is short by it names that, since the writer may have meant an empty last cell.
    const std::vector<std::string> cells = CsvReader::splitLine(line, ',');
    const auto trailingDelimiter = [&](std::size_t expected) -> std::string {
      // line.back() needs a non-empty line, which holds here because empty lines count as blank
      // and were skipped above. With three columns expected, "1,2," has two cells and gets this
      // hint, while "1,2" gets the general advice.
      return line.back() == ',' && cells.size() < expected
                 ? "; a ',' at the end of a line opens no cell: write the missing value (for example its column's "
                   "mean) or remove the row"
                 : "";
    };
    const auto headerFix = [&](std::size_t expected) {
      const std::string trailing = trailingDelimiter(expected);
      return trailing.empty() ? CsvReader::cellCountFix(cells.size(), expected) : trailing;
    };
    const auto rowFix = [&](std::size_t expected) {
      const std::string trailing = trailingDelimiter(expected);
      return trailing.empty() ? std::string("; give every row as many values as the first") : trailing;
    };
    const auto cellCount = [](std::size_t count) { return std::to_string(count) + (count == 1 ? " cell" : " cells"); };
    // Has to pass before the cells are visited: it guarantees that columnNames[c] exists for the
    // empty-cell message below.
    if (!columnNames.empty() && cells.size() != columnNames.size())
      throw std::runtime_error(reader.refusalStart() + "line " + std::to_string(lineNo) + " holds " +
                               cellCount(cells.size()) + ", while the header (line " + std::to_string(headerLine) +
                               ") names " + std::to_string(columnNames.size()) + " columns" +
                               headerFix(columnNames.size()));
    std::vector<double> row;
    row.reserve(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::string place = "line " + std::to_string(lineNo) + ", column " + std::to_string(c + 1);
      // Tested ahead of the conversion so that a blank cell gets advice on missing values instead
      // of a failed number parse.
      if (std::all_of(cells[c].begin(), cells[c].end(), isWhiteSpace))
        throw std::runtime_error(
            reader.refusalStart() + place +
            (columnNames.empty() ? "" : " (\"" + CsvReader::excerpt(columnNames[c]) + "\")") +
            ": the cell is empty; every cell must hold a number: fill it in (a missing value, for example, with its "
            "column's mean) or remove the row");
      try {
        row.push_back(CsvReader::parseDouble(cells[c]));
      } catch (const std::exception& e) {
        throw std::runtime_error(reader.refusalStart() + place + ": " + CsvReader::cellRefusal(cells[c], e.what()));
      }
      // Runs after the conversion, since the check receives the parsed value as well as the text.
      // An empty answer accepts the cell.
      if (check) {
        const std::string refusal = check(c, cells[c], row.back());
        if (!refusal.empty())
          throw std::runtime_error(reader.refusalStart() + place + ": " + refusal);
      }
    }
    // The first row fixes the width for the rest. When column names are given, the count test
    // above has already made the widths equal.
    if (rows.empty()) {
      firstRowLine = lineNo;
    } else if (row.size() != rows.front().size()) {
      throw std::runtime_error(reader.refusalStart() + "all rows must have the same number of columns: line " +
                               std::to_string(lineNo) + " holds " + std::to_string(row.size()) + " values, line " +
                               std::to_string(firstRowLine) + " holds " + std::to_string(rows.front().size()) +
                               rowFix(rows.front().size()));
    }
    // Counts the row about to be added, in size_t, so the matrix cannot grow past an int's range
    // before the sizes are cast below. With 3 columns, 715827882 rows fit (2147483646 values) and
    // the next one is refused.
    if ((rows.size() + 1) * row.size() > static_cast<std::size_t>(INT_MAX))
      throw std::runtime_error(reader.refusalStart() + "matrix too large: line " + std::to_string(lineNo) + " passes " +
                               std::to_string(INT_MAX) + " values");
    rows.push_back(std::move(row));
  }
  // An input without rows gets a message that depends on whether a header was read: the first
  // points at the header line, the second asks for a valid row.
  if (rows.empty() && !columnNames.empty())
    throw std::runtime_error(reader.refusalStart() + CsvReader::headerOnlyText(headerLine));
  if (rows.empty())
    throw std::runtime_error(reader.refusalStart() +
                             "could not read any row, file must start with a valid row of values");
  DoubleTensor res({static_cast<int>(rows.size()), static_cast<int>(rows.front().size())});
  res.init(rows);
  return res;
}

DoubleTensor TextIoUtils::readMatrixFromCsvFile(const std::string& path, bool skipHeader)
{
  // The stream is declared outside the try block because the handler still needs it to name the
  // file. No return follows the handler, so rethrowNamingFile has to leave by throwing.
  FileInputStream in = FileUtils::openIfstream(path, std::ios::in, std::ios::badbit, DATA_READ_LIMIT);
  try {
    return readMatrixFromCsvStream(in, skipHeader);
  } catch (...) {
    in.rethrowNamingFile();
  }
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out)
{
  always_assert(dt.order() == 2);
  const int rows = dt.getDimSize(0);
  const int cols = dt.getDimSize(1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Written before each value but the first, so no line ends in a delimiter, which the reader
      // would not count as a cell.
      if (c > 0)
        out << ",";
      out << dt.at(r, c);
    }
    out << std::endl;
  }
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, const std::string& path)
{
  // Written beside the file and renamed over it when complete: a failed write keeps the old file.
  AtomicFileWriter out(path, 0666);
  writeMatrixToCsv(dt, out);
  // Reached only if the writing did not throw; an exception skips it and the old file stays in
  // place.
  out.commit();
}

std::shared_ptr<std::istringstream> TextIoUtils::getCsvMatrixStream(const DoubleTensor& dt)
{
  // A new stream has the default number format of six significant digits: 0.12345678 is written as
  // 0.123457, and a matrix read back from this text holds the rounded value.
  std::ostringstream out;
  writeMatrixToCsv(dt, out);
  return std::make_shared<std::istringstream>(out.str());
}

void TextIoUtils::removeWhiteSpaces(std::string& str)
{
  // remove_if moves the kept characters to the front in their order and erase cuts off the
  // leftover tail.
  str.erase(std::remove_if(str.begin(), str.end(), isWhiteSpace), str.end());
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in)
{
  // Held as an int so that the end of the input can be told from a real character; the test for it
  // comes before the cast to char, and so ends the loop.
  int c = in.get();
  while (c != std::char_traits<char>::eof() && isWhiteSpace(static_cast<char>(c)))
    c = in.get();
  return static_cast<char>(c);
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in, char expected)
{
  const char c = readNextNonWhiteSpace(in);
  // The character has already been consumed, so after a mismatch the stream stands behind it.
  if (c != expected)
    throw std::invalid_argument(std::string("Read failed. '") + expected + "' charecter was expected. Got: '" + c +
                                "'.");
  return c;
}

} // namespace orvane
