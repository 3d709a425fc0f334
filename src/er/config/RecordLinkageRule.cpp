/*
 * Records how each configured field is compared: by equality, when its name is in equalFields, or
 * by similarity, when it is in a group of fieldsConfigs that share one shingle weight and size. A
 * field's type is not stored but worked out from where its name is found. setField moves a name
 * from one place to another, creating and dropping groups as needed. save writes the
 * configuration, the equality names and then the groups, and load reads them back into locals
 * before replacing anything.
 */
#include "er/config/RecordLinkageRule.h"

#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <tuple>

namespace orvane::er {

namespace {

// notConfigured is the refusal of a field that the rule's RecordLinkageConfig does not list.
std::runtime_error notConfigured(const std::string& fieldName)
{
  return std::runtime_error("given field '" + fieldName +
                            "' does not appear in the RecordLinkageConfig the rule was made with; name one of the "
                            "fields given to its set_records_fields as field_name");
}

void checkRuleStream(const std::istream& in)
{
  if (!in)
    throw std::runtime_error("RecordLinkageRule.load: truncated input");
}

// Orders groups by weight, then size, then field names. Taking all three makes groups that tie
// also equal, which operator== relies on after sorting. std::cref puts references in the tuples,
// so the name sets are not copied.
bool groupLess(const FieldsConfig& a, const FieldsConfig& b)
{
  return std::make_tuple(a.getWeight(), a.getShinglesSize(), std::cref(a.getFields())) <
         std::make_tuple(b.getWeight(), b.getShinglesSize(), std::cref(b.getFields()));
}

} // namespace

// The rule works on its own copy of the configuration, so later changes to cfg do not reach it.
RecordLinkageRule::RecordLinkageRule(const RecordLinkageConfig& cfg) : config(cfg) {}

bool RecordLinkageRule::isConfiguredField(const std::string& fieldName) const
{
  const std::vector<std::string>& names = config.getFieldsNames();
  return std::find(names.begin(), names.end(), fieldName) != names.end();
}

// The result points into fieldsConfigs and is good only until that vector changes; nullptr means
// that no group has this pair.
const FieldsConfig* RecordLinkageRule::findGroup(int weight, int size) const
{
  for (const FieldsConfig& g : fieldsConfigs)
    if (g.getWeight() == weight && g.getShinglesSize() == size)
      return &g;
  return nullptr;
}

// Equality is looked up first and so wins if a name is in both places. RL_RULE_NONE is the answer
// for a configured field found in neither, while an unconfigured name throws.
RecordLinkageRuleType RecordLinkageRule::getFieldRuleType(const std::string& fieldName) const
{
  if (!isConfiguredField(fieldName))
    throw notConfigured(fieldName);
  if (equalFields.count(fieldName) != 0)
    return RL_RULE_EQUAL;
  for (const FieldsConfig& g : fieldsConfigs)
    if (g.hasField(fieldName))
      return RL_RULE_SIMILAR;
  return RL_RULE_NONE;
}

int RecordLinkageRule::getFieldShinglesWeight(const std::string& fieldName) const
{
  // This call also refuses unconfigured names, so -1 always means a configured field without a
  // similarity rule. The lookup below then finds its group, since both search the same list.
  if (getFieldRuleType(fieldName) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(fieldName).getWeight();
}

int RecordLinkageRule::getFieldShinglesSize(const std::string& fieldName) const
{
  if (getFieldRuleType(fieldName) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(fieldName).getShinglesSize();
}

// The reference is to an element of fieldsConfigs, so it must not be kept across a setField or
// load.
const FieldsConfig& RecordLinkageRule::findFieldConfigOfField(const std::string& fieldName) const
{
  for (const FieldsConfig& g : fieldsConfigs)
    if (g.hasField(fieldName))
      return g;
  throw std::runtime_error("Given field is not of rule type 'similar'");
}

void RecordLinkageRule::setField(const std::string& fieldName, RecordLinkageRuleType type, int shinglesWeight,
                                 int shinglesSize)
{
  // Runs first so that an unconfigured name is refused whatever the type asked for, even
  // RL_RULE_NONE.
  const RecordLinkageRuleType current = getFieldRuleType(fieldName);
  if (type != RL_RULE_EQUAL && type != RL_RULE_SIMILAR && type != RL_RULE_NONE)
    throw std::invalid_argument("RecordLinkageRule.set_field: unknown rule type " + std::to_string(type));
  // Weight and size play no part for these types, so asking again for the same one changes
  // nothing.
  if (type != RL_RULE_SIMILAR && type == current)
    return;
  if (type == RL_RULE_SIMILAR && current == RL_RULE_SIMILAR) {
    const FieldsConfig& g = findFieldConfigOfField(fieldName);
    if (g.getWeight() == shinglesWeight && g.getShinglesSize() == shinglesSize)
      return;
  }
  // Unlike the weight, the size is checked even when a group with this pair already exists.
  if (type == RL_RULE_SIMILAR && shinglesSize < 1)
    throw std::invalid_argument("set_field: shingles_size is " + std::to_string(shinglesSize) +
                                "; give shingles of 1 character or more");
  // A field that would open a new group is checked before it leaves its place. The field's own
  // group never is the target here (that case returned above), so leaving cannot change it.
  if (type == RL_RULE_SIMILAR && findGroup(shinglesWeight, shinglesSize) == nullptr &&
      !FieldsConfig::isValidWeight(shinglesWeight))
    throw std::runtime_error("weight must be between 1 and 9: the shingles weight given is " +
                             std::to_string(shinglesWeight) + "; give shingles_weight from 1 to 9");

  if (current == RL_RULE_EQUAL) {
    equalFields.erase(fieldName);
  } else if (current == RL_RULE_SIMILAR) {
    for (auto it = fieldsConfigs.begin(); it != fieldsConfigs.end(); ++it) {
      if (it->removeField(fieldName)) {
        // An empty group is dropped, since it would still be saved and counted in comparisons.
        // Erasing invalidates the iterator, so the loop must stop right after.
        if (it->getFields().empty())
          fieldsConfigs.erase(it);
        break;
      }
    }
  }

  if (type == RL_RULE_EQUAL) {
    equalFields.insert(fieldName);
  } else if (type == RL_RULE_SIMILAR) {
    // Joining a matching group keeps one group per pair: with a field in the group of weight 3 and
    // size 5, a second field given 3 and 5 is added there, while 4 and 5 opens a new group at the
    // end.
    for (FieldsConfig& g : fieldsConfigs) {
      if (g.getWeight() == shinglesWeight && g.getShinglesSize() == shinglesSize) {
        g.addField(fieldName);
        return;
      }
    }
    FieldsConfig g;
    g.setWeight(shinglesWeight);
    g.setShinglesSize(shinglesSize);
    g.addField(fieldName);
    fieldsConfigs.push_back(std::move(g));
  }
}

void RecordLinkageRule::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // The title is printed at every verbosity; only the rule itself needs VERBOSITY_REGULAR or
  // higher.
  if (!title.empty())
    out << title << ":" << std::endl;
  if (verbosity < VERBOSITY_REGULAR)
    return;
  out << "Field with equality rule: ";
  bool first = true;
  for (const std::string& f : equalFields) {
    out << (first ? "" : ", ") << f;
    first = false;
  }
  out << std::endl;
  out << "Field with similarity rule: ";
  for (const FieldsConfig& g : fieldsConfigs) {
    out << "{shingles weight= " << g.getWeight() << ", shingles size= " << g.getShinglesSize() << ", fields= ";
    first = true;
    for (const std::string& f : g.getFields()) {
      out << (first ? "" : ", ") << f;
      first = false;
    }
    out << "}, ";
  }
  out << std::endl << std::endl;
}

std::streamoff RecordLinkageRule::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  config.save(stream);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(equalFields.size()));
  for (const std::string& f : equalFields)
    BinIoUtils::writeString(stream, f);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(fieldsConfigs.size()));
  for (const FieldsConfig& g : fieldsConfigs)
    g.save(stream);
  return std::streamoff(stream.tellp()) - start;
}

