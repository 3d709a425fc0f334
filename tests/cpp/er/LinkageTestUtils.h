#pragma once

#include "common/ResourcesDir.h"
#include "er/config/RecordLinkageConfig.h"
#include "er/config/RecordLinkageRule.h"
#include "er/manager/RecordLinkageManager.h"
#include "er/manager/RecordLinkageMockManager.h"
#include "er/package/RecordLinkagePackage.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace orvane::er::test {

/// A configuration of the linkage fixture's layout: first, last, city, year (name field first).
inline RecordLinkageConfig makeLinkageConfig(int numBands, int sizeBands)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"first", "last", "city", "year"}, "first");
  config.setNumBandsAndSizeBands(numBands, sizeBands);
  return config;
}

/// The directory of the linkage fixture (tests/data/er, written by make_linkage_records.py).
inline std::string linkageDataDir()
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/tests/data/er";
}

/// The package as the other party receives it: saved, then loaded into a fresh package.
inline RecordLinkagePackage overTheWire(const RecordLinkagePackage& package)
{
  std::stringstream wire;
  package.save(wire);
  RecordLinkagePackage received{RecordLinkageRule(RecordLinkageConfig())};
  received.load(wire);
  return received;
}

/// Runs one iteration of the real protocol between p and q, every package crossing as bytes.
inline void runLinkageIteration(RecordLinkageManager& p, RecordLinkageManager& q, const RecordLinkageRule& rule)
{
  p.setCurrentRule(rule);
  q.setCurrentRule(rule);
  for (const bool equalPhase : {true, false}) {
    RecordLinkagePackage a = overTheWire(equalPhase ? p.encryptFieldsForEqualRule() : p.encryptFieldsForSimilarRule());
    RecordLinkagePackage b = overTheWire(equalPhase ? q.encryptFieldsForEqualRule() : q.encryptFieldsForSimilarRule());
    q.applySecretKeyToRecords(a);
    p.applySecretKeyToRecords(b);
    a = overTheWire(a);
    b = overTheWire(b);
    if (equalPhase) {
      p.matchRecordsByEqualRule(a, b);
      q.matchRecordsByEqualRule(b, a);
    } else {
      p.matchRecordsBySimilarRule(a, b);
      q.matchRecordsBySimilarRule(b, a);
    }
  }
}

/// Runs one iteration of the mock protocol between p and q.
inline void runMockIteration(RecordLinkageMockManager& p, RecordLinkageMockManager& q, const RecordLinkageRule& rule)
{
  p.setCurrentRule(rule);
  q.setCurrentRule(rule);
  const RecordLinkageMockPackage ae = p.mockEncryptFieldsForEqualRule();
  const RecordLinkageMockPackage be = q.mockEncryptFieldsForEqualRule();
  p.mockMatchRecordsByEqualRule(ae, be);
  q.mockMatchRecordsByEqualRule(be, ae);
  const RecordLinkageMockPackage as = p.mockEncryptFieldsForSimilarRule();
  const RecordLinkageMockPackage bs = q.mockEncryptFieldsForSimilarRule();
  p.mockMatchRecordsBySimilarRule(as, bs);
  q.mockMatchRecordsBySimilarRule(bs, as);
}

/// A record's fields as read, joined by "|".
inline std::string rawRecordText(const RecordLinkageManager& m, int index)
{
  std::string res;
  for (const std::string& f : m.getPreprocessor().getRawRecords().at(static_cast<std::size_t>(index)))
    res += f + "|";
  return res;
}

/// The graph of p (against q) in terms of record contents, so that graphs of managers whose records
/// were shuffled differently compare: (own record, other record, count), sorted.
inline std::multiset<std::tuple<std::string, std::string, int>> graphByContent(const RecordLinkageManager& p,
                                                                               const RecordLinkageManager& q)
{
  std::multiset<std::tuple<std::string, std::string, int>> res;
  for (const auto& [a, partners] : p.getSimilarityGraph().getRecsA())
    for (const auto& [b, count] : partners)
      res.emplace(rawRecordText(p, a), rawRecordText(q, b), count);
  return res;
}

} // namespace orvane::er::test
