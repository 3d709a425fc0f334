#pragma once

#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/StatisticApi.h"
#include "ai/statistic/StatisticMemory.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class AnalysisData;
class CTileTensor;
class HeContext;
struct UsableMemory;

/// Statistic is the base of the single statistics (Heatmap, Histogram, SimpleStats): it keeps
/// the merged metadata and makes the checks common to all of them. Each subclass owns one output
/// object, created with it and returned (not copied) by compute.
///
/// addData checks the whole chunk before any work (checkData) and adds into the output only
/// after every column succeeded: a failed call leaves the output as it was. The chunks must be
/// those of the metadata (AnalysisMetadata::getChunks): addData refuses a chunk the metadata does
/// not hold or one already added (an AnalysisData by its chunk's id, bare values by their row
/// count, which must be that of one chunk of the metadata only), and compute refuses until every
/// chunk is added. The statistic shares ownership of its
/// context, as tiles do.
///
/// Checks come in this order: the statistic's settings against the metadata (checkSettings:
/// columns named in the settings, bins, bounds), then the levels (checkLevels), then the memory:
/// setMetadata knows what the work will take (estimateMemory) and refuses metadata whose estimate
/// exceeds what this process may still take (MemoryUtils::getUsableMemory), before any work.
class Statistic : public StatisticApi
{
public:
  ~Statistic() override;

  /// Stores a copy of the merged metadata, once, when the work it announces fits in what this
  /// process may still take. Metadata without columns leaves the statistic empty, so that it may
  /// be set again.
  /// @throws as checkMetadata; MemoryRefusal (a std::bad_alloc) "Can't set the metadata:
  ///         <statistic> would take about <e> MiB ..." as checkMemory.
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// Checks a chunk given by its values (checkData) and adds it into the output.
  void addData(const CTileTensor& data) final;
  /// Checks a chunk known by its id (checkData) and adds it into the output.
  void addData(const AnalysisData& data) final;
  /// Returns the output (shared, not a copy) once every chunk of the metadata is added; an
  /// output without columns before the metadata is set.
  /// @throws std::runtime_error "Can't compute the <type>: the metadata describes <k> chunks of
  ///         <n> rows in all, of which <j> chunks of <r> rows are added; missing: <chunks>. ..."
  std::shared_ptr<StatisticOutput> compute() const final;
  /// Reads the statistic's configuration; the base reads nothing.
  virtual void init(const nlohmann::json& config);
  /// Returns the type name of the statistic's output ("heatmap", "histogram", "simpleStats").
  std::string getStatisticType() const;

  /// Refuses metadata that setMetadata would not take (checkSettings, then checkLevels); changes
  /// nothing.
  void checkMetadata(const AnalysisMetadata& metadata) const;
  /// Refuses metadata that the statistic cannot take whatever its context: a second one, one of
  /// another context, and what each statistic adds (too few rows; histogram settings that name
  /// columns the metadata does not have, or bins the sign cannot separate); changes nothing.
  /// @throws std::runtime_error "Statistic.set_metadata() may only be called once.";
  ///         std::invalid_argument "set_metadata: the metadata belongs to another HeContext than the
  ///         statistics' ..." for metadata of another context (another id, or another context
  ///         object with the same id).
  virtual void checkSettings(const AnalysisMetadata& metadata) const;
  /// Refuses a context of too little depth for the metadata; changes nothing.
  /// @throws std::invalid_argument "Can't set the metadata: <statistic> needs <k> multiplication
  ///         levels ..., while the context's top chain index is <t> ..."
  void checkLevels(const AnalysisMetadata& metadata) const;
  /// Refuses a chunk given by its values that addData would not take (its layout, then its rows
  /// against the chunks of the metadata not added yet, then its chain index); changes nothing.
  /// Returns the position in the metadata's chunks of the chunk it is taken for.
  /// @throws std::runtime_error "Statistic.set_metadata() must be called before
  ///         Statistic.add_data()."; std::invalid_argument (reported) "Can't add data to statistic:
  ///         2D data is expected", "Can't add data to statistic: the tile size of the second
  ///         dimension is <t>, expected to be 1 ...", "Can't add data to statistic: the data has <c>
  ///         columns, while the metadata has <m>"; std::invalid_argument "Can't add data to
  ///         statistic: the data belongs to another context"; std::runtime_error "This tile tensor
  ///         has not been packed"; std::invalid_argument "Can't add data to statistic: the data
  ///         hold <r> rows, while no chunk of the metadata that is not added yet holds <r> ..."
  ///         for rows of no chunk left; std::invalid_argument "Can't add data to statistic: <k>
  ///         chunks of the metadata hold <r> rows ..., which values alone cannot tell apart ..."
  ///         for rows of several chunks, added or not; std::invalid_argument "Can't add data to
  ///         statistic: <statistic> needs <k> multiplication levels ..., while the data are at chain
  ///         index <c> ..." for data of too little depth.
  int checkData(const CTileTensor& data) const;
  /// As checkData of its values, the chunk told by its id: refused when the metadata does not
  /// hold it ("Can't add data to statistic: the data are <chunk>, which the metadata does not
  /// hold ...") or when it is already added ("... <chunk> is already added; add each chunk once").
  int checkData(const AnalysisData& data) const;

