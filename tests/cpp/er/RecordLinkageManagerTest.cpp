// The manager's state machine (every call in every state), the checks of the other party's packages,
// the equal-field joining, records without values, rules with unknown fields and the reports.
#include "common/ErrorText.h"
#include "common/ResourcesDir.h"
#include "er/LinkageTestUtils.h"
#include "er/manager/RecordLinkageManager.h"
#include "er/manager/RecordLinkageMockManager.h"
#include "hebase/utils/CallName.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using orvane::er::RecordLinkageConfig;
using orvane::er::RecordLinkageManager;
using orvane::er::RecordLinkageMockManager;
using orvane::er::RecordLinkagePackage;
using orvane::er::RecordLinkageRule;
using orvane::er::RL_RULE_EQUAL;
using orvane::er::RL_RULE_SIMILAR;
using orvane::er::SerializedPoint;
using orvane::er::test::makeLinkageConfig;
using orvane::er::test::runLinkageIteration;
using orvane::er::test::runMockIteration;
using orvane::test::errorOf;

namespace {

// Expected from the key step and from both match calls when a package carries another rule.
const char* const ruleMismatch =
    "The rule attached to the given RecordLinkagePackage doesn't match the current rule in this RecordLinkageManager "
    "object.";
// The refusal of setCurrentRule has a fixed text; unlike the other calls' refusals it does not
// name the expected call.
const char* const midIteration = "RecordLinkageManager.set_current_rule: called at the middle of an iteration run.";

// Line by line, P and Q agree on the city in all three records, on the last name in two (lee, ray)
// and on the first name in one, ann, once the case is cleaned away.
const char* const recordsP = "ann,lee,springfield,1990\nbob,ray,riverside,1980\ncarl,stone,fairview,1970\n";
const char* const recordsQ = "Ann,Lee,springfield,1990\nrob,ray,riverside,1980\ndana,moss,fairview,1960\n";

// Decides which phases an iteration has: the calls of a phase for which the rule has no field
// become no-ops.
enum class RuleKind
{
  both,
  equalOnly,
  similarOnly
};

// With both kinds the equal field is the city, which pairs all three records and leaves the
// decision to the first names. The equal-only rule uses the last name, which pairs two.
RecordLinkageRule makeStateRule(const RecordLinkageConfig& config, RuleKind kind)
{
  RecordLinkageRule rule(config);
  if (kind != RuleKind::similarOnly)
    rule.setField(kind == RuleKind::both ? "city" : "last", RL_RULE_EQUAL);
  if (kind != RuleKind::equalOnly)
    rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  return rule;
}

// Also takes the mock managers, which are passed as RecordLinkageManager.
void loadRecords(RecordLinkageManager& m, const std::string& text)
{
  std::istringstream in(text);
  m.initRecordsFromStream(in, -1);
}

// Two parties on small records, driven call by call through the seven calls of an iteration
// (0 setCurrentRule, 1 encrypt equal, 2 key, 3 match equal, 4 encrypt similar, 5 key, 6 match similar).
class TwoParties
{
public:
  explicit TwoParties(const RecordLinkageRule& rule, const std::string& textP = recordsP,
                      const std::string& textQ = recordsQ)
      : rule(rule)
  {
    loadRecords(p, textP);
    loadRecords(q, textQ);
  }

  // Makes call k of the iteration on P and/or Q; a, b are P's and Q's packages of the phase.
  void call(int k, bool onP = true, bool onQ = true)
  {
    // The phases run alike, so calls 1 and 4, 2 and 5, and 3 and 6 share a branch. Calls from 2 on
    // read a and b, so the encrypt call has to come first on both sides.
    switch (k) {
    case 0:
      if (onP)
        p.setCurrentRule(rule);
      if (onQ)
        q.setCurrentRule(rule);
      break;
    case 1:
    case 4:
      if (onP)
        a = k == 1 ? p.encryptFieldsForEqualRule() : p.encryptFieldsForSimilarRule();
      if (onQ)
        b = k == 1 ? q.encryptFieldsForEqualRule() : q.encryptFieldsForSimilarRule();
      break;
    case 2:
    case 5:
      // The keys are applied crosswise and in place: Q works on P's package and P on Q's. Only
      // then do both packages carry both keys and can be compared.
      if (onQ)
        q.applySecretKeyToRecords(*a);
      if (onP)
        p.applySecretKeyToRecords(*b);
      break;
    default:
      if (onP)
        k == 3 ? p.matchRecordsByEqualRule(*a, *b) : p.matchRecordsBySimilarRule(*a, *b);
      if (onQ)
        k == 3 ? q.matchRecordsByEqualRule(*b, *a) : q.matchRecordsBySimilarRule(*b, *a);
    }
  }
  // Makes the calls from up to, but not including, done: callsUpTo(7, 4) makes 4, 5 and 6. With a
  // rule of one kind the other phase's calls are made too, as no-ops.
  void callsUpTo(int done, int from = 0)
  {
    for (int k = from; k < done; ++k)
      call(k);
  }

