#include "db/table/Table.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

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
      auto table = std::make_shared<Table>(he);
      table->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(table);
    });

// tableMapAt returns m[key], refusing a missing key with the text of the standard map.
template <class V>
const V& tableMapAt(const std::map<std::string, V>& m, const std::string& key)
{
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

} // namespace

Table::Table(const HeContext& heVal, bool oneSlotResVal, bool inverseOptimizationVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), oneSlotRes(oneSlotResVal),
      inverseOptimization(inverseOptimizationVal)
{}

Table::Table(const HeContext& heVal, std::istream& csv, bool oneSlotResVal, bool inverseOptimizationVal)
    : Table(heVal, oneSlotResVal, inverseOptimizationVal)
{
  readCsv(csv);
}

Table::~Table() = default;

int Table::getContextId() const { return he->getContextId(); }

// ------------------------------------------------------------------ columns and rows

void Table::checkNewColumn(const std::string& colName, FieldType type) const
{
  if (!tableKnownType(type))
    throw std::invalid_argument("Table - unknown field type " + std::to_string(static_cast<int>(type)) +
                                " for column " + colName);
  if (colName.size() > static_cast<std::size_t>(maxColumnNameLength))
    throw std::invalid_argument("Table - a column name is longer than " + std::to_string(maxColumnNameLength) +
                                " characters");
  if (listOfColumns.size() >= static_cast<std::size_t>(maxNumCols))
    throw std::invalid_argument("Table - the table already holds the most columns, " + std::to_string(maxNumCols));
}

void Table::installColumn(const std::string& colName, FieldType type, int bitLen)
{
  listOfColumns.push_back(colName);
  colNameToBitLen[colName] = bitLen;
  colNameToCol[colName] = std::make_shared<Column>();
  colNameToType[colName] = type;
}

void Table::addEmptyColumn(const std::string& colName, FieldType type)
{
  always_assert_msg(numOfFieldRows == 0, "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(), "column name already exists in map");
  checkNewColumn(colName, type);
  installColumn(colName, type, 1);
}

void Table::addEmptyBitwiseColumn(const std::string& colName, FieldType type, int bitLen)
{
  always_assert_msg(type == HYBRID_BITWISE, "method supports HYBRID_BITWISE only");
  always_assert_msg(numOfFieldRows == 0, "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(), "column name already exists in map");
  if (bitLen < 1 || bitLen > maxBitLength)
    throw std::invalid_argument("Table - the bit length " + std::to_string(bitLen) + " of column " + colName +
                                " is outside 1.." + std::to_string(maxBitLength));
  checkNewColumn(colName, type);
  installColumn(colName, type, bitLen);
}

void Table::addColumn(const std::string& colName, const std::vector<Field>& colValues, FieldType type)
{
  {
    // The member's value under its own name, as a size.
    const auto numOfFieldRows = static_cast<std::size_t>(this->numOfFieldRows);
    always_assert_msg(colValues.size() == numOfFieldRows, "Incompatible number of rows");
  }
  const bool isNew = colNameToCol.find(colName) == colNameToCol.end();
  if (isNew)
    checkNewColumn(colName, type);
  else if (!tableKnownType(type))
    throw std::invalid_argument("Table - unknown field type " + std::to_string(static_cast<int>(type)));
  for (const Field& f : colValues) {
    requireSameContext(*he, f.getHeContext());
    if (f.getTiles().size() != colValues.front().getTiles().size())
      throw std::invalid_argument("Table.add_column: the fields of column " + colName + " have unequal tile counts");
  }
  const int tileCount = colValues.empty() ? 1 : static_cast<int>(colValues.front().getTiles().size());
  if (type == HYBRID_BITWISE && (tileCount < 1 || tileCount > maxBitLength))
    throw std::invalid_argument("Table.add_column: a HYBRID_BITWISE column holds 1.." + std::to_string(maxBitLength) +
                                " bits, not " + std::to_string(tileCount));
  auto fields = std::make_shared<Column>(colValues);
  if (isNew)
    listOfColumns.push_back(colName);
  colNameToCol[colName] = std::move(fields);
  colNameToType[colName] = type;
  // The bit length follows the fields, so that compare values made by column name fit them.
  colNameToBitLen[colName] = type == NUM ? 1 : tileCount;
}

void Table::addFieldRow(const std::vector<Field>& fieldRowToAdd, int numRows)
{
  always_assert_msg(listOfColumns.size() == fieldRowToAdd.size(), "Incompatible number of columns");
  const int rows = numRows == -1 ? he->slotCount() : numRows;
  if (rows < 1 || rows > he->slotCount())
    throw std::invalid_argument("Table.add_field_row: the number of rows " + std::to_string(numRows) +
                                " is outside 1.." + std::to_string(he->slotCount()) + " (or -1 for the slot count)");
  if (numOfFieldRows >= maxNumFieldRows)
    throw std::runtime_error("Table.add_field_row: the table already holds the most field rows, " +
                             std::to_string(maxNumFieldRows));
  if (numOfRows > std::numeric_limits<int>::max() - rows)
    throw std::runtime_error("Table.add_field_row: the number of rows would exceed the largest int");
  for (std::size_t c = 0; c < fieldRowToAdd.size(); ++c) {
    const Field& f = fieldRowToAdd[c];
    requireSameContext(*he, f.getHeContext());
    const std::string& name = listOfColumns[c];
    if (colNameToType.at(name) == HYBRID_BITWISE && static_cast<int>(f.getTiles().size()) != colNameToBitLen.at(name))
      throw std::invalid_argument("Table.add_field_row: column " + name + " has " +
                                  std::to_string(colNameToBitLen.at(name)) + " bits, the field " +
                                  std::to_string(f.getTiles().size()) + " tiles");
  }
  for (std::size_t c = 0; c < fieldRowToAdd.size(); ++c)
    colNameToCol.at(listOfColumns[c])->push_back(fieldRowToAdd[c]);
  ++numOfFieldRows;
  numOfRows += rows;
}

// ------------------------------------------------------------------ layout

const Table::Column& Table::column(const std::string& colName) const
{
  const auto it = colNameToCol.find(colName);
  if (it == colNameToCol.end())
    throw std::runtime_error("no column with name " + colName);
  return *it->second;
}

const std::vector<CTile>& Table::getCellContent(const std::string& colName, int index) const
{
  return getField(colName, index).getTiles();
}

const Field& Table::getField(const std::string& colName, int index) const
{
  const Column& col = column(colName);
  if (index < 0 || index >= numOfFieldRows)
    throw std::out_of_range("vector: field row " + std::to_string(index) + " is outside 0.." +
                            std::to_string(numOfFieldRows - 1));
  return col.at(static_cast<std::size_t>(index));
}

// ------------------------------------------------------------------ persistence

void Table::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeBool(out, oneSlotRes);
  BinIoUtils::writeInt32(out, numOfFieldRows);
  BinIoUtils::writeInt32(out, numOfRows);
  BinIoUtils::writeSizeT(out, colNameToCol.size());
  for (const auto& [name, fields] : colNameToCol) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeSizeT(out, fields->size());
    for (const Field& f : *fields)
      f.save(out);
    BinIoUtils::writeInt32(out, tableMapAt(colNameToType, name));
    BinIoUtils::writeInt32(out, tableMapAt(colNameToBitLen, name));
  }
  BinIoUtils::writeBool(out, inverseOptimization);
}

