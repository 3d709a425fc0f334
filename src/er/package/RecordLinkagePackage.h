#pragma once

#include "er/config/RecordLinkageRule.h"
#include "er/crypto/SerializedPoint.h"
#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>

namespace orvane::er {

/// RecordLinkagePackage is what one party of a record linkage hands to the other: encrypted values,
/// each with the indices of the records of the party whose values produced it, and the rule of the
/// iteration that made them. Record indices are positions in that party's shuffled records.
///
/// Saved body (no header), the message that passes between the parties: the number of entries
/// (int32); for each entry in ascending point order the point (130 raw characters), the number of
/// record indices (int32) and the indices ascending (int32 each); then the rule body.
class RecordLinkagePackage : public SaveableBasic
{
public:
  using PointMap = std::map<SerializedPoint, std::set<int>>;

  /// Largest number of entries read from a body.
  static constexpr int32_t MAX_ENTRIES = int32_t(1) << 26;
  /// Largest number of record indices of one entry read from a body.
  static constexpr int32_t MAX_RECORDS_PER_ENTRY = int32_t(1) << 26;

  /// Builds a package without points that carries a copy of the rule.
  explicit RecordLinkagePackage(const RecordLinkageRule& rule) : rule(rule) {}

  /// Each encrypted value and the record indices that share it.
  PointMap& getPointToRecords() { return pointToRecords; }
  const PointMap& getPointToRecords() const { return pointToRecords; }
  /// The rule of the iteration that made the package.
  const RecordLinkageRule& getRule() const { return rule; }

  /// Prints a non-empty title and ":", the rule under "Current Rule", the number of entries, and
  /// from VERBOSITY_REGULAR on every point with its record indices; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the body; returns the number of bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a body into a temporary package and takes it when complete; repeated indices of an entry
  /// collapse, and a repeated point replaces the entry read before. Returns the number of bytes read.
  /// @throws std::runtime_error for a negative entry or index count, a count above MAX_ENTRIES or
  ///         MAX_RECORDS_PER_ENTRY, a truncated body, or an error of the rule body; the package is
  ///         then unchanged.
  std::streamoff load(std::istream& stream) override;

  friend bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b);

private:
  PointMap pointToRecords;
  RecordLinkageRule rule;
};

/// Same points with the same record indices, and equal rules.
bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b);
inline bool operator!=(const RecordLinkagePackage& a, const RecordLinkagePackage& b) { return !(a == b); }

} // namespace orvane::er
