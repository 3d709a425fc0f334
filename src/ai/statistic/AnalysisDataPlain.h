#pragma once

#include "hebase/utils/Printable.h"
#include "math/tensor/DoubleTensor.h"

#include <iostream>
#include <string>
#include <vector>

namespace orvane {

class CsvReader;

/// AnalysisDataPlain is a numeric table in the clear, read from a CSV file: one column per
/// feature, one row per record, every column named. It is the input of AnalysisData, which
/// encrypts it for the statistics.
///
/// The CSV dialect is CsvReader's: cells split at ',', a leading and a trailing double quote
/// removed from each cell, CR LF line ends and a UTF-8 byte-order mark read as their writer
/// meant. With a header the first line names the columns, each once, in UTF-8 and without control
/// characters; without one the columns are named "COL_0", "COL_1", .... Blank lines may end the
/// input, but not stand before a row. Every cell must hold a finite number and nothing else, every row the same
/// number of values, and a header as many names as the rows hold values; a header of numbers
/// only is refused (it would be a row of data taken for names), as are names that the saved
/// AnalysisData could not load back (longer than 1024 bytes, more than 100000).
class AnalysisDataPlain : public Printable
{
public:
  /// Reads the CSV file at path.
  /// @throws std::runtime_error "Failed to open file <path>: <reason>"; "Failed to read file
  ///         <path>: <reason>" for a failing read or a file above DATA_READ_LIMIT; the errors of
  ///         initFromCsv, each starting with "<path>: ".
  explicit AnalysisDataPlain(const std::string& path, bool withHeader = true);
  /// Reads the CSV text of a stream.
  /// @throws the errors of initFromCsv.
  explicit AnalysisDataPlain(std::istream& in, bool withHeader = true);
  ~AnalysisDataPlain() override;

  /// Replaces the table with the CSV text of a stream. Nothing changes when it throws.
  /// @throws std::runtime_error the CSV reader's errors, naming the line of the file and the
  ///         column, each counted from 1, and starting with the file's path when in is a
  ///         FileInputStream (CsvReader::refusalStart): "Illegal CSV file: line <n> is blank;
  ///         blank lines may only end the file", "Illegal CSV file: all rows must have the same
  ///         number of columns: line <n> ...", "Illegal CSV file: could not read any row, file
  ///         must start with a valid row of values", "Illegal CSV file: line <n>, column <c>: the
  ///         cell "<cell>" is not a number", "Illegal CSV file: line <n>, column <c>[ ("<name>")]:
  ///         the cell is empty; ..." (two ',' in a row enclose an empty cell); with a header, "Illegal CSV file: the
  ///         header line is missing (the input is empty)", a name given twice, not in UTF-8 or holding a control
  ///         character (CsvReader::checkColumnNames), a header of numbers only
  ///         (CsvReader::readHeader, which says how to read a file without a header), a name
  ///         longer than the 1024 bytes or more than the 100000 columns that saved analysis data
  ///         holds ("Illegal CSV file: line 1, column <c>: the column name "<excerpt>" is longer
  ///         than 1024 bytes, ..."), "Illegal CSV file: line <n> holds <c> cells, while the
  ///         header (line 1) names <h> columns" (cells counted as written); "Illegal CSV file: line <n>, column <c>:
  ///         the value <v> is not a finite number; AnalysisDataPlain reads finite numbers only: remove the row or
  ///         replace the value ..."; a line or a cell beyond the bounds of CsvReader::readLine. Cells are quoted
  ///         through CsvReader::excerpt.
  void initFromCsv(std::istream& in, bool withHeader);

  /// Returns the position of the first column named name.
  /// @throws std::invalid_argument "This AnalysisDataPlain object doesn't contain column <name>".
  int getColumnIndex(const std::string& name) const;
  /// Returns the column names, in column order.
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  /// Returns the values: shape [rows, columns].
  const DoubleTensor& getData() const { return data; }
  int getNumRows() const { return data.getDimSize(0); }
  int getNumColumns() const { return data.getDimSize(1); }

  /// Prints the title, the column names and the values (nothing at VERBOSITY_NONE).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  // checkSavedNames refuses names that the saved analysis data could not load back, naming the
  // file that reader reads.
  static void checkSavedNames(const std::vector<std::string>& names, const CsvReader& reader);

  std::vector<std::string> columnNames;
  DoubleTensor data;
};

} // namespace orvane
