#pragma once

#include "db/field/Field.h"
#include "db/field/FieldType.h"
#include "hebase/utils/Saveable.h"
#include "math/functions/ComparisonType.h"

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class HeContext;

/// Table is an encrypted column store with conditional aggregate queries. It is read from a typed
/// CSV file (or built column by column) and keeps, for every column, one Field per field row: a
/// field row packs up to slot-count consecutive table rows, one per slot, and each of its fields
/// shares the mask of its batch (1 in the slots that hold rows). NUM columns hold one tile per
/// field row; a HYBRID_BITWISE column of n bits holds n tiles, the bits of n-bit two's-complement
/// integers, least significant first.
///
/// Queries (count, sum, sum of squares, average, standard deviation) run over all rows or over the
/// rows whose value in a HYBRID_BITWISE column is =, >, <, >= or <= an encrypted compare value
/// (createCompareValue). They return encrypted fields; the postProcess operations decrypt them on
/// the key holder's side and finish the arithmetic in the clear. With oneSlotRes the results are
/// summed into every slot under encryption; otherwise the slots are added after decryption.
/// With inverseOptimization (the default) compare values hold the complements of their bits, which
/// the order comparisons need and which makes equality cheaper; without it only IS_EQUAL works.
///
/// Queries are const and run their per-field-row work in parallel OpenMP loops; the table must not
/// change while a query runs. Every operation checks its arguments before it changes or computes
/// anything and commits its result only when all of it succeeded. The table shares ownership of
/// its context, as tiles do.
///
/// CSV format (CsvReader's dialect): the first line declares the columns, each name once, in
/// UTF-8 and without control characters, "name:NUM" or "name:HYBRID_BITWISE;<bits>" (1 to 32
/// bits); every following line holds one cell per column. Lines end at '\n' or CR LF, and a UTF-8 byte-order mark may
/// start the file; a cell loses one leading and one trailing double quote and is not trimmed; trailing blank lines end
/// the data. A line holds at most 64 MiB, a cell 1 MiB.
///
/// Saved body (after the header "Table"): oneSlotRes (bool), the field-row count (int32), the row
/// count (int32), the column count (uint64), then per column in name order: the name (string),
/// the field count (uint64), every field in its bare form with its mask, the type (int32) and
/// the bit length (int32); last inverseOptimization (bool).
class Table : public Saveable
{
public:
  /// The most columns a table holds (and a load accepts).
  static constexpr int maxNumCols = 10000;
  /// The most field rows a table holds (and a load accepts).
  static constexpr int maxNumFieldRows = 100000;
  /// The longest column name.
  static constexpr int maxColumnNameLength = 10240;
  /// The most bits of a HYBRID_BITWISE column.
  static constexpr int maxBitLength = 32;

  /// An empty table without columns.
  explicit Table(const HeContext& he, bool oneSlotRes = false, bool inverseOptimization = true);
  /// Reads the CSV stream to its end, encrypting one field row per slot-count rows.
  /// @throws std::invalid_argument, std::runtime_error for a missing or malformed header
  ///         ("Illegal CSV file: the header line is missing (the input is empty)", a header of
  ///         numbers only, which says how to add one: CsvReader::readHeader; a name empty or of
  ///         blanks, given twice, not in UTF-8 or holding a control character:
  ///         CsvReader::checkColumnNames; buildColumnNamesAndTypes' errors; a header followed by no
  ///         row: CsvReader::headerOnlyText) or data line ("Illegal CSV file: line <n> is blank;
  ///         blank lines may only end the file", "Illegal CSV file: line <n> holds <k> cells,
  ///         while the header (line 1) declares <m> columns", "Illegal CSV file: line <n>, column
  ///         <c>: " and stringToVector's reason, the cell quoted through CsvReader::excerpt), each
  ///         starting with the file's path when csv is a FileInputStream; a line or a cell beyond
  ///         the bounds of CsvReader::readLine; the stream's read errors; the encryption errors.
  Table(const HeContext& he, std::istream& csv, bool oneSlotRes = false, bool inverseOptimization = true);
  ~Table() override;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  /// Returns the context.
  const HeContext& getHeContext() const { return *he; }
  int getContextId() const override;
  /// Writes the body.
  /// @throws std::out_of_range "map::at:  key not found" for a column without type or bit length.
  void saveImpl(std::ostream& out) const override;
  /// Reads the body into a new table and, when it is complete and valid, replaces this table's
  /// content with it (nothing is merged).
  /// @throws std::runtime_error for counts or lengths beyond the maxima, a row count that the
  ///         field rows cannot hold ("Table.load: <n> rows do not fit <k> field rows"), a duplicate
  ///         column, a column whose field count, type or bit length does not fit, or truncated input
  ///         ("Table.load: truncated input"); the fields' load errors.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "Table"; }

