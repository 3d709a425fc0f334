/*
 * Keeps a table of encrypted columns: each column name leads to a vector of fields with one field
 * per batch of records, and to a type and a bit length. The containers for names, columns, types
 * and bit lengths describe the same set of columns, and each column has as many fields as the
 * table has field rows. The methods that add columns or rows check their input before changing any
 * of these, and loading builds a separate table that is swapped in at the end. Lookups by name go
 * through column and fieldAt, whose refusals list the columns that do exist. A saved table is
 * recreated through the loader registered at static initialisation.
 */
#include "db/table/Table.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CallName.h"
#include "math/tensor/CsvReader.h"

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// tableLoaderRegistered: the loader of saved tables, with oneSlotRes false and
// inverseOptimization true until the body sets them.
const bool tableLoaderRegistered = Saveable::internalRegisterSaveable(
    "Table", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      // The header has been read by the time this runs, so the new table gets it as an argument
      // and the stream stands at the body.
      auto table = std::make_shared<Table>(he);
      table->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(table);
    });

// tableMapAt returns m[key], refusing a missing key with the text of the standard map.
template <class V>
const V& tableMapAt(const std::map<std::string, V>& m, const std::string& key)
{
  // The text of std::map::at differs between standard libraries; looking the key up and throwing
  // here keeps the message the same everywhere.
  const auto it = m.find(key);
  if (it == m.end())
    throw std::out_of_range("map::at:  key not found");
  return it->second;
}

// tableCheckStream refuses a stream whose last read ran past the end of the data.
void tableCheckStream(const std::istream& in)
{
  if (!in)
    throw std::runtime_error("Table.load: truncated input");
}

// tableKnownType returns whether type is a FieldType value.
bool tableKnownType(int type) { return type >= HYBRID_BITWISE && type <= MASK; }

// tableListedColumns is how many column names a refusal lists.
constexpr std::size_t tableListedColumns = 10;

} // namespace

Table::Table(const HeContext& heVal, bool oneSlotResVal, bool inverseOptimizationVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), oneSlotRes(oneSlotResVal),
      inverseOptimization(inverseOptimizationVal)
{}

// The delegated constructor has finished when the body starts, so readCsv fills a complete, empty
// table. If it throws, that table is destroyed again and the caller gets none.
Table::Table(const HeContext& heVal, std::istream& csv, bool oneSlotResVal, bool inverseOptimizationVal)
    : Table(heVal, oneSlotResVal, inverseOptimizationVal)
{
  readCsv(csv);
}

Table::~Table() = default;

int Table::getContextId() const { return he->getContextId(); }

// ------------------------------------------------------------------ columns and rows

std::string Table::newColumnProblem(const std::string& colName, FieldType type) const
{
  // Returns the problem as text instead of throwing, with an empty string for none, so that a
  // caller can put its own prefix before it. The first problem found is the one reported.
  if (!tableKnownType(type))
    return "the field type " + std::to_string(static_cast<int>(type)) + " of column " + CsvReader::excerpt(colName) +
           " is not a FieldType; give HYBRID_BITWISE, NUM, INDICATORS or MASK";
  // size() counts bytes, so a name in UTF-8 with characters outside ASCII reaches the limit with
  // fewer characters. A name of exactly the limit is accepted.
  if (colName.size() > static_cast<std::size_t>(maxColumnNameLength))
    return "the column name " + CsvReader::excerpt(colName) + " is longer than " + std::to_string(maxColumnNameLength) +
           " bytes; give a shorter name";
  // The test is >= because the column has not been added yet: a table already at the limit has no
  // room for one more.
  if (listOfColumns.size() >= static_cast<std::size_t>(maxNumCols))
    return "the table already holds " + std::to_string(maxNumCols) +
           " columns, the most it takes; put the further columns in another table";
  return {};
}

void Table::checkNewColumn(const char* call, const std::string& colName, FieldType type) const
{
  const std::string problem = newColumnProblem(colName, type);
  if (!problem.empty())
    throw std::invalid_argument(CallName::of(std::string("Table::") + call) + ": " + problem);
}

