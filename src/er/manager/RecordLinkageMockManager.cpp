/*
 * Runs the linkage protocol on plain digests in place of encrypted points. The encrypt calls take
 * their records and texts from the same helpers as the encrypted flow, compute digests in
 * parallel, and then fill the per-record digests and the package in one thread. The match calls
 * check both packages and pass their common entries to the base class, so graph updates follow the
 * same rules as in the encrypted flow. Records must be read first; after that, stepRuns and the
 * shared state govern the order of equal encrypt, equal match, similar encrypt and similar match.
 */
#include "er/manager/RecordLinkageMockManager.h"

#include "er/crypto/Encryptor.h"
#include "hebase/TimerSection.h"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace orvane::er {

namespace {

std::string mockRefusal(const std::string& call)
{
  return "RecordLinkageMockManager::" + call + ": function called when not expected by the protocol. Expecting ";
}

} // namespace

void RecordLinkageMockManager::initRecordsFromFile(const std::string& csvPath, int numOfSamplesToTake)
{
  RecordLinkageManager::initRecordsFromFile(csvPath, numOfSamplesToTake);
  // The base call must come first, because the number of records is known only after reading.
  // Assigning also drops the digests of previously read records.
  hashes.assign(static_cast<std::size_t>(getNumOfRecords()), {});
}

void RecordLinkageMockManager::initRecordsFromStream(std::istream& in, int numOfSamplesToTake)
{
  RecordLinkageManager::initRecordsFromStream(in, numOfSamplesToTake);
  hashes.assign(static_cast<std::size_t>(getNumOfRecords()), {});
}

// Applies the base class's index checks to both packages before any match is recorded. The flag
// tells own sets from the other party's, slots is the number of digests a record may have (1 or
// numBands), and call only completes the error text.
void RecordLinkageMockManager::checkMockPackages(const RecordLinkageMockPackage& own,
                                                 const RecordLinkageMockPackage& other, int slots,
                                                 const std::string& call) const
{
  checkRecordSets(recordSetsOf(own.hashToRecords), true, slots, "RecordLinkageMockManager::" + call + ": own");
  checkRecordSets(recordSetsOf(other.hashToRecords), false, slots, "RecordLinkageMockManager::" + call + ": other");
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForEqualRule()
{
  const TimerSection timer("RecordLinkageMockManager::mockEncryptFieldsForEqualRule");
  printRunning("mockEncryptFieldsForEqualRule");
  RecordLinkageMockPackage res(currentRule);
  if (!stepRuns(Step::encryptEqual, mockRefusal("mockEncryptFieldsForEqualRule")))
    return res;
  const std::vector<int> records = equalPhaseRecords();
  std::vector<Hash256> digests(records.size());
  // Each task writes its own element of digests. The shared map is touched only in the loop that
  // follows.
  parallelFor(records.size(), [&](std::size_t k) { digests[k] = Encryptor::sha256(joinEqualFields(records[k])); });
  for (std::size_t k = 0; k < records.size(); ++k) {
    // The whole list is replaced, so band digests from an earlier similar phase do not remain
    // beside the new one.
    hashes[static_cast<std::size_t>(records[k])] = {digests[k]};
    res.hashToRecords[digests[k]].insert(records[k]);
  }
  // The encrypted flow sets 2 at this point; the mock goes to 3 because it has no key step before
  // matching.
  state = 3;
  return res;
}

void RecordLinkageMockManager::mockMatchRecordsByEqualRule(const RecordLinkageMockPackage& own,
                                                           const RecordLinkageMockPackage& other)
{
  const TimerSection timer("RecordLinkageMockManager::mockMatchRecordsByEqualRule");
  printRunning("mockMatchRecordsByEqualRule");
  if (!stepRuns(Step::matchEqual, mockRefusal("mockMatchRecordsByEqualRule")))
    return;
  checkMockPackages(own, other, 1, "mockMatchRecordsByEqualRule");
  recordEqualMatches(commonEntries(own.hashToRecords, other.hashToRecords));
  state = currentRule.getFieldsConfigs().empty() ? 0 : 4;
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForSimilarRule()
{
  const TimerSection timer("RecordLinkageMockManager::mockEncryptFieldsForSimilarRule");
  printRunning("mockEncryptFieldsForSimilarRule");
  RecordLinkageMockPackage res(currentRule);
  if (!stepRuns(Step::encryptSimilar, mockRefusal("mockEncryptFieldsForSimilarRule")))
    return res;
  const std::vector<int> records = similarPhaseRecords();
  std::vector<std::vector<std::string>> newShingles(records.size());
  std::vector<std::vector<Hash256>> bands(records.size());
  parallelFor(records.size(), [&](std::size_t k) {
    newShingles[k] = preprocessor.breakToShinglesByRule(records[k], currentRule);
    // An empty list would give the same band digests for every such record, so its bands stay
    // empty and the record is left out of the package.
    if (!newShingles[k].empty())
      bands[k] = minHash.genBandHashes(newShingles[k]);
  });
  for (std::size_t k = 0; k < records.size(); ++k) {
    const auto i = static_cast<std::size_t>(records[k]);
    shingles[i] = std::move(newShingles[k]);
    // Such a record keeps whatever digests an earlier phase stored in hashes, although its
    // shingles are now empty.
    if (shingles[i].empty())
      continue;
    hashes[i] = std::move(bands[k]);
    // Equal digests among a record's bands fall into one entry, where the set holds the index
    // once.
    for (const Hash256& h : hashes[i])
      res.hashToRecords[h].insert(records[k]);
  }
  // As in the equal phase, the state skips the value that the encrypted flow sets, here 5.
  state = 6;
  return res;
}

void RecordLinkageMockManager::mockMatchRecordsBySimilarRule(const RecordLinkageMockPackage& own,
                                                             const RecordLinkageMockPackage& other)
{
  const TimerSection timer("RecordLinkageMockManager::mockMatchRecordsBySimilarRule");
  printRunning("mockMatchRecordsBySimilarRule");
  if (!stepRuns(Step::matchSimilar, mockRefusal("mockMatchRecordsBySimilarRule")))
    return;
  checkMockPackages(own, other, config.getNumBands(), "mockMatchRecordsBySimilarRule");
  recordSimilarMatches(commonEntries(own.hashToRecords, other.hashToRecords));
  state = 0;
}

} // namespace orvane::er