  RecordLinkageRule rule;
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  // Set up with the same arguments the tests use for the rule's configuration, so the rule fits
  // these managers.
  RecordLinkageConfig config = makeLinkageConfig(4, 2);
  RecordLinkageManager p{config};
  RecordLinkageManager q{config};
  // Empty until an encrypt call fills it. Call 4 replaces the equal phase's package, even when
  // that call is a no-op.
  std::optional<RecordLinkagePackage> a;
  std::optional<RecordLinkagePackage> b;
};

// One state of P and what each of the six calls does in it. The key call has a single column
// although it occurs in both phases.
struct StateRow
{
  const char* name;
  RuleKind kind;
  bool afterIteration; // a whole iteration of the rule first
  int done;            // calls of the iteration made before
  // The C++ method name, as getNextExpectedFunctionName gives it; refusal texts carry the
  // converted form of it.
  const char* expected;
  const char* calls; // per call (set, encrypt equal, key, match equal, encrypt similar, match similar):
                     // r runs, n is a no-op, x is refused
  const char* next;  // the expected call after the one that runs
};

// Each row has exactly one r, and n stands only in rows whose rule lacks a phase. In "rxnxnn" a
// new rule can be set, the key, encrypt similar and match similar calls do nothing, and both equal
// calls are refused.
const StateRow stateRows[] = {
    // Before its first rule a manager has no step to skip: it used to return empty packages.
    {"new manager", RuleKind::both, false, 0, "setCurrentRule", "rxxxxx", "encryptFieldsForEqualRule"},
    {"both, state 0", RuleKind::both, true, 0, "setCurrentRule", "rxxxxx", "encryptFieldsForEqualRule"},
    {"both, state 1", RuleKind::both, false, 1, "encryptFieldsForEqualRule", "xrxxxx", "applySecretKeyToRecords"},
    {"both, state 2", RuleKind::both, false, 2, "applySecretKeyToRecords", "xxrxxx", "matchRecordsByEqualRule"},
    {"both, state 3", RuleKind::both, false, 3, "matchRecordsByEqualRule", "xxxrxx", "encryptFieldsForSimilarRule"},
    {"both, state 4", RuleKind::both, false, 4, "encryptFieldsForSimilarRule", "xxxxrx", "applySecretKeyToRecords"},
    {"both, state 5", RuleKind::both, false, 5, "applySecretKeyToRecords", "xxrxxx", "matchRecordsBySimilarRule"},
    {"both, state 6", RuleKind::both, false, 6, "matchRecordsBySimilarRule", "xxxxxr", "setCurrentRule"},
    {"equal, state 0", RuleKind::equalOnly, true, 0, "setCurrentRule", "rxnxnn", "encryptFieldsForEqualRule"},
    {"equal, state 1", RuleKind::equalOnly, false, 1, "encryptFieldsForEqualRule", "xrxxxx", "applySecretKeyToRecords"},
    {"equal, state 2", RuleKind::equalOnly, false, 2, "applySecretKeyToRecords", "xxrxxx", "matchRecordsByEqualRule"},
    {"equal, state 3", RuleKind::equalOnly, false, 3, "matchRecordsByEqualRule", "xxxrxx", "setCurrentRule"},
    {"similar, state 0", RuleKind::similarOnly, true, 0, "setCurrentRule", "rxxxxx", "encryptFieldsForSimilarRule"},
    {"similar, state 4", RuleKind::similarOnly, false, 4, "encryptFieldsForSimilarRule", "xnnnrx",
     "applySecretKeyToRecords"},
    {"similar, state 5", RuleKind::similarOnly, false, 5, "applySecretKeyToRecords", "xxrxxx",
     "matchRecordsBySimilarRule"},
    {"similar, state 6", RuleKind::similarOnly, false, 6, "matchRecordsBySimilarRule", "xxxxxr", "setCurrentRule"},
};

// The call of the iteration that each column of StateRow::calls stands for, and its refusal prefix.
struct CallColumn
{
  int encryptEqualStep; // the iteration's call index to run
  int similarStep;      // the call index when the manager is in the similar phase
  // Null for setCurrentRule, whose whole refusal text is midIteration.
  const char* prefix;
};
// Indexed like the characters of StateRow::calls. Only the key column has two call numbers: 2 in
// the equal phase and 5 in the similar one.
const CallColumn callColumns[] = {
    {0, 0, nullptr},
    {1, 1,
     "RecordLinkageManager.encrypt_fields_for_equal_rule: function called when not expected by the protocol. "
     "Expecting "},
    {2, 5,
     "RecordLinkageManager.apply_secret_key_to_records: function called when not expected by the protocol. "
     "Expecting "},
    {3, 3,
     "RecordLinkageManager.match_records_by_equal_rule: function called when not expected by the protocol. "
     "Expecting "},
    {4, 4,
     "RecordLinkageManager.encrypt_fields_for_similar_rule: function called when not expected by the protocol. "
     "Expecting "},
    {6, 6,
     "RecordLinkageManager.match_records_by_similar_rule: function called when not expected by the protocol. "
     "Expecting "},
};

// Makes the call of a column on P with packages of the current rule that carry no points.
void callColumnOnP(TwoParties& t, int column)
{
  // Carries the manager's current rule, so a refusal comes from the state and not from a rule
  // mismatch.
  RecordLinkagePackage empty(t.p.getCurrentRule());
  // The two encrypt columns check for an empty package, which is what a no-op returns; when the
  // call is refused it throws before that check.
  switch (column) {
  case 0: t.p.setCurrentRule(t.rule); break;
  case 1: EXPECT_TRUE(t.p.encryptFieldsForEqualRule().getPointToRecords().empty()); break;
  case 2: t.p.applySecretKeyToRecords(empty); break;
  case 3: t.p.matchRecordsByEqualRule(empty, empty); break;
  case 4: EXPECT_TRUE(t.p.encryptFieldsForSimilarRule().getPointToRecords().empty()); break;
  default: t.p.matchRecordsBySimilarRule(empty, empty);
  }
}

} // namespace

