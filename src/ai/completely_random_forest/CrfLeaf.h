#pragma once

#include "ai/completely_random_forest/CrfLeafPlain.h"
#include "math/tile/CTileTensor.h"

#include <istream>
#include <ostream>
#include <set>
#include <vector>

namespace orvane {

class HeContext;
class TTEncoder;

/// CrfLeaf is one leaf of an encrypted completely random forest tree: the column sets a sample
/// must satisfy to reach it (one per level, root first) and two encrypted counters, the numbers
/// of training samples of category 0 and of category 1 that reached it. The counters are empty
/// (not packed) until the first fit.
class CrfLeaf
{
public:
  /// Largest number of conditions, and of columns in a condition, that load accepts.
  static constexpr std::size_t MAX_LOADED_CONDITIONS = 100000;
  static constexpr std::size_t MAX_LOADED_CONDITION_COLUMNS = 100000;

  /// A leaf without conditions and with two empty counters on the context.
  explicit CrfLeaf(const HeContext& he);

  const std::vector<std::set<int>>& getConditions() const { return conditions; }
  /// Appends a copy of a column set as the condition of the next level.
  void addCondition(const std::set<int>& columns) { conditions.push_back(columns); }
  /// Returns counter 0 and counter 1.
  const std::vector<CTileTensor>& getCounters() const { return counters; }
  /// Returns whether the counters hold counts (the leaf has been fitted).
  bool hasCounts() const { return counters[0].getIsPacked(); }

  /// Returns the counters after adding a batch: t = the sum over dimension 0 of indicator x labels
  /// (the label-1 samples that reach the leaf) and the sum of the indicator minus t (the label-0
  /// ones); on the first fit these are the counters, later they are added to the current ones.
  /// The leaf does not change.
  /// @param indicator 1 for the samples that reach the leaf, 0 for the others ([n, 1]).
  /// @param labels    The labels, 0 or 1 ([n, 1]).
  std::vector<CTileTensor> getUpdatedCounters(CTileTensor indicator, const CTileTensor& labels) const;

  /// Adds the counts of a batch to the counters (getUpdatedCounters, then takes the result).
  void updateSampleCounters(const CTileTensor& indicator, const CTileTensor& labels);

  /// Takes two counters computed by getUpdatedCounters.
  /// @throws std::logic_error for a number of counters other than two.
  void setCounters(std::vector<CTileTensor>&& newCounters);

  /// Replaces both counters by new empty tile tensors on the leaf's context.
  void clearTrainingData();

  /// Returns the plain leaf: the conditions and each counter's first decrypted value rounded to
  /// the nearest integer, halves away from zero.
  /// @throws std::runtime_error "Leaf #<leafIndex> has a decrypted counter out of the 32-bit
  ///         integer range: <v>." (a wrap-around of a context with a too small value range); the
  ///         decryption errors of an empty counter.
  CrfLeafPlain decryptDecode(const TTEncoder& encoder, int leafIndex) const;

  /// Writes the number of conditions (64-bit), per condition the number of its columns (64-bit)
  /// and each column (32-bit, ascending), then the two counters as complete saved tile tensors.
  void save(std::ostream& stream) const;

  /// Reads the form written by save into a temporary, then takes it. The leaf must have exactly
  /// numConditions non-empty conditions of strictly ascending columns in [0, numCols).
  /// @throws std::runtime_error for other counts or columns, counts above the loader maxima
  ///         (readSizeTChecked), a truncated stream, or counters that do not load (class name,
  ///         context id); the leaf is then unchanged.
  void load(std::istream& stream, int numConditions, int numCols);

private:
  const HeContext* he;
  std::vector<std::set<int>> conditions;
  std::vector<CTileTensor> counters;
};

} // namespace orvane
