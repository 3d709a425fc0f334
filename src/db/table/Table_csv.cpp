/*
 * Reads a CSV stream into an encrypted table: a typed header declares the columns, then the data
 * rows are parsed, gathered and encrypted in batches of at most one row per slot. readCsv drives
 * this: it registers the columns, turns the cells into numbers with cellToVector and hands each
 * batch to encryptAndAddline, which adds one field row with its mask. The header has to come
 * first, because the batch layout and the cell parsing both depend on the column names, types and
 * bit lengths that it sets.
 */
#include "db/table/Table.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/CsvReader.h"
#include "math/tile/TileLoop.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// csvPlace starts the message that refuses the cell in column column (from 0) of line line; start
// is the reader's refusalStart().
std::string csvPlace(const std::string& start, int line, std::size_t column)
{
  return start + "line " + std::to_string(line) + ", column " + std::to_string(column + 1) + ": ";
}

// csvTypes says how a header cell declares its column.
const char* const csvTypes = "declare each column as \"name:NUM\" or \"name:HYBRID_BITWISE;<bits>\"";

// csvBitLength reads the bit length of a HYBRID_BITWISE header cell as std::stoi does (leading
// blanks, a sign, digits; the rest ignored), refusing text without a number and lengths outside
// 1..maxBits; place starts the messages.
int csvBitLength(const std::string& text, const std::string& colName, int maxBits, const std::string& place)
{
  int bits = 0;
  try {
    // std::stoi throws for text without a number and for a number too large for int; both end in
    // the same message. Text after the digits is ignored, so "8 bits" gives 8.
    bits = std::stoi(text);
  } catch (const std::exception&) {
    throw std::invalid_argument(place + "the bit length '" + CsvReader::excerpt(text) + "' of column " +
                                CsvReader::excerpt(colName) + " is not a number");
  }
  if (bits < 1 || bits > maxBits)
    throw std::invalid_argument(place + "the bit length " + std::to_string(bits) + " of column " +
                                CsvReader::excerpt(colName) + " is outside 1.." + std::to_string(maxBits));
  return bits;
}

} // namespace

// ------------------------------------------------------------------ parsing

std::vector<std::string> Table::breakCSVLine(const std::string& line) { return CsvReader::splitLine(line, ','); }

// Tells whether the whole text is one decimal integer. The first character is tested because
// strtol skips leading blanks, so " 5" is refused; the end pointer then refuses trailing text such
// as "5.0" and a lone sign. Size is not judged: strtol also consumes digits that overflow, so such
// text passes here and cellToVector's range check has to refuse it.
bool Table::isInt(const std::string& text)
{
  if (text.empty())
    return false;
  const char first = text.front();
  if (!(first >= '0' && first <= '9') && first != '-' && first != '+')
    return false;
  char* end = nullptr;
  std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() + text.size();
}

// Splits value into bitLen numbers of 0 or 1, lowest bit first. Going through uint32_t keeps the
// two's complement pattern of a negative value: with 4 bits, 5 gives {1, 0, 1, 0} and -3 gives {1,
// 0, 1, 1}. Higher bits are dropped silently, so callers check the range first.
std::vector<double> Table::createBitwiseVector(int value, int bitLen)
{
  if (bitLen < 1 || bitLen > maxBitLength)
    throw std::invalid_argument("Table.create_bitwise_vector: the bit length " + std::to_string(bitLen) +
                                " is outside 1.." + std::to_string(maxBitLength));
  const auto bits = static_cast<uint32_t>(value);
  std::vector<double> res(bitLen);
  for (int i = 0; i < bitLen; ++i)
    res[i] = (bits >> i) & 1U;
  return res;
}

void Table::buildColumnNamesAndTypes(const std::vector<std::string>& headerCells)
{
  buildColumnNamesAndTypes(headerCells, "Illegal CSV file: ");
}

