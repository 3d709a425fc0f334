#pragma once

#include "er/config/RecordLinkageConfig.h"
#include "er/config/RecordLinkageRule.h"
#include "er/crypto/Encryptor.h"
#include "er/crypto/SerializedPoint.h"
#include "er/graph/SimilarityGraph.h"
#include "er/minhash/MinHash.h"
#include "er/package/RecordLinkagePackage.h"
#include "er/preprocessing/Preprocessor.h"

#include <cstddef>
#include <functional>
#include <istream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane::er {

/// RecordLinkageManager runs one party's side of the two-party record linkage. Both parties hold
/// records with the same fields; a value held by both ends, after each party applied its secret key,
/// as the same point on both sides, and each party learns which of its records match the other's
/// without seeing the other's values.
///
/// Every rule is one iteration of seven calls, in this order: setCurrentRule; the equal phase
/// (encryptFieldsForEqualRule, applySecretKeyToRecords on the other party's package,
/// matchRecordsByEqualRule); the similar phase (encryptFieldsForSimilarRule, applySecretKeyToRecords,
/// matchRecordsBySimilarRule). A call the current rule gives nothing to do is accepted as a no-op;
/// any other call out of order is refused with std::runtime_error "RecordLinkageManager::<call> -
/// function called when not expected by the protocol. Expecting RecordLinkageManager::<getNextExpectedFunctionName()>".
/// Records matched in an earlier iteration take no part in later ones; when a rule has both kinds of
/// fields, only pairs that agree on the equal fields are matched by similarity.
///
/// Packages from the other party are checked before any work (rule, points, record indices and
/// counts); a refused package leaves the manager as it was, so the call may be repeated with a
/// correct one. The secret key lives in the encryptor for the manager's whole life and is never
/// printed, saved or returned. The manager keeps its own copy of the configuration.
///
/// One caller thread at a time; the encrypt and key steps run OpenMP loops inside.
class RecordLinkageManager
{
public:
  /// Builds the party's preprocessor (which reads the nickname table), its secret key and MinHash
  /// from a copy of the configuration.
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized"; the preprocessor's
  ///         errors for the nickname table.
  explicit RecordLinkageManager(const RecordLinkageConfig& config);
  virtual ~RecordLinkageManager();
  RecordLinkageManager(const RecordLinkageManager&) = delete;
  RecordLinkageManager& operator=(const RecordLinkageManager&) = delete;

  /// Reads the party's records from a CSV file (numOfSamplesToTake -1: all) and shuffles them.
  /// @throws the preprocessor's errors ("Preprocessor was already initialized", "Failed to open
  ///         file <path>", "Number of columns in the row doesn't match number of fields.").
  virtual void initRecordsFromFile(const std::string& csvPath, int numOfSamplesToTake);
  /// Reads the party's records from a stream, as initRecordsFromFile.
  virtual void initRecordsFromStream(std::istream& in, int numOfSamplesToTake);

  /// Returns the number of records read.
  int getNumOfRecords() const;

  /// Starts an iteration with a copy of the rule (next: the equal phase when the rule has equal
  /// fields, else the similar phase). From VERBOSITY_LOW on prints the rule.
  /// @throws std::runtime_error "RecordLinkageManager.set_current_rule: called at the middle of an
  ///         iteration run." unless the previous iteration is complete; std::invalid_argument when
  ///         the rule names a field that is not in this manager's configuration, or has a group of
  ///         a weight outside 1 to 9 or a shingle size below 1. Nothing changes.
  void setCurrentRule(const RecordLinkageRule& rule);

  /// Returns the name of the call the protocol expects next.
  std::string getNextExpectedFunctionName() const;

  /// @throws std::runtime_error "The rule attached to the given RecordLinkagePackage doesn't match
  ///         the current rule in this RecordLinkageManager object." when the package's rule differs
  ///         from the current rule.
  void validatePackageRule(const RecordLinkagePackage& package) const;

