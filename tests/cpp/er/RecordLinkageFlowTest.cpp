// The two-party flow on the fixture of tests/data/er: two managers in one process, every package
// crossing as saved bytes; the equal-only rule against a plain join, the similar rule against the
// ground truth, and the mock flow against the real one.
#include "common/ResourcesDir.h"
#include "er/LinkageTestUtils.h"
#include "er/manager/RecordLinkageManager.h"
#include "er/manager/RecordLinkageMockManager.h"
#include "er/preprocessing/Preprocessor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using orvane::er::Preprocessor;
using orvane::er::RecordLinkageConfig;
using orvane::er::RecordLinkageManager;
using orvane::er::RecordLinkageMockManager;
using orvane::er::RecordLinkageRule;
using orvane::er::RL_RULE_EQUAL;
using orvane::er::RL_RULE_SIMILAR;
using orvane::er::test::graphByContent;
using orvane::er::test::linkageDataDir;
using orvane::er::test::makeLinkageConfig;
using orvane::er::test::rawRecordText;
using orvane::er::test::runLinkageIteration;
using orvane::er::test::runMockIteration;

namespace {

// The banding of the similar rule: 16 bands of 4 hashes.
constexpr int flowBands = 16;
// Two records whose shingle sets have the Jaccard similarity s share at least one band with a
// chance of about 1 - (1 - s^4)^16. For s = 0.5 that is 1 - 0.9375^16, about 0.64; for s = 0.8 it
// is above 0.99.
constexpr int flowBandSize = 4;

// Record contents (as rawRecordText gives them) to their 0-based lines in a fixture file.
std::map<std::string, std::set<int>> fixtureLines(const std::string& file)
{
  std::ifstream in(linkageDataDir() + "/" + file);
  std::map<std::string, std::set<int>> res;
  std::string line;
  // Reading stops at the first empty line or at the end of the file. A file that cannot be opened
  // gives an empty map, and the lookups with at() then throw.
  for (int n = 0; std::getline(in, line) && !line.empty(); ++n) {
    // Each field is followed by a bar, as in "ann|lee|"; the key has to be built exactly like
    // rawRecordText's, or no record is found again.
    std::string text;
    for (const std::string& f : Preprocessor::parseLine(line))
      text += f + "|";
    // Lines with the same contents share one key, so the value is a set.
    res[text].insert(n);
  }
  return res;
}

// The ground truth: pairs of lines (A, B).
std::set<std::pair<int, int>> fixtureTruth()
{
  std::ifstream in(linkageDataDir() + "/truth.csv");
  std::set<std::pair<int, int>> res;
  int a = 0;
  int b = 0;
  // Takes the separator: "3,17" is read as 3, the comma and 17. The loop ends at the first read
  // that fails.
  char comma = 0;
  while (in >> a >> comma >> b)
    res.emplace(a, b);
  return res;
}

class RecordLinkageFlow : public testing::Test
{
protected:
  void SetUp() override
  {
    p.initRecordsFromFile(linkageDataDir() + "/records_a.csv", -1);
    q.initRecordsFromFile(linkageDataDir() + "/records_b.csv", -1);
  }

  RecordLinkageRule similarRule() const
  {
    RecordLinkageRule rule(config);
    rule.setField("first", RL_RULE_SIMILAR, 1, 3);
    rule.setField("last", RL_RULE_SIMILAR, 1, 3);
    rule.setField("city", RL_RULE_EQUAL);
    return rule;
  }

  // Members are built in this order and destroyed in reverse, so the resources are there for the
  // managers' whole life and config is ready when p and q are built from it.
  orvane::test::ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  RecordLinkageConfig config = makeLinkageConfig(flowBands, flowBandSize);
  RecordLinkageManager p{config};
  RecordLinkageManager q{config};
};

} // namespace

