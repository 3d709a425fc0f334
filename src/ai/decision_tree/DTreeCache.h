#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvane {

class CTile;
class DTreeNodeEvaluator;
class HeContext;
class Tile;

/// DTreeCacheEntry is one shared comparison: its code, the threshold it compares with, and the
/// result of the current prediction batch (null until a node computes it), guarded by the entry's
/// own mutex.
struct DTreeCacheEntry
{
  std::string code;
  std::shared_ptr<Tile> threshold;
  std::shared_ptr<CTile> result;
  std::shared_ptr<std::mutex> mutex;

  DTreeCacheEntry(std::string code, std::shared_ptr<Tile> threshold)
      : code(std::move(code)), threshold(std::move(threshold))
  {}
};

/// DTreeCache lets the nodes that compare the same feature with the same threshold (in one tree or
/// across the trees of a boosted model) share one encrypted comparison per prediction batch. Nodes
/// name the comparison by a code (DTreePlainHist::calcTop); the first node that asks computes the
/// result, the others wait on the entry's mutex and share it; clearResults drops the results before
/// the next batch.
///
/// Threads: entries are added on one thread (while trees are built or loaded); during prediction
/// the map is only read and each entry's mutex guards its result. clearResults runs between
/// batches on the calling thread.
///
/// Saved form (no header): one checked form (CheckedForm) whose content is the number of entries
/// (size_t, at most MAX_NUM_ENTRIES), then per entry in code order the code (string, at most
/// MAX_CODE_LENGTH) and the threshold tile as a complete saved object. Results are not saved.
class DTreeCache : public SaveableBasic
{
public:
  /// Most entries that load accepts.
  static constexpr std::size_t MAX_NUM_ENTRIES = 100000;
  /// Longest code that load accepts (characters plus one).
  static constexpr int MAX_CODE_LENGTH = 10240;

  /// An empty cache whose comparisons use the evaluator.
  /// @throws std::invalid_argument "DTreeCache: the evaluator is null".
  DTreeCache(const HeContext& he, std::shared_ptr<const DTreeNodeEvaluator> evaluator);

  /// Adds an entry for the code; an existing code keeps its first threshold.
  /// @throws std::invalid_argument "DTreeCache: the threshold of entry <code> is null".
  void addEntry(const std::string& code, const std::shared_ptr<Tile>& threshold);
  bool hasEntry(const std::string& code) const;
  /// Returns the entry's comparison of x with its threshold, computing it when no node did in this
  /// batch; calculated tells whether this call computed it.
  /// @throws std::invalid_argument "Internal error: entryCode <code> does not exist"; the
  ///         evaluator's errors (the entry then still has no result).
  std::shared_ptr<CTile> calcComparisonResult(const std::string& entryCode, const CTile& x, bool& calculated) const;
  /// Drops every result; codes and thresholds stay.
  void clearResults();

  const std::map<std::string, DTreeCacheEntry>& getEntries() const { return entries; }

  std::streamoff save(std::ostream& stream) const override;
  /// Reads the saved form into a temporary map and takes it (no results).
  /// @throws std::runtime_error for a count or code above its maximum, a truncated stream, a saved
  ///         object that is not a tile ("<Buffer|File> holds <the saved kind> where <the Tile kind> belongs inside a
  ///         saved object: ..." (SaveableHeader::describeUnexpectedPart)) or of another context; the cache is then
  ///         unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Prints "DTreeCache. <title> <n> entries" without a line break; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext* he;
  std::shared_ptr<const DTreeNodeEvaluator> evaluator;
  // Mutable: results are written under the entries' mutexes by the const comparison.
  mutable std::map<std::string, DTreeCacheEntry> entries;
};

} // namespace orvane
