#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

/// CsvReader reads one CSV input line by line in the system's common CSV dialect, counting the
/// lines for its messages. The analysis data, tables, k-means centroids, AML transactions,
/// sorting networks and CSV matrices read through it as it stands:
/// - a UTF-8 byte-order mark at the start of the input is skipped, and a line may end in CR LF
///   as well as in LF: neither is part of a cell;
/// - a line is split at every delimiter (quotes do not protect a delimiter); each cell loses one
///   trailing and then one leading double quote; no white space is trimmed; consecutive
///   delimiters give an empty cell, a delimiter at the end of the line gives no empty last cell
///   and an empty line gives no cells;
/// - blank lines may only end the data: the readers refuse one before a row, naming it (a
///   sorting network takes none);
/// - a number is a cell that holds a decimal number and nothing else but blanks (spaces, tabs)
///   around it: "2abc" and "1;10" are refused, not read as 2 and 1.
/// Record-linkage record files are the exception: they take its lines (byte-order mark, CR LF,
/// bounds) but split them themselves, as Python's csv.writer writes them: UTF-8 text, a quoted
/// field may hold commas, and "" or \" inside it stands for a double quote; blank lines are
/// skipped anywhere; a header row, an empty file (or one of blank lines only) and bytes that are
/// not UTF-8 are refused (er/preprocessing/Preprocessor.h).
/// A failing read of the input is thrown by the input (FileInputStream), never taken for its end.
///
/// A line holds at most maxLineBytes bytes and a cell at most maxCellBytes (far above any real
/// row or value): a longer one is refused as soon as the bound is passed, naming the line (and
/// the column), so that no reader holds more of it than the bound. Every refusal starts with
/// refusalStart(): the file's path when the input is a file (FileInputStream), then "Illegal CSV
/// file: ", and names lines and columns from 1. A message quotes a cell or a line through excerpt,
/// which cuts it short and escapes control characters.
class CsvReader
{
public:
  /// The most bytes of a line, without its line end: 64 MiB.
  static constexpr std::size_t maxLineBytes = std::size_t{64} << 20;
  /// The most bytes of a cell: 1 MiB.
  static constexpr std::size_t maxCellBytes = std::size_t{1} << 20;
  /// The most bytes of a cell or line that a message quotes.
  static constexpr std::size_t excerptBytes = 40;

  /// @param in The input, read from its current position, which counts as the input's start; a
  ///        FileInputStream gives its path to the messages.
  /// @param delimiter The cell separator.
  /// @param firstLineNumber The number of the input's first line in messages.
  explicit CsvReader(std::istream& in, char delimiter = ',', int firstLineNumber = 1);

  /// Returns the path of the file read (the input is a FileInputStream), or "" for another input.
  const std::string& getSource() const { return source; }

  /// Returns the start of every refusal of this input: "<path>: Illegal CSV file: " for a file,
  /// "Illegal CSV file: " otherwise.
  std::string refusalStart() const;

  /// Reads the next line without its line end (and without the byte-order mark on the first).
  /// @return false at the end of the input.
  /// @throws std::runtime_error refusalStart() + "line <n> is longer than 64 MiB (67108864
  ///         bytes), the most a line may hold" as soon as the line passes maxLineBytes (the input
  ///         then stands inside it), and refusalStart() + "line <n>, column <c>: the cell
  ///         "<excerpt>" is longer than 1 MiB (1048576 bytes), the most a cell may hold" for a cell
  ///         (split at the delimiter) beyond maxCellBytes.
  bool readLine(std::string& line);

  /// Reads the next line split into cells (the vector is cleared first).
  /// @return false at the end of the input.
  /// @throws as readLine.
  bool readCells(std::vector<std::string>& cells);

  /// Reads the header line: one cell per column.
  /// @param withoutHeader What a file without a header should do instead, for the message that
  ///        refuses a header of numbers.
  /// @throws std::runtime_error "Illegal CSV file: the header line is missing (the input is
  ///         empty)", "Illegal CSV file: the header line (line <n>) is empty", or "Illegal CSV
  ///         file: the header line (line <n>) holds only numbers ("<first cell>", ...), as a row
  ///         of data does: the first line must name the columns. For a file without a header,
  ///         <withoutHeader>."; readLine's errors.
  std::vector<std::string> readHeader(const std::string& withoutHeader = "add a first line naming the columns");

  /// Returns the number of the line read last (firstLineNumber - 1 before the first).
  int lineNumber() const { return line; }

  /// Returns the cells of one line (without its line end) split as above.
  static std::vector<std::string> splitLine(std::string_view text, char delimiter);

  /// Returns the number a cell holds; one below a double's smallest magnitude ("1e-400") is 0 with
  /// its sign, as numpy and pandas read it.
  /// @throws std::invalid_argument "not a number" for a cell that holds anything else;
  ///         std::out_of_range "out of range: a number here is read as a double, which holds
  ///         magnitudes up to 1.7976931348623157e+308; scale the column down (write it in a larger
  ///         unit)" for a number beyond a double.
  static double parseDouble(std::string_view cell);

  /// Returns the base-10 integer a cell holds.
  /// @throws std::invalid_argument "not an integer" for a cell that holds anything else;
  ///         std::out_of_range "out of range: an integer here holds -2147483648 to 2147483647;
  ///         give one in that range" for an integer an int cannot hold.
  static int parseInt(std::string_view cell);

  /// Returns text for a message: whole when it holds at most excerptBytes bytes, otherwise its
  /// first excerptBytes bytes (not cutting a UTF-8 character) then "... (<n> bytes)". Bytes that
  /// are not UTF-8 and the bytes of control characters (U+0000 to U+001F, U+007F to U+009F) are
  /// shown as \xNN, a backslash as \\, so that a NUL cuts no message short and no byte
  /// reaches a terminal as a command.
  static std::string excerpt(std::string_view text);

  /// Returns "the cell "<excerpt>" is not a number" (or "... is out of range" for reason
  /// "out of range"), with a hint when the cell holds a ';' or a tab (another delimiter than ',').
  static std::string cellRefusal(std::string_view cell, const std::string& reason);

  /// Returns the refusal of a file that ends after its header (line headerLine) and blank lines:
  /// "the file holds the header (line <h>) and no row of values: add the rows of data under the
  /// header".
  static std::string headerOnlyText(int headerLine);

  /// Returns the fix of a row of cells cells where the header has columns columns (they differ):
  /// "; write one cell per column: remove the extra cells, or add their columns to the header" for
  /// a longer row, "; write one cell per column: fill in the missing values (for example with
  /// their column's mean) or remove the row" for a shorter one.
  static std::string cellCountFix(std::size_t cells, std::size_t columns);

  /// Refuses column names of the header line read last that are empty or blanks only, that a header names twice, that
  /// are not valid UTF-8 or that hold a control character, naming the columns by position (from 1).
  /// @throws std::runtime_error refusalStart() + "line <n>, column <i>: the column name is empty;
  ///         name every column in the header" (for blanks too), "line <n>: the header names the column "<name>"
  ///         twice (columns <i> and <j>)", "line <n>, column <i>: the column name "<name>" is not
  ///         valid UTF-8" or "line <n>, column <i>: the column name "<name>" holds a control
  ///         character; remove it", the names quoted through excerpt.
  void checkColumnNames(const std::vector<std::string>& names) const;

private:
  // refuse throws std::runtime_error(refusalStart() + text).
  [[noreturn]] void refuse(const std::string& text) const;

  std::istream& in;
  std::string source;
  char delimiter;
  int line;
  bool atStart = true;
};

} // namespace orvane
