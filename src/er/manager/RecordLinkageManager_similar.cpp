// The similar phase: MinHash band digests of each record's shingles, one point per band.
#include "er/manager/RecordLinkageManager.h"

#include "hebase/TimerSection.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace orvane::er {

namespace {

const char* const encryptSimilarPrefix = "RecordLinkageManager.encrypt_fields_for_similar_rule: function called when "
                                         "not expected by the protocol. Expecting ";
const char* const matchSimilarPrefix = "RecordLinkageManager.match_records_by_similar_rule: function called when not "
                                       "expected by the protocol. Expecting ";

} // namespace

// Picks the unmatched records for the band comparison. When the rule also has equal fields, a
// record must have found at least one equal partner in the phase before; with none it could not
// survive the intersection in recordSimilarMatches. Without equal fields, equalMatches is not
// consulted and every unmatched record is taken.
std::vector<int> RecordLinkageManager::similarPhaseRecords() const
{
  const bool blocking = !currentRule.getEqualFields().empty();
  std::vector<int> res;
  for (int i = 0; i < getNumOfRecords(); ++i)
    if (!similarityGraph.isMatched(i) && (!blocking || !equalMatches[static_cast<std::size_t>(i)].empty()))
      res.push_back(i);
  return res;
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForSimilarRule()
{
  const TimerSection timer("RecordLinkageManager::encryptFieldsForSimilarRule");
  printRunning("encryptFieldsForSimilarRule");
  RecordLinkagePackage res(currentRule);
  if (!stepRuns(Step::encryptSimilar, encryptSimilarPrefix))
    return res;

  const std::vector<int> records = similarPhaseRecords();
  const std::size_t numBands = static_cast<std::size_t>(config.getNumBands());
  std::vector<std::vector<std::string>> newShingles(records.size());
  // The record indices are distinct, so each task owns newShingles[k] and the point slots of
  // record i, and no lock is needed.
  parallelFor(records.size(), [&](std::size_t k) {
    const int i = records[k];
    std::vector<std::string> list = preprocessor.breakToShinglesByRule(i, currentRule);
    // A record without shingles would have the bands of every other such record.
    if (!list.empty()) {
      const std::vector<Hash256> bands = minHash.genBandHashes(list);
      std::vector<SerializedPoint>& slots = encryptedPoints[static_cast<std::size_t>(i)];
      // Band b goes to slot b. The slots must number exactly numBands, because the publishing loop
      // below walks over all of them.
      for (std::size_t b = 0; b < numBands; ++b)
        encryptHashInto(slots[b], bands[b]);
    }
    newShingles[k] = std::move(list);
  });

  for (std::size_t k = 0; k < records.size(); ++k) {
    const int i = records[k];
    // Stored shingles are replaced only after the parallel part has finished, so an exception
    // there leaves the previous ones in place. Empty lists are stored too, which keeps a record
    // from holding on to shingles of an earlier rule.
    shingles[static_cast<std::size_t>(i)] = std::move(newShingles[k]);
    // No band was encrypted for this record, so its slots may still hold points of an earlier
    // phase; publishing them could create false matches.
    if (shingles[static_cast<std::size_t>(i)].empty())
      continue;
    for (const SerializedPoint& p : encryptedPoints[static_cast<std::size_t>(i)])
      res.getPointToRecords()[p].insert(i);
  }
  state = 5;
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Resulted package", verbosity, std::cout);
  return res;
}

void RecordLinkageManager::matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn,
                                                     const RecordLinkagePackage& packageOther)
{
  const TimerSection timer("RecordLinkageManager::matchRecordsBySimilarRule");
  printRunning("matchRecordsBySimilarRule");
  if (!stepRuns(Step::matchSimilar, matchSimilarPrefix))
    return;
  const int numBands = config.getNumBands();
  // The limit is now numBands, as a record can appear under one point for each of its bands.
  checkPeerPackage(packageOwn, true, numBands, "RecordLinkageManager.match_records_by_similar_rule: package_own");
  checkPeerPackage(packageOther, false, numBands, "RecordLinkageManager.match_records_by_similar_rule: package_other");
  if (verbosity >= VERBOSITY_DETAILED) {
    packageOwn.debugPrint("Package Own", verbosity, std::cout);
    packageOther.debugPrint("Package Other", verbosity, std::cout);
  }
  recordSimilarMatches(commonEntries(packageOwn.getPointToRecords(), packageOther.getPointToRecords()));
  // The similar phase is the last one of a rule, so the state returns to 0.
  state = 0;
}

// Turns common band points into graph updates. With equal fields in the rule, a partner must also
// be an equal partner of the same own record: other {4, 7, 9} and equal {7, 9, 12} leave the
// candidates 7 and 9.
void RecordLinkageManager::recordSimilarMatches(const EntryPairs& common)
{
  const bool blocking = !currentRule.getEqualFields().empty();
  std::vector<int> candidates;
  for (const auto& [own, other] : common) {
    for (const int a : *own) {
      // The vector is reused to save allocations and must be emptied each time, since
      // back_inserter appends to what is there.
      candidates.clear();
      if (blocking) {
        const std::set<int>& equal = equalMatches.at(static_cast<std::size_t>(a));
        // set_intersection needs both ranges sorted alike, which std::set guarantees.
        std::set_intersection(other->begin(), other->end(), equal.begin(), equal.end(), std::back_inserter(candidates));
        if (verbosity >= VERBOSITY_DETAILED) {
          printRecordMatches(a, "equal", equal);
          printRecordMatches(a, "similar", *other);
        }
      } else {
        candidates.assign(other->begin(), other->end());
      }
      // A pair that shares three entries arrives here three times, once for each entry. Repeated
      // updates are thus expected and carry the number of agreeing bands.
      for (const int b : candidates)
        similarityGraph.updateGraph(a, b);
    }
  }
  if (verbosity >= VERBOSITY_DETAILED)
    similarityGraph.debugPrint("Current Similarity Graph", verbosity, std::cout);
}

} // namespace orvane::er