TEST_F(RecordLinkageFlow, EqualRuleMatchesThePlainJoin)
{
  ASSERT_EQ(p.getNumOfRecords(), 40);
  ASSERT_EQ(q.getNumOfRecords(), 50);
  RecordLinkageRule rule(config);
  rule.setField("last", RL_RULE_EQUAL);
  rule.setField("year", RL_RULE_EQUAL);
  runLinkageIteration(p, q, rule);

  // The plain join of the cleaned (last, year) values, in both directions.
  std::map<int, std::map<int, int>> joinP;
  // Own index to partner index to count. An equal match has the count 1, and columns 1 and 3 of a
  // clean record are last and year.
  std::map<int, std::map<int, int>> joinQ;
  const auto& cleanP = p.getPreprocessor().getCleanRecords();
  const auto& cleanQ = q.getPreprocessor().getCleanRecords();
  for (std::size_t a = 0; a < cleanP.size(); ++a)
    for (std::size_t b = 0; b < cleanQ.size(); ++b)
      if (cleanP[a][1] == cleanQ[b][1] && cleanP[a][3] == cleanQ[b][3]) {
        joinP[int(a)][int(b)] = 1;
        joinQ[int(b)][int(a)] = 1;
      }
  // Makes sure the comparisons below are not made on graphs with next to nothing in them.
  EXPECT_GT(joinP.size(), 10U);
  EXPECT_EQ(p.getSimilarityGraph().getRecsA(), joinP);
  EXPECT_EQ(p.getSimilarityGraph().getRecsB(), joinQ);
  EXPECT_EQ(q.getSimilarityGraph().getRecsA(), joinQ);
  EXPECT_EQ(q.getNextExpectedFunctionName(), "setCurrentRule");
}

TEST_F(RecordLinkageFlow, SimilarRuleAgainstTheGroundTruth)
{
  runLinkageIteration(p, q, similarRule());

  const std::map<std::string, std::set<int>> linesA = fixtureLines("records_a.csv");
  const std::map<std::string, std::set<int>> linesB = fixtureLines("records_b.csv");
  const std::set<std::pair<int, int>> truth = fixtureTruth();
  ASSERT_EQ(truth.size(), 25U);
  // The managers' indices are not taken as line numbers: both records are looked up by their
  // contents, and with duplicate lines one true pair of lines is enough.
  const auto isTrue = [&](int a, int b) {
    for (const int la : linesA.at(rawRecordText(p, a)))
      for (const int lb : linesB.at(rawRecordText(q, b)))
        if (truth.count({la, lb}) != 0)
          return true;
    return false;
  };
  int correct = 0;
  // Only the first partner of each result is judged below.
  const auto results = p.getSimilarityGraph().getResults();
  for (const auto& [a, partners] : results)
    correct += isTrue(a, partners.begin()->first) ? 1 : 0;
  // Precision divides by the pairs reported, recall by the 25 true ones. 20 correct pairs give the
  // recall 0.8, just enough; with 25 results, 24 correct give the precision 0.96 and 23 only 0.92.
  const double precision = double(correct) / double(results.size());
  const double recall = double(correct) / double(truth.size());
  std::cout << "similar rule (first, last similar; city equal), " << flowBands << " bands x " << flowBandSize
            << ": recall " << recall << ", precision " << precision << std::endl;
  EXPECT_GE(recall, 0.8);
  EXPECT_GE(precision, 0.95);
  // The counts the Python flow on the same files must give (tests/python/test_record_linkage.py).
  EXPECT_EQ(p.getNumMatchedRecords(), std::make_pair(25, 2));
  // Blocked records are counted among a party's own, so the sides can differ: two records of P
  // that share one of Q count twice for P and once for Q.
  EXPECT_EQ(q.getNumMatchedRecords(), std::make_pair(25, 1));
}

TEST_F(RecordLinkageFlow, MockFlowLeavesTheSameGraphs)
{
  RecordLinkageRule equalRule(config);
  equalRule.setField("last", RL_RULE_EQUAL);
  equalRule.setField("year", RL_RULE_EQUAL);
  RecordLinkageRule similarOnly(config);
  similarOnly.setField("first", RL_RULE_SIMILAR, 2, 3);
  similarOnly.setField("last", RL_RULE_SIMILAR, 1, 4);
  // The mock managers live through all iterations like p and q, so each comparison covers the
  // matches gathered so far.
  RecordLinkageMockManager mp(config);
  RecordLinkageMockManager mq(config);
  mp.initRecordsFromFile(linkageDataDir() + "/records_a.csv", -1);
  mq.initRecordsFromFile(linkageDataDir() + "/records_b.csv", -1);
  // Three iterations: records matched by one rule skip the later ones.
  for (const RecordLinkageRule& rule : {equalRule, similarRule(), similarOnly}) {
    SCOPED_TRACE(rule.toString());
    runLinkageIteration(p, q, rule);
    runMockIteration(mp, mq, rule);
    EXPECT_EQ(graphByContent(p, q), graphByContent(mp, mq));
    EXPECT_EQ(graphByContent(q, p), graphByContent(mq, mp));
    EXPECT_EQ(p.getNumMatchedRecords(true), mp.getNumMatchedRecords(true));
  }
  EXPECT_GT(p.getSimilarityGraph().getRecsA().size(), 25U);
}
