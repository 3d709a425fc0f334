/*
 * Tests the linkage rule, which gives a configured field one of three states: none, equality or
 * similarity. Equality fields sit in one collection, while similarity fields are grouped by the
 * pair of shingles weight and shingles size, so changing a field means moving it between
 * containers and dropping a group left empty. Several tests save the rule before a refused or
 * repeated call and compare the bytes afterwards to show that nothing moved.
 */
#include "common/ErrorText.h"
#include "er/ErTestUtils.h"
#include "er/config/RecordLinkageRule.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using orvane::BinIoUtils;
using orvane::er::FieldsConfig;
using orvane::er::RecordLinkageConfig;
using orvane::er::RecordLinkageRule;
using orvane::er::RL_RULE_EQUAL;
using orvane::er::RL_RULE_NONE;
using orvane::er::RL_RULE_SIMILAR;
using orvane::er::test::makeErConfig;
using orvane::test::errorOf;

namespace {

// getFieldRuleType, getFieldShinglesWeight and setField must give this same text for an unknown
// field, so it is compared whole.
const char* const notConfigured =
    "given field 'zip' does not appear in the RecordLinkageConfig the rule was made with; "
    "name one of the fields given to its set_records_fields as field_name";

std::string savedRuleBytes(const RecordLinkageRule& rule)
{
  std::ostringstream out;
  rule.save(out);
  return out.str();
}

// The groups as (weight, size, fields), in vector order.
std::vector<std::string> groupsOf(const RecordLinkageRule& rule)
{
  // Each group becomes one string: weight 1 and size 5 with first and last reads
  // "1/5:first,last,". Comparing the vectors therefore checks group order too.
  std::vector<std::string> res;
  for (const FieldsConfig& g : rule.getFieldsConfigs()) {
    std::string s = std::to_string(g.getWeight()) + "/" + std::to_string(g.getShinglesSize()) + ":";
    for (const std::string& f : g.getFields())
      s += f + ",";
    res.push_back(s);
  }
  return res;
}

} // namespace

TEST(RecordLinkageRule, NewRuleHasNoRules)
{
  const RecordLinkageRule rule(makeErConfig());
  for (const char* f : {"first", "last", "city"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(rule.getFieldRuleType(f), RL_RULE_NONE);
    // -1 stands for no similarity rule; a field outside the configuration throws instead.
    EXPECT_EQ(rule.getFieldShinglesWeight(f), -1);
    EXPECT_EQ(rule.getFieldShinglesSize(f), -1);
  }
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.getFieldRuleType("zip"); }), notConfigured);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.getFieldShinglesWeight("zip"); }), notConfigured);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.findFieldConfigOfField("first"); }),
            "Given field is not of rule type 'similar'");
  EXPECT_TRUE(rule.getConfig() == makeErConfig());
}

TEST(RecordLinkageRule, GroupsByWeightAndSize)
{
  RecordLinkageRule rule(makeErConfig());
  // Without a weight and size setField uses 1 and 5, so both fields land in one group.
  rule.setField("first", RL_RULE_SIMILAR);
  rule.setField("last", RL_RULE_SIMILAR);
  EXPECT_EQ(groupsOf(rule), (std::vector<std::string>{"1/5:first,last,"}));
  // A new weight alone is enough to need another group: last leaves 1/5 and a 2/5 group is
  // appended.
  rule.setField("last", RL_RULE_SIMILAR, 2, 5);
  EXPECT_EQ(groupsOf(rule), (std::vector<std::string>{"1/5:first,", "2/5:last,"}));
  EXPECT_EQ(rule.getFieldShinglesWeight("last"), 2);
  EXPECT_EQ(rule.getFieldShinglesSize("last"), 5);
  EXPECT_EQ(rule.findFieldConfigOfField("first").getWeight(), 1);

  // Moving the only field of the first group removes it; the others keep their order.
  rule.setField("city", RL_RULE_SIMILAR, 3, 4);
  rule.setField("first", RL_RULE_EQUAL);
  EXPECT_EQ(groupsOf(rule), (std::vector<std::string>{"2/5:last,", "3/4:city,"}));
  EXPECT_EQ(rule.getFieldRuleType("first"), RL_RULE_EQUAL);

  // Equal to none leaves the field in no container.
  rule.setField("first", RL_RULE_NONE);
  EXPECT_EQ(rule.getFieldRuleType("first"), RL_RULE_NONE);
  EXPECT_TRUE(rule.getEqualFields().empty());
}

