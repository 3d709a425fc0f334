/*
 * Builds, merges, saves and loads the encrypted per-column figures that go with a table processed
 * in chunks. Content enters through init, which encrypts one plain table as one chunk, or through
 * loadImpl, and add then joins further chunks column by column. The columns sit in an immutable
 * vector behind a shared pointer, so a change builds a new vector and swaps the pointer, and
 * copies go on seeing the old one. Names and columns run in parallel, and the row and chunk counts
 * of a non-empty object must match its chunk list. The mutating methods finish the work that can
 * throw before they touch a member.
 */
#include "ai/statistic/AnalysisMetadata.h"

#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/StatisticIo.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/PseudoRandomGenerator.h"

#include <climits>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// Runs during static initialization, so that the class name is known before a load asks for it.
// The header has already been read when the lambda is called, so it makes an empty object in the
// given context and reads the body into it.
const bool analysisMetadataLoaderRegistered = Saveable::internalRegisterSaveable(
    "AnalysisMetadata", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<AnalysisMetadata>(he);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

} // namespace

// The buffer holds 16 hex digits and the terminating zero. An id of 255 with one row gives "chunk
// 00000000000000ff of 1 row".
std::string AnalysisChunk::describe() const
{
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(id));
  return "chunk " + std::string(hex) + " of " + std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

std::string AnalysisMetadata::describeChunks(const std::vector<AnalysisChunk>& list)
{
  constexpr std::size_t shown = 8;
  std::string res;
  const std::size_t n = std::min(list.size(), shown);
  for (std::size_t i = 0; i < n; ++i) {
    // The word "and" goes before the final chunk only if the list is shown whole. With 10 chunks
    // the first 8 are joined by commas, and the tail below adds " and 2 more".
    const bool last = i + 1 == n && list.size() <= shown;
    res += (i == 0 ? "" : last ? " and " : ", ") + list[i].describe();
  }
  if (list.size() > shown)
    res += " and " + std::to_string(list.size() - shown) + " more";
  return res.empty() ? "none" : res;
}

// Starts columns as an empty vector instead of null, since the other methods dereference it
// without a test. heOwner shares ownership of the context that the raw pointer he refers to.
AnalysisMetadata::AnalysisMetadata(const HeContext& heVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), columns(std::make_shared<const std::vector<ColMetadata>>())
{}

AnalysisMetadata::AnalysisMetadata(const AnalysisMetadata& src) = default;

// The names and chunks are copied into locals first, because those copies can throw; the moves and
// the pointer assignment after them cannot. The columns are shared with src, not duplicated, and
// this object keeps its own context pointer.
AnalysisMetadata& AnalysisMetadata::operator=(const AnalysisMetadata& src)
{
  if (&src == this)
    return *this;
  verifySameContextId(src);
  std::vector<std::string> names = src.columnNames;
  std::vector<AnalysisChunk> list = src.chunks;
  numRows = src.numRows;
  numChunks = src.numChunks;
  columnNames = std::move(names);
  chunks = std::move(list);
  columns = src.columns;
  return *this;
}

AnalysisMetadata::~AnalysisMetadata() = default;

int AnalysisMetadata::getContextId() const { return he->getContextId(); }

void AnalysisMetadata::init(const AnalysisDataPlain& data)
{
  if (data.getNumRows() < 1)
    throw std::invalid_argument("AnalysisMetadata.init: the table has no rows");
  std::vector<ColMetadata> cols;
  cols.reserve(data.getNumColumns());
  for (int i = 0; i < data.getNumColumns(); ++i)
    cols.emplace_back(*he, data, i);
  std::vector<std::string> names = data.getColumnNames();
  auto shared = std::make_shared<const std::vector<ColMetadata>>(std::move(cols));
  // The id tells this chunk from every other: 64 bits from the system's secure source.
  std::vector<AnalysisChunk> list = {{PseudoRandomGenerator().generate(), data.getNumRows()}};
  // From here on there are only moves and plain assignments, so an exception from encryption or
  // from drawing the id leaves the old content whole.
  numRows = data.getNumRows();
  numChunks = 1;
  columnNames = std::move(names);
  chunks = std::move(list);
  columns = std::move(shared);
}

