/*
 * Counts candidate pairs in two mirrored maps and reduces them to one-to-one matches. updateGraph
 * writes both directions, which lets getResults find shared partners by reading recsB instead of
 * searching recsA.
 */
#include "er/graph/SimilarityGraph.h"

#include "hebase/utils/PrintUtils.h"

#include <ostream>
#include <set>

namespace orvane::er {

void SimilarityGraph::updateGraph(int a, int b)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Record #" << a << " is matched to record #" << b << std::endl;
  updateRecs(recsA, a, b);
  updateRecs(recsB, b, a);
}

// operator[] creates a missing count as 0, so the increment leaves a new pair at 1.
void SimilarityGraph::updateRecs(RecordMap& recs, int key, int partner) { ++recs[key][partner]; }

SimilarityGraph::RecordMap SimilarityGraph::getResults() const
{
  // An other-side record shared by several own records blocks all of them.
  std::set<int> blocked;
  // With the pairs (1,7), (2,7) and (3,8), record 7 has two partners, so 1 and 2 are blocked and 3
  // alone is returned.
  for (const auto& [b, partners] : recsB)
    if (partners.size() > 1)
      for (const auto& entry : partners)
        blocked.insert(entry.first);
  RecordMap res;
  // recsA is walked in ascending key order, so end() is the right hint for every insertion.
  for (const auto& [a, partners] : recsA)
    if (partners.size() == 1 && blocked.count(a) == 0)
      res.emplace_hint(res.end(), a, partners);
  return res;
}

void SimilarityGraph::printRecs(const RecordMap& recs, std::ostream& out)
{
  for (const auto& [key, partners] : recs) {
    out << key << " = { ";
    for (const auto& [partner, count] : partners)
      out << " similarTo: " << partner << " score: " << count << ", ";
    out << " }" << std::endl;
  }
}

void SimilarityGraph::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Similarity Graph", title);
  out << std::endl << "recsA: " << std::endl;
  printRecs(recsA, out);
  out << "recsB: " << std::endl;
  printRecs(recsB, out);
}

} // namespace orvane::er