  /// Multiplies every point of the other party's package by this party's secret key, in place.
  /// @throws std::runtime_error when out of order or for another rule; std::invalid_argument for an
  ///         invalid point or too many entries; std::out_of_range for a negative record index. The
  ///         package and the manager are unchanged on every error.
  void applySecretKeyToRecords(RecordLinkagePackage& packageOther);

  /// Encrypts, for every record not yet matched whose equal fields are not all empty, the equal
  /// fields (each value prefixed by its length) as one point; returns the points with their records.
  /// @throws std::runtime_error when out of order.
  RecordLinkagePackage encryptFieldsForEqualRule();

  /// Matches the two doubly encrypted packages of the equal phase: with an equal-only rule every
  /// pair sharing a point enters the similarity graph; otherwise the pairs restrict the similar phase.
  /// @param packageOwn   This party's package after the other party applied its key.
  /// @param packageOther The other party's package after this party applied its key.
  /// @throws as applySecretKeyToRecords; std::out_of_range for an own record index outside the
  ///         records. Nothing changes on an error.
  void matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn, const RecordLinkagePackage& packageOther);

  /// Encrypts the MinHash band digests of the shingles of every record that takes part (not yet
  /// matched, an equal-phase partner when the rule has equal fields, at least one shingle); returns
  /// the points with their records.
  /// @throws std::runtime_error when out of order; the shingling errors (nothing changes).
  RecordLinkagePackage encryptFieldsForSimilarRule();

  /// Matches the two doubly encrypted packages of the similar phase: every shared point adds one to
  /// the count of its pairs in the similarity graph (pairs of the equal phase only, when the rule has
  /// equal fields). Errors as matchRecordsByEqualRule.
  void matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn, const RecordLinkagePackage& packageOther);

  /// Returns (the number of one-to-one matched own records, or of all matched own records when
  /// reportBlocked, and the number of blocked own records); prints nothing.
  std::pair<int, int> getNumMatchedRecords(bool reportBlocked = false) const;

  /// Prints the counts lines and the raw fields of the own records listed (the one-to-one matches,
  /// or all matched records when reportBlocked) to standard output; returns as getNumMatchedRecords.
  /// @throws std::out_of_range when the graph holds a record index outside the records (nothing printed).
  std::pair<int, int> reportMatchedRecords(bool reportBlocked = false) const;

  /// As reportMatchedRecords, with every partner's raw fields from the other party's manager, the
  /// Jaccard similarity of the pair's shingles and the pair's count. For debugging: no party holds
  /// both managers in a real run.
  /// @throws std::out_of_range when the graph holds an index outside either manager's records
  ///         (nothing printed).
  std::pair<int, int> reportMatchedRecordsAlongWithOtherSideRecords(const RecordLinkageManager& other,
                                                                    bool reportBlocked = false) const;

  /// The configuration copy the manager works with.
  const RecordLinkageConfig& getConfig() const { return config; }
  /// The records, as read and cleaned, in their shuffled order.
  const Preprocessor& getPreprocessor() const { return preprocessor; }
  /// The matches accumulated so far.
  const SimilarityGraph& getSimilarityGraph() const { return similarityGraph; }
  /// The rule of the running (or last) iteration.
  const RecordLinkageRule& getCurrentRule() const { return currentRule; }
  /// Per record, the shingles of the last similar phase that processed it.
  const std::vector<std::vector<std::string>>& getShingles() const { return shingles; }
  /// Per record, the other party's records that agreed in the equal phase of the running iteration.
  const std::vector<std::set<int>>& getEqualMatches() const { return equalMatches; }