void Table::loadImpl(std::istream& in)
{
  Table loaded(*he);
  loaded.oneSlotRes = BinIoUtils::readBool(in);
  tableCheckStream(in);
  loaded.numOfFieldRows = BinIoUtils::readInt32Checked(in, 0, maxNumFieldRows);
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
    if (loaded.colNameToCol.count(name) != 0)
      throw std::runtime_error("Table.load: column " + name + " appears twice");
    if (numFields != static_cast<std::size_t>(loaded.numOfFieldRows))
      throw std::runtime_error("Table.load: column " + name + " has " + std::to_string(numFields) +
                               " fields, the table " + std::to_string(loaded.numOfFieldRows) + " field rows");
    auto fields = std::make_shared<Column>();
    fields->reserve(numFields);
    for (std::size_t i = 0; i < numFields; ++i) {
      Field f(*he);
      f.load(in);
      fields->push_back(std::move(f));
    }
    const int32_t type = BinIoUtils::readInt32(in);
    const int32_t bitLen = BinIoUtils::readInt32(in);
    tableCheckStream(in);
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
    loaded.listOfColumns.push_back(std::move(name));
  }
  loaded.inverseOptimization = BinIoUtils::readBool(in);
  tableCheckStream(in);

  // Every part read and checked: the loaded table replaces this one.
  oneSlotRes = loaded.oneSlotRes;
  numOfFieldRows = loaded.numOfFieldRows;
  numOfRows = loaded.numOfRows;
  colNameToCol.swap(loaded.colNameToCol);
  masks.clear();
  colNameToType.swap(loaded.colNameToType);
  colNameToBitLen.swap(loaded.colNameToBitLen);
  listOfColumns.swap(loaded.listOfColumns);
  inverseOptimization = loaded.inverseOptimization;
}

} // namespace orvane
