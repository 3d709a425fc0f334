#pragma once

#include "hebase/utils/Printable.h"

#include <iostream>
#include <map>
#include <string>
#include <utility>

namespace orvane {

/// DTreePlainHist counts, before encryption, how many internal nodes (of one tree or of all trees of
/// a boosted model) compare each (feature, mapped threshold) pair, and names the pairs worth sharing
/// through the comparison cache with codes "N0", "N1", ... (most frequent first). Used by one
/// thread.
class DTreePlainHist : public Printable
{
public:
  /// A (feature, mapped threshold) pair, ordered by feature then threshold.
  using Key = std::pair<int, double>;

  /// Whether calcTop reports the saved comparisons to standard output.
  bool verbose = false;

  /// Counts one node comparing the feature with the threshold.
  void add(int feature, double threshold);
  /// Gives codes to the most frequent pairs: by count, highest first (ties in key order), until n
  /// codes are given or the first pair counted once; the k-th receives "N" + k. With verbose,
  /// prints "<d> duplicate nodes out of <total> saved." (d: the coded nodes beyond the first of
  /// each code).
  void calcTop(int n);
  /// Returns the pair's code, or the empty string.
  std::string getCode(int feature, double threshold) const;

  const std::map<Key, int>& getCounts() const { return counts; }
  const std::map<Key, std::string>& getCodes() const { return codes; }

  /// Prints "Plain hist <title>: ", every count and every code; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  std::map<Key, int> counts;
  std::map<Key, std::string> codes;
};

} // namespace orvane