AnalysisMetadata AnalysisMetadata::getClearMetadata(const HeContext& he, const AnalysisDataPlain& data)
{
  if (data.getNumRows() < 1)
    throw std::invalid_argument("AnalysisMetadata.init: the table has no rows");
  std::vector<ColMetadata> cols;
  cols.reserve(data.getNumColumns());
  for (int i = 0; i < data.getNumColumns(); ++i)
    cols.push_back(ColMetadata::getClearOf(he, data, i));
  AnalysisMetadata res(he);
  res.numRows = data.getNumRows();
  res.columnNames = data.getColumnNames();
  // Since the id is fixed at 0, add refuses to merge two such objects: the second one's chunk
  // counts as already merged.
  res.chunks = {{0, data.getNumRows()}};
  res.columns = std::make_shared<const std::vector<ColMetadata>>(std::move(cols));
  return res;
}

int AnalysisMetadata::findChunk(uint64_t id) const
{
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].id == id)
      return static_cast<int>(i);
  return -1;
}

void AnalysisMetadata::add(const AnalysisMetadata& other)
{
  verifySameContextId(other);
  // Tiles of another context object (of the same id) cannot be combined with this one's.
  if (&other.getHeContext() != he)
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
  // An empty object already has a chunk count of 1, so adding the counts would give 3 for an
  // operand of 2 chunks. Assignment takes the operand's count instead.
  if (isEmpty()) {
    *this = other;
    return;
  }
  verifySameColumnNames(other);
  // Widened before adding, so the test itself cannot overflow: 2,000,000,000 + 200,000,000 rows
  // compare as 2,200,000,000 against 2,147,483,647 and are refused.
  if (static_cast<long long>(numRows) + other.numRows > INT_MAX ||
      static_cast<long long>(numChunks) + other.numChunks > INT_MAX)
    throw std::overflow_error("AnalysisMetadata.add() failed: the merged row count exceeds the int range");
  // A chunk merged twice would count its rows and sums twice.
  for (const AnalysisChunk& c : other.chunks)
    if (findChunk(c.id) >= 0)
      throw std::invalid_argument("AnalysisMetadata.add() failed: " + c.describe() +
                                  " is already merged into this metadata; merge the metadata of each chunk once.");
  // Appending keeps merge order. Adding a non-empty object to itself never gets here, as its first
  // chunk is found above.
  std::vector<AnalysisChunk> list = chunks;
  list.insert(list.end(), other.chunks.begin(), other.chunks.end());
  // The sums are added into copies, so that a failing column leaves this object as it was, and
  // so that the copies sharing the columns keep theirs.
  std::vector<ColMetadata> cols = *columns;
  for (std::size_t i = 0; i < cols.size(); ++i)
    cols[i].add(other.columns->at(i));
  // The last step that can throw; the members change together after the new vector exists.
  columns = std::make_shared<const std::vector<ColMetadata>>(std::move(cols));
  chunks = std::move(list);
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
  // Comparing the sizes first keeps the loop below within both lists. Names are compared by
  // position, so "a", "b" against "b", "a" fails at index 0.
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
  // The negative test must come first, because -1 cast to size_t would be a huge number.
  if (column < 0 || static_cast<std::size_t>(column) >= columns->size())
    throw std::out_of_range("AnalysisMetadata: column " + std::to_string(column) + " is outside the " +
                            std::to_string(columns->size()) + " columns");
}

// The index is checked here since operator[] does not check it. The reference points into the
// shared vector, so it lasts only while some object still holds that vector; init, add, assignment
// or a load can release it.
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

AnalysisMetadata AnalysisMetadata::getColumnRun(int first, int count) const
{
  // Written as a subtraction so that first + count cannot overflow. With 5 columns and first 3, a
  // count of 2 passes and 3 is refused.
  if (first < 0 || count < 1 || count > getNumColumns() - first)
    throw std::out_of_range("AnalysisMetadata.getColumnRun: columns " + std::to_string(first) + " to " +
                            std::to_string(static_cast<int64_t>(first) + count - 1) + " asked of a metadata of " +
                            std::to_string(getNumColumns()));
  // The copy brings the context, the row count and the chunk list. Its names and columns are then
  // replaced by those of the run, which leaves this object's ciphertexts untouched.
  AnalysisMetadata res(*this);
  res.columnNames.assign(columnNames.begin() + first, columnNames.begin() + first + count);
  std::vector<ColMetadata> clear;
  clear.reserve(static_cast<std::size_t>(count));
  for (int i = first; i < first + count; ++i)
    clear.push_back((*columns)[i].getClearCopy());
  res.columns = std::make_shared<const std::vector<ColMetadata>>(std::move(clear));
  return res;
}

