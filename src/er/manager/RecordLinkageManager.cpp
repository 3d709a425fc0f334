/*
 * Drives one party through the states 0 to 6 of an iteration and applies its secret key to the
 * other party's points. setCurrentRule moves from state 0 to 1 or 4, and stepRuns decides whether
 * a protocol call runs, returns quietly or is refused. A package from the other party goes through
 * checkPeerPackage before it is changed. The key step then computes in parallel into separate
 * slots, and the calling thread commits the result and advances the state.
 */
#include "er/manager/RecordLinkageManager.h"

#include "hebase/TimerSection.h"
#include "hebase/utils/CallName.h"
#include "hebase/utils/MemoryRefusal.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"

#include <array>
#include <iostream>
#include <memory>
#include <openssl/ec.h>
#include <stdexcept>

namespace orvane::er {

namespace {

// The call each state expects next.
constexpr std::array<const char*, 7> expectedCalls = {
    "setCurrentRule",           "encryptFieldsForEqualRule",   "applySecretKeyToRecords",
    "matchRecordsByEqualRule",  "encryptFieldsForSimilarRule", "applySecretKeyToRecords",
    "matchRecordsBySimilarRule"};

// stepRuns appends the expected call directly to this text, so the space at the end is part of the
// message.
const char* const applyPrefix =
    "RecordLinkageManager.apply_secret_key_to_records: function called when not expected by the protocol. Expecting ";

struct ManagerPointFree
{
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using ManagerPointPtr = std::unique_ptr<EC_POINT, ManagerPointFree>;

// newManagerPoint returns a new point of the group.
ManagerPointPtr newManagerPoint(const EC_GROUP* group)
{
  // EC_POINT_new reports failure by returning null; the test below turns that into an exception,
  // so callers need no null check.
  ManagerPointPtr p(EC_POINT_new(group));
  if (!p)
    throw MemoryRefusal("RecordLinkageManager: out of memory: a curve point cannot be allocated");
  return p;
}

} // namespace

// Members are initialised in the order the class declares them, so config must stay declared
// before preprocessor, encryptor, minHash, similarityGraph and currentRule, which are built from
// that copy and not from cfg.
RecordLinkageManager::RecordLinkageManager(const RecordLinkageConfig& cfg)
    : verbosity(cfg.getVerbosity()), config(cfg), preprocessor(config), encryptor(config), minHash(config),
      similarityGraph(config.getVerbosity()), currentRule(config)
{}

RecordLinkageManager::~RecordLinkageManager() = default;

void RecordLinkageManager::initRecordsFromFile(const std::string& csvPath, int numOfSamplesToTake)
{
  const TimerSection timer("RecordLinkageManager::initRecordsFromFile");
  preprocessor.initFromFile(csvPath, numOfSamplesToTake);
  // init needs the record count, so it follows the read. If reading throws, the per-record vectors
  // keep their old sizes.
  init();
}

void RecordLinkageManager::initRecordsFromStream(std::istream& in, int numOfSamplesToTake)
{
  const TimerSection timer("RecordLinkageManager::initRecordsFromStream");
  preprocessor.initFromStream(in, numOfSamplesToTake);
  init();
}

void RecordLinkageManager::init()
{
  const std::size_t n = static_cast<std::size_t>(preprocessor.getNumRecords());
  // Each record gets one slot per band: 1,000 records with 60 bands take 60,000 points of 130
  // characters, or 7,800,000 bytes.
  encryptedPoints.assign(n, std::vector<SerializedPoint>(static_cast<std::size_t>(config.getNumBands())));
  equalMatches.assign(n, {});
  shingles.assign(n, {});
}

int RecordLinkageManager::getNumOfRecords() const { return preprocessor.getNumRecords(); }

void RecordLinkageManager::setCurrentRule(const RecordLinkageRule& rule)
{
  if (verbosity >= VERBOSITY_LOW)
    rule.debugPrint("Setting rule", VERBOSITY_REGULAR, std::cout);
  // A state other than 0 means an iteration is under way. The rule has been printed by now, so a
  // refused rule can appear in the output too.
  if (state != 0)
    throw std::runtime_error("RecordLinkageManager.set_current_rule: called at the middle of an iteration run.");
  // A field outside the configuration would only fail inside the parallel loops.
  const auto checkField = [this](const std::string& name) {
    if (preprocessor.getFieldIndex().count(name) == 0)
      throw std::invalid_argument("RecordLinkageManager.set_current_rule: the rule names the field '" + name +
                                  "', which is not in this manager's configuration");
  };
  for (const std::string& f : rule.getEqualFields())
    checkField(f);
  for (const FieldsConfig& g : rule.getFieldsConfigs()) {
    for (const std::string& f : g.getFields())
      checkField(f);
    // A loaded rule carries its groups' numbers as read; shingling needs them in range.
    if (!FieldsConfig::isValidWeight(g.getWeight()) || g.getShinglesSize() < 1)
      throw std::invalid_argument("RecordLinkageManager.set_current_rule: a similarity group has the weight " +
                                  std::to_string(g.getWeight()) + " and the shingle size " +
                                  std::to_string(g.getShinglesSize()) + " (weights 1 to 9, sizes from 1)");
  }

  // The checks above come first, so a rule they refuse leaves the previous rule and the state in
  // place. A rule without equal fields starts at 4 and skips states 1 to 3, even if it has no
  // similarity groups either.
  currentRule = rule;
  ruleSet = true;
  state = rule.getEqualFields().empty() ? 4 : 1;
}

std::string RecordLinkageManager::getNextExpectedFunctionName() const
{
  // The state is the index into expectedCalls: state 3 gives matchRecordsByEqualRule. at() would
  // throw std::out_of_range for a state outside 0 to 6.
  return expectedCalls.at(static_cast<std::size_t>(state));
}

void RecordLinkageManager::validatePackageRule(const RecordLinkagePackage& package) const
{
  if (package.getRule() != currentRule)
    throw std::runtime_error("The rule attached to the given RecordLinkagePackage doesn't match the current rule in "
                             "this RecordLinkageManager object.");
}

bool RecordLinkageManager::stepRuns(Step step, const std::string& refusalPrefix) const
{
  const bool noEqual = currentRule.getEqualFields().empty();
  // Before the first rule there is no step to skip: every call waits for setCurrentRule.
  const bool noSimilar = currentRule.getFieldsConfigs().empty() && (ruleSet || state != 0);
  // A case either returns or breaks out to the throw below. The state is not advanced here; the
  // calling step does that once its work has succeeded.
  switch (step) {
  case Step::encryptEqual:
    if (state == 1)
      return true;
    // Without equal fields the iteration starts at state 4, so equal-phase calls are accepted
    // there as no-ops. With equal fields, state 4 means that phase is over, and the same call is
    // refused.
    if (state == 4 && noEqual)
      return false;
    break;
  case Step::applyKey:
    if (state == 2 || state == 5)
      return true;
    // The key step belongs to both phases, so either one may be the phase to skip: the similar
    // phase at state 0 after a rule without groups, or the equal phase at state 4 without equal
    // fields. At states 1, 3 and 6 neither applies and the call is refused.
    if ((state == 0 && noSimilar) || (state == 4 && noEqual))
      return false;
    break;
  case Step::matchEqual:
    if (state == 3)
      return true;
    if (state == 4 && noEqual)
      return false;
    break;
  case Step::encryptSimilar:
    if (state == 4)
      return true;
    if (state == 0 && noSimilar)
      return false;
    break;
  case Step::matchSimilar:
    if (state == 6)
      return true;
    if (state == 0 && noSimilar)
      return false;
    break;
  }
  // The expected call named as Python calls it.
  throw std::runtime_error(refusalPrefix + CallName::of("RecordLinkageManager::" + getNextExpectedFunctionName()));
}

void RecordLinkageManager::printRunning(const std::string& name) const
{
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running " << name << "..." << std::endl << std::endl;
}

void RecordLinkageManager::printRecordMatches(int a, const char* kind, const std::set<int>& others)
{
  std::cout << "Matches of record #" << a << " by '" << kind << "' rule: ";
  bool first = true;
  for (const int b : others) {
    std::cout << (first ? "" : ", ") << b;
    first = false;
  }
  std::cout << std::endl;
}

void RecordLinkageManager::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body)
{
  MemoryUtils::requireRunThreads();
  // The qualification is needed: an unqualified parallelFor would find this member first and call
  // itself without end.
  orvane::parallelFor(count, body);
}

void RecordLinkageManager::checkRecordSets(const std::vector<const std::set<int>*>& sets, bool own, int slotsPerRecord,
                                           const std::string& what) const
{
  // The 64-bit type keeps the products below from overflowing: 50,000,000 records with 60 slots
  // give 3,000,000,000, which is more than a 32-bit int holds.
  const int64_t numRecords = getNumOfRecords();
  // Each own record stands in at most one entry per slot; the other side is bounded by the format.
  const int64_t maxEntries = own ? numRecords * slotsPerRecord : RecordLinkagePackage::MAX_ENTRIES;
  if (static_cast<int64_t>(sets.size()) > maxEntries)
    throw std::invalid_argument(what + " has " + std::to_string(sets.size()) + " entries, more than " +
                                std::to_string(maxEntries));
  int64_t total = 0;
  for (const std::set<int>* records : sets) {
    total += static_cast<int64_t>(records->size());
    // A std::set is sorted, so its first and last elements bound all the others and no full scan
    // is needed. The test for an empty set must come first, because begin() and rbegin() of an
    // empty set cannot be dereferenced.
    if (!records->empty() && *records->begin() < 0)
      throw std::out_of_range(what + " holds the negative record index " + std::to_string(*records->begin()));
    if (!own && static_cast<int64_t>(records->size()) > RecordLinkagePackage::MAX_RECORDS_PER_ENTRY)
      throw std::invalid_argument(what + " has an entry of " + std::to_string(records->size()) + " records");
    if (own && !records->empty() && *records->rbegin() >= numRecords)
      throw std::out_of_range(what + " holds the record index " + std::to_string(*records->rbegin()) +
                              ", not below the number of records " + std::to_string(numRecords));
  }
  // Limiting the entries does not limit the indices: with 100 records and 1 slot, 100 entries of
  // 100 indices each would pass the tests above with 10,000 indices. This test stops them at 100.
  if (own && total > numRecords * slotsPerRecord)
    throw std::invalid_argument(what + " lists " + std::to_string(total) + " record indices, more than " +
                                std::to_string(numRecords * slotsPerRecord));
}

void RecordLinkageManager::checkPeerPackage(const RecordLinkagePackage& package, bool own, int slotsPerRecord,
                                            const std::string& what) const
{
  // The checks go from cheap to costly, so a wrong rule or an excessive count is refused before
  // any curve point is decoded.
  validatePackageRule(package);
  const RecordLinkagePackage::PointMap& points = package.getPointToRecords();
  checkRecordSets(recordSetsOf(points), own, slotsPerRecord, what);
  // Gathering the key addresses gives the parallel loop access by position. They stay valid
  // because the package is not modified here.
  std::vector<const SerializedPoint*> keys;
  keys.reserve(points.size());
  for (const auto& entry : points)
    keys.push_back(&entry.first);
  // The decoded points are discarded; what matters is the exception for a text that is not a
  // point. Each iteration allocates its own point, so threads do not write to a common one.
  parallelFor(keys.size(), [&](std::size_t k) {
    const ManagerPointPtr point = newManagerPoint(config.getEcGroup());
    encryptor.deserializePoint(point.get(), *keys[k]);
  });
}

void RecordLinkageManager::encryptHashInto(SerializedPoint& out, const Hash256& hash) const
{
  // The smart pointer takes the new point at once, so it is freed even if serializePoint throws.
  const ManagerPointPtr point(encryptor.encryptHashSideA(hash));
  encryptor.serializePoint(out, point.get());
}

void RecordLinkageManager::applySecretKeyToRecords(RecordLinkagePackage& packageOther)
{
  const TimerSection timer("RecordLinkageManager::applySecretKeyToRecords");
  printRunning("applySecretKeyToRecords");
  // A no-op returns before the package is examined, leaving both the package and the state
  // untouched.
  if (!stepRuns(Step::applyKey, applyPrefix))
    return;
  // With own false, the limits come from RecordLinkagePackage and the slot count of 1 has no
  // effect.
  checkPeerPackage(packageOther, false, 1, "RecordLinkageManager.apply_secret_key_to_records: the package");
  if (verbosity >= VERBOSITY_DETAILED)
    packageOther.debugPrint("Given package before processing", verbosity, std::cout);

  RecordLinkagePackage::PointMap& points = packageOther.getPointToRecords();
  std::vector<RecordLinkagePackage::PointMap::iterator> entries;
  entries.reserve(points.size());
  for (auto it = points.begin(); it != points.end(); ++it)
    entries.push_back(it);
  // Iteration k writes to results[k] alone and the map is not touched until the loop has ended, so
  // an exception from the loop leaves the package as it was.
  std::vector<SerializedPoint> results(entries.size());
  parallelFor(entries.size(), [&](std::size_t k) {
    const ManagerPointPtr point = newManagerPoint(config.getEcGroup());
    // The text is decoded a second time because checkPeerPackage keeps no points.
    encryptor.deserializePoint(point.get(), entries[k]->first);
    encryptor.encryptPointSideB(point.get());
    encryptor.serializePoint(results[k], point.get());
  });

  // Commit: multiplying by the key is a bijection of the group, so no two entries merge.
  RecordLinkagePackage::PointMap processed;
  // operator[] creates an empty set under the new key, and merge moves the set's nodes into it
  // instead of copying the indices. The old entries are left without records, so nothing here may
  // throw back to the caller and expect the package intact.
  for (std::size_t k = 0; k < entries.size(); ++k)
    processed[results[k]].merge(entries[k]->second);
  // After the swap the caller's package holds the new points, and the old map is destroyed
  // together with processed.
  points.swap(processed);
  // stepRuns returned true, so the state is 2 or 5 here: 2 becomes 3 and 5 becomes 6. Advancing
  // after the commit lets a call that failed earlier be repeated in the same state.
  state = state == 2 ? 3 : 6;
  if (verbosity >= VERBOSITY_DETAILED)
    packageOther.debugPrint("Given package after processing", verbosity, std::cout);
}

} // namespace orvane::er
