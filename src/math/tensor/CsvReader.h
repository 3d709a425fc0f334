#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

/// CsvReader reads one CSV input line by line in the system's one CSV dialect, counting the lines
/// for its messages. Every CSV reader of the system (matrices, analysis data, tables, centroids,
/// transactions, sorting networks, record-linkage records and nicknames) reads through it, so
/// that a file reads alike whatever tool wrote it:
/// - a UTF-8 byte-order mark at the start of the input is skipped, and a line may end in CR LF
///   as well as in LF: neither is part of a cell;
/// - a line is split at every delimiter (quotes do not protect a delimiter); each cell loses one
///   trailing and then one leading double quote; no white space is trimmed; consecutive
///   delimiters give an empty cell, a delimiter at the end of the line gives no empty last cell
///   and an empty line gives no cells;
/// - a number is a cell that holds a decimal number and nothing else but blanks (spaces, tabs)
///   around it: "2abc" and "1;10" are refused, not read as 2 and 1.
/// A failing read of the input is thrown by the input (FileInputStream), never taken for its end.
class CsvReader
{
public:
  /// @param in The input, read from its current position, which counts as the input's start.
  /// @param delimiter The cell separator.
  /// @param firstLineNumber The number of the input's first line in messages.
  explicit CsvReader(std::istream& in, char delimiter = ',', int firstLineNumber = 1);

  /// Reads the next line without its line end (and without the byte-order mark on the first).
  /// @return false at the end of the input.
  bool readLine(std::string& line);

  /// Reads the next line split into cells (the vector is cleared first).
  /// @return false at the end of the input.
  bool readCells(std::vector<std::string>& cells);

  /// Reads the header line: one cell per column.
  /// @throws std::runtime_error "Illegal CSV file: the header line is missing (the input is
  ///         empty)" or "Illegal CSV file: the header line (line <n>) is empty".
  std::vector<std::string> readHeader();

  /// Returns the number of the line read last (firstLineNumber - 1 before the first).
  int lineNumber() const { return line; }

  /// Returns the cells of one line (without its line end) split as above.
  static std::vector<std::string> splitLine(std::string_view text, char delimiter);

  /// Returns the number a cell holds.
  /// @throws std::invalid_argument "not a number" for a cell that holds anything else;
  ///         std::out_of_range "out of range" for a number a double cannot hold.
  static double parseDouble(std::string_view cell);

  /// Returns the base-10 integer a cell holds.
  /// @throws std::invalid_argument "not an integer" for a cell that holds anything else;
  ///         std::out_of_range "out of range" for an integer an int cannot hold.
  static int parseInt(std::string_view cell);

  /// Returns "the cell "<cell>" is not a number" (or "... is out of range" for reason
  /// "out of range"), with a hint when the cell holds a ';' or a tab (another delimiter than ',').
  static std::string cellRefusal(std::string_view cell, const std::string& reason);

  /// Refuses column names that a header names twice or that are not valid UTF-8, naming the
  /// columns by position (from 1).
  /// @throws std::runtime_error "Illegal CSV file: the header names the column "<name>" twice
  ///         (columns <i> and <j>)" or "Illegal CSV file: the name of column <i> is not valid
  ///         UTF-8: "<name>"" (bytes that are not UTF-8 shown as \xNN).
  static void checkColumnNames(const std::vector<std::string>& names);

private:
  std::istream& in;
  char delimiter;
  int line;
  bool atStart = true;
};

} // namespace orvane