TEST(RecordLinkageRule, SettingTheSameRuleChangesNothing)
{
  RecordLinkageRule rule(makeErConfig());
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 1, 5);
  rule.setField("city", RL_RULE_EQUAL);
  const std::string before = savedRuleBytes(rule);
  // first is alone in the 2/3 group, ahead of 1/5. Taking it out and adding it again would drop
  // that group and append it behind 1/5, a change of order that the equality operator does not
  // notice.
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("city", RL_RULE_EQUAL);
  EXPECT_EQ(savedRuleBytes(rule), before);
}

// A bad weight is refused before the field leaves its place.
TEST(RecordLinkageRule, BadWeightChangesNothing)
{
  // 0 and 10 are the values just outside the accepted range of 1 to 9.
  for (const int weight : {0, 10, -1}) {
    SCOPED_TRACE(weight);
    RecordLinkageRule rule(makeErConfig());
    rule.setField("first", RL_RULE_EQUAL);
    rule.setField("last", RL_RULE_SIMILAR, 2, 5);
    const std::string before = savedRuleBytes(rule);
    const std::string refusal = "weight must be between 1 and 9: the shingles weight given is " +
                                std::to_string(weight) + "; give shingles_weight from 1 to 9";
    // Two starting places are tried: first would come from the equality fields, last from its own
    // 2/5 group with a new size of 4. Removing either before checking the weight would lose its
    // old rule.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.setField("first", RL_RULE_SIMILAR, weight, 5); }), refusal);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.setField("last", RL_RULE_SIMILAR, weight, 4); }), refusal);
    EXPECT_EQ(rule.getFieldRuleType("first"), RL_RULE_EQUAL);
    EXPECT_EQ(rule.getFieldRuleType("last"), RL_RULE_SIMILAR);
    EXPECT_EQ(savedRuleBytes(rule), before);
  }
  // The group type enforces the same range itself and keeps its default weight of 1 when it
  // refuses.
  FieldsConfig g;
  EXPECT_THROW(g.setWeight(10), std::runtime_error);
  EXPECT_EQ(g.getWeight(), 1);
  g.setWeight(9);
  EXPECT_EQ(g.getWeight(), 9);
}

TEST(RecordLinkageRule, UnknownFieldChangesNothing)
{
  RecordLinkageRule rule(makeErConfig());
  rule.setField("first", RL_RULE_EQUAL);
  const std::string before = savedRuleBytes(rule);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { rule.setField("zip", RL_RULE_SIMILAR); }), notConfigured);
  // A bad rule type raises std::invalid_argument, which is a logic_error, so a handler for the
  // std::runtime_error of an unknown field does not catch it.
  EXPECT_THROW(rule.setField("first", static_cast<orvane::er::RecordLinkageRuleType>(7)), std::invalid_argument);
  EXPECT_EQ(savedRuleBytes(rule), before);
}

TEST(RecordLinkageRule, EqualityIgnoresGroupOrder)
{
  RecordLinkageRule a(makeErConfig());
  a.setField("first", RL_RULE_SIMILAR, 1, 5);
  a.setField("last", RL_RULE_SIMILAR, 2, 5);
  a.setField("city", RL_RULE_EQUAL);
  RecordLinkageRule b(makeErConfig());
  b.setField("city", RL_RULE_EQUAL);
  b.setField("last", RL_RULE_SIMILAR, 2, 5);
  b.setField("first", RL_RULE_SIMILAR, 1, 5);
  // a holds its groups as 1/5, 2/5 and b as 2/5, 1/5. If the orders were equal the next check
  // would prove nothing.
  ASSERT_NE(groupsOf(a), groupsOf(b));
  EXPECT_TRUE(a == b);

  RecordLinkageRule c = b;
  c.setField("city", RL_RULE_SIMILAR, 3, 5);
  EXPECT_TRUE(a != c);
  // Neither rule has any field set here, so only the configurations can differ.
  RecordLinkageRule d(makeErConfig(3, 3));
  EXPECT_TRUE(RecordLinkageRule(makeErConfig()) != d);
  RecordLinkageRule e = a;
  e.setField("city", RL_RULE_NONE);
  EXPECT_TRUE(a != e);
}

TEST(RecordLinkageRule, DebugPrint)
{
  RecordLinkageRule rule(makeErConfig());
  rule.setField("city", RL_RULE_EQUAL);
  rule.setField("first", RL_RULE_EQUAL);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  std::ostringstream none;
  // The title is printed even at this verbosity.
  rule.debugPrint("rule", orvane::VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "rule:\n");
  std::ostringstream out;
  rule.debugPrint("", orvane::VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "Field with equality rule: city, first\n"
                       "Field with similarity rule: {shingles weight= 2, shingles size= 3, fields= last}, \n\n");
}