  /// Returns the multiplication levels that addData needs (on a context without automatic
  /// bootstrapping): the chain index the data must be at, and the depth the context must have.
  virtual int getRequiredDepth(const AnalysisMetadata& metadata) const = 0;
  /// Returns what the required depth is made of, for the messages ("the heat map needs 3
  /// multiplication levels").
  virtual std::string describeRequiredDepth(const AnalysisMetadata& metadata) const = 0;

  /// Returns the ciphertexts that setMetadata and addData will take for chunks of the metadata,
  /// encrypted at the top chain index: held once they are added, and working while one is added
  /// (StatisticMemory). The metadata's own ciphertexts are not counted: the statistic shares them.
  virtual StatisticMemory estimateMemory(const AnalysisMetadata& metadata) const = 0;
  /// Refuses metadata whose estimate, priced by its ciphertexts, exceeds usable; metadata without
  /// columns passes.
  /// @throws MemoryRefusal (a std::bad_alloc) as StatisticMemoryCheck::require.
  void checkMemory(const AnalysisMetadata& metadata, const UsableMemory& usable) const;
  /// Returns the advice of a refusal of metadata of which not one column fits in usable with the
  /// statistic's settings (the advice of fewer threads or columns at a time cannot help), naming
  /// settings of its own that fit, or the memory to give; empty where the statistic has none to
  /// give (the base) or a column fits.
  virtual std::string getAdviceWhereNoColumnFits(const AnalysisMetadata& metadata, const UsableMemory& usable) const;

  const AnalysisMetadata& getMetadata() const { return metadata; }
  const HeContext& getHeContext() const { return *he; }

protected:
  explicit Statistic(const HeContext& he);

  /// Refuses values whose layout the statistic cannot take; the base checks what every
  /// statistic needs (checkData).
  virtual void checkLayout(const CTileTensor& data) const;
  /// Adds a checked chunk into the output; the output changes only when it succeeds.
  virtual void addChunk(const CTileTensor& data) = 0;
  /// Returns the output object.
  virtual std::shared_ptr<StatisticOutput> getOutput() const = 0;
  /// Takes a copy of checked metadata, no chunk of it added yet.
  void takeMetadata(const AnalysisMetadata& metadata);

  /// Refuses metadata of fewer than 2 rows (the sample moments divide by n - 1); metadata without
  /// columns passes.
  /// @param what The statistic, for the message ("the heat map").
  /// @throws std::invalid_argument "set_metadata: at least 2 rows are needed for <what> ..., while
  ///         the metadata holds <n> row: encrypt a table of 2 rows or more ...".
  static void requireTwoRows(const AnalysisMetadata& metadata, const std::string& what);
  /// Refuses an available depth (the chain index of the data, or the context's top chain index)
  /// below getRequiredDepth, naming what is needed and what the context has; nothing on a context
  /// that bootstraps automatically.
  /// @throws std::invalid_argument "Can't <action>: <describeRequiredDepth>, while <what> <ci>
  ///         (the context's top chain index is <t>, at <s> slots). Create the context with ..."
  void requireDepth(const AnalysisMetadata& metadata, int available, const std::string& action,
                    const std::string& what) const;
  /// Returns the row tiles of the largest chunk of the metadata: every other chunk holds a row.
  int getMaxRowTiles(const AnalysisMetadata& metadata) const;
  /// Returns the row tiles of all chunks of the metadata together, at most: each chunk's last
  /// tile may be partial.
  int getTotalRowTiles(const AnalysisMetadata& metadata) const;

  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  AnalysisMetadata metadata;

private:
  // Per chunk of the metadata, whether it is added.
  std::vector<bool> added;

  // checkChunk returns the position of the chunk that values of the given rows, of the chunk of
  // an id when known, are taken for, refusing a chunk that is not there or already added.
  int checkChunk(int rows, const AnalysisChunk* chunk) const;
  // checkDataOf checks values, and the chunk they belong to when known (checkData).
  int checkDataOf(const CTileTensor& data, const AnalysisChunk* chunk) const;
};

} // namespace orvane