// Checks nothing, so the caller has to have refused duplicate names and bad types before. It
// enters the name in all four containers, since a column present in only some of them would break
// the later lookups.
void Table::installColumn(const std::string& colName, FieldType type, int bitLen)
{
  // The position in this list matters: addFieldRow pairs the c-th field of a row with the c-th
  // name.
  listOfColumns.push_back(colName);
  colNameToBitLen[colName] = bitLen;
  // A column without fields is right only while the table has no field rows, which addEmptyColumn
  // and addEmptyBitwiseColumn assert.
  colNameToCol[colName] = std::make_shared<Column>();
  colNameToType[colName] = type;
}

void Table::addEmptyColumn(const std::string& colName, FieldType type)
{
  // A column added later without fields would be shorter than the others, and row indexes valid
  // for the table would miss in it.
  always_assert_msg(numOfFieldRows == 0, "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(), "column name already exists in map");
  checkNewColumn("addEmptyColumn", colName, type);
  // The bit length is 1 whatever the type, so a HYBRID_BITWISE column made this way takes fields
  // of a single tile; addEmptyBitwiseColumn makes wider ones.
  installColumn(colName, type, 1);
}

void Table::addEmptyBitwiseColumn(const std::string& colName, FieldType type, int bitLen)
{
  always_assert_msg(type == HYBRID_BITWISE, "method supports HYBRID_BITWISE only");
  always_assert_msg(numOfFieldRows == 0, "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(), "column name already exists in map");
  if (bitLen < 1 || bitLen > maxBitLength)
    throw std::invalid_argument("Table.add_empty_bitwise_column: the bit length " + std::to_string(bitLen) +
                                " of column " + CsvReader::excerpt(colName) + " is outside 1.." +
                                std::to_string(maxBitLength) + "; give 1 to " + std::to_string(maxBitLength) + " bits");
  checkNewColumn("addEmptyBitwiseColumn", colName, type);
  installColumn(colName, type, bitLen);
}

void Table::addColumn(const std::string& colName, const std::vector<Field>& colValues, FieldType type)
{
  {
    // The member's value under its own name, as a size.
    const auto numOfFieldRows = static_cast<std::size_t>(this->numOfFieldRows);
    // On a table without field rows only an empty vector passes, so a column with values needs
    // rows that are already there.
    always_assert_msg(colValues.size() == numOfFieldRows, "Incompatible number of rows");
  }
  const bool isNew = colNameToCol.find(colName) == colNameToCol.end();
  // Replacing an existing column adds no name, so the limits on name length and column count are
  // skipped for it. An unknown type is refused in both cases.
  if (isNew || !tableKnownType(type))
    checkNewColumn("addColumn", colName, type);
  for (const Field& f : colValues) {
    requireSameContext(*he, f.getHeContext());
    // front() is valid here, as the loop body runs only when there is at least one field.
    if (f.getTiles().size() != colValues.front().getTiles().size())
      throw std::invalid_argument("Table.add_column: the fields of column " + colName + " have unequal tile counts");
  }
  // With no fields there is nothing to count, and 1 stands in. Eight tiles per field in a
  // HYBRID_BITWISE column give a tile count, and so a bit length, of 8.
  const int tileCount = colValues.empty() ? 1 : static_cast<int>(colValues.front().getTiles().size());
  // The lower bound matters too: a field made with Field(he) has zero tiles and no bits to
  // compare.
  if (type == HYBRID_BITWISE && (tileCount < 1 || tileCount > maxBitLength))
    throw std::invalid_argument("Table.add_column: a HYBRID_BITWISE column holds 1.." + std::to_string(maxBitLength) +
                                " bits, not " + std::to_string(tileCount));
  // The fields are copied into a new vector before any member changes. The old vector is not
  // edited, so a holder of its pointer keeps the old fields.
  auto fields = std::make_shared<Column>(colValues);
  if (isNew)
    listOfColumns.push_back(colName);
  colNameToCol[colName] = std::move(fields);
  colNameToType[colName] = type;
  // The bit length follows the fields, so that compare values made by column name fit them.
  colNameToBitLen[colName] = type == NUM ? 1 : tileCount;
}

// Works in two passes: the first checks every field, the second appends. Appending while checking
// could leave the columns with different lengths when a later field is refused.
void Table::addFieldRow(const std::vector<Field>& fieldRowToAdd, int numRows)
{
  always_assert_msg(listOfColumns.size() == fieldRowToAdd.size(), "Incompatible number of columns");
  // -1 means a full batch. With 8192 slots, numRows -1 adds 8192 records and numRows 100 adds 100,
  // and either way one field row.
  const int rows = numRows == -1 ? he->slotCount() : numRows;
  if (rows < 1 || rows > he->slotCount())
    throw std::invalid_argument("Table.add_field_row: the number of rows " + std::to_string(numRows) +
                                " is outside 1.." + std::to_string(he->slotCount()) + " (or -1 for the slot count)");
  if (numOfFieldRows >= maxNumFieldRows)
    throw std::runtime_error("Table.add_field_row: the table already holds the most field rows, " +
                             std::to_string(maxNumFieldRows));
  // Written as a subtraction because numOfRows + rows could itself overflow, which is undefined
  // for int. With 8192 new rows the largest accepted numOfRows is 2147483647 - 8192 = 2147475455.
  if (numOfRows > std::numeric_limits<int>::max() - rows)
    throw std::runtime_error("Table.add_field_row: the number of rows would exceed the largest int");
  for (std::size_t c = 0; c < fieldRowToAdd.size(); ++c) {
    const Field& f = fieldRowToAdd[c];
    requireSameContext(*he, f.getHeContext());
    const std::string& name = listOfColumns[c];
    // Comparisons need the same number of bits on both sides, so each field has to match the bit
    // length recorded for its column.
    if (colNameToType.at(name) == HYBRID_BITWISE && static_cast<int>(f.getTiles().size()) != colNameToBitLen.at(name))
      throw std::invalid_argument("Table.add_field_row: column " + name + " has " +
                                  std::to_string(colNameToBitLen.at(name)) + " bits, the field " +
                                  std::to_string(f.getTiles().size()) + " tiles");
  }
  for (std::size_t c = 0; c < fieldRowToAdd.size(); ++c)
    colNameToCol.at(listOfColumns[c])->push_back(fieldRowToAdd[c]);
  // numOfFieldRows counts batches and numOfRows counts records. loadImpl refuses a table in which
  // the two do not fit, so they have to be raised together.
  ++numOfFieldRows;
  numOfRows += rows;
}

// ------------------------------------------------------------------ layout

std::string Table::columnsText() const
{
  if (listOfColumns.empty())
    return "the table has no columns";
  std::string res = listOfColumns.size() == 1 ? "its column is " : "its columns are ";
  for (std::size_t c = 0; c < listOfColumns.size() && c < tableListedColumns; ++c) {
    const std::string& name = listOfColumns[c];
    res += (c == 0 ? "" : ", ") + CsvReader::excerpt(name);
    const auto type = colNameToType.find(name);
    // A column with no recorded type is listed by name only, so that building an error message
    // does not itself fail.
    if (type == colNameToType.end())
      continue;
    // An 8-bit column gets the suffix ":HYBRID_BITWISE;8", a real-valued one just ":NUM".
    res += std::string(":") + fieldTypeName(type->second);
    if (type->second == HYBRID_BITWISE)
      res += ";" + std::to_string(tableMapAt(colNameToBitLen, name));
  }
  if (listOfColumns.size() > tableListedColumns)
    res += ", ... (" + std::to_string(listOfColumns.size()) + " in all)";
  return res;
}

std::string Table::columnsOfType(FieldType type) const
{
  std::string res;
  std::size_t listed = 0, all = 0;
  for (const std::string& name : listOfColumns) {
    const auto it = colNameToType.find(name);
    if (it == colNameToType.end() || it->second != type)
      continue;
    // all counts every match while listed counts those written. With 12 matching columns ten names
    // are written, all ends at 12, and the text closes with ", ... (12 in all)".
    if (++all <= tableListedColumns)
      res += (listed++ == 0 ? "" : ", ") + CsvReader::excerpt(name);
  }
  if (all > tableListedColumns)
    res += ", ... (" + std::to_string(all) + " in all)";
  return res;
}

std::string Table::missingColumn(const std::string& start, const char* call, const char* arg,
                                 const std::string& colName, std::optional<FieldType> wanted) const
{
  std::string res = start + ": " + CallName::of(std::string("Table::") + call) + ": " + arg + " '" +
                    CsvReader::excerpt(colName) + "' names no column of the table; " + columnsText() + ". ";
  // With no columns there is no name to suggest, so the advice is to fill the table first.
  if (listOfColumns.empty())
    return res + "Read the table from a CSV file or load a saved one first.";
  if (!wanted)
    return res + "Give one of these names.";
  return res + askForColumn(*wanted);
}

std::string Table::askForColumn(FieldType type) const
{
  // An empty string means that no column has this type, in which case there is nothing to offer.
  const std::string names = columnsOfType(type);
  if (names.empty())
    return std::string("The call takes a ") + fieldTypeName(type) + " column, and the table has none.";
  return std::string("Give a ") + fieldTypeName(type) + " column: " + names + ".";
}

// wanted only shapes the refusal: a column that is found is returned whatever its type, so a
// caller that needs a certain type has to test it. The reference lasts until the column is
// replaced.
const Table::Column& Table::column(const std::string& colName, const char* call, const char* arg,
                                   std::optional<FieldType> wanted) const
{
  const auto it = colNameToCol.find(colName);
  if (it == colNameToCol.end())
    throw std::runtime_error(
        missingColumn("no column with name " + CsvReader::excerpt(colName), call, arg, colName, wanted));
  return *it->second;
}

const std::vector<CTile>& Table::getCellContent(const std::string& colName, int index) const
{
  return fieldAt("getCellContent", colName, index).getTiles();
}

const Field& Table::getField(const std::string& colName, int index) const
{
  return fieldAt("getField", colName, index);
}

// call is the public method's name, so that the error names what the user called.
const Field& Table::fieldAt(const char* call, const std::string& colName, int index) const
{
  const Column& col = column(colName, call, "col_name");
  // index is a field row, not a record: with 8192 slots and full batches, record 10000 is slot
  // 1808 of field row 1. The test for negative values comes before the cast, which would turn -1
  // into a huge size.
  if (index >= 0 && index < numOfFieldRows)
    return col.at(static_cast<std::size_t>(index));
  const std::string start = "vector: " + CallName::of(std::string("Table::") + call) + ": row_num " +
                            std::to_string(index) + " is outside the table's field rows";
  // Handled apart because the range in the message below would read 0..-1.
  if (numOfFieldRows == 0)
    throw std::out_of_range(start + ", as it has none; read the table from a CSV file with records or load a saved "
                                    "one first");
  throw std::out_of_range(start + " 0.." + std::to_string(numOfFieldRows - 1) + " (a field row holds up to " +
                          std::to_string(he->slotCount()) + " records); give a field row index from 0 to " +
                          std::to_string(numOfFieldRows - 1));
}

// ------------------------------------------------------------------ persistence

void Table::saveImpl(std::ostream& out) const
{
  // loadImpl reads the values in exactly this order, so both have to change together. The masks
  // member is not written.
  BinIoUtils::writeBool(out, oneSlotRes);
  BinIoUtils::writeInt32(out, numOfFieldRows);
  BinIoUtils::writeInt32(out, numOfRows);
  BinIoUtils::writeSizeT(out, colNameToCol.size());
  // loadImpl rebuilds listOfColumns in the order in which the columns are written here.
  for (const auto& [name, fields] : colNameToCol) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeSizeT(out, fields->size());
    for (const Field& f : *fields)
      f.save(out);
    // operator[] is not available on a const map; tableMapAt throws if the column has no type
    // instead of writing a made-up one.
    BinIoUtils::writeInt32(out, tableMapAt(colNameToType, name));
    BinIoUtils::writeInt32(out, tableMapAt(colNameToBitLen, name));
  }
  BinIoUtils::writeBool(out, inverseOptimization);
}

void Table::loadImpl(std::istream& in)
{
  // Everything is read into this table, so an exception at any point below leaves the current one
  // untouched.
  Table loaded(*he);
  loaded.oneSlotRes = BinIoUtils::readBool(in);
  tableCheckStream(in);
  loaded.numOfFieldRows = BinIoUtils::readInt32Checked(in, 0, maxNumFieldRows);
  // With 2 field rows and 8192 slots, the check below accepts 2 to 16384 records. It multiplies in
  // 64 bits, as the product may not fit an int.
  loaded.numOfRows = BinIoUtils::readInt32Checked(in, 0, std::numeric_limits<int32_t>::max());
  const std::size_t numCols = BinIoUtils::readSizeTChecked(in, maxNumCols);
  tableCheckStream(in);
  // Every field row holds 1 to slot-count rows.
  if (loaded.numOfRows < loaded.numOfFieldRows ||
      static_cast<int64_t>(loaded.numOfRows) > static_cast<int64_t>(loaded.numOfFieldRows) * he->slotCount())
    throw std::runtime_error("Table.load: " + std::to_string(loaded.numOfRows) + " rows do not fit " +
                             std::to_string(loaded.numOfFieldRows) + " field rows");
  for (std::size_t c = 0; c < numCols; ++c) {
    std::string name = BinIoUtils::readString(in, maxColumnNameLength + 1);
    const std::size_t numFields = BinIoUtils::readSizeTChecked(in, maxNumFieldRows);
    tableCheckStream(in);
    // emplace would silently keep the first entry of a repeated name, while listOfColumns would
    // get it twice.
    if (loaded.colNameToCol.count(name) != 0)
      throw std::runtime_error("Table.load: column " + name + " appears twice");
    if (numFields != static_cast<std::size_t>(loaded.numOfFieldRows))
      throw std::runtime_error("Table.load: column " + name + " has " + std::to_string(numFields) +
                               " fields, the table " + std::to_string(loaded.numOfFieldRows) + " field rows");
    auto fields = std::make_shared<Column>();
    // numFields equals the already bounded number of field rows here, so a corrupt count cannot
    // cause an oversized reservation.
    fields->reserve(numFields);
    for (std::size_t i = 0; i < numFields; ++i) {
      Field f(*he);
      f.load(in);
      fields->push_back(std::move(f));
    }
    const int32_t type = BinIoUtils::readInt32(in);
    const int32_t bitLen = BinIoUtils::readInt32(in);
    tableCheckStream(in);
    // Tested as plain integers before the cast to FieldType further down.
    if (!tableKnownType(type) || bitLen < 1 || bitLen > maxBitLength)
      throw std::runtime_error("Table.load: column " + name + " has type " + std::to_string(type) + " and bit length " +
                               std::to_string(bitLen));
    for (const Field& f : *fields)
      if (type == HYBRID_BITWISE && static_cast<int32_t>(f.getTiles().size()) != bitLen)
        throw std::runtime_error("Table.load: a field of column " + name + " has " +
                                 std::to_string(f.getTiles().size()) + " tiles, the column " + std::to_string(bitLen) +
                                 " bits");
    loaded.colNameToCol.emplace(name, std::move(fields));
    loaded.colNameToType.emplace(name, static_cast<FieldType>(type));
    loaded.colNameToBitLen.emplace(name, bitLen);
    // The name is moved last, since the three maps above still copy it.
    loaded.listOfColumns.push_back(std::move(name));
  }
  loaded.inverseOptimization = BinIoUtils::readBool(in);
  tableCheckStream(in);

  // Every part read and checked: the loaded table replaces this one.
  oneSlotRes = loaded.oneSlotRes;
  numOfFieldRows = loaded.numOfFieldRows;
  numOfRows = loaded.numOfRows;
  colNameToCol.swap(loaded.colNameToCol);
  // The cached masks belong to the rows being replaced and the saved form holds none, so they are
  // dropped.
  masks.clear();
  colNameToType.swap(loaded.colNameToType);
  colNameToBitLen.swap(loaded.colNameToBitLen);
  // The previous contents end up in loaded and are released when it goes out of scope.
  listOfColumns.swap(loaded.listOfColumns);
  inverseOptimization = loaded.inverseOptimization;
}

} // namespace orvane