// Adds one empty column per header cell, in header order, or none at all: a failure in a later
// cell takes back the columns that the earlier cells added. The number of columns on entry marks
// where this call's own additions begin.
void Table::buildColumnNamesAndTypes(const std::vector<std::string>& headerCells, const std::string& start)
{
  using std::string;
  const std::size_t before = listOfColumns.size();
  // The header cell's line and column come before the reason.
  const auto refuseNewColumn = [this](const string& place, const string& columnName, FieldType type) {
    const string problem = newColumnProblem(columnName, type);
    if (!problem.empty())
      throw std::invalid_argument(place + problem);
  };
  try {
    for (std::size_t c = 0; c < headerCells.size(); ++c) {
      // The header is the first line of a file.
      const string& cell = headerCells[c];
      const string place = csvPlace(start, 1, c);
      size_t delimPos = cell.find(':');
      if (delimPos == string::npos)
        throw std::runtime_error(place + "the header cell \"" + CsvReader::excerpt(cell) + "\" names no type; " +
                                 csvTypes);
      const string columnName = cell.substr(0, delimPos);
      const string typeText = cell.substr(delimPos + 1);
      always_assert_msg(colNameToCol.find(columnName) == colNameToCol.end(), "column name already exists in map");
      // The type only has to begin with HYBRID_BITWISE, since the bit length follows it. For
      // "age:HYBRID_BITWISE;8" the name is "age", the type text "HYBRID_BITWISE;8" and the length
      // text "8". From here on delimPos is an index into typeText, no longer into cell.
      if (typeText.rfind("HYBRID_BITWISE", 0) == 0) {
        delimPos = typeText.find(';');
        if (delimPos == string::npos)
          throw std::runtime_error(place + "the header cell \"" + CsvReader::excerpt(cell) +
                                   "\" gives no bit length; declare a bitwise column as "
                                   "\"name:HYBRID_BITWISE;<bits>\"");
        always_assert_msg(colNameToBitLen.find(columnName) == colNameToBitLen.end(),
                          "column name already exists in map colNameToBitLen");
        const int bits = csvBitLength(typeText.substr(delimPos + 1), columnName, maxBitLength, place);
        refuseNewColumn(place, columnName, HYBRID_BITWISE);
        addEmptyBitwiseColumn(columnName, HYBRID_BITWISE, bits);
      } else if (typeText == "NUM") {
        refuseNewColumn(place, columnName, NUM);
        addEmptyColumn(columnName, NUM);
      } else {
        throw std::runtime_error(place + "the header cell \"" + CsvReader::excerpt(cell) +
                                 "\" has an unsupported column format, \"" + CsvReader::excerpt(typeText) + "\"; " +
                                 csvTypes);
      }
    }
  } catch (...) {
    // A refused header adds no column.
    for (std::size_t c = before; c < listOfColumns.size(); ++c) {
      // The names come from listOfColumns, so the maps are cleaned before the list is shortened.
      // Erasing a key that a map does not hold does nothing, which covers a column that was only
      // partly registered.
      colNameToCol.erase(listOfColumns[c]);
      colNameToType.erase(listOfColumns[c]);
      colNameToBitLen.erase(listOfColumns[c]);
    }
    listOfColumns.resize(before);
    throw;
  }
}

std::vector<double> Table::stringToVector(const std::string& colName, const std::string& fieldStr) const
{
  return cellToVector(colName, fieldStr, "Table.string_to_vector: ", " (column '" + CsvReader::excerpt(colName) + "')");
}

