#pragma once

#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/StatisticMemory.h"
#include "hebase/utils/Saveable.h"
#include "math/tile/CTileTensor.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class AnalysisDataPlain;
class HeContext;

/// AnalysisData is one chunk of a data table under encryption: the values as one CTileTensor
/// (tile sizes [slot count, 1]: the rows run along the slots, one tile column per data column)
/// with the chunk's AnalysisMetadata and column names. The metadata lists this one chunk, whose
/// id, drawn when it is encrypted, tells a statistic which chunk the values are
/// (StatisticApi::addData of an AnalysisData).
///
/// Saved body (class name "AnalysisData"): the column names (32-bit count, then the strings),
/// the metadata and the data, each a complete saved object. The object shares ownership of its
/// context, as tiles do.
class AnalysisData : public Saveable
{
public:
  /// An empty object: no names, empty data and metadata.
  explicit AnalysisData(const HeContext& he);
  AnalysisData(const AnalysisData& src);
  ~AnalysisData() override;

  /// Replaces the content with the metadata, names and encrypted values of data, encrypted at
  /// chainIndex (-1: the top chain index). Nothing changes when it throws.
  /// @throws std::invalid_argument for a table without rows or an illegal chain index;
  ///         "AnalysisData.encode_encrypt: sample <r>, column "<name>" holds <v>..." for a value
  ///         that is not finite or whose magnitude reaches 2^p, p the context's integer part
  ///         precision (InputValueCheck), naming the precision that holds it or saying that no
  ///         profile at the context's security has it (IntegerRange::describePrecisionAdvice);
  ///         "AnalysisData.encode_encrypt: the values of column "<name>" (largest magnitude <v>)
  ///         are too small for the context's f fractional bits..." for columns whose values all lie
  ///         below 2^-f (not 0), naming each and the power of ten that brings it to [1, 10)
  ///         (SumNoise::describeScaleUp).
  /// @throws MemoryRefusal (a std::bad_alloc) "Can't encrypt the table: ..."
  ///         (CiphertextMemory::requireFits), before
  ///         any column is encrypted, when the table's estimate (estimateMemory) does not fit in what
  ///         this process may still take; the advice names the threads and the columns at a time that
  ///         fit (StatisticMemoryCheck::requireColumns) with, beside the table, the statistics whose
  ///         levels the data will have, with their default settings, as set_metadata prices them;
  ///         where not even one column at a time fits on one thread, the memory more that one
  ///         thread needs for them all at once and for one column at a time.
  void encodeEncrypt(const AnalysisDataPlain& data, int chainIndex = -1);

  /// Returns the ciphertexts that encodeEncrypt takes for a table of rows rows and columns columns
  /// encrypted at chainIndex (-1: the top chain index): held, the values (ceil(rows / slots) per
  /// column) and the metadata (a sum, two limits, a scale, a spread flag and a minimum per
  /// column, at the top chain index); working, the encryption's temporaries on each thread.
  static StatisticMemory estimateMemory(const HeContext& he, int rows, int columns, int chainIndex = -1);

  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const CTileTensor& getData() const { return data; }
  const AnalysisMetadata& getMetadata() const { return metadata; }

  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  /// Reads the body into temporaries and, when it is complete and valid, takes it.
  /// @throws std::runtime_error for names beyond the limits, data that is not a packed 2-D
  ///         tensor of tile sizes [slot count, 1] whose columns are the names, metadata of other
  ///         than one chunk of the data's rows, or truncated input; the saved objects' errors.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AnalysisData"; }

  /// Prints the title, the metadata and the data (nothing at VERBOSITY_NONE).
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::vector<std::string> columnNames;
  CTileTensor data;
  AnalysisMetadata metadata;
};

} // namespace orvane
