#pragma once

#include "hebase/utils/Printable.h"

#include <iosfwd>
#include <iostream>
#include <map>
#include <string>

namespace orvane::er {

/// SimilarityGraph is the bipartite graph of candidate matches that one party of a record linkage
/// accumulates over the iterations: own records (side A) against the other party's (side B), each
/// pair with the number of times it was recorded. recsA and recsB are mirror images: the count of b
/// under a in recsA and of a under b in recsB exist together and are equal.
///
/// getResults keeps the one-to-one matches: own records with exactly one partner that no other own
/// record shares. The graph has no lock; its manager uses it from one thread.
class SimilarityGraph : public Printable
{
public:
  /// Record index to {partner index to count}.
  using RecordMap = std::map<int, std::map<int, int>>;

  /// Builds an empty graph that traces at the given verbosity.
  explicit SimilarityGraph(Verbosity verbosity = VERBOSITY_NONE) : verbosity(verbosity) {}

  /// Records the pair (own record a, other record b) once more; from VERBOSITY_DETAILED on prints
  /// "Record #a is matched to record #b" to standard output.
  void updateGraph(int a, int b);

  /// Adds one to the count of partner under key, creating either entry with count 1.
  static void updateRecs(RecordMap& recs, int key, int partner);

  /// Returns true when the own record was recorded in at least one pair.
  bool isMatched(int a) const { return recsA.count(a) != 0; }

  /// Returns the one-to-one matches: every own record with exactly one partner that is matched to
  /// no other own record, with its partner map.
  RecordMap getResults() const;

  /// Prints each key ascending as "key = {  similarTo: b score: c,  }" lines; nothing for an empty map.
  static void printRecs(const RecordMap& recs, std::ostream& out);

  /// Prints "Similarity Graph", the title, then recsA and recsB; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Own record to {other record to count}.
  const RecordMap& getRecsA() const { return recsA; }
  /// Other record to {own record to count}.
  const RecordMap& getRecsB() const { return recsB; }

private:
  Verbosity verbosity;
  RecordMap recsA;
  RecordMap recsB;
};

} // namespace orvane::er