// Turns one cell into the numbers stored for it: one for a NUM column, one per bit for a
// HYBRID_BITWISE column. The result's size has to equal the column's entry in colNameToBitLen, as
// the batches are laid out by it. place opens each refusal of the cell's text and where closes it,
// so readCsv can give a line and column and stringToVector a column name.
std::vector<double> Table::cellToVector(const std::string& colName, const std::string& fieldStr,
                                        const std::string& place, const std::string& where) const
{
  const auto typeIt = colNameToType.find(colName);
  if (typeIt == colNameToType.end())
    throw std::runtime_error(
        missingColumn("no column with name " + CsvReader::excerpt(colName), "stringToVector", "col_name", colName, {}));
  const std::string cell = "\"" + CsvReader::excerpt(fieldStr) + "\"";
  switch (typeIt->second) {
  case NUM: {
    double value = 0;
    try {
      // Both kinds of parse failure are rethrown as invalid_argument, so that a caller sees one
      // exception type and the cell's position.
      value = CsvReader::parseDouble(fieldStr);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(place + CsvReader::cellRefusal(fieldStr, e.what()) + where);
    } catch (const std::out_of_range& e) {
      throw std::invalid_argument(place + CsvReader::cellRefusal(fieldStr, e.what()) + where);
    }
    // A NaN or an infinity would turn every sum over its column, and the products of the
    // conditional queries, into NaN.
    if (!std::isfinite(value))
      throw std::invalid_argument(place + "the cell " + cell + " is not a finite number" + where);
    return {value};
  }
  case HYBRID_BITWISE: {
    // An integer with an optional sign, nothing around it; negative values are two's complement.
    if (!isInt(fieldStr))
      throw std::invalid_argument(place + "the cell " + cell + " is not an integer, which the HYBRID_BITWISE column " +
                                  CsvReader::excerpt(colName) +
                                  " holds (digits with an optional sign, without blanks or a fraction)" + where);
    // n-bit two's complement holds -2^(n-1) .. 2^(n-1) - 1; nothing is cut to fit.
    const int bitLen = colNameToBitLen.at(colName);
    // With 8 bits the range is -128..127, so "200" is refused; with 1 bit it is -1..0.
    const int64_t lo = -(int64_t{1} << (bitLen - 1));
    const int64_t hi = (int64_t{1} << (bitLen - 1)) - 1;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // refuse a good cell if it were not reset here.
    errno = 0;
    const long long value = std::strtoll(fieldStr.c_str(), nullptr, 10);
    if (errno == ERANGE || value < lo || value > hi)
      throw std::invalid_argument(place + "the value " + CsvReader::excerpt(fieldStr) + " is outside the " +
                                  std::to_string(bitLen) + "-bit range " + std::to_string(lo) + ".." +
                                  std::to_string(hi) + where);
    return createBitwiseVector(static_cast<int>(value), bitLen);
  }
  default: throw std::runtime_error("unsupported field type");
  }
}

// ------------------------------------------------------------------ reading and encryption

void Table::readCsv(std::istream& csv)
{
  CsvReader reader(csv);
  const std::vector<std::string> header =
      reader.readHeader(std::string("add a first line that names the columns: ") + csvTypes);
  // Each column is named once, in UTF-8, without control characters; a second column of a name
  // would hide the first.
  std::vector<std::string> names;
  for (const std::string& cell : header)
    names.push_back(cell.substr(0, cell.find(':')));
  reader.checkColumnNames(names);
  const std::string start = reader.refusalStart();
  buildColumnNamesAndTypes(header, start);
  const int slots = he->slotCount();
  const std::size_t numCols = listOfColumns.size();

  // Values are held as batch[column][bit][row], the layout encryptAndAddline expects; a NUM column
  // uses a single value list. Starting a batch anew empties the lists but keeps this shape.
  std::vector<std::vector<std::vector<double>>> batch;
  const auto startBatch = [&] {
    batch.assign(numCols, {});
    for (std::size_t c = 0; c < numCols; ++c)
      batch[c].assign(colNameToBitLen.at(listOfColumns[c]), {});
  };
  startBatch();
  const int headerLine = reader.lineNumber();
  int rowsInBatch = 0;
  bool anyRow = false;
  int firstBlankLine = 0;
  std::string line;
  while (reader.readLine(line)) {
    const int lineNo = reader.lineNumber();
    // Blank lines may only end the data.
    if (line.empty()) {
      if (firstBlankLine == 0)
        firstBlankLine = lineNo;
      continue;
    }
    if (firstBlankLine != 0)
      throw std::invalid_argument(start + "line " + std::to_string(firstBlankLine) +
                                  " is blank; blank lines may only end the file");
    const std::vector<std::string> cells = breakCSVLine(line);
    if (cells.size() != numCols)
      throw std::invalid_argument(start + "line " + std::to_string(lineNo) + " holds " + std::to_string(cells.size()) +
                                  " cells, while the header (line 1) declares " + std::to_string(numCols) + " columns" +
                                  CsvReader::cellCountFix(cells.size(), numCols));
    for (std::size_t c = 0; c < numCols; ++c) {
      const std::vector<double> vals = cellToVector(listOfColumns[c], cells[c], csvPlace(start, lineNo, c), "");
      for (std::size_t j = 0; j < vals.size(); ++j)
        batch[c][j].push_back(vals[j]);
    }
    anyRow = true;
    // A tile holds one row per slot, so a full batch is encrypted at once and its plain values are
    // dropped. With 4 slots, 10 rows become batches of 4, 4 and 2 rows.
    if (++rowsInBatch == slots) {
      encryptAndAddline(batch, slots);
      startBatch();
      rowsInBatch = 0;
    }
  }
  // A table of no row would refuse every query.
  if (!anyRow)
    throw std::runtime_error(start + CsvReader::headerOnlyText(headerLine));
  // The last batch may be partly filled. The test is needed when the row count is a multiple of
  // the slot count, since encryptAndAddline refuses a batch of 0 rows.
  if (rowsInBatch > 0)
    encryptAndAddline(batch, rowsInBatch);
}