TEST(RecordLinkageManagerStates, EveryCallInEveryState)
{
  for (const StateRow& row : stateRows) {
    SCOPED_TRACE(row.name);
    RecordLinkageConfig config = makeLinkageConfig(4, 2);
    TwoParties t(makeStateRule(config, row.kind));
    if (row.afterIteration)
      t.callsUpTo(7);
    // Runs on both parties, so a and b are in the condition that the next call needs. For a
    // similar-only rule calls 1 to 3 pass as no-ops, and the manager waits for call 4.
    t.callsUpTo(row.done);
    ASSERT_EQ(t.p.getNextExpectedFunctionName(), row.expected);
    int runColumn = -1;
    for (int c = 0; c < 6; ++c) {
      SCOPED_TRACE(c);
      // The call that runs is only noted here. Made at once, it would move the state and spoil the
      // remaining columns.
      if (row.calls[c] == 'r') {
        runColumn = c;
      } else if (row.calls[c] == 'n') {
        callColumnOnP(t, c);
      } else {
        // The expected call is named in the Python style: encryptFieldsForEqualRule becomes
        // RecordLinkageManager.encrypt_fields_for_equal_rule.
        const std::string expectedText =
            c == 0 ? midIteration
                   : std::string(callColumns[c].prefix) +
                         orvane::CallName::of(std::string("RecordLinkageManager::") + row.expected);
        EXPECT_EQ(errorOf<std::runtime_error>([&] { callColumnOnP(t, c); }), expectedText);
      }
      // Neither a no-op nor a refusal may move the state.
      EXPECT_EQ(t.p.getNextExpectedFunctionName(), row.expected);
    }
    ASSERT_GE(runColumn, 0);
    // From 4 calls on the manager is in the similar phase, where the key column means call 5 and
    // not call 2.
    const bool similarPhase = row.done >= 4;
    t.call(similarPhase ? callColumns[runColumn].similarStep : callColumns[runColumn].encryptEqualStep, true, false);
    EXPECT_EQ(t.p.getNextExpectedFunctionName(), row.next);
  }
}

TEST(RecordLinkageManagerStates, NoOpsAndEmptyPackages)
{
  RecordLinkageConfig config = makeLinkageConfig(4, 2);
  TwoParties t(makeStateRule(config, RuleKind::similarOnly));
  t.call(0);
  // The equal phase of a similar-only rule: an empty package with the rule, untouched by the key step.
  const RecordLinkagePackage equal = t.p.encryptFieldsForEqualRule();
  EXPECT_TRUE(equal.getPointToRecords().empty());
  // Even an empty package carries the rule, which its receiver compares with its own.
  EXPECT_EQ(equal.getRule(), t.rule);
  RecordLinkagePackage other = t.q.encryptFieldsForEqualRule();
  t.p.applySecretKeyToRecords(other);
  EXPECT_TRUE(other.getPointToRecords().empty());
  // The key step on a package without points still advances the state.
  t.call(4);
  RecordLinkagePackage emptyPackage(t.rule);
  t.p.applySecretKeyToRecords(emptyPackage);
  EXPECT_EQ(t.p.getNextExpectedFunctionName(), "matchRecordsBySimilarRule");
}

TEST(RecordLinkageManagerFlow, KeysCommute)
{
  RecordLinkageConfig config = makeLinkageConfig(4, 2);
  // Both parties hold the same records, so any difference between the final points could only come
  // from the order of the keys.
  TwoParties t(makeStateRule(config, RuleKind::equalOnly), recordsP, recordsP);
  t.callsUpTo(3);
  EXPECT_EQ(t.a->getPointToRecords().size(), 3U);
  std::vector<SerializedPoint> pointsA;
  std::vector<SerializedPoint> pointsB;
  for (const auto& entry : t.a->getPointToRecords())
    pointsA.push_back(entry.first);
  for (const auto& entry : t.b->getPointToRecords())
    pointsB.push_back(entry.first);
  // P's points were multiplied by P's key and then Q's, Q's points the other way round. Matching
  // rests on both orders giving the same point.
  EXPECT_EQ(pointsA, pointsB);
}