std::streamoff RecordLinkageRule::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // Starting from a copy of the present configuration keeps its verbosity, which the body does not
  // hold and the move below would otherwise reset.
  RecordLinkageConfig loadedConfig(config);
  loadedConfig.load(stream);
  const std::vector<std::string> equal =
      BinIoUtils::readStringVector(stream, MAX_FIELDS, RecordLinkageConfig::MAX_NAME_LENGTH);
  checkRuleStream(stream);
  // The count is bounded before the loop, so a damaged body cannot ask for an endless number of
  // groups.
  const int32_t numGroups = BinIoUtils::readInt32Checked(stream, 0, MAX_FIELDS);
  std::vector<FieldsConfig> groups;
  for (int32_t i = 0; i < numGroups; ++i) {
    FieldsConfig g;
    g.load(stream);
    groups.push_back(std::move(g));
  }
  // With a count of 0 the loop checks nothing, so the stream is checked once more before the rule
  // is replaced.
  checkRuleStream(stream);

  config = std::move(loadedConfig);
  equalFields = std::set<std::string>(equal.begin(), equal.end());
  fieldsConfigs = std::move(groups);
  return std::streamoff(stream.tellg()) - start;
}

bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b)
{
  if (a.config != b.config || a.equalFields != b.equalFields || a.fieldsConfigs.size() != b.fieldsConfigs.size())
    return false;
  // Groups stand in the order they were created, which says nothing about the rule. Sorted copies
  // make (3, 5), (1, 4) equal to (1, 4), (3, 5) when the fields match, and leave the operands as
  // they are.
  std::vector<FieldsConfig> left = a.fieldsConfigs;
  std::vector<FieldsConfig> right = b.fieldsConfigs;
  std::sort(left.begin(), left.end(), groupLess);
  std::sort(right.begin(), right.end(), groupLess);
  return left == right;
}

} // namespace orvane::er