// Encrypts one batch and appends it as a field row. The whole batch is checked before anything is
// encrypted or added, so a refused batch leaves the table as it was.
void Table::encryptAndAddline(const std::vector<std::vector<std::vector<double>>>& batch, int numRows)
{
  always_assert_msg(batch.size() == listOfColumns.size(), "Something is wrong with the size of the vector");
  // Every value list holds numRows values, at most one per slot (checked below, list by list).
  if (numRows < 1 || numRows > he->slotCount())
    throw std::invalid_argument("Table.encrypt_and_addline: the number of rows " + std::to_string(numRows) +
                                " is outside 1.." + std::to_string(he->slotCount()));
  // Jobs: one tile per bit list of every column.
  std::vector<std::pair<std::size_t, std::size_t>> jobs;
  for (std::size_t c = 0; c < batch.size(); ++c) {
    const std::string& name = listOfColumns[c];
    if (static_cast<int>(batch[c].size()) != colNameToBitLen.at(name))
      throw std::invalid_argument("Table.encrypt_and_addline: column " + name + " needs " +
                                  std::to_string(colNameToBitLen.at(name)) + " value lists, got " +
                                  std::to_string(batch[c].size()));
    for (std::size_t j = 0; j < batch[c].size(); ++j) {
      if (static_cast<int>(batch[c][j].size()) != numRows)
        throw std::invalid_argument("Table.encrypt_and_addline: a value list of column " + name + " holds " +
                                    std::to_string(batch[c][j].size()) + " values, not " + std::to_string(numRows));
      for (int r = 0; r < numRows; ++r)
        if (!std::isfinite(batch[c][j][r]))
          throw std::invalid_argument("Table.encrypt_and_addline: the value of column " + name + ", row " +
                                      std::to_string(r) + " of the batch is not a finite number");
      jobs.emplace_back(c, j);
    }
  }

  const Encoder encoder(*he);
  CTile maskTile(*he);
  // The mask has a 1 for each real row. In a batch of 2 rows on 4 slots only the first two slots
  // are marked, which lets a count leave out the padding.
  encoder.encodeEncrypt(maskTile, std::vector<double>(numRows, 1.0));
  auto mask = std::make_shared<Field>(*he, std::move(maskTile), nullptr, MASK);

  std::vector<CTile> tiles(jobs.size(), CTile(*he));
  detail::runTileLoop(static_cast<int>(jobs.size()), true,
                      [&](int k) { encoder.encodeEncrypt(tiles[k], batch[jobs[k].first][jobs[k].second]); });

  std::vector<Field> row;
  row.reserve(batch.size());
  std::size_t next = 0;
  for (std::size_t c = 0; c < batch.size(); ++c) {
    // Jobs were listed column by column, so a column's tiles lie side by side in bit order. A NUM
    // column followed by an 8-bit one takes tile 0, then tiles 1 to 8. They are moved out, so each
    // stretch is read just once.
    std::vector<CTile> colTiles(std::make_move_iterator(tiles.begin() + next),
                                std::make_move_iterator(tiles.begin() + next + batch[c].size()));
    next += batch[c].size();
    row.emplace_back(*he, std::move(colTiles), mask, colNameToType.at(listOfColumns[c]));
  }
  addFieldRow(row, numRows);
  // All fields of the row share this one mask. The local pointer is given up last, after the loop
  // above has handed it to each field.
  masks.push_back(std::move(mask));
}

} // namespace orvane