TEST(RecordLinkageRule, SaveLoadRoundTrip)
{
  RecordLinkageRule rule(makeErConfig(4, 2));
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  rule.setField("city", RL_RULE_EQUAL);
  const std::string bytes = savedRuleBytes(rule);

  // Starting from a default configuration makes the comparison below depend on the configuration
  // read from the bytes.
  RecordLinkageRule loaded{RecordLinkageConfig()};
  std::istringstream in(bytes);
  EXPECT_EQ(loaded.load(in), std::streamoff(bytes.size()));
  EXPECT_TRUE(loaded == rule);
  EXPECT_EQ(savedRuleBytes(loaded), bytes);
  EXPECT_EQ(loaded.getFieldShinglesWeight("last"), 2);

  // The layout after the configuration: equality fields, then groups.
  std::ostringstream cfg;
  rule.getConfig().save(cfg);
  std::ostringstream tail;
  // After the equality names comes one group: count 1, weight 2, size 3, then both field names,
  // since first and last share the same pair.
  BinIoUtils::writeStringVector(tail, {"city"});
  BinIoUtils::writeInt32(tail, 1);
  BinIoUtils::writeInt32(tail, 2);
  BinIoUtils::writeInt32(tail, 3);
  BinIoUtils::writeStringVector(tail, {"first", "last"});
  EXPECT_EQ(bytes, cfg.str() + tail.str());
}

TEST(RecordLinkageRule, LoadCollapsesRepeatedNames)
{
  std::ostringstream body;
  makeErConfig().save(body);
  BinIoUtils::writeStringVector(body, {"city", "city"});
  BinIoUtils::writeInt32(body, 1);
  BinIoUtils::writeInt32(body, 0); // weight taken as read
  BinIoUtils::writeInt32(body, 4);
  BinIoUtils::writeStringVector(body, {"last", "last"});
  RecordLinkageRule rule{RecordLinkageConfig()};
  std::istringstream in(body.str());
  rule.load(in);
  EXPECT_EQ(rule.getEqualFields().size(), 1u);
  ASSERT_EQ(rule.getFieldsConfigs().size(), 1u);
  EXPECT_EQ(rule.getFieldsConfigs()[0].getFields().size(), 1u);
  EXPECT_EQ(rule.getFieldShinglesWeight("last"), 0);
}

TEST(RecordLinkageRule, HostileBodiesRefused)
{
  std::ostringstream cfg;
  makeErConfig().save(cfg);
  // Equality names are written only for a count of 1 and group field names never, so a larger
  // count claims data that the body lacks. For example body(1, -1, 0) holds the configuration, the
  // one name city, and ends with the group count.
  const auto body = [&](int32_t equalCount, int32_t groupCount, int32_t groupFieldCount) {
    std::ostringstream out;
    out << cfg.str();
    BinIoUtils::writeInt32(out, equalCount);
    if (equalCount == 1)
      BinIoUtils::writeString(out, "city");
    BinIoUtils::writeInt32(out, groupCount);
    if (groupCount == 1) {
      BinIoUtils::writeInt32(out, 1);
      BinIoUtils::writeInt32(out, 5);
      BinIoUtils::writeInt32(out, groupFieldCount);
    }
    return out.str();
  };
  struct Row
  {
    const char* name;
    std::string bytes;
  };
  const std::string good = body(1, 1, 0);
  const std::vector<Row> rows = {
      {"negative equality count", body(-1, 0, 0)},    {"huge equality count", body(1 << 30, 0, 0)},
      {"negative group count", body(1, -1, 0)},       {"huge group count", body(1, 0x7fffffff, 0)},
      {"negative group field count", body(1, 1, -2)}, {"huge group field count", body(1, 1, 1 << 29)},
      {"truncated", good.substr(0, good.size() - 1)}, {"truncated configuration", cfg.str().substr(0, 10)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordLinkageRule rule(makeErConfig());
    // With a field already set, a load that clears the rule before failing would show up in the
    // bytes.
    rule.setField("first", RL_RULE_SIMILAR);
    const std::string before = savedRuleBytes(rule);
    std::istringstream in(row.bytes);
    EXPECT_THROW(rule.load(in), std::runtime_error);
    EXPECT_EQ(savedRuleBytes(rule), before);
  }
  // The uncut body loads, so the rows above fail for their counts or cuts and not for the layout.
  RecordLinkageRule rule(makeErConfig());
  std::istringstream in(good);
  EXPECT_NO_THROW(rule.load(in));
}
