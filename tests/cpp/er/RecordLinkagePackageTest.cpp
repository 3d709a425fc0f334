/*
 * Tests how a record linkage package is written, read back, compared and printed. A package holds
 * a linkage rule and a map from serialized points to sets of record indices, and saving writes the
 * map first and the rule last. Expected bodies are built by hand with BinIoUtils, which pins the
 * byte layout and not just a round trip.
 */
#include "common/ErrorText.h"
#include "er/LinkageTestUtils.h"
#include "er/package/RecordLinkagePackage.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using orvane::BinIoUtils;
using orvane::er::RecordLinkageConfig;
using orvane::er::RecordLinkagePackage;
using orvane::er::RecordLinkageRule;
using orvane::er::RL_RULE_EQUAL;
using orvane::er::RL_RULE_SIMILAR;
using orvane::er::SerializedPoint;
using orvane::er::test::makeLinkageConfig;
using orvane::er::test::overTheWire;

namespace {

// A point text made of one repeated character (the package does not check points).
SerializedPoint pointOf(char c) { return SerializedPoint(std::string(SerializedPoint::SIZE, c)); }

// Each call builds an equal rule, so its saved bytes can serve as the expected tail of a package
// made from another call.
RecordLinkageRule packageRule()
{
  RecordLinkageRule rule(makeLinkageConfig(2, 3));
  rule.setField("last", RL_RULE_EQUAL);
  return rule;
}

std::string savedPackageBytes(const RecordLinkagePackage& p)
{
  std::ostringstream out;
  p.save(out);
  return out.str();
}

} // namespace

TEST(RecordLinkagePackage, SavedBody)
{
  RecordLinkagePackage p(packageRule());
  std::ostringstream ruleBytes;
  packageRule().save(ruleBytes);
  // With no entries the body is just a 32-bit zero count followed by the rule.
  EXPECT_EQ(savedPackageBytes(p), std::string(4, '\0') + ruleBytes.str());

  // Entries in point order whatever the insertion order, indices ascending.
  p.getPointToRecords()[pointOf('B')] = {5, 1};
  p.getPointToRecords()[pointOf('A')] = {3};
  std::ostringstream expected;
  BinIoUtils::writeInt32(expected, 2);
  expected << std::string(SerializedPoint::SIZE, 'A');
  BinIoUtils::writeInt32(expected, 1);
  BinIoUtils::writeInt32(expected, 3);
  expected << std::string(SerializedPoint::SIZE, 'B');
  BinIoUtils::writeInt32(expected, 2);
  BinIoUtils::writeInt32(expected, 1);
  BinIoUtils::writeInt32(expected, 5);
  expected << ruleBytes.str();
  EXPECT_EQ(savedPackageBytes(p), expected.str());

  std::istringstream in(expected.str());
  // The target starts from a default configuration, so equality with p shows that load replaced
  // the rule as well as the map.
  RecordLinkagePackage loaded{RecordLinkageRule(RecordLinkageConfig())};
  EXPECT_EQ(loaded.load(in), std::streamoff(expected.str().size()));
  EXPECT_EQ(loaded, p);
  EXPECT_EQ(overTheWire(p), p);
}

TEST(RecordLinkagePackage, Equality)
{
  RecordLinkagePackage p(packageRule());
  p.getPointToRecords()[pointOf('A')] = {1, 2};
  RecordLinkagePackage q = p;
  EXPECT_EQ(p, q);
  // Changing the copy's map must leave p alone; a shared map would keep the two equal.
  q.getPointToRecords()[pointOf('A')] = {1};
  EXPECT_NE(p, q);
  RecordLinkageRule other = packageRule();
  other.setField("last", RL_RULE_SIMILAR);
  RecordLinkagePackage r(other);
  // The maps now match, so only the rule type of last can make the packages differ.
  r.getPointToRecords() = p.getPointToRecords();
  EXPECT_NE(p, r);
}

