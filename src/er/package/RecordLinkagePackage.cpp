/*
 * Converts a map from points to record indices, together with its rule, to and from a binary body,
 * and also prints and compares them. Saving and loading walk the same sequence of counts, points,
 * indices and rule, so a change to the order or width of one must be made in the other. Loading
 * fills local objects first and replaces both members only after the last read.
 */
#include "er/package/RecordLinkagePackage.h"

#include "hebase/TimerSection.h"
#include "hebase/utils/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace orvane::er {

namespace {

// Tests failbit and badbit but not eofbit alone, so a body that ends exactly at its last byte
// passes.
void checkPackageStream(const std::istream& in)
{
  if (!in)
    throw std::runtime_error("RecordLinkagePackage.load: truncated input");
}

} // namespace

void RecordLinkagePackage::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << ":" << std::endl;
  rule.debugPrint("Current Rule", verbosity, out);
  out << "Point-to-Records map [size= " << pointToRecords.size() << "]:" << std::endl;
  if (verbosity < VERBOSITY_REGULAR)
    return;
  for (const auto& [point, records] : pointToRecords) {
    point.debugPrint("\t{Point", verbosity, out);
    out << "\tRecords: ";
    bool first = true;
    for (const int r : records) {
      out << (first ? "" : ", ") << r;
      first = false;
    }
    out << "}" << std::endl;
  }
  out << std::endl;
}

std::streamoff RecordLinkagePackage::save(std::ostream& stream) const
{
  const TimerSection timer("RecordLinkagePackage::save");
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(pointToRecords.size()));
  for (const auto& [point, records] : pointToRecords) {
    point.save(stream);
    // With 130-character points, an entry of two indices takes 130 + 4 + 2 * 4 = 142 bytes.
    BinIoUtils::writeInt32(stream, static_cast<int32_t>(records.size()));
    for (const int r : records)
      BinIoUtils::writeInt32(stream, r);
  }
  rule.save(stream);
  return std::streamoff(stream.tellp()) - start;
}

std::streamoff RecordLinkagePackage::load(std::istream& stream)
{
  const TimerSection timer("RecordLinkagePackage::load");
  const std::streamoff start = stream.tellg();
  // The map grows with the entries that actually arrive, so a false count allocates nothing.
  PointMap points;
  const int32_t numEntries = BinIoUtils::readInt32Checked(stream, 0, MAX_ENTRIES);
  checkPackageStream(stream);
  for (int32_t e = 0; e < numEntries; ++e) {
    SerializedPoint point;
    point.load(stream);
    const int32_t numRecords = BinIoUtils::readInt32Checked(stream, 0, MAX_RECORDS_PER_ENTRY);
    checkPackageStream(stream);
    std::set<int> records;
    for (int32_t i = 0; i < numRecords; ++i) {
      const int32_t r = BinIoUtils::readInt32(stream);
      // Checking every index ends the loop at the first missing one, however large the count
      // claimed.
      checkPackageStream(stream);
      // Saved indices ascend, so the end hint makes each insertion amortized constant time;
      // another order still gives a correct set.
      records.insert(records.end(), r);
    }
    points.insert_or_assign(point, std::move(records));
  }
  RecordLinkageRule loadedRule(rule);
  loadedRule.load(stream);

  pointToRecords = std::move(points);
  rule = std::move(loadedRule);
  return std::streamoff(stream.tellg()) - start;
}

bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b)
{
  return a.pointToRecords == b.pointToRecords && a.rule == b.rule;
}

} // namespace orvane::er