  // ---------------------------------------------------------------- columns and rows

  /// Adds a column without fields; bit length 1.
  /// @throws assert_error "numOfFieldRows == 0" (the table has field rows), "colNameToCol.find(
  ///         colName) == colNameToCol.end()" (the name exists); std::invalid_argument for an
  ///         unknown type, a name longer than maxColumnNameLength, or maxNumCols columns already.
  void addEmptyColumn(const std::string& colName, FieldType type);
  /// Adds a HYBRID_BITWISE column of bitLen bits without fields.
  /// @throws assert_error "type == HYBRID_BITWISE"; addEmptyColumn's errors;
  ///         std::invalid_argument for a bit length outside 1..maxBitLength.
  void addEmptyBitwiseColumn(const std::string& colName, FieldType type, int bitLen);
  /// Adds a column, or replaces the fields and type of an existing one, with copies of colValues
  /// (one field per field row). The bit length becomes 1 for NUM, otherwise the fields' tile
  /// count.
  /// @throws assert_error "colValues.size() == numOfFieldRows"; std::invalid_argument for an
  ///         unknown type, fields of another context or of unequal tile counts, a HYBRID_BITWISE
  ///         column of fields without tiles or of more than maxBitLength ("Table.add_column: a
  ///         HYBRID_BITWISE column holds 1..32 bits, not <n>"), and for a new name addEmptyColumn's
  ///         name errors (under "Table.add_column: ").
  void addColumn(const std::string& colName, const std::vector<Field>& colValues, FieldType type);
  /// Appends one field to every column, in column order; numRows is the number of table rows the
  /// fields hold (-1 for the slot count).
  /// @throws assert_error "listOfColumns.size() == fieldRowToAdd.size()"; std::invalid_argument
  ///         for numRows outside 1..slot count (or -1), a field of another context or one whose
  ///         tile count differs from its HYBRID_BITWISE column's bit length; std::runtime_error
  ///         when the table holds maxNumFieldRows field rows, or "Table.add_field_row: the number of
  ///         rows would exceed the largest int".
  void addFieldRow(const std::vector<Field>& fieldRowToAdd, int numRows);
  /// Encrypts one batch of plain rows and appends it as a field row with a new mask. batch[c][j]
  /// holds bit j (or the value, for NUM) of the rows of column c, in column order.
  /// @throws assert_error "batch.size() == listOfColumns.size()"; std::invalid_argument for
  ///         numRows outside 1..slot count, a column whose list count is not its bit length, a
  ///         list whose length is not numRows, or a value that is not finite (naming the column
  ///         and the row of the batch).
  void encryptAndAddline(const std::vector<std::vector<std::vector<double>>>& batch, int numRows);

  // ---------------------------------------------------------------- CSV parsing

