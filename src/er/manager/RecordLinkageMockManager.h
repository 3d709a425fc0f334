#pragma once

#include "er/config/RecordLinkageRule.h"
#include "er/crypto/Hash256.h"
#include "er/manager/RecordLinkageManager.h"

#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvane::er {

/// RecordLinkageMockPackage carries plain hashes (not encrypted points) with the indices of the
/// records that produced them, and the maker's rule. Test tool only: see RecordLinkageMockManager.
struct RecordLinkageMockPackage
{
  explicit RecordLinkageMockPackage(const RecordLinkageRule& rule) : rule(rule) {}

  std::map<Hash256, std::set<int>> hashToRecords;
  RecordLinkageRule rule;
};

/// RecordLinkageMockManager is a TEST TOOL: it runs the record-linkage protocol of
/// RecordLinkageManager without encryption, exchanging the plain SHA-256 digests of the equal fields
/// and the plain MinHash band digests, so that tests can check the real flow's matches cheaply. It
/// protects nothing (each party sees the other's digests) and must never link real records.
///
/// It shares the manager's records, rule handling, state machine, similarity graph and reports; its
/// four calls replace the encrypt and match calls, there is no key step, and packages of another
/// rule are accepted. Own record indices of a package are still checked.
class RecordLinkageMockManager : public RecordLinkageManager
{
public:
  /// @throws as RecordLinkageManager.
  explicit RecordLinkageMockManager(const RecordLinkageConfig& config) : RecordLinkageManager(config) {}

  /// Reads the records as RecordLinkageManager does and sizes the per-record digests.
  void initRecordsFromFile(const std::string& csvPath, int numOfSamplesToTake) override;
  void initRecordsFromStream(std::istream& in, int numOfSamplesToTake) override;

  /// The equal phase's package: per taking-part record the digest of its joined equal fields.
  /// @throws std::runtime_error when out of order.
  RecordLinkageMockPackage mockEncryptFieldsForEqualRule();
  /// Matches the equal phase's packages (own first).
  /// @throws std::runtime_error when out of order; std::out_of_range for an own index outside the
  ///         records or a negative other index; std::invalid_argument for too many entries.
  void mockMatchRecordsByEqualRule(const RecordLinkageMockPackage& own, const RecordLinkageMockPackage& other);
  /// The similar phase's package: per taking-part record its band digests.
  /// @throws std::runtime_error when out of order; the shingling errors.
  RecordLinkageMockPackage mockEncryptFieldsForSimilarRule();
  /// Matches the similar phase's packages (own first). Errors as mockMatchRecordsByEqualRule.
  void mockMatchRecordsBySimilarRule(const RecordLinkageMockPackage& own, const RecordLinkageMockPackage& other);

  /// Per record, the digests of the last phase that processed it.
  const std::vector<std::vector<Hash256>>& getHashes() const { return hashes; }

private:
  void checkMockPackages(const RecordLinkageMockPackage& own, const RecordLinkageMockPackage& other, int slots,
                         const std::string& call) const;

  std::vector<std::vector<Hash256>> hashes;
};

} // namespace orvane::er
