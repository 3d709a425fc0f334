/*
 * Checks filtered aggregates of a table built from CSV text against the same aggregates computed
 * directly on the source vectors. The text is built once, then loaded once per oneSlotRes setting,
 * and each comparison with two constants passes through the count, sum, standard deviation and
 * average queries and their post-processing.
 */
#include "DbTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::db_test {
namespace {

TEST(TableSealTest, FourBitQueriesWithinTolerance)
{
  // 19 rows on 8 slots (3 field rows), a 4-bit column with negatives.
  auto he = dbSeal(8, 7);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(-8, 7);
  std::uniform_int_distribution<int> score(-40, 120);
  std::vector<int> xs;
  std::vector<double> scores;
  std::ostringstream csv;
  csv << "x:HYBRID_BITWISE;4,score:NUM\n";
  for (int i = 0; i < 19; ++i) {
    xs.push_back(small(rng));
    // Whole tenths between -4.0 and 12.0, such as 57 giving 5.7, print exactly in the stream's
    // default six digits, so table and vector start from the same values.
    scores.push_back(score(rng) / 10.0);
    csv << xs.back() << ',' << scores.back() << '\n';
  }
  for (bool oneSlotRes : {false, true}) {
    const auto t = tableFromCsv(*he, csv.str(), oneSlotRes);
    // xs[4] occurs in the column, so equality matches at least one row; -3 may match none.
    for (int v : {xs[4], -3}) {
      const Field value = t->createCompareValue(v, "x", true);
      for (ComparisonType ct : {IS_EQUAL, IS_GREATER, IS_SMALLER_EQUAL}) {
        SCOPED_TRACE(ctName(ct) + " " + std::to_string(v) + " oneSlotRes " + std::to_string(oneSlotRes));
        int count = 0;
        double sum = 0, squares = 0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          if (!holds(xs[i], ct, v))
            continue;
          ++count;
          sum += scores[i];
          squares += scores[i] * scores[i];
        }
        EXPECT_EQ(t->postProcessCountQuery(t->countQuery("x", value, ct)), count);
        EXPECT_NEAR(t->postProcessSumQuery(t->sumQuery("score", "x", value, ct)), sum, 1e-3);
        const std::vector<Field> sd = t->standardDeviationQuery("score", "x", value, ct);
        EXPECT_EQ(t->postProcessCountQuery(sd[2]), count);
        EXPECT_NEAR(t->postProcessSumSquaresQuery(sd[1]), squares, 1e-3);
        // An empty selection has no mean, and dividing by count would fail.
        if (count > 0) {
          EXPECT_NEAR(t->postProcessAverageQuery(t->averageQuery("score", "x", value, ct)), sum / count, 1e-3);
          EXPECT_NEAR(t->postProcessStdDevQuery(sd),
                      std::sqrt(std::fabs(squares / count - sum * sum / (1.0 * count * count))), 1e-3);
        }
      }
    }
  }
}

} // namespace
} // namespace orvane::db_test