TEST(RecordLinkageManagerFlow, SimilarPhaseCountsSharedBands)
{
  // Both kinds of fields: the equal phase only restricts the similar one.
  RecordLinkageConfig config = makeLinkageConfig(4, 2);
  TwoParties t(makeStateRule(config, RuleKind::both));
  // Stops after the equal match. Its partners are kept in getEqualMatches, one set per own record,
  // and the graph stays empty until the similar match.
  t.callsUpTo(4);
  EXPECT_TRUE(t.p.getSimilarityGraph().getRecsA().empty());
  std::size_t withPartner = 0;
  for (const auto& s : t.p.getEqualMatches())
    withPartner += s.empty() ? 0 : 1;
  EXPECT_EQ(withPartner, 3U); // every city has one record on each side
  t.callsUpTo(7, 4);
  // ann/Ann agree on every band; bob and rob share some bands with good probability but not all.
  const auto& recsA = t.p.getSimilarityGraph().getRecsA();
  // Without this flag the checks in the loop would also pass on an empty graph.
  bool annFound = false;
  for (const auto& [a, partners] : recsA) {
    const std::string first = t.p.getPreprocessor().getCleanRecords()[std::size_t(a)][0];
    for (const auto& [b, count] : partners) {
      // Column 2 is the city: a similar match may only join records that the equal phase has
      // paired.
      EXPECT_EQ(t.p.getPreprocessor().getCleanRecords()[std::size_t(a)][2],
                t.q.getPreprocessor().getCleanRecords()[std::size_t(b)][2]);
      if (first == "ann") {
        annFound = true;
        // The cleaned first names are the same, hence also their shingles and all 4 band digests.
        EXPECT_EQ(count, 4);
      }
    }
  }
  EXPECT_TRUE(annFound);
  // P's own matched records are Q's partners, so the two sides must count the same number.
  EXPECT_EQ(t.p.getSimilarityGraph().getRecsA().size(), t.q.getSimilarityGraph().getRecsB().size());
}

namespace {

// A hostile change of a package, the call it is given to, and the error expected.
struct HostileRow
{
  const char* name;
  RuleKind kind;
  int step;       // the call (2, 3, 5 or 6) that receives the package
  bool changeOwn; // change P's own package (matches only), else the other's
  // Gets a copy of the package to change, and the unchanged one to take points from.
  std::function<void(RecordLinkagePackage&, const RecordLinkagePackage& reference)> change;
  // Looked for as a part of the message, not compared with the whole.
  std::string error;
};

// Returns a point of the package with one hexadecimal digit of y changed: off the curve.
SerializedPoint offCurve(const SerializedPoint& p)
{
  SerializedPoint res = p;
  // Always gives a different digit: A becomes B, and anything else becomes A.
  res.chars[SerializedPoint::SIZE - 2] = res.chars[SerializedPoint::SIZE - 2] == 'A' ? 'B' : 'A';
  return res;
}

// Keeps the record indices of the entry and needs a package that has at least one.
void replaceFirstPoint(RecordLinkagePackage& package, const SerializedPoint& point)
{
  auto& map = package.getPointToRecords();
  // A map's keys are const; taking the node out is the way to change one without copying its
  // value.
  auto node = map.extract(map.begin());
  node.key() = point;
  map.insert(std::move(node));
}

} // namespace

