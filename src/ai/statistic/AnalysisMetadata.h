#pragma once

#include "ai/statistic/ColMetadata.h"
#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class AnalysisDataPlain;
class HeContext;

/// AnalysisChunk is what a metadata keeps of each chunk merged into it: the chunk's id, drawn at
/// random from the system's secure source when the chunk's metadata is made (the chunk's
/// AnalysisData keeps the same metadata, so the id travels with its encrypted values), and its
/// number of rows.
struct AnalysisChunk
{
  uint64_t id = 0;
  int rows = 0;

  /// Returns "chunk <id in 16 hex digits> of <rows> rows".
  std::string describe() const;
};

/// AnalysisMetadata is the encrypted metadata of a data table, one ColMetadata per column, that
/// the statistics need besides the encrypted data: the column sums (for the means), the
/// histogram limits and scales, the spreads that tell a constant column and, in the clear, the
/// magnitude exponents by which the moments scale each column. Data may arrive in several chunks:
/// the metadata of all chunks is merged with add (sums, spreads, row counts and chunk counts add
/// up, the largest magnitude exponent stays; the limits and scales stay those of the first chunk)
/// and given once to a statistic. It lists the chunks merged in (AnalysisChunk: id and rows), so
/// that a statistic can refuse a chunk it does not describe, one added twice, or a missing one;
/// a chunk merges in once. An object without column names is empty.
///
/// Saved body (class name "AnalysisMetadata"): the column names (32-bit count, then the
/// strings), one ColMetadata body per name, the row count (int32) and the chunk count (int32),
/// then per chunk its id (uint64) and rows (int32).
/// The object shares ownership of its context, as tiles do.
///
/// Copies share the columns' ciphertexts, which no operation changes in place (init, add and load
/// replace them whole): a statistic's copy, or a copy handed to Python, takes no ciphertext memory.
class AnalysisMetadata : public Saveable
{
public:
  /// An empty object: no columns, 0 rows, 1 chunk.
  explicit AnalysisMetadata(const HeContext& he);
  AnalysisMetadata(const AnalysisMetadata& src);
  /// Copies the row count, chunk count, names and columns of src (nothing for src itself).
  /// @throws std::invalid_argument as verifySameContextId.
  AnalysisMetadata& operator=(const AnalysisMetadata& src);
  ~AnalysisMetadata() override;

  /// Replaces the content with the metadata of data, encrypted at the top chain index: one chunk
  /// of a new id. Nothing changes when it throws.
  /// @throws std::invalid_argument for a table without rows.
  void init(const AnalysisDataPlain& data);
  /// Merges other into this metadata: an empty one becomes a copy of other; otherwise the sums,
  /// the spreads, the row count, the chunk count and the chunk lists add up. Nothing changes when
  /// it throws.
  /// @throws std::invalid_argument as verifySameContextId and verifySameColumnNames; "operand
  ///         belongs to another context" for another context object of the same id;
  ///         "AnalysisMetadata.add() failed: <chunk> is already merged into this metadata ..."
  ///         for a chunk of other that this one holds; std::overflow_error when the row count
  ///         passes the int range.
  void add(const AnalysisMetadata& other);

  /// @throws std::invalid_argument "The context ID of the given other AnalysisMetadata (<other>)
  ///         is different than the context ID of this (<this>)."
  void verifySameContextId(const AnalysisMetadata& other) const;
  /// @throws std::invalid_argument "The given AnalysisMetadata has different columns than this
  ///         AnalysisMetadata. ..." for another count or the first name that differs.
  void verifySameColumnNames(const AnalysisMetadata& other) const;

  /// Returns the encrypted sum of a column.
  /// @throws std::out_of_range for a column outside the metadata.
  const CTile& getSum(int column) const;
  /// Returns the lower (0) or upper (1) histogram limit of a column.
  /// @throws std::out_of_range; std::invalid_argument for another limit index.
  const CTileTensor& getHistogramLimit(int column, int limitIndex) const;
  /// Returns the histogram scale of a column.
  /// @throws std::out_of_range for a column outside the metadata.
  const CTileTensor& getScaleForHistogram(int column) const;
  /// Returns the spread of a column, which tells the key holder whether it is constant.
  /// @throws std::out_of_range for a column outside the metadata.
  const ColumnSpread& getSpread(int column) const;
  /// Returns a copy of every column's spread, in column order.
  std::vector<ColumnSpread> getSpreads() const;
  /// Returns the magnitude exponent of a column: every |value| of every chunk is below 2^e.
  /// @throws std::out_of_range for a column outside the metadata.
  int getMagnitudeExponent(int column) const;

  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const std::vector<ColMetadata>& getColumns() const { return *columns; }
  int getNumColumns() const { return static_cast<int>(columnNames.size()); }
  /// Returns the clear metadata of the count columns from first on, for memory estimates: their
  /// names, the rows and chunks of this one, each column's clear part (ColMetadata::getClearCopy)
  /// and no ciphertext.
  /// @throws std::out_of_range when the columns are not within [0, getNumColumns()) or count < 1.
  AnalysisMetadata getColumnRun(int first, int count) const;
  /// Returns the clear metadata that init would give data (getColumnRun of all its columns), found
  /// without encrypting anything, for memory estimates before the table is encrypted; its one
  /// chunk has id 0.
  /// @throws std::invalid_argument for a table without rows.
  static AnalysisMetadata getClearMetadata(const HeContext& he, const AnalysisDataPlain& data);
  /// Returns the rows of all chunks merged in.
  int getNumRows() const { return numRows; }
  /// Returns the number of chunks merged in (1 for the metadata of one chunk).
  int getNumChunks() const { return numChunks; }
  /// Returns the chunks merged in, in merge order (none for an empty object).
  const std::vector<AnalysisChunk>& getChunks() const { return chunks; }
  /// Returns the position of the chunk of an id in getChunks, or -1.
  int findChunk(uint64_t id) const;
  /// Returns the chunks as "<chunk>, <chunk> and <chunk>" (the first 8, then "and <k> more").
  static std::string describeChunks(const std::vector<AnalysisChunk>& chunks);
  bool isEmpty() const { return columnNames.empty(); }
  const HeContext& getHeContext() const { return *he; }

  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  /// Reads the body into a temporary and, when it is complete and valid, takes it.
  /// @throws std::runtime_error for counts or lengths beyond the limits, a column whose index is
  ///         not its position, a row or chunk count out of range or other than its chunks' (a
  ///         chunk listed twice, or without rows), or truncated input; the saved objects' header
  ///         errors.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AnalysisMetadata"; }

  /// Prints the title, the names and every column (nothing at VERBOSITY_NONE).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::vector<std::string> columnNames;
  // Never null; shared by copies and replaced whole, never changed in place.
  std::shared_ptr<const std::vector<ColMetadata>> columns;
  int numRows = 0;
  int numChunks = 1;
  std::vector<AnalysisChunk> chunks;

  // checkColumn refuses a column index outside the metadata.
  void checkColumn(int column) const;
};

} // namespace orvane
