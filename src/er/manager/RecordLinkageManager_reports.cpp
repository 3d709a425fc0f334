// The reports of a manager's matches: counts, own records, and pairs with the other side's records.
#include "er/manager/RecordLinkageManager.h"

#include "hebase/TimerSection.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane::er {

namespace {

// printCountsLines writes "<n> matching records." and "<blocked> blocked records.", 0 as "No".
void printCountsLines(int matched, int blocked)
{
  std::cout << (matched == 0 ? std::string("No") : std::to_string(matched)) << " matching records." << std::endl;
  std::cout << (blocked == 0 ? std::string("No") : std::to_string(blocked)) << " blocked records." << std::endl;
}

// printRawRecord writes the record's fields as read, joined by ", ".
void printRawRecord(const Preprocessor& preprocessor, int index)
{
  // The index is not checked here, so callers must run checkReportIndex first. The raw fields are
  // shown, whereas matching works on the cleaned ones.
  const Preprocessor::Record& fields = preprocessor.getRawRecords()[static_cast<std::size_t>(index)];
  for (std::size_t f = 0; f < fields.size(); ++f)
    std::cout << (f == 0 ? "" : ", ") << fields[f];
}

// checkReportIndex refuses an index of the graph outside a manager's records.
void checkReportIndex(int index, int numRecords, const char* side)
{
  // With 10 records the accepted indices are 0 to 9. The check guards the unchecked [] accesses to
  // raw records and shingles in the reports.
  if (index < 0 || index >= numRecords)
    throw std::out_of_range(std::string("RecordLinkageManager: the similarity graph holds the ") + side +
                            " record index " + std::to_string(index) + ", outside the " + std::to_string(numRecords) +
                            " records");
}

const std::string reportSeparator(70, '=');

} // namespace

// Derives both counts from the graph without printing a report. With 5 own records in getRecsA and
// 3 in getResults, 2 are blocked, and the result is {5, 2} when blocked records are to be counted
// in and {3, 2} otherwise.
std::pair<int, int> RecordLinkageManager::getNumMatchedRecords(bool reportBlocked) const
{
  const TimerSection timer("RecordLinkageManager::getNumMatchedRecords");
  const int matched = static_cast<int>(similarityGraph.getResults().size());
  const int all = static_cast<int>(similarityGraph.getRecsA().size());
  return {reportBlocked ? all : matched, all - matched};
}

std::pair<int, int> RecordLinkageManager::reportMatchedRecords(bool reportBlocked) const
{
  const TimerSection timer("RecordLinkageManager::reportMatchedRecords");
  // The results stay in a local variable because they give the matched count and may also be the
  // map that listed refers to until the end of the function.
  const SimilarityGraph::RecordMap results = similarityGraph.getResults();
  const SimilarityGraph::RecordMap& listed = reportBlocked ? similarityGraph.getRecsA() : results;
  // All indices are checked before the first report line is written, so a bad one throws instead
  // of cutting the listing short.
  for (const auto& entry : listed)
    checkReportIndex(entry.first, getNumOfRecords(), "own");

  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running reportMatchedRecords..." << std::endl;
  if (verbosity >= VERBOSITY_DETAILED)
    similarityGraph.debugPrint("Similarity Graph", verbosity, std::cout);
  const int matched = static_cast<int>(results.size());
  const int blocked = static_cast<int>(similarityGraph.getRecsA().size()) - matched;
  // The printed counts keep matched and blocked apart whatever reportBlocked says, while the
  // returned first number is the length of the listing. With 3 matched and 2 blocked records
  // listed together, the lines say 3 and 2 but the call returns {5, 2}.
  printCountsLines(matched, blocked);
  std::cout << reportSeparator << std::endl;
  for (const auto& entry : listed) {
    std::cout << "Record: ";
    printRawRecord(preprocessor, entry.first);
    std::cout << std::endl << std::endl;
  }
  std::cout << std::endl;
  return {static_cast<int>(listed.size()), blocked};
}

// Lists each own record with its partners, so it needs the other party's manager in the same
// process and reads its raw records and shingles directly. Partner indices in this graph count the
// other manager's records, which must therefore be the ones that the matching ran on.
std::pair<int, int>
RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords(const RecordLinkageManager& other,
                                                                    bool reportBlocked) const
{
  const TimerSection timer("RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords");
  const SimilarityGraph::RecordMap results = similarityGraph.getResults();
  const SimilarityGraph::RecordMap& listed = reportBlocked ? similarityGraph.getRecsA() : results;
  for (const auto& [a, partners] : listed) {
    // Own and partner indices have different limits, since the two sides may hold different
    // numbers of records. Both are checked for the whole listing before anything is printed.
    checkReportIndex(a, getNumOfRecords(), "own");
    for (const auto& entry : partners)
      checkReportIndex(entry.first, other.getNumOfRecords(), "other party's");
  }

  const int matched = static_cast<int>(results.size());
  const int blocked = static_cast<int>(similarityGraph.getRecsA().size()) - matched;
  printCountsLines(matched, blocked);
  for (const auto& [a, partners] : listed) {
    std::cout << reportSeparator << std::endl;
    // A record with two or more partners is ambiguous and gets the mark; such records can appear
    // here when reportBlocked selects getRecsA.
    if (partners.size() > 1)
      std::cout << "*BLOCKED* ";
    std::cout << "RecordA [" << a << "]: ";
    printRawRecord(preprocessor, a);
    std::cout << std::endl;
    for (const auto& [b, count] : partners) {
      std::cout << "RecordB [" << b << "]: ";
      printRawRecord(other.preprocessor, b);
      std::cout << std::endl << std::endl;
      // The similarity is computed from the shingles themselves, not from the bands that produced
      // the match. Each side's shingles are those stored by the last similar phase that processed
      // the record, which may belong to an earlier rule than the match.
      std::cout << "Jaccard: "
                << Preprocessor::Jaccard(shingles[static_cast<std::size_t>(a)],
                                         other.shingles[static_cast<std::size_t>(b)], VERBOSITY_NONE)
                << std::endl;
      // recordSimilarMatches calls updateGraph once for each common entry that joins the pair,
      // which is what this count reflects for a pair found by bands.
      std::cout << "Number of matching bands: " << count << std::endl << std::endl;
    }
  }
  return {static_cast<int>(listed.size()), blocked};
}

} // namespace orvane::er
