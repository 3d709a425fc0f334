#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>

namespace orvane::er {

/// FieldsConfig is one similarity group of a record-linkage rule: the fields compared for
/// similarity together, and the weight and length of the shingles cut from them.
///
/// Saved body: weight and shinglesSize (int32), the field names (int32 count, strings ascending).
class FieldsConfig
{
public:
  /// Largest number of field names read from a body.
  static constexpr int32_t MAX_FIELDS = 4096;

  int32_t getWeight() const { return weight; }
  /// Sets the weight of every shingle cut from the group.
  /// @throws std::runtime_error "weight must be between 1 and 9" (the weight unchanged).
  void setWeight(int w);
  /// Returns true when w is a weight that setWeight accepts.
  static bool isValidWeight(int w) { return w >= 1 && w <= 9; }

  int32_t getShinglesSize() const { return shinglesSize; }
  /// Sets the shingle length in characters (not validated here; shingling refuses sizes below 1).
  void setShinglesSize(int size) { shinglesSize = size; }

  /// The group's field names, ascending.
  const std::set<std::string>& getFields() const { return fields; }
  bool hasField(const std::string& name) const { return fields.count(name) != 0; }
  void addField(const std::string& name) { fields.insert(name); }
  /// Removes the name; returns true when it was there.
  bool removeField(const std::string& name) { return fields.erase(name) != 0; }

  /// Writes the body.
  void save(std::ostream& out) const;
  /// Reads a body into a temporary and takes it when complete; weight and size are taken as read.
  /// @throws std::runtime_error for a negative or too large count, a too long name or a
  ///         truncated body (the object unchanged).
  void load(std::istream& in);

  /// Same weight, shingle size and fields.
  bool operator==(const FieldsConfig& other) const = default;

private:
  int32_t weight = 1;
  int32_t shinglesSize = 5;
  std::set<std::string> fields;
};

} // namespace orvane::er