  /// Splits a line at every ',' (CsvReader::splitLine); an empty cell between two commas is a
  /// cell, a final empty cell after a trailing comma is not.
  static std::vector<std::string> breakCSVLine(const std::string& line);
  /// Adds the columns of the header cells (the first line of a file), in order; a refused header
  /// adds none.
  /// @throws std::runtime_error "Illegal CSV file: line 1, column <c>: the header cell "<cell>"
  ///         names no type; declare each column as "name:NUM" or "name:HYBRID_BITWISE;<bits>"",
  ///         "... gives no bit length; ..." for "name:HYBRID_BITWISE" without ';', "... has an
  ///         unsupported column format, "<type>"; ..."; std::invalid_argument "Illegal CSV file:
  ///         line 1, column <c>: the bit length ... of column <name> is not a number" (or "is
  ///         outside 1..32"); assert_error "colNameToCol.find(columnName) == colNameToCol.end()"
  ///         ("column name already exists in map") for a column the table already has;
  ///         addEmptyColumn's errors after "Illegal CSV file: line 1, column <c>: ".
  void buildColumnNamesAndTypes(const std::vector<std::string>& headerCells);
  /// Converts a cell of the column: one value for NUM, the bits of an integer for
  /// HYBRID_BITWISE.
  /// @throws std::runtime_error "no column with name <name>: ..." naming the table's columns;
  ///         std::invalid_argument "Table.string_to_vector: the cell "<cell>" is not an integer,
  ///         which the HYBRID_BITWISE column <name> holds ... (column '<name>')" for a bitwise cell
  ///         that isInt refuses ("3.7", " 5"; "-3" and "+5" are integers), "...: the cell "<cell>"
  ///         is not a number (column '<name>')" (or "is out of range: ..." with a double's range, or "is not a
  ///         finite number", NaN or an infinity), "...: the value <v> is outside the <n>-bit range
  ///         <lo>..<hi> (column '<name>')"; std::runtime_error "unsupported field type" for a
  ///         column of another type (INDICATORS or MASK, which addColumn accepts). Cells and names
  ///         are quoted through CsvReader::excerpt.
  std::vector<double> stringToVector(const std::string& colName, const std::string& fieldStr) const;
  /// Returns bit i of value's two's complement (least significant first) as 0.0 or 1.0, for
  /// i < bitLen.
  /// @throws std::invalid_argument for a bit length outside 1..maxBitLength.
  static std::vector<double> createBitwiseVector(int value, int bitLen);
  /// Returns true when text starts with a digit, '-' or '+' and is a base-10 integer throughout.
  static bool isInt(const std::string& text);

  // ---------------------------------------------------------------- queries of the layout

  /// Returns the tiles of the column's field in field row index.
  /// @throws std::runtime_error "no column with name <name>: " followed by the call, the
  ///         table's columns and the fix; std::out_of_range "vector: " followed by the call, the
  ///         index and the field rows' range, for an index outside them.
  const std::vector<CTile>& getCellContent(const std::string& colName, int index) const;
  /// Returns the column's field in field row index.
  /// @throws as getCellContent.
  const Field& getField(const std::string& colName, int index) const;
  /// Returns the number of table rows.
  int getNumOfRows() const { return numOfRows; }
  /// Returns the number of field rows (batches).
  int getNumOfFieldRows() const { return numOfFieldRows; }
  /// Returns the column names: in header order after a CSV read, in name order after a load.
  const std::vector<std::string>& getColumnNames() const { return listOfColumns; }
  bool getOneSlotRes() const { return oneSlotRes; }
  bool getInverseOptimization() const { return inverseOptimization; }
  void setInverseOptimization(bool val) { inverseOptimization = val; }

  // ---------------------------------------------------------------- queries (Table_queries.cpp)

  /// Encrypts valueToSeek as a HYBRID_BITWISE field of bitLen tiles, each holding one bit in
  /// every slot; complemented with inverseOptimization. An n-bit compare value is 0..2^(n-1) - 1,
  /// or -2^(n-1)..2^(n-1) - 1 with isSigned (the range of an n-bit column, whose top bit is a
  /// sign). valueToSeek is 64 bits wide so that a value beyond 32 bits is refused here, in these
  /// words, like any other value outside the range.
  /// @throws std::invalid_argument for a bit length outside 1..maxBitLength, a value outside the
  ///         n-bit two's-complement range (naming both ranges, and the least bit length that holds
  ///         it when there is one), or a negative value without isSigned (naming both ranges).
  Field createCompareValue(std::int64_t valueToSeek, int bitLen, bool isSigned = false) const;
  /// The same with the bit length of the column, a HYBRID_BITWISE one (no condition compares
  /// another).
  /// @throws std::out_of_range "map::at:  key not found: " followed by the call, what is wrong
  ///         and the table's HYBRID_BITWISE columns, for a name that is not a column or a column
  ///         of another type; the bit-length form's errors, naming the column.
  Field createCompareValue(std::int64_t valueToSeek, const std::string& colName, bool isSigned = false) const;

