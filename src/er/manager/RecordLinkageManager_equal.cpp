// The equal phase: one point per record for the fields that must agree exactly.
#include "er/manager/RecordLinkageManager.h"

#include "hebase/TimerSection.h"

#include <iostream>
#include <stdexcept>

namespace orvane::er {

namespace {

const char* const encryptEqualPrefix = "RecordLinkageManager.encrypt_fields_for_equal_rule: function called when not "
                                       "expected by the protocol. Expecting ";
const char* const matchEqualPrefix =
    "RecordLinkageManager.match_records_by_equal_rule: function called when not expected by the protocol. Expecting ";

} // namespace

// Returns, in ascending order, the records that the similarity graph has not matched yet and that
// have a value in at least one equal field. With two equal fields, a record holding "" and "Lee"
// takes part, while one holding "" twice is left out. If the rule has no equal fields, hasValue
// stays false and the result is empty.
std::vector<int> RecordLinkageManager::equalPhaseRecords() const
{
  const std::vector<Preprocessor::Record>& records = preprocessor.getCleanRecords();
  const std::map<std::string, int>& index = preprocessor.getFieldIndex();
  std::vector<int> res;
  for (int i = 0; i < getNumOfRecords(); ++i) {
    if (similarityGraph.isMatched(i))
      continue;
    // A record without any equal value would match every other such record.
    bool hasValue = false;
    for (const std::string& f : currentRule.getEqualFields())
      hasValue = hasValue || !records[static_cast<std::size_t>(i)].at(static_cast<std::size_t>(index.at(f))).empty();
    if (hasValue)
      res.push_back(i);
  }
  return res;
}

// Builds the text whose digest stands for a record in the equal phase. The values "ab" and "c"
// give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; an empty value still adds "0:". Fields follow
// the order of the rule, so both parties need the same order to get the same text.
std::string RecordLinkageManager::joinEqualFields(int record) const
{
  const Preprocessor::Record& values = preprocessor.getCleanRecords().at(static_cast<std::size_t>(record));
  std::string joined;
  // Each value is prefixed by its length, so no two different lists of values join alike.
  for (const std::string& f : currentRule.getEqualFields()) {
    const std::string& v = values.at(static_cast<std::size_t>(preprocessor.getFieldIndex().at(f)));
    joined += std::to_string(v.size());
    joined += ':';
    joined += v;
  }
  return joined;
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForEqualRule()
{
  const TimerSection timer("RecordLinkageManager::encryptFieldsForEqualRule");
  printRunning("encryptFieldsForEqualRule");
  RecordLinkagePackage res(currentRule);
  if (!stepRuns(Step::encryptEqual, encryptEqualPrefix))
    return res;

  const std::vector<int> records = equalPhaseRecords();
  // Each task writes only slot 0 of its own record, so the tasks need no lock. The package's map
  // is filled afterwards in one thread, because concurrent inserts into a map are not allowed.
  parallelFor(records.size(), [&](std::size_t k) {
    const int i = records[k];
    encryptHashInto(encryptedPoints[static_cast<std::size_t>(i)][0], Encryptor::sha256(joinEqualFields(i)));
  });
  for (const int i : records)
    res.getPointToRecords()[encryptedPoints[static_cast<std::size_t>(i)][0]].insert(i);
  // The state moves on only once the package is complete; an exception before this line leaves it
  // unchanged.
  state = 2;
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Resulted package", verbosity, std::cout);
  return res;
}

void RecordLinkageManager::matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn,
                                                   const RecordLinkagePackage& packageOther)
{
  const TimerSection timer("RecordLinkageManager::matchRecordsByEqualRule");
  printRunning("matchRecordsByEqualRule");
  if (!stepRuns(Step::matchEqual, matchEqualPrefix))
    return;
  // Both packages are checked before recordEqualMatches runs, so a check that throws leaves the
  // matches and the state as they were. The 1 stands for the single point a record has in this
  // phase.
  checkPeerPackage(packageOwn, true, 1, "RecordLinkageManager.match_records_by_equal_rule: package_own");
  checkPeerPackage(packageOther, false, 1, "RecordLinkageManager.match_records_by_equal_rule: package_other");
  if (verbosity >= VERBOSITY_DETAILED) {
    packageOwn.debugPrint("Package Own", verbosity, std::cout);
    packageOther.debugPrint("Package Other", verbosity, std::cout);
  }
  recordEqualMatches(commonEntries(packageOwn.getPointToRecords(), packageOther.getPointToRecords()));
  // A rule without field configs has no similar phase and ends here with state 0. Otherwise state
  // 4 is set while equalMatches waits to narrow the similar phase.
  state = currentRule.getFieldsConfigs().empty() ? 0 : 4;
}

void RecordLinkageManager::recordEqualMatches(const EntryPairs& common)
{
  // Equality alone decides such a rule, so every cross pair of a common entry goes straight into
  // the graph: own {1, 2} and other {5} give (1, 5) and (2, 5).
  if (currentRule.getFieldsConfigs().empty()) {
    for (const auto& [own, other] : common)
      for (const int a : *own)
        for (const int b : *other)
          similarityGraph.updateGraph(a, b);
    return;
  }
  // similarPhaseRecords lets a record through when its set is not empty, so sets left over from an
  // earlier rule would admit records that have no equal partner under this one.
  for (std::set<int>& matches : equalMatches)
    matches.clear();
  for (const auto& [own, other] : common) {
    for (const int a : *own) {
      // A record yields one point in the equal phase, so it appears in one common entry and plain
      // assignment loses no partners.
      equalMatches.at(static_cast<std::size_t>(a)) = *other;
      if (verbosity >= VERBOSITY_DETAILED)
        printRecordMatches(a, "equal", *other);
    }
  }
}

} // namespace orvane::er
