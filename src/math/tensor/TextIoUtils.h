#pragma once

#include "math/tensor/DoubleTensor.h"

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class CsvReader;

/// TextIoUtils is the system's one CSV dialect (CsvReader) for whole lines and matrices, and its
/// small text-scanning helpers.
///
/// A line is split at every delimiter (quotes do not protect a delimiter); each cell loses one
/// trailing and then one leading double quote; no white space is trimmed. Consecutive
/// delimiters give an empty cell, a delimiter at the end of the line gives no empty last cell
/// and an empty line gives no cells. A line may end in CR LF, and a UTF-8 byte-order mark may
/// start the input: neither is part of a cell.
class TextIoUtils
{
public:
  /// A further check of a matrix cell that holds a number: given the cell's column (from 0), its
  /// text and its value, returns "" to accept it, or the refusal that follows "line <n>, column
  /// <c>: " (what is wrong and the fix).
  using CellCheck = std::function<std::string(std::size_t column, std::string_view cell, double value)>;

  /// Reads one line and splits it into cells (the vector is cleared first). The line is read as
  /// an input of its own: a byte-order mark at its start is dropped, as its line end is.
  /// @param lineNumber The number of the line in messages.
  /// @return true when a line was read, false at the end of the input.
  /// @throws CsvReader::readLine's errors for a line or a cell beyond its bound.
  static bool parseCsvLine(std::vector<std::string>& cells, std::istream& in, char delimiter, int lineNumber = 1);

  /// As above, converting each cell to a double: a cell must hold a number and nothing else but
  /// blanks around it (CsvReader::parseDouble). Cells before a failing one stay in vals.
  /// @throws std::runtime_error "Illegal CSV file: line <n>, column <c>: the cell "<cell>" is not a
  ///         number: write one number in it (such as 1.5 or -3e2)" (or "is out of range: ..." with a
  ///         double's range), the cell quoted through CsvReader::excerpt (CsvReader::cellRefusal) and
  ///         the path of a file (FileInputStream) first, "<path>: "; CsvReader::readLine's errors.
  static bool parseCsvLine(std::vector<double>& vals, std::istream& in, char delimiter, int lineNumber = 1);

  /// As above, converting each cell to an int in base 10 (CsvReader::parseInt).
  /// @throws std::runtime_error "Illegal CSV file: line <n>, column <c>: the cell "<cell>" is not an
  ///         integer: write one whole number in it, in base 10 (such as 42 or -7)" (or "is out of
  ///         range: ..." with an int's range), as above.
  static bool parseCsvLine(std::vector<int>& vals, std::istream& in, char delimiter, int lineNumber = 1);

  /// Reads a matrix of doubles separated by "," up to the end of the input. Blank lines (empty
  /// or white space only) may end the input; one followed by a row is refused, so that no row is
  /// silently lost.
  /// @param skipHeader Discard the first line.
  /// @param firstLineNumber The number of the input's first line in messages (2 when the caller
  ///        has read a header line itself).
  /// @param check A further check of each number read, as readMatrixFromCsv's.
  /// @return A 2-D tensor of shape [rows, columns].
  /// @throws as readMatrixFromCsv.
  static DoubleTensor readMatrixFromCsvStream(std::istream& in, bool skipHeader, int firstLineNumber = 1,
                                              const CellCheck& check = {});

  /// Reads the rest of a CSV input as a matrix, as readMatrixFromCsvStream does. The cells of a
  /// row are split as CsvReader::splitLine splits them: a final ',' opens no cell.
  /// @param columnNames The names the header gave the columns (their line is the one before the
  ///        first row), or none for an input without a header. Given, every row must hold as many
  ///        cells as there are names, and the refusal of an empty cell names its column.
  /// @param check When given, called for every cell that holds a number; a refusal it returns is
  ///        thrown as reader.refusalStart() + "line <n>, column <c>: " + the refusal.
  /// @throws std::runtime_error reader.refusalStart() ("<path>: Illegal CSV file: " for a file,
  ///         "Illegal CSV file: " otherwise) followed by "line <n> is blank; blank lines may only
  ///         end the file", "line <n> holds <k> cells, while the header (line <h>) names <m>
  ///         columns; write one cell per column: ..." (with columnNames; a short line that ends in
  ///         ',' says instead that such a ',' opens no cell), "line <n>, column <c>[ ("<name>")]: the cell is empty;
  ///         every cell must hold a number: ..." for a cell of nothing or of blanks only, "line <n>,
  ///         column <c>: the cell "<cell>" is not a number" (or "is out of range: ..." with a double's range),
  ///         "all rows must have the same number of columns: line <n> holds <k> values, line <f>
  ///         holds <m>; give every row as many values as the first" (without columnNames), "the
  ///         file holds the header (line <h>) and no row of values: add the rows of data under the
  ///         header" (with columnNames), "could not read any row, file must start with a valid row
  ///         of values" (without) or "matrix too large: line <n> passes 2147483647 values";
  ///         CsvReader::readLine's errors for a line or a cell beyond its bound; the input's read
  ///         errors; check's refusals. Nothing is returned on a failure and the input stays after the
  ///         failing line.
  static DoubleTensor readMatrixFromCsv(CsvReader& reader, const std::vector<std::string>& columnNames = {},
                                        const CellCheck& check = {});

  /// Opens a CSV data file (FileUtils::openIfstream, DATA_READ_LIMIT) and reads a matrix from it
  /// as readMatrixFromCsvStream does.
  /// @throws std::runtime_error "Failed to open file <path>: <reason>", the reading errors of
  ///         FileInputStream, or the errors of readMatrixFromCsvStream.
  static DoubleTensor readMatrixFromCsvFile(const std::string& path, bool skipHeader);

  /// Writes each row of a 2-D tensor as values separated by "," in the stream's number format,
  /// then a newline (flushed).
  /// @throws assert_error "dt.order() == 2" for another order.
  static void writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out);

  /// Writes a 2-D tensor as CSV into a file, replacing an existing one only once the new one is
  /// complete (a failed write keeps it; a symbolic link at the path is refused).
  /// @throws std::runtime_error "Failed to open file <path>"; the stream's failure exception on a write error.
  static void writeMatrixToCsv(const DoubleTensor& dt, const std::string& path);

  /// Returns a stream holding the CSV text of a 2-D tensor.
  static std::shared_ptr<std::istringstream> getCsvMatrixStream(const DoubleTensor& dt);

  /// Removes every space, tab, newline, vertical tab, form feed and carriage return in place.
  static void removeWhiteSpaces(std::string& str);

  /// Skips white space and returns the next character, consumed (EOF cut to a char at the end).
  static char readNextNonWhiteSpace(std::istream& in);

  /// As above, checking the character.
  /// @throws std::invalid_argument "Read failed. '<expected>' charecter was expected. Got: '<c>'."
  static char readNextNonWhiteSpace(std::istream& in, char expected);
};

} // namespace orvane