  /// Returns one INDICATORS field per field row: the column's field compared with compareValue
  /// by ct (multiplied by its mask with multByMask).
  /// @throws assert_error "column name does not exist in map: ..." for a name that is not a
  ///         column, "Incompatable Field types. ..." when exactly one of the column and the compare
  ///         value is HYBRID_BITWISE, "Only hybrid-bitwise comparison is supported. ..." when
  ///         neither is (each followed by the call, what is wrong and the table's HYBRID_BITWISE
  ///         columns); std::runtime_error "comparison is supported only with optimization" for an
  ///         order comparison without inverseOptimization; std::invalid_argument for a compare
  ///         value of another bit count than the column's or of another context, and
  ///         "Table.<query>: the query needs <k>
  ///         multiplication levels (...), while its operands are at chain index <c> ..." for
  ///         operands below the levels the comparison (Field::comparisonLevels: ceil(log2 bits) + 1
  ///         for equality, 2 + max(1, ceil(log2(bits - 1))) for an order, 2 for one bit) and
  ///         what follows it need, and, with oneSlotRes,
  ///         "... one_slot_res sums the result over the <s> slots by rotations ..." for a context
  ///         without them; std::logic_error "Field.create_indicator: the field has no mask to
  ///         multiply by" with multByMask for a column of fields without a mask (one given to
  ///         addColumn). Every query below checks the same before any work.
  std::vector<std::shared_ptr<Field>> createIndicatorsForCol(const std::string& colName, const Field& compareValue,
                                                             ComparisonType ct, bool multByMask = false) const;
  /// Returns, per field row, a copy of the column's field multiplied by the indicator.
  /// @throws std::runtime_error "no column with name <name>: ..."; assert_error "Incompatible
  ///         number of rows: ..." for a list of another length than the field rows;
  ///         std::invalid_argument for an empty pointer or an indicator without tiles or of another
  ///         context, "Table.mult_indicators: the query needs 1 multiplication level (1 for the
  ///         products), while its operands are at chain index <c> ..." for operands at chain index
  ///         0, and with oneSlotRes the rotation refusal of createIndicatorsForCol.
  std::vector<std::shared_ptr<Field>> multIndicators(const std::string& colName,
                                                     const std::vector<std::shared_ptr<Field>>& indicators) const;

  /// Returns the encrypted number of rows whose fieldToCompare value satisfies ct.
  /// @throws std::runtime_error "comparison is supported only with optimization", or for a table
  ///         without field rows; createIndicatorsForCol's errors.
  Field countQuery(const std::string& fieldToCompare, const Field& compareValue, ComparisonType ct) const;
  /// Returns the encrypted sum of fieldToSum over the rows that satisfy the condition.
  /// @throws std::runtime_error "Compare is supported only with optimization", "no column with
  ///         name <name>: ...", "We currently do not support bitwise addition: ..." (a
  ///         HYBRID_BITWISE summed column; both name the table's NUM columns), or for a table
  ///         without field rows; createIndicatorsForCol's errors.
  Field sumQuery(const std::string& fieldToSum, const std::string& fieldToCompare, const Field& compareValue,
                 ComparisonType ct) const;
  /// Returns the encrypted sum of the column.
  /// @throws std::runtime_error "no column with name <name>: ...", "We currently do not support
  ///         bitwise addition: ..." or for a table without field rows, as the conditional form;
  ///         with oneSlotRes, std::invalid_argument "Table.sum_query: one_slot_res sums the result
  ///         over the <s> slots by rotations ..." for a context without them.
  Field sumQuery(const std::string& fieldToSum) const;
  /// Returns the encrypted sum of squares of the column over the rows that satisfy the condition.
  /// @throws as the conditional sumQuery.
  Field sumSquaresQuery(const std::string& sumSquaresField, const std::string& fieldToCompare,
                        const Field& compareValue, ComparisonType ct) const;
  /// Returns the encrypted sum of squares of the column.
  /// @throws as sumQuery of one column, and std::invalid_argument "Table.sum_squares_query: the
  ///         query needs 1 multiplication level (1 for the squares), while its operands are at
  ///         chain index 0 ..." without automatic bootstrapping.
  Field sumSquaresQuery(const std::string& sumSquaresField) const;
  /// Returns the conditional sum and count.
  /// @throws as the conditional sumQuery.
  std::vector<Field> averageQuery(const std::string& averageField, const std::string& fieldToCompare,
                                  const Field& compareValue, ComparisonType ct) const;
  /// Returns the sum of the column and the number of rows.
  /// @throws as sumQuery of one column, its refusals naming Table.average_query.
  std::pair<Field, int> averageQuery(const std::string& averageField) const;
  /// Returns the conditional sum, sum of squares and count.
  /// @throws as the conditional sumQuery.
  std::vector<Field> standardDeviationQuery(const std::string& stdDevField, const std::string& fieldToCompare,
                                            const Field& compareValue, ComparisonType ct) const;
  /// Returns the sum and sum of squares of the column, and the number of rows.
  /// @throws as sumSquaresQuery of one column, its refusals naming Table.standard_deviation_query
  ///         except that of a table without field rows, which names Table.sum_query.
  std::pair<std::vector<Field>, int> standardDeviationQuery(const std::string& stdDevField) const;

