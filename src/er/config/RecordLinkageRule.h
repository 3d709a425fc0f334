#pragma once

#include "er/config/FieldsConfig.h"
#include "er/config/RecordLinkageConfig.h"
#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

namespace orvane::er {

/// RecordLinkageRuleType says how a field takes part in one iteration of record linkage.
enum RecordLinkageRuleType : uint32_t
{
  /// The field must be equal on both sides.
  RL_RULE_EQUAL = 0,
  /// The field takes part in similarity matching through its group.
  RL_RULE_SIMILAR = 1,
  /// The field takes no part.
  RL_RULE_NONE = 2,
};

/// RecordLinkageRule says, field by field, how two records are compared in one iteration: equal,
/// similar (through a FieldsConfig group with its shingle weight and size) or not at all. It holds
/// a copy of the configuration. setField keeps three invariants: a field is in at most one place,
/// no group is empty, no two groups share weight and shingle size (a loaded body may break them).
///
/// Saved body: the configuration body, the equality fields (int32 count, strings ascending), the
/// groups (int32 count, group bodies in order).
class RecordLinkageRule : public SaveableBasic
{
public:
  /// Largest number of equality fields or groups read from a body.
  static constexpr int32_t MAX_FIELDS = RecordLinkageConfig::MAX_FIELDS;

  /// Copies the configuration; no field has a rule yet.
  explicit RecordLinkageRule(const RecordLinkageConfig& config);

  /// Gives the field a rule type (weight and size matter only for RL_RULE_SIMILAR): it leaves its
  /// former place (an emptied group is removed) and joins the equality fields, the first group of
  /// that weight and size (a new one when there is none), or nothing.
  /// @param fieldName      A configured field.
  /// @param type           Its new rule type.
  /// @param shinglesWeight Weight of its group, 1 to 9.
  /// @param shinglesSize   Shingle length of its group, 1 or more.
  /// @throws std::runtime_error "given field '<name>' does not appear in the RecordLinkageConfig the
  ///         rule was made with; ..."; "weight must be between 1 and 9" when a new group would get that
  ///         weight; std::invalid_argument for RL_RULE_SIMILAR with a size below 1; nothing changes
  ///         on any.
  void setField(const std::string& fieldName, RecordLinkageRuleType type, int shinglesWeight = 1, int shinglesSize = 5);

  /// Returns the field's rule type.
  /// @throws std::runtime_error "given field '<name>' does not appear in the RecordLinkageConfig the
  ///         rule was made with; ..." for a name that is not configured.
  RecordLinkageRuleType getFieldRuleType(const std::string& fieldName) const;
  /// Returns the weight of the field's group, -1 unless it is RL_RULE_SIMILAR (errors as above).
  int getFieldShinglesWeight(const std::string& fieldName) const;
  /// Returns the shingle size of the field's group, -1 unless it is RL_RULE_SIMILAR (errors as above).
  int getFieldShinglesSize(const std::string& fieldName) const;

  /// Returns the first group holding the field.
  /// @throws std::runtime_error "Given field is not of rule type 'similar'" when none does.
  const FieldsConfig& findFieldConfigOfField(const std::string& fieldName) const;

  const RecordLinkageConfig& getConfig() const { return config; }
  /// The fields that must be equal, ascending.
  const std::set<std::string>& getEqualFields() const { return equalFields; }
  /// The similarity groups, in order of creation.
  const std::vector<FieldsConfig>& getFieldsConfigs() const { return fieldsConfigs; }

  /// Prints a non-empty title and ":" at every verbosity, then from VERBOSITY_REGULAR on the
  /// equality fields and the groups.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the body; returns the number of bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads a body into a temporary and takes it when complete (counts bounded by MAX_FIELDS;
  /// weights and sizes taken as read). Returns the number of bytes read.
  /// @throws std::runtime_error for a negative or too large count, a too long name or a truncated
  ///         body (the object unchanged).
  std::streamoff load(std::istream& stream) override;

  friend bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b);

private:
  bool isConfiguredField(const std::string& fieldName) const;
  const FieldsConfig* findGroup(int weight, int size) const;

  RecordLinkageConfig config;
  std::set<std::string> equalFields;
  std::vector<FieldsConfig> fieldsConfigs;
};

/// Equal configurations, equality fields and groups; the order of the groups does not matter.
/// @throws std::runtime_error when the configurations' groups cannot be compared.
bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b);
inline bool operator!=(const RecordLinkageRule& a, const RecordLinkageRule& b) { return !(a == b); }

} // namespace orvane::er