TEST(RecordLinkageManagerPackages, HostilePackagesAreRefusedAndTheCorrectOneAccepted)
{
  RecordLinkageConfig otherConfig = makeLinkageConfig(4, 2);
  // One field more than the managers know, so a rule over this configuration differs from theirs.
  otherConfig.setRecordsFields({"first", "last", "city", "year", "zip"}, "first");
  const auto anotherRule = [&](RecordLinkagePackage& pkg, const RecordLinkagePackage& reference) {
    RecordLinkagePackage changed(RecordLinkageRule{otherConfig});
    // Keeps the correct points, so that the rule is the only thing wrong with the package.
    changed.getPointToRecords() = reference.getPointToRecords();
    pkg = changed;
  };
  const auto invalidPoint = [](RecordLinkagePackage& pkg, const RecordLinkagePackage&) {
    replaceFirstPoint(pkg, offCurve(pkg.getPointToRecords().begin()->first));
  };
  const auto indexOutOfRange = [](RecordLinkagePackage& pkg, const RecordLinkagePackage&) {
    // With three records the valid indices are 0 to 2, so 3 is the first one outside.
    pkg.getPointToRecords().begin()->second.insert(3);
  };
  const auto negativeIndex = [](RecordLinkagePackage& pkg, const RecordLinkagePackage&) {
    pkg.getPointToRecords().begin()->second.insert(-1);
  };
  // More entries than P has records (x slots): points of the other package are valid points.
  const auto tooManyEntries = [](RecordLinkagePackage& pkg, const RecordLinkagePackage&) {
    // The new points are collected first, since adding to the map while walking through it would
    // visit the additions as well. Three entries become six.
    std::vector<SerializedPoint> extra;
    for (const auto& entry : pkg.getPointToRecords())
      extra.push_back(offCurve(entry.first));
    for (const SerializedPoint& s : extra)
      pkg.getPointToRecords()[s] = {0};
  };
  const std::string outOfRangeText = "holds the record index 3, not below the number of records 3";
  // P's own packages are held to its number of records. Of the other party's indices only negative
  // ones are refused here: a large one is not known to be wrong until Q's records are at hand.
  const HostileRow rows[] = {
      {"key step, another rule", RuleKind::equalOnly, 2, false, anotherRule, ruleMismatch},
      {"key step, invalid point", RuleKind::equalOnly, 2, false, invalidPoint, ""},
      {"key step, negative index", RuleKind::equalOnly, 2, false, negativeIndex, "negative record index -1"},
      {"equal match, own index out of range", RuleKind::equalOnly, 3, true, indexOutOfRange, outOfRangeText},
      {"equal match, too many own entries", RuleKind::equalOnly, 3, true, tooManyEntries, "6 entries, more than 3"},
      {"equal match, invalid other point", RuleKind::equalOnly, 3, false, invalidPoint, ""},
      {"equal match, another rule", RuleKind::equalOnly, 3, false, anotherRule, ruleMismatch},
      {"equal match, negative other index", RuleKind::equalOnly, 3, false, negativeIndex, "negative record index"},
      {"equal match with groups, own index out of range", RuleKind::both, 3, true, indexOutOfRange, outOfRangeText},
      {"similar key step, invalid point", RuleKind::both, 5, false, invalidPoint, ""},
      {"similar match, own index out of range", RuleKind::both, 6, true, indexOutOfRange, outOfRangeText},
      {"similar match, invalid own point", RuleKind::both, 6, true, invalidPoint, ""},
      {"similar match, another rule", RuleKind::both, 6, true, anotherRule, ruleMismatch},
  };
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.name);
    RecordLinkageConfig config = makeLinkageConfig(4, 2);
    TwoParties t(makeStateRule(config, row.kind));
    t.callsUpTo(row.step);
    // A key step works on a package that its owner has encrypted. Q makes its half here, which
    // leaves P's half for the changed package.
    if (row.step == 2 || row.step == 5)
      t.call(row.step, false, true); // Q's key step on P's package
    const std::string expected = t.p.getNextExpectedFunctionName();
    const auto graphBefore = t.p.getSimilarityGraph().getRecsA();
    // A copy, so that a and b stay correct for the second attempt below.
    RecordLinkagePackage hostile = row.changeOwn ? *t.a : *t.b;
    row.change(hostile, row.changeOwn ? *t.a : *t.b);
    // The key step changes its package in place, so a refusal halfway through would show as a
    // difference from this copy.
    const RecordLinkagePackage hostileCopy = hostile;
    std::string error;
    try {
      if (row.step == 2 || row.step == 5)
        t.p.applySecretKeyToRecords(hostile);
      else if (row.step == 3)
        t.p.matchRecordsByEqualRule(row.changeOwn ? hostile : *t.a, row.changeOwn ? *t.b : hostile);
      else
        t.p.matchRecordsBySimilarRule(row.changeOwn ? hostile : *t.a, row.changeOwn ? *t.b : hostile);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    // Nothing changed: the state, the graph, the package given to the key step.
    EXPECT_EQ(t.p.getNextExpectedFunctionName(), expected);
    // A match that stored some pairs before it refused the package would show here.
    EXPECT_EQ(t.p.getSimilarityGraph().getRecsA(), graphBefore);
    EXPECT_EQ(hostile, hostileCopy);
    // The correct package is then accepted.
    t.call(row.step, true, false);
    // The refusal must not block the iteration: the same call with the correct package moves the
    // state on.
    EXPECT_NE(t.p.getNextExpectedFunctionName(), expected);
  }
}

TEST(RecordLinkageManagerPackages, ErrorTypes)
{
  RecordLinkageConfig config = makeLinkageConfig(4, 2);
  TwoParties t(makeStateRule(config, RuleKind::equalOnly));
  t.callsUpTo(3);
  RecordLinkagePackage own = *t.a;
  // An own index that is out of range gives std::out_of_range, a bad point from the other party
  // std::invalid_argument.
  own.getPointToRecords().begin()->second.insert(7);
  EXPECT_THROW(t.p.matchRecordsByEqualRule(own, *t.b), std::out_of_range);
  RecordLinkagePackage other = *t.b;
  replaceFirstPoint(other, offCurve(other.getPointToRecords().begin()->first));
  EXPECT_THROW(t.p.matchRecordsByEqualRule(*t.a, other), std::invalid_argument);
}

namespace {

// One record for each party and whether they must match. Joined without lengths, both "ab" with
// "c" and "a" with "bc" would give "abc", a false match.
struct JoinRow
{
  const char* name;
  const char* recordP;
  const char* recordQ;
  bool match;
};

} // namespace

