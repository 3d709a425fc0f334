#include "ai/statistic/AnalysisMetadata.h"

#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/StatisticIo.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <climits>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

const bool analysisMetadataLoaderRegistered = Saveable::internalRegisterSaveable(
    "AnalysisMetadata", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<AnalysisMetadata>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

} // namespace

AnalysisMetadata::AnalysisMetadata(const HeContext& heVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), columns(std::make_shared<const std::vector<ColMetadata>>())
{}

AnalysisMetadata::AnalysisMetadata(const AnalysisMetadata& src) = default;

AnalysisMetadata& AnalysisMetadata::operator=(const AnalysisMetadata& src)
{
  if (&src == this)
    return *this;
  verifySameContextId(src);
  std::vector<std::string> names = src.columnNames;
  numRows = src.numRows;
  numChunks = src.numChunks;
  columnNames = std::move(names);
  columns = src.columns;
  return *this;
}

AnalysisMetadata::~AnalysisMetadata() = default;

int AnalysisMetadata::getContextId() const { return he->getContextId(); }

void AnalysisMetadata::init(const AnalysisDataPlain& data)
{
  if (data.getNumRows() < 1)
    throw std::invalid_argument("AnalysisMetadata::init - the table has no rows");
  std::vector<ColMetadata> cols;
  cols.reserve(data.getNumColumns());
  for (int i = 0; i < data.getNumColumns(); ++i)
    cols.emplace_back(*he, data, i);
  std::vector<std::string> names = data.getColumnNames();
  auto shared = std::make_shared<const std::vector<ColMetadata>>(std::move(cols));
  numRows = data.getNumRows();
  columnNames = std::move(names);
  columns = std::move(shared);
}

void AnalysisMetadata::add(const AnalysisMetadata& other)
{
  verifySameContextId(other);
  // Tiles of another context object (of the same id) cannot be combined with this one's.
  if (&other.getHeContext() != he)
    throw std::invalid_argument("operand belongs to another context");
  if (isEmpty()) {
    *this = other;
    return;
  }
  verifySameColumnNames(other);
  if (static_cast<long long>(numRows) + other.numRows > INT_MAX ||
      static_cast<long long>(numChunks) + other.numChunks > INT_MAX)
    throw std::overflow_error("AnalysisMetadata::add() failed: the merged row count exceeds the int range");
  // The sums are added into copies, so that a failing column leaves this object as it was, and
  // so that the copies sharing the columns keep theirs.
  std::vector<ColMetadata> cols = *columns;
  for (std::size_t i = 0; i < cols.size(); ++i)
    cols[i].add(other.columns->at(i));
  columns = std::make_shared<const std::vector<ColMetadata>>(std::move(cols));
  numRows += other.numRows;
  numChunks += other.numChunks;
}

void AnalysisMetadata::verifySameContextId(const AnalysisMetadata& other) const
{
  if (other.getContextId() != getContextId())
    throw std::invalid_argument("The context ID of the given other AnalysisMetadata (" +
                                std::to_string(other.getContextId()) + ") is different than the context ID of this (" +
                                std::to_string(getContextId()) + ").");
}

void AnalysisMetadata::verifySameColumnNames(const AnalysisMetadata& other) const
{
  const std::string prefix = "The given AnalysisMetadata has different columns than this AnalysisMetadata. ";
  if (columnNames.size() != other.columnNames.size())
    throw std::invalid_argument(prefix + "This AnalysisMetadata has " + std::to_string(columnNames.size()) +
                                " columns, while the given AnalysisMetadata has " +
                                std::to_string(other.columnNames.size()) + ".");
  for (std::size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] != other.columnNames[i])
      throw std::invalid_argument(prefix + "Column at index " + std::to_string(i) + " of this AnalysisMetadata is " +
                                  columnNames[i] + ", while column at index " + std::to_string(i) +
                                  " of the given AnalysisMetadata is " + other.columnNames[i] + ".");
}

void AnalysisMetadata::checkColumn(int column) const
{
  if (column < 0 || static_cast<std::size_t>(column) >= columns->size())
    throw std::out_of_range("AnalysisMetadata - column " + std::to_string(column) + " is outside the " +
                            std::to_string(columns->size()) + " columns");
}

const CTile& AnalysisMetadata::getSum(int column) const
{
  checkColumn(column);
  return (*columns)[column].getSum();
}

const CTileTensor& AnalysisMetadata::getHistogramLimit(int column, int limitIndex) const
{
  checkColumn(column);
  return (*columns)[column].getHistogramLimit(limitIndex);
}

const CTileTensor& AnalysisMetadata::getScaleForHistogram(int column) const
{
  checkColumn(column);
  return (*columns)[column].getScaleForHistogram();
}

const ColumnSpread& AnalysisMetadata::getSpread(int column) const
{
  checkColumn(column);
  return (*columns)[column].getSpread();
}

int AnalysisMetadata::getMagnitudeExponent(int column) const
{
  checkColumn(column);
  return (*columns)[column].getMagnitudeExponent();
}

std::vector<ColumnSpread> AnalysisMetadata::getSpreads() const
{
  std::vector<ColumnSpread> res;
  res.reserve(columns->size());
  for (const ColMetadata& c : *columns)
    res.push_back(c.getSpread());
  return res;
}

void AnalysisMetadata::saveImpl(std::ostream& out) const
{
  StatisticIo::writeNames(out, columnNames);
  for (const ColMetadata& c : *columns)
    c.save(out);
  BinIoUtils::writeInt32(out, numRows);
  BinIoUtils::writeInt32(out, numChunks);
}

void AnalysisMetadata::loadImpl(std::istream& in)
{
  std::vector<std::string> names = StatisticIo::readNames(in);
  std::vector<ColMetadata> cols;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ColMetadata c(*he);
    c.load(*he, in);
    if (c.getColumnIndex() != static_cast<int>(i))
      throw std::runtime_error("AnalysisMetadata::load - column " + std::to_string(i) + " holds the index " +
                               std::to_string(c.getColumnIndex()));
    cols.push_back(std::move(c));
  }
  const int rows = BinIoUtils::readInt32Checked(in, 0, INT_MAX);
  const int chunks = BinIoUtils::readInt32Checked(in, 1, INT_MAX);
  StatisticIo::checkStream(in, "AnalysisMetadata::load");
  // Every chunk holds a row; an empty object holds none.
  if (names.empty() ? rows != 0 : rows < chunks)
    throw std::runtime_error("AnalysisMetadata::load - " + std::to_string(rows) + " rows do not fit " +
                             std::to_string(names.size()) + " columns in " + std::to_string(chunks) + " chunks");
  auto shared = std::make_shared<const std::vector<ColMetadata>>(std::move(cols));
  columnNames = std::move(names);
  columns = std::move(shared);
  numRows = rows;
  numChunks = chunks;
}

void AnalysisMetadata::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisMetadata", title);
  out << std::endl << "column names:" << std::endl << "[";
  for (std::size_t i = 0; i < columnNames.size(); ++i)
    out << (i == 0 ? "" : ",") << columnNames[i];
  out << "]" << std::endl;
  for (std::size_t i = 0; i < columns->size(); ++i) {
    (*columns)[i].debugPrint(columnNames[i], verbosity, out);
    out << std::endl;
  }
}

} // namespace orvane