  /// Decrypts a sum: slot 0 with oneSlotRes, otherwise the sum of all slots in slot order.
  /// @throws std::invalid_argument for a field that no query returns (without tiles,
  ///         HYBRID_BITWISE or MASK) or of another context; the context's decryption errors (no
  ///         secret key). A NUM or INDICATORS field is taken as a result.
  double postProcessSumQuery(const Field& queryRes) const;
  /// The same as postProcessSumQuery.
  double postProcessSumSquaresQuery(const Field& queryRes) const;
  /// Returns the decrypted count rounded to the nearest integer, halves away from zero.
  /// @throws postProcessSumQuery's errors; std::runtime_error for a value that is not finite or
  ///         beyond int.
  int postProcessCountQuery(const Field& queryRes) const;
  /// Returns the sum divided by the rounded count, or NaN when the count is 0 (no row matches the
  /// condition), on every backend: as pandas' mean of an empty selection and SQL's AVG over no
  /// row, a value that is no number rather than an error, so that a loop over conditions goes on.
  /// @throws std::invalid_argument "Table.post_process_average_query: the query result needs 2
  ///         fields (sum, count), got <n>; ..." for fewer; postProcessSumQuery's errors for each
  ///         field (naming query_res[0] or query_res[1]), postProcessCountQuery's for the count.
  double postProcessAverageQuery(const std::vector<Field>& queryRes) const;
  /// Returns the sum divided by the row count (NaN for a count of 0).
  /// @throws postProcessSumQuery's errors for the sum field.
  double postProcessAverageQuery(const std::pair<Field, int>& queryRes) const;
  /// Returns the population standard deviation sqrt(|q / n - s^2 / n^2|) of the sum s, sum of
  /// squares q and rounded count n, or NaN when the count is 0 (as postProcessAverageQuery).
  /// @throws std::invalid_argument "Table.post_process_std_dev_query: the query result needs 3
  ///         fields (sum, sum of squares, count), got <n>; ..." for fewer; postProcessSumQuery's
  ///         errors for each field (naming query_res[<i>]), postProcessCountQuery's for the count.
  double postProcessStdDevQuery(const std::vector<Field>& queryRes) const;
  /// The same with the two fields and the row count (NaN for a count of 0).
  /// @throws std::invalid_argument "Table.post_process_std_dev_query: the query result needs 2
  ///         fields (sum, sum of squares), got <n>; ..." for fewer; postProcessSumQuery's errors for
  ///         each field (naming query_res[0][0] or query_res[0][1]).
  double postProcessStdDevQuery(const std::pair<std::vector<Field>, int>& queryRes) const;

private:
  using Column = std::vector<Field>;
  struct ConditionalRows;
  struct ConditionCost;

  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  bool oneSlotRes;
  int numOfFieldRows = 0;
  int numOfRows = 0;
  std::map<std::string, std::shared_ptr<Column>> colNameToCol;
  std::vector<std::shared_ptr<Field>> masks;
  std::map<std::string, FieldType> colNameToType;
  std::map<std::string, int> colNameToBitLen;
  std::vector<std::string> listOfColumns;
  bool inverseOptimization;

