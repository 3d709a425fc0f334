#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <iosfwd>
#include <openssl/types.h>
#include <string>
#include <vector>

// OpenSSL's group type, declared as <openssl/ec.h> does.
typedef struct ec_group_st EC_GROUP;

namespace orvane::er {

class MinHash;

/// RecordLinkageConfig holds what both parties of a record linkage share: the record layout
/// (field names in CSV column order and the field holding a person's name), the MinHash banding
/// with its permutation coefficients, and the elliptic-curve group (P-256) of the commutative
/// encryption. Its saved body is also the wire format: every rule carries a copy, and every
/// package carries the rule.
///
/// Saved body: the field names (int32 count, strings), the name field (string), numBands and
/// sizeBands (int32), minHashA and minHashB (int32 count, uint64 entries each). The group and
/// the verbosity are neither saved nor compared.
class RecordLinkageConfig : public SaveableBasic
{
public:
  /// Largest number of field names (and of names in any record-linkage body).
  static constexpr int32_t MAX_FIELDS = 4096;
  /// Largest stored length (characters plus one) of a name read from a body.
  static constexpr int64_t MAX_NAME_LENGTH = 10240;
  /// Largest number of MinHash permutations (numBands x sizeBands).
  static constexpr int64_t MAX_PERMUTATIONS = int64_t(1) << 20;

  /// Builds a configuration without fields or banding on the named curve prime256v1.
  /// @throws std::runtime_error when OpenSSL cannot create the group.
  RecordLinkageConfig();
  /// Copies every field (verbosity included); the group is duplicated.
  RecordLinkageConfig(const RecordLinkageConfig& other);
  RecordLinkageConfig& operator=(const RecordLinkageConfig& other);
  /// Exchanges every field with other (other keeps a valid group).
  RecordLinkageConfig& operator=(RecordLinkageConfig&& other) noexcept;
  ~RecordLinkageConfig() override;

  /// Sets the record layout.
  /// @param fieldsNames      Field names in CSV column order.
  /// @param titleOfNameField The field whose values are looked up in the nickname table.
  /// @throws std::runtime_error "set_records_fields: fields_names is an empty list; ..." for an
  ///         empty list (nothing changed); "set_records_fields: name_field_name '<name>' is not one
  ///         of the <n> field names given; ..." when the name field is not one of
  ///         the names (the new names are kept, the name field is not).
  void setRecordsFields(const std::vector<std::string>& fieldsNames, const std::string& titleOfNameField);
  const std::vector<std::string>& getFieldsNames() const { return fieldsNames; }
  const std::string& getNameFieldName() const { return titleOfNameField; }

  /// Sets the banding and draws the numBands x sizeBands permutation coefficients, a function of
  /// the two numbers alone (see RecordLinkageConfig.cpp).
  /// @throws std::invalid_argument when either number is below 1 or numBands x sizeBands exceeds
  ///         MAX_PERMUTATIONS (nothing changed).
  void setNumBandsAndSizeBands(int numBands, int sizeBands);
  int getNumBands() const { return numBands; }
  int getSizeBands() const { return sizeBands; }
  const std::vector<uint64_t>& getMinHashA() const { return minHashA; }
  const std::vector<uint64_t>& getMinHashB() const { return minHashB; }

  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return verbosity; }

  /// Returns the group of the commutative encryption (only read by its users).
  const EC_GROUP* getEcGroup() const { return ecGroup; }

  /// Returns true when there are field names and both banding numbers are positive.
  bool isFullyInitialized() const;

  /// Prints "RecordLinkageConfig", the title, the number of bands and the hashes per band;
  /// nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the body; returns the number of bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads a body into a temporary and replaces the six saved fields when it is complete.
  /// Counts are bounded (MAX_FIELDS names, MAX_PERMUTATIONS coefficients); the values are not
  /// otherwise validated. Returns the number of bytes read.
  /// @throws std::runtime_error for a negative or too large count, a too long name or a
  ///         truncated body; the object is then unchanged.
  std::streamoff load(std::istream& stream) override;

  friend bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b);

private:
  friend class MinHash;

  Verbosity verbosity = VERBOSITY_NONE;
  std::vector<std::string> fieldsNames;
  std::string titleOfNameField;
  EC_GROUP* ecGroup = nullptr;
  int32_t numBands = -1;
  int32_t sizeBands = -1;
  std::vector<uint64_t> minHashA;
  std::vector<uint64_t> minHashB;
};

/// Compares names, name field, group, banding and coefficients (not the verbosity).
/// @throws std::runtime_error "RecordLinkageConfig.is_equal: Unexpected error while checking EC
///         group equality" when OpenSSL cannot compare the groups.
bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b);
inline bool operator!=(const RecordLinkageConfig& a, const RecordLinkageConfig& b) { return !(a == b); }

} // namespace orvane::er
