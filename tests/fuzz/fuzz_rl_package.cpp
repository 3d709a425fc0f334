// libFuzzer target over the record-linkage package, the message between the two parties of a
// record linkage: a RecordLinkagePackage loaded from bytes (points, record indices, rule), printed,
// saved again, and handed to the calls of a manager that receive the other party's packages:
// applySecretKeyToRecords (the other party's encrypted values) and matchRecordsByEqualRule (the
// packages after the keys, as this party's own and as the other's).
// The first byte selects the mode: 0, the rest is a package body as is; 1 to 3, the rest is a list
// of (position, mask) pairs flipped into a genuine package body (party P's equal-phase package, the
// same after party Q applied its key, P's similar-phase package).
// Every input must end in a std::exception or the manager's work: no crash, no hang, no allocation
// beyond what the data carries (run with -rss_limit_mb / -malloc_limit_mb). A refused package must
// leave the manager as it was.
#include "FuzzMutation.h"
#include "er/config/RecordLinkageConfig.h"
#include "er/config/RecordLinkageRule.h"
#include "er/manager/RecordLinkageManager.h"
#include "er/package/RecordLinkagePackage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::er;

namespace {

const char* const RECORDS_P = "ann,lee,springfield,1990\nbob,ray,riverside,1980\ncarl,stone,fairview,1970\n";
const char* const RECORDS_Q = "Ann,Lee,springfield,1990\nrob,ray,riverside,1980\ndana,moss,fairview,1960\n";

const RecordLinkageConfig& config()
{
  static const RecordLinkageConfig c = [] {
    RecordLinkageConfig res;
    res.setRecordsFields({"first", "last", "city", "year"}, "first");
    res.setNumBandsAndSizeBands(2, 3);
    return res;
  }();
  return c;
}

const RecordLinkageRule& rule()
{
  static const RecordLinkageRule r = [] {
    RecordLinkageRule res(config());
    res.setField("last", RL_RULE_EQUAL);
    res.setField("first", RL_RULE_SIMILAR, 1, 3);
    return res;
  }();
  return r;
}

std::unique_ptr<RecordLinkageManager> party(const char* records)
{
  auto m = std::make_unique<RecordLinkageManager>(config());
  std::istringstream in(records);
  m->initRecordsFromStream(in, -1);
  return m;
}

std::string bytesOf(const RecordLinkagePackage& package)
{
  std::ostringstream out(std::ios::binary);
  package.save(out);
  return out.str();
}

// Parties holds P, waiting for matchRecordsByEqualRule, and Q, waiting for
// applySecretKeyToRecords, with the packages of the equal phase.
struct Parties
{
  std::unique_ptr<RecordLinkageManager> p;
  std::unique_ptr<RecordLinkageManager> q;
  std::unique_ptr<RecordLinkagePackage> ownOfP;   // P's package after Q's key
  std::unique_ptr<RecordLinkagePackage> otherOfP; // Q's package after P's key
  std::string pExpects;
  std::string qExpects;

  Parties() : p(party(RECORDS_P)), q(party(RECORDS_Q))
  {
    p->setCurrentRule(rule());
    q->setCurrentRule(rule());
    ownOfP = std::make_unique<RecordLinkagePackage>(p->encryptFieldsForEqualRule());
    otherOfP = std::make_unique<RecordLinkagePackage>(q->encryptFieldsForEqualRule());
    // Q applies its key to P's package with a helper manager of Q's records, so that Q itself
    // still waits for applySecretKeyToRecords.
    const auto helper = party(RECORDS_Q);
    helper->setCurrentRule(rule());
    helper->encryptFieldsForEqualRule();
    helper->applySecretKeyToRecords(*ownOfP);
    p->applySecretKeyToRecords(*otherOfP);
    pExpects = p->getNextExpectedFunctionName();
    qExpects = q->getNextExpectedFunctionName();
  }
};

Parties& parties()
{
  static Parties ps;
  return ps;
}

// The genuine package bodies of modes 1 to 3.
const std::vector<std::string>& genuine()
{
  static const std::vector<std::string> g = [] {
    std::vector<std::string> res;
    auto p = party(RECORDS_P);
    auto q = party(RECORDS_Q);
    p->setCurrentRule(rule());
    q->setCurrentRule(rule());
    RecordLinkagePackage a = p->encryptFieldsForEqualRule();
    RecordLinkagePackage b = q->encryptFieldsForEqualRule();
    res.push_back(bytesOf(a));
    q->applySecretKeyToRecords(a);
    p->applySecretKeyToRecords(b);
    res.push_back(bytesOf(a));
    p->matchRecordsByEqualRule(a, b);
    q->matchRecordsByEqualRule(b, a);
    res.push_back(bytesOf(p->encryptFieldsForSimilarRule()));
    return res;
  }();
  return g;
}

// use hands the package to every receiving call; a call that went through moves its manager on,
// so the parties are made anew afterwards.
void use(RecordLinkagePackage& package)
{
  std::ostringstream sink;
  package.debugPrint("fuzz", VERBOSITY_REGULAR, sink);
  RecordLinkagePackage again(rule());
  std::istringstream in(bytesOf(package), std::ios::binary);
  again.load(in);
  if (again != package)
    throw std::logic_error("a package read back differs from the package saved");

  Parties& ps = parties();
  bool moved = false;
  try {
    RecordLinkagePackage keyed(package);
    ps.q->applySecretKeyToRecords(keyed);
    moved = true;
  } catch (const std::exception&) {}
  for (const bool asOwn : {true, false}) {
    try {
      if (asOwn)
        ps.p->matchRecordsByEqualRule(package, *ps.otherOfP);
      else
        ps.p->matchRecordsByEqualRule(*ps.ownOfP, package);
      moved = true;
      break;
    } catch (const std::exception&) {}
  }
  // A refused package leaves the managers where they were.
  if (!moved &&
      (ps.p->getNextExpectedFunctionName() != ps.pExpects || ps.q->getNextExpectedFunctionName() != ps.qExpects))
    std::abort();
  if (moved)
    ps = Parties();
}

void loadAndUse(const std::string& bytes)
{
  RecordLinkagePackage package(rule());
  try {
    std::istringstream in(bytes, std::ios::binary);
    package.load(in);
  } catch (const std::exception&) {
    return;
  }
  use(package);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // The preprocessor reads its nickname table from the resources of the source tree.
  setenv("ORVANE_RESOURCES_DIR", ORVANE_FUZZ_RESOURCES_DIR, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const int mode = data[0] % 4;
  if (mode == 0) {
    loadAndUse(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  const std::string bytes = orvane::fuzz::flipped(genuine()[mode - 1], data, size);
  loadAndUse(bytes);
  return 0;
}