std::vector<ColumnSpread> AnalysisMetadata::getSpreads() const
{
  std::vector<ColumnSpread> res;
  res.reserve(columns->size());
  for (const ColMetadata& c : *columns)
    res.push_back(c.getSpread());
  return res;
}

// loadImpl reads these fields in the same order, so both must change together. No column count is
// written, as the loader expects one column per name.
void AnalysisMetadata::saveImpl(std::ostream& out) const
{
  StatisticIo::writeNames(out, columnNames);
  for (const ColMetadata& c : *columns)
    c.save(out);
  BinIoUtils::writeInt32(out, numRows);
  BinIoUtils::writeInt32(out, numChunks);
  // The list length is stored besides numChunks because the two differ for an empty object: 0
  // chunks listed, but a count of 1.
  BinIoUtils::writeSizeT(out, chunks.size());
  for (const AnalysisChunk& c : chunks) {
    BinIoUtils::writeUint64(out, c.id);
    BinIoUtils::writeInt32(out, c.rows);
  }
}

void AnalysisMetadata::loadImpl(std::istream& in)
{
  std::vector<std::string> names = StatisticIo::readNames(in);
  std::vector<ColMetadata> cols;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ColMetadata c(*he);
    c.load(*he, in);
    // A column stored out of place would pair its figures with another column's name.
    if (c.getColumnIndex() != static_cast<int>(i))
      throw std::runtime_error("AnalysisMetadata.load: column " + std::to_string(i) + " holds the index " +
                               std::to_string(c.getColumnIndex()));
    cols.push_back(std::move(c));
  }
  const int rows = BinIoUtils::readInt32Checked(in, 0, INT_MAX);
  const int count = BinIoUtils::readInt32Checked(in, 1, INT_MAX);
  // The length is bounded before it sizes the vector below, so a corrupt count cannot ask for an
  // arbitrary amount of memory.
  const std::size_t listed = BinIoUtils::readSizeTChecked(in, ColumnSpread::MAX_CHUNKS);
  StatisticIo::checkStream(in, "AnalysisMetadata.load");
  std::vector<AnalysisChunk> list(listed);
  // Summed in 64 bits, so two chunks of 2,000,000,000 rows give 4,000,000,000 and fail the
  // comparison with rows instead of wrapping round.
  int64_t listedRows = 0;
  std::set<uint64_t> ids;
  for (AnalysisChunk& c : list) {
    c.id = BinIoUtils::readUint64(in);
    c.rows = BinIoUtils::readInt32Checked(in, 1, INT_MAX);
    StatisticIo::checkStream(in, "AnalysisMetadata.load");
    listedRows += c.rows;
    if (!ids.insert(c.id).second)
      throw std::runtime_error("AnalysisMetadata.load: " + c.describe() + " is listed twice");
  }
  // The counts are those of the chunks listed, and every column's spread holds each chunk; an
  // empty object holds none.
  const std::string where = "AnalysisMetadata.load: ";
  // The conditional splits the whole test: without names, rows must be 0 and the list empty; with
  // names, chunks of 100 and 50 rows need a row count of 150 and a chunk count of 2.
  if (names.empty() ? rows != 0 || !list.empty() : listedRows != rows || static_cast<int>(list.size()) != count)
    throw std::runtime_error(where + "the row count " + std::to_string(rows) + " and chunk count " +
                             std::to_string(count) + " are not those of its " + std::to_string(list.size()) +
                             " chunks (" + std::to_string(listedRows) + " rows)");
  for (const ColMetadata& c : cols)
    if (c.getSpread().getNumChunks() != count)
      throw std::runtime_error(where + "a column's spread holds " + std::to_string(c.getSpread().getNumChunks()) +
                               " chunks, while the metadata holds " + std::to_string(count));
  // Everything read has passed its checks by now, so the members are replaced together and a
  // refused input leaves the object as it was.
  auto shared = std::make_shared<const std::vector<ColMetadata>>(std::move(cols));
  columnNames = std::move(names);
  columns = std::move(shared);
  chunks = std::move(list);
  numRows = rows;
  numChunks = count;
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
  // Indexes columnNames by column position, which relies on both lists having the same length.
  for (std::size_t i = 0; i < columns->size(); ++i) {
    (*columns)[i].debugPrint(columnNames[i], verbosity, out);
    out << std::endl;
  }
}

} // namespace orvane