TEST(RecordLinkageManagerEqualFields, JoinedWithLengthsAndEmptyRecordsSkipped)
{
  // Rule: first and last equal; third field city, last year.
  const JoinRow rows[] = {
      {"same values", "ab,c,x,1\n", "ab,c,y,2\n", true},
      {"values split elsewhere", "ab,c,x,1\n", "a,bc,x,1\n", false},
      {"empty value moved", "ab,,x,1\n", ",ab,x,1\n", false},
      {"all equal fields empty", ",,x,1\n", ",,x,1\n", false},
      {"one equal field empty on both", ",ab,x,1\n", ",ab,y,2\n", true},
  };
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  const RecordLinkageConfig config = makeLinkageConfig(4, 2);
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_EQUAL);
  rule.setField("last", RL_RULE_EQUAL);
  for (const JoinRow& row : rows) {
    SCOPED_TRACE(row.name);
    // New managers for each row, since a matched record takes no part in later iterations.
    RecordLinkageManager p(config);
    RecordLinkageManager q(config);
    RecordLinkageMockManager mp(config);
    RecordLinkageMockManager mq(config);
    loadRecords(p, row.recordP);
    loadRecords(q, row.recordQ);
    loadRecords(mp, row.recordP);
    loadRecords(mq, row.recordQ);
    runLinkageIteration(p, q, rule);
    runMockIteration(mp, mq, rule);
    // The real and the mock flow have to agree on every row.
    EXPECT_EQ(p.getNumMatchedRecords().first, row.match ? 1 : 0);
    EXPECT_EQ(mp.getNumMatchedRecords().first, row.match ? 1 : 0);
  }
  // A record without equal values is left out of the package.
  RecordLinkageManager p(config);
  RecordLinkageMockManager mp(config);
  loadRecords(p, ",,x,1\nab,c,x,1\n");
  loadRecords(mp, ",,x,1\nab,c,x,1\n");
  p.setCurrentRule(rule);
  mp.setCurrentRule(rule);
  // Two records are loaded, but the first has neither of the rule's fields filled, so one point
  // remains.
  EXPECT_EQ(p.encryptFieldsForEqualRule().getPointToRecords().size(), 1U);
  EXPECT_EQ(mp.mockEncryptFieldsForEqualRule().hashToRecords.size(), 1U);
}

TEST(RecordLinkageManagerSimilarFields, RecordsWithoutShinglesTakeNoPart)
{
  // Without shingles every band digest is the same: such records would all match one another.
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  const RecordLinkageConfig config = makeLinkageConfig(4, 2);
  RecordLinkageRule similar(config);
  similar.setField("first", RL_RULE_SIMILAR, 1, 3);
  // A rule without fields has neither phase to run, yet its iteration has to end like the others,
  // waiting for the next rule.
  const RecordLinkageRule noFields(config);
  for (const RecordLinkageRule& rule : {similar, noFields}) {
    RecordLinkageManager p(config);
    RecordLinkageManager q(config);
    // Only the first name, the field of the similar rule, is empty; the other fields have values
    // and must not bring the records in.
    loadRecords(p, ",lee,x,1\n,ray,y,2\n");
    loadRecords(q, ",moss,z,3\n");
    runLinkageIteration(p, q, rule);
    EXPECT_TRUE(p.getSimilarityGraph().getRecsA().empty());
    EXPECT_EQ(p.getNextExpectedFunctionName(), "setCurrentRule");
  }
}

TEST(RecordLinkageManagerRules, UnknownFieldIsRefused)
{
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  const RecordLinkageConfig config = makeLinkageConfig(4, 2);
  RecordLinkageConfig wider = config;
  wider.setRecordsFields({"first", "last", "city", "year", "zip"}, "first");
  RecordLinkageManager p(config);
  loadRecords(p, recordsP);
  for (const auto type : {RL_RULE_EQUAL, RL_RULE_SIMILAR}) {
    RecordLinkageRule rule(wider);
    // A known field comes first, so the refusal must find the unknown one among several.
    rule.setField("first", RL_RULE_EQUAL);
    rule.setField("zip", type);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.setCurrentRule(rule); }),
              "RecordLinkageManager.set_current_rule: the rule names the field 'zip', which is not in this manager's "
              "configuration");
    // A refused rule leaves the manager ready for another one.
    EXPECT_EQ(p.getNextExpectedFunctionName(), "setCurrentRule");
  }
  // A rule read from a body keeps its group's numbers as they were written.
  // The setter refuses such a size; a body written with size 7 is patched to 0.
  RecordLinkageRule sized(config);
  EXPECT_THROW(sized.setField("first", RL_RULE_SIMILAR, 1, 0), std::invalid_argument);
  sized.setField("first", RL_RULE_SIMILAR, 1, 7);
  std::stringstream body;
  sized.save(body);
  std::string bytes = body.str();
  // The weight 1 and the size 7 as two little-endian 32-bit integers. The length 8 is given
  // because the text contains zero bytes, at which a plain C string would end.
  const std::string weightAndSize("\x01\0\0\0\x07\0\0\0", 8);
  const std::size_t at = bytes.rfind(weightAndSize);
  ASSERT_NE(at, std::string::npos);
  // The size starts 4 bytes after the weight, and clearing its low byte turns 7 into 0.
  bytes[at + 4] = 0;
  std::istringstream patched(bytes);
  sized.load(patched);
  // load takes the size as written, so setCurrentRule is the place where the manager has to check
  // it.
  ASSERT_EQ(sized.getFieldShinglesSize("first"), 0);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.setCurrentRule(sized); }),
            "RecordLinkageManager.set_current_rule: a similarity group has the weight 1 and the shingle size 0 "
            "(weights 1 to 9, sizes from 1)");
  EXPECT_EQ(p.getNextExpectedFunctionName(), "setCurrentRule");
  // A rule over the same fields on another configuration is accepted.
  RecordLinkageRule known(wider);
  // Its configuration has the extra field, but the rule does not use it; what counts are the
  // fields the rule names.
  known.setField("last", RL_RULE_EQUAL);
  p.setCurrentRule(known);
  EXPECT_EQ(p.getNextExpectedFunctionName(), "encryptFieldsForEqualRule");
}