  // readCsv reads the header and the data lines of a CSV stream (Table_csv.cpp).
  void readCsv(std::istream& csv);
  // buildColumnNamesAndTypes with start (the reader's refusalStart(), naming the file) at the
  // start of every refusal.
  void buildColumnNamesAndTypes(const std::vector<std::string>& headerCells, const std::string& start);
  // cellToVector is stringToVector with place ("<path>: Illegal CSV file: line <n>, column <c>: ")
  // at the start of its messages and where at their end.
  std::vector<double> cellToVector(const std::string& colName, const std::string& fieldStr, const std::string& place,
                                   const std::string& where) const;
  // newColumnProblem says why addEmptyColumn could not add the column (beyond the assertions),
  // or returns an empty text when it can.
  std::string newColumnProblem(const std::string& colName, FieldType type) const;
  // checkNewColumn refuses, under the call's name (a member name), what newColumnProblem names.
  void checkNewColumn(const char* call, const std::string& colName, FieldType type) const;
  // installColumn records a new column (name, type, bit length, no fields).
  void installColumn(const std::string& colName, FieldType type, int bitLen);
  // columnsText lists the columns as the CSV header declares them ("a:HYBRID_BITWISE;4, b:NUM"),
  // the first few of a wide table.
  std::string columnsText() const;
  // columnsOfType lists the names of the columns of a type, the first few of a wide table; empty
  // when there is none.
  std::string columnsOfType(FieldType type) const;
  // missingColumn returns the refusal of a name that is not a column: start (the specified text),
  // the call (a member name), the argument and the name, the table's columns, and the fix, which
  // asks for a column of type wanted when given.
  std::string missingColumn(const std::string& start, const char* call, const char* arg, const std::string& colName,
                            std::optional<FieldType> wanted) const;
  // askForColumn asks for a column of the type, naming the table's (the first few), or says that
  // the table has none.
  std::string askForColumn(FieldType type) const;
  // column returns the column's fields, refusing an unknown name with "no column with name " and
  // the name, then the call (a member name), its argument arg and missingColumn's fix.
  const Column& column(const std::string& colName, const char* call, const char* arg,
                       std::optional<FieldType> wanted = std::nullopt) const;
  // summableColumn returns column(colName, ...), refusing a HYBRID_BITWISE column.
  const Column& summableColumn(const std::string& colName, const char* call, const char* arg) const;
  // fieldAt returns the column's field in field row index, refusing what getCellContent refuses
  // under the call's name.
  const Field& fieldAt(const char* call, const std::string& colName, int index) const;
  // requireFieldRows refuses a query on a table without field rows.
  void requireFieldRows(const char* query) const;
  // checkCondition checks the compared column (argument colArg) and the compare value (argument
  // valueArg) of the call (a member name) before any work.
  const Column& checkCondition(const char* call, const char* colArg, const char* valueArg, const std::string& colName,
                               const Field& compareValue, ComparisonType ct, const char* optimizationMessage) const;
  // makeCompareValue is createCompareValue's bit-length form; colName, when given, is the column
  // whose bit length bitLen is.
  Field makeCompareValue(std::int64_t valueToSeek, int bitLen, bool isSigned, const std::string* colName) const;
  // sumColumnQuery is the one-column sum query of the call (a member name), whose argument arg
  // names the summed column.
  Field sumColumnQuery(const char* call, const char* arg, const std::string& colName) const;
  // evaluateRows computes, per field row in one parallel loop, what the conditional queries need.
  ConditionalRows evaluateRows(const Column& compared, const Column* summed, const Field& compareValue,
                               ComparisonType ct, bool wantSums, bool wantSquares, bool wantCounts) const;
  // sumFieldRows adds the field rows up into the first and, with oneSlotRes, sums its slots.
  Field sumFieldRows(std::vector<Field>& rows) const;
  // sumColumn returns the column's field rows added up (sumFieldRows), without checks.
  Field sumColumn(const Column& summed) const;
  // sumColumnSquares returns the squares of the column's field rows added up, without checks.
  Field sumColumnSquares(const Column& summed) const;
  // requireLevels refuses operands below the chain index a query needs (needed levels, made of
  // what the text says), and with oneSlotRes a context that cannot compose the rotations of the
  // slot sum; nothing on a context that bootstraps automatically.
  void requireLevels(const char* query, int needed, const std::string& what, int available) const;
  // requireConditionLevels runs requireLevels for a conditional query: its comparison of the
  // column under ct, then cost's levels, over the compared column (with its masks when cost says
  // so), the compare value and the summed column (when given).
  void requireConditionLevels(const char* query, const std::string& colName, const Field& compareValue,
                              ComparisonType ct, const Column* summed, const ConditionCost& cost) const;
  // comparisonLevels returns the levels the comparison of the column under ct takes, and says so
  // in what.
  int comparisonLevels(const std::string& colName, ComparisonType ct, std::string& what) const;
};

} // namespace orvane