namespace {

struct PackageBodyRow
{
  const char* name;
  std::string body;
  std::string error;
};

// Writes at most one entry whatever count is declared, so a larger count promises data that is not
// there. For example (1, 2, true) gives count 1, a point of C characters, index count 2, indices 0
// and 1, then the rule.
std::string packageBody(int32_t entries, int32_t indices, bool withRule)
{
  std::ostringstream out;
  BinIoUtils::writeInt32(out, entries);
  if (entries > 0) {
    out << std::string(SerializedPoint::SIZE, 'C');
    BinIoUtils::writeInt32(out, indices);
    // Counts of 10 or more are written without indices, which keeps the huge-count bodies small.
    if (indices > 0 && indices < 10)
      for (int32_t i = 0; i < indices; ++i)
        BinIoUtils::writeInt32(out, i);
  }
  if (withRule)
    packageRule().save(out);
  return out.str();
}

} // namespace

TEST(RecordLinkagePackage, BadBodiesLeaveThePackageUnchanged)
{
  const std::string full = packageBody(1, 2, true);
  // The cuts are byte offsets: 60 leaves 56 bytes of the point after the 4-byte entry count, and 4
  // + 130 + 4 + 2 stops two bytes into the first index.
  const PackageBodyRow rows[] = {
      {"negative entry count", packageBody(-1, 0, true), "The loaded value ("},
      {"huge entry count", packageBody(2147483647, 1, true), "The loaded value ("},
      {"negative index count", packageBody(1, -5, true), "The loaded value ("},
      {"huge index count", packageBody(1, 2147483647, true), "The loaded value ("},
      {"truncated point", full.substr(0, 60), "Truncated input"},
      {"truncated indices", full.substr(0, 4 + 130 + 4 + 2), "Unexpected end of stream"},
      {"truncated entries", packageBody(3, 2, false), "Truncated input"},
      {"missing rule", packageBody(1, 2, false), "Unexpected end of stream"},
  };
  for (const PackageBodyRow& row : rows) {
    SCOPED_TRACE(row.name);
    RecordLinkagePackage p(packageRule());
    // A non-empty map exposes a load that clears it before failing.
    p.getPointToRecords()[pointOf('A')] = {4};
    const RecordLinkagePackage before = p;
    std::istringstream in(row.body);
    const std::string error = orvane::test::errorOf<std::runtime_error>([&] { p.load(in); });
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(p, before);
  }
  // Repeated indices collapse; a repeated point replaces the earlier entry.
  std::ostringstream out;
  BinIoUtils::writeInt32(out, 2);
  for (const int32_t index : {1, 2}) {
    out << std::string(SerializedPoint::SIZE, 'D');
    BinIoUtils::writeInt32(out, 2);
    BinIoUtils::writeInt32(out, index);
    BinIoUtils::writeInt32(out, index);
  }
  packageRule().save(out);
  std::istringstream in(out.str());
  RecordLinkagePackage p(packageRule());
  p.load(in);
  ASSERT_EQ(p.getPointToRecords().size(), 1U);
  // Merging the two entries would give {1, 2}; keeping the first would give {1}.
  EXPECT_EQ(p.getPointToRecords().begin()->second, std::set<int>({2}));
}

TEST(RecordLinkagePackage, DebugPrint)
{
  RecordLinkagePackage p(packageRule());
  p.getPointToRecords()[pointOf('A')] = {1, 2};
  std::ostringstream low;
  p.debugPrint("Pkg", orvane::VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "Pkg:\nCurrent Rule:\nPoint-to-Records map [size= 1]:\n");
  std::ostringstream regular;
  p.debugPrint("", orvane::VERBOSITY_REGULAR, regular);
  const std::string text = regular.str();
  std::string codes;
  // Points print as two hex digits per character, and A is 0x41.
  for (std::size_t i = 0; i < SerializedPoint::SIZE; ++i)
    codes += "41";
  EXPECT_NE(text.find("Point-to-Records map [size= 1]:\n\t{Point: " + codes + "\n\tRecords: 1, 2}\n\n"),
            std::string::npos)
      << text;
  std::ostringstream none;
  p.debugPrint("Pkg", orvane::VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