TEST(RecordLinkageManagerRules, KeepsItsOwnConfiguration)
{
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  // Held by pointer so that it can be destroyed while the manager is still in use.
  auto config = std::make_unique<RecordLinkageConfig>(makeLinkageConfig(4, 2));
  RecordLinkageManager p(*config);
  loadRecords(p, "annabel,lee,x,1\n");
  RecordLinkageRule rule(*config);
  rule.setField("first", RL_RULE_SIMILAR, 1, 2);
  // Changed and then destroyed, to show that the manager holds a copy. Had it read this object, it
  // would find 1 band or freed memory.
  config->setNumBandsAndSizeBands(1, 1);
  config.reset();
  EXPECT_EQ(p.getConfig().getNumBands(), 4);
  p.setCurrentRule(rule);
  // Four band digests, still on the configuration the manager was built from.
  EXPECT_EQ(p.encryptFieldsForSimilarRule().getPointToRecords().size(), 4U);
}

TEST(RecordLinkageManagerRules, MatchedRecordsSkipLaterIterations)
{
  RecordLinkageConfig config = makeLinkageConfig(4, 2);
  TwoParties t(makeStateRule(config, RuleKind::equalOnly));
  t.callsUpTo(7);
  EXPECT_EQ(t.p.getSimilarityGraph().getRecsA().size(), 2U); // lee and ray
  // Starts a second iteration with the same rule and stops after the encryption. Two of P's three
  // records are in the graph by now, which leaves 3 - 2 = 1 to send.
  t.callsUpTo(2);
  EXPECT_EQ(t.a->getPointToRecords().size(), 1U); // only stone
}

TEST(RecordLinkageManagerReports, CountsAndTexts)
{
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  const RecordLinkageConfig config = makeLinkageConfig(4, 2);
  RecordLinkageManager p(config);
  RecordLinkageManager q(config);

  // Reports before any records are loaded: both counts are zero, and the texts still appear.
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.reportMatchedRecords(), std::make_pair(0, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "No matching records.\nNo blocked records.\n" + std::string(70, '=') + "\n\n");

  // lee: one to one; ray: one own record to two others; stone: two own records share one other.
  loadRecords(p, "ann,lee,a,1990\nbob,ray,b,1980\ncarl,stone,c,1970\ndan,stone,d,1970\n");
  loadRecords(q, "ann,lee,a,1990\nrob,ray,b,1980\nrobby,ray,b,1980\ncarl,stone,c,1970\n");
  RecordLinkageRule rule(config);
  rule.setField("last", RL_RULE_EQUAL);
  rule.setField("year", RL_RULE_EQUAL);
  runLinkageIteration(p, q, rule);
  // Only ann is matched one to one. bob has two partners, and carl and dan share one, so three own
  // records are blocked. With true the first number includes them: 1 + 3 = 4.
  EXPECT_EQ(p.getNumMatchedRecords(false), std::make_pair(1, 3));
  EXPECT_EQ(p.getNumMatchedRecords(true), std::make_pair(4, 3));

  testing::internal::CaptureStdout();
  EXPECT_EQ(p.reportMatchedRecords(false), std::make_pair(1, 3));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "1 matching records.\n3 blocked records.\n" + std::string(70, '=') + "\nRecord: ann, lee, a, 1990\n\n\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(p.reportMatchedRecords(true), std::make_pair(4, 3));
  const std::string all = testing::internal::GetCapturedStdout();
  for (const char* r : {"ann, lee", "bob, ray", "carl, stone", "dan, stone"})
    EXPECT_NE(all.find(std::string("Record: ") + r), std::string::npos) << r;

  testing::internal::CaptureStdout();
  EXPECT_EQ(p.reportMatchedRecordsAlongWithOtherSideRecords(q, true), std::make_pair(4, 3));
  const std::string pairs = testing::internal::GetCapturedStdout();
  // Counts the places where the text begins; moving on by one character also finds overlapping
  // ones.
  const auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t pos = pairs.find(s); pos != std::string::npos; pos = pairs.find(s, pos + 1))
      ++n;
    return n;
  };
  // The mark is expected once although three records are blocked: bob alone has two partners, carl
  // and dan have one each.
  EXPECT_EQ(count("*BLOCKED* "), 1U);
  EXPECT_NE(pairs.find("*BLOCKED* RecordA ["), std::string::npos);
  EXPECT_NE(pairs.find("]: bob, ray, b, 1980\nRecordB ["), std::string::npos);
  EXPECT_EQ(count("RecordA ["), 4U);
  // One RecordB line per pair: 1 for ann, 2 for bob, 1 each for carl and dan, 5 in all, under 4
  // RecordA lines.
  EXPECT_EQ(count("RecordB ["), 5U);
  // An equal match has no bands of its own and is reported with the count 1.
  EXPECT_EQ(count("Number of matching bands: 1\n\n"), 5U);
  EXPECT_EQ(count("Jaccard: "), 5U);
  EXPECT_EQ(count(std::string(70, '=') + "\n"), 4U);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(pairs.rfind("1 matching records.\n3 blocked records.\n", 0), 0U);
}

