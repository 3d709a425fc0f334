/*
 * Feeds index pairs to SimilarityGraph and checks the counts it keeps from both sides, the results
 * it derives from them and its printed output. Each row of the first test builds a fresh graph
 * through updateGraph; the expected results keep a record only when it has a single partner and
 * that partner has no other record.
 */
#include "er/graph/SimilarityGraph.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

using orvane::er::SimilarityGraph;
using RecordMap = SimilarityGraph::RecordMap;

namespace {

struct GraphRow
{
  const char* name;
  std::vector<std::pair<int, int>> pairs;
  RecordMap recsA;
  RecordMap results;
};

} // namespace

TEST(SimilarityGraph, MirroredCountsAndOneToOneResults)
{
  const GraphRow rows[] = {
      {"one pair twice", {{1, 7}, {1, 7}}, {{1, {{7, 2}}}}, {{1, {{7, 2}}}}},
      {"shared partner", {{1, 7}, {2, 7}}, {{1, {{7, 1}}}, {2, {{7, 1}}}}, {}},
      {"two partners", {{1, 7}, {1, 8}}, {{1, {{7, 1}, {8, 1}}}}, {}},
      {"one blocked, one kept", {{1, 7}, {1, 8}, {3, 9}}, {{1, {{7, 1}, {8, 1}}}, {3, {{9, 1}}}}, {{3, {{9, 1}}}}},
      {"partner of a blocked record", {{1, 7}, {2, 7}, {2, 8}}, {{1, {{7, 1}}}, {2, {{7, 1}, {8, 1}}}}, {}},
  };
  for (const GraphRow& row : rows) {
    SCOPED_TRACE(row.name);
    SimilarityGraph g;
    for (const auto& [a, b] : row.pairs)
      g.updateGraph(a, b);
    EXPECT_EQ(g.getRecsA(), row.recsA);
    // Swapping the keys turns {1: {7: 2}} into {7: {1: 2}}, so the rows need not spell out the
    // second side.
    RecordMap mirrored;
    for (const auto& [a, partners] : row.recsA)
      for (const auto& [b, c] : partners)
        mirrored[b][a] = c;
    EXPECT_EQ(g.getRecsB(), mirrored);
    EXPECT_EQ(g.getResults(), row.results);
    // isMatched answers for first-side numbers, so 7 stays unmatched after the pair (1, 7). The
    // rows must keep the two number ranges apart for this check to hold.
    for (const auto& [a, b] : row.pairs) {
      EXPECT_TRUE(g.isMatched(a));
      EXPECT_FALSE(g.isMatched(b));
    }
  }
}

TEST(SimilarityGraph, Prints)
{
  SimilarityGraph quiet(orvane::VERBOSITY_REGULAR);
  SimilarityGraph tracing(orvane::VERBOSITY_DETAILED);
  // The expected text has no line from the quiet graph, though it receives the same first pair.
  testing::internal::CaptureStdout();
  quiet.updateGraph(1, 7);
  tracing.updateGraph(1, 7);
  tracing.updateGraph(1, 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Record #1 is matched to record #7\nRecord #1 is matched to record #8\n");

  std::ostringstream out;
  tracing.debugPrint("Title", orvane::VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "Similarity Graph Title:\nrecsA: \n1 = {  similarTo: 7 score: 1,  similarTo: 8 score: 1,  }\n"
                       "recsB: \n7 = {  similarTo: 1 score: 1,  }\n8 = {  similarTo: 1 score: 1,  }\n");
  std::ostringstream none;
  tracing.debugPrint("Title", orvane::VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream empty;
  SimilarityGraph::printRecs({}, empty);
  EXPECT_EQ(empty.str(), "");
}