protected:
  /// A call of the protocol, for the state checks.
  enum class Step
  {
    encryptEqual,
    applyKey,
    matchEqual,
    encryptSimilar,
    matchSimilar
  };

  /// The own and other record sets of the entries whose key both packages hold, in ascending key order.
  using EntryPairs = std::vector<std::pair<const std::set<int>*, const std::set<int>*>>;

  /// Returns true when the step runs in the current state, false when it is an accepted no-op.
  /// @throws std::runtime_error refusalPrefix followed by "RecordLinkageManager." and
  ///         getNextExpectedFunctionName() as Python names it, otherwise.
  bool stepRuns(Step step, const std::string& refusalPrefix) const;

  /// Sizes the per-record members after the records are read.
  void init();

  /// Records that take part in the equal phase: not matched, equal fields not all empty.
  std::vector<int> equalPhaseRecords() const;
  /// Records that take part in the similar phase before shingling: not matched and, when the rule
  /// has equal fields, with an equal-phase partner.
  std::vector<int> similarPhaseRecords() const;
  /// Returns the record's equal fields (ascending names), each as its length, ':' and the value.
  std::string joinEqualFields(int record) const;

  /// Runs body(k) for k in [0, count) in an OpenMP loop with a static schedule; rethrows the first
  /// exception after the loop.
  static void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

  /// Checks the record sets of a package that came from the other party. Own sets: at most
  /// (number of records x slotsPerRecord) entries and indices in all, each index in [0, number of
  /// records). Other-side sets: at most RecordLinkagePackage::MAX_ENTRIES entries of at most
  /// MAX_RECORDS_PER_ENTRY indices, each non-negative.
  /// @throws std::invalid_argument for a count, std::out_of_range for an index (prefixed by what).
  void checkRecordSets(const std::vector<const std::set<int>*>& sets, bool own, int slotsPerRecord,
                       const std::string& what) const;

  /// Fills equalMatches (rule with similar groups) or the graph (equal-only rule) from the shared entries.
  void recordEqualMatches(const EntryPairs& common);
  /// Adds the pairs of the shared entries to the graph, restricted to equalMatches when the rule has
  /// equal fields.
  void recordSimilarMatches(const EntryPairs& common);

  /// Prints "Running <name>..." and two line ends from VERBOSITY_LOW on.
  void printRunning(const std::string& name) const;
  /// Prints "Matches of record #<a> by '<kind>' rule: " and the records joined by ", ", and a line end.
  static void printRecordMatches(int a, const char* kind, const std::set<int>& others);

  /// Returns the record sets of a package's map, in key order.
  template <class Map>
  static std::vector<const std::set<int>*> recordSetsOf(const Map& map)
  {
    std::vector<const std::set<int>*> res;
    res.reserve(map.size());
    for (const auto& entry : map)
      res.push_back(&entry.second);
    return res;
  }

  /// Returns the entries of own whose key other also holds, in ascending key order.
  template <class Map>
  static EntryPairs commonEntries(const Map& own, const Map& other)
  {
    EntryPairs res;
    for (const auto& [key, records] : own) {
      const auto it = other.find(key);
      if (it != other.end())
        res.emplace_back(&records, &it->second);
    }
    return res;
  }

  Verbosity verbosity;
  const RecordLinkageConfig config;
  Preprocessor preprocessor;
  Encryptor encryptor;
  MinHash minHash;
  SimilarityGraph similarityGraph;
  std::vector<std::vector<std::string>> shingles;
  int state = 0;
  /// Whether setCurrentRule ran once: before it, no step is a no-op.
  bool ruleSet = false;
  RecordLinkageRule currentRule;
  /// Scratch of the encrypt calls: numBands slots per record (slot 0 for the equal phase).
  std::vector<std::vector<SerializedPoint>> encryptedPoints;
  std::vector<std::set<int>> equalMatches;

private:
  /// Writes this party's encryption of the digest (its point on the curve times the secret key).
  void encryptHashInto(SerializedPoint& out, const Hash256& hash) const;
  /// Checks a package of the other party before use: rule, counts, record indices and points.
  void checkPeerPackage(const RecordLinkagePackage& package, bool own, int slotsPerRecord,
                        const std::string& what) const;
};

} // namespace orvane::er