TEST(RecordLinkageManagerReports, OtherIndexOutsideTheOtherRecordsIsRefused)
{
  // The other party may list indices beyond its records; the pair report refuses them.
  RecordLinkageConfig config = makeLinkageConfig(4, 2);
  TwoParties t(makeStateRule(config, RuleKind::equalOnly));
  t.callsUpTo(3);
  RecordLinkagePackage other = *t.b;
  for (auto& entry : other.getPointToRecords())
    entry.second.insert(99);
  // The match accepts index 99, because P does not know how many records the other party has.
  t.p.matchRecordsByEqualRule(*t.a, other);
  testing::internal::CaptureStdout();
  EXPECT_THROW(t.p.reportMatchedRecordsAlongWithOtherSideRecords(t.q, true), std::out_of_range);
  // Nothing may have been printed, so the indices must be checked before the first line goes out.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The own side remains countable: lee and ray are matched, whatever partners were listed for
  // them.
  EXPECT_EQ(t.p.getNumMatchedRecords(true).first, 2);
}

TEST(RecordLinkageManagerPrints, DetailedRunPrintsPointsOnly)
{
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  RecordLinkageConfig config = makeLinkageConfig(4, 2);
  // Set before the managers are built, since they keep their own copy of the configuration.
  config.setVerbosity(orvane::VERBOSITY_DETAILED);
  RecordLinkageManager p(config);
  RecordLinkageManager q(config);
  loadRecords(p, recordsP);
  loadRecords(q, recordsQ);
  testing::internal::CaptureStdout();
  // A rule with both kinds of fields, so that the prints of both phases appear in one run.
  runLinkageIteration(p, q, makeStateRule(config, RuleKind::both));
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* s : {"Setting rule:", "Running encryptFieldsForEqualRule...\n\n", "Resulted package:",
                        "Given package before processing:", "Given package after processing:", "Package Own:",
                        "Matches of record #", " by 'equal' rule: ", " by 'similar' rule: ", "Current Similarity Graph",
                        " is matched to record #", "Running matchRecordsBySimilarRule...\n\n"})
    EXPECT_NE(out.find(s), std::string::npos) << s;
}

TEST(RecordLinkageMockManager, StatesAndPackages)
{
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  const RecordLinkageConfig config = makeLinkageConfig(4, 2);
  RecordLinkageMockManager p(config);
  RecordLinkageMockManager q(config);
  loadRecords(p, recordsP);
  loadRecords(q, recordsQ);
  const RecordLinkageRule rule = makeStateRule(config, RuleKind::both);
  p.setCurrentRule(rule);
  q.setCurrentRule(rule);
  // The mock's refusal names its own method in the C++ style and the expected call in the Python
  // style.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              p.mockMatchRecordsByEqualRule(orvane::er::RecordLinkageMockPackage(rule),
                                            orvane::er::RecordLinkageMockPackage(rule));
            }),
            "RecordLinkageMockManager::mockMatchRecordsByEqualRule: function called when not expected by the "
            "protocol. Expecting RecordLinkageManager.encrypt_fields_for_equal_rule");
  const orvane::er::RecordLinkageMockPackage a = p.mockEncryptFieldsForEqualRule();
  // The mock has no key step, so the state goes from the encrypt call straight to the match.
  EXPECT_EQ(p.getNextExpectedFunctionName(), "matchRecordsByEqualRule");
  EXPECT_EQ(a.hashToRecords.size(), 3U);
  // The equal phase gives one hash per record, over the joined equal fields.
  EXPECT_EQ(p.getHashes()[0].size(), 1U);
  // A package of another rule is accepted; own indices are still checked.
  orvane::er::RecordLinkageMockPackage b = q.mockEncryptFieldsForEqualRule();
  // A rule without fields, unlike P's current one. The real manager refuses such a package, the
  // mock goes by the hashes.
  b.rule = RecordLinkageRule(config);
  orvane::er::RecordLinkageMockPackage badOwn = a;
  badOwn.hashToRecords.begin()->second.insert(3);
  EXPECT_THROW(p.mockMatchRecordsByEqualRule(badOwn, b), std::out_of_range);
  // The refused match leaves the state alone, so the correct package can follow.
  EXPECT_EQ(p.getNextExpectedFunctionName(), "matchRecordsByEqualRule");
  p.mockMatchRecordsByEqualRule(a, b);
  EXPECT_EQ(p.getNextExpectedFunctionName(), "encryptFieldsForSimilarRule");
  const orvane::er::RecordLinkageMockPackage s = p.mockEncryptFieldsForSimilarRule();
  EXPECT_EQ(p.getNextExpectedFunctionName(), "matchRecordsBySimilarRule");
  // One hash per band. The count is 4 and not 5, so the similar phase replaces the hash of the
  // equal phase and does not add to it.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(p.getHashes()[std::size_t(i)].size(), 4U);
  EXPECT_FALSE(s.hashToRecords.empty());
}
